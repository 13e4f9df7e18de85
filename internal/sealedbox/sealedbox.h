// Sealed secrets: tables of secret names to values that the platform encrypts
// to this server's X25519 public key. The agent only opens them.
//
// A box is standard base64 of: the sender's ephemeral X25519 public key (32
// bytes), an AES-GCM nonce (12 bytes), and the AES-256-GCM ciphertext with its
// 16-byte tag. The AES key is HKDF-SHA256 (no salt, info kInfoLabel, 32 bytes)
// of the X25519 shared secret; the plaintext is a JSON object of strings.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/encoding.h"
#include "internal/base/error.h"

namespace tavrin::sealedbox {

// The HKDF info label that the platform's sealing side uses as well.
inline constexpr std::string_view kInfoLabel = "tavrin-sealed-secrets-v01";
static_assert(kInfoLabel.size() == 25, "the sealing label is 25 ASCII bytes on both sides");

inline constexpr size_t kEphemeralKeySize = 32;
inline constexpr size_t kNonceSize = 12;
inline constexpr size_t kTagSize = 16;
inline constexpr size_t kMinBoxSize = kEphemeralKeySize + kNonceSize + kTagSize;  // 60

// Opens a box with the agent's 32-byte X25519 private key. Either the whole
// table or an error; nothing is logged.
Result<std::map<std::string, std::string>> Unseal(std::string_view sealed, std::string_view privateKey);
// The same with the agent's key, which an agent enrolled before keys existed
// lacks: then "agent has no encryption key".
Result<std::map<std::string, std::string>> UnsealWithAgentKey(std::string_view sealed, std::string_view agentKey);

namespace detail {

// AES-256-GCM keyed from an X25519 shared secret.
class GCM {
 public:
  explicit GCM(Bytes key) : key_(std::move(key)) {}
  ~GCM();
  GCM(const GCM&) = default;
  GCM& operator=(const GCM&) = default;
  GCM(GCM&&) = default;
  GCM& operator=(GCM&&) = default;

  // Ciphertext followed by the 16-byte tag; no associated data.
  Result<Bytes> Seal(std::string_view nonce, std::string_view plaintext) const;
  Result<Bytes> Open(std::string_view nonce, std::string_view sealed) const;

 private:
  Bytes key_;
};

// The cipher for a shared secret: HKDF-SHA256 of it with no salt and
// kInfoLabel, 32 bytes.
Result<GCM> newGCM(std::string_view sharedSecret);

// RFC 5869 extract-and-expand with HMAC-SHA-256; no salt means 32 zero bytes.
Result<Bytes> hkdfSHA256(std::string_view ikm, std::optional<std::string_view> salt, std::string_view info,
                         size_t length);

}  // namespace detail

}  // namespace tavrin::sealedbox
