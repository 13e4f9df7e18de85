/*
 * Grants a link user read-only access to MongoDB databases by running a single mongosh script, and
 * removes that user and its role again on revoke. Apply builds the grant script and appends a step
 * that drops a previous credential's user. The grant uses built-in read roles, or one custom
 * per-collection role when exclusions are given. Apply then runs the script through the toolbox
 * and returns connection exports, with the password kept apart in Secrets. Passwords reach the
 * script only through environment variables read with process.env; names written into the script
 * text are JSON-encoded by mustJSON.
 */
#include "internal/link/mongo.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/link/toolkit.h"

namespace tavrin::link {

namespace detail {

std::string mustJSON(const nlohmann::ordered_json& value) {
  // Dumped with no indentation, non-ASCII kept raw, and invalid UTF-8 replaced instead of
  // throwing, so encoding a name never fails.
  const std::string text = value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  // JSON allows the two line separators raw inside strings; the script
  // language ends a line at them in older dialects, so they are escaped.
  static constexpr std::string_view kLS = "\xE2\x80\xA8";
  static constexpr std::string_view kPS = "\xE2\x80\xA9";
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const std::string_view rest = std::string_view(text).substr(i);
    if (rest.starts_with(kLS) || rest.starts_with(kPS)) {
      out += rest.starts_with(kLS) ? "\\u2028" : "\\u2029";
      // Both separators are three bytes long, so this skip plus the loop's ++i moves past either
      // one.
      i += kLS.size() - 1;
      continue;
    }
    out += text[i];
  }
  return out;
}

namespace mongouser {

namespace {

constexpr int kDefaultPort = 27017;

// Signs in to admin from environment variables, so the administrator's password never appears in
// the script passed after --eval.
constexpr std::string_view kPrelude =
    "const admin = db.getSiblingDB('admin');\n"
    "admin.auth(process.env.TAVRIN_MONGO_ADMIN_USER, process.env.TAVRIN_MONGO_ADMIN_PASSWORD);\n";

nlohmann::ordered_json stringList(const std::vector<std::string>& items) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const std::string& s : items) list.push_back(s);
  return list;
}

std::string authDatabase(const Request& req) {
  const std::string auth = textOf(req.Params, "authDatabase");
  // An absent or empty authDatabase parameter gives "admin".
  return auth.empty() ? "admin" : auth;
}

}  // namespace

// revokeScript rebuilds this name in the script as 'tavrin_' + user, so the two must stay the
// same.
std::string mongoRoleName(const std::string& user) { return "tavrin_" + user; }

toolbox::Command mongosh(const std::string& script, const std::string& desc, const Request& req) {
  toolbox::Command cmd;
  // The whole script is one argv element after --eval, and the default port 27017 is also the one
  // Apply exports, so both point at the same server.
  cmd.Argv = {"mongosh", "--host", connectHost(req), "--port", portOr(req, kDefaultPort), "--quiet", "--eval", script};
  cmd.Env = {
      {"TAVRIN_MONGO_ADMIN_USER", req.Admin.Username},
      {"TAVRIN_MONGO_ADMIN_PASSWORD", req.Admin.Password},
      {"TAVRIN_MONGO_LINK_USER", req.Credential.Username},
      {"TAVRIN_MONGO_LINK_PASSWORD", req.Credential.Password},
  };
  cmd.Desc = desc;
  return cmd;
}

std::string grantScript(const std::vector<std::string>& databases, const std::vector<std::string>& exclusions,
                        const std::string& user) {
  std::string js(kPrelude);
  js += "const user = process.env.TAVRIN_MONGO_LINK_USER;\n";
  js += "const pwd = process.env.TAVRIN_MONGO_LINK_PASSWORD;\n";
  std::string roles;
  // Without exclusions each database gets the built-in read role: ["app","sales"] gives
  // [{"db":"app","role":"read"},{"db":"sales","role":"read"}]. With exclusions, one custom role in
  // admin replaces them.
  if (exclusions.empty()) {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const std::string& d : databases) list.push_back({{"db", d}, {"role", "read"}});
    roles = mustJSON(list);
  } else {
    js += customRoleScript(databases, exclusions, user);
    roles = fmt::format("[{{\"role\":{},\"db\":\"admin\"}}]", mustJSON(mongoRoleName(user)));
  }
  js += "const roles = " + roles + ";\n";
  // An existing user has its password and roles replaced, so a reapply rotates the password and
  // drops roles no longer listed.
  js +=
      "if (admin.getUser(user)) {\n"
      "  admin.updateUser(user, { pwd: pwd, roles: roles });\n"
      "} else {\n"
      "  admin.createUser({ user: user, pwd: pwd, roles: roles });\n"
      "}\n";
  return js;
}

