/*
 * Checks, stores and reloads the break-glass material kept in the agent's state directory. Verify
 * decodes the base64 document and signature, checks the ed25519 signature against the pinned key
 * and only then parses the token. Authorize then checks a parsed token's expiry, and after that
 * the operator's secret against its salted hash. The token and the revision are saved as JSON
 * envelopes that hold the document and signature exactly as given; the promotion marker is a small
 * JSON object. All three are written whole through writeJSON with owner-only mode and are read
 * only from inside the state directory, and a missing marker reads as absent while a missing token
 * or revision is an error.
 */
#include "internal/breakglass/breakglass.h"

#include <fmt/format.h>

#include "internal/base/crypto.h"
#include "internal/base/encoding.h"
#include "internal/base/files.h"
#include "internal/base/jsonrec.h"
#include "internal/base/strings.h"
#include "internal/transport/json.h"

namespace tavrin::breakglass {

namespace {

using transport::Json;

// Owner read and write only, for the token, the revision and the marker alike.
constexpr mode_t kFileMode = 0600;

constexpr std::string_view kTokenFile = "break-glass-token.json";
constexpr std::string_view kRevisionFile = "break-glass-revision.json";
constexpr std::string_view kMarkerFile = "break-glass-promoted.json";

// Whole or not at all, through a fresh temporary file: a link planted at the
// name is replaced, never written through.
Status writeJSON(const std::string& stateDir, std::string_view name, const Json& j) {
  return fs::WriteFileAtomicInside(stateDir, name, transport::Dump(j), kFileMode);
}

// Only a file inside the state directory is read.
Result<Json> readJSON(const std::string& stateDir, std::string_view name) {
  // A read failure, ErrNotExist included, is passed up unwrapped, so LoadMarker and the callers of
  // LoadToken can still recognise a missing file.
  TAVRIN_ASSIGN(std::string text, fs::ReadFileInside(stateDir, name));
  try {
    // Any parse exception becomes a failure that names the full path of the file.
    return jsonrec::Parse<Json>(text);
  } catch (const std::exception& e) {
    return Fail(fmt::format("parse {}: {}", fs::Join(stateDir, name), transport::JSONErrorText(e)));
  }
}

// Removal that counts a file already gone as done; other failures are the
// caller's to report.
Status removeIfExists(const std::string& path) {
  // Only ErrNotExist counts as done. A name taken by a directory fails, and the caller gets the
  // path in the error.
  auto st = fs::Remove(path);
  if (!st && Is(st.error(), ErrNotExist)) return {};
  return st;
}

using jsonrec::Key;

// Every key of the token and of the marker is text: a missing key or null
// leaves it empty, any other type is refused. Keys the tables do not list
// are ignored.
// clang-format off: one entry a line, as the tables read best
constexpr jsonrec::Fields kToken{
    Key("pairingId", &Token::PairingID),
    Key("standbyInstallationId", &Token::StandbyInstallationID),
    Key("issuedAt", &Token::IssuedAt),
    Key("expiresAt", &Token::ExpiresAt),
    Key("releaseSecretHash", &Token::ReleaseSecretHash),
    Key("revisionHash", &Token::RevisionHash),
};

// The marker is written through this same table, so SaveMarker and LoadMarker agree on the key
// names.
constexpr jsonrec::Fields kPromotedMarker{
    Key("pairingId", &PromotedMarker::PairingID),
    Key("promotedAt", &PromotedMarker::PromotedAt),
};
// clang-format on

// The record of a text object, or the key whose value is not text.
template <const auto& Table, class R>
Status readTexts(const Json& j, R& out) {
  // A key of the wrong type stops the read, and the error names that key, for example
  // "revisionHash": expected string, got array.
  try {
    jsonrec::ReadFields<Table>(j, out, jsonrec::Style{});
  } catch (const jsonrec::DecodeError& e) {
    return Fail(fmt::format("\"{}\": {}", e.Path(), e.Detail()));
  }
  return {};
}

// TryParse reports no detail, so any malformed document, including one nested too deeply, gives
// the plain text "invalid JSON".
Result<Token> parseToken(std::string_view doc) {
  auto parsed = jsonrec::TryParse<Json>(doc);
  if (!parsed) return Fail("invalid JSON");
  const Json& j = *parsed;
  // A document that is JSON but not an object, such as an array, is refused before any field is
  // read.
  if (!j.is_object()) return Fail(fmt::format("expected object, got {}", j.type_name()));
  Token t;
  TAVRIN_TRY(readTexts<kToken>(j, t));
  return t;
}

template <class Envelope>
Status saveEnvelope(const std::string& stateDir, std::string_view name, std::string_view document,
                    std::string_view signature) {
  // The document and signature are stored as the caller passed them, with no decoding, so a later
  // Verify starts again from the same base64 texts.
  return writeJSON(stateDir, name, Json(Envelope{std::string(document), std::string(signature)}));
}

template <class Envelope>
Result<Envelope> loadEnvelope(const std::string& stateDir, std::string_view name) {
  // A read error is returned unwrapped to keep ErrNotExist visible; only a failure to convert the
  // JSON is wrapped with "parse <path>".
  TAVRIN_ASSIGN(Json j, readJSON(stateDir, name));
  auto env = transport::FromJSON<Envelope>(j);
  if (!env) return FailWrap(env.error(), fmt::format("parse {}", fs::Join(stateDir, name)));
  return env;
}

}  // namespace

namespace detail {

std::string tokenPath(const std::string& stateDir) { return fs::Join(stateDir, kTokenFile); }
std::string revisionPath(const std::string& stateDir) { return fs::Join(stateDir, kRevisionFile); }
std::string markerPath(const std::string& stateDir) { return fs::Join(stateDir, kMarkerFile); }

// Splits at the first colon: text like "0102ab:<64 hex digits>" gives a 3-byte salt and a 32-byte
// expected digest. With no colon, or with either side not hex, the secret is refused. An empty
// salt is allowed, and then the digest covers the secret alone.
bool checkSecret(std::string_view hash, std::string_view secret) {
  const size_t colon = hash.find(':');
  if (colon == std::string_view::npos) return false;
  auto salt = HexDecode(hash.substr(0, colon));
  auto want = HexDecode(hash.substr(colon + 1));
  if (!salt || !want) return false;
  std::string material = *salt;
  material.append(secret);
  const Bytes got = crypto::Sha256(material);
  // Lengths are compared first, so a 31- or 33-byte digest fails here before the constant-time
  // comparison runs.
  if (want->size() != got.size()) return false;
  return crypto::ConstantTimeEqual(*want, got);
}

}  // namespace detail

Result<Token> Verify(std::string_view documentB64, std::string_view signatureB64, std::string_view pinnedKey) {
  // The key is checked before anything is decoded, so a missing key is reported even when the
  // inputs are not base64.
  if (pinnedKey.empty()) return Fail("no pinned platform release key to verify break-glass token");
  auto doc = Base64Decode(documentB64);
  if (!doc) return FailWrap(doc.error(), "decode break-glass document");
  auto sig = Base64Decode(signatureB64);
  if (!sig) return FailWrap(sig.error(), "decode break-glass signature");
  // The signature covers the decoded bytes, and it is checked before parsing, so unsigned content
  // never reaches the JSON parser.
  if (!crypto::Ed25519Verify(pinnedKey, *doc, *sig)) return Fail("break-glass token signature verification failed");
  auto token = parseToken(*doc);
  if (!token) return FailWrap(token.error(), "parse break-glass token");
  return token;
}

// The expiry is checked before the secret, so an expired token reports the expiry even when the
// secret is wrong as well.
Status Authorize(const Token& token, std::string_view secret, TimePoint now) {
  if (!token.ExpiresAt.empty()) {
    // An expiry that cannot be read must not turn into "never expires".
    auto expires = ParseRFC3339(token.ExpiresAt);
    if (!expires) {
      return Fail(fmt::format("break-glass token has an unreadable expiry {}; re-arm it from the platform",
                              Quote(token.ExpiresAt)));
    }
    // Strictly later: a token expiring exactly at `now` is still accepted.
    if (now > *expires) return Fail("break-glass token has expired; re-arm it from the platform");
  }
  // An empty ReleaseSecretHash has no colon, so every secret is refused.
  if (!detail::checkSecret(token.ReleaseSecretHash, secret)) return Fail("incorrect release secret");
  return {};
}

Status SaveToken(const std::string& stateDir, std::string_view document, std::string_view signature) {
  return saveEnvelope<transport::BreakGlassTokenEnvelope>(stateDir, kTokenFile, document, signature);
}

Status SaveRevision(const std::string& stateDir, std::string_view document, std::string_view signature) {
  return saveEnvelope<transport::RevisionEnvelope>(stateDir, kRevisionFile, document, signature);
}

Result<transport::BreakGlassTokenEnvelope> LoadToken(const std::string& stateDir) {
  return loadEnvelope<transport::BreakGlassTokenEnvelope>(stateDir, kTokenFile);
}

Result<transport::RevisionEnvelope> LoadRevision(const std::string& stateDir) {
  return loadEnvelope<transport::RevisionEnvelope>(stateDir, kRevisionFile);
}

Status ClearToken(const std::string& stateDir) { return removeIfExists(detail::tokenPath(stateDir)); }

Status SaveMarker(const std::string& stateDir, std::string_view pairingId, std::string_view promotedAt) {
  Json j;
  jsonrec::WriteFields<kPromotedMarker>(j, PromotedMarker{std::string(pairingId), std::string(promotedAt)});
  return writeJSON(stateDir, kMarkerFile, j);
}

Result<std::optional<PromotedMarker>> LoadMarker(const std::string& stateDir) {
  const std::string path = detail::markerPath(stateDir);
  auto j = readJSON(stateDir, kMarkerFile);
  if (!j) {
    // A missing marker is the normal state, an empty optional, not an error.
    if (Is(j.error(), ErrNotExist)) return std::optional<PromotedMarker>();
    return Fail(std::move(j).error());
  }
  // The error texts here carry the marker's path, like those from readJSON.
  if (!j->is_object()) return Fail(fmt::format("parse {}: expected object, got {}", path, j->type_name()));
  PromotedMarker m;
  if (auto st = readTexts<kPromotedMarker>(*j, m); !st) return FailWrap(st.error(), fmt::format("parse {}", path));
  return std::optional<PromotedMarker>(std::move(m));
}

Status ClearMarker(const std::string& stateDir) { return removeIfExists(detail::markerPath(stateDir)); }

}  // namespace tavrin::breakglass
