// The precheck and execute phases of lifecycle operations and their marker
// files, over a scripted engine and the fake platform.
#include <unistd.h>

#include <gtest/gtest.h>

#include "internal/base/strings.h"
#include "testing/loopkit/maintenance_fixture.h"

namespace tavrin::ops {
namespace {

// The ids of the built-in pre checks that an upgrade posts, in posting order. The precheck cases
// compare whole id lists against it, so a new built-in or a change of order must be made here too.
const std::vector<std::string> kUpgradePre = {"installation-state", "disk-space",     "memory",          "db-reachable",
                                              "registry-auth",      "image-pullable", "bundle-signature"};

// min-from-version bound under the id "path", for the listed ops.
std::string minFrom(const std::string& version, const std::string& ops = R"(["UPGRADE"])") {
  // Builds a version-1 prechecks.json with one entry, id "path", of kind min-from-version, limited
  // to the given ops and with minFrom as its param. The version and ops are pasted in as raw JSON
  // text, so ops must already be a JSON array, e.g. R"(["SCALE"])".
  return R"({"version": 1, "checks": [{"id": "path", "check": "min-from-version", "ops": )" + ops +
         R"(, "params": {"minFrom": ")" + version + R"("}}]})";
}

// ---- Markers ----

TEST(MaintenanceMarker, FileNames) {
  // Each case pairs an id with its expected sanitized form. The path check below shows that this
  // form also begins the marker file name, followed by a dot and then the hash.
  struct Case {
    std::string id, want;
  } cases[] = {
      {"a/b c", "a_b_c"},
      {"", "op"},
      {"Op-1_x", "Op-1_x"},
      {"../..", "_____"},
      {"\xc3\xa9t\xc3\xa9", "_t_"},        // one "_" per character
      {"\xe6\x97\xa5\xe6\x9c\xac", "__"},  // three-byte characters
      {"a\xff\xfe\x62", "a__b"},           // one "_" per invalid byte
      {"\xc3", "_"},                       // a cut sequence
      {"\xf0\x9f\x98\x80!", "__"},         // four bytes, then one
      {"\xc0\xaf", "__"},                  // an overlong form is invalid
      {"\xed\xa0\x80", "___"},             // so is a surrogate
  };
  // Both the bare sanitizer and the full path are checked. For "a/b c" the path must start with
  // "/state/maintenance/a_b_c.", with the hash and ".json" after it.
  for (const auto& c : cases) {
    EXPECT_EQ(sanitizeOpId(c.id), c.want) << Quote(c.id);
    EXPECT_TRUE(maintenanceMarkerPath("/state", c.id).starts_with("/state/maintenance/" + c.want + ".")) << Quote(c.id);
  }
  // The sanitized id, then the first 16 hex digits of the SHA-256 of the
  // exact id: these names are what every marker and work directory on disk
  // is found by.
  EXPECT_EQ(maintenanceMarkerPath("/state", "op-1"), "/state/maintenance/op-1.71a0ef7195df4865.json");
  // The exact names pin the hash part: 16 hex digits after a dot. Changing the digest, its length
  // or the separator changes every name that markers and DR work directories on disk are found by.
  EXPECT_EQ(maintenanceMarkerRel("a/b c"), "maintenance/a_b_c.0af99a6091695385.json");
  // An empty id still gets a hashed name, so it cannot collide with the plain id "op", which
  // sanitizes to the same text.
  EXPECT_EQ(opFileName(""), "op.e3b0c44298fc1c14");
}

// Two ids that sanitize alike are two operations with files of their own;
// an id of any length gives a name the file system takes.
TEST(MaintenanceMarker, EveryIdHasFilesOfItsOwn) {
  // Each pair sanitizes to the same text: "." and "/" become "_", and a slash and an invalid byte
  // each become one "_" ("x/" against "x\xff"). Only the hash of the exact id keeps their files
  // apart.
  const std::vector<std::pair<std::string, std::string>> alike = {
      {"a/b", "a_b"}, {"op-a.b", "op-a_b"}, {"", "op"}, {"\xc3\xa9", "_"}, {"x/", "x\xff"}};
  for (const auto& [one, other] : alike) {
    SCOPED_TRACE(Quote(one) + " " + Quote(other));
    // ASSERT stops at a pair the sanitizer no longer merges, because the inequality checks would
    // then say nothing about the hash.
    ASSERT_EQ(sanitizeOpId(one), sanitizeOpId(other));
    EXPECT_NE(opFileName(one), opFileName(other));
    EXPECT_NE(maintenanceMarkerRel(one), maintenanceMarkerRel(other));
  }
  // The readable part is cut after kOpNameIDMax characters; the hash still
  // tells the ids apart.
  const std::string longest(kOpNameIDMax, 'x');
  // An id of exactly kOpNameIDMax characters is kept whole and is followed directly by the dot.
  EXPECT_EQ(opFileName(longest).substr(0, kOpNameIDMax + 1), longest + ".");
  // One character more is cut back to kOpNameIDMax, so both names share the same readable part.
  EXPECT_EQ(opFileName(longest + "y").substr(0, kOpNameIDMax + 1), longest + ".");
  // 128 readable characters, 1 dot and 16 hex digits give kOpNameIDMax + 17, however long the id
  // is.
  EXPECT_EQ(opFileName(longest + "y").size(), kOpNameIDMax + 17);
  // These ids differ only in the character that was cut off, so only the hash tells their names
  // apart.
  EXPECT_NE(opFileName(longest + "y"), opFileName(longest + "z"));

  // Each marker test gets its own temporary state root, so files from other tests never answer its
  // lookups.
  const std::string dir = fs::MakeTempDir("tavrin-marker-").value();
  // Used whole, a 4000-character id would be far past the usual 255-byte file-name limit. The cut
  // keeps the name at 145 characters, while the marker inside still records the full id.
  const std::string huge(4000, 'q');
  // Aggregate order is OpId, State, Message, Checks, Reported. Artifacts stays empty, so
  // encodeMarker omits its key.
  const maintenanceMarker m{huge, "COMPLETED", "", std::nullopt, true};
  ASSERT_TRUE(saveMarker(dir, m));
  // Loading by the long id finds the file under its cut name, and the round trip returns an equal
  // marker, full id included.
  EXPECT_EQ(loadMarker(dir, huge).value(), m);
  (void)fs::RemoveAll(dir);
}

// Markers that earlier agents wrote under the sanitized id alone are still
// read, for the operation whose id they record and for no other.
TEST(MaintenanceMarker, MarkersOfEarlierAgents) {
  // Each test builds its own root, because the fallback file and the hashed file share one
  // maintenance directory.
  const std::string dir = fs::MakeTempDir("tavrin-marker-").value();
  ASSERT_TRUE(fs::MkdirAll(fs::Join(dir, "maintenance"), 0700));
  // Writes a file straight under maintenance/ with the given bare name, bypassing saveMarker, the
  // way earlier agents named markers by sanitized id alone.
  const auto earlier = [&](const std::string& name, const std::string& text) {
    ASSERT_TRUE(fs::WriteFile(fs::Join({dir, "maintenance", name}), text, 0600));
  };
  const maintenanceMarker own{"op-e", "FAILED", "fence: earlier", std::nullopt, true};
  // "op-e" sanitizes to itself, so op-e.json is exactly the fallback name loadMarker tries when
  // the hashed file is missing.
  earlier("op-e.json", encodeMarker(own));
  // No hashed file exists yet, so this value comes from the fallback read. It is accepted because
  // the id it records equals "op-e".
  EXPECT_EQ(loadMarker(dir, "op-e").value(), own);
  // Its own file, once written, is what counts.
  const maintenanceMarker now{"op-e", "COMPLETED", "", std::nullopt, false};
  // saveMarker writes only the hashed name. The older op-e.json stays where it is.
  ASSERT_TRUE(saveMarker(dir, now));
  // loadMarker returns its own file as soon as that file reads, so the fallback is never consulted
  // and the earlier FAILED outcome is shadowed.
  EXPECT_EQ(loadMarker(dir, "op-e").value(), now);

  // The marker of op-a.b, named op-a_b by an earlier agent, is not op-a_b's.
  earlier("op-a_b.json", encodeMarker({"op-a.b", "COMPLETED", "", std::nullopt, true}));
  // For op-a_b the fallback file reads, but it records another id, so loadMarker answers none
  // rather than handing over another operation's outcome.
  EXPECT_EQ(loadMarker(dir, "op-a_b").value(), std::nullopt);
  // For op-a.b the recorded id matches, so the same file is its marker.
  EXPECT_TRUE(loadMarker(dir, "op-a.b").value());

  // One that does not read may be the operation's own: refused, naming it.
  earlier("op-u.json", "{\"opId\":");
  auto bad = loadMarker(dir, "op-u");
  ASSERT_FALSE(bad);
  // The error carries the fallback name relative to the root, not the hashed name that was tried
  // first.
  ASSERT_NE(As<unreadableMarker>(bad.error()), nullptr);
  EXPECT_EQ(As<unreadableMarker>(bad.error())->rel, "maintenance/op-u.json");
  // The text starts with "parse " and the absolute path, which is how readMarker prefixes decode
  // failures.
  EXPECT_EQ(bad.error().Text().find("parse " + fs::Join(dir, "maintenance/op-u.json") + ": "), 0u)
      << bad.error().Text();
  (void)fs::RemoveAll(dir);
}

TEST(MaintenanceMarker, WrittenCompactAndReadBack) {
  // Fields in order: id, name, status, message, remediation, phase, checked-at. The Unix seconds
  // come out as the UTC timestamp in the expected text below.
  checks::CheckResult r{"memory", "Memory headroom", "WARN", "tight", "", "PRE", FromUnixSeconds(1700000000)};
  const maintenanceMarker withChecks{"op-1", "COMPLETED", "", std::vector<checks::CheckResult>{r}, true};
  // Keys follow the kMarker table order with no spaces. There is no artifacts key because the list
  // is empty.
  EXPECT_EQ(encodeMarker(withChecks),
            R"({"opId":"op-1","state":"COMPLETED","message":"","checks":[{"id":"memory","name":"Memory headroom",)"
            R"("status":"WARN","message":"tight","remediation":"","phase":"PRE","checkedAt":"2023-11-14T22:13:20Z"}],)"
            R"("reported":true})");
  // A marker without checks.
  const maintenanceMarker bare{"op-2", "FAILED", "no target revision provided for execute", std::nullopt, false};
  // No checks is written as "checks":null, never as an empty list, so the reader can tell none
  // from zero results.
  EXPECT_EQ(encodeMarker(bare),
            R"({"opId":"op-2","state":"FAILED","message":"no target revision provided for execute","checks":null,)"
            R"("reported":false})");
  // decode(encode(m)) must give back m for both shapes, including whether Checks is engaged.
  for (const auto& m : {withChecks, bare}) {
    auto back = decodeMarker(encodeMarker(m));
    ASSERT_TRUE(back) << back.error().Text();
    EXPECT_EQ(*back, m);
  }

  const std::string dir = fs::MakeTempDir("tavrin-marker-").value();
  // A missing file is a value of none, not an error.
  EXPECT_EQ(loadMarker(dir, "op-2").value(), std::nullopt);
  ASSERT_TRUE(saveMarker(dir, bare));
  // saveMarker creates the directory 0700 and the file 0600. Both modes are pinned here.
  EXPECT_EQ(fs::Mode(fs::Join(dir, "maintenance")).value(), 0700u);
  EXPECT_EQ(fs::Mode(maintenanceMarkerPath(dir, "op-2")).value(), 0600u);
  EXPECT_EQ(loadMarker(dir, "op-2").value(), bare);
  // Nothing but the marker is left in the directory.
  EXPECT_EQ(fs::ReadDir(fs::Join(dir, "maintenance")).value(), std::vector<std::string>{"op-2.e85fddc91eb032ab.json"});
  (void)fs::RemoveAll(dir);
}

TEST(MaintenanceMarker, WhatIsNotAMarker) {
  // 300 nested arrays: one of the texts decodeMarker must refuse.
  const std::string deep = std::string(300, '[') + std::string(300, ']');
  // Each text fails for its own reason: empty or non-JSON, a non-object top level, a state outside
  // COMPLETED and FAILED, a missing state, a string for reported, an object where checks needs a
  // list, or an unparsable checkedAt.
  for (const std::string& text : std::vector<std::string>{
           "", "not json", "[]", "null", R"({"opId":"a","state":"DONE"})", R"({"opId":"a"})",
           R"({"opId":"a","state":"FAILED","reported":"yes"})", R"({"opId":"a","state":"FAILED","checks":{"id":"x"}})",
           R"({"opId":"a","state":"FAILED","checks":[{"checkedAt":"yesterday"}]})", deep}) {
    EXPECT_FALSE(decodeMarker(text)) << text.substr(0, 60);
  }
  // Unknown keys are ignored. With a valid state present, the other keys may be absent.
  EXPECT_TRUE(decodeMarker(R"({"opId":"a","state":"FAILED","extra":1})"));

  const std::string dir = fs::MakeTempDir("tavrin-marker-").value();
  ASSERT_TRUE(fs::MkdirAll(fs::Join(dir, "maintenance"), 0700));
  // A truncated marker at its own hashed path. Here the error record names that hashed relative
  // path.
  ASSERT_TRUE(fs::WriteFile(maintenanceMarkerPath(dir, "op-3"), "{\"opId\":", 0600));
  auto bad = loadMarker(dir, "op-3");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().Text().find(maintenanceMarkerPath(dir, "op-3")), std::string::npos) << bad.error().Text();
  ASSERT_NE(As<unreadableMarker>(bad.error()), nullptr);
  EXPECT_EQ(As<unreadableMarker>(bad.error())->rel, maintenanceMarkerRel("op-3"));
  // A directory in its place cannot be read either.
  ASSERT_TRUE(fs::MkdirAll(maintenanceMarkerPath(dir, "op-4"), 0700));
  bad = loadMarker(dir, "op-4");
  ASSERT_FALSE(bad);
  ASSERT_NE(As<unreadableMarker>(bad.error()), nullptr);
  EXPECT_EQ(As<unreadableMarker>(bad.error())->rel, maintenanceMarkerRel("op-4"));
  (void)fs::RemoveAll(dir);
}

// What the reader says of a marker it refuses. The check results and the
// artifact reports are read as the platform client reads its records, so a
// null among them is refused rather than read as an empty record.
TEST(MaintenanceMarker, WhatTheReaderSays) {
  // Each case holds a refused text and the reader's exact error message.
  struct Case {
    std::string text;
    std::string err;
  } cases[] = {
      {R"("x")", "expected an object, got string"},
      {R"({"opId":7,"state":"FAILED"})", "opId: expected string, got number"},
      {R"({"opId":"a","state":"DONE"})", R"(state "DONE" is neither COMPLETED nor FAILED)"},
      {R"({"opId":"a","state":"FAILED","checks":[null]})",
       "checks: cannot decode check result: expected object, got null"},
      {R"({"opId":"a","state":"FAILED","artifacts":[{"epoch":"1"}]})",
       R"(artifacts: cannot decode "epoch": expected integer, got string)"},
  };
  // Field errors are prefixed with their key ("opId:", "checks:", "artifacts:"). The state check
  // quotes the bad value and names both allowed states.
  for (const auto& c : cases) {
    auto m = decodeMarker(c.text);
    ASSERT_FALSE(m) << c.text;
    EXPECT_EQ(m.error().Text(), c.err);
  }
  // No checks and an empty list of them are told apart; no artifacts is none.
  EXPECT_EQ(decodeMarker(R"({"state":"FAILED","checks":null,"artifacts":null})").value().Checks, std::nullopt);
  // An empty list stays an engaged optional holding zero results.
  EXPECT_EQ(decodeMarker(R"({"state":"FAILED","checks":[]})").value().Checks, std::vector<checks::CheckResult>{});
}

// ---- The precheck phase ----

class PrecheckTest : public maintenanceFixture {};

TEST_F(PrecheckTest, ResultsAreTheBuiltinsThenTheDeclaredOnes) {
  // The current revision at 1.0.0 and three targets of the same installation, each given its own
  // prechecks.json by declare below.
  const auto current = revAt("inst-1", "rev-1", "1.0.0");
  const auto target = revAt("inst-1", "rev-2", "2.0.0");
  const auto target201 = revAt("inst-1", "rev-3", "2.0.1");
  const auto target202 = revAt("inst-1", "rev-4", "2.0.2");
  // This target's bound for UPGRADE is 1.0.0, which the current 1.0.0 meets, so the "path" entry
  // succeeds.
  declare(target, minFrom("1.0.0"));
  // A check kind this agent lacks, on an entry limited to SCALE. The UPGRADE case still expects
  // selection to fail, so an unknown kind is refused whatever op the entry names.
  declare(target201, R"({"version": 1, "checks": [{"id": "a", "check": "nope", "ops": ["SCALE"]}]})");
  // A declaration that is not JSON. Selection fails, and its message is left unpinned.
  declare(target202, "{not json");
  // The seven built-ins followed by the declared entry, so "path" is at index 7.
  std::vector<std::string> withEntry = kUpgradePre;
  withEntry.push_back("path");
  const std::string unknown = R"(prechecks.json declares check "nope", which this agent version does not implement)";

  struct Case {
    std::string name;
    transport::PendingMaintenance op;
    std::vector<std::string> wantIds;
    // Pinned only when not empty.
    std::string wantSpecMessage;  // the one "prechecks-spec" result's message
    std::string wantLog;
  } cases[] = {
      {"upgrade without a target", op("op-1", "inst-1", "UPGRADE", "PRECHECK"), kUpgradePre, "", "precheck complete"},
      {"upgrade with a declared entry", op("op-2", "inst-1", "UPGRADE", "PRECHECK", target), withEntry, "",
       "precheck complete"},
      {"an entry for another op only",
       op("op-3", "inst-1", "RETRY", "PRECHECK", target),
       {"installation-state", "disk-space", "memory", "db-reachable", "registry-auth"},
       "",
       "precheck complete"},
      {"a check this agent lacks",
       op("op-4", "inst-1", "UPGRADE", "PRECHECK", target201),
       {"prechecks-spec"},
       unknown,
       "precheck selection failed"},
      {"an unreadable declaration",
       op("op-5", "inst-1", "UPGRADE", "PRECHECK", target202),
       {"prechecks-spec"},
       "",
       "precheck selection failed"},
      {"scale",
       op("op-6", "inst-1", "SCALE", "PRECHECK"),
       {"installation-state", "disk-space", "memory", "db-reachable", "registry-auth", "sizing-fits-server"},
       "",
       "precheck complete"},
  };
  // Each case runs one precheck and expects exactly one report posted under its op id.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared per case, so the count of wantLog counts only this case's logs.
    logs.clear();
    // The current revision comes from the caller. The declaration is read from the op's own
    // target, if it has one.
    handlePrecheck(Context::Background(), deps, &current, c.op);
    auto posted = prechecksOf(c.op.OpId);
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_EQ(ids(posted[0]), c.wantIds);
    EXPECT_EQ(logs.count(c.wantLog), 1u);
    // When selection fails, no built-in is posted: the report holds only the single prechecks-spec
    // failure.
    if (c.wantIds == std::vector<std::string>{"prechecks-spec"}) {
      const json& r = posted[0]["checks"][0];
      EXPECT_EQ(r["name"], "Bundle pre-check declaration");
      EXPECT_EQ(r["status"], "FAILED");
      EXPECT_EQ(r["phase"], "PRE");
      EXPECT_EQ(r["remediation"],
                "Upgrade the agent to a version implementing the declared checks, or correct prechecks.json and "
                "re-sign the bundle.");
      if (!c.wantSpecMessage.empty()) {
        EXPECT_EQ(r["message"], c.wantSpecMessage);
      }
      // A failed selection is logged at error level, not as a warning.
      EXPECT_EQ(logs.with("precheck selection failed")[0].level, log::Level::Error);
    }
  }
  // The declared entry ran with its params against the current version.
  auto withDeclared = prechecksOf("op-2")[0]["checks"];
  // Index 7 is the first result after the seven built-ins, i.e. the declared entry.
  EXPECT_EQ(withDeclared[7]["name"], "Upgrade path");
  // SUCCESS, because 1.0.0 meets minFrom 1.0.0.
  EXPECT_EQ(withDeclared[7]["status"], "SUCCESS");
  // Nothing was applied or changed, and no status was sent.
  EXPECT_TRUE(engine_->applied().empty());
  EXPECT_TRUE(statusesOf("inst-1").empty());
}

