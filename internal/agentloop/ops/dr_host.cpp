// The hooks every agent starts with, and the default of the one that reads
// the bundle's backup spec.
#include "internal/agentloop/ops/dr_host.h"

namespace tavrin::ops {

std::shared_ptr<const DrHooks> DefaultDrHooks() {
  static const std::shared_ptr<const DrHooks> hooks = std::make_shared<const DrHooks>();
  return hooks;
}

Result<std::optional<backup::Spec>> bundleBackupSpec(const engine::DrControl* eng, const revision::Revision* current) {
  if (eng == nullptr || current == nullptr) return std::optional<backup::Spec>();
  auto spec = backup::ParseDir(eng->BundleDir(*current));
  if (!spec) {
    if (Is(spec.error(), backup::ErrNoBackupSpec)) return std::optional<backup::Spec>();
    return Fail(spec.error());
  }
  return std::optional<backup::Spec>(std::move(*spec));
}

}  // namespace tavrin::ops
