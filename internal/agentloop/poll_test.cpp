// One poll through every step: the reconcile of signed revisions through a
// recording engine, the retry schedule and the break-glass cache.
#include <gtest/gtest.h>

#include "internal/breakglass/breakglass.h"
#include "internal/revision/json.h"
#include "testing/loopkit/loop_fixture.h"

namespace tavrin::agentloop {
namespace {

// Polls a loop against loopFixture's scripted platform and recording engine; the link sweeper
// factory yields nothing unless a test sets newLinkSweeper.
class PollTest : public loopFixture {
 protected:
  void SetUp() override {
    loopFixture::SetUp();
    loop = makeLoop(config::Config{}, [this](LinkSweepSetup) -> std::unique_ptr<LinkSweeper> {
      return newLinkSweeper ? newLinkSweeper() : nullptr;
    });
  }
  // One poll after a poll that left `last` as the hash to compare against;
  // on success the hash this poll leaves.
  Result<std::string> poll(const std::string& last = "") {
    // Checks the hash the loop will compare against before polling, so each test states which poll
    // it follows.
    EXPECT_EQ(reconcile->lastRevision(), last);
    return pollAfterAny();
  }
  Result<std::string> pollAfterAny() {
    // A failed poll returns its error here and leaves the loop's last hash untouched.
    TAVRIN_TRY(loop->doPoll(Context::Background()));
    return reconcile->lastRevision();
  }
  const reconcileTracker& rec() const { return reconcile->tracker(); }

