#include "internal/revision/json.h"

#include <cstdint>
#include <stdexcept>

namespace tavrin::revision {

namespace {

using J = nlohmann::ordered_json;

// A decoding failure with the path of the offending value, so that a message
// reads "links[2].generation: expected integer, got string".
class DecodeError : public std::invalid_argument {
 public:
  DecodeError(std::string path, std::string detail)
      : std::invalid_argument(path.empty() ? detail : path + ": " + detail),
        path_(std::move(path)),
        detail_(std::move(detail)) {}

  DecodeError Under(std::string_view step) const {
    std::string p(step);
    if (!path_.empty()) {
      if (path_.front() != '[') p += '.';
      p += path_;
    }
    return DecodeError(std::move(p), detail_);
  }

 private:
  std::string path_;
  std::string detail_;
};

[[noreturn]] void wrongType(const J& j, std::string_view want) {
  throw DecodeError("", "expected " + std::string(want) + ", got " + j.type_name());
}

void read(const J& j, std::string& out) {
  if (j.is_null()) return;
  if (!j.is_string()) wrongType(j, "string");
  out = j.get<std::string>();
}

void read(const J& j, bool& out) {
  if (j.is_null()) return;
  if (!j.is_boolean()) wrongType(j, "boolean");
  out = j.get<bool>();
}

void read(const J& j, std::int64_t& out) {
  if (j.is_null()) return;
  if (j.is_number_unsigned()) {
    if (j.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) throw DecodeError("", "integer out of range");
    out = static_cast<std::int64_t>(j.get<std::uint64_t>());
    return;
  }
  if (!j.is_number_integer()) wrongType(j, "integer");
  out = j.get<std::int64_t>();
}

void read(const J& j, RawJSON& out) { out = Encode(j); }

// Records decode through their from_json; null leaves them as they are.
template <class T>
  requires requires(const J& j, T& v) { from_json(j, v); }
void read(const J& j, T& out) {
  if (j.is_null()) return;
  if (!j.is_object()) wrongType(j, "object");
  from_json(j, out);
}

template <class T>
void read(const J& j, std::vector<T>& out);
template <class T>
void read(const J& j, std::map<std::string, T>& out);

template <class T>
void read(const J& j, std::optional<T>& out) {
  if (j.is_null()) {
    out.reset();
    return;
  }
  T v{};
  read(j, v);
  out = std::move(v);
}

template <class T>
void read(const J& j, std::vector<T>& out) {
  if (j.is_null()) {
    out.clear();
    return;
  }
  if (!j.is_array()) wrongType(j, "array");
  std::vector<T> v;
  v.reserve(j.size());
  for (size_t i = 0; i < j.size(); ++i) {
    try {
      read(j[i], v.emplace_back());
    } catch (const DecodeError& e) {
      throw e.Under("[" + std::to_string(i) + "]");
    }
  }
  out = std::move(v);
}

template <class T>
void read(const J& j, std::map<std::string, T>& out) {
  if (j.is_null()) {
    out.clear();
    return;
  }
  if (!j.is_object()) wrongType(j, "object");
  std::map<std::string, T> m;
  for (const auto& [k, v] : j.items()) {
    try {
      read(v, m[k]);
    } catch (const DecodeError& e) {
      throw e.Under(k);
    }
  }
  out = std::move(m);
}

template <class T>
void get(const J& j, const char* key, T& out) {
  auto it = j.find(key);
  if (it == j.end()) return;
  try {
    read(*it, out);
  } catch (const DecodeError& e) {
    throw e.Under(key);
  }
}

// Writers: `put` always writes, `opt` leaves empty values out.
template <class T>
void put(J& j, const char* key, const T& v) {
  j[key] = v;
}

template <class T>
bool isEmpty(const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    return !v;
  } else if constexpr (std::is_arithmetic_v<T>) {
    return v == 0;
  } else if constexpr (requires { v.has_value(); }) {
    return !v.has_value();
  } else {
    return v.empty();
  }
}

template <class T>
void opt(J& j, const char* key, const T& v) {
  if (!isEmpty(v)) j[key] = v;
}

template <class T>
void opt(J& j, const char* key, const std::optional<T>& v) {
  if (v) j[key] = *v;
}

}  // namespace

