#include "internal/revision/json.h"

#include "internal/base/jsonrec.h"

namespace tavrin::jsonrec {
// A RawJSON keeps whatever value it is given, null included.
template <>
inline constexpr bool kTakesAnyValue<revision::RawJSON> = true;
}  // namespace tavrin::jsonrec

namespace tavrin::revision {

namespace {

using J = nlohmann::ordered_json;

// "links[2].generation: expected integer, got string"
constexpr jsonrec::Style kStyle{};

template <class T>
void get(const J& j, const char* key, T& out) {
  jsonrec::Get(j, key, out, kStyle);
}

using jsonrec::PutNonEmpty;

}  // namespace

J Decode(const RawJSON& raw) {
  if (raw.Text.empty()) return nullptr;
  return jsonrec::Parse<J>(raw.Text);
}

RawJSON Encode(const J& value) { return RawJSON{value.dump(-1, ' ', false, J::error_handler_t::replace)}; }

void from_json(const J& j, RawJSON& v) { v = Encode(j); }
void to_json(J& j, const RawJSON& v) { j = Decode(v); }

void from_json(const J& j, ComposePackage& v) {
  get(j, "bundle", v.Bundle);
  get(j, "manifestPublicKey", v.ManifestPublicKey);
  get(j, "digest", v.Digest);
}
void to_json(J& j, const ComposePackage& v) {
  j = J::object();
  j["bundle"] = v.Bundle;
  PutNonEmpty(j, "manifestPublicKey", v.ManifestPublicKey);
  PutNonEmpty(j, "digest", v.Digest);
}

void from_json(const J& j, K8sPackage& v) {
  get(j, "bundle", v.Bundle);
  get(j, "manifestPublicKey", v.ManifestPublicKey);
  get(j, "digest", v.Digest);
}
void to_json(J& j, const K8sPackage& v) {
  j = J::object();
  j["bundle"] = v.Bundle;
  PutNonEmpty(j, "manifestPublicKey", v.ManifestPublicKey);
  PutNonEmpty(j, "digest", v.Digest);
}

void from_json(const J& j, Package& v) {
  get(j, "compose", v.Compose);
  get(j, "k8s", v.K8s);
  get(j, "helm", v.Helm);
}
void to_json(J& j, const Package& v) {
  j = J::object();
  PutNonEmpty(j, "compose", v.Compose);
  PutNonEmpty(j, "k8s", v.K8s);
  PutNonEmpty(j, "helm", v.Helm);
}

void from_json(const J& j, GatewayRef& v) {
  get(j, "name", v.Name);
  get(j, "namespace", v.Namespace);
  get(j, "sectionName", v.SectionName);
}
void to_json(J& j, const GatewayRef& v) {
  j = J::object();
  j["name"] = v.Name;
  j["namespace"] = v.Namespace;
  j["sectionName"] = v.SectionName;
}

void from_json(const J& j, Domain& v) {
  get(j, "host", v.Host);
  get(j, "role", v.Role);
  get(j, "tls", v.TLS);
  get(j, "gateway", v.Gateway);
}
void to_json(J& j, const Domain& v) {
  j = J::object();
  j["host"] = v.Host;
  j["role"] = v.Role;
  j["tls"] = v.TLS;
  PutNonEmpty(j, "gateway", v.Gateway);
}

void from_json(const J& j, SecretsRef& v) { get(j, "sealed", v.Sealed); }
void to_json(J& j, const SecretsRef& v) {
  j = J::object();
  j["sealed"] = v.Sealed;
}

void from_json(const J& j, RegistryAuth& v) {
  get(j, "registry", v.Registry);
  get(j, "username", v.Username);
}
void to_json(J& j, const RegistryAuth& v) {
  j = J::object();
  j["registry"] = v.Registry;
  j["username"] = v.Username;
}

void from_json(const J& j, Share& v) {
  get(j, "network", v.Network);
  get(j, "services", v.Services);
  get(j, "alias", v.Alias);
}
void to_json(J& j, const Share& v) {
  j = J::object();
  j["network"] = v.Network;
  PutNonEmpty(j, "services", v.Services);
  PutNonEmpty(j, "alias", v.Alias);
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
  PutNonEmpty(j, "service", v.Service);
  PutNonEmpty(j, "port", v.Port);
  PutNonEmpty(j, "scheme", v.Scheme);
  PutNonEmpty(j, "publicUrl", v.PublicURL);
  PutNonEmpty(j, "host", v.Host);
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
  j["installationId"] = v.InstallationID;
  PutNonEmpty(j, "installationName", v.InstallationName);
  PutNonEmpty(j, "app", v.App);
  PutNonEmpty(j, "version", v.Version);
  j["project"] = v.Project;
  j["network"] = v.Network;
  PutNonEmpty(j, "edgePort", v.EdgePort);
}

void from_json(const J& j, LinkCredentialRef& v) {
  get(j, "usernameKey", v.UsernameKey);
  get(j, "passwordKey", v.PasswordKey);
}
void to_json(J& j, const LinkCredentialRef& v) {
  j = J::object();
  j["usernameKey"] = v.UsernameKey;
  j["passwordKey"] = v.PasswordKey;
}

void from_json(const J& j, LinkAdminRef& v) {
  get(j, "userLiteral", v.UserLiteral);
  get(j, "userValue", v.UserValue);
  get(j, "passwordSecret", v.PasswordSecret);
}
void to_json(J& j, const LinkAdminRef& v) {
  j = J::object();
  PutNonEmpty(j, "userLiteral", v.UserLiteral);
  PutNonEmpty(j, "userValue", v.UserValue);
  PutNonEmpty(j, "passwordSecret", v.PasswordSecret);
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
  j["linkId"] = v.LinkID;
  j["role"] = v.Role;
  j["kind"] = v.Kind;
  j["transport"] = v.Transport;
  j["capabilityId"] = v.CapabilityID;
  PutNonEmpty(j, "consumesId", v.ConsumesID);
  PutNonEmpty(j, "handler", v.Handler);
  j["generation"] = v.Generation;
  PutNonEmpty(j, "revoke", v.Revoke);
  PutNonEmpty(j, "alias", v.Alias);
  PutNonEmpty(j, "network", v.Network);
  PutNonEmpty(j, "attach", v.Attach);
  j["endpoint"] = v.Endpoint;
  j["peer"] = v.Peer;
  PutNonEmpty(j, "params", v.Params);
  j["credentialRef"] = v.CredentialRef;
  PutNonEmpty(j, "previousCredentialRef", v.PreviousCredentialRef);
  PutNonEmpty(j, "adminRef", v.AdminRef);
  PutNonEmpty(j, "bind", v.Bind);
  PutNonEmpty(j, "redirectUris", v.RedirectURIs);
  PutNonEmpty(j, "peerRemote", v.PeerRemote);
  PutNonEmpty(j, "exports", v.Exports);
  PutNonEmpty(j, "adminSealed", v.AdminSealed);
}

void from_json(const J& j, Peer& v) {
  get(j, "network", v.Network);
  get(j, "project", v.Project);
  get(j, "service", v.Service);
  get(j, "namespace", v.Namespace);
}
void to_json(J& j, const Peer& v) {
  j = J::object();
  j["network"] = v.Network;
  j["project"] = v.Project;
  j["service"] = v.Service;
  PutNonEmpty(j, "namespace", v.Namespace);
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
  j["key"] = v.Key;
  j["kind"] = v.Kind;
  PutNonEmpty(j, "host", v.Host);
  PutNonEmpty(j, "port", v.Port);
  PutNonEmpty(j, "baseUrl", v.BaseURL);
  PutNonEmpty(j, "databases", v.Databases);
  PutNonEmpty(j, "authDatabase", v.AuthDatabase);
  PutNonEmpty(j, "buckets", v.Buckets);
  PutNonEmpty(j, "env", v.Env);
  PutNonEmpty(j, "settings", v.Settings);
  PutNonEmpty(j, "ownerUsernameKey", v.OwnerUsernameKey);
  PutNonEmpty(j, "ownerPasswordKey", v.OwnerPasswordKey);
  PutNonEmpty(j, "adminSealed", v.AdminSealed);
  PutNonEmpty(j, "peer", v.Peer);
}

void from_json(const J& j, Revision& v) {
  if (j.is_null()) return;
  if (!j.is_object()) jsonrec::WrongType(j, "object", kStyle);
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
  j["revision"] = v.RevisionID;
  j["hash"] = v.Hash;
  j["installationId"] = v.InstallationID;
  PutNonEmpty(j, "installationName", v.InstallationName);
  j["app"] = v.App;
  j["version"] = v.Version;
  j["package"] = v.Package;
  j["values"] = J::object();
  for (const auto& [k, raw] : v.Values) j["values"][k] = Decode(raw);
  PutNonEmpty(j, "namespace", v.Namespace);
  j["domains"] = v.Domains;
  PutNonEmpty(j, "publicBaseUrl", v.PublicBaseURL);
  PutNonEmpty(j, "secretsRef", v.SecretsRef);
  PutNonEmpty(j, "registryAuth", v.RegistryAuth);
  PutNonEmpty(j, "links", v.Links);
  PutNonEmpty(j, "externalInfra", v.ExternalInfra);
  PutNonEmpty(j, "shares", v.Shares);
  PutNonEmpty(j, "valueEnv", v.ValueEnv);
  PutNonEmpty(j, "action", v.Action);
  PutNonEmpty(j, "removeData", v.RemoveData);
}

std::string MarshalRevision(const Revision& r) {
  J j = r;
  return j.dump(-1, ' ', false, J::error_handler_t::replace);
}

}  // namespace tavrin::revision
