// A binlog standby on a compose host: the MariaDB server of a standby
// installation, seeded once from a base dump and kept close to its primary
// by replaying the binlog ships of the repository. The server itself records
// how far it has replayed, in its cursor row (cursor.h), written over the
// same connection that applies the events; a row left dirty means the data
// may hold half a load or replay.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "internal/backup/binlog/cursor.h"
#include "internal/backup/binlog/plan.h"
#include "internal/backup/catalog.h"
#include "internal/backup/plan.h"
#include "internal/backup/restic.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/toolbox/toolbox.h"

namespace tavrin::binlog {

// One standby, passed by copy.
struct BinlogStandby {
  std::string PairingID{};
  std::int64_t Epoch = 0;
  // Its name keys the cursor row; its target is the standby server as a tool
  // container on its network reaches it.
  backup::StorePlan Store{};
  backup::Restic Restic{};
  // An absolute directory on the agent's disk for restored files, emptied
  // when an operation starts and removed when it ends.
  std::string WorkDir{};
  // Replaces the docker client; unset means the client.
  backup::DockerFunc Docker{};
  // Told the applied position just before the standby is promoted, so that
  // a caller stopped during the promotion can still say where it promoted
  // the standby; unset: nobody is told.
  std::function<void(const std::string& position)> BeforePromote{};

  toolbox::Toolbox toolbox(const std::string& image) const;
  // The client on a script; `what` names it in a failure ("read the binlog
  // cursor of" ...). The output, trimmed.
  [[nodiscard]] Result<std::string> sql(const Context& ctx, const std::string& image, const std::string& script,
                                        const std::string& what) const;
  // The server's version and the store's row, in the store's own image.
  [[nodiscard]] Result<cursorRead> readCursor(const Context& ctx) const;
  // The work directory made anew, owner-only and owned by the account of
  // the store's image, whose tools read what restic restores into it.
  [[nodiscard]] Status prepare(const Context& ctx) const;

  struct seeded {
    binlogCursor Cursor{};
    std::string Image{};
  };
  // Restores the base, drops what of it the server holds, loads it under a
  // dirty row and leaves the row clean at the base's coordinates.
  [[nodiscard]] Result<seeded> seed(const Context& ctx, const std::string& baseID, const std::string& version) const;

  struct caughtUp {
    std::optional<binlogPlan> Plan{};  // none: no ship after the cursor
    int Files = 0;
  };
  // Replays the ships after the cursor; `base` stands in for the cursor's
  // base snapshot when that cannot be read. The cursor moves on success.
  [[nodiscard]] Result<caughtUp> catchUp(const Context& ctx, binlogCursor& cursor, const std::string& image,
                                         const backup::resticSnapshot& base, bool final) const;
};

// Whether the standby must be loaded from a base again: no row, a dirty
// one, or one of another pairing or epoch.
bool binlogNeedsSeed(const std::optional<binlogCursor>& row, const BinlogStandby& standby);
// A stand-in base that only names an epoch: its ships are found without the
// base snapshot itself.
backup::resticSnapshot epochBase(std::int64_t epoch);

// The databases a mariadb-dump file creates, in order, leaving out the
// server's own schemas and the cursor database.
[[nodiscard]] Result<std::vector<std::string>> dumpDatabases(const std::string& path);

// What a hydrate did; a failed last catch-up carries it as the error's
// record (As<BinlogHydrated>).
struct BinlogHydrated {
  bool Seeded = false;
  int Files = 0;
  std::string AppliedTo{};
};
[[nodiscard]] Result<BinlogHydrated> HydrateBinlogStandby(const Context& ctx, const std::string& baseID,
                                                          const BinlogStandby& standby);

// What a promote did; a failure after the cursor was read carries it as the
// error's record (As<BinlogPromoted>). Not promoted without an error: the
// server holds no cursor row of the store, it is no standby, and PassedOver
// says so for the operator (empty when the standby was promoted).
struct BinlogPromoted {
  bool Promoted = false;
  std::string Position{};
  std::string PassedOver{};
};
[[nodiscard]] Result<BinlogPromoted> PromoteBinlogStandby(const Context& ctx, const std::string& target,
                                                          const BinlogStandby& standby);

}  // namespace tavrin::binlog