TEST_F(PrecheckTest, TargetThatFailsVerificationOrStagingIsLeftOut) {
  const auto current = revAt("inst-1", "rev-1", "1.0.0");
  const auto target = revAt("inst-1", "rev-2", "2.0.0");
  declare(target, minFrom("1.0.0"));

  // The target is signed with a freshly generated key instead of the fixture's signer.
  auto forged = op("op-1", "inst-1", "UPGRADE", "PRECHECK");
  auto e = testkit::Signer::Generate().SignRevision(target);
  forged.ToRevision = transport::RevisionEnvelope{e.Document, e.Signature};
  handlePrecheck(Context::Background(), deps, &current, forged);
  // With the target dropped, only the built-ins run, and the target's declared "path" entry is
  // never read.
  EXPECT_EQ(ids(prechecksOf("op-1")[0]), kUpgradePre);
  EXPECT_TRUE(logs.has(log::Level::Warn, "target revision failed verification during precheck"));
  // Verification fails before staging, so the engine never stages.
  EXPECT_EQ(engine_->stages.load(), 0);

  // Staging fails for this precheck. The target is still dropped.
  engine_->stageErr = Error("download bundle app@2.0.0: platform returned 404: bundle not found");
  handlePrecheck(Context::Background(), deps, &current, op("op-2", "inst-1", "UPGRADE", "PRECHECK", target));
  auto posted = prechecksOf("op-2")[0];
  EXPECT_EQ(ids(posted), kUpgradePre);
  // Index 5 is image-pullable in kUpgradePre. Its message says pullability waits for apply time
  // because no bundle was staged.
  EXPECT_EQ(posted["checks"][5]["message"],
            "target bundle not staged at pre-check; image pullability is verified at apply time");
  auto warn = logs.with("could not stage target bundle for precheck");
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_EQ(warn[0].attrs["error"], "download bundle app@2.0.0: platform returned 404: bundle not found");
  // The target was opened once for each precheck, no more.
  EXPECT_EQ(opened.load(), 2);
}

