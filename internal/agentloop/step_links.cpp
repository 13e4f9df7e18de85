#include "internal/agentloop/step_links.h"

#include <fmt/format.h>

#include "internal/sealedbox/sealedbox.h"

namespace tavrin::agentloop {

revisionTable composeRevisions(const revisionTable& revisions) {
  revisionTable out;
  for (const auto& [id, rev] : revisions) {
    auto kind = engine::KindOf(&rev);
    if (kind && *kind == engine::Kind::Compose) out.emplace(id, rev);
  }
  return out;
}

void LinksStep::Run(const Context& ctx, PollRound& round) { reconcileLinks(ctx, round.state.current); }

void LinksStep::reportOperatorLinks(const Context& ctx, const revisionTable& current) {
  if (!d_.operatorLinks) return;
  for (const auto& [id, rev] : current) {
    auto kind = engine::KindOf(&rev);
    if (!kind || *kind == engine::Kind::Compose) continue;
    auto reports = d_.operatorLinks->LinkStates(ctx, rev);
    if (!reports) {
      d_.log.WarnCtx(ctx, "could not read link state", {{"installation", id}, {"error", reports.error()}});
      continue;
    }
    for (const engine::LinkReport& r : *reports) {
      if (auto st = d_.client->PostLinkStatus(ctx, r.LinkID, r.StatusJSON); !st) {
        d_.log.WarnCtx(ctx, "could not report link state", {{"link", r.LinkID}, {"error", st.error()}});
      }
    }
  }
}

linkSweepSetup LinksStep::linkSetupFor(std::shared_ptr<const revisionTable> compose) const {
  linkSweepSetup s;
  s.StateDir = d_.store->StateRoot();
  s.Reporter = d_.client.get();
  s.Log = d_.log;
  s.Meter = d_.meter.get();
  std::shared_ptr<engine::LinkEnvironment> env = d_.env;
  s.EnvFor = [env, compose](const std::string& installation) -> Result<envTable> {
    auto it = compose->find(installation);
    if (it == compose->end()) return Fail(fmt::format("no revision for installation {}", installation));
    return env->Env(it->second);
  };
  s.Unseal = [env](const std::string& sealed) -> Result<envTable> {
    return sealedbox::UnsealWithAgentKey(sealed, env->EncryptionKey());
  };
  return s;
}

void LinksStep::reconcileLinks(const Context& ctx, const revisionTable& current) {
  reportOperatorLinks(ctx, current);
  auto compose = std::make_shared<const revisionTable>(composeRevisions(current));
  if (compose->empty() || !d_.newLinkSweeper) return;
  // A manager of its own per poll: what links remember between sweeps lives
  // in their markers, not in memory.
  std::unique_ptr<linkSweeper> sweeper = d_.newLinkSweeper(linkSetupFor(compose));
  if (sweeper) sweeper->Reconcile(ctx, *compose);
}

}  // namespace tavrin::agentloop
