/*
 * Reconciles installation links on each poll in two ways: for every installation whose kind is
 * known and not compose, the engine's operator link states are read and posted one link at a time;
 * the compose installations are gathered into a table and handed to a link sweeper built fresh
 * from a setup that resolves each installation's environment and unseals sealed values with the
 * agent's encryption key.
 */
#include "internal/agentloop/step_links.h"

#include <fmt/format.h>

#include "internal/sealedbox/sealedbox.h"

namespace tavrin::agentloop {

RevisionTable composeRevisions(const RevisionTable& revisions) {
  RevisionTable out;
  for (const auto& [id, rev] : revisions) {
    auto kind = engine::KindOf(&rev);
    // Revisions whose kind cannot be determined are left out.
    if (kind && *kind == engine::Kind::Compose) out.emplace(id, rev);
  }
  return out;
}

void LinksStep::Run(const Context& ctx, PollRound& round) { reconcileLinks(ctx, round.state.current); }

void LinksStep::reportOperatorLinks(const Context& ctx, const RevisionTable& current) {
  if (!d_.operatorLinks) return;
  for (const auto& [id, rev] : current) {
    auto kind = engine::KindOf(&rev);
    if (!kind || *kind == engine::Kind::Compose) continue;
    auto reports = d_.operatorLinks->LinkStates(ctx, rev);
    // A failed read or post is logged and the loop moves on, so one installation or link does not
    // hold up the rest.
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

LinkSweepSetup LinksStep::linkSetupFor(std::shared_ptr<const RevisionTable> compose) const {
  LinkSweepSetup s;
  s.StateDir = d_.store->StateRoot();
  s.Reporter = d_.client.get();
  s.Log = d_.log;
  s.Meter = d_.meter.get();
  std::shared_ptr<engine::LinkEnvironment> env = d_.env;
  // The lambdas hold the compose table and environment by shared pointer, so both stay alive as
  // long as the sweeper keeps the lambdas; an installation missing from the table is an error.
  s.EnvFor = [env, compose](const std::string& installation) -> Result<EnvTable> {
    auto it = compose->find(installation);
    if (it == compose->end()) return Fail(fmt::format("no revision for installation {}", installation));
    return env->Env(it->second);
  };
  s.Unseal = [env](const std::string& sealed) -> Result<EnvTable> {
    return sealedbox::UnsealWithAgentKey(sealed, env->EncryptionKey());
  };
  return s;
}

void LinksStep::reconcileLinks(const Context& ctx, const RevisionTable& current) {
  reportOperatorLinks(ctx, current);
  auto compose = std::make_shared<const RevisionTable>(composeRevisions(current));
  // Operator links are reported first in every case; the sweep is skipped when there are no
  // compose installations or no factory, and a factory that returns null sweeps nothing.
  if (compose->empty() || !d_.newLinkSweeper) return;
  // A manager of its own per poll: what links remember between sweeps lives
  // in their markers, not in memory.
  std::unique_ptr<LinkSweeper> sweeper = d_.newLinkSweeper(linkSetupFor(compose));
  if (sweeper) sweeper->Reconcile(ctx, *compose);
}

}  // namespace tavrin::agentloop
