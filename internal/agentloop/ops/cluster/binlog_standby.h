// The binlog side of a standby installation on a cluster. Each MariaDB
// stream store of a standby is its own MariaDB server, loaded from a base and
// then fed with the primary's binlog ships from the artifact store; a cursor
// row on that server says how far it got. A hydrate brings every such store
// up to the shipped binlogs, seeding it again when its cursor cannot be
// continued; a promotion gives each one a last catch-up, checks that it
// reached what the primary shipped, and removes the cursor.
//
// Every read and every replay is a DR step pod: the agent reaches neither the
// standby's servers nor the repository from where it runs.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "internal/agentloop/ops/cluster/routes.h"
#include "internal/backup/binlog/cluster/cluster_catalog.h"
#include "internal/backup/binlog/cluster/cluster_standby.h"

namespace tavrin::ops::cluster {

// Without its own image the agent cannot run the dr-helper that plans a
// replay, so no binlog standby can be hydrated or promoted.
extern const Error ErrNoHelperImage;

// The agent's own image as the engine knows it: the image of the dr-helper
// steps of binlog standby and point-in-time pods. Empty when unknown.
std::string helperImage(const k8s::DrContinuous& engine);

// One binlog standby per stream store of engine "mysql", in plan order, for
// the operation's pairing and epoch and the plan's artifact store.
std::vector<binlog::ClusterBinlogStandby> clusterBinlogStandbys(const transport::DrParams& params,
                                                                const std::string& agentImage,
                                                                const backup::Plan& plan);

// Reads, in one DR step pod, the pairing's bases, each store's binlog ships
// and (withCursor) each standby's cursor row and server version, and, with a
// base id, that base's binlog coordinates of each store. A withCursor read
// makes the cursor table on a standby that has none yet.
Result<binlog::BinlogCatalog> clusterBinlogCatalog(const Context& ctx, k8s::DrContinuous& t2,
                                                   const revision::Revision& rev,
                                                   const std::vector<binlog::ClusterBinlogStandby>& standbys,
                                                   bool withCursor, const transport::PendingMaintenance& op,
                                                   const std::string& baseID);

// What a hydrate did to the binlog standbys, and the failure that ended it,
// if any. A failure leaves what the stores before the failing one got.
struct binlogHydrate {
  // The stores loaded from the operation's base, in standby order.
  std::vector<std::string> seeded{};
  // The binlog files replayed into all stores.
  std::int64_t files = 0;
  // "<store>=<position>": where each store's next replay starts.
  std::vector<std::string> applied{};
  Status err{};
};

// Brings every binlog standby of the plan up to the shipped binlogs, store by
// store: a clean cursor of this pairing and epoch is caught up from where it
// stands, and from its base when the ships do not continue it; a store
// without such a cursor, or whose ships break twice, is seeded from the
// operation's snapshot. No MariaDB stream store: nothing, and no pod.
binlogHydrate hydrateClusterBinlog(const Context& ctx, k8s::DrContinuous& t2, const revision::Revision& rev,
                                   const transport::PendingMaintenance& op, const backup::Plan& plan);

// Before the standby takes over: each store with a cursor gets a final
// catch-up, must then stand at or past the last position the platform saw
// shipped (or, without one, have replayed every ship), and loses its cursor
// database. "<store>=<position>" per store that had a cursor, in order.
Result<std::vector<std::string>> promoteClusterBinlog(const Context& ctx, k8s::DrContinuous& t2,
                                                      const revision::Revision& rev,
                                                      const transport::PendingMaintenance& op,
                                                      const backup::Plan& plan);

// Why a final catch-up fell short, most telling first: the pod's failure,
// else the refused plan, else a ship that could not be restored; empty when
// the catch-up replayed every ship.
std::string catchUpError(const Status& pod, const binlog::HelperPlan& plan);

// The hydrate's part of its outcome message: "; binlogFiles=<n>;
// appliedTo=<positions>", or nothing when no store was replayed.
std::string binlogSummary(const binlogHydrate& hydrate);

}  // namespace tavrin::ops::cluster
