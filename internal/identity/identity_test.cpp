#include "internal/identity/identity.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <optional>

#include "internal/base/crypto.h"
#include "internal/base/files.h"
#include "internal/base/process.h"
#include "testing/testutil/skip.h"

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
    EXPECT_EQ(fs::ReadDir(dir_).value(), std::vector<std::string>{"identity.json"});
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
      {"[]", "parse identity file: identity file is not a JSON object"},
      // Every key is read before any is decoded, in the file's key order.
      {R"({"privateKey":"@@","encryptionPrivateKey":7})",
       "parse identity file: field encryptionPrivateKey is not a string"},
      {R"({"platformReleasePublicKey":{}})", "parse identity file: field platformReleasePublicKey is not a string"},
      {R"({"privateKey":"@@"})", "decode private key: illegal base64 data at input byte 0"},
      {R"({"privateKey":")" + Base64Encode(std::string(32, '\x01')) + R"("})", "private key has 32 bytes, want 64"},
      {R"({"privateKey":")" + priv + R"(","encryptionPrivateKey":"AAAA"})",
       "parse encryption key: x25519: bad private key length: 3"},
      {R"({"privateKey":")" + priv + R"(","encryptionPrivateKey":")" + enc + R"(","platformReleasePublicKey":")" +
           Base64Encode(std::string(31, 'k')) + R"("})",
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

TEST_F(IdentityTest, NestingBeyondTheLimitIsAParseError) {
  for (const size_t depth : {size_t{256}, size_t{100000}}) {
    writeIdentity(R"({"serverId":)" + std::string(depth, '[') + std::string(depth, ']') + "}");
    auto r = Load(dir_);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "parse identity file: JSON nested deeper than 256 levels at byte 268");
  }
  writeIdentity(R"({"serverId":)" + std::string(255, '[') + std::string(255, ']') + "}");
  EXPECT_EQ(Load(dir_).error().Text(), "parse identity file: field serverId is not a string");
}

// Links planted in the state directory: at the old fixed temporary name and
// at the identity itself. The private key never reaches a link's target, and
// what is saved loads back whole.
TEST_F(IdentityTest, SaveNeverWritesThroughPlantedLinks) {
  const std::string victim = fs::Join(tmp_, "victim");
  const std::string dangling = fs::Join(tmp_, "created-by-the-write");
  for (const std::string at : {"identity.json.tmp", "identity.json"}) {
    for (const std::string& to : {victim, dangling}) {
      SCOPED_TRACE(at + " -> " + to);
      ASSERT_TRUE(fs::MkdirAll(dir_, 0700));
      ASSERT_TRUE(fs::WriteFile(victim, "precious", 0644));
      ASSERT_EQ(::symlink(to.c_str(), fs::Join(dir_, at).c_str()), 0);
      Identity id = Generate().value();
      id.ServerID = "srv-1";
      ASSERT_TRUE(id.Save(dir_));
      EXPECT_EQ(fs::ReadFile(victim).value(), "precious");
      EXPECT_FALSE(fs::Exists(dangling));
      const std::string file = fs::Join(dir_, "identity.json");
      EXPECT_TRUE(fs::IsRegular(file));
      EXPECT_EQ(fs::ReadFileNoFollow(file).value().find(Base64Encode(id.PrivateKey)) != std::string::npos, true);
      Identity back = Load(dir_).value();
      EXPECT_EQ(back.PrivateKey, id.PrivateKey);
      EXPECT_EQ(back.ServerID, "srv-1");
      ASSERT_TRUE(fs::RemoveAll(dir_));
    }
  }
}

