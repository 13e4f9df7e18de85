// A revision: the platform's signed statement of how one installation must
// look on this server, and the small queries the engines, the link manager and
// the maintenance code make of it.
//
// The records are plain values. Parts of the document that may hold any JSON
// ("values", a link's "params", the package's "helm") are kept as RawJSON: the
// compact JSON text of each value, so that this header needs no JSON library.
// Code that must look inside such a value includes internal/revision/json.h
// and calls Decode; scalar values go straight to valueenv::ScalarJSON.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "valueenv/valueenv.h"

namespace tavrin::revision {

// One JSON value of any type, as compact JSON text ("\"mail-1\"", "true",
// "5", "{\"ai\":true}", "null").
struct RawJSON {
  std::string Text;
  bool operator==(const RawJSON&) const = default;
};

// A JSON object whose values may be anything, keyed and ordered by name.
using JSONObject = std::map<std::string, RawJSON>;

inline constexpr std::string_view kActionApply = "APPLY";
inline constexpr std::string_view kActionSuspend = "SUSPEND";
inline constexpr std::string_view kActionRemove = "REMOVE";

struct ComposePackage {
  std::string Bundle;
  std::string ManifestPublicKey;
  std::string Digest;  // "sha256:" and 64 hex digits, or empty
  bool operator==(const ComposePackage&) const = default;
};

struct K8sPackage {
  std::string Bundle;
  std::string ManifestPublicKey;
  std::string Digest;
  bool operator==(const K8sPackage&) const = default;
};

struct Package {
  std::optional<ComposePackage> Compose;
  std::optional<K8sPackage> K8s;
  std::optional<RawJSON> Helm;  // carried only; no engine accepts it
  bool operator==(const Package&) const = default;
};

struct GatewayRef {
  std::string Name;
  std::string Namespace;
  std::string SectionName;
  bool operator==(const GatewayRef&) const = default;
};

struct Domain {
  std::string Host;
  std::string Role;  // the serving service's role; "gateway" marks the public API domain
  std::string TLS;   // "BYO", "ACME" or "NONE"
  std::optional<GatewayRef> Gateway;
  bool operator==(const Domain&) const = default;
};

struct SecretsRef {
  std::string Sealed;
  bool operator==(const SecretsRef&) const = default;
};

// The password arrives among the sealed secrets as TAVRIN_REGISTRY_PASSWORD.
struct RegistryAuth {
  std::string Registry;
  std::string Username;
  bool operator==(const RegistryAuth&) const = default;
};

struct Share {
  std::string Network;
  std::vector<std::string> Services;
  std::string Alias;
  bool operator==(const Share&) const = default;
};

struct LinkEndpoint {
  std::string Service;
  std::int64_t Port = 0;
  std::string Scheme;
  std::string PublicURL;
  std::string Host;
  bool operator==(const LinkEndpoint&) const = default;
};

struct LinkPeer {
  std::string InstallationID;
  std::string InstallationName;
  std::string App;
  std::string Version;
  std::string Project;
  std::string Network;
  std::int64_t EdgePort = 0;
  bool operator==(const LinkPeer&) const = default;
};

struct LinkCredentialRef {
  std::string UsernameKey;
  std::string PasswordKey;
  bool operator==(const LinkCredentialRef&) const = default;
};

struct LinkAdminRef {
  std::string UserLiteral;
  std::string UserValue;
  std::string PasswordSecret;
  bool operator==(const LinkAdminRef&) const = default;
};

// One side of a link between two installations, or to outside infrastructure.
struct Link {
  std::string LinkID;
  std::string Role;  // "PROVIDER" or "CONSUMER"
  std::string Kind;
  std::string Transport;  // "network" or "external"
  std::string CapabilityID;
  std::string ConsumesID;
  std::string Handler;
  std::int64_t Generation = 0;
  bool Revoke = false;
  std::string Alias;
  std::string Network;
  std::vector<std::string> Attach;
  LinkEndpoint Endpoint;
  LinkPeer Peer;
  JSONObject Params;
  LinkCredentialRef CredentialRef;
  std::optional<LinkCredentialRef> PreviousCredentialRef;
  std::optional<LinkAdminRef> AdminRef;
  std::map<std::string, std::string> Bind;
  std::vector<std::string> RedirectURIs;
  bool PeerRemote = false;
  std::map<std::string, std::string> Exports;
  std::string AdminSealed;

