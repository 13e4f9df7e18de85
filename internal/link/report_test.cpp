/*
 * Tests the status report's JSON form and parse errors, the spec hash's exact construction and
 * what changes it, and the marker's JSON form and its file store. hashedLink builds one fixed
 * record, and the hash test builds it twice, so equal inputs must give equal hashes. The marker
 * store test runs its steps in order on one directory (write, overwrite, damage, remove, then a
 * planted symbolic link and ids that are not plain file names), each step relying on the files the
 * earlier ones left.
 */
#include "internal/link/report.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/crypto.h"
#include "internal/link/testutil_test.h"

namespace tavrin::link {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;
using testutil::TempDir;

// Params whose keys and nested keys are out of order and whose note holds the characters <, > and
// &, so the expected hash document shows both key sorting and escaping; CredentialRef names the
// keys U and P.
revision::Link hashedLink() {
  revision::Link l = testkit::ProviderLink("lnk-h");
  l.CapabilityID = "cap";
  l.Handler = "postgres-readonly-role";
  l.Generation = 9;
  l.Params = {{"databases", testutil::raw("[\"a\",\"b\"]")},
              {"nested", testutil::raw("{\"z\":1,\"a\":{\"y\":true,\"b\":null}}")},
              {"note", testutil::raw("\"<b>&\"")}};
  l.CredentialRef = {"U", "P"};
  return l;
}

TEST(StatusReport, JSONForm) {
  StatusReport bare;
  bare.Role = "CONSUMER";
  bare.State = "ESTABLISHING";
  bare.Generation = 3;
  // With message, exports and probe empty, only role, state and generation appear, in that order.
  EXPECT_EQ(MarshalStatusReport(bare), R"({"role":"CONSUMER","state":"ESTABLISHING","generation":3})");

  StatusReport full = bare;
  full.Role = "PROVIDER";
  full.State = "ESTABLISHED";
  full.Message = "m";
  // Exports go in port first but come out host first: their keys are encoded sorted.
  full.Exports = {{"port", "5432"}, {"host", "db"}};
  full.Probe = ProbeReport{false, "down"};
  EXPECT_EQ(MarshalStatusReport(full),
            R"({"role":"PROVIDER","state":"ESTABLISHED","generation":3,"message":"m",)"
            R"("exports":{"host":"db","port":"5432"},"probe":{"ok":false,"message":"down"}})");
  // An OK probe with an empty message drops the message key and keeps only ok; parsing the text
  // back must give an equal report.
  full.Probe = ProbeReport{true, ""};
  EXPECT_THAT(MarshalStatusReport(full), HasSubstr(R"("probe":{"ok":true}})"));
  auto back = ParseStatusReport(MarshalStatusReport(full));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, full);
}

// Each error names the path of the bad field (generation, exports.port, probe.ok) with the JSON
// type expected and the one found; a top-level array fails before any field is read.
TEST(StatusReport, WhatTheReaderSays) {
  struct Case {
    std::string text;
    std::string err;
  } cases[] = {
      {"[]", "link status report is not a JSON object"},
      {R"({"generation":"3"})", "decode link status report: generation: expected integer, got string"},
      {R"({"exports":{"port":5432}})", "decode link status report: exports.port: expected string, got number"},
      {R"({"probe":"up"})", "decode link status report: probe: expected object, got string"},
      {R"({"probe":{"ok":"yes"}})", "decode link status report: probe.ok: expected boolean, got string"},
  };
  for (const auto& c : cases) {
    auto r = ParseStatusReport(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().Text(), c.err);
  }
  // Null is no probe; unknown keys are ignored.
  EXPECT_EQ(ParseStatusReport(R"({"role":"CONSUMER","probe":null,"extra":1})").value(),
            StatusReport{.Role = "CONSUMER"});
}

