// The Kubernetes engine: makes a cluster match an installation's revision. It
// runs no workload itself: it stages the verified bundle on the volume the
// cluster shares, publishes a Namespace, Secrets and the platform's
// Installation and Link resources for the platform's operator to act on, and
// reads the operator's answers back. Every cluster access goes through the
// cluster API client. Disaster-recovery work reaches it through the cluster
// DR port it hands out (clusterdr.h, drport.h), never through the engine.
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
#include "internal/engine/engine.h"
#include "internal/engine/k8s/clusterdr.h"
#include "internal/engine/k8s/options.h"

namespace tavrin::k8s {

namespace detail {
struct Parts;
}  // namespace detail

// The Kubernetes engine. One value serves the whole process.
class Engine final : public engine::Engine, public engine::RouteReporter, public engine::LinkStateReporter {
 public:
  explicit Engine(Options opts);
  // The engine over parts built already: tests that reach into the parts
  // build them and keep them.
  explicit Engine(std::shared_ptr<detail::Parts> parts);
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

  // The cluster DR port over this engine's parts, for the DR operations;
  // the same object every time.
  std::shared_ptr<ClusterDr> DrPort() const { return dr_; }

 private:
  std::shared_ptr<detail::Parts> parts_;
  std::shared_ptr<ClusterDr> dr_;
};

}  // namespace tavrin::k8s