J Decode(const RawJSON& raw) {
  if (raw.Text.empty()) return nullptr;
  return J::parse(raw.Text);
}

RawJSON Encode(const J& value) {
  return RawJSON{value.dump(-1, ' ', false, J::error_handler_t::replace)};
}

void from_json(const J& j, RawJSON& v) { v = Encode(j); }
void to_json(J& j, const RawJSON& v) { j = Decode(v); }

void from_json(const J& j, ComposePackage& v) {
  get(j, "bundle", v.Bundle);
  get(j, "manifestPublicKey", v.ManifestPublicKey);
  get(j, "digest", v.Digest);
}
void to_json(J& j, const ComposePackage& v) {
  j = J::object();
  put(j, "bundle", v.Bundle);
  opt(j, "manifestPublicKey", v.ManifestPublicKey);
  opt(j, "digest", v.Digest);
}

void from_json(const J& j, K8sPackage& v) {
  get(j, "bundle", v.Bundle);
  get(j, "manifestPublicKey", v.ManifestPublicKey);
  get(j, "digest", v.Digest);
}
void to_json(J& j, const K8sPackage& v) {
  j = J::object();
  put(j, "bundle", v.Bundle);
  opt(j, "manifestPublicKey", v.ManifestPublicKey);
  opt(j, "digest", v.Digest);
}

void from_json(const J& j, Package& v) {
  get(j, "compose", v.Compose);
  get(j, "k8s", v.K8s);
  get(j, "helm", v.Helm);
}
void to_json(J& j, const Package& v) {
  j = J::object();
  opt(j, "compose", v.Compose);
  opt(j, "k8s", v.K8s);
  opt(j, "helm", v.Helm);
}

void from_json(const J& j, GatewayRef& v) {
  get(j, "name", v.Name);
  get(j, "namespace", v.Namespace);
  get(j, "sectionName", v.SectionName);
}
void to_json(J& j, const GatewayRef& v) {
  j = J::object();
  put(j, "name", v.Name);
  put(j, "namespace", v.Namespace);
  put(j, "sectionName", v.SectionName);
}

void from_json(const J& j, Domain& v) {
  get(j, "host", v.Host);
  get(j, "role", v.Role);
  get(j, "tls", v.TLS);
  get(j, "gateway", v.Gateway);
}
void to_json(J& j, const Domain& v) {
  j = J::object();
  put(j, "host", v.Host);
  put(j, "role", v.Role);
  put(j, "tls", v.TLS);
  opt(j, "gateway", v.Gateway);
}

void from_json(const J& j, SecretsRef& v) { get(j, "sealed", v.Sealed); }
void to_json(J& j, const SecretsRef& v) {
  j = J::object();
  put(j, "sealed", v.Sealed);
}

void from_json(const J& j, RegistryAuth& v) {
  get(j, "registry", v.Registry);
  get(j, "username", v.Username);
}
void to_json(J& j, const RegistryAuth& v) {
  j = J::object();
  put(j, "registry", v.Registry);
  put(j, "username", v.Username);
}

void from_json(const J& j, Share& v) {
  get(j, "network", v.Network);
  get(j, "services", v.Services);
  get(j, "alias", v.Alias);
}
void to_json(J& j, const Share& v) {
  j = J::object();
  put(j, "network", v.Network);
  opt(j, "services", v.Services);
  opt(j, "alias", v.Alias);
}

void from_json(const J& j, LinkEndpoint& v) {
  get(j, "service", v.Service);
  get(j, "port", v.Port);
  get(j, "scheme", v.Scheme);
  get(j, "publicUrl", v.PublicURL);
  get(j, "host", v.Host);
}
void to_json(J& j, const LinkEndpoint& v) {
  j = J::object();
  opt(j, "service", v.Service);
  opt(j, "port", v.Port);
  opt(j, "scheme", v.Scheme);
  opt(j, "publicUrl", v.PublicURL);
  opt(j, "host", v.Host);
}

