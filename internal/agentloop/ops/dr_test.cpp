// The door of DR operations: the registry of kinds, the environment a kind
// runs with, the life of an operation's marker across polls, the trace span
// and counter of a run, and the dispatch of every type on each engine kind.
#include <sys/resource.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>

#include "testing/drkit/dr_fixture.h"
#include "testing/fakedocker/fakedocker.h"

namespace tavrin::ops {
namespace {

// Answers with a fixed outcome.
class recordingKind final : public DrKind {
 public:
  // Returns no checks, so only Run below shapes what the registry test observes from this kind.
  std::vector<checks::CheckResult> Precheck(const Context&, const DrEnv&, const revision::Revision*,
                                            const transport::PendingMaintenance&) const override {
    return {};
  }
  maintenanceMarker Run(const Context&, const DrEnv&, const revision::Revision*,
                        const transport::PendingMaintenance& op) const override {
    // The marker fields are op id, state, message, checks and the reported flag, matching the
    // order saveMarker is given later. A SNAPSHOT op yields "ran SNAPSHOT", the message the
    // registry test expects for an exact match.
    return {op.OpId, "COMPLETED", "ran " + op.Type, std::nullopt, false};
  }
};

// While it lives, a write to a file beyond `bytes` fails (EFBIG), as on a
// full disk.
class fileSizeLimit {
 public:
  // Exceeding RLIMIT_FSIZE normally raises SIGXFSZ, which would end the test process. With the
  // signal ignored, the offending write returns EFBIG instead. The previous handler is kept so the
  // destructor can put it back.
  explicit fileSizeLimit(rlim_t bytes) : ignored_(::signal(SIGXFSZ, SIG_IGN)) {
    // The current limits are saved so the destructor restores exactly what was in force before.
    EXPECT_EQ(::getrlimit(RLIMIT_FSIZE, &was_), 0);
    struct rlimit low = was_;
    // Only the soft limit is lowered. The hard limit stays where it was, so the destructor can
    // raise the soft limit back without privilege.
    low.rlim_cur = bytes;
    EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &low), 0);
  }
  ~fileSizeLimit() {
    // The limit is restored before the handler, so no write can hit the low limit while SIGXFSZ is
    // back at its default action.
    EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &was_), 0);
    ::signal(SIGXFSZ, ignored_);
  }
  // Copying is deleted so the limits and handler are restored exactly once.
  fileSizeLimit(const fileSizeLimit&) = delete;
  fileSizeLimit& operator=(const fileSizeLimit&) = delete;

 private:
  // The limits in force before construction, restored by the destructor.
  struct rlimit was_{};
  // The SIGXFSZ handler that was installed before construction.
  void (*ignored_)(int);
};

class DrTest : public drFixture {};

// Types() must list every DR op type in sorted order, with nothing extra and nothing missing.
TEST_F(DrTest, EveryDrTypeHasAKind) {
  std::vector<std::string> types(transport::kDrOpTypes.begin(), transport::kDrOpTypes.end());
  std::ranges::sort(types);
  EXPECT_EQ(DefaultDrRegistry().Types(), types);
}

TEST_F(DrTest, ARegisteredKindIsChosenByItsExactType) {
  // The registry holds a single kind, so every other type must fall back to the not-implemented
  // answer.
  const DrRegistry registry({{"SNAPSHOT", std::make_shared<const recordingKind>()}});
  EXPECT_EQ(registry.Types(), std::vector<std::string>{"SNAPSHOT"});
  const DrEnv env = deps.drEnv();
  // Runs whatever kind the registry picks for the type and returns only its message.
  const auto outcome = [&](const std::string& type) {
    return registry.For(type).Run(Context::Background(), env, nullptr, drOp("op-1", type, "EXECUTE")).Message;
  };
  EXPECT_EQ(outcome("SNAPSHOT"), "ran SNAPSHOT");
  // Lookup is case-sensitive: "Snapshot" does not find the SNAPSHOT kind and gets the fallback.
  EXPECT_EQ(outcome("Snapshot"), "DR op Snapshot not yet implemented in the agent");
  EXPECT_EQ(outcome("VERIFY"), "DR op VERIFY not yet implemented in the agent");
}

TEST_F(DrTest, ARunnerSeesTheEngineOnlyThroughItsNarrowEnvironment) {
  auto cluster = std::make_shared<clusterEngine>(dir);
  cluster->kind = engine::Kind::K8s;
  MaintenanceDeps d = maintenanceDepsFor(cluster);
  // The opId attribute added here must appear on lines logged through env.log, as checked at the
  // end of the block.
  d.log = logger.With({{"opId", "op-1"}});

  const DrEnv env = d.drEnv();
  EXPECT_EQ(env.client, client);
  // The environment exposes the engine only as its DrControl view, but it must be the same object
  // as the cluster engine.
  EXPECT_EQ(env.engine.get(), static_cast<engine::DrControl*>(cluster.get()));
  EXPECT_EQ(env.kind, engine::Kind::K8s);
  EXPECT_EQ(env.ident, sharedIdent);
  EXPECT_EQ(env.meter, meter);
  // No toolkit, docker client or clock given: what every agent starts with.
  EXPECT_EQ(env.specs, DefaultBackupSpecs());
  EXPECT_EQ(env.pruner, DefaultSnapshotPruner());
  EXPECT_EQ(env.host, DefaultHostDr());
  EXPECT_FALSE(env.docker);
  // A time source is always present, even though no clock was given.
  ASSERT_TRUE(env.now);
  env.log.Info("from the runner");
  auto lines = logs.with("from the runner");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].attrs["opId"], "op-1");
  // The compose engine's kind when the engine is one, and the toolkit given.
  EXPECT_EQ(deps.drEnv().kind, engine::Kind::Compose);
  EXPECT_EQ(deps.drEnv().specs, deps.drSpecs);
  EXPECT_EQ(deps.drEnv().pruner, deps.drPruner);
  EXPECT_EQ(deps.drEnv().host, deps.drHost);
}

