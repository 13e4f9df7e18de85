// The WAL shipper of a PostgreSQL stream store on a compose host: a
// long-running container that runs pg_receivewal over the pairing's physical
// replication slot into a directory below the state directory, from which
// each ship backs the received WAL up into the repository. A Shipper is a
// plain value; its state lives in the slot, the container, the WAL directory
// and the pass file beside it.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "internal/backup/continuous.h"
#include "internal/backup/plan.h"
#include "internal/backup/shipper.h"
#include "internal/backup/wal/slot.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/time.h"

namespace tavrin::wal {

using backup::dbEndpoint;

// Where the receiver container sees the pass file.
inline constexpr std::string_view kPassMount = "/run/tavrin/pgpass";

// The directory of a store's shipper below the state directory:
// <state>/dr/ship/<pairing id>/<store>. The WAL it receives goes to "wal"
// inside, the pass file beside it.
std::string ShipDir(std::string_view stateDir, std::string_view pairingID, std::string_view store);

// The pass file's line for any host, port and database:
// "*:*:*:<user>:<password>" and a line feed, with every backslash and colon
// of the user and the password escaped by a backslash.
std::string pgpassLine(std::string_view user, std::string_view password);

struct Shipper {
  std::string PairingID{};
  // The installation's compose project; may be empty.
  std::string Project{};
  backup::StorePlan Store{};
  // The absolute host directory that receives the WAL, mounted at /wal.
  std::string WalMount{};
  // max_slot_wal_keep_size wanted on the primary, in MB; 0 or less: 10240.
  std::int64_t KeepSizeMB = 0;
  // The libpq password file; empty: "pgpass" beside WalMount.
  std::string PassFile{};
  // The received WAL the agent's disk may hold, in MiB; 0 or less: keepMB.
  std::int64_t LocalCapMB = 0;
  // Replaces the docker client; unset means the client.
  backup::DockerFunc Docker{};
  // Waits between the retries of a slot drop; unset means the real wait.
  SleepFunc Sleep{};

  std::int64_t keepMB() const;
  std::int64_t localCapBytes() const;
  // PassFile, or "pgpass" in WalMount's directory when WalMount is
  // absolute; else empty.
  std::string passFile() const;
  std::string slot() const { return SlotName(PairingID); }
  std::string containerName() const { return backup::ShipperName(Project, Store.Spec.Name); }

  // The pairing id, store name, WAL directory and pass file, checked before
  // anything is made from them.
  [[nodiscard]] Status checkNames() const;
  // The pass file anew, owner-only: "the WAL shipper needs a password file
  // on the agent's disk" when there is no path for it.
  [[nodiscard]] Status writePassFile() const;
  // The docker client (or the hook) with the shipper's error form.
  [[nodiscard]] Result<std::string> docker(const Context& ctx, const std::vector<std::string>& args,
                                           const std::map<std::string, std::string>& env = {},
                                           const std::string& stdin_data = "") const;
  // PGHOST, PGPORT (5432 for port 0), PGUSER and PGPASSWORD when set.
  std::map<std::string, std::string> pgEnv(const dbEndpoint& at) const;
  toolbox::Toolbox toolbox(const dbEndpoint& at, const std::string& workDir) const;
  // Runs an SQL script with psql on the primary; gives its output, trimmed.
  [[nodiscard]] Result<std::string> psqlScript(const Context& ctx, const dbEndpoint& at, const std::string& script,
                                               const std::string& desc) const;

  // The receiver's run line and its environment (passed by name).
  struct runLine {
    std::vector<std::string> Args{};
    std::map<std::string, std::string> Env{};
  };
  runLine receiverArgs(const dbEndpoint& at) const;

  // Brings slot, WAL cap, WAL directory, pass file and receiver container to
  // their wanted state; gives where the database answers.
  [[nodiscard]] Result<dbEndpoint> ensure(const Context& ctx) const;
  // The same for a known endpoint, the names already checked.
  [[nodiscard]] Status ensureAt(const Context& ctx, const dbEndpoint& at) const;

  // The slot's status on the primary.
  [[nodiscard]] Result<slotStatus> status(const Context& ctx, const dbEndpoint& at) const;
  // The names in the WAL directory and its size in bytes.
  [[nodiscard]] Result<walListing> walFiles(const Context& ctx) const;
  // Deletes these names from the WAL directory.
  [[nodiscard]] Status pruneLocal(const Context& ctx, const std::vector<std::string>& names) const;

  // Removes the receiver container, the slot, the received WAL and the pass
  // file; what is already in the repository stays.
  [[nodiscard]] Status Drop(const Context& ctx) const;
  [[nodiscard]] Status dropSlot(const Context& ctx) const;

  // The physical base of the store below <workDir>/<store>, with its base
  // metadata file.
  [[nodiscard]] Result<backup::Base> baseBackup(const Context& ctx, const std::string& workDir) const;
};

// The number of times a slot drop runs while the slot is still held, and the
// wait between them.
inline constexpr int kDropSlotRuns = 21;
inline constexpr Duration kDropSlotWait = std::chrono::milliseconds(250);

}  // namespace tavrin::wal
