// A stand-in for the Kubernetes engine's DR step pod, for tests: the host's
// DR step runner driven through the fake docker client's exec mode, so the
// steps of one list run one after another on this machine, each in a private
// mount namespace that shows the run's work directory at both /work and
// /snap, and each claim's directory at its mount path (read-only below
// /files/). The step's environment and standard input are applied; its image
// decides nothing (this machine's restic, psql and redis-cli run). The first
// failing step ends the run.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "internal/backup/hoststeps.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "testing/fakedocker/fakedocker.h"

namespace tavrin::backup::testkit {

class PodRunner {
 public:
  PodRunner();
  ~PodRunner();
  PodRunner(const PodRunner&) = delete;
  PodRunner& operator=(const PodRunner&) = delete;

  bool ok() const { return ok_; }
  // A directory of the runner's own, removed with it.
  const std::string& dir() const { return dir_; }

  // The host directory that stands for a claim (made on first use).
  std::string ClaimDir(const std::string& claim);

  // Runs one list in a fresh work directory, each claim standing for its
  // ClaimDir. Gives each step's log (standard output and error together)
  // under the step's name; a failure names the step and quotes the last 600
  // bytes of its log. An empty list is refused.
  Result<std::map<std::string, std::string>> Run(const Context& ctx, const std::vector<Step>& steps);

  // The work directory of the last run, left for inspection.
  const std::string& WorkDir() const { return work_; }
  // The names of the steps the last run started, in order.
  const std::vector<std::string>& Started() const { return started_; }

 private:
  fakedocker::FakeDocker fake_;
  std::string dir_;
  std::string work_;
  std::vector<std::string> started_;
  std::optional<HostStepRunner> runner_;
  bool ok_ = false;
};

}  // namespace tavrin::backup::testkit