// ---- The life of an operation across polls ----

TEST_F(DrTest, EachPollDoesWhatTheMarkerSays) {
  const revision::Revision current = composeRev("0a1b2c3d-inst", "rev-1");
  // The result body a successful FENCE run posts. Checks are null on an executed op.
  const json fenced = {{"checks", nullptr}, {"message", "fenced app tier"}, {"state", "COMPLETED"}};
  // The result body built from the FAILED marker that seed writes.
  const json stored = {{"checks", nullptr}, {"message", "fence: earlier"}, {"state", "FAILED"}};
  // The exact FAILED message reported once for a marker file that cannot be parsed.
  const std::string unreadable = "operation record " + maintenanceMarkerRel("op-u") +
                                 " is unreadable; the agent does not run the operation again (remove the file to "
                                 "run it)";
  // Each row lists: the poll's return value for each poll, the number of fences run, the result
  // bodies posted, the number of precheck posts, the marker's reported flag afterwards, and the
  // increase of the COMPLETED counter.
  struct row {
    std::string name, opId, phase;
    std::function<void(const std::string& opId)> before;
    std::vector<bool> returns;  // one poll each
    size_t runs = 0;
    std::vector<json> results;
    size_t prechecks = 0;
    std::optional<bool> reported;  // the marker afterwards; none: no marker
    double counted = 0;
  };
  // Builds a before hook that stores a FAILED marker with the given reported flag, as if an
  // earlier poll had run the op.
  const auto seed = [&](bool reported) {
    return [this, reported](const std::string& id) {
      ASSERT_TRUE(saveMarker(dir, {id, "FAILED", "fence: earlier", std::nullopt, reported}));
    };
  };
  // Example trace, the "refused result" row. Poll 1 runs the fence, its report gets 503, and the
  // poll returns false. Poll 2 reports the stored marker again, which is accepted, and returns
  // true. Poll 3 does nothing and returns true. That gives two posted bodies, one run and one
  // count.
  const std::vector<row> rows = {
      {"no marker: runs once, reports once", "op-n", "EXECUTE", nullptr, {true, true}, 1, {fenced}, 0, true, 1},
      {"unreported marker: reports it, runs nothing", "op-r", "EXECUTE", seed(false), {true}, 0, {stored}, 0, true, 0},
      {"reported marker: nothing at all", "op-d", "EXECUTE", seed(true), {true, true}, 0, {}, 0, true, 0},
      {"unreadable marker: FAILED once, never run",
       "op-u",
       "EXECUTE",
       [this](const std::string&) {
         ASSERT_TRUE(fs::MkdirAll(fs::Join(dir, "maintenance"), 0700));
         // A truncated JSON object at the marker path makes the marker unreadable rather than
         // absent.
         ASSERT_TRUE(fs::WriteFile(maintenanceMarkerPath(dir, "op-u"), "{\"opId\":", 0600));
       },
       {true, true},
       0,
       {{{"checks", nullptr}, {"message", unreadable}, {"state", "FAILED"}}},
       0,
       std::nullopt,
       0},
      {"refused result: reported again on the next poll, not run again",
       "op-x",
       "EXECUTE",
       [this](const std::string& id) {
         // Scripted answers are used in order: the first result post is refused, the second
         // accepted.
         platform.Script("POST", "/agent/v1/maintenance/" + id + "/result",
                         {testkit::Answer::Refuse(503, "busy"), testkit::Answer::Ok()});
       },
       {false, true, true},
       1,
       {fenced, fenced},
       0,
       true,
       1},
      {"unknown phase: ignored", "op-p", "execute", nullptr, {false}, 0, {}, 0, std::nullopt, 0},
      {"precheck: answered on every poll, nothing stored",
       "op-c",
       "PRECHECK",
       nullptr,
       {false, false},
       0,
       {},
       2,
       std::nullopt,
       0},
  };
  // Shared fixture state is reset per row. Each row uses its own op id, so markers from earlier
  // rows do not interfere.
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    eng->fenced.clear();
    logs.clear();
    if (r.before) r.before(r.opId);
    // The counter is cumulative across rows, so each row checks only its own increase.
    const double before = drOpCount("FENCE", "COMPLETED");
    std::vector<bool> returns;
    for (size_t i = 0; i < r.returns.size(); ++i) {
      // Every row sends a FENCE op; only the phase and the pre-existing marker differ.
      returns.push_back(handleDrOp(Context::Background(), deps, &current, drOp(r.opId, "FENCE", r.phase)));
    }
    EXPECT_EQ(returns, r.returns);
    EXPECT_EQ(eng->fenced.size(), r.runs);
    EXPECT_EQ(resultsOf(r.opId), r.results);
    EXPECT_EQ(prechecksOf(r.opId).size(), r.prechecks);
    // A precheck post carries an empty checks array, not null as a result does.
    for (const json& pre : prechecksOf(r.opId)) EXPECT_EQ(pre, json::parse(R"({"checks":[]})"));
    EXPECT_EQ(drOpCount("FENCE", "COMPLETED") - before, r.counted);
    // The outer optional is empty when the marker cannot be read. The inner one is empty when no
    // marker exists.
    auto m = loadMarker(dir, r.opId);
    if (r.opId == "op-u") {
      EXPECT_FALSE(m) << "the unreadable file was replaced";
      // The unreadable file is left byte for byte as written, so removing it is the only way to
      // rerun the op.
      EXPECT_EQ(fs::ReadFile(maintenanceMarkerPath(dir, "op-u")).value_or(""), "{\"opId\":");
    } else if (r.reported) {
      ASSERT_TRUE(m && *m);
      EXPECT_EQ((*m)->Reported, *r.reported);
    } else {
      ASSERT_TRUE(m);
      // Rows that never run or record anything leave no marker file at all.
      EXPECT_EQ(*m, std::nullopt);
    }
  }
}