TEST_F(PrecheckTest, ARefusedReportIsRunAndPostedAgainOnTheNextPoll) {
  // The first precheck post is refused with 503, and the second is accepted.
  platform.Script("POST", "/agent/v1/maintenance/op-1/precheck",
                  {testkit::Answer::Refuse(503, "busy"), testkit::Answer::Ok()});
  const auto pending = op("op-1", "inst-1", "RECONFIGURE", "PRECHECK");
  // A null current revision is allowed. The precheck still runs and posts.
  handlePrecheck(Context::Background(), deps, nullptr, pending);
  auto warn = logs.with("precheck report failed; will retry next poll");
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_EQ(warn[0].attrs["error"], "platform returned 503: busy");
  // Nothing of the first run is stored, so the next poll runs every check again and posts again.
  handlePrecheck(Context::Background(), deps, nullptr, pending);
  EXPECT_EQ(prechecksOf("op-1").size(), 2u);
  // The warning came only from the refused first post.
  EXPECT_EQ(logs.count("precheck report failed; will retry next poll"), 1u);

  // A cancelled poll fails its post quietly.
  auto [ctx, cancel] = WithCancel(Context::Background());
  // Cancelled before the call, so the post fails on the context and logs no retry warning.
  cancel();
  logs.clear();
  handlePrecheck(ctx, deps, nullptr, pending);
  EXPECT_EQ(logs.count("precheck report failed; will retry next poll"), 0u);
}

