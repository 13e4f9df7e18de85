// The per-poll link step: the operator's link states of cluster-packaged
// installations, then one sweep of the link manager over the compose ones.
#include <fmt/format.h>

#include "internal/agentloop/loop_internal.h"
#include "internal/sealedbox/sealedbox.h"

namespace tavrin::agentloop::detail {

// Only revisions whose kind resolves to Compose are kept, under their own ids. A revision whose
// kind cannot be resolved is dropped.
revisionTable composeRevisions(const revisionTable& revisions) {
  revisionTable out;
  for (const auto& [id, rev] : revisions) {
    auto kind = engine::KindOf(&rev);
    if (kind && *kind == engine::Kind::Compose) out.emplace(id, rev);
  }
  return out;
}

// Only revisions of a known, non-compose kind are asked for link states; kindless ones are skipped
// here as well. An engine with no operator-link reporter skips the whole step. A failed read or
// post is logged, and the loop moves on to the next installation or link.
void reportOperatorLinks(const Context& ctx, loopDeps& deps, const revisionTable& current) {
  engine::LinkStateReporter* reporter = deps.engine->OperatorLinks();
  if (reporter == nullptr) return;
  for (const auto& [id, rev] : current) {
    auto kind = engine::KindOf(&rev);
    if (!kind || *kind == engine::Kind::Compose) continue;
    auto reports = reporter->LinkStates(ctx, rev);
    if (!reports) {
      deps.log.WarnCtx(ctx, "could not read link state", {{"installation", id}, {"error", reports.error()}});
      continue;
    }
    for (const engine::LinkReport& r : *reports) {
      if (auto st = deps.client->PostLinkStatus(ctx, r.LinkID, r.StatusJSON); !st) {
        deps.log.WarnCtx(ctx, "could not report link state", {{"link", r.LinkID}, {"error", st.error()}});
      }
    }
  }
}

// Both callbacks hold shared pointers, so the engine and this poll's compose table live as long as
// the sweeper keeps the setup. EnvFor fails for any installation outside that table.
linkSweepSetup linkSetupFor(loopDeps& deps, std::shared_ptr<const revisionTable> compose) {
  linkSweepSetup s;
  s.StateDir = deps.engine->StateRoot();
  s.Reporter = deps.client.get();
  s.Log = deps.log;
  s.Meter = deps.meter.get();
  std::shared_ptr<engine::Engine> eng = deps.engine;
  s.EnvFor = [eng, compose](const std::string& installation) -> Result<envTable> {
    auto it = compose->find(installation);
    if (it == compose->end()) return Fail(fmt::format("no revision for installation {}", installation));
    return eng->Env(it->second);
  };
  s.Unseal = [eng](const std::string& sealed) -> Result<envTable> {
    // The key is read from the engine on each unseal, not once when the setup is built.
    const Bytes key = eng->EncryptionKey();
    if (key.empty()) return Fail("agent has no encryption key");
    return sealedbox::Unseal(sealed, key);
  };
  return s;
}

void reconcileLinks(const Context& ctx, loopDeps& deps, const revisionTable& current) {
  reportOperatorLinks(ctx, deps, current);
  auto compose = std::make_shared<const revisionTable>(composeRevisions(current));
  // With no compose revision or no sweeper factory, nothing is swept; operator links were still
  // reported above.
  if (compose->empty() || !deps.env.newLinkSweeper) return;
  // A manager of its own per poll: what links remember between sweeps lives
  // in their markers, not in memory.
  std::unique_ptr<linkSweeper> sweeper = deps.env.newLinkSweeper(linkSetupFor(deps, compose));
  // A factory that returns null means this poll sweeps nothing.
  if (sweeper) sweeper->Reconcile(ctx, *compose);
}

}  // namespace tavrin::agentloop::detail
