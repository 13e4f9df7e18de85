#include "internal/backup/clustersteps.h"

#include <fmt/format.h>

#include "internal/backup/staging.h"
#include "internal/base/strings.h"

namespace tavrin::backup {

const Error ErrNoArtifactStore(
    "a cluster installation needs an artifact store: a local restic repository has nowhere to live between pods");
const Error ErrNoFileVolumes("backup spec declares no file volumes");

namespace {

std::string_view trimChars(std::string_view s, std::string_view chars) {
  const size_t b = s.find_first_not_of(chars);
  if (b == std::string_view::npos) return {};
  const size_t e = s.find_last_not_of(chars);
  return s.substr(b, e - b + 1);
}

// The claims that mount each volume below `base`; a label that would name
// the base itself or its parent is refused.
Result<std::map<std::string, std::string>> volumeClaims(const std::vector<FileVolume>& volumes, std::string_view base) {
  std::map<std::string, std::string> claims;
  for (const FileVolume& v : volumes) {
    const std::string label = fileMountLabel(v.Label);
    if (label == "." || label == "..") {
      return Fail(fmt::format("file volume label {} is not a safe name", Quote(v.Label)));
    }
    claims[v.Source] = std::string(base) + label;
  }
  return claims;
}

}  // namespace

std::string containerName(std::string_view text) {
  std::string out(trimChars(lowerName(text, "_.-", '-'), "-."));
  for (char& c : out) {
    if (c == '_' || c == '.') c = '-';
  }
  if (out.size() >= 64) out = std::string(trimChars(std::string_view(out).substr(0, 63), "-"));
  return out;
}

std::vector<Step> storeSteps(std::string_view phase, const Commands& cmds, const StorePlan& sp) {
  std::vector<Step> steps;
  steps.reserve(cmds.size());
  for (size_t i = 0; i < cmds.size(); ++i) {
    const toolbox::Command& c = cmds[i];
    steps.push_back(Step{
        .Name = containerName(fmt::format("{}-{}-{}", phase, sp.Spec.Name, i)),
        .Image = sp.Image,
        .Argv = c.Argv,
        .Env = c.Env,
        .Stdin = c.Stdin,
    });
  }
  return steps;
}

Result<std::vector<Step>> dumpSteps(const StorePlan& sp) {
  TAVRIN_ASSIGN(const Driver* d, DriverFor(sp.Spec.Engine));
  TAVRIN_ASSIGN(Commands cmds, d->Dump(sp.Target, sp.Spec.Name));
  return storeSteps("dump", cmds, sp);
}

Step repoStep(const Restic& r) {
  Step s{.Name = "repo", .Image = r.image(), .Env = r.stepEnv()};
  // As EnsureRepo: a repository that init finds already there could not be
  // opened, and the reason it could not (a wrong password) is what the step
  // fails with.
  std::string script = fmt::format(
      R"(if ! err=$(restic cat config 2>&1 >/dev/null); then out=$(restic init 2>&1) || )"
      R"({{ case "$out" in *"{}"*) printf '%s\n' "$err" >&2 ;; *) printf '%s\n' "$out" >&2 ;; esac; exit 1; }}; fi)",
      kRepoExists);
  for (size_t i = 0; i < r.Recipients.size(); ++i) {
    const RecipientKey& rk = r.Recipients[i];
    if (rk.Name.empty()) continue;
    // The index counts every recipient, so a variable keeps its name when an
    // unnamed recipient comes or goes after it.
    const std::string var = fmt::format("DR_RECIPIENT_{}", i);
    s.Env[var] = rk.Password;
    // The sanitised name is all of [a-zA-Z0-9_.-], so it needs no quoting in
    // the script; the password reaches restic through a file in the step's
    // own /tmp, never through the script's text.
    script += fmt::format(R"( && {{ restic key list | grep -q " {0} " || {{ printf %s "${1}" > /tmp/{0} && )"
                          R"(restic key add --user {0} --host recipient --new-password-file /tmp/{0}; }}; }})",
                          keyUserName(rk.Name), var);
  }
  s.Argv = {"sh", "-c", script, "repo"};
  return s;
}

Result<std::vector<Step>> SnapshotSteps(const Plan& plan) {
  if (plan.Restic.RepoURL.empty()) return Fail(ErrNoArtifactStore);
  const Restic& r = plan.Restic;

  Step prepare{.Name = "prepare", .Image = r.image()};
  prepare.Argv = {"sh", "-c", R"(mkdir -p "$@" && chmod -R 0777 /work)", "prepare"};
  for (const StorePlan& sp : plan.Stores) {
    // The name becomes a directory of the work volume and a snapshot path.
    TAVRIN_TRY(checkStoreName(sp.Spec.Name));
    prepare.Argv.push_back("/work/" + sp.Spec.Name);
  }
  std::vector<Step> steps = {std::move(prepare)};

  // Every store is dumped, redis caches too: choosing stores is the caller's.
  for (const StorePlan& sp : plan.Stores) {
    TAVRIN_ASSIGN(std::vector<Step> dump, dumpSteps(sp));
    steps.insert(steps.end(), dump.begin(), dump.end());
  }
  steps.push_back(repoStep(r));

  TAVRIN_ASSIGN(const std::vector<std::string> args, backupArgs("/snap", plan.Tags));
  steps.push_back(r.CallStep("backup", args));
  return steps;
}

Result<std::vector<Step>> SyncFilesSteps(const std::vector<FileVolume>& volumes, const Plan& plan) {
  if (plan.Restic.RepoURL.empty()) return Fail(ErrNoArtifactStore);
  if (volumes.empty()) return Fail(ErrNoFileVolumes);
  const Restic& r = plan.Restic;

  TAVRIN_ASSIGN(auto claims, volumeClaims(volumes, "/files/"));
  TAVRIN_ASSIGN(const std::vector<std::string> args, backupArgs("/files", plan.Tags));
  Step backup = r.CallStep("backup", args);
  backup.Claims = std::move(claims);
  return std::vector<Step>{repoStep(r), std::move(backup)};
}

Result<std::vector<Step>> FilesRestoreSteps(const std::string& snapshotID, const std::vector<FileVolume>& volumes,
                                            const Plan& plan) {
  if (plan.Restic.RepoURL.empty()) return Fail(ErrNoArtifactStore);
  if (volumes.empty() || snapshotID.empty()) return Fail(ErrNoFileVolumes);
  TAVRIN_TRY(checkSnapshotID(snapshotID));  // not an option of restic

  TAVRIN_ASSIGN(auto claims, volumeClaims(volumes, "/out/files/"));
  Step restore = plan.Restic.CallStep("restore-files", {"restore", snapshotID, "--target", "/out"});
  restore.Claims = std::move(claims);
  return std::vector<Step>{std::move(restore)};
}

Result<verifiableSplit> splitVerifiable(const std::vector<StorePlan>& stores) {
  verifiableSplit out;
  for (const StorePlan& sp : stores) {
    if (isRedisCache(sp)) continue;
    // The drivers read the store's dump from snap/<store>.
    TAVRIN_TRY(checkStoreName(sp.Spec.Name));
    TAVRIN_ASSIGN(const Driver* d, DriverFor(sp.Spec.Engine));
    (d->AsVerifier() != nullptr ? out.verifiable : out.direct).push_back(sp);
  }
  return out;
}

Result<std::vector<Step>> HydrateSwapSteps(const std::string& snapshotID, const std::string& prefix, const Plan& plan) {
  if (plan.Restic.RepoURL.empty()) return Fail(ErrNoArtifactStore);
  if (snapshotID.empty()) return Fail("missing snapshotId");
  TAVRIN_TRY(checkSnapshotID(snapshotID));  // not an option of restic

  // The dump of store S lands in /work/snap/S. A plan limited to some
  // stores restores those alone: a physical base beside them would fill the
  // pod's work volume for nothing.
  std::vector<std::string> restore = {"restore", snapshotID, "--target", "/work"};
  for (const std::string& path : plan.Include) restore.insert(restore.end(), {"--include", path});
  std::vector<Step> steps = {plan.Restic.CallStep("restore", restore)};
  TAVRIN_ASSIGN(verifiableSplit split, splitVerifiable(plan.Stores));

  auto add = [&steps](std::string_view phase, const Commands& cmds, const StorePlan& sp) {
    std::vector<Step> more = storeSteps(phase, cmds, sp);
    steps.insert(steps.end(), more.begin(), more.end());
  };
  // Looked up again rather than carried: splitVerifiable found every one.
  auto verifierOf = [](const StorePlan& sp) -> Result<const Verifier*> {
    TAVRIN_ASSIGN(const Driver* d, DriverFor(sp.Spec.Engine));
    return d->AsVerifier();
  };

  for (const StorePlan& sp : split.verifiable) {
    TAVRIN_ASSIGN(const Verifier* v, verifierOf(sp));
    TAVRIN_ASSIGN(Commands cmds, v->RestoreStaging(sp.Target, snapDir(sp), prefix));
    add("stage", cmds, sp);
  }
  for (const StorePlan& sp : split.verifiable) {
    TAVRIN_ASSIGN(const Verifier* v, verifierOf(sp));
    TAVRIN_ASSIGN(Commands cmds, v->Assert(sp.Target, prefix, plan.Assertions));
    add("assert", cmds, sp);
  }
  for (const StorePlan& sp : split.verifiable) {
    TAVRIN_ASSIGN(const Driver* d, DriverFor(sp.Spec.Engine));
    if (d->AsSwapper() == nullptr) continue;
    TAVRIN_ASSIGN(Commands cmds, swapCommands(*d, prefix, sp));
    add("swap", cmds, sp);
  }
  for (const StorePlan& sp : split.direct) {
    TAVRIN_ASSIGN(const Driver* d, DriverFor(sp.Spec.Engine));
    TAVRIN_ASSIGN(Commands cmds, d->Restore(sp.Target, snapDir(sp)));
    add("restore", cmds, sp);
  }
  return steps;
}

Result<std::vector<Step>> VerifySteps(const std::string& snapshotID, const std::string& prefix, const Plan& plan) {
  // Built whole first: a store whose swap or restore cannot be built fails
  // the verify too, as the hydrate it rehearses would fail.
  TAVRIN_ASSIGN(std::vector<Step> all, HydrateSwapSteps(snapshotID, prefix, plan));
  std::vector<Step> kept;
  for (Step& s : all) {
    if (s.Name == "restore" || s.Name.starts_with("stage-") || s.Name.starts_with("assert-")) {
      kept.push_back(std::move(s));
    }
  }
  return kept;
}

Result<std::vector<Step>> TeardownSteps(const std::string& prefix, const Plan& plan) {
  std::vector<Step> steps;
  for (const StorePlan& sp : plan.Stores) {
    TAVRIN_ASSIGN(const Driver* d, DriverFor(sp.Spec.Engine));
    const Verifier* v = d->AsVerifier();
    if (v == nullptr) continue;
    TAVRIN_ASSIGN(Commands cmds, v->Teardown(sp.Target, prefix));
    std::vector<Step> more = storeSteps("teardown", cmds, sp);
    steps.insert(steps.end(), more.begin(), more.end());
  }
  return steps;
}

}  // namespace tavrin::backup
