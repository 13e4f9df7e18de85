#include "internal/agentloop/poll_step.h"

namespace tavrin::agentloop {

VerifiedState verifyDesiredState(transport::DesiredState desired, const Bytes& releaseKey,
                                 const ops::envelopeVerifier& verify) {
  VerifiedState state;
  state.desired = std::move(desired);
  state.entries.reserve(state.desired.Installations.size());
  for (const auto& env : state.desired.Installations) {
    state.entries.push_back(verify(env.Document, env.Signature, releaseKey));
  }
  state.current = currentRevisions(state.entries);
  return state;
}

RevisionTable currentRevisions(const std::vector<Result<revision::Revision>>& entries) {
  RevisionTable out;
  // From the back, so that the last envelope of an installation is the one
  // kept.
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    if (*it) out.try_emplace((*it)->InstallationID, **it);
  }
  return out;
}

}  // namespace tavrin::agentloop
