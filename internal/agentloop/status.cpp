// Installation status reports, the route refresh of cluster installations and
// the ledger of removed installations.
#include <fmt/format.h>

#include "internal/agentloop/loop_internal.h"
#include "internal/base/files.h"
#include "internal/base/strings.h"

namespace tavrin::agentloop::detail {

// ---- Status ledger ----

void statusLedger::record(const std::string& installation, const transport::InstallationStatus& status,
                          const std::optional<routeList>& routes) {
  // Routes are only overwritten when given, so a status posted without routes leaves the earlier
  // remembered list in place.
  std::lock_guard<std::mutex> lk(mu_);
  last_[installation] = status;
  if (routes) routes_[installation] = *routes;
}

// found comes from the status map alone; routes stays nullopt when none were ever recorded, which
// refreshRoutes compares like an empty list.
statusLedger::entry statusLedger::lookup(const std::string& installation) const {
  std::lock_guard<std::mutex> lk(mu_);
  entry e;
  if (auto it = last_.find(installation); it != last_.end()) {
    e.status = it->second;
    e.found = true;
  }
  if (auto it = routes_.find(installation); it != routes_.end()) e.routes = it->second;
  return e;
}

void loopDeps::reportStatus(const Context& ctx, const log::Logger& logger, const std::string& installation,
                            const std::string& state, const std::string& revision, const std::string& message,
                            const std::vector<transport::ServiceStatus>& services,
                            const std::optional<routeList>& routes) const {
  transport::InstallationStatus st;
  st.State = state;
  st.Revision = revision;
  st.Message = message;
  st.Services = services;
  if (routes) st.Routes = *routes;
  // Recorded only after the platform accepted the post, so a refused report leaves the ledger as
  // it was and the next route refresh sees the change again; statuses may be absent.
  auto sent = client->PostInstallationStatus(ctx, installation, st);
  if (sent) {
    if (statuses) statuses->record(installation, st, routes);
    return;
  }
  // Once the context is done a failed post is not logged.
  if (ctx.Done()) return;
  logger.WarnCtx(ctx, "status report failed", {{"state", state}, {"error", sent.error()}});
}

// ---- Route refresh ----

void refreshRoutes(const Context& ctx, loopDeps& deps, const revisionTable& current,
                   const std::set<std::string>& excluded) {
  engine::RouteReporter* reporter = deps.engine->Routes();
  // Without a route reporter or a status ledger there is nothing to query or compare against.
  if (reporter == nullptr || !deps.statuses) return;
  for (const auto& [id, rev] : current) {
    if (excluded.contains(id) || rev.Action == revision::kActionRemove) continue;
    // Compose installations get their routes with their apply only.
    auto kind = engine::KindOf(&rev);
    if (!kind || *kind != engine::Kind::K8s) continue;
    const statusLedger::entry last = deps.statuses->lookup(id);
    if (!last.found || last.status.Revision != rev.RevisionID) continue;
    // A failed query and an undecided nullopt answer are both skipped without logging.
    auto routes = reporter->RouteStates(ctx, rev);
    if (!routes || !routes->has_value()) continue;
    // No remembered list compares like an empty one.
    if (**routes == last.routes.value_or(routeList{})) continue;
    const log::Logger log = deps.log.With({{"installation", id}});
    // Resends the last accepted status whole, with only the routes replaced.
    deps.reportStatus(ctx, log, id, last.status.State, last.status.Revision, last.status.Message,
                      last.status.Services, **routes);
  }
}

// ---- Removed ledger ----

Status removedLedger::mark(const std::string& installation) const {
  // Ids that are not one path element are refused, so the marker file stays directly inside dir_.
  if (!fs::IsSinglePathElement(installation)) {
    return Fail(fmt::format("refusing to record installation id {}", Quote(installation)));
  }
  TAVRIN_TRY(fs::MkdirAll(dir_, 0700));
  // The marker is an empty file named after the installation; has() only checks that it exists.
  return fs::WriteFile(fs::Join(dir_, installation), "", 0600);
}

bool removedLedger::has(const std::string& installation) const {
  // An id that could not have been marked reads as not removed rather than as an error.
  if (!fs::IsSinglePathElement(installation)) return false;
  return fs::Exists(fs::Join(dir_, installation));
}

}  // namespace tavrin::agentloop::detail