// Operations whose ids sanitize alike are two operations: the second is
// run, not taken for done by the first one's marker, also when an earlier
// agent wrote that marker under the sanitized id alone.
TEST_F(DrTest, AnOperationWhoseIdSanitizesLikeAnEarlierOnesRuns) {
  const revision::Revision current = composeRev("0a1b2c3d-inst", "rev-1");
  const json fenced = {{"checks", nullptr}, {"message", "fenced app tier"}, {"state", "COMPLETED"}};
  // These two ids are expected to map to the same sanitized file name. Each must still run and
  // report on its own.
  for (const std::string& id : std::vector<std::string>{"op-a.b", "op-a_b"}) {
    SCOPED_TRACE(id);
    EXPECT_TRUE(handleDrOp(Context::Background(), deps, &current, drOp(id, "FENCE", "EXECUTE")));
    EXPECT_EQ(resultsOf(id), std::vector<json>{fenced});
  }
  // One fence per id shows the second op was not skipped on account of the first's marker.
  EXPECT_EQ(eng->fenced.size(), 2u);

  // The marker sits under the sanitized file name but records op id "op-c.d". A marker whose
  // stored id differs from the polled id must not count as that op's marker.
  ASSERT_TRUE(fs::WriteFile(fs::Join(dir, "maintenance/op-c_d.json"),
                            encodeMarker({"op-c.d", "COMPLETED", "fenced app tier", std::nullopt, true}), 0600));
  EXPECT_TRUE(handleDrOp(Context::Background(), deps, &current, drOp("op-c_d", "FENCE", "EXECUTE")));
  EXPECT_EQ(resultsOf("op-c_d"), std::vector<json>{fenced});
  EXPECT_EQ(eng->fenced.size(), 3u);
}

// The record that a cluster operation's pods were started goes once the
// platform has accepted the outcome and the marker says so: from then on
// the marker keeps the operation from running again. Until then it stays.
TEST_F(DrTest, TheStartRecordGoesOnceTheOutcomeIsAccepted) {
  const revision::Revision current = composeRev("0a1b2c3d-inst", "rev-1");
  // The start record lives inside the op's own DR work directory.
  const auto startRecord = [&](const std::string& id) { return fs::Join(drWorkDir(dir, id), kDrStartedRecord); };
  const auto started = [&](const std::string& id) {
    ASSERT_TRUE(fs::MkdirAll(drWorkDir(dir, id), 0700));
    ASSERT_TRUE(fs::WriteFile(startRecord(id), "SNAPSHOT\n", 0600));
  };
  const auto exec = [&](const std::string& id) {
    return handleDrOp(Context::Background(), deps, &current, drOp(id, "FENCE", "EXECUTE"));
  };

  started("op-s");
  platform.Script("POST", "/agent/v1/maintenance/op-s/result",
                  {testkit::Answer::Refuse(503, "busy"), testkit::Answer::Ok()});
  // A refused report leaves the poll unfinished, and the start record must survive it.
  EXPECT_FALSE(exec("op-s"));
  EXPECT_TRUE(fs::Exists(startRecord("op-s")));
  // Once the report is accepted and the marker says reported, the start record is removed.
  EXPECT_TRUE(exec("op-s"));
  EXPECT_FALSE(fs::Exists(startRecord("op-s")));
  EXPECT_TRUE(loadMarker(dir, "op-s").value()->Reported);

  // Accepted, but the marker could not say so: the record still guards.
  started("op-f");
  {
    // With a 16-byte file size limit, writing the marker that records the report fails. The run is
    // still counted as accepted, so the poll returns true.
    const fileSizeLimit tiny(16);
    EXPECT_TRUE(exec("op-f"));
  }
  // The failed marker update is logged once, and the start record is kept because nothing else yet
  // guards against a rerun.
  EXPECT_EQ(logs.count("could not mark DR op reported"), 1u);
  EXPECT_TRUE(fs::Exists(startRecord("op-f")));

  // A record that cannot be removed is named in a warning.
  ASSERT_TRUE(fs::MkdirAll(fs::Join(startRecord("op-d"), "x"), 0700));
  EXPECT_TRUE(exec("op-d"));
  auto warned = logs.with("DR start record not removed");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].level, log::Level::Warn);
  // The warning names the exact path that could not be removed.
  EXPECT_EQ(warned[0].attrs["path"], startRecord("op-d"));
}

