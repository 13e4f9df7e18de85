/*
 * Assembles and runs the agent. runAgentLoop first builds the self-update handle and goes on
 * without one when that fails. newAgentLoop then connects to the platform for the Foundation
 * (client, identity, log, meter), builds the engine for the configured runtime through newEngine,
 * and joins the steps from newPollSteps into an AgentLoop that runAgentLoop runs. Connect has to
 * come first, because both engines take the release and encryption keys from the identity and
 * fetch bundles through its client. The one engine object reaches the steps under several roles:
 * applier, store, runtime and DR control.
 */
#include "cmd/agent/wiring.h"

#include "cmd/agent/links_wiring.h"
#include "internal/agentloop/ops/cluster/registry.h"
#include "internal/agentloop/ops/dr.h"
#include "internal/agentloop/ops/host/registry.h"
#include "internal/agentloop/ops/status.h"
#include "internal/agentloop/progress.h"
#include "internal/agentloop/step_breakglass.h"
#include "internal/agentloop/step_maintenance.h"
#include "internal/agentloop/step_reconcile.h"
#include "internal/agentloop/step_routes.h"
#include "internal/base/files.h"
#include "internal/base/strings.h"
#include "internal/capabilities/capabilities.h"
#include "internal/edge/edge.h"
#include "internal/engine/docker/engine.h"
#include "internal/engine/k8s/engine.h"
#include "internal/link/handlers.h"
#include "internal/sealedbox/sealedbox.h"
#include "internal/selfupdate/selfupdate.h"

namespace tavrin::cmd {

namespace {

using agentloop::Foundation;

// The arguments after the program name, as the kernel holds them.
std::vector<std::string> processArgs() {
  // The kernel separates arguments with NUL bytes, so the file is split on each NUL and the first
  // field is dropped; e.g. "agent\0--state-dir\0/s\0" gives {"--state-dir", "/s"}. The closing NUL
  // moves start to the size, so no empty trailing element appears.
  std::vector<std::string> out;
  auto raw = fs::ReadFile("/proc/self/cmdline");
  // An unreadable file yields an empty list rather than an error.
  if (!raw) return out;
  size_t start = 0;
  bool first = true;
  while (start < raw->size()) {
    size_t end = raw->find('\0', start);
    // A last field without a closing NUL runs to the end of the data.
    if (end == std::string::npos) end = raw->size();
    // Empty fields between two NULs are kept as empty arguments; only the first field, the program
    // name, is skipped.
    if (!first) out.push_back(raw->substr(start, end - start));
    first = false;
    start = end + 1;
  }
  return out;
}

// Bundle downloads through the platform client.
class clientFetcher final : public engine::BundleFetcher {
 public:
  // Shares ownership of the platform client, so the client stays alive for as long as an engine
  // holds this fetcher.
  explicit clientFetcher(std::shared_ptr<const transport::Client> c) : client_(std::move(c)) {}
  Result<Bytes> GetBundleZip(const Context& ctx, std::string_view app, std::string_view version) override {
    // Forwards unchanged, errors included.
    return client_->GetBundleZip(ctx, app, version);
  }

