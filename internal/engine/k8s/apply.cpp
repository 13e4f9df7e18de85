// The Installation apply: one revision of an installation carried out on the
// cluster. The engine starts no workload: it publishes the Namespace, the
// environment, TLS and registry Secrets, the Installation resource and the
// Link resources the installation provides, has the installation's owners
// made on outside infrastructure, and waits for the platform's operator to
// report the phase the action asks for.
#include "internal/engine/k8s/apply.h"

#include <fmt/format.h>

#include "internal/backup/backupjson.h"
#include "internal/base/jsonrec.h"
#include "internal/base/strings.h"
#include "internal/engine/k8s/options.h"
#include "internal/engine/k8s/parts.h"
#include "internal/engine/k8s/toolbox_pods.h"
#include "internal/engine/promoted.h"
#include "internal/k8sapi/builders.h"
#include "internal/k8sapi/records.h"

namespace tavrin::k8s {

namespace {

using json = nlohmann::json;

}  // namespace

// ---- The status read back ----

std::string installationStatus::reason() const {
  if (!FailureReason.empty()) return FailureReason;
  for (const installationWorkload& w : Workloads) {
    if (!w.Ready && !w.Message.empty()) return w.Name + ": " + w.Message;
  }
  return "no reason reported";
}

std::vector<transport::ServiceStatus> installationStatus::services() const {
  std::vector<transport::ServiceStatus> out;
  out.reserve(Workloads.size());
  for (const installationWorkload& w : Workloads) out.push_back({w.Name, w.Ready ? "healthy" : "unhealthy"});
  return out;
}

Result<installationStatus> decodeInstallationStatus(std::string_view body, std::string_view name) {
  TAVRIN_ASSIGN(const k8sapi::Installation in, k8sapi::DecodeInstallation(body, name));
  installationStatus st{.Generation = in.Metadata.Generation,
                        .ObservedGeneration = in.Status.ObservedGeneration,
                        .Phase = in.Status.Phase,
                        .FailureReason = in.Status.FailureReason};
  for (const k8sapi::InstallationCondition& c : in.Status.Conditions) {
    st.Conditions.push_back({c.Type, c.Status, c.Message, c.ObservedGeneration});
  }
  for (const k8sapi::InstallationWorkload& w : in.Status.Workloads)
    st.Workloads.push_back({w.Name, w.Ready, w.Message});
  return st;
}

// ---- What the Installation carries ----

std::string actionFor(const revision::Revision& rev) {
  if (rev.Action == revision::kActionRemove) return std::string(revision::kActionRemove);
  if (rev.Action == revision::kActionSuspend) return std::string(revision::kActionSuspend);
  return std::string(revision::kActionApply);
}

bool appliedAsStandby(const revision::Revision& rev) {
  return rev.Standby() && actionFor(rev) == revision::kActionApply;
}

std::map<std::string, json> appValues(const revision::JSONObject& values) {
  std::map<std::string, json> out;
  for (const auto& [key, raw] : values) {
    if (key == kStandbyValue) continue;
    // A verified revision's values are JSON; an unreadable one is carried as
    // null rather than failing the apply on the engine's side.
    auto v = jsonrec::TryParse(raw.Text);
    out.emplace(key, v ? std::move(*v) : json(nullptr));
  }
  return out;
}

std::string registryPrefix(const revision::Revision& rev) {
  auto it = rev.Values.find(std::string(kRegistryValue));
  if (it == rev.Values.end()) return "";
  auto v = jsonrec::TryParse(it->second.Text);
  if (!v || !v->is_string()) return "";
  std::string prefix(TrimSpace(v->get<std::string>()));
  if (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
  return prefix;
}

std::vector<k8sapi::Domain> domainsFor(const revision::Revision& rev) {
  std::vector<k8sapi::Domain> out;
  out.reserve(rev.Domains.size());
  for (const revision::Domain& d : rev.Domains) {
    k8sapi::Domain x{d.Host, d.Role, d.TLS, std::nullopt};
    if (d.Gateway) x.Gateway = k8sapi::GatewayRef{d.Gateway->Name, d.Gateway->Namespace, d.Gateway->SectionName};
    out.push_back(std::move(x));
  }
  return out;
}

revision::Revision withStandby(const revision::Revision& rev, bool standby) {
  revision::Revision copy = rev;
  copy.Action = std::string(revision::kActionApply);
  copy.Values.erase(std::string(kStandbyValue));
  if (standby) copy.Values[std::string(kStandbyValue)] = revision::RawJSON{"\"true\""};
  return copy;
}

// ---- Apply ----

Duration detail::Core::rolloutTimeout() const {
  return opts_.RolloutTimeout > Duration::zero() ? opts_.RolloutTimeout : Duration(kDefaultRolloutTimeout);
}

engine::ApplyResult detail::Installations::apply(const Context& ctx, const revision::Revision& rev,
                                                 const std::function<Status()>& onWritten) {
  auto fail = [](Error e) { return engine::ApplyResult{{}, std::move(e)}; };
  auto client = api("apply");
  if (!client) return fail(client.error());
  // A revision that cannot be applied whole writes nothing.
  if (actionFor(rev) != revision::kActionRemove) {
    if (auto st = checkAppName(rev.App); !st) return fail(st.error());
  }
  const std::string name = InstallationName(rev);
  auto ns = namespaceFor(ctx, rev);
  if (!ns) return fail(ns.error());
  const std::string action = actionFor(rev);
  const bool remove = action == revision::kActionRemove;
  // The standby revision that a promote ran on stays listed after it: applied
  // again, it must not make the promoted installation a standby.
  auto asStandby = appliedAsStandby(rev) ? engine::AppliesAsStandby(opts_.StateDir, rev) : Result<bool>(false);
  if (!asStandby) return fail(asStandby.error());
  const bool standby = *asStandby;
  const engine::Secrets secrets = engine::Secrets::Open(rev, opts_.EncKey);
  if (remove) releaseExternal(ctx, rev, secrets, *ns);

  k8sapi::InstallationParams p;
  p.Name = name;
  p.Namespace = *ns;
  p.App = rev.App;
  p.Version = rev.Version;
  p.Digest = pinnedDigest(rev);
  p.BundlePVC = opts_.BundlePVC;
  p.BundlePath = rev.App + "/" + rev.Version;
  p.Domains = domainsFor(rev);
  std::vector<std::string> candidates;
  // The environment as published, without the outside infrastructure's
  // values; they are made for it below.
  EnvTable env;
  if (!remove) {
    auto staged = stage(ctx, rev);
    if (!staged) return fail(staged.error());
    if (standby) {
      auto tier = dataTier(staged->first);
      if (!tier) return fail(tier.error());
      candidates = std::move(*tier);
      p.Domains.clear();
    }
    if (p.Digest.empty()) p.Digest = bundle::Digest(staged->second.Files);
    auto published = publishEnv(ctx, rev, secrets, *ns);
    if (!published) return fail(published.error());
    env = std::move(*published);
    if (auto st = publishRegistry(ctx, rev, secrets, *ns); !st) return fail(st.error());
  }
  if (secrets.Sealed()) p.SecretName = k8sapi::EnvSecretName(rev.App);
  p.RegistryPrefix = registryPrefix(rev);
  if (rev.HasRegistryAuth()) p.PullSecretName = std::string(k8sapi::kRegistryPullSecretName);
  p.Values = appValues(rev.Values);
  p.Action = action;
  p.RemoveData = rev.RemoveData;
  p.Standby = standby;
  p.ExternalBindings = externalBindings(rev);

  Status written;
  {
    // A hold taken meanwhile would be undone by a keepWorkloads computed
    // before it: the read of the hold file and the write go together.
    std::lock_guard lk(holds_.mutex());
    Result<std::vector<std::string>> held = std::vector<std::string>{};
    if (standby) held = holds_.heldWorkloads(rev);
    if (!held) {
      // Unknown holds would start a database that may be half seeded.
      written = Fail(held.error());
    } else {
      if (standby) p.KeepWorkloads = withoutHeld(candidates, *held);
      auto applied = (*client)->ApplyRead(ctx, k8sapi::kInstallationsPath, name, k8sapi::BuildInstallation(p));
      if (!applied) written = Fail(applied.error());
      // The holds write keepWorkloads with a merge patch, which the server
      // files under an update of its own: an apply that leaves the standby
      // section out does not take it away, and the operator would go on
      // running the installation as a standby. Dropped by name it goes.
      if (applied && !standby && !remove && applied->contains(nlohmann::json::json_pointer("/spec/standby"))) {
        written = (*client)->MergePatch(ctx, k8sapi::kInstallationsPath, name,
                                        nlohmann::json{{"spec", {{"standby", nullptr}}}});
      }
    }
  }
  if (!written) return fail(Wrap(written.error(), fmt::format("apply installation {}", name)));
  if (onWritten) {
    if (Status st = onWritten(); !st) return fail(st.error());
  }
  if (auto st = applyLinks(ctx, rev, name); !st) return fail(st.error());
  if (action == revision::kActionApply && !rev.ExternalInfra.empty()) {
    if (auto values = toolbox_.resolveExternal(ctx, rev, *ns, env, true); !values) return fail(values.error());
  }
  if (auto st = markApplied(rev); !st) return fail(st.error());
  // The operator removes the installation in its own time.
  if (remove) return {};
  if (standby) return awaitPhase(ctx, name, kPhaseStandby);
  return await(ctx, name, action);
}

Result<std::vector<std::string>> detail::Installations::dataTier(const std::string& bundleDir) {
  auto spec = backup::ParseDir(bundleDir);
  if (!spec) {
    if (Is(spec.error(), backup::ErrNoBackupSpec)) return std::vector<std::string>{};
    return FailWrap(spec.error(), "standby: read backup spec");
  }
  std::vector<std::string> out;
  for (const backup::Store& s : spec->Stores) {
    if (!s.Service.empty()) out.push_back(s.Service);
  }
  return out;
}

Result<EnvTable> detail::Installations::publishEnv(const Context& ctx, const revision::Revision& rev,
                                                   const engine::Secrets& secrets, const std::string& ns) {
  TAVRIN_ASSIGN(const k8sapi::Client* client, api("publish environment"));
  if (auto st = client->Apply(ctx, k8sapi::kNamespacesPath, ns, k8sapi::BuildNamespace(ns)); !st) {
    return FailWrap(st.error(), fmt::format("apply namespace {}", ns));
  }
  TAVRIN_ASSIGN(const EnvTable base, Env(rev, secrets));
  // Only the connection values: nothing runs in the cluster in this pass, so
  // the caller's cancellation has nothing to stop.
  TAVRIN_ASSIGN(EnvTable external, toolbox_.resolveExternal(Context::Background(), rev, "", base, false));
  EnvTable all = base;
  for (auto& [k, v] : external) all[k] = std::move(v);
  if (!all.empty()) {
    if (auto st = client->Apply(ctx, k8sapi::EnvSecretPath(ns), k8sapi::EnvSecretName(rev.App),
                                k8sapi::BuildEnvSecret(ns, rev.App, all));
        !st) {
      return FailWrap(st.error(), fmt::format("apply env secret in {}", ns));
    }
  }
  // The certificates depend only on the sealed secrets: they are published
  // whether or not the environment gave an env Secret.
  TAVRIN_TRY(publishCertificates(ctx, secrets, ns));
  return base;
}

Status detail::Installations::publishCertificates(const Context& ctx, const engine::Secrets& secrets,
                                                  const std::string& ns) const {
  if (!secrets.Tried()) return {};
  TAVRIN_ASSIGN(const k8sapi::Client* client, api("publish certificates"));
  TAVRIN_ASSIGN(const auto pairs, secrets.TLSPairs());
  for (const auto& [pair, cert] : pairs) {
    const std::string secret = k8sapi::TLSSecretName(pair);
    if (auto st = client->Apply(ctx, k8sapi::EnvSecretPath(ns), secret,
                                k8sapi::BuildTLSSecret(ns, pair, cert.Cert, cert.Key));
        !st) {
      return FailWrap(st.error(), fmt::format("apply tls secret {} in {}", secret, ns));
    }
  }
  return {};
}

Status detail::Installations::publishRegistry(const Context& ctx, const revision::Revision& rev,
                                              const engine::Secrets& secrets, const std::string& ns) const {
  if (!rev.HasRegistryAuth()) return {};
  TAVRIN_ASSIGN(const k8sapi::Client* client, api("publish registry credential"));
  TAVRIN_ASSIGN(const std::string password, secrets.RegistryPassword());
  const std::string& registry = rev.RegistryAuth->Registry;
  if (password.empty()) {
    return Fail(fmt::format("registry {} needs a pull credential, but sealed secrets carry no {}", registry,
                            engine::kRegistryPasswordSecret));
  }
  auto body = k8sapi::BuildRegistryPullSecret(ns, registry, rev.RegistryAuth->Username, password);
  if (!body) return FailWrap(body.error(), "build pull secret");
  if (auto st = client->Apply(ctx, k8sapi::EnvSecretPath(ns), k8sapi::kRegistryPullSecretName, *body); !st) {
    return FailWrap(st.error(), fmt::format("apply pull secret in {}", ns));
  }
  return {};
}

Status detail::Installations::applyLinks(const Context& ctx, const revision::Revision& rev,
                                         const std::string& name) const {
  TAVRIN_ASSIGN(const k8sapi::Client* client, api("apply links"));
  for (const revision::Link& l : rev.Links) {
    // The consumer's side and a peer elsewhere get no resource from here.
    if (l.Role != "PROVIDER" || l.PeerRemote) continue;
    k8sapi::LinkParams p;
    p.Name = dnsName(l.LinkID);
    p.ProviderInstallation = name;
    p.ProviderCapability = l.CapabilityID;
    p.ConsumerInstallation = dnsName(l.Peer.InstallationID);
    p.ConsumerCapability = l.ConsumesID;
    p.Action = std::string(l.Revoke ? revision::kActionRemove : revision::kActionApply);
    if (auto st = client->Apply(ctx, k8sapi::kLinksPath, p.Name, k8sapi::BuildLink(p)); !st) {
      return FailWrap(st.error(), fmt::format("apply link {}", p.Name));
    }
  }
  return {};
}

// ---- The operator's answer ----

Result<installationStatus> detail::Installations::status(const Context& ctx, const std::string& name) const {
  TAVRIN_ASSIGN(const k8sapi::Client* client, api("installation status"));
  TAVRIN_ASSIGN(std::string body, client->Get(ctx, k8sapi::kInstallationsPath, name));
  return decodeInstallationStatus(body, name);
}

engine::ApplyResult detail::Installations::await(const Context& ctx, const std::string& name,
                                                 std::string_view action) const {
  return awaitPhase(ctx, name, action == revision::kActionSuspend ? kPhaseSuspended : kPhaseReady);
}

engine::ApplyResult detail::Installations::awaitPhase(const Context& ctx, const std::string& name,
                                                      std::string_view phase) const {
  const Duration timeout = rolloutTimeout();
  const NowFunc clock = now();
  const TimePoint deadline = clock() + timeout;
  std::vector<transport::ServiceStatus> services;
  for (;;) {
    // A failed read or a status of an older generation decides nothing.
    if (auto st = status(ctx, name); st && !st->stale()) {
      services = st->services();
      if (st->Phase == phase) return {std::move(services), std::nullopt};
      if (st->Phase == kPhaseFailed || st->Phase == kPhaseDegraded) {
        return {std::move(services), Error(fmt::format("operator reported {}: {}", st->Phase, st->reason()))};
      }
    }
    if (clock() > deadline) {
      return {std::move(services), Error(fmt::format("timed out after {} waiting for installation {} to become {}",
                                                     FormatDuration(timeout), name, phase))};
    }
    if (!pause(ctx, pollInterval())) {
      if (auto err = ctx.Err()) return {std::move(services), std::move(err)};
    }
  }
}

}  // namespace tavrin::k8s
