// Routes of compose services through the edge proxy: the edge labels of the
// compose file, routes and skipped routes, customer certificates, the route
// file, and the route states reported to the platform.
#include <fmt/format.h>

#include <cstdint>
#include <limits>

#include "internal/base/files.h"
#include "internal/base/strings.h"
#include "internal/engine/docker/engine.h"
#include "internal/sealedbox/sealedbox.h"

namespace tavrin::docker {

namespace {

constexpr std::string_view kWaitingForCertificate = "waiting for certificate";

// A decimal integer in the range of int, with an optional sign.
std::optional<int> parseInt(std::string_view s) {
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
    if (v > int64_t(std::numeric_limits<int>::max()) + 1) return std::nullopt;
  }
  if (negative) v = -v;
  if (v > std::numeric_limits<int>::max() || v < std::numeric_limits<int>::min()) return std::nullopt;
  return static_cast<int>(v);
}

std::string_view trimQuotes(std::string_view s) {
  auto quote = [](char c) { return c == '"' || c == '\''; };
  while (!s.empty() && quote(s.front())) s.remove_prefix(1);
  while (!s.empty() && quote(s.back())) s.remove_suffix(1);
  return s;
}

size_t indentation(std::string_view line) {
  size_t n = 0;
  while (n < line.size() && line[n] == ' ') n++;
  return n;
}

}  // namespace

namespace detail {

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
      inServices = text == "services:";
      current.clear();
      continue;
    }
    if (!inServices) continue;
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
    for (const auto& entry : wiring) {
      if (entry.second.Role != domain.Role) continue;
      if (found == nullptr || (found->second.Port == 0 && entry.second.Port != 0)) found = &entry;
    }
    if (found == nullptr) {
      set.Skipped.push_back(
          {domain.Host, fmt::format("no service labeled {}={}", kEdgeRoleLabel, domain.Role)});
    } else if (found->second.Port == 0) {
      set.Skipped.push_back(
          {domain.Host, fmt::format("service {} has no {} label", Quote(found->first), kEdgePortLabel)});
    } else {
      edge::Route r;
      r.Host = domain.Host;
      r.ServiceContainer = project + "-" + found->first + "-1";
      r.Port = found->second.Port;
      r.TLS = domain.TLS;
      set.Routes.push_back(std::move(r));
    }
  }
  return set;
}

}  // namespace detail

bool Engine::acmeDowngraded(std::string_view tlsMode) const {
  return tlsMode == edge::kTLSACME && Edge != nullptr && !Edge->AcmeEnabled();
}

Result<detail::RouteSet> Engine::attachCertificates(const revision::Revision& rev,
                                                    std::vector<edge::Route> routes) const {
  detail::RouteSet out;
  std::optional<std::map<std::string, revision::TLSCertificate>> certs;
  for (auto& route : routes) {
    if (route.TLS != edge::kTLSBYO) {
      out.Routes.push_back(std::move(route));
      continue;
    }
    if (!certs) {
      certs.emplace();
      if (rev.SecretsRef && !rev.SecretsRef->Sealed.empty() && !EncKey.empty()) {
        auto secrets = sealedbox::Unseal(rev.SecretsRef->Sealed, EncKey);
        if (!secrets) return FailWrap(secrets.error(), "unseal secrets");
        *certs = revision::TLSCertificates(*secrets);
      }
    }
    std::string role;
    for (const auto& d : rev.Domains) {
      if (d.Host == route.Host) {
        role = d.Role;
        break;
      }
    }
    auto pair = certs->find(role);
    if (pair == certs->end() || Edge == nullptr) {
      out.Skipped.push_back({route.Host, std::string(kWaitingForCertificate)});
      continue;
    }
    auto paths = Edge->WriteCertificate(rev.InstallationID, role, pair->second.Cert, pair->second.Key);
    if (!paths) return FailWrap(paths.error(), fmt::format("write certificate for {}", route.Host));
    route.CertFile = paths->CertFile;
    route.KeyFile = paths->KeyFile;
    out.Routes.push_back(std::move(route));
  }
  return out;
}

void Engine::recordRoutes(const revision::Revision& rev, const std::vector<detail::skippedRoute>& skipped) {
  std::map<std::string, std::string> table;
  for (const auto& s : skipped) table[s.Host] = s.Reason;  // a later entry wins
  std::lock_guard lock(routesMu);
  routeSkips[rev.InstallationID] = std::move(table);
}

