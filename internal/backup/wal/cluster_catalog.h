// What the artifact store holds for a pairing, as the DR pods of a cluster
// read it: the pairing's physical bases and each store's WAL ships, listed
// by restic steps and read back from their logs. The seed, pull and
// recovery-check builders look bases and ships up here.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/backup/catalog.h"
#include "internal/backup/restic.h"
#include "internal/backup/step.h"
#include "internal/base/error.h"

namespace tavrin::wal {

// A wanted id names a snapshot when it is not empty and is its short id, its
// id or a prefix of its id.
bool idMatch(std::string_view id, const backup::resticSnapshot& s);

// A restic step of a DR pod: the restic image and environment (which names
// the repository), "restic" and the arguments.
backup::Step resticPodStep(const backup::Restic& r, std::string name, const std::vector<std::string>& args);

struct Catalog {
  // Every base snapshot of the pairing, in restic's order.
  std::vector<backup::resticSnapshot> Bases{};
  // Each store's WAL ships, in restic's order.
  std::map<std::string, std::vector<backup::resticSnapshot>> Ships{};

  bool IsBase(std::string_view id) const;
  // The bytes the artifact store counted for the first base the id names; 0
  // when none does or it has no summary.
  std::int64_t BaseBytes(std::string_view id) const;
  // The first base the id names, when it is a base of the store. Error:
  // "snapshot %s is not a physical base of store %q".
  [[nodiscard]] Result<backup::resticSnapshot> base(std::string_view id, std::string_view store) const;
  // The store's ships of the base's epoch (all of them when the base has no
  // epoch tag).
  std::vector<backup::resticSnapshot> shipsFor(std::string_view store, const backup::resticSnapshot& base) const;
};

// "bases", then "ships-<store>" for each store. Refuses an empty or unsafe
// pairing id and unsafe store names: they become restic tag filters.
[[nodiscard]] Result<std::vector<backup::Step>> CatalogSteps(std::string_view pairingID,
                                                             const std::vector<std::string>& stores,
                                                             const backup::Restic& r);
// Errors: "list bases: %w", "list the WAL ships of store %q: %w".
[[nodiscard]] Result<Catalog> ParseCatalog(const backup::StepLogs& logs, const std::vector<std::string>& stores);

}  // namespace tavrin::wal