// The expected hash is built by hand: the record's JSON with sorted keys at every depth, the
// credential replaced by the SHA-256 hex of user, a zero byte and password, then the SHA-256 hex
// of that whole document.
TEST(SpecHash, StableAndSensitiveToEveryPart) {
  const revision::Link l = hashedLink();
  const std::string h = SpecHash("reader", "pass", l);
  EXPECT_THAT(h, MatchesRegex("[0-9a-f]{64}"));
  EXPECT_EQ(SpecHash("reader", "pass", hashedLink()), h);

  // The exact construction: the record's JSON and the credential digest.
  const std::string cred = crypto::Sha256Hex(std::string("reader") + '\0' + "pass");
  const std::string doc =
      R"({"link":{"linkId":"lnk-h","role":"PROVIDER","kind":"database/postgres","transport":"network",)"
      R"("capabilityId":"cap","handler":"postgres-readonly-role","generation":9,"endpoint":{"service":"db"},)"
      R"("peer":{"installationId":"","project":"","network":""},)"
      R"("params":{"databases":["a","b"],"nested":{"a":{"b":null,"y":true},"z":1},"note":"\u003cb\u003e\u0026"},)"
      R"("credentialRef":{"usernameKey":"U","passwordKey":"P"}},"credential":")" +
      cred + R"("})";
  EXPECT_EQ(h, crypto::Sha256Hex(doc));

  EXPECT_NE(SpecHash("reader", "pass2", l), h);
  // Without the separator, reader+pass and reade+rpass would both join to readerpass and hash
  // alike.
  EXPECT_NE(SpecHash("reade", "rpass", l), h);  // the zero byte keeps user and password apart
  // Each copy changes a single field (generation, the revoke flag, the sealed admin value, one
  // param), and every one must move the hash.
  revision::Link gen = l;
  gen.Generation = 10;
  EXPECT_NE(SpecHash("reader", "pass", gen), h);
  revision::Link revoked = l;
  revoked.Revoke = true;
  EXPECT_NE(SpecHash("reader", "pass", revoked), h);
  revision::Link sealed = l;
  sealed.AdminSealed = "x";
  EXPECT_NE(SpecHash("reader", "pass", sealed), h);
  revision::Link param = l;
  param.Params["databases"] = testutil::raw("[\"a\"]");
  EXPECT_NE(SpecHash("reader", "pass", param), h);
}

// A full marker encodes its fields in declared order, with exports sorted and the probe time in
// UTC with its fraction cut to .25; decoding that text gives back an equal marker.
TEST(Marker, JSONForm) {
  detail::marker m;
  m.LinkID = "lnk-1";
  m.Generation = 4;
  m.AppliedHash = std::string(64, 'a');
  m.State = "ESTABLISHED";
  m.Exports = {{"z", "1"}, {"a", "2"}};
  m.Reported = true;
  m.LastProbeAt = FromUnixSeconds(1'800'000'000) + std::chrono::milliseconds(250);
  EXPECT_EQ(detail::encodeMarker(m), R"({"linkId":"lnk-1","generation":4,"appliedHash":")" + std::string(64, 'a') +
                                         R"(","state":"ESTABLISHED","exports":{"a":"2","z":"1"},"reported":true,)"
                                         R"("lastProbeAt":"2027-01-15T08:00:00.25Z"})");
  EXPECT_EQ(detail::decodeMarker(detail::encodeMarker(m)), m);

  // An empty message is left out, but an empty applied hash is written; an unset probe time is
  // written as the zero time and decodes back to none.
  detail::marker failed;
  failed.LinkID = "lnk-1";
  failed.State = "FAILED";
  failed.Message = "boom";
  failed.Reported = true;
  EXPECT_EQ(detail::encodeMarker(failed),
            R"({"linkId":"lnk-1","generation":0,"appliedHash":"","state":"FAILED","message":"boom","reported":true,)"
            R"("lastProbeAt":"0001-01-01T00:00:00Z"})");
  EXPECT_EQ(detail::decodeMarker(detail::encodeMarker(failed)), failed);

  // Reading: unknown keys ignored, missing keys empty, other zones fine.
  auto empty = detail::decodeMarker("{}");
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, detail::marker{});
  // The same instant written with a +01:00 offset and the hour one higher decodes to the same time
  // point as m's.
  auto zoned = detail::decodeMarker(R"({"lastProbeAt":"2027-01-15T09:00:00.25+01:00","extra":[1]})");
  ASSERT_TRUE(zoned);
  EXPECT_EQ(zoned->LastProbeAt, m.LastProbeAt);
  // Empty text, a non-object, truncated JSON, a wrongly typed field and an unparsable time each
  // give none.
  for (const char* bad : {"", "[]", "{", R"({"reported":"yes"})", R"({"lastProbeAt":"yesterday"})"}) {
    EXPECT_FALSE(detail::decodeMarker(bad)) << bad;
  }
}

