// The network overlay: a compose override file that puts services on the
// shared networks of their links and shares, and the creation of those
// networks.
#include <fmt/format.h>

#include <set>

#include "internal/base/files.h"
#include "internal/base/strings.h"
#include "internal/engine/docker/engine_internal.h"

namespace tavrin::docker {

namespace detail {

namespace {

// A non-empty alias always wins; an empty one never replaces an alias.
void setAlias(OverlayTable& table, const std::string& service, const std::string& network, const std::string& alias) {
  // operator[] adds the network with an empty alias when it is absent, so a call with no alias
  // still records that the service joins the network.
  auto& entry = table[service][network];
  if (!alias.empty()) entry = alias;
}

}  // namespace

// Only network-transport links that are not revoked count. A provider puts its endpoint service on
// the network under its alias, and a consumer puts each attached service on it without one. Shares
// are applied after all links, so a share's non-empty alias overrides a link's alias.
OverlayTable overlayTable(const revision::Revision& rev, const std::vector<std::string>& allServices) {
  OverlayTable table;
  for (const auto& link : rev.Links) {
    if (link.Transport != "network" || link.Revoke) continue;
    if (link.Role == "PROVIDER") {
      if (!link.Network.empty() && !link.Endpoint.Service.empty()) {
        setAlias(table, link.Endpoint.Service, link.Network, link.Alias);
      }
      continue;
    }
    if (link.Network.empty()) continue;
    for (const auto& service : link.Attach) {
      if (!service.empty()) setAlias(table, service, link.Network, "");
    }
  }
  for (const auto& share : rev.Shares) {
    if (share.Network.empty()) continue;
    // An empty service list means the share covers every service in allServices.
    const auto& services = share.Services.empty() ? allServices : share.Services;
    for (const auto& service : services) {
      if (!service.empty()) setAlias(table, service, share.Network, share.Alias);
    }
  }
  return table;
}

std::string renderOverlay(const OverlayTable& table) {
  // An empty table renders to an empty string, not an empty YAML document.
  if (table.empty()) return "";
  // Many services may join one network, so the set declares each network once as external, in
  // sorted order.
  std::set<std::string> networks;
  for (const auto& [service, nets] : table) {
    for (const auto& [net, alias] : nets) networks.insert(net);
  }
  std::string out = "networks:\n";
  for (const auto& net : networks) {
    out += fmt::format("  {}:\n    external: true\n    name: {}\n", net, net);
  }
  out += "services:\n";
  for (const auto& [service, nets] : table) {
    // Listing networks for a compose service replaces its implicit default attachment, so default
    // is kept explicitly. The doubled braces print a literal {}.
    out += fmt::format("  {}:\n    networks:\n      default: {{}}\n", service);
    for (const auto& [net, alias] : nets) {
      if (alias.empty()) {
        out += fmt::format("      {}: {{}}\n", net);
      } else {
        out += fmt::format("      {}:\n        aliases:\n          - {}\n", net, alias);
      }
    }
  }
  return out;
}

std::string networkOverlay(const revision::Revision& rev, const std::vector<std::string>& allServices) {
  return renderOverlay(overlayTable(rev, allServices));
}

// Returns at the first bad name. Names become YAML keys and values without quoting, so they are
// checked before rendering.
Status checkOverlayNames(const OverlayTable& table) {
  for (const auto& [service, nets] : table) {
    TAVRIN_TRY(dockercli::CheckName("service name", service));
    for (const auto& [net, alias] : nets) {
      TAVRIN_TRY(dockercli::CheckName("network name", net));
      // Every service already sits on the project's own "default" network.
      if (net == "default") return Fail("invalid network name \"default\": it names the project's own network");
      if (!alias.empty()) TAVRIN_TRY(dockercli::CheckName("network alias", alias));
    }
  }
  return {};
}

Status prepareNetworks(const Context& ctx, const Session& s, const std::string& dir) {
  const revision::Revision& rev = s.rev();
  const std::string path = fs::Join(dir, kNetworkOverlayFile);
  // Removing the file first means a revision without links or shares leaves no overlay from an
  // earlier one.
  Discard(fs::Remove(path), "usually not there; the overlay this revision needs is written below");

  std::vector<std::string> all;
  bool needAll = false;
  // The project's service list is fetched only when some share names no services.
  for (const auto& share : rev.Shares) needAll = needAll || share.Services.empty();
  if (needAll) {
    auto out = s.compose(ctx, dir, {"config", "--services"});
    if (!out) return FailWrap(out.error(), "list services for a share");
    all = Fields(*out);
  }

  auto table = overlayTable(rev, all);
  if (table.empty()) return {};
  // Names are checked before any docker command runs, so a bad name leaves no networks created.
  TAVRIN_TRY(checkOverlayNames(table));
  std::string text = renderOverlay(table);

  std::set<std::string> networks;
  for (const auto& [service, nets] : table) {
    for (const auto& [net, alias] : nets) networks.insert(net);
  }
  // Networks are ensured in sorted order, and the first failure returns before the overlay is
  // written.
  for (const auto& net : networks) TAVRIN_TRY(ensureNetwork(ctx, s, net));
  // The overlay is written last, owner-only and atomically, so any earlier failure leaves no file
  // behind.
  return fs::WriteFileAtomic(path, text, 0600);
}

Status ensureNetwork(const Context& ctx, const Session& s, const std::string& name) {
  TAVRIN_TRY(dockercli::CheckName("network name", name));
  // A network that already exists is used as it is, labels included.
  if (s.run(ctx, {"network", "inspect", name})) return {};
  auto created = s.run(ctx, {"network", "create", "--label", std::string(kManagedNetworkLabel) + "=true", name});
  if (created) return {};
  // Someone else may have created it between our inspect and create.
  if (s.run(ctx, {"network", "inspect", name})) return {};
  return FailWrap(created.error(), fmt::format("create network {}", name));
}

}  // namespace detail

}  // namespace tavrin::docker