Status Engine::applyEdge(const Context& ctx, const revision::Revision& rev, const std::string& dir) {
  if (!Edge) return {};
  if (auto st = Edge->RemoveCertificates(rev.InstallationID); !st) {
    return FailWrap(st.error(), "clear edge certificates");
  }
  // An id that cannot name a route file has no route file to empty, and
  // none of its domains can be published.
  const Status idOk = edge::CheckInstallationId(rev.InstallationID);
  auto logSkipped = [&](const std::vector<detail::skippedRoute>& skipped) {
    for (const auto& s : skipped) {
      logWarn("edge route skipped", {{"host", s.Host}, {"reason", s.Reason}, {"installation", rev.InstallationID}});
    }
  };

  if (!rev.Domains.empty()) {
    if (!idOk) {
      std::vector<detail::skippedRoute> skipped;
      for (const auto& d : rev.Domains) skipped.push_back({d.Host, idOk.error().Text()});
      recordRoutes(rev, skipped);
      logSkipped(skipped);
      return {};
    }
    auto text = fs::ReadFile(fs::Join(dir, "compose.yaml"));
    if (!text) return FailWrap(text.error(), "read compose for edge wiring");
    auto resolved = detail::resolveRouteSet(rev, *text);
    TAVRIN_ASSIGN(auto attached, attachCertificates(rev, std::move(resolved.Routes)));

    std::vector<detail::skippedRoute> skipped = std::move(resolved.Skipped);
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
    recordRoutes(rev, skipped);
    logSkipped(skipped);

    if (!routes.empty()) {
      if (auto st = Edge->EnsureEdge(ctx); !st) return FailWrap(st.error(), "ensure edge");
      auto published = Edge->WriteDynamicConfig(rev.InstallationID, routes);
      if (!published) return FailWrap(published.error(), "write edge config");
      if (!published->Rejected.empty()) {
        // A host refused by the route file (a router name that another host
        // already took) is not routed, unless another route for the same
        // host made it in.
        std::map<std::string, int> remaining;
        for (const auto& r : routes) remaining[r.Host]++;
        std::vector<detail::skippedRoute> refused;
        for (const auto& rej : published->Rejected) remaining[rej.Host]--;
        for (const auto& rej : published->Rejected) {
          if (remaining[rej.Host] <= 0) refused.push_back({rej.Host, rej.Reason});
        }
        if (!refused.empty()) {
          skipped.insert(skipped.end(), refused.begin(), refused.end());
          recordRoutes(rev, skipped);
          logSkipped(refused);
        }
      }
      for (const auto& host : published->InsecureHosts) {
        logWarn("ACME requested but no --acme-email configured; serving plain HTTP", {{"host", host}});
      }
      if (auto st = Edge->ConnectNetwork(ctx, Project(rev.InstallationID)); !st) {
        return FailWrap(st.error(), "connect edge network");
      }
      return {};
    }
  }
  if (!idOk) return {};
  return Edge->RemoveDynamicConfig(rev.InstallationID);
}

void Engine::removeEdge(const Context& ctx, const revision::Revision& rev) {
  if (!Edge) return;
  std::optional<detail::Redactor> red;
  auto warn = [&](std::string_view msg, const Error& err) {
    // Opened only when there is something to quote.
    if (!red) red = redactorFor(rev);
    logWarn(msg, {{"error", detail::scrubError(err, *red)}, {"installation", rev.InstallationID}});
  };
  if (auto st = Edge->RemoveCertificates(rev.InstallationID); !st) warn("remove edge certificates", st.error());
  if (auto st = Edge->RemoveDynamicConfig(rev.InstallationID); !st) warn("remove edge config", st.error());
  if (auto st = Edge->DisconnectNetwork(ctx, Project(rev.InstallationID)); !st) {
    warn("disconnect edge network", st.error());
  }
}

Result<std::optional<std::vector<transport::RouteStatus>>> Engine::RouteStates(const Context& /*ctx*/,
                                                                               const revision::Revision& rev) {
  using List = std::vector<transport::RouteStatus>;
  if (rev.Domains.empty()) return std::optional<List>();
  std::map<std::string, std::string> skips;
  {
    std::lock_guard lock(routesMu);
    auto it = routeSkips.find(rev.InstallationID);
    if (it == routeSkips.end()) return std::optional<List>();
    skips = it->second;
  }
  List out;
  out.reserve(rev.Domains.size());
  for (const auto& d : rev.Domains) {
    transport::RouteStatus s;
    s.Host = d.Host;
    if (auto it = skips.find(d.Host); it != skips.end()) {
      s.Reason = it->second;
    } else {
      s.Routed = true;
      s.Insecure = acmeDowngraded(d.TLS);
    }
    out.push_back(std::move(s));
  }
  return std::optional<List>(std::move(out));
}

}  // namespace tavrin::docker
