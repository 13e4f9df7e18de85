// The compose engine: makes a compose host match an installation's revision
// through the `docker` command line and its `compose` sub-command.
//
// Files of this package:
//   engine.cpp    apply dispatch, up, suspend, remove, staging, applied record
//   compose.cpp   the docker runners, compose arguments, environment, .env,
//                 registry login, image check
//   health.cpp    compose ps, health waiting, progress events
//   networks.cpp  the network overlay and shared networks
//   redact.cpp    redaction of tool output and name checks
//   links.cpp     the link teardown contract and its adapter
//   wiring.cpp    routes through the edge proxy
//   standby.cpp   store-tier standby, fence and promote
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bundle/bundle.h"
#include "internal/base/context.h"
#include "internal/base/encoding.h"
#include "internal/base/error.h"
#include "internal/base/log.h"
#include "internal/base/time.h"
#include "internal/edge/edge.h"
#include "internal/engine/engine.h"
#include "internal/revision/revision.h"
#include "internal/transport/records.h"

namespace tavrin::telemetry {
class Meter;
}
namespace tavrin::transport {
class Client;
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

// Downloads a bundle archive; the platform client is the one implementation.
class BundleFetcher {
 public:
  virtual ~BundleFetcher() = default;
  virtual Result<Bytes> GetBundleZip(const Context& ctx, std::string_view app, std::string_view version) = 0;
};

// A fetcher over the platform client. The client is borrowed: it must outlive
// the fetcher.
std::shared_ptr<BundleFetcher> FetcherFromClient(const transport::Client& client);

// What the engine needs of the link manager.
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

// The operations of the link manager that the adapter forwards to. The link
// manager implements them; until it is wired in, NoopLinkManager stands in.
class LinkManagerOps {
 public:
  virtual ~LinkManagerOps() = default;
  virtual void TeardownRevision(const Context& ctx, const revision::Revision& rev, const EnvTable& env) = 0;
  virtual Result<EnvTable> ProvisionExternal(const Context& ctx, const std::string& project,
                                             const std::vector<revision::ExternalInfra>& infra,
                                             const EnvTable& env) = 0;
  virtual void DeprovisionExternal(const Context& ctx, const std::string& project,
                                   const std::vector<revision::ExternalInfra>& infra, const EnvTable& env,
                                   bool drop) = 0;
  virtual void ReleasePeers(const Context& ctx, const std::vector<revision::ExternalInfra>& infra) = 0;
};

// A link manager that does nothing and provisions no additions.
std::shared_ptr<LinkManagerOps> NoopLinkManager();

// The engine's link teardown over a link manager (which must not be null).
std::shared_ptr<LinkTeardown> NewLinkTeardown(std::shared_ptr<LinkManagerOps> m);

// The compose project of an installation: "tavrin-" and the first 8 bytes of
// the id with every "-" removed, lower-cased.
std::string Project(std::string_view installationID);

namespace detail {

// One service as `compose ps --format json` prints it.
struct psEntry {
  std::string Service;
  std::string State;
  std::string Health;
  int64_t ExitCode = 0;
  bool operator==(const psEntry&) const = default;
};

// A JSON array of entries, or one JSON object per line; empty output is an
// empty list.
Result<std::vector<psEntry>> parsePs(std::string_view output);
// The health text of a service, "complete" for a one-shot that exited 0.
std::string deriveHealth(const psEntry& e);
// "healthy", "running" and "complete" count as ready.
bool healthReady(std::string_view health);
// The last `count` non-blank lines of a tool's output.
std::vector<std::string> tailLines(std::string_view text, size_t count);

// The text of `.env`: sorted lines NAME=value, or an error naming the first
// entry that cannot be written.
Result<std::string> renderEnvFile(const EnvTable& env);
Status writeEnvFile(const std::string& path, const EnvTable& env);

// The overlay table: service -> network -> alias ("" for none).
using OverlayTable = std::map<std::string, std::map<std::string, std::string>>;
OverlayTable overlayTable(const revision::Revision& rev, const std::vector<std::string>& allServices);
std::string renderOverlay(const OverlayTable& table);
// The overlay text; empty when no service is attached anywhere.
std::string networkOverlay(const revision::Revision& rev, const std::vector<std::string>& allServices);
// Refuses names that could not stand in the overlay or on a docker command
// line.
Status checkOverlayNames(const OverlayTable& table);

// What the edge labels of the compose file say of one service.
struct serviceWiring {
  std::string Role;  // empty without a role label
  int Port = 0;      // 0 without a usable port label
  bool operator==(const serviceWiring&) const = default;
};

// A domain that gets no route, and why.
struct skippedRoute {
  std::string Host;
  std::string Reason;
  bool operator==(const skippedRoute&) const = default;
};

// Routes to publish and domains left out, each in domain order.
struct RouteSet {
  std::vector<edge::Route> Routes;
  std::vector<skippedRoute> Skipped;
};

// Service name -> wiring, for the services that carry at least one of the
// two edge labels. A line scan of the compose file, not a YAML reading: only
// labels written as list items (quoted or not) are seen.
std::map<std::string, serviceWiring> parseComposeWiring(std::string_view composeText);
// Every domain of the revision as a route to its service's first container,
// or as a skipped route with the reason.
RouteSet resolveRouteSet(const revision::Revision& rev, std::string_view composeText);

// The store services of a bundle: the service of every store of its backup
// spec that names one, in store order. None without a backup spec.
Result<std::vector<std::string>> standbyServices(const std::string& dir);

// Checks of a revision before anything reaches the host: the installation id
// (a path element giving a usable project name) and, when needed or given,
// the version.
Status checkRevision(const revision::Revision& rev, bool needVersion);

// Whether a bundle meets the digest that the revision's compose package
// pins: always without a pin, never without a manifest.
bool pinnedContent(const bundle::Manifest* manifest, const revision::Revision& rev);

// Scrubs tool output before it is quoted anywhere: secret-looking
// assignments NAME=value lose their value, and every secret value of the
// revision is replaced by "***".
class Redactor {
 public:
  Redactor() = default;
  // Values shorter than kMinSecretLength are left alone: they cannot be told
  // apart from ordinary text.
  explicit Redactor(const std::vector<std::string>& secrets);
  std::string operator()(std::string_view text) const;

