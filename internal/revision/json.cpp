/*
 * Maps the revision records to nlohmann ordered_json through jsonrec field tables. Each constexpr
 * Fields list pairs JSON keys with members: Key entries are always written, and OmitEmpty entries
 * are left out when empty. Each from_json and to_json overload passes its table to
 * jsonrec::ReadFields or WriteFields. Nested members resolve through these same overloads, so
 * reading a Revision reaches Package, Domain, Link and the rest. RawJSON keeps a value as compact
 * text, which Decode and Encode convert to and from a JSON value. MarshalRevision writes a whole
 * Revision as one compact document.
 */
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
using jsonrec::Key;
using jsonrec::OmitEmpty;

// "links[2].generation: expected integer, got string"
constexpr jsonrec::Style kStyle{};

// clang-format off: one entry a line, as the tables read best
// ComposePackage and K8sPackage.
template <class P>
constexpr jsonrec::Fields kPackageOf{
    // One table serves both ComposePackage and K8sPackage, so both types need members named
    // Bundle, ManifestPublicKey and Digest.
    Key("bundle", &P::Bundle),
    OmitEmpty("manifestPublicKey", &P::ManifestPublicKey),
    OmitEmpty("digest", &P::Digest),
};

// Each package kind is optional, so a package with only a compose part writes just "compose".
constexpr jsonrec::Fields kPackage{
    OmitEmpty("compose", &Package::Compose),
    OmitEmpty("k8s", &Package::K8s),
    OmitEmpty("helm", &Package::Helm),
};

constexpr jsonrec::Fields kGatewayRef{
    Key("name", &GatewayRef::Name),
    Key("namespace", &GatewayRef::Namespace),
    Key("sectionName", &GatewayRef::SectionName),
};

// "gateway" is the GatewayRef object and is written only when it is not empty. "role" is a plain
// key that is always written.
constexpr jsonrec::Fields kDomain{
    Key("host", &Domain::Host),
    Key("role", &Domain::Role),
    Key("tls", &Domain::TLS),
    OmitEmpty("gateway", &Domain::Gateway),
};

constexpr jsonrec::Fields kSecretsRef{
    Key("sealed", &SecretsRef::Sealed),
};

constexpr jsonrec::Fields kRegistryAuth{
    Key("registry", &RegistryAuth::Registry),
    Key("username", &RegistryAuth::Username),
};

constexpr jsonrec::Fields kShare{
    Key("network", &Share::Network),
    OmitEmpty("services", &Share::Services),
    OmitEmpty("alias", &Share::Alias),
};

// Every endpoint field is optional, so an empty endpoint writes as an empty object under the
// required "endpoint" key of a link.
constexpr jsonrec::Fields kLinkEndpoint{
    OmitEmpty("service", &LinkEndpoint::Service),
    OmitEmpty("port", &LinkEndpoint::Port),
    OmitEmpty("scheme", &LinkEndpoint::Scheme),
    OmitEmpty("publicUrl", &LinkEndpoint::PublicURL),
    OmitEmpty("host", &LinkEndpoint::Host),
};

// The link peer differs from Peer below: it names an installation and carries an edge port, while
// Peer names a service and an optional namespace.
constexpr jsonrec::Fields kLinkPeer{
    Key("installationId", &LinkPeer::InstallationID),
    OmitEmpty("installationName", &LinkPeer::InstallationName),
    OmitEmpty("app", &LinkPeer::App),
    OmitEmpty("version", &LinkPeer::Version),
    Key("project", &LinkPeer::Project),
    Key("network", &LinkPeer::Network),
    OmitEmpty("edgePort", &LinkPeer::EdgePort),
};

constexpr jsonrec::Fields kLinkCredentialRef{
    Key("usernameKey", &LinkCredentialRef::UsernameKey),
    Key("passwordKey", &LinkCredentialRef::PasswordKey),
};

constexpr jsonrec::Fields kLinkAdminRef{
    OmitEmpty("userLiteral", &LinkAdminRef::UserLiteral),
    OmitEmpty("userValue", &LinkAdminRef::UserValue),
    OmitEmpty("passwordSecret", &LinkAdminRef::PasswordSecret),
};

