// BackupDir of a 1 GiB directory of mixed files (large, medium and small;
// random and log-like), run through the fake docker client's exec mode (this
// machine's restic with the container paths bind-mounted), beside plain
// `restic backup` of the same directory in the same run. Each iteration backs
// up into two fresh repositories, plain and agent in alternating order, so
// that a change of load on the machine touches both; making the repositories
// and flushing the previous run's writes are not timed. At the end it prints
// the mean wall and processor times of both and the median of the paired
// ratios; the goal is an overhead of at most 5% over plain restic.
#include <sys/resource.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "internal/backup/restic.h"
#include "internal/base/context.h"
#include "internal/base/files.h"
#include "internal/base/process.h"
#include "testing/benchdata/benchdata.h"
#include "testing/fakedocker/fakedocker.h"

namespace {

using namespace tavrin;
using Clock = std::chrono::steady_clock;

constexpr char kPassword[] = "bench-repository-password";

struct Fixture {
  std::string tmp;
  std::string data;
  size_t bytes = 0;
  size_t files = 0;
  int serial = 0;
  std::optional<fakedocker::FakeDocker> fake;
  std::optional<fakedocker::ScopedEnv> cache;

  static Fixture& Get() {
    static Fixture f;
    static bool made = (f.make(), true);
    (void)made;
    built = true;
    return f;
  }
  static inline bool built = false;

  std::string fresh(const std::string& what) { return fs::Join(tmp, what + "-" + std::to_string(serial++)); }

