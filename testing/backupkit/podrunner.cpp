/*
 * Builds a temp directory and a HostStepRunner whose docker calls go to the fake docker's restic
 * exec scenario, with restic's cache kept inside that directory. ok_ is set only after every setup
 * step succeeds, and Run refuses otherwise. Run maps each step's claims to host directories and
 * clears the per-run state. The seam records the last /work mount and one entry per started step.
 * Run then names those entries.
 */
#include "testing/backupkit/podrunner.h"

#include "internal/base/files.h"

namespace tavrin::backup::testkit {

PodRunner::PodRunner() {
  if (!fake_.ok()) return;
  auto d = fs::MakeTempDir("tavrin-podrunner-");
  if (!d) return;
  dir_ = *d;
  fake_.SetScenario(fakedocker::ResticExec());
  if (!fs::MkdirAll(dir_ + "/cache", 0700)) return;

  // restic's cache lives and dies with the runner, as with a pod.
  const dockercli::Func fake = fake_.Func({{"XDG_CACHE_HOME", dir_ + "/cache"}});
  // Each call is one step, in list order; its work directory is bound at /work.
  auto seam = [this, fake](const Context& ctx, const dockercli::Call& call) {
    // Overwritten on each call, so after a run this holds the /work mount of the last step that
    // started.
    work_ = fakedocker::MountSource(call.Args, "/work");
    // The seam cannot see the step's name, so this placeholder is filled in by position after the
    // run; steps start in list order.
    started_.push_back("");
    return fake(ctx, call);
  };
  runner_.emplace(HostStepRunner::Options{.WorkRoot = dir_ + "/runs", .KeepWork = true, .Docker = seam});
  ok_ = true;
}

PodRunner::~PodRunner() {
  if (!dir_.empty()) (void)fs::RemoveAll(dir_);
}

std::string PodRunner::ClaimDir(const std::string& claim) {
  const std::string d = fs::Join(dir_, "claims/" + claim);
  (void)fs::MkdirAll(d, 0755);
  return d;
}

Result<std::map<std::string, std::string>> PodRunner::Run(const Context& ctx, const std::vector<Step>& steps) {
  if (!ok_) return Fail("pod runner: not set up");
  std::vector<Step> here = steps;
  for (Step& s : here) {
    std::map<std::string, std::string> claims;
    // Keys become host directories and values stay mount paths; the copy keeps the caller's list
    // unchanged.
    for (const auto& [claim, path] : s.Claims) claims[ClaimDir(claim)] = path;
    s.Claims = std::move(claims);
  }
  started_.clear();
  work_.clear();
  auto logs = runner_->RunSteps(ctx, here);
  // started_ holds one entry per step that reached docker, so after a failure the last name is the
  // step that failed.
  for (size_t i = 0; i < started_.size() && i < steps.size(); ++i) started_[i] = steps[i].Name;
  return logs;
}

}  // namespace tavrin::backup::testkit
