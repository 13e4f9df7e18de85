// The cluster runners that need nothing but plain DR step pods: the dump
// snapshot, hydrate, verify and drill of dump snapshots, the file-volume
// snapshot, the restic calls of a prune, and the teardown of staging
// databases; with the options and file volumes every cluster runner uses.
#include <fmt/format.h>

#include <algorithm>

#include "internal/agentloop/ops/cluster/pitr.h"
#include "internal/agentloop/ops/cluster/routes.h"
#include "internal/backup/clustersteps.h"
#include "internal/base/strings.h"

namespace tavrin::ops::cluster {

namespace {

// The log of the list's last step: the restic backup of a snapshot list.
std::string lastLog(const backup::StepLogs& logs, const std::vector<backup::Step>& steps) {
  if (steps.empty()) return {};
  auto it = logs.find(steps.back().Name);
  return it == logs.end() ? std::string() : it->second;
}

// The snapshot id that the list's last step printed. The quote of a log
// without one is scrubbed of the repository's secrets.
Result<std::string> savedSnapshot(const backup::StepLogs& logs, const std::vector<backup::Step>& steps,
                                  const backup::Restic& restic) {
  auto id = backup::ParseSnapshotID(lastLog(logs, steps));
  if (!id) return Fail(restic.scrub(id.error().Text()));
  return id;
}

// A claim name as the cluster takes it: lower-case letters, digits, "-" and
// ".", beginning and ending with a letter or digit, at most 253 characters.
bool validClaimName(std::string_view name) {
  if (name.empty() || name.size() > 253) return false;
  auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  if (!alnum(name.front()) || !alnum(name.back())) return false;
  return std::ranges::all_of(name, [&](char c) { return alnum(c) || c == '-' || c == '.'; });
}

}  // namespace

k8s::DrPodOptions podOptions(const revision::Revision& rev, const transport::DrParams& params, std::string_view store,
                             std::string_view role, int64_t workBytes) {
  return k8s::DrPodOptions{.Labels = k8s::DrLabels(rev, params.PairingID, store, role), .WorkBytes = workBytes};
}

k8s::DrPodOptions opPodOptions(const revision::Revision& rev, const transport::DrParams& params, std::string_view store,
                               int64_t workBytes) {
  return podOptions(rev, params, store, k8s::kDrRoleOp, workBytes);
}

std::vector<backup::FileVolume> clusterVolumes(const std::vector<std::string>& files) {
  std::vector<backup::FileVolume> out;
  out.reserve(files.size());
  for (const std::string& f : files) {
    std::string claim = AsciiLower(f);
    std::ranges::replace(claim, '_', '-');
    const size_t b = claim.find_first_not_of('-');
    claim = b == std::string::npos ? std::string() : claim.substr(b, claim.find_last_not_of('-') - b + 1);
    out.push_back({.Label = f, .Source = std::move(claim)});
  }
  return out;
}

Result<std::vector<backup::FileVolume>> checkedClusterVolumes(const std::vector<std::string>& files) {
  std::vector<backup::FileVolume> volumes = clusterVolumes(files);
  for (const backup::FileVolume& v : volumes) {
    if (v.Source.empty()) {
      return Fail(
          fmt::format("file volume {} names no volume claim: nothing is left of it as a claim name", Quote(v.Label)));
    }
    if (!validClaimName(v.Source)) {
      return Fail(fmt::format("file volume {} names no volume claim: {} is not a valid claim name", Quote(v.Label),
                              Quote(v.Source)));
    }
  }
  return volumes;
}

void tearDownStaging(const DrEnv& env, backup::StepRunner& steps, const std::string& prefix, const backup::Plan& plan) {
  auto built = backup::TeardownSteps(prefix, plan);
  if (!built) {
    env.log.Warn("staging databases not dropped", {{"prefix", prefix}, {"error", built.error()}});
    return;
  }
  if (built->empty()) return;
  // The operation's own context may be cancelled already: the staging
  // copies must go all the same.
  auto [ctx, cancel] = WithTimeout(Context::Background(), kTeardownLimit);
  auto ran = steps.RunSteps(ctx, *built);
  cancel();
  if (!ran) env.log.Warn("staging databases not dropped", {{"prefix", prefix}, {"error", ran.error()}});
}

maintenanceMarker runClusterSnapshot(const Context& ctx, const DrEnv& env, backup::StepRunner& steps,
                                     const transport::PendingMaintenance& op, const backup::Plan& plan) {
  const transport::DrParams& params = *op.Params.Dr;
  if (params.BaseMode == "FS_SNAPSHOT") {
    return drFailed(op,
                    "snapshot: filesystem snapshots are not supported on the " + runtimeLabel(env.kind) + " runtime");
  }
  auto list = backup::SnapshotSteps(plan);
  if (!list) return drFailed(op, "snapshot: " + list.error().Text());
  auto logs = steps.RunSteps(ctx, *list);
  if (!logs) return drFailed(op, "snapshot: " + logs.error().Text());
  auto id = savedSnapshot(*logs, *list, plan.Restic);
  if (!id) return drFailed(op, "snapshot: " + id.error().Text());
  maintenanceMarker m = drCompleted(op, "snapshotId=" + *id);
  m.Artifacts.push_back(dumpArtifact(params, "DUMP", "db", *id, op));
  return m;
}

maintenanceMarker runClusterHydrate(const Context& ctx, const DrEnv& env, backup::StepRunner& steps,
                                    const transport::PendingMaintenance& op, const backup::Plan& plan) {
  const transport::DrParams& params = *op.Params.Dr;
  const std::string prefix = stagingPrefix("h", params, op.OpId);
  auto list = backup::HydrateSwapSteps(params.SnapshotID, prefix, plan);
  if (!list) return drFailed(op, "hydrate: " + list.error().Text());
  // The file volumes are checked and their list built before the databases
  // change: a volume that cannot be restored must not leave them swapped.
  std::optional<std::vector<backup::Step>> files;
  if (!params.Files.empty() && !params.FilesSnapshotID.empty()) {
    auto volumes = checkedClusterVolumes(params.Files);
    if (!volumes) return drFailed(op, "hydrate files: " + volumes.error().Text());
    auto built = backup::FilesRestoreSteps(params.FilesSnapshotID, *volumes, plan);
    if (!built) return drFailed(op, "hydrate files: " + built.error().Text());
    files = std::move(*built);
  }
  if (auto ran = steps.RunSteps(ctx, *list); !ran) {
    tearDownStaging(env, steps, prefix, plan);
    return drFailed(op, "hydrate rejected: " + ran.error().Text());
  }
  if (files) {
    // The databases stay swapped whatever happens to the files.
    if (auto ran = steps.RunSteps(ctx, *files); !ran) return drFailed(op, "hydrate files: " + ran.error().Text());
  }
  return drCompleted(op, "hydrated " + params.SnapshotID);
}

maintenanceMarker runClusterVerify(const Context& ctx, const DrEnv& env, backup::StepRunner& steps,
                                   const transport::PendingMaintenance& op, const backup::Plan& plan) {
  const transport::DrParams& params = *op.Params.Dr;
  const bool drill = op.Type == "DRILL";
  const std::string word = AsciiLower(op.Type);
  if (params.SnapshotID.empty()) return drFailed(op, word + ": missing snapshotId");
  // A dump verify would restore to the moment of the dump and still report
  // the target as checked.
  if (!params.TargetTime.empty()) {
    return drFailed(
        op, word + ": targetTime " + params.TargetTime + " cannot be honoured: " + unhonouredTarget(env, params, plan));
  }
  const std::string prefix = stagingPrefix(drill ? "drill" : "v", params, op.OpId);
  auto list = backup::VerifySteps(params.SnapshotID, prefix, plan);
  if (!list) return drFailed(op, word + ": " + list.error().Text());

  const TimePoint start = env.now();
  auto ran = steps.RunSteps(ctx, *list);
  const Duration took = env.now() - start;
  tearDownStaging(env, steps, prefix, plan);
  if (!ran) return drFailed(op, word + " failed: " + ran.error().Text());
  if (drill) {
    return drCompleted(
        op, fmt::format("drill ok; restoreSeconds={}", std::chrono::duration_cast<std::chrono::seconds>(took).count()));
  }
  return drCompleted(op, "verified " + params.SnapshotID);
}

maintenanceMarker runClusterSyncFiles(const Context& ctx, const DrEnv&, backup::StepRunner& steps,
                                      const transport::PendingMaintenance& op, const backup::Plan& plan) {
  const transport::DrParams& params = *op.Params.Dr;
  if (params.Files.empty()) return drFailed(op, "sync-files: no file volumes in params");
  auto volumes = checkedClusterVolumes(params.Files);
  if (!volumes) return drFailed(op, "sync-files: " + volumes.error().Text());
  auto list = backup::SyncFilesSteps(*volumes, plan);
  if (!list) return drFailed(op, "sync-files: " + list.error().Text());
  auto logs = steps.RunSteps(ctx, *list);
  if (!logs) return drFailed(op, "sync-files: " + logs.error().Text());
  auto id = savedSnapshot(*logs, *list, plan.Restic);
  if (!id) return drFailed(op, "sync-files: " + id.error().Text());
  maintenanceMarker m = drCompleted(op, "filesSnapshotId=" + *id);
  m.Artifacts.push_back(dumpArtifact(params, "FILES", "files", *id, op));
  return m;
}

backup::CallFunc resticPodRunner(backup::StepRunner& steps, const backup::Restic& restic) {
  return [&steps, restic](const Context& ctx, const std::vector<std::string>& args) {
    const backup::Step step = restic.CallStep(args);
    auto logs = steps.RunSteps(ctx, {step});
    if (logs) {
      auto it = logs->find(step.Name);
      return toolbox::TextResult{.text = it == logs->end() ? std::string() : it->second};
    }
    // The log of a failed call is restic's answer all the same: a prune
    // reads why a deletion was refused from it.
    std::string text;
    if (const auto* failure = As<backup::StepFailure>(logs.error())) {
      if (auto it = failure->Logs.find(step.Name); it != failure->Logs.end()) text = it->second;
    }
    return toolbox::TextResult{.text = std::move(text), .status = Fail(logs.error())};
  };
}

}  // namespace tavrin::ops::cluster