void from_json(const J& j, LinkPeer& v) {
  get(j, "installationId", v.InstallationID);
  get(j, "installationName", v.InstallationName);
  get(j, "app", v.App);
  get(j, "version", v.Version);
  get(j, "project", v.Project);
  get(j, "network", v.Network);
  get(j, "edgePort", v.EdgePort);
}
void to_json(J& j, const LinkPeer& v) {
  j = J::object();
  put(j, "installationId", v.InstallationID);
  opt(j, "installationName", v.InstallationName);
  opt(j, "app", v.App);
  opt(j, "version", v.Version);
  put(j, "project", v.Project);
  put(j, "network", v.Network);
  opt(j, "edgePort", v.EdgePort);
}

void from_json(const J& j, LinkCredentialRef& v) {
  get(j, "usernameKey", v.UsernameKey);
  get(j, "passwordKey", v.PasswordKey);
}
void to_json(J& j, const LinkCredentialRef& v) {
  j = J::object();
  put(j, "usernameKey", v.UsernameKey);
  put(j, "passwordKey", v.PasswordKey);
}

void from_json(const J& j, LinkAdminRef& v) {
  get(j, "userLiteral", v.UserLiteral);
  get(j, "userValue", v.UserValue);
  get(j, "passwordSecret", v.PasswordSecret);
}
void to_json(J& j, const LinkAdminRef& v) {
  j = J::object();
  opt(j, "userLiteral", v.UserLiteral);
  opt(j, "userValue", v.UserValue);
  opt(j, "passwordSecret", v.PasswordSecret);
}

void from_json(const J& j, Link& v) {
  get(j, "linkId", v.LinkID);
  get(j, "role", v.Role);
  get(j, "kind", v.Kind);
  get(j, "transport", v.Transport);
  get(j, "capabilityId", v.CapabilityID);
  get(j, "consumesId", v.ConsumesID);
  get(j, "handler", v.Handler);
  get(j, "generation", v.Generation);
  get(j, "revoke", v.Revoke);
  get(j, "alias", v.Alias);
  get(j, "network", v.Network);
  get(j, "attach", v.Attach);
  get(j, "endpoint", v.Endpoint);
  get(j, "peer", v.Peer);
  get(j, "params", v.Params);
  get(j, "credentialRef", v.CredentialRef);
  get(j, "previousCredentialRef", v.PreviousCredentialRef);
  get(j, "adminRef", v.AdminRef);
  get(j, "bind", v.Bind);
  get(j, "redirectUris", v.RedirectURIs);
  get(j, "peerRemote", v.PeerRemote);
  get(j, "exports", v.Exports);
  get(j, "adminSealed", v.AdminSealed);
}
void to_json(J& j, const Link& v) {
  j = J::object();
  put(j, "linkId", v.LinkID);
  put(j, "role", v.Role);
  put(j, "kind", v.Kind);
  put(j, "transport", v.Transport);
  put(j, "capabilityId", v.CapabilityID);
  opt(j, "consumesId", v.ConsumesID);
  opt(j, "handler", v.Handler);
  put(j, "generation", v.Generation);
  opt(j, "revoke", v.Revoke);
  opt(j, "alias", v.Alias);
  opt(j, "network", v.Network);
  opt(j, "attach", v.Attach);
  put(j, "endpoint", v.Endpoint);
  put(j, "peer", v.Peer);
  opt(j, "params", v.Params);
  put(j, "credentialRef", v.CredentialRef);
  opt(j, "previousCredentialRef", v.PreviousCredentialRef);
  opt(j, "adminRef", v.AdminRef);
  opt(j, "bind", v.Bind);
  opt(j, "redirectUris", v.RedirectURIs);
  opt(j, "peerRemote", v.PeerRemote);
  opt(j, "exports", v.Exports);
  opt(j, "adminSealed", v.AdminSealed);
}

