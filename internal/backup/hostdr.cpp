/*
 * Drives disaster recovery for a host directory. Snapshot dumps each plan store into <dir>/<name>
 * through its driver and tool container, then backs up the whole directory with restic. Verify and
 * HydrateSwap both go through stageAndAssert: it restores the snapshot into dir, restores each
 * store that has a verifier face into staging copies and runs the plan's assertions.
 * stageAndAssert also reports those stores through `staged`, so teardownStaged can drop the copies
 * afterwards. Verify always tears down. HydrateSwap tears down only on an error or a failed
 * verdict; otherwise it swaps the staged stores and restores the other stores in place. Redis
 * cache stores are skipped by both.
 */
#include "internal/backup/hostdr.h"

#include "internal/backup/staging.h"
#include "internal/base/files.h"
#include "internal/base/strings.h"

namespace tavrin::backup {

// ErrNoFileVolumes is defined with the cluster step lists (clustersteps.cpp),
// which return it too.

namespace {

// Every command of a store runs in a container of the store's image, on its
// network, with the operation's whole directory at /work.
toolbox::Toolbox toolboxFor(const StorePlan& sp, const std::string& dir) {
  return toolbox::Toolbox{.Image = sp.Image, .WorkDir = dir, .Net = sp.Net, .Network = sp.Network, .Runner = sp.Runner};
}

// A failing command becomes a verdict with OK false, not an error; the Reason is the prefix
// followed by the error text, e.g. "swap failed: " plus the runner's message. Failures to look up
// a driver or build commands still return as errors.
Verdict failed(std::string store, std::string_view what, const Error& err) {
  return Verdict{.OK = false, .Store = std::move(store), .Reason = std::string(what) + err.Text()};
}

}  // namespace

Result<DumpSnapshot> Snapshot(const Context& ctx, const std::string& dir, const Plan& plan) {
  DumpSnapshot out;
  for (const StorePlan& sp : plan.Stores) {
    TAVRIN_ASSIGN(const Driver* drv, DriverFor(sp.Spec.Engine));
    // The name becomes a directory of the host and a path in the snapshot.
    TAVRIN_TRY(checkStoreName(sp.Spec.Name));
    // The driver contract wants the directory to exist and be empty before Dump writes into it.
    TAVRIN_TRY(fs::MkdirAll(fs::Join(dir, sp.Spec.Name), kDRWorkDirMode));
    TAVRIN_ASSIGN(const Commands cmds, drv->Dump(sp.Target, sp.Spec.Name));
    if (Status st = toolboxFor(sp, dir).RunAll(ctx, cmds); !st) {
      return FailWrap(st.error(), "dump store " + Quote(sp.Spec.Name));
    }
    out.Stores.push_back(sp.Spec.Name);
  }
  // The repository is touched only after every store has dumped; a failed dump returns before any
  // restic call.
  if (Status st = plan.Restic.EnsureRepo(ctx); !st) return FailWrap(st.error(), "restic repo");
  TAVRIN_ASSIGN(out.ID, plan.Restic.BackupDir(ctx, dir, plan.Tags));
  return out;
}

Result<DumpSnapshot> SnapshotFs(const Context&, const std::string&, const Plan&) {
  return Fail("filesystem-snapshot base (T3) is not yet enabled on this agent build");
}

Result<VolumeSnapshot> SnapshotVolumes(const Context& ctx, const std::vector<FileVolume>& volumes,
                                       const std::vector<std::string>& tags, const Restic& restic) {
  if (volumes.empty()) return Fail(ErrNoFileVolumes);
  if (Status st = restic.EnsureRepo(ctx); !st) return FailWrap(st.error(), "restic repo");
  VolumeSnapshot out;
  // Labels are recorded only after the backup succeeds, in the order of `volumes`.
  TAVRIN_ASSIGN(out.ID, restic.backupVolumes(ctx, volumes, tags));
  for (const FileVolume& v : volumes) out.Labels.push_back(v.Label);
  return out;
}

Status RestoreVolumes(const Context& ctx, const std::string& id, const std::vector<FileVolume>& volumes,
                      const Restic& restic) {
  if (volumes.empty()) return Fail(ErrNoFileVolumes);
  if (id.empty()) return Fail("restore files: empty snapshot id");
  return restic.restoreVolumes(ctx, id, volumes);
}

Result<Verdict> stageAndAssert(const Context& ctx, const std::string& id, const std::string& dir,
                               const std::string& prefix, const Plan& plan, std::vector<stagedStore>& staged) {
  // Cleared first so that on an early return the caller tears down nothing left over from an
  // earlier use of the vector.
  staged.clear();
  if (id.empty()) return Fail("missing snapshotId");
  TAVRIN_TRY(fs::MkdirAll(dir, kDRWorkDirMode));
  if (Status st = plan.Restic.restoreTo(ctx, id, dir, plan.Include); !st) {
    return failed("", "restore snapshot: ", st.error());
  }

  std::vector<stagedStore> found;
  for (const StorePlan& sp : plan.Stores) {
    if (isRedisCache(sp)) continue;
    TAVRIN_ASSIGN(const Driver* drv, DriverFor(sp.Spec.Engine));
    // The drivers read the store's dump from /work/snap/<name>.
    TAVRIN_TRY(checkStoreName(sp.Spec.Name));
    if (const Verifier* v = drv->AsVerifier(); v != nullptr) found.push_back({.sp = sp, .v = v, .drv = drv});
  }
  // Filled only after every driver lookup and name check has passed. A failure among those leaves
  // `staged` empty, and nothing has been staged yet.
  staged = std::move(found);

  // Every staging restore finishes before any assertion runs. The first store that fails ends the
  // pass with its verdict, while the stores already restored stay in `staged` for teardown.
  for (const stagedStore& s : staged) {
    TAVRIN_ASSIGN(const Commands cmds, s.v->RestoreStaging(s.sp.Target, snapDir(s.sp), prefix));
    if (Status st = toolboxFor(s.sp, dir).RunAll(ctx, cmds); !st) {
      return failed(s.sp.Spec.Name, "staging restore failed: ", st.error());
    }
  }
  for (const stagedStore& s : staged) {
    TAVRIN_ASSIGN(const Commands cmds, s.v->Assert(s.sp.Target, prefix, plan.Assertions));
    if (Status st = toolboxFor(s.sp, dir).RunAll(ctx, cmds); !st) {
      return failed(s.sp.Spec.Name, "assertion failed: ", st.error());
    }
  }
  return Verdict{.OK = true};
}

void teardownStaged(const Context& ctx, const std::vector<stagedStore>& staged, const std::string& dir,
                    const std::string& prefix) {
  for (const stagedStore& s : staged) {
    Result<Commands> cmds = s.v->Teardown(s.sp.Target, prefix);
    // A teardown that fails to build is skipped so that the remaining stores are still torn down.
    if (!cmds) continue;
    Discard(toolboxFor(s.sp, dir).RunAll(ctx, *cmds),
            "a copy left behind must not hide the verdict or the error the caller reports");
  }
}

Result<Verdict> Verify(const Context& ctx, const std::string& id, const std::string& dir, const std::string& prefix,
                       const Plan& plan) {
  std::vector<stagedStore> staged;
  Result<Verdict> verdict = stageAndAssert(ctx, id, dir, prefix, plan, staged);
  // Runs whatever stageAndAssert returned, error or verdict, since staging may have happened
  // before the failure.
  teardownStaged(ctx, staged, dir, prefix);
  return verdict;
}

Result<Verdict> HydrateSwap(const Context& ctx, const std::string& id, const std::string& dir,
                            const std::string& prefix, const Plan& plan) {
  std::vector<stagedStore> staged;
  Result<Verdict> verdict = stageAndAssert(ctx, id, dir, prefix, plan, staged);
  if (!verdict || !verdict->OK) {
    teardownStaged(ctx, staged, dir, prefix);
    return verdict;
  }

  // From here on nothing is torn down: a swapped store is live already, and
  // the copies of the others are what an operator needs to finish by hand.
  for (const stagedStore& s : staged) {
    // A verified store without a swapper face is neither swapped nor restored by this function.
    if (s.drv->AsSwapper() == nullptr) continue;
    TAVRIN_ASSIGN(const Commands cmds, swapCommands(*s.drv, prefix, s.sp));
    if (Status st = toolboxFor(s.sp, dir).RunAll(ctx, cmds); !st) {
      return failed(s.sp.Spec.Name, "swap failed: ", st.error());
    }
  }
  // Stores without a verifier are restored straight into the live store after all swaps. A failure
  // stops here, leaving the earlier stores already replaced.
  for (const StorePlan& sp : plan.Stores) {
    if (isRedisCache(sp)) continue;
    TAVRIN_ASSIGN(const Driver* drv, DriverFor(sp.Spec.Engine));
    if (drv->AsVerifier() != nullptr) continue;
    TAVRIN_ASSIGN(const Commands cmds, drv->Restore(sp.Target, snapDir(sp)));
    if (Status st = toolboxFor(sp, dir).RunAll(ctx, cmds); !st) {
      return failed(sp.Spec.Name, "restore failed: ", st.error());
    }
  }
  return Verdict{.OK = true};
}

}  // namespace tavrin::backup
