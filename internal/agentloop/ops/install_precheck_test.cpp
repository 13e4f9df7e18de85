// The install precheck on an injected clock: when the registry check runs,
// when its stored outcome is reused, and what reaches the platform.
#include <unistd.h>

#include <gtest/gtest.h>

#include "testing/loopkit/maintenance_fixture.h"

namespace tavrin::ops {
namespace {

// Drives runInstallPrecheck through the maintenance fixture's engine, platform stub, injected
// clock and log capture. The precheck's marker lands below the fixture's dir, where file() and
// stored() find it. engine_->logins counts registry logins, and posts() counts report posts;
// together they show whether a run happened or a stored outcome was reused. loginFails makes every
// later login fail. Most tests start from revision "rev-1" of "inst-1" with registry auth and hash
// "h-rev-1".
constexpr const char* kPrecheckPath = "/agent/v1/installations/inst-1/precheck";

class InstallPrecheckTest : public maintenanceFixture {
 protected:
  void SetUp() override {
    maintenanceFixture::SetUp();
    // Capability detection returns an empty set, and time comes from the test clock, so At can be
    // compared exactly.
    precheck = InstallPrecheckDeps{.bundles = engine_,
                                   .store = engine_,
                                   .runtime = engine_,
                                   .client = client,
                                   .ident = sharedIdent,
                                   .detect = [](const std::string&) { return checks::Capabilities{}; },
                                   .now = clock.func(),
                                   .log = logs.logger()};
    rev = composeRev("inst-1", "rev-1");
    // Registry auth is what makes the precheck run at all.
    rev.RegistryAuth = revision::RegistryAuth{"reg.example", "bob"};
  }
  std::pair<bool, installStatus> run(const revision::Revision& r, const Context& ctx = Context::Background()) {
    return runInstallPrecheck(ctx, precheck, r);
  }
  void loginFails() { engine_->refuseLogins(); }
  std::string file() const { return fs::Join(dir, "installations/inst-1/precheck.json"); }
  std::optional<installPrecheckMarker> stored() const {
    auto m = loadInstallPrecheckMarker(dir, rev);
    // Any load error counts as no marker, as it does in the code under test.
    return m ? std::optional<installPrecheckMarker>(*m) : std::nullopt;
  }
  size_t posts() const { return platform.RequestsTo("POST", kPrecheckPath).size(); }