TEST_F(DrTest, TheOutcomeIsLoggedAndARefusedReportWarned) {
  const revision::Revision current = composeRev("0a1b2c3d-inst", "rev-1");
  platform.Script("POST", "/agent/v1/maintenance/op-1/result",
                  {testkit::Answer::Refuse(500, "down"), testkit::Answer::Ok()});
  // The first result post gets 500: the poll returns false, a retry warning is logged, and no
  // "reported" line appears.
  EXPECT_FALSE(handleDrOp(Context::Background(), deps, &current, drOp("op-1", "FENCE", "EXECUTE")));
  EXPECT_TRUE(logs.has(log::Level::Warn, "DR result report failed; will retry next poll"));
  EXPECT_EQ(logs.count("DR op reported"), 0u);
  // The second poll posts the stored outcome, and only then is "DR op reported" logged, with the
  // state and message attributes.
  EXPECT_TRUE(handleDrOp(Context::Background(), deps, &current, drOp("op-1", "FENCE", "EXECUTE")));
  auto reported = logs.with("DR op reported");
  ASSERT_EQ(reported.size(), 1u);
  EXPECT_EQ(reported[0].attrs["state"], "COMPLETED");
  EXPECT_EQ(reported[0].attrs["message"], "fenced app tier");
}

TEST_F(DrTest, AnArtifactReportGoesOutBeforeTheResultUntilAccepted) {
  // Artifact posts answer 500, then 429, then success, one answer per attempt.
  platform.Script("POST", "/agent/v1/dr/artifacts",
                  {testkit::Answer::Refuse(500, "down"), testkit::Answer::Refuse(429, "later"), testkit::Answer::Ok()});
  const auto exec = [&] {
    // No revision is passed, and a SNAPSHOT op still runs without one.
    return handleDrOp(Context::Background(), deps, nullptr, drOp("op-a", "SNAPSHOT", "EXECUTE"));
  };

  // Refused: the result waits with the report in the marker.
  EXPECT_FALSE(exec());
  EXPECT_TRUE(resultsOf("op-a").empty());
  auto m = loadMarker(dir, "op-a").value();
  ASSERT_TRUE(m);
  EXPECT_FALSE(m->Reported);
  ASSERT_EQ(m->Artifacts.size(), 1u);
  // The artifact's object key comes from the recorder's snapshot, and the marker keeps it until
  // the platform accepts the report.
  EXPECT_EQ(m->Artifacts[0].ObjectKey, "5eed01");
  EXPECT_TRUE(logs.has(log::Level::Warn, "DR artifact report failed; will retry next poll"));
  // Refused again on the next poll; nothing runs again.
  EXPECT_FALSE(exec());
  EXPECT_TRUE(resultsOf("op-a").empty());
  // Accepted: then the result.
  EXPECT_TRUE(exec());
  EXPECT_TRUE(exec());
  // The snapshot toolkit routine ran once across all four polls.
  EXPECT_EQ(rec.names(), std::vector<std::string>{"snapshot"});
  const json report = json::parse(R"({"pairingId":"p-1","sourceInstallationId":"0a1b2c3d-inst","epoch":4,)"
                                  R"("kind":"DUMP","dataClass":"db","objectKey":"5eed01"})");
  // The same artifact body was posted once on each of the three attempts, and never on the fourth
  // poll.
  EXPECT_EQ(bodies("/agent/v1/dr/artifacts"), (std::vector<json>{report, report, report}));
  EXPECT_EQ(resultsOf("op-a"),
            std::vector<json>{json::parse(R"({"checks":null,"message":"snapshotId=5eed01","state":"COMPLETED"})")});
  m = loadMarker(dir, "op-a").value();
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->Reported);
  // Accepted artifacts are cleared from the marker.
  EXPECT_TRUE(m->Artifacts.empty());
  // The run is counted once, not per poll.
  EXPECT_EQ(drOpCount("SNAPSHOT", "COMPLETED"), 1);
}

// A report the platform refuses for good cannot hold the result back: it is
// dropped, logged with the platform's answer and named in the result; a
// timeout or a rate limit on the way is retried.
TEST_F(DrTest, AnArtifactRefusedForGoodIsNamedInTheResult) {
  struct row {
    const char* name;
    int refusal;
    std::vector<bool> returns;
  };
  // 408 is retried like the 5xx and 429 cases. Other 4xx answers here are treated as final and
  // dropped.
  const std::vector<row> rows = {
      {"408 is retried", 408, {false, true}},
      {"400 is for good", 400, {true}},
      {"422 is for good", 422, {true}},
      {"499 is for good", 499, {true}},
  };
  int n = 0;
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    logs.clear();
    // Each row gets its own op id, so one row's marker cannot make the next row look done.
    const std::string opId = fmt::format("op-r{}", n++);
    const std::string resultPath = "/agent/v1/maintenance/" + opId + "/result";
    platform.Script("POST", "/agent/v1/dr/artifacts",
                    {testkit::Answer::Refuse(r.refusal, "unknown pairing"), testkit::Answer::Ok()});
    std::vector<bool> returns;
    for (size_t i = 0; i < r.returns.size(); ++i) {
      returns.push_back(handleDrOp(Context::Background(), deps, nullptr, drOp(opId, "SNAPSHOT", "EXECUTE")));
    }
    EXPECT_EQ(returns, r.returns);
    // A final refusal finishes within the single poll, so the row's poll count tells which case
    // applies.
    const bool forGood = r.returns.size() == 1;
    // For the 400 row, the message is "snapshotId=5eed01; artifact DUMP 5eed01 refused: platform
    // returned 400: unknown pairing".
    const std::string message =
        forGood ? fmt::format("snapshotId=5eed01; artifact DUMP 5eed01 refused: platform returned {}: unknown pairing",
                              r.refusal)
                : "snapshotId=5eed01";
    const json want = {{"checks", nullptr}, {"message", message}, {"state", "COMPLETED"}};
    EXPECT_EQ(resultsOf(opId), std::vector<json>{want});
    EXPECT_EQ(logs.has(log::Level::Warn, "DR artifact report refused; reporting the result without it"), forGood);
    auto m = loadMarker(dir, opId).value();
    ASSERT_TRUE(m);
    EXPECT_TRUE(m->Reported);
    EXPECT_TRUE(m->Artifacts.empty());
    // A final refusal leaves the scripted Ok unused. Clearing the scripts keeps it from answering
    // the next row.
    platform.ClearScripts();
  }
}

