// The binlog shipper's throughput against copying the same files: a real
// MariaDB server writes more than 100 MiB of binlogs, then each iteration
// times, in turns,
// - copying the server's binlog files into an empty directory (`cp`), and
// - the shipper pod's own command (the resume wrapper and mariadb-binlog
//   reading the server as a replica that never stops, raw files out), run
//   as a process into an empty directory, until every file of the fill has
//   arrived whole, and
// - a MariaDB replica's own receiver (its I/O thread) fetching the same
//   binlogs from the same position into its relay log: what the server's
//   replication protocol, which sends the binlog event by event, allows any
//   reader that streams from the primary.
// The command is the one a shipper pod runs, with the pod's two mounts (the
// option file and the claim) moved to this machine's temporary directory.
// The ratios are computed per iteration; the medians are printed with their
// spread and the goal: at most 1.2 times the copy.
#include <sys/stat.h>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/binlog_fill.h"
#include "internal/backup/binlog/cluster/cluster_shipper.h"
#include "internal/backup/binlog/host/shipper.h"
#include "internal/backup/binlog/names.h"
#include "internal/base/context.h"
#include "internal/base/files.h"
#include "internal/base/process.h"
#include "internal/base/strings.h"
#include "testing/dbserver/mariadb.h"

namespace {

using namespace tavrin;
using Clock = std::chrono::steady_clock;

constexpr std::int64_t kMinBytes = std::int64_t{100} << 20;
constexpr auto kShipLimit = std::chrono::minutes(1);

std::int64_t sizeOf(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<std::int64_t>(st.st_size) : -1;
}

struct Server {
  std::unique_ptr<testkit::MariaDB> db;
  // A second server that replicates from the first.
  std::unique_ptr<testkit::MariaDB> replica;
  // The fill's binlogs: names and sizes on the server.
  std::vector<std::pair<std::string, std::int64_t>> files;
  std::int64_t bytes = 0;
  std::string error;

  static Server& Get() {
    static Server s;
    static const bool made = (s.make(), true);
    Discard(made, "made once");
    return s;
  }

