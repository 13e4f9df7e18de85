/*
 * Prepares the outside infrastructure entries of a compose installation and releases them
 * afterwards, running the client commands from provision_commands in tool containers obtained from
 * the manager. Provisioning joins an entry's lending peer to its share network first, then picks
 * one path: a bucket user for a lent object store, an owner for a database, or only the connection
 * environment for other entries. Removal follows the same split, and ReleasePeers undoes the
 * network joins once the project is down. The only shared state is the borrowed manager m_, read
 * for Docker, logging, client images, tool containers and unsealing.
 */
#include "internal/link/provision.h"

#include <fmt/format.h>

#include <algorithm>

#include "internal/base/redact.h"
#include "internal/base/strings.h"
#include "internal/hostaddr/hostaddr.h"
#include "internal/link/docker.h"
#include "internal/link/provision_commands.h"

namespace tavrin::link {

namespace {

// An empty key and a key absent from the environment both give an empty string, so callers only
// need to test for emptiness.
std::string valueOf(const Table& env, const std::string& key) {
  if (key.empty()) return {};
  auto it = env.find(key);
  return it == env.end() ? std::string() : it->second;
}

// Compose's default network name for a project; project "shop" gives "shop_default".
std::string defaultNetwork(const std::string& project) { return project + "_default"; }

// A lent object store whose bucket user this installation owns.
bool lentObjectStore(const revision::ExternalInfra& e) {
  // Peer must be set for this to hold, which is what lets the bucket-user paths dereference e.Peer
  // without testing it again.
  return e.Peer && e.IsObjectStore() && !e.OwnerUsernameKey.empty();
}

// What the tool containers of one entry need: the client image and the two
// credentials.
struct toolAccess {
  std::string image;
  // Unsealed from the entry's AdminSealed; runAll scrubs its password from error text.
  Credential admin;
  // Read from the installation's environment under the entry's OwnerUsernameKey and
  // OwnerPasswordKey.
  Credential owner;
};

}  // namespace

Result<Table> Provisioner::ProvisionExternal(const Context& ctx, const std::string& project,
                                             const std::vector<revision::ExternalInfra>& infra,
                                             const Table& env) const {
  Table additions;
  for (const revision::ExternalInfra& e : infra) {
    auto got = provisionOne(ctx, project, e, env);
    if (!got) return FailWrap(got.error(), "external " + e.Key);
    // got is a local result, so its values can be moved. A name produced by two entries keeps the
    // value from the later one.
    for (auto& [name, value] : *got) additions[name] = std::move(value);
  }
  return additions;
}

void Provisioner::DeprovisionExternal(const Context& ctx, const std::string& project,
                                      const std::vector<revision::ExternalInfra>& infra, const Table& env,
                                      bool drop) const {
  // Only lent object stores and databases have anything to disable. The lent-store test comes
  // first, so such an entry never reaches deprovisionOne.
  for (const revision::ExternalInfra& e : infra) {
    if (lentObjectStore(e)) {
      if (auto st = removeBucketUser(ctx, e, env, drop); !st) {
        m_.Log.WarnCtx(ctx, "could not disable the file store user", {{"service", e.Key}, {"error", st.error()}});
      }
    } else if (e.IsDatabase()) {
      if (auto st = deprovisionOne(ctx, project, e, env, drop); !st) {
        m_.Log.WarnCtx(ctx, "could not disable the external credential",
                       {{"service", e.Key}, {"kind", e.Kind}, {"error", st.error()}});
      }
    }
  }
}

// Detaches each peer container, then removes each distinct share network once.
void Provisioner::ReleasePeers(const Context& ctx, const std::vector<revision::ExternalInfra>& infra) const {
  std::vector<std::string> networks;
  for (const revision::ExternalInfra& e : infra) {
    if (!e.Peer) continue;
    if (auto st = m_.Docker.Detach(ctx, e.Peer->Network, e.Peer->Container()); !st) {
      m_.Log.WarnCtx(ctx, "could not detach a lending service", {{"service", e.Peer->Service}, {"error", st.error()}});
    }
    // Several peers can share one network; the linear search keeps each network name once so it is
    // removed a single time.
    if (std::find(networks.begin(), networks.end(), e.Peer->Network) == networks.end()) {
      networks.push_back(e.Peer->Network);
    }
  }
  // Networks are removed only after every detach, because Docker refuses to remove a network that
  // still has containers attached.
  for (const std::string& n : networks) {
    if (auto st = m_.Docker.RemoveNetwork(ctx, n); !st) {
      m_.Log.WarnCtx(ctx, "could not remove a share network", {{"network", n}, {"error", st.error()}});
    }
  }
}

Result<Table> Provisioner::provisionOne(const Context& ctx, const std::string& project,
                                        const revision::ExternalInfra& e, const Table& env) const {
  // A peer's share network replaces the project network, so tool containers and gateway lookups
  // reach the lending service.
  std::string network = defaultNetwork(project);
  if (e.Peer) {
    TAVRIN_TRY(joinPeer(ctx, *e.Peer));
    network = e.Peer->Network;
  }
  if (lentObjectStore(e)) return provisionBucketUser(ctx, e, env);
  // A lent service that is neither a store with an owner key nor a database gets only its host and
  // settings, with no credentials.
  if (e.Peer && !e.IsDatabase()) return ConnectionEnv(e.Host, "", "", e);
  if (e.IsDatabase()) return provisionOwner(ctx, e, network, env);

  // With no host and no base URL, nothing could be resolved, since only the database path can
  // derive a host.
  if (e.Host.empty() && e.BaseURL.empty()) {
    return Fail(fmt::format("no address registered for {}, and only a database can be probed for one", e.Kind));
  }
  Credential registered;
  // Both conditions are optional here. Without them the username and password stay empty, and
  // ConnectionEnv skips empty values, so those variables are simply left out.
  if (!e.AdminSealed.empty() && m_.Unseal) {
    auto t = m_.Unseal(e.AdminSealed);
    if (!t) return FailWrap(t.error(), "unseal registered credential");
    registered = detail::unsealedCredential(*t);
  }
  return ConnectionEnv(e.Host, registered.Username, registered.Password, e);
}

Status Provisioner::joinPeer(const Context& ctx, const revision::Peer& peer) const {
  // The lambda groups the two steps so a failure of either is wrapped once with "reach <service>".
  // The network must exist before the container is attached to it.
  auto joined = [&]() -> Status {
    TAVRIN_TRY(m_.Docker.EnsureNetwork(ctx, peer.Network));
    return m_.Docker.Attach(ctx, peer.Network, peer.Container(), peer.Service);
  }();
  if (!joined) return FailWrap(joined.error(), "reach " + peer.Service);
  return {};
}

namespace {

// A tool container on a lending or project network, which it cannot do
// without: an empty name is refused as well.
Result<toolbox::Toolbox> toolboxOf(const Manager& m, const std::string& image, const std::string& network) {
  // The name is checked before any container is made.
  TAVRIN_TRY(dockercli::CheckName("network name", network));
  return m.toolboxOn(image, network);
}

// Runs the commands in order; a failure's text loses the two passwords,
// should a tool have echoed one.
Status runAll(const Context& ctx, const toolbox::Toolbox& tb, const std::vector<toolbox::Command>& cmds,
              const toolAccess& access) {
  auto st = tb.RunAll(ctx, cmds);
  if (st) return {};
  // Both passwords are redacted, so neither credential can surface through a tool's echoed output.
  return Fail(ScrubError(st.error(), Redactor({access.admin.Password, access.owner.Password})));
}

// The administrator credential sealed for the entry; the caller has made
// sure there is one and an unsealer.
Result<Credential> unsealAdmin(const Manager& m, const revision::ExternalInfra& e) {
  auto t = m.Unseal(e.AdminSealed);
  if (!t) return FailWrap(t.error(), "unseal admin credential");
  return detail::unsealedCredential(*t);
}

// The credentials of a lent object store.
Result<toolAccess> storageCredentials(const Manager& m, const revision::ExternalInfra& e, const Table& env) {
  toolAccess a;
  a.image = m.imageFor(e.Kind);
  if (a.image.empty()) return Fail(fmt::format("no client image for kind {}", Quote(e.Kind)));
  if (e.AdminSealed.empty() || !m.Unseal) return Fail("no admin credential for the lent file store");
  TAVRIN_ASSIGN(a.admin, unsealAdmin(m, e));
  // Only the username is required here; an empty password is still passed to the commands.
  a.owner = {valueOf(env, e.OwnerUsernameKey), valueOf(env, e.OwnerPasswordKey)};
  if (a.owner.Username.empty()) return Fail("no owner credential sealed for this installation");
  return a;
}

}  // namespace

Result<Table> Provisioner::provisionBucketUser(const Context& ctx, const revision::ExternalInfra& e,
                                               const Table& env) const {
  // Callers reach this only when lentObjectStore holds, so e.Peer is set.
  TAVRIN_ASSIGN(toolAccess a, storageCredentials(m_, e, env));
  // Bucket and owner names are checked before any container starts, so a name mc would misread
  // stops the work early.
  TAVRIN_TRY(detail::checkObjectStoreNames(e, a.owner.Username));
  TAVRIN_ASSIGN(const toolbox::Toolbox tb, toolboxOf(m_, a.image, e.Peer->Network));
  const auto cmds =
      detail::bucketUserCommands(a.admin.Username, a.admin.Password, a.owner.Username, a.owner.Password, e);
  TAVRIN_TRY(runAll(ctx, tb, cmds, a));
  return ConnectionEnv(e.Host, a.owner.Username, a.owner.Password, e);
}

// Each check that needs no container runs first (image, sealed credential, unsealer, owner pair),
// so a missing piece fails before anything starts.
Result<Table> Provisioner::provisionOwner(const Context& ctx, const revision::ExternalInfra& e,
                                          const std::string& network, const Table& env) const {
  toolAccess a;
  a.image = m_.imageFor(e.Kind);
  if (a.image.empty()) return Fail(fmt::format("no client image for kind {}", Quote(e.Kind)));
  if (e.AdminSealed.empty()) {
    return Fail(
        "no admin credential sealed for this provider (the platform may not hold this agent's encryption key "
        "yet)");
  }
  if (!m_.Unseal) return Fail("agent cannot unseal credentials");
  TAVRIN_ASSIGN(a.admin, unsealAdmin(m_, e));
  a.owner = {valueOf(env, e.OwnerUsernameKey), valueOf(env, e.OwnerPasswordKey)};
  if (a.owner.Username.empty() || a.owner.Password.empty()) {
    return Fail("no owner credential sealed for this installation");
  }

  TAVRIN_ASSIGN(const toolbox::Toolbox tb, toolboxOf(m_, a.image, network));
  std::string host = e.Host;
  // With no registered host, hostaddr::Resolve gets the tool container and a lookup of this
  // network's gateway. The network is captured by value, so the lookup owns its copy. The resolved
  // host is used both in the commands and in the returned environment.
  if (host.empty()) {
    hostaddr::GatewayLookup lookup = [this, network](const Context& c) { return m_.Docker.GatewayOf(c, network); };
    TAVRIN_ASSIGN(host, hostaddr::Resolve(ctx, e.Kind, static_cast<int>(e.Port), "", tb, lookup));
  }
  TAVRIN_ASSIGN(auto cmds,
                ProvisionCommands(host, a.admin.Username, a.admin.Password, e, a.owner.Username, a.owner.Password));
  TAVRIN_TRY(runAll(ctx, tb, cmds, a));
  return ConnectionEnv(host, a.owner.Username, a.owner.Password, e);
}

Status Provisioner::deprovisionOne(const Context& ctx, const std::string& project, const revision::ExternalInfra& e,
                                   const Table& env, bool drop) const {
  toolAccess a;
  // A missing owner is tested first, so an installation that never recorded one fails before any
  // image lookup or unsealing.
  a.owner = {valueOf(env, e.OwnerUsernameKey), valueOf(env, e.OwnerPasswordKey)};
  if (a.owner.Username.empty()) return Fail("no owner credential recorded");
  a.image = m_.imageFor(e.Kind);
  if (a.image.empty()) return Fail(fmt::format("no client image for kind {}", Quote(e.Kind)));
  if (e.AdminSealed.empty() || !m_.Unseal) return Fail("no admin credential to disable it with");
  TAVRIN_ASSIGN(a.admin, unsealAdmin(m_, e));

  // Mirrors provisionOne: the peer's share network if there is one, otherwise the project network.
  const std::string network = e.Peer ? e.Peer->Network : defaultNetwork(project);
  TAVRIN_ASSIGN(const toolbox::Toolbox tb, toolboxOf(m_, a.image, network));
  std::string host = e.Host;
  if (host.empty()) {
    // Asked of the project's own network, which stands until the removal
    // takes the project down.
    hostaddr::GatewayLookup lookup = [this, project](const Context& c) {
      return m_.Docker.GatewayOf(c, defaultNetwork(project));
    };
    TAVRIN_ASSIGN(host, hostaddr::Resolve(ctx, e.Kind, static_cast<int>(e.Port), "", tb, lookup));
  }
  const auto cmds =
      DeprovisionCommands(host, a.admin.Username, a.admin.Password, e, a.owner.Username, a.owner.Password, drop);
  return runAll(ctx, tb, cmds, a);
}

Status Provisioner::removeBucketUser(const Context& ctx, const revision::ExternalInfra& e, const Table& env,
                                     bool drop) const {
  TAVRIN_ASSIGN(toolAccess a, storageCredentials(m_, e, env));
  // An empty entry is passed, so only the owner's name is checked; the buckets are not needed for
  // removal.
  TAVRIN_TRY(detail::checkObjectStoreNames({}, a.owner.Username));
  TAVRIN_ASSIGN(const toolbox::Toolbox tb, toolboxOf(m_, a.image, e.Peer->Network));
  return runAll(ctx, tb,
                detail::bucketUserRemoveCommands(a.admin.Username, a.admin.Password, a.owner.Username, e, drop), a);
}

}  // namespace tavrin::link
