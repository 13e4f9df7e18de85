// One desired-state poll: break-glass caching, the hand-over to maintenance
// and self-update, and the reconcile of every verified revision.
#include <fmt/format.h>

#include <algorithm>

#include "internal/agentloop/loop_internal.h"
#include "internal/breakglass/breakglass.h"

namespace tavrin::agentloop::detail {

namespace {

// The same text goes into the FAILED status message and the error log when a removed installation
// is served again, and the tests compare it word for word.
constexpr std::string_view kRemovedRefusal = "installation was removed from this server; refusing to redeploy it";

// Elapsed time on the loop's clock, as fractional seconds, for the apply-duration metrics.
double secondsSince(const loopEnv& env, TimePoint start) {
  return std::chrono::duration<double>(env.now() - start).count();
}

}  // namespace

// Backoff after the n-th consecutive incomplete reconcile is 10s doubled once per earlier failure,
// at most five times, plus jitter, capped at 300s. With 1.5s of jitter, n=1 gives 11.5s and n=5
// gives 161.5s. At n=6 it would be 321.5s, so it is cut to 300s. An n below 1 is clamped to the
// 10s step.
Duration reconcileRetryDelay(int n, const loopEnv& env) {
  const int exp = std::clamp(n - 1, 0, 5);
  Duration delay = std::chrono::seconds(int64_t(10) << exp) + env.jitter(std::chrono::seconds(2));
  return std::min<Duration>(delay, std::chrono::seconds(300));
}

// Returns the hash to compare against on the next poll, or the poll error, in which case the
// caller keeps its previous hash. A changed hash always reconciles. An unchanged one reconciles
// only while the tracker holds failures and retryAt has passed. The new hash is returned even
// after an incomplete reconcile, so retries come from the tracker, not from a hash mismatch.
Result<std::string> doPoll(const Context& ctx, loopDeps& deps, const std::string& lastRevision,
                           reconcileTracker& rec) {
  auto desired = deps.client->DesiredState(ctx);
  if (!desired) {
    // A blocked agent and a cancelled context are expected and go unlogged; every failure is still
    // returned.
    if (!Is(desired.error(), transport::ErrAgentBlocked) && !ctx.Done()) {
      deps.log.WarnCtx(ctx, "desired-state poll failed", {{"error", desired.error()}});
    }
    return Fail(desired.error());
  }

  cacheBreakGlass(deps.engine->StateRoot(), *deps.ident, deps.log, *desired);
  // Installations owned by an in-flight maintenance execute; both the reconcile and the route
  // refresh skip them.
  const std::set<std::string> excluded = handleMaintenance(ctx, deps, *desired);
  handleAgentUpdate(ctx, deps, *desired);
  const revisionTable current = currentRevisions(desired->Installations, *deps.ident);

  // Links and routes are looked after on every successful poll, changed or not.
  auto perPoll = [&] {
    reconcileLinks(ctx, deps, current);
    refreshRoutes(ctx, deps, current, excluded);
  };

  // An empty served hash equals the empty starting value, so it counts as unchanged and nothing is
  // applied.
  if (desired->RevisionHash == lastRevision) {
    if (rec.failures == 0 || deps.env.now() < rec.retryAt) {
      perPoll();
      return lastRevision;
    }
    deps.log.InfoCtx(ctx, "retrying failed reconcile",
                     {{"attempt", rec.failures + 1}, {"revisionHash", desired->RevisionHash}});
  } else {
    // Reset before reconciling, so a failure of the new revision is counted as attempt 1 rather
    // than added to the old count.
    rec.failures = 0;
    deps.log.InfoCtx(ctx, "desired state changed",
                     {{"revisionHash", desired->RevisionHash}, {"installations", desired->Installations.size()}});
  }

  const bool complete = reconcileExcept(ctx, deps, desired->Installations, excluded);
  // Runs after the reconcile on both the complete and the incomplete path.
  perPoll();
  if (complete) {
    // A complete reconcile clears both the failure count and retryAt.
    rec = reconcileTracker{};
    return desired->RevisionHash;
  }
  // Example: a first failure sets failures to 1 and retryAt to now plus about 10s, and polls
  // before then take the early return above.
  rec.failures++;
  const Duration delay = reconcileRetryDelay(rec.failures, deps.env);
  rec.retryAt = deps.env.now() + delay;
  deps.log.WarnCtx(ctx, "reconcile incomplete; will retry",
                   {{"attempt", rec.failures}, {"retryIn", RoundToSecond(delay)}});
  return desired->RevisionHash;
}

// Returns false if any envelope fails verification or any apply fails, yet every remaining
// envelope is still processed. Excluded installations count as present and never make the result
// incomplete. Known installations that are not present are only logged, never stopped. Because
// present holds only verified IDs, a known installation whose envelope was refused is also logged
// as absent.
bool reconcileExcept(const Context& ctx, loopDeps& deps, const std::vector<transport::RevisionEnvelope>& envelopes,
                     const std::set<std::string>& excluded) {
  const auto parent = telemetry::SpanFromContext(ctx);
  bool complete = true;
  std::set<std::string> present;
  for (const auto& env : envelopes) {
    auto rev = revision::ParseEnvelope(env.Document, env.Signature, deps.ident->PlatformReleaseKey);
    if (!rev) {
      deps.log.ErrorCtx(ctx, "rejecting desired-state entry", {{"error", rev.error()}});
      complete = false;
      continue;
    }
    present.insert(rev->InstallationID);
    if (excluded.contains(rev->InstallationID)) {
      deps.log.InfoCtx(ctx, "installation owned by in-flight maintenance execute; skipping normal reconcile",
                       {{"installation", rev->InstallationID}});
      continue;
    }
    if (!applyInstallation(ctx, deps, parent, *rev)) complete = false;
  }
  for (const std::string& known : deps.engine->KnownInstallations()) {
    if (!present.contains(known)) {
      deps.log.InfoCtx(ctx, "installation absent from desired state; leaving it running", {{"installation", known}});
    }
  }
  return complete;
}

bool applyInstallation(const Context& ctx, loopDeps& deps, const std::shared_ptr<telemetry::Span>& parent,
                       const revision::Revision& rev) {
  auto span = telemetry::StartChild(parent, "installation.apply");
  span->SetAttr("installation", rev.InstallationID);
  span->SetAttr("installation.name", rev.InstallationName);
  span->SetAttr("app", rev.App);
  span->SetAttr("revision", rev.RevisionID);
  span->SetAttr("action", rev.Action);
  // Ends the span on every return path below.
  struct spanEnd {
    telemetry::Span& s;
    ~spanEnd() { s.End(); }
  } ender{*span};

  const log::Logger log = deps.log.With({{"installation", rev.InstallationID},
                                         {"installation_name", rev.InstallationName},
                                         {"app", rev.App},
                                         {"revision", rev.RevisionID},
                                         {"action", rev.Action},
                                         {"trace_id", span->TraceID()}});
  const TimePoint start = deps.env.now();
  const Context actx = telemetry::ContextWithSpan(ctx, span);
  telemetry::Meter* meter = deps.meter.get();
  const std::string& id = rev.InstallationID;

  // A removal is final: a stray deployment of a removed installation is
  // refused for good, and that counts as done.
  if (rev.Action != revision::kActionRemove && deps.removed && deps.removed->has(id)) {
    span->SetAttr("state", "FAILED");
    deps.reportStatus(actx, log, id, "FAILED", rev.RevisionID, std::string(kRemovedRefusal), {}, std::nullopt);
    telemetry::RecordInstallationApply(meter, rev.App, rev.Action, "FAILED", secondsSince(deps.env, start));
    log.ErrorCtx(actx, kRemovedRefusal);
    return true;
  }

  // Suspend and remove skip the package-kind check, so a revision of another engine kind can still
  // be suspended or removed on this agent.
  if (rev.Action != revision::kActionSuspend && rev.Action != revision::kActionRemove) {
    std::optional<Error> reject;
    auto kind = engine::KindOf(&rev);
    if (!kind) {
      reject = kind.error();
    } else if (*kind != deps.kind) {
      reject = Error(fmt::format("{}: revision carries a {} package but this agent runs {}",
                                 engine::ErrUnsupportedPackage.Text(), engine::KindName(*kind),
                                 engine::KindName(deps.kind)),
                     engine::ErrUnsupportedPackage);
    }
    if (reject) {
      span->SetError(*reject);
      span->SetAttr("state", "FAILED");
      deps.reportStatus(actx, log, id, "FAILED", rev.RevisionID, reject->Text(), {}, std::nullopt);
      telemetry::RecordInstallationApply(meter, rev.App, rev.Action, "FAILED", secondsSince(deps.env, start));
      log.ErrorCtx(actx, "revision rejected before apply", {{"error", *reject}});
      // Unlike the removed-installation refusal, a rejected package counts as incomplete and is
      // retried on schedule.
      return false;
    }
  }

  auto [proceed, pre] = runInstallPrecheck(actx, deps, rev);
  if (!proceed) {
    span->SetAttr("state", pre.state);
    deps.reportStatus(actx, log, id, pre);
    telemetry::RecordInstallationApply(meter, rev.App, rev.Action, pre.state, secondsSince(deps.env, start));
    log.ErrorCtx(actx, "install pre-check failed; aborting apply", {{"message", pre.message}});
    return false;
  }

  // DEPLOYING is posted only once every check has passed, so a rejected revision shows a single
  // FAILED status.
  deps.reportStatus(actx, log, id, "DEPLOYING", rev.RevisionID, "", {}, std::nullopt);
  log.InfoCtx(actx, "applying");

  engine::ApplyResult res = deps.engine->Apply(actx, rev);
  installStatus final = buildStatus(rev, res.Services, res.Err);
  // Routes are attached before the final status is posted so they travel in the same report.
  attachRoutes(actx, *deps.engine, rev, final);

  span->SetAttr("state", final.state);
  deps.reportStatus(actx, log, id, final);
  telemetry::RecordInstallationApply(meter, rev.App, rev.Action, final.state, secondsSince(deps.env, start));
  for (const auto& svc : res.Services) {
    telemetry::RecordServiceUp(meter, id, rev.InstallationName, svc.Name, telemetry::HealthIsUp(svc.Health));
  }

  if (!res.Err) {
    // The removal is recorded only after a successful apply; failing to record it is logged, but
    // the apply still counts as done.
    if (rev.Action == revision::kActionRemove && deps.removed) {
      if (auto m = deps.removed->mark(id); !m) {
        log.WarnCtx(actx, "could not record the removal; a stray APPLY could redeploy it", {{"error", m.error()}});
      }
    }
    log.InfoCtx(actx, "applied", {{"state", final.state}, {"services", res.Services.size()}});
    return true;
  }
  span->SetError(*res.Err);
  log.ErrorCtx(actx, "apply failed", {{"state", final.state}, {"error", *res.Err}});
  return false;
}

// An engine error decides the state before the action does: DEGRADED if some services were
// reported, FAILED if none, with the error text as message. Without an error the state follows the
// action, then the standby flag, else READY.
installStatus buildStatus(const revision::Revision& rev, const std::vector<transport::ServiceStatus>& services,
                          const std::optional<Error>& engineErr) {
  installStatus st;
  st.revision = rev.RevisionID;
  st.services = services;
  if (engineErr) {
    st.state = services.empty() ? "FAILED" : "DEGRADED";
    st.message = engineErr->Text();
  } else if (rev.Action == revision::kActionRemove) {
    st.state = "REMOVED";
  } else if (rev.Action == revision::kActionSuspend) {
    st.state = "SUSPENDED";
  } else if (rev.Standby()) {
    st.state = "STANDBY_AGENT_DB";
  } else {
    st.state = "READY";
  }
  return st;
}

void attachRoutes(const Context& ctx, engine::Engine& eng, const revision::Revision& rev, installStatus& st) {
  // Removals are never queried for routes.
  if (rev.Action == revision::kActionRemove) return;
  engine::RouteReporter* reporter = eng.Routes();
  if (reporter == nullptr) return;
  auto routes = reporter->RouteStates(ctx, rev);
  // A failed query, or one that yields no value, leaves routes unset so the status carries no
  // routes field.
  if (routes && routes->has_value()) st.routes = std::move(**routes);
}

// No tokens clears the cached token but keeps any cached revision. Only the first token is
// considered; if it fails verification or saving, the earlier cache stays. Otherwise the first
// verified envelope for the token's standby installation is saved. Tampered or non-matching
// envelopes are passed over, and with no match the earlier revision stays.
void cacheBreakGlass(const std::string& stateDir, const identity::Identity& ident, const log::Logger& log,
                     const transport::DesiredState& desired) {
  if (desired.BreakGlass.empty()) {
    breakglass::ClearToken(stateDir);
    return;
  }
  const auto& tokenEnv = desired.BreakGlass.front();
  auto token = breakglass::Verify(tokenEnv.Document, tokenEnv.Signature, ident.PlatformReleaseKey);
  if (!token) {
    log.Warn("ignoring unverifiable break-glass token", {{"error", token.error()}});
    return;
  }
  if (auto st = breakglass::SaveToken(stateDir, tokenEnv.Document, tokenEnv.Signature); !st) {
    log.Warn("failed to cache break-glass token", {{"error", st.error()}});
    return;
  }
  for (const auto& env : desired.Installations) {
    auto rev = revision::ParseEnvelope(env.Document, env.Signature, ident.PlatformReleaseKey);
    if (!rev || rev->InstallationID != token->StandbyInstallationID) continue;
    if (auto st = breakglass::SaveRevision(stateDir, env.Document, env.Signature); !st) {
      log.Warn("failed to cache standby revision for break-glass", {{"error", st.error()}});
    }
    // Stops at the first match, whether or not saving it succeeded.
    return;
  }
}

}  // namespace tavrin::agentloop::detail