 private:
  void make() {
    auto started = testkit::MariaDB::Start({.binlog = "mysql-bin", .binlog_checksum = "CRC32", .binlog_format = "ROW"});
    if (!started) {
      error = started.error().Text();
      return;
    }
    db = std::move(*started);
    auto second = testkit::MariaDB::Start();
    if (!second) {
      error = second.error().Text();
      return;
    }
    replica = std::move(*second);
    if (auto id = replica->SQL("SET GLOBAL server_id = 2;"); !id) {
      error = id.error().Text();
      return;
    }
    auto before = db->SQL("SHOW MASTER STATUS;");
    auto filled = before ? db->SQL(kBinlogFill) : before;
    // The open binlog is complete once the server wrote its checkpoint
    // into it; the shipper receives it whole from then on.
    if (filled) {
      if (Status done = db->WaitBinlogCheckpoint(); !done) filled = std::unexpected(done.error());
    }
    auto listed = filled ? db->SQL("SHOW BINARY LOGS;") : filled;
    if (!listed) {
      error = listed.error().Text();
      return;
    }
    const std::string first = Split(TrimSpaceCopy(*before), "\t")[0];
    for (const std::string& line : Split(TrimSpaceCopy(*listed), "\n")) {
      const std::string name = Split(line, "\t")[0];
      if (!binlog::binlogBefore(first, name)) continue;
      const std::int64_t size = sizeOf(fs::Join(db->DataDir(), name));
      files.emplace_back(name, size);
      bytes += size;
    }
    // The empty binlog the last flush opened stays: the shipper receives it
    // as it would, and waits on it.
    if (bytes < kMinBytes) error = "the binlogs are smaller than 100 MiB: " + std::to_string(bytes);
    std::fprintf(stderr, "binlogs: %zu files, %.1f MiB\n", files.size(), static_cast<double>(bytes) / (1 << 20));
  }
};

std::string replaceAll(std::string s, std::string_view from, const std::string& to) {
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
  return s;
}

// The shipper pod's command line, its mounts moved under `dir`.
std::vector<std::string> shipperArgv(const Server& s, const std::string& optionFile, const std::string& claim) {
  binlog::ClusterBinlogShipper shipper;
  shipper.PairingID = "bench-pairing";
  shipper.Store.Spec.Name = "db";
  shipper.Store.Target.Host = s.db->Host();
  shipper.Store.Target.Port = s.db->Port();
  shipper.Store.Target.User = s.db->Admin();
  shipper.Store.Target.Password = s.db->Password();
  auto [command, args] = shipper.ShipperCommand();
  std::vector<std::string> argv;
  auto moved = [&](const std::string& a) {
    return replaceAll(replaceAll(a, binlog::kOptionMount, optionFile), binlog::kBinlogMount, claim);
  };
  for (const std::string& a : command) argv.push_back(moved(a));
  argv.push_back(s.files.front().first);
  for (const std::string& a : args) argv.push_back(moved(a));
  return argv;
}

// Whether every file of the fill lies in `dir` whole.
bool arrived(const Server& s, const std::string& dir) {
  return std::ranges::all_of(s.files, [&](const auto& f) { return sizeOf(fs::Join(dir, f.first)) == f.second; });
}

// One ship into an empty `claim`: seconds until every file arrived, or -1.
double shipOnce(const Server& s, const std::string& optionFile, const std::string& claim) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  const proc::Spec spec{.argv = shipperArgv(s, optionFile, claim)};
  const auto t0 = Clock::now();
  std::string ended;
  std::thread receiver([&, c = ctx] {
    proc::Output out;
    auto ran = proc::Run(c, spec, &out);
    ended = (ran ? std::string("ended") : ran.error().Text()) + ": " + out.err;
  });
  bool whole = false;
  while (!(whole = arrived(s, claim)) && Clock::now() - t0 < kShipLimit) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  cancel();
  receiver.join();
  if (!whole) {
    std::fprintf(stderr, "the shipper (%s) received:", Join(spec.argv, " ").c_str());
    for (const std::string& name : fs::ReadDir(claim).value_or(std::vector<std::string>{})) {
      std::fprintf(stderr, " %s (%lld bytes)", name.c_str(), static_cast<long long>(sizeOf(fs::Join(claim, name))));
    }
    std::fprintf(stderr, "\nthe server's:");
    for (const auto& [name, size] : s.files)
      std::fprintf(stderr, " %s (%lld bytes)", name.c_str(), static_cast<long long>(size));
    std::fprintf(stderr, "\nits end: %s\n", ended.c_str());
  }
  return whole ? secs : -1;
}

