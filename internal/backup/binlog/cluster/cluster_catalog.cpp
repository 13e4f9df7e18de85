/*
 * Builds the steps that read a binlog catalog from inside a DR step pod, and parses their logs
 * back into a BinlogCatalog that ClusterBinlogStandby's queries read. BinlogCatalogSteps names its
 * steps "bases" and, per standby, step("cursor"), step("binlogs") and step("meta").
 * ParseBinlogCatalog looks logs up by the same names, so the two must agree. A missing cursor log
 * leaves that store's cursor unset, and a missing or unusable meta log leaves its meta empty.
 * NeedsSeed, epochShips, image, CursorState and BaseBytes then read the parsed catalog.
 */
#include "internal/backup/binlog/cluster/cluster_catalog.h"

#include <fmt/format.h>

#include "internal/backup/binlog/cluster/cluster_shipper.h"
#include "internal/backup/binlog/image.h"
#include "internal/backup/binlog/plan.h"
#include "internal/backup/clustersteps.h"
#include "internal/backup/restic.h"
#include "internal/base/strings.h"

namespace tavrin::binlog {

namespace {

using backup::resticSnapshot;
using backup::Step;

// Prints the store's base metadata file from the base snapshot, or "#nometa"
// when restic cannot (no such snapshot or file): a missing file is an answer,
// never a failed pod.
constexpr std::string_view kMetaScript = R"sh(restic dump "$1" "$2" 2>/dev/null || echo "#nometa")sh";

// An empty string stands for a step with no log.
std::string logOf(const backup::StepLogs& logs, const std::string& name) {
  auto it = logs.find(name);
  return it == logs.end() ? std::string() : it->second;
}

// The metadata of a meta step's log, only when it carries coordinates a
// replay can start from (hasCoordinates).
std::optional<binlogBaseMeta> usableMeta(std::string_view log) {
  // "#nometa" from kMetaScript, or any text not starting with "{", means no metadata. An
  // undecodable record or one without coordinates is also dropped rather than failing the catalog.
  const std::string_view text = TrimSpace(log);
  if (!text.starts_with("{")) return std::nullopt;
  auto meta = decodeBaseMeta(text);
  if (!meta || !hasCoordinates(*meta)) return std::nullopt;
  return *meta;
}

// A cursor step's answer. A server that answered at all printed its
// version first, so an empty answer means the step never reached it.
Result<cursorRead> catalogCursor(std::string_view log) {
  // Checked before parsing, so a step that printed nothing gets the version message rather than a
  // parse error.
  if (TrimSpace(log).empty()) return Fail("the standby answered no version");
  TAVRIN_ASSIGN(cursorRead read, parseBinlogCursor(log));
  if (read.Version.empty()) return Fail("the standby answered no version");
  return read;
}

}  // namespace

// The empty id is refused first because every id starts with "", so the prefix test would
// otherwise match the first snapshot.
bool sameSnapshot(const resticSnapshot& snap, std::string_view id) {
  if (id.empty()) return false;
  return snap.ShortID == id || snap.ID == id || std::string_view(snap.ID).starts_with(id);
}

std::string ClusterBinlogStandby::step(std::string_view phase) const { return storeStepName(phase, name()); }

bool ClusterBinlogStandby::NeedsSeed(const BinlogCatalog& catalog) const {
  auto it = catalog.stores.find(name());
  if (it == catalog.stores.end() || !it->second.cursor) return true;
  const binlogCursor& c = *it->second.cursor;
  // A dirty row, or a row from another epoch or pairing, needs a fresh seed just as a missing row
  // does.
  return c.Dirty || c.Epoch != Epoch || c.PairingID != PairingID;
}

std::vector<resticSnapshot> ClusterBinlogStandby::epochShips(const BinlogCatalog& catalog) const {
  std::vector<resticSnapshot> out;
  auto it = catalog.stores.find(name());
  if (it == catalog.stores.end()) return out;
  // For Epoch 3 the tag is "epoch-3". Ships are kept in catalog order.
  const std::string tag = fmt::format("epoch-{}", Epoch);
  for (const resticSnapshot& s : it->second.ships) {
    if (s.HasTag(tag)) out.push_back(s);
  }
  return out;
}

std::string ClusterBinlogStandby::image(const BinlogCatalog& catalog) const {
  auto it = catalog.stores.find(name());
  if (it == catalog.stores.end()) return Store.Image;
  const binlogStoreCatalog& sc = it->second;
  // The base's ServerVersion is used only from usable metadata (empty otherwise), and the
  // standby's version only when a cursor step ran.
  return replayImage(Store.Image, {sc.meta ? sc.meta->ServerVersion : std::string(), sc.version});
}

Result<Step> ClusterBinlogStandby::cursorStep() const {
  TAVRIN_TRY(backup::checkStoreName(name()));
  // Only host, port, user and password are taken from the store target. mysqlEnv gets the password
  // as well.
  const clientTarget t{.Host = Store.Target.Host,
                       .Port = Store.Target.Port,
                       .User = Store.Target.User,
                       .Password = Store.Target.Password};
  return Step{.Name = step("cursor"),
              .Image = Store.Image,
              .Argv = mysqlClientArgv(t),
              .Env = mysqlEnv(Store.Target.Password),
              .Stdin = cursorReadSQL(name())};
}

Result<Step> ClusterBinlogStandby::metaStep(const std::string& baseID) const {
  TAVRIN_TRY(backup::checkStoreName(name()));
  TAVRIN_TRY(backup::checkSnapshotID(baseID));
  // Under sh -c the word after the script becomes $0, so "meta" is $0, the base id is $1 and the
  // path inside the snapshot is $2, matching kMetaScript.
  return Step{
      .Name = step("meta"),
      .Image = Restic.image(),
      .Argv = {"sh", "-c", std::string(kMetaScript), "meta", baseID, fmt::format("/snap/{}/tavrin-base.json", name())},
      .Env = Restic.stepEnv()};
}

BinlogCatalog::cursorState BinlogCatalog::CursorState(const std::string& store) const {
  auto it = stores.find(store);
  if (it == stores.end() || !it->second.cursor) return {};
  const binlogCursor& c = *it->second.cursor;
  // Found is true only when the store has a cursor row.
  return {.Position = c.Pos.String(), .Dirty = c.Dirty, .Found = true};
}

const resticSnapshot* BinlogCatalog::find(std::string_view id) const {
  for (const resticSnapshot& s : bases) {
    if (sameSnapshot(s, id)) return &s;
  }
  return nullptr;
}

std::int64_t BinlogCatalog::BaseBytes(std::string_view id) const {
  const resticSnapshot* s = find(id);
  // 0 when no base matches the id or it has no Summary.
  return s == nullptr || !s->Summary ? 0 : s->Summary->TotalBytesProcessed;
}

Result<std::vector<Step>> BinlogCatalogSteps(const std::vector<ClusterBinlogStandby>& standbys,
                                             const std::string& baseID, bool withCursor) {
  // The restic settings and pairing id come from the first standby, so an empty list fails here.
  if (standbys.empty()) return Fail("no mysql store to read");
  const ClusterBinlogStandby& first = standbys.front();
  const backup::Restic& r = first.Restic;
  if (r.RepoURL.empty()) return Fail(backup::ErrNoArtifactStore);
  // The pairing id and store names become restic tag filters, where a comma
  // would start another tag.
  TAVRIN_TRY(backup::checkPairingID(first.PairingID));

  std::vector<Step> steps;
  // restic requires a snapshot to carry every comma-joined tag in one --tag, so this lists base
  // snapshots of this pairing only.
  steps.push_back(r.CallStep("bases", {"snapshots", "--json", "--tag", "base,pairing-" + first.PairingID}));
  for (const ClusterBinlogStandby& sb : standbys) {
    // Each standby's pairing id goes into its own binlogs tag filter, so each one is checked, not
    // just the first.
    TAVRIN_TRY(backup::checkPairingID(sb.PairingID));
    if (withCursor) {
      TAVRIN_ASSIGN(Step cursor, sb.cursorStep());
      steps.push_back(std::move(cursor));
    }
    TAVRIN_TRY(backup::checkStoreName(sb.name()));
    steps.push_back(r.CallStep(
        sb.step("binlogs"),
        {"snapshots", "--json", "--tag", fmt::format("binlog,pairing-{},store-{}", sb.PairingID, sb.name())}));
    // Without a base id no meta step is built, and ParseBinlogCatalog then finds no metadata for
    // the store.
    if (!baseID.empty()) {
      TAVRIN_ASSIGN(Step meta, sb.metaStep(baseID));
      steps.push_back(std::move(meta));
    }
  }
  return steps;
}

Result<BinlogCatalog> ParseBinlogCatalog(const backup::StepLogs& logs,
                                         const std::vector<ClusterBinlogStandby>& standbys) {
  BinlogCatalog cat;
  // A failure on the bases log ends the whole parse, so a partial catalog is never returned.
  if (auto st = backup::decodeJSONLine(logOf(logs, "bases"), cat.bases); !st) {
    return FailWrap(st.error(), "list bases");
  }
  for (const ClusterBinlogStandby& sb : standbys) {
    binlogStoreCatalog sc;
    if (auto st = backup::decodeJSONLine(logOf(logs, sb.step("binlogs")), sc.ships); !st) {
      return FailWrap(st.error(), fmt::format("list the binlog ships of store {}", Quote(sb.name())));
    }
    // Looked up directly rather than through logOf, so a cursor step that never ran leaves the
    // cursor unset instead of failing on empty text.
    if (auto it = logs.find(sb.step("cursor")); it != logs.end()) {
      auto read = catalogCursor(it->second);
      if (!read) return FailWrap(read.error(), fmt::format("read the binlog cursor of store {}", Quote(sb.name())));
      sc.version = std::move(read->Version);
      sc.cursor = std::move(read->Cursor);
    }
    sc.meta = usableMeta(logOf(logs, sb.step("meta")));
    // Keyed by store name, so a later standby with the same name replaces the earlier entry.
    cat.stores[sb.name()] = std::move(sc);
  }
  return cat;
}

}  // namespace tavrin::binlog
