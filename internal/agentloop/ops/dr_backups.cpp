// The reader of a bundle's backup.json and the pruner every agent starts
// with, calling the backup toolkit.
#include "internal/agentloop/ops/dr_backups.h"

#include "internal/agentloop/ops/dr.h"

namespace tavrin::ops {

namespace {

// Gives every agent its default access to the backup toolkit through two stateless wrappers. One
// reads a revision's backup spec through bundleBackupSpec, and the other forwards a prune to
// backup::Prune. DefaultBackupSpecs and DefaultSnapshotPruner each build their instance once and
// hand the same pointer to every caller.
class toolkitSpecs final : public BackupSpecs {
 public:
  Result<std::optional<backup::Spec>> Of(const engine::DrControl* eng,
                                         const revision::Revision* current) const override {
    return bundleBackupSpec(eng, current);
  }
};

class toolkitPruner final : public SnapshotPruner {
 public:
  Result<backup::PruneResult> Prune(const Context& ctx, const backup::CallFunc& call,
                                    const backup::Retention& retention, bool compact,
                                    const std::string& tag) const override {
    return backup::Prune(ctx, call, retention, compact, tag);
  }
};

}  // namespace

std::shared_ptr<const BackupSpecs> DefaultBackupSpecs() {
  // The function-local static is built on the first call, so every later call returns an equal
  // pointer, which is how tests recognise the default.
  static const std::shared_ptr<const BackupSpecs> specs = std::make_shared<const toolkitSpecs>();
  return specs;
}

std::shared_ptr<const SnapshotPruner> DefaultSnapshotPruner() {
  static const std::shared_ptr<const SnapshotPruner> pruner = std::make_shared<const toolkitPruner>();
  return pruner;
}

Result<std::optional<backup::Spec>> bundleBackupSpec(const engine::DrControl* eng, const revision::Revision* current) {
  if (eng == nullptr || current == nullptr) return std::optional<backup::Spec>();
  // The spec is read from the bundle directory that the engine gives for this exact revision.
  auto spec = backup::ParseDir(eng->BundleDir(*current));
  if (!spec) {
    // A bundle without backup.json becomes an empty optional; every other parse failure is passed
    // on.
    if (Is(spec.error(), backup::ErrNoBackupSpec)) return std::optional<backup::Spec>();
    return Fail(spec.error());
  }
  return std::optional<backup::Spec>(std::move(*spec));
}

}  // namespace tavrin::ops