// One fetch of the replica's I/O thread from the fill's first binlog: seconds
// until it read the whole of the newest, or -1.
double replicaOnce(const Server& s) {
  const auto& [last, lastSize] = s.files.back();
  const std::string setUp = fmt::format(
      "STOP SLAVE; RESET SLAVE ALL; CHANGE MASTER TO MASTER_HOST='{}', MASTER_PORT={}, MASTER_USER='{}', "
      "MASTER_PASSWORD='{}', MASTER_LOG_FILE='{}', MASTER_LOG_POS=4, MASTER_USE_GTID=no;",
      s.db->Host(), s.db->Port(), s.db->Admin(), s.db->Password(), s.files.front().first);
  if (!s.replica->SQL(setUp)) return -1;
  const auto t0 = Clock::now();
  if (!s.replica->SQL("START SLAVE IO_THREAD;")) return -1;
  const std::string want = fmt::format("{}\t{}", last, lastSize);
  while (Clock::now() - t0 < kShipLimit) {
    auto at = s.replica->SQL("SHOW SLAVE STATUS;");
    if (!at) return -1;
    const std::vector<std::string> fields = Split(*at, "\t");
    // Master_Log_File and Read_Master_Log_Pos are the sixth and seventh.
    if (fields.size() > 6 && fields[5] + "\t" + fields[6] == want) {
      const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
      Discard(s.replica->SQL("STOP SLAVE; RESET SLAVE ALL;"), "the next turn sets it up again");
      return secs;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return -1;
}

double copyOnce(const Server& s, const std::string& to) {
  std::vector<std::string> argv = {"cp"};
  for (const auto& f : s.files) argv.push_back(fs::Join(s.db->DataDir(), f.first));
  argv.push_back(to + "/");
  const auto t0 = Clock::now();
  const bool ok = static_cast<bool>(proc::Run(Context::Background(), {.argv = argv}));
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  return ok && arrived(s, to) ? secs : -1;
}

double medianOf(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void BM_ShipperPodBesideCopy(benchmark::State& state) {
  Server& s = Server::Get();
  if (!s.error.empty()) {
    state.SkipWithError(s.error.c_str());
    return;
  }
  const std::string tmp = fs::MakeTempDir("tavrin-binlog-ship-bench-").value();
  const std::string optionFile = fs::Join(tmp, "my.cnf");
  binlog::ClusterBinlogShipper forOptions;
  forOptions.Store.Target.Host = s.db->Host();
  forOptions.Store.Target.Port = s.db->Port();
  forOptions.Store.Target.User = s.db->Admin();
  forOptions.Store.Target.Password = s.db->Password();
  if (!fs::WriteFile(optionFile, forOptions.OptionFile(), 0600)) {
    state.SkipWithError("write the option file");
    return;
  }
  std::vector<double> copies, ships, replicas, ratios, toReplica;
  int turn = 0;
  for (auto _ : state) {
    const std::string copyDir = fs::Join(tmp, "copy-" + std::to_string(turn));
    const std::string claim = fs::Join(tmp, "claim-" + std::to_string(turn));
    ++turn;
    if (!fs::MkdirAll(copyDir, 0755) || !fs::MkdirAll(claim, 0755)) {
      state.SkipWithError("make the directories");
      break;
    }
    const double copy = copyOnce(s, copyDir);
    const double ship = shipOnce(s, optionFile, claim);
    const double replica = replicaOnce(s);
    Discard(fs::RemoveAll(copyDir), "a bench leaves a temporary tree at worst");
    Discard(fs::RemoveAll(claim), "a bench leaves a temporary tree at worst");
    if (copy < 0 || ship < 0 || replica < 0) {
      state.SkipWithError(copy < 0   ? "the copy failed"
                          : ship < 0 ? "the shipper did not receive every file"
                                     : "the replica did not receive every binlog");
      break;
    }
    state.SetIterationTime(ship);
    copies.push_back(copy);
    ships.push_back(ship);
    replicas.push_back(replica);
    ratios.push_back(ship / copy);
    toReplica.push_back(ship / replica);
    std::fprintf(stderr, "run %d: copy %.1f ms, shipper %.1f ms, replica %.1f ms\n", turn, copy * 1e3, ship * 1e3,
                 replica * 1e3);
  }
  Discard(fs::RemoveAll(tmp), "a bench leaves a temporary tree at worst");
  if (ratios.empty()) return;
  state.SetBytesProcessed(s.bytes * static_cast<std::int64_t>(ratios.size()));
  auto span = [](const std::vector<double>& v) {
    return std::pair{*std::ranges::min_element(v), *std::ranges::max_element(v)};
  };
  const auto [lo, hi] = span(ratios);
  const auto [rlo, rhi] = span(toReplica);
  std::fprintf(stderr,
               "medians over %zu runs of %zu binlogs, %.1f MiB: copy %.1f ms, shipper %.1f ms, replica %.1f ms\n"
               "shipper / copy     %6.2f (%.2f-%.2f; goal <= 1.2)   %s\n"
               "shipper / replica  %6.2f (%.2f-%.2f)\n",
               ratios.size(), s.files.size(), static_cast<double>(s.bytes) / (1 << 20), medianOf(copies) * 1e3,
               medianOf(ships) * 1e3, medianOf(replicas) * 1e3, medianOf(ratios), lo, hi,
               medianOf(ratios) <= 1.2 ? "goal met" : "GOAL MISSED", medianOf(toReplica), rlo, rhi);
}

BENCHMARK(BM_ShipperPodBesideCopy)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(7);

}  // namespace

BENCHMARK_MAIN();
