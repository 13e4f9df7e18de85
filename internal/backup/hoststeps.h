// The DR step runner of a compose host: a list of steps runs as tool
// containers, one `docker run --rm` per step through the toolbox, one after
// another, the way the Kubernetes engine runs the same list as one DR pod.
//
// A run's work directory is a fresh host directory below the runner's work
// root, bound at both /work and /snap of every step. A claim names, as
// FileVolume.Source does on a compose host, an absolute host directory or a
// docker volume, which docker's -v tells apart by the leading "/"; it is
// bound at its mount path, read-only below /files/. The step's program
// replaces the image's entry point, its environment reaches the container by
// name only, and its standard input is fed to the program.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "internal/backup/plan.h"
#include "internal/backup/step.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/log.h"
#include "internal/toolbox/toolbox.h"

namespace tavrin::backup {

// How much of a failed step's trimmed log its error quotes: "…" and the last
// this many bytes.
inline constexpr size_t kStepLogTail = 600;

class HostStepRunner final : public StepRunner {
 public:
  struct Options {
    // Where the runs' work directories are made; created (0700) when missing.
    std::string WorkRoot{};
    // The network every step's container joins, as a pod's steps share the
    // pod's.
    toolbox::NetMode Net{};
    std::string Network{};
    // Keeps each run's work directory for inspection instead of removing it
    // when the run ends; WorkRoot is then the caller's to remove.
    bool KeepWork = false;
    // The docker runner; unset means the docker client.
    DockerFunc Docker{};
    // Warns of a work directory that could not be removed: it may hold dumps.
    log::Logger Log{};
  };

  explicit HostStepRunner(Options opts);

  // The list is checked whole before any step starts: steps need a unique
  // name, a command and an image; environment names, claims and mount paths
  // must be ones docker takes as they are. A failed step's error reads
  // `dr step "<name>" failed: <process error>: <quoted log>`, the quote
  // trimmed, cut to its last kStepLogTail bytes after "…" and scrubbed of the
  // values of the step's secret-named variables.
  [[nodiscard]] Result<StepLogs> RunSteps(const Context& ctx, const std::vector<Step>& steps) override;

 private:
  Options opts_;
};

}  // namespace tavrin::backup
