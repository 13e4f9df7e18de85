// A warm PostgreSQL standby on a cluster: the standby installation's own
// database workload, held in recovery on WAL that DR pods restore onto its
// data volume. The agent never runs that database; its steps read and write
// the volume (mounting the database's claim, in the database's image) and
// talk to the running database over the network. The volume's layout and
// the scripts that read, seed, fill and clear it are the compose host's
// (standby_scripts.h), text for text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/backup/cluster_records.h"
#include "internal/backup/plan.h"
#include "internal/backup/restic.h"
#include "internal/backup/step.h"
#include "internal/backup/wal/cluster_catalog.h"
#include "internal/backup/wal/standby_scripts.h"
#include "internal/base/error.h"

namespace tavrin::wal {

// The start of the continuity check's message: the shipped WAL has a gap
// after what the standby holds, so it must be seeded again.
inline constexpr std::string_view kWalGapText = "tavrin-dr: the shipped WAL does not continue the standby's inbox";
// Left on the pod's work volume by a WAL restore that failed and was let
// pass; the promote's wait then accepts nothing short of the wanted position.
inline constexpr std::string_view kPullFailedMarker = "/work/pull-failed";
// How far short of the wanted position a promote may stop when every ship
// was restored and the replay no longer moves.
inline constexpr std::int64_t kPromoteToleranceBytes = 1048576;

// Whether a pod's failure is the continuity check's WAL gap.
bool IsWalGap(const Status& err);

// The wait step's query: in recovery, replayed position, reached and the
// distance to the wanted position (the last two NULL without one).
std::string waitSQL(std::string_view want);

struct ClusterStandby {
  std::string PairingID{};
  std::int64_t Epoch = 0;
  // The standby database: its name, image and network address.
  backup::StorePlan Store{};
  backup::Restic Restic{};
  backup::PGLayout Layout{};

  const std::string& name() const { return Store.Spec.Name; }
  // "<phase>-<store>" as a step name; the cluster runner tells a failing
  // step by it.
  std::string StepName(std::string_view phase) const;
  // Where WAL ships are restored before the finish step moves them.
  std::string inbox() const { return Layout.PGData + "/tavrin_dr/in"; }

  // ---- reading the standby's volume ----
  backup::Step ProbeStep() const;
  standbyProbe ParseProbe(const backup::StepLogs& logs) const;
  // Whether the standby must be seeded again from the wanted base. A
  // continuity question the rule leaves open is answered by the pull's
  // walcheck step instead.
  bool NeedsSeed(bool standby, const std::optional<StandbyState>& record, const Catalog& catalog,
                 std::string_view baseID) const;
  // The base the standby's WAL chain continues from: the record's base, or,
  // when that is gone but the record names a last ship, a stand-in of the
  // record's epoch alone.
  [[nodiscard]] Result<backup::resticSnapshot> pullBase(const Catalog& catalog, const StandbyState& record) const;

  // ---- seed and pull ----
  // restore, seed, one WAL step per ship, finish: three more than the ships.
  [[nodiscard]] Result<std::vector<backup::Step>> SeedSteps(const Catalog& catalog, std::string_view baseID) const;
  struct pulled {
    std::vector<backup::Step> Steps{};
    int Ships = 0;
    StandbyState Record{};
  };
  // [walcheck,] one WAL step per new ship, finish. Final pulls let a failed
  // restore pass with the pull-failed marker and have no walcheck.
  [[nodiscard]] Result<pulled> PullSteps(const StandbyState& record, const Catalog& catalog, bool final,
                                         bool partial) const;
  backup::Step FinishStep(const StandbyState& record, bool partial) const;
  backup::Step PullFailedStep() const;
  backup::Step walStep(int index, bool tolerant, const backup::resticSnapshot& ship) const;

  // ---- the running database ----
  // mode "hydrate" or "promote"; want an LSN or empty. Error: "%q is not an
  // LSN".
  [[nodiscard]] Result<backup::Step> WaitStep(std::string_view mode, std::string_view want) const;
  // The replayed position the wait step accepted; empty when none.
  std::string ParseWait(const backup::StepLogs& logs) const;
  backup::Step PromoteStep() const;
  backup::Step ClearStep() const;
  // end (promote unless already out of recovery), clear.
  std::vector<backup::Step> EndRecoverySteps() const;
  backup::Step WipeStep() const;
  backup::Step ReadyStep() const;

  // The names and the layout, checked before a step is made of them.
  [[nodiscard]] Status check() const;
  backup::Step volumeStep(std::string_view phase, std::vector<std::string> argv) const;
  backup::Step resticStep(std::string_view phase, const std::vector<std::string>& args) const;
  backup::Step databaseStep(std::string_view phase, std::vector<std::string> argv) const;
};

}  // namespace tavrin::wal