TEST_F(DrTest, ARunIsTracedAndCountedOnce) {
  // The poll span becomes the parent of the spans that the DR run opens under this context.
  auto poll = telemetry::StartSpan(meter.get(), "poll");
  const Context ctx = telemetry::ContextWithSpan(Context::Background(), poll);
  const revision::Revision current = composeRev("0a1b2c3d-inst", "rev-1");
  // The fence fails, so the FENCE run ends FAILED with this error in its message.
  eng->fenceErr = "compose stop: exit status 1";
  platform.Script("POST", "/agent/v1/maintenance/op-1/result",
                  {testkit::Answer::Refuse(500, "down"), testkit::Answer::Ok()});
  // The first poll runs the fence and its report is refused. The second poll only reports again,
  // which must add no second span or count.
  EXPECT_FALSE(handleDrOp(ctx, deps, &current, drOp("op-1", "FENCE", "EXECUTE")));
  EXPECT_TRUE(handleDrOp(ctx, deps, &current, drOp("op-1", "FENCE", "EXECUTE")));
  rec.shipLog = [] { return backup::ShipOutcome{.Err = Fail("restic repo: locked")}; };
  // runDrOpTraced is called directly, without a marker or a report, to trace a failing SHIP_LOG
  // run.
  EXPECT_EQ(runDrOpTraced(ctx, deps.drEnv(), nullptr, drOp("op-2", "SHIP_LOG", "EXECUTE")).State, "FAILED");
  // The poll span is ended before the exported traces are read below.
  poll->End();
  // Once per run, not per report; a failed run by its state.
  EXPECT_EQ(drOpCount("FENCE", "FAILED"), 1);
  EXPECT_EQ(drOpCount("FENCE", "COMPLETED"), 0);
  EXPECT_EQ(drOpCount("SHIP_LOG", "FAILED"), 1);

  std::vector<json> spans;
  // Each exported body follows the OTLP JSON layout: resourceSpans, then scopeSpans, then spans.
  // All spans are flattened into one list.
  for (const auto& body : sink.Traces()) {
    const json parsed = json::parse(body);
    for (const json& rs : parsed["resourceSpans"]) {
      for (const json& ss : rs["scopeSpans"]) {
        for (const json& s : ss["spans"]) spans.push_back(s);
      }
    }
  }
  // Returns the first span with the given name, or a null json when none exists.
  const auto find = [&](const std::string& name) -> json {
    for (const json& s : spans) {
      if (s["name"] == name) return s;
    }
    return json();
  };
  // Collects only the string values of a span's attributes, keyed by attribute name.
  const auto attrs = [](const json& span) {
    std::map<std::string, std::string> out;
    for (const json& kv : span["attributes"]) out[kv["key"]] = kv["value"]["stringValue"];
    return out;
  };
  const json fence = find("dr.fence");
  ASSERT_FALSE(fence.is_null());
  EXPECT_EQ(fence["parentSpanId"], poll->SpanID());
  // The error attribute carries the run's message, including its "fence: " prefix.
  EXPECT_EQ(attrs(fence), (std::map<std::string, std::string>{{"op", "FENCE"},
                                                              {"installation", "0a1b2c3d-inst"},
                                                              {"installation.name", "name-0a1b2c3d-inst"},
                                                              {"error", "fence: compose stop: exit status 1"}}));
  // Status code 2 is the OTLP error status.
  EXPECT_EQ(fence["status"]["code"], 2);
  const json ship = find("dr.ship_log");
  ASSERT_FALSE(ship.is_null());
  // With no revision passed, the span has no installation name.
  EXPECT_FALSE(attrs(ship).contains("installation.name"));
  // Two polls produced one fence span, because the second poll only reported.
  EXPECT_EQ(std::count_if(spans.begin(), spans.end(), [](const json& s) { return s["name"] == "dr.fence"; }), 1);
}

// ---- Dispatch ----

