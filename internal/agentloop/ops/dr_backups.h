// What the DR runners of either engine reach the backup toolkit through: the
// backup.json of a revision's bundle, and the prune of a pairing's
// snapshots. The agent starts with the toolkit's own; tests put fakes in.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "internal/backup/backupjson.h"
#include "internal/backup/prune.h"
#include "internal/base/context.h"
#include "internal/engine/engine.h"
#include "internal/revision/revision.h"

namespace tavrin::ops {

class BackupSpecs {
 public:
  virtual ~BackupSpecs() = default;
  // The backup.json of the staged bundle of a revision: none without an
  // engine or a revision, or when the bundle carries no backup.json; other
  // read errors as they are.
  virtual Result<std::optional<backup::Spec>> Of(const engine::DrControl* eng,
                                                 const revision::Revision* current) const = 0;
};

class SnapshotPruner {
 public:
  virtual ~SnapshotPruner() = default;
  // Forgets the snapshots tagged `tag` that the retention windows no longer
  // keep, through restic run by `call`; compacts the repository when asked.
  virtual Result<backup::PruneResult> Prune(const Context& ctx, const backup::CallFunc& call,
                                            const backup::Retention& retention, bool compact,
                                            const std::string& tag) const = 0;
};

// The toolkit's reading of a bundle's backup.json, for the implementations
// that wrap it.
Result<std::optional<backup::Spec>> bundleBackupSpec(const engine::DrControl* eng, const revision::Revision* current);

}  // namespace tavrin::ops
