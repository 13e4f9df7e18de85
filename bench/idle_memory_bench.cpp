// Idle memory of the agent, against another build of it side by side.
//
// Each round starts both agents at once, each against a fake platform of its
// own with the same desired state (signed revisions that never change, so
// that every poll verifies the envelopes and runs the per-poll steps), and
// reads /proc/<pid>/smaps_rollup after the first polls and after the last.
// Which agent starts first alternates from round to round. It prints each
// round, the medians with their spread, the ratio of this build to the
// other, the goal lines, and where the resident memory of the last round
// lies (the executable, each shared library, anonymous memory).
//
//   tavrin_idle_memory_bench [baseline-agent] [polls=2000] [rounds=3] [poll-interval=20ms]
//
// Without a baseline agent (or with "-") only this build is measured.
// BENCH_AGENT names the agent to measure instead of the one built here.
#include <signal.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/crypto.h"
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

constexpr long kRssGoalKiB = 12L * 1024;
constexpr long kGrowthGoalKiB = 256;
constexpr long kAnonGoalKiB = 2560;
constexpr size_t kWarmPolls = 100;
constexpr int kRevisions = 5;

struct Memory {
  long rss = 0;        // KiB
  long anonymous = 0;  // KiB
};

long field(const std::string& text, std::string_view name) {
  for (const auto& line : Split(text, "\n")) {
    if (line.starts_with(name)) return std::strtol(line.c_str() + name.size(), nullptr, 10);
  }
  return -1;
}

Memory readMemory(pid_t pid) {
  Memory m;
  auto text = fs::ReadFile("/proc/" + std::to_string(pid) + "/smaps_rollup");
  if (text) {
    m.rss = field(*text, "Rss:");
    m.anonymous = field(*text, "Anonymous:");
  }
  return m;
}

// Resident KiB by mapped file (the base name), "[anonymous]" for memory
// backed by no file; the executable is named as it is on disk.
std::vector<std::pair<std::string, long>> residentByFile(pid_t pid) {
  std::map<std::string, long> by;
  auto text = fs::ReadFile("/proc/" + std::to_string(pid) + "/smaps");
  if (!text) return {};
  std::string current = "[anonymous]";
  for (const auto& line : Split(*text, "\n")) {
    if (line.empty()) continue;
    // A mapping's header line starts with its address range; its fields
    // ("Rss:", ...) start with a capital letter.
    const bool header = line.find('-') < line.find(' ') && !(line[0] >= 'A' && line[0] <= 'Z');
    if (header) {
      // Address, permissions, offset, device, inode, then the path if any.
      auto fields = Fields(line);
      std::string path = fields.size() > 5 ? fields[5] : "";
      if (path.empty() || path.starts_with("[")) {
        current = path.starts_with("[") ? path : "[anonymous]";
      } else {
        current = path.substr(path.rfind('/') + 1);
      }
      continue;
    }
    if (line.starts_with("Rss:")) by[current] += std::strtol(line.c_str() + 4, nullptr, 10);
  }
  std::vector<std::pair<std::string, long>> out(by.begin(), by.end());
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  return out;
}

size_t countPolls(const std::vector<testkit::RecordedRequest>& reqs) {
  size_t n = 0;
  for (const auto& r : reqs) n += r.api_path == "/agent/v1/desired-state";
  return n;
}

// One agent against a fake platform of its own.
class Subject {
 public:
  Subject(std::string binary, std::string interval) : binary_(std::move(binary)), interval_(std::move(interval)) {}
  ~Subject() { Stop(); }

