// The poll's contract with its steps: one verification per envelope, the
// steps in order over one shared round, and the steps that are not tested
// through the whole poll elsewhere, each alone.
#include <gtest/gtest.h>

#include "internal/breakglass/breakglass.h"
#include "internal/engine/promoted.h"
#include "testing/loopkit/loop_fixture.h"

namespace tavrin::agentloop {
namespace {

// ---- One verification per envelope ----

class VerifyOnceTest : public loopFixture {
 protected:
  // Verifications so far, by envelope document.
  std::map<std::string, int> counts() {
    // Copied under mu, the lock the verify hook counts under.
    std::lock_guard<std::mutex> lk(mu);
    return verified;
  }

  std::mutex mu;
  std::map<std::string, int> verified;
};

TEST_F(VerifyOnceTest, EveryStepWorksFromOneVerificationPerEnvelope) {
  // Every step that reads revisions has work: a break-glass token naming a
  // standby, a maintenance operation, compose revisions for the link sweep,
  // a cluster revision for the operator's link states and the route refresh,
  // and an envelope that fails verification, which keeps the reconcile
  // incomplete so that it is retried.
  auto cluster = std::make_shared<clusterEngine>(dir);
  // Wraps the real verification so that each call is counted per envelope document.
  env.verify = [this](std::string_view doc, std::string_view sig, const Bytes& key) {
    {
      std::lock_guard<std::mutex> lk(mu);
      ++verified[std::string(doc)];
    }
    return ops::verifyEnvelope(doc, sig, key);
  };
  int sweeps = 0;
  std::vector<std::unique_ptr<PollStep>> steps;
  // The steps go in poll order: break-glass, maintenance, agent update, reconcile, links, routes.
  steps.push_back(std::make_unique<BreakGlassStep>(cluster, base.ident, base.log));
  steps.push_back(std::make_unique<MaintenanceStep>(maintenanceDepsFor(cluster)));
  steps.push_back(agentUpdateStep(nullptr, engine::Kind::Compose, "1.0.0"));
  auto rec = reconcileStep(cluster);
  ReconcileStep* r = rec.get();
  steps.push_back(std::move(rec));
  // The factory builds a sweeper that only counts its Reconcile calls, so sweeps equals the number
  // of sweeps run.
  steps.push_back(linksStep(cluster, [&](LinkSweepSetup) {
    struct counting final : LinkSweeper {
      int* n;
      explicit counting(int* p) : n(p) {}
      void Reconcile(const Context&, const RevisionTable&) override { ++*n; }
    };
    return std::make_unique<counting>(&sweeps);
  }));
  steps.push_back(routesStep(cluster));
  AgentLoop loop(config::Config{}, base, env, std::move(steps));

  // Signed by a freshly generated key rather than the served signer, so this envelope fails
  // verification on every poll.
  auto forged = testkit::Signer::Generate().SignRevision(composeRev("inst-4", "rev-4"));
  const std::vector<testkit::Envelope> envs = {signer.SignRevision(composeRev("inst-1", "rev-1")),
                                               signer.SignRevision(composeRev("inst-2", "rev-2")),
                                               signer.SignRevision(k8sRev("inst-3", "rev-3")), forged};
  json extra;
  extra["breakGlass"] = json::array({envelopeJSON(breakGlassToken("inst-2"))});
  extra["pendingMaintenance"] = json::array({{{"opId", "op-1"}, {"type", "UPGRADE"}, {"phase", "EXECUTE"}}});
  serve("h1", envs, extra);

  auto expectEach = [&](int n) {
    auto c = counts();
    // All four envelopes, the forged one too, are verified, and no other document is.
    ASSERT_EQ(c.size(), envs.size());
    for (const auto& e : envs) EXPECT_EQ(c[e.Document], n);
  };

  // A changed desired state: everything runs once.
  ASSERT_TRUE(loop.runPoll(Context::Background()));
  expectEach(1);
  // The forged inst-4 never reaches the engine.
  EXPECT_EQ(cluster->appliedIDs(), (std::vector<std::string>{"inst-1", "inst-2"}));
  EXPECT_TRUE(breakglass::LoadRevision(dir));
  // The operator's link states are read only for the cluster revision inst-3.
  EXPECT_EQ(cluster->linkQueries, std::vector<std::string>{"inst-3"});
  EXPECT_EQ(sweeps, 1);
  EXPECT_EQ(logs.count("maintenance execute reported"), 1u);
  // The reconcile did not complete, so one failure is counted and a retry is scheduled.
  EXPECT_EQ(r->tracker().failures, 1);

  // Unchanged and not yet due: no reconcile, the other steps all the same.
  ASSERT_TRUE(loop.runPoll(Context::Background()));
  // A second poll verifies each envelope once more. The applied count stays at 2, showing that the
  // reconcile was skipped.
  expectEach(2);
  EXPECT_EQ(sweeps, 2);
  EXPECT_EQ(cluster->applied().size(), 2u);

  // The retry: the reconcile too, still from the one verification.
  clock.advance(r->tracker().retryAt - clock.now());
  ASSERT_TRUE(loop.runPoll(Context::Background()));
  expectEach(3);
  // The retry applies inst-1 and inst-2 again, bringing the total to four.
  EXPECT_EQ(cluster->applied().size(), 4u);
  EXPECT_EQ(logs.count("retrying failed reconcile"), 1u);
  // The forged entry is rejected once per reconcile that ran, which excludes the skipped second
  // poll.
  EXPECT_EQ(logs.count("rejecting desired-state entry"), 2u);
}

// ---- The steps of a poll ----

bool inSpan(const Context& ctx) {
  auto span = telemetry::SpanFromContext(ctx);
  return span && !span->Empty();
}

// Notes what it is asked into a shared journal.
class journalStep final : public PollStep {
 public:
  journalStep(std::string name, std::vector<std::string>* journal, std::function<void(PollRound&)> onRun = {})
      : name_(std::move(name)), journal_(journal), onRun_(std::move(onRun)) {}
  void Run(const Context& ctx, PollRound& round) override {
    // Each journal line also records whether ctx carried a non-empty span.
    journal_->push_back(name_ + (inSpan(ctx) ? " in span" : ""));
    if (onRun_) onRun_(round);
  }
  void AfterPoll(const Context& ctx) override {
    journal_->push_back("after " + name_ + (inSpan(ctx) ? " in span" : ""));
  }