  InstallPrecheckDeps precheck;
  revision::Revision rev;
};

TEST_F(InstallPrecheckTest, ARegistryLoginFailureRefusesTheDeploy) {
  loginFails();
  auto [proceed, st] = run(rev);
  EXPECT_FALSE(proceed);
  EXPECT_EQ(st.state, transport::InstallationState::Failed);
  EXPECT_EQ(st.revision, "rev-1");
  EXPECT_EQ(st.message, kLoginFailure);
  // A failed status from the precheck carries no services and no routes.
  EXPECT_TRUE(st.services.empty());
  EXPECT_FALSE(st.routes.has_value());
  EXPECT_EQ(engine_->logins.load(), 1);

  auto posted = platform.RequestsTo("POST", kPrecheckPath);
  ASSERT_EQ(posted.size(), 1u);
  const json body = json::parse(posted[0].body);
  ASSERT_EQ(body["checks"].size(), 1u);
  EXPECT_EQ(body["checks"][0]["id"], "registry-auth");
  EXPECT_EQ(body["checks"][0]["status"], "FAILED");
  EXPECT_EQ(body["checks"][0]["phase"], "PRE");

  auto m = stored();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->RevisionHash, "h-rev-1");
  EXPECT_FALSE(m->Passed);
  // The clock has not moved, so At equals now.
  EXPECT_EQ(m->At, clock.now());
  EXPECT_TRUE(m->Reported);
  ASSERT_EQ(m->Checks.size(), 1u);
  EXPECT_EQ(m->Checks[0].ID, "registry-auth");
  // The marker and its directory are for the owner alone.
  EXPECT_EQ(fs::Mode(file()).value(), 0600u);
  EXPECT_EQ(fs::Mode(fs::Dir(file())).value(), 0700u);
}

TEST_F(InstallPrecheckTest, AFailureIsReusedForFifteenMinutesOfTheSameHash) {
  loginFails();
  EXPECT_FALSE(run(rev).first);
  // At 14 minutes the failure is reused: no second login and no second post.
  clock.advance(std::chrono::minutes(14));
  auto [proceed, st] = run(rev);
  EXPECT_FALSE(proceed);
  EXPECT_EQ(st.message, kLoginFailure);
  EXPECT_EQ(engine_->logins.load(), 1);
  EXPECT_EQ(posts(), 1u);

  // At 15 minutes the failure counts as stale (the comparison is >=), so the check logs in and
  // posts again, and At moves to now.
  clock.advance(std::chrono::minutes(1));
  EXPECT_FALSE(run(rev).first);
  EXPECT_EQ(engine_->logins.load(), 2);
  EXPECT_EQ(posts(), 2u);
  EXPECT_EQ(stored()->At, clock.now());

  // A new revision hash runs at once, even within the window.
  clock.advance(std::chrono::minutes(1));
  revision::Revision next = rev;
  next.Hash = "h-rev-2";
  EXPECT_FALSE(run(next).first);
  EXPECT_EQ(engine_->logins.load(), 3);
  EXPECT_EQ(stored()->RevisionHash, "h-rev-2");
}

TEST_F(InstallPrecheckTest, APassIsReusedForGood) {
  EXPECT_TRUE(run(rev).first);
  EXPECT_EQ(engine_->logins.load(), 1);
  EXPECT_TRUE(stored()->Passed);
  // Thirty days on, with logins now failing, the pass is still reused without a login or a post.
  clock.advance(std::chrono::hours(24 * 30));
  loginFails();
  EXPECT_TRUE(run(rev).first);
  EXPECT_EQ(engine_->logins.load(), 1);
  EXPECT_EQ(posts(), 1u);
}

TEST_F(InstallPrecheckTest, NothingRunsWhereNoFirstDeployNeedsIt) {
  loginFails();
  revision::Revision remove = rev, suspend = rev, noRegistry = rev, emptyRegistry = rev, applied = rev;
  remove.Action = "REMOVE";
  suspend.Action = "SUSPEND";
  noRegistry.RegistryAuth.reset();
  // An empty registry host counts the same as no registry auth.
  emptyRegistry.RegistryAuth = revision::RegistryAuth{"", "bob"};
  applied.InstallationID = "inst-2";
  // inst-2 has been applied here already, so its deploy is not the first.
  engine_->markApplied("inst-2");
  for (const auto& r : {remove, suspend, noRegistry, emptyRegistry, applied}) {
    SCOPED_TRACE(r.Action + " " + r.InstallationID);
    auto [proceed, st] = run(r);
    EXPECT_TRUE(proceed);
  }
  EXPECT_EQ(engine_->logins.load(), 0);
  EXPECT_EQ(platform.RequestCount(), 0u);
  // No run leaves a marker or its directory behind.
  EXPECT_FALSE(fs::Exists(fs::Join(dir, "installations")));
}

TEST_F(InstallPrecheckTest, AReportThePlatformRefusedIsPostedAgainWhileTheFailureIsReused) {
  loginFails();
  // The first post gets a 500, and the second is accepted.
  platform.Script("POST", kPrecheckPath, {testkit::Answer::Refuse(500, "down"), testkit::Answer::Ok()});
  EXPECT_FALSE(run(rev).first);
  const TimePoint at = clock.now();
  EXPECT_FALSE(stored()->Reported);

  clock.advance(std::chrono::minutes(5));
  // The reused failure posts the stored checks again, byte for byte, then records the acceptance.
  EXPECT_FALSE(run(rev).first);
  auto posted = platform.RequestsTo("POST", kPrecheckPath);
  ASSERT_EQ(posted.size(), 2u);
  EXPECT_EQ(posted[1].body, posted[0].body);
  EXPECT_TRUE(stored()->Reported);
  // Saving the acceptance keeps the original time, so the reuse window does not restart.
  EXPECT_EQ(stored()->At, at);

  clock.advance(std::chrono::minutes(5));
  // At minute 10 the failure is still reused, but it is already reported, so there is no third
  // post and no second login.
  EXPECT_FALSE(run(rev).first);
  EXPECT_EQ(posts(), 2u);
  EXPECT_EQ(engine_->logins.load(), 1);
}

TEST_F(InstallPrecheckTest, AShutdownDuringTheCheckStoresNothing) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  engine_->onLogin = [cancel = cancel](const Context&, const revision::Revision&) {
    // Cancels the context during the login, then fails the way a killed login would.
    cancel();
    return Status(Fail("registry login failed for reg.example: signal: killed"));
  };
  auto [proceed, st] = run(rev, ctx);
  EXPECT_FALSE(proceed);
  EXPECT_FALSE(fs::Exists(file()));
  EXPECT_EQ(posts(), 0u);

  // The next reconcile checks again.
  engine_->onLogin = nullptr;
  EXPECT_TRUE(run(rev).first);
  EXPECT_EQ(engine_->logins.load(), 2);
}

TEST_F(InstallPrecheckTest, AnUnreadableRecordCountsAsNone) {
  ASSERT_TRUE(fs::MkdirAll(fs::Dir(file()), 0700));
  // Truncated JSON, a time that is not RFC 3339, and a wrong type with no "at" at all.
  for (const std::string& text :
       std::vector<std::string>{"{\"revisionHash\":", R"({"revisionHash":"h-rev-1","passed":true,"at":"soon"})",
                                R"({"revisionHash":"h-rev-1","passed":"yes"})"}) {
    SCOPED_TRACE(text);
    // Rewritten each round, because the previous run overwrote the file with a pass.
    ASSERT_TRUE(fs::WriteFile(file(), text, 0600));
    const int before = engine_->logins.load();
    EXPECT_TRUE(run(rev).first);
    EXPECT_EQ(engine_->logins.load(), before + 1);
    EXPECT_TRUE(stored()->Passed);
  }
}

