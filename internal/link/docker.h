// The `docker network` commands of the link manager: the link network, the
// containers joined to it, and a network's gateway. Repeating an operation is
// harmless: answers that the network or connection is already there, or
// already gone, count as success.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/dockercli/dockercli.h"
#include "internal/hostaddr/hostaddr.h"

namespace tavrin::link {

struct Docker {
  // Replaces the docker client when set (tests); unset runs `docker`.
  dockercli::Func Runner{};

  [[nodiscard]] Status EnsureNetwork(const Context& ctx, const std::string& name) const;
  // An empty alias joins without one.
  [[nodiscard]] Status Attach(const Context& ctx, const std::string& network, const std::string& container,
                              const std::string& alias) const;
  [[nodiscard]] Status Detach(const Context& ctx, const std::string& network, const std::string& container) const;
  [[nodiscard]] Status RemoveNetwork(const Context& ctx, const std::string& name) const;
  // The network's gateway address and subnet.
  [[nodiscard]] Result<hostaddr::Gateway> GatewayOf(const Context& ctx, const std::string& network) const;

  // Runs one argument list (after the program name) with standard output
  // and error captured together. A failure reads "docker <first argument>:
  // <process error>: <the whole output, trimmed>".
  dockercli::Outcome run(const Context& ctx, const std::vector<std::string>& args) const;
};

}  // namespace tavrin::link
