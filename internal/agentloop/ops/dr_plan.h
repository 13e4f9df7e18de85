// The plan of a DR operation (its DR parameters, opened credentials, stores
// and work directory), the stream stores in it, and what the runners of
// either engine share: staging names, reports, the prune and the failover.
// The runners of a compose host are in host/, a cluster's in cluster/.
#pragma once

#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/agentloop/ops/dr.h"
#include "internal/backup/hostdr.h"
#include "internal/backup/plan.h"
#include "internal/backup/prune.h"
#include "internal/base/context.h"
#include "internal/engine/engine.h"
#include "internal/identity/identity.h"
#include "internal/revision/revision.h"
#include "internal/transport/records.h"

namespace tavrin::ops {

// ---- The plan of an operation ----

// `dr/ops/<opFileName>` under the state root: the files of one operation,
// apart from the engines' own directories in `dr`. Nothing in it outlives the
// operation but its local repository.
std::string drWorkDir(const std::string& stateRoot, std::string_view opId);

// In an operation's work directory on a cluster: its DR pods were started.
// It goes with the work directory once the marker holds the outcome, which
// from then on keeps the operation from running again.
inline constexpr std::string_view kDrStartedRecord = ".pods-started";
// Removes the work directory of an operation that has ended, all but its
// local repository (`repo`), without following a link out of the state
// directory; what cannot be removed is logged and stays. While the marker
// does not hold the outcome (`recorded` false), the start record stays too:
// until then it alone keeps a cut cluster operation from running twice.
void dropWorkDir(const Context& ctx, const MaintenanceDeps& d, const std::string& opId, bool recorded);

// The plan of the DR parameters. The credentials are opened with the
// identity's encryption key; the pairing id and the store names must be safe
// path elements. No disk is touched. `workDir` may be empty: the paths of the
// plan are then relative.
Result<backup::Plan> planFromDrParams(const transport::DrParams& params, const std::string& workDir,
                                      const identity::Identity* ident);
// The recipient keys among the opened credentials ("repo.recipient.<name>").
std::vector<backup::RecipientKey> recipientsFromCreds(const std::map<std::string, std::string>& creds);
// The windows of a prune from the retention and the repository's lock.
backup::Retention retentionFrom(const transport::DrParams& params);

// A name from the DR parameters that becomes a path element, a tag or an
// argument: not empty, no "/", no "..", no leading "-", none of the
// characters restic splits tags at.
[[nodiscard]] Status checkDrName(std::string_view what, std::string_view value);

// An operation of a type that works on a plan, ready to run.
struct drPlanned {
  transport::DrParams params{};
  backup::Plan plan{};
  std::string workDir{};
  std::string stateRoot{};
};

// Everything an operation needs before the runner of its type: its DR
// parameters, its plan with the outside stores resolved (not for a file
// sync) and the streams of its bundle, its work directory. A failure is the
// operation's outcome.
std::expected<drPlanned, maintenanceMarker> prepareDrPlan(const Context& ctx, const DrEnv& env,
                                                          const revision::Revision* current,
                                                          const transport::PendingMaintenance& op);

// ---- Stream stores ----

// Store name -> engine of each continuous stream the current revision's
// bundle declares; none when it declares none or its spec cannot be read.
std::optional<std::map<std::string, std::string>> streamsFor(const DrEnv& env, const revision::Revision* current);
// The plan's stream stores of one engine, in plan order.
std::vector<backup::StorePlan> streamed(const backup::Plan& plan, std::string_view engine);
// Whether the plan has a postgres or mysql stream store.
bool hasStreams(const backup::Plan& plan);
// The target position of one store in an operation's log position text.
std::string positionFor(std::string_view logPosition, std::string_view store, std::string_view engine);
// <store>=<position> entries as a message shows them.
std::string positions(const std::vector<std::string>& entries);
// "none" for no entry, else the entries joined with ",".
std::string orNone(const std::vector<std::string>& entries);
// The plan without its stream stores, limited to the snapshot paths of the
// stores left.
backup::Plan restPlan(backup::Plan plan);
// The snapshot the stores without streams come from.
std::string restSnapshot(const transport::DrParams& params);

// ---- What the runners of either engine share ----

// "h", "v" or "drill", the epoch, "_" and the sanitized op id.
std::string stagingPrefix(std::string_view kind, const transport::DrParams& params, std::string_view opId);

// VERIFY and DRILL of a dump refuse a target time, which no dump can reach:
// why, after "targetTime <time> cannot be honoured: ". Either the plan has no
// stream store, or the snapshot is a dump rather than a physical base.
std::string dumpTargetReason(const transport::DrParams& params, const backup::Plan& plan);
// Runs restic through `call`; of the operation only its id and DR
// parameters are read.
maintenanceMarker runDrPrune(const Context& ctx, const DrEnv& env, const backup::CallFunc& call,
                             const transport::PendingMaintenance& op);
// The engine's fence or full promote for FENCE and PROMOTE; none for any
// other type.
std::optional<maintenanceMarker> runDrFailoverOp(const Context& ctx, engine::DrControl* eng,
                                                 const revision::Revision* current,
                                                 const transport::PendingMaintenance& op);

// The artifact report of a snapshot of the operation's pairing.
transport::DrArtifactReport dumpArtifact(const transport::DrParams& params, std::string_view kind,
                                         std::string_view dataClass, std::string objectKey,
                                         const transport::PendingMaintenance& op);

}  // namespace tavrin::ops
