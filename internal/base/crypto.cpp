/*
 * Wraps OpenSSL's EVP interface for Ed25519 signing, X25519 key agreement, AES-256-GCM, HMAC and
 * HKDF over SHA-256, SHA digests, random bytes and constant-time comparison. OpenSSL objects sit
 * in unique_ptrs with custom deleters, so every early return frees them. Failures become an Error
 * through opensslFail, which adds OpenSSL's reason and clears its queue. Functions that return
 * bare Bytes signal failure with an empty result. Buffers holding seeds, shared secrets, derived
 * output or unauthenticated plaintext are wiped on the paths that drop them.
 */
#include "internal/base/crypto.h"

#include <fmt/format.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <algorithm>
#include <climits>

namespace tavrin::crypto {

namespace {

// All sizes are in bytes.
constexpr size_t kAesKeySize = 32;
constexpr size_t kGcmNonceSize = 12;
constexpr size_t kGcmTagSize = 16;
constexpr size_t kSha256Size = 32;
constexpr size_t kSha1Size = 20;

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* p) const { EVP_CIPHER_CTX_free(p); }
};
struct KdfFree {
  void operator()(EVP_KDF* p) const { EVP_KDF_free(p); }
};
struct KdfCtxFree {
  void operator()(EVP_KDF_CTX* p) const { EVP_KDF_CTX_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;
using Kdf = std::unique_ptr<EVP_KDF, KdfFree>;
using KdfCtx = std::unique_ptr<EVP_KDF_CTX, KdfCtxFree>;

// OpenSSL wants a non-null pointer even for zero bytes in a few places; an
// empty string_view may carry a null one.
const unsigned char* bytesOf(std::string_view s) {
  // A one-byte static gives a pointer that is never null; OpenSSL reads zero bytes from it.
  static const unsigned char kEmpty[1] = {0};
  return s.empty() ? kEmpty : reinterpret_cast<const unsigned char*>(s.data());
}

// The non-const overload is for output buffers, which callers size before passing them.
unsigned char* bytesOf(Bytes& s) { return reinterpret_cast<unsigned char*>(s.data()); }

// Wipes a buffer that held key material before it is released.
void wipe(Bytes& s) {
  // OPENSSL_cleanse is not optimised away the way a plain memset before release may be.
  if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
  s.clear();
}

// Our own text, followed by the reason OpenSSL queued, if any. The queue is
// drained so that a stale entry never shows up in an unrelated later error.
std::unexpected<Error> opensslFail(std::string_view what) {
  // Uses the most recent queued error, then clears the whole queue.
  unsigned long code = ERR_peek_last_error();
  std::string text(what);
  if (code != 0) {
    if (const char* reason = ERR_reason_error_string(code)) text += fmt::format(": {}", reason);
  }
  ERR_clear_error();
  return Fail(std::move(text));
}

// Many EVP calls take int lengths, so sizes are checked before they are cast.
bool fitsInt(size_t n) { return n <= static_cast<size_t>(INT_MAX); }

Result<Pkey> rawPrivateKey(int type, std::string_view raw, std::string_view what) {
  // type selects Ed25519 or X25519; raw is the seed or scalar.
  Pkey key(EVP_PKEY_new_raw_private_key(type, nullptr, bytesOf(raw), raw.size()));
  if (!key) return opensslFail(fmt::format("{}: load private key", what));
  return key;
}

Result<Bytes> rawPublicOf(EVP_PKEY* key, std::string_view what) {
  // Public keys of both curves are 32 bytes; any other reported length counts as a failure.
  Bytes pub(32, '\0');
  size_t len = pub.size();
  if (EVP_PKEY_get_raw_public_key(key, bytesOf(pub), &len) != 1 || len != pub.size()) {
    return opensslFail(fmt::format("{}: derive public key", what));
  }
  return pub;
}

Bytes digest(const EVP_MD* md, size_t size, std::string_view data) {
  Bytes out(size, '\0');
  unsigned int len = 0;
  if (EVP_Digest(bytesOf(data), data.size(), bytesOf(out), &len, md, nullptr) != 1 || len != size) {
    // Only an allocation failure inside OpenSSL gets here; an empty digest
    // never matches a real one, so callers that compare fail safe.
    ERR_clear_error();
    return {};
  }
  return out;
}

}  // namespace

// ---- ed25519 ----

Result<Bytes> Ed25519GenerateKey() {
  // The local seed is wiped, but the returned private key still holds it as its first half.
  TAVRIN_ASSIGN(Bytes seed, RandomBytes(kEd25519SeedSize));
  auto priv = Ed25519KeyFromSeed(seed);
  wipe(seed);
  return priv;
}

Result<Bytes> Ed25519KeyFromSeed(std::string_view seed) {
  if (seed.size() != kEd25519SeedSize) {
    return Fail(fmt::format("ed25519: bad seed length: {}", seed.size()));
  }
  TAVRIN_ASSIGN(Pkey key, rawPrivateKey(EVP_PKEY_ED25519, seed, "ed25519"));
  TAVRIN_ASSIGN(Bytes pub, rawPublicOf(key.get(), "ed25519"));
  // The private key is laid out as the seed followed by the public key derived from it.
  Bytes priv;
  priv.reserve(kEd25519PrivateKeySize);
  priv.append(seed);
  priv.append(pub);
  return priv;
}

Bytes Ed25519PublicKey(std::string_view priv64) {
  // Only the length is checked here; the two halves are not compared.
  if (priv64.size() != kEd25519PrivateKeySize) return {};
  return Bytes(priv64.substr(kEd25519SeedSize));
}

Result<Bytes> Ed25519Sign(std::string_view priv64, std::string_view message) {
  if (priv64.size() != kEd25519PrivateKeySize) {
    return Fail(fmt::format("ed25519: bad private key length: {}", priv64.size()));
  }
  TAVRIN_ASSIGN(Pkey key, rawPrivateKey(EVP_PKEY_ED25519, priv64.substr(0, kEd25519SeedSize), "ed25519"));
  // The public half stored after the seed must be the one the seed gives:
  // signing under a mismatched public key yields signatures that verify under
  // neither key and, worse, can expose the private scalar.
  TAVRIN_ASSIGN(Bytes pub, rawPublicOf(key.get(), "ed25519"));
  // A constant-time comparison, so the check takes the same time wherever the halves differ.
  if (!ConstantTimeEqual(pub, priv64.substr(kEd25519SeedSize))) {
    return Fail("ed25519: private key does not match its public half");
  }
  MdCtx ctx(EVP_MD_CTX_new());
  // Null digest and engine select pure one-shot Ed25519, as OpenSSL requires for this key type.
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) {
    return opensslFail("ed25519: sign");
  }
  Bytes sig(kEd25519SignatureSize, '\0');
  size_t len = sig.size();
  if (EVP_DigestSign(ctx.get(), bytesOf(sig), &len, bytesOf(message), message.size()) != 1 ||
      len != kEd25519SignatureSize) {
    return opensslFail("ed25519: sign");
  }
  return sig;
}

