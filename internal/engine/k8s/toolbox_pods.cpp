// Outside infrastructure on a cluster. The Installation binds the entries
// that take the place of a bundled service; every entry gives the
// installation's environment its connection values; and the installation's
// own owner on each database or object store is made on APPLY, and disabled
// or dropped on REMOVE, by the link package's client commands, each run in a
// one-shot toolbox pod in the installation's namespace.
//
// A toolbox pod takes its environment and standard input from a Secret of its
// own name, never from the pod body, mounts no service-account token, and
// goes with its Secret however the attempt ends.
#include "internal/engine/k8s/toolbox_pods.h"

#include <fmt/format.h>

#include <atomic>

#include "internal/base/crypto.h"
#include "internal/base/redact.h"
#include "internal/base/strings.h"
#include "internal/engine/k8s/options.h"
#include "internal/engine/k8s/parts.h"
#include "internal/engine/k8s/pods.h"
#include "internal/k8sapi/records.h"
#include "internal/link/manager.h"
#include "internal/link/provision_commands.h"
#include "internal/sealedbox/sealedbox.h"

namespace tavrin::k8s {

namespace {

using json = nlohmann::json;

// The Secret key that holds the command's standard input; the pod's volume projects only this key
// as a file, so the environment values kept in the same Secret never appear in the mounted
// directory.
constexpr std::string_view kStdinKey = "stdin";
// Each command variable K is stored in the Secret as "env-K", for example DB_PASSWORD as
// "env-DB_PASSWORD", so a variable named like the stdin key cannot overwrite it.
constexpr std::string_view kEnvKeyPrefix = "env-";
constexpr std::string_view kStdinVolume = "stdin";

// Both the pod and its Secret carry this label, which is what a label selector uses to find any
// toolbox objects left in a namespace.
json roleLabels() { return {{std::string(kToolboxRoleLabel), std::string(kToolboxRole)}}; }

// Tells two attempts of one command apart even when the clock has not moved
// between them.
std::atomic<uint64_t> attemptSeq{0};

}  // namespace

// ---- Where the cluster reaches an entry ----

std::string externalHost(const revision::ExternalInfra& entry) {
  // A peer with a namespace is reached by its in-cluster Service DNS name; Service "pg" in
  // namespace "data" gives "pg.data.svc.cluster.local". Otherwise the registered Host is used as
  // it stands, which may be empty.
  if (entry.Peer && !entry.Peer->Namespace.empty()) {
    return entry.Peer->Service + "." + entry.Peer->Namespace + ".svc.cluster.local";
  }
  return entry.Host;
}

// Only entries that replace a bundled service are bound, and the peer fields are added only when
// the peer has a namespace.
std::vector<json> externalBindings(const revision::Revision& rev) {
  std::vector<json> out;
  for (const revision::ExternalInfra& e : rev.ExternalInfra) {
    if (!e.ReplacesBundledService()) continue;
    json b = {{"key", e.Key}, {"host", externalHost(e)}, {"port", e.Port}};
    if (e.Peer && !e.Peer->Namespace.empty()) {
      b["peerNamespace"] = e.Peer->Namespace;
      b["peerService"] = e.Peer->Service;
    }
    out.push_back(std::move(b));
  }
  return out;
}

Result<std::pair<revision::ExternalInfra, std::string>> clusterEntry(const revision::ExternalInfra& entry) {
  const std::string host = externalHost(entry);
  if (host.empty() && entry.BaseURL.empty()) {
    return Fail(
        fmt::format("no address registered for {}; on Kubernetes it must be one the cluster can reach", entry.Kind));
  }
  revision::ExternalInfra e = entry;
  if (e.Peer && !e.Peer->Namespace.empty()) {
    e.Host = host;
    if (e.IsObjectStore()) e.BaseURL = fmt::format("http://{}:{}", host, e.Port);
  }
  return std::pair{std::move(e), host};
}

// Databases always get an owner; object stores get one only when an owner username key is named.
// Any other entry receives connection values, and no command is run for it.
bool ownedEntry(const revision::ExternalInfra& entry) {
  return entry.IsDatabase() || (entry.IsObjectStore() && !entry.OwnerUsernameKey.empty());
}

// ---- The toolbox pod ----

std::string toolboxPodName(std::string_view ns, const toolbox::Command& cmd, size_t position, std::string_view stamp) {
  // The name hashes the namespace, argv, position and stamp, and keeps the prefix plus the first
  // 10 hex digits. This gives a fixed-length name that differs between attempts because the stamp
  // differs.
  const std::string digest = crypto::Sha256Hex(fmt::format("{}{}{}{}", ns, Join(cmd.Argv, " "), position, stamp));
  return std::string(kToolboxPodPrefix) + digest.substr(0, 10);
}

json toolboxSecret(std::string_view ns, std::string_view name, const toolbox::Command& cmd) {
  // The stdin key is always written, even when the command has no input, because the pod's volume
  // asks for that key.
  json data = {{std::string(kStdinKey), cmd.Stdin}};
  for (const auto& [k, v] : cmd.Env) data[std::string(kEnvKeyPrefix) + k] = v;
  return {{"apiVersion", "v1"},
          {"kind", "Secret"},
          {"metadata", {{"name", name}, {"namespace", ns}, {"labels", roleLabels()}}},
          {"stringData", std::move(data)}};
}

json toolboxPod(std::string_view ns, std::string_view name, std::string_view image, const toolbox::Command& cmd) {
  // Written also without any variable, as null.
  json env = nullptr;
  // Every variable is a secretKeyRef into this pod's own Secret under its prefixed key, so no
  // value is written into the pod body.
  for (const auto& [k, v] : cmd.Env) env.push_back(secretEnv(k, name, std::string(kEnvKeyPrefix) + k));
  // stdinCommand is given the path of the mounted stdin file along with the command's argv.
  json container = {
      {"name", std::string(kToolboxContainer)},
      {"image", image},
      {"command", stdinCommand(fmt::format("{}/{}", kToolboxStdinDir, kStdinKey), cmd.Argv)},
      {"env", std::move(env)},
      {"volumeMounts",
       json::array(
           {{{"name", std::string(kStdinVolume)}, {"mountPath", std::string(kToolboxStdinDir)}, {"readOnly", true}}})},
  };
  // restartPolicy Never lets a failed command end the pod instead of rerunning it. The
  // service-account token is not mounted, and service links are off, so no Service variables are
  // added to the environment.
  return {{"apiVersion", "v1"},
          {"kind", "Pod"},
          {"metadata", {{"name", name}, {"namespace", ns}, {"labels", roleLabels()}}},
          {"spec",
           {{"restartPolicy", "Never"},
            {"automountServiceAccountToken", false},
            {"enableServiceLinks", false},
            {"containers", json::array({std::move(container)})},
            {"volumes", json::array({{{"name", std::string(kStdinVolume)},
                                      {"secret",
                                       {{"secretName", name},
                                        {"items", json::array({{{"key", std::string(kStdinKey)},
                                                                {"path", std::string(kStdinKey)}}})}}}}})}}}};
}

// ---- Provisioning ----

Result<std::pair<std::string, std::string>> detail::ToolboxPods::unsealAdmin(
    const revision::ExternalInfra& entry) const {
  // Both checks come before unsealing, so a missing sealed credential or a missing agent key gets
  // its own message instead of a decryption error.
  if (entry.AdminSealed.empty()) return Fail("no admin credential sealed for this provider");
  if (opts_.EncKey.empty()) return Fail("agent has no encryption key");
  auto admin = sealedbox::Unseal(entry.AdminSealed, opts_.EncKey);
  if (!admin) return FailWrap(admin.error(), "unseal admin credential");
  return std::pair{(*admin)["username"], (*admin)["password"]};
}

// Turns one entry into environment values. It resolves the cluster address, and for owned entries
// it unseals the admin credential, builds the provisioning commands, and runs them when run is
// true before returning the owner's connection values.
Result<EnvTable> detail::ToolboxPods::provisionOne(const Context& ctx, const std::string& ns, const EnvTable& env,
                                                   bool run, const revision::ExternalInfra& entry) const {
  TAVRIN_ASSIGN(auto reached, clusterEntry(entry));
  const auto& [e, host] = reached;
  // A peer gets connection values without credentials. Any other unowned entry gets the admin
  // credential when one is sealed, and empty strings otherwise.
  if (!ownedEntry(e)) {
    if (e.Peer) return link::ConnectionEnv(host, "", "", e);
    std::pair<std::string, std::string> admin;
    if (!e.AdminSealed.empty()) {
      TAVRIN_ASSIGN(admin, unsealAdmin(e));
    }
    return link::ConnectionEnv(host, admin.first, admin.second, e);
  }
  TAVRIN_ASSIGN(const auto admin, unsealAdmin(e));
  auto value = [&](const std::string& key) {
    auto it = env.find(key);
    return it == env.end() ? std::string() : it->second;
  };
  const std::string ownerUser = value(e.OwnerUsernameKey);
  const std::string ownerPassword = value(e.OwnerPasswordKey);
  // A key that is absent from env reads as empty, so a missing username or password fails here
  // before any command is built.
  if (ownerUser.empty() || ownerPassword.empty()) return Fail("no owner credential sealed for this installation");
  TAVRIN_ASSIGN(std::vector<toolbox::Command> cmds,
                link::ProvisionCommands(host, admin.first, admin.second, e, ownerUser, ownerPassword));
  // With run false, the commands are still built, which checks the entry, but nothing touches the
  // cluster.
  if (run) {
    if (auto st = runToolbox(ctx, ns, link::DefaultToolboxImage(e.Kind), cmds); !st) {
      // A tool may echo what it was given: its output loses both passwords.
      return Fail(ScrubError(st.error(), Redactor({admin.second, ownerPassword})));
    }
  }
  return link::ConnectionEnv(host, ownerUser, ownerPassword, e);
}

// Entries are resolved in order, and a later entry overwrites any key that an earlier one set. The
// first failure stops the loop and is prefixed with the entry's key, as in "external main: create
// owner role: failed: ...".
Result<EnvTable> detail::ToolboxPods::resolveExternal(const Context& ctx, const revision::Revision& rev,
                                                      const std::string& ns, const EnvTable& env, bool run) const {
  EnvTable out;
  for (const revision::ExternalInfra& entry : rev.ExternalInfra) {
    auto values = provisionOne(ctx, ns, env, run, entry);
    if (!values) return FailWrap(values.error(), fmt::format("external {}", entry.Key));
    for (auto& [k, v] : *values) out[k] = std::move(v);
  }
  return out;
}

// Never reports failure to the caller. An error from Env or from deprovisioning is only logged as
// a warning, and the whole release is bounded by kReleaseTimeout.
void detail::Installations::releaseExternal(const Context& ctx, const revision::Revision& rev,
                                            const engine::Secrets& secrets, const std::string& ns) {
  if (rev.ExternalInfra.empty()) return;
  auto [bounded, cancel] = WithTimeout(ctx, kReleaseTimeout);
  Status st = [&]() -> Status {
    TAVRIN_ASSIGN(EnvTable env, Env(rev, secrets));
    return toolbox_.deprovisionExternal(bounded, rev, ns, env);
  }();
  cancel();
  if (!st) {
    opts_.Log.WarnCtx(ctx, "could not release the external stores",
                      {{"installation", rev.InstallationID}, {"error", st.error()}});
  }
}

// Unlike resolveExternal, this keeps going past a failed entry and joins the failures as "key:
// error" with "; ", for example "release external stores: ghost: no owner credential recorded".
Status detail::ToolboxPods::deprovisionExternal(const Context& ctx, const revision::Revision& rev,
                                                const std::string& ns, const EnvTable& env) const {
  std::vector<std::string> failures;
  for (const revision::ExternalInfra& entry : rev.ExternalInfra) {
    if (!ownedEntry(entry)) continue;
    Status st = [&]() -> Status {
      TAVRIN_ASSIGN(auto reached, clusterEntry(entry));
      const auto& [e, host] = reached;
      TAVRIN_ASSIGN(const auto admin, unsealAdmin(e));
      auto value = [&](const std::string& key) {
        auto it = env.find(key);
        return it == env.end() ? std::string() : it->second;
      };
      const std::string ownerUser = value(e.OwnerUsernameKey);
      // The username is required, but the password may be empty here, unlike in provisioning.
      if (ownerUser.empty()) return Fail("no owner credential recorded");
      const std::string ownerPassword = value(e.OwnerPasswordKey);
      auto cmds =
          link::DeprovisionCommands(host, admin.first, admin.second, e, ownerUser, ownerPassword, rev.RemoveData);
      if (auto ran = runToolbox(ctx, ns, link::DefaultToolboxImage(e.Kind), cmds); !ran) {
        return Fail(ScrubError(ran.error(), Redactor({admin.second, ownerPassword})));
      }
      return {};
    }();
    if (!st) failures.push_back(entry.Key + ": " + st.error().Text());
  }
  if (failures.empty()) return {};
  return Fail(fmt::format("release external stores: {}", Join(failures, "; ")));
}

// ---- Running commands in toolbox pods ----

Status detail::ToolboxPods::runToolbox(const Context& ctx, const std::string& ns, const std::string& image,
                                       const std::vector<toolbox::Command>& cmds) const {
  // Checked before any pod is made, so an empty image fails without touching the cluster.
  if (image.empty()) return Fail("no client image");
  for (size_t i = 0; i < cmds.size(); ++i) {
    // Commands run one at a time in order, and the first command to fail stops the rest; its error
    // is prefixed with the command's Desc, such as "create owner role".
    if (auto st = retryToolboxPod(ctx, ns, image, i, cmds[i]); !st) return FailWrap(st.error(), cmds[i].Desc);
  }
  return {};
}

Status detail::ToolboxPods::retryToolboxPod(const Context& ctx, const std::string& ns, const std::string& image,
                                            size_t position, const toolbox::Command& cmd) const {
  std::optional<Error> last;
  // Each attempt makes a new pod under a new name. With a 20ms poll interval the waits between
  // attempts are 20ms, 40ms, 60ms and so on.
  for (int attempt = 1; attempt <= kToolboxAttempts; ++attempt) {
    auto st = runToolboxPod(ctx, ns, image, position, cmd);
    if (st) return {};
    last = st.error();
    // When the context is done, the attempt's own error is returned at once instead of waiting for
    // another try.
    if (ctx.Done()) return Fail(*last);
    // Each failure waits a little longer for what it needs to come up.
    if (!pause(ctx, attempt * pollInterval())) {
      // If the pause is cut short and the context has an error, that error is returned, for
      // example a cancellation; otherwise the loop tries again.
      if (auto err = ctx.Err()) return Fail(*err);
    }
  }
  return Fail(*last);
}

Status detail::ToolboxPods::runToolboxPod(const Context& ctx, const std::string& ns, const std::string& image,
                                          size_t position, const toolbox::Command& cmd) const {
  TAVRIN_ASSIGN(const k8sapi::Client* client, api("toolbox pod"));
  // Joins the engine clock's time with a process-wide counter.
  const std::string stamp = fmt::format("{}#{}", FormatRFC3339Nano(now()()), attemptSeq.fetch_add(1));
  const std::string name = toolboxPodName(ns, cmd, position, stamp);
  // The attempt's objects go whatever way it ends: a cancelled apply still
  // removes them.
  podCleanup cleanup(client, ns, name, Duration::zero());
  // The Secret is written before the pod, so the keys the pod refers to already exist when it is
  // created.
  TAVRIN_TRY(client->Apply(ctx, k8sapi::EnvSecretPath(ns), name, toolboxSecret(ns, name, cmd)));
  cleanup.armSecret();
  // Armed before the write: a write that timed out may still have made it.
  cleanup.armPod();
  TAVRIN_TRY(client->Apply(ctx, podsPath(ns), name, toolboxPod(ns, name, image, cmd)));
  return awaitToolbox(ctx, ns, name);
}

// Outcomes: a container that cannot start fails with "cannot start: " and the reason; no end
// within kToolboxTimeout fails with the last phase seen; a Succeeded phase is success; anything
// else fails with the container's trimmed log.
Status detail::ToolboxPods::awaitToolbox(const Context& ctx, const std::string& ns, const std::string& pod) const {
  TAVRIN_ASSIGN(const k8sapi::Client* client, api("toolbox pod"));
  TAVRIN_ASSIGN(podEnd end, waitPodEnd(ctx, ns, pod, kToolboxTimeout, true));
  if (!end.stuck.empty()) return Fail("cannot start: " + end.stuck);
  if (!end.pod) {
    return Fail(
        fmt::format("did not finish within {} (phase {})", FormatDuration(kToolboxTimeout), Quote(end.lastPhase)));
  }
  if (end.pod->Status.Phase == "Succeeded") return {};
  // If the logs cannot be read they count as empty, so a quiet failure reads just "failed: ".
  auto log = client->Logs(ctx, ns, pod, kToolboxContainer);
  return Fail("failed: " + TrimSpaceCopy(log ? *log : std::string()));
}

}  // namespace tavrin::k8s
