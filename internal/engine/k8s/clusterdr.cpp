// The cluster DR port: each request goes to the part that does that work.
#include "internal/engine/k8s/clusterdr.h"

#include <utility>

#include "internal/engine/k8s/parts.h"

namespace tavrin::k8s {

// Forwards each DR port call to one of the engine's parts inside a shared Parts object. Step pods,
// node and claim checks and the standby layout go to drWork, shipper storage and shippers go to
// shippers, and workload holds and seeding marks go to holds. No method here adds logic of its
// own: arguments pass through unchanged, except that DrStepRunner's by-value revision, operation
// id and options are moved on. Because parts_ is a shared pointer, the parts stay alive while any
// holder keeps them, and every holder sees the state kept inside them.
ClusterDr::ClusterDr(std::shared_ptr<detail::Parts> parts) : parts_(std::move(parts)) {}

ClusterDr::~ClusterDr() = default;

// The returned runner keeps a reference to the DrPodWork inside these parts, so the Parts object
// must stay alive for as long as the runner is used.
std::unique_ptr<backup::StepRunner> ClusterDr::DrStepRunner(revision::Revision rev, std::string opId,
                                                            DrPodOptions opts) {
  return parts_->drWork.runner(std::move(rev), std::move(opId), std::move(opts));
}
Status ClusterDr::EnsureShipperStorage(const Context& ctx, const revision::Revision& rev, const ShipperSpec& spec) {
  return parts_->shippers.EnsureShipperStorage(ctx, rev, spec);
}
Status ClusterDr::EnsureShipper(const Context& ctx, const revision::Revision& rev, const ShipperSpec& spec) {
  return parts_->shippers.EnsureShipper(ctx, rev, spec);
}
// No cluster call is made: the helper image is the agent image from the options the core was built
// with.
std::string ClusterDr::HelperImage() const { return parts_->core.options().AgentImage; }
Result<std::string> ClusterDr::NodeArch(const Context& ctx, const revision::Revision& rev, const std::string& host) {
  return parts_->drWork.NodeArch(ctx, rev, host);
}
Status ClusterDr::RecordHbaEdit(const revision::Revision& rev, const std::string& pairingID,
                                const backup::HbaEdit& edit) {
  return parts_->drWork.RecordHbaEdit(rev, pairingID, edit);
}
Status ClusterDr::RemoveShipperStorage(const Context& ctx, const revision::Revision& rev, const std::string& store) {
  return parts_->shippers.RemoveShipperStorage(ctx, rev, store);
}
// Runs the steps as one pod. DrPodWork::RunDrStepsLogs marks a failure that happened before the
// pod existed differently from a step that failed.
Result<backup::StepLogs> ClusterDr::RunDrStepsLogs(const Context& ctx, const revision::Revision& rev,
                                                   const std::string& opId, const std::vector<backup::Step>& steps,
                                                   const DrPodOptions& opts) {
  return parts_->drWork.RunDrStepsLogs(ctx, rev, opId, steps, opts);
}
Status ClusterDr::StopShipper(const Context& ctx, const revision::Revision& rev, const std::string& store) {
  return parts_->shippers.StopShipper(ctx, rev, store);
}
Status ClusterDr::SweepDrPods(const Context& ctx, const revision::Revision& rev) {
  return parts_->drWork.SweepDrPods(ctx, rev);
}
Result<DrPodRemoval> ClusterDr::RemoveOperationPods(const Context& ctx, const revision::Revision& rev,
                                                    const std::string& opId) {
  return parts_->drWork.RemoveOperationPods(ctx, rev, opId);
}
Result<bool> ClusterDr::UsesReadWriteOncePod(const Context& ctx, const revision::Revision& rev,
                                             const std::string& host) {
  return parts_->drWork.UsesReadWriteOncePod(ctx, rev, host);
}
// The seeding calls (ClearSeeding, MarkSeeding, UnfinishedSeed) take no context, unlike
// HoldWorkload and ReleaseWorkload, which are passed the caller's.
Status ClusterDr::ClearSeeding(const revision::Revision& rev, const std::string& workload) {
  return parts_->holds.ClearSeeding(rev, workload);
}
Status ClusterDr::HoldWorkload(const Context& ctx, const revision::Revision& rev, const std::string& workload) {
  return parts_->holds.HoldWorkload(ctx, rev, workload);
}
Status ClusterDr::MarkSeeding(const revision::Revision& rev, const std::string& workload, const std::string& baseID) {
  return parts_->holds.MarkSeeding(rev, workload, baseID);
}
Status ClusterDr::ReleaseWorkload(const Context& ctx, const revision::Revision& rev, const std::string& workload) {
  return parts_->holds.ReleaseWorkload(ctx, rev, workload);
}
// The const methods still reach mutable parts, because const does not carry through the shared
// pointer.
Result<backup::PGLayout> ClusterDr::StandbyLayout(const Context& ctx, const revision::Revision& rev,
                                                  const std::string& storeHost) const {
  return parts_->drWork.StandbyLayout(ctx, rev, storeHost);
}
Status ClusterDr::StopClaimPods(const Context& ctx, const revision::Revision& rev, const std::string& claim) const {
  return parts_->drWork.StopClaimPods(ctx, rev, claim);
}
Result<std::string> ClusterDr::UnfinishedSeed(const revision::Revision& rev, const std::string& workload) const {
  return parts_->holds.UnfinishedSeed(rev, workload);
}
Status ClusterDr::WaitClaimReleased(const Context& ctx, const revision::Revision& rev, const std::string& claim) const {
  return parts_->drWork.WaitClaimReleased(ctx, rev, claim);
}

}  // namespace tavrin::k8s