bool Ed25519Verify(std::string_view pub32, std::string_view message, std::string_view signature) {
  // Wrong sizes make verification fail with false rather than an error.
  if (pub32.size() != kEd25519PublicKeySize || signature.size() != kEd25519SignatureSize) return false;
  Pkey key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, bytesOf(pub32), pub32.size()));
  MdCtx ctx(EVP_MD_CTX_new());
  bool ok = key && ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
            EVP_DigestVerify(ctx.get(), bytesOf(signature), signature.size(), bytesOf(message), message.size()) == 1;
  // A failed verification is an ordinary false result, so the error queue is cleared instead of
  // reported.
  ERR_clear_error();
  return ok;
}

// ---- X25519 ----

Result<Bytes> X25519GenerateKey() { return RandomBytes(kX25519KeySize); }

Result<Bytes> X25519PublicKey(std::string_view priv32) {
  if (priv32.size() != kX25519KeySize) {
    return Fail(fmt::format("x25519: bad private key length: {}", priv32.size()));
  }
  TAVRIN_ASSIGN(Pkey key, rawPrivateKey(EVP_PKEY_X25519, priv32, "x25519"));
  return rawPublicOf(key.get(), "x25519");
}

Result<Bytes> X25519(std::string_view priv32, std::string_view peerPub32) {
  if (priv32.size() != kX25519KeySize) {
    return Fail(fmt::format("x25519: bad private key length: {}", priv32.size()));
  }
  if (peerPub32.size() != kX25519KeySize) {
    return Fail(fmt::format("x25519: bad public key length: {}", peerPub32.size()));
  }
  TAVRIN_ASSIGN(Pkey key, rawPrivateKey(EVP_PKEY_X25519, priv32, "x25519"));
  Pkey peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, bytesOf(peerPub32), peerPub32.size()));
  if (!peer) return opensslFail("x25519: load public key");
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1) {
    return opensslFail("x25519: key agreement");
  }
  Bytes secret(kX25519KeySize, '\0');
  size_t len = secret.size();
  // OpenSSL refuses an all-zero result itself; the explicit check below keeps
  // that guarantee whatever the library version does.
  if (EVP_PKEY_derive(ctx.get(), bytesOf(secret), &len) != 1 || len != kX25519KeySize) {
    ERR_clear_error();
    wipe(secret);
    return Fail("x25519: bad peer key: low order point");
  }
  static const Bytes kZero(kX25519KeySize, '\0');
  if (ConstantTimeEqual(secret, kZero)) {
    wipe(secret);
    return Fail("x25519: bad peer key: low order point");
  }
  return secret;
}

