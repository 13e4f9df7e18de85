// The binlog walk (scanBinlog, and the whole-event end of a received file)
// over a real binlog of more than 100 MiB that a real MariaDB server wrote:
// small autocommit transactions in row and statement format, and batches of
// larger rows. In the same run, on the same file with a warm page cache,
// `mariadb-binlog` decoding it to /dev/null and `cat` of it to /dev/null.
// Each iteration times all of them, in turns, so that a change of load on
// the machine touches each; the walk and cat, being short, are taken as the
// median of several runs within the iteration. At the end it prints the
// medians and the ratios; the goal is a walk at least 20 times faster than
// mariadb-binlog and within 2 times of cat.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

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
constexpr int kShortRuns = 7;

// The fill: a procedure that commits one small row at a time, another that
// commits batches of 500 rows of about 1 KiB.
constexpr const char* kFill = R"(
SET GLOBAL max_binlog_size = 1073741824;
FLUSH BINARY LOGS;
CREATE DATABASE bench;
CREATE TABLE bench.small (id INT PRIMARY KEY AUTO_INCREMENT, note VARCHAR(400)) ENGINE=InnoDB;
CREATE TABLE bench.wide (id INT PRIMARY KEY AUTO_INCREMENT, body VARCHAR(1200)) ENGINE=InnoDB;
DELIMITER //
CREATE PROCEDURE bench.small_rows(n INT)
BEGIN
  DECLARE i INT DEFAULT 0;
  WHILE i < n DO
    INSERT INTO bench.small (note) VALUES (REPEAT(CHAR(97 + i % 26), 50 + i % 300));
    SET i = i + 1;
  END WHILE;
END//
CREATE PROCEDURE bench.wide_batches(n INT)
BEGIN
  DECLARE i INT DEFAULT 0;
  WHILE i < n DO
    START TRANSACTION;
    INSERT INTO bench.wide (body) SELECT REPEAT(CHAR(65 + (i + seq) % 26), 800 + seq % 400) FROM seq_1_to_500;
    COMMIT;
    SET i = i + 1;
  END WHILE;
END//
DELIMITER ;
SET SESSION binlog_format = 'ROW';
CALL bench.small_rows(60000);
CALL bench.wide_batches(90);
SET SESSION binlog_format = 'STATEMENT';
CALL bench.small_rows(40000);
SET SESSION binlog_format = 'ROW';
CALL bench.wide_batches(60);
FLUSH BINARY LOGS;
)";

struct Fixture {
  std::string tmp;
  std::string file;
  std::int64_t bytes = 0;
  std::string error;

  static Fixture& Get() {
    static Fixture f;
    static bool made = (f.make(), true);
    (void)made;
    return f;
  }
  ~Fixture() {
    if (!tmp.empty()) (void)fs::RemoveAll(tmp);
  }

 private:
  void make() {
    auto db = testkit::MariaDB::Start({.binlog = "mysql-bin", .binlog_checksum = "CRC32", .binlog_format = "ROW"});
    if (!db) {
      error = db.error().Text();
      return;
    }
    const auto before = (*db)->SQL("SHOW MASTER STATUS;");
    auto filled = (*db)->SQL(kFill);
    if (!before || !filled) {
      error = !before ? before.error().Text() : filled.error().Text();
      return;
    }
    // The file the fill went into is the one after the server's first.
    auto listed = (*db)->SQL("SHOW BINARY LOGS;");
    std::string largest;
    for (const std::string& line : Split(TrimSpaceCopy(listed.value_or("")), "\n")) {
      auto f = Split(line, "\t");
      if (f.size() >= 2 && std::stoll(f[1]) > bytes) {
        bytes = std::stoll(f[1]);
        largest = f[0];
      }
    }
    tmp = fs::MakeTempDir("tavrin-binlog-bench-").value();
    file = fs::Join(tmp, largest);
    auto content = fs::ReadFile(fs::Join((*db)->DataDir(), largest));
    if (!content || !fs::WriteFile(file, *content, 0644)) {
      error = "copy the binlog";
      return;
    }
    if (bytes < kMinBytes) error = "the binlog is smaller than 100 MiB: " + std::to_string(bytes);
    std::fprintf(stderr, "binlog: %s, %.1f MiB\n", largest.c_str(), static_cast<double>(bytes) / (1 << 20));
  }
};

