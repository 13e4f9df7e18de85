/*
 * Connects a link to a Metabase service: it gets a session by login, or by completing first-run
 * setup, then finds the link's data source and creates or updates it from the provider's exported
 * host, port, user, password and database name. Apply goes session, then findDatabase, then POST
 * or PUT. Revoke goes session, then findOwnDatabase, then DELETE. Each session id joins the
 * request's secret mask, so an error carrying it comes back scrubbed. metabaseEntries reads the
 * list answer either as a bare array or as an object with a "data" array.
 */
#include "internal/link/metabase.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>

#include "internal/base/strings.h"
#include "internal/link/httpkit.h"

namespace tavrin::link {

namespace {

using nlohmann::json;

constexpr std::string_view kDatabasePath = "/api/database";

// Only calls made after login carry the session id in this header; the setup, properties and login
// calls send no header.
HeaderTable sessionHeader(const std::string& id) { return {{"X-Metabase-Session", id}}; }

// The owner of the link's data source: the exported user, else the link's.
std::string ownerUser(const Request& req) {
  // An empty exported "username" falls back to the link credential's own username.
  std::string user = detail::exportOf(req, "username");
  return user.empty() ? req.Credential.Username : user;
}

// A decimal integer with an optional sign that fits in 64 bits.
std::optional<std::int64_t> decimal(std::string_view s) {
  // A leading plus is dropped before parsing, so "+5432" gives 5432.
  if (s.starts_with('+')) s.remove_prefix(1);
  return ParseInt<std::int64_t>(s);
}

Error entryError(size_t index, std::string_view what) { return Error(fmt::format("entry {}: {}", index, what)); }

}  // namespace

namespace detail {

// The local part is the text before a "@" that is not the first character, split at its first such
// dot: "ann.lee@host" gives {"ann", "lee"}, "a.b.c" gives {"a", "b.c"}, "root" gives {"root",
// "Admin"}.
std::pair<std::string, std::string> splitName(std::string_view username) {
  if (username.empty()) return {"Tavrin", "Admin"};
  std::string_view local = username;
  if (const size_t at = username.find('@'); at != std::string_view::npos && at > 0) local = username.substr(0, at);
  if (const size_t dot = local.find('.'); dot != std::string_view::npos && dot > 0) {
    return {std::string(local.substr(0, dot)), std::string(local.substr(dot + 1))};
  }
  return {std::string(local), "Admin"};
}

// Every kind other than MySQL and MongoDB, unknown kinds included, maps to "postgres".
std::string metabaseEngine(std::string_view kind) {
  if (kind == "database/mysql") return "mysql";
  if (kind == "database/mongodb") return "mongo";
  return "postgres";
}

// A missing or null id, name or details.user leaves that field at its default. A value of the
// wrong type fails the whole list, naming the entry's index.
Result<std::vector<metabaseEntry>> metabaseEntries(const json& answer) {
  const json* list = &answer;
  if (answer.is_object()) {
    auto it = answer.find("data");
    if (it == answer.end() || !it->is_array()) return Fail("the answer holds no list in \"data\"");
    list = &*it;
  }
  if (!list->is_array()) return Fail("the answer is neither a list nor an object");
  std::vector<metabaseEntry> out;
  for (size_t i = 0; i < list->size(); ++i) {
    const json& e = (*list)[i];
    if (!e.is_object()) return Fail(entryError(i, "not an object"));
    metabaseEntry entry;
    if (auto id = e.find("id"); id != e.end() && !id->is_null()) {
      if (!id->is_number_integer()) return Fail(entryError(i, "id is not an integer"));
      // An unsigned id above INT64_MAX becomes 0, which Apply treats as no existing source and so
      // creates a new one.
      entry.ID = id->is_number_unsigned() && id->get<std::uint64_t>() > INT64_MAX ? 0 : id->get<std::int64_t>();
    }
    if (auto name = e.find("name"); name != e.end() && !name->is_null()) {
      if (!name->is_string()) return Fail(entryError(i, "name is not a text"));
      entry.Name = name->get<std::string>();
    }
    if (auto details = e.find("details"); details != e.end() && !details->is_null()) {
      if (!details->is_object()) return Fail(entryError(i, "details is not an object"));
      if (auto user = details->find("user"); user != details->end() && !user->is_null()) {
        if (!user->is_string()) return Fail(entryError(i, "details.user is not a text"));
        entry.User = user->get<std::string>();
      }
    }
    out.push_back(std::move(entry));
  }
  return out;
}

}  // namespace detail

// The peer installation's name wins, joined with the capability id when one is set ("shop" and
// "orders" give "shop · orders"). Otherwise the alias is used, else a name derived from the link
// id.
std::string metabaseDatabase::sourceName(const Request& req) {
  if (!req.Peer.InstallationName.empty()) {
    if (req.CapabilityID.empty()) return req.Peer.InstallationName;
    return req.Peer.InstallationName + " · " + req.CapabilityID;
  }
  if (!req.Alias.empty()) return req.Alias;
  return detail::linkObjectName(req.LinkID);
}

json metabaseDatabase::databaseBody(const std::string& name, const Request& req) {
  const std::string engine = detail::metabaseEngine(req.Kind);
  json details = {
      {"host", detail::exportOf(req, "host")},
      {"user", detail::exportOf(req, "username")},
      {"ssl", false},
      {"dbname", detail::exportOf(req, "database")},
  };
  // The Mongo engine takes the password under "pass"; the other engines take it under "password".
  details[engine == "mongo" ? "pass" : "password"] = detail::exportOf(req, "password");
  // A port that is empty or does not parse is left out of the body entirely.
  if (auto port = decimal(detail::exportOf(req, "port"))) details["port"] = *port;
  if (engine == "mongo") {
    if (std::string authdb = detail::exportOf(req, "authSource"); !authdb.empty()) details["authdb"] = authdb;
  }
  return {{"name", name}, {"engine", engine}, {"details", std::move(details)}, {"is_on_demand", false}};
}

// Creates the first administrator from the request's admin credential, using the setup token, and
// returns the "id" of the answer as the session id.
Result<std::string> metabaseDatabase::completeSetup(const Context& ctx, const std::string& setupToken,
                                                    const Request& req) const {
  const auto [first, last] = detail::splitName(req.Admin.Username);
  const json body = {
      {"token", setupToken},
      {"user",
       {{"email", req.Admin.Username}, {"password", req.Admin.Password}, {"first_name", first}, {"last_name", last}}},
      {"prefs", {{"site_name", "Metabase"}, {"allow_tracking", false}, {"site_locale", "en"}}},
  };
  json out;
  if (auto st = req.API->Do(ctx, "POST", "/api/setup", {}, &body, &out); !st) {
    return FailWrap(st.error(), "metabase setup");
  }
  return detail::textAt(out, "id");
}

Result<std::string> metabaseDatabase::session(const Context& ctx, const Request& req) const {
  json props;
  if (auto st = req.API->Do(ctx, "GET", "/api/session/properties", {}, nullptr, &props); !st) {
    return FailWrap(st.error(), "metabase properties");
  }
  const std::string setupToken = detail::textAt(props, "setup-token");
  bool hasUser = false;
  if (props.is_object()) {
    auto it = props.find("has-user-setup");
    hasUser = it != props.end() && it->is_boolean() && it->get<bool>();
  }
  // Setup is tried only when a token is offered and the properties do not report an existing user.
  if (!setupToken.empty() && !hasUser) {
    auto id = completeSetup(ctx, setupToken, req);
    if (id) return id;
    // Another hand completed the setup since the properties were read.
    if (id.error().Text().find("403") == std::string::npos) return id;
  }
  const json login = {{"username", req.Admin.Username}, {"password", req.Admin.Password}};
  json out;
  if (auto st = req.API->Do(ctx, "POST", "/api/session", {}, &login, &out); !st) {
    return FailWrap(st.error(), "metabase login");
  }
  return detail::textAt(out, "id");
}

Result<std::vector<metabaseEntry>> metabaseDatabase::listDatabases(const Context& ctx, const std::string& sessionID,
                                                                   const Request& req) const {
  json out;
  if (auto st = req.API->Do(ctx, "GET", kDatabasePath, sessionHeader(sessionID), nullptr, &out); !st) {
    return FailWrap(st.error(), "metabase list databases");
  }
  // A null answer is an error rather than an empty list, so a create is never chosen on an answer
  // that holds nothing.
  if (out.is_null()) return Fail(fmt::format("metabase list databases: GET {}: empty answer", kDatabasePath));
  auto entries = detail::metabaseEntries(out);
  if (!entries) return FailWrap(entries.error(), fmt::format("metabase list databases: GET {}", kDatabasePath));
  return entries;
}

Result<std::int64_t> metabaseDatabase::findDatabase(const Context& ctx, const std::string& sessionID,
                                                    const std::string& name, const Request& req) const {
  TAVRIN_ASSIGN(const std::vector<metabaseEntry> entries, listDatabases(ctx, sessionID, req));
  // A source whose details.user matches the owner is preferred over one with the same name. A
  // source therefore stays found after its name changes, for example when the alias changes.
  // Returning 0 means no match.
  if (const std::string owner = ownerUser(req); !owner.empty()) {
    for (const metabaseEntry& e : entries) {
      if (e.User == owner) return e.ID;
    }
  }
  for (const metabaseEntry& e : entries) {
    if (e.Name == name) return e.ID;
  }
  return 0;
}

// No name match is tried here, so Revoke deletes only a source whose user matches. An empty owner
// returns 0 without listing the sources.
Result<std::int64_t> metabaseDatabase::findOwnDatabase(const Context& ctx, const std::string& sessionID,
                                                       const Request& req) const {
  const std::string owner = ownerUser(req);
  if (owner.empty()) return 0;
  TAVRIN_ASSIGN(const std::vector<metabaseEntry> entries, listDatabases(ctx, sessionID, req));
  for (const metabaseEntry& e : entries) {
    if (e.User == owner) return e.ID;
  }
  return 0;
}

Result<ApplyResult> metabaseDatabase::Apply(const Context& ctx, const Request& req) const {
  if (!req.API) return Fail(detail::noAPIError(kName));
  detail::secretMask mask(req);
  auto run = [&]() -> Result<ApplyResult> {
    TAVRIN_ASSIGN(const std::string sessionID, session(ctx, req));
    mask.Add(sessionID);
    const std::string name = sourceName(req);
    TAVRIN_ASSIGN(const std::int64_t id, findDatabase(ctx, sessionID, name, req));
    const json body = databaseBody(name, req);
    ApplyResult out;
    // The answer is always decoded, so that a login page in place of the
    // API fails the call instead of passing for success.
    json answer;
    // An id of 0 or less, meaning nothing was found, creates the source; a positive id updates
    // that source in place.
    if (id <= 0) {
      TAVRIN_TRY(req.API->Do(ctx, "POST", kDatabasePath, sessionHeader(sessionID), &body, &answer));
      out.Message = "created data source " + name;
    } else {
      TAVRIN_TRY(
          req.API->Do(ctx, "PUT", fmt::format("{}/{}", kDatabasePath, id), sessionHeader(sessionID), &body, &answer));
      out.Message = "updated data source " + name;
    }
    return out;
  };
  // Any error from the run, including one carrying the session id added above, is scrubbed before
  // it leaves Apply.
  return detail::masked(mask, run());
}

Status metabaseDatabase::Revoke(const Context& ctx, const Request& req) const {
  // A missing API, a failed login, a failed lookup or no matching source all count as success, so
  // a teardown goes on. Only a failed DELETE is returned, and it is masked first.
  if (!req.API) return {};
  auto sessionID = session(ctx, req);
  if (!sessionID) return {};
  auto id = findOwnDatabase(ctx, *sessionID, req);
  if (!id || *id <= 0) return {};
  detail::secretMask mask(req);
  mask.Add(*sessionID);
  json answer;
  if (auto st = req.API->Do(ctx, "DELETE", fmt::format("{}/{}", kDatabasePath, *id), sessionHeader(*sessionID), nullptr,
                            &answer);
      !st) {
    return Fail(mask.Mask(st.error()));
  }
  return {};
}

}  // namespace tavrin::link
