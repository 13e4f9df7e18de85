// What the cluster DR operations read in one DR step pod before they seed,
// catch up or promote the binlog standbys of an installation: the pairing's
// base snapshots, each standby's cursor row and server version, each store's
// binlog ships, and the named base's metadata file of each store. The agent
// reaches neither a standby's server nor the repository from a cluster, so
// every read is a step and every answer comes back as a step's log.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/backup/binlog/basemeta.h"
#include "internal/backup/binlog/cursor.h"
#include "internal/backup/binlog/drhelper.h"
#include "internal/backup/catalog.h"
#include "internal/backup/plan.h"
#include "internal/backup/step.h"
#include "internal/base/error.h"

namespace tavrin::binlog {

struct BinlogCatalog;

// A step list of a standby and where its replay starts.
struct standbySteps {
  std::vector<backup::Step> Steps{};
  // This list loads a base.
  bool Seeded = false;
  // The position the replay starts from ("file:pos").
  std::string From{};
};

// What the plan step planned (empty without its log) and whether the replay
// step got to its end ("#replayed", "#replayed none" included).
struct replayOutcome {
  HelperPlan Plan{};
  bool Replayed = false;
};

// One MariaDB standby store of an installation on a cluster.
struct ClusterBinlogStandby {
  std::string PairingID{};
  std::int64_t Epoch = 0;
  // Target reaches the standby server from a pod; Image is its server image.
  backup::StorePlan Store{};
  backup::Restic Restic{};
  // The agent's own image, in which the dr-helper runs.
  std::string AgentImage{};

  const std::string& name() const { return Store.Spec.Name; }
  // containerName("<phase>-<store>").
  std::string step(std::string_view phase) const;

  // Whether the standby must be seeded: no cursor, a dirty one, or one of
  // another epoch or pairing. The cursor's base is not compared: a clean row
  // of this pairing and epoch is continued whatever base is named.
  bool NeedsSeed(const BinlogCatalog& catalog) const;
  // The store's ships of the standby's epoch, in catalog order.
  std::vector<backup::resticSnapshot> epochShips(const BinlogCatalog& catalog) const;
  // The client image of the load, cursor and replay steps: the store's image
  // matched to the base's server, then to the standby's.
  std::string image(const BinlogCatalog& catalog) const;

  [[nodiscard]] Result<backup::Step> cursorStep() const;
  [[nodiscard]] Result<backup::Step> metaStep(const std::string& baseID) const;

  // restore, drop, mark, load..., clean, ship..., plan, replay: the base's
  // dump under a dirty cursor row at its coordinates, then every ship of the
  // standby's epoch.
  [[nodiscard]] Result<standbySteps> SeedSteps(const BinlogCatalog& catalog, const std::string& baseID) const;
  // ship..., plan, replay: the ships after the cursor row's last ship, or
  // with fromBase the whole chain from the cursor's base. A tolerant
  // catch-up restores the last replayed ship again and lets an unplannable
  // range pass as nothing to replay.
  [[nodiscard]] Result<standbySteps> CatchUpSteps(const BinlogCatalog& catalog, bool fromBase, bool tolerant) const;
  // Drops the cursor database of a promoted standby.
  backup::Step DropCursorStep(const BinlogCatalog& catalog) const;
  replayOutcome ReplayOutcome(const backup::StepLogs& logs) const;
  // Whether the plan step refused for a break in the shipped binlogs.
  bool PlanGap(const backup::StepLogs& logs) const;

  // The builders of single steps, shared with the recovery check. Ship and
  // plan steps take short ids that the catalog listed.
  std::vector<backup::Step> shipSteps(const std::vector<backup::resticSnapshot>& ships, bool tolerant) const;
  backup::Step planStep(const std::vector<backup::resticSnapshot>& ships, const binlogPos& from,
                        const std::vector<std::string>& extra) const;
  backup::Step replayStep(const std::string& image) const;
  backup::Step sqlStep(std::string_view phase, const std::string& image, std::string statements) const;
  // The dr-helper flags that make it write the cursor row's SQL.
  std::vector<std::string> cursorFields(const binlogCursor& cursor) const;
};

struct binlogStoreCatalog {
  // The standby's version; empty when no cursor step ran.
  std::string version{};
  std::optional<binlogCursor> cursor{};
  // The store's binlog ships of the pairing, every epoch.
  std::vector<backup::resticSnapshot> ships{};
  // The named base's metadata, only when it carries usable coordinates.
  std::optional<binlogBaseMeta> meta{};
};

struct BinlogCatalog {
  std::vector<backup::resticSnapshot> bases{};
  std::map<std::string, binlogStoreCatalog> stores{};

  // The cursor's position ("file:pos") and dirty flag; found false without
  // one.
  struct cursorState {
    std::string Position{};
    bool Dirty = false;
    bool Found = false;
    bool operator==(const cursorState&) const = default;
  };
  cursorState CursorState(const std::string& store) const;
  // The first base, in listed order, that the id names.
  const backup::resticSnapshot* find(std::string_view id) const;
  // The total bytes restic processed for that base; 0 without one.
  std::int64_t BaseBytes(std::string_view id) const;
};

// bases, then per standby cursor-<store> (with withCursor), binlogs-<store>
// and meta-<store> (with a base id). The restic settings are the first
// standby's.
[[nodiscard]] Result<std::vector<backup::Step>> BinlogCatalogSteps(const std::vector<ClusterBinlogStandby>& standbys,
                                                                   const std::string& baseID, bool withCursor);
// On error the catalog is not to be used.
[[nodiscard]] Result<BinlogCatalog> ParseBinlogCatalog(const backup::StepLogs& logs,
                                                       const std::vector<ClusterBinlogStandby>& standbys);

// Whether `id` names the snapshot: its short id, its id, or a beginning of
// its id. The empty id names none.
bool sameSnapshot(const backup::resticSnapshot& snap, std::string_view id);

}  // namespace tavrin::binlog
