// Seeding and catching up a binlog standby on a cluster (the step builders
// are methods of ClusterBinlogStandby): step lists that one DR step pod runs
// in order over a shared /work. Inside the pod the agent's own dr-helper
// plans the replay over the restored ships and writes the argument list and
// the cursor SQL; the replay step applies them in one client connection under
// the dirty flag of the cursor row.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/backup/binlog/cluster/cluster_catalog.h"
#include "internal/backup/catalog.h"
#include "internal/backup/plan.h"

namespace tavrin::binlog {

// Whether the cursor reached the target, or, after a catch-up that ran to
// its end, the vouched position did. Unreadable cursor or target: false; an
// unreadable vouched position stands for the cursor.
bool BinlogReached(std::string_view cursor, std::string_view vouched, std::string_view target, bool caughtUp);

// The short ids, joined by ",".
std::string chainIDs(const std::vector<backup::resticSnapshot>& ships);
// "--protocol=TCP -h <host> -P <port> [-u <user>]".
std::vector<std::string> mysqlConnArgv(const backup::Target& target);

}  // namespace tavrin::binlog
