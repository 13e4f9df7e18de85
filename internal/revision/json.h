// nlohmann/json binding of the revision records; include from .cpp files only.
//
// from_json follows the document rules: keys the records do not list are
// ignored, missing keys and null leave a field empty, a value of the wrong JSON
// type throws (std::invalid_argument naming the key). to_json writes every
// required key and leaves optional ones out when empty, so that a written
// document decodes back to an equal record.
#pragma once

#include <nlohmann/json.hpp>

#include "internal/revision/revision.h"

namespace tavrin::revision {

// The value held by a RawJSON (null for empty text). Throws on text that is
// not JSON; RawJSON built by from_json always holds valid text.
nlohmann::ordered_json Decode(const RawJSON& raw);
RawJSON Encode(const nlohmann::ordered_json& value);

void from_json(const nlohmann::ordered_json& j, RawJSON& v);
void from_json(const nlohmann::ordered_json& j, ComposePackage& v);
void from_json(const nlohmann::ordered_json& j, K8sPackage& v);
void from_json(const nlohmann::ordered_json& j, Package& v);
void from_json(const nlohmann::ordered_json& j, GatewayRef& v);
void from_json(const nlohmann::ordered_json& j, Domain& v);
void from_json(const nlohmann::ordered_json& j, SecretsRef& v);
void from_json(const nlohmann::ordered_json& j, RegistryAuth& v);
void from_json(const nlohmann::ordered_json& j, Share& v);
void from_json(const nlohmann::ordered_json& j, LinkEndpoint& v);
void from_json(const nlohmann::ordered_json& j, LinkPeer& v);
void from_json(const nlohmann::ordered_json& j, LinkCredentialRef& v);
void from_json(const nlohmann::ordered_json& j, LinkAdminRef& v);
void from_json(const nlohmann::ordered_json& j, Link& v);
void from_json(const nlohmann::ordered_json& j, Peer& v);
void from_json(const nlohmann::ordered_json& j, ExternalInfra& v);
void from_json(const nlohmann::ordered_json& j, Revision& v);

void to_json(nlohmann::ordered_json& j, const RawJSON& v);
void to_json(nlohmann::ordered_json& j, const ComposePackage& v);
void to_json(nlohmann::ordered_json& j, const K8sPackage& v);
void to_json(nlohmann::ordered_json& j, const Package& v);
void to_json(nlohmann::ordered_json& j, const GatewayRef& v);
void to_json(nlohmann::ordered_json& j, const Domain& v);
void to_json(nlohmann::ordered_json& j, const SecretsRef& v);
void to_json(nlohmann::ordered_json& j, const RegistryAuth& v);
void to_json(nlohmann::ordered_json& j, const Share& v);
void to_json(nlohmann::ordered_json& j, const LinkEndpoint& v);
void to_json(nlohmann::ordered_json& j, const LinkPeer& v);
void to_json(nlohmann::ordered_json& j, const LinkCredentialRef& v);
void to_json(nlohmann::ordered_json& j, const LinkAdminRef& v);
void to_json(nlohmann::ordered_json& j, const Link& v);
void to_json(nlohmann::ordered_json& j, const Peer& v);
void to_json(nlohmann::ordered_json& j, const ExternalInfra& v);
void to_json(nlohmann::ordered_json& j, const Revision& v);

// The revision as a compact JSON document (what the platform signs).
std::string MarshalRevision(const Revision& r);

}  // namespace tavrin::revision