TEST_F(IdentityTest, SaveFailures) {
  Identity id = Generate().value();
  // The rename's failure comes back as it is, and no copy of the key stays.
  ASSERT_TRUE(fs::MkdirAll(fs::Join(dir_, "identity.json/inner"), 0700));
  auto st = id.Save(dir_);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text().rfind("rename " + fs::Join(dir_, "identity.json.tmp."), 0), 0u) << st.error().Text();
  EXPECT_EQ(fs::ReadDir(dir_).value(), std::vector<std::string>{"identity.json"});
  // A state directory that cannot be made.
  ASSERT_TRUE(fs::WriteFile(fs::Join(tmp_, "file"), "", 0600));
  auto mk = id.Save(fs::Join(tmp_, "file/state"));
  ASSERT_FALSE(mk);
  EXPECT_EQ(mk.error().Text().rfind("create state dir: ", 0), 0u) << mk.error().Text();
}

// An identity that is a link is read only when the link stays inside the
// state directory (a mounted secret's layout); one that leads elsewhere is
// refused without reading it.
TEST_F(IdentityTest, LoadFollowsNoLinkOutOfTheStateDirectory) {
  Identity id = Generate().value();
  ASSERT_TRUE(id.Save(dir_));
  const std::string file = fs::Join(dir_, "identity.json");
  ASSERT_TRUE(fs::MkdirAll(fs::Join(dir_, "..data"), 0700));
  ASSERT_TRUE(fs::Rename(file, fs::Join(dir_, "..data/identity.json")));
  ASSERT_EQ(::symlink("..data/identity.json", file.c_str()), 0);
  auto inside = Load(dir_);
  ASSERT_TRUE(inside) << inside.error().Text();
  EXPECT_EQ(inside->PrivateKey, id.PrivateKey);

  ASSERT_TRUE(fs::Rename(fs::Join(dir_, "..data/identity.json"), fs::Join(tmp_, "elsewhere.json")));
  ASSERT_TRUE(fs::Remove(file));
  for (const std::string& to : {std::string("../elsewhere.json"), fs::Join(tmp_, "elsewhere.json")}) {
    ASSERT_EQ(::symlink(to.c_str(), file.c_str()), 0);
    auto r = Load(dir_);
    ASSERT_FALSE(r) << to;
    EXPECT_EQ(r.error().Text(), "open " + file + ": leads outside " + dir_);
    ASSERT_TRUE(fs::Remove(file));
  }
}

