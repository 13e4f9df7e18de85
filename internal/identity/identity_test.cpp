#include "internal/identity/identity.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "internal/base/crypto.h"
#include "internal/base/files.h"
#include "internal/base/process.h"

namespace tavrin::identity {
namespace {

class IdentityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tmp_ = fs::MakeTempDir("tavrin-identity-").value();
    dir_ = fs::Join(tmp_, "state");
  }
  void TearDown() override { (void)fs::RemoveAll(tmp_); }
  void writeIdentity(const std::string& json) {
    ASSERT_TRUE(fs::MkdirAll(dir_, 0700));
    ASSERT_TRUE(fs::WriteFile(fs::Join(dir_, "identity.json"), json, 0600));
  }
  std::string tmp_, dir_;
};

TEST_F(IdentityTest, SaveLoadRoundTripWithModes) {
  for (bool pinned : {false, true}) {
    Identity id = Generate().value();
    EXPECT_EQ(id.ServerID, "");
    EXPECT_TRUE(id.PlatformReleaseKey.empty());
    id.ServerID = "srv-1";
    if (pinned) id.PlatformReleaseKey = std::string(32, '\x07');
    ASSERT_TRUE(id.Save(dir_));
    EXPECT_EQ(fs::Mode(dir_).value(), 0700u);
    const std::string file = fs::Join(dir_, "identity.json");
    EXPECT_EQ(fs::Mode(file).value(), 0600u);
    EXPECT_FALSE(fs::Exists(file + ".tmp"));
    const std::string text = fs::ReadFile(file).value();
    EXPECT_EQ(text.find("platformReleasePublicKey") != std::string::npos, pinned) << text;
    EXPECT_EQ(text.rfind("{\n  \"serverId\": \"srv-1\",\n  \"privateKey\": \"", 0), 0u) << text;

    Identity back = Load(dir_).value();
    EXPECT_EQ(back.ServerID, "srv-1");
    EXPECT_EQ(back.PrivateKey, id.PrivateKey);
    EXPECT_EQ(back.EncryptionKey, id.EncryptionKey);
    EXPECT_EQ(back.EncryptionPublicKeyBase64(), id.EncryptionPublicKeyBase64());
    EXPECT_EQ(back.PlatformReleaseKey, id.PlatformReleaseKey);
    EXPECT_EQ(back.PublicKeyBase64().size(), 44u);
  }
}

TEST_F(IdentityTest, LoadErrors) {
  const std::string priv = Base64Encode(std::string(64, '\x01'));
  const std::string enc = Base64Encode(std::string(32, '\x02'));
  struct Case {
    std::string json;
    std::string err;
  } cases[] = {
      {"not json", "parse identity file: invalid JSON at byte 2"},
      {R"({"privateKey":"@@"})", "decode private key: illegal base64 data at input byte 0"},
      {R"({"privateKey":")" + Base64Encode(std::string(32, '\x01')) + R"("})", "private key has 32 bytes, want 64"},
      {R"({"privateKey":")" + priv + R"(","encryptionPrivateKey":"AAAA"})",
       "parse encryption key: x25519: bad private key length: 3"},
      {R"({"privateKey":")" + priv + R"(","encryptionPrivateKey":")" + enc +
           R"(","platformReleasePublicKey":")" + Base64Encode(std::string(31, 'k')) + R"("})",
       "invalid pinned platform release key"},
      {R"({"privateKey":")" + priv + R"(","encryptionPrivateKey":")" + enc +
           R"(","platformReleasePublicKey":"not base64!"})",
       "invalid pinned platform release key"},
  };
  for (const auto& c : cases) {
    writeIdentity(c.json);
    auto r = Load(dir_);
    ASSERT_FALSE(r) << c.json;
    EXPECT_EQ(r.error().Text(), c.err);
  }
}

TEST_F(IdentityTest, MissingEncryptionKeyIsPredatesV11ByIdentity) {
  const std::string priv = Base64Encode(std::string(64, '\x01'));
  for (const std::string& json : {R"({"serverId":"s","privateKey":")" + priv + R"("})",
                                  R"({"serverId":"s","privateKey":")" + priv + R"(","encryptionPrivateKey":""})"}) {
    writeIdentity(json);
    auto r = Load(dir_);
    ASSERT_FALSE(r);
    EXPECT_TRUE(Is(r.error(), ErrIdentityPredatesV11));
  }
}

TEST_F(IdentityTest, MissingFileIsNotExistUnwrapped) {
  auto r = Load(dir_);
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrNotExist));
  EXPECT_EQ(r.error().Text().rfind("open ", 0), 0u);
}

TEST_F(IdentityTest, ErrorsNeverQuoteKeyMaterial) {
  const std::string priv = Base64Encode(std::string(64, '\x01'));
  writeIdentity(R"({"privateKey":")" + priv + R"(", oops})");
  auto r = Load(dir_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text().find(priv.substr(0, 8)), std::string::npos) << r.error().Text();
}

// Our ed25519 checked against an implementation we did not write.
TEST_F(IdentityTest, SignatureVerifiesWithOpensslTool) {
  Identity id = Generate().value();
  id.ServerID = "srv";
  ASSERT_TRUE(id.Save(dir_));
  Identity loaded = Load(dir_).value();
  const std::string msg = "POST\n/agent/v1/heartbeat\n1700000000\n" + crypto::Sha256Hex("{}");
  const std::string sig = crypto::Ed25519Sign(loaded.PrivateKey, msg).value();
  // SubjectPublicKeyInfo of an ed25519 key: fixed prefix then the 32 bytes.
  const std::string spki = std::string("\x30\x2a\x30\x05\x06\x03\x2b\x65\x70\x03\x21\x00", 12) +
                           Base64Decode(loaded.PublicKeyBase64()).value();
  const std::string pem = "-----BEGIN PUBLIC KEY-----\n" + Base64Encode(spki) + "\n-----END PUBLIC KEY-----\n";
  ASSERT_TRUE(fs::WriteFile(fs::Join(tmp_, "pub.pem"), pem, 0600));
  ASSERT_TRUE(fs::WriteFile(fs::Join(tmp_, "msg"), msg, 0600));
  auto verify = [&](const std::string& signature) {
    EXPECT_TRUE(fs::WriteFile(fs::Join(tmp_, "sig"), signature, 0600));
    proc::Spec spec;
    spec.argv = {"openssl", "pkeyutl", "-verify", "-rawin", "-pubin", "-inkey", fs::Join(tmp_, "pub.pem"), "-in",
                 fs::Join(tmp_, "msg"), "-sigfile", fs::Join(tmp_, "sig")};
    return proc::Run(Context::Background(), spec).has_value();
  };
  EXPECT_TRUE(verify(sig));
  std::string bad = sig;
  bad[10] ^= 1;
  EXPECT_FALSE(verify(bad));
}

}  // namespace
}  // namespace tavrin::identity
