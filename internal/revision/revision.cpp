/*
 * Answers questions about a decoded Revision and turns a signed envelope into one. ParseEnvelope
 * checks the Ed25519 signature of the base64 document against a pinned key before it parses
 * anything. It then sets a default action and requires the identity fields. The accessors decode
 * single entries of Values from their raw JSON text when asked, and treat a missing or unreadable
 * entry as null. TLSCertificates pairs secrets named TAVRIN_TLS_<ROLE>_CRT and _KEY by role.
 */
#include "internal/revision/revision.h"

#include <algorithm>
#include <exception>

#include "internal/base/crypto.h"
#include "internal/base/jsonrec.h"
#include "internal/revision/json.h"

namespace tavrin::revision {

namespace {

using J = nlohmann::ordered_json;

constexpr std::string_view kTLSPrefix = "TAVRIN_TLS_";
constexpr std::string_view kCrtSuffix = "_CRT";
constexpr std::string_view kKeySuffix = "_KEY";

// A value of "values", decoded; null when absent or unreadable.
J valueOf(const JSONObject& values, const std::string& key) {
  auto it = values.find(key);
  if (it == values.end() || it->second.Text.empty()) return nullptr;
  // TryParse is used so that a bad entry reads as null instead of throwing.
  auto j = jsonrec::TryParse<J>(it->second.Text);
  return j ? std::move(*j) : J(nullptr);
}

}  // namespace

bool ExternalInfra::IsDatabase() const {
  // Exactly three kinds count as databases.
  return Kind == "database/postgres" || Kind == "database/mysql" || Kind == "database/mongodb";
}

bool ExternalInfra::ReplacesBundledService() const {
  // Every kind other than these three counts as replacing a bundled service, kinds this code does
  // not name included.
  return Kind != "mail/smtp" && Kind != "identity/oidc" && Kind != "llm/openai";
}

bool Revision::Standby() const {
  const J v = valueOf(Values, "TAVRIN_STANDBY");
  // Only the JSON string "true" counts; the boolean true or "TRUE" give false.
  return v.is_string() && v.get<std::string>() == "true";
}

bool Revision::AIEnabled() const {
  const J modules = valueOf(Values, "modules");
  if (!modules.is_object()) return false;
  auto ai = modules.find("ai");
  // True only for {"ai": true} inside a "modules" object; a missing key or a non-boolean value
  // gives false.
  return ai != modules.end() && ai->is_boolean() && ai->get<bool>();
}

// Only a compose package has a digest here; a K8s or Helm package gives the empty string.
std::string Revision::BundleDigest() const { return Package.Compose ? Package.Compose->Digest : std::string(); }

std::optional<Domain> Revision::Gateway() const {
  // Returns the first domain with role "gateway", in the order of Domains.
  for (const auto& d : Domains) {
    if (d.Role == "gateway") return d;
  }
  return std::nullopt;
}

std::string Revision::GatewayHost() const {
  auto g = Gateway();
  return g ? g->Host : std::string();
}

std::vector<std::string> Revision::ExternalServices() const {
  std::vector<std::string> out;
  const J external = valueOf(Values, "external");
  if (!external.is_object()) return out;
  for (const auto& [name, on] : external.items()) {
    if (on.is_boolean() && on.get<bool>()) out.push_back(name);
  }
  // The result is sorted by name: {"redis": true, "s3": false, "db": true} gives ["db", "redis"].
  std::sort(out.begin(), out.end());
  return out;
}

std::string Revision::ValuesJSON() const {
  J j = J::object();
  for (const auto& [k, raw] : Values) {
    // Empty text becomes null, and text that is not JSON also becomes null. The result is
    // therefore always one JSON object, {} when Values is empty.
    auto v = jsonrec::TryParse<J>(raw.Text.empty() ? std::string_view("null") : std::string_view(raw.Text));
    j[k] = v ? std::move(*v) : J(nullptr);
  }
  return j.dump(-1, ' ', false, J::error_handler_t::replace);
}

Result<Revision> ParseEnvelope(std::string_view document, std::string_view signature,
                               std::string_view pinnedReleaseKey) {
  // The key length is checked before any decoding, so without a pinned key nothing is read.
  if (pinnedReleaseKey.size() != crypto::kEd25519PublicKeySize) {
    return Fail("no pinned platform release key; cannot verify revision");
  }
  auto doc = Base64Decode(document);
  if (!doc) return FailWrap(doc.error(), "decode revision document");
  auto sig = Base64Decode(signature);
  if (!sig) return FailWrap(sig.error(), "decode revision signature");
  // The signature covers the decoded document bytes, not their base64 text.
  if (!crypto::Ed25519Verify(pinnedReleaseKey, *doc, *sig)) {
    return Fail("revision signature verification failed");
  }

  // Only bytes whose signature holds are decoded.
  Revision rev;
  try {
    from_json(jsonrec::Parse<J>(*doc), rev);
  } catch (const std::exception& e) {
    return Fail("parse revision document: " + jsonrec::ErrorText(e));
  }
  // The default action is set before the required-field check. A document without "action"
  // therefore passes as kActionApply.
  if (rev.Action.empty()) rev.Action = kActionApply;
  if (rev.InstallationID.empty() || rev.RevisionID.empty() || rev.Hash.empty()) {
    return Fail("revision document missing required fields");
  }
  return rev;
}

std::map<std::string, TLSCertificate> TLSCertificates(const std::map<std::string, std::string>& secrets) {
  std::map<std::string, TLSCertificate> pairs;
  for (const auto& [name, value] : secrets) {
    if (!IsTLSSecretKey(name)) continue;
    std::string_view rest = std::string_view(name).substr(kTLSPrefix.size());
    // For TAVRIN_TLS_API_GATEWAY_CRT, the rest is API_GATEWAY_CRT, which becomes API_GATEWAY once
    // the suffix is removed, and the role becomes api-gateway.
    if (rest.ends_with(kCrtSuffix)) rest.remove_suffix(kCrtSuffix.size());
    if (rest.ends_with(kKeySuffix)) rest.remove_suffix(kKeySuffix.size());
    std::string role;
    role.reserve(rest.size());
    for (char c : rest) {
      if (c == '_') {
        role.push_back('-');
      } else if (c >= 'A' && c <= 'Z') {
        role.push_back(static_cast<char>(c - 'A' + 'a'));
      } else {
        role.push_back(c);
      }
    }
    TLSCertificate& pair = pairs[role];
    // IsTLSSecretKey has ensured one of the two suffixes, so any name not ending in _CRT is a key.
    if (name.ends_with(kCrtSuffix)) {
      pair.Cert = value;
    } else {
      pair.Key = value;
    }
  }
  // A role is dropped when either its certificate or its key is missing or empty.
  std::erase_if(pairs, [](const auto& entry) { return entry.second.Cert.empty() || entry.second.Key.empty(); });
  return pairs;
}

bool IsTLSSecretKey(std::string_view name) {
  return name.starts_with(kTLSPrefix) && (name.ends_with(kCrtSuffix) || name.ends_with(kKeySuffix));
}

}  // namespace tavrin::revision