TEST_F(IdentityTest, SecureStateDirTightensOrRefuses) {
  const std::string file = fs::Join(dir_, "identity.json");
  // Nothing there yet: nothing to do.
  EXPECT_TRUE(SecureStateDir(dir_).value().empty());

  struct Case {
    std::string name;
    unsigned dirMode;
    std::optional<unsigned> fileMode;  // none: no identity file
    std::vector<Tightened> want;
    std::string err;  // empty: success
  } cases[] = {
      {"private already", 0700, 0600u, {}, ""},
      {"no identity yet", 0700, std::nullopt, {}, ""},
      {"read-only identity", 0700, 0400u, {}, ""},
      {"open directory", 0777, 0600u, {{dir_, true, 0777, 0700}}, ""},
      {"directory others may enter", 0711, std::nullopt, {{dir_, true, 0711, 0700}}, ""},
      {"directory without the owner's write bit", 0500, std::nullopt, {{dir_, true, 0500, 0700}}, ""},
      {"identity readable by others", 0700, 0644u, {{file, false, 0644, 0600}}, ""},
      {"identity readable by the group", 0700, 0640u, {{file, false, 0640, 0600}}, ""},
      {"both", 0755, 0604u, {{dir_, true, 0755, 0700}, {file, false, 0604, 0600}}, ""},
      {"identity writable by the group",
       0700,
       0620u,
       {},
       "identity file " + file + " is writable by group or others (mode 0620); refusing to start: *"},
      {"identity writable by others",
       0777,
       0602u,
       {},
       "identity file " + file + " is writable by group or others (mode 0602); refusing to start: *"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    (void)fs::RemoveAll(dir_);
    ASSERT_TRUE(fs::MkdirAll(dir_, 0700));
    if (c.fileMode) {
      ASSERT_TRUE(fs::WriteFile(file, "{}", *c.fileMode));
    }
    ASSERT_TRUE(fs::Chmod(dir_, c.dirMode));
    auto got = SecureStateDir(dir_);
    if (!c.err.empty()) {
      ASSERT_FALSE(got);
      const std::string head = c.err.substr(0, c.err.size() - 1);
      EXPECT_EQ(got.error().Text().substr(0, head.size()), head) << got.error().Text();
      EXPECT_EQ(fs::Mode(file).value(), *c.fileMode) << "a refused file is left as it is";
      continue;
    }
    ASSERT_TRUE(got) << got.error().Text();
    ASSERT_EQ(got->size(), c.want.size());
    for (size_t i = 0; i < c.want.size(); ++i) {
      EXPECT_EQ((*got)[i].path, c.want[i].path);
      EXPECT_EQ((*got)[i].directory, c.want[i].directory);
      EXPECT_EQ((*got)[i].from, c.want[i].from);
      EXPECT_EQ((*got)[i].to, c.want[i].to);
    }
    EXPECT_EQ(fs::Mode(dir_).value(), 0700u);
    if (c.fileMode) {
      EXPECT_EQ(fs::Mode(file).value(), (*c.fileMode & 077) != 0 ? 0600u : *c.fileMode);
    }
    // Once private, there is nothing more to do.
    EXPECT_TRUE(SecureStateDir(dir_).value().empty());
  }
}

TEST_F(IdentityTest, SecureStateDirRefusesWhatAnotherUserOwns) {
  if (::geteuid() != 0) TAVRIN_SKIP_WITHOUT("changing a file's owner needs root");
  const uid_t other = 65534;
  const std::string file = fs::Join(dir_, "identity.json");
  const std::string uid = std::to_string(::geteuid());
  struct Case {
    std::string name;
    std::string chown;  // the path given to another user
    bool link;          // the identity is a link (to a private file of ours)
    std::string err;
  } cases[] = {
      {"state directory", dir_, false,
       "state directory " + dir_ + " is owned by uid 65534, not by uid " + uid +
           " that the agent runs as; refusing to start"},
      {"identity file", file, false,
       "identity file " + file + " is owned by uid 65534, not by uid " + uid +
           " that the agent runs as; refusing to start"},
      {"identity link", file, true,
       "identity file " + file + " is owned by uid 65534, not by uid " + uid +
           " that the agent runs as; refusing to start"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    (void)fs::RemoveAll(dir_);
    ASSERT_TRUE(fs::MkdirAll(dir_, 0700));
    if (c.link) {
      ASSERT_TRUE(fs::WriteFile(fs::Join(dir_, "keys.json"), "{}", 0600));
      ASSERT_EQ(::symlink("keys.json", file.c_str()), 0);
      ASSERT_EQ(::lchown(file.c_str(), other, other), 0);
    } else {
      ASSERT_TRUE(fs::WriteFile(file, "{}", 0600));
      ASSERT_EQ(::chown(c.chown.c_str(), other, other), 0);
    }
    auto got = SecureStateDir(dir_);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Text(), c.err);
  }
  // A link of our own is left for Load to judge.
  (void)fs::RemoveAll(dir_);
  ASSERT_TRUE(fs::MkdirAll(dir_, 0700));
  ASSERT_TRUE(fs::WriteFile(fs::Join(dir_, "keys.json"), "{}", 0644));
  ASSERT_EQ(::symlink("keys.json", file.c_str()), 0);
  EXPECT_TRUE(SecureStateDir(dir_).value().empty());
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
    spec.argv = {"openssl",
                 "pkeyutl",
                 "-verify",
                 "-rawin",
                 "-pubin",
                 "-inkey",
                 fs::Join(tmp_, "pub.pem"),
                 "-in",
                 fs::Join(tmp_, "msg"),
                 "-sigfile",
                 fs::Join(tmp_, "sig")};
    return proc::Run(Context::Background(), spec).has_value();
  };
  EXPECT_TRUE(verify(sig));
  std::string bad = sig;
  bad[10] ^= 1;
  EXPECT_FALSE(verify(bad));
}

}  // namespace
}  // namespace tavrin::identity