TEST_F(PrecheckTest, TheInputLooksAtTheCurrentRevisionBeforeAndTheTargetAfter) {
  auto current = revAt("inst-1", "rev-1", "1.0.0");
  current.Domains = {{"www.example", "web", "ACME", std::nullopt}, {"api.example", "gateway", "BYO", std::nullopt}};
  current.RegistryAuth = revision::RegistryAuth{"reg.example", "bob"};
  auto target = revAt("inst-1", "rev-2", "2.0.0");
  target.Domains = {{"api2.example", "gateway", "NONE", std::nullopt}};
  // The stub echoes the state directory into FsType, so the asserts can see which directory was
  // passed to detection: the fixture's dir.
  deps.detect = [](const std::string& stateDir) {
    checks::Capabilities c;
    c.CPUCores = 3;
    c.FsType = stateDir;
    return c;
  };
  auto pending = op("op-1", "inst-1", "SCALE", "PRECHECK");
  pending.Params.FromSizing = "small";
  pending.Params.ToSizing = "large";

  // At kPre, the compose and install dirs, versions, gateway and registry come from the current
  // revision. The staged dir is passed through as ToBundleDir.
  const checks::CheckInput pre = buildCheckInput(checks::kPre, deps, &current, &target, "/staged/2.0.0", pending);
  EXPECT_EQ(pre.Op, "SCALE");
  EXPECT_EQ(pre.InstallationID, "inst-1");
  EXPECT_EQ(pre.ComposeDir, engine_->BundleDir(current));
  EXPECT_EQ(pre.InstallDir, engine_->InstallDir(current));
  EXPECT_EQ(pre.ToBundleDir, "/staged/2.0.0");
  EXPECT_EQ(pre.FromVersion, "1.0.0");
  EXPECT_EQ(pre.ToVersion, "2.0.0");
  EXPECT_EQ(pre.FromSizing, "small");
  EXPECT_EQ(pre.ToSizing, "large");
  // The gateway host is the domain whose role is "gateway", not the first domain listed; its TLS
  // mode comes with it.
  EXPECT_EQ(pre.GatewayHost, "api.example");
  EXPECT_EQ(pre.GatewayTLS, "BYO");
  EXPECT_EQ(pre.RegistryHost, "reg.example");
  EXPECT_EQ(pre.RegistryUser, "bob");
  EXPECT_EQ(pre.Caps.CPUCores, 3);
  EXPECT_EQ(pre.Caps.FsType, dir);
  EXPECT_EQ(pre.ReleasePub, signer.PublicKey());
  EXPECT_EQ(pre.Params, nullptr);
  ASSERT_NE(pre.Runtime, nullptr);

  // At kPost, the compose dir and gateway switch to the target. The target has no registry auth,
  // so the registry host is empty.
  const checks::CheckInput post = buildCheckInput(checks::kPost, deps, &current, &target, "/staged/2.0.0", pending);
  EXPECT_EQ(post.ComposeDir, engine_->BundleDir(target));
  EXPECT_EQ(post.GatewayHost, "api2.example");
  EXPECT_EQ(post.GatewayTLS, "NONE");
  EXPECT_EQ(post.RegistryHost, "");

  // Versions from the params win over the revisions'.
  pending.Params.FromVersion = "0.9";
  pending.Params.ToVersion = "3.0";
  const checks::CheckInput given = buildCheckInput(checks::kPre, deps, &current, &target, "", pending);
  EXPECT_EQ(given.FromVersion, "0.9");
  EXPECT_EQ(given.ToVersion, "3.0");

  // Without revisions: nothing to look at, and a runtime that says so.
  const checks::CheckInput none = buildCheckInput(checks::kPre, deps, nullptr, nullptr, "", pending);
  EXPECT_EQ(none.ComposeDir, "");
  EXPECT_EQ(none.InstallDir, "");
  EXPECT_EQ(none.FromVersion, "0.9");
  ASSERT_NE(none.Runtime, nullptr);
  const Context bg = Context::Background();
  // Without a current revision, login and service health are refused with this message.
  EXPECT_EQ(none.Runtime->RegistryLogin(bg, "reg", "u").error().Text(), "no current revision for this installation");
  EXPECT_EQ(none.Runtime->ServiceHealth(bg).error().Text(), "no current revision for this installation");
  // A pull still reaches the engine, once, while no login is made.
  EXPECT_TRUE(none.Runtime->PullImage(bg, "nginx:1"));
  EXPECT_EQ(engine_->pulls.load(), 1);
  EXPECT_EQ(engine_->logins.load(), 0);

  // With one: the engine's answers, copied in order.
  engine_->setServices({{"db", "running", "healthy", 0}, {"job", "exited", "", 3}});
  auto states = pre.Runtime->ServiceHealth(bg);
  ASSERT_TRUE(states);
  EXPECT_EQ(*states, (std::vector<checks::ServiceState>{{"db", "running", "healthy", 0}, {"job", "exited", "", 3}}));
  // The host and user passed in are not what this assert looks at. The login still reaches the
  // engine once.
  EXPECT_TRUE(pre.Runtime->RegistryLogin(bg, "ignored", "ignored"));
  EXPECT_EQ(engine_->logins.load(), 1);
}

