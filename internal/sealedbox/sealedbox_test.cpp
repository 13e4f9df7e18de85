/*
 * Tests the sealed-box unsealer end to end. Boxes made by a separate Python sealer and by the test
 * signer must open to the same table. Every malformed, truncated, tampered or mis-keyed input must
 * fail with an error text that starts with the failing stage and never quotes the payload. The
 * HKDF and GCM helpers in detail are also checked on their own. Each test makes fresh X25519 pairs
 * with newKeyPair, and boxOf lets payloads that are not valid tables reach the JSON parser after a
 * successful decryption.
 */
#include "internal/sealedbox/sealedbox.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "internal/base/context.h"
#include "internal/base/crypto.h"
#include "internal/base/files.h"
#include "internal/base/process.h"
#include "testing/signer/signer.h"
#include "testing/testutil/matchers.h"
#include "testing/testutil/paths.h"
#include "testing/testutil/skip.h"

namespace tavrin::sealedbox {
namespace {

using ::tavrin::testkit::TextOrPrefix;
using Table = std::map<std::string, std::string>;

struct KeyPair {
  Bytes priv;
  Bytes pub;
};

// The public key is derived from the private key, so the two halves always match.
KeyPair newKeyPair() {
  KeyPair k;
  k.priv = crypto::X25519GenerateKey().value();
  k.pub = crypto::X25519PublicKey(k.priv).value();
  return k;
}

// The values hold quotes and backslashes, a multi-line certificate, an empty string and non-ASCII
// bytes in both a key and a value. Each must survive the JSON payload unchanged for the equality
// checks below to pass.
const Table kTable = {
    {"DB_PASSWORD", "p@ss \"quoted\" \\ back"},
    {"TAVRIN_TLS_WEB_CRT", "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n"},
    {"TAVRIN_REGISTRY_PASSWORD", ""},
    {"N\xc3\x9cMERIC", "v\xc3\xa4lue"},
};

// Seals the given text as it is, without building JSON, so tests can make boxes whose plaintext is
// malformed. The result is base64 text, as the Base64Decode calls on it show.
std::string boxOf(std::string_view plaintext, const KeyPair& k) { return testkit::SealBytes(plaintext, k.pub).value(); }

TEST(UnsealTest, OpensABoxSealedByAnIndependentImplementation) {
  const std::string python = "/usr/bin/python3";
  const std::string script = std::string(testkit::SourceDir()) + "/internal/sealedbox/testdata/seal.py";
  // The interoperability check needs the system interpreter, so the test is skipped without it
  // instead of failing.
  if (!fs::Exists(python)) TAVRIN_SKIP_WITHOUT("no " + python);

  const KeyPair agent = newKeyPair();
  // This JSON text must decode to exactly the entries of kTable, so both sides must agree on
  // escaping and on non-ASCII keys and values.
  const std::string payload =
      R"({"DB_PASSWORD":"p@ss \"quoted\" \\ back",)"
      R"("TAVRIN_TLS_WEB_CRT":"-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n",)"
      R"("TAVRIN_REGISTRY_PASSWORD":"","N\u00dcMERIC":"v\u00e4lue"})";
  proc::Spec spec;
  // The script gets the agent's public key in base64 and the info label as arguments and reads the
  // payload from standard input. Its standard output is passed unchanged to Unseal as the sealed
  // text.
  spec.argv = {python, script, Base64Encode(agent.pub), std::string(kInfoLabel)};
  spec.stdin_data = payload;
  auto out = proc::Run(Context::Background(), spec);
  ASSERT_TRUE(out.has_value()) << out.error().Text();

