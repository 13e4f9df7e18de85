// The link teardown contract: the engine's view of the link manager, the
// adapter that forwards to it, and the first step of a removal.
#include "internal/engine/docker/engine.h"

namespace tavrin::docker {

namespace {

class noopLinkManager final : public LinkManagerOps {
 public:
  void TeardownRevision(const Context&, const revision::Revision&, const EnvTable&) override {}
  Result<EnvTable> ProvisionExternal(const Context&, const std::string&, const std::vector<revision::ExternalInfra>&,
                                     const EnvTable&) override {
    return EnvTable{};
  }
  void DeprovisionExternal(const Context&, const std::string&, const std::vector<revision::ExternalInfra>&,
                           const EnvTable&, bool) override {}
  void ReleasePeers(const Context&, const std::vector<revision::ExternalInfra>&) override {}
};

// Keeps no state of its own: every call goes to the manager unchanged.
class linkTeardown final : public LinkTeardown {
 public:
  explicit linkTeardown(std::shared_ptr<LinkManagerOps> m) : m_(std::move(m)) {}

  void DeprovisionExternal(const Context& ctx, const std::string& project,
                           const std::vector<revision::ExternalInfra>& infra, const EnvTable& env, bool drop) override {
    m_->DeprovisionExternal(ctx, project, infra, env, drop);
  }
  Result<EnvTable> ProvisionExternal(const Context& ctx, const std::string& project,
                                     const std::vector<revision::ExternalInfra>& infra, const EnvTable& env) override {
    return m_->ProvisionExternal(ctx, project, infra, env);
  }
  void ReleasePeers(const Context& ctx, const std::vector<revision::ExternalInfra>& infra) override {
    m_->ReleasePeers(ctx, infra);
  }
  void TeardownFor(const Context& ctx, const revision::Revision& rev, const EnvTable& env) override {
    m_->TeardownRevision(ctx, rev, env);
  }

 private:
  std::shared_ptr<LinkManagerOps> m_;
};

}  // namespace

std::shared_ptr<LinkManagerOps> NoopLinkManager() { return std::make_shared<noopLinkManager>(); }

std::shared_ptr<LinkTeardown> NewLinkTeardown(std::shared_ptr<LinkManagerOps> m) {
  return std::make_shared<linkTeardown>(std::move(m));
}

void Engine::removeLinks(const Context& ctx, const revision::Revision& rev) const {
  if (!opts_.Links || !rev.HasLinks()) return;
  auto env = buildEnv(rev);
  if (!env) {
    opts_.Log.Warn("link teardown skipped: no env", {{"installation", rev.InstallationID}, {"error", env.error()}});
    return;
  }
  opts_.Links->TeardownFor(ctx, rev, *env);
}

}  // namespace tavrin::docker
