// The "tavrin-resources-api-key" handler: registers the link's API key with
// a sibling's resources service under the link's alias, retires the keys a
// rotation left behind, and checks that the key works and that every scope's
// module is on, all through `curl` in a tool container on the link network.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/link/handlers.h"

namespace tavrin::link {

class tavrinResourcesAPIKey final : public Handler {
 public:
  static constexpr std::string_view kName = "tavrin-resources-api-key";

  Result<ApplyResult> Apply(const Context& ctx, const Request& req) const override;
  std::string Kind() const override { return "stock/tavrin"; }
  std::string Name() const override { return std::string(kName); }
  Status Revoke(const Context& ctx, const Request& req) const override;
  std::string Role() const override { return std::string(kRoleProvider); }
};

namespace detail::resources {

// The service's answer: "message" and the raw "data".
struct resourcesReply {
  std::string Message{};
  std::string Data{};  // JSON text; empty when absent
  // "code" of "data" when it is an object holding a text there.
  std::string code() const;
  // The code, a space and the message; the message alone without a code.
  std::string message() const;
};

// One exchange with the service: the status code and the decoded reply
// (empty when the body does not decode).
struct answer {
  int Status = 0;
  resourcesReply Reply{};
};

// Body: a JSON text, or empty for none. Extra headers are sent after the
// fixed ones, in order.
Result<answer> call(const Context& ctx, std::string_view method, const std::string& path, const std::string& body,
                    const std::vector<std::pair<std::string, std::string>>& headers, const Request& req);
Status retireOthers(const Context& ctx, const std::string& alias, const std::string& key, const Request& req);
Status verify(const Context& ctx, const std::string& key, const std::vector<std::string>& scopes, const Request& req);
std::string tenant(const Request& req);
int port(const Request& req);

}  // namespace detail::resources

}  // namespace tavrin::link
