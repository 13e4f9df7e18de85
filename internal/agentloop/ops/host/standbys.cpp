// HYDRATE of a physical base (every stream store a standby fed the shipped
// logs, the other stores from dumps), the end of the warm standbys' recovery
// before a dump hydrate, VERIFY and DRILL of a physical base (a
// point-in-time check per stream store), and the standbys' part of PROMOTE.
#include "internal/agentloop/ops/host/standbys.h"

#include <fmt/format.h>

#include <cmath>
#include <map>
#include <optional>

#include "internal/agentloop/ops/dr_logs.h"
#include "internal/agentloop/ops/host/routes.h"
#include "internal/agentloop/ops/host/work.h"
#include "internal/base/files.h"
#include "internal/base/strings.h"

namespace tavrin::ops::host {

namespace {

// Returns a reference into p, so it stays valid only as long as the drPlanned it was taken from.
const transport::DrParams& paramsOf(const drPlanned& p) { return p.params; }

// Gives the per-store prefix of every store error here, e.g. store db failing with "boom" reads:
// store "db": boom.
std::string storeFailure(std::string_view store, const Error& err) {
  return fmt::format("store {}: {}", Quote(store), err.Text());
}

}  // namespace

Result<std::vector<wal::WarmStandby>> standbysFor(const std::string& workDir, bool strict,
                                                  const transport::PendingMaintenance& op, const backup::Plan& plan,
                                                  const dockercli::Func& docker) {
  // standbyStores decides what a host-managed store does: with strict it fails the call, without
  // strict it is left out of the list.
  TAVRIN_ASSIGN(const std::vector<backup::StorePlan> stores, standbyStores(plan, kWalLog, strict));
  const transport::DrParams params = op.Params.Dr.value_or(transport::DrParams{});
  std::vector<wal::WarmStandby> out;
  for (const backup::StorePlan& sp : stores) {
    wal::WarmStandby s;
    s.PairingID = params.PairingID;
    s.Epoch = params.Epoch;
    s.Project = engine::ComposeProject(op.InstallationID);
    s.Store = sp;
    s.Restic = plan.Restic;
    // Every warm standby of the operation shares this one scratch directory, unlike the binlog
    // standbys below, which each get a directory of their own.
    s.WorkDir = fs::Join(workDir, "base");
    s.Docker = docker;
    out.push_back(std::move(s));
  }
  return out;
}

Result<std::vector<binlog::BinlogStandby>> binlogStandbysFor(const std::string& workDir, bool strict,
                                                             const transport::PendingMaintenance& op,
                                                             const backup::Plan& plan, const dockercli::Func& docker) {
  TAVRIN_ASSIGN(const std::vector<backup::StorePlan> stores, standbyStores(plan, kBinlogLog, strict));
  const transport::DrParams params = op.Params.Dr.value_or(transport::DrParams{});
  std::vector<binlog::BinlogStandby> out;
  for (const backup::StorePlan& sp : stores) {
    binlog::BinlogStandby s;
    s.PairingID = params.PairingID;
    s.Epoch = params.Epoch;
    s.Store = sp;
    s.Restic = plan.Restic;
    // Each binlog standby gets its own directory named by the raw store name, e.g.
    // <workDir>/binlog/db.
    s.WorkDir = fs::Join({workDir, "binlog", sp.Spec.Name});
    s.Docker = docker;
    out.push_back(std::move(s));
  }
  return out;
}

// Example: op id "7f3e:42" and store "Main DB" give "drpitr-<project>-7f3e_42-main_db".
// sanitizeOpId turns the op id into "7f3e_42", and the loop lowers the store name and replaces the
// space with '_'.
std::string pitrName(std::string_view store, const transport::PendingMaintenance& op) {
  std::string name = "drpitr-" + engine::ComposeProject(op.InstallationID) + "-" + sanitizeOpId(op.OpId) + "-";
  for (char c : AsciiLower(store)) {
    // Upper-case letters are already lowered by AsciiLower, so only the lower-case range needs
    // checking.
    const bool keep = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' || c == '-';
    name += keep ? c : '_';
  }
  return name;
}

maintenanceMarker runDrHydrateStandby(const Context& ctx, const Env& env, const drPlanned& p,
                                      const transport::PendingMaintenance& op) {
  const transport::DrParams& params = paramsOf(p);
  // Both standby lists are built strictly before anything is hydrated. A host-managed store of
  // either engine therefore fails the operation with no store touched, even when it comes after a
  // WAL store in plan order.
  auto warm = standbysFor(p.workDir, true, op, p.plan, env.docker);
  if (!warm) return drFailed(op, "hydrate: " + warm.error().Text());
  auto binlogs = binlogStandbysFor(p.workDir, true, op, p.plan, env.docker);
  if (!binlogs) return drFailed(op, "hydrate: " + binlogs.error().Text());
  // The file volumes are checked before any store changes: a volume that may
  // not be restored must not leave the standbys hydrated half-way.
  std::vector<backup::FileVolume> volumes;
  // File volumes are restored only when both the list and its snapshot id are set. Files without a
  // snapshot id are silently skipped and the hydrate still completes.
  const bool withFiles = !params.Files.empty() && !params.FilesSnapshotID.empty();
  if (withFiles) {
    auto found = fileVolumesFor(ctx, env, op);
    if (!found) return drFailed(op, "hydrate files: " + found.error().Text());
    volumes = std::move(*found);
  }
  // The work directories are made only after every check that can refuse, so a refused hydrate
  // creates nothing on disk.
  if (auto st = makeWorkDirs(p); !st) return drFailed(op, "hydrate: " + st.error().Text());

  std::vector<std::string> seeded, replayed, applied;
  int ships = 0, files = 0;
  for (const wal::WarmStandby& s : *warm) {
    const std::string& store = s.Store.Spec.Name;
    const wal::HydrateOutcome h = env.toolkit->walStandbys->Hydrate(
        ctx, params.SnapshotID, positionFor(params.LogPosition, store, kWalLog.engine), s);
    // A failing store stops the run, while the stores before it stay hydrated. There is no
    // rollback.
    if (!h.Err) return drFailed(op, "hydrate: " + storeFailure(store, h.Err.error()));
    if (h.Reseeded) seeded.push_back(store);
    ships += h.Pulled;
    replayed.push_back(store + "=" + h.LSN);
  }
  for (const binlog::BinlogStandby& s : *binlogs) {
    const std::string& store = s.Store.Spec.Name;
    auto h = env.toolkit->binlogStandbys->Hydrate(ctx, params.SnapshotID, {}, s);
    if (!h) return drFailed(op, "hydrate: " + storeFailure(store, h.error()));
    if (h->Seeded) seeded.push_back(store);
    files += h->Files;
    applied.push_back(store + "=" + h->AppliedTo);
  }

  // restPlan holds the stores that are not streamed. They are restored from a dump with a staging
  // swap, after all standbys are hydrated.
  const backup::Plan rest = restPlan(p.plan);
  if (!rest.Stores.empty()) {
    auto verdict = env.toolkit->dumps->HydrateSwap(ctx, restSnapshot(params), fs::Join(p.workDir, "restore"),
                                                   stagingPrefix("h", params, op.OpId), rest);
    if (!verdict) return drFailed(op, "hydrate: " + verdict.error().Text());
    // A negative verdict gets its own "hydrate rejected" wording, distinct from a swap that could
    // not run.
    if (!verdict->OK) return drFailed(op, "hydrate rejected: " + verdict->Reason);
  }
  if (withFiles) {
    // Volumes are restored last, after every store has succeeded.
    if (auto st = backup::RestoreVolumes(ctx, params.FilesSnapshotID, volumes, p.plan.Restic); !st) {
      return drFailed(op, "hydrate files: " + st.error().Text());
    }
  }

  // Example: "hydrated 5eed01; seeded=db; walSnapshots=3; replayLsn=0/16B3748; binlogFiles=2;
  // appliedTo=mysql-bin.000003:1200". Each engine's section appears only when that engine had
  // standbys.
  std::string msg = fmt::format("hydrated {}; seeded={}", params.SnapshotID, orNone(seeded));
  if (!warm->empty()) msg += fmt::format("; walSnapshots={}; replayLsn={}", ships, positions(replayed));
  if (!binlogs->empty()) msg += fmt::format("; binlogFiles={}; appliedTo={}", files, positions(applied));
  return drCompleted(op, std::move(msg));
}

Status endWarmRecovery(const Context& ctx, const Env& env, const drPlanned& p,
                       const transport::PendingMaintenance& op) {
  // This call is not strict, so host-managed stores are simply skipped. The first standby whose
  // recovery cannot end stops the loop, and the returned error wraps its cause so Is() still
  // matches the cause.
  auto warm = standbysFor(p.workDir, false, op, p.plan, env.docker);
  if (!warm) return Fail(warm.error());
  for (const wal::WarmStandby& s : *warm) {
    if (auto ended = env.toolkit->walStandbys->EndRecovery(ctx, s); !ended) {
      return Fail(Error(fmt::format("end the warm standby's recovery of store {}: {}", Quote(s.Store.Spec.Name),
                                    ended.error().Text()),
                        ended.error()));
    }
  }
  return {};
}

maintenanceMarker runDrVerifyPITR(const Context& ctx, const Env& env, const drPlanned& p,
                                  const transport::PendingMaintenance& op) {
  const transport::DrParams& params = paramsOf(p);
  // The lowered operation type ("verify" or "drill") is both the message prefix and the name of
  // the work subdirectory.
  const std::string word = AsciiLower(op.Type);
  // An empty target time is accepted; only a non-empty one has to parse as RFC 3339.
  if (!params.TargetTime.empty() && !ParseRFC3339(params.TargetTime)) {
    return drFailed(op, word + ": targetTime " + params.TargetTime + " is not RFC 3339");
  }
  if (auto st = makeWorkDirs(p); !st) return drFailed(op, word + ": " + st.error().Text());

  double restore = 0, replay = 0;
  std::vector<std::string> recovered;
  // Stores are checked in plan order. A host-managed stream store fails the operation when it is
  // reached, after the stream stores before it have already been checked.
  for (const backup::StorePlan& sp : p.plan.Stores) {
    if (!backup::isStreamStore(p.plan, sp)) continue;
    const std::string& store = sp.Spec.Name;
    if (sp.Target.HostManaged) {
      return drFailed(op, fmt::format("{}: store {}: a physical base of a database you manage is not supported", word,
                                      Quote(store)));
    }
    // Starts as an empty result only so that either branch can assign into it.
    Result<backup::PITRResult> r = backup::PITRResult{};
    // Any stream store whose engine is not the binlog engine takes the WAL path.
    if (sp.Spec.Engine == kBinlogLog.engine) {
      binlog::BinlogPITR c{pitrRequestFor(params, p.plan, sp)};
      c.Name = pitrName(store, op);
      c.Project = engine::ComposeProject(op.InstallationID);
      // Only the binlog check gets a per-store work directory; the WAL check below is given none.
      c.WorkDir = fs::Join({p.workDir, word, "binlog", store});
      c.Docker = env.docker;
      r = env.toolkit->binlogPitr->Verify(ctx, c);
    } else {
      wal::PITR c{pitrRequestFor(params, p.plan, sp)};
      c.Name = pitrName(store, op);
      c.Project = engine::ComposeProject(op.InstallationID);
      c.Docker = env.docker;
      r = env.toolkit->walPitr->Verify(ctx, c);
    }
    if (!r) return drFailed(op, fmt::format("{}: store {}: {}", word, Quote(store), r.error().Text()));
    if (!r->OK) return drFailed(op, fmt::format("{} failed: {}", word, r->Reason));
    // Times are summed over all stores, and the dump verification's wall time is added to restore
    // below.
    restore += r->RestoreSeconds;
    replay += r->ReplaySeconds;
    if (!r->RecoveredTo.empty()) recovered.push_back(r->RecoveredTo);
  }

  const backup::Plan rest = restPlan(p.plan);
  if (!rest.Stores.empty()) {
    const TimePoint start = env.now();
    auto verdict = env.toolkit->dumps->Verify(ctx, restSnapshot(params), fs::Join(p.workDir, word),
                                              stagingPrefix("v", params, op.OpId), rest);
    // The dump check reports no timing of its own, so it is timed with env.now() and counted as
    // restore time.
    restore += std::chrono::duration<double>(env.now() - start).count();
    if (!verdict) return drFailed(op, word + ": " + verdict.error().Text());
    if (!verdict->OK) return drFailed(op, word + " failed: " + verdict->Reason);
  }

  const std::string suffix = recovered.empty() ? "" : "; recoveredTo=" + Join(recovered, ",");
  // Example: restore 41.7 + 0.2 + 5.6 and replay 12.9 give floor(60.4) = 60 as restoreSeconds, and
  // floor(12.9) = 12 as replaySeconds. restoreSeconds is therefore the total of restore and
  // replay, not restore alone.
  if (op.Type == "DRILL") {
    return drCompleted(op, fmt::format("drill ok; restoreSeconds={}; replaySeconds={}{}",
                                       static_cast<std::int64_t>(std::floor(restore + replay)),
                                       static_cast<std::int64_t>(std::floor(replay)), suffix));
  }
  return drCompleted(op, "verified " + params.SnapshotID + suffix);
}

namespace {

// The positions a promote promotes its standbys at, kept in the operation's
// work directory from just before each promotion: the same promote run again
// after an agent restart finds them out of recovery already and has nothing
// left to promote, yet reports where each one was promoted. One line per
// store, "replayed STORE=LSN" or "applied STORE=POSITION".
constexpr std::string_view kPromotedRecord = "promoted";
// 64 KiB is the most of the record that is read back.
constexpr size_t kPromotedRecordMax = size_t{64} << 10;

// A record that is missing or cannot be read yields an empty map. Keys come back as "replayed
// STORE" or "applied STORE", the same form keep writes.
std::map<std::string, std::string> readPromoted(const std::string& workDir) {
  std::map<std::string, std::string> out;
  auto text = fs::ReadFileLimited(fs::Join(workDir, std::string(kPromotedRecord)), kPromotedRecordMax);
  if (!text) return out;
  for (const std::string& line : Split(*text, "\n")) {
    // The position has no '=' in it; a store's name may.
    const size_t eq = line.rfind('=');
    // Skipped: lines with no '=', and lines with no space before the last '=', which includes
    // empty lines since find returns npos.
    if (eq == std::string::npos || line.find(' ') > eq) continue;
    out[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return out;
}

// The whole map is rewritten each time, ordered by key as std::map orders it. The directory is
// made first, and the file is replaced atomically with mode 0600.
Status writePromoted(const std::string& workDir, const std::map<std::string, std::string>& record) {
  std::string text;
  for (const auto& [key, position] : record) text += key + "=" + position + "\n";
  TAVRIN_TRY(fs::MkdirAll(workDir, backup::kDRWorkDirMode));
  return fs::WriteFileAtomic(fs::Join(workDir, std::string(kPromotedRecord)), text, 0600);
}

}  // namespace

Result<standbyPromotion> promoteStandbys(const Context& ctx, const Env& env, const drPlanned& p,
                                         const transport::PendingMaintenance& op) {
  const transport::DrParams& params = paramsOf(p);
  // Both lists are built without strict, so host-managed stores are left out. The record of an
  // earlier run of this operation is loaded before anything is promoted.
  auto warm = standbysFor(p.workDir, false, op, p.plan, env.docker);
  if (!warm) return Fail(warm.error());
  auto binlogs = binlogStandbysFor(p.workDir, false, op, p.plan, env.docker);
  if (!binlogs) return Fail(binlogs.error());
  std::map<std::string, std::string> record = readPromoted(p.workDir);

  // A promote that stops half-way says which standbys are promoted and which
  // are not, so the operator knows the state the stores are left in.
  standbyPromotion done;
  std::vector<std::string> promoted;
  // warmLeft and binlogLeft count the standbys from the failing one to the end, the failing one
  // included. Example: the only binlog standby fails after one warm standby, so left = [db] and
  // promoted = [pg=0/16B3748], and the text gains " (promoted: pg=0/16B3748; not promoted: db)".
  auto halfWay = [&](std::string_view store, const Error& err, size_t warmLeft, size_t binlogLeft) {
    std::vector<std::string> left;
    for (size_t i = warm->size() - warmLeft; i < warm->size(); ++i) left.push_back((*warm)[i].Store.Spec.Name);
    for (size_t i = binlogs->size() - binlogLeft; i < binlogs->size(); ++i) {
      left.push_back((*binlogs)[i].Store.Spec.Name);
    }
    std::string text = storeFailure(store, err);
    // When the very first standby is also the only one, nothing has been promoted and nothing else
    // is left, so the bare store error is returned.
    if (!promoted.empty() || left.size() > 1) {
      text += fmt::format(" (promoted: {}; not promoted: {})", orNone(promoted), orNone(left));
    }
    return Fail(Error(std::move(text), err));
  };
  // A store's position is on disk before the store is promoted. A record
  // that cannot be written costs only this position in the report of a run
  // after a restart; the promotion goes on.
  auto keep = [&](std::string_view kind, const std::string& store, const std::string& position) {
    // Same key form as readPromoted parses. An unchanged position skips the write, so a rerun does
    // not rewrite the file.
    std::string& kept = record[fmt::format("{} {}", kind, store)];
    if (kept == position) return;
    kept = position;
    if (Status st = writePromoted(p.workDir, record); !st) {
      env.log.WarnCtx(ctx, "could not keep a standby's promoted position", {{"store", store}, {"error", st.error()}});
    }
  };
  // A store passed over is named with the standby's reason: a promote that
  // leaves a database in recovery must not read like one that promoted it.
  // A store an earlier run of this operation promoted is no longer a
  // standby, and is reported from the record instead.
  auto promotedAt = [&](std::vector<std::string>& into, std::string_view kind, const std::string& store,
                        std::optional<std::string> position, const std::string& passedOver) {
    // A fresh position is recorded. Without one, the record decides: if it holds the store, the
    // store is reported as promoted; if not, it is passed over, with "not a standby" when the
    // standby gave no reason.
    if (position) {
      keep(kind, store, *position);
    } else {
      auto it = record.find(fmt::format("{} {}", kind, store));
      if (it == record.end()) {
        const std::string why = passedOver.empty() ? std::string("not a standby") : passedOver;
        env.log.WarnCtx(ctx, "standby passed over at promote", {{"store", store}, {"reason", why}});
        done.passedOver.push_back(fmt::format("{} ({})", store, why));
        return;
      }
      position = it->second;
    }
    into.push_back(store + "=" + *position);
    promoted.push_back(store + "=" + *position);
  };
  for (size_t i = 0; i < warm->size(); ++i) {
    // A copy, so that the hook can be set on this standby alone without changing the shared list
    // that halfWay reads.
    wal::WarmStandby s = (*warm)[i];
    const std::string store = s.Store.Spec.Name;
    // The hook writes the position before the promotion happens. A run killed mid-promotion still
    // leaves the position for the next run to report.
    s.BeforePromote = [&](const std::string& lsn) { keep("replayed", store, lsn); };
    const wal::PromoteOutcome r =
        env.toolkit->walStandbys->Promote(ctx, positionFor(params.LogPosition, store, kWalLog.engine), s);
    // The failing standby and every binlog standby count as not promoted.
    if (!r.Err) return halfWay(store, r.Err.error(), warm->size() - i, binlogs->size());
    promotedAt(done.replayed, "replayed", store, r.Promoted ? std::optional(r.LSN) : std::nullopt, r.PassedOver);
  }
  for (size_t i = 0; i < binlogs->size(); ++i) {
    binlog::BinlogStandby s = (*binlogs)[i];
    const std::string store = s.Store.Spec.Name;
    s.BeforePromote = [&](const std::string& position) { keep("applied", store, position); };
    auto r = env.toolkit->binlogStandbys->Promote(ctx, positionFor(params.LogPosition, store, kBinlogLog.engine), s);
    // All warm standbys are done by now, so none of them is left.
    if (!r) return halfWay(store, r.error(), 0, binlogs->size() - i);
    promotedAt(done.applied, "applied", store, r->Promoted ? std::optional(r->Position) : std::nullopt, r->PassedOver);
  }
  return done;
}

}  // namespace tavrin::ops::host