  static constexpr size_t kMinSecretLength = 4;

 private:
  std::vector<std::string> secrets_;  // longest first
};

// Only the assignment pattern.
std::string redactAssignments(std::string_view text);

// The error itself when scrubbing leaves its text alone; otherwise an error
// with the scrubbed text that still wraps it (for Is and As).
Error scrubError(const Error& err, const Redactor& red);

// At most `max` bytes from the front (or the back), never splitting a UTF-8
// sequence.
std::string cutHeadBytes(std::string_view s, size_t max);
std::string cutTailBytes(std::string_view s, size_t max);

// Names that reach paths or docker command lines.
// A single path element that does not begin with "-" and holds no control
// character (installation ids, versions).
Status checkPathName(std::string_view what, std::string_view value);
// Letters, digits, ".", "_" and "-", beginning with a letter, digit or "_"
// (services, networks, aliases, profiles).
Status checkDockerName(std::string_view what, std::string_view value);
// A command-line value that cannot be taken for an option: not empty, not
// beginning with "-", no white space or control character (registry hosts,
// image references).
Status checkArgValue(std::string_view what, std::string_view value);

}  // namespace detail

// The compose engine. One value serves the whole process; the fields are set
// once, before the first call.
class Engine final : public engine::Engine, public engine::RouteReporter {
 public:
  std::string StateDir;                            // root of every file the engine keeps
  std::shared_ptr<LinkTeardown> Links;             // absent: link steps are skipped
  Bytes ReleasePub;                                // pinned release key for bundle manifests
  Bytes EncKey;                                    // X25519 private key; empty when absent
  std::shared_ptr<BundleFetcher> Fetch;            // downloads bundle archives
  std::shared_ptr<edge::Edge> Edge;                // absent: no routes published or removed
  log::Logger Log;                                 // default: discards everything
  std::shared_ptr<engine::ProgressSink> Progress;  // absent: no events
  std::shared_ptr<telemetry::Meter> Meter;         // absent: nothing recorded
  std::string DockerBin;                           // empty: "docker"
  Duration HealthWait{0};                          // <= 0: deploy.json or 120 s
  Duration PollInterval{0};                        // <= 0: 2 s
  // The clock and the pause of the waits; empty means the system clock and a
  // wait on the context.
  NowFunc Now;
  SleepFunc Sleep;

