// The loop: back-off and hold, the blocked window, one poll through the
// steps, and enrolment.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/encoding.h"
#include "testing/loopkit/loop_fixture.h"
#include "testing/testutil/matchers.h"

namespace tavrin::agentloop {
namespace {

using testkit::TextOrPrefix;

// ---- nextBackoff ----

TEST(NextBackoff, HoldsGrowThenStayAtSixtySeconds) {
  fakeClock clock;
  // Each jitter value runs the whole sequence: zero, and the largest value a draw from [0, 1s) can
  // return, one nanosecond short of a second.
  for (Duration j : {Duration(0), Duration(1s - 1ns)}) {
    SCOPED_TRACE(j.count());
    logCapture logs;
    LoopEnv env;
    env.now = clock.func();
    // The jitter range asked for is always exactly one second, so the drawn value lands on top of
    // each doubling hold.
    env.jitter = [j](Duration max) {
      EXPECT_EQ(max, 1s);
      return j;
    };
    // The hold is 2s doubled per earlier failure plus jitter: failures 1..5 give 2, 4, 8, 16, 32 s
    // plus j. The sixth would be 64 s, but it is capped at kMaxHold, and the capped 60 s carries
    // no jitter, even when j is almost a second.
    const std::vector<Duration> want = {2s + j, 4s + j, 8s + j, 16s + j, 32s + j, 60s, 60s, 60s, 60s};
    int failures = 0;
    for (size_t i = 0; i < want.size(); ++i) {
      backoff b = nextBackoff(Error("down"), failures, logs.logger(), env);
      EXPECT_EQ(b.failures, failures + 1);
      ASSERT_TRUE(b.holdUntil);
      EXPECT_EQ(*b.holdUntil - clock.now(), want[i]) << i;
      failures = b.failures;
    }
    auto lines = logs.with("backing off");
    ASSERT_EQ(lines.size(), want.size());
    EXPECT_EQ(lines[0].level, log::Level::Warn);
    EXPECT_EQ(lines[0].attrs["failures"], "1");
    // The logged delay has whole-second precision, so 2s plus (1s − 1ns) reads as "3s".
    EXPECT_EQ(lines[0].attrs["delay"], j == Duration(0) ? "2s" : "3s");
    EXPECT_EQ(lines[5].attrs["delay"], "1m0s");

    // A success (no error) resets the count to zero and clears the hold, whatever count came
    // before.
    backoff ok = nextBackoff(std::nullopt, failures, logs.logger(), env);
    EXPECT_EQ(ok.failures, 0);
    EXPECT_FALSE(ok.holdUntil);
  }
}

// ---- Block watcher ----

TEST(BlockWatcher, OneWindowAcrossBothLoops) {
  fakeClock clock;
  logCapture logs;
  blockWatcher w(logs.logger(), clock.func());
  // The transport's blocked error, wrapped, must still be recognised as blocked; the watcher
  // matches it through the wrap.
  const Error blocked = Wrap(transport::ErrAgentBlocked, "desired state");

  struct Step {
    Duration advance;
    std::optional<Error> outcome;
    bool terminal;
    size_t warnings;  // "treating as transient" records so far
  } steps[] = {
      {0s, blocked, false, 1},              // poll: the window opens
      {10min, blocked, false, 1},           // heartbeat: the same window
      {1min, std::nullopt, false, 1},       // a success closes it
      {1min, blocked, false, 2},            // a new window, a new warning
      {14min, Error("timeout"), false, 2},  // another error closes it too
      {1min, blocked, false, 3},
      {15min - 1ns, blocked, false, 3},
      {1ns, blocked, true, 3},  // 15 minutes after the window opened
  };
  // The clock moves forward before each call, so every row's advance adds to the time since the
  // previous row. The window's age is measured from the first blocked answer after it last closed.
  for (size_t i = 0; i < std::size(steps); ++i) {
    SCOPED_TRACE(i);
    clock.advance(steps[i].advance);
    EXPECT_EQ(w.terminal(steps[i].outcome), steps[i].terminal);
    // The warning is logged only when a window opens; further blocked answers inside the same
    // window add none.
    EXPECT_EQ(logs.count("platform returned blocked (403); treating as transient and retrying"), steps[i].warnings);
  }
  auto warn = logs.with("platform returned blocked (403); treating as transient and retrying");
  EXPECT_EQ(warn[0].attrs["grace"], "15m0s");
  auto stop = logs.with("platform has blocked this agent for longer than the grace window; stopping");
  ASSERT_EQ(stop.size(), 1u);
  EXPECT_EQ(stop[0].level, log::Level::Error);
  EXPECT_EQ(stop[0].attrs["blockedFor"], "15m0s");
}

// ---- The loop's ticks over the fake platform ----

class AgentLoopTest : public loopFixture {
 protected:
  // Each test gets a loop over the fixture's fake platform, with the state directory in the
  // fixture's temporary dir.
  void SetUp() override {
    loopFixture::SetUp();
    config::Config cfg;
    cfg.StateDir = dir;
    loop = makeLoop(cfg);
  }
  // Requests are counted on the fake platform, so a tick that was held shows up as no new request
  // at all.
  size_t polls() const { return platform.RequestsTo("GET", "/agent/v1/desired-state").size(); }
  size_t beats() const { return platform.RequestsTo("POST", "/agent/v1/heartbeat").size(); }
  std::unique_ptr<AgentLoop> loop;
  Context ctx = Context::Background();
};

TEST_F(AgentLoopTest, HeartbeatFailureHoldsBothLoopsUntilASuccess) {
  jitter = 500ms;
  platform.Script("POST", "/agent/v1/heartbeat", {testkit::Answer::Refuse(500, "down")});
  ASSERT_TRUE(loop->runHeartbeat(ctx));
  EXPECT_EQ(loop->state().failures, 1);
  EXPECT_EQ(*loop->state().holdUntil, clock.now() + 2500ms);
  EXPECT_TRUE(loop->held());

  // A held tick does nothing at all; the first poll does not ask.
  ASSERT_TRUE(loop->pollTick(ctx));
  // Ticks check the shared hold before doing anything, so a heartbeat failure also stops the poll
  // tick.
  ASSERT_TRUE(loop->heartbeatTick(ctx));
  EXPECT_EQ(polls(), 0u);
  EXPECT_EQ(beats(), 1u);
  EXPECT_EQ(loop->state().failures, 1);
  // runPoll, the first pass's poll, asks even while held. Its success resets the count and clears
  // the hold that the heartbeat failure had set for both loops.
  ASSERT_TRUE(loop->runPoll(ctx));
  EXPECT_EQ(polls(), 1u);
  EXPECT_EQ(loop->state().failures, 0);
  EXPECT_FALSE(loop->held());

  // Six failures in a row hold exactly 60 s; a success of the other loop
  // clears the count and the hold for both.
  for (int i = 0; i < 6; ++i) {
    // Each advance of 61 s goes past any hold, which is at most 60 s, so every tick sends a
    // heartbeat and meets the scripted refusal again.
    clock.advance(61s);
    ASSERT_TRUE(loop->heartbeatTick(ctx));
  }
  EXPECT_EQ(loop->state().failures, 6);
  EXPECT_EQ(*loop->state().holdUntil, clock.now() + 60s);
  // One nanosecond short of the hold's end the poll tick is still held and sends nothing.
  clock.advance(60s - 1ns);
  ASSERT_TRUE(loop->pollTick(ctx));
  EXPECT_EQ(polls(), 1u);
  // At exactly holdUntil the tick runs: the hold lasts only while the clock is before that time.
  clock.advance(1ns);
  ASSERT_TRUE(loop->pollTick(ctx));
  EXPECT_EQ(polls(), 2u);
  EXPECT_EQ(loop->state().failures, 0);
  EXPECT_FALSE(loop->state().holdUntil);
}

TEST_F(AgentLoopTest, PollFailureLengthensTheHeartbeatHold) {
  // Two poll failures give failures = 2 and a hold of 4s plus the fixture's jitter. The exact 4s
  // checked below shows that jitter is zero here.
  platform.Script("GET", "/agent/v1/desired-state", {testkit::Answer::Refuse(502, "bad gateway")});
  ASSERT_TRUE(loop->runPoll(ctx));
  ASSERT_TRUE(loop->runPoll(ctx));
  EXPECT_EQ(loop->state().failures, 2);
  EXPECT_EQ(*loop->state().holdUntil, clock.now() + 4s);
  ASSERT_TRUE(loop->heartbeatTick(ctx));
  EXPECT_EQ(beats(), 0u);
}

TEST_F(AgentLoopTest, BlockedAnswersForFifteenMinutesEndTheLoop) {
  // Both endpoints answer 403, so the poll and the heartbeat feed the one shared window.
  platform.Script("GET", "/agent/v1/desired-state", {testkit::Answer::Refuse(403, "blocked")});
  platform.Script("POST", "/agent/v1/heartbeat", {testkit::Answer::Refuse(403, "blocked")});
  ASSERT_TRUE(loop->runPoll(ctx));
  clock.advance(5min);
  ASSERT_TRUE(loop->runHeartbeat(ctx));
  // At 15min − 1ns since the first 403 the poll still counts as passing.
  clock.advance(10min - 1ns);
  ASSERT_TRUE(loop->runPoll(ctx));
  clock.advance(1ns);
  // At exactly 15 minutes the heartbeat's blocked answer is final: runHeartbeat returns the error
  // carrying ErrAgentBlocked instead of holding.
  auto st = loop->runHeartbeat(ctx);
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), transport::ErrAgentBlocked));
  EXPECT_EQ(logs.count("platform returned blocked (403); treating as transient and retrying"), 1u);
  // A blocked answer goes through the block watcher and is never logged as an ordinary poll
  // failure.
  EXPECT_EQ(logs.count("desired-state poll failed"), 0u);
}