// Every type on a compose host, with and without DR parameters: the exact
// outcome. The toolkit answers from the recorder; restic (for the file
// sync) from the fake docker. A cluster's answers are in the tests of its
// registry.
TEST_F(DrTest, EveryTypeWithAndWithoutParameters) {
  fakedocker::FakeDocker docker;
  ASSERT_TRUE(docker.ok());
  // Any docker command containing " backup " prints a restic snapshot line. SYNC_FILES reports the
  // 0f1e2d3c id from it.
  docker.On(fakedocker::Regex(R"( backup )", fakedocker::Out("snapshot 0f1e2d3c saved\n")));
  const revision::Revision current = composeRev("0a1b2c3d-inst", "rev-1");
  transport::DrParams params = drParams();
  // A file volume is given so SYNC_FILES has something to sync.
  params.Files = {"uploads"};
  // A 2900 ms verify shows up as restoreSeconds=2 in the DRILL message, so whole seconds are kept
  // and the fraction dropped.
  rec.verifyTakes = std::chrono::milliseconds(2900);

  const std::map<std::string, std::string> composeWith = {
      {"SNAPSHOT", "COMPLETED snapshotId=5eed01"},
      {"HYDRATE", "COMPLETED hydrated 5eed01"},
      {"VERIFY", "COMPLETED verified 5eed01"},
      {"DRILL", "COMPLETED drill ok; restoreSeconds=2"},
      {"PRUNE", "COMPLETED removed=a1; locked=; kept=3; compacted=false"},
      {"SYNC_FILES", "COMPLETED filesSnapshotId=0f1e2d3c"},
      {"FENCE", "COMPLETED fenced app tier"},
      {"PROMOTE", "COMPLETED promoted; 2 services up"},
      {"SHIP_LOG", "COMPLETED shipped log to 0/3000060"},
      // Its one store answers the fake docker's silence, which the probe
      // reports in its entry.
      {"DR_PROBE", "COMPLETED probed 1 database store(s)"},
      {"RESTORE", "FAILED DR op RESTORE not yet implemented in the agent"},
  };
  for (const auto& [type, want] : composeWith) {
    for (const bool withParams : {true, false}) {
      SCOPED_TRACE(type + (withParams ? " with" : " without") + " params");
      std::string expect = want;
      // Without params every type except FENCE and PROMOTE fails the same way. RESTORE does too,
      // so the params check comes before the not-implemented answer.
      if (!withParams && type != "FENCE" && type != "PROMOTE") expect = "FAILED DR op missing dr params";
      const auto p = drOp("op-" + type, type, "EXECUTE", withParams ? std::optional(params) : std::nullopt);
      const maintenanceMarker m = runDrOp(Context::Background(), deps.drEnv(), &current, p);
      EXPECT_EQ(m.OpId, "op-" + type);
      EXPECT_EQ(m.State + " " + m.Message, expect);
      // An executed run never carries checks.
      EXPECT_EQ(m.Checks, std::nullopt);
    }
  }
}

TEST_F(DrTest, TheCommonStepsComeBeforeEachRunner) {
  const revision::Revision current = composeRev("0a1b2c3d-inst", "rev-1");
  struct row {
    std::string name, type;
    std::function<void(transport::DrParams&)> edit;
    std::string want;                 // state and message
    std::vector<std::string> called;  // the toolkit routines called
    // False runs the op with no current revision.
    bool withRevision = true;
    bool base = false;  // the repository calls the snapshot a physical base
  };
  // A database the customer runs, named without the network it is reached
  // from: resolving it fails before any container runs.
  const auto external = [](transport::DrParams& p) { p.Stores[0].Net = "external"; };
  // An empty called list means the run failed before any toolkit routine was reached. A want
  // ending in ": " is matched as a prefix only.
  const std::vector<row> rows = {
      {"a fence without revision, without params", "FENCE", nullptr, "FAILED fence: no current revision", {}, false},
      {"a promote without revision", "PROMOTE", nullptr, "FAILED promote: no current revision", {}, false},
      {"credentials that do not open",
       "SNAPSHOT",
       [](transport::DrParams& p) { p.SealedCreds = "c2VhbGVk"; },
       "FAILED dr: unseal credentials: ",
       {}},
      {"a store name that is no safe name",
       "VERIFY",
       [](transport::DrParams& p) { p.Stores[0].Name = "../db"; },
       R"(FAILED dr: store name "../db" is not a safe name)",
       {}},
      {"a pairing id that is no safe name",
       "PROMOTE",
       [](transport::DrParams& p) { p.PairingID = "-rf"; },
       R"(FAILED promote: dr: pairing id "-rf" is not a safe name)",
       {}},
      {"a database you manage is resolved first",
       "SNAPSHOT",
       external,
       R"(FAILED snapshot: database you manage for store "db": no compose network to reach the database from)",
       {}},
      {"a file sync does not resolve it", "SYNC_FILES", external, "FAILED sync-files: no file volumes in params", {}},
      {"a filesystem base is refused by the toolkit, no artifact",
       "SNAPSHOT",
       [](transport::DrParams& p) { p.BaseMode = "FS_SNAPSHOT"; },
       "FAILED snapshot: filesystem-snapshot base (T3) is not yet enabled on this agent build",
       {"snapshotFs"}},
      {"a physical base",
       "SNAPSHOT",
       [](transport::DrParams& p) { p.BaseMode = "PHYSICAL"; },
       "COMPLETED snapshotId=ba5e01",
       {"snapshotPhysical"}},
      {"a hydrate without snapshot",
       "HYDRATE",
       [](transport::DrParams& p) { p.SnapshotID.clear(); },
       "FAILED hydrate: missing snapshotId",
       {}},
      {"a hydrate of a physical base",
       "HYDRATE",
       [](transport::DrParams& p) { p.BaseMode = "PHYSICAL"; },
       "COMPLETED hydrated 5eed01; seeded=none; walSnapshots=1; replayLsn=0/3000060",
       {"hydrateStandby"}},
      {"a verify of a base the repository knows",
       "VERIFY",
       nullptr,
       "COMPLETED verified 5eed01",
       {"isBaseSnapshot", "verifyPITR"},
       true,
       true},
      {"a verify of a dump to a point in time is refused before any restore",
       "VERIFY",
       [](transport::DrParams& p) { p.TargetTime = "2026-03-01T12:00:00Z"; },
       "FAILED verify: targetTime 2026-03-01T12:00:00Z cannot be honoured: snapshot 5eed01 is a dump, not a physical "
       "base, and a dump restores only to the moment it was taken",
       {"isBaseSnapshot"}},
      {"a drill of dumps alone to a point in time",
       "DRILL",
       [](transport::DrParams& p) {
         // A redis store does not ship logs, so no store in the plan can honour a target time.
         p.Stores[0].Engine = "redis";
         p.TargetTime = "2026-03-01T12:00:00Z";
       },
       "FAILED drill: targetTime 2026-03-01T12:00:00Z cannot be honoured: no store of the plan ships its logs, and a "
       "dump restores only to the moment it was taken",
       {}},
      {"a drill of a redis store never asks the repository",
       "DRILL",
       [](transport::DrParams& p) { p.Stores[0].Engine = "redis"; },
       "COMPLETED drill ok; restoreSeconds=0",
       {"verify"}},
      {"a prune without repository address runs no restic",
       "PRUNE",
       [](transport::DrParams& p) { p.Repo.URL.clear(); },
       "FAILED prune: a cluster installation needs an artifact store: a local restic repository has nowhere to "
       "live between pods",
       {}},
      {"hydrate files with an unsafe volume: the databases are not touched",
       "HYDRATE",
       [](transport::DrParams& p) {
         // ".." is rejected as a volume name after only the base lookup, so no database restore
         // routine is called.
         p.Files = {"uploads", ".."};
         p.FilesSnapshotID = "f11e5";
       },
       R"(FAILED hydrate files: file volume ".." is not a safe name)",
       {"isBaseSnapshot"}},
      {"hydrate with files but no files snapshot restores the databases only",
       "HYDRATE",
       [](transport::DrParams& p) { p.Files = {"uploads"}; },
       "COMPLETED hydrated 5eed01",
       {"isBaseSnapshot", "endRecovery", "hydrateSwap"}},
  };
  // The recorder's call log, base answer and verify duration are reset per row. Only the verify
  // row claims a physical base.
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    rec.calls.clear();
    rec.isBase = [base = r.base] { return Result<bool>(base); };
    // 900 ms makes the redis drill row report restoreSeconds=0.
    rec.verifyTakes = std::chrono::milliseconds(900);
    transport::DrParams p = drParams();
    if (r.edit) r.edit(p);
    const maintenanceMarker m = runDrOp(Context::Background(), deps.drEnv(), r.withRevision ? &current : nullptr,
                                        drOp("op-1", r.type, "EXECUTE", p));
    // Used for the unseal failure, whose text after the prefix is not fixed by this test.
    if (r.want.ends_with(": ")) {
      EXPECT_TRUE((m.State + " " + m.Message).starts_with(r.want)) << m.Message;
    } else {
      EXPECT_EQ(m.State + " " + m.Message, r.want);
    }
    EXPECT_EQ(rec.names(), r.called);
    // A failed run must never carry artifacts.
    if (m.State == "FAILED") {
      EXPECT_TRUE(m.Artifacts.empty());
    }
  }
  // Every FENCE and PROMOTE row failed before reaching the engine.
  EXPECT_TRUE(eng->fenced.empty());
  EXPECT_TRUE(eng->promoted.empty());
}