// A command with its output sent to /dev/null, as a shell would.
double timeToNull(const std::vector<std::string>& argv) {
  proc::Spec spec;
  spec.argv = {"sh", "-c", "\"$@\" > /dev/null", "sh"};
  spec.argv.insert(spec.argv.end(), argv.begin(), argv.end());
  spec.env = proc::EnvironWith({"TZ=UTC"});
  const auto t0 = Clock::now();
  auto r = proc::Run(Context::Background(), spec);
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  return r ? secs : -1;
}

double medianOf(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

template <class F>
double median(int n, F&& once) {
  std::vector<double> v;
  for (int i = 0; i < n; ++i) v.push_back(once());
  return medianOf(std::move(v));
}

double timeWalk(const std::string& file, std::size_t* commits) {
  const auto t0 = Clock::now();
  auto scan = binlog::scanBinlog(file, 4);
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  if (!scan || !scan->Complete) return -1;
  *commits = scan->Commits.size();
  return secs;
}

double timeCompleteEnd(const std::string& file) {
  const auto t0 = Clock::now();
  auto end = binlog::completeEnd(file);
  return end ? std::chrono::duration<double>(Clock::now() - t0).count() : -1;
}

void BM_WalkBesideMariadbBinlogAndCat(benchmark::State& state) {
  Fixture& f = Fixture::Get();
  if (!f.error.empty()) {
    state.SkipWithError(f.error.c_str());
    return;
  }
  // Warm the page cache.
  (void)timeToNull({"cat", f.file});
  std::vector<double> walks, ends, decodes, cats;
  std::size_t commits = 0;
  for (auto _ : state) {
    const double cat = median(kShortRuns, [&] { return timeToNull({"cat", f.file}); });
    const double walk = median(kShortRuns, [&] { return timeWalk(f.file, &commits); });
    const double end = median(kShortRuns, [&] { return timeCompleteEnd(f.file); });
    const double decode = timeToNull({"mariadb-binlog", "--no-defaults", f.file});
    if (cat < 0 || walk < 0 || end < 0 || decode < 0) {
      state.SkipWithError("a run failed");
      return;
    }
    state.SetIterationTime(walk);
    walks.push_back(walk);
    ends.push_back(end);
    decodes.push_back(decode);
    cats.push_back(cat);
    std::fprintf(stderr, "run %zu: walk %.1f ms, whole-event end %.1f ms, mariadb-binlog %.0f ms, cat %.1f ms\n",
                 walks.size(), walk * 1e3, end * 1e3, decode * 1e3, cat * 1e3);
  }
  if (walks.empty()) return;
  const double walk = medianOf(walks), end = medianOf(ends), decode = medianOf(decodes), cat = medianOf(cats);
  state.counters["walk_ms"] = walk * 1e3;
  state.counters["mariadb_binlog_ms"] = decode * 1e3;
  state.counters["cat_ms"] = cat * 1e3;
  state.SetBytesProcessed(f.bytes * static_cast<std::int64_t>(walks.size()));
  std::fprintf(stderr,
               "medians over %zu runs of a %.1f MiB binlog (%zu commits): walk %.1f ms, whole-event end %.1f ms, "
               "mariadb-binlog to /dev/null %.0f ms, cat to /dev/null %.1f ms\n"
               "mariadb-binlog / walk: %.1f (goal: at least 20); walk / cat: %.2f (goal: at most 2)\n",
               walks.size(), static_cast<double>(f.bytes) / (1 << 20), commits, walk * 1e3, end * 1e3, decode * 1e3,
               cat * 1e3, decode / walk, walk / cat);
}

BENCHMARK(BM_WalkBesideMariadbBinlogAndCat)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
