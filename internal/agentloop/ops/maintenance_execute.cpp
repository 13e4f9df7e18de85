// The execute phase of a lifecycle operation: carried out once per operation
// id, its outcome written to the operation's marker file before it is
// reported, and reported on every poll that lists the operation until the
// platform accepts it.
#include <fmt/format.h>

#include "internal/agentloop/ops/maintenance.h"
#include "internal/base/files.h"

namespace tavrin::ops {

namespace {

using transport::InstallationState;

void reportInstallStatus(const Context& ctx, const MaintenanceDeps& d, const std::string& installation,
                         InstallationState state, const std::string& revisionId,
                         const std::vector<transport::ServiceStatus>& services) {
  d.status->reportStatus(ctx, d.log, installation, state, revisionId, "", services, std::nullopt);
}

// A refusal that sending the same report again cannot change: a 4xx answer
// other than a timeout (408) or a rate limit (429). 401 and 403 are about the
// agent, not the report, and come as their own named errors.
bool refusedForGood(const Error& err) {
  const auto* api = As<transport::APIError>(err);
  return api != nullptr && api->StatusCode >= 400 && api->StatusCode < 500 && api->StatusCode != 408 &&
         api->StatusCode != 429;
}

// An operation's marker file within one execute: saving it, and the words'
// `recorded` once the first save of the call went through.
class markerFile {
 public:
  markerFile(const MaintenanceDeps& d, const executeWords& words) : d_(d), words_(words) {}
  [[nodiscard]] Status save(const Context& ctx, const maintenanceMarker& m) {
    Status st = saveMarker(d_.store->StateRoot(), m);
    if (st && !recorded_ && words_.recorded != nullptr) {
      recorded_ = true;
      words_.recorded(ctx, d_, m.OpId, true);
    }
    return st;
  }
  // The run has ended but its outcome could not be saved.
  void unsaved(const Context& ctx, const std::string& opId) const {
    if (!recorded_ && words_.recorded != nullptr) words_.recorded(ctx, d_, opId, false);
  }