// The outcome cannot be kept: the apply goes on as the check says, the
// failure is logged with the file's path, and the next reconcile checks again.
TEST_F(InstallPrecheckTest, AnOutcomeThatCannotBeKeptIsLogged) {
  const std::string outside = fs::Join(dir, "outside");
  struct Case {
    std::string name;
    std::function<void()> block;
    std::string wantError;
  } cases[] = {
      {"a file where the installation's directory belongs",
       [&] {
         ASSERT_TRUE(fs::MkdirAll(fs::Join(dir, "installations"), 0700));
         // A file named like the installation's directory makes the directory creation fail.
         ASSERT_TRUE(fs::WriteFile(fs::Join(dir, "installations/inst-1"), "", 0600));
       },
       "mkdir " + fs::Join(dir, "installations/inst-1") + ": not a directory"},
      {"the installations directory leads out of the state directory",
       [&] {
         ASSERT_TRUE(fs::MkdirAll(outside, 0700));
         // A symlink sends the installations directory outside the state root, so the atomic write
         // refuses it.
         ASSERT_EQ(::symlink(outside.c_str(), fs::Join(dir, "installations").c_str()), 0);
       },
       "open " + fs::Join(dir, "installations/inst-1/precheck.json") + ": leads outside " + dir},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a state root without either obstacle.
    ASSERT_TRUE(fs::RemoveAll(fs::Join(dir, "installations")));
    ASSERT_TRUE(fs::RemoveAll(outside));
    logs.clear();
    c.block();
    const int before = engine_->logins.load();
    EXPECT_TRUE(run(rev).first);
    auto warned = logs.with("could not persist install pre-check outcome");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0].level, log::Level::Warn);
    // The path logged is the full file path, since the relative path could still be built.
    EXPECT_EQ(warned[0].attrs["path"], file());
    EXPECT_EQ(warned[0].attrs["error"], c.wantError);
    EXPECT_TRUE(run(rev).first);
    // Nothing was kept, so the second run logged in again.
    EXPECT_EQ(engine_->logins.load(), before + 2);
  }
  // Nothing was written through the symlink.
  EXPECT_FALSE(fs::Exists(fs::Join(outside, "inst-1/precheck.json")));
}

// What the record's reader refuses and says. The time must be there: without
// it a failed outcome would never expire or always have.
TEST(InstallPrecheckRecord, WhatTheReaderSays) {
  const std::string at = R"("at":"2023-11-14T22:13:20Z")";
  struct Case {
    std::string text;
    std::string err;
  } cases[] = {
      {"[]", "expected an object, got array"},
      {R"({"revisionHash":"h","passed":true})", R"(at: parsing time "": not RFC 3339)"},
      {R"({"revisionHash":"h","passed":true,"at":null})", R"(at: parsing time "": not RFC 3339)"},
      {R"({"at":5})", "at: expected string, got number"},
      {R"({"at":"soon"})", R"(at: parsing time "soon": not RFC 3339)"},
      {R"({"passed":"yes",)" + at + "}", "passed: expected boolean, got string"},
      {"{" + at + R"(,"checks":[null]})", "checks: cannot decode check result: expected object, got null"},
  };
  for (const auto& c : cases) {
    auto m = decodeInstallPrecheckMarker(c.text);
    ASSERT_FALSE(m) << c.text;
    EXPECT_EQ(m.error().Text(), c.err);
  }
  // The time alone reads, the rest empty.
  EXPECT_EQ(decodeInstallPrecheckMarker("{" + at + "}").value(),
            installPrecheckMarker{.At = FromUnixSeconds(1700000000)});
}

TEST_F(InstallPrecheckTest, TheStoredRecordsForm) {
  installPrecheckMarker m{
      "h1",
      false,
      FromUnixSeconds(1700000000) + std::chrono::nanoseconds(120000000),
      true,
      {{"registry-auth", "Registry authentication", "FAILED", "no", "fix", "PRE", FromUnixSeconds(1700000000)}}};
  const std::string text = encodeInstallPrecheckMarker(m);
  EXPECT_EQ(text, R"({"revisionHash":"h1","passed":false,"at":"2023-11-14T22:13:20.12Z","reported":true,)"
                  R"("checks":[{"id":"registry-auth","name":"Registry authentication","status":"FAILED",)"
                  R"("message":"no","remediation":"fix","phase":"PRE","checkedAt":"2023-11-14T22:13:20Z"}]})");
  // Decoding the encoded text gives back the same marker.
  EXPECT_EQ(decodeInstallPrecheckMarker(text).value(), m);

  // An installation id that is no single path element has no record.
  revision::Revision odd = rev;
  odd.InstallationID = "../inst";
  // "../inst" has no record path, so nothing can be saved for it.
  EXPECT_FALSE(installPrecheckMarkerRel(odd));
  loginFails();
  // The login failure still refuses the deploy, and nothing is written beside the installations
  // directory.
  EXPECT_FALSE(run(odd).first);
  EXPECT_FALSE(fs::Exists(fs::Join(dir, "inst")));
}

}  // namespace
}  // namespace tavrin::ops
