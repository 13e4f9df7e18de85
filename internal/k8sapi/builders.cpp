/*
 * Builds the JSON bodies of the Kubernetes objects the agent writes, and none of them touches the
 * network. Each Secret body is made from a chain of helpers: the managed-by label goes into
 * metadata, a namespace is added to that, and secret adds the type and stringData. Pull Secrets
 * hold their registry map as one JSON text, which dockerConfig serializes under "auths".
 * BuildMergedPullSecret sends each source document through registriesOf and merges what it finds
 * into one map keyed by registry. Nothing is shared between calls.
 */
#include "internal/k8sapi/builders.h"

#include <fmt/format.h>

#include "internal/base/encoding.h"
#include "internal/base/jsonrec.h"

namespace tavrin::k8sapi {

namespace {

using Json = nlohmann::json;

Json labels() { return Json{{std::string(kManagedByLabel), std::string(kManagedByValue)}}; }

// Metadata without a namespace: the cluster-scoped Namespace and the Installation and Link bodies
// use it as it is.
Json metadata(std::string_view name) { return Json{{"name", name}, {"labels", labels()}}; }

Json namespacedMetadata(std::string_view ns, std::string_view name) {
  Json m = metadata(name);
  m["namespace"] = ns;
  return m;
}

// Values go under stringData as plain text, and nothing here base64-encodes them.
Json secret(std::string_view ns, std::string_view name, std::string_view type, Json stringData) {
  return Json{{"apiVersion", "v1"},
              {"kind", "Secret"},
              {"metadata", namespacedMetadata(ns, name)},
              {"type", type},
              {"stringData", std::move(stringData)}};
}

// The text map as the generic map that stringData holds.
Json toAny(const std::map<std::string, std::string>& m) {
  // Starts as an object so that an empty map gives {} and not null.
  Json out = Json::object();
  for (const auto& [k, v] : m) out[k] = v;
  return out;
}

// {"auths": registries} as compact JSON; fails on text that is not UTF-8.
Result<std::string> dockerConfig(Json registries) {
  try {
    // dump() throws on strings that are not valid UTF-8, and this turns that into a Fail instead
    // of an exception.
    return Json{{"auths", std::move(registries)}}.dump();
  } catch (const Json::exception& e) {
    return Fail(jsonrec::ErrorText(e));
  }
}

Json pullSecret(std::string_view ns, std::string_view name, std::string config) {
  // The config is already a string, so the .dockerconfigjson value is JSON text nested as a string
  // inside the body.
  return secret(ns, name, "kubernetes.io/dockerconfigjson", Json{{".dockerconfigjson", std::move(config)}});
}

// The registries of one source Secret: none for a type that holds none.
Result<Json> registriesOf(const std::string& doc) {
  TAVRIN_ASSIGN(Json j, jsonrec::TryParse(doc));
  std::string type;
  std::map<std::string, std::string> data;
  try {
    // A top-level array or scalar is thrown into the same catch so that every decode failure
    // leaves through one Fail.
    if (!j.is_object()) throw jsonrec::DecodeError("expected object, got " + std::string(j.type_name()));
    // A member of the wrong type throws DecodeError; for example, "data":{"a":1} fails even for an
    // Opaque Secret.
    jsonrec::Get(j, "type", type, {});
    jsonrec::Get(j, "data", data, {});
  } catch (const jsonrec::DecodeError& e) {
    return Fail(e.what());
  }
  std::string key;
  // Only the two docker types hold registries. Any other type, the empty one included, gives {},
  // so it adds nothing and is not counted as a source.
  if (type == "kubernetes.io/dockercfg") {
    key = ".dockercfg";
  } else if (type == "kubernetes.io/dockerconfigjson") {
    key = ".dockerconfigjson";
  } else {
    return Json::object();
  }
  auto it = data.find(key);
  // A missing entry decodes as empty text, and empty text then fails to parse, so a missing entry
  // is an error and not an empty result.
  TAVRIN_ASSIGN(Bytes raw, Base64Decode(it == data.end() ? std::string() : it->second));
  TAVRIN_ASSIGN(Json cfg, jsonrec::TryParse(raw));
  if (!cfg.is_object()) return Fail(fmt::format("{}: expected object, got {}", key, cfg.type_name()));
  // The dockercfg layout keeps its registries at the top level, so the whole object is returned.
  if (key == ".dockercfg") return cfg;
  auto auths = cfg.find("auths");
  // A document with no auths, or with auths set to null, has no registries but is still valid.
  if (auths == cfg.end() || auths->is_null()) return Json::object();
  if (!auths->is_object()) return Fail(fmt::format("auths: expected object, got {}", auths->type_name()));
  return *auths;
}

}  // namespace

std::string EnvSecretName(std::string_view app) { return std::string(app) + "-env"; }

std::string TLSSecretName(std::string_view role) { return "tavrin-tls-" + std::string(role); }

Json BuildInstallation(const InstallationParams& p) {
  // Members written every time: namespace, and package with its digest even when the digest is
  // empty.
  Json spec = {
      {"namespace", p.Namespace},
      {"package",
       {{"app", p.App},
        {"version", p.Version},
        {"digest", p.Digest},
        {"contentRef", {{"pvc", p.BundlePVC}, {"path", p.BundlePath}}}}},
  };
  if (!p.Action.empty()) spec["action"] = p.Action;
  // When RemoveData is false the member is left out, not written as false.
  if (p.RemoveData) spec["removeData"] = true;
  // keepWorkloads is written only under standby; an empty vector is written as [].
  if (p.Standby) spec["standby"] = {{"keepWorkloads", p.KeepWorkloads}};
  if (!p.ExternalBindings.empty()) spec["externalBindings"] = {{"bindings", p.ExternalBindings}};
  if (!p.SecretName.empty()) spec["secretRef"] = {{"name", p.SecretName}};
  // The registry object is built on its own and attached only if it got a member, so with neither
  // value set there is no registry member at all.
  Json registry = Json::object();
  if (!p.RegistryPrefix.empty()) registry["prefix"] = p.RegistryPrefix;
  if (!p.PullSecretName.empty()) registry["pullSecretRef"] = {{"name", p.PullSecretName}};
  if (!registry.empty()) spec["registry"] = std::move(registry);
  if (!p.Values.empty()) spec["values"] = p.Values;
  if (!p.Domains.empty()) {
    Json domains = Json::array();
    for (const Domain& d : p.Domains) {
      // host, role and tls are always written, even when empty. gatewayRef appears only when
      // Gateway is set, and then it has all three of its members.
      Json e = {{"host", d.Host}, {"role", d.Role}, {"tls", d.TLS}};
      if (d.Gateway) {
        e["gatewayRef"] = {
            {"name", d.Gateway->Name}, {"namespace", d.Gateway->Namespace}, {"sectionName", d.Gateway->SectionName}};
      }
      domains.push_back(std::move(e));
    }
    spec["domains"] = std::move(domains);
  }
  return Json{
      {"apiVersion", kPlatformAPIVersion}, {"kind", "Installation"}, {"metadata", metadata(p.Name)}, {"spec", spec}};
}

Json BuildLink(const LinkParams& p) {
  Json spec = {
      {"provider", {{"installation", p.ProviderInstallation}, {"capability", p.ProviderCapability}}},
      {"consumer", {{"installation", p.ConsumerInstallation}, {"capability", p.ConsumerCapability}}},
  };
  if (!p.Action.empty()) spec["action"] = p.Action;
  // A credential namespace without a name is dropped along with the rest of credentialRef.
  if (!p.CredentialName.empty()) {
    Json ref = {{"name", p.CredentialName}};
    if (!p.CredentialNamespace.empty()) ref["namespace"] = p.CredentialNamespace;
    spec["credentialRef"] = std::move(ref);
  }
  return Json{{"apiVersion", kPlatformAPIVersion}, {"kind", "Link"}, {"metadata", metadata(p.Name)}, {"spec", spec}};
}

Json BuildNamespace(std::string_view name) {
  return Json{{"apiVersion", "v1"}, {"kind", "Namespace"}, {"metadata", metadata(name)}};
}

Json BuildEnvSecret(std::string_view ns, std::string_view app, const std::map<std::string, std::string>& env) {
  return secret(ns, EnvSecretName(app), "Opaque", toAny(env));
}

Json BuildTLSSecret(std::string_view ns, std::string_view role, std::string_view cert, std::string_view key) {
  return secret(ns, TLSSecretName(role), "kubernetes.io/tls", Json{{"tls.crt", cert}, {"tls.key", key}});
}

Result<Json> BuildRegistryPullSecret(std::string_view ns, std::string_view registry, std::string_view username,
                                     std::string_view password) {
  // The auth value is base64 of "user:password" with the password kept whole. For example, "bot"
  // and "p:w\"d" give base64 of "bot:p:w\"d".
  const std::string pair = fmt::format("{}:{}", username, password);
  Json entry = {{"auth", Base64Encode(pair)}, {"password", password}, {"username", username}};
  // The registry host, port included (such as "reg.example:5000"), is the only key under auths.
  TAVRIN_ASSIGN(std::string config, dockerConfig(Json{{std::string(registry), std::move(entry)}}));
  return pullSecret(ns, kRegistryPullSecretName, std::move(config));
}

Result<MergedPullSecret> BuildMergedPullSecret(std::string_view ns, std::string_view name,
                                               const std::vector<std::string>& secrets) {
  Json merged = Json::object();
  // Counts the documents that gave at least one registry, not the registries themselves.
  int sources = 0;
  for (const std::string& doc : secrets) {
    auto registries = registriesOf(doc);
    // The first source that fails ends the build, and the registries merged before it are
    // discarded.
    if (!registries) return FailWrap(registries.error(), "decode pull secret");
    // Assignment replaces the whole entry. If two sources both name a.io, the second entry
    // replaces the first; its members are not combined with the first's.
    for (auto& [registry, entry] : registries->items()) merged[registry] = entry;
    if (!registries->empty()) ++sources;
  }
  // With no sources, or none that give a registry, the body still holds {"auths":{}} and Sources
  // is 0.
  auto config = dockerConfig(std::move(merged));
  if (!config) return FailWrap(config.error(), "decode pull secret");
  return MergedPullSecret{pullSecret(ns, name, std::move(*config)), sources};
}

}  // namespace tavrin::k8sapi
