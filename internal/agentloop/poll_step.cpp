#include "internal/agentloop/poll_step.h"

namespace tavrin::agentloop {

Result<revision::Revision> verifyEnvelope(std::string_view document, std::string_view signature,
                                          const Bytes& releaseKey) {
  return revision::ParseEnvelope(document, signature, releaseKey);
}

VerifiedState verifyDesiredState(transport::DesiredState desired, const Bytes& releaseKey,
                                 const envelopeVerifier& verify) {
  VerifiedState state;
  state.desired = std::move(desired);
  state.entries.reserve(state.desired.Installations.size());
  for (const auto& env : state.desired.Installations) {
    state.entries.push_back(verify(env.Document, env.Signature, releaseKey));
  }
  state.current = currentRevisions(state.entries);
  return state;
}

revisionTable currentRevisions(const std::vector<Result<revision::Revision>>& entries) {
  revisionTable out;
  for (const auto& rev : entries) {
    if (rev) out.insert_or_assign(rev->InstallationID, *rev);
  }
  return out;
}

}  // namespace tavrin::agentloop