  bool IsExternal() const { return Transport == "external"; }
  bool IsProvider() const { return Role == "PROVIDER"; }
  bool NeedsNetwork() const { return Transport == "network"; }

  bool operator==(const Link&) const = default;
};

// A sibling installation that lends outside infrastructure.
struct Peer {
  std::string Network;
  std::string Project;
  std::string Service;
  std::string Namespace;

  // The compose container name: project, "-", service, "-1".
  std::string Container() const { return Project + "-" + Service + "-1"; }

  bool operator==(const Peer&) const = default;
};

// Outside infrastructure that the installation uses.
struct ExternalInfra {
  std::string Key;
  std::string Kind;  // "database/postgres", "storage/s3", "mail/smtp", ...
  std::string Host;
  std::int64_t Port = 0;
  std::string BaseURL;
  std::vector<std::string> Databases;
  std::string AuthDatabase;
  std::vector<std::string> Buckets;
  std::map<std::string, std::vector<std::string>> Env;  // connection field -> environment names
  std::map<std::string, std::string> Settings;
  std::string OwnerUsernameKey;
  std::string OwnerPasswordKey;
  std::string AdminSealed;
  std::optional<revision::Peer> Peer;

  bool IsDatabase() const;
  bool IsObjectStore() const { return Kind == "storage/s3"; }
  // False for the kinds that add a service rather than replace one of the
  // bundle's ("mail/smtp", "identity/oidc", "llm/openai").
  bool ReplacesBundledService() const;

  bool operator==(const ExternalInfra&) const = default;
};

struct Revision {
  std::string RevisionID;  // the document's "revision"
  std::string Hash;
  std::string InstallationID;
  std::string InstallationName;
  std::string App;
  std::string Version;
  revision::Package Package;
  JSONObject Values;
  std::string Namespace;
  std::vector<Domain> Domains;
  std::string PublicBaseURL;
  std::optional<revision::SecretsRef> SecretsRef;
  std::optional<revision::RegistryAuth> RegistryAuth;
  std::vector<Link> Links;
  std::vector<revision::ExternalInfra> ExternalInfra;
  std::vector<Share> Shares;
  valueenv::Mapping ValueEnv;
  std::string Action;  // "APPLY" after ParseEnvelope when the document gave none
  bool RemoveData = false;

  // "values"."TAVRIN_STANDBY" is the string "true" (a boolean does not count).
  bool Standby() const;
  // "values"."modules" is an object whose "ai" is the boolean true.
  bool AIEnabled() const;
  // The compose package's digest; empty without a compose package.
  std::string BundleDigest() const;
  // The first domain whose role is exactly "gateway".
  std::optional<Domain> Gateway() const;
  std::string GatewayHost() const;
  bool HasLinks() const { return !Links.empty(); }
  bool HasRegistryAuth() const { return RegistryAuth.has_value() && !RegistryAuth->Registry.empty(); }
  // The keys of "values"."external" whose value is the boolean true, sorted.
  std::vector<std::string> ExternalServices() const;
  // "values" as one compact JSON object text.
  std::string ValuesJSON() const;

  bool operator==(const Revision&) const = default;
};

// Verifies `signature` (standard base64 of a plain ed25519 signature) over the
// bytes of `document` (standard base64) with the pinned platform release key
// (32 bytes), then decodes the document. Without a pinned key nothing is
// accepted.
Result<Revision> ParseEnvelope(std::string_view document, std::string_view signature,
                               std::string_view pinnedReleaseKey);

struct TLSCertificate {
  std::string Cert;  // PEM
  std::string Key;   // PEM
  bool operator==(const TLSCertificate&) const = default;
};

// The certificate pairs among the secrets, by role: TAVRIN_TLS_API_GATEWAY_CRT
// and TAVRIN_TLS_API_GATEWAY_KEY give the role "api-gateway". Roles missing a
// non-empty certificate or key are left out.
std::map<std::string, TLSCertificate> TLSCertificates(const std::map<std::string, std::string>& secrets);

// The name begins "TAVRIN_TLS_" and ends "_CRT" or "_KEY"; the engines keep
// such entries out of the environment they build.
bool IsTLSSecretKey(std::string_view name);

}  // namespace tavrin::revision
