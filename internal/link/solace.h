// The "solace-client-username" handler: a client username of the link's own
// on one message VPN of a Solace broker, tied to an ACL profile that lets it
// publish to the link's topics only, configured through the broker's SEMP v2
// API with `curl` in a tool container on the link network.
#pragma once

#include <string>
#include <string_view>

#include "internal/link/handlers.h"

namespace tavrin::link {

class solaceClientUsername final : public Handler {
 public:
  static constexpr std::string_view kName = "solace-client-username";

  Result<ApplyResult> Apply(const Context& ctx, const Request& req) const override;
  std::string Kind() const override { return "broker/solace"; }
  std::string Name() const override { return std::string(kName); }
  Status Revoke(const Context& ctx, const Request& req) const override;
  std::string Role() const override { return std::string(kRoleProvider); }
};

namespace detail::solace {

// One exchange with the SEMP v2 configuration API: the status code and the
// reply's meta.error.status text.
struct answer {
  int Status = 0;
  std::string SEMPStatus{};
};

// `path` is below "/SEMP/v2/config"; `body` a JSON text, or empty for none.
Result<answer> call(const Context& ctx, std::string_view method, const std::string& path, const std::string& body,
                    const Request& req);
// A POST that also accepts an object that exists.
Status create(const Context& ctx, const std::string& path, const std::string& body, const Request& req);

std::string vpn(const Request& req);
std::string aclName(const Request& req);
int sempPort(const Request& req);
int smfPort(const Request& req);

}  // namespace detail::solace

}  // namespace tavrin::link
