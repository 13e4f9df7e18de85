/*
 * Mirrors the poll's break-glass token into the state directory: an empty token list clears the
 * cached token, a token that verifies against the platform release key is saved, and the standby
 * installation's revision envelope is saved beside it. BreakGlassStep::Run passes the store's
 * state root and the round's verified state.
 */
#include "internal/agentloop/step_breakglass.h"

#include "internal/breakglass/breakglass.h"

namespace tavrin::agentloop {

void cacheBreakGlass(const std::string& stateDir, const identity::Identity& ident, const log::Logger& log,
                     const VerifiedState& state) {
  const transport::DesiredState& desired = state.desired;
  if (desired.BreakGlass.empty()) {
    // A token that stays would still let the operator promote after the
    // platform took it back.
    if (auto st = breakglass::ClearToken(stateDir); !st) {
      log.Warn("failed to remove the cached break-glass token",
               {{"path", breakglass::detail::tokenPath(stateDir)}, {"error", st.error()}});
    }
    return;
  }
  const auto& tokenEnv = desired.BreakGlass.front();
  auto token = breakglass::Verify(tokenEnv.Document, tokenEnv.Signature, ident.PlatformReleaseKey);
  // An unverifiable token is skipped without clearing, so an earlier cached token stays.
  if (!token) {
    log.Warn("ignoring unverifiable break-glass token", {{"error", token.error()}});
    return;
  }
  if (auto st = breakglass::SaveToken(stateDir, tokenEnv.Document, tokenEnv.Signature); !st) {
    log.Warn("failed to cache break-glass token", {{"error", st.error()}});
    return;
  }
  // The first verified revision of the standby, as its envelope came.
  for (size_t i = 0; i < state.entries.size() && i < desired.Installations.size(); ++i) {
    const auto& rev = state.entries[i];
    if (!rev || rev->InstallationID != token->StandbyInstallationID) continue;
    const auto& env = desired.Installations[i];
    if (auto st = breakglass::SaveRevision(stateDir, env.Document, env.Signature); !st) {
      log.Warn("failed to cache standby revision for break-glass", {{"error", st.error()}});
    }
    return;
  }
}

void BreakGlassStep::Run(const Context&, PollRound& round) {
  cacheBreakGlass(store_->StateRoot(), *ident_, log_, round.state);
}

}  // namespace tavrin::agentloop
