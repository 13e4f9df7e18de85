/*
 * Applies the verified revisions of the desired state through the engine, and retries a reconcile
 * that did not complete with a growing delay. Run decides whether to reconcile at all. A new
 * revision hash resets the failure count. An unchanged hash runs again only after a failure, and
 * only once its retryAt has passed. reconcileExcept walks the entries and skips the excluded
 * installations. applyInstallation refuses removed installations and foreign packages, runs the
 * precheck, reports DEPLOYING and applies. It then builds the final status with buildStatus and
 * attachRoutes, and reports it under a span and a metric.
 */
#include "internal/agentloop/step_reconcile.h"

#include <fmt/format.h>

#include <algorithm>

#include "internal/engine/promoted.h"

namespace tavrin::agentloop {

namespace {

using transport::InstallationState;

// Sent as the message of the FAILED status when a non-remove revision names an installation that
// the removed ledger holds.
constexpr std::string_view kRemovedRefusal = "installation was removed from this server; refusing to redeploy it";

std::string stateText(InstallationState s) { return std::string(transport::InstallationStateName(s)); }

}  // namespace

Duration reconcileRetryDelay(int n, const jitterFunc& jitter) {
  // The base delay is 10s shifted left once per failure after the first, with the exponent held to
  // 0..5. So n=1 gives 10s, n=3 gives 40s and n=6 or more gives 320s. An n of 0 or less also gives
  // 10s.
  const int exp = std::clamp(n - 1, 0, 5);
  Duration delay = std::chrono::seconds(int64_t(10) << exp) + jitter(std::chrono::seconds(2));
  // The cap matters only at the top of the range: n=5 gives 160s plus jitter, while 320s plus
  // jitter for n>=6 is cut to exactly 300s.
  return std::min<Duration>(delay, std::chrono::seconds(300));
}

void ReconcileStep::Run(const Context& ctx, PollRound& round) {
  const transport::DesiredState& desired = round.state.desired;
  // For a hash already seen, a reconcile that completed is never repeated. A failed one waits here
  // until the clock reaches retryAt.
  if (desired.RevisionHash == lastRevision_) {
    if (rec_.failures == 0 || d_.now() < rec_.retryAt) return;
    d_.log.InfoCtx(ctx, "retrying failed reconcile",
                   {{"attempt", rec_.failures + 1}, {"revisionHash", desired.RevisionHash}});
  } else {
    // A new hash starts a fresh count. The stale retryAt is harmless, because the reconcile below
    // runs regardless.
    rec_.failures = 0;
    lastRevision_ = desired.RevisionHash;
    d_.log.InfoCtx(ctx, "desired state changed",
                   {{"revisionHash", desired.RevisionHash}, {"installations", desired.Installations.size()}});
  }

  if (reconcileExcept(ctx, round.state.entries, round.excluded)) {
    // Full success clears both the count and retryAt. The next poll with this hash then returns at
    // the first check.
    rec_ = reconcileTracker{};
    return;
  }
  rec_.failures++;
  // For example, the first failure gives n=1, so the retry is due 10s plus jitter from now.
  const Duration delay = reconcileRetryDelay(rec_.failures, d_.jitter);
  rec_.retryAt = d_.now() + delay;
  d_.log.WarnCtx(ctx, "reconcile incomplete; will retry",
                 {{"attempt", rec_.failures}, {"retryIn", RoundToSecond(delay)}});
}

bool ReconcileStep::reconcileExcept(const Context& ctx, const std::vector<Result<revision::Revision>>& entries,
                                    const std::set<std::string>& excluded) {
  // Each installation's span is made a child of the poll's span carried in ctx.
  const auto parent = telemetry::SpanFromContext(ctx);
  bool complete = true;
  // Holds the ids of verified entries, excluded ones included, so an excluded installation is not
  // logged as absent below.
  std::set<std::string> present;
  for (const auto& rev : entries) {
    // An entry that failed verification makes the reconcile incomplete, so the hash is retried
    // later. The remaining entries still apply.
    if (!rev) {
      d_.log.ErrorCtx(ctx, "rejecting desired-state entry", {{"error", rev.error()}});
      complete = false;
      continue;
    }
    present.insert(rev->InstallationID);
    if (excluded.contains(rev->InstallationID)) {
      d_.log.InfoCtx(ctx, "installation owned by in-flight maintenance execute; skipping normal reconcile",
                     {{"installation", rev->InstallationID}});
      continue;
    }
    // Entries are applied in their listed order. An installation listed twice is applied twice.
    if (!applyInstallation(ctx, parent, *rev)) complete = false;
  }
  // Known installations missing from the desired state are only logged. Nothing is stopped here; a
  // removal comes only through a remove action.
  for (const std::string& known : d_.store->KnownInstallations()) {
    if (!present.contains(known)) {
      d_.log.InfoCtx(ctx, "installation absent from desired state; leaving it running", {{"installation", known}});
    }
  }
  return complete;
}

bool ReconcileStep::applyInstallation(const Context& ctx, const std::shared_ptr<telemetry::Span>& parent,
                                      const revision::Revision& rev) {
  auto span = telemetry::StartChild(parent, "installation.apply");
  span->SetAttr("installation", rev.InstallationID);
  span->SetAttr("installation.name", rev.InstallationName);
  span->SetAttr("app", rev.App);
  span->SetAttr("revision", rev.RevisionID);
  span->SetAttr("action", rev.Action);
  // Ends the span in its destructor, so it closes on every return path below.
  struct spanEnd {
    telemetry::Span& s;
    ~spanEnd() { s.End(); }
  } ender{*span};

  const log::Logger log = d_.log.With({{"installation", rev.InstallationID},
                                       {"installation_name", rev.InstallationName},
                                       {"app", rev.App},
                                       {"revision", rev.RevisionID},
                                       {"action", rev.Action},
                                       {"trace_id", span->TraceID()}});
  const TimePoint start = d_.now();
  // Feeds the duration of the apply metric, measured from the start of applyInstallation.
  const auto secondsSince = [&] { return std::chrono::duration<double>(d_.now() - start).count(); };
  const Context actx = telemetry::ContextWithSpan(ctx, span);
  telemetry::Meter* meter = d_.meter.get();
  const std::string& id = rev.InstallationID;
  // How every apply ends: the span's state, the status report and the
  // apply's metric.
  const auto conclude = [&](const ops::installStatus& st) {
    const std::string state = stateText(st.state);
    span->SetAttr("state", state);
    d_.status->reportStatus(actx, log, id, st);
    telemetry::RecordInstallationApply(meter, rev.App, rev.Action, state, secondsSince());
  };
  const auto refusal = [&](std::string message) {
    // A FAILED status that carries only the revision id and the message.
    return ops::installStatus{InstallationState::Failed, rev.RevisionID, std::move(message), {}, std::nullopt};
  };

  // A removal is final: a stray deployment of a removed installation is
  // refused for good, and that counts as done.
  if (rev.Action != revision::kActionRemove && d_.removed && d_.removed->has(id)) {
    // Returns true, so the refusal does not mark the reconcile incomplete or schedule retries for
    // this hash.
    conclude(refusal(std::string(kRemovedRefusal)));
    log.ErrorCtx(actx, kRemovedRefusal);
    return true;
  }

  // Suspends and removals skip the package check. Every other action must carry a package of the
  // engine's own kind.
  if (rev.Action != revision::kActionSuspend && rev.Action != revision::kActionRemove) {
    std::optional<Error> reject;
    const engine::Kind ours = d_.engine->EngineKind();
    auto kind = engine::KindOf(&rev);
    if (!kind) {
      // A revision whose kind cannot be told is rejected with KindOf's own error.
      reject = kind.error();
    } else if (*kind != ours) {
      reject = Error(fmt::format("{}: revision carries a {} package but this agent runs {}",
                                 engine::ErrUnsupportedPackage.Text(), engine::KindName(*kind), engine::KindName(ours)),
                     engine::ErrUnsupportedPackage);
    }
    if (reject) {
      span->SetError(*reject);
      conclude(refusal(reject->Text()));
      log.ErrorCtx(actx, "revision rejected before apply", {{"error", *reject}});
      // A rejection counts as a failed apply, so the reconcile of this hash is retried.
      return false;
    }
  }

  // The precheck's status is reported as is when it stops the apply. In that case no DEPLOYING
  // report is sent.
  auto [proceed, pre] = runInstallPrecheck(actx, rev);
  if (!proceed) {
    conclude(pre);
    log.ErrorCtx(actx, "install pre-check failed; aborting apply", {{"message", pre.message}});
    return false;
  }

  // DEPLOYING always precedes the final report of an apply that reaches the engine.
  d_.status->reportStatus(actx, log, id, InstallationState::Deploying, rev.RevisionID, "", {}, std::nullopt);
  log.InfoCtx(actx, "applying");

  engine::ApplyResult res = d_.engine->Apply(actx, rev);
  // The status tells the tier that runs by the rule the engine applied by. A
  // promote record that cannot be read fails the apply there; read here, it
  // leaves the tier unknown, and the apply counts as failed all the same.
  bool standby = false;
  // The standby tier is read only for a successful apply of a deploying action. An unreadable
  // promote record becomes the apply's error, which buildStatus turns into FAILED or DEGRADED.
  if (!res.Err && rev.Action != revision::kActionRemove && rev.Action != revision::kActionSuspend) {
    auto applies = engine::AppliesAsStandby(d_.store->StateRoot(), rev);
    if (applies) {
      standby = *applies;
    } else {
      res.Err = applies.error();
    }
  }
  ops::installStatus final = buildStatus(rev, res.Services, res.Err, standby);
  attachRoutes(actx, d_.routes.get(), rev, final);

  conclude(final);
  // Service health is recorded for every service the engine returned, even when the apply failed.
  for (const auto& svc : res.Services) {
    telemetry::RecordServiceUp(meter, id, rev.InstallationName, svc.Name, telemetry::HealthIsUp(svc.Health));
  }

  if (!res.Err) {
    // The removal is recorded only after the engine succeeded. A failed mark only warns, and the
    // apply still counts as done.
    if (rev.Action == revision::kActionRemove && d_.removed) {
      if (auto m = d_.removed->mark(id); !m) {
        log.WarnCtx(actx, "could not record the removal; a stray APPLY could redeploy it", {{"error", m.error()}});
      }
    }
    log.InfoCtx(actx, "applied", {{"state", stateText(final.state)}, {"services", res.Services.size()}});
    return true;
  }
  span->SetError(*res.Err);
  log.ErrorCtx(actx, "apply failed", {{"state", stateText(final.state)}, {"error", *res.Err}});
  return false;
}

std::pair<bool, ops::installStatus> ReconcileStep::runInstallPrecheck(const Context& ctx,
                                                                      const revision::Revision& rev) {
  // Without precheck dependencies every apply proceeds. The returned status is then unused.
  if (!d_.precheck) return {true, ops::installStatus{}};
  return ops::runInstallPrecheck(ctx, *d_.precheck, rev);
}

ops::installStatus buildStatus(const revision::Revision& rev, const std::vector<transport::ServiceStatus>& services,
                               const std::optional<Error>& engineErr, bool standby) {
  ops::installStatus st;
  st.revision = rev.RevisionID;
  st.services = services;
  if (engineErr) {
    // An error overrides the action. DEGRADED is used when the engine still returned services, and
    // FAILED when it returned none.
    st.state = services.empty() ? InstallationState::Failed : InstallationState::Degraded;
    st.message = engineErr->Text();
  } else if (rev.Action == revision::kActionRemove) {
    st.state = InstallationState::Removed;
  } else if (rev.Action == revision::kActionSuspend) {
    st.state = InstallationState::Suspended;
  } else if (standby) {
    st.state = InstallationState::StandbyAgentDB;
  } else {
    st.state = InstallationState::Ready;
  }
  return st;
}

void attachRoutes(const Context& ctx, engine::RouteReporter* reporter, const revision::Revision& rev,
                  ops::installStatus& st) {
  // A removal, or a missing reporter, leaves routes unset.
  if (rev.Action == revision::kActionRemove || reporter == nullptr) return;
  auto routes = reporter->RouteStates(ctx, rev);
  // Routes are set only when the call succeeds and yields a value. An error or an empty optional
  // leaves st.routes as it was.
  if (routes && routes->has_value()) st.routes = std::move(**routes);
}

}  // namespace tavrin::agentloop
