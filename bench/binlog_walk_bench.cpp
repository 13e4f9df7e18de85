// Every path that reads binlogs, over more than 100 MiB of real binlogs that
// a real MariaDB server wrote (small autocommit transactions in row and
// statement format, batches of rows of about 1 KiB, rows of 2.5 MiB), in
// several files with checksums on:
// - in the process: the walk of every file (a scanner, as the plan walks
//   them, counting the commits it passes), the whole-event end
//   of every file (completeEnd) and the replay plan over all of them
//   (planReplay);
// - as whole processes, start-up included: `tavrin-agent dr-helper
//   binlog-plan` over all the files and `tavrin-agent dr-helper binlog-walk`,
//   which takes the whole-event end of the newest file only.
// Beside them, in the same run and with a warm page cache, `cat` of the same
// files to /dev/null and `mariadb-binlog` decoding them to /dev/null. Each
// iteration times everything in turns, so that a change of load on the
// machine touches each; the short runs are taken as the median of several
// runs within the iteration. Each ratio is computed per iteration; the
// median is printed with its spread (the smallest and largest iteration)
// and the goal: at most 2 times cat, at least 20 times faster than
// mariadb-binlog.
//
// TAVRIN_BASELINE_AGENT names another build of the agent (today's, say)
// whose two dr-helper processes are timed in the same turns, beside this
// build's.
//
// TAVRIN_BINLOG_BENCH_DIR keeps the binlogs in that directory (as the ship
// "s1" of a dr-helper work directory) and uses them again on the next run,
// so that other tools can time the same files.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "bench/binlog_fill.h"
#include "internal/backup/binlog/names.h"
#include "internal/backup/binlog/plan.h"
#include "internal/backup/binlog/reader.h"
#include "internal/base/context.h"
#include "internal/base/files.h"
#include "internal/base/process.h"
#include "internal/base/strings.h"
#include "testing/dbserver/mariadb.h"

namespace {

using namespace tavrin;
using Clock = std::chrono::steady_clock;

constexpr std::int64_t kMinBytes = std::int64_t{100} << 20;
constexpr int kShortRuns = 5;
constexpr const char* kShip = "s1";

struct Fixture {
  std::string dir;    // the work directory of dr-helper
  std::string ships;  // its ship's binlog directory
  std::vector<std::string> files;
  std::vector<std::int64_t> sizes;
  std::int64_t bytes = 0;
  bool keep = false;
  std::string error;

  static Fixture& Get() {
    static Fixture f;
    static bool made = (f.make(), true);
    (void)made;
    return f;
  }
  ~Fixture() {
    if (!keep && !dir.empty()) Discard(fs::RemoveAll(dir), "a bench leaves a temporary tree at worst");
  }
  std::string newest() const { return files.back(); }

 private:
  void make() {
    if (const char* d = std::getenv("TAVRIN_BINLOG_BENCH_DIR"); d != nullptr && *d != '\0') {
      dir = d;
      keep = true;
    } else {
      dir = fs::MakeTempDir("tavrin-binlog-bench-").value();
    }
    ships = fs::Join({dir, "ships", kShip, "binlog"});
    if (!fs::Exists(fs::Join(dir, "complete")) && !fill()) return;
    auto listed = binlog::localFiles(ships);
    if (!listed) {
      error = listed.error().Text();
      return;
    }
    for (const binlog::localBinlog& f : listed->Files) {
      files.push_back(fs::Join(ships, f.Name));
      sizes.push_back(f.Size);
      bytes += f.Size;
    }
    if (bytes < kMinBytes) error = "the binlogs are smaller than 100 MiB: " + std::to_string(bytes);
    std::fprintf(stderr, "binlogs: %zu files in %s, %.1f MiB; the newest %.1f MiB\n", files.size(), ships.c_str(),
                 static_cast<double>(bytes) / (1 << 20),
                 static_cast<double>(listed->Files.empty() ? 0 : listed->Files.back().Size) / (1 << 20));
  }

