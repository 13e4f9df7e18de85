/*
 * Opens an envelope by passing the document, its signature and the release key to
 * revision::ParseEnvelope, and returns its result unchanged.
 */
#include "internal/agentloop/ops/envelope.h"

namespace tavrin::ops {

Result<revision::Revision> verifyEnvelope(std::string_view document, std::string_view signature,
                                          const Bytes& releaseKey) {
  return revision::ParseEnvelope(document, signature, releaseKey);
}

}  // namespace tavrin::ops