TEST_F(DrTest, RunnersHandTheToolkitTheirDirectoriesStagingNamesAndWindows) {
  const revision::Revision current = composeRev("0a1b2c3d-inst", "rev-1");
  // The op id contains a slash. The staging names below use "op_9" in its place, for example
  // h4_op_9.
  const std::string work = drWorkDir(dir, "op/9");
  transport::DrParams p = drParams();
  // Only keep-all hours and compaction are set, so the daily window checked below takes its
  // default.
  p.Retention = transport::DrRetention{.KeepAllHours = 6, .Compact = true};
  const auto run = [&](const std::string& type) {
    return runDrOp(Context::Background(), deps.drEnv(), &current, drOp("op/9", type, "EXECUTE", p));
  };

  EXPECT_EQ(run("SNAPSHOT").Message, "snapshotId=5eed01");
  EXPECT_EQ(run("HYDRATE").Message, "hydrated 5eed01");
  EXPECT_EQ(run("VERIFY").Message, "verified 5eed01");
  EXPECT_EQ(run("DRILL").State, "COMPLETED");
  EXPECT_EQ(run("PRUNE").State, "COMPLETED");
  std::vector<std::string> seen;
  // Base lookups are skipped so only the working calls remain in order: routine, id, directory and
  // staging prefix.
  for (const auto& c : rec.calls) {
    if (c.what == "isBaseSnapshot") continue;
    seen.push_back(c.what + " " + c.id + " " + c.dir + " " + c.prefix);
  }
  // HYDRATE calls endRecovery and hydrateSwap, DRILL reuses verify under its own drill directory,
  // and PRUNE gets no directory or prefix.
  EXPECT_EQ(seen, (std::vector<std::string>{"snapshot  " + work + "/data ", "endRecovery db " + work + "/base ",
                                            "hydrateSwap 5eed01 " + work + "/restore h4_op_9",
                                            "verify 5eed01 " + work + "/verify v4_op_9",
                                            "verify 5eed01 " + work + "/drill drill4_op_9", "prune   "}));
  // The prune tag is derived from pairing id p-1.
  EXPECT_EQ(rec.pruneTag, "pairing-p-1");
  EXPECT_TRUE(rec.compact);
  EXPECT_EQ(rec.retention.KeepAll, std::chrono::hours(6));
  // The daily window defaults to 30 days, that is 720 hours.
  EXPECT_EQ(rec.retention.KeepDaily, std::chrono::hours(24 * 30));
  // The plan a runner gets: the bundle's streams (none declared here) and
  // the repository address.
  const backup::Plan& plan = rec.calls.front().plan;
  EXPECT_EQ(plan.Streams, std::nullopt);
  EXPECT_EQ(plan.Restic.RepoURL, "rest:http://127.0.0.1:1/repo");
  // The op's work directory is created with mode 0700.
  EXPECT_EQ(fs::Mode(work).value_or(0), 0700u);
}

