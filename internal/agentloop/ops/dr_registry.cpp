// The one place where a DR operation type meets its kind. A new type is a
// new kind in a file of its own, registered here; a type whose runner this
// build does not have yet is answered as not supported.
#include "internal/agentloop/ops/dr.h"

namespace tavrin::ops {

const DrRegistry& DefaultDrRegistry() {
  static const DrRegistry registry = [] {
    const std::shared_ptr<const DrKind> unsupported = unsupportedDrKind();
    return DrRegistry({
        {"DRILL", unsupported},
        {"DR_PROBE", unsupported},
        {"FENCE", unsupported},
        {"HYDRATE", unsupported},
        {"PROMOTE", unsupported},
        {"PRUNE", unsupported},
        {"SHIP_LOG", unsupported},
        {"SNAPSHOT", unsupported},
        {"SYNC_FILES", unsupported},
        {"VERIFY", unsupported},
    });
  }();
  return registry;
}

}  // namespace tavrin::ops
