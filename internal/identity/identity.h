// The agent's identity: server identifier, ed25519 signing key, X25519
// encryption key and the pinned platform release key, kept in identity.json.
#pragma once

#include <string>
#include <vector>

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

// A permission that SecureStateDir took away.
struct Tightened {
  std::string path;
  bool directory = false;  // the state directory; otherwise the identity file
  unsigned from = 0;       // the mode bits before
  unsigned to = 0;         // and after
};

// Makes the state directory and the identity file private before anything
// in them is trusted, as ssh does with a private key. The state directory
// (when it exists) must be owned by this process's user and is made 0700;
// an identity file must be owned by that user and writable by nobody else,
// and one that others can read is made 0600. Anything else is refused: a
// user who could write there could have replaced the keys or planted links.
// A missing directory or file is fine; it is created private later.
[[nodiscard]] Result<std::vector<Tightened>> SecureStateDir(const std::string& state_dir);

[[nodiscard]] Result<Identity> Generate();
// A missing file yields the operating system's not-exist error, unwrapped.
[[nodiscard]] Result<Identity> Load(const std::string& state_dir);

}  // namespace tavrin::identity
