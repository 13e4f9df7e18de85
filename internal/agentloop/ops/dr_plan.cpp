// The plan of a DR operation: its DR parameters turned into the backup
// toolkit's plan, the operation's work directory, the windows of a prune, its
// file volumes, and what every type that works on a plan does before its
// runner.
#include "internal/agentloop/ops/dr_plan.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "internal/agentloop/ops/dr.h"
#include "internal/agentloop/ops/dr_routes.h"
#include "internal/base/files.h"
#include "internal/base/strings.h"
#include "internal/sealedbox/sealedbox.h"
#include "internal/toolbox/toolbox.h"

namespace tavrin::ops {

namespace {

using std::chrono::hours;

constexpr std::string_view kRecipientPrefix = "repo.recipient.";
constexpr std::string_view kExternalNet = "external";

// The kind of a store's client tools: its own, else the one of its engine.
std::string storeKind(const transport::DrStoreTarget& s) {
  if (!s.Kind.empty()) return s.Kind;
  if (s.Engine == "postgres") return "database/postgres";
  if (s.Engine == "mysql") return "database/mysql";
  if (s.Engine == "mongo") return "database/mongodb";
  return "";
}

// A credential wins over the store's own value whenever its key is there,
// also with an empty value.
std::string credOr(const std::map<std::string, std::string>& creds, const std::string& key, const std::string& own) {
  auto it = creds.find(key);
  return it == creds.end() ? own : it->second;
}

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
  if (external && sp.Image.empty()) sp.Image = toolbox::DefaultToolboxImage(storeKind(s));
  sp.Net = std::string(s.Net == "compose" || external ? toolbox::kNetCompose : toolbox::kNetHost);
  sp.Network = s.Network;
  return sp;
}

Result<std::map<std::string, std::string>> openCreds(const transport::DrParams& params,
                                                     const identity::Identity* ident) {
  if (params.SealedCreds.empty()) return std::map<std::string, std::string>{};
  if (ident == nullptr || ident->EncryptionKey.empty()) {
    return Fail("dr: sealed credentials present but the agent has no encryption key");
  }
  auto creds = sealedbox::Unseal(params.SealedCreds, ident->EncryptionKey);
  if (!creds) return FailWrap(creds.error(), "dr: unseal credentials");
  return creds;
}

// The host paths that the containers of a compose project bind.
Result<std::set<std::string>> projectBinds(const Context& ctx, const DrEnv& env, const std::string& project) {
  const dockercli::Runner docker(dockercli::Options{.Exec = env.docker});
  TAVRIN_ASSIGN(const std::string ids, docker.Run(ctx, {.Args = {"ps", "-a", "-q", "--no-trunc", "--filter",
                                                                 "label=com.docker.compose.project=" + project}}));
  std::set<std::string> binds;
  const std::vector<std::string> containers = Fields(ids);
  if (containers.empty()) return binds;
  std::vector<std::string> args = {"inspect", "--type", "container", "--format",
                                   R"({{range .Mounts}}{{if eq .Type "bind"}}{{println .Source}}{{end}}{{end}})"};
  args.insert(args.end(), containers.begin(), containers.end());
  TAVRIN_ASSIGN(const std::string out, docker.Run(ctx, {.Args = std::move(args)}));
  for (const auto& line : Split(out, "\n")) {
    if (!TrimSpace(line).empty()) binds.insert(std::string(TrimSpace(line)));
  }
  return binds;
}

}  // namespace

std::string drWorkDir(const std::string& stateRoot, std::string_view opId) {
  return fs::Join({stateRoot, "dr", "ops", opFileName(opId)});
}

void dropStartRecord(const Context& ctx, const MaintenanceDeps& d, const std::string& opId) {
  if (!d.drControl) return;
  const std::string record = fs::Join(drWorkDir(d.drControl->StateRoot(), opId), kDrStartedRecord);
  if (Status st = fs::Remove(record); !st && !Is(st.error(), ErrNotExist)) {
    d.log.WarnCtx(ctx, "DR start record not removed", {{"path", record}, {"error", st.error()}});
  }
}

Status checkDrName(std::string_view what, std::string_view value) {
  const bool bad = value.empty() || value == "." || value.find("..") != std::string_view::npos ||
                   value.front() == '-' || value.find_first_of(std::string_view("/,\0", 3)) != std::string_view::npos;
  if (bad) return Fail(fmt::format("{} {} is not a safe name", what, Quote(value)));
  return {};
}

