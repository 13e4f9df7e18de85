#include "internal/breakglass/breakglass.h"

#include <fmt/format.h>

#include "internal/base/crypto.h"
#include "internal/base/encoding.h"
#include "internal/base/files.h"
#include "internal/base/strings.h"
#include "internal/transport/json.h"

namespace tavrin::breakglass {

namespace {

using transport::Json;

constexpr mode_t kFileMode = 0600;

Status writeJSON(const std::string& path, const Json& j) { return fs::WriteFile(path, transport::Dump(j), kFileMode); }

Result<Json> readJSON(const std::string& path) {
  TAVRIN_ASSIGN(std::string text, fs::ReadFile(path));
  try {
    return Json::parse(text);
  } catch (const std::exception& e) {
    return Fail(fmt::format("parse {}: {}", path, transport::JSONErrorText(e)));
  }
}

// Removal that counts a file already gone as done; other failures are the
// caller's to ignore or report.
Status removeIfExists(const std::string& path) {
  auto st = fs::Remove(path);
  if (!st && Is(st.error(), ErrNotExist)) return {};
  return st;
}

// Texts of the token: a missing key or null leaves it empty, any other type
// is refused.
Status readText(const Json& j, const char* key, std::string& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  if (!it->is_string()) return Fail(fmt::format("\"{}\": expected string, got {}", key, it->type_name()));
  out = it->get<std::string>();
  return {};
}

Result<Token> parseToken(std::string_view doc) {
  Json j = Json::parse(doc, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return Fail("invalid JSON");
  if (!j.is_object()) return Fail(fmt::format("expected object, got {}", j.type_name()));
  Token t;
  TAVRIN_TRY(readText(j, "pairingId", t.PairingID));
  TAVRIN_TRY(readText(j, "standbyInstallationId", t.StandbyInstallationID));
  TAVRIN_TRY(readText(j, "issuedAt", t.IssuedAt));
  TAVRIN_TRY(readText(j, "expiresAt", t.ExpiresAt));
  TAVRIN_TRY(readText(j, "releaseSecretHash", t.ReleaseSecretHash));
  TAVRIN_TRY(readText(j, "revisionHash", t.RevisionHash));
  return t;
}

Status saveEnvelope(const std::string& path, std::string_view document, std::string_view signature) {
  Json j = Json::object();
  j["document"] = std::string(document);
  j["signature"] = std::string(signature);
  return writeJSON(path, j);
}

template <class Envelope>
Result<Envelope> loadEnvelope(const std::string& path) {
  TAVRIN_ASSIGN(Json j, readJSON(path));
  auto env = transport::FromJSON<Envelope>(j);
  if (!env) return FailWrap(env.error(), fmt::format("parse {}", path));
  return env;
}

}  // namespace

namespace detail {

std::string tokenPath(const std::string& state_dir) { return fs::Join(state_dir, "break-glass-token.json"); }
std::string revisionPath(const std::string& state_dir) { return fs::Join(state_dir, "break-glass-revision.json"); }
std::string markerPath(const std::string& state_dir) { return fs::Join(state_dir, "break-glass-promoted.json"); }

bool checkSecret(std::string_view hash, std::string_view secret) {
  const size_t colon = hash.find(':');
  if (colon == std::string_view::npos) return false;
  auto salt = HexDecode(hash.substr(0, colon));
  auto want = HexDecode(hash.substr(colon + 1));
  if (!salt || !want) return false;
  std::string material = *salt;
  material.append(secret);
  const Bytes got = crypto::Sha256(material);
  if (want->size() != got.size()) return false;
  return crypto::ConstantTimeEqual(*want, got);
}

}  // namespace detail

Result<Token> Verify(std::string_view document_b64, std::string_view signature_b64, std::string_view pinned_key) {
  if (pinned_key.empty()) return Fail("no pinned platform release key to verify break-glass token");
  auto doc = Base64Decode(document_b64);
  if (!doc) return FailWrap(doc.error(), "decode break-glass document");
  auto sig = Base64Decode(signature_b64);
  if (!sig) return FailWrap(sig.error(), "decode break-glass signature");
  if (!crypto::Ed25519Verify(pinned_key, *doc, *sig)) return Fail("break-glass token signature verification failed");
  auto token = parseToken(*doc);
  if (!token) return FailWrap(token.error(), "parse break-glass token");
  return token;
}

Status Authorize(const Token& token, std::string_view secret, TimePoint now) {
  if (!token.ExpiresAt.empty()) {
    // An expiry that cannot be read must not turn into "never expires".
    auto expires = ParseRFC3339(token.ExpiresAt);
    if (!expires) {
      return Fail(fmt::format("break-glass token has an unreadable expiry {}; re-arm it from the platform",
                              Quote(token.ExpiresAt)));
    }
    if (now > *expires) return Fail("break-glass token has expired; re-arm it from the platform");
  }
  if (!detail::checkSecret(token.ReleaseSecretHash, secret)) return Fail("incorrect release secret");
  return {};
}

Status SaveToken(const std::string& state_dir, std::string_view document, std::string_view signature) {
  return saveEnvelope(detail::tokenPath(state_dir), document, signature);
}

Status SaveRevision(const std::string& state_dir, std::string_view document, std::string_view signature) {
  return saveEnvelope(detail::revisionPath(state_dir), document, signature);
}

Result<transport::BreakGlassTokenEnvelope> LoadToken(const std::string& state_dir) {
  return loadEnvelope<transport::BreakGlassTokenEnvelope>(detail::tokenPath(state_dir));
}

Result<transport::RevisionEnvelope> LoadRevision(const std::string& state_dir) {
  return loadEnvelope<transport::RevisionEnvelope>(detail::revisionPath(state_dir));
}

void ClearToken(const std::string& state_dir) { (void)removeIfExists(detail::tokenPath(state_dir)); }

Status SaveMarker(const std::string& state_dir, std::string_view pairing_id, std::string_view promoted_at) {
  Json j = Json::object();
  j["pairingId"] = std::string(pairing_id);
  j["promotedAt"] = std::string(promoted_at);
  return writeJSON(detail::markerPath(state_dir), j);
}

Result<std::optional<PromotedMarker>> LoadMarker(const std::string& state_dir) {
  const std::string path = detail::markerPath(state_dir);
  auto j = readJSON(path);
  if (!j) {
    if (Is(j.error(), ErrNotExist)) return std::optional<PromotedMarker>();
    return Fail(std::move(j).error());
  }
  if (!j->is_object()) return Fail(fmt::format("parse {}: expected object, got {}", path, j->type_name()));
  PromotedMarker m;
  auto st = readText(*j, "pairingId", m.PairingID);
  if (st) st = readText(*j, "promotedAt", m.PromotedAt);
  if (!st) return FailWrap(st.error(), fmt::format("parse {}", path));
  return std::optional<PromotedMarker>(std::move(m));
}

void ClearMarker(const std::string& state_dir) { (void)removeIfExists(detail::markerPath(state_dir)); }

}  // namespace tavrin::breakglass