 private:
  std::string name_;
  std::vector<std::string>* journal_;
  std::function<void(PollRound&)> onRun_;
};

class PollStepsTest : public loopFixture {};

TEST_F(PollStepsTest, RunInOrderOverOneRoundThenSettleAfterTheSpan) {
  std::vector<std::string> journal;
  std::set<std::string> seen;
  const VerifiedState* firstState = nullptr;
  std::vector<std::unique_ptr<PollStep>> steps;
  steps.push_back(std::make_unique<journalStep>("first", &journal, [&](PollRound& round) {
    // The address is kept so the second step can check that it received the same state object.
    firstState = &round.state;
    // The exclusions written by the first step must reach the second step unchanged.
    round.excluded = {"inst-1"};
  }));
  steps.push_back(std::make_unique<journalStep>("second", &journal, [&](PollRound& round) {
    EXPECT_EQ(&round.state, firstState);
    seen = round.excluded;
    EXPECT_EQ(round.state.desired.RevisionHash, "h1");
    EXPECT_EQ(round.state.current.size(), 1u);
  }));
  AgentLoop loop(config::Config{}, base, env, std::move(steps));

  serve("h1", {signer.SignRevision(composeRev("inst-1", "rev-1"))});
  ASSERT_TRUE(loop.runPoll(Context::Background()));
  // Run calls happen inside the poll's span. AfterPoll calls come after every Run, in the same
  // order, outside the span.
  EXPECT_EQ(journal, (std::vector<std::string>{"first in span", "second in span", "after first", "after second"}));
  EXPECT_EQ(seen, std::set<std::string>{"inst-1"});

  // A failed request runs no step.
  journal.clear();
  // A 500 on the desired-state request still lets runPoll return true, but no step runs.
  platform.Script("GET", "/agent/v1/desired-state", {testkit::Answer::Refuse(500, "down")});
  ASSERT_TRUE(loop.runPoll(Context::Background()));
  EXPECT_TRUE(journal.empty());
}

// ---- Reconcile ----

TEST_F(PollStepsTest, ReconcileLeavesExcludedInstallationsAloneAndAppliesEveryEntryInOrder) {
  auto step = reconcileStep(eng);
  const VerifiedState state = verified(
      "h1", {signer.SignRevision(composeRev("inst-2", "rev-2a")), signer.SignRevision(composeRev("inst-1", "rev-1")),
             signer.SignRevision(composeRev("inst-2", "rev-2b"))});
  // The round excludes inst-1 from the start.
  PollRound round{state, {"inst-1"}};
  step->Run(Context::Background(), round);

  std::vector<std::string> revs;
  for (const auto& r : eng->applied()) revs.push_back(r.RevisionID);
  // Both inst-2 revisions are applied in entry order, and inst-1 is never applied.
  EXPECT_EQ(revs, (std::vector<std::string>{"rev-2a", "rev-2b"}));
  EXPECT_TRUE(statesOf("inst-1").empty());
  auto skipped = logs.with("installation owned by in-flight maintenance execute; skipping normal reconcile");
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_EQ(skipped[0].attrs["installation"], "inst-1");
  // The skip does not count as a failure, and the hash is still taken as the last one.
  EXPECT_EQ(step->tracker().failures, 0);
  EXPECT_EQ(step->lastRevision(), "h1");
}

// A promote makes the standby revision it ran on apply as a primary, on
// either engine: the status says what runs, as the apply decided it, not
// what the revision's own standby flag says.
TEST_F(PollStepsTest, TheStatusOfAStandbyRevisionFollowsThePromoteRecord) {
  auto cluster = std::make_shared<clusterEngine>(dir);
  cluster->kind = engine::Kind::K8s;
  // Marks a revision as a standby through its TAVRIN_STANDBY value.
  const auto standby = [](revision::Revision r) {
    r.Values["TAVRIN_STANDBY"] = revision::RawJSON{"\"true\""};
    return r;
  };
  // The path where the promote record of inst-1 lives. The unreadable case puts a directory there.
  const std::string record = fs::Join(engine::InstallDirUnder(dir, "inst-1"), engine::kPromotedFile);
  struct applier {
    std::string kind;
    std::shared_ptr<engine::Engine> engine;
    revision::Revision rev;
  };
  const applier appliers[] = {{"compose", eng, standby(composeRev("inst-1", "rev-1"))},
                              {"k8s", cluster, standby(k8sRev("inst-1", "rev-1"))}};
  struct row {
    std::string name;
    std::function<void(const revision::Revision&)> write;  // the record, if any
    std::string state, message;
    int failures;
  } rows[] = {
      {"no record", [](const revision::Revision&) {}, "STANDBY_AGENT_DB", "", 0},
      {"promoted", [&](const revision::Revision& r) { ASSERT_TRUE(engine::RecordPromoted(dir, r)); }, "READY", "", 0},
      {"a promote of another revision",
       [&](const revision::Revision& r) {
         revision::Revision earlier = r;
         // Only the hash differs, so the record names another revision and leaves this one
         // standby.
         earlier.Hash = "h-rev-0";
         ASSERT_TRUE(engine::RecordPromoted(dir, earlier));
       },
       "STANDBY_AGENT_DB", "", 0},
      {"unreadable record", [&](const revision::Revision&) { ASSERT_TRUE(fs::MkdirAll(record, 0700)); }, "FAILED",
       "read the promote record: read " + record + ": not a regular file", 1},
  };
  for (const applier& a : appliers) {
    for (const row& r : rows) {
      SCOPED_TRACE(a.kind + ": " + r.name);
      // Removing the install directory clears any record left by the previous row.
      ASSERT_TRUE(fs::RemoveAll(engine::InstallDirUnder(dir, "inst-1")));
      ASSERT_NO_FATAL_FAILURE(r.write(a.rev));
      // Cleared so that statesOf and statusesOf see only this row's reports.
      platform.ClearRequests();
      auto step = reconcileStep(a.engine);
      const VerifiedState state = verified("h-" + a.kind + r.name, {signer.SignRevision(a.rev)});
      PollRound round{state, {}};
      step->Run(Context::Background(), round);
      // Each case reports DEPLOYING, then the state the promote record implies.
      EXPECT_EQ(statesOf("inst-1"), (std::vector<std::string>{"DEPLOYING", r.state}));
      EXPECT_EQ(statusesOf("inst-1").back().value("message", ""), r.message);
      EXPECT_EQ(step->tracker().failures, r.failures);
    }
  }
}

// ---- Links ----

class LinksStepTest : public loopFixture {
 protected:
  void SetUp() override {
    loopFixture::SetUp();
    cluster = std::make_shared<clusterEngine>(dir);
    // Reading the link state of inst-bad fails, while every other installation reports one
    // established link.
    cluster->onLinks = [](const revision::Revision& rev) -> Result<std::vector<engine::LinkReport>> {
      if (rev.InstallationID == "inst-bad") return Fail("api down");
      return std::vector<engine::LinkReport>{{"link-" + rev.InstallationID, R"({"state":"ESTABLISHED"})"}};
    };
  }
  std::vector<std::string> linkPosts() const {
    std::vector<std::string> out;
    for (const auto& r : platform.Requests()) {
      if (r.api_path.rfind("/agent/v1/links/", 0) == 0) out.push_back(r.api_path);
    }
    return out;
  }
  std::shared_ptr<clusterEngine> cluster;
};

TEST_F(LinksStepTest, OperatorLinkStatesAreSentAtEveryPollWithoutASweep) {
  bool built = false;
  // The factory returns nothing, and `built` shows whether it was ever called.
  auto step = linksStep(cluster, [&](LinkSweepSetup) -> std::unique_ptr<LinkSweeper> {
    built = true;
    return nullptr;
  });
  const RevisionTable current = {{"inst-3", k8sRev("inst-3", "rev-3")}, {"inst-bad", k8sRev("inst-bad", "rev-9")}};
  step->reconcileLinks(Context::Background(), current);
  // Two calls give two posts for inst-3, and the read failure of inst-bad is logged each time.
  step->reconcileLinks(Context::Background(), current);
  EXPECT_EQ(linkPosts(),
            (std::vector<std::string>{"/agent/v1/links/link-inst-3/status", "/agent/v1/links/link-inst-3/status"}));
  auto failed = logs.with("could not read link state");
  ASSERT_EQ(failed.size(), 2u);
  EXPECT_EQ(failed[0].attrs["installation"], "inst-bad");
  EXPECT_EQ(failed[0].attrs["error"], "api down");
  // No compose revision: no manager at all.
  EXPECT_FALSE(built);

  // A refused report is logged; the others still go out.
  logs.clear();
  // A refused post for inst-3 is only logged.
  platform.Script("POST", "/agent/v1/links/link-inst-3/status", {testkit::Answer::Refuse(500, "down")});
  step->reconcileLinks(Context::Background(), current);
  EXPECT_EQ(logs.count("could not report link state"), 1u);
}

TEST_F(LinksStepTest, ManagerSeesOnlyComposeRevisionsAndTheEnginesKey) {
  const RevisionTable current = {{"inst-1", composeRev("inst-1", "rev-1")}, {"inst-3", k8sRev("inst-3", "rev-3")}};
  std::optional<LinkSweepSetup> setup;
  RevisionTable swept;
  auto step = linksStep(eng, [&](LinkSweepSetup s) -> std::unique_ptr<LinkSweeper> {
    setup = std::move(s);
    struct keep final : LinkSweeper {
      RevisionTable* out;
      explicit keep(RevisionTable* o) : out(o) {}
      void Reconcile(const Context&, const RevisionTable& r) override { *out = r; }
    };
    return std::make_unique<keep>(&swept);
  });
  step->reconcileLinks(Context::Background(), current);
  ASSERT_TRUE(setup);
  // The sweep receives only the compose revision. The cluster one is left out.
  EXPECT_EQ(swept.size(), 1u);
  EXPECT_TRUE(swept.contains("inst-1"));
  EXPECT_EQ(setup->StateDir, dir);
  EXPECT_EQ(setup->Reporter, base.client.get());
  EXPECT_EQ(setup->Meter, base.meter.get());

  auto env = setup->EnvFor("inst-1");
  ASSERT_TRUE(env);
  EXPECT_EQ(env->at("INSTALLATION"), "inst-1");
  // A cluster installation and an unknown one both yield the same kind of error.
  for (std::string id : {"inst-3", "inst-absent"}) {
    auto other = setup->EnvFor(id);
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error().Text(), "no revision for installation " + id);
  }

  // The key the engine holds when the unseal runs, not when the setup was made.
  auto none = setup->Unseal("anything");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "agent has no encryption key");
  // The key is set after the setup was built. The next Unseal succeeds because it reads the key at
  // call time.
  eng->encKey = ident.EncryptionKey;
  auto sealed = testkit::SealSecrets({{"PASSWORD", "s3cret"}}, crypto::X25519PublicKey(ident.EncryptionKey).value());
  ASSERT_TRUE(sealed) << sealed.error().Text();
  auto opened = setup->Unseal(*sealed);
  ASSERT_TRUE(opened) << opened.error().Text();
  EXPECT_EQ(opened->at("PASSWORD"), "s3cret");
}

}  // namespace
}  // namespace tavrin::agentloop