  Engine() = default;
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // ---- engine::Engine ----
  engine::Kind EngineKind() const override { return engine::Kind::Compose; }
  engine::RouteReporter* Routes() override { return this; }
  engine::ApplyResult Apply(const Context& ctx, const revision::Revision& rev) override;
  std::string BundleDir(const revision::Revision& rev) const override;
  Bytes EncryptionKey() const override { return EncKey; }
  Result<std::map<std::string, std::string>> Env(const revision::Revision& rev) override { return buildEnv(rev); }
  Status FenceAppTier(const Context& ctx, const revision::Revision& rev) override;
  bool HasApplied(const revision::Revision& rev) const override;
  std::string InstallDir(const revision::Revision& rev) const override;
  std::vector<std::string> KnownInstallations() const override;
  engine::ProgressSink* ProgressSink() const override { return Progress.get(); }
  engine::ApplyResult PromoteFull(const Context& ctx, const revision::Revision& rev) override;
  Status PullImage(const Context& ctx, const std::string& image) override;
  Status RegistryLogin(const Context& ctx, const revision::Revision& rev) override;
  Result<std::vector<engine::ServiceInfo>> ServiceStates(const Context& ctx, const revision::Revision& rev,
                                                         const std::string& bundle_dir) override;
  Result<std::string> StageBundle(const Context& ctx, const revision::Revision& rev) override;
  std::string StateRoot() const override { return StateDir; }

  // ---- engine::RouteReporter ----
  Result<std::optional<std::vector<transport::RouteStatus>>> RouteStates(const Context& ctx,
                                                                         const revision::Revision& rev) override;

  // Starts the named services without their dependencies, or stops them.
  // Each name must be a plain service name; an empty list does nothing (it
  // would otherwise address every service of the project).
  Status StartServices(const Context& ctx, const revision::Revision& rev, const std::vector<std::string>& names);
  Status StopServices(const Context& ctx, const revision::Revision& rev, const std::vector<std::string>& names);

  // ---- Package internals: used by this package's files and tests ----
  using Services = std::vector<transport::ServiceStatus>;

  TimePoint now() const;
  // False when the context ended first.
  bool sleep(const Context& ctx, Duration d) const;
  void logWarn(std::string_view msg, std::initializer_list<log::Attr> attrs) const;

  // Runners of the docker client; failures carry the scrubbed tail of the
  // tool's output.
  std::string dockerBin() const;
  Result<std::string> run(const Context& ctx, const std::vector<std::string>& args, const detail::Redactor& red) const;
  Result<std::string> runCombined(const Context& ctx, const std::vector<std::string>& args,
                                  const detail::Redactor& red) const;
  Status runStdin(const Context& ctx, const std::string& input, const std::vector<std::string>& args,
                  const detail::Redactor& red) const;

  Result<std::vector<std::string>> composeArgs(const revision::Revision& rev, const std::string& dir,
                                               const std::vector<std::string>& extra) const;
  Result<std::string> compose(const Context& ctx, const revision::Revision& rev, const std::string& dir,
                              const std::vector<std::string>& extra, const detail::Redactor& red) const;
  Result<std::string> composeCombined(const Context& ctx, const revision::Revision& rev, const std::string& dir,
                                      const std::vector<std::string>& extra, const detail::Redactor& red) const;
  Result<std::string> composeProjectOnly(const Context& ctx, const revision::Revision& rev,
                                         const std::vector<std::string>& extra, const detail::Redactor& red) const;

  Result<EnvTable> buildEnv(const revision::Revision& rev) const;
  std::string publicAPIBaseURL(const revision::Revision& rev) const;
  Status registryLogin(const Context& ctx, const revision::Revision& rev, const EnvTable& env,
                       const detail::Redactor& red) const;
  // The scrubber for a revision's tool output: its unsealed secret values
  // (none when they cannot be opened) and the assignment pattern.
  detail::Redactor redactorFor(const revision::Revision& rev) const;

