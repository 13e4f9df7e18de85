// The cluster DR port over the Kubernetes engine's parts: the one object the
// agent hands the DR operations when it is wired. It shares the parts with
// the engine that handed it out, so the holds it takes and the DR step pods
// it runs are the ones the engine's apply and sweep see.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "internal/engine/k8s/drport.h"

namespace tavrin::k8s {

namespace detail {
// This is only a declaration; the .cpp files include parts.h for the full definition, so users of
// this header do not pull it in.
struct Parts;
}  // namespace detail

// Implements both DR interfaces over one set of engine parts. Every method forwards to drWork,
// shippers, holds or the core's options. A single object can therefore be handed out wherever
// either port is needed.
class ClusterDr final : public DrStepPods, public DrStandby {
 public:
  // The pointer is moved in and is never checked for null. Every method dereferences it, so a null
  // Parts cannot be used.
  explicit ClusterDr(std::shared_ptr<detail::Parts> parts);
  ~ClusterDr() override;
  // Copying is deleted; sharing happens through the Parts pointer rather than by copying this
  // port.
  ClusterDr(const ClusterDr&) = delete;
  ClusterDr& operator=(const ClusterDr&) = delete;

  // A runner is created without any cluster call, so there is no status to check, unlike the calls
  // marked nodiscard.
  std::unique_ptr<backup::StepRunner> DrStepRunner(revision::Revision rev, std::string opId,
                                                   DrPodOptions opts) override;
  [[nodiscard]] Status EnsureShipperStorage(const Context& ctx, const revision::Revision& rev,
                                            const ShipperSpec& spec) override;
  [[nodiscard]] Status EnsureShipper(const Context& ctx, const revision::Revision& rev,
                                     const ShipperSpec& spec) override;
  // The helper image is read from the options and involves no context or failure.
  std::string HelperImage() const override;
  Result<std::string> NodeArch(const Context& ctx, const revision::Revision& rev, const std::string& host) override;
  [[nodiscard]] Status RecordHbaEdit(const revision::Revision& rev, const std::string& pairingID,
                                     const backup::HbaEdit& edit) override;
  [[nodiscard]] Status RemoveShipperStorage(const Context& ctx, const revision::Revision& rev,
                                            const std::string& store) override;
  [[nodiscard]] Result<backup::StepLogs> RunDrStepsLogs(const Context& ctx, const revision::Revision& rev,
                                                        const std::string& opId, const std::vector<backup::Step>& steps,
                                                        const DrPodOptions& opts) override;
  [[nodiscard]] Status StopShipper(const Context& ctx, const revision::Revision& rev,
                                   const std::string& store) override;
  [[nodiscard]] Status SweepDrPods(const Context& ctx, const revision::Revision& rev) override;
  // A removal result comes back rather than a plain status, so the caller learns what was removed.
  Result<DrPodRemoval> RemoveOperationPods(const Context& ctx, const revision::Revision& rev,
                                           const std::string& opId) override;
  Result<bool> UsesReadWriteOncePod(const Context& ctx, const revision::Revision& rev,
                                    const std::string& host) override;
  [[nodiscard]] Status ClearSeeding(const revision::Revision& rev, const std::string& workload) override;
  [[nodiscard]] Status HoldWorkload(const Context& ctx, const revision::Revision& rev,
                                    const std::string& workload) override;
  [[nodiscard]] Status MarkSeeding(const revision::Revision& rev, const std::string& workload,
                                   const std::string& baseID) override;
  [[nodiscard]] Status ReleaseWorkload(const Context& ctx, const revision::Revision& rev,
                                       const std::string& workload) override;
  Result<backup::PGLayout> StandbyLayout(const Context& ctx, const revision::Revision& rev,
                                         const std::string& storeHost) const override;
  [[nodiscard]] Status StopClaimPods(const Context& ctx, const revision::Revision& rev,
                                     const std::string& claim) const override;
  Result<std::string> UnfinishedSeed(const revision::Revision& rev, const std::string& workload) const override;
  [[nodiscard]] Status WaitClaimReleased(const Context& ctx, const revision::Revision& rev,
                                         const std::string& claim) const override;

 private:
  // This pointer is shared with the engine that created the port, so holds and DR pod state are
  // the same objects the engine works on.
  std::shared_ptr<detail::Parts> parts_;
};

}  // namespace tavrin::k8s
