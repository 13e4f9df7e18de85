// The WAL shipper of a PostgreSQL stream store on a cluster, as step lists:
// a cluster runs no docker, so the primary is prepared (replication slot and
// its WAL cap, a replication rule in pg_hba.conf, the size of its databases),
// shipped and later cleaned up by DR pods whose steps are built here. The
// shipper pod itself (pg_receivewal onto the shipper's claim) is the
// Kubernetes engine's; these builders only say what runs where, and read the
// steps' logs back.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/backup/cluster_records.h"
#include "internal/backup/continuous.h"
#include "internal/backup/plan.h"
#include "internal/backup/step.h"
#include "internal/backup/wal/slot.h"
#include "internal/base/error.h"

namespace tavrin::wal {

// Where a ship pod mounts the shipper's claim.
inline constexpr std::string_view kClusterWalMount = "/wal";

// The comment that ends every pg_hba.conf line the agent adds for a pairing:
// "# tavrin-dr " and the slot name without its "tavrin_dr_".
std::string HbaMarker(std::string_view pairingID);

// One DO block that adds "host replication <user> all <method>  <marker>" to
// the primary's pg_hba.conf (inside its data directory) unless a line already
// ends with the marker. The method is the one of the first catch-all host
// rule, except that a method that asks for no password becomes "md5": the
// shipper always logs in with a password. An empty user means the user that
// runs the block. Reports the edit with a NOTICE, puts the old text back when
// the server cannot load the new one, and reloads.
std::string HbaEnsureSQL(std::string_view user, std::string_view pairingID);
// One DO block that takes every line ending with the marker out of
// pg_hba.conf, with the same NOTICE, check and reload.
std::string HbaRemoveSQL(std::string_view pairingID);
// Ends the walsender that holds the slot, waits up to ten seconds for the
// slot to be released, and drops it; a missing slot is no error.
std::string DropSlotSQL(std::string_view slot);

struct ClusterShipper {
  std::string PairingID{};
  backup::StorePlan Store{};
  // The shipper pod's volume claim, where the received WAL lies.
  std::string Claim{};
  // max_slot_wal_keep_size of the slot, in MB; 0 or less: 10240.
  std::int64_t KeepSizeMB = 0;
  // The received WAL the claim may hold, in MiB; 0 or less: the keep size.
  std::int64_t LocalCapMB = 0;

  std::string slot() const { return SlotName(PairingID); }
  std::int64_t keepMB() const { return KeepSizeMB > 0 ? KeepSizeMB : kDefaultKeepMB; }
  std::int64_t localCapBytes() const { return capBytes(LocalCapMB > 0 ? LocalCapMB : keepMB()); }
  const std::string& name() const { return Store.Spec.Name; }

  // PGHOST, PGPORT (5432 for port 0), PGUSER and PGPASSWORD when set.
  std::map<std::string, std::string> pgEnv() const;
  // The shipper pod's libpq password file line for the target: host, port,
  // any database, user and password, with every backslash and colon of the
  // host, user and password escaped, and a line feed.
  std::string PassLine() const;
  // psql on the primary with the SQL on standard input.
  backup::Step sqlStep(std::string_view phase, std::string sql) const;

  // slot-<store>, hba-<store> and, when asked, size-<store>. Refuses an
  // empty pairing id (whose slot name every other pairing's begins with)
  // and a store name that is not one safe path element.
  [[nodiscard]] Result<std::vector<backup::Step>> EnsureSteps(bool withSize) const;
  // The total size of the primary's databases as the size step printed it;
  // 0 when there is none.
  std::int64_t ParseSize(const backup::StepLogs& logs) const;
  // The pg_hba.conf edit that the hba step (or, for a removal, the unhba
  // step) reported; none when it edited nothing or put the original text
  // back. The log of a failed step counts as well: an edit it made stays.
  std::optional<backup::HbaEdit> HbaEdit(const backup::StepLogs& logs, bool removal) const;
  // dropslot-<store> and unhba-<store>.
  [[nodiscard]] Result<std::vector<backup::Step>> DropSteps() const;

  // One ship of the claim's WAL: slot, list, repo, backup, prune. A backup
  // that could not read every file (restic's exit status 3) fails its step,
  // so the prune never runs after it.
  [[nodiscard]] Result<std::vector<backup::Step>> ShipSteps(const backup::Plan& plan) const;
  // The ship's segment from the steps' logs, or the failure of the run with
  // what the claim held.
  [[nodiscard]] Result<backup::LogSegment> ShipResult(const backup::StepLogs& logs, const Status& runErr) const;

  [[nodiscard]] Status checkNames() const;
};

}  // namespace tavrin::wal
