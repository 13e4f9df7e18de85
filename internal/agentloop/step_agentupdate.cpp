#include "internal/agentloop/step_agentupdate.h"

#include "internal/base/task.h"

namespace tavrin::agentloop {

using transport::AgentUpdateState;

AgentUpdateStep::AgentUpdateStep(const Context& run, Deps deps) : d_(std::move(deps)) {
  if (d_.updater) watcher_ = StartTask(run, [this](const Context& wctx) { watchProbation(wctx); });
}

void AgentUpdateStep::Run(const Context& ctx, PollRound& round) { handleAgentUpdate(ctx, round.state.desired); }

void AgentUpdateStep::AfterPoll(const Context& ctx) { confirmAgentUpdate(ctx); }

void AgentUpdateStep::reportAgentUpdate(const Context& ctx, const log::Logger& log, const std::string& opId,
                                        AgentUpdateState state, const std::string& version,
                                        const std::string& message) {
  auto st = d_.client->PostAgentUpdateResult(ctx, opId, transport::AgentUpdateResult{state, version, message});
  if (!st && !ctx.Done()) {
    log.Warn("could not report agent update state",
             {{"opId", opId}, {"state", transport::AgentUpdateStateName(state)}, {"error", st.error()}});
  }
}

void AgentUpdateStep::handleAgentUpdate(const Context& ctx, const transport::DesiredState& desired) {
  if (!desired.AgentUpdate || !d_.updater) return;
  const transport::AgentUpdateEnvelope& env = *desired.AgentUpdate;
  log::Logger log = d_.log.With({{"opId", env.OpID}});

  // An operation that is installed, waiting for confirmation or rolled back
  // is not handled again. A marker that cannot be read counts as none.
  if (auto marker = d_.updater->Marker(); marker && marker->has_value() && (*marker)->OpID == env.OpID) return;

  auto cmd = selfupdate::ParseCommand(env.Document, env.Signature, d_.ident->PlatformReleaseKey, d_.ident->ServerID,
                                      d_.now());
  if (!cmd) {
    log.Error("rejecting agent update command", {{"error", cmd.error()}});
    reportAgentUpdate(ctx, log, env.OpID, AgentUpdateState::Failed, "", cmd.error().Text());
    return;
  }
  log = log.With({{"from", d_.version}, {"to", cmd->Version}});
  if (cmd->Version == d_.version) {
    reportAgentUpdate(ctx, log, cmd->OpID, AgentUpdateState::Succeeded, cmd->Version, "");
    return;
  }
  if (d_.kind == engine::Kind::K8s) {
    reportAgentUpdate(ctx, log, cmd->OpID, AgentUpdateState::Failed, cmd->Version,
                      "agents on Kubernetes are updated with helm upgrade, not in place");
    return;
  }
  if (!desired.PendingMaintenance.empty()) {
    log.Info("agent update waiting for pending maintenance to finish",
             {{"pending", desired.PendingMaintenance.size()}});
    return;
  }
  log.Info("updating agent");
  reportAgentUpdate(ctx, log, cmd->OpID, AgentUpdateState::InProgress, cmd->Version, "");
  auto applied = d_.updater->Apply(ctx, *cmd);
  if (applied) return;
  if (Is(applied.error(), selfupdate::ErrRestartRequired)) {
    log.Warn("agent update installed; restart the agent to finish", {{"error", applied.error()}});
    reportAgentUpdate(ctx, log, cmd->OpID, AgentUpdateState::InProgress, cmd->Version,
                      "installed; restart the agent to finish the update");
    return;
  }
  log.Error("agent update failed; still running the current version", {{"error", applied.error()}});
  reportAgentUpdate(ctx, log, cmd->OpID, AgentUpdateState::Failed, cmd->Version, applied.error().Text());
}

void AgentUpdateStep::confirmAgentUpdate(const Context& ctx) {
  if (!d_.updater) return;
  auto marker = d_.updater->Marker();
  if (!marker || !marker->has_value()) return;
  const selfupdate::Marker& m = **marker;
  AgentUpdateState result;
  if (m.State == selfupdate::kRolledBack) {
    result = AgentUpdateState::RolledBack;
  } else if (m.State == selfupdate::kPending && m.To == d_.version) {
    result = AgentUpdateState::Succeeded;
  } else {
    return;  // an install that waits for the agent's restart
  }
  auto st =
      d_.client->PostAgentUpdateResult(ctx, m.OpID, transport::AgentUpdateResult{result, d_.version, m.Message});
  if (!st) {
    d_.log.Warn("could not report the agent update result; will retry", {{"opId", m.OpID}, {"error", st.error()}});
    return;
  }
  if (auto cleared = d_.updater->Clear(); !cleared) {
    d_.log.Warn("could not clear the agent update marker", {{"error", cleared.error()}});
  }
  d_.log.Info("agent update reported",
              {{"opId", m.OpID}, {"result", transport::AgentUpdateStateName(result)}, {"version", d_.version}});
}

void AgentUpdateStep::checkProbation() {
  if (!d_.updater || !d_.updater->ProbationExpired()) return;
  d_.log.Error("updated agent did not reach the platform in time; restoring the previous version");
  if (auto st = d_.updater->Rollback("the new version could not reach the platform within its probation window");
      !st) {
    d_.log.Error("rollback failed", {{"error", st.error()}});
  }
}

void AgentUpdateStep::watchProbation(const Context& ctx) {
  auto t = d_.newTicker(d_.probationEvery);
  while (t->Wait(ctx)) checkProbation();
}

}  // namespace tavrin::agentloop
