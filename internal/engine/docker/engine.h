// The compose engine: makes a compose host match an installation's revision
// through the `docker` command line and its `compose` sub-command.
//
// Files of this package:
//   engine.h            the engine, its options and its contracts (this file)
//   engine_internal.h   the collaborators and helpers behind it
//   engine.cpp          apply dispatch, up, suspend, remove, staging, applied record
//   compose.cpp         the revision's session (docker runner, scrubber, events),
//                       compose arguments, environment, .env, registry login,
//                       image check
//   health.cpp          compose ps, the health waits
//   networks.cpp        the network overlay and shared networks
//   redact.cpp          redaction of tool output and name checks
//   links.cpp           the links' teardown, the first step of a removal
//   wiring.cpp          routes through the edge proxy
//   standby.cpp         store-tier standby, fence and promote
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bundle/bundle.h"
#include "internal/base/context.h"
#include "internal/base/encoding.h"
#include "internal/base/error.h"
#include "internal/base/log.h"
#include "internal/base/time.h"
#include "internal/dockercli/dockercli.h"
#include "internal/edge/edge.h"
#include "internal/engine/engine.h"
#include "internal/engine/secrets.h"
#include "internal/revision/revision.h"
#include "internal/transport/records.h"

namespace tavrin::telemetry {
class Meter;
}

namespace tavrin::docker {

// Environment name -> value.
using EnvTable = std::map<std::string, std::string>;

// The label that marks the networks this engine creates.
inline constexpr std::string_view kManagedNetworkLabel = "io.tavrin.managed-network";
// The files the engine writes into a bundle directory beside its content.
inline constexpr std::string_view kEnvFile = ".env";
inline constexpr std::string_view kNetworkOverlayFile = "tavrin-networks.yaml";
inline constexpr std::string_view kAppliedFile = "applied.json";
// The compose service labels that wire a service to the edge proxy, written
// as list items "key=value" in the bundle's compose file: the role that a
// revision domain names, and the container port the service serves HTTP on.
inline constexpr std::string_view kEdgeRoleLabel = "io.tavrin.edge.role";
inline constexpr std::string_view kEdgePortLabel = "io.tavrin.edge.port";

using BundleFetcher = engine::BundleFetcher;

// What the engine needs of the link manager; the agent's wiring implements it
// over one.
class LinkTeardown {
 public:
  virtual ~LinkTeardown() = default;
  // Disables (or, with `drop`, drops) the credentials provisioned on outside
  // infrastructure for the installation. Reports nothing back.
  virtual void DeprovisionExternal(const Context& ctx, const std::string& project,
                                   const std::vector<revision::ExternalInfra>& infra, const EnvTable& env,
                                   bool drop) = 0;
  // Prepares the outside infrastructure before the services come up and
  // gives the environment entries to add.
  virtual Result<EnvTable> ProvisionExternal(const Context& ctx, const std::string& project,
                                             const std::vector<revision::ExternalInfra>& infra,
                                             const EnvTable& env) = 0;
  // Lets go of the sibling installations that lent infrastructure.
  virtual void ReleasePeers(const Context& ctx, const std::vector<revision::ExternalInfra>& infra) = 0;
  // Tears down the links of an installation that is being removed.
  virtual void TeardownFor(const Context& ctx, const revision::Revision& rev, const EnvTable& env) = 0;
};

// The compose project of an installation (engine::ComposeProject), by the
// name the compose engine and its tests know it.
inline std::string Project(std::string_view installationID) { return engine::ComposeProject(installationID); }

// What the compose engine is built with; fixed for the engine's life.
struct Options {
  std::string StateDir{};                            // root of every file the engine keeps
  std::shared_ptr<LinkTeardown> Links{};             // absent: link steps are skipped
  Bytes ReleasePub{};                                // pinned release key for bundle manifests
  Bytes EncKey{};                                    // X25519 private key; empty when absent
  std::shared_ptr<BundleFetcher> Fetch{};            // downloads bundle archives
  std::shared_ptr<edge::Edge> Edge{};                // absent: no routes published or removed
  log::Logger Log{};                                 // default: discards everything
  std::shared_ptr<engine::ProgressSink> Progress{};  // absent: no events
  std::shared_ptr<telemetry::Meter> Meter{};         // absent: nothing recorded
  std::string DockerBin{};                           // empty: "docker"
  Duration HealthWait{0};                            // <= 0: deploy.json or 120 s
  Duration PollInterval{0};                          // <= 0: 2 s
  // The clock and the pause of the waits; empty means the system clock and a
  // wait on the context.
  NowFunc Now{};
  SleepFunc Sleep{};
};

namespace detail {
class Session;
class EdgeWiring;
}  // namespace detail

// The compose engine. One value serves the whole process.
class Engine final : public engine::Engine, public engine::RouteReporter {
 public:
  using Services = std::vector<transport::ServiceStatus>;