 private:
  const MaintenanceDeps& d_;
  const executeWords& words_;
  bool recorded_ = false;
};

// Posts the artifact reports that the platform has not accepted yet, in
// order, keeping those it may still accept. A report refused for good is
// dropped and named in the outcome's message, so it cannot hold the result
// back for as long as the platform lists the operation. Whether none is left.
bool deliverArtifacts(const Context& ctx, const MaintenanceDeps& d, maintenanceMarker& m, markerFile& file) {
  if (m.Artifacts.empty()) return true;
  std::vector<transport::DrArtifactReport> left;
  std::optional<Error> lastErr;
  for (auto& report : m.Artifacts) {
    if (auto st = d.client->PostDrArtifact(ctx, report); !st) {
      if (refusedForGood(st.error())) {
        d.log.WarnCtx(ctx, "DR artifact report refused; reporting the result without it",
                      {{"kind", report.Kind}, {"objectKey", report.ObjectKey}, {"error", st.error()}});
        m.Message += fmt::format("{}artifact {} {} refused: {}", m.Message.empty() ? "" : "; ", report.Kind,
                                 report.ObjectKey, st.error().Text());
        continue;
      }
      lastErr = st.error();
      left.push_back(std::move(report));
    }
  }
  const bool changed = left.size() != m.Artifacts.size();
  m.Artifacts = std::move(left);
  if (changed) {
    if (auto st = file.save(ctx, m); !st) {
      d.log.WarnCtx(ctx, "could not persist DR artifact reports", {{"error", st.error()}});
    }
  }
  if (lastErr) {
    if (!ctx.Done()) {
      d.log.WarnCtx(ctx, "DR artifact report failed; will retry next poll",
                    {{"pending", m.Artifacts.size()}, {"error", *lastErr}});
    }
    return false;
  }
  return true;
}

// Posts an outcome that the platform has not yet accepted, and marks it
// reported in its file once accepted. Whether the platform has accepted it.
bool deliverOutcome(const Context& ctx, const MaintenanceDeps& d, maintenanceMarker& m, const executeWords& words,
                    markerFile& file) {
  if (m.Reported) return true;
  if (!deliverArtifacts(ctx, d, m, file)) return false;
  if (auto st = d.client->PostMaintenanceOutcome(ctx, m.OpId, m.State, m.Message, m.Checks); !st) {
    if (!ctx.Done()) d.log.WarnCtx(ctx, words.reportFailed, {{"error", st.error()}});
    return false;
  }
  m.Reported = true;
  if (auto st = file.save(ctx, m); !st) {
    d.log.WarnCtx(ctx, words.markFailed, {{"error", st.error()}});
  }
  if (words.reportedMessage) {
    d.log.InfoCtx(ctx, words.reported, {{"state", m.State}, {"message", m.Message}});
  } else {
    d.log.InfoCtx(ctx, words.reported, {{"state", m.State}});
  }
  return true;
}

// The operation carried out; none when the agent's shutdown cut it short
// before anything was changed.
std::optional<maintenanceMarker> runExecuteOnce(const Context& ctx, const MaintenanceDeps& d,
                                                const revision::Revision* current,
                                                const transport::PendingMaintenance& op) {
  maintenanceMarker m;
  m.OpId = op.OpId;
  const auto failed = [&](std::string message, std::optional<std::vector<checks::CheckResult>> results = {}) {
    m.State = std::string(kOutcomeFailed);
    m.Message = std::move(message);
    m.Checks = std::move(results);
    return m;
  };

  if (!op.ToRevision) return failed("no target revision provided for execute");
  auto opened = d.verify(op.ToRevision->Document, op.ToRevision->Signature, d.ident->PlatformReleaseKey);
  if (!opened) return failed("target revision failed verification: " + opened.error().Text());
  const revision::Revision& target = *opened;

  std::string dir;
  if (auto staged = d.bundles->StageBundle(ctx, target); staged) {
    dir = std::move(*staged);
  } else {
    d.log.WarnCtx(ctx, "could not stage target bundle for the execute gate; apply will report the failure",
                  {{"error", staged.error()}});
  }

  // The last gate: only the target bundle's own declared pre checks; the
  // built-ins ran in the precheck phase.
  const checks::CheckInput gateIn = buildCheckInput(checks::kPre, d, current, &target, dir, op);
  std::vector<checks::CheckResult> gate = runPreChecks(ctx, d, dir, true, op, gateIn, "execute gate selection failed");
  // A gate cut short by the agent's own shutdown says nothing about the
  // operation, and nothing has been changed yet.
  if (ctx.Done()) return std::nullopt;
  if (!checks::Passed(gate)) {
    emitPrecheckFailure(d, op.InstallationID, gate);
    d.log.WarnCtx(ctx, "execute gate failed; refusing to apply", {{"checks", gate.size()}});
    std::string message = "pre-checks failed: " + firstFailedMessage(gate);
    return failed(std::move(message), std::move(gate));
  }

  reportInstallStatus(ctx, d, op.InstallationID, InstallationState::Deploying, target.RevisionID, {});
  engine::ApplyResult applied = d.applier->Apply(ctx, target);
  if (applied.Err) {
    if (d.progress) {
      d.progress->Emit(op.InstallationID, engine::Phase::Rollback, "", engine::Level::Warn,
                       "upgrade apply failed; platform will revert to the previous revision");
    }
    d.log.ErrorCtx(ctx, "execute apply failed", {{"error", *applied.Err}});
    reportInstallStatus(ctx, d, op.InstallationID, InstallationState::Degraded, target.RevisionID, {});
    return failed("apply failed: " + applied.Err->Text());
  }
  reportInstallStatus(ctx, d, op.InstallationID, InstallationState::Ready, target.RevisionID, applied.Services);

  // After the change the checks look at the target.
  const checks::CheckInput postIn =
      buildCheckInput(checks::kPost, d, current, &target, d.bundles->BundleDir(target), op);
  std::vector<checks::CheckResult> post =
      checks::NewRunner(checks::Default(), d.checkTimeout).Run(ctx, checks::kPost, op.Type, postIn);
  if (!checks::Passed(post)) {
    d.log.WarnCtx(ctx, "post-checks failed");
    return failed("post-checks failed", std::move(post));
  }
  d.log.InfoCtx(ctx, "maintenance execute succeeded", {{"checks", post.size()}});
  m.State = std::string(kOutcomeCompleted);
  m.Checks = std::move(post);
  return m;
}

}  // namespace

bool unreadableMarkers::report(const Context& ctx, const MaintenanceDeps& d, const std::string& opId,
                               const Error& err) {
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (accepted_.contains(opId)) return true;
  }
  const unreadableMarker* file = As<unreadableMarker>(err);
  const std::string rel = file != nullptr ? file->rel : maintenanceMarkerRel(opId);
  d.log.ErrorCtx(ctx, "maintenance record unreadable; not running the operation again",
                 {{"file", fs::Join(d.store->StateRoot(), rel)}, {"error", err}});
  const std::string message = fmt::format(
      "operation record {} is unreadable; the agent does not run the operation again (remove the file to run it)", rel);
  if (auto st = d.client->PostMaintenanceOutcome(ctx, opId, kOutcomeFailed, message, std::nullopt); !st) {
    if (!ctx.Done()) d.log.WarnCtx(ctx, "result report failed; will retry next poll", {{"error", st.error()}});
    return false;
  }
  {
    std::lock_guard<std::mutex> lk(mu_);
    accepted_.insert(opId);
  }
  d.log.InfoCtx(ctx, "maintenance execute reported", {{"state", std::string(kOutcomeFailed)}});
  return true;
}

