// The link handler contract and the registry of the handlers this agent
// carries. A handler makes and unmakes what one side of a link needs (a
// read-only database role, an OIDC client, mail settings) and keeps nothing
// between calls: all it knows arrives in the Request.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/link/apiclient.h"
#include "internal/revision/revision.h"
#include "internal/toolbox/toolbox.h"

namespace tavrin::link {

// Name -> value: exports, secrets and environments.
using Table = std::map<std::string, std::string>;

inline constexpr std::string_view kRoleProvider = "PROVIDER";
inline constexpr std::string_view kRoleConsumer = "CONSUMER";
inline constexpr std::string_view kTransportNetwork = "network";
inline constexpr std::string_view kTransportExternal = "external";

// A user and password pair.
struct Credential {
  std::string Username{};
  std::string Password{};
  bool operator==(const Credential&) const = default;
};

// Everything a handler is given for one call.
struct Request {
  std::string LinkID{};
  std::string CapabilityID{};
  std::int64_t Generation = 0;
  std::string Kind{};
  std::string Role{};                 // the side this call acts for
  revision::LinkEndpoint Endpoint{};  // the provider's, in consumer requests too
  std::string Alias{};                // the provider's alias on the link network
  std::string ConnectHost{};          // an outside provider's reachable address
  revision::LinkPeer Peer{};          // this side's peer record
  revision::JSONObject Params{};      // the provider's link parameters
  link::Credential Credential{};      // the link user and password
  link::Credential Admin{};           // the administrator of the configured service
  std::optional<link::Credential> PreviousCredential{};
  Table Exports{};
  std::vector<std::string> RedirectURIs{};
  // Where this side's client tool runs; none for a handler without one.
  std::optional<toolbox::Toolbox> Toolbox{};
  // The configured service's edge port on this machine; none without one.
  std::optional<APIClient> API{};
};

// What Apply gives back.
struct ApplyResult {
  Table Exports{};  // facts the other side may know; reported and kept
  Table Secrets{};  // only for the consumer's handler; never reported, logged or stored
  std::string Message{};
};

class Handler {
 public:
  virtual ~Handler() = default;
  // Makes or updates what the link needs on this side; safe to call again
  // with the same request.
  virtual Result<ApplyResult> Apply(const Context& ctx, const Request& req) const = 0;
  virtual std::string Kind() const = 0;
  // The registry name.
  virtual std::string Name() const = 0;
  // Undoes what Apply made. A request without the handler's channel (no
  // Toolbox for a toolbox handler, no API for an HTTP one) does nothing.
  virtual Status Revoke(const Context& ctx, const Request& req) const = 0;
  virtual std::string Role() const = 0;
};

// A table of handlers by name. Built whole and only read afterwards.
class Registry {
 public:
  explicit Registry(std::vector<std::shared_ptr<const Handler>> handlers);
  // The handler of exactly that name, or "no handler %q in this agent version".
  Result<const Handler*> For(std::string_view name) const;
  // The names in ascending byte order.
  std::vector<std::string> Names() const;

 private:
  std::map<std::string, std::shared_ptr<const Handler>, std::less<>> byName_;
};

// The handlers this agent carries.
const Registry& DefaultRegistry();

// The registered handler of that name.
Result<const Handler*> HandlerFor(std::string_view name);

// Names of all registered link handlers, in ascending byte order.
std::vector<std::string> KnownHandlers();

}  // namespace tavrin::link