  std::function<std::unique_ptr<LinkSweeper>()> newLinkSweeper;
  std::unique_ptr<AgentLoop> loop;
};

// An envelope whose document was changed after signing.
testkit::Envelope tampered(const testkit::Signer& s, const revision::Revision& rev) {
  // Keeps the signature of rev but swaps in the document of a revision with a different App, so
  // verification against the release key fails.
  auto env = s.SignRevision(rev);
  revision::Revision other = rev;
  other.App = "evil";
  env.Document = s.SignRevision(other).Document;
  return env;
}

// Each case serves one envelope for inst-1 and checks the statuses posted, whether the engine
// applied it, and whether the failure tracker was bumped.
TEST_F(PollTest, ReconcileOutcomes) {
  auto standby = [](revision::RawJSON v) {
    auto r = composeRev("inst-1", "rev-1");
    // The same key as text and as a JSON boolean; the cases below expect only the text form to
    // yield STANDBY_AGENT_DB.
    r.Values["TAVRIN_STANDBY"] = v;
    return r;
  };
  auto noPackage = composeRev("inst-1", "rev-1");
  noPackage.Package = {};
  // One unhealthy and one healthy service, so an engine error with services present yields
  // DEGRADED rather than FAILED.
  const std::vector<transport::ServiceStatus> two = {{"web", "unhealthy"}, {"db", "healthy"}};

  struct Case {
    std::string name;
    revision::Revision rev;
    bool tamper = false;
    bool markedRemoved = false;
    engine::ApplyResult answer{};
    bool applied = true;
    std::vector<std::string> states;  // posted for inst-1, in order
    std::string message;              // of the last status
    // False when the reconcile is expected to be retried, seen as one failure on the tracker.
    bool complete = true;
  } cases[] = {
      {"apply",
       composeRev("inst-1", "rev-1"),
       false,
       false,
       {two, std::nullopt},
       true,
       {"DEPLOYING", "READY"},
       "",
       true},
      {"engine error with services",
       composeRev("inst-1", "rev-1"),
       false,
       false,
       {two, Error("compose up failed")},
       true,
       {"DEPLOYING", "DEGRADED"},
       "compose up failed",
       false},
      {"engine error without services",
       composeRev("inst-1", "rev-1"),
       false,
       false,
       {{}, Error("no bundle")},
       true,
       {"DEPLOYING", "FAILED"},
       "no bundle",
       false},
      {"suspend of the other kind",
       k8sRev("inst-1", "rev-1", "SUSPEND"),
       false,
       false,
       {},
       true,
       {"DEPLOYING", "SUSPENDED"},
       "",
       true},
      {"remove of the other kind",
       k8sRev("inst-1", "rev-1", "REMOVE"),
       false,
       false,
       {},
       true,
       {"DEPLOYING", "REMOVED"},
       "",
       true},
      {"apply of the other kind",
       k8sRev("inst-1", "rev-1"),
       false,
       false,
       {},
       false,
       {"FAILED"},
       "unsupported package type: revision carries a k8s package but this agent runs compose",
       false},
      {"no package",
       noPackage,
       false,
       false,
       {},
       false,
       {"FAILED"},
       "unsupported package type: revision rev-1 carries no package",
       false},
      {"standby as text", standby({"\"true\""}), false, false, {}, true, {"DEPLOYING", "STANDBY_AGENT_DB"}, "", true},
      {"standby as boolean", standby({"true"}), false, false, {}, true, {"DEPLOYING", "READY"}, "", true},
      {"tampered envelope", composeRev("inst-1", "rev-1"), true, false, {}, false, {}, "", false},
      {"removed installation",
       composeRev("inst-1", "rev-1"),
       false,
       true,
       {},
       false,
       {"FAILED"},
       "installation was removed from this server; refusing to redeploy it",
       true},
      {"removed installation removed again",
       composeRev("inst-1", "rev-1", "REMOVE"),
       false,
       true,
       {},
       true,
       {"DEPLOYING", "REMOVED"},
       "",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from empty requests, applies, logs and removal records, so cases do not
    // leak into each other.
    platform.ClearRequests();
    eng->clearApplied();
    logs.clear();
    (void)fs::RemoveAll(fs::Join(dir, "removed"));
    // Marks inst-1 removed before the poll to exercise the refusal path.
    if (c.markedRemoved) {
      ASSERT_TRUE(removed->mark("inst-1"));
    }
    eng->onApply = [&](const revision::Revision&) { return c.answer; };
    serve("hash-" + c.name, {c.tamper ? tampered(signer, c.rev) : signer.SignRevision(c.rev)});

    // Every case serves a hash of its own: the desired state changed.
    auto hash = pollAfterAny();
    ASSERT_TRUE(hash) << hash.error().Text();
    EXPECT_EQ(*hash, "hash-" + c.name);
    // A rejected envelope or package, or a refused redeploy, never reaches the engine.
    EXPECT_EQ(eng->applied().size(), c.applied ? 1u : 0u);
    EXPECT_EQ(statesOf("inst-1"), c.states);
    if (!c.states.empty()) {
      EXPECT_EQ(statusesOf("inst-1").back().value("message", ""), c.message);
    }
    // The hash is new each time, so the count restarts at 0 before the reconcile and an incomplete
    // case shows exactly 1.
    EXPECT_EQ(rec().failures, c.complete ? 0 : 1);
    if (c.tamper) {
      EXPECT_EQ(logs.count("rejecting desired-state entry"), 1u);
    }
  }
}

// The DEPLOYING status carries only state and revision; the final one adds the engine's services
// in the order reported.
TEST_F(PollTest, FinalStatusCarriesServicesAndRevision) {
  eng->onApply = [](const revision::Revision&) {
    return engine::ApplyResult{{{"web", "healthy"}, {"worker", "starting"}}, std::nullopt};
  };
  serve("h1", {signer.SignRevision(composeRev("inst-1", "rev-7"))});
  ASSERT_TRUE(poll());
  auto st = statusesOf("inst-1");
  ASSERT_EQ(st.size(), 2u);
  EXPECT_EQ(st[0], json::parse(R"({"state":"DEPLOYING","revision":"rev-7"})"));
  EXPECT_EQ(st[1]["revision"], "rev-7");
  EXPECT_EQ(st[1]["services"],
            json::parse(R"([{"name":"web","health":"healthy"},{"name":"worker","health":"starting"}])"));
  EXPECT_FALSE(st[1].contains("routes"));
}

TEST_F(PollTest, RemoveIsRecordedAndLaterApplyRefusedWithoutRetry) {
  serve("h1", {signer.SignRevision(composeRev("inst-1", "rev-1", "REMOVE"))});
  ASSERT_TRUE(poll());
  // The removal is persisted as a file named after the installation under the removed folder.
  EXPECT_TRUE(removed->has("inst-1"));
  EXPECT_TRUE(fs::Exists(fs::Join({dir, "removed", "inst-1"})));
  // No route query for a removal, even with a route-offering engine.
  EXPECT_EQ(eng->routeQueries.load(), 0);

  eng->clearApplied();
  platform.ClearRequests();
  serve("h2", {signer.SignRevision(composeRev("inst-1", "rev-2"))});
  // A later apply under a new hash is refused without touching the engine, and the refusal is not
  // a failure, so no retry is scheduled.
  auto h = poll("h1");
  ASSERT_TRUE(h);
  EXPECT_TRUE(eng->applied().empty());
  EXPECT_EQ(statesOf("inst-1"), std::vector<std::string>{"FAILED"});
  EXPECT_EQ(rec().failures, 0);
  EXPECT_TRUE(logs.has(log::Level::Error, "installation was removed from this server; refusing to redeploy it"));
}

TEST_F(PollTest, UnchangedHashAppliesNothingButRunsPerPollSteps) {
  int sweeps = 0;
  // Counts link reconciles; each should see the single installation of the served state.
  newLinkSweeper = [&] {
    struct counting : LinkSweeper {
      int* n;
      explicit counting(int* p) : n(p) {}
      void Reconcile(const Context&, const RevisionTable& r) override {
        ++*n;
        EXPECT_EQ(r.size(), 1u);
      }
    };
    return std::make_unique<counting>(&sweeps);
  };
  serve("h1", {signer.SignRevision(composeRev("inst-1", "rev-1"))});
  auto h = poll();
  ASSERT_TRUE(h);
  EXPECT_EQ(eng->applied().size(), 1u);
  EXPECT_EQ(sweeps, 1);

  eng->clearApplied();
  // Same hash, so the engine is not called, but the link sweep runs again.
  auto again = poll(*h);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, "h1");
  EXPECT_TRUE(eng->applied().empty());
  EXPECT_EQ(sweeps, 2);
}

TEST_F(PollTest, EmptyHashAtStartIsUnchanged) {
  // The served hash equals the empty starting hash, so the poll treats the state as unchanged.
  serve("", {signer.SignRevision(composeRev("inst-1", "rev-1"))});
  auto h = poll("");
  ASSERT_TRUE(h);
  EXPECT_EQ(*h, "");
  EXPECT_TRUE(eng->applied().empty());
  EXPECT_EQ(logs.count("desired state changed"), 0u);
}

TEST_F(PollTest, FailedReconcileIsRetriedOnSchedule) {
  // With jitter fixed at 1.5s the schedule is 10s times 2^(n-1) plus 1.5s: 11.5s, 21.5s, 41.5s,
  // 81.5s, 161.5s, then the 300s cap.
  jitter = 1500ms;
  eng->onApply = [](const revision::Revision&) { return engine::ApplyResult{{}, Error("boom")}; };
  serve("h1", {signer.SignRevision(composeRev("inst-1", "rev-1"))});

  std::string last;
  const std::vector<Duration> delays = {11500ms, 21500ms, 41500ms, 81500ms, 161500ms, 300s, 300s};
  for (size_t i = 0; i < delays.size(); ++i) {
    SCOPED_TRACE(i);
    auto h = poll(last);
    ASSERT_TRUE(h);
    last = *h;
    ASSERT_EQ(rec().failures, int(i) + 1);
    ASSERT_EQ(rec().retryAt, clock.now() + delays[i]);
    EXPECT_EQ(eng->applied().size(), i + 1);
    // Just before the retry is due nothing is applied.
    clock.advance(delays[i] - 1ns);
    ASSERT_TRUE(poll(last));
    EXPECT_EQ(eng->applied().size(), i + 1);
    // The last nanosecond makes the retry due, so the next iteration's first poll is a retry.
    clock.advance(1ns);
  }
  auto retries = logs.with("retrying failed reconcile");
  // Seven failing reconciles, the first from the changed hash, so six were retries, and the first
  // retry is attempt 2.
  ASSERT_EQ(retries.size(), delays.size() - 1);
  EXPECT_EQ(retries.front().attrs["attempt"], "2");
  auto incomplete = logs.with("reconcile incomplete; will retry");
  // 11.5s rounds to 12s in the log, and 300s prints as 5m0s.
  EXPECT_EQ(incomplete.front().attrs["retryIn"], "12s");
  EXPECT_EQ(incomplete.back().attrs["retryIn"], "5m0s");

  // A changed hash applies at once and starts the count anew.
  eng->onApply = nullptr;
  serve("h2", {signer.SignRevision(composeRev("inst-1", "rev-2"))});
  const size_t before = eng->applied().size();
  ASSERT_TRUE(poll(last));
  EXPECT_EQ(eng->applied().size(), before + 1);
  EXPECT_EQ(rec().failures, 0);
}

TEST_F(PollTest, ChangedHashResetsFailureCountBeforeReconcile) {
  eng->onApply = [](const revision::Revision&) { return engine::ApplyResult{{}, Error("boom")}; };
  serve("h1", {signer.SignRevision(composeRev("inst-1", "rev-1"))});
  ASSERT_TRUE(poll());
  // The retry is not yet due, so this poll applies nothing and the count stays 1.
  ASSERT_TRUE(poll("h1"));  // not yet due
  ASSERT_EQ(rec().failures, 1);
  serve("h2", {signer.SignRevision(composeRev("inst-1", "rev-2"))});
  ASSERT_TRUE(poll("h1"));
  EXPECT_EQ(rec().failures, 1);  // counted afresh, not 2
  // One apply per changed hash.
  EXPECT_EQ(eng->applied().size(), 2u);
}

TEST_F(PollTest, LaterEntriesAreAppliedWhateverHappenedBefore) {
  auto bad = composeRev("inst-1", "rev-1");
  eng->onApply = [](const revision::Revision& r) {
    return r.InstallationID == "inst-2" ? engine::ApplyResult{{}, Error("boom")} : engine::ApplyResult{};
  };
  // The tampered first entry and the failing second one do not stop the third from being applied;
  // one incomplete reconcile counts as one failure.
  serve("h1", {tampered(signer, bad), signer.SignRevision(composeRev("inst-2", "rev-2")),
               signer.SignRevision(composeRev("inst-3", "rev-3"))});
  ASSERT_TRUE(poll());
  EXPECT_EQ(eng->appliedIDs(), (std::vector<std::string>{"inst-2", "inst-3"}));
  EXPECT_EQ(rec().failures, 1);
}

TEST_F(PollTest, AbsentInstallationsAreLeftRunning) {
  // The engine knows inst-old, which the served state omits, so only that one is reported absent.
  eng->known = {"inst-1", "inst-old"};
  serve("h1", {signer.SignRevision(composeRev("inst-1", "rev-1"))});
  ASSERT_TRUE(poll());
  auto absent = logs.with("installation absent from desired state; leaving it running");
  ASSERT_EQ(absent.size(), 1u);
  EXPECT_EQ(absent[0].attrs["installation"], "inst-old");
}

TEST_F(PollTest, FailedRequestKeepsHashAndLogsUnlessBlocked) {
  struct Case {
    testkit::Answer answer;
    bool logged;
  } cases[] = {
      {testkit::Answer::Refuse(500, "down"), true},
      {testkit::Answer::Refuse(403, "blocked"), false},
  };
  serve("h0", {});
  ASSERT_TRUE(poll());
  for (const auto& c : cases) {
    logs.clear();
    // Replaces the desired-state answer with a refusal; the 500 is expected in the log and the 403
    // is not.
    platform.Script("GET", "/agent/v1/desired-state", {c.answer});
    auto h = poll("h0");
    ASSERT_FALSE(h);
    EXPECT_EQ(logs.count("desired-state poll failed"), c.logged ? 1u : 0u);
    EXPECT_TRUE(eng->applied().empty());
  }
  // Neither failed request replaced the hash of the last successful poll.
  EXPECT_EQ(reconcile->lastRevision(), "h0");
}

TEST(ReconcileRetryDelay, Schedule) {
  // Both ends of the jitter range: none, and just under 2s.
  for (Duration j : {Duration(0), Duration(2s - 1ns)}) {
    LoopEnv env;
    env.jitter = [j](Duration) { return j; };
    const std::vector<Duration> base = {10s, 20s, 40s, 80s, 160s};
    for (int n = 1; n <= 5; ++n) EXPECT_EQ(reconcileRetryDelay(n, env.jitter), base[n - 1] + j) << n;
    // From the sixth failure on, the delay is exactly 300s whatever the jitter.
    EXPECT_EQ(reconcileRetryDelay(6, env.jitter), 300s);
    EXPECT_EQ(reconcileRetryDelay(20, env.jitter), 300s);
  }
}

// ---- Break-glass cache ----

class BreakGlassCacheTest : public loopFixture {
 protected:
  // Builds a desired state from already-signed token and revision envelopes, keeping their order.
  transport::DesiredState desired(const std::vector<testkit::Envelope>& tokens,
                                  const std::vector<testkit::Envelope>& revs) {
    transport::DesiredState d;
    for (auto& t : tokens) d.BreakGlass.push_back({t.Document, t.Signature});
    for (auto& r : revs) d.Installations.push_back({r.Document, r.Signature});
    return d;
  }
  void cache(const transport::DesiredState& d) { cacheBreakGlass(dir, ident, logs.logger(), verifiedOf(d)); }
};

TEST_F(BreakGlassCacheTest, CachesTokenAndStandbyRevision) {
  auto standby = signer.SignRevision(composeRev("inst-standby", "rev-s"));
  auto other = signer.SignRevision(composeRev("inst-other", "rev-o"));
  auto tok = breakGlassToken("inst-standby");
  // The first envelope for inst-standby is tampered and skipped, other belongs to another
  // installation, and only standby is cached.
  cache(desired({tok}, {tampered(signer, composeRev("inst-standby", "rev-x")), other, standby}));
  auto t = breakglass::LoadToken(dir);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->Document, tok.Document);
  EXPECT_EQ(t->Signature, tok.Signature);
  auto r = breakglass::LoadRevision(dir);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Document, standby.Document);
}

