// What the platform's operator reports back about an installation (its
// workloads, the routes of its domains, the state of the Links it provides)
// and the two failover actions: promote, which turns a standby into a full
// installation, and fence, which stops the app tier and keeps the data tier.
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <set>

#include "internal/backup/backupjson.h"
#include "internal/base/strings.h"
#include "internal/engine/k8s/apply.h"
#include "internal/engine/k8s/options.h"
#include "internal/engine/k8s/parts.h"
#include "internal/engine/promoted.h"
#include "internal/k8sapi/builders.h"
#include "internal/k8sapi/records.h"

namespace tavrin::k8s {

namespace {

using json = nlohmann::json;

// The workload kinds whose pod template promotion stamps, in the order they
// are looked for.
constexpr std::string_view kWorkloadKinds[] = {"Deployment", "StatefulSet"};

}  // namespace

std::string workloadsPath(std::string_view ns, std::string_view kind) {
  return fmt::format("/apis/apps/v1/namespaces/{}/{}s", ns, AsciiLower(kind));
}

std::map<std::string, std::string> routeReasons(std::string_view message) {
  std::map<std::string, std::string> out;
  for (const std::string& piece : Split(message, "; ")) {
    const size_t at = piece.find(": ");
    if (at == std::string::npos) continue;
    out[piece.substr(0, at)] = piece.substr(at + 2);
  }
  return out;
}

std::pair<std::string, std::string> linkState(std::string_view phase, std::string_view failureReason) {
  if (phase == "Ready") return {std::string(link::kStateEstablished), ""};
  if (phase == "Failed") return {std::string(link::kStateFailed), std::string(failureReason)};
  if (phase == "Removing") return {std::string(link::kStateRevoked), ""};
  return {std::string(link::kStateEstablishing), ""};
}

// ---- Services ----

Result<std::vector<engine::ServiceInfo>> detail::Installations::ServiceStates(const Context& ctx,
                                                                              const revision::Revision& rev,
                                                                              const std::string&) {
  TAVRIN_TRY(api("service states"));
  TAVRIN_ASSIGN(installationStatus st, status(ctx, InstallationName(rev)));
  std::vector<engine::ServiceInfo> out;
  out.reserve(st.Workloads.size());
  for (const installationWorkload& w : st.Workloads) {
    out.push_back({w.Name, w.Ready ? "running" : "pending", w.Ready ? "healthy" : "unhealthy", 0});
  }
  return out;
}

// ---- Routes ----

Result<std::optional<std::vector<transport::RouteStatus>>> detail::Installations::RouteStates(
    const Context& ctx, const revision::Revision& rev) {
  if (rev.Domains.empty()) return std::nullopt;
  TAVRIN_ASSIGN(const k8sapi::Client* client, api("route states"));
  TAVRIN_ASSIGN(std::string body, client->Get(ctx, k8sapi::kInstallationsPath, InstallationName(rev)));
  TAVRIN_ASSIGN(installationStatus st, decodeInstallationStatus(body, ""));
  const installationCondition* routed = nullptr;
  for (const installationCondition& c : st.Conditions) {
    if (c.Type == "Routed") {
      routed = &c;
      break;
    }
  }
  // Until the operator has said something about this generation, nothing is
  // known.
  if (routed == nullptr) return std::nullopt;
  if (routed->ObservedGeneration != 0 && routed->ObservedGeneration != st.Generation) return std::nullopt;
  std::map<std::string, std::string> reasons;
  if (routed->Status != "True") reasons = routeReasons(routed->Message);
  std::vector<transport::RouteStatus> out;
  out.reserve(rev.Domains.size());
  for (const revision::Domain& d : rev.Domains) {
    transport::RouteStatus r;
    r.Host = d.Host;
    if (auto it = reasons.find(d.Host); it != reasons.end()) {
      r.Reason = it->second;
    } else {
      r.Routed = true;
    }
    out.push_back(std::move(r));
  }
  return out;
}

// ---- Links ----

Result<std::pair<std::string, std::string>> detail::Installations::linkStatus(const Context& ctx,
                                                                              std::string_view name) const {
  TAVRIN_ASSIGN(const k8sapi::Client* client, api("link status"));
  TAVRIN_ASSIGN(std::string body, client->Get(ctx, k8sapi::kLinksPath, name));
  TAVRIN_ASSIGN(const k8sapi::Link link, k8sapi::DecodeLink(body, name));
  return linkState(link.Status.Phase, link.Status.FailureReason);
}

Result<std::vector<link::Report>> detail::Installations::linkReports(const Context& ctx,
                                                                     const revision::Revision& rev) const {
  TAVRIN_TRY(api("link states"));
  std::vector<link::Report> out;
  for (const revision::Link& l : rev.Links) {
    // Only the Links this installation writes.
    if (l.Role != "PROVIDER" || l.PeerRemote) continue;
    auto state = linkStatus(ctx, dnsName(l.LinkID));
    if (!state) {
      if (Is(state.error(), k8sapi::ErrNotFound)) continue;
      return Fail(state.error());
    }
    // The operator serves both sides: each gets the same state.
    for (const char* role : {"PROVIDER", "CONSUMER"}) {
      link::Report r;
      r.LinkID = l.LinkID;
      r.Status.Role = role;
      r.Status.State = state->first;
      r.Status.Message = state->second;
      r.Status.Generation = l.Generation;
      out.push_back(std::move(r));
    }
  }
  return out;
}

Result<std::vector<engine::LinkReport>> detail::Installations::LinkStates(const Context& ctx,
                                                                          const revision::Revision& rev) {
  TAVRIN_ASSIGN(std::vector<link::Report> reports, linkReports(ctx, rev));
  std::vector<engine::LinkReport> out;
  out.reserve(reports.size());
  for (const link::Report& r : reports) out.push_back({r.LinkID, link::MarshalStatusReport(r.Status)});
  return out;
}

// ---- Promote and fence ----

engine::ApplyResult detail::Installations::PromoteFull(const Context& ctx, const revision::Revision& rev) {
  if (auto st = holds_.unfinishedSeeds(rev); !st) return {{}, Wrap(st.error(), "promote refused")};
  if (auto st = holds_.clearHolds(rev); !st) return {{}, Wrap(st.error(), "promote: drop the standby hold")};
  const revision::Revision full = withStandby(rev, false);
  // Once the Installation is written as a primary the operator takes the
  // databases out of recovery, whether or not the rollout then ends in time:
  // from there on the standby revision must never be applied as a standby
  // again, or a restart would put a standby's stanza over primaries.
  const auto record = [&]() -> Status {
    if (auto st = engine::RecordPromoted(opts_.StateDir, rev); !st) return FailWrap(st.error(), "promote");
    return {};
  };
  if (engine::ApplyResult applied = apply(ctx, full, record); applied.Err) return {{}, std::move(applied.Err)};
  if (auto st = restartAppTier(ctx, full); !st) return {{}, Wrap(st.error(), "promote: restart app tier")};
  return await(ctx, InstallationName(full), revision::kActionApply);
}

Status detail::Installations::restartAppTier(const Context& ctx, const revision::Revision& rev) const {
  TAVRIN_ASSIGN(const k8sapi::Client* client, api("restart app tier"));
  auto spec = backup::ParseDir(BundleDir(rev));
  if (!spec) {
    // Without a backup spec there is no data tier to tell the app tier from.
    if (Is(spec.error(), backup::ErrNoBackupSpec)) return {};
    return Fail(spec.error());
  }
  std::set<std::string> data;
  for (const backup::Store& s : spec->Stores) data.insert(s.Service);
  TAVRIN_ASSIGN(const std::string ns, namespaceFor(ctx, rev));
  TAVRIN_ASSIGN(installationStatus st, status(ctx, InstallationName(rev)));
  const std::string stamp = FormatRFC3339(now()());
  for (const installationWorkload& w : st.Workloads) {
    if (data.contains(w.Name)) continue;
    for (std::string_view kind : kWorkloadKinds) {
      const std::string path = workloadsPath(ns, kind);
      auto got = client->Get(ctx, path, w.Name);
      if (!got) {
        if (Is(got.error(), k8sapi::ErrNotFound)) continue;
        return Fail(got.error());
      }
      const json body = {
          {"apiVersion", "apps/v1"},
          {"kind", kind},
          {"metadata", {{"name", w.Name}, {"namespace", ns}}},
          {"spec", {{"template", {{"metadata", {{"annotations", {{kDrRestartedAtAnnotation, stamp}}}}}}}}}};
      TAVRIN_TRY(client->Apply(ctx, path, w.Name, body));
      break;
    }
  }
  return {};
}

Status detail::Installations::FenceAppTier(const Context& ctx, const revision::Revision& rev) {
  if (auto st = holds_.clearHolds(rev); !st) return FailWrap(st.error(), "fence: drop the standby hold");
  // A fenced installation is a standby whichever revision it runs: the
  // record of an earlier promote would bring its app tier back.
  if (auto st = engine::DropPromoted(opts_.StateDir, rev); !st) return FailWrap(st.error(), "fence");
  // As a standby only the data tier is kept running, less what is still held.
  engine::ApplyResult applied = Apply(ctx, withStandby(rev, true));
  if (applied.Err) return Fail(std::move(*applied.Err));
  return {};
}

}  // namespace tavrin::k8s
