// The links' teardown, the first step of a removal.
#include "internal/engine/docker/engine.h"

namespace tavrin::docker {

void Engine::removeLinks(const Context& ctx, const revision::Revision& rev, const engine::Secrets& secrets) const {
  if (!opts_.Links || !rev.HasLinks()) return;
  auto env = buildEnv(rev, secrets);
  if (!env) {
    opts_.Log.Warn("link teardown skipped: no env", {{"installation", rev.InstallationID}, {"error", env.error()}});
    return;
  }
  opts_.Links->TeardownFor(ctx, rev, *env);
}

}  // namespace tavrin::docker
