/*
 * Builds this agent's link managers from setup records and wraps them for their two users.
 * newLinkManager copies a LinkSweepSetup into a link::Manager. newLinkSweeper wraps a fresh
 * manager in a sweeper that owns it. composeLinkTeardown keeps one manager, built through
 * removalSetup, for its own life. Its provisioning calls go to a temporary link::Provisioner over
 * that manager, and TeardownFor calls the manager directly.
 */
#include "cmd/agent/links_wiring.h"

#include "internal/link/provision.h"

namespace tavrin::cmd {

namespace {

// Runs the sweep of a manager built for one poll and dropped with it.
class managerSweeper final : public agentloop::LinkSweeper {
 public:
  // Takes the manager by value and moves it in, so each sweeper owns its own manager.
  explicit managerSweeper(link::Manager m) : m_(std::move(m)) {}
  void Reconcile(const Context& ctx, const agentloop::RevisionTable& revisions) override {
    m_.Reconcile(ctx, revisions);
  }

 private:
  link::Manager m_;
};

// The compose engine's manager: removals need no environment lookup (the
// engine hands the environment in) and record no link telemetry.
agentloop::LinkSweepSetup removalSetup(linkTeardownSetup setup, const transport::Client* client) {
  agentloop::LinkSweepSetup s;
  s.StateDir = std::move(setup.StateDir);
  // Meter and EnvFor keep their defaults, so the engine's manager has neither.
  s.Reporter = client;
  s.Log = std::move(setup.Log);
  s.Unseal = std::move(setup.Unseal);
  return s;
}

}  // namespace

link::Manager newLinkManager(const agentloop::LinkSweepSetup& setup) {
  link::Manager m;
  m.StateDir = setup.StateDir;
  // Without a client, Reporter stays null, as the tests check.
  if (setup.Reporter != nullptr) m.Reporter = std::make_shared<link::ClientReporter>(*setup.Reporter);
  m.Log = setup.Log;
  m.ToolboxImage = link::DefaultToolboxImage;
  m.Meter = setup.Meter;
  m.EnvFor = setup.EnvFor;
  m.Unseal = setup.Unseal;
  return m;
}

std::unique_ptr<agentloop::LinkSweeper> newLinkSweeper(agentloop::LinkSweepSetup setup) {
  return std::make_unique<managerSweeper>(newLinkManager(setup));
}

// client_ is declared before m_, so it is set first and client_.get() points at the client this
// object owns; setup.Client is moved out before setup itself is moved.
composeLinkTeardown::composeLinkTeardown(linkTeardownSetup setup)
    : client_(std::move(setup.Client)), m_(newLinkManager(removalSetup(std::move(setup), client_.get()))) {}

void composeLinkTeardown::DeprovisionExternal(const Context& ctx, const std::string& project,
                                              const std::vector<revision::ExternalInfra>& infra,
                                              const docker::EnvTable& env, bool drop) {
  // A temporary Provisioner is built over m_ on each call, so no provisioner state outlives the
  // call.
  link::Provisioner(m_).DeprovisionExternal(ctx, project, infra, env, drop);
}

Result<docker::EnvTable> composeLinkTeardown::ProvisionExternal(const Context& ctx, const std::string& project,
                                                                const std::vector<revision::ExternalInfra>& infra,
                                                                const docker::EnvTable& env) {
  return link::Provisioner(m_).ProvisionExternal(ctx, project, infra, env);
}

void composeLinkTeardown::ReleasePeers(const Context& ctx, const std::vector<revision::ExternalInfra>& infra) {
  link::Provisioner(m_).ReleasePeers(ctx, infra);
}

void composeLinkTeardown::TeardownFor(const Context& ctx, const revision::Revision& rev, const docker::EnvTable& env) {
  m_.TeardownRevision(ctx, rev, env);
}

}  // namespace tavrin::cmd