// The required keys of a link are linkId, role, kind, transport, capabilityId, generation,
// endpoint, peer and credentialRef. Each of these is written even when its value is empty.
constexpr jsonrec::Fields kLink{
    Key("linkId", &Link::LinkID),
    Key("role", &Link::Role),
    Key("kind", &Link::Kind),
    Key("transport", &Link::Transport),
    Key("capabilityId", &Link::CapabilityID),
    OmitEmpty("consumesId", &Link::ConsumesID),
    OmitEmpty("handler", &Link::Handler),
    Key("generation", &Link::Generation),
    OmitEmpty("revoke", &Link::Revoke),
    OmitEmpty("alias", &Link::Alias),
    OmitEmpty("network", &Link::Network),
    OmitEmpty("attach", &Link::Attach),
    Key("endpoint", &Link::Endpoint),
    Key("peer", &Link::Peer),
    OmitEmpty("params", &Link::Params),
    Key("credentialRef", &Link::CredentialRef),
    OmitEmpty("previousCredentialRef", &Link::PreviousCredentialRef),
    OmitEmpty("adminRef", &Link::AdminRef),
    OmitEmpty("bind", &Link::Bind),
    OmitEmpty("redirectUris", &Link::RedirectURIs),
    OmitEmpty("peerRemote", &Link::PeerRemote),
    OmitEmpty("exports", &Link::Exports),
    OmitEmpty("adminSealed", &Link::AdminSealed),
};

constexpr jsonrec::Fields kPeer{
    Key("network", &Peer::Network),
    Key("project", &Peer::Project),
    Key("service", &Peer::Service),
    OmitEmpty("namespace", &Peer::Namespace),
};

// Only "key" and "kind" are required. ExternalInfra::IsDatabase and ReplacesBundledService decide
// from "kind" alone.
constexpr jsonrec::Fields kExternalInfra{
    Key("key", &ExternalInfra::Key),
    Key("kind", &ExternalInfra::Kind),
    OmitEmpty("host", &ExternalInfra::Host),
    OmitEmpty("port", &ExternalInfra::Port),
    OmitEmpty("baseUrl", &ExternalInfra::BaseURL),
    OmitEmpty("databases", &ExternalInfra::Databases),
    OmitEmpty("authDatabase", &ExternalInfra::AuthDatabase),
    OmitEmpty("buckets", &ExternalInfra::Buckets),
    OmitEmpty("env", &ExternalInfra::Env),
    OmitEmpty("settings", &ExternalInfra::Settings),
    OmitEmpty("ownerUsernameKey", &ExternalInfra::OwnerUsernameKey),
    OmitEmpty("ownerPasswordKey", &ExternalInfra::OwnerPasswordKey),
    OmitEmpty("adminSealed", &ExternalInfra::AdminSealed),
    OmitEmpty("peer", &ExternalInfra::Peer),
};

// "values" is always an object, {} when there are none.
constexpr jsonrec::Fields kRevision{
    Key("revision", &Revision::RevisionID),
    Key("hash", &Revision::Hash),
    Key("installationId", &Revision::InstallationID),
    OmitEmpty("installationName", &Revision::InstallationName),
    Key("app", &Revision::App),
    Key("version", &Revision::Version),
    Key("package", &Revision::Package),
    Key("values", &Revision::Values),
    OmitEmpty("namespace", &Revision::Namespace),
    Key("domains", &Revision::Domains),
    OmitEmpty("publicBaseUrl", &Revision::PublicBaseURL),
    OmitEmpty("secretsRef", &Revision::SecretsRef),
    OmitEmpty("registryAuth", &Revision::RegistryAuth),
    OmitEmpty("links", &Revision::Links),
    OmitEmpty("externalInfra", &Revision::ExternalInfra),
    OmitEmpty("shares", &Revision::Shares),
    OmitEmpty("valueEnv", &Revision::ValueEnv),
    OmitEmpty("action", &Revision::Action),
    OmitEmpty("removeData", &Revision::RemoveData),
};
// clang-format on

}  // namespace

// Empty text reads as null rather than as a parse error. Any other text goes to jsonrec::Parse,
// which throws when the text is not JSON.
J Decode(const RawJSON& raw) {
  if (raw.Text.empty()) return nullptr;
  return jsonrec::Parse<J>(raw.Text);
}

// Writes compact text and puts U+FFFD in place of bytes that are not UTF-8, so Encode does not
// throw on them. For example, {"a": 1} becomes {"a":1}.
RawJSON Encode(const J& value) { return RawJSON{value.dump(-1, ' ', false, J::error_handler_t::replace)}; }

// A null value is stored as the text "null", not as empty text; Decode gives null for both.
void from_json(const J& j, RawJSON& v) { v = Encode(j); }
// A RawJSON with empty text is written as null.
void to_json(J& j, const RawJSON& v) { j = Decode(v); }

