// The plan of a DR operation: its DR parameters turned into the backup
// toolkit's plan, the operation's work directory, the windows of a prune,
// and what every type that works on a plan does before its runner.
#include "internal/agentloop/ops/dr_plan.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "internal/agentloop/ops/dr.h"
#include "internal/agentloop/ops/dr_external.h"
#include "internal/base/files.h"
#include "internal/base/strings.h"
#include "internal/sealedbox/sealedbox.h"
#include "internal/toolbox/toolbox.h"

namespace tavrin::ops {

namespace {

using std::chrono::hours;

// A credential whose key starts with this prefix and has a name after it becomes a restic
// recipient key under that name. For example, "repo.recipient.ops" becomes the recipient "ops". A
// key that is exactly the prefix has no name and is skipped.
constexpr std::string_view kRecipientPrefix = "repo.recipient.";
// A store whose Net equals this value gets a target marked HostManaged. It gets a default client
// image when it names none, and its tools run on the compose network. prepareDrPlan resolves such
// stores for every type but SYNC_FILES.
constexpr std::string_view kExternalNet = "external";
// In the work directory: the repository of an operation that names none.
constexpr std::string_view kLocalRepoDir = "repo";

// The kind of a store's client tools: its own, else the one of its engine.
std::string storeKind(const transport::DrStoreTarget& s) {
  // A store's own Kind wins even over a known engine. In the test, the postgres store "ext" with
  // Kind "database/mysql" gets the mysql client image.
  if (!s.Kind.empty()) return s.Kind;
  if (s.Engine == "postgres") return "database/postgres";
  if (s.Engine == "mysql") return "database/mysql";
  if (s.Engine == "mongo") return "database/mongodb";
  // Any other engine, such as redis or minio, has no kind. An external store of that engine then
  // keeps an empty image.
  return "";
}

// A credential wins over the store's own value whenever its key is there,
// also with an empty value.
std::string credOr(const std::map<std::string, std::string>& creds, const std::string& key, const std::string& own) {
  // The lookup uses find, so a key that is absent falls back to the store's value. A key that is
  // present wins even when its value is empty: {"db.user", ""} gives the user "".
  auto it = creds.find(key);
  return it == creds.end() ? own : it->second;
}

// Copies a store's DR target into the toolkit's store plan. The credentials "<name>.user" and
// "<name>.password" override the store's own account.
backup::StorePlan storePlan(const transport::DrStoreTarget& s, const std::map<std::string, std::string>& creds) {
  backup::StorePlan sp;
  sp.Spec.Name = s.Name;
  sp.Spec.Engine = s.Engine;
  sp.Spec.RedisRole = s.RedisRole;
  const bool external = s.Net == kExternalNet;
  sp.Target = backup::Target{.Host = s.Host,
                             .Port = s.Port,
                             .User = credOr(creds, s.Name + ".user", s.User),
                             .Password = credOr(creds, s.Name + ".password", s.Password),
                             .Databases = s.Databases,
                             .Bucket = s.Bucket,
                             .DatabasePattern = s.DatabasePattern,
                             .BucketPattern = s.BucketPattern,
                             .Endpoint = s.Endpoint,
                             .HostManaged = external,
                             .OwnerRole = s.OwnerRole,
                             .AuthDatabase = s.AuthDatabase};
  sp.Image = s.Image;
  // Only an external store without an image gets the default image of its kind. A compose or host
  // store keeps whatever image it named, including none.
  if (external && sp.Image.empty()) sp.Image = toolbox::DefaultToolboxImage(storeKind(s));
  // "compose" and external stores run on the compose network. Every other Net value, including an
  // empty one, runs on the host network.
  sp.Net = std::string(s.Net == "compose" || external ? toolbox::kNetCompose : toolbox::kNetHost);
  sp.Network = s.Network;
  return sp;
}

Result<std::map<std::string, std::string>> openCreds(const transport::DrParams& params,
                                                     const identity::Identity* ident) {
  // With nothing sealed, no identity is needed and the credential map is empty.
  if (params.SealedCreds.empty()) return std::map<std::string, std::string>{};
  // Sealed credentials need the identity's encryption key. Both a null identity and an empty key
  // fail before any unsealing is tried.
  if (ident == nullptr || ident->EncryptionKey.empty()) {
    return Fail("dr: sealed credentials present but the agent has no encryption key");
  }
  auto creds = sealedbox::Unseal(params.SealedCreds, ident->EncryptionKey);
  // The failure is wrapped with a fixed prefix. The test checks that the sealed secret never shows
  // up in the text.
  if (!creds) return FailWrap(creds.error(), "dr: unseal credentials");
  return creds;
}

// The work directory below the state root.
std::string drWorkRel(std::string_view opId) { return fs::Join({"dr", "ops", opFileName(opId)}); }

}  // namespace

std::string drWorkDir(const std::string& stateRoot, std::string_view opId) {
  return fs::Join(stateRoot, drWorkRel(opId));
}

void dropWorkDir(const Context& ctx, const MaintenanceDeps& d, const std::string& opId, bool recorded) {
  // Without DR control there is no state root, so nothing is removed.
  if (!d.drControl) return;
  const std::string root = d.drControl->StateRoot();
  // The dumps, restored copies and key files go; a local repository holds
  // the snapshots themselves.
  std::vector<std::string> keep = {std::string(kLocalRepoDir)};
  // Until the outcome is recorded, the start record stays, along with the local repository.
  if (!recorded) keep.emplace_back(kDrStartedRecord);
  // A work directory that never existed is not an error. Any other failure is only logged, and the
  // operation's outcome stands.
  if (Status st = fs::RemoveAllInside(root, drWorkRel(opId), keep); !st && !Is(st.error(), ErrNotExist)) {
    d.log.WarnCtx(ctx, "DR work directory not removed", {{"path", drWorkDir(root, opId)}, {"error", st.error()}});
  }
}

Status checkDrName(std::string_view what, std::string_view value) {
  // The empty check comes first, so the short-circuit keeps front() off an empty value. The
  // three-character view puts a NUL byte in the set beside "/" and ",". "a..b" fails on the ".."
  // search, and "-rf" fails on the leading dash.
  const bool bad = value.empty() || value == "." || value.find("..") != std::string_view::npos ||
                   value.front() == '-' || value.find_first_of(std::string_view("/,\0", 3)) != std::string_view::npos;
  if (bad) return Fail(fmt::format("{} {} is not a safe name", what, Quote(value)));
  return {};
}

std::vector<backup::RecipientKey> recipientsFromCreds(const std::map<std::string, std::string>& creds) {
  std::vector<backup::RecipientKey> out;
  for (const auto& [key, value] : creds) {
    // The size check skips a nameless "repo.recipient." key. "repo.recipients" does not start with
    // the dotted prefix. Map order makes the recipients sorted by name.
    if (key.size() > kRecipientPrefix.size() && key.starts_with(kRecipientPrefix)) {
      out.push_back({.Name = key.substr(kRecipientPrefix.size()), .Password = value});
    }
  }
  return out;
}

Result<backup::Plan> planFromDrParams(const transport::DrParams& params, const std::string& workDir,
                                      const identity::Identity* ident) {
  // Each becomes a tag, a directory of the host and a path of a snapshot.
  if (auto st = checkDrName("pairing id", params.PairingID); !st) return FailWrap(st.error(), "dr");
  for (const auto& s : params.Stores) {
    if (auto st = checkDrName("store name", s.Name); !st) return FailWrap(st.error(), "dr");
  }
  TAVRIN_ASSIGN(const auto creds, openCreds(params, ident));

  backup::Plan plan;
  // Store plans keep the order of the parameters' stores.
  for (const auto& s : params.Stores) plan.Stores.push_back(storePlan(s, creds));
  plan.Restic.Password = params.Repo.Password;
  // A repository URL selects a remote backend with its environment. Without a URL the repository
  // is "repo" under the work directory, and Repo.Env is dropped.
  if (!params.Repo.URL.empty()) {
    plan.Restic.RepoURL = params.Repo.URL;
    plan.Restic.BackendEnv = params.Repo.Env;
  } else {
    plan.Restic.RepoDir = fs::Join(workDir, kLocalRepoDir);
  }
  plan.Restic.Recipients = recipientsFromCreds(creds);
  // The key directory is set only when there is at least one recipient.
  if (!plan.Restic.Recipients.empty()) plan.Restic.KeyDir = fs::Join(workDir, "keys");
  for (const auto& a : params.Assertions) {
    plan.Assertions.push_back({.Kind = a.Kind,
                               .Engine = a.Engine,
                               .Database = a.Database,
                               .Query = a.Query,
                               // The platform leaves a minimum of 0 out.
                               .Min = a.Min != 0 ? std::optional<std::int64_t>(a.Min) : std::nullopt});
  }
  // For example, pairing "p-1" and epoch 4 give the tags "pairing-p-1" and "epoch-4".
  plan.Tags = {"pairing-" + params.PairingID, fmt::format("epoch-{}", params.Epoch)};
  return plan;
}

backup::Retention retentionFrom(const transport::DrParams& params) {
  // An absent retention becomes a default one. Each window below falls back to its default
  // whenever its count is below 1.
  const transport::DrRetention r = params.Retention.value_or(transport::DrRetention{});
  return backup::Retention{
      .KeepAll = r.KeepAllHours >= 1 ? SaturatedHours(r.KeepAllHours) : Duration(hours(48)),
      .KeepDaily = r.KeepDailyDays >= 1 ? SaturatedDays(r.KeepDailyDays) : Duration(hours(24 * 30)),
      .LockFloor = SaturatedDays(std::max<int64_t>(params.Repo.ObjectLockDays, 0)),
      .ObjectLock = params.Repo.ObjectLock,
      .WalKeep = r.WalKeepDays >= 1 ? SaturatedDays(r.WalKeepDays) : Duration(hours(24 * 7)),
  };
}

std::string stagingPrefix(std::string_view kind, const transport::DrParams& params, std::string_view opId) {
  // For example, kind "h", epoch 4 and op "op-1" give "h4_" followed by the sanitized op id.
  return fmt::format("{}{}_{}", kind, params.Epoch, sanitizeOpId(opId));
}

std::string dumpTargetReason(const transport::DrParams& params, const backup::Plan& plan) {
  constexpr std::string_view kDumpsStop = "a dump restores only to the moment it was taken";
  // Without a stream store, the reason is that no logs are shipped. With one, the reason is that
  // the named snapshot is a dump.
  if (!hasStreams(plan)) return fmt::format("no store of the plan ships its logs, and {}", kDumpsStop);
  return fmt::format("snapshot {} is a dump, not a physical base, and {}", params.SnapshotID, kDumpsStop);
}

transport::DrArtifactReport dumpArtifact(const transport::DrParams& params, std::string_view kind,
                                         std::string_view dataClass, std::string objectKey,
                                         const transport::PendingMaintenance& op) {
  // Only the pairing, source installation, epoch and the given kind, class and key are filled in.
  transport::DrArtifactReport r;
  r.PairingID = params.PairingID;
  r.SourceInstallationID = op.InstallationID;
  r.Epoch = params.Epoch;
  r.Kind = std::string(kind);
  r.DataClass = std::string(dataClass);
  r.ObjectKey = std::move(objectKey);
  return r;
}

std::expected<drPlanned, maintenanceMarker> prepareDrPlan(const Context& ctx, const DrEnv& env,
                                                          const revision::Revision* current,
                                                          const transport::PendingMaintenance& op) {
  // An operation without DR parameters fails at once, as its outcome.
  if (!op.Params.Dr) return std::unexpected(drFailed(op, "DR op missing dr params"));
  drPlanned p;
  p.params = *op.Params.Dr;
  p.stateRoot = env.engine->StateRoot();
  p.workDir = drWorkDir(p.stateRoot, op.OpId);
  // The identity may be null. planFromDrParams then succeeds only when nothing is sealed.
  auto plan = planFromDrParams(p.params, p.workDir, env.ident.get());
  if (!plan) return std::unexpected(drFailed(op, plan.error().Text()));
  p.plan = std::move(*plan);
  // Resolution runs only when at least one store is external.
  const bool external = std::ranges::any_of(p.params.Stores, [](const auto& s) { return s.Net == kExternalNet; });
  // A file sync skips resolving outside stores. Every other type with an external store must
  // resolve them or fail, with its lowercased type as the prefix.
  if (op.Type != "SYNC_FILES" && external) {
    if (auto st = resolveExternalStores(ctx, env.docker, p.plan, p.params); !st) {
      return std::unexpected(drFailed(op, AsciiLower(op.Type) + ": " + st.error().Text()));
    }
  }
  // Streams are set only here, after the plan is built. planFromDrParams itself always leaves them
  // unset.
  p.plan.Streams = streamsFor(env, current);
  return p;
}

}  // namespace tavrin::ops
