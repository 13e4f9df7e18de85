#include "cmd/agent/links_wiring.h"

#include "internal/link/provision.h"

namespace tavrin::cmd {

namespace {

// Runs the sweep of a manager built for one poll and dropped with it.
class managerSweeper final : public agentloop::linkSweeper {
 public:
  explicit managerSweeper(link::Manager m) : m_(std::move(m)) {}
  void Reconcile(const Context& ctx, const agentloop::revisionTable& revisions) override {
    m_.Reconcile(ctx, revisions);
  }

 private:
  link::Manager m_;
};

}  // namespace

link::Manager newPollLinkManager(const agentloop::linkSweepSetup& setup) {
  link::Manager m;
  m.StateDir = setup.StateDir;
  if (setup.Reporter != nullptr) m.Reporter = std::make_shared<link::ClientReporter>(*setup.Reporter);
  m.Log = setup.Log;
  m.ToolboxImage = link::DefaultToolboxImage;
  m.Meter = setup.Meter;
  m.EnvFor = setup.EnvFor;
  m.Unseal = setup.Unseal;
  return m;
}

std::unique_ptr<agentloop::linkSweeper> newLinkSweeper(agentloop::linkSweepSetup setup) {
  return std::make_unique<managerSweeper>(newPollLinkManager(setup));
}

linkManagerOps::linkManagerOps(linkTeardownSetup setup) : client_(std::move(setup.Client)) {
  m_.StateDir = std::move(setup.StateDir);
  if (client_) m_.Reporter = std::make_shared<link::ClientReporter>(*client_);
  m_.Log = std::move(setup.Log);
  m_.ToolboxImage = link::DefaultToolboxImage;
  m_.Unseal = std::move(setup.Unseal);
}

void linkManagerOps::TeardownRevision(const Context& ctx, const revision::Revision& rev, const docker::EnvTable& env) {
  m_.TeardownRevision(ctx, rev, env);
}

Result<docker::EnvTable> linkManagerOps::ProvisionExternal(const Context& ctx, const std::string& project,
                                                           const std::vector<revision::ExternalInfra>& infra,
                                                           const docker::EnvTable& env) {
  return link::Provisioner(m_).ProvisionExternal(ctx, project, infra, env);
}

void linkManagerOps::DeprovisionExternal(const Context& ctx, const std::string& project,
                                         const std::vector<revision::ExternalInfra>& infra, const docker::EnvTable& env,
                                         bool drop) {
  link::Provisioner(m_).DeprovisionExternal(ctx, project, infra, env, drop);
}

void linkManagerOps::ReleasePeers(const Context& ctx, const std::vector<revision::ExternalInfra>& infra) {
  link::Provisioner(m_).ReleasePeers(ctx, infra);
}

}  // namespace tavrin::cmd
