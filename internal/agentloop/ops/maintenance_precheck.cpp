// The precheck phase of a lifecycle operation: the pre checks of its type and
// of its target bundle, run against the installation as it stands, posted to
// the platform. Nothing changes on the server and nothing is remembered; the
// platform lists the operation again and the precheck runs again.
#include "internal/agentloop/ops/maintenance.h"

namespace tavrin::ops {

void reportPrecheck(const Context& ctx, const MaintenanceDeps& d, const std::string& opId,
                    const std::vector<checks::CheckResult>& results) {
  if (auto st = d.client->PostMaintenancePrecheck(ctx, opId, results); !st && !ctx.Done()) {
    d.log.WarnCtx(ctx, "precheck report failed; will retry next poll", {{"error", st.error()}});
  }
}

void handlePrecheck(const Context& ctx, const MaintenanceDeps& d, const revision::Revision* current,
                    const transport::PendingMaintenance& op) {
  auto span = telemetry::StartChild(ctx, "maintenance.precheck");
  span->SetAttr("type", op.Type);
  span->SetAttr("installation", op.InstallationID);
  if (current != nullptr) span->SetAttr("installation.name", current->InstallationName);
  struct spanEnd {
    telemetry::Span& s;
    ~spanEnd() { s.End(); }
  } ender{*span};

  std::optional<revision::Revision> target;
  std::string targetDir;
  if (op.ToRevision) {
    auto opened = d.verify(op.ToRevision->Document, op.ToRevision->Signature, d.ident->PlatformReleaseKey);
    if (!opened) {
      d.log.WarnCtx(ctx, "target revision failed verification during precheck", {{"error", opened.error()}});
    } else {
      target = std::move(*opened);
      auto dir = d.bundles->StageBundle(ctx, *target);
      if (dir) {
        targetDir = std::move(*dir);
      } else {
        d.log.WarnCtx(ctx, "could not stage target bundle for precheck", {{"error", dir.error()}});
      }
    }
  }

  const checks::CheckInput in = buildCheckInput(checks::kPre, d, current, target ? &*target : nullptr, targetDir, op);
  const std::vector<checks::CheckResult> results =
      runPreChecks(ctx, d, targetDir, false, op, in, "precheck selection failed");

  const bool passed = checks::Passed(results);
  d.log.InfoCtx(ctx, "precheck complete", {{"passed", passed}, {"checks", results.size()}});
  telemetry::RecordMaintenanceOp(d.meter.get(), op.Type, std::string(kPhasePrecheck),
                                 std::string(passed ? kOutcomeCompleted : kOutcomeFailed));
  reportPrecheck(ctx, d, op.OpId, results);
}

}  // namespace tavrin::ops
