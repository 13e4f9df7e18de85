// Break-glass: a platform-signed token that lets an operator promote a
// standby on this server while the platform is unreachable, the cached
// token and standby revision, and the marker left after a promotion.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/transport/records.h"

namespace tavrin::breakglass {

// The signed token document.
struct Token {
  std::string PairingID;
  std::string StandbyInstallationID;
  std::string IssuedAt;           // carried, not acted upon
  std::string ExpiresAt;          // RFC 3339; empty means no expiry
  std::string ReleaseSecretHash;  // hex salt ":" hex SHA-256(salt || secret)
  std::string RevisionHash;       // carried, not acted upon
  bool operator==(const Token&) const = default;
};

// Left behind by a successful promotion until the platform has heard of it.
struct PromotedMarker {
  std::string PairingID;
  std::string PromotedAt;  // RFC 3339, UTC, whole seconds
  bool operator==(const PromotedMarker&) const = default;
};

// Checks the plain ed25519 signature of the decoded document against the
// pinned release key and parses the token. Fails without a pinned key.
Result<Token> Verify(std::string_view documentB64, std::string_view signatureB64, std::string_view pinnedKey);

// Nothing when `secret` matches the token's hash and the token has not
// expired at `now`. An expiry that cannot be read refuses the token.
Status Authorize(const Token& token, std::string_view secret, TimePoint now);

Status SaveToken(const std::string& stateDir, std::string_view document, std::string_view signature);
Status SaveRevision(const std::string& stateDir, std::string_view document, std::string_view signature);
// A missing file is an error (wrapping ErrNotExist) like any other.
Result<transport::BreakGlassTokenEnvelope> LoadToken(const std::string& stateDir);
Result<transport::RevisionEnvelope> LoadRevision(const std::string& stateDir);
// Removes the cached token; a token already gone is no error.
Status ClearToken(const std::string& stateDir);

Status SaveMarker(const std::string& stateDir, std::string_view pairingId, std::string_view promotedAt);
// No marker and no error when the file is missing.
Result<std::optional<PromotedMarker>> LoadMarker(const std::string& stateDir);
// Removes the marker; a marker already gone is no error.
Status ClearMarker(const std::string& stateDir);

namespace detail {
// Whether `secret` matches the hash: constant time over the 32 digest bytes.
bool checkSecret(std::string_view hash, std::string_view secret);
std::string tokenPath(const std::string& stateDir);
std::string revisionPath(const std::string& stateDir);
std::string markerPath(const std::string& stateDir);
}  // namespace detail

}  // namespace tavrin::breakglass