  auto table = Unseal(out->out, agent.priv);
  ASSERT_TRUE(table.has_value()) << table.error().Text();
  EXPECT_EQ(*table, kTable);
}

TEST(UnsealTest, SignerSealRoundTrips) {
  const KeyPair agent = newKeyPair();
  auto box = testkit::SealSecrets(kTable, agent.pub);
  ASSERT_TRUE(box.has_value()) << box.error().Text();
  auto table = Unseal(*box, agent.priv);
  ASSERT_TRUE(table.has_value()) << table.error().Text();
  EXPECT_EQ(*table, kTable);

  // Fresh ephemeral key and nonce every time.
  EXPECT_NE(*testkit::SealSecrets(kTable, agent.pub), *box);

  // Sealing an empty table still gives a box that opens, and it yields an empty map rather than an
  // error.
  auto empty = Unseal(*testkit::SealSecrets({}, agent.pub), agent.priv);
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
}

TEST(UnsealTest, Failures) {
  const KeyPair agent = newKeyPair();
  const KeyPair other = newKeyPair();
  const std::string box = boxOf(R"({"A":"1"})", agent);
  // Flipping the lowest bit of the last byte of a box with an empty plaintext keeps it at the
  // 60-byte minimum, so only the authentication check can refuse it.
  Bytes badTag = Base64Decode(boxOf("", agent)).value();
  badTag.back() = static_cast<char>(badTag.back() ^ 0x01);

  struct Case {
    std::string name;
    std::string sealed;
    Bytes priv;
    std::string want;  // exact text, or its start when it ends with "*"
  };
  // In the nesting cases the prefix {"A": is 5 bytes. Its object plus 255 arrays reaches 256
  // levels and is still parsed, then refused because the value is not a string. The 256th bracket
  // ends at byte 5 + 256 = 261. The 100000-deep case reports that same byte, which shows the
  // parser stops at the first level too many.
  const Case cases[] = {
      {"another private key", box, other.priv, "decrypt sealed secrets: cipher: message authentication failed"},
      {"59 bytes", Base64Encode(Bytes(59, 'x')), agent.priv, "sealed secrets too short (59 bytes)"},
      {"empty text", "", agent.priv, "sealed secrets too short (0 bytes)"},
      // An empty plaintext gives exactly 60 bytes; it gets through decryption
      // and only the payload is refused.
      {"exactly 60 bytes", boxOf("", agent), agent.priv, "parse sealed secrets payload: *"},
      {"60 bytes, tag wrong", Base64Encode(badTag), agent.priv, "decrypt sealed secrets: *"},
      {"low-order ephemeral key", Base64Encode(Bytes(60, '\0')), agent.priv, "ecdh: *"},
      {"private key of the wrong size", box, agent.priv.substr(0, 31), "ecdh: *"},
      {"URL-safe alphabet", "AAAA-_AA", agent.priv, "decode sealed secrets: *"},
      {"white space", box.substr(0, 8) + "\n" + box.substr(8), agent.priv, "decode sealed secrets: *"},
      {"JSON array", boxOf(R"(["A","1"])", agent), agent.priv, "parse sealed secrets payload: *"},
      {"JSON null", boxOf("null", agent), agent.priv, "parse sealed secrets payload: *"},
      {"numeric value", boxOf(R"({"A":"1","B":5})", agent), agent.priv, "parse sealed secrets payload: *"},
      {"null value", boxOf(R"({"A":null})", agent), agent.priv, "parse sealed secrets payload: *"},
      {"trailing data", boxOf(R"({"A":"1"} x)", agent), agent.priv, "parse sealed secrets payload: *"},
      {"nested to the limit", boxOf(R"({"A":)" + std::string(255, '[') + std::string(255, ']') + "}", agent),
       agent.priv, "parse sealed secrets payload: value of \"A\" is array, not a string"},
      {"nested one past the limit", boxOf(R"({"A":)" + std::string(256, '[') + std::string(256, ']') + "}", agent),
       agent.priv, "parse sealed secrets payload: JSON nested deeper than 256 levels at byte 261"},
      {"nested 100000 deep", boxOf(R"({"A":)" + std::string(100000, '[') + std::string(100000, ']') + "}", agent),
       agent.priv, "parse sealed secrets payload: JSON nested deeper than 256 levels at byte 261"},
  };
  // Every case must fail, and its text must match exactly or by prefix, with the case name printed
  // on a mismatch.
  for (const auto& c : cases) {
    auto r = Unseal(c.sealed, c.priv);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_THAT(r.error().Text(), TextOrPrefix(c.want)) << c.name;
  }
}

TEST(UnsealTest, URLSafeFormOfARealBoxFails) {
  const KeyPair agent = newKeyPair();
  // Seal until the standard form holds a "+" or "/" to translate.
  std::string box;
  // A box without "+" or "/" would be unchanged by the translation and would open, so sealing
  // repeats until one of them appears.
  do {
    box = boxOf(R"({"A":"1"})", agent);
  } while (box.find_first_of("+/") == std::string::npos);
  std::string urlSafe = box;
  std::replace(urlSafe.begin(), urlSafe.end(), '+', '-');
  std::replace(urlSafe.begin(), urlSafe.end(), '/', '_');
  auto r = Unseal(urlSafe, agent.priv);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Text().starts_with("decode sealed secrets: ")) << r.error().Text();
  // The untranslated box still opens, so the failure above comes from the alphabet alone.
  EXPECT_TRUE(Unseal(box, agent.priv).has_value());
}