// ---- AES-256-GCM ----

namespace {

Status checkGcmInputs(std::string_view key, std::string_view nonce) {
  if (key.size() != kAesKeySize) return Fail(fmt::format("aes: invalid key size {}", key.size()));
  // GCM is used here only with a 12-byte nonce.
  if (nonce.size() != kGcmNonceSize) return Fail("cipher: incorrect nonce length given to gcm");
  return {};
}

}  // namespace

Result<Bytes> AesGcmSeal(std::string_view key32, std::string_view nonce12, std::string_view plaintext,
                         std::string_view aad) {
  TAVRIN_TRY(checkGcmInputs(key32, nonce12));
  // EVP update calls take int lengths.
  if (!fitsInt(plaintext.size()) || !fitsInt(aad.size())) return Fail("cipher: message too large for gcm");
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  // First the cipher is selected, then the IV length is set, then the key and nonce are loaded;
  // the IV length must be set before the nonce goes in.
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, int(kGcmNonceSize), nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, bytesOf(key32), bytesOf(nonce12)) != 1) {
    return opensslFail("cipher: gcm init");
  }
  int len = 0;
  // AAD is fed with a null output buffer, so it is authenticated but not encrypted.
  if (!aad.empty() && EVP_EncryptUpdate(ctx.get(), nullptr, &len, bytesOf(aad), int(aad.size())) != 1) {
    return opensslFail("cipher: gcm seal");
  }
  // The sealed output is the ciphertext followed by the 16-byte tag; for example, a 5-byte
  // plaintext gives 21 bytes.
  Bytes out(plaintext.size() + kGcmTagSize, '\0');
  int written = 0;
  if (!plaintext.empty()) {
    if (EVP_EncryptUpdate(ctx.get(), bytesOf(out), &len, bytesOf(plaintext), int(plaintext.size())) != 1) {
      return opensslFail("cipher: gcm seal");
    }
    written = len;
  }
  // GCM finalisation normally writes no bytes, so written should equal the plaintext size, which
  // the next check requires.
  if (EVP_EncryptFinal_ex(ctx.get(), bytesOf(out) + written, &len) != 1) return opensslFail("cipher: gcm seal");
  written += len;
  if (static_cast<size_t>(written) != plaintext.size() ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, int(kGcmTagSize), bytesOf(out) + written) != 1) {
    return opensslFail("cipher: gcm seal");
  }
  return out;
}

Result<Bytes> AesGcmOpen(std::string_view key32, std::string_view nonce12, std::string_view sealed,
                         std::string_view aad) {
  TAVRIN_TRY(checkGcmInputs(key32, nonce12));
  const auto authFailed = [] {
    ERR_clear_error();
    return Fail("cipher: message authentication failed");
  };
  // Input shorter than a tag gets the same error as a tag mismatch.
  if (sealed.size() < kGcmTagSize) return authFailed();
  if (!fitsInt(sealed.size()) || !fitsInt(aad.size())) return Fail("cipher: message too large for gcm");
  // This reverses the layout of AesGcmSeal: ciphertext first, tag in the last 16 bytes.
  const std::string_view ciphertext = sealed.substr(0, sealed.size() - kGcmTagSize);
  // The control call takes a non-const pointer; keep the tag in a buffer of ours.
  unsigned char tag[kGcmTagSize];
  std::copy_n(sealed.end() - kGcmTagSize, kGcmTagSize, tag);

  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, int(kGcmNonceSize), nullptr) != 1 ||
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, bytesOf(key32), bytesOf(nonce12)) != 1) {
    return opensslFail("cipher: gcm init");
  }
  int len = 0;
  if (!aad.empty() && EVP_DecryptUpdate(ctx.get(), nullptr, &len, bytesOf(aad), int(aad.size())) != 1) {
    return authFailed();
  }
  Bytes out(ciphertext.size(), '\0');
  int written = 0;
  if (!ciphertext.empty()) {
    if (EVP_DecryptUpdate(ctx.get(), bytesOf(out), &len, bytesOf(ciphertext), int(ciphertext.size())) != 1) {
      wipe(out);
      return authFailed();
    }
    written = len;
  }
  unsigned char tail[16];
  // The expected tag must be set before DecryptFinal, which checks it; tail only receives output
  // that GCM does not produce.
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, int(kGcmTagSize), tag) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), tail, &len) != 1 || static_cast<size_t>(written) != ciphertext.size()) {
    // Nothing of an unauthenticated plaintext leaves this function.
    wipe(out);
    return authFailed();
  }
  return out;
}

// ---- MAC, KDF, digests ----

