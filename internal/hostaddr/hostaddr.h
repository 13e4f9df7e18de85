// Finds an address from which a tool container of a database's client image
// really reaches a database that does not run in a container of its own: each
// candidate is tried with the client tool's own reachability probe.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/dockercli/dockercli.h"
#include "internal/toolbox/toolbox.h"

namespace tavrin::hostaddr {

// The name under which containers reach their host. On Linux the runtime
// resolves it only for containers started with
// `--add-host host.docker.internal:host-gateway`.
inline constexpr std::string_view kHostGateway = "host.docker.internal";

// The caller's container network gateway (the host as that network sees it)
// and the network's subnet in CIDR form.
struct Gateway {
  std::string address;
  std::string subnet;
};
using GatewayLookup = std::function<Result<Gateway>(const Context&)>;

// The gateway address and subnet of a docker network, asked of `docker`
// (unset: the docker command line). A failure reads "docker network: <process
// error>: <the whole output, trimmed>".
[[nodiscard]] Result<Gateway> NetworkGateway(const Context& ctx, const dockercli::Func& docker,
                                             const std::string& network);

// The first candidate address whose probe answers. `host` empty means this
// machine. `toolbox` (the kind's client image and the network to reach the
// database from) is used unchanged for every probe; `lookup` may be empty.
Result<std::string> Resolve(const Context& ctx, const std::string& kind, int port, const std::string& host,
                            const std::optional<toolbox::Toolbox>& toolbox, const GatewayLookup& lookup);

// The reachability probe of a database kind ("database/postgres",
// "database/mongodb", "database/mysql"); nothing for another kind.
std::optional<toolbox::Command> Command(const std::string& kind, const std::string& host, int port);

namespace detail {

struct Candidates {
  std::vector<std::string> addresses;
  std::string subnet;  // of the gateway lookup, for the error message
};
Candidates candidates(const Context& ctx, const std::string& host, const GatewayLookup& lookup);

}  // namespace detail

}  // namespace tavrin::hostaddr