TEST_F(AgentLoopTest, SuccessInBetweenReopensTheWindow) {
  // The success in the middle closes the first window, so a second window starts at 20 min. It
  // ends the loop 15 minutes later, at 35 min, not 15 minutes after the first 403.
  platform.Script("GET", "/agent/v1/desired-state",
                  {testkit::Answer::Refuse(403, "blocked"), testkit::Answer::Ok(R"({"revisionHash":""})"),
                   testkit::Answer::Refuse(403, "blocked")});
  ASSERT_TRUE(loop->runPoll(ctx));
  clock.advance(10min);
  ASSERT_TRUE(loop->runPoll(ctx));  // success
  clock.advance(10min);
  ASSERT_TRUE(loop->runPoll(ctx));  // a new window opens
  clock.advance(14min);
  ASSERT_TRUE(loop->runPoll(ctx));
  clock.advance(1min);
  EXPECT_FALSE(loop->runPoll(ctx));
  EXPECT_EQ(logs.count("platform returned blocked (403); treating as transient and retrying"), 2u);
}

TEST_F(AgentLoopTest, SuccessfulPollStoresTheHash) {
  // The fixture's served state carries the hash "hash-1" and no revisions.
  serve("hash-1", {});
  ASSERT_TRUE(loop->runPoll(ctx));
  EXPECT_EQ(reconcile->lastRevision(), "hash-1");
  platform.Script("GET", "/agent/v1/desired-state", {testkit::Answer::Refuse(500, "down")});
  // A failed poll keeps the hash from the last successful one; it is never cleared.
  ASSERT_TRUE(loop->runPoll(ctx));
  EXPECT_EQ(reconcile->lastRevision(), "hash-1");
}

