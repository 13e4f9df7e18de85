// The physical base of PostgreSQL stream stores: pg_basebackup in tar form
// beside the store's running WAL shipper, with the base metadata file, taken
// into one base snapshot with the other stores of the plan.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/backup/continuous.h"
#include "internal/backup/plan.h"
#include "internal/backup/wal/shipper.h"
#include "internal/base/context.h"
#include "internal/base/error.h"

namespace tavrin::wal {

// The start of a base as its backup label gives it.
struct backupLabel {
  std::string StartLSN{};
  // 0 when the label has no START TIMELINE line.
  std::int64_t Timeline = 0;
};
// Errors: "no start location in backup_label: <text cut at 2000 bytes>".
[[nodiscard]] Result<backupLabel> parseBackupLabel(std::string_view text);

// The PostgreSQL form of the base metadata file: one compact JSON object
// with the keys store, slot, startLsn, timeline and format ("tar"), in this
// order, and no line break.
std::string baseMeta(const backup::Base& base);

// The base sources of WAL shippers, for SnapshotContinuous: they come before
// the other log kinds' sources of a plan.
std::vector<backup::BaseSource> BaseSources(const std::vector<Shipper>& shippers);

// The base snapshot of a plan whose stream stores are PostgreSQL stores
// alone: "a physical base needs a postgres store" without a shipper.
[[nodiscard]] Result<backup::BaseSnapshot> SnapshotPhysical(const Context& ctx, const std::vector<Shipper>& shippers,
                                                            const std::string& workDir, const backup::Plan& plan);

}  // namespace tavrin::wal
