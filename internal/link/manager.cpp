// The reconcile sweep, the teardown of revoked links and of removed
// installations, and status delivery.
#include "internal/link/manager.h"

#include <fmt/format.h>

#include "internal/base/files.h"
#include "internal/base/strings.h"

namespace tavrin::link {

namespace {

// message and exports default to empty, which is what the waiting, failed and revoked reports use.
StatusReport statusOf(std::string_view role, std::string_view state, std::int64_t generation, std::string message = {},
                      Table exports = {}) {
  StatusReport r;
  r.Role = std::string(role);
  r.State = std::string(state);
  r.Generation = generation;
  r.Message = std::move(message);
  r.Exports = std::move(exports);
  return r;
}

// The compose name of a service's first container.
std::string containerName(const std::string& project, const std::string& service) {
  // For project "shop" and service "db", this yields "shop-db-1".
  return project + "-" + service + "-1";
}

}  // namespace

namespace detail {

// Groups every installation's link records by LinkID. A provider record fills the provider side
// and any other role fills the consumer side, each with its installation; a later record with the
// same role replaces an earlier one. One suspended revision marks the pair suspended.
std::map<std::string, pair> collectPairs(const std::map<std::string, revision::Revision>& revisions) {
  std::map<std::string, pair> pairs;
  for (const auto& [installation, rev] : revisions) {
    for (const revision::Link& l : rev.Links) {
      pair& p = pairs[l.LinkID];
      if (l.Role == kRoleProvider) {
        p.provider = l;
        p.providerInstall = installation;
      } else {
        p.consumer = l;
        p.consumerInstall = installation;
      }
      if (rev.Action == revision::kActionSuspend) p.suspended = true;
    }
  }
  return pairs;
}

}  // namespace detail

// A set Now replaces the system clock.
TimePoint Manager::now() const { return Now ? Now() : SystemNow(); }

// Markers live under StateDir/links, one per link.
std::string Manager::markersDir() const { return fs::Join(StateDir, "links"); }

std::string Manager::imageFor(const std::string& kind) const {
  return ToolboxImage ? ToolboxImage(kind) : DefaultToolboxImage(kind);
}

// A set registry wins; otherwise the global lookup is used.
Result<const Handler*> Manager::handlerFor(std::string_view name) const {
  return Handlers != nullptr ? Handlers->For(name) : HandlerFor(name);
}

// With no lookup set, every env request fails, which reconcileOne reports as "provider env".
Result<Table> Manager::envFor(const std::string& installationID) const {
  if (!EnvFor) return Fail(fmt::format("no environment lookup for installation {}", installationID));
  return EnvFor(installationID);
}

// No reporter counts as delivered. A failed post is logged at debug level and returns false, so
// callers can record Reported=false and send again later.
bool Manager::reportOK(const Context& ctx, const std::string& linkID, const StatusReport& report) const {
  if (!Reporter) return true;
  auto st = Reporter->PostLinkStatus(ctx, linkID, report);
  if (st) return true;
  Log.Debug("link status report failed", {{"link", linkID}, {"error", st.error()}});
  return false;
}

// probedThisSweep starts empty each sweep. Invalid IDs are skipped. Complete pairs go to
// reconcileOne, single sides with a remote peer go to reconcileRemote, and the rest are reported
// as waiting. One link's failure is logged and the loop goes on.
void Manager::Reconcile(const Context& ctx, const std::map<std::string, revision::Revision>& revisions) {
  probedThisSweep.clear();
  for (const auto& [id, p] : detail::collectPairs(revisions)) {
    if (auto ok = detail::checkLinkID(id); !ok) {
      Log.WarnCtx(ctx, "link reconcile failed", {{"link", id}, {"error", ok.error()}});
      continue;
    }
    if (p.provider && p.consumer) {
      if (auto st = reconcileOne(ctx, p); !st) {
        Log.WarnCtx(ctx, "link reconcile failed", {{"link", id}, {"error", st.error()}});
      }
    } else if ((p.provider && p.provider->PeerRemote) || (p.consumer && p.consumer->PeerRemote)) {
      // With both sides absent this branch is not reached, so one of the two is set.
      const revision::Link& rec = p.provider ? *p.provider : *p.consumer;
      if (auto st = reconcileRemote(ctx, p, rec); !st) {
        Log.WarnCtx(ctx, "remote link reconcile failed", {{"link", id}, {"error", st.error()}});
      }
    } else {
      reportOneSided(ctx, p);
    }
  }
}

// A lone consumer is reported under the consumer role; otherwise the provider is reported.
void Manager::reportOneSided(const Context& ctx, const detail::pair& p) const {
  const revision::Link& rec = p.consumer ? *p.consumer : *p.provider;
  const std::string_view role = p.consumer ? kRoleConsumer : kRoleProvider;
  Discard(reportOK(ctx, rec.LinkID, statusOf(role, kStateEstablishing, rec.Generation, "waiting for peer")),
          "sent again by every sweep until the peer arrives");
}

// Ordering: revoke first, then the fast path for an unchanged established marker, else wire the
// network, apply the provider, report, apply the consumer, and write the marker. Every error
// leaving here is scrubbed of the link password.
Status Manager::reconcileOne(const Context& ctx, const detail::pair& p) {
  const revision::Link& provider = *p.provider;
  const revision::Link& consumer = *p.consumer;
  auto env = envFor(p.providerInstall);
  if (!env) return FailWrap(env.error(), "provider env");
  const Credential link = detail::credentialFrom(*env, provider.CredentialRef);
  // Whatever leaves this link's turn is scrubbed of its password.
  const Redactor red({link.Password});
  auto scrubbed = [&](const Error& e) { return Fail(ScrubError(e, red)); };

  if (provider.Revoke) {
    if (auto st = teardown(ctx, p, link, *env); !st) return scrubbed(st.error());
    return {};
  }

  // The hash covers the link username, the password and the provider record, so changing any of
  // them forces a full apply.
  const std::string hash = SpecHash(link.Username, link.Password, provider);
  const std::string dir = markersDir();
  std::optional<detail::marker> m = detail::readMarker(dir, provider.LinkID);
  // Unchanged and established: only re-wire the network, resend an undelivered provider report and
  // probe. Reported is set only after a delivered report.
  if (m && m->AppliedHash == hash && m->State == kStateEstablished) {
    // Recreated containers rejoin the link network.
    if (auto st = wireNetwork(ctx, p); !st) return scrubbed(st.error());
    if (!m->Reported && reportOK(ctx, provider.LinkID,
                                 statusOf(kRoleProvider, kStateEstablished, provider.Generation, {}, m->Exports))) {
      m->Reported = true;
      writeMarkerLogged(ctx, dir, *m);
    }
    probeIfDue(ctx, p, dir, *m);
    return {};
  }

  // The network is wired before any handler runs; a failure is reported and marked as failed for
  // the provider.
  if (auto st = wireNetwork(ctx, p); !st) {
    Error err = ScrubError(st.error(), red);
    fail(ctx, kRoleProvider, err, provider, hash);
    return Fail(err);
  }
  auto applied = applyProvider(ctx, p, link, *env);
  if (!applied) {
    telemetry::RecordLinkApply(Meter, provider.Kind, std::string(kRoleProvider), "error");
    Error err = ScrubError(applied.error(), red);
    fail(ctx, kRoleProvider, err, provider, hash);
    return Fail(err);
  }
  telemetry::RecordLinkApply(Meter, provider.Kind, std::string(kRoleProvider), "ok");
  // Delivery is recorded in the marker, and the fast path resends while it is false.
  const bool delivered = reportOK(
      ctx, provider.LinkID, statusOf(kRoleProvider, kStateEstablished, provider.Generation, {}, applied->Exports));

  // Secrets overlay exports only for the consumer's handler; the report and the marker carry
  // exports alone.
  Table merged = applied->Exports;
  for (const auto& [k, v] : applied->Secrets) merged[k] = v;
  if (auto st = applyConsumer(ctx, p, link, merged); !st) {
    Error err = ScrubError(st.error(), red);
    fail(ctx, kRoleConsumer, err, consumer, hash);
    return Fail(err);
  }
  Discard(reportOK(ctx, consumer.LinkID, statusOf(kRoleConsumer, kStateEstablished, consumer.Generation)),
          "only the provider's report is sent again");

  // The marker is written only after both sides applied; a failed consumer leaves a failed marker,
  // so the next sweep applies everything again.
  return markEstablished(dir, provider, hash, applied->Exports, delivered);
}

// A provider with no handler yields an empty result, and the consumer then gets no exports.
Result<ApplyResult> Manager::applyProvider(const Context& ctx, const detail::pair& p, const Credential& link,
                                           const Table& env) const {
  const revision::Link& provider = *p.provider;
  if (provider.Handler.empty()) return ApplyResult{};
  TAVRIN_ASSIGN(const Handler* h, handlerFor(provider.Handler));
  TAVRIN_ASSIGN(Request req, request(ctx, p, kRoleProvider, link, env, provider, {}));
  auto res = h->Apply(ctx, req);
  if (!res) return Fail(ScrubError(res.error(), detail::redactorFor(req)));
  return res;
}

// The consumer is applied with its own installation's env and the provider's merged exports and
// secrets.
Status Manager::applyConsumer(const Context& ctx, const detail::pair& p, const Credential& link,
                              const Table& exports) const {
  const revision::Link& consumer = *p.consumer;
  if (consumer.Handler.empty()) return {};
  TAVRIN_ASSIGN(const Handler* h, handlerFor(consumer.Handler));
  auto env = envFor(p.consumerInstall);
  if (!env) return FailWrap(env.error(), "consumer env");
  TAVRIN_ASSIGN(Request req, request(ctx, p, kRoleConsumer, link, *env, consumer, exports));
  auto res = h->Apply(ctx, req);
  if (!res) return Fail(ScrubError(res.error(), detail::redactorFor(req)));
  return {};
}

Status Manager::wireNetwork(const Context& ctx, const detail::pair& p) const {
  const revision::Link& provider = *p.provider;
  // Only network transport with a named network is wired; anything else returns success without
  // Docker calls.
  if (provider.Transport != kTransportNetwork || provider.Network.empty()) return {};
  if (auto st = Docker.EnsureNetwork(ctx, provider.Network); !st) {
    return FailWrap(st.error(), "create link network");
  }
  // The consumer's peer record describes the provider's installation, and
  // the provider's peer record the consumer's.
  const std::string providerProject = p.consumer ? p.consumer->Peer.Project : std::string();
  // The provider container gets the provider's alias on the network; consumer services below are
  // attached without one.
  if (auto st = Docker.Attach(ctx, provider.Network, containerName(providerProject, provider.Endpoint.Service),
                              provider.Alias);
      !st) {
    return FailWrap(st.error(), "attach provider");
  }
  if (!p.consumer) return {};
  for (const std::string& service : p.consumer->Attach) {
    if (auto st = Docker.Attach(ctx, provider.Network, containerName(provider.Peer.Project, service), ""); !st) {
      return FailWrap(st.error(), fmt::format("attach consumer {}", service));
    }
  }
  return {};
}

// A failed revoke is logged, scrubbed, and never returned, so teardown goes on to the next step.
void Manager::revokeLogged(const Context& ctx, const Handler& h, const Request& req, std::string_view failed,
                           const std::string& linkID) const {
  if (auto st = h.Revoke(ctx, req); !st) {
    Log.WarnCtx(ctx, failed, {{"link", linkID}, {"error", ScrubError(st.error(), detail::redactorFor(req))}});
  }
}

// Container names need both peer records, so without a consumer nothing is detached. Detach
// failures are only logged at debug level.
void Manager::detachAll(const Context& ctx, const detail::pair& p) const {
  if (!p.consumer) return;
  const revision::Link& provider = *p.provider;
  auto detach = [&](const std::string& container) {
    if (auto st = Docker.Detach(ctx, provider.Network, container); !st) {
      Log.Debug("link detach failed", {{"link", provider.LinkID}, {"container", container}, {"error", st.error()}});
    }
  };
  if (!provider.Endpoint.Service.empty()) detach(containerName(p.consumer->Peer.Project, provider.Endpoint.Service));
  for (const std::string& service : p.consumer->Attach) detach(containerName(provider.Peer.Project, service));
}

void Manager::writeMarkerLogged(const Context& ctx, const std::string& dir, const detail::marker& m) const {
  if (auto st = detail::writeMarker(dir, m); !st) {
    Log.WarnCtx(ctx, "link marker write failed",
                {{"link", m.LinkID}, {"path", detail::markerPath(dir, m.LinkID)}, {"error", st.error()}});
  }
}

void Manager::removeMarkerLogged(const Context& ctx, const std::string& linkID) const {
  if (auto st = detail::removeMarker(markersDir(), linkID); !st) {
    Log.WarnCtx(ctx, "link marker removal failed",
                {{"link", linkID}, {"path", detail::markerPath(markersDir(), linkID)}, {"error", st.error()}});
  }
}

// LastProbeAt is set to now on each establish.
Status Manager::markEstablished(const std::string& dir, const revision::Link& rec, const std::string& hash,
                                Table exports, bool reported) const {
  detail::marker m;
  m.LinkID = rec.LinkID;
  m.Generation = rec.Generation;
  m.AppliedHash = hash;
  m.State = std::string(kStateEstablished);
  m.Exports = std::move(exports);
  m.Reported = reported;
  m.LastProbeAt = now();
  return detail::writeMarker(dir, m);
}

// The failed marker keeps the hash but not the established state, so the fast path never matches
// it. Reported is set whether or not the report was delivered.
void Manager::fail(const Context& ctx, std::string_view role, const Error& err, const revision::Link& rec,
                   const std::string& hash) const {
  Discard(reportOK(ctx, rec.LinkID, statusOf(role, kStateFailed, rec.Generation, err.Text())),
          "a failed link is applied and reported again by the next sweep");
  detail::marker m;
  m.LinkID = rec.LinkID;
  m.Generation = rec.Generation;
  m.AppliedHash = hash;
  m.State = std::string(kStateFailed);
  m.Message = err.Text();
  m.Reported = true;
  writeMarkerLogged(ctx, markersDir(), m);
}

// Best effort: revoke and detach failures are logged, and only failure to remove the network
// returns an error. The marker is removed only when every revoked report was delivered, so an
// unacknowledged teardown runs again on the next sweep.
Status Manager::teardown(const Context& ctx, const detail::pair& p, const Credential& link, const Table& env) const {
  const revision::Link& provider = *p.provider;
  if (p.consumer) {
    // The handlers may need to reach the provider over the link network.
    if (auto st = wireNetwork(ctx, p); !st) {
      Log.WarnCtx(ctx, "could not re-attach the provider for teardown",
                  {{"link", provider.LinkID}, {"error", ScrubError(st.error(), Redactor())}});
    }
  }
  // A handler or request that cannot be built skips that side's revoke silently.
  if (auto h = handlerFor(provider.Handler); h) {
    if (auto req = request(ctx, p, kRoleProvider, link, env, provider, {}); req) {
      revokeLogged(ctx, **h, *req, "link revoke failed", provider.LinkID);
    }
  }
  if (p.consumer) {
    if (auto h = handlerFor(p.consumer->Handler); h) {
      if (auto cenv = envFor(p.consumerInstall); cenv) {
        if (auto req = request(ctx, p, kRoleConsumer, link, *cenv, *p.consumer, {}); req) {
          revokeLogged(ctx, **h, *req, "consumer link revoke failed", provider.LinkID);
        }
      }
    }
  }
  if (provider.Transport == kTransportNetwork && !provider.Network.empty()) {
    detachAll(ctx, p);
    if (auto st = Docker.RemoveNetwork(ctx, provider.Network); !st) {
      return FailWrap(st.error(), "remove link network");
    }
  }
  bool delivered = reportOK(ctx, provider.LinkID, statusOf(kRoleProvider, kStateRevoked, provider.Generation));
  if (p.consumer) {
    // The consumer report is evaluated first so it is sent even when the provider report failed;
    // with "delivered &&" first, a failure would skip it.
    delivered =
        reportOK(ctx, provider.LinkID, statusOf(kRoleConsumer, kStateRevoked, p.consumer->Generation)) && delivered;
  }
  if (delivered) return detail::removeMarker(markersDir(), provider.LinkID);
  Log.WarnCtx(ctx, "link teardown done but not acknowledged; will re-report", {{"link", provider.LinkID}});
  return {};
}

// The env comes from the installation holding the record's role.
Status Manager::reconcileRemote(const Context& ctx, const detail::pair& p, const revision::Link& rec) {
  const std::string& installation = rec.Role == kRoleProvider ? p.providerInstall : p.consumerInstall;
  auto env = envFor(installation);
  if (!env) return FailWrap(env.error(), "env");
  const Credential link = detail::credentialFrom(*env, rec.CredentialRef);
  const Redactor red({link.Password});

  // A revoked remote side drops its marker even when revoke or reporting failed.
  if (rec.Revoke) {
    if (auto h = handlerFor(rec.Handler); h) {
      if (auto req = remoteRequest(rec, link, *env); req) {
        revokeLogged(ctx, **h, *req, "remote link revoke failed", rec.LinkID);
      }
    }
    Discard(reportOK(ctx, rec.LinkID, statusOf(rec.Role, kStateRevoked, rec.Generation)),
            "a revoked remote side is forgotten whether the platform heard it or not");
    return detail::removeMarker(markersDir(), rec.LinkID);
  }

  const std::string hash = SpecHash(link.Username, link.Password, rec);
  const std::string dir = markersDir();
  // The remote fast path sends nothing, not even an undelivered report.
  if (auto m = detail::readMarker(dir, rec.LinkID); m && m->AppliedHash == hash && m->State == kStateEstablished) {
    return {};
  }
  auto req = remoteRequest(rec, link, *env);
  if (!req) {
    Error err = ScrubError(req.error(), red);
    fail(ctx, rec.Role, err, rec, hash);
    return Fail(err);
  }
  Table exports;
  if (!rec.Handler.empty()) {
    auto h = handlerFor(rec.Handler);
    if (!h) {
      fail(ctx, rec.Role, h.error(), rec, hash);
      return Fail(h.error());
    }
    auto res = (*h)->Apply(ctx, *req);
    if (!res) {
      Error err = ScrubError(res.error(), detail::redactorFor(*req));
      fail(ctx, rec.Role, err, rec, hash);
      return Fail(err);
    }
    exports = std::move(res->Exports);
  }
  Discard(reportOK(
              ctx, rec.LinkID,
              statusOf(rec.Role, kStateEstablished, rec.Generation, {}, rec.Role == kRoleProvider ? exports : Table{})),
          "a remote side is reported once per apply");
  // Reported is true because remote sides are not reported again.
  return markEstablished(dir, rec, hash, std::move(exports), true);
}

// Runs for each link of a removed installation: only provider records revoke, each networked
// record removes its network, and each reports revoked and drops its marker. Failures are logged
// and never stop the loop.
void Manager::TeardownRevision(const Context& ctx, const revision::Revision& rev, const Table& env) {
  for (const revision::Link& rec : rev.Links) {
    if (auto ok = detail::checkLinkID(rec.LinkID); !ok) {
      Log.WarnCtx(ctx, "link revoke during removal failed", {{"link", rec.LinkID}, {"error", ok.error()}});
      continue;
    }
    const Credential link = detail::credentialFrom(env, rec.CredentialRef);
    if (rec.Role == kRoleProvider) {
      if (auto h = handlerFor(rec.Handler); h) {
        Request req = detail::requestFrom(rec, link, env);
        // The lambda lets a failed toolbox lookup and a failed revoke both end in st and be logged
        // the same way.
        Status st = [&]() -> Status {
          TAVRIN_ASSIGN(req.Toolbox, networkToolbox(rec));
          return (*h)->Revoke(ctx, req);
        }();
        if (!st) {
          Log.WarnCtx(ctx, "link revoke during removal failed",
                      {{"link", rec.LinkID}, {"error", ScrubError(st.error(), detail::redactorFor(req))}});
        }
      }
    }
    if (rec.Transport == kTransportNetwork && !rec.Network.empty()) {
      if (auto st = Docker.RemoveNetwork(ctx, rec.Network); !st) {
        Log.WarnCtx(ctx, "link network removal failed", {{"link", rec.LinkID}, {"error", st.error()}});
      }
    }
    Discard(reportOK(ctx, rec.LinkID, statusOf(rec.Role, kStateRevoked, rec.Generation)),
            "the installation goes whether the platform heard it or not");
    removeMarkerLogged(ctx, rec.LinkID);
  }
}

}  // namespace tavrin::link