 private:
  std::shared_ptr<const transport::Client> client_;
};

// Where an engine's progress events go: the platform, in batches.
std::shared_ptr<engine::ProgressSink> newProgress(const Context& ctx, const Foundation& base,
                                                  const agentloop::LoopEnv& env) {
  // Batches are flushed every kProgressFlushEvery using the env's clock and ticker factory, so
  // tests on a fake clock decide when progress is posted.
  return agentloop::NewProgressReporterEvery(ctx, agentloop::ClientPoster(base.client), base.log,
                                             agentloop::kProgressFlushEvery, env.now, env.newTicker);
}

}  // namespace

transport::Capabilities detectCapabilities(const config::Config& cfg) {
  capabilities::Options opts;
  // The detection's service-account directory is overridden only when one is configured; otherwise
  // the option keeps its default.
  if (!cfg.ServiceAccountDir.empty()) opts.service_account_dir = cfg.ServiceAccountDir;
  return capabilities::DetectWith(cfg.StateDir, cfg.Runtime, cfg.PublicAddress, cfg.IngressService,
                                  link::KnownHandlers(), opts);
}

Result<std::shared_ptr<engine::Engine>> newDockerEngine(const Context& ctx, const Foundation& base,
                                                        const config::Config& cfg, const agentloop::LoopEnv& env) {
  // The edge proxy's name, ports and image are fixed here; only its state directory and ACME email
  // come from the config.
  edge::Options eo;
  eo.StateDir = cfg.StateDir;
  eo.AcmeEmail = cfg.AcmeEmail;
  eo.Name = "tavrin-edge";
  eo.HTTPPort = 80;
  eo.HTTPSPort = 443;
  eo.DockerBin = "docker";
  eo.Image = "traefik:v3.1";

  docker::Options o;
  o.StateDir = cfg.StateDir;
  // The release-signature and encryption keys come from the identity that Connect loaded.
  o.ReleasePub = base.ident->PlatformReleaseKey;
  o.EncKey = base.ident->EncryptionKey;
  o.Fetch = std::make_shared<clientFetcher>(base.client);
  o.Edge = std::make_shared<edge::Edge>(eo);
  o.Log = base.log;
  o.Progress = newProgress(ctx, base, env);
  o.Meter = base.meter;

  linkTeardownSetup links;
  links.StateDir = cfg.StateDir;
  links.Client = base.client;
  links.Log = base.log;
  // The init-capture copies the encryption key when the engine is built, and every later link
  // teardown unseals with that copy.
  links.Unseal = [key = base.ident->EncryptionKey](const std::string& sealed) -> Result<link::Table> {
    return sealedbox::UnsealWithAgentKey(sealed, key);
  };
  o.Links = std::make_shared<composeLinkTeardown>(std::move(links));
  auto eng = std::make_shared<docker::Engine>(std::move(o));
  // Converted to the base pointer; this function has no failure path and returns only success.
  return std::shared_ptr<engine::Engine>(std::move(eng));
}

Result<wiredEngine> newK8sEngine(const Context& ctx, const Foundation& base, const config::Config& cfg,
                                 const runOptions& opts) {
  // Starts from the caller's cluster source so tests can stub the environment lookups; a
  // configured service-account directory replaces its default.
  k8sapi::InClusterSource where = opts.cluster;
  if (!cfg.ServiceAccountDir.empty()) where.sa_dir = cfg.ServiceAccountDir;
  auto api = k8sapi::InCluster(where);
  // Any failure to reach the cluster is prefixed "kubernetes runtime selected: ". Examples are
  // KUBERNETES_SERVICE_HOST/PORT being unset or no token file.
  if (!api) return FailWrap(api.error(), "kubernetes runtime selected");

  k8s::Options o;
  o.StateDir = cfg.StateDir;
  o.BundleRoot = cfg.BundleRoot;
  o.ReleasePub = base.ident->PlatformReleaseKey;
  o.EncKey = base.ident->EncryptionKey;
  o.Log = base.log;
  o.Progress = newProgress(ctx, base, opts.env);
  o.BundlePVC = cfg.BundlePVC;
  o.Fetch = std::make_shared<clientFetcher>(base.client);
  o.API = std::move(*api);
  // Surrounding whitespace is trimmed: " reg.example/agent:1 " becomes "reg.example/agent:1".
  o.AgentImage = TrimSpaceCopy(cfg.AgentImage);
  o.DrPodLimits = k8s::DrPodLimits{.CPU = cfg.DrPodCPULimit, .Memory = cfg.DrPodMemoryLimit};
  o.DrPullSecrets = cfg.AgentPullSecrets;
  auto cluster = std::make_shared<k8s::Engine>(std::move(o));
  // One DR object fills all three port roles, so pod, continuous and standby operations all reach
  // the same engine.
  std::shared_ptr<k8s::ClusterDr> dr = cluster->DrPort();
  return wiredEngine(cluster, ops::DrPorts{.pods = dr, .continuous = dr, .standby = dr}, ops::cluster::Registry());
}

Result<wiredEngine> newEngine(const Context& ctx, const Foundation& base, const config::Config& cfg,
                              const runOptions& opts) {
  // The runtime is trimmed and upper-cased first, so " kubernetes" or "Kubernetes" pick the
  // cluster engine. Any other value, empty or "DOCKER" included, takes the compose path. The
  // Kubernetes path ignores opts.buildEngine.
  if (AsciiUpper(TrimSpace(cfg.Runtime)) == "KUBERNETES") return newK8sEngine(ctx, base, cfg, opts);
  TAVRIN_ASSIGN(std::shared_ptr<engine::Engine> eng,
                opts.buildEngine ? opts.buildEngine(ctx, base, cfg) : newDockerEngine(ctx, base, cfg, opts.env));
  // An engine built elsewhere stands for a compose host only when it says so.
  if (eng->EngineKind() != engine::Kind::Compose) return wiredEngine(std::move(eng), {}, ops::cluster::Registry());
  return wiredEngine(std::move(eng), {}, ops::host::Registry());
}

std::vector<std::unique_ptr<agentloop::PollStep>> newPollSteps(const Context& run, const Foundation& base,
                                                               const wiredEngine& wired, const config::Config& cfg,
                                                               const agentloop::LoopEnv& env, const runOptions& opts,
                                                               std::shared_ptr<agentloop::AgentUpdater> updater) {
  using namespace agentloop;
  const std::shared_ptr<engine::Engine>& eng = wired.engine;
  // One status reporter and its ledger are shared by the maintenance, reconcile and routes steps.
  auto status = std::make_shared<const ops::StatusReporter>(base.client, std::make_shared<ops::StatusLedger>());
  // Views of the engine's optional abilities; empty when it lacks them.
  std::shared_ptr<engine::RouteReporter> routes(eng, eng->Routes());
  std::shared_ptr<engine::LinkStateReporter> operatorLinks(eng, eng->OperatorLinks());
  std::shared_ptr<engine::ProgressSink> progress(eng, eng->ProgressSink());

  std::vector<std::unique_ptr<PollStep>> steps;
  // The order of these pushes is the order each poll runs the steps, and the wiring test pins it.
  steps.push_back(std::make_unique<BreakGlassStep>(eng, base.ident, base.log));
  steps.push_back(std::make_unique<MaintenanceStep>(ops::MaintenanceDeps{.client = base.client,
                                                                         .applier = eng,
                                                                         .store = eng,
                                                                         .bundles = eng,
                                                                         .runtime = eng,
                                                                         .progress = progress,
                                                                         .drControl = eng,
                                                                         .drPorts = wired.dr,
                                                                         .drRegistry = wired.drRegistry,
                                                                         .ident = base.ident,
                                                                         .status = status,
                                                                         .meter = base.meter,
                                                                         .verify = env.verify,
                                                                         .log = base.log}));
  // Built with `run`, the context its probation watcher is bound to; `updater` is null when
  // self-update could not be set up.
  steps.push_back(std::make_unique<AgentUpdateStep>(run, AgentUpdateStep::Deps{.client = base.client,
                                                                               .updater = std::move(updater),
                                                                               .ident = base.ident,
                                                                               .kind = eng->EngineKind(),
                                                                               .version = VersionOf(env),
                                                                               .now = env.now,
                                                                               .log = base.log,
                                                                               .newTicker = env.newTicker,
                                                                               .probationEvery = opts.probationEvery}));
  steps.push_back(std::make_unique<ReconcileStep>(ReconcileStep::Deps{
      .engine = eng,
      .store = eng,
      .routes = routes,
      .status = status,
      .removed = std::make_shared<const ops::RemovedLedger>(fs::Join(cfg.StateDir, "removed")),
      .precheck = std::make_shared<const ops::InstallPrecheckDeps>(ops::InstallPrecheckDeps{.bundles = eng,
                                                                                            .store = eng,
                                                                                            .runtime = eng,
                                                                                            .client = base.client,
                                                                                            .ident = base.ident,
                                                                                            .now = env.now,
                                                                                            .log = base.log}),
      .meter = base.meter,
      .log = base.log,
      .now = env.now,
      .jitter = env.jitter}));
  // A caller-supplied factory replaces the default link sweeper.
  LinkSweeperFactory sweepers = opts.newLinkSweeper ? opts.newLinkSweeper : LinkSweeperFactory(newLinkSweeper);
  steps.push_back(std::make_unique<LinksStep>(LinksStep::Deps{.env = eng,
                                                              .store = eng,
                                                              .operatorLinks = operatorLinks,
                                                              .client = base.client,
                                                              .meter = base.meter,
                                                              .log = base.log,
                                                              .newLinkSweeper = std::move(sweepers)}));
  steps.push_back(std::make_unique<RoutesStep>(RoutesStep::Deps{.routes = routes, .status = status, .log = base.log}));
  return steps;
}

Result<std::unique_ptr<agentloop::AgentLoop>> newAgentLoop(const Context& ctx, const log::Logger& logger,
                                                           const config::Config& cfg, const runOptions& opts,
                                                           std::shared_ptr<agentloop::AgentUpdater> updater) {
  // Works on a copy, so filling in the default detection leaves the caller's options untouched.
  runOptions o = opts;
  if (!o.env.detect) o.env.detect = detectCapabilities;
  // A failure to connect or to build the engine returns that error early, before "agent ready" is
  // logged.
  TAVRIN_ASSIGN(Foundation base, agentloop::Connect(ctx, logger, cfg, o.env));
  TAVRIN_ASSIGN(wiredEngine eng, newEngine(ctx, base, cfg, o));
  base.log.Info("agent ready", {{"serverId", base.ident->ServerID}, {"version", agentloop::VersionOf(o.env)}});
  auto steps = newPollSteps(ctx, base, eng, cfg, o.env, o, std::move(updater));
  return std::make_unique<agentloop::AgentLoop>(cfg, std::move(base), o.env, std::move(steps));
}

Status runAgentLoop(const Context& ctx, const log::Logger& logger, const config::Config& cfg, runOptions opts) {
  const std::string version = agentloop::VersionOf(opts.env);
  std::shared_ptr<agentloop::AgentUpdater> updater;
  {
    // The immediately invoked lambda gives both branches the same Result type. Either factory gets
    // this process's arguments after the program name.
    auto u = opts.buildUpdater ? opts.buildUpdater(cfg.StateDir, version, processArgs())
                               : [&]() -> Result<std::unique_ptr<agentloop::AgentUpdater>> {
      return selfupdate::ForThisProcess(cfg.StateDir, version, processArgs());
    }();
    // A failure here is only logged as a warning, not returned. The loop then runs with a null
    // updater and the agent works on without self-update.
    if (u) {
      updater = std::move(*u);
    } else {
      logger.Warn("agent self-update unavailable", {{"error", u.error()}});
    }
  }
  TAVRIN_ASSIGN(std::unique_ptr<agentloop::AgentLoop> loop, newAgentLoop(ctx, logger, cfg, opts, std::move(updater)));
  return loop->Run(ctx);
}

}  // namespace tavrin::cmd
