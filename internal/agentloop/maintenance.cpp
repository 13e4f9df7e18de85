// The poll's hand-over to maintenance operations, install prechecks and agent
// self-update. Maintenance operations and install prechecks are not part of
// this build yet: every operation is skipped with a warning and every apply
// may proceed.
#include "internal/agentloop/loop_internal.h"

namespace tavrin::agentloop::detail {

// Verifies each envelope against the platform release key and keys the result by installation. An
// envelope that fails to parse or verify is dropped. A later envelope for the same installation
// replaces an earlier one, so with rev-1 then rev-2 for inst-1 the table holds rev-2.
revisionTable currentRevisions(const std::vector<transport::RevisionEnvelope>& envelopes,
                               const identity::Identity& ident) {
  revisionTable out;
  for (const auto& env : envelopes) {
    auto rev = revision::ParseEnvelope(env.Document, env.Signature, ident.PlatformReleaseKey);
    if (!rev) continue;
    // The id is copied out first because the revision is moved in the same call, and the
    // unspecified order of argument evaluation could otherwise read a moved-from InstallationID.
    std::string id = rev->InstallationID;
    out.insert_or_assign(std::move(id), std::move(*rev));
  }
  return out;
}

// Logs one warning per pending operation, tagged with its id, installation, type and phase. It
// returns an empty set whatever the operations are.
std::set<std::string> handleMaintenance(const Context& ctx, loopDeps& deps, const transport::DesiredState& desired) {
  for (const auto& op : desired.PendingMaintenance) {
    const log::Logger log = deps.log.With(
        {{"opId", op.OpID}, {"installation", op.InstallationID}, {"type", op.Type}, {"phase", op.Phase}});
    log.WarnCtx(ctx, "ignoring unsupported maintenance type");
  }
  return {};
}

// Ignores its arguments and always answers proceed with a default status, so no apply is held back
// here.
std::pair<bool, installStatus> runInstallPrecheck(const Context&, loopDeps&, const revision::Revision&) {
  return {true, installStatus{}};
}

// ---- Agent self-update ----

namespace {

// A failed post is never returned, so each caller goes on as if it was delivered. The failure is
// logged only while the context is not done.
void reportAgentUpdate(const Context& ctx, loopDeps& deps, const log::Logger& log, const std::string& opId,
                       const std::string& state, const std::string& version, const std::string& message) {
  auto st = deps.client->PostAgentUpdateResult(ctx, opId, transport::AgentUpdateResult{state, version, message});
  if (!st && !ctx.Done()) {
    log.Warn("could not report agent update state", {{"opId", opId}, {"state", state}, {"error", st.error()}});
  }
}

}  // namespace

void handleAgentUpdate(const Context& ctx, loopDeps& deps, const transport::DesiredState& desired) {
  if (!desired.AgentUpdate || !deps.updater) return;
  const transport::AgentUpdateEnvelope& env = *desired.AgentUpdate;
  log::Logger log = deps.log.With({{"opId", env.OpID}});

  // An operation that is installed, waiting for confirmation or rolled back
  // is not handled again. A marker that cannot be read counts as none.
  if (auto marker = deps.updater->Marker(); marker && marker->has_value() && (*marker)->OpID == env.OpID) return;

  // The command is checked against the platform release key, this server's id and the current
  // time. When it is refused, the operation id comes from the envelope and FAILED is sent with an
  // empty version.
  auto cmd = selfupdate::ParseCommand(env.Document, env.Signature, deps.ident->PlatformReleaseKey,
                                      deps.ident->ServerID, deps.env.now());
  if (!cmd) {
    log.Error("rejecting agent update command", {{"error", cmd.error()}});
    reportAgentUpdate(ctx, deps, log, env.OpID, "FAILED", "", cmd.error().Text());
    return;
  }
  const std::string running = versionOf(deps.env);
  log = log.With({{"from", running}, {"to", cmd->Version}});
  // The agent already runs the requested version, so it counts as done and nothing is applied.
  if (cmd->Version == running) {
    reportAgentUpdate(ctx, deps, log, cmd->OpID, "SUCCEEDED", cmd->Version, "");
    return;
  }
  if (deps.kind == engine::Kind::K8s) {
    reportAgentUpdate(ctx, deps, log, cmd->OpID, "FAILED", cmd->Version,
                      "agents on Kubernetes are updated with helm upgrade, not in place");
    return;
  }
  // Held back without any report while maintenance is pending; this call keeps no record of the
  // command.
  if (!desired.PendingMaintenance.empty()) {
    log.Info("agent update waiting for pending maintenance to finish",
             {{"pending", desired.PendingMaintenance.size()}});
    return;
  }
  log.Info("updating agent");
  // IN_PROGRESS is sent before Apply starts, and a successful Apply sends no further report from
  // here.
  reportAgentUpdate(ctx, deps, log, cmd->OpID, "IN_PROGRESS", cmd->Version, "");
  auto applied = deps.updater->Apply(ctx, *cmd);
  if (applied) return;
  // An install that only needs a restart is not reported as a failure: it stays IN_PROGRESS with a
  // message asking for the restart.
  if (Is(applied.error(), selfupdate::ErrRestartRequired)) {
    log.Warn("agent update installed; restart the agent to finish", {{"error", applied.error()}});
    reportAgentUpdate(ctx, deps, log, cmd->OpID, "IN_PROGRESS", cmd->Version,
                      "installed; restart the agent to finish the update");
    return;
  }
  log.Error("agent update failed; still running the current version", {{"error", applied.error()}});
  reportAgentUpdate(ctx, deps, log, cmd->OpID, "FAILED", cmd->Version, applied.error().Text());
}

// Reports the outcome recorded in the updater's marker. A rolled-back marker gives ROLLED_BACK,
// and a pending marker whose target is the running version gives SUCCEEDED. Any other marker sends
// nothing, and a missing or unreadable marker ends the call.
void confirmAgentUpdate(const Context& ctx, loopDeps& deps) {
  if (!deps.updater) return;
  auto marker = deps.updater->Marker();
  if (!marker || !marker->has_value()) return;
  const selfupdate::Marker& m = **marker;
  const std::string running = versionOf(deps.env);
  std::string result;
  if (m.State == selfupdate::kRolledBack) {
    result = "ROLLED_BACK";
  } else if (m.State == selfupdate::kPending && m.To == running) {
    result = "SUCCEEDED";
  } else {
    return;  // an install that waits for the agent's restart
  }
  // The version sent is the one running now, not the marker's target.
  auto st = deps.client->PostAgentUpdateResult(ctx, m.OpID, transport::AgentUpdateResult{result, running, m.Message});
  // The marker is kept when the post fails, so a later call sends the same result again.
  if (!st) {
    deps.log.Warn("could not report the agent update result; will retry", {{"opId", m.OpID}, {"error", st.error()}});
    return;
  }
  // Clearing only after the report is delivered keeps the result from being lost. A failed clear
  // is only logged.
  if (auto cleared = deps.updater->Clear(); !cleared) {
    deps.log.Warn("could not clear the agent update marker", {{"error", cleared.error()}});
  }
  deps.log.Info("agent update reported", {{"opId", m.OpID}, {"result", result}, {"version", running}});
}

void checkProbation(loopDeps& deps) {
  // Does nothing without an updater or before the probation expires. A failed rollback is logged
  // and not retried here.
  if (!deps.updater || !deps.updater->ProbationExpired()) return;
  deps.log.Error("updated agent did not reach the platform in time; restoring the previous version");
  if (auto st = deps.updater->Rollback("the new version could not reach the platform within its probation window");
      !st) {
    deps.log.Error("rollback failed", {{"error", st.error()}});
  }
}

void watchProbation(const Context& ctx, loopDeps& deps) {
  // Checks the probation on every tick until the ticker's Wait returns false.
  auto t = deps.env.newTicker(deps.env.probationEvery);
  while (t->Wait(ctx)) checkProbation(deps);
}

}  // namespace tavrin::agentloop::detail