std::string customRoleScript(const std::vector<std::string>& databases, const std::vector<std::string>& exclusions,
                             const std::string& user) {
  std::string js = "const roleName = " + mustJSON(mongoRoleName(user)) + ";\n";
  // Each pattern becomes an anchored regex with '.' literal and '*' matching anything, tested
  // against "db.collection": "app.audit*" excludes "app.audit_log" but not "app2.audit".
  js += "const excluded = " + mustJSON(stringList(exclusions)) + ".map(p =>\n";
  js += "  new RegExp('^' + p.replace(/[.]/g, '\\\\.').replace(/[*]/g, '.*') + '$'));\n";
  js += "const privileges = [];\n";
  js += "for (const name of " + mustJSON(stringList(databases)) + ") {\n";
  // Privileges cover only collections that exist when the script runs; a later Apply rebuilds the
  // list through updateRole.
  js +=
      "  const target = db.getSiblingDB(name);\n"
      "  for (const coll of target.getCollectionNames()) {\n"
      "    const full = name + '.' + coll;\n"
      "    if (excluded.some(r => r.test(full))) { continue; }\n"
      "    privileges.push({ resource: { db: name, collection: coll }, actions: ['find'] });\n"
      "  }\n"
      "}\n";
  js +=
      "if (admin.getRole(roleName)) {\n"
      "  admin.updateRole(roleName, { privileges: privileges, roles: [] });\n"
      "} else {\n"
      "  admin.createRole({ role: roleName, privileges: privileges, roles: [] });\n"
      "}\n";
  return js;
}

std::string retirePreviousScript(const Request& req) {
  // The previous user name is written JSON-encoded into the script, since the environment carries
  // only the current credentials.
  if (!previousCounts(req)) return {};
  return "const previous = " + mustJSON(req.PreviousCredential->Username) +
         ";\n"
         "if (admin.getUser(previous)) { admin.dropUser(previous); }\n";
}

std::string revokeScript() {
  return std::string(kPrelude) +
         "const user = process.env.TAVRIN_MONGO_LINK_USER;\n"
         "if (admin.getUser(user)) { admin.dropUser(user); }\n"
         "const roleName = 'tavrin_' + user;\n"
         "if (admin.getRole(roleName)) { admin.dropRole(roleName); }\n";
}

}  // namespace mongouser

}  // namespace detail

Result<ApplyResult> mongoReadOnlyUser::Apply(const Context& ctx, const Request& req) const {
  namespace mg = detail::mongouser;
  TAVRIN_ASSIGN(const std::vector<std::string> databases, detail::databasesToGrant(req, kName));
  const std::vector<std::string> exclusions = detail::stringsOf(req.Params, "excludeCollections");

  const std::string script =
      mg::grantScript(databases, exclusions, req.Credential.Username) + mg::retirePreviousScript(req);
  TAVRIN_TRY(req.Toolbox->Run(ctx, mg::mongosh(script, "grant read-only", req)));

  ApplyResult out;
  out.Exports = {
      {"host", detail::connectHost(req)},    {"port", detail::portOr(req, 27017)},  {"database", databases.front()},
      {"username", req.Credential.Username}, {"authSource", mg::authDatabase(req)},
  };
  out.Secrets = {{"password", req.Credential.Password}};
  return out;
}

Status mongoReadOnlyUser::Revoke(const Context& ctx, const Request& req) const {
  // Nothing can be dropped without a toolbox or a link user name, so this counts as success.
  if (!req.Toolbox || req.Credential.Username.empty()) return {};
  namespace mg = detail::mongouser;
  return req.Toolbox->Run(ctx, mg::mongosh(mg::revokeScript(), "drop link user", req));
}

}  // namespace tavrin::link