  bool fill() {
    auto db = testkit::MariaDB::Start({.binlog = "mysql-bin", .binlog_checksum = "CRC32", .binlog_format = "ROW"});
    if (!db) {
      error = db.error().Text();
      return false;
    }
    auto before = (*db)->SQL("SHOW MASTER STATUS;");
    auto filled = (*db)->SQL(kBinlogFill);
    if (!before || !filled) {
      error = !before ? before.error().Text() : filled.error().Text();
      return false;
    }
    // The fill's files: from the one after the server's first on, the empty
    // one the last flush opened left out.
    const std::string first = Split(TrimSpaceCopy(*before), "\t")[0];
    auto listed = (*db)->SQL("SHOW BINARY LOGS;");
    std::vector<std::string> names;
    for (const std::string& line : Split(TrimSpaceCopy(listed.value_or("")), "\n")) {
      const std::string name = Split(line, "\t")[0];
      if (binlog::binlogBefore(first, name)) names.push_back(name);
    }
    if (!names.empty()) names.pop_back();
    if (!fs::MkdirAll(ships, 0755)) {
      error = "make " + ships;
      return false;
    }
    for (const std::string& name : names) {
      auto content = fs::ReadFile(fs::Join((*db)->DataDir(), name));
      if (!content || !fs::WriteFile(fs::Join(ships, name), *content, 0644)) {
        error = "copy the binlog " + name;
        return false;
      }
    }
    return static_cast<bool>(fs::WriteFile(fs::Join(dir, "complete"), "", 0644));
  }
};

// A command with its output sent to /dev/null, as a shell would; its wall
// time, start-up included, or -1 when it failed.
double timeToNull(const std::vector<std::string>& argv) {
  proc::Spec spec;
  spec.argv = {"sh", "-c", "exec \"$@\" > /dev/null", "sh"};
  spec.argv.insert(spec.argv.end(), argv.begin(), argv.end());
  spec.env = proc::EnvironWith({"TZ=UTC"});
  const auto t0 = Clock::now();
  auto r = proc::Run(Context::Background(), spec);
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  return r ? secs : -1;
}

template <class F>
double timed(F&& once) {
  const auto t0 = Clock::now();
  const bool ok = once();
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  return ok ? secs : -1;
}

double medianOf(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double medianRuns(int n, const std::function<double()>& once) {
  std::vector<double> v;
  for (int i = 0; i < n; ++i) v.push_back(once());
  if (std::ranges::any_of(v, [](double d) { return d < 0; })) return -1;
  return medianOf(std::move(v));
}

std::vector<std::string> with(std::vector<std::string> argv, const std::vector<std::string>& files) {
  argv.insert(argv.end(), files.begin(), files.end());
  return argv;
}

// One path's figures over the iterations: its time, its ratio to cat and
// mariadb-binlog's ratio to it.
struct series {
  std::vector<double> secs, toCat, fromDecode;
  void add(double s, double cat, double decode) {
    secs.push_back(s);
    toCat.push_back(s / cat);
    fromDecode.push_back(decode / s);
  }
};

void report(const std::string& name, const series& s) {
  auto span = [](const std::vector<double>& v) {
    return std::pair{*std::ranges::min_element(v), *std::ranges::max_element(v)};
  };
  const auto [catLo, catHi] = span(s.toCat);
  const auto [decLo, decHi] = span(s.fromDecode);
  const bool met = medianOf(s.toCat) <= 2 && medianOf(s.fromDecode) >= 20;
  std::fprintf(stderr,
               "%-34s %8.1f ms   / cat %5.2f (%.2f-%.2f; goal <= 2)   mariadb-binlog / it %6.1f (%.1f-%.1f; goal "
               ">= 20)   %s\n",
               name.c_str(), medianOf(s.secs) * 1e3, medianOf(s.toCat), catLo, catHi, medianOf(s.fromDecode), decLo,
               decHi, met ? "goal met" : "GOAL MISSED");
}

void BM_EveryBinlogPathBesideMariadbBinlogAndCat(benchmark::State& state) {
  Fixture& f = Fixture::Get();
  if (!f.error.empty()) {
    state.SkipWithError(f.error.c_str());
    return;
  }
  const std::string out = fs::MakeTempDir("tavrin-binlog-bench-out-").value();
  const std::string first = fs::Base(f.files.front());
  std::vector<binlog::binlogCopy> copies;
  for (size_t i = 0; i < f.files.size(); ++i) copies.push_back({kShip, fs::Base(f.files[i]), f.sizes[i], f.files[i]});
  auto planArgv = [&](const std::string& agent) {
    return std::vector<std::string>{
        agent,        "dr-helper", "binlog-plan",        "--work", f.dir, "--ships", kShip, "--from",
        first + ":4", "--out",     fs::Join(out, "plan")};
  };
  auto walkArgv = [&](const std::string& agent) {
    return std::vector<std::string>{agent,   "dr-helper", "binlog-walk",        "--dir",
                                    f.ships, "--list",    fs::Join(out, "list")};
  };
  const char* baselineEnv = std::getenv("TAVRIN_BASELINE_AGENT");
  const std::string baseline = baselineEnv != nullptr ? baselineEnv : "";
  // Warm the page cache.
  Discard(timeToNull(with({"cat"}, f.files)), "a first read warms the page cache; its time is not counted");

  std::map<std::string, series> paths;
  std::size_t commits = 0;
  for (auto _ : state) {
    const double cat = medianRuns(kShortRuns, [&] { return timeToNull(with({"cat"}, f.files)); });
    const double catNewest = medianRuns(kShortRuns, [&] { return timeToNull({"cat", f.newest()}); });
    const double walk = medianRuns(kShortRuns, [&] {
      return timed([&] {
        std::size_t n = 0;
        binlog::binlogScanner scanner;
        for (const std::string& p : f.files) {
          auto scan = scanner.scan(p, 4, [&](const binlog::binlogCommit&) { ++n; });
          if (!scan || !scan->Complete || scan->CorruptAt >= 0) return false;
        }
        commits = n;
        return true;
      });
    });
    const double ends = medianRuns(kShortRuns, [&] {
      return timed([&] {
        return std::ranges::all_of(f.files, [](const std::string& p) { return binlog::completeEnd(p).has_value(); });
      });
    });
    const double plan = medianRuns(kShortRuns, [&] {
      return timed([&] {
        auto p = binlog::planReplay(copies, {first, 4});
        return p && p->Files.size() == f.files.size();
      });
    });
    const double planProcess = medianRuns(kShortRuns, [&] { return timeToNull(planArgv(TAVRIN_AGENT_BIN)); });
    const double walkProcess = medianRuns(kShortRuns, [&] { return timeToNull(walkArgv(TAVRIN_AGENT_BIN)); });
    double basePlan = 0, baseWalk = 0;
    if (!baseline.empty()) {
      basePlan = medianRuns(kShortRuns, [&] { return timeToNull(planArgv(baseline)); });
      baseWalk = medianRuns(kShortRuns, [&] { return timeToNull(walkArgv(baseline)); });
    }
    const double decode = timeToNull(with({"mariadb-binlog", "--no-defaults"}, f.files));
    const double decodeNewest = timeToNull({"mariadb-binlog", "--no-defaults", f.newest()});
    if (std::ranges::any_of(std::vector{cat, catNewest, walk, ends, plan, planProcess, walkProcess, decode,
                                        decodeNewest, basePlan, baseWalk},
                            [](double d) { return d < 0; })) {
      state.SkipWithError("a run failed");
      return;
    }
    state.SetIterationTime(walk);
    paths["walk, in the process"].add(walk, cat, decode);
    paths["whole-event end, in the process"].add(ends, cat, decode);
    paths["plan, in the process"].add(plan, cat, decode);
    paths["dr-helper binlog-plan, a process"].add(planProcess, cat, decode);
    paths["dr-helper binlog-walk, a process"].add(walkProcess, catNewest, decodeNewest);
    if (!baseline.empty()) {
      paths["baseline binlog-plan, a process"].add(basePlan, cat, decode);
      paths["baseline binlog-walk, a process"].add(baseWalk, catNewest, decodeNewest);
    }
    std::fprintf(stderr,
                 "run %zu: cat %.1f ms, walk %.1f ms, whole-event end %.1f ms, plan %.1f ms, binlog-plan %.1f ms, "
                 "mariadb-binlog %.0f ms; newest: cat %.1f ms, binlog-walk %.1f ms, mariadb-binlog %.0f ms\n",
                 paths.begin()->second.secs.size(), cat * 1e3, walk * 1e3, ends * 1e3, plan * 1e3, planProcess * 1e3,
                 decode * 1e3, catNewest * 1e3, walkProcess * 1e3, decodeNewest * 1e3);
  }
  Discard(fs::RemoveAll(out), "a bench leaves a temporary tree at worst");
  if (paths.empty()) return;
  state.SetBytesProcessed(f.bytes * static_cast<std::int64_t>(paths.begin()->second.secs.size()));
  std::fprintf(stderr, "medians over %zu runs of %zu binlogs, %.1f MiB, %zu commits (spread: smallest-largest run):\n",
               paths.begin()->second.secs.size(), f.files.size(), static_cast<double>(f.bytes) / (1 << 20), commits);
  for (const auto& [name, s] : paths) report(name, s);
  std::fprintf(stderr, "(binlog-walk reads the newest file only and is set beside cat and mariadb-binlog of it)\n");
  if (!baseline.empty()) std::fprintf(stderr, "(baseline: %s)\n", baseline.c_str());
}

BENCHMARK(BM_EveryBinlogPathBesideMariadbBinlogAndCat)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