// ---- Enrolment ----

class EnrolTest : public loopFixture {
 protected:
  config::Config cfgWith(std::string token) {
    config::Config c;
    c.PlatformURL = platform.BaseURL();
    c.StateDir = fs::Join(dir, "state");
    c.EnrollToken = std::move(token);
    return c;
  }
  Result<identity::Identity> enrol(const config::Config& c) {
    // A plain client for the platform's base URL: enrolment happens before there is an identity to
    // sign with.
    transport::Client client(platform.BaseURL());
    LoopEnv env;
    // The detect seam fixes the runtime at DOCKER, so the enrolment body's capabilities can be
    // checked.
    env.detect = [](const config::Config&) {
      transport::Capabilities caps;
      caps.Runtime = "DOCKER";
      return caps;
    };
    return ensureEnrolled(Context::Background(), client, logs.logger(), c, env);
  }
  size_t enrolments() const { return platform.RequestsTo("POST", "/agent/v1/enroll").size(); }
};

TEST_F(EnrolTest, FreshStateDirEnrolsOnce) {
  platform.SetReleasePublicKey(Base64Encode(signer.PublicKey()));
  auto c = cfgWith("tok-1");
  auto id = enrol(c);
  ASSERT_TRUE(id) << id.error().Text();
  EXPECT_EQ(id->ServerID, platform.ServerID());
  EXPECT_EQ(id->PlatformReleaseKey, signer.PublicKey());
  auto req = platform.RequestsTo("POST", "/agent/v1/enroll");
  ASSERT_EQ(req.size(), 1u);
  // The enrol request is unsigned, and its body carries the token, both public keys of the new
  // identity and the capabilities.
  EXPECT_FALSE(req[0].signed_request);
  auto body = json::parse(req[0].body);
  EXPECT_EQ(body["enrollmentToken"], "tok-1");
  EXPECT_EQ(body["publicKey"], id->PublicKeyBase64());
  EXPECT_EQ(body["encryptionPublicKey"], id->EncryptionPublicKeyBase64());
  EXPECT_EQ(body["capabilities"]["runtime"], "DOCKER");
  // The saved identity holds private keys, so the file is written with mode 0600.
  EXPECT_EQ(fs::Mode(fs::Join(c.StateDir, "identity.json")).value(), 0600u);
  auto saved = identity::Load(c.StateDir);
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->ServerID, id->ServerID);
  EXPECT_EQ(logs.count("enrolling with platform"), 1u);
  EXPECT_EQ(logs.with("enrolled")[0].attrs["serverId"], platform.ServerID());

  // Started again with the token: the identity is reused with a warning.
  logs.clear();
  // A state dir that already holds an identity is reused as is: the same private key, no second
  // enrol request, and a warning because a token was given anyway.
  auto again = enrol(c);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->PrivateKey, id->PrivateKey);
  EXPECT_EQ(enrolments(), 1u);
  auto warn = logs.with(
      "state dir is already enrolled; ignoring the provided enrollment token and reusing the existing identity — to "
      "enroll a different server, start the agent with a fresh --state-dir");
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_EQ(warn[0].attrs["stateDir"], c.StateDir);
  EXPECT_EQ(warn[0].attrs["serverId"], platform.ServerID());

  // Without a token: no warning.
  logs.clear();
  // With no token there is nothing to ignore, so reuse logs nothing at all.
  ASSERT_TRUE(enrol(cfgWith("")));
  EXPECT_TRUE(logs.lines().empty());
}