TEST_F(BreakGlassCacheTest, OnlyTheFirstTokenCounts) {
  auto bad = breakGlassToken("inst-a");
  bad.Signature = breakGlassToken("inst-b").Signature;
  // The first token carries another token's signature, so nothing is saved even though the second
  // is valid; in the reverse order the valid one is saved.
  cache(desired({bad, breakGlassToken("inst-a")}, {}));
  EXPECT_FALSE(breakglass::LoadToken(dir));
  EXPECT_EQ(logs.count("ignoring unverifiable break-glass token"), 1u);

  cache(desired({breakGlassToken("inst-a"), bad}, {}));
  EXPECT_TRUE(breakglass::LoadToken(dir));
}

TEST_F(BreakGlassCacheTest, UnverifiableTokenKeepsEarlierCache) {
  auto good = breakGlassToken("inst-a");
  cache(desired({good}, {signer.SignRevision(composeRev("inst-a", "rev-a"))}));
  auto bad = breakGlassToken("inst-b");
  bad.Signature = good.Signature;
  // An unverifiable token leaves the earlier token and revision in place.
  cache(desired({bad}, {}));
  auto t = breakglass::LoadToken(dir);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->Document, good.Document);
}

TEST_F(BreakGlassCacheTest, NoTokenClearsTokenButKeepsRevision) {
  cache(desired({breakGlassToken("inst-a")}, {signer.SignRevision(composeRev("inst-a", "rev-a"))}));
  ASSERT_TRUE(breakglass::LoadToken(dir));
  // An empty break-glass list removes the token but not the standby revision.
  cache(desired({}, {}));
  EXPECT_FALSE(breakglass::LoadToken(dir));
  EXPECT_TRUE(breakglass::LoadRevision(dir));
}

