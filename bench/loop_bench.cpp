// Resident memory and CPU time of the running agent over many polls.
//
// Starts the built agent against the fake platform with a short poll
// interval and a desired state of signed revisions that stays the same, so
// that every poll verifies the envelopes and runs the per-poll steps. It
// reads the agent's VmRSS and CPU time after the first 100 polls and after
// the last, and prints them with the growth and the CPU time per poll.
//
//   tavrin_agentloop_bench [polls=2000] [poll-interval=20ms] [revisions=5] [first=100] [otlp]
//
// With "otlp" the agent exports telemetry to a loopback collector at every
// heartbeat; without it export is off and the telemetry buffers fill up to
// their limit of 1000 spans and log records, which shows as growth while
// they fill.
//
// BENCH_AGENT names another agent binary to drive, so that two builds can
// run side by side under the same load.
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/crypto.h"
#include "internal/base/encoding.h"
#include "internal/base/files.h"
#include "internal/base/strings.h"
#include "internal/identity/identity.h"
#include "testing/agentproc/agent_process.h"
#include "testing/benchdata/benchdata.h"
#include "testing/fakeplatform/fake_platform.h"
#include "testing/signer/signer.h"

using namespace std::chrono_literals;
using namespace tavrin;

namespace {

struct sample {
  long rssKiB = 0;
  double cpuSeconds = 0;
};

sample read(pid_t pid) {
  sample s;
  auto status = fs::ReadFile("/proc/" + std::to_string(pid) + "/status");
  if (status) {
    for (const auto& line : Split(*status, "\n")) {
      if (line.rfind("VmRSS:", 0) == 0) s.rssKiB = std::strtol(line.c_str() + 6, nullptr, 10);
    }
  }
  auto stat = fs::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  if (stat) {
    // Fields after the command name: state is field 3, utime 14, stime 15.
    auto rest = stat->substr(stat->rfind(')') + 2);
    auto fields = Split(rest, " ");
    if (fields.size() > 13) {
      const double tick = double(sysconf(_SC_CLK_TCK));
      s.cpuSeconds = (std::strtod(fields[11].c_str(), nullptr) + std::strtod(fields[12].c_str(), nullptr)) / tick;
    }
  }
  return s;
}

size_t polls(const testkit::FakePlatform& p) { return p.RequestsTo("GET", "/agent/v1/desired-state").size(); }

bool waitPolls(const testkit::FakePlatform& p, size_t n, std::chrono::seconds limit) {
  return p.WaitUntil(
      [n](const std::vector<testkit::RecordedRequest>& reqs) {
        size_t c = 0;
        for (const auto& r : reqs) c += r.api_path == "/agent/v1/desired-state";
        return c >= n;
      },
      limit);
}

}  // namespace

int main(int argc, char** argv) {
  const size_t total = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 2000;
  const std::string interval = argc > 2 ? argv[2] : "20ms";
  const int revisions = argc > 3 ? std::atoi(argv[3]) : 5;
  const size_t warm = argc > 4 ? std::strtoul(argv[4], nullptr, 10) : 100;
  const bool otlp = argc > 5 && std::string(argv[5]) == "otlp";

  testkit::FakePlatform platform;
  std::string err;
  if (!platform.Start(&err)) {
    std::fprintf(stderr, "fake platform: %s\n", err.c_str());
    return 1;
  }
  // Any answer counts as delivered for the exporter, so a second fake
  // platform (which refuses the unsigned posts) serves as the collector.
  testkit::FakePlatform collector;
  if (otlp && !collector.Start(&err)) {
    std::fprintf(stderr, "collector: %s\n", err.c_str());
    return 1;
  }
  auto signer = testkit::Signer::Generate();
  const std::string dir = fs::MakeTempDir("tavrin-loop-bench-").value();
  const std::string state = fs::Join(dir, "state");
  auto id = identity::Generate().value();
  id.ServerID = platform.ServerID();
  id.PlatformReleaseKey = signer.PublicKey();
  if (!id.Save(state)) return 1;
  platform.SetAgentPublicKey(crypto::Ed25519PublicKey(id.PrivateKey));

  platform.SetDesiredState(testkit::IdleDesiredState(signer, revisions));

  testkit::AgentProcessOptions opts;
  if (const char* b = std::getenv("BENCH_AGENT")) opts.binary = b;
  opts.args = {
      "--platform-url", platform.BaseURL(), "--state-dir", state, "--heartbeat-interval", "1s", "--poll-interval",
      interval};
  if (otlp) {
    opts.args.push_back("--otlp-metrics-endpoint");
    opts.args.push_back(collector.BaseURL());
  }
  testkit::AgentProcess agent(opts, dir);
  if (!agent.started()) {
    std::fprintf(stderr, "cannot start the agent\n");
    return 1;
  }
  const pid_t pid = agent.pid();

  int rc = 0;
  const auto t0 = std::chrono::steady_clock::now();
  if (!waitPolls(platform, warm, 120s)) {
    std::fprintf(stderr, "no %zu polls within the limit\n", warm);
    rc = 1;
  }
  const sample first = read(pid);
  const auto t1 = std::chrono::steady_clock::now();
  if (rc == 0 && !waitPolls(platform, total, std::chrono::seconds(total / 10 + 120))) {
    std::fprintf(stderr, "no %zu polls within the limit\n", total);
    rc = 1;
  }
  const sample last = read(pid);
  const auto t2 = std::chrono::steady_clock::now();
  const size_t done = polls(platform);
  const size_t beats = platform.RequestsTo("POST", "/agent/v1/heartbeat").size();

  agent.Signal(SIGTERM);
  const int exit_code = agent.Wait(30s);
  platform.Stop();
  (void)fs::RemoveAll(dir);
  if (rc != 0) return rc;

  const double measured = double(done - warm);
  const long growth = last.rssKiB - first.rssKiB;
  std::printf("polls                 %zu (heartbeats %zu, %d revisions, poll interval %s, telemetry export %s)\n", done,
              beats, revisions, interval.c_str(), otlp ? "on" : "off");
  std::printf("wall time             %.1f s to poll %zu, %.1f s after\n",
              std::chrono::duration<double>(t1 - t0).count(), warm, std::chrono::duration<double>(t2 - t1).count());
  std::printf("VmRSS after %zu polls  %ld KiB\n", warm, first.rssKiB);
  std::printf("VmRSS after %zu polls %ld KiB\n", done, last.rssKiB);
  std::printf("growth                %ld KiB (goal: at most 256 KiB)\n", growth);
  std::printf("RSS goal              %s (under 16 MiB)\n", last.rssKiB < 16 * 1024 ? "met" : "NOT met");
  std::printf("CPU time              %.2f s over %.0f polls: %.3f ms per poll\n", last.cpuSeconds - first.cpuSeconds,
              measured, 1000.0 * (last.cpuSeconds - first.cpuSeconds) / measured);
  std::printf("exit status           %d\n", exit_code);
  return 0;
}