TEST_F(EnrolTest, Failures) {
  struct Case {
    std::string name;
    std::string token;
    std::string releaseKey;
    std::string want;
  } cases[] = {
      {"no token", "", "", "not enrolled and no enrollment token provided (--enroll-token or ENROLL_TOKEN)"},
      {"31-byte release key", "tok", Base64Encode(std::string(31, 'k')), "platform sent an invalid release public key"},
      {"33-byte release key", "tok", Base64Encode(std::string(33, 'k')), "platform sent an invalid release public key"},
      {"release key not base64", "tok", "%%%", "platform sent an invalid release public key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The release key must decode from base64 to exactly 32 bytes; 31 bytes, 33 bytes or text that
    // is not base64 are all refused.
    platform.SetReleasePublicKey(c.releaseKey);
    auto id = enrol(cfgWith(c.token));
    ASSERT_FALSE(id);
    EXPECT_EQ(id.error().Text(), c.want);
    // No identity file is left behind after any refusal, so the next start tries again from
    // scratch.
    EXPECT_FALSE(fs::Exists(fs::Join({dir, "state", "identity.json"})));
  }
  // A refused enrolment is returned unchanged.
  platform.ExpectEnrollToken("right");
  auto id = enrol(cfgWith("wrong"));
  ASSERT_FALSE(id);
  EXPECT_TRUE(Is(id.error(), transport::ErrUnauthorized));
}

// An answer that could not serve as the identity is an enrolment error and
// leaves nothing behind.
TEST_F(EnrolTest, AnswersThatCannotServeAsAnIdentityAreRefused) {
  using testkit::Answer;
  // 100,000 nested brackets, far past the decoder's depth limit of 256.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  struct Case {
    std::string name;
    Answer answer;
    std::string want;  // the whole error, or its beginning when ending in "*"
  } cases[] = {
      {"no data", Answer::Ok("null"), "platform sent no server id"},
      {"data without a server id", Answer::Ok(R"({"platformReleasePublicKey":""})"), "platform sent no server id"},
      {"empty server id", Answer::Ok(R"({"serverId":""})"), "platform sent no server id"},
      {"CR/LF in the server id", Answer::Ok(R"({"serverId":"srv-1\r\nX-Evil: 1"})"),
       R"(platform sent an invalid server id "srv-1\r\nX-Evil: 1": not a single safe path element)"},
      {"NUL in the server id", Answer::Ok(R"({"serverId":"srv\u0000"})"),
       R"(platform sent an invalid server id "srv\x00": not a single safe path element)"},
      {"server id of a slash", Answer::Ok(R"({"serverId":"a/b"})"),
       R"(platform sent an invalid server id "a/b": not a single safe path element)"},
      {"server id ..", Answer::Ok(R"({"serverId":".."})"),
       R"(platform sent an invalid server id "..": not a single safe path element)"},
      {"server id one byte too long", Answer::Ok(R"({"serverId":")" + std::string(257, 'a') + R"("})"),
       "platform sent a server id of 257 bytes, more than 256"},
      {"600 KB server id", Answer::Ok(R"({"serverId":")" + std::string(600 << 10, 'a') + R"("})"),
       "platform sent a server id of 614400 bytes, more than 256"},
      {"server id not a text", Answer::Ok(R"({"serverId":7})"), "decode response data: *"},
      {"data nested too deep", Answer::Ok(R"({"serverId":"srv-1","x":)" + deep + "}"),
       "decode response: JSON nested deeper than 256 levels at byte *"},
      {"message nested too deep", Answer::Raw(200, R"({"success":true,"message":)" + deep + "}"),
       "decode response: JSON nested deeper than 256 levels at byte 282"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform.Script("POST", "/agent/v1/enroll", {c.answer});
    auto id = enrol(cfgWith("tok"));
    ASSERT_FALSE(id);
    // TextOrPrefix compares the whole text, or only the beginning when the wanted text ends in
    // "*".
    EXPECT_THAT(id.error().Text(), TextOrPrefix(c.want));
    EXPECT_FALSE(fs::Exists(fs::Join({dir, "state", "identity.json"})));
  }
  // The longest server id there may be.
  const std::string longest(256, 'a');
  // A server id of exactly 256 bytes is accepted and saved, so the limit includes 256 itself.
  platform.Script("POST", "/agent/v1/enroll", {Answer::Ok(R"({"serverId":")" + longest + R"("})")});
  auto id = enrol(cfgWith("tok"));
  ASSERT_TRUE(id) << id.error().Text();
  EXPECT_EQ(identity::Load(fs::Join(dir, "state")).value().ServerID, longest);
}

TEST_F(EnrolTest, TheStateDirIsMadePrivateBeforeTheIdentityIsTrusted) {
  auto c = cfgWith("tok");
  // The state directory is first made with mode 0700 and then opened to 0777, which enrolment must
  // tighten back to 0700 with a warning.
  ASSERT_TRUE(fs::MkdirAll(c.StateDir, 0700));
  ASSERT_TRUE(fs::Chmod(c.StateDir, 0777));
  ASSERT_TRUE(enrol(c));
  EXPECT_EQ(fs::Mode(c.StateDir).value(), 0700u);
  auto warned = logs.with("state directory was open to other users; made it private");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].level, log::Level::Warn);
  EXPECT_EQ(warned[0].attrs["path"], c.StateDir);
  EXPECT_EQ(warned[0].attrs["mode"], "0777");
  EXPECT_EQ(warned[0].attrs["now"], "0700");

  // An identity others may write is refused before it is read or replaced.
  const std::string file = fs::Join(c.StateDir, "identity.json");
  const std::string before = fs::ReadFile(file).value();
  // Mode 0620 lets the group write the file. The file is refused before it is read or replaced:
  // its bytes and mode stay unchanged, and no new enrolment is sent.
  ASSERT_TRUE(fs::Chmod(file, 0620));
  auto refused = enrol(c);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(),
            "identity file " + file +
                " is writable by group or others (mode 0620); refusing to start: its keys cannot be trusted. Check "
                "it, then make it mode 0600, or reset the state dir and re-enroll");
  EXPECT_EQ(fs::ReadFile(file).value(), before);
  EXPECT_EQ(fs::Mode(file).value(), 0620u);
  EXPECT_EQ(enrolments(), 1u);

  // One others may only read is made private, with a warning.
  logs.clear();
  // Mode 0644 only lets others read, so the file is tightened to 0600 and used, with a warning.
  ASSERT_TRUE(fs::Chmod(file, 0644));
  ASSERT_TRUE(enrol(c));
  EXPECT_EQ(fs::Mode(file).value(), 0600u);
  auto tightened = logs.with("identity file was readable by other users; made it private");
  ASSERT_EQ(tightened.size(), 1u);
  EXPECT_EQ(tightened[0].attrs["path"], file);
  EXPECT_EQ(tightened[0].attrs["mode"], "0644");
}

TEST_F(EnrolTest, IdentityPredatingV11) {
  auto c = cfgWith("tok");
  ASSERT_TRUE(fs::MkdirAll(c.StateDir, 0700));
  // An identity file that holds only a server id and a private key is refused with
  // ErrIdentityPredatesV11. An error is logged, and the agent does not enrol again over it.
  json j = {{"serverId", "srv-old"}, {"privateKey", Base64Encode(ident.PrivateKey)}};
  ASSERT_TRUE(fs::WriteFile(fs::Join(c.StateDir, "identity.json"), j.dump(), 0600));
  auto id = enrol(c);
  ASSERT_FALSE(id);
  EXPECT_TRUE(Is(id.error(), identity::ErrIdentityPredatesV11));
  auto rec = logs.with("identity state is incomplete");
  ASSERT_EQ(rec.size(), 1u);
  EXPECT_EQ(rec[0].level, log::Level::Error);
  EXPECT_EQ(rec[0].attrs["stateDir"], c.StateDir);
  EXPECT_EQ(enrolments(), 0u);
}

}  // namespace
}  // namespace tavrin::agentloop