bool executeOnce(const Context& ctx, const MaintenanceDeps& d, const std::string& opId,
                 const std::function<std::optional<maintenanceMarker>()>& run, const executeWords& words) {
  const std::string root = d.store->StateRoot();
  auto loaded = loadMarker(root, opId);
  if (!loaded) return d.unreadable->report(ctx, d, opId, loaded.error());
  std::optional<maintenanceMarker> marker = std::move(*loaded);
  markerFile file(d, words);
  if (!marker) {
    marker = run();
    if (!marker) return false;
    if (auto st = file.save(ctx, *marker); !st) {
      d.log.WarnCtx(ctx, words.persistFailed, {{"error", st.error()}});
      file.unsaved(ctx, marker->OpId);
    }
  }
  return deliverOutcome(ctx, d, *marker, words, file);
}

void handleExecute(const Context& ctx, const MaintenanceDeps& d, const revision::Revision* current,
                   const transport::PendingMaintenance& op) {
  const bool delivered = executeOnce(ctx, d, op.OpId, [&]() -> std::optional<maintenanceMarker> {
    auto span = telemetry::StartChild(ctx, "maintenance.execute");
    span->SetAttr("type", op.Type);
    span->SetAttr("installation", op.InstallationID);
    if (current != nullptr) span->SetAttr("installation.name", current->InstallationName);
    std::optional<maintenanceMarker> marker = runExecuteOnce(telemetry::ContextWithSpan(ctx, span), d, current, op);
    if (!marker) {
      span->End();
      d.log.InfoCtx(ctx, "maintenance execute stopped by shutdown before any change; it runs at the next start");
      return std::nullopt;
    }
    if (marker->State != kOutcomeCompleted) span->SetError(Error(marker->Message));
    span->End();
    telemetry::RecordMaintenanceOp(d.meter.get(), op.Type, std::string(kPhaseExecute), marker->State);
    return marker;
  });
  Discard(delivered, "a result that did not reach the platform is logged and sent again at the next poll");
}

}  // namespace tavrin::ops
