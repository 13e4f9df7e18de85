// The stores each kind of log takes from a plan, and the point-in-time
// request of one of them.
#include "internal/agentloop/ops/dr_logs.h"

#include <fmt/format.h>

#include "internal/base/strings.h"

namespace tavrin::ops {

Result<std::vector<backup::StorePlan>> standbyStores(const backup::Plan& plan, const drLogKind& kind, bool strict) {
  std::vector<backup::StorePlan> out;
  for (backup::StorePlan& sp : streamed(plan, kind.engine)) {
    if (sp.Target.HostManaged) {
      if (!strict) continue;
      return Fail(
          fmt::format("store {}: {} a database you manage is not supported", Quote(sp.Spec.Name), kind.standbyOn));
    }
    out.push_back(std::move(sp));
  }
  return out;
}

backup::PITRRequest pitrRequestFor(const transport::DrParams& params, const backup::Plan& plan,
                                   const backup::StorePlan& store) {
  return backup::PITRRequest{.PairingID = params.PairingID,
                             .Store = store,
                             .Restic = plan.Restic,
                             .BaseID = params.SnapshotID,
                             .TargetTime = params.TargetTime,
                             .Assertions = plan.Assertions};
}

}  // namespace tavrin::ops