  Result<Services> ps(const Context& ctx, const revision::Revision& rev, const std::string& dir,
                      const detail::Redactor& red) const;
  Duration healthWaitFor(const std::string& dir) const;
  engine::ApplyResult waitHealthy(const Context& ctx, const revision::Revision& rev, const std::string& dir,
                                  const detail::Redactor& red) const;
  void emit(const revision::Revision& rev, engine::Phase phase, std::string_view service, engine::Level level,
            std::string_view message, const detail::Redactor& red) const;
  void emitTail(const revision::Revision& rev, engine::Phase phase, engine::Level level, std::string_view output,
                const detail::Redactor& red) const;

  Status prepareNetworks(const Context& ctx, const revision::Revision& rev, const std::string& dir,
                         const detail::Redactor& red) const;
  Status ensureNetwork(const Context& ctx, const std::string& name, const detail::Redactor& red) const;

  Result<bool> stageBundle(const Context& ctx, const revision::Revision& rev, const std::string& dir) const;
  // Replaces `dir` with the bundle downloaded and verified afresh.
  Result<bundle::Manifest> fetchBundle(const Context& ctx, const revision::Revision& rev,
                                       const std::string& dir) const;
  Status provisionExternal(const Context& ctx, const revision::Revision& rev, const std::string& dir, EnvTable& env,
                           const detail::Redactor& red) const;
  Result<std::pair<std::string, std::string>> readApplied(const revision::Revision& rev) const;
  Status writeApplied(const revision::Revision& rev) const;
  std::optional<Services> appliedAndReady(const Context& ctx, const revision::Revision& rev, const std::string& dir,
                                          const detail::Redactor& red) const;

  engine::ApplyResult up(const Context& ctx, const revision::Revision& rev);
  engine::ApplyResult suspend(const Context& ctx, const revision::Revision& rev);
  Status remove(const Context& ctx, const revision::Revision& rev);
  void removeLinks(const Context& ctx, const revision::Revision& rev) const;
  void removeExternal(const Context& ctx, const revision::Revision& rev) const;

  // Edge wiring.
  bool acmeDowngraded(std::string_view tlsMode) const;
  Status applyEdge(const Context& ctx, const revision::Revision& rev, const std::string& dir);
  void removeEdge(const Context& ctx, const revision::Revision& rev);
  // Stores the certificates of the "BYO" routes that the sealed secrets
  // hold; the other "BYO" routes are skipped until theirs arrives.
  Result<detail::RouteSet> attachCertificates(const revision::Revision& rev, std::vector<edge::Route> routes) const;
  // Replaces the installation's entry of the route skip table.
  void recordRoutes(const revision::Revision& rev, const std::vector<detail::skippedRoute>& skipped);

  // Store-tier standby.
  engine::ApplyResult upStandby(const Context& ctx, const revision::Revision& rev);
  Result<std::vector<std::string>> storeServices(const Context& ctx, const revision::Revision& rev,
                                                 const std::string& dir, const detail::Redactor& red) const;
  Status stopAppTier(const Context& ctx, const revision::Revision& rev, const std::string& dir,
                     const std::vector<std::string>& keep, const detail::Redactor& red) const;
  engine::ApplyResult waitStoreTier(const Context& ctx, const revision::Revision& rev, const std::string& dir,
                                    const std::vector<std::string>& stores, const detail::Redactor& red) const;
  Status startServices(const Context& ctx, const revision::Revision& rev, const std::string& dir,
                       const std::vector<std::string>& names, const detail::Redactor& red) const;
  Status stopServices(const Context& ctx, const revision::Revision& rev, const std::string& dir,
                      const std::vector<std::string>& names, const detail::Redactor& red) const;

 private:
  // installation id -> host -> reason of the routes skipped by the last
  // wiring of that installation since the process started.
  std::mutex routesMu;
  std::map<std::string, std::map<std::string, std::string>> routeSkips;
};

}  // namespace tavrin::docker