// A token the platform has taken back must not stay usable unnoticed: one
// that cannot be removed is logged with its path.
TEST_F(BreakGlassCacheTest, ATokenThatCannotBeRemovedIsLogged) {
  const std::string path = fs::Join(dir, "break-glass-token.json");
  // A non-empty directory at the token path makes its removal fail.
  ASSERT_TRUE(fs::MkdirAll(fs::Join(path, "inside"), 0700));
  cache(desired({}, {}));
  auto warned = logs.with("failed to remove the cached break-glass token");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].level, log::Level::Warn);
  EXPECT_EQ(warned[0].attrs["path"], path);
  EXPECT_EQ(warned[0].attrs["error"], "remove " + path + ": is a directory");
}

TEST_F(BreakGlassCacheTest, NoMatchingRevisionKeepsEarlierRevision) {
  auto first = signer.SignRevision(composeRev("inst-a", "rev-1"));
  cache(desired({breakGlassToken("inst-a")}, {first}));
  // No envelope matches inst-a, so the earlier revision stays cached.
  cache(desired({breakGlassToken("inst-a")}, {signer.SignRevision(composeRev("inst-z", "rev-z"))}));
  auto r = breakglass::LoadRevision(dir);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Document, first.Document);
}

TEST_F(BreakGlassCacheTest, PollCachesIntoTheEngineStateRoot) {
  json extra;
  extra["breakGlass"] = json::array({envelopeJSON(breakGlassToken("inst-a"))});
  serve("h1", {signer.SignRevision(composeRev("inst-a", "rev-a"))}, extra);
  // A full poll caches into the directory the engine reports as its state root.
  ASSERT_TRUE(makeLoop(config::Config{})->doPoll(Context::Background()));
  EXPECT_TRUE(breakglass::LoadToken(eng->StateRoot()));
  EXPECT_TRUE(breakglass::LoadRevision(eng->StateRoot()));
}

}  // namespace
}  // namespace tavrin::agentloop
