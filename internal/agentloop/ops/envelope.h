// How a revision envelope is opened: verified against the pinned release key
// and parsed. The poll opens the desired state's envelopes with it, and
// maintenance the target of an operation; tests replace it to count or refuse
// the openings.
#pragma once

#include <functional>
#include <string_view>

#include "internal/base/encoding.h"
#include "internal/base/error.h"
#include "internal/revision/revision.h"

namespace tavrin::ops {

using envelopeVerifier = std::function<Result<revision::Revision>(std::string_view document, std::string_view signature,
                                                                  const Bytes& releaseKey)>;
// The real one: ParseEnvelope.
Result<revision::Revision> verifyEnvelope(std::string_view document, std::string_view signature,
                                          const Bytes& releaseKey);

}  // namespace tavrin::ops
