// The contract between the loop and its poll steps: the desired state of one
// poll, verified once, and the interface every step implements.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include "internal/agentloop/ops/envelope.h"
#include "internal/base/context.h"
#include "internal/base/encoding.h"
#include "internal/base/error.h"
#include "internal/revision/revision.h"
#include "internal/transport/records.h"

namespace tavrin::agentloop {

// Installation identifier -> revision.
using RevisionTable = std::map<std::string, revision::Revision>;

// The desired state of one poll with every revision envelope verified once.
struct VerifiedState {
  transport::DesiredState desired;
  // One per envelope of desired.Installations, in the platform's order: the
  // verified revision, or the reason it was refused.
  std::vector<Result<revision::Revision>> entries;
  // The verified revisions by installation; a later envelope of an
  // installation replaces an earlier one.
  RevisionTable current;
};

VerifiedState verifyDesiredState(transport::DesiredState desired, const Bytes& releaseKey,
                                 const ops::envelopeVerifier& verify);
// The table of the verified entries; refused ones are left out.
RevisionTable currentRevisions(const std::vector<Result<revision::Revision>>& entries);

// What the steps of one poll share.
struct PollRound {
  const VerifiedState& state;
  // Installations that a maintenance operation in its execute phase owns in
  // this poll: the reconcile and the route refresh leave them alone.
  std::set<std::string> excluded;
};

// One share of the work of every successful poll. The loop runs its steps in
// a fixed order on the poll task, one poll at a time. A step never fails the
// poll: it logs what goes wrong, and the next poll tries again.
class PollStep {
 public:
  virtual ~PollStep() = default;
  virtual void Run(const Context& ctx, PollRound& round) = 0;
  // After the poll's span has ended; most steps have nothing to do then.
  virtual void AfterPoll(const Context& /*ctx*/) {}
};

}  // namespace tavrin::agentloop
