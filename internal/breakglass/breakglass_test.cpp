/*
 * Tests break-glass verification, authorisation, the secret check and the state files. Each test
 * makes a fresh ed25519 key pair through Signer and signs the documents it hands to Verify, so a
 * failure can be traced to one changed input. hashOf builds the salt-colon-digest text the secret
 * check expects. The file tests each run in a fresh temporary directory and cover round trips,
 * file modes, missing and damaged files, links planted at the file names, and deeply nested JSON.
 */
#include "internal/breakglass/breakglass.h"

#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>

#include "internal/base/crypto.h"
#include "internal/base/encoding.h"
#include "internal/base/files.h"
#include "testing/testutil/matchers.h"

namespace tavrin::breakglass {
namespace {

using ::tavrin::testkit::TextOrPrefix;

// A release key pair and a way to sign documents with it.
struct Signer {
  Bytes priv;
  Bytes pub;
  // EXPECT rather than ASSERT, because a function returning a value cannot use ASSERT. On failure
  // the test is already marked failed.
  static Signer Make() {
    auto k = crypto::Ed25519GenerateKey();
    EXPECT_TRUE(k);
    return Signer{*k, crypto::Ed25519PublicKey(*k)};
  }
  // Returns empty bytes if signing fails, so the case still runs and then fails verification
  // instead of crashing.
  Bytes SignRaw(std::string_view doc) const {
    auto s = crypto::Ed25519Sign(priv, doc);
    EXPECT_TRUE(s);
    return s ? *s : Bytes{};
  }
};

// Builds the same salt ":" digest text that checkSecret splits and recomputes, both halves in hex.
std::string hashOf(std::string_view salt, std::string_view secret) {
  std::string material(salt);
  material.append(secret);
  return HexEncode(salt) + ":" + HexEncode(crypto::Sha256(material));
}

// Holds every token key plus an unknown "extra" key, to show that unknown keys are ignored. The
// secret hash is never checked by Verify, so any text will do.
const std::string kTokenDoc =
    R"({"pairingId":"pair-1","standbyInstallationId":"inst-2","issuedAt":"2024-05-01T10:00:00Z",)"
    R"("expiresAt":"2024-05-02T10:00:00Z","releaseSecretHash":"00:11","revisionHash":"rh","extra":1})";

// An array nested 100000 deep as the value of a token key, to test how the parser handles deep
// nesting.
const std::string kDeep = R"({"pairingId":)" + std::string(100000, '[') + std::string(100000, ']') + "}";

TEST(VerifyTest, Table) {
  const Signer release = Signer::Make();
  const Signer other = Signer::Make();
  const Bytes sig = release.SignRaw(kTokenDoc);
  std::string altered = kTokenDoc;
  // Flipping one bit of one byte leaves the document the same length but no longer matches the
  // signature made over the original.
  altered[10] ^= 0x01;
  struct Case {
    std::string name;
    std::string doc64;
    std::string sig64;
    std::string key;
    // The prefix form covers errors that wrap decoder or parser text not fixed by this test.
    std::string error;  // empty: verifies; ending in "*": prefix
  };
  const std::vector<Case> cases = {
      {"valid", Base64Encode(kTokenDoc), Base64Encode(sig), release.pub, ""},
      {"signed by another key", Base64Encode(kTokenDoc), Base64Encode(other.SignRaw(kTokenDoc)), release.pub,
       "break-glass token signature verification failed"},
      {"one byte of the document altered", Base64Encode(altered), Base64Encode(sig), release.pub,
       "break-glass token signature verification failed"},
      {"short signature", Base64Encode(kTokenDoc), Base64Encode(sig.substr(0, 63)), release.pub,
       "break-glass token signature verification failed"},
      {"pinned key of the wrong length", Base64Encode(kTokenDoc), Base64Encode(sig), release.pub.substr(0, 31),
       "break-glass token signature verification failed"},
      {"no pinned key, before anything is decoded", "!!not base64!!", "!!", "",
       "no pinned platform release key to verify break-glass token"},
      {"document not base64", "!!not base64!!", Base64Encode(sig), release.pub, "decode break-glass document: *"},
      {"signature not base64", Base64Encode(kTokenDoc), "%%%", release.pub, "decode break-glass signature: *"},
      {"signed document that is not JSON", Base64Encode("nope"), Base64Encode(release.SignRaw("nope")), release.pub,
       "parse break-glass token: *"},
      {"signed document with a wrongly typed field", Base64Encode(R"({"expiresAt":5})"),
       Base64Encode(release.SignRaw(R"({"expiresAt":5})")), release.pub, "parse break-glass token: *"},
      {"signed document with a list for a text", Base64Encode(R"({"pairingId":"p","revisionHash":[]})"),
       Base64Encode(release.SignRaw(R"({"pairingId":"p","revisionHash":[]})")), release.pub,
       R"(parse break-glass token: "revisionHash": expected string, got array)"},
      {"signed document nested 100000 deep", Base64Encode(kDeep), Base64Encode(release.SignRaw(kDeep)), release.pub,
       "parse break-glass token: invalid JSON"},
  };
  // Every failing case must match its expected error, and the one valid case must yield all six
  // fields in declaration order.
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto tok = Verify(tc.doc64, tc.sig64, tc.key);
    if (tc.error.empty()) {
      ASSERT_TRUE(tok) << tok.error().Text();
      EXPECT_EQ(*tok, (Token{"pair-1", "inst-2", "2024-05-01T10:00:00Z", "2024-05-02T10:00:00Z", "00:11", "rh"}));
      continue;
    }
    ASSERT_FALSE(tok);
    EXPECT_THAT(tok.error().Text(), TextOrPrefix(tc.error));
  }
}

// An empty object verifies to an all-empty Token; it is Authorize that later refuses such a token,
// for its empty hash.
TEST(VerifyTest, NoFieldIsRequired) {
  const Signer release = Signer::Make();
  auto tok = Verify(Base64Encode("{}"), Base64Encode(release.SignRaw("{}")), release.pub);
  ASSERT_TRUE(tok) << tok.error().Text();
  EXPECT_EQ(*tok, Token{});
}

TEST(AuthorizeTest, Table) {
  const TimePoint now = FromUnixSeconds(1714557600);  // 2024-05-01T10:00:00Z
  const std::string secret = "operator-secret-1";
  // The salt is plain text here, and hashOf hex-encodes it, as a real hash carries arbitrary salt
  // bytes in hex.
  const std::string hash = hashOf("salt!", secret);
  struct Case {
    std::string name;
    std::string expires;
    std::string hash;
    std::string secret;
    std::string error;  // empty: authorised
  };
  // The offset row is 12:00:01 at +02:00, one second after `now` in UTC, and the fractional row is
  // half a second after it; both are still valid.
  const std::vector<Case> cases = {
      {"no expiry, right secret", "", hash, secret, ""},
      {"expires later", "2024-05-01T10:00:01Z", hash, secret, ""},
      {"expires exactly now", "2024-05-01T10:00:00Z", hash, secret, ""},
      {"fractional expiry in the future", "2024-05-01T10:00:00.5Z", hash, secret, ""},
      {"offset expiry in the future", "2024-05-01T12:00:01+02:00", hash, secret, ""},
      {"expired one second ago, right secret", "2024-05-01T09:59:59Z", hash, secret,
       "break-glass token has expired; re-arm it from the platform"},
      {"expired and wrong secret reports the expiry", "2024-05-01T09:59:59Z", hash, "wrong",
       "break-glass token has expired; re-arm it from the platform"},
      {"unreadable expiry is refused", "next tuesday", hash, secret,
       "break-glass token has an unreadable expiry \"next tuesday\"; re-arm it from the platform"},
      {"right expiry, last character of the secret differs", "", hash, "operator-secret-2", "incorrect release secret"},
      {"empty secret", "", hash, "", "incorrect release secret"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Only the expiry and the hash are set, since Authorize reads no other field.
    Token t;
    t.ExpiresAt = tc.expires;
    t.ReleaseSecretHash = tc.hash;
    auto st = Authorize(t, tc.secret, now);
    if (tc.error.empty()) {
      EXPECT_TRUE(st) << st.error().Text();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Text(), tc.error);
    }
  }
}

TEST(CheckSecretTest, Table) {
  const std::string secret = "s3cret";
  // The salt includes a byte above 0x7f, so hex decoding must not rely on plain ASCII.
  const std::string good = hashOf("\x01\x02\xab", secret);
  // The bare digest is kept apart so the damaged rows can be built around it.
  const std::string digest = HexEncode(crypto::Sha256(std::string("\x01\x02\xab") + secret));
  // The upper-case row shows that decoding accepts either case of hex letter.
  auto upper = [](std::string s) {
    for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
  };
  struct Case {
    std::string name;
    std::string hash;
    bool match;
  };
  // A second colon stays inside the digest part, since the split happens at the first colon, and
  // the colon makes that part fail hex decoding.
  const std::vector<Case> cases = {
      {"right secret", good, true},
      {"upper-case hex", upper(good), true},
      {"empty salt", hashOf("", secret), true},
      {"no colon", HexEncode("\x01\x02\xab") + digest, false},
      {"digest not hex", "0102ab:" + std::string(64, 'z'), false},
      {"second colon in the digest", "0102ab:" + digest.substr(0, 32) + ":" + digest.substr(32), false},
      {"digest of 31 bytes", "0102ab:" + digest.substr(0, 62), false},
      {"digest of 33 bytes", "0102ab:" + digest + "00", false},
      {"salt not hex", "xyz:" + digest, false},
      {"empty hash", "", false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(detail::checkSecret(tc.hash, secret), tc.match);
  }
}

class FilesTest : public ::testing::Test {
 protected:
  // A new directory per test keeps files from one test out of the next.
  void SetUp() override {
    auto d = fs::MakeTempDir("breakglass-test");
    ASSERT_TRUE(d);
    dir_ = *d;
  }
  // A failed removal is ignored so it cannot mask the test's own result.
  void TearDown() override { (void)fs::RemoveAll(dir_); }
  std::string dir_;
};

// The envelope is stored verbatim, with the document key before the signature key, and both files
// carry mode 0600.
TEST_F(FilesTest, TokenAndRevisionRoundTripWithMode0600) {
  ASSERT_TRUE(SaveToken(dir_, "ZG9j", "c2ln"));
  ASSERT_TRUE(SaveRevision(dir_, "cmV2", "c2ln2"));

  auto tok = LoadToken(dir_);
  ASSERT_TRUE(tok) << tok.error().Text();
  EXPECT_EQ(*tok, (transport::BreakGlassTokenEnvelope{"ZG9j", "c2ln"}));
  auto rev = LoadRevision(dir_);
  ASSERT_TRUE(rev) << rev.error().Text();
  EXPECT_EQ(*rev, (transport::RevisionEnvelope{"cmV2", "c2ln2"}));

  const std::string path = fs::Join(dir_, "break-glass-token.json");
  EXPECT_EQ(*fs::ReadFile(path), R"({"document":"ZG9j","signature":"c2ln"})");
  EXPECT_EQ(*fs::Mode(path), 0600u);
  EXPECT_EQ(*fs::Mode(fs::Join(dir_, "break-glass-revision.json")), 0600u);
}

// Token and revision loads report ErrNotExist, while the marker load succeeds with no value.
TEST_F(FilesTest, MissingFiles) {
  auto tok = LoadToken(dir_);
  ASSERT_FALSE(tok);
  EXPECT_TRUE(Is(tok.error(), ErrNotExist)) << tok.error().Text();
  auto rev = LoadRevision(dir_);
  ASSERT_FALSE(rev);
  EXPECT_TRUE(Is(rev.error(), ErrNotExist));

  auto marker = LoadMarker(dir_);
  ASSERT_TRUE(marker) << marker.error().Text();
  EXPECT_FALSE(marker->has_value());

  // Clearing what is not there is quietly done.
  EXPECT_TRUE(ClearToken(dir_));
  EXPECT_TRUE(ClearMarker(dir_));
}

// Clearing the token leaves the revision and the marker in place.
TEST_F(FilesTest, ClearTokenLeavesRevisionAndMarker) {
  ASSERT_TRUE(SaveToken(dir_, "a", "b"));
  ASSERT_TRUE(SaveRevision(dir_, "c", "d"));
  ASSERT_TRUE(SaveMarker(dir_, "pair-1", "2024-05-01T10:00:00Z"));
  EXPECT_TRUE(ClearToken(dir_));
  EXPECT_TRUE(Is(LoadToken(dir_).error(), ErrNotExist));
  EXPECT_TRUE(LoadRevision(dir_));
  auto m = LoadMarker(dir_);
  ASSERT_TRUE(m && m->has_value());
}

TEST_F(FilesTest, MarkerRoundTripAndClear) {
  ASSERT_TRUE(SaveMarker(dir_, "pair-1", "2024-05-01T10:00:00Z"));
  const std::string path = fs::Join(dir_, "break-glass-promoted.json");
  // The stored text has the keys in table order, with no spaces.
  EXPECT_EQ(*fs::ReadFile(path), R"({"pairingId":"pair-1","promotedAt":"2024-05-01T10:00:00Z"})");
  EXPECT_EQ(*fs::Mode(path), 0600u);
  auto m = LoadMarker(dir_);
  ASSERT_TRUE(m) << m.error().Text();
  ASSERT_TRUE(m->has_value());
  EXPECT_EQ(**m, (PromotedMarker{"pair-1", "2024-05-01T10:00:00Z"}));
  EXPECT_TRUE(ClearMarker(dir_));
  EXPECT_FALSE(fs::Exists(path));
}

// Something that is not a file in the way of a clear: the failure comes back
// with the path, and nothing else is touched.
TEST_F(FilesTest, AClearThatCannotRemoveFails) {
  struct Case {
    const char* file;
    Status (*clear)(const std::string&);
  } cases[] = {{"break-glass-token.json", ClearToken}, {"break-glass-promoted.json", ClearMarker}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string path = fs::Join(dir_, c.file);
    ASSERT_TRUE(fs::MkdirAll(fs::Join(path, "inside"), 0700));
    Status st = c.clear(dir_);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), "remove " + path + ": is a directory");
    EXPECT_TRUE(fs::Exists(fs::Join(path, "inside")));
  }
}

