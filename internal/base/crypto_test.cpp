/*
 * Checks the tavrin::crypto wrappers against known-answer vectors and against crafted bad inputs.
 * Each test decodes its hex inputs with unhex, calls the public functions and compares either the
 * hex of the result or the exact error text held in the Result, so error wording is part of the
 * contract being checked. Table-driven tests give each row a name that is streamed into the
 * failure message, so a failing row identifies itself. Tests share no state beyond the file-level
 * vector table and the constant members of the AesGcmTest fixture.
 */
#include "internal/base/crypto.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>

#include "internal/base/strings.h"

namespace tavrin::crypto {
namespace {

// On malformed hex this records a non-fatal failure that names the input, then returns an empty
// Bytes. The test keeps running, and later comparisons fail instead of the test dying on an empty
// result.
Bytes unhex(std::string_view hex) {
  auto b = HexDecode(hex);
  EXPECT_TRUE(b.has_value()) << hex;
  return b.value_or(Bytes{});
}

// ---- ed25519 (RFC 8032, section 7.1) ----

struct Ed25519Vector {
  const char* name;
  // The remaining fields are hex text. An empty message decodes to zero bytes, which TEST 1 relies
  // on. The signature is compared as text against HexEncode output, so it must use the same letter
  // case HexEncode produces.
  const char* seed;
  const char* pub;
  const char* message;
  const char* signature;
};

// Rfc8032Vectors walks every row. VerifyRejectsAlterations uses rows 0 and 2, and RejectsBadKeys
// uses rows 0 and 1, so reordering the table changes what those tests exercise.
const Ed25519Vector kEd25519Vectors[] = {
    {"TEST 1", "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bb"
     "e24655141438e7a100b"},
    {"TEST 2", "4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
     "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302"
     "aeeb00d291612bb0c00"},
    {"TEST 3", "c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
     "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9716ed"
     "28dc027beceea1ec40a"},
    {"TEST SHA(abc)", "833fe62409237b9d62ec77587520911e9a759cec1d19755b7da901b96dca3d42",
     "ec172b93ad5e563bf4932c70e1245034c35467ef2efd4d64ebf819683467e2bf",
     "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd454d4423643ce"
     "80e2a9ac94fa54ca49f",
     "dc2a4459e7369633a52b1bf277839a00201009a3efbf3ecb69bea2186c26b58909351fc9ac90b3ecfdfbc7c66431e0303dca179c138ac"
     "17ad9bef1177331a704"},
};

// Ed25519 signing is deterministic, so the signature produced from each seed must match the
// expected one byte for byte. The expected signature must also verify under the expected public
// key.
TEST(Ed25519, Rfc8032Vectors) {
  for (const auto& v : kEd25519Vectors) {
    // Tags every failure in this loop iteration with the vector's name.
    SCOPED_TRACE(v.name);
    const Bytes seed = unhex(v.seed), pub = unhex(v.pub), msg = unhex(v.message), sig = unhex(v.signature);

    auto priv = Ed25519KeyFromSeed(seed);
    ASSERT_TRUE(priv) << priv.error().Text();
    // Checks the 64-byte layout described in the header: the seed, then the public key it derives.
    EXPECT_EQ(*priv, seed + pub);
    EXPECT_EQ(Ed25519PublicKey(*priv), pub);

    auto got = Ed25519Sign(*priv, msg);
    ASSERT_TRUE(got) << got.error().Text();
    // Compares as hex text so that a mismatch prints readable digits.
    EXPECT_EQ(HexEncode(*got), v.signature);
    EXPECT_TRUE(Ed25519Verify(pub, msg, sig));
  }
}

TEST(Ed25519, VerifyRejectsAlterations) {
  const auto& v = kEd25519Vectors[2];  // a non-empty message
  const Bytes pub = unhex(v.pub), msg = unhex(v.message), sig = unhex(v.signature);
  // The unaltered triple must verify first, so each rejected case below differs from an accepted
  // one in a single respect.
  ASSERT_TRUE(Ed25519Verify(pub, msg, sig));

  // Takes the bytes by value, so each call returns a modified copy and leaves msg and sig intact
  // for the other rows.
  auto flip = [](Bytes b, size_t i) {
    b[i] = char(b[i] ^ 0x01);
    return b;
  };
  // S + L: the same group element, but a non-canonical scalar; accepting it
  // would make signatures malleable.
  auto addGroupOrder = [](Bytes s) {
    // The constant is added little-endian. Byte i of it goes onto byte 32+i of the signature,
    // which is the S half following the 32-byte R.
    const Bytes order = unhex("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");
    unsigned carry = 0;
    for (size_t i = 0; i < 32; ++i) {
      // A sum is at most 255+255+1 = 511, so carry is only ever 0 or 1. For example, 0xff + 0x01
      // gives byte 0x00 with carry 1. A carry out of the last byte is dropped.
      const unsigned sum = uint8_t(s[32 + i]) + uint8_t(order[i]) + carry;
      s[32 + i] = char(sum & 0xff);
      carry = sum >> 8;
    }
    return s;
  };

  // Byte 0 lies in R and byte 40 in S. The last row passes a 64-byte private key where a 32-byte
  // public key belongs, which must be refused rather than read partially.
  struct Case {
    const char* name;
    Bytes pub, msg, sig;
  } cases[] = {
      {"message bit flipped", pub, flip(msg, 0), sig},
      {"message extended", pub, msg + "x", sig},
      {"message empty", pub, "", sig},
      {"signature R flipped", pub, msg, flip(sig, 0)},
      {"signature S flipped", pub, msg, flip(sig, 40)},
      {"signature S plus group order", pub, msg, addGroupOrder(sig)},
      {"signature short", pub, msg, sig.substr(0, 63)},
      {"signature long", pub, msg, sig + '\0'},
      {"signature empty", pub, msg, ""},
      {"other public key", unhex(kEd25519Vectors[0].pub), msg, sig},
      {"public key short", pub.substr(0, 31), msg, sig},
      {"public key long", pub + '\0', msg, sig},
      {"private key as public key", unhex(v.seed) + pub, msg, sig},
  };
  // EXPECT rather than ASSERT, so every row is tried even after one wrongly verifies.
  for (const auto& c : cases) EXPECT_FALSE(Ed25519Verify(c.pub, c.msg, c.sig)) << c.name;
}

TEST(Ed25519, RejectsBadKeys) {
  const auto& v = kEd25519Vectors[0];
  const Bytes seed = unhex(v.seed), pub = unhex(v.pub);
  // Length 64 is refused too, so a full private key is never accepted as a seed.
  for (size_t n : {0, 31, 33, 64}) {
    EXPECT_FALSE(Ed25519KeyFromSeed(Bytes(n, 'k'))) << n;
  }
  // These are a bare 32-byte seed, 65 bytes and 63 bytes. The error text must carry the actual
  // length.
  for (const Bytes& priv : {seed, seed + pub + 'x', Bytes(63, 'k')}) {
    auto r = Ed25519Sign(priv, "m");
    ASSERT_FALSE(r) << priv.size();
    EXPECT_EQ(r.error().Text(), fmt::format("ed25519: bad private key length: {}", priv.size()));
  }
  // Ed25519PublicKey returns plain Bytes rather than a Result, and a wrong-size key yields an
  // empty value.
  EXPECT_EQ(Ed25519PublicKey(seed), "");

  // A seed stored with someone else's public half must not sign.
  auto mismatched = Ed25519Sign(seed + unhex(kEd25519Vectors[1].pub), "m");
  // The key has the right length but pairs a seed with vector 1's public half. Signing must notice
  // this and report it with its own message, distinct from the length error.
  ASSERT_FALSE(mismatched);
  EXPECT_EQ(mismatched.error().Text(), "ed25519: private key does not match its public half");
}

// Two fresh keys must differ, and each must sign in a way that only its own public half accepts.
TEST(Ed25519, GeneratedKeysSignAndVerify) {
  auto a = Ed25519GenerateKey();
  auto b = Ed25519GenerateKey();
  ASSERT_TRUE(a && b);
  ASSERT_EQ(a->size(), kEd25519PrivateKeySize);
  EXPECT_NE(*a, *b);
  // The stored public half is the one the seed gives.
  EXPECT_EQ(Ed25519KeyFromSeed(a->substr(0, kEd25519SeedSize)).value(), *a);

  auto sig = Ed25519Sign(*a, "request body");
  ASSERT_TRUE(sig);
  EXPECT_TRUE(Ed25519Verify(Ed25519PublicKey(*a), "request body", *sig));
  EXPECT_FALSE(Ed25519Verify(Ed25519PublicKey(*b), "request body", *sig));
}

// ---- X25519 (RFC 7748) ----

TEST(X25519, Rfc7748ScalarMultVectors) {
  struct Case {
    const char* scalar;
    const char* u;
    const char* out;
  } cases[] = {
      {"a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4",
       "e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c",
       "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552"},
      // The u-coordinate has its top bit set, which must be ignored.
      {"4b66e9d4d1b4673c5ad22691957d6af5c11b6421e0ea01d42ca4169e7918ba0d",
       "e5210f12786811d3f4b7959d0538ae2c31dbe7106fc03c3efc4cd549c715a493",
       "95cbde9476e8907d7aade45cb4b873f88b595a68799fa152e6f8f7647aac7957"},
  };
  for (const auto& c : cases) {
    // ASSERT stops at the first failing case, because the error text is printed only when the
    // result is absent.
    auto got = X25519(unhex(c.scalar), unhex(c.u));
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(HexEncode(*got), c.out);
  }
}

// Each side derives its public key from its private key. Each side's shared secret, computed with
// its own private key and the other's public key, must equal the same expected value.
TEST(X25519, Rfc7748DiffieHellman) {
  const Bytes alice = unhex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  const Bytes bob = unhex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
  const std::string alicePub = "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a";
  const std::string bobPub = "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f";
  const std::string shared = "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742";

  EXPECT_EQ(HexEncode(X25519PublicKey(alice).value()), alicePub);
  EXPECT_EQ(HexEncode(X25519PublicKey(bob).value()), bobPub);
  EXPECT_EQ(HexEncode(X25519(alice, unhex(bobPub)).value()), shared);
  EXPECT_EQ(HexEncode(X25519(bob, unhex(alicePub)).value()), shared);
}

TEST(X25519, GeneratedKeysAgree) {
  auto a = X25519GenerateKey();
  auto b = X25519GenerateKey();
  ASSERT_TRUE(a && b);
  ASSERT_EQ(a->size(), kX25519KeySize);
  EXPECT_NE(*a, *b);
  auto ab = X25519(*a, X25519PublicKey(*b).value());
  auto ba = X25519(*b, X25519PublicKey(*a).value());
  ASSERT_TRUE(ab && ba);
  // Diffie-Hellman symmetry: a·B and b·A must give identical bytes.
  EXPECT_EQ(*ab, *ba);
}

TEST(X25519, RejectsLowOrderPeerKeys) {
  const Bytes priv = unhex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  Bytes one(32, '\0');
  one[0] = 1;
  // Peer u-coordinates 0 and 1 must both be refused with the low-order error, whatever the private
  // key.
  for (const Bytes& peer : {Bytes(32, '\0'), one}) {
    auto r = X25519(priv, peer);
    ASSERT_FALSE(r) << HexEncode(peer);
    EXPECT_EQ(r.error().Text(), "x25519: bad peer key: low order point");
  }
}

TEST(X25519, RejectsWrongSizes) {
  const Bytes key(32, '\x09');
  // Each size error names which input is wrong and its length. The private key is checked on the
  // first call and the peer key on the second.
  EXPECT_EQ(X25519(Bytes(31, '\x09'), key).error().Text(), "x25519: bad private key length: 31");
  EXPECT_EQ(X25519(key, Bytes(33, '\x09')).error().Text(), "x25519: bad public key length: 33");
  EXPECT_FALSE(X25519(key, ""));
  // A 64-byte input, the size of an ed25519 private key, is not accepted as an X25519 private key.
  EXPECT_FALSE(X25519PublicKey(Bytes(64, '\x09')));
}

// ---- HKDF-SHA-256 (RFC 5869, appendix A) ----

TEST(Hkdf, Rfc5869Vectors) {
  // Both ends are inclusive, so range(0x00, 0x0c) yields 13 bytes.
  auto range = [](int from, int to) {
    Bytes b;
    for (int i = from; i <= to; ++i) b += char(i);
    return b;
  };
  struct Case {
    const char* name;
    Bytes ikm, salt, info;
    size_t length;
    const char* okm;
  } cases[] = {
      {"case 1", Bytes(22, '\x0b'), range(0x00, 0x0c), range(0xf0, 0xf9), 42,
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
      {"case 2", range(0x00, 0x4f), range(0x60, 0xaf), range(0xb0, 0xff), 82,
       "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c59045a99cac7827271cb41c65e590e09da3275600c2f0"
       "9b8367793a9aca3db71cc30c58179ec3e87c14c01d5c1f3434f1d87"},
      {"case 3 (no salt, no info)", Bytes(22, '\x0b'), "", "", 42,
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
      // An empty secret is still keying material (checked by hand with HMAC).
      {"empty secret", "", "", "info", 32, "9c9d340ee271138893e680038af14f2975b55e897e0aebe09e3600f928a55c8e"},
  };
  // ASSERT halts the loop on a derivation error. A wrong output only records a failure and moves
  // on.
  for (const auto& c : cases) {
    auto got = HkdfSha256(c.ikm, c.salt, c.info, c.length);
    ASSERT_TRUE(got) << c.name << ": " << got.error().Text();
    EXPECT_EQ(HexEncode(*got), c.okm) << c.name;
  }
}

TEST(Hkdf, MissingSaltIsHashLenZeros) {
  const Bytes ikm(32, '\x42');
  // An empty salt must behave exactly like 32 zero bytes, the SHA-256 output length.
  EXPECT_EQ(HkdfSha256(ikm, "", "label", 32).value(), HkdfSha256(ikm, Bytes(32, '\0'), "label", 32).value());
}

TEST(Hkdf, OutputLengthLimits) {
  // A zero-length request succeeds with an empty result rather than failing.
  EXPECT_EQ(HkdfSha256("k", "", "", 0).value(), "");
  // The ceiling is 255 blocks of 32 bytes, which is 8160 bytes. One more byte must fail.
  EXPECT_EQ(HkdfSha256("k", "", "", 255 * 32).value().size(), 255u * 32);
  EXPECT_FALSE(HkdfSha256("k", "", "", 255 * 32 + 1));
  // A shorter output is a prefix of a longer one.
  EXPECT_EQ(HkdfSha256("k", "s", "i", 40).value().substr(0, 20), HkdfSha256("k", "s", "i", 20).value());
}

// ---- HMAC and digests ----

TEST(HmacSha256, Vectors) {
  struct Case {
    Bytes key, data;
    const char* mac;
  } cases[] = {
      // RFC 4231 test cases 1 and 2.
      {Bytes(20, '\x0b'), "Hi There", "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"Jefe", "what do ya want for nothing?", "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {"", "", "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"},
  };
  // The third row checks that an empty key and empty data give a defined MAC.
  for (const auto& c : cases) EXPECT_EQ(HexEncode(HmacSha256(c.key, c.data)), c.mac) << c.data;
}

TEST(Digest, Vectors) {
  EXPECT_EQ(HexEncode(Sha256("")), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(HexEncode(Sha256("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(HexEncode(Sha1("abc")), "a9993e364706816aba3e25717850c26c9cd0d89d");
}

TEST(Sha256Hasher, IncrementalEqualsOneShot) {
  Bytes data;
  for (int i = 0; i < 200000; ++i) data += char(i * 31 + (i >> 8));
  Sha256Hasher h;
  // Uneven pieces, an empty one among them, crossing block boundaries.
  size_t at = 0;
  // The pieces end at offsets 0, 1, 64, 128, 193, 4289 and 4296. Offsets 64 and 128 fall exactly
  // on 64-byte SHA-256 block boundaries, and the others fall mid-block.
  for (size_t piece : {0, 1, 63, 64, 65, 4096, 7}) {
    h.Update(std::string_view(data).substr(at, piece));
    at += piece;
  }
  // The remaining 195704 bytes go in a single Update.
  h.Update(std::string_view(data).substr(at));
  EXPECT_EQ(h.Finish(), Sha256(data));

  Sha256Hasher empty;
  // Finishing without any Update must give the digest of empty input.
  EXPECT_EQ(empty.Finish(), Sha256(""));
}

// ---- AES-256-GCM ----

TEST(AesGcm, KnownAnswers) {
  // The GCM reference cases with an all-zero 256-bit key and nonce: the sealed
  // form must be the ciphertext followed by the tag.
  const Bytes key(32, '\0'), nonce(12, '\0');
  // Empty plaintext seals to the 16-byte tag alone, which is 32 hex digits.
  EXPECT_EQ(HexEncode(AesGcmSeal(key, nonce, "").value()), "530f8afbc74536b9a963b4f1c4cb738b");
  // 16 zero bytes seal to 32 bytes: the first 16 are ciphertext and the last 16 are the tag.
  EXPECT_EQ(HexEncode(AesGcmSeal(key, nonce, Bytes(16, '\0')).value()),
            "cea7403d4d606b6e074ec5d3baf39d18d0d1c8a799996bf0265b98b5d48ab919");
  EXPECT_EQ(AesGcmOpen(key, nonce, unhex("cea7403d4d606b6e074ec5d3baf39d18d0d1c8a799996bf0265b98b5d48ab919")).value(),
            Bytes(16, '\0'));
}

class AesGcmTest : public ::testing::Test {
 protected:
  // The key is 32 ASCII characters and the nonce is 12, so both are valid sizes. The size tests
  // cut or extend them from here.
  const Bytes key = Bytes("0123456789abcdef0123456789abcdef");
  const Bytes nonce = Bytes("nonce-12byte");
  const Bytes plaintext = Bytes("{\"DB_PASSWORD\":\"hunter2\"}");
  const Bytes aad = Bytes("header");
};

TEST_F(AesGcmTest, RoundTrip) {
  for (const Bytes& pt : {plaintext, Bytes{}, Bytes(1000, '\0')}) {
    auto sealed = AesGcmSeal(key, nonce, pt, aad);
    ASSERT_TRUE(sealed) << sealed.error().Text();
    // GCM ciphertext is as long as the plaintext, so the sealed form adds exactly the 16-byte tag,
    // even for empty input.
    EXPECT_EQ(sealed->size(), pt.size() + 16);
    auto opened = AesGcmOpen(key, nonce, *sealed, aad);
    ASSERT_TRUE(opened) << opened.error().Text();
    EXPECT_EQ(*opened, pt);
  }
}

TEST_F(AesGcmTest, TamperingFailsAuthentication) {
  const Bytes sealed = AesGcmSeal(key, nonce, plaintext, aad).value();
  auto flip = [&](size_t i) {
    Bytes b = sealed;
    // XOR with 0x80 flips one bit of a copy, leaving the sealed value itself unchanged for the
    // other rows.
    b[i] = char(b[i] ^ 0x80);
    return b;
  };
  // Only content changes here: the first key byte and the last nonce byte. Sizes stay valid, so
  // only the tag check can reject these rows.
  Bytes otherKey = key;
  otherKey[0] = 'X';
  Bytes otherNonce = nonce;
  otherNonce[11] = 'X';

  // The ciphertext is 25 bytes, as long as the plaintext. Index plaintext.size() is therefore the
  // first tag byte, and the sealed form is 41 bytes. Short, empty and tag-only inputs must all
  // yield the same authentication message as a bad tag.
  struct Case {
    const char* name;
    Bytes key, nonce, sealed, aad;
  } cases[] = {
      {"ciphertext first byte", key, nonce, flip(0), aad},
      {"ciphertext last byte", key, nonce, flip(plaintext.size() - 1), aad},
      {"tag first byte", key, nonce, flip(plaintext.size()), aad},
      {"tag last byte", key, nonce, flip(sealed.size() - 1), aad},
      {"truncated", key, nonce, sealed.substr(0, sealed.size() - 1), aad},
      {"tag only", key, nonce, sealed.substr(sealed.size() - 16), aad},
      {"shorter than a tag", key, nonce, sealed.substr(0, 15), aad},
      {"empty", key, nonce, "", aad},
      {"other aad", key, nonce, sealed, "headex"},
      {"missing aad", key, nonce, sealed, ""},
      {"other key", otherKey, nonce, sealed, aad},
      {"other nonce", key, otherNonce, sealed, aad},
  };
  for (const auto& c : cases) {
    auto r = AesGcmOpen(c.key, c.nonce, c.sealed, c.aad);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().Text(), "cipher: message authentication failed") << c.name;
  }
}

TEST_F(AesGcmTest, RejectsWrongKeyOrNonceSize) {
  // This sealed value is valid for the fixture key and nonce. Any failure to open it below must
  // therefore come from the size check, whose message must win over an authentication failure.
  const Bytes sealed = AesGcmSeal(key, nonce, plaintext).value();
  struct Case {
    Bytes key, nonce;
    const char* err;
  } cases[] = {
      {key.substr(0, 16), nonce, "aes: invalid key size 16"},
      {key + "x", nonce, "aes: invalid key size 33"},
      {"", nonce, "aes: invalid key size 0"},
      {key, nonce.substr(0, 11), "cipher: incorrect nonce length given to gcm"},
      {key, nonce + "x", "cipher: incorrect nonce length given to gcm"},
  };
  // Seal and Open must report each bad size with the identical text.
  for (const auto& c : cases) {
    auto s = AesGcmSeal(c.key, c.nonce, plaintext);
    ASSERT_FALSE(s) << c.err;
    EXPECT_EQ(s.error().Text(), c.err);
    auto o = AesGcmOpen(c.key, c.nonce, sealed);
    ASSERT_FALSE(o) << c.err;
    EXPECT_EQ(o.error().Text(), c.err);
  }
}

// ---- randomness and comparison ----

TEST(RandomBytes, LengthAndFreshness) {
  // Zero bytes is a valid request and returns an empty value.
  for (size_t n : {0, 1, 12, 32, 5000}) EXPECT_EQ(RandomBytes(n).value().size(), n);
  // Two 32-byte draws should practically never coincide.
  EXPECT_NE(RandomBytes(32).value(), RandomBytes(32).value());
}

TEST(ConstantTimeEqual, Cases) {
  // Rows built with an explicit length of 3 contain an embedded NUL. The comparison must cover the
  // full length rather than stop at the NUL. Inputs of unequal length compare unequal.
  struct Case {
    Bytes a, b;
    bool equal;
  } cases[] = {
      {"", "", true},       {"abc", "abc", true}, {Bytes("a\0c", 3), Bytes("a\0c", 3), true},  {"abc", "abd", false},
      {"abc", "ab", false}, {"", "a", false},     {Bytes("a\0c", 3), Bytes("a\0d", 3), false},
  };
  for (const auto& c : cases) EXPECT_EQ(ConstantTimeEqual(c.a, c.b), c.equal) << Quote(c.a) << " " << Quote(c.b);
}

}  // namespace
}  // namespace tavrin::crypto
