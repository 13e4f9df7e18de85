// A DR step and where a list of them runs. The same list runs as one DR pod
// on a cluster and as tool containers, one after another, on a compose host,
// so the code that builds a list never needs to know which.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace tavrin::backup {

// One container of a DR step run.
struct Step {
  // The container's name and the key of its log; unique within a list.
  std::string Name{};
  std::string Image{};
  // Replaces the image's entry point: the first element is the program.
  std::vector<std::string> Argv{};
  // May hold secrets.
  std::map<std::string, std::string> Env{};
  // Empty means no standard input.
  std::string Stdin{};
  // Persistent volume claim name -> mount path; on a compose host the claim
  // names an absolute host directory or a docker volume instead.
  std::map<std::string, std::string> Claims{};

  bool operator==(const Step&) const = default;
};

// Each step's log (standard output and error together) under its name.
using StepLogs = std::map<std::string, std::string>;

// The record of a run that a step ended, reachable with As<StepFailure> from
// its error: the failed step, and the logs of every step that ran, the failed
// one's included, so that a caller can still parse what they printed.
struct StepFailure {
  std::string Step{};
  StepLogs Logs{};
};

// Runs one list of steps: one after another, each to its end, sharing one
// work volume mounted at both /work and /snap; each claim mounted at its path,
// read-only below /files/; the environment kept out of the run's definition
// and standard input fed to the program. The first failing step ends the run;
// the error names it and carries a StepFailure.
class StepRunner {
 public:
  virtual ~StepRunner() = default;
  [[nodiscard]] virtual Result<StepLogs> RunSteps(const Context& ctx, const std::vector<Step>& steps) = 0;
};

}  // namespace tavrin::backup