void from_json(const J& j, Peer& v) {
  get(j, "network", v.Network);
  get(j, "project", v.Project);
  get(j, "service", v.Service);
  get(j, "namespace", v.Namespace);
}
void to_json(J& j, const Peer& v) {
  j = J::object();
  put(j, "network", v.Network);
  put(j, "project", v.Project);
  put(j, "service", v.Service);
  opt(j, "namespace", v.Namespace);
}

void from_json(const J& j, ExternalInfra& v) {
  get(j, "key", v.Key);
  get(j, "kind", v.Kind);
  get(j, "host", v.Host);
  get(j, "port", v.Port);
  get(j, "baseUrl", v.BaseURL);
  get(j, "databases", v.Databases);
  get(j, "authDatabase", v.AuthDatabase);
  get(j, "buckets", v.Buckets);
  get(j, "env", v.Env);
  get(j, "settings", v.Settings);
  get(j, "ownerUsernameKey", v.OwnerUsernameKey);
  get(j, "ownerPasswordKey", v.OwnerPasswordKey);
  get(j, "adminSealed", v.AdminSealed);
  get(j, "peer", v.Peer);
}
void to_json(J& j, const ExternalInfra& v) {
  j = J::object();
  put(j, "key", v.Key);
  put(j, "kind", v.Kind);
  opt(j, "host", v.Host);
  opt(j, "port", v.Port);
  opt(j, "baseUrl", v.BaseURL);
  opt(j, "databases", v.Databases);
  opt(j, "authDatabase", v.AuthDatabase);
  opt(j, "buckets", v.Buckets);
  opt(j, "env", v.Env);
  opt(j, "settings", v.Settings);
  opt(j, "ownerUsernameKey", v.OwnerUsernameKey);
  opt(j, "ownerPasswordKey", v.OwnerPasswordKey);
  opt(j, "adminSealed", v.AdminSealed);
  opt(j, "peer", v.Peer);
}

void from_json(const J& j, Revision& v) {
  if (j.is_null()) return;
  if (!j.is_object()) wrongType(j, "object");
  get(j, "revision", v.RevisionID);
  get(j, "hash", v.Hash);
  get(j, "installationId", v.InstallationID);
  get(j, "installationName", v.InstallationName);
  get(j, "app", v.App);
  get(j, "version", v.Version);
  get(j, "package", v.Package);
  get(j, "values", v.Values);
  get(j, "namespace", v.Namespace);
  get(j, "domains", v.Domains);
  get(j, "publicBaseUrl", v.PublicBaseURL);
  get(j, "secretsRef", v.SecretsRef);
  get(j, "registryAuth", v.RegistryAuth);
  get(j, "links", v.Links);
  get(j, "externalInfra", v.ExternalInfra);
  get(j, "shares", v.Shares);
  get(j, "valueEnv", v.ValueEnv);
  get(j, "action", v.Action);
  get(j, "removeData", v.RemoveData);
}
void to_json(J& j, const Revision& v) {
  j = J::object();
  put(j, "revision", v.RevisionID);
  put(j, "hash", v.Hash);
  put(j, "installationId", v.InstallationID);
  opt(j, "installationName", v.InstallationName);
  put(j, "app", v.App);
  put(j, "version", v.Version);
  put(j, "package", v.Package);
  j["values"] = J::object();
  for (const auto& [k, raw] : v.Values) j["values"][k] = Decode(raw);
  opt(j, "namespace", v.Namespace);
  put(j, "domains", v.Domains);
  opt(j, "publicBaseUrl", v.PublicBaseURL);
  opt(j, "secretsRef", v.SecretsRef);
  opt(j, "registryAuth", v.RegistryAuth);
  opt(j, "links", v.Links);
  opt(j, "externalInfra", v.ExternalInfra);
  opt(j, "shares", v.Shares);
  opt(j, "valueEnv", v.ValueEnv);
  opt(j, "action", v.Action);
  opt(j, "removeData", v.RemoveData);
}

std::string MarshalRevision(const Revision& r) {
  J j = r;
  return j.dump(-1, ' ', false, J::error_handler_t::replace);
}

}  // namespace tavrin::revision