TEST_F(PrecheckTest, TargetResourceNumbers) {
  // 2^30 bytes; the three figures after the name are converted with it.
  constexpr uint64_t kGiB = uint64_t(1) << 30;
  struct Case {
    std::string name;
    std::optional<transport::SizingRequirements> req;
    std::optional<checks::Requirements> want;
  } cases[] = {
      {"none", std::nullopt, std::nullopt},
      {"sizing only", transport::SizingRequirements{"large", {}, {}, {}}, std::nullopt},
      {"zeros and negatives", transport::SizingRequirements{"x", 0.0, -1.0, 0.0}, std::nullopt},
      {"memory", transport::SizingRequirements{"large", {}, 2.5, {}},
       checks::Requirements{"large", 0, kGiB * 5 / 2, 0}},
      {"cut to whole bytes", transport::SizingRequirements{"", 1.5, 1e-9, 10.0},
       checks::Requirements{"", 1.5, 1, 10 * kGiB}},
      {"beyond 64 bits", transport::SizingRequirements{"", {}, {}, 1e30}, checks::Requirements{"", 0, 0, UINT64_MAX}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    transport::MaintenanceParams p;
    p.ToRequirements = c.req;
    EXPECT_EQ(checkRequirements(p), c.want);
  }
}

// ---- The execute phase ----

class ExecuteTest : public maintenanceFixture {
 protected:
  void SetUp() override {
    maintenanceFixture::SetUp();
    // Each execute case starts at 1.0.0 with target rev-2 at 2.0.0.
    current = revAt("inst-1", "rev-1", "1.0.0");
    target = revAt("inst-1", "rev-2", "2.0.0");
  }
  void execute(const transport::PendingMaintenance& p, const Context& ctx = Context::Background()) {
    // Every execute gets a logger tagged with the op id and the current revision by pointer.
    handleExecute(ctx, deps.withLog(logger.With({{"opId", p.OpId}})), &current, p);
  }
  // Null checks flatten to an empty list here. Tell null from empty with has_value().
  static std::vector<std::string> idsOf(const std::optional<std::vector<checks::CheckResult>>& results) {
    std::vector<std::string> out;
    if (results) {
      for (auto& r : *results) out.push_back(r.ID);
    }
    return out;
  }
  revision::Revision current, target;
};

TEST_F(ExecuteTest, ASuccessfulUpgradeIsAppliedCheckedStoredAndReportedOnce) {
  // The apply reports both services healthy, which the READY status then carries.
  engine_->onApply = [](const revision::Revision&) {
    return engine::ApplyResult{{{"web", "healthy"}, {"db", "healthy"}}, std::nullopt};
  };
  declare(target, minFrom("1.0.0"));
  const auto pending = op("op-1", "inst-1", "UPGRADE", "EXECUTE", target);
  execute(pending);

  ASSERT_EQ(engine_->applied().size(), 1u);
  EXPECT_EQ(engine_->applied()[0].RevisionID, "rev-2");
  auto sts = statusesOf("inst-1");
  ASSERT_EQ(sts.size(), 2u);
  // Two statuses in order: DEPLOYING before the apply, and READY with the services the apply
  // returned.
  EXPECT_EQ(sts[0], json::parse(R"({"state":"DEPLOYING","revision":"rev-2"})"));
  EXPECT_EQ(sts[1], json::parse(R"({"state":"READY","revision":"rev-2","services":[{"name":"web","health":"healthy"},)"
                                R"({"name":"db","health":"healthy"}]})"));
  // The outcome: the post checks of an upgrade; warnings do not fail it.
  auto m = marker("op-1");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->State, "COMPLETED");
  EXPECT_EQ(m->Message, "");
  EXPECT_TRUE(m->Reported);
  // An upgrade's post checks are these four. A RETRY gets only the first two.
  EXPECT_EQ(idsOf(m->Checks),
            (std::vector<std::string>{"services-healthy", "gateway-smoke", "version-assertion", "migration-complete"}));
  auto posted = resultsOf("op-1");
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0]["state"], "COMPLETED");
  EXPECT_EQ(posted[0]["message"], "");
  EXPECT_EQ(posted[0]["checks"].size(), 4u);
  EXPECT_TRUE(logs.has(log::Level::Info, "maintenance execute succeeded"));
  auto rep = logs.with("maintenance execute reported");
  ASSERT_EQ(rep.size(), 1u);
  EXPECT_EQ(rep[0].attrs["state"], "COMPLETED");

  // Later polls: nothing runs, nothing is posted.
  execute(pending);
  execute(pending);
  EXPECT_EQ(engine_->applied().size(), 1u);
  EXPECT_EQ(resultsOf("op-1").size(), 1u);
  EXPECT_EQ(statusesOf("inst-1").size(), 2u);
  // The target was opened once, on the first poll only.
  EXPECT_EQ(opened.load(), 1);
}

