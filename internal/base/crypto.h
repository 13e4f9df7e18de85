// The cryptography the agent needs, over OpenSSL 3.
#pragma once

#include <memory>
#include <string_view>

#include "internal/base/encoding.h"
#include "internal/base/error.h"

namespace tavrin::crypto {

inline constexpr size_t kEd25519SeedSize = 32;
inline constexpr size_t kEd25519PublicKeySize = 32;
inline constexpr size_t kEd25519PrivateKeySize = 64;  // seed followed by public key
inline constexpr size_t kEd25519SignatureSize = 64;
inline constexpr size_t kX25519KeySize = 32;

// A fresh 64-byte ed25519 private key (seed + public key).
Result<Bytes> Ed25519GenerateKey();
// The 64-byte private key of a 32-byte seed.
Result<Bytes> Ed25519KeyFromSeed(std::string_view seed);
// The public half of a 64-byte private key (its last 32 bytes).
Bytes Ed25519PublicKey(std::string_view priv64);
// Plain ed25519 (no pre-hash, no context). Fails on a key of the wrong size.
Result<Bytes> Ed25519Sign(std::string_view priv64, std::string_view message);
// False for any failure, wrong key or signature length included.
bool Ed25519Verify(std::string_view pub32, std::string_view message, std::string_view signature);

// A fresh 32-byte X25519 private key.
Result<Bytes> X25519GenerateKey();
// The public key of a 32-byte private key.
Result<Bytes> X25519PublicKey(std::string_view priv32);
// The shared secret; fails on wrong sizes and on an all-zero result (a
// low-order peer key).
Result<Bytes> X25519(std::string_view priv32, std::string_view peerPub32);

// AES-256-GCM with a 12-byte nonce; the sealed form is ciphertext || 16-byte tag.
Result<Bytes> AesGcmSeal(std::string_view key32, std::string_view nonce12, std::string_view plaintext,
                         std::string_view aad = {});
// Fails with "cipher: message authentication failed" when the tag does not verify.
Result<Bytes> AesGcmOpen(std::string_view key32, std::string_view nonce12, std::string_view sealed,
                         std::string_view aad = {});

Bytes HmacSha256(std::string_view key, std::string_view data);
Result<Bytes> HkdfSha256(std::string_view secret, std::string_view salt, std::string_view info, size_t length);

Bytes Sha256(std::string_view data);           // 32 raw bytes
std::string Sha256Hex(std::string_view data);  // 64 lower-case hex digits
Bytes Sha1(std::string_view data);             // 20 raw bytes

// Incremental SHA-256, for hashing files without reading them whole.
class Sha256Hasher {
 public:
  Sha256Hasher();
  ~Sha256Hasher();
  Sha256Hasher(const Sha256Hasher&) = delete;
  Sha256Hasher& operator=(const Sha256Hasher&) = delete;
  void Update(std::string_view data);
  Bytes Finish();  // 32 raw bytes; the hasher is spent afterwards

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Bytes from the cryptographic random source.
Result<Bytes> RandomBytes(size_t n);

// Compares in time independent of where the inputs differ.
bool ConstantTimeEqual(std::string_view a, std::string_view b);

}  // namespace tavrin::crypto
