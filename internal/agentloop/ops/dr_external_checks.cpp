/*
 * Builds the DR precheck results for stores whose database the customer runs. hostDbChecksOfPlan
 * returns nothing when no store is external, and a single failed credentials result when the plan
 * could not be built. Otherwise hostStoreChecks adds either one failed reachability result per
 * external store or three results: reachable, admin grants for the kind, and server version
 * against the client image's tag. The grants and version checks run in a tool container on the
 * store's network against a copy of the plan's target that holds the probed address. Every result
 * is built through hostCheck with an id that carries the store name.
 */
#include "internal/agentloop/ops/dr_external_checks.h"

#include <fmt/format.h>

#include "internal/agentloop/ops/mysql_grants.h"
#include "internal/base/strings.h"

namespace tavrin::ops {

namespace {

// Shared remediation for a failed sign-in and for a version that could not be read, since both
// usually mean the admin credential is wrong.
constexpr std::string_view kCheckAdminCredential = "Check the provider's admin credential";
constexpr std::string_view kUpgradeServer =
    "Upgrade the database server to at least the version the app's bundle ships";

// The store name in ids and names keeps the results of several external stores apart.
std::string grantsID(const std::string& store) { return "dr-host-db-grants-" + store; }
std::string grantsName(const std::string& store) { return "Database admin grants (" + store + ")"; }
std::string versionID(const std::string& store) { return "dr-host-db-version-" + store; }
std::string versionName(const std::string& store) { return "Database server version (" + store + ")"; }

// The roles a MongoDB admin signs in with, joined by ",".
constexpr std::string_view kMongoRolesScript =
    "const d = db.getSiblingDB(process.env.TAVRIN_AUTH_DB); "
    "d.auth(process.env.TAVRIN_ADMIN_USER, process.env.TAVRIN_ADMIN_PASS); "
    "print(d.runCommand({connectionStatus: 1}).authInfo.authenticatedUserRoles.map(r => r.role).join(','))";

// Any error from a grants query is reported as a failed sign-in, whatever its cause.
checks::CheckResult signInFailed(const std::string& store, const Error& err) {
  return hostCheck(grantsID(store), grantsName(store), checks::kFailed,
                   "Could not sign in as the admin account: " + err.Text(), std::string(kCheckAdminCredential));
}

checks::CheckResult mysqlGrantsCheck(const Context& ctx, const toolbox::Toolbox& tb,
                                     const transport::DrStoreTarget& target, const backup::Target& resolved) {
  auto out = tb.Output(ctx, mysqlCommand("SHOW GRANTS", "admin grants", resolved)).AsResult();
  if (!out) return signInFailed(target.Name, out.error());
  // Each line of SHOW GRANTS goes to mysqlGrantsMissing with the store's databases; an empty list
  // back means success.
  const std::vector<std::string> missing = mysqlGrantsMissing(Split(*out, "\n"), target.Databases);
  if (!missing.empty()) {
    return hostCheck(grantsID(target.Name), grantsName(target.Name), checks::kFailed,
                     "The admin account lacks " + Join(missing, ", "),
                     "GRANT CREATE, DROP, ALTER ON <db>.* TO <admin> WITH GRANT OPTION; GRANT CREATE USER ON *.* TO "
                     "<admin>;");
  }
  return hostCheck(grantsID(target.Name), grantsName(target.Name), checks::kSuccess,
                   "The admin account has CREATE, DROP, ALTER and GRANT OPTION on the app databases, and CREATE USER",
                   "");
}

checks::CheckResult pgGrantsCheck(const Context& ctx, const toolbox::Toolbox& tb,
                                  const transport::DrStoreTarget& target, const backup::Target& resolved) {
  // The query returns one row of four booleans, which psql -tA prints as, for example, "f|t|t|t".
  auto out = tb.Output(ctx, pgCommand("SELECT rolsuper, rolcreatedb, rolcreaterole, pg_has_role(current_user, "
                                      "'pg_signal_backend', 'MEMBER') FROM pg_roles WHERE rolname = current_user",
                                      "admin grants", resolved))
                 .AsResult();
  if (!out) return signInFailed(target.Name, out.error());
  const std::string answer = TrimSpaceCopy(*out);
  const std::vector<std::string> f = Split(answer, "|");
  // A different number of fields, for example when no row came back, fails with the raw answer
  // shown.
  if (f.size() != 4) {
    return hostCheck(grantsID(target.Name), grantsName(target.Name), checks::kFailed,
                     "Unexpected answer reading the admin's attributes: " + answer, "");
  }
  // A superuser passes without the other three columns being looked at.
  if (f[0] == "t") {
    return hostCheck(grantsID(target.Name), grantsName(target.Name), checks::kSuccess,
                     "The admin account is a superuser", "");
  }
  std::vector<std::string> missing;
  // For example, "f|t|f|t" reports that CREATEROLE is missing.
  if (f[1] != "t") missing.emplace_back("CREATEDB");
  if (f[2] != "t") missing.emplace_back("CREATEROLE");
  if (f[3] != "t") missing.emplace_back("pg_signal_backend");
  if (!missing.empty()) {
    return hostCheck(grantsID(target.Name), grantsName(target.Name), checks::kFailed,
                     "The admin account lacks " + Join(missing, ", "),
                     "ALTER ROLE <admin> CREATEDB CREATEROLE; GRANT pg_signal_backend TO <admin>;");
  }
  return hostCheck(grantsID(target.Name), grantsName(target.Name), checks::kSuccess,
                   "The admin account has CREATEDB, CREATEROLE and pg_signal_backend", "");
}

checks::CheckResult mongoGrantsCheck(const Context& ctx, const toolbox::Toolbox& tb,
                                     const transport::DrStoreTarget& target, const backup::Target& resolved) {
  toolbox::Command cmd{.Argv = {"mongosh", "--host", resolved.Host, "--port", std::to_string(resolved.Port), "--quiet",
                                "--eval", std::string(kMongoRolesScript)},
                       .Env = {{"TAVRIN_AUTH_DB", resolved.AuthDatabase.empty() ? "admin" : resolved.AuthDatabase},
                               {"TAVRIN_ADMIN_USER", resolved.User},
                               {"TAVRIN_ADMIN_PASS", resolved.Password}},
                       .Desc = "admin roles"};
  auto out = tb.Output(ctx, cmd).AsResult();
  if (!out) return signInFailed(target.Name, out.error());
  const std::string roles = TrimSpaceCopy(*out);
  // Roles are matched by exact name; "readWrite,restore" passes on "restore". Any other set,
  // including an empty one, gives a warning, not a failure.
  for (const std::string& role : Split(roles, ",")) {
    if (role == "root" || role == "restore") {
      return hostCheck(grantsID(target.Name), grantsName(target.Name), checks::kSuccess,
                       "The admin account can restore (" + roles + ")", "");
    }
  }
  return hostCheck(grantsID(target.Name), grantsName(target.Name), checks::kWarn,
                   "The admin account's roles (" + roles + ") may not be enough to restore",
                   "Give the admin account the root or restore role");
}

checks::CheckResult unrecognised(const std::string& store, const std::string& version) {
  return hostCheck(versionID(store), versionName(store), checks::kWarn, "Unrecognised server version " + version, "");
}

checks::CheckResult olderThanBackups(const std::string& store, const std::string& server, const std::string& tag) {
  return hostCheck(versionID(store), versionName(store), checks::kFailed,
                   fmt::format("This server runs {}, older than the {} the backups come from", server, tag),
                   std::string(kUpgradeServer));
}

}  // namespace

checks::CheckResult hostCheck(std::string id, std::string name, std::string_view status, std::string message,
                              std::string remediation) {
  // Every host check passes an empty third argument to NewResult.
  return checks::NewResult(std::move(id), std::move(name), "", status, std::move(message), std::move(remediation));
}

std::vector<checks::CheckResult> hostDbChecksOfPlan(const Context& ctx, const dockercli::Func& docker,
                                                    const transport::DrParams& params,
                                                    const Result<backup::Plan>& plan) {
  std::vector<checks::CheckResult> out;
  bool anyExternal = false;
  // With no external store the list is empty, even when the plan itself failed.
  for (const auto& t : params.Stores) anyExternal = anyExternal || isExternal(t);
  if (!anyExternal) return out;
  // A failed plan is reported once for all external stores, not per store.
  if (!plan) {
    out.push_back(hostCheck("dr-host-db-credentials", "Database admin credentials", checks::kFailed,
                            plan.error().Text(),
                            "Re-save the database provider's admin credential so it is sealed to this agent"));
    return out;
  }
  // Same pairing by position as resolveExternalStores; a store without a plan entry gets no
  // checks.
  for (size_t i = 0; i < params.Stores.size() && i < plan->Stores.size(); ++i) {
    if (!isExternal(params.Stores[i])) continue;
    for (auto& c : hostStoreChecks(ctx, docker, params.Stores[i], plan->Stores[i])) out.push_back(std::move(c));
  }
  return out;
}

std::vector<checks::CheckResult> hostStoreChecks(const Context& ctx, const dockercli::Func& docker,
                                                 const transport::DrStoreTarget& target,
                                                 const backup::StorePlan& entry) {
  const std::string kind = externalKind(target);
  const std::string id = "dr-host-db-reachable-" + target.Name;
  const std::string name = "Database server reachable (" + target.Name + ")";
  // probe true: even a host given on the target is tried before it is reported as reachable.
  auto address = hostEndpoint(ctx, docker, entry.Image, true, target);
  if (!address) {
    // When the store cannot be reached only this result is returned; the grants and version checks
    // are skipped.
    return {hostCheck(id, name, checks::kFailed, address.error().Text(),
                      "Make the database listen on an address containers can reach, or register that address on the "
                      "provider")};
  }
  // A copy of the plan's target: the plan itself is not changed by the checks.
  backup::Target resolved = entry.Target;
  resolved.Host = *address;
  resolved.Port = externalPort(target);
  const toolbox::Toolbox tb = hostToolbox(docker, entry.Image, target.Network);
  // The elements of a braced list run in order, so the grants query runs before the version query.
  return {hostCheck(id, name, checks::kSuccess, fmt::format("Reachable at {}:{}", *address, resolved.Port), ""),
          grantsCheck(ctx, tb, kind, target, resolved), versionCheck(ctx, tb, kind, entry.Image, target, resolved)};
}

checks::CheckResult grantsCheck(const Context& ctx, const toolbox::Toolbox& tb, const std::string& kind,
                                const transport::DrStoreTarget& target, const backup::Target& resolved) {
  // Any kind other than MySQL and PostgreSQL, including an empty one, goes to the MongoDB check.
  if (kind == "database/mysql") return mysqlGrantsCheck(ctx, tb, target, resolved);
  if (kind == "database/postgres") return pgGrantsCheck(ctx, tb, target, resolved);
  return mongoGrantsCheck(ctx, tb, target, resolved);
}

checks::CheckResult versionCheck(const Context& ctx, const toolbox::Toolbox& tb, const std::string& kind,
                                 const std::string& clientImage, const transport::DrStoreTarget& target,
                                 const backup::Target& resolved) {
  const std::string& store = target.Name;
  auto version = serverVersion(ctx, tb, kind, resolved);
  if (!version) {
    return hostCheck(versionID(store), versionName(store), checks::kFailed,
                     "Could not read the server version: " + version.error().Text(),
                     std::string(kCheckAdminCredential));
  }
  const imageName img = splitImage(clientImage);
  // A tag without numbers gives 0.0, so no server counts as older than the backups.
  const versionNumbers imageVersion = versionParts(img.tag).value_or(versionNumbers{});
  const std::string chosen = hostImage(kind, clientImage, *version);
  // The suffix is added to the success messages and says when hostImage would switch restores to
  // another client image.
  const std::string suffix = chosen != clientImage ? "; DR restores will use the " + chosen + " client" : "";

  if (kind == "database/mysql") {
    auto server = versionParts(*version);
    if (!server) return unrecognised(store, *version);
    const std::string flavour = mysqlFlavour(*version);
    // A flavour mismatch warns before any version comparison; for example, image mysql:8.0 with a
    // MariaDB server.
    if (flavour != img.name) {
      return hostCheck(versionID(store), versionName(store), checks::kWarn,
                       fmt::format("The backups come from {} {} but this server is {} {}.{}; a dump may not load "
                                   "across flavours",
                                   img.name, img.tag, flavour, server->major, server->minor),
                       "Use a " + img.name + " server for disaster recovery");
    }
    // Compares major, then minor: server 8.0 against tag 8.4 fails.
    if (*server < imageVersion) {
      return olderThanBackups(store, fmt::format("{} {}.{}", flavour, server->major, server->minor), img.tag);
    }
    return hostCheck(versionID(store), versionName(store), checks::kSuccess,
                     fmt::format("{} {}.{}{}", flavour, server->major, server->minor, suffix), "");
  }
  if (kind == "database/mongodb") {
    auto server = versionParts(*version);
    if (!server) return unrecognised(store, *version);
    // Majors alone: a 6.x server against tag "7" fails, while 7.0 against "7.2" passes.
    if (server->major < imageVersion.major) {
      return olderThanBackups(store, fmt::format("MongoDB {}", server->major), img.tag);
    }
    return hostCheck(versionID(store), versionName(store), checks::kSuccess,
                     fmt::format("MongoDB {}{}", *version, suffix), "");
  }
  // Every remaining kind is treated as PostgreSQL.
  auto server = pgServerMajor(*version);
  if (!server) return unrecognised(store, *version);
  // Server 150004 against tag "16-alpine" fails; server 16 against tag "16.2" compares equal and
  // passes.
  if (comparePg(*server, imageVersion) < 0) {
    return olderThanBackups(store, "PostgreSQL " + server->Text(), img.tag);
  }
  return hostCheck(versionID(store), versionName(store), checks::kSuccess, "PostgreSQL " + server->Text() + suffix, "");
}

}  // namespace tavrin::ops