// A cut-off file is a parse error, not a missing file, so callers cannot mistake it for an absent
// marker.
TEST_F(FilesTest, CutFilesFailToLoad) {
  ASSERT_TRUE(fs::WriteFile(fs::Join(dir_, "break-glass-promoted.json"), R"({"pairingId":"pa)", 0600));
  auto m = LoadMarker(dir_);
  ASSERT_FALSE(m);
  EXPECT_FALSE(Is(m.error(), ErrNotExist));
  ASSERT_TRUE(fs::WriteFile(fs::Join(dir_, "break-glass-token.json"), R"({"document":)", 0600));
  EXPECT_FALSE(LoadToken(dir_));
}

// A top-level array fails the object check; a number where text belongs names its key.
TEST_F(FilesTest, AMarkerOfOtherValuesFailsToLoad) {
  const std::string path = fs::Join(dir_, "break-glass-promoted.json");
  struct Case {
    std::string text;
    std::string err;
  } cases[] = {
      {"[]", "parse " + path + ": expected object, got array"},
      {R"({"pairingId":"p","promotedAt":1})", "parse " + path + R"(: "promotedAt": expected string, got number)"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(fs::WriteFile(path, c.text, 0600));
    auto m = LoadMarker(dir_);
    ASSERT_FALSE(m) << c.text;
    EXPECT_EQ(m.error().Text(), c.err);
  }
  // Missing and null keys read as empty; others are ignored.
  ASSERT_TRUE(fs::WriteFile(path, R"({"pairingId":null,"other":1})", 0600));
  // A null key and an unknown key both load quietly as empty fields.
  EXPECT_EQ(LoadMarker(dir_).value(), PromotedMarker{});
}

// Links planted at each file's name, to a file elsewhere and dangling: a
// save replaces the link and writes nothing through it; a load does not read
// through a link that leaves the state directory.
TEST_F(FilesTest, PlantedLinksAreNeitherWrittenNorReadThrough) {
  const std::string state = fs::Join(dir_, "state");
  const std::string victim = fs::Join(dir_, "victim");
  const std::string dangling = fs::Join(dir_, "created");
  const std::string victimJSON = R"({"document":"b3V0","signature":"b3V0","pairingId":"outside"})";
  struct Case {
    std::string file;
    std::function<Status()> save;
    std::function<bool()> loads;  // whether a load succeeds
  };
  const std::vector<Case> cases = {
      {"break-glass-token.json", [&] { return SaveToken(state, "ZG9j", "c2ln"); },
       [&] { return LoadToken(state).has_value(); }},
      {"break-glass-revision.json", [&] { return SaveRevision(state, "cmV2", "c2ln"); },
       [&] { return LoadRevision(state).has_value(); }},
      {"break-glass-promoted.json", [&] { return SaveMarker(state, "pair-1", "2024-05-01T10:00:00Z"); },
       [&] { return LoadMarker(state).has_value(); }},
  };
  for (const auto& c : cases) {
    // Each file is tried with a link to a real file outside the state directory and with a
    // dangling link, whose target must not appear.
    for (const std::string& to : {victim, dangling}) {
      SCOPED_TRACE(c.file + " -> " + to);
      // The state directory and victim are made afresh for every pass, because the end of each
      // pass removes the state directory.
      ASSERT_TRUE(fs::MkdirAll(state, 0700));
      ASSERT_TRUE(fs::WriteFile(victim, victimJSON, 0644));
      const std::string at = fs::Join(state, c.file);
      ASSERT_EQ(::symlink(to.c_str(), at.c_str()), 0);
      // Whatever the link leads to is not read, not even as a missing file.
      EXPECT_FALSE(c.loads());
      ASSERT_TRUE(c.save());
      EXPECT_EQ(fs::ReadFile(victim).value(), victimJSON);
      EXPECT_FALSE(fs::Exists(dangling));
      // After the save the name is a regular file with mode 0600, and it loads.
      EXPECT_TRUE(fs::IsRegular(at));
      EXPECT_EQ(fs::Mode(at).value(), 0600u);
      EXPECT_TRUE(c.loads());
      // The only entry left in the directory is the file itself, so the save leaves no stray
      // temporary file behind.
      EXPECT_EQ(fs::ReadDir(state).value(), std::vector<std::string>{c.file});
      ASSERT_TRUE(fs::RemoveAll(state));
    }
  }
}

TEST_F(FilesTest, DeeplyNestedFilesFailToLoad) {
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  // The token file is nested at top level, so the error points at byte 257, the first bracket past
  // 256 levels.
  ASSERT_TRUE(fs::WriteFile(fs::Join(dir_, "break-glass-token.json"), deep, 0600));
  ASSERT_TRUE(fs::WriteFile(fs::Join(dir_, "break-glass-promoted.json"), R"({"pairingId":)" + deep + "}", 0600));
  auto tok = LoadToken(dir_);
  ASSERT_FALSE(tok);
  EXPECT_EQ(tok.error().Text(), "parse " + fs::Join(dir_, "break-glass-token.json") +
                                    ": parse error at byte 257: JSON nested deeper than 256 levels");
  auto m = LoadMarker(dir_);
  ASSERT_FALSE(m);
  // Only the end of the marker error is checked, since its position text differs with the leading
  // key.
  EXPECT_THAT(m.error().Text(), ::testing::EndsWith(": JSON nested deeper than 256 levels"));
}

}  // namespace
}  // namespace tavrin::breakglass
