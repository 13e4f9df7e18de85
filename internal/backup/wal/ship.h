// One ship of each WAL shipper: the receiver and slot in place, the slot's
// position read, the received WAL backed up as one restic snapshot of /wal,
// and the complete segments that are now in the repository deleted from the
// agent's disk, the newest kept.
#pragma once

#include <string>
#include <vector>

#include "internal/backup/continuous.h"
#include "internal/backup/plan.h"
#include "internal/backup/wal/shipper.h"
#include "internal/base/context.h"
#include "internal/base/error.h"

namespace tavrin::wal {

// Ships each shipper in order. The first failure ends the run: the segments
// of the stores shipped before it come back with the error
// "store <name>: <error>".
[[nodiscard]] backup::ShipOutcome ShipLog(const Context& ctx, const std::vector<Shipper>& shippers,
                                          const backup::Plan& plan);
[[nodiscard]] Result<backup::LogSegment> shipOne(const Context& ctx, const backup::Plan& plan, const Shipper& s);

// The tags of a WAL ship: "wal", the plan's, "store-<name>" and, above 0,
// "timeline-<n>".
std::vector<std::string> shipTags(const backup::Plan& plan, const std::string& store, std::int64_t timeline);

}  // namespace tavrin::wal
