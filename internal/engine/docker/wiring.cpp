// Routes of compose services through the edge proxy: the edge labels of the
// compose file, routes and skipped routes, customer certificates, the route
// file, and the route states reported to the platform.
#include <fmt/format.h>

#include <cstdint>
#include <limits>

#include "internal/base/files.h"
#include "internal/base/strings.h"
#include "internal/engine/docker/engine_internal.h"

namespace tavrin::docker {

namespace {

constexpr std::string_view kWaitingForCertificate = "waiting for certificate";

// A decimal integer in the range of int, with an optional sign.
std::optional<int> parseInt(std::string_view s) {
  // The sign is taken off first, so "+" or "-" alone leaves an empty string and is refused.
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
    // The digits are checked against INT_MAX+1 as they accumulate, so int64_t cannot overflow, and
    // the magnitude of INT_MIN still passes; for example, "-2147483648" reaches 2147483648 here
    // and becomes INT_MIN after the sign.
    if (v > int64_t(std::numeric_limits<int>::max()) + 1) return std::nullopt;
  }
  if (negative) v = -v;
  // A positive 2147483648 passes the loop but is refused here.
  if (v > std::numeric_limits<int>::max() || v < std::numeric_limits<int>::min()) return std::nullopt;
  return static_cast<int>(v);
}

// Strips any run of single or double quotes from each end, without checking that they pair up.
std::string_view trimQuotes(std::string_view s) {
  auto quote = [](char c) { return c == '"' || c == '\''; };
  while (!s.empty() && quote(s.front())) s.remove_prefix(1);
  while (!s.empty() && quote(s.back())) s.remove_suffix(1);
  return s;
}

// Counts only spaces, so a line that starts with a tab has indentation 0 and is read as a
// top-level key.
size_t indentation(std::string_view line) {
  size_t n = 0;
  while (n < line.size() && line[n] == ' ') n++;
  return n;
}

}  // namespace

