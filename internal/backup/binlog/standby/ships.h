// The binlog ships of a store in the repository as the replay on a compose
// host reads them: which snapshots they are, and their files restored below
// a work directory on the agent's disk.
#pragma once

#include <string>
#include <vector>

#include "internal/backup/binlog/plan.h"
#include "internal/backup/catalog.h"
#include "internal/backup/restic.h"
#include "internal/base/context.h"
#include "internal/base/error.h"

namespace tavrin::binlog {

// The restic tag filter of a pairing's ships of one store:
// "binlog,pairing-<id>,store-<name>", then ",epoch-<n>" of the base's first
// epoch tag when that names an epoch; a base without one lists every epoch.
std::string binlogShipTags(const std::string& pairing, const std::string& store, const backup::resticSnapshot& base);

// The ships of that filter, in restic's order. A failed listing: "list
// shipped binlogs: <cause>".
[[nodiscard]] Result<std::vector<backup::resticSnapshot>> binlogShips(const Context& ctx, const backup::Restic& restic,
                                                                      const std::string& pairing,
                                                                      const std::string& store,
                                                                      const backup::resticSnapshot& base);

// Restores the /binlog directory of each ship, in order, into
// <workDir>/ships/<short id>/binlog and gives every binlog file found there
// as a copy. A failed restore: "restore binlog ship <id>: <cause>".
[[nodiscard]] Result<std::vector<binlogCopy>> fetchCopies(const Context& ctx, const backup::Restic& restic,
                                                          const std::vector<backup::resticSnapshot>& ships,
                                                          const std::string& workDir);

}  // namespace tavrin::binlog