  explicit Engine(Options opts);
  ~Engine() override;
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  const Options& options() const { return opts_; }

  // ---- engine::Engine ----
  engine::Kind EngineKind() const override { return engine::Kind::Compose; }
  engine::RouteReporter* Routes() override { return this; }
  engine::ApplyResult Apply(const Context& ctx, const revision::Revision& rev) override;
  std::string BundleDir(const revision::Revision& rev) const override;
  Bytes EncryptionKey() const override { return opts_.EncKey; }
  Result<EnvTable> Env(const revision::Revision& rev) override;
  Status FenceAppTier(const Context& ctx, const revision::Revision& rev) override;
  bool HasApplied(const revision::Revision& rev) const override;
  std::string InstallDir(const revision::Revision& rev) const override;
  std::vector<std::string> KnownInstallations() const override;
  engine::ProgressSink* ProgressSink() const override { return opts_.Progress.get(); }
  engine::ApplyResult PromoteFull(const Context& ctx, const revision::Revision& rev) override;
  Status PullImage(const Context& ctx, const std::string& image) override;
  Status RegistryLogin(const Context& ctx, const revision::Revision& rev) override;
  Result<std::vector<engine::ServiceInfo>> ServiceStates(const Context& ctx, const revision::Revision& rev,
                                                         const std::string& bundle_dir) override;
  Result<std::string> StageBundle(const Context& ctx, const revision::Revision& rev) override;
  std::string StateRoot() const override { return opts_.StateDir; }

  // ---- engine::RouteReporter ----
  Result<std::optional<std::vector<transport::RouteStatus>>> RouteStates(const Context& ctx,
                                                                         const revision::Revision& rev) override;

  // Starts the named services without their dependencies, or stops them.
  // Each name must be a plain service name; an empty list does nothing (it
  // would otherwise address every service of the project).
  Status StartServices(const Context& ctx, const revision::Revision& rev, const std::vector<std::string>& names);
  Status StopServices(const Context& ctx, const revision::Revision& rev, const std::vector<std::string>& names);

 private:
  // The session of one operation on a revision, with the revision's secrets
  // opened: once per call.
  detail::Session session(const revision::Revision& rev) const;

  Result<EnvTable> buildEnv(const revision::Revision& rev, const engine::Secrets& secrets) const;
  std::string publicAPIBaseURL(const revision::Revision& rev) const;
  Status registryLogin(const Context& ctx, const detail::Session& s, const EnvTable& env) const;

  Result<bool> stageBundle(const Context& ctx, const revision::Revision& rev, const std::string& dir) const;
  // Replaces `dir` with the bundle downloaded and verified afresh.
  Result<bundle::Manifest> fetchBundle(const Context& ctx, const revision::Revision& rev, const std::string& dir) const;
  Status provisionExternal(const Context& ctx, const detail::Session& s, const std::string& dir, EnvTable& env) const;
  std::optional<Services> appliedAndReady(const Context& ctx, const detail::Session& s, const std::string& dir) const;

  engine::ApplyResult up(const Context& ctx, const detail::Session& s);
  engine::ApplyResult upStandby(const Context& ctx, const detail::Session& s);
  engine::ApplyResult suspend(const Context& ctx, const detail::Session& s);
  Status remove(const Context& ctx, const detail::Session& s);
  void removeLinks(const Context& ctx, const revision::Revision& rev, const engine::Secrets& secrets) const;
  void removeExternal(const Context& ctx, const revision::Revision& rev, const engine::Secrets& secrets) const;

  Options opts_;
  dockercli::Runner docker_;  // the client without a revision (image checks)
  std::unique_ptr<detail::EdgeWiring> wiring_;
};

}  // namespace tavrin::docker
