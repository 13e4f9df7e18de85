// The Kubernetes engine: makes a cluster match an installation's revision. It
// runs no workload itself: it stages the verified bundle on the volume the
// cluster shares, publishes a Namespace, Secrets and the platform's
// Installation and Link resources for the platform's operator to act on, and
// reads the operator's answers back. Every cluster access goes through the
// cluster API client. Disaster-recovery work reaches it through the cluster
// DR port it implements (drport.h).
//
// The engine is a face over parts that share one core (options, API client,
// clock), declared in parts.h: the installation apply with its
// states read back, the hold file with the workload holds, the DR step pods
// with the sweep and the store facts, the shipper pods, and the toolbox pods.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/encoding.h"
#include "internal/base/log.h"
#include "internal/base/time.h"
#include "internal/engine/engine.h"
#include "internal/engine/k8s/drport.h"

namespace tavrin::k8sapi {
class Client;
}  // namespace tavrin::k8sapi

namespace tavrin::k8s {

using EnvTable = engine::EnvTable;
using BundleFetcher = engine::BundleFetcher;

// Container limits of DR pods (Kubernetes quantities); empty means the
// default.
struct DrPodLimits {
  std::string CPU{};
  std::string Memory{};
};

// What the engine is built with; fixed for the engine's life.
struct Options {
  std::string StateDir{};    // installations/<id> (applied marker) and dr/ (hold file) below it
  std::string BundleRoot{};  // bundles are staged in BundleRoot/<app>/<version>: the bundle claim's mount
  Bytes ReleasePub{};        // pinned release key; every staged bundle verifies against it
  Bytes EncKey{};            // X25519 private key that opens sealed secrets; empty when absent
  log::Logger Log{};
  std::shared_ptr<engine::ProgressSink> Progress{};  // returned by ProgressSink; the engine emits nothing itself
  std::string BundlePVC{};                           // the claim that holds BundleRoot, named in every Installation
  std::shared_ptr<BundleFetcher> Fetch{};            // absent: bundles that are not staged cannot be had
  std::shared_ptr<const k8sapi::Client> API{};       // absent: every operation that needs the cluster fails
  std::string AgentImage{};                          // this agent's own image, run by DR pods
  Duration RolloutTimeout{0};                        // <= 0: 15 minutes
  Duration PollInterval{0};                          // <= 0: 5 seconds
  k8s::DrPodLimits DrPodLimits{};
  std::vector<std::string> DrPullSecrets{};  // pull Secrets in the agent's namespace that DR pods need
  // The clock and the pause of the waits; empty means the system clock and a
  // wait on the context.
  NowFunc Now{};
  SleepFunc Sleep{};
};

namespace detail {
struct Parts;
class Core;
class Installations;
class HoldFile;
class DrPodWork;
class ShipperPods;
class ToolboxPods;
}  // namespace detail

// The Kubernetes engine. One value serves the whole process.
class Engine final : public engine::Engine,
                     public engine::RouteReporter,
                     public engine::LinkStateReporter,
                     public DrStepPods,
                     public DrStandby {
 public:
  explicit Engine(Options opts);
  ~Engine() override;
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  const Options& options() const;

  // ---- engine::Engine ----
  engine::Kind EngineKind() const override { return engine::Kind::K8s; }
  engine::ApplyResult Apply(const Context& ctx, const revision::Revision& rev) override;
  std::string BundleDir(const revision::Revision& rev) const override;
  Bytes EncryptionKey() const override;
  Result<EnvTable> Env(const revision::Revision& rev) override;
  Status FenceAppTier(const Context& ctx, const revision::Revision& rev) override;
  bool HasApplied(const revision::Revision& rev) const override;
  std::string InstallDir(const revision::Revision& rev) const override;
  std::vector<std::string> KnownInstallations() const override;
  engine::ProgressSink* ProgressSink() const override;
  engine::ApplyResult PromoteFull(const Context& ctx, const revision::Revision& rev) override;
  // The cluster pulls images itself, and Apply publishes the pull Secret:
  // nothing to do.
  Status PullImage(const Context& ctx, const std::string& image) override;
  Status RegistryLogin(const Context& ctx, const revision::Revision& rev) override;
  Result<std::vector<engine::ServiceInfo>> ServiceStates(const Context& ctx, const revision::Revision& rev,
                                                         const std::string& bundleDir) override;
  Result<std::string> StageBundle(const Context& ctx, const revision::Revision& rev) override;
  std::string StateRoot() const override;

  // ---- Routes and link states read back ----
  engine::RouteReporter* Routes() override { return this; }
  engine::LinkStateReporter* OperatorLinks() override { return this; }
  Result<std::optional<std::vector<transport::RouteStatus>>> RouteStates(const Context& ctx,
                                                                         const revision::Revision& rev) override;
  Result<std::vector<engine::LinkReport>> LinkStates(const Context& ctx, const revision::Revision& rev) override;

  // ---- The cluster DR port ----
  std::unique_ptr<backup::StepRunner> DrStepRunner(revision::Revision rev, std::string opID,
                                                   DrPodOptions opts) override;
  [[nodiscard]] Status EnsureShipperStorage(const Context& ctx, const revision::Revision& rev,
                                            const ShipperSpec& spec) override;
  [[nodiscard]] Status EnsureShipper(const Context& ctx, const revision::Revision& rev,
                                     const ShipperSpec& spec) override;
  std::string HelperImage() const override;
  Result<std::string> NodeArch(const Context& ctx, const revision::Revision& rev, const std::string& host) override;
  [[nodiscard]] Status RecordHbaEdit(const revision::Revision& rev, const std::string& pairingID,
                                     const backup::HbaEdit& edit) override;
  [[nodiscard]] Status RemoveShipperStorage(const Context& ctx, const revision::Revision& rev,
                                            const std::string& store) override;
  [[nodiscard]] Result<backup::StepLogs> RunDrStepsLogs(const Context& ctx, const revision::Revision& rev,
                                                        const std::string& opID, const std::vector<backup::Step>& steps,
                                                        const DrPodOptions& opts) override;
  [[nodiscard]] Status StopShipper(const Context& ctx, const revision::Revision& rev,
                                   const std::string& store) override;
  [[nodiscard]] Status SweepDrPods(const Context& ctx, const revision::Revision& rev) override;
  Result<DrPodRemoval> RemoveOperationPods(const Context& ctx, const revision::Revision& rev,
                                           const std::string& opID) override;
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

  // ---- The parts, for this package's sources and tests ----
  detail::Core& core() const;
  detail::Installations& installations() const;
  detail::HoldFile& holds() const;
  detail::DrPodWork& drWork() const;
  detail::ShipperPods& shippers() const;
  detail::ToolboxPods& toolbox() const;

 private:
  std::unique_ptr<detail::Parts> parts_;
};

}  // namespace tavrin::k8s
