// Small pure functions that the toolbox handlers share: where the server
// is, link parameters as texts, the checks every database handler starts
// with, and PostgreSQL quoting.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/link/handlers.h"
#include "internal/revision/revision.h"

namespace tavrin::link::detail {

// The host a toolbox handler or probe dials: ConnectHost, else Alias, else
// the endpoint's service.
std::string connectHost(const Request& req);
// The endpoint port in decimal, or `fallback` when it is not above zero.
std::string portOr(const Request& req, int fallback);

// The non-empty texts of a list parameter, in order; anything else gives
// none.
std::vector<std::string> stringsOf(const revision::JSONObject& params, const std::string& key);
// "databases", else a non-empty "database" alone.
std::vector<std::string> databasesOf(const revision::JSONObject& params);
// A non-empty text parameter, or empty.
std::string textOf(const revision::JSONObject& params, const std::string& key);
// The databases of a database link, once the request has what every
// database handler needs: a toolbox, the link credential and a database.
// Failures name the handler.
Result<std::vector<std::string>> databasesToGrant(const Request& req, std::string_view handler);

// PostgreSQL identifier and string literal quoting (standard conforming
// strings: backslashes stay as they are).
std::string quoteIdent(std::string_view s);
std::string quoteLiteral(std::string_view s);
// "*" -> "%"; nothing else is escaped.
std::string globToLike(std::string_view pattern);
// A dollar-quoted block around `body`, with a tag that occurs nowhere in it.
std::string dollarQuote(std::string_view body);
// The value for psql's -d: the name itself, or, when libpq would take the
// name for a connection string, a connection string naming exactly it.
std::string libpqDatabaseArg(std::string_view database);

// Whether the request's previous credential names another user than the
// present one.
bool previousCounts(const Request& req);

}  // namespace tavrin::link::detail