TEST_F(ExecuteTest, FailuresBeforeAndDuringTheApply) {
  struct Case {
    std::string name;
    transport::PendingMaintenance op;
    std::string declaration;  // prechecks.json of the target; empty for none
    std::optional<Error> applyErr;
    std::vector<std::string> wantStates;
    std::string wantMessage;
    std::vector<std::string> wantChecks;
    // Whether the marker and the posted result carry null checks rather than a list.
    bool checksNull = false;
    std::vector<progressEvent> wantEvents;
    std::string wantLog;
  };
  // Signed with a generated key, so verification refuses it before anything runs.
  transport::PendingMaintenance forged = op("op-4", "inst-1", "UPGRADE", "EXECUTE");
  auto e = testkit::Signer::Generate().SignRevision(target);
  forged.ToRevision = transport::RevisionEnvelope{e.Document, e.Signature};
  // The gate's message and its remediation are joined with a space after "pre-checks failed: ".
  const std::string gateMsg = "installed version 1.0.0 is older than the minimum upgrade source 1.5.0";
  const std::string gateFix = "Upgrade to 1.5.0 first, then to 2.0.0.";
  Case cases[] = {
      {"no target",
       op("op-1", "inst-1", "RETRY", "EXECUTE"),
       "",
       std::nullopt,
       {},
       "no target revision provided for execute",
       {},
       true,
       {},
       ""},
      {"forged target",
       forged,
       "",
       std::nullopt,
       {},
       "target revision failed verification: revision signature verification failed",
       {},
       true,
       {},
       ""},
      {"the gate refuses",
       op("op-2", "inst-1", "UPGRADE", "EXECUTE", target),
       minFrom("1.5.0"),
       std::nullopt,
       {},
       "pre-checks failed: " + gateMsg + " " + gateFix,
       {"path"},
       false,
       {{"inst-1", "PRECHECK", "", "ERROR", "Upgrade path: " + gateMsg}},
       "execute gate failed; refusing to apply"},
      {"the apply fails",
       op("op-3", "inst-1", "UPGRADE", "EXECUTE", target),
       "",
       Error("compose up: exit status 1"),
       {"DEPLOYING", "DEGRADED"},
       "apply failed: compose up: exit status 1",
       {},
       true,
       {{"inst-1", "ROLLBACK", "", "WARN", "upgrade apply failed; platform will revert to the previous revision"}},
       "execute apply failed"},
      {"an unusable declaration",
       op("op-5", "inst-1", "UPGRADE", "EXECUTE", target),
       R"({"version": 1, "checks": [{"id": "a", "check": "nope"}]})",
       std::nullopt,
       {},
       R"(pre-checks failed: prechecks.json declares check "nope", which this agent version does not implement )"
       "Upgrade the agent to a version implementing the declared checks, or correct prechecks.json and re-sign the "
       "bundle.",
       {"prechecks-spec"},
       false,
       {{"inst-1", "PRECHECK", "", "ERROR",
         R"(Bundle pre-check declaration: prechecks.json declares check "nope", which this agent version does not implement)"}},
       "execute gate selection failed"},
  };
  // The cases share one fixture, so each starts from cleared requests, logs, applies, events and
  // bundle dir.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform.ClearRequests();
    logs.clear();
    engine_->clearApplied();
    engine_->sink->clear();
    (void)fs::RemoveAll(engine_->BundleDir(target));
    if (!c.declaration.empty()) declare(target, c.declaration);
    // Captures the case by reference; it is only called within this iteration.
    engine_->onApply = [&](const revision::Revision&) { return engine::ApplyResult{{}, c.applyErr}; };

    execute(c.op);
    // Empty when execute refused before applying, and no status was sent then.
    EXPECT_EQ(statesOf("inst-1"), c.wantStates);
    // An apply happened exactly when statuses were sent.
    EXPECT_EQ(engine_->applied().size(), c.wantStates.empty() ? 0u : 1u);
    EXPECT_EQ(engine_->sink->events(), c.wantEvents);
    if (!c.wantLog.empty()) {
      EXPECT_EQ(logs.count(c.wantLog), 1u);
    }
    auto m = marker(c.op.OpId);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->State, "FAILED");
    EXPECT_EQ(m->Message, c.wantMessage);
    // Refusals before the gate and a failed apply store null checks. A gate failure stores its
    // failed result.
    EXPECT_EQ(m->Checks.has_value(), !c.checksNull);
    EXPECT_EQ(idsOf(m->Checks), c.wantChecks);
    EXPECT_TRUE(m->Reported);
    auto posted = resultsOf(c.op.OpId);
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_EQ(posted[0]["state"], "FAILED");
    EXPECT_EQ(posted[0]["message"], c.wantMessage);
    EXPECT_EQ(posted[0]["checks"].is_null(), c.checksNull);
  }
}

