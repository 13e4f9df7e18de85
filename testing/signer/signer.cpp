/*
 * Wraps ed25519 keys from the crypto library in a signer whose envelopes carry base64 of the exact
 * document bytes and of the signature over them. It also builds sealed payloads by X25519 key
 * agreement and a GCM seal. Every signing method funnels into Sign. SealSecrets builds on
 * SealBytes, which builds on SealBytesWith; only SealBytesWith takes its randomness as arguments.
 */
#include "testing/signer/signer.h"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>

#include "internal/base/crypto.h"
#include "internal/revision/json.h"
#include "internal/sealedbox/sealedbox.h"

namespace tavrin::testkit {

namespace {

// Used where a failure leaves the test with no usable key, so the process ends instead of
// returning an error.
[[noreturn]] void die(const Error& err) {
  std::fprintf(stderr, "signer: %s\n", err.Text().c_str());
  std::abort();
}

}  // namespace

Signer Signer::Generate() {
  auto priv = crypto::Ed25519GenerateKey();
  if (!priv) die(priv.error());
  Bytes pub = crypto::Ed25519PublicKey(*priv);
  return Signer(std::move(*priv), std::move(pub));
}

Result<Signer> Signer::FromSeed(std::string_view seed) {
  auto priv = crypto::Ed25519KeyFromSeed(seed);
  if (!priv) return Fail(priv.error());
  Bytes pub = crypto::Ed25519PublicKey(*priv);
  return Signer(std::move(*priv), std::move(pub));
}

Bytes Signer::Sign(std::string_view message) const {
  auto sig = crypto::Ed25519Sign(private_, message);
  if (!sig) die(sig.error());  // the key was checked when the signer was made
  return *sig;
}

Envelope Signer::SignDocument(std::string_view document) const {
  // The signature covers the raw document, not its base64 form.
  return Envelope{Base64Encode(document), Base64Encode(Sign(document))};
}

Envelope Signer::SignRevision(const revision::Revision& rev) const {
  return SignDocument(revision::MarshalRevision(rev));
}

Envelope Signer::SignBreakGlassToken(const BreakGlassToken& token) const {
  return SignDocument(BreakGlassTokenJSON(token));
}

std::string BreakGlassTokenJSON(const BreakGlassToken& token) {
  // ordered_json keeps the keys in the order written here instead of sorting them.
  nlohmann::ordered_json j = {
      {"pairingId", token.PairingID},
      {"standbyInstallationId", token.StandbyInstallationID},
      {"issuedAt", token.IssuedAt},
      {"expiresAt", token.ExpiresAt},
      {"releaseSecretHash", token.ReleaseSecretHash},
      {"revisionHash", token.RevisionHash},
  };
  // Compact output with no indentation and non-ASCII left unescaped; invalid UTF-8 is replaced
  // instead of throwing.
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// The salt is both hashed and shown in hex. For example, ReleaseSecretHash("", "x") is ":"
// followed by the SHA-256 hex of "x".
std::string ReleaseSecretHash(std::string_view salt, std::string_view secret) {
  std::string material(salt);
  material += secret;
  return HexEncode(salt) + ":" + crypto::Sha256Hex(material);
}

Result<std::string> SealBytesWith(std::string_view plaintext, std::string_view recipientPublicKey,
                                  std::string_view ephemeralPrivateKey, std::string_view nonce) {
  TAVRIN_ASSIGN(Bytes ephemeralPublic, crypto::X25519PublicKey(ephemeralPrivateKey));
  TAVRIN_ASSIGN(Bytes shared, crypto::X25519(ephemeralPrivateKey, recipientPublicKey));
  // The raw X25519 shared secret is given to newGCM as it is.
  TAVRIN_ASSIGN(auto gcm, sealedbox::detail::newGCM(shared));
  TAVRIN_ASSIGN(Bytes ciphertext, gcm.Seal(nonce, plaintext));
  // Layout: ephemeral public key, then nonce, then gcm.Seal's output, all base64 together. The
  // recipient can redo the X25519 agreement from the leading public key.
  return Base64Encode(ephemeralPublic + std::string(nonce) + ciphertext);
}

Result<std::string> SealBytes(std::string_view plaintext, std::string_view recipientPublicKey) {
  TAVRIN_ASSIGN(Bytes ephemeral, crypto::X25519GenerateKey());
  // The ephemeral key and nonce are fresh on every call, so sealing the same plaintext twice gives
  // different output.
  TAVRIN_ASSIGN(Bytes nonce, crypto::RandomBytes(sealedbox::kNonceSize));
  return SealBytesWith(plaintext, recipientPublicKey, ephemeral, nonce);
}

Result<std::string> SealSecrets(const std::map<std::string, std::string>& secrets,
                                std::string_view recipientPublicKey) {
  nlohmann::json j = nlohmann::json::object();
  // nlohmann::json keeps object keys sorted, so equal tables produce equal plaintext before
  // sealing.
  for (const auto& [k, v] : secrets) j[k] = v;
  return SealBytes(j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), recipientPublicKey);
}

}  // namespace tavrin::testkit
