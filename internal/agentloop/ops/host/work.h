// The directories a runner makes before it writes into an operation's work
// directory.
#pragma once

#include "internal/agentloop/ops/dr_plan.h"
#include "internal/backup/hostdr.h"
#include "internal/base/files.h"

namespace tavrin::ops::host {

// The work directory, and the local repository when the operation names no
// repository address, for the owner alone: they hold dumps.
[[nodiscard]] inline Status makeWorkDirs(const drPlanned& p) {
  TAVRIN_TRY(fs::MkdirAll(p.workDir, backup::kDRWorkDirMode));
  if (!p.plan.Restic.RepoDir.empty()) TAVRIN_TRY(fs::MkdirAll(p.plan.Restic.RepoDir, backup::kDRWorkDirMode));
  return {};
}

}  // namespace tavrin::ops::host
