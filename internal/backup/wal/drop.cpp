/*
 * Tears down a WAL shipper: the receiver container goes first, then the replication slot, the WAL
 * directory's contents and the pass file. The slot and WAL steps both run whatever the other's
 * outcome, and their errors are reported together.
 */
#include <fmt/format.h>

#include "internal/backup/wal/shipper.h"
#include "internal/base/files.h"
#include "internal/base/strings.h"

namespace tavrin::wal {

Status Shipper::Drop(const Context& ctx) const {
  TAVRIN_TRY(checkNames());
  // A container that is already gone counts as removed; any other failure returns before anything
  // else is touched.
  if (auto rm = docker(ctx, {"rm", "-f", "-v", "--", containerName()}); !rm && !backup::noSuchContainer(rm.error())) {
    // A receiver that may still run must keep its slot, WAL and pass file.
    return Fail(rm.error());
  }
  const Status slotGone = dropSlot(ctx);
  // The WAL is emptied from inside a container of the store's image, and the host directory is
  // removed only once that worked.
  const auto emptied =
      docker(ctx, {"run", "--rm", "-v", WalMount + ":/wal", Store.Image, "find", "/wal", "-mindepth", "1", "-delete"});
  if (emptied) Discard(fs::Remove(WalMount), "an empty directory left behind holds nothing");
  Discard(fs::Remove(passFile()), "the drop's outcome is that of the slot and the WAL");

  if (!slotGone && !emptied) {
    // When both failed, the two texts are joined by a newline and the slot error is kept as the
    // cause.
    return Fail(Error(slotGone.error().Text() + "\n" + emptied.error().Text(), slotGone.error()));
  }
  if (!slotGone) return slotGone;
  if (!emptied) return Fail(emptied.error());
  return {};
}

Status Shipper::dropSlot(const Context& ctx) const {
  auto at = backup::findEndpoint(ctx, Docker, Project, Store);
  if (!at) return FailWrap(at.error(), "drop replication slot " + slot());
  const std::string script = DropSlotScript(slot());
  // Only an "is active" error is retried, up to kDropSlotRuns attempts with kDropSlotWait between
  // them.
  for (int run = 1;; ++run) {
    auto dropped = psqlScript(ctx, *at, script, "dr drop slot");
    if (dropped) return {};
    // The walsender just told to end may hold the slot a moment longer.
    if (run == kDropSlotRuns || dropped.error().Text().find("is active") == std::string::npos) {
      return FailWrap(dropped.error(), "drop replication slot " + slot());
    }
    const bool waited = Sleep ? Sleep(ctx, kDropSlotWait) : ctx.Sleep(kDropSlotWait);
    if (!waited) return Fail(ctx.Err().value_or(ErrCanceled));
  }
}

}  // namespace tavrin::wal
