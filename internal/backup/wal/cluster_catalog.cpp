/*
 * Lists and queries a pairing's restic snapshots from a DR pod. CatalogSteps builds one restic
 * "snapshots --json" step for the pairing's bases and one per store for its WAL ships, each
 * filtered by tags. ParseCatalog decodes those steps' logs into a Catalog. Catalog's methods then
 * find bases by id, short id or id prefix, and pick out the ships of a base's epoch.
 */
#include "internal/backup/wal/cluster_catalog.h"

#include <fmt/format.h>

#include "internal/backup/clustersteps.h"
#include "internal/backup/wal/cluster_shipper.h"
#include "internal/base/strings.h"

namespace tavrin::wal {

bool idMatch(std::string_view id, const backup::resticSnapshot& s) {
  // An empty id never matches, even though every id starts with it. "ab12" matches any snapshot
  // whose full ID starts with "ab12".
  return !id.empty() && (id == s.ShortID || id == s.ID || s.ID.starts_with(id));
}

backup::Step resticPodStep(const backup::Restic& r, std::string name, const std::vector<std::string>& args) {
  return r.CallStep(std::move(name), args);
}

bool Catalog::IsBase(std::string_view id) const {
  for (const backup::resticSnapshot& b : Bases) {
    if (idMatch(id, b)) return true;
  }
  return false;
}

std::int64_t Catalog::BaseBytes(std::string_view id) const {
  for (const backup::resticSnapshot& b : Bases) {
    // Only the first matching base counts; one without a summary gives 0.
    if (idMatch(id, b)) return b.Summary ? b.Summary->TotalBytesProcessed : 0;
  }
  return 0;
}

Result<backup::resticSnapshot> Catalog::base(std::string_view id, std::string_view store) const {
  for (const backup::resticSnapshot& b : Bases) {
    if (!idMatch(id, b)) continue;
    // The first match decides, even when a later one has the store.
    if (b.HasTag("store-" + std::string(store))) return b;
    // The break makes the first id match final, so an ambiguous prefix fails instead of trying
    // later bases.
    break;
  }
  return Fail(fmt::format("snapshot {} is not a physical base of store {}", id, Quote(store)));
}

std::vector<backup::resticSnapshot> Catalog::shipsFor(std::string_view store,
                                                      const backup::resticSnapshot& base) const {
  // Only the first "epoch-" tag is read. A bare "epoch-" tag counts as no epoch, so the store's
  // ships are returned unfiltered.
  std::string epoch;
  bool haveEpoch = false;
  for (const std::string& t : base.Tags) {
    if (t.starts_with("epoch-")) {
      epoch = t.substr(6);
      haveEpoch = !epoch.empty();
      break;
    }
  }
  auto it = Ships.find(std::string(store));
  // A store that was never listed has no ships.
  if (it == Ships.end()) return {};
  if (!haveEpoch) return it->second;
  std::vector<backup::resticSnapshot> out;
  for (const backup::resticSnapshot& s : it->second) {
    if (s.HasTag("epoch-" + epoch)) out.push_back(s);
  }
  return out;
}

Result<std::vector<backup::Step>> CatalogSteps(std::string_view pairingID, const std::vector<std::string>& stores,
                                               const backup::Restic& r) {
  if (r.RepoURL.empty()) return Fail(backup::ErrNoArtifactStore);
  // Both end up in restic's comma-separated tag filters.
  if (pairingID.empty()) return Fail("a pairing id is needed to list its snapshots");
  TAVRIN_TRY(backup::checkPairingID(pairingID));
  const std::string pairing(pairingID);
  std::vector<backup::Step> steps = {
      resticPodStep(r, "bases", {"snapshots", "--json", "--tag", "base,pairing-" + pairing})};
  for (const std::string& store : stores) {
    TAVRIN_TRY(backup::checkStoreName(store));
    // ParseCatalog reads the log under this same containerName("ships-" + store).
    steps.push_back(resticPodStep(r, backup::containerName("ships-" + store),
                                  {"snapshots", "--json", "--tag", "wal,pairing-" + pairing + ",store-" + store}));
  }
  return steps;
}

Result<Catalog> ParseCatalog(const backup::StepLogs& logs, const std::vector<std::string>& stores) {
  // A missing log gives an empty string to decodeJSONLine.
  auto logOf = [&logs](const std::string& name) {
    auto it = logs.find(name);
    return it == logs.end() ? std::string() : it->second;
  };
  Catalog c;
  if (Status st = backup::decodeJSONLine(logOf("bases"), c.Bases); !st) return FailWrap(st.error(), "list bases");
  for (const std::string& store : stores) {
    std::vector<backup::resticSnapshot> ships;
    if (Status st = backup::decodeJSONLine(logOf(backup::containerName("ships-" + store)), ships); !st) {
      return FailWrap(st.error(), fmt::format("list the WAL ships of store {}", Quote(store)));
    }
    // Every asked-for store gets an entry, even when its list is empty.
    c.Ships[store] = std::move(ships);
  }
  return c;
}

}  // namespace tavrin::wal