  bool Start(std::string* err) {
    if (!platform_.Start(err)) return false;
    auto signer = testkit::Signer::Generate();
    dir_ = fs::MakeTempDir("tavrin-idle-bench-").value();
    const std::string state = fs::Join(dir_, "state");
    auto id = identity::Generate().value();
    id.ServerID = platform_.ServerID();
    id.PlatformReleaseKey = signer.PublicKey();
    if (!id.Save(state)) {
      *err = "cannot save the identity";
      return false;
    }
    platform_.SetAgentPublicKey(crypto::Ed25519PublicKey(id.PrivateKey));
    platform_.SetDesiredState(testkit::IdleDesiredState(signer, kRevisions));

    testkit::AgentProcessOptions opts;
    opts.binary = binary_;
    opts.args = {
        "--platform-url", platform_.BaseURL(), "--state-dir", state, "--heartbeat-interval", "1s", "--poll-interval",
        interval_};
    agent_ = std::make_unique<testkit::AgentProcess>(opts, dir_);
    if (!agent_->started()) {
      *err = "cannot start " + binary_;
      return false;
    }
    return true;
  }

  bool WaitPolls(size_t n, std::chrono::seconds limit) {
    return platform_.WaitUntil([n](const std::vector<testkit::RecordedRequest>& reqs) { return countPolls(reqs) >= n; },
                               limit);
  }

  pid_t pid() const { return agent_->pid(); }
  size_t polls() const { return platform_.RequestsTo("GET", "/agent/v1/desired-state").size(); }
  std::string Stderr() const { return agent_ ? agent_->Stderr() : ""; }

  void Stop() {
    if (agent_) {
      agent_->Signal(SIGTERM);
      Discard(agent_->Wait(30s), "a stuck agent is killed as the process object goes");
      agent_.reset();
    }
    platform_.Stop();
    if (!dir_.empty()) Discard(fs::RemoveAll(dir_), "a temporary directory");
    dir_.clear();
  }

 private:
  std::string binary_, interval_;
  testkit::FakePlatform platform_;
  std::string dir_;
  std::unique_ptr<testkit::AgentProcess> agent_;
};

struct Round {
  Memory warm, last;
  size_t polls = 0;
  std::vector<std::pair<std::string, long>> files;
  long growth() const { return last.rss - warm.rss; }
};

struct Spread {
  long median = 0, low = 0, high = 0;
};

Spread spread(std::vector<long> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  const long median = n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
  return {median, v.front(), v.back()};
}

std::string mib(long kib) { return fmt::format("{:.2f} MiB", double(kib) / 1024.0); }

std::string shown(const Spread& s) {
  return fmt::format("{} KiB ({}; {}..{})", s.median, mib(s.median), s.low, s.high);
}

