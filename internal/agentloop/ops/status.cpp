/*
 * Posts installation statuses to the platform, remembers the ones it accepted, and marks removed
 * installations on disk. StatusReporter builds the status and posts it through the client. Only
 * when the post succeeds does it pass the status to the optional StatusLedger. The ledger keeps
 * the last status and the last routes per installation in separate maps under one mutex.
 * RemovedLedger keeps one empty file per identifier.
 */
#include "internal/agentloop/ops/status.h"

#include <fmt/format.h>

#include "internal/base/files.h"
#include "internal/base/strings.h"

namespace tavrin::ops {

// ---- Status ledger ----

void StatusLedger::record(const std::string& installation, const transport::InstallationStatus& status,
                          const std::optional<routeList>& routes) {
  std::lock_guard<std::mutex> lk(mu_);
  last_[installation] = status;
  // An absent list keeps the earlier routes, while a present empty list replaces them with
  // nothing.
  if (routes) routes_[installation] = *routes;
}

StatusLedger::entry StatusLedger::lookup(const std::string& installation) const {
  std::lock_guard<std::mutex> lk(mu_);
  // An unknown installation gives found false and no routes.
  entry e;
  if (auto it = last_.find(installation); it != last_.end()) {
    e.status = it->second;
    e.found = true;
  }
  if (auto it = routes_.find(installation); it != routes_.end()) e.routes = it->second;
  return e;
}

// ---- Status reports ----

void StatusReporter::reportStatus(const Context& ctx, const log::Logger& logger, const std::string& installation,
                                  transport::InstallationState state, const std::string& revision,
                                  const std::string& message, const std::vector<transport::ServiceStatus>& services,
                                  const std::optional<routeList>& routes) const {
  transport::InstallationStatus st;
  st.State = state;
  st.Revision = revision;
  st.Message = message;
  st.Services = services;
  if (routes) st.Routes = *routes;
  auto sent = client_->PostInstallationStatus(ctx, installation, st);
  // A failed post records nothing, so the ledger keeps the last accepted status.
  if (sent) {
    if (statuses_) statuses_->record(installation, st, routes);
    return;
  }
  // A cancelled context makes the failure silent.
  if (ctx.Done()) return;
  logger.WarnCtx(ctx, "status report failed",
                 {{"state", transport::InstallationStateName(state)}, {"error", sent.error()}});
}

// ---- Removed ledger ----

Status RemovedLedger::mark(const std::string& installation) const {
  // The identifier is checked before any directory is made, so a refused one such as ".." or ""
  // leaves the filesystem untouched.
  if (!fs::IsSinglePathElement(installation)) {
    return Fail(fmt::format("refusing to record installation id {}", Quote(installation)));
  }
  TAVRIN_TRY(fs::MkdirAll(dir_, 0700));
  // Through a fresh temporary file, so that a link planted at the name is
  // replaced rather than followed (and its target truncated).
  return fs::WriteFileAtomic(fs::Join(dir_, installation), "", 0600);
}

bool RemovedLedger::has(const std::string& installation) const {
  if (!fs::IsSinglePathElement(installation)) return false;
  return fs::Exists(fs::Join(dir_, installation));
}

}  // namespace tavrin::ops
