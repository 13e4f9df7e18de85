// The engine: a face over its parts.
#include "internal/engine/k8s/engine.h"

#include "internal/engine/k8s/parts.h"

namespace tavrin::k8s {

Engine::Engine(Options opts) : Engine(std::make_shared<detail::Parts>(std::move(opts))) {}

// parts_ is declared before dr_, so it is set first and the DR port receives the engine's own
// parts; the engine and the port then share one core and one set of parts.
Engine::Engine(std::shared_ptr<detail::Parts> parts)
    : parts_(std::move(parts)), dr_(std::make_shared<ClusterDr>(parts_)) {}

Engine::~Engine() = default;

const Options& Engine::options() const { return parts_->core.options(); }

// Apply, staging, the environment and the states read back all go to the installation part; the
// engine keeps no state of its own beyond parts_ and dr_.
engine::ApplyResult Engine::Apply(const Context& ctx, const revision::Revision& rev) {
  return parts_->installs.Apply(ctx, rev);
}
std::string Engine::BundleDir(const revision::Revision& rev) const { return parts_->installs.BundleDir(rev); }
// Returns the key as configured; when it is empty, Env fails for any revision that carries a
// non-empty sealed secrets text.
Bytes Engine::EncryptionKey() const { return options().EncKey; }
Result<EnvTable> Engine::Env(const revision::Revision& rev) { return parts_->installs.Env(rev); }
Status Engine::FenceAppTier(const Context& ctx, const revision::Revision& rev) {
  return parts_->installs.FenceAppTier(ctx, rev);
}
bool Engine::HasApplied(const revision::Revision& rev) const { return parts_->installs.HasApplied(rev); }
std::string Engine::InstallDir(const revision::Revision& rev) const { return parts_->installs.InstallDir(rev); }
std::vector<std::string> Engine::KnownInstallations() const { return parts_->installs.KnownInstallations(); }
// A plain pointer into the options' shared sink: null when no sink was given, and valid only while
// the parts live.
engine::ProgressSink* Engine::ProgressSink() const { return options().Progress.get(); }
engine::ApplyResult Engine::PromoteFull(const Context& ctx, const revision::Revision& rev) {
  return parts_->installs.PromoteFull(ctx, rev);
}
Status Engine::PullImage(const Context&, const std::string&) { return {}; }
Status Engine::RegistryLogin(const Context&, const revision::Revision&) { return {}; }
Result<std::vector<engine::ServiceInfo>> Engine::ServiceStates(const Context& ctx, const revision::Revision& rev,
                                                               const std::string& bundleDir) {
  return parts_->installs.ServiceStates(ctx, rev, bundleDir);
}
Result<std::string> Engine::StageBundle(const Context& ctx, const revision::Revision& rev) {
  return parts_->installs.StageBundle(ctx, rev);
}
// StateDir as configured; the installation directories lie beneath it under "installations/<id>".
std::string Engine::StateRoot() const { return options().StateDir; }

Result<std::optional<std::vector<transport::RouteStatus>>> Engine::RouteStates(const Context& ctx,
                                                                               const revision::Revision& rev) {
  return parts_->installs.RouteStates(ctx, rev);
}
Result<std::vector<engine::LinkReport>> Engine::LinkStates(const Context& ctx, const revision::Revision& rev) {
  return parts_->installs.LinkStates(ctx, rev);
}

}  // namespace tavrin::k8s
