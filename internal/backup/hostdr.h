// Disaster recovery on a compose host: the dump snapshot of a plan's stores,
// files snapshots of volumes and their restore, and the proof of a dump
// snapshot in staging copies beside the live databases, followed, for a
// hydrate, by the swap of those copies into place.
//
// Every store's commands come from its driver and run one after another in
// throw-away tool containers of the store's own image, on the store's
// network, with the operation's directory at /work; restic sees the same
// directory as /snap (backup) or /out (restore), so the dump of store S
// travels as /work/S -> /snap/S -> <staging dir>/snap/S -> /work/snap/S.
// Nothing here keeps state between calls; the directories belong to the
// caller.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "internal/backup/driver.h"
#include "internal/backup/plan.h"
#include "internal/backup/restic.h"
#include "internal/base/context.h"
#include "internal/base/error.h"

namespace tavrin::backup {

// "backup spec declares no file volumes": a files operation was given no
// volume. Compared by identity.
extern const Error ErrNoFileVolumes;

// The mode of the directories made here. The tool containers run as root,
// which needs no permission bits of its own, and nobody else on the host may
// read a dump or plant one.
inline constexpr mode_t kDRWorkDirMode = 0700;

struct DumpSnapshot {
  std::string ID{};                   // restic's short id
  std::vector<std::string> Stores{};  // the dumped stores, in plan order
};

struct VolumeSnapshot {
  std::string ID{};
  std::vector<std::string> Labels{};  // the volumes' labels as given
};

// The finding of a verify or hydrate. OK false with a Reason means the
// snapshot failed the check (Store names the store when one is to blame);
// a check that could not run is an error instead, never a Verdict.
struct Verdict {
  bool OK = false;
  std::string Store{};
  std::string Reason{};

  bool operator==(const Verdict&) const = default;
};

// Dumps every store of the plan into <dir>/<store name> (one tool container
// run per command, each seeing all of dir as /work), then backs dir up as one
// snapshot tagged with the plan's tags. Redis cache stores are dumped like
// the others. Store names must be safe path elements. The dumps stay in dir.
[[nodiscard]] Result<DumpSnapshot> Snapshot(const Context& ctx, const std::string& dir, const Plan& plan);
// The filesystem-snapshot base: refused on this agent, for every plan.
[[nodiscard]] Result<DumpSnapshot> SnapshotFs(const Context& ctx, const std::string& dir, const Plan& plan);

// A files snapshot of the volumes, each at /files/<path-safe label>.
[[nodiscard]] Result<VolumeSnapshot> SnapshotVolumes(const Context& ctx, const std::vector<FileVolume>& volumes,
                                                     const std::vector<std::string>& tags, const Restic& restic);
// Restores each volume's tree of a files snapshot into the volume. The
// repository must exist.
[[nodiscard]] Status RestoreVolumes(const Context& ctx, const std::string& id, const std::vector<FileVolume>& volumes,
                                    const Restic& restic);

// Restores the snapshot into dir, the verifiable stores into staging copies
// named by prefix, runs the plan's assertions on them and drops the copies,
// whatever the outcome.
[[nodiscard]] Result<Verdict> Verify(const Context& ctx, const std::string& id, const std::string& dir,
                                     const std::string& prefix, const Plan& plan);
// As Verify, but a passing snapshot's staging copies replace the live
// databases, and the stores without staging copies (redis caches excepted)
// are restored directly. A failed swap or restore is left as it stands.
[[nodiscard]] Result<Verdict> HydrateSwap(const Context& ctx, const std::string& id, const std::string& dir,
                                          const std::string& prefix, const Plan& plan);

// One store restored into staging copies. `drv` is the driver `v` belongs
// to: its other faces (the swap) are reached through it.
struct stagedStore {
  StorePlan sp{};
  const Verifier* v = nullptr;
  const Driver* drv = nullptr;
};

// Everything of Verify but the teardown. `staged` receives the stores to tear
// down, in plan order, as soon as they are known: also when an error or a
// failed verdict follows.
[[nodiscard]] Result<Verdict> stageAndAssert(const Context& ctx, const std::string& id, const std::string& dir,
                                             const std::string& prefix, const Plan& plan,
                                             std::vector<stagedStore>& staged);
// Drops the staging copies of every listed store; failures are ignored (a
// store whose teardown cannot be built or fails part-way is left as it is).
void teardownStaged(const Context& ctx, const std::vector<stagedStore>& staged, const std::string& dir,
                    const std::string& prefix);

}  // namespace tavrin::backup
