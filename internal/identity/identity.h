// The agent's identity: server identifier, ed25519 signing key, X25519
// encryption key and the pinned platform release key, kept in identity.json.
#pragma once

#include <string>

#include "internal/base/encoding.h"
#include "internal/base/error.h"

namespace tavrin::identity {

extern const Error ErrIdentityPredatesV11;

struct Identity {
  std::string ServerID;
  Bytes PrivateKey;          // 64 bytes: seed + public key
  Bytes EncryptionKey;       // X25519 private key, 32 bytes
  Bytes EncryptionPublic;    // its public key, 32 bytes
  Bytes PlatformReleaseKey;  // 32 bytes, or empty when none is pinned

  std::string PublicKeyBase64() const;
  std::string EncryptionPublicKeyBase64() const;
  // Writes identity.json through identity.json.tmp and a rename.
  [[nodiscard]] Status Save(const std::string& state_dir) const;
};

[[nodiscard]] Result<Identity> Generate();
// A missing file yields the operating system's not-exist error, unwrapped.
[[nodiscard]] Result<Identity> Load(const std::string& state_dir);

}  // namespace tavrin::identity
