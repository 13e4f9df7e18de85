// The engine: a face over its parts.
#include "internal/engine/k8s/engine.h"

#include "internal/engine/k8s/parts.h"

namespace tavrin::k8s {

Engine::Engine(Options opts) : parts_(std::make_unique<detail::Parts>(std::move(opts))) {}

Engine::~Engine() = default;

const Options& Engine::options() const { return parts_->core.options(); }
detail::Core& Engine::core() const { return parts_->core; }
detail::Installations& Engine::installations() const { return parts_->installs; }
detail::HoldFile& Engine::holds() const { return parts_->holds; }
detail::DrPodWork& Engine::drWork() const { return parts_->drWork; }
detail::ShipperPods& Engine::shippers() const { return parts_->shippers; }
detail::ToolboxPods& Engine::toolbox() const { return parts_->toolbox; }

engine::ApplyResult Engine::Apply(const Context& ctx, const revision::Revision& rev) {
  return parts_->installs.Apply(ctx, rev);
}
std::string Engine::BundleDir(const revision::Revision& rev) const { return parts_->installs.BundleDir(rev); }
Bytes Engine::EncryptionKey() const { return options().EncKey; }
Result<EnvTable> Engine::Env(const revision::Revision& rev) { return parts_->installs.Env(rev); }
Status Engine::FenceAppTier(const Context& ctx, const revision::Revision& rev) {
  return parts_->installs.FenceAppTier(ctx, rev);
}
bool Engine::HasApplied(const revision::Revision& rev) const { return parts_->installs.HasApplied(rev); }
std::string Engine::InstallDir(const revision::Revision& rev) const { return parts_->installs.InstallDir(rev); }
std::vector<std::string> Engine::KnownInstallations() const { return parts_->installs.KnownInstallations(); }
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
std::string Engine::StateRoot() const { return options().StateDir; }

Result<std::optional<std::vector<transport::RouteStatus>>> Engine::RouteStates(const Context& ctx,
                                                                               const revision::Revision& rev) {
  return parts_->installs.RouteStates(ctx, rev);
}
Result<std::vector<engine::LinkReport>> Engine::LinkStates(const Context& ctx, const revision::Revision& rev) {
  return parts_->installs.LinkStates(ctx, rev);
}

// ---- The cluster DR port ----

std::unique_ptr<backup::StepRunner> Engine::DrStepRunner(revision::Revision rev, std::string opID, DrPodOptions opts) {
  return parts_->drWork.runner(std::move(rev), std::move(opID), std::move(opts));
}
Status Engine::EnsureShipperStorage(const Context& ctx, const revision::Revision& rev, const ShipperSpec& spec) {
  return parts_->shippers.EnsureShipperStorage(ctx, rev, spec);
}
Status Engine::EnsureShipper(const Context& ctx, const revision::Revision& rev, const ShipperSpec& spec) {
  return parts_->shippers.EnsureShipper(ctx, rev, spec);
}
std::string Engine::HelperImage() const { return options().AgentImage; }
Result<std::string> Engine::NodeArch(const Context& ctx, const revision::Revision& rev, const std::string& host) {
  return parts_->drWork.NodeArch(ctx, rev, host);
}
Status Engine::RecordHbaEdit(const revision::Revision& rev, const std::string& pairingID, const backup::HbaEdit& edit) {
  return parts_->drWork.RecordHbaEdit(rev, pairingID, edit);
}
Status Engine::RemoveShipperStorage(const Context& ctx, const revision::Revision& rev, const std::string& store) {
  return parts_->shippers.RemoveShipperStorage(ctx, rev, store);
}
Result<backup::StepLogs> Engine::RunDrStepsLogs(const Context& ctx, const revision::Revision& rev,
                                                const std::string& opID, const std::vector<backup::Step>& steps,
                                                const DrPodOptions& opts) {
  return parts_->drWork.RunDrStepsLogs(ctx, rev, opID, steps, opts);
}
Status Engine::StopShipper(const Context& ctx, const revision::Revision& rev, const std::string& store) {
  return parts_->shippers.StopShipper(ctx, rev, store);
}
Status Engine::SweepDrPods(const Context& ctx, const revision::Revision& rev) {
  return parts_->drWork.SweepDrPods(ctx, rev);
}
Result<DrPodRemoval> Engine::RemoveOperationPods(const Context& ctx, const revision::Revision& rev,
                                                 const std::string& opID) {
  return parts_->drWork.RemoveOperationPods(ctx, rev, opID);
}
Result<bool> Engine::UsesReadWriteOncePod(const Context& ctx, const revision::Revision& rev, const std::string& host) {
  return parts_->drWork.UsesReadWriteOncePod(ctx, rev, host);
}
Status Engine::ClearSeeding(const revision::Revision& rev, const std::string& workload) {
  return parts_->holds.ClearSeeding(rev, workload);
}
Status Engine::HoldWorkload(const Context& ctx, const revision::Revision& rev, const std::string& workload) {
  return parts_->holds.HoldWorkload(ctx, rev, workload);
}
Status Engine::MarkSeeding(const revision::Revision& rev, const std::string& workload, const std::string& baseID) {
  return parts_->holds.MarkSeeding(rev, workload, baseID);
}
Status Engine::ReleaseWorkload(const Context& ctx, const revision::Revision& rev, const std::string& workload) {
  return parts_->holds.ReleaseWorkload(ctx, rev, workload);
}
Result<backup::PGLayout> Engine::StandbyLayout(const Context& ctx, const revision::Revision& rev,
                                               const std::string& storeHost) const {
  return parts_->drWork.StandbyLayout(ctx, rev, storeHost);
}
Status Engine::StopClaimPods(const Context& ctx, const revision::Revision& rev, const std::string& claim) const {
  return parts_->drWork.StopClaimPods(ctx, rev, claim);
}
Result<std::string> Engine::UnfinishedSeed(const revision::Revision& rev, const std::string& workload) const {
  return parts_->holds.UnfinishedSeed(rev, workload);
}
Status Engine::WaitClaimReleased(const Context& ctx, const revision::Revision& rev, const std::string& claim) const {
  return parts_->drWork.WaitClaimReleased(ctx, rev, claim);
}

}  // namespace tavrin::k8s