TEST_F(ExecuteTest, TheGateRunsOnlyTheDeclaredEntriesOfTheOperationsType) {
  // A failing entry limited to SCALE does not gate an upgrade; without a
  // prechecks.json the gate has no checks either.
  declare(target, minFrom("9.0.0", R"(["SCALE"])"));
  execute(op("op-1", "inst-1", "UPGRADE", "EXECUTE", target));
  EXPECT_EQ(marker("op-1")->State, "COMPLETED");
  EXPECT_EQ(statesOf("inst-1"), (std::vector<std::string>{"DEPLOYING", "READY"}));
  // The built-in pre checks did not run again: no registry login, no pull.
  EXPECT_EQ(engine_->pulls.load(), 0);
  EXPECT_EQ(engine_->logins.load(), 0);

  (void)fs::RemoveAll(engine_->BundleDir(target));
  execute(op("op-2", "inst-1", "RETRY", "EXECUTE", target));
  EXPECT_EQ(marker("op-2")->State, "COMPLETED");
  // A RETRY's post checks are only these two.
  EXPECT_EQ(idsOf(marker("op-2")->Checks), (std::vector<std::string>{"services-healthy", "gateway-smoke"}));
}

TEST_F(ExecuteTest, FailedPostChecksLeaveTheInstallationReady) {
  engine_->onApply = [](const revision::Revision&) {
    return engine::ApplyResult{{{"web", "unhealthy"}}, std::nullopt};
  };
  // The post checks read service health from the engine and find "web" unhealthy.
  engine_->setServices({{"web", "running", "unhealthy", 0}});
  execute(op("op-1", "inst-1", "SCALE", "EXECUTE", target));
  auto m = marker("op-1");
  EXPECT_EQ(m->State, "FAILED");
  EXPECT_EQ(m->Message, "post-checks failed");
  EXPECT_EQ(idsOf(m->Checks), (std::vector<std::string>{"services-healthy", "gateway-smoke"}));
  // A failed post check fails the outcome, but the installation status still ends READY.
  EXPECT_EQ(statesOf("inst-1"), (std::vector<std::string>{"DEPLOYING", "READY"}));
  EXPECT_TRUE(logs.has(log::Level::Warn, "post-checks failed"));
}

