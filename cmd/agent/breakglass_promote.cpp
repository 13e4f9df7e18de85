/*
 * Promotes the cached standby revision on this server without the platform. runBreakGlassPromote
 * loads the identity, checks the cached token's signature against the pinned release key,
 * authorizes the operator's secret, and checks the cached revision with the same key. Only then
 * does it build a promoter through promoterFactory and run PromoteFull. The built-in factory wraps
 * a docker::Engine in composeEnginePromoter, which forwards the call to the engine. After a
 * successful promote it writes the promoted marker and removes the token, and a failure of either
 * step is only logged.
 */
#include "cmd/agent/breakglass_promote.h"

#include <fmt/format.h>

#include <cstdio>

#include "cmd/agent/commands.h"
#include "internal/breakglass/breakglass.h"
#include "internal/engine/docker/engine.h"

namespace tavrin::cmd {

namespace {

class composeEnginePromoter final : public breakGlassPromoter {
 public:
  // Takes sole ownership of the engine, so the engine lives exactly as long as the promoter.
  explicit composeEnginePromoter(std::unique_ptr<docker::Engine> e) : engine_(std::move(e)) {}
  engine::ApplyResult PromoteFull(const Context& ctx, const revision::Revision& rev) override {
    return engine_->PromoteFull(ctx, rev);
  }

 private:
  std::unique_ptr<docker::Engine> engine_;
};

// A reduced compose engine: no edge, links, progress, fetcher or meter; the
// promotion works from the bundle already staged on this server.
Result<std::unique_ptr<breakGlassPromoter>> composePromoter(const identity::Identity& id, const log::Logger& logger,
                                                            const config::Config& cfg) {
  docker::Options o;
  o.StateDir = cfg.StateDir;
  o.ReleasePub = id.PlatformReleaseKey;
  o.EncKey = id.EncryptionKey;
  o.Log = logger;
  auto e = std::make_unique<docker::Engine>(std::move(o));
  return std::unique_ptr<breakGlassPromoter>(new composeEnginePromoter(std::move(e)));
}

}  // namespace

PromoterFactory& promoterFactory() {
  // A function-local static, set up on first call; the returned reference lets a caller assign
  // another factory, which every later call then uses.
  static PromoterFactory factory = composePromoter;
  return factory;
}

Status runBreakGlassPromote(const Context& ctx, const std::string& secret, const log::Logger& logger,
                            const config::Config& cfg) {
  auto id = identity::Load(cfg.StateDir);
  if (!id) return FailWrap(id.error(), "load identity");
  // Both the token and the revision are checked against this key, so without it nothing later
  // could be trusted.
  if (id->PlatformReleaseKey.empty()) return Fail("no pinned platform release key; cannot verify a break-glass token");
  auto env = breakglass::LoadToken(cfg.StateDir);
  if (!env) {
    return FailWrap(env.error(), "no cached break-glass token (was break-glass armed while the platform was up?)");
  }
  TAVRIN_ASSIGN(const breakglass::Token token,
                breakglass::Verify(env->Document, env->Signature, id->PlatformReleaseKey));
  // The secret is checked only against a token whose signature has already matched, and at the
  // current time.
  TAVRIN_TRY(breakglass::Authorize(token, secret, SystemNow()));
  auto revEnv = breakglass::LoadRevision(cfg.StateDir);
  if (!revEnv) return FailWrap(revEnv.error(), "no cached standby revision to promote");
  auto rev = revision::ParseEnvelope(revEnv->Document, revEnv->Signature, id->PlatformReleaseKey);
  if (!rev) return FailWrap(rev.error(), "verify cached revision");
  // The engine is built only after every check passes, so a rejected secret never starts one.
  TAVRIN_ASSIGN(auto promoter, promoterFactory()(*id, logger, cfg));
  logger.Warn("BREAK-GLASS: promoting standby locally without the platform",
              {{"pairingId", token.PairingID}, {"installationId", token.StandbyInstallationID}});
  engine::ApplyResult res = promoter->PromoteFull(ctx, *rev);
  // On failure neither the marker nor the token removal happens, so the same cached token stays
  // available for another run.
  if (res.Err) return FailWrap(*res.Err, "promote");
  // The promotion has already taken effect here, so a marker failure is logged and the command
  // still succeeds.
  if (auto st = breakglass::SaveMarker(cfg.StateDir, token.PairingID, FormatRFC3339(SystemNow())); !st) {
    logger.Error("break-glass: failed to write promoted marker", {{"error", st.error()}});
  }
  // A token that cannot be removed is left in place with a warning naming its path.
  if (auto st = breakglass::ClearToken(cfg.StateDir); !st) {
    logger.Warn("break-glass: failed to remove the used token",
                {{"path", breakglass::detail::tokenPath(cfg.StateDir)}, {"error", st.error()}});
  }
  logger.Info("BREAK-GLASS: standby promoted", {{"services", res.Services.size()}});
  std::fputs(fmt::format("Break-glass promote complete: {} services up. The platform will reconcile (DNS + epoch) on "
                         "its next contact.\n",
                         res.Services.size())
                 .c_str(),
             stdout);
  std::fflush(stdout);
  return {};
}

}  // namespace tavrin::cmd
