// The link manager of this agent in the two places that use it: a fresh
// manager for the link sweep of every poll, and one long-lived manager behind
// the compose engine's link teardown. Both are built by newLinkManager.
#pragma once

#include <memory>
#include <string>

#include "internal/agentloop/step_links.h"
#include "internal/base/log.h"
#include "internal/engine/docker/engine.h"
#include "internal/link/manager.h"
#include "internal/transport/client.h"

namespace tavrin::cmd {

// This agent's link manager: markers under the state directory, status
// reports through the platform client (none: every report counts as
// delivered), the default client images. Docker, toolbox runner, probe
// interval and clock stay unset: the docker command line, the default
// interval and the system clock.
link::Manager newLinkManager(const agentloop::LinkSweepSetup& setup);

// The links step's factory: one sweep of a manager built for that poll.
std::unique_ptr<agentloop::LinkSweeper> newLinkSweeper(agentloop::LinkSweepSetup setup);

// What the compose engine's link manager is built from.
struct linkTeardownSetup {
  std::string StateDir{};
  // Posts link status reports; kept alive as long as the manager. None:
  // every report counts as delivered.
  std::shared_ptr<const transport::Client> Client{};
  log::Logger Log{};
  link::UnsealFunc Unseal{};
};

// The compose engine's link teardown over one manager kept for the engine's
// life: removals tear down through the manager, outside infrastructure goes
// to a provisioner over it.
class composeLinkTeardown final : public docker::LinkTeardown {
 public:
  explicit composeLinkTeardown(linkTeardownSetup setup);

  void DeprovisionExternal(const Context& ctx, const std::string& project,
                           const std::vector<revision::ExternalInfra>& infra, const docker::EnvTable& env,
                           bool drop) override;
  Result<docker::EnvTable> ProvisionExternal(const Context& ctx, const std::string& project,
                                             const std::vector<revision::ExternalInfra>& infra,
                                             const docker::EnvTable& env) override;
  void ReleasePeers(const Context& ctx, const std::vector<revision::ExternalInfra>& infra) override;
  void TeardownFor(const Context& ctx, const revision::Revision& rev, const docker::EnvTable& env) override;

  const link::Manager& manager() const { return m_; }

 private:
  std::shared_ptr<const transport::Client> client_;
  link::Manager m_;
};

}  // namespace tavrin::cmd