// Runs one round: every agent starts, polls, and is read at the same points.
bool runRound(const std::vector<std::string>& binaries, const std::string& interval, size_t total,
              std::vector<Round>* out) {
  std::vector<std::unique_ptr<Subject>> subjects;
  for (const auto& b : binaries) {
    subjects.push_back(std::make_unique<Subject>(b, interval));
    std::string err;
    if (!subjects.back()->Start(&err)) {
      std::fprintf(stderr, "start: %s\n", err.c_str());
      return false;
    }
  }
  for (auto& s : subjects) {
    if (!s->WaitPolls(kWarmPolls, 120s)) {
      std::fprintf(stderr, "no %zu polls within the limit:\n%s\n", kWarmPolls, s->Stderr().c_str());
      return false;
    }
  }
  out->assign(subjects.size(), Round{});
  for (size_t i = 0; i < subjects.size(); ++i) (*out)[i].warm = readMemory(subjects[i]->pid());
  for (auto& s : subjects) {
    if (!s->WaitPolls(total, std::chrono::seconds(total / 10 + 120))) {
      std::fprintf(stderr, "no %zu polls within the limit:\n%s\n", total, s->Stderr().c_str());
      return false;
    }
  }
  for (size_t i = 0; i < subjects.size(); ++i) {
    Round& r = (*out)[i];
    r.last = readMemory(subjects[i]->pid());
    r.files = residentByFile(subjects[i]->pid());
    r.polls = subjects[i]->polls();
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::string baseline = argc > 1 ? argv[1] : "-";
  const size_t total = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 2000;
  const int rounds = argc > 3 ? std::max(1, std::atoi(argv[3])) : 3;
  const std::string interval = argc > 4 ? argv[4] : "20ms";
  std::string current = TAVRIN_AGENT_BIN;
  if (const char* b = std::getenv("BENCH_AGENT")) current = b;
  if (total <= kWarmPolls) {
    std::fprintf(stderr, "polls must be more than %zu\n", kWarmPolls);
    return 2;
  }

  // Index 0: this build; 1: the baseline, when given.
  std::vector<std::string> names = {"this build"};
  std::vector<std::string> binaries = {current};
  if (baseline != "-") {
    names.push_back("baseline");
    binaries.push_back(baseline);
  }
  std::vector<std::vector<Round>> results(binaries.size());
  for (int round = 0; round < rounds; ++round) {
    // Alternate which one starts (and is read) first.
    std::vector<size_t> order(binaries.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    if (round % 2 == 1) std::reverse(order.begin(), order.end());
    std::vector<std::string> ordered;
    for (size_t i : order) ordered.push_back(binaries[i]);
    std::vector<Round> got;
    if (!runRound(ordered, interval, total, &got)) return 1;
    for (size_t k = 0; k < order.size(); ++k) {
      const Round& r = got[k];
      results[order[k]].push_back(r);
      std::printf(
          "round %d  %-10s  Rss %6ld KiB after %zu polls, %6ld KiB after %zu; growth %5ld KiB; anonymous %5ld KiB\n",
          round + 1, names[order[k]].c_str(), r.warm.rss, kWarmPolls, r.last.rss, r.polls, r.growth(),
          r.last.anonymous);
    }
  }

  std::vector<Spread> rss, growth, anon;
  for (size_t i = 0; i < binaries.size(); ++i) {
    std::vector<long> a, g, n;
    for (const auto& r : results[i]) {
      a.push_back(r.last.rss);
      g.push_back(r.growth());
      n.push_back(r.last.anonymous);
    }
    rss.push_back(spread(a));
    growth.push_back(spread(g));
    anon.push_back(spread(n));
    std::printf("\n%s: %s\n", names[i].c_str(), binaries[i].c_str());
    std::printf("  Rss after %zu polls   %s\n", total, shown(rss[i]).c_str());
    std::printf("  growth                %s\n", shown(growth[i]).c_str());
    std::printf("  anonymous             %s\n", shown(anon[i]).c_str());
    const auto& files = results[i].back().files;
    size_t libraries = 0;
    for (const auto& [name, kib] : files) libraries += name.find(".so") != std::string::npos;
    std::printf("  mapped shared objects %zu; resident by file in the last round:\n", libraries);
    for (const auto& [name, kib] : files) {
      if (kib >= 64) std::printf("    %6ld KiB  %s\n", kib, name.c_str());
    }
  }

  if (binaries.size() > 1) {
    std::printf("\nratio this build / baseline: Rss %.3f, anonymous %.3f (medians)\n",
                double(rss[0].median) / double(rss[1].median), double(anon[0].median) / double(anon[1].median));
  }
  const bool rssOK = rss[0].high < kRssGoalKiB;
  const bool growthOK = growth[0].high < kGrowthGoalKiB;
  const bool anonOK = anon[0].high < kAnonGoalKiB;
  std::printf("goal: Rss under %s after %zu polls: %s (highest %ld KiB)\n", mib(kRssGoalKiB).c_str(), total,
              rssOK ? "met" : "NOT met", rss[0].high);
  std::printf("goal: growth under %ld KiB: %s (highest %ld KiB)\n", kGrowthGoalKiB, growthOK ? "met" : "NOT met",
              growth[0].high);
  std::printf("goal: anonymous under %s: %s (highest %ld KiB)\n", mib(kAnonGoalKiB).c_str(), anonOK ? "met" : "NOT met",
              anon[0].high);
  return 0;
}