// Writing also creates the parent state directory with mode 0700, not only the links directory
// itself.
TEST(MarkerStore, FilesUnderTheLinksDirectory) {
  TempDir tmp;
  const std::string dir = fs::Join({tmp.path(), "state", "links"});
  detail::marker m;
  m.LinkID = "lnk-1";
  m.State = "ESTABLISHED";
  EXPECT_FALSE(detail::readMarker(dir, "lnk-1"));
  // Removing before anything exists succeeds.
  ASSERT_TRUE(detail::removeMarker(dir, "lnk-1"));  // nothing to remove is fine
  ASSERT_TRUE(detail::writeMarker(dir, m));
  EXPECT_EQ(detail::readMarker(dir, "lnk-1"), m);
  EXPECT_EQ(fs::Mode(dir).value(), 0700u);
  EXPECT_EQ(fs::Mode(fs::Join(dir, "lnk-1.json")).value(), 0600u);
  EXPECT_EQ(fs::Mode(fs::Join(tmp.path(), "state")).value(), 0700u);
  m.State = "FAILED";
  // A second write for the same id replaces the file, and the directory still holds a single
  // entry, lnk-1.json.
  ASSERT_TRUE(detail::writeMarker(dir, m));
  EXPECT_EQ(detail::readMarker(dir, "lnk-1")->State, "FAILED");
  EXPECT_EQ(fs::ReadDir(dir).value(), std::vector<std::string>{"lnk-1.json"});

  // A damaged file counts as no marker.
  ASSERT_TRUE(fs::WriteFile(fs::Join(dir, "lnk-2.json"), "{\"linkId\":", 0600));
  EXPECT_FALSE(detail::readMarker(dir, "lnk-2"));

  ASSERT_TRUE(detail::removeMarker(dir, "lnk-1"));
  EXPECT_FALSE(fs::Exists(fs::Join(dir, "lnk-1.json")));

  // A link planted at a marker's name is not followed, even to a good marker:
  // reading finds none, and writing replaces the link, not its target.
  const std::string planted = fs::Join({tmp.path(), "state", "planted.json"});
  m.LinkID = "lnk-3";
  const std::string plantedText = detail::encodeMarker(m);
  ASSERT_TRUE(fs::WriteFile(planted, plantedText, 0600));
  // The link points at a valid marker outside the directory, so a read that followed it would
  // succeed; getting none shows the link is not followed.
  ASSERT_EQ(::symlink(planted.c_str(), fs::Join(dir, "lnk-3.json").c_str()), 0);
  EXPECT_FALSE(detail::readMarker(dir, "lnk-3"));
  m.State = "ESTABLISHED";
  // After the write the name holds a real file with the new state, and the planted file keeps its
  // old text.
  ASSERT_TRUE(detail::writeMarker(dir, m));
  EXPECT_EQ(detail::readMarker(dir, "lnk-3"), m);
  EXPECT_EQ(fs::ReadFile(planted).value(), plantedText);

  // An id that is not a plain file name never becomes a path.
  ASSERT_TRUE(fs::WriteFile(fs::Join({tmp.path(), "state", "victim.json"}), "{}", 0600));
  // Empty, dot, dot-dot, a parent escape, a slash and a newline are each refused by read, write
  // and remove, and the write's error says invalid link id; the file one level up must still exist
  // afterwards.
  for (const std::string& bad : {std::string(""), std::string("."), std::string(".."), std::string("../victim"),
                                 std::string("a/b"), std::string("x\ny")}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(detail::readMarker(dir, bad));
    detail::marker b;
    b.LinkID = bad;
    auto w = detail::writeMarker(dir, b);
    ASSERT_FALSE(w);
    EXPECT_THAT(w.error().Text(), HasSubstr("invalid link id"));
    EXPECT_FALSE(detail::removeMarker(dir, bad));
  }
  EXPECT_TRUE(fs::Exists(fs::Join({tmp.path(), "state", "victim.json"})));
}

}  // namespace
}  // namespace tavrin::link
