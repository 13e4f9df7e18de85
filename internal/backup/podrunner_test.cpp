/*
 * Runs a list of disaster-recovery steps as docker run invocations, one after another, against a
 * fakedocker scenario, for tests. The constructor prepares a temporary directory that holds a
 * restic cache and the per-claim directories. Each Run makes a fresh work directory, mounted at
 * both /work and /snap, so the steps of one run share files while separate runs stay apart. Run
 * returns each step's combined output keyed by step name, or fails on the first failing step and
 * quotes the end of its log.
 */
#include "internal/backup/podrunner_test.h"

#include <fmt/format.h>

#include "internal/base/files.h"
#include "internal/base/process.h"
#include "internal/base/strings.h"

namespace tavrin::backup::testkit {

// How much of a failed step's log the error quotes, as the engine does.
constexpr size_t kPodLogTail = 600;

PodRunner::PodRunner() {
  if (!fake_.ok()) return;
  auto d = fs::MakeTempDir("tavrin-podrunner-");
  if (!d) return;
  dir_ = *d;
  fakedocker::Scenario s = fakedocker::ResticExec();
  // restic's cache lives and dies with the runner, as with a pod.
  s.exec_pass_env = {"XDG_CACHE_HOME"};
  fake_.SetScenario(s);
  // ok_ becomes true only once the cache directory exists, and Run checks it before anything else.
  ok_ = fs::MkdirAll(dir_ + "/cache", 0700).has_value();
}

// Removes the whole temporary tree, including the work and claim directories, whenever the
// constructor got as far as creating it.
PodRunner::~PodRunner() {
  if (!dir_.empty()) (void)fs::RemoveAll(dir_);
}

// Claim directories live under dir_ rather than a run's work directory, so what one run writes to
// a claim is still there for the next run.
std::string PodRunner::ClaimDir(const std::string& claim) {
  const std::string d = fs::Join(dir_, "claims/" + claim);
  (void)fs::MkdirAll(d, 0755);
  return d;
}

Result<std::map<std::string, std::string>> PodRunner::Run(const Context& ctx, const std::vector<Step>& steps) {
  if (!ok_) return Fail("pod runner: not set up");
  if (steps.empty()) return Fail("pod runner: no steps");
  started_.clear();
  // runs_ numbers the work directories, for example work-3 for the third Run, so every run starts
  // with an empty /work.
  work_ = fs::Join(dir_, fmt::format("work-{}", ++runs_));
  TAVRIN_TRY(fs::MkdirAll(work_, 0755));

  std::map<std::string, std::string> logs;
  for (const Step& s : steps) {
    if (s.Argv.empty()) return Fail(fmt::format("dr step {}: no command", Quote(s.Name)));
    // Step names key the returned log map, so a repeated name is refused before it could overwrite
    // an earlier step's log.
    if (logs.contains(s.Name)) return Fail(fmt::format("dr step {}: name used twice", Quote(s.Name)));
    started_.push_back(s.Name);

    std::vector<std::string> argv = {"docker", "run", "--rm"};
    if (!s.Stdin.empty()) argv.push_back("-i");
    argv.insert(argv.end(), {"--entrypoint", s.Argv[0]});
    // Only variable names go on the command line as "-e NAME", and docker reads their values from
    // its own environment, which is built from these assignments.
    std::vector<std::string> assignments = {"XDG_CACHE_HOME=" + dir_ + "/cache"};
    for (const auto& [name, value] : s.Env) {
      argv.insert(argv.end(), {"-e", name});
      assignments.push_back(name + "=" + value);
    }
    argv.insert(argv.end(), {"-v", work_ + ":/work", "-v", work_ + ":/snap"});
    for (const auto& [claim, path] : s.Claims) {
      // A claim mounted under /files/ is read-only: claim a at /files/x becomes "-v
      // <dir>/claims/a:/files/x:ro".
      const bool readOnly = path.starts_with("/files/");
      argv.insert(argv.end(), {"-v", ClaimDir(claim) + ":" + path + (readOnly ? ":ro" : "")});
    }
    argv.push_back(s.Image);
    argv.insert(argv.end(), s.Argv.begin() + 1, s.Argv.end());

    proc::Spec spec{.argv = std::move(argv), .env = proc::EnvironWith(assignments), .combined = true};
    if (!s.Stdin.empty()) spec.stdin_data = s.Stdin;
    proc::Output out;
    auto res = proc::Run(ctx, spec, &out);
    logs[s.Name] = out.out;
    if (!res) {
      const std::string tail = TrimSpaceCopy(out.out);
      // The error quotes the trimmed output cut to its last kPodLogTail characters, with a leading
      // ellipsis only when something was cut off.
      return Fail(fmt::format("dr step {} failed: {}: {}{}", Quote(s.Name), res.error().Text(),
                              tail.size() > kPodLogTail ? "…" : "", CutTail(tail, kPodLogTail)));
    }
  }
  return logs;
}

}  // namespace tavrin::backup::testkit
