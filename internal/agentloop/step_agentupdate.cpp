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
  log::Logger log = d_.log.With({{"opId", env.OpId}});

  // A marker that cannot be read counts as none: Apply then overwrites it.
  if (auto marker = d_.updater->Marker(); marker && marker->has_value()) {
    const selfupdate::Marker& m = **marker;
    // This operation is installed, waiting for its confirmation or rolled back.
    if (m.OpId == env.OpId) return;
    // Another update has not ended yet. Installing over it would make the
    // unconfirmed build the one a rollback restores.
    if (selfupdate::InFlight(m, d_.version)) {
      log.Info("agent update waiting for the previous update to finish", {{"pending", m.OpId}});
      return;
    }
  }

  auto cmd =
      selfupdate::ParseCommand(env.Document, env.Signature, d_.ident->PlatformReleaseKey, d_.ident->ServerID, d_.now());
  if (!cmd) {
    log.Error("rejecting agent update command", {{"error", cmd.error()}});
    reportAgentUpdate(ctx, log, env.OpId, AgentUpdateState::Failed, "", cmd.error().Text());
    return;
  }
  log = log.With({{"from", d_.version}, {"to", cmd->Version}});
  // Asked before the version: a process that rolled itself back still runs
  // the version it restored away from, and must not call that a success. A
  // record that cannot be read counts as none.
  if (auto earlier = d_.updater->RolledBack(cmd->OpId); earlier && earlier->has_value()) {
    reportAgentUpdate(ctx, log, cmd->OpId, AgentUpdateState::RolledBack, d_.version, (*earlier)->Message);
    return;
  }
  if (cmd->Version == d_.version) {
    reportAgentUpdate(ctx, log, cmd->OpId, AgentUpdateState::Succeeded, cmd->Version, "");
    return;
  }
  if (d_.kind == engine::Kind::K8s) {
    reportAgentUpdate(ctx, log, cmd->OpId, AgentUpdateState::Failed, cmd->Version,
                      "agents on Kubernetes are updated with helm upgrade, not in place");
    return;
  }
  if (!desired.PendingMaintenance.empty()) {
    log.Info("agent update waiting for pending maintenance to finish",
             {{"pending", desired.PendingMaintenance.size()}});
    return;
  }
  log.Info("updating agent");
  reportAgentUpdate(ctx, log, cmd->OpId, AgentUpdateState::InProgress, cmd->Version, "");
  auto applied = d_.updater->Apply(ctx, *cmd);
  if (applied) return;
  const Error& err = applied.error();
  if (Is(err, selfupdate::ErrRestartRequired)) {
    log.Warn("agent update installed; restart the agent to finish", {{"error", err}});
    reportAgentUpdate(ctx, log, cmd->OpId, AgentUpdateState::InProgress, cmd->Version,
                      "installed; restart the agent to finish the update");
    return;
  }
  // The two refusals below only happen when the other task changed the
  // marker since it was read above.
  if (Is(err, selfupdate::ErrUpdateInFlight)) {
    log.Info("agent update waiting for the previous update to finish");
    return;
  }
  if (Is(err, selfupdate::ErrRolledBack)) {
    auto earlier = d_.updater->RolledBack(cmd->OpId);
    reportAgentUpdate(ctx, log, cmd->OpId, AgentUpdateState::RolledBack, d_.version,
                      earlier && earlier->has_value() ? (*earlier)->Message : "");
    return;
  }
  log.Error("agent update failed; still running the current version", {{"error", err}});
  reportAgentUpdate(ctx, log, cmd->OpId, AgentUpdateState::Failed, cmd->Version, err.Text());
}

void AgentUpdateStep::confirmAgentUpdate(const Context& ctx) {
  if (!d_.updater) return;
  // Held until the marker is gone, so that the probation watcher cannot roll
  // back an update whose success the platform has just been told.
  auto hold = d_.updater->Hold();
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
  auto st = d_.client->PostAgentUpdateResult(ctx, m.OpId, transport::AgentUpdateResult{result, d_.version, m.Message});
  if (!st) {
    d_.log.Warn("could not report the agent update result; will retry", {{"opId", m.OpId}, {"error", st.error()}});
    return;
  }
  if (auto cleared = d_.updater->Clear(); !cleared) {
    d_.log.Warn("could not clear the agent update marker", {{"error", cleared.error()}});
  }
  d_.log.Info("agent update reported",
              {{"opId", m.OpId}, {"result", transport::AgentUpdateStateName(result)}, {"version", d_.version}});
}

void AgentUpdateStep::checkProbation() {
  if (!d_.updater) return;
  // Held across the decision and the rollback, so that a confirmation on the
  // poll task cannot land in between.
  auto hold = d_.updater->Hold();
  if (!d_.updater->ProbationExpired()) return;
  d_.log.Error("updated agent did not reach the platform in time; restoring the previous version");
  auto st = d_.updater->Rollback("the new version could not reach the platform within its probation window");
  if (st) return;
  if (Is(st.error(), selfupdate::ErrRestartRequired)) {
    d_.log.Warn("previous version restored; restart to run it");
    return;
  }
  d_.log.Error("rollback failed", {{"error", st.error()}});
}

void AgentUpdateStep::watchProbation(const Context& ctx) {
  auto t = d_.newTicker(d_.probationEvery);
  while (t->Wait(ctx)) checkProbation();
}

}  // namespace tavrin::agentloop