std::vector<backup::RecipientKey> recipientsFromCreds(const std::map<std::string, std::string>& creds) {
  std::vector<backup::RecipientKey> out;
  for (const auto& [key, value] : creds) {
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
  for (const auto& s : params.Stores) plan.Stores.push_back(storePlan(s, creds));
  plan.Restic.Password = params.Repo.Password;
  if (!params.Repo.URL.empty()) {
    plan.Restic.RepoURL = params.Repo.URL;
    plan.Restic.BackendEnv = params.Repo.Env;
  } else {
    plan.Restic.RepoDir = fs::Join(workDir, "repo");
  }
  plan.Restic.Recipients = recipientsFromCreds(creds);
  if (!plan.Restic.Recipients.empty()) plan.Restic.KeyDir = fs::Join(workDir, "keys");
  for (const auto& a : params.Assertions) {
    plan.Assertions.push_back({.Kind = a.Kind,
                               .Engine = a.Engine,
                               .Database = a.Database,
                               .Query = a.Query,
                               // The platform leaves a minimum of 0 out.
                               .Min = a.Min != 0 ? std::optional<std::int64_t>(a.Min) : std::nullopt});
  }
  plan.Tags = {"pairing-" + params.PairingID, fmt::format("epoch-{}", params.Epoch)};
  return plan;
}

backup::Retention retentionFrom(const transport::DrParams& params) {
  const transport::DrRetention r = params.Retention.value_or(transport::DrRetention{});
  return backup::Retention{
      .KeepAll = r.KeepAllHours >= 1 ? SaturatedHours(r.KeepAllHours) : Duration(hours(48)),
      .KeepDaily = r.KeepDailyDays >= 1 ? SaturatedDays(r.KeepDailyDays) : Duration(hours(24 * 30)),
      .LockFloor = SaturatedDays(std::max<int64_t>(params.Repo.ObjectLockDays, 0)),
      .ObjectLock = params.Repo.ObjectLock,
      .WalKeep = r.WalKeepDays >= 1 ? SaturatedDays(r.WalKeepDays) : Duration(hours(24 * 7)),
  };
}

std::vector<backup::FileVolume> dockerVolumes(const std::string& installationId,
                                              const std::vector<std::string>& files) {
  std::vector<backup::FileVolume> out;
  const std::string project = engine::ComposeProject(installationId);
  for (const auto& f : files) {
    if (!f.empty() && f.front() == '/') {
      out.push_back({.Label = f, .Source = f});
    } else {
      out.push_back({.Label = f, .Source = project + "_" + f, .Project = project});
    }
  }
  return out;
}

Result<std::vector<backup::FileVolume>> fileVolumesFor(const Context& ctx, const DrEnv& env,
                                                       const transport::PendingMaintenance& op) {
  const std::vector<std::string>& files = op.Params.Dr->Files;
  std::optional<std::set<std::string>> binds;
  for (const auto& f : files) {
    if (f.empty() || f.front() != '/') {
      TAVRIN_TRY(checkDrName("file volume", f));
      continue;
    }
    // A snapshot restored over a host path runs as root: only the paths the
    // installation itself binds may be named, exactly as docker reports them
    // (so no other spelling of a path leads elsewhere).
    if (!binds) {
      auto found = projectBinds(ctx, env, engine::ComposeProject(op.InstallationID));
      if (!found) return FailWrap(found.error(), "read the host paths of the installation's compose project");
      binds = std::move(*found);
    }
    if (!binds->contains(f)) {
      return Fail(
          fmt::format("file volume {} is not a host path that the installation's compose project binds", Quote(f)));
    }
  }
  return dockerVolumes(op.InstallationID, files);
}

std::string stagingPrefix(std::string_view kind, const transport::DrParams& params, std::string_view opId) {
  return fmt::format("{}{}_{}", kind, params.Epoch, sanitizeOpId(opId));
}

transport::DrArtifactReport dumpArtifact(const transport::DrParams& params, std::string_view kind,
                                         std::string_view dataClass, std::string objectKey,
                                         const transport::PendingMaintenance& op) {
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
  if (!op.Params.Dr) return std::unexpected(drFailed(op, "DR op missing dr params"));
  drPlanned p;
  p.params = *op.Params.Dr;
  p.stateRoot = env.engine->StateRoot();
  p.workDir = drWorkDir(p.stateRoot, op.OpId);
  auto plan = planFromDrParams(p.params, p.workDir, env.ident.get());
  if (!plan) return std::unexpected(drFailed(op, plan.error().Text()));
  p.plan = std::move(*plan);
  const bool external = std::ranges::any_of(p.params.Stores, [](const auto& s) { return s.Net == kExternalNet; });
  if (op.Type != "SYNC_FILES" && external) {
    if (auto st = resolveExternalStores(ctx, env, p.plan, p.params); !st) {
      return std::unexpected(drFailed(op, AsciiLower(op.Type) + ": " + st.error().Text()));
    }
  }
  p.plan.Streams = streamsFor(env, current);
  return p;
}

std::shared_ptr<const DrKind> planDrKind(drPlanRunFunc run) {
  return drKindOf([run = std::move(run)](const Context& ctx, const DrEnv& env, const revision::Revision* current,
                                         const transport::PendingMaintenance& op) {
    auto prepared = prepareDrPlan(ctx, env, current, op);
    if (!prepared) return prepared.error();
    return run(ctx, env, *prepared, op);
  });
}

}  // namespace tavrin::ops