TEST(UnsealTest, EveryFlippedByteFails) {
  const KeyPair agent = newKeyPair();
  const Bytes raw = Base64Decode(boxOf(R"({"A":"1"})", agent)).value();
  // Each byte of the raw box is flipped in turn, and every single-bit change must be refused.
  for (size_t i = 0; i < raw.size(); ++i) {
    Bytes flipped = raw;
    flipped[i] = static_cast<char>(flipped[i] ^ 0x01);
    auto r = Unseal(Base64Encode(flipped), agent.priv);
    ASSERT_FALSE(r.has_value()) << "byte " << i;
    // A flip inside the ephemeral key may already fail during key agreement, so only flips past it
    // must be reported by decryption.
    if (i >= kEphemeralKeySize) {
      EXPECT_TRUE(r.error().Text().starts_with("decrypt sealed secrets: ")) << i << ": " << r.error().Text();
    }
  }
}

TEST(UnsealTest, PayloadErrorsDoNotQuoteSecrets) {
  const KeyPair agent = newKeyPair();
  // The payloads are a numeric value, an unterminated string, trailing data and a bare word, each
  // carrying the marker text that the error must not echo.
  for (std::string payload : {R"({"A":"hunter2-secret","B":5})", R"({"A":"hunter2-secret)",
                              R"({"A":"1"} hunter2-secret)", R"(hunter2-secret)"}) {
    auto r = Unseal(boxOf(payload, agent), agent.priv);
    ASSERT_FALSE(r.has_value()) << payload;
    EXPECT_EQ(r.error().Text().find("hunter2"), std::string::npos) << r.error().Text();
  }
}

TEST(HkdfTest, RFC5869Vectors) {
  struct Case {
    std::string name;
    std::string ikm;
    std::optional<std::string> salt;
    std::string info;
    size_t length;
    std::string okm;
  };
  // The last two cases expect the same output, so an empty salt must behave like an absent one.
  const Case cases[] = {
      {"basic", std::string(22, '\x0b'), HexDecode("000102030405060708090a0b0c").value(),
       HexDecode("f0f1f2f3f4f5f6f7f8f9").value(), 42,
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
      {"longer inputs",
       HexDecode("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f"
                 "202122232425262728292a2b2c2d2e2f303132333435363738393a3b3c3d3e3f"
                 "404142434445464748494a4b4c4d4e4f")
           .value(),
       HexDecode("606162636465666768696a6b6c6d6e6f707172737475767778797a7b7c7d7e7f"
                 "808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f"
                 "a0a1a2a3a4a5a6a7a8a9aaabacadaeaf")
           .value(),
       HexDecode("b0b1b2b3b4b5b6b7b8b9babbbcbdbebfc0c1c2c3c4c5c6c7c8c9cacbcccdcecf"
                 "d0d1d2d3d4d5d6d7d8d9dadbdcdddedfe0e1e2e3e4e5e6e7e8e9eaebecedeeef"
                 "f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff")
           .value(),
       82,
       "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c"
       "59045a99cac7827271cb41c65e590e09da3275600c2f09b8367793a9aca3db71"
       "cc30c58179ec3e87c14c01d5c1f3434f1d87"},
      {"no salt, no info", std::string(22, '\x0b'), std::nullopt, "", 42,
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
      {"empty salt is no salt", std::string(22, '\x0b'), std::string(), "", 42,
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
  };
  for (const auto& c : cases) {
    // An absent salt stays absent while an empty one is passed as an empty view, which lets the
    // two cases above tell them apart.
    std::optional<std::string_view> salt;
    if (c.salt) salt = *c.salt;
    auto okm = detail::hkdfSHA256(c.ikm, salt, c.info, c.length);
    ASSERT_TRUE(okm.has_value()) << c.name;
    EXPECT_EQ(HexEncode(*okm), c.okm) << c.name;
  }
}

TEST(NewGCMTest, KeyDependsOnTheSharedSecret) {
  // Both ciphers use the same nonce, so only the key derived from the shared secret differs, and
  // the second cipher must reject the first one's box.
  const Bytes nonce(kNonceSize, '\x07');
  auto a = detail::newGCM(Bytes(32, 'a')).value();
  auto b = detail::newGCM(Bytes(32, 'b')).value();
  const Bytes sealed = a.Seal(nonce, "payload").value();
  EXPECT_EQ(a.Open(nonce, sealed).value(), "payload");
  EXPECT_FALSE(b.Open(nonce, sealed).has_value());
}

}  // namespace
}  // namespace tavrin::sealedbox
