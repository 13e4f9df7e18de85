// The compose engine as the agent loop builds it, with its edge proxy,
// progress reporter and link teardown.
#include "internal/agentloop/loop_internal.h"
#include "internal/edge/edge.h"
#include "internal/engine/docker/engine.h"
#include "internal/sealedbox/sealedbox.h"
#include "internal/transport/client.h"

namespace tavrin::agentloop::detail {

namespace {

// The link manager behind the compose engine's link teardown. The link
// manager is not part of this build yet; its stand-in tears nothing down.
std::shared_ptr<docker::LinkManagerOps> teardownManager(const linkSweepSetup&) { return docker::NoopLinkManager(); }

// Bundles from the platform. The client is borrowed: it must outlive the
// fetcher.
class clientFetcher final : public docker::BundleFetcher {
 public:
  explicit clientFetcher(const transport::Client& c) : c_(c) {}
  Result<Bytes> GetBundleZip(const Context& ctx, std::string_view app, std::string_view version) override {
    return c_.GetBundleZip(ctx, app, version);
  }

 private:
  const transport::Client& c_;
};

}  // namespace

Result<builtEngine> newDockerEngine(const Context& ctx, std::shared_ptr<transport::Client> client,
                                    const identity::Identity& ident, std::shared_ptr<telemetry::Meter> meter,
                                    const log::Logger& logger, const config::Config& cfg, const loopEnv& env) {
  edge::Options eo;
  eo.StateDir = cfg.StateDir;
  eo.AcmeEmail = cfg.AcmeEmail;
  eo.Name = "tavrin-edge";
  eo.HTTPPort = 80;
  eo.HTTPSPort = 443;
  eo.DockerBin = "docker";
  eo.Image = "traefik:v3.1";

  auto progress = newProgressReporterEvery(ctx, clientPoster(client), logger, kProgressFlushEvery, env);

  docker::Options o;
  o.StateDir = cfg.StateDir;
  o.ReleasePub = ident.PlatformReleaseKey;
  o.EncKey = ident.EncryptionKey;
  o.Fetch = std::make_shared<clientFetcher>(*client);
  o.Edge = std::make_shared<edge::Edge>(eo);
  o.Log = logger;
  o.Progress = progress;
  o.Meter = meter;

  linkSweepSetup links;
  links.StateDir = cfg.StateDir;
  links.Reporter = client.get();
  links.Log = logger;
  links.Unseal = [key = ident.EncryptionKey](const std::string& sealed) -> Result<envTable> {
    if (key.empty()) return Fail("agent has no encryption key");
    return sealedbox::Unseal(sealed, key);
  };
  o.Links = docker::NewLinkTeardown(teardownManager(links));
  auto eng = std::make_shared<docker::Engine>(std::move(o));

  builtEngine built;
  built.engine = eng;
  built.kind = engine::Kind::Compose;
  // The fetcher borrows the client: keep it alive as long as the engine.
  built.keep = std::make_shared<std::pair<std::shared_ptr<transport::Client>, std::shared_ptr<progressReporter>>>(
      std::move(client), std::move(progress));
  return built;
}

}  // namespace tavrin::agentloop::detail