 private:
  void make() {
    auto dir = fs::MakeTempDir("tavrin-restic-bench-");
    if (!dir) std::abort();
    tmp = *dir;
    data = fs::Join(tmp, "data");
    std::mt19937_64 rng(20240610);
    // 6 x 64 MiB, 256 x 1 MiB, 6144 x 64 KiB: a third each; half of every
    // size random, half log-like text.
    struct Kind {
      int count;
      size_t size;
      int perDir;
    };
    const Kind kinds[] = {{6, 64u << 20, 6}, {256, 1u << 20, 64}, {6144, 64u << 10, 256}};
    for (const Kind& k : kinds) {
      for (int i = 0; i < k.count; ++i) {
        const bool random = i % 2 == 0;
        char rel[96];
        std::snprintf(rel, sizeof rel, "s%zu/d%03d/%s-%05d.%s", k.size >> 10, i / k.perDir, random ? "blob" : "log", i,
                      random ? "bin" : "txt");
        const std::string path = fs::Join(data, rel);
        if (!fs::MkdirAll(fs::Dir(path), 0755)) std::abort();
        if (!fs::WriteFile(path, random ? testkit::PseudoRandomBytes(rng, k.size) : testkit::LogLikeText(rng, k.size),
                           0644))
          std::abort();
        bytes += k.size;
        ++files;
      }
    }
    // restic's cache lives and dies with the run, for both sides.
    cache.emplace("XDG_CACHE_HOME", fs::Join(tmp, "cache"));
    fake.emplace();
    fakedocker::Scenario s = fakedocker::ResticExec();
    s.exec_pass_env = {"XDG_CACHE_HOME"};
    fake->SetScenario(s);
    std::fprintf(stderr, "data: %zu files, %zu MiB\n", files, bytes >> 20);
  }
};

bool runPlain(const std::vector<std::string>& args, std::string* err) {
  proc::Spec spec;
  spec.argv = {"restic"};
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  spec.env = proc::EnvironWith({std::string("RESTIC_PASSWORD=") + kPassword});
  spec.combined = true;
  proc::Output out;
  auto r = proc::Run(Context::Background(), spec, &out);
  if (!r) *err = r.error().Text() + ": " + out.out;
  return r.has_value();
}

// Processor time (user and system) of the finished child processes so far.
double childCPU() {
  struct rusage ru{};
  ::getrusage(RUSAGE_CHILDREN, &ru);
  auto secs = [](const timeval& tv) { return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6; };
  return secs(ru.ru_utime) + secs(ru.ru_stime);
}

struct Timed {
  double wall = 0;
  double cpu = 0;
};

// Times one backup after the dirty pages of the run before it reached the disk.
template <class F>
bool timed(F&& backup, Timed* t) {
  ::sync();
  const double cpu0 = childCPU();
  const auto t0 = Clock::now();
  const bool ok = backup();
  t->wall = std::chrono::duration<double>(Clock::now() - t0).count();
  t->cpu = childCPU() - cpu0;
  return ok;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

struct Summary {
  int runs = 0;
  double plainWall = 0, agentWall = 0, plainCPU = 0, agentCPU = 0;
  double medianWallRatio = 0, medianCPURatio = 0;
} g_summary;

void BM_BackupDirBesidePlainRestic(benchmark::State& state) {
  Fixture& f = Fixture::Get();
  const Context ctx = Context::Background();
  Summary sum;
  std::vector<double> wallRatios;
  std::vector<double> cpuRatios;
  for (auto _ : state) {
    const std::string plainRepo = f.fresh("plain-repo");
    const backup::Restic agent{.Password = kPassword, .RepoDir = f.fresh("agent-repo")};
    std::string err;
    if (!runPlain({"-r", plainRepo, "init"}, &err) || !fs::MkdirAll(agent.RepoDir, 0700) || !agent.EnsureRepo(ctx)) {
      state.SkipWithError(("making the repositories failed: " + err).c_str());
      break;
    }
    Timed plain;
    Timed ag;
    auto runPlainBackup = [&] { return runPlain({"-r", plainRepo, "backup", "--host", "agent", f.data}, &err); };
    auto runAgentBackup = [&] {
      auto id = agent.BackupDir(ctx, f.data, {"pairing-bench", "epoch-1"});
      if (!id) err = id.error().Text();
      return id.has_value();
    };
    const bool ok = (sum.runs % 2 == 0) ? (timed(runPlainBackup, &plain) && timed(runAgentBackup, &ag))
                                        : (timed(runAgentBackup, &ag) && timed(runPlainBackup, &plain));
    if (!ok) {
      state.SkipWithError(("backup failed: " + err).c_str());
      break;
    }
    state.SetIterationTime(ag.wall);
    ++sum.runs;
    sum.plainWall += plain.wall;
    sum.agentWall += ag.wall;
    sum.plainCPU += plain.cpu;
    sum.agentCPU += ag.cpu;
    wallRatios.push_back(ag.wall / plain.wall);
    cpuRatios.push_back(ag.cpu / plain.cpu);
    std::fprintf(
        stderr,
        "run %d (%s first): wall plain %.2f s, BackupDir %.2f s (%.3f); cpu plain %.2f s, BackupDir %.2f s (%.3f)\n",
        sum.runs, sum.runs % 2 == 1 ? "plain" : "BackupDir", plain.wall, ag.wall, ag.wall / plain.wall, plain.cpu,
        ag.cpu, ag.cpu / plain.cpu);
    (void)fs::RemoveAll(plainRepo);
    (void)fs::RemoveAll(agent.RepoDir);
  }
  if (sum.runs == 0) return;
  sum.plainWall /= sum.runs;
  sum.agentWall /= sum.runs;
  sum.plainCPU /= sum.runs;
  sum.agentCPU /= sum.runs;
  sum.medianWallRatio = median(wallRatios);
  sum.medianCPURatio = median(cpuRatios);
  g_summary = sum;
  state.counters["plain_s"] = sum.plainWall;
  state.counters["agent_s"] = sum.agentWall;
  state.counters["wall_ratio"] = sum.medianWallRatio;
  state.counters["cpu_ratio"] = sum.medianCPURatio;
  state.SetBytesProcessed(static_cast<int64_t>(f.bytes) * sum.runs);
}

BENCHMARK(BM_BackupDirBesidePlainRestic)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(8);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  if (g_summary.runs > 0) {
    const Summary& m = g_summary;
    std::printf(
        "\nmean per backup of %zu MiB over %d runs: wall plain restic %.2f s, BackupDir %.2f s; "
        "processor time plain %.2f s, BackupDir %.2f s\n",
        Fixture::Get().bytes >> 20, m.runs, m.plainWall, m.agentWall, m.plainCPU, m.agentCPU);
    std::printf(
        "BackupDir / plain restic, median of the paired runs: wall %.3f (overhead %.1f%%; goal: at most 5%%), "
        "processor time %.3f\n",
        m.medianWallRatio, (m.medianWallRatio - 1) * 100, m.medianCPURatio);
  }
  benchmark::Shutdown();
  if (Fixture::built) {
    Fixture& f = Fixture::Get();
    f.fake.reset();
    f.cache.reset();
    (void)fs::RemoveAll(f.tmp);
  }
  return 0;
}
