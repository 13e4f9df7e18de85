// The `dr-helper` sub-command that cluster DR pods run from the agent's own
// image, offline (no database, no repository: local files and standard
// output only):
//
//   binlog-walk  --dir /binlog --list /work/binlog.list
//       takes stock of what a binlog shipper received: "#files", "#newest"
//       and "#end" (the end of the newest file's last whole event).
//   binlog-plan  --work /work --ships a,b --from <file:pos> --out /work/S
//                [--target <RFC 3339>] [--store S --pairing P --epoch N
//                --base B] [--tolerant]
//       plans the replay of ships restored under <work>/ships/<id>/binlog
//       from a cursor, writes <out>.args (the mariadb-binlog arguments) and
//       the cursor SQL files (<out>.begin.sql and <out>.end.sql around a
//       replay, or <out>.cursor.sql alone when there is nothing to replay),
//       and prints "#plan ..." and "#recoveredTo ..."; a refused plan prints
//       "#plan-error ..." (and "#plan-gap" for a gap) and is a PlanError,
//       unless --tolerant carries on as if nothing were to be replayed.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/backup/binlog/plan.h"
#include "internal/base/error.h"

namespace tavrin::binlog {

// A replay plan that binlog-plan refuses; its text is that of Err. The
// program exits with 3 for it.
struct PlanError {
  Error Err;
};
Error MakePlanError(Error err);

// The first argument selects the command; output lines go to `out`.
Status RunDrHelper(const std::vector<std::string>& args, std::FILE* out);

// The agent's reading of binlog-plan's output.
struct HelperPlan {
  int Files = 0;
  std::string Next{};
  std::string Vouched{};
  bool Pulled = false;
  // RFC 3339 in UTC, to the second.
  std::string RecoveredTo{};
  std::string Error{};
  bool Gap = false;
  // Why a line could not be read: a "#recoveredTo" that is no RFC 3339
  // time, named with the line. Its value is not taken.
  std::string Unreadable{};
  bool operator==(const HelperPlan&) const = default;
};

// The plan, and whether the output held a "#plan " line at all (Error, Gap
// and Unreadable are filled either way).
std::pair<HelperPlan, bool> ParseHelperPlan(std::string_view output);

// The copies of ships restored under <work>/ships/<id>/binlog, ship by ship in
// the given order and by name within one ship.
Result<std::vector<binlogCopy>> shipCopies(const std::string& work, const std::vector<std::string>& ships);

}  // namespace tavrin::binlog