TEST_F(DrTest, AFailedRunnerSaysWhatFailed) {
  struct row {
    std::string name, type;
    std::function<void()> set;
    std::string want;
  };
  const std::vector<row> rows = {
      {"snapshot error", "SNAPSHOT",
       [&] { rec.snapshot = [] { return Result<backup::DumpSnapshot>(Fail("restic repo: locked")); }; },
       "snapshot: restic repo: locked"},
      {"hydrate error", "HYDRATE", [&] { rec.verdict = [] { return Result<backup::Verdict>(Fail("restore: gone")); }; },
       "hydrate: restore: gone"},
      {"hydrate refused", "HYDRATE",
       [&] {
         rec.verdict = [] {
           return Result<backup::Verdict>(backup::Verdict{.Store = "db", .Reason = "swap failed: x"});
         };
       },
       "hydrate rejected: swap failed: x"},
      {"verify refused", "VERIFY",
       [&] {
         rec.verdict = [] {
           return Result<backup::Verdict>(backup::Verdict{.Store = "db", .Reason = "assertion failed: y"});
         };
       },
       "verify failed: assertion failed: y"},
      {"drill error", "DRILL", [&] { rec.verdict = [] { return Result<backup::Verdict>(Fail("no space")); }; },
       "drill: no space"},
      {"repository lookup", "VERIFY",
       [&] { rec.isBase = [] { return Result<bool>(Fail("snapshot 5eed01 not found")); }; },
       "verify: read snapshot 5eed01: snapshot 5eed01 not found"},
      {"prune error, quoted alone", "PRUNE",
       [&] { rec.prune = [] { return Result<backup::PruneResult>(Fail("prune: forget: locked")); }; },
       "prune: forget: locked"},
      {"fence error", "FENCE", [&] { eng->fenceErr = "stop web: exit status 1"; }, "fence: stop web: exit status 1"},
      {"promote error", "PROMOTE", [&] { eng->promoteErr = "up: exit status 1"; }, "promote: up: exit status 1"},
  };
  const revision::Revision current = composeRev("0a1b2c3d-inst", "rev-1");
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    // A fresh recorder per row is installed into deps again, so one row's stubbed failure does not
    // leak into the next.
    rec = toolkitRecorder{};
    rec.install(deps);
    r.set();
    const maintenanceMarker m = runDrOp(Context::Background(), deps.drEnv(), &current, drOp("op-1", r.type, "EXECUTE"));
    EXPECT_EQ(m.State, "FAILED");
    EXPECT_EQ(m.Message, r.want);
    EXPECT_TRUE(m.Artifacts.empty());
  }
}

TEST_F(DrTest, PrechecksOfTheOperationsStores) {
  transport::DrParams external = drParams();
  external.Stores[0].Net = "external";
  struct row {
    std::string name, type;
    engine::Kind kind;
    std::optional<transport::DrParams> params;
    // Each check is flattened to "id status message" for comparison.
    std::vector<std::string> want;  // id status message
  };
  const std::vector<row> rows = {
      {"stores inside the installation", "SNAPSHOT", engine::Kind::Compose, drParams(), {}},
      {"no params", "VERIFY", engine::Kind::Compose, std::nullopt, {}},
      {"a database you manage on a compose host",
       "SNAPSHOT",
       engine::Kind::Compose,
       external,
       {"dr-host-db-reachable-db FAILED no compose network to reach the database from"}},
      {"a type not carried out yet",
       "RESTORE",
       engine::Kind::Compose,
       drParams(),
       {"dr-supported FAILED DR op RESTORE not yet implemented in the agent"}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    eng->kind = r.kind;
    // Earlier requests are cleared so prechecksOf sees only this row's post.
    platform.ClearRequests();
    // A precheck poll returns false in every row, whatever the checks say.
    EXPECT_FALSE(handleDrOp(Context::Background(), deps, nullptr, drOp("op-1", r.type, "PRECHECK", r.params)));
    auto posted = prechecksOf("op-1");
    ASSERT_EQ(posted.size(), 1u);
    // Checks are posted as an array even when there are none.
    ASSERT_TRUE(posted[0]["checks"].is_array());
    std::vector<std::string> got;
    for (const json& c : posted[0]["checks"]) {
      got.push_back(c["id"].get<std::string>() + " " + c["status"].get<std::string>() + " " +
                    c["message"].get<std::string>());
      // No check carries a phase field, or it is empty.
      EXPECT_EQ(c.value("phase", ""), "");
    }
    EXPECT_EQ(got, r.want);
  }
  // Prechecks never call a toolkit routine.
  EXPECT_TRUE(rec.calls.empty());
  // The engine kind is reset so later tests see the compose engine.
  eng->kind = engine::Kind::Compose;
}

TEST_F(DrTest, AnUnknownPhaseIsIgnored) {
  // The phase "later" is neither EXECUTE nor PRECHECK, so the op is only logged.
  EXPECT_FALSE(handleDrOp(Context::Background(), deps, nullptr, drOp("op-1", "SNAPSHOT", "later")));
  EXPECT_TRUE(logs.has(log::Level::Warn, "ignoring DR op with unknown phase"));
  EXPECT_EQ(platform.RequestCount(), 0u);
  // Nothing was posted, stored or called for the ignored op.
  EXPECT_EQ(loadMarker(dir, "op-1").value(), std::nullopt);
  EXPECT_TRUE(rec.calls.empty());
}

}  // namespace
}  // namespace tavrin::ops