void from_json(const J& j, ComposePackage& v) { jsonrec::ReadFields<kPackageOf<ComposePackage>>(j, v, kStyle); }
void to_json(J& j, const ComposePackage& v) { jsonrec::WriteFields<kPackageOf<ComposePackage>>(j, v); }
void from_json(const J& j, K8sPackage& v) { jsonrec::ReadFields<kPackageOf<K8sPackage>>(j, v, kStyle); }
void to_json(J& j, const K8sPackage& v) { jsonrec::WriteFields<kPackageOf<K8sPackage>>(j, v); }
void from_json(const J& j, Package& v) { jsonrec::ReadFields<kPackage>(j, v, kStyle); }
void to_json(J& j, const Package& v) { jsonrec::WriteFields<kPackage>(j, v); }
void from_json(const J& j, GatewayRef& v) { jsonrec::ReadFields<kGatewayRef>(j, v, kStyle); }
void to_json(J& j, const GatewayRef& v) { jsonrec::WriteFields<kGatewayRef>(j, v); }
void from_json(const J& j, Domain& v) { jsonrec::ReadFields<kDomain>(j, v, kStyle); }
void to_json(J& j, const Domain& v) { jsonrec::WriteFields<kDomain>(j, v); }
void from_json(const J& j, SecretsRef& v) { jsonrec::ReadFields<kSecretsRef>(j, v, kStyle); }
void to_json(J& j, const SecretsRef& v) { jsonrec::WriteFields<kSecretsRef>(j, v); }
void from_json(const J& j, RegistryAuth& v) { jsonrec::ReadFields<kRegistryAuth>(j, v, kStyle); }
void to_json(J& j, const RegistryAuth& v) { jsonrec::WriteFields<kRegistryAuth>(j, v); }
void from_json(const J& j, Share& v) { jsonrec::ReadFields<kShare>(j, v, kStyle); }
void to_json(J& j, const Share& v) { jsonrec::WriteFields<kShare>(j, v); }
void from_json(const J& j, LinkEndpoint& v) { jsonrec::ReadFields<kLinkEndpoint>(j, v, kStyle); }
void to_json(J& j, const LinkEndpoint& v) { jsonrec::WriteFields<kLinkEndpoint>(j, v); }
void from_json(const J& j, LinkPeer& v) { jsonrec::ReadFields<kLinkPeer>(j, v, kStyle); }
void to_json(J& j, const LinkPeer& v) { jsonrec::WriteFields<kLinkPeer>(j, v); }
void from_json(const J& j, LinkCredentialRef& v) { jsonrec::ReadFields<kLinkCredentialRef>(j, v, kStyle); }
void to_json(J& j, const LinkCredentialRef& v) { jsonrec::WriteFields<kLinkCredentialRef>(j, v); }
void from_json(const J& j, LinkAdminRef& v) { jsonrec::ReadFields<kLinkAdminRef>(j, v, kStyle); }
void to_json(J& j, const LinkAdminRef& v) { jsonrec::WriteFields<kLinkAdminRef>(j, v); }
void from_json(const J& j, Link& v) { jsonrec::ReadFields<kLink>(j, v, kStyle); }
void to_json(J& j, const Link& v) { jsonrec::WriteFields<kLink>(j, v); }
void from_json(const J& j, Peer& v) { jsonrec::ReadFields<kPeer>(j, v, kStyle); }
void to_json(J& j, const Peer& v) { jsonrec::WriteFields<kPeer>(j, v); }
void from_json(const J& j, ExternalInfra& v) { jsonrec::ReadFields<kExternalInfra>(j, v, kStyle); }
void to_json(J& j, const ExternalInfra& v) { jsonrec::WriteFields<kExternalInfra>(j, v); }

// A null document leaves v as it was. Any other value that is not an object is reported as a wrong
// type, with "object" as the expected type.
void from_json(const J& j, Revision& v) {
  if (j.is_null()) return;
  if (!j.is_object()) jsonrec::WrongType(j, "object", kStyle);
  jsonrec::ReadFields<kRevision>(j, v, kStyle);
}
void to_json(J& j, const Revision& v) { jsonrec::WriteFields<kRevision>(j, v); }

std::string MarshalRevision(const Revision& r) {
  // Uses the to_json overload above, so optional keys that are empty are left out of the output.
  J j = r;
  return j.dump(-1, ' ', false, J::error_handler_t::replace);
}

}  // namespace tavrin::revision