Bytes HmacSha256(std::string_view key, std::string_view data) {
  Bytes out(kSha256Size, '\0');
  unsigned int len = 0;
  // HMAC takes the key length as an int, hence the fitsInt check.
  if (!fitsInt(key.size()) ||
      HMAC(EVP_sha256(), bytesOf(key), int(key.size()), bytesOf(data), data.size(), bytesOf(out), &len) == nullptr ||
      len != kSha256Size) {
    // Only an allocation failure (or an absurd key) gets here; an empty MAC
    // never equals a real one, so a comparison against it fails safe.
    ERR_clear_error();
    return {};
  }
  return out;
}

Result<Bytes> HkdfSha256(std::string_view secret, std::string_view salt, std::string_view info, size_t length) {
  // A zero length returns empty bytes without calling OpenSSL.
  if (length == 0) return Bytes{};
  // RFC 5869 caps the output at 255 times the hash length, which is 8160 bytes for SHA-256.
  if (length > 255 * kSha256Size) return Fail(fmt::format("hkdf: requested length too large: {}", length));
  Kdf kdf(EVP_KDF_fetch(nullptr, OSSL_KDF_NAME_HKDF, nullptr));
  if (!kdf) return opensslFail("hkdf: fetch");
  KdfCtx ctx(EVP_KDF_CTX_new(kdf.get()));
  if (!ctx) return opensslFail("hkdf: new context");

  // The array is non-const because the parameter constructor takes a char pointer; length 0 makes
  // OpenSSL measure the string.
  char digestName[] = "SHA256";
  // Room for the digest, key, optional salt, optional info and the end marker.
  OSSL_PARAM params[5];
  size_t n = 0;
  params[n++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digestName, 0);
  params[n++] =
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<unsigned char*>(bytesOf(secret)), secret.size());
  // No salt means HashLen zero bytes (RFC 5869), which is what OpenSSL does
  // when the parameter is absent.
  if (!salt.empty()) {
    params[n++] =
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<unsigned char*>(bytesOf(salt)), salt.size());
  }
  if (!info.empty()) {
    params[n++] =
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<unsigned char*>(bytesOf(info)), info.size());
  }
  params[n] = OSSL_PARAM_construct_end();

  Bytes out(length, '\0');
  if (EVP_KDF_derive(ctx.get(), bytesOf(out), out.size(), params) != 1) {
    wipe(out);
    return opensslFail("hkdf: derive");
  }
  return out;
}

Bytes Sha256(std::string_view data) { return digest(EVP_sha256(), kSha256Size, data); }

std::string Sha256Hex(std::string_view data) { return HexEncode(Sha256(data)); }

Bytes Sha1(std::string_view data) { return digest(EVP_sha1(), kSha1Size, data); }

struct Sha256Hasher::Impl {
  MdCtx ctx;
  bool ok = false;
};

Sha256Hasher::Sha256Hasher() : impl_(std::make_unique<Impl>()) {
  impl_->ctx.reset(EVP_MD_CTX_new());
  // When ok is false, Update does nothing and Finish returns empty bytes.
  impl_->ok = impl_->ctx && EVP_DigestInit_ex(impl_->ctx.get(), EVP_sha256(), nullptr) == 1;
  if (!impl_->ok) ERR_clear_error();
}

Sha256Hasher::~Sha256Hasher() = default;

void Sha256Hasher::Update(std::string_view data) {
  if (!impl_->ok || data.empty()) return;
  if (EVP_DigestUpdate(impl_->ctx.get(), data.data(), data.size()) != 1) {
    ERR_clear_error();
    impl_->ok = false;
  }
}

Bytes Sha256Hasher::Finish() {
  if (!impl_->ok) return {};
  // After one Finish, later calls of Update do nothing and Finish returns empty bytes.
  impl_->ok = false;  // spent, whatever happens below
  Bytes out(kSha256Size, '\0');
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(impl_->ctx.get(), bytesOf(out), &len) != 1 || len != kSha256Size) {
    ERR_clear_error();
    return {};
  }
  return out;
}

// ---- randomness and comparison ----

Result<Bytes> RandomBytes(size_t n) {
  Bytes out(n, '\0');
  size_t done = 0;
  while (done < n) {
    // RAND_bytes takes an int length, so the request is filled in chunks of 1 GiB; for example, 3
    // GiB takes three calls.
    const size_t chunk = std::min(n - done, size_t(1) << 30);
    if (RAND_bytes(bytesOf(out) + done, int(chunk)) != 1) {
      wipe(out);
      return opensslFail("read random bytes");
    }
    done += chunk;
  }
  return out;
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  // Inputs of different lengths return at once, so the timing depends on the lengths but not on
  // the contents.
  if (a.size() != b.size()) return false;
  // Two empty inputs are equal, and CRYPTO_memcmp is not called with a zero length.
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace tavrin::crypto
