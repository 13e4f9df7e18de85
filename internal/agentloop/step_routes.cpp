/*
 * Each poll, re-reads the routes of cluster installations that are neither excluded nor being
 * removed. When the routes differ from those last reported, it re-sends the last status from the
 * ledger with the new routes. Nothing runs without a route reporter and a status ledger.
 */
#include "internal/agentloop/step_routes.h"

namespace tavrin::agentloop {

void RoutesStep::Run(const Context& ctx, PollRound& round) { refreshRoutes(ctx, round.state.current, round.excluded); }

void RoutesStep::refreshRoutes(const Context& ctx, const RevisionTable& current,
                               const std::set<std::string>& excluded) {
  const ops::StatusLedger* ledger = d_.status ? d_.status->ledger() : nullptr;
  if (!d_.routes || ledger == nullptr) return;
  for (const auto& [id, rev] : current) {
    if (excluded.contains(id) || rev.Action == revision::kActionRemove) continue;
    // Compose installations get their routes with their apply only.
    auto kind = engine::KindOf(&rev);
    if (!kind || *kind != engine::Kind::K8s) continue;
    const ops::StatusLedger::entry last = ledger->lookup(id);
    // Only a ledger status for this very revision is refreshed. With no status, or one of an
    // earlier revision, the pending apply reports the routes itself.
    if (!last.found || last.status.Revision != rev.RevisionID) continue;
    auto routes = d_.routes->RouteStates(ctx, rev);
    if (!routes || !routes->has_value()) continue;
    // No remembered list compares like an empty one.
    if (**routes == last.routes.value_or(ops::routeList{})) continue;
    const log::Logger log = d_.log.With({{"installation", id}});
    // State, revision, message and services are re-sent as last recorded. Only the routes change.
    d_.status->reportStatus(ctx, log, id, last.status.State, last.status.Revision, last.status.Message,
                            last.status.Services, *routes);
  }
}

}  // namespace tavrin::agentloop