namespace detail {

// Reads the compose text line by line instead of parsing it as YAML. Only keys at indent 2 under a
// top-level "services:" name services, and only list-style labels ("- key=value", optionally
// quoted) at any deeper indent are seen. A service appears in the map only if one of the two edge
// labels matched.
std::map<std::string, serviceWiring> parseComposeWiring(std::string_view composeText) {
  const std::string rolePrefix = std::string(kEdgeRoleLabel) + "=";
  const std::string portPrefix = std::string(kEdgePortLabel) + "=";
  std::map<std::string, serviceWiring> out;
  bool inServices = false;
  std::string current;
  for (const std::string& line : Split(composeText, "\n")) {
    std::string_view text = TrimSpace(line);
    if (text.empty() || text.front() == '#') continue;
    const size_t indent = indentation(line);
    if (indent == 0) {
      // Any top-level key, including one after a tab, ends or starts the services block, and it
      // forgets the current service.
      inServices = text == "services:";
      current.clear();
      continue;
    }
    if (!inServices) continue;
    // A quoted key keeps its quotes in the service name, for example "\"we b\"".
    if (indent == 2 && text.back() == ':') {
      current = std::string(text.substr(0, text.size() - 1));
      continue;
    }
    if (current.empty()) continue;
    std::string_view label = text;
    if (label.starts_with("- ")) label.remove_prefix(2);
    label = trimQuotes(label);
    if (label.starts_with(rolePrefix)) {
      out[current].Role = std::string(label.substr(rolePrefix.size()));
    } else if (label.starts_with(portPrefix)) {
      // A port that does not parse leaves Port at 0, which resolveRouteSet treats as no port.
      if (auto port = parseInt(label.substr(portPrefix.size()))) out[current].Port = *port;
    }
  }
  return out;
}

RouteSet resolveRouteSet(const revision::Revision& rev, std::string_view composeText) {
  const auto wiring = parseComposeWiring(composeText);
  const std::string project = Project(rev.InstallationID);
  RouteSet set;
  for (const auto& domain : rev.Domains) {
    // Several services may claim a role: the first (by name) with a port
    // wins, so one service without a port does not hide another that has one.
    const std::pair<const std::string, serviceWiring>* found = nullptr;
    // The map iterates in name order. A later service replaces the current choice only if the
    // choice has no port and the later one has one. For example, admin (no port) then api (9000)
    // for one role picks api.
    for (const auto& entry : wiring) {
      if (entry.second.Role != domain.Role) continue;
      if (found == nullptr || (found->second.Port == 0 && entry.second.Port != 0)) found = &entry;
    }
    if (found == nullptr) {
      // Each domain yields exactly one route or one skip, so both lists follow the order of
      // rev.Domains.
      set.Skipped.push_back({domain.Host, fmt::format("no service labeled {}={}", kEdgeRoleLabel, domain.Role)});
    } else if (found->second.Port == 0) {
      set.Skipped.push_back(
          {domain.Host, fmt::format("service {} has no {} label", Quote(found->first), kEdgePortLabel)});
    } else {
      edge::Route r;
      r.Host = domain.Host;
      // The container name assumes the first replica of the service in the installation's compose
      // project.
      r.ServiceContainer = project + "-" + found->first + "-1";
      r.Port = found->second.Port;
      r.TLS = domain.TLS;
      set.Routes.push_back(std::move(r));
    }
  }
  return set;
}

bool acmeDowngraded(const edge::Edge* proxy, std::string_view tlsMode) {
  // True when ACME was asked for but the edge has no ACME set up, so the host is served over plain
  // HTTP.
  return tlsMode == edge::kTLSACME && proxy != nullptr && !proxy->AcmeEnabled();
}

Result<RouteSet> EdgeWiring::attachCertificates(const revision::Revision& rev, const engine::Secrets& secrets,
                                                std::vector<edge::Route> routes) const {
  RouteSet out;
  // The secrets are opened lazily, once, and only if some route asks for its own certificate. A
  // failure to open them fails the whole call.
  std::optional<std::map<std::string, revision::TLSCertificate>> certs;
  for (auto& route : routes) {
    if (route.TLS != edge::kTLSBYO) {
      out.Routes.push_back(std::move(route));
      continue;
    }
    if (!certs) {
      auto pairs = secrets.TLSPairs();
      if (!pairs) return Fail(pairs.error());
      certs = std::move(*pairs);
    }
    std::string role;
    // The role comes from the first domain with this host, and that role picks the certificate
    // pair.
    for (const auto& d : rev.Domains) {
      if (d.Host == route.Host) {
        role = d.Role;
        break;
      }
    }
    auto pair = certs->find(role);
    // A missing pair, or no edge to write it to, leaves the host skipped instead of failing the
    // wiring.
    if (pair == certs->end() || opts_.Edge == nullptr) {
      out.Skipped.push_back({route.Host, std::string(kWaitingForCertificate)});
      continue;
    }
    auto paths = opts_.Edge->WriteCertificate(rev.InstallationID, role, pair->second.Cert, pair->second.Key);
    // A failed write fails the whole wiring, not just this route.
    if (!paths) return FailWrap(paths.error(), fmt::format("write certificate for {}", route.Host));
    route.CertFile = paths->CertFile;
    route.KeyFile = paths->KeyFile;
    out.Routes.push_back(std::move(route));
  }
  return out;
}

// Replaces the installation's whole table, so hosts skipped by an earlier wiring that are now
// routed disappear. mu_ guards skips_ because states reads it from other calls.
void EdgeWiring::record(const revision::Revision& rev, const std::vector<skippedRoute>& skipped) {
  std::map<std::string, std::string> table;
  for (const auto& s : skipped) table[s.Host] = s.Reason;  // a later entry wins
  std::lock_guard lock(mu_);
  skips_[rev.InstallationID] = std::move(table);
}

void EdgeWiring::logSkipped(const revision::Revision& rev, const std::vector<skippedRoute>& skipped) const {
  for (const auto& s : skipped) {
    opts_.Log.Warn("edge route skipped",
                   {{"host", s.Host}, {"reason", s.Reason}, {"installation", rev.InstallationID}});
  }
}

// Certificates are cleared first, so pairs dropped from the secrets lose their files even when
// nothing is routed afterwards. Skips are recorded before the edge is started, so the route states
// survive a failing edge.
Status EdgeWiring::apply(const Context& ctx, const revision::Revision& rev, const engine::Secrets& secrets,
                         const std::string& dir) {
  edge::Edge* const proxy = opts_.Edge.get();
  if (proxy == nullptr) return {};
  if (auto st = proxy->RemoveCertificates(rev.InstallationID); !st) {
    return FailWrap(st.error(), "clear edge certificates");
  }
  // An id that cannot name a route file has no route file to empty, and
  // none of its domains can be published.
  const Status idOk = edge::CheckInstallationId(rev.InstallationID);

  if (!rev.Domains.empty()) {
    // Every domain is recorded as skipped with the id error, and success is returned without
    // touching any route file.
    if (!idOk) {
      std::vector<skippedRoute> skipped;
      for (const auto& d : rev.Domains) skipped.push_back({d.Host, idOk.error().Text()});
      record(rev, skipped);
      logSkipped(rev, skipped);
      return {};
    }
    auto text = fs::ReadFile(fs::Join(dir, "compose.yaml"));
    if (!text) return FailWrap(text.error(), "read compose for edge wiring");
    auto resolved = resolveRouteSet(rev, *text);
    TAVRIN_ASSIGN(auto attached, attachCertificates(rev, secrets, std::move(resolved.Routes)));

    std::vector<skippedRoute> skipped = std::move(resolved.Skipped);
    skipped.insert(skipped.end(), attached.Skipped.begin(), attached.Skipped.end());
    // Hosts, container names and ports come from the revision and the
    // bundle: a route that could not stand safely in the route file is
    // refused on its own, and the others are still published.
    std::vector<edge::Route> routes;
    for (auto& r : attached.Routes) {
      if (auto st = edge::CheckRoute(r); !st) {
        skipped.push_back({r.Host, st.error().Text()});
        continue;
      }
      routes.push_back(std::move(r));
    }
    record(rev, skipped);
    logSkipped(rev, skipped);

    if (!routes.empty()) {
      // The edge is started, and its route file written, only when at least one route survived.
      // Otherwise control falls through to emptying the route file.
      if (auto st = proxy->EnsureEdge(ctx); !st) return FailWrap(st.error(), "ensure edge");
      auto published = proxy->WriteDynamicConfig(rev.InstallationID, routes);
      if (!published) return FailWrap(published.error(), "write edge config");
      if (!published->Rejected.empty()) {
        // A host refused by the route file (a router name that another host
        // already took) is not routed, unless another route for the same
        // host made it in.
        std::map<std::string, int> remaining;
        // Counts routes per host, then subtracts rejections. For example, two routes for
        // shop.example with one rejected leave 1, so that host stays routed.
        for (const auto& r : routes) remaining[r.Host]++;
        std::vector<skippedRoute> refused;
        for (const auto& rej : published->Rejected) remaining[rej.Host]--;
        for (const auto& rej : published->Rejected) {
          if (remaining[rej.Host] <= 0) refused.push_back({rej.Host, rej.Reason});
        }
        if (!refused.empty()) {
          skipped.insert(skipped.end(), refused.begin(), refused.end());
          // Records again so the route states include the hosts the route file refused.
          record(rev, skipped);
          logSkipped(rev, refused);
        }
      }
      for (const auto& host : published->InsecureHosts) {
        opts_.Log.Warn("ACME requested but no --acme-email configured; serving plain HTTP", {{"host", host}});
      }
      if (auto st = proxy->ConnectNetwork(ctx, Project(rev.InstallationID)); !st) {
        return FailWrap(st.error(), "connect edge network");
      }
      return {};
    }
  }
  // No domains, or no surviving route: the route file is emptied, unless the id cannot name one.
  if (!idOk) return {};
  return proxy->RemoveDynamicConfig(rev.InstallationID);
}

// Best effort: every step runs even if an earlier one failed, and failures are only logged, with
// the session's scrub applied to the error text. skips_ is left as it is, so states keep reporting
// the last wiring.
void EdgeWiring::remove(const Context& ctx, const Session& s) {
  edge::Edge* const proxy = opts_.Edge.get();
  if (proxy == nullptr) return;
  const revision::Revision& rev = s.rev();
  auto warn = [&](std::string_view msg, const Error& err) {
    opts_.Log.Warn(msg, {{"error", s.scrub(err)}, {"installation", rev.InstallationID}});
  };
  if (auto st = proxy->RemoveCertificates(rev.InstallationID); !st) warn("remove edge certificates", st.error());
  if (auto st = proxy->RemoveDynamicConfig(rev.InstallationID); !st) warn("remove edge config", st.error());
  if (auto st = proxy->DisconnectNetwork(ctx, Project(rev.InstallationID)); !st) {
    warn("disconnect edge network", st.error());
  }
}

std::optional<std::vector<transport::RouteStatus>> EdgeWiring::states(const revision::Revision& rev) const {
  // Returns nothing when the revision has no domains, or when this process never recorded a wiring
  // for the installation.
  if (rev.Domains.empty()) return std::nullopt;
  std::map<std::string, std::string> skips;
  {
    std::lock_guard lock(mu_);
    auto it = skips_.find(rev.InstallationID);
    if (it == skips_.end()) return std::nullopt;
    // The table is copied so the lock is not held while the result is built.
    skips = it->second;
  }
  std::vector<transport::RouteStatus> out;
  out.reserve(rev.Domains.size());
  for (const auto& d : rev.Domains) {
    transport::RouteStatus st;
    st.Host = d.Host;
    // States are keyed by host, so every domain sharing a host gets the same state.
    if (auto it = skips.find(d.Host); it != skips.end()) {
      st.Reason = it->second;
    } else {
      st.Routed = true;
      st.Insecure = acmeDowngraded(opts_.Edge.get(), d.TLS);
    }
    out.push_back(std::move(st));
  }
  return out;
}

}  // namespace detail

Result<std::optional<std::vector<transport::RouteStatus>>> Engine::RouteStates(const Context& /*ctx*/,
                                                                               const revision::Revision& rev) {
  // Never returns an error; the context is not used.
  return wiring_->states(rev);
}

}  // namespace tavrin::docker
