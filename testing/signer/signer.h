// Test double of the platform's signing and sealing side: a release key that
// signs revision envelopes, break-glass tokens and arbitrary documents, and a
// sealer that encrypts secret tables to an agent's X25519 public key exactly
// as the platform does.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "internal/base/encoding.h"
#include "internal/base/error.h"
#include "internal/revision/revision.h"

namespace tavrin::testkit {

// A signed document as it travels: both members standard base64.
struct Envelope {
  std::string Document;
  std::string Signature;
  bool operator==(const Envelope&) const = default;
};

// The fields of a break-glass token document.
struct BreakGlassToken {
  std::string PairingID;
  std::string StandbyInstallationID;
  std::string IssuedAt;
  std::string ExpiresAt;
  std::string ReleaseSecretHash;
  std::string RevisionHash;
};

class Signer {
 public:
  // A fresh random release key. Aborts if the random source fails: a test
  // cannot go on without a key.
  static Signer Generate();
  // The key of a 32-byte ed25519 seed, for reproducible fixtures.
  static Result<Signer> FromSeed(std::string_view seed);

  // The 32-byte public key an agent pins.
  const Bytes& PublicKey() const { return public_; }
  // The 64-byte private key (seed followed by public key).
  const Bytes& PrivateKey() const { return private_; }

  // The raw 64-byte signature over the bytes.
  Bytes Sign(std::string_view message) const;
  // Any document (revision JSON, agent update command, ...) as an envelope.
  Envelope SignDocument(std::string_view document) const;
  // The revision encoded as the platform writes it, as an envelope.
  Envelope SignRevision(const revision::Revision& rev) const;
  // A break-glass token document with the keys the agent reads.
  Envelope SignBreakGlassToken(const BreakGlassToken& token) const;

 private:
  Signer(Bytes priv, Bytes pub) : private_(std::move(priv)), public_(std::move(pub)) {}
  Bytes private_;
  Bytes public_;
};

// The JSON text of a break-glass token document.
std::string BreakGlassTokenJSON(const BreakGlassToken& token);

// The release-secret hash form of a break-glass token: hex(salt) ":"
// hex(SHA-256(salt || secret)).
std::string ReleaseSecretHash(std::string_view salt, std::string_view secret);

// Seals a table to an X25519 public key with a fresh ephemeral key and nonce.
Result<std::string> SealSecrets(const std::map<std::string, std::string>& secrets, std::string_view recipientPublicKey);
// Seals arbitrary plaintext (for payloads that are not a table).
Result<std::string> SealBytes(std::string_view plaintext, std::string_view recipientPublicKey);
// The same with a given 32-byte ephemeral private key and 12-byte nonce.
Result<std::string> SealBytesWith(std::string_view plaintext, std::string_view recipientPublicKey,
                                  std::string_view ephemeralPrivateKey, std::string_view nonce);

}  // namespace tavrin::testkit
