// The "metabase-database" handler: the database that a link provides
// becomes a data source of a Metabase installation, signed in as the link's
// administrator (who first completes Metabase's setup when it has no user
// yet).
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/link/handlers.h"

namespace tavrin::link {

// One entry of Metabase's database list.
struct metabaseEntry {
  std::int64_t ID = 0;
  std::string Name{};
  std::string User{};  // details.user
};

class metabaseDatabase final : public Handler {
 public:
  static constexpr std::string_view kName = "metabase-database";

  Result<ApplyResult> Apply(const Context& ctx, const Request& req) const override;
  std::string Kind() const override { return "database"; }
  std::string Name() const override { return std::string(kName); }
  Status Revoke(const Context& ctx, const Request& req) const override;
  std::string Role() const override { return std::string(kRoleConsumer); }

  // The session id of the administrator, after completing the first-run
  // setup when Metabase asks for it.
  Result<std::string> session(const Context& ctx, const Request& req) const;
  Result<std::string> completeSetup(const Context& ctx, const std::string& setupToken, const Request& req) const;
  Result<std::vector<metabaseEntry>> listDatabases(const Context& ctx, const std::string& sessionID,
                                                   const Request& req) const;
  // The id of the data source of this link, found by its owner user or by
  // name; 0 when there is none.
  Result<std::int64_t> findDatabase(const Context& ctx, const std::string& sessionID, const std::string& name,
                                    const Request& req) const;
  // Only by owner user: what Revoke may remove.
  Result<std::int64_t> findOwnDatabase(const Context& ctx, const std::string& sessionID, const Request& req) const;

  static nlohmann::json databaseBody(const std::string& name, const Request& req);
  static std::string sourceName(const Request& req);
};

namespace detail {

// The first and last name of the administrator made during setup, from
// its user name (an e-mail address).
std::pair<std::string, std::string> splitName(std::string_view username);
// "postgres", "mysql" or "mongo" for a link kind.
std::string metabaseEngine(std::string_view kind);
// The entries of a list answer: a list, or an object with the list in
// "data".
Result<std::vector<metabaseEntry>> metabaseEntries(const nlohmann::json& answer);

}  // namespace detail

}  // namespace tavrin::link