TEST_F(ExecuteTest, ARefusedResultIsPostedAgainWithoutRunningAgain) {
  platform.Script("POST", "/agent/v1/maintenance/op-1/result",
                  {testkit::Answer::Refuse(500, "boom"), testkit::Answer::Ok()});
  const auto pending = op("op-1", "inst-1", "UPGRADE", "EXECUTE", target);
  execute(pending);
  auto m = marker("op-1");
  ASSERT_TRUE(m);
  // The result post was refused, so the marker is stored with Reported still false.
  EXPECT_FALSE(m->Reported);
  auto warn = logs.with("result report failed; will retry next poll");
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_EQ(warn[0].attrs["error"], "platform returned 500: boom");

  // The next poll posts the stored outcome again without applying again.
  execute(pending);
  auto posted = platform.RequestsTo("POST", "/agent/v1/maintenance/op-1/result");
  ASSERT_EQ(posted.size(), 2u);
  // The second body equals the first, since both come from the same stored marker.
  EXPECT_EQ(posted[1].body, posted[0].body);
  EXPECT_EQ(engine_->applied().size(), 1u);
  // Once the post is accepted, the stored marker differs only in Reported.
  m->Reported = true;
  EXPECT_EQ(marker("op-1"), m);
}

TEST_F(ExecuteTest, AnUnreadableRecordIsNeverRunAgainAndReportedAsFailed) {
  ASSERT_TRUE(fs::MkdirAll(fs::Join(dir, "maintenance"), 0700));
  const std::string file = maintenanceMarkerPath(dir, "op-1");
  // A truncated marker at the operation's own hashed path.
  ASSERT_TRUE(fs::WriteFile(file, "{\"opId\":\"op-1\",\"state\":", 0600));
  platform.Script("POST", "/agent/v1/maintenance/op-1/result",
                  {testkit::Answer::Refuse(502, "gateway"), testkit::Answer::Ok()});
  const auto pending = op("op-1", "inst-1", "UPGRADE", "EXECUTE", target);
  // The result posted for an unreadable marker: FAILED with null checks, naming the relative file.
  const json want = {{"checks", nullptr},
                     {"message",
                      "operation record maintenance/op-1.71a0ef7195df4865.json is unreadable; the agent does not "
                      "run the operation again (remove the file to run it)"},
                     {"state", "FAILED"}};
  // Three polls: the first post is refused with 502, the second is accepted, and the third posts
  // nothing.
  for (int poll = 0; poll < 3; ++poll) execute(pending);

  // Nothing was staged, opened, applied or sent as a status.
  EXPECT_TRUE(engine_->applied().empty());
  EXPECT_EQ(engine_->stages.load(), 0);
  EXPECT_EQ(opened.load(), 0);
  EXPECT_TRUE(statusesOf("inst-1").empty());
  // Posted until accepted, then no more; the file stays as it was.
  EXPECT_EQ(resultsOf("op-1"), (std::vector<json>{want, want}));
  // The unreadable file is left byte for byte as it was.
  EXPECT_EQ(fs::ReadFile(file).value(), "{\"opId\":\"op-1\",\"state\":");
  auto errors = logs.with("maintenance record unreadable; not running the operation again");
  // Two error logs across the three polls, one per post made.
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[0].level, log::Level::Error);
  EXPECT_EQ(errors[0].attrs["file"], file);
  EXPECT_NE(errors[0].attrs["error"].find(file), std::string::npos) << errors[0].attrs["error"];

  // Once the operator removes it, the operation runs.
  ASSERT_TRUE(fs::Remove(file));
  execute(pending);
  EXPECT_EQ(engine_->applied().size(), 1u);
  EXPECT_EQ(marker("op-1")->State, "COMPLETED");
}

TEST_F(ExecuteTest, AnOutcomeThatCannotBeStoredIsStillReported) {
  // The marker directory is a link to a directory that is not there: no
  // marker is found, and none can be written.
  ASSERT_EQ(::symlink("gone/away", fs::Join(dir, "maintenance").c_str()), 0);
  const auto pending = op("op-1", "inst-1", "RETRY", "EXECUTE");
  execute(pending);
  // Both saves fail, the outcome and the reported flag, and each is logged once.
  EXPECT_EQ(logs.count("could not persist maintenance outcome"), 1u);
  EXPECT_EQ(logs.count("could not mark maintenance as reported"), 1u);
  // The result is still posted once.
  EXPECT_EQ(resultsOf("op-1").size(), 1u);
}

TEST_F(ExecuteTest, AShutdownDuringTheGateStoresAndReportsNothing) {
  declare(target, minFrom("1.0.0"));
  auto [ctx, cancel] = WithCancel(Context::Background());
  // The shutdown arrives while the target is staged.
  struct cancellingEngine : scriptedEngine {
    using scriptedEngine::scriptedEngine;
    // Runs the hook before staging so the shutdown lands mid-gate.
    Result<std::string> StageBundle(const Context& c, const revision::Revision& rev) override {
      if (onStage) onStage();
      return scriptedEngine::StageBundle(c, rev);
    }
    std::function<void()> onStage;
  };
  auto eng = std::make_shared<cancellingEngine>(dir);
  eng->onStage = cancel;
  deps = withEngine(deps, eng);
  execute(op("op-1", "inst-1", "UPGRADE", "EXECUTE", target), ctx);
  // Cancelled before an outcome: no marker is written, so the operation is not taken as done.
  EXPECT_EQ(loadMarker(dir, "op-1").value(), std::nullopt);
  EXPECT_TRUE(resultsOf("op-1").empty());
  EXPECT_TRUE(eng->applied().empty());
  EXPECT_TRUE(statusesOf("inst-1").empty());

  // The next start runs it.
  deps = withEngine(deps, engine_);
  // Since nothing was stored, the next run executes the operation fully.
  execute(op("op-1", "inst-1", "UPGRADE", "EXECUTE", target));
  EXPECT_EQ(marker("op-1")->State, "COMPLETED");
}

}  // namespace
}  // namespace tavrin::ops
