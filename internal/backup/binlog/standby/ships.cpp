/*
 * Finds and restores a store's binlog ships from the restic repository. binlogShipTags builds the
 * tag filter. binlogShips validates the pairing and store names and lists the matching snapshots.
 * fetchCopies restores each ship's /binlog directory below the work directory and lists its binlog
 * files as copies for replay planning.
 */
#include "internal/backup/binlog/standby/ships.h"

#include <sys/stat.h>

#include <fmt/format.h>

#include "internal/backup/binlog/names.h"
#include "internal/base/files.h"

namespace tavrin::binlog {

std::string binlogShipTags(const std::string& pairing, const std::string& store, const backup::resticSnapshot& base) {
  std::string filter = "binlog,pairing-" + pairing + ",store-" + store;
  // Only the first epoch- tag counts, and a bare "epoch-" adds nothing, leaving every epoch
  // listed. Example: pairing p1, store db and tags {epoch-3} give
  // "binlog,pairing-p1,store-db,epoch-3".
  for (const std::string& tag : base.Tags) {
    if (!tag.starts_with("epoch-")) continue;
    if (tag.size() > 6) filter += "," + tag;
    break;
  }
  return filter;
}

Result<std::vector<backup::resticSnapshot>> binlogShips(const Context& ctx, const backup::Restic& restic,
                                                        const std::string& pairing, const std::string& store,
                                                        const backup::resticSnapshot& base) {
  // The names become one restic argument: nothing in them may split the
  // filter into more tags or read as an option.
  TAVRIN_TRY(backup::checkPairingID(pairing));
  TAVRIN_TRY(backup::checkStoreName(store));
  // A single --tag with comma-separated tags: restic lists only snapshots that carry all of them.
  auto list = restic.snapshotList(ctx, {"--tag", binlogShipTags(pairing, store, base)});
  if (!list) return FailWrap(list.error(), "list shipped binlogs");
  return list;
}

Result<std::vector<binlogCopy>> fetchCopies(const Context& ctx, const backup::Restic& restic,
                                            const std::vector<backup::resticSnapshot>& ships,
                                            const std::string& workDir) {
  std::vector<binlogCopy> copies;
  for (const backup::resticSnapshot& ship : ships) {
    // The short id becomes a path element below the work directory.
    if (auto st = backup::checkSnapshotID(ship.ShortID); !st || !fs::IsSinglePathElement(ship.ShortID)) {
      return Fail(fmt::format("restore binlog ship {}: not a snapshot id", ship.ShortID));
    }
    if (auto r = restic.execFlags(
            ctx, {}, {{workDir, "/out"}},
            {"restore", ship.ShortID, "--target", "/out/ships/" + ship.ShortID, "--include", "/binlog"});
        !r.ok()) {
      return Fail(Wrap(r.status.error(), fmt::format("restore binlog ship {}", ship.ShortID)));
    }
    const std::string dir = fs::Join({workDir, "ships", ship.ShortID, "binlog"});
    // A ship restored without a binlog directory is skipped rather than treated as a failure.
    auto names = fs::ReadDir(dir);
    if (!names) {
      if (Is(names.error(), ErrNotExist)) continue;
      return Fail(names.error());
    }
    for (const std::string& name : *names) {
      if (!isBinlogName(name)) continue;
      const std::string path = fs::Join({dir, name});
      struct stat st{};
      // lstat skips symlinks and other non-regular entries, along with names isBinlogName rejects.
      // Copies follow ship order, then ReadDir's order within each ship.
      if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      copies.push_back({.Ship = ship.ShortID, .Name = name, .Size = st.st_size, .Path = path});
    }
  }
  return copies;
}

}  // namespace tavrin::binlog
