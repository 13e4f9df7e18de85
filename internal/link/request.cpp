// Request assembly: what a handler may know and how it reaches the service
// it configures.
#include <fmt/format.h>

#include "internal/base/strings.h"
#include "internal/hostaddr/hostaddr.h"
#include "internal/link/manager.h"

namespace tavrin::link {

namespace detail {

namespace {

// A missing key and an empty value look the same to callers: both give the empty string.
std::string valueOf(const Table& env, const std::string& key) {
  auto it = env.find(key);
  return it == env.end() ? std::string() : it->second;
}

// A previous credential exists only when the ref names a user key and the environment gives that
// key a non-empty value; its password may be empty, since a missing password key gives the empty
// string.
std::optional<Credential> previousFrom(const revision::Link& rec, const Table& env) {
  if (!rec.PreviousCredentialRef || rec.PreviousCredentialRef->UsernameKey.empty()) return std::nullopt;
  std::string user = valueOf(env, rec.PreviousCredentialRef->UsernameKey);
  if (user.empty()) return std::nullopt;
  return Credential{std::move(user), valueOf(env, rec.PreviousCredentialRef->PasswordKey)};
}

}  // namespace

// The user starts as the literal and is replaced only by a non-empty environment value under
// UserValue; the password always comes from the environment. With literal postgres and only the
// password key set to adm, the result is postgres/adm. No ref gives an empty credential.
Credential adminFromRef(const std::optional<revision::LinkAdminRef>& ref, const Table& env) {
  if (!ref) return {};
  Credential c;
  c.Username = ref->UserLiteral;
  if (!ref->UserValue.empty()) {
    std::string v = valueOf(env, ref->UserValue);
    if (!v.empty()) c.Username = std::move(v);
  }
  c.Password = valueOf(env, ref->PasswordSecret);
  return c;
}

Credential credentialFrom(const Table& env, const revision::LinkCredentialRef& ref) {
  return Credential{valueOf(env, ref.UsernameKey), valueOf(env, ref.PasswordKey)};
}

// Reads the keys username and password from the opened table; a missing key leaves that field
// empty.
Credential unsealedCredential(const Table& opened) {
  Credential c;
  if (auto it = opened.find("username"); it != opened.end()) c.Username = it->second;
  if (auto it = opened.find("password"); it != opened.end()) c.Password = it->second;
  return c;
}

// Takes identity, endpoint, alias, peer and params from the record and the admin from the
// environment; PreviousCredential, CapabilityID, RedirectURIs and Exports are left for the caller
// to set.
Request requestFrom(const revision::Link& rec, const Credential& link, const Table& env) {
  Request r;
  r.LinkID = rec.LinkID;
  r.Generation = rec.Generation;
  r.Kind = rec.Kind;
  r.Role = rec.Role;
  r.Endpoint = rec.Endpoint;
  r.Alias = rec.Alias;
  r.Peer = rec.Peer;
  r.Params = rec.Params;
  r.Credential = link;
  r.Admin = adminFromRef(rec.AdminRef, env);
  return r;
}

// Every password in play goes to the redactor, empty ones included; the previous credential's only
// when there is one.
Redactor redactorFor(const Request& req) {
  std::vector<std::string> secrets = {req.Credential.Password, req.Admin.Password};
  if (req.PreviousCredential) secrets.push_back(req.PreviousCredential->Password);
  return Redactor(secrets);
}

}  // namespace detail

// The name is checked before it enters the toolbox, so a name such as --privileged fails here and
// never reaches docker; an empty name skips the check.
Result<toolbox::Toolbox> Manager::toolboxOn(const std::string& image, const std::string& network) const {
  if (!network.empty()) TAVRIN_TRY(dockercli::CheckName("network name", network));
  toolbox::Toolbox tb;
  tb.Image = image;
  tb.Net = std::string(toolbox::kNetCompose);
  tb.Network = network;
  tb.Runner = ToolboxRunner;
  return tb;
}

// None, not an error, for transports other than network or kinds with no client image; the caller
// then relies on an edge port.
Result<std::optional<toolbox::Toolbox>> Manager::networkToolbox(const revision::Link& rec) const {
  if (rec.Transport != kTransportNetwork) return std::nullopt;
  const std::string image = imageFor(rec.Kind);
  if (image.empty()) return std::nullopt;
  return toolboxOn(image, rec.Network);
}

// Starts from the own record; whenever the pair holds a provider record, its endpoint, alias and
// params replace the own ones. A provider may get a toolbox, and an external provider also gets an
// unsealed admin and a resolved host. Either role gets an API client from the other side's edge
// port. The request fails when neither channel results.
Result<Request> Manager::request(const Context& ctx, const detail::pair& p, std::string_view role,
                                 const Credential& link, const Table& env, const revision::Link& own,
                                 Table exports) const {
  Request r = detail::requestFrom(own, link, env);
  r.PreviousCredential = detail::previousFrom(own, env);
  r.CapabilityID = own.CapabilityID;
  r.RedirectURIs = own.RedirectURIs;
  r.Role = std::string(role);
  // A consumer's handler sees the provider's endpoint, alias and parameters.
  if (p.provider) {
    r.Endpoint = p.provider->Endpoint;
    r.Alias = p.provider->Alias;
    r.Params = p.provider->Params;
  }
  r.Exports = std::move(exports);

  if (role == kRoleProvider) {
    TAVRIN_ASSIGN(r.Toolbox, networkToolbox(own));
  }
  // For an external transport networkToolbox gave none, so the toolbox is built here on the peer's
  // network. The unseal runs before any probe, so a missing or unopenable credential costs no
  // container runs. Each step that fails ends the request.
  if (role == kRoleProvider && own.Transport == kTransportExternal) {
    const std::string image = imageFor(own.Kind);
    if (image.empty()) return Fail(fmt::format("link {}: no client image for kind {}", own.LinkID, Quote(own.Kind)));
    TAVRIN_ASSIGN(r.Toolbox, toolboxOn(image, own.Peer.Network));
    TAVRIN_ASSIGN(r.Admin, externalAdmin(own));
    TAVRIN_ASSIGN(r.ConnectHost, externalHost(ctx, *r.Toolbox, own));
  }

  // The other side's peer record describes this side's installation, so its
  // edge port reaches the service that this side's handler configures.
  const revision::Link* other = nullptr;
  if (role == kRoleProvider && p.consumer) other = &*p.consumer;
  if (role != kRoleProvider && p.provider) other = &*p.provider;
  if (other == nullptr) other = &own;
  if (other->Peer.EdgePort > 0) r.API = APIClient::ForEdgePort(other->Peer.EdgePort);

  // A provider with both a toolbox and an edge port keeps both channels.
  if (!r.Toolbox && !r.API) {
    return Fail(fmt::format("link {}: no admin channel for kind {} (no client image, no edge port)", own.LinkID,
                            Quote(own.Kind)));
  }
  return r;
}

// The role stays the record's own, no previous credential is set, and exports come from the
// record. A record with no handler returns at once, with no channel and no error.
Result<Request> Manager::remoteRequest(const revision::Link& rec, const Credential& link, const Table& env) const {
  Request r = detail::requestFrom(rec, link, env);
  r.CapabilityID = rec.CapabilityID;
  r.RedirectURIs = rec.RedirectURIs;
  r.Exports = rec.Exports;
  if (rec.Handler.empty()) return r;

  // Only the record's own edge port counts here, and an external record gets no toolbox, because
  // networkToolbox serves the network transport only.
  if (rec.Peer.EdgePort > 0) r.API = APIClient::ForEdgePort(rec.Peer.EdgePort);
  TAVRIN_ASSIGN(r.Toolbox, networkToolbox(rec));
  if (!r.Toolbox && !r.API) {
    return Fail(fmt::format("link {}: no admin channel for kind {}", rec.LinkID, Quote(rec.Kind)));
  }
  return r;
}

// Three distinct failures: no sealed value, no Unseal function, and an unseal error wrapped with
// the link id. The opened table's username and password become the admin.
Result<Credential> Manager::externalAdmin(const revision::Link& rec) const {
  if (rec.AdminSealed.empty()) {
    return Fail(
        fmt::format("link {}: external provider carries no admin credential (the platform may not hold this agent's "
                    "encryption key yet)",
                    rec.LinkID));
  }
  if (!Unseal) return Fail(fmt::format("link {}: agent cannot unseal credentials", rec.LinkID));
  auto opened = Unseal(rec.AdminSealed);
  if (!opened) return FailWrap(opened.error(), fmt::format("link {}: unseal external admin credential", rec.LinkID));
  return detail::unsealedCredential(*opened);
}

Result<std::string> Manager::externalHost(const Context& ctx, const toolbox::Toolbox& toolbox,
                                          const revision::Link& rec) const {
  // Bound by a limit of its own and by the sweep, so that an unreachable
  // service can neither hang the poll nor hold up shutdown.
  auto [bounded, cancel] =
      WithTimeout(ctx, ResolveTimeout > Duration::zero() ? ResolveTimeout : kDefaultResolveTimeout);
  const std::string network = rec.Peer.Network;
  hostaddr::GatewayLookup lookup = [this, network](const Context& c) { return Docker.GatewayOf(c, network); };
  auto addr =
      hostaddr::Resolve(bounded, rec.Kind, static_cast<int>(rec.Endpoint.Port), rec.Endpoint.Host, toolbox, lookup);
  // Read before cancel, because cancel sets a cancellation error even when the resolution simply
  // failed, and that would hide the resolver's own message.
  std::optional<Error> ended = bounded.Err();
  cancel();
  if (addr) return addr;
  // Probes cut short say little; the time limit or the shutdown says why.
  if (ended) return FailWrap(*ended, fmt::format("link {}: resolve the outside service's address", rec.LinkID));
  // An ordinary failure keeps the resolver's text, such as the list of hosts tried, behind the
  // link id.
  return FailWrap(addr.error(), "link " + rec.LinkID);
}

}  // namespace tavrin::link
