#include "internal/sealedbox/sealedbox.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/base/crypto.h"
#include "internal/base/jsonrec.h"
#include "internal/base/strings.h"

namespace tavrin::sealedbox {

namespace {

constexpr size_t kSha256Size = 32;
constexpr size_t kAESKeySize = 32;

// Clears key material before its buffer goes back to the allocator.
void wipe(Bytes& b) {
  volatile char* p = b.data();
  for (size_t i = 0; i < b.size(); ++i) p[i] = 0;
  b.clear();
}

// A buffer that is wiped whatever way the scope is left.
struct Wiped {
  Bytes b;
  ~Wiped() { wipe(b); }
};

}  // namespace

namespace detail {

GCM::~GCM() { wipe(key_); }

Result<Bytes> GCM::Seal(std::string_view nonce, std::string_view plaintext) const {
  return crypto::AesGcmSeal(key_, nonce, plaintext);
}

Result<Bytes> GCM::Open(std::string_view nonce, std::string_view sealed) const {
  return crypto::AesGcmOpen(key_, nonce, sealed);
}

Result<Bytes> hkdfSHA256(std::string_view ikm, std::optional<std::string_view> salt, std::string_view info,
                         size_t length) {
  // An absent salt is a block of zeros (the HMAC key pads to the same block
  // either way, but say what we mean).
  const Bytes zeros(kSha256Size, '\0');
  return crypto::HkdfSha256(ikm, salt ? *salt : std::string_view(zeros), info, length);
}

Result<GCM> newGCM(std::string_view sharedSecret) {
  auto key = hkdfSHA256(sharedSecret, std::nullopt, kInfoLabel, kAESKeySize);
  if (!key) return Fail(key.error());
  return GCM(std::move(*key));
}

}  // namespace detail

Result<std::map<std::string, std::string>> UnsealWithAgentKey(std::string_view sealed, std::string_view agentKey) {
  if (agentKey.empty()) return Fail("agent has no encryption key");
  return Unseal(sealed, agentKey);
}

Result<std::map<std::string, std::string>> Unseal(std::string_view sealed, std::string_view privateKey) {
  auto raw = Base64Decode(sealed);
  if (!raw) return FailWrap(raw.error(), "decode sealed secrets");
  const std::string_view box = *raw;
  if (box.size() < kMinBoxSize) return Fail(fmt::format("sealed secrets too short ({} bytes)", box.size()));

  // Every 32-byte string is an X25519 public key; what can go wrong with it
  // (a low-order point giving the all-zero secret) shows in the agreement.
  const std::string_view ephemeral = box.substr(0, kEphemeralKeySize);
  const std::string_view nonce = box.substr(kEphemeralKeySize, kNonceSize);
  const std::string_view ciphertext = box.substr(kEphemeralKeySize + kNonceSize);

  auto shared = crypto::X25519(privateKey, ephemeral);
  if (!shared) return FailWrap(shared.error(), "ecdh");
  Wiped secret{std::move(*shared)};

  auto gcm = detail::newGCM(secret.b);
  if (!gcm) return Fail(gcm.error());

  auto opened = gcm->Open(nonce, ciphertext);
  if (!opened) return FailWrap(opened.error(), "decrypt sealed secrets");
  Wiped plain{std::move(*opened)};

  std::map<std::string, std::string> table;
  std::string problem;
  try {
    const auto j = jsonrec::Parse(plain.b);
    if (!j.is_object()) {
      problem = fmt::format("expected a JSON object, got {}", j.type_name());
    } else {
      for (const auto& [name, value] : j.items()) {
        if (!value.is_string()) {
          problem = fmt::format("value of {} is {}, not a string", Quote(name), value.type_name());
          break;
        }
        table[name] = value.get<std::string>();
      }
    }
  } catch (const nlohmann::json::parse_error& e) {
    // The reader's own message quotes the text it choked on: secret material.
    problem = jsonrec::IsTooDeep(e) ? fmt::format("{} at byte {}", jsonrec::kTooDeepText, e.byte)
                                    : fmt::format("invalid JSON near byte {}", e.byte);
  } catch (const std::exception&) {
    problem = "invalid JSON";
  }
  if (!problem.empty()) {
    for (auto& entry : table) wipe(entry.second);
    return Fail(fmt::format("parse sealed secrets payload: {}", problem));
  }
  return table;
}

}  // namespace tavrin::sealedbox
