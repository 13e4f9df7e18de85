/*
 * Holds stateless helpers for toolbox handlers: where to connect, link parameters read as texts,
 * the checks that open each database handler, and PostgreSQL and psql quoting. Every parameter
 * reader goes through paramValue, which decodes one raw JSON entry. A missing, empty or malformed
 * parameter reads as null, so callers get an empty result rather than an error.
 */
#include "internal/link/toolkit.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/revision/json.h"

namespace tavrin::link::detail {

namespace {

// The parameter's value, or null when absent or not JSON.
nlohmann::ordered_json paramValue(const revision::JSONObject& params, const std::string& key) {
  auto it = params.find(key);
  if (it == params.end()) return nullptr;
  try {
    // Decode gives null for empty text and throws for text that is not JSON; the catch makes the
    // throw read as an absent key.
    return revision::Decode(it->second);
  } catch (const std::exception&) {
    return nullptr;
  }
}

// Doubles each quote character inside and wraps the text in it. For example, a"b with '"' gives
// "a""b".
std::string doubled(std::string_view s, char quote) {
  std::string out(1, quote);
  for (char c : s) {
    out += c;
    if (c == quote) out += c;
  }
  out += quote;
  return out;
}

}  // namespace

// An empty string falls through to the next choice.
std::string connectHost(const Request& req) {
  if (!req.ConnectHost.empty()) return req.ConnectHost;
  if (!req.Alias.empty()) return req.Alias;
  return req.Endpoint.Service;
}

std::string portOr(const Request& req, int fallback) {
  // A port of 0 or below gives the fallback: with fallback 5432 and Port 0 the result is "5432".
  return std::to_string(req.Endpoint.Port > 0 ? req.Endpoint.Port : fallback);
}

std::vector<std::string> stringsOf(const revision::JSONObject& params, const std::string& key) {
  std::vector<std::string> out;
  const auto v = paramValue(params, key);
  if (!v.is_array()) return out;
  // Non-strings and empty strings are skipped: ["a", "", 3, "b"] gives {"a", "b"}.
  for (const auto& e : v) {
    if (e.is_string() && !e.get<std::string>().empty()) out.push_back(e.get<std::string>());
  }
  return out;
}

std::vector<std::string> databasesOf(const revision::JSONObject& params) {
  std::vector<std::string> dbs = stringsOf(params, "databases");
  // "database" is read only when "databases" yields no names.
  if (!dbs.empty()) return dbs;
  std::string one = textOf(params, "database");
  if (!one.empty()) dbs.push_back(std::move(one));
  return dbs;
}

std::string textOf(const revision::JSONObject& params, const std::string& key) {
  const auto v = paramValue(params, key);
  // A number or any other non-string value gives the empty string.
  return v.is_string() ? v.get<std::string>() : std::string();
}

Result<std::vector<std::string>> databasesToGrant(const Request& req, std::string_view handler) {
  // The checks run in this order, and the first one that fails is the error returned.
  if (!req.Toolbox) return Fail(fmt::format("{} requires a toolbox", handler));
  if (req.Credential.Username.empty() || req.Credential.Password.empty()) {
    return Fail(fmt::format("{}: no link credential", handler));
  }
  std::vector<std::string> databases = databasesOf(req.Params);
  if (databases.empty()) return Fail(fmt::format("{}: capability names no database", handler));
  return databases;
}

std::string quoteIdent(std::string_view s) { return doubled(s, '"'); }

std::string quoteLiteral(std::string_view s) { return doubled(s, '\''); }

std::string globToLike(std::string_view pattern) {
  std::string out;
  out.reserve(pattern.size());
  // Example: "app_*" gives "app_%".
  for (char c : pattern) out += c == '*' ? '%' : c;
  return out;
}

std::string dollarQuote(std::string_view body) {
  // The block ends at the first occurrence of the tag after the opening one,
  // so the tag must not occur in the body, nor begin inside its end.
  auto fits = [&](const std::string& tag) { return (std::string(body) + tag).find(tag) == body.size(); };
  std::string tag = "$$";
  // Tags are tried in the order "$$", "$tavrin$", "$tavrin1$", "$tavrin2$" and so on. A body
  // ending in "$" already rules out "$$", because the appended tag would then be found one byte
  // early.
  for (int n = 0; !fits(tag); ++n) tag = n == 0 ? "$tavrin$" : "$tavrin" + std::to_string(n) + "$";
  return tag + std::string(body) + tag;
}

std::string libpqDatabaseArg(std::string_view database) {
  // psql reads a -d value holding "=" or a postgres URI prefix as a connection string. Such a name
  // is wrapped as dbname='...', with quote and backslash escaped by a backslash as conninfo values
  // need. For example, a=b gives dbname='a=b'.
  const bool looksLikeConninfo = database.find('=') != std::string_view::npos ||
                                 database.starts_with("postgresql://") || database.starts_with("postgres://");
  if (!looksLikeConninfo) return std::string(database);
  std::string out = "dbname='";
  for (char c : database) {
    if (c == '\'' || c == '\\') out += '\\';
    out += c;
  }
  out += '\'';
  return out;
}

bool previousCounts(const Request& req) {
  // False when there is no previous credential, when its username is empty, or when it equals the
  // present one.
  return req.PreviousCredential && !req.PreviousCredential->Username.empty() &&
         req.PreviousCredential->Username != req.Credential.Username;
}

}  // namespace tavrin::link::detail
