/*
 * Checks the test signer against a published ed25519 vector. It also checks that envelopes verify
 * only under the signer's own key, that a signed revision parses back equal through the agent's
 * envelope parser, and that break-glass token documents carry the keys and hash form the agent
 * reads.
 */
#include "testing/signer/signer.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/base/crypto.h"

namespace tavrin::testkit {
namespace {

TEST(SignerTest, SeedGivesTheKnownKey) {
  // RFC 8032, test 1.
  auto s = Signer::FromSeed(HexDecode("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60").value());
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(HexEncode(s->PublicKey()), "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  EXPECT_EQ(HexEncode(s->Sign("")),
            "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f059"
            "5bbe24655141438e7a100b");
  // A seed of the wrong length is refused.
  EXPECT_FALSE(Signer::FromSeed("short").has_value());
}

TEST(SignerTest, EnvelopesVerifyOverTheExactDocument) {
  const Signer s = Signer::Generate();
  const Envelope env = s.SignDocument("any document bytes");
  const Bytes doc = Base64Decode(env.Document).value();
  EXPECT_EQ(doc, "any document bytes");
  EXPECT_TRUE(crypto::Ed25519Verify(s.PublicKey(), doc, Base64Decode(env.Signature).value()));
  // A different fresh key must not verify the same signature.
  EXPECT_FALSE(crypto::Ed25519Verify(Signer::Generate().PublicKey(), doc, Base64Decode(env.Signature).value()));
}

TEST(SignerTest, RevisionEnvelopeParses) {
  const Signer s = Signer::Generate();
  revision::Revision rev;
  rev.RevisionID = "r1";
  rev.Hash = "h1";
  rev.InstallationID = "i1";
  rev.Action = "APPLY";
  // Values hold raw JSON text, so the string is quoted; the test expects Standby() to report true
  // for it.
  rev.Values["TAVRIN_STANDBY"] = revision::RawJSON{R"("true")"};
  const Envelope env = s.SignRevision(rev);
  auto parsed = revision::ParseEnvelope(env.Document, env.Signature, s.PublicKey());
  ASSERT_TRUE(parsed.has_value()) << parsed.error().Text();
  // Equality with the input shows MarshalRevision and ParseEnvelope agree on every field set here.
  EXPECT_EQ(*parsed, rev);
  EXPECT_TRUE(parsed->Standby());
}

TEST(SignerTest, BreakGlassToken) {
  const Signer s = Signer::Generate();
  BreakGlassToken t{
      "pair-1", "inst-2", "2024-01-01T00:00:00Z", "2024-01-02T00:00:00Z", ReleaseSecretHash("salt", "secret"), "rh"};
  const Envelope env = s.SignBreakGlassToken(t);
  const auto j = nlohmann::json::parse(Base64Decode(env.Document).value());
  EXPECT_EQ(j.at("pairingId"), "pair-1");
  EXPECT_EQ(j.at("standbyInstallationId"), "inst-2");
  EXPECT_EQ(j.at("expiresAt"), "2024-01-02T00:00:00Z");
  EXPECT_EQ(j.at("revisionHash"), "rh");
  // The part before the colon must be the hex form of the salt, and the part after it the digest
  // of salt followed by secret.
  EXPECT_EQ(j.at("releaseSecretHash"), "73616c74:" + crypto::Sha256Hex("saltsecret"));
  // An empty salt leaves only the colon before the digest.
  EXPECT_EQ(ReleaseSecretHash("", "x"), ":" + crypto::Sha256Hex("x"));
}

}  // namespace
}  // namespace tavrin::testkit
