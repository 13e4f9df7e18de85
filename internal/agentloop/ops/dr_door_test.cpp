// The door of DR operations: the registry of kinds, the environment a kind
// runs with, the life of an operation's marker across polls, its reports,
// and the trace span and counter of a run. The kinds run are a compose
// host's, with the toolkit answered by the recorder.
#include <sys/resource.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>

#include "testing/drkit/dr_fixture.h"

namespace tavrin::ops {
namespace {

// Answers with a fixed outcome.
class recordingKind final : public DrKind {
 public:
  std::vector<checks::CheckResult> Precheck(const Context&, const DrEnv&, const revision::Revision*,
                                            const transport::PendingMaintenance&) const override {
    return {};
  }
  maintenanceMarker Run(const Context&, const DrEnv&, const revision::Revision*,
                        const transport::PendingMaintenance& op) const override {
    return {op.OpId, "COMPLETED", "ran " + op.Type, std::nullopt, false};
  }
};

// Runs as the cluster dispatch does: its start record before any work, a
// dump beside it; an operation whose start record it finds is answered
// without being run again.
class startRecordKind final : public DrKind {
 public:
  std::vector<checks::CheckResult> Precheck(const Context&, const DrEnv&, const revision::Revision*,
                                            const transport::PendingMaintenance&) const override {
    return {};
  }
  maintenanceMarker Run(const Context&, const DrEnv& env, const revision::Revision*,
                        const transport::PendingMaintenance& op) const override {
    const std::string work = drWorkDir(env.engine->StateRoot(), op.OpId);
    if (fs::Exists(fs::Join(work, kDrStartedRecord))) return {op.OpId, "FAILED", "not run again", std::nullopt, false};
    ++runs;
    EXPECT_TRUE(fs::MkdirAll(fs::Join(work, "data"), 0700));
    EXPECT_TRUE(fs::WriteFile(fs::Join(work, kDrStartedRecord), op.Type + "\n", 0600));
    EXPECT_TRUE(fs::WriteFile(fs::Join(work, "data/db.sql"), "-- dump", 0600));
    return {op.OpId, "COMPLETED", "ran", std::nullopt, false};
  }
  mutable int runs = 0;
};

// While it lives, a write to a file beyond `bytes` fails (EFBIG), as on a
// full disk.
class fileSizeLimit {
 public:
  explicit fileSizeLimit(rlim_t bytes) : ignored_(::signal(SIGXFSZ, SIG_IGN)) {
    EXPECT_EQ(::getrlimit(RLIMIT_FSIZE, &was_), 0);
    struct rlimit low = was_;
    low.rlim_cur = bytes;
    EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &low), 0);
  }
  ~fileSizeLimit() {
    EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &was_), 0);
    ::signal(SIGXFSZ, ignored_);
  }
  fileSizeLimit(const fileSizeLimit&) = delete;
  fileSizeLimit& operator=(const fileSizeLimit&) = delete;

 private:
  struct rlimit was_{};
  void (*ignored_)(int);
};

class DrTest : public drFixture {};

TEST_F(DrTest, ARegisteredKindIsChosenByItsExactType) {
  const DrRegistry registry({{"SNAPSHOT", std::make_shared<const recordingKind>()}});
  EXPECT_EQ(registry.Types(), std::vector<std::string>{"SNAPSHOT"});
  const DrEnv env = deps.drEnv();
  const auto outcome = [&](const std::string& type) {
    return registry.For(type).Run(Context::Background(), env, nullptr, drOp("op-1", type, "EXECUTE")).Message;
  };
  EXPECT_EQ(outcome("SNAPSHOT"), "ran SNAPSHOT");
  EXPECT_EQ(outcome("Snapshot"), "DR op Snapshot not yet implemented in the agent");
  EXPECT_EQ(outcome("VERIFY"), "DR op VERIFY not yet implemented in the agent");
}

TEST_F(DrTest, ARunnerSeesTheEngineOnlyThroughItsNarrowEnvironment) {
  auto cluster = std::make_shared<clusterEngine>(dir);
  cluster->kind = engine::Kind::K8s;
  MaintenanceDeps d = maintenanceDepsFor(cluster);
  d.drRegistry = nullptr;
  d.log = logger.With({{"opId", "op-1"}});

  const DrEnv env = d.drEnv();
  EXPECT_EQ(env.client, client);
  EXPECT_EQ(env.engine.get(), static_cast<engine::DrControl*>(cluster.get()));
  EXPECT_EQ(env.kind, engine::Kind::K8s);
  EXPECT_EQ(env.ident, sharedIdent);
  EXPECT_EQ(env.meter, meter);
  // No toolkit, docker client or clock given: what every agent starts with.
  EXPECT_EQ(env.specs, DefaultBackupSpecs());
  EXPECT_EQ(env.pruner, DefaultSnapshotPruner());
  // No registry given: every type is answered as not yet carried out.
  EXPECT_TRUE(env.registry->Types().empty());
  EXPECT_EQ(
      env.registry->For("FENCE").Run(Context::Background(), env, nullptr, drOp("op-1", "FENCE", "EXECUTE")).Message,
      "DR op FENCE not yet implemented in the agent");
  EXPECT_FALSE(env.docker);
  ASSERT_TRUE(env.now);
  env.log.Info("from the runner");
  auto lines = logs.with("from the runner");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].attrs["opId"], "op-1");
  // The compose engine's kind when the engine is one, and the toolkit given.
  EXPECT_EQ(deps.drEnv().kind, engine::Kind::Compose);
  EXPECT_EQ(deps.drEnv().specs, deps.drSpecs);
  EXPECT_EQ(deps.drEnv().pruner, deps.drPruner);
  EXPECT_EQ(deps.drEnv().registry, deps.drRegistry);
}

// ---- The life of an operation across polls ----

TEST_F(DrTest, EachPollDoesWhatTheMarkerSays) {
  const revision::Revision current = composeRev("0a1b2c3d-inst", "rev-1");
  const json fenced = {{"checks", nullptr}, {"message", "fenced app tier"}, {"state", "COMPLETED"}};
  const json stored = {{"checks", nullptr}, {"message", "fence: earlier"}, {"state", "FAILED"}};
  const std::string unreadable = "operation record " + maintenanceMarkerRel("op-u") +
                                 " is unreadable; the agent does not run the operation again (remove the file to "
                                 "run it)";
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
  const auto seed = [&](bool reported) {
    return [this, reported](const std::string& id) {
      ASSERT_TRUE(saveMarker(dir, {id, "FAILED", "fence: earlier", std::nullopt, reported}));
    };
  };
  const std::vector<row> rows = {
      {"no marker: runs once, reports once", "op-n", "EXECUTE", nullptr, {true, true}, 1, {fenced}, 0, true, 1},
      {"unreported marker: reports it, runs nothing", "op-r", "EXECUTE", seed(false), {true}, 0, {stored}, 0, true, 0},
      {"reported marker: nothing at all", "op-d", "EXECUTE", seed(true), {true, true}, 0, {}, 0, true, 0},
      {"unreadable marker: FAILED once, never run",
       "op-u",
       "EXECUTE",
       [this](const std::string&) {
         ASSERT_TRUE(fs::MkdirAll(fs::Join(dir, "maintenance"), 0700));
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
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    eng->fenced.clear();
    logs.clear();
    if (r.before) r.before(r.opId);
    const double before = drOpCount("FENCE", "COMPLETED");
    std::vector<bool> returns;
    for (size_t i = 0; i < r.returns.size(); ++i) {
      returns.push_back(handleDrOp(Context::Background(), deps, &current, drOp(r.opId, "FENCE", r.phase)));
    }
    EXPECT_EQ(returns, r.returns);
    EXPECT_EQ(eng->fenced.size(), r.runs);
    EXPECT_EQ(resultsOf(r.opId), r.results);
    EXPECT_EQ(prechecksOf(r.opId).size(), r.prechecks);
    for (const json& pre : prechecksOf(r.opId)) EXPECT_EQ(pre, json::parse(R"({"checks":[]})"));
    EXPECT_EQ(drOpCount("FENCE", "COMPLETED") - before, r.counted);
    auto m = loadMarker(dir, r.opId);
    if (r.opId == "op-u") {
      EXPECT_FALSE(m) << "the unreadable file was replaced";
      EXPECT_EQ(fs::ReadFile(maintenanceMarkerPath(dir, "op-u")).value_or(""), "{\"opId\":");
    } else if (r.reported) {
      ASSERT_TRUE(m && *m);
      EXPECT_EQ((*m)->Reported, *r.reported);
    } else {
      ASSERT_TRUE(m);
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
  for (const std::string& id : std::vector<std::string>{"op-a.b", "op-a_b"}) {
    SCOPED_TRACE(id);
    EXPECT_TRUE(handleDrOp(Context::Background(), deps, &current, drOp(id, "FENCE", "EXECUTE")));
    EXPECT_EQ(resultsOf(id), std::vector<json>{fenced});
  }
  EXPECT_EQ(eng->fenced.size(), 2u);

  ASSERT_TRUE(fs::WriteFile(fs::Join(dir, "maintenance/op-c_d.json"),
                            encodeMarker({"op-c.d", "COMPLETED", "fenced app tier", std::nullopt, true}), 0600));
  EXPECT_TRUE(handleDrOp(Context::Background(), deps, &current, drOp("op-c_d", "FENCE", "EXECUTE")));
  EXPECT_EQ(resultsOf("op-c_d"), std::vector<json>{fenced});
  EXPECT_EQ(eng->fenced.size(), 3u);
}

// An operation's work directory goes once its marker holds the outcome,
// all but a local repository: from then on the marker keeps the operation
// from running again, and nothing reads the directory. While the marker
// could not be saved, the record that a cluster operation's pods were
// started stays, as it guards against a second run then; the dumps and
// restored copies go all the same once the operation has ended.
TEST_F(DrTest, TheWorkDirectoryGoesOnceTheMarkerHoldsTheOutcome) {
  const revision::Revision current = composeRev("0a1b2c3d-inst", "rev-1");
  const auto work = [&](const std::string& id) { return drWorkDir(dir, id); };
  const auto started = [&](const std::string& id) {
    ASSERT_TRUE(fs::MkdirAll(work(id), 0700));
    ASSERT_TRUE(fs::WriteFile(fs::Join(work(id), kDrStartedRecord), "SNAPSHOT\n", 0600));
  };
  const auto exec = [&](const std::string& id) {
    return handleDrOp(Context::Background(), deps, &current, drOp(id, "FENCE", "EXECUTE"));
  };

  // A cluster operation's: the start record alone. It goes with the marker's
  // save, before the platform has the result.
  started("op-s");
  platform.Script("POST", "/agent/v1/maintenance/op-s/result",
                  {testkit::Answer::Refuse(503, "busy"), testkit::Answer::Ok()});
  EXPECT_FALSE(exec("op-s"));
  EXPECT_FALSE(fs::Exists(work("op-s")));
  EXPECT_TRUE(fs::IsDir(fs::Join(dir, "dr/ops")));
  EXPECT_TRUE(exec("op-s"));
  EXPECT_TRUE(loadMarker(dir, "op-s").value()->Reported);

  // Never saved: the record still guards, beside the local repository;
  // the dump and the restored copy are gone.
  started("op-f");
  ASSERT_TRUE(fs::MkdirAll(fs::Join(work("op-f"), "restore/db"), 0700));
  ASSERT_TRUE(fs::MkdirAll(fs::Join(work("op-f"), "repo"), 0700));
  ASSERT_TRUE(fs::WriteFile(fs::Join(work("op-f"), "data.sql"), "-- dump", 0600));
  ASSERT_TRUE(fs::WriteFile(fs::Join(work("op-f"), "restore/db/db.sql"), "-- copy", 0600));
  ASSERT_TRUE(fs::WriteFile(fs::Join(work("op-f"), "repo/config"), "repository", 0600));
  {
    const fileSizeLimit tiny(16);
    EXPECT_TRUE(exec("op-f"));
  }
  EXPECT_EQ(logs.count("could not persist DR outcome"), 1u);
  EXPECT_EQ(logs.count("could not mark DR op reported"), 1u);
  EXPECT_TRUE(fs::Exists(fs::Join(work("op-f"), kDrStartedRecord)));
  EXPECT_EQ(fs::ReadDir(work("op-f")).value_or(std::vector<std::string>{}),
            (std::vector<std::string>{std::string(kDrStartedRecord), "repo"}));
  EXPECT_EQ(fs::ReadFile(fs::Join(work("op-f"), "repo/config")).value_or(""), "repository");

  // Saved only once accepted (the reported marker is a byte shorter): it
  // goes then.
  started("op-a");
  const maintenanceMarker accepted{"op-a", "COMPLETED", "fenced app tier", std::nullopt, true};
  {
    const fileSizeLimit exact(encodeMarker(accepted).size());
    EXPECT_TRUE(exec("op-a"));
  }
  EXPECT_EQ(logs.count("could not persist DR outcome"), 2u);
  EXPECT_EQ(logs.count("could not mark DR op reported"), 1u);
  EXPECT_EQ(loadMarker(dir, "op-a").value(), accepted);
  EXPECT_FALSE(fs::Exists(work("op-a")));

  // A host operation's tree: the local repository stays where it is; dumps,
  // restored copies and key files go, and a link goes as the link, whatever
  // it leads to. What cannot be removed is named in a warning and keeps
  // nothing else back.
  const std::string tree = work("op-t");
  const std::string outside = fs::Join(dir, "outside");
  std::string deep = fs::Join(tree, "data/deep");
  for (int i = 0; i < 255; ++i) deep = fs::Join(deep, "d");
  ASSERT_TRUE(fs::MkdirAll(deep, 0700));
  ASSERT_TRUE(fs::MkdirAll(fs::Join(tree, "repo/data"), 0700));
  ASSERT_TRUE(fs::MkdirAll(fs::Join(tree, "keys"), 0700));
  ASSERT_TRUE(fs::MkdirAll(fs::Join(tree, "restore/db"), 0700));
  ASSERT_TRUE(fs::MkdirAll(outside, 0700));
  ASSERT_TRUE(fs::WriteFile(fs::Join(tree, "repo/config"), "repository", 0600));
  ASSERT_TRUE(fs::WriteFile(fs::Join(tree, "keys/ops"), "recipient password", 0600));
  ASSERT_TRUE(fs::WriteFile(fs::Join(tree, "data/db.sql"), "-- dump", 0600));
  ASSERT_TRUE(fs::WriteFile(fs::Join(tree, "restore/db/db.sql"), "-- copy", 0600));
  ASSERT_TRUE(fs::WriteFile(fs::Join(outside, "keep"), "not the operation's", 0600));
  ASSERT_EQ(::symlink(outside.c_str(), fs::Join(tree, "verify").c_str()), 0);
  EXPECT_TRUE(exec("op-t"));
  EXPECT_EQ(fs::ReadDir(tree).value(), (std::vector<std::string>{"data", "repo"}));
  EXPECT_EQ(fs::ReadDir(fs::Join(tree, "data")).value(), std::vector<std::string>{"deep"});
  EXPECT_EQ(fs::ReadFile(fs::Join(tree, "repo/config")).value_or(""), "repository");
  EXPECT_EQ(fs::ReadFile(fs::Join(outside, "keep")).value_or(""), "not the operation's");
  auto warned = logs.with("DR work directory not removed");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].level, log::Level::Warn);
  EXPECT_EQ(warned[0].attrs["path"], tree);
  EXPECT_EQ(warned[0].attrs["error"], "remove " + deep + ": nested more than 256 directories deep");

  // A cluster operation whose outcome could not be saved nor reported: the
  // next poll finds no marker, and the start record it kept answers it
  // without a second run. That answer's save takes the record too.
  auto cut = std::make_shared<startRecordKind>();
  deps.drRegistry = std::make_shared<const DrRegistry>(DrRegistry::Table{{"SNAPSHOT", cut}});
  ASSERT_TRUE(fs::MkdirAll(fs::Join(work("op-g"), "repo"), 0700));
  ASSERT_TRUE(fs::WriteFile(fs::Join(work("op-g"), "repo/config"), "repository", 0600));
  platform.Script("POST", "/agent/v1/maintenance/op-g/result",
                  {testkit::Answer::Refuse(503, "busy"), testkit::Answer::Ok()});
  const auto snapshot = [&] {
    return handleDrOp(Context::Background(), deps, &current, drOp("op-g", "SNAPSHOT", "EXECUTE"));
  };
  {
    const fileSizeLimit tiny(16);
    EXPECT_FALSE(snapshot());
  }
  EXPECT_EQ(cut->runs, 1);
  EXPECT_FALSE(loadMarker(dir, "op-g").value());
  EXPECT_EQ(fs::ReadDir(work("op-g")).value_or(std::vector<std::string>{}),
            (std::vector<std::string>{std::string(kDrStartedRecord), "repo"}));
  EXPECT_TRUE(snapshot());
  EXPECT_EQ(cut->runs, 1);
  const json ran = {{"checks", nullptr}, {"message", "ran"}, {"state", "COMPLETED"}};
  const json again = {{"checks", nullptr}, {"message", "not run again"}, {"state", "FAILED"}};
  EXPECT_EQ(resultsOf("op-g"), (std::vector<json>{ran, again}));
  EXPECT_TRUE(loadMarker(dir, "op-g").value()->Reported);
  EXPECT_EQ(fs::ReadDir(work("op-g")).value_or(std::vector<std::string>{}), std::vector<std::string>{"repo"});
}

TEST_F(DrTest, TheOutcomeIsLoggedAndARefusedReportWarned) {
  const revision::Revision current = composeRev("0a1b2c3d-inst", "rev-1");
  platform.Script("POST", "/agent/v1/maintenance/op-1/result",
                  {testkit::Answer::Refuse(500, "down"), testkit::Answer::Ok()});
  EXPECT_FALSE(handleDrOp(Context::Background(), deps, &current, drOp("op-1", "FENCE", "EXECUTE")));
  EXPECT_TRUE(logs.has(log::Level::Warn, "DR result report failed; will retry next poll"));
  EXPECT_EQ(logs.count("DR op reported"), 0u);
  EXPECT_TRUE(handleDrOp(Context::Background(), deps, &current, drOp("op-1", "FENCE", "EXECUTE")));
  auto reported = logs.with("DR op reported");
  ASSERT_EQ(reported.size(), 1u);
  EXPECT_EQ(reported[0].attrs["state"], "COMPLETED");
  EXPECT_EQ(reported[0].attrs["message"], "fenced app tier");
}

TEST_F(DrTest, AnArtifactReportGoesOutBeforeTheResultUntilAccepted) {
  platform.Script("POST", "/agent/v1/dr/artifacts",
                  {testkit::Answer::Refuse(500, "down"), testkit::Answer::Refuse(429, "later"), testkit::Answer::Ok()});
  const auto exec = [&] {
    return handleDrOp(Context::Background(), deps, nullptr, drOp("op-a", "SNAPSHOT", "EXECUTE"));
  };

  // Refused: the result waits with the report in the marker.
  EXPECT_FALSE(exec());
  EXPECT_TRUE(resultsOf("op-a").empty());
  auto m = loadMarker(dir, "op-a").value();
  ASSERT_TRUE(m);
  EXPECT_FALSE(m->Reported);
  ASSERT_EQ(m->Artifacts.size(), 1u);
  EXPECT_EQ(m->Artifacts[0].ObjectKey, "5eed01");
  EXPECT_TRUE(logs.has(log::Level::Warn, "DR artifact report failed; will retry next poll"));
  // Refused again on the next poll; nothing runs again.
  EXPECT_FALSE(exec());
  EXPECT_TRUE(resultsOf("op-a").empty());
  // Accepted: then the result.
  EXPECT_TRUE(exec());
  EXPECT_TRUE(exec());
  EXPECT_EQ(rec.names(), std::vector<std::string>{"snapshot"});
  const json report = json::parse(R"({"pairingId":"p-1","sourceInstallationId":"0a1b2c3d-inst","epoch":4,)"
                                  R"("kind":"DUMP","dataClass":"db","objectKey":"5eed01"})");
  EXPECT_EQ(bodies("/agent/v1/dr/artifacts"), (std::vector<json>{report, report, report}));
  EXPECT_EQ(resultsOf("op-a"),
            std::vector<json>{json::parse(R"({"checks":null,"message":"snapshotId=5eed01","state":"COMPLETED"})")});
  m = loadMarker(dir, "op-a").value();
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->Reported);
  EXPECT_TRUE(m->Artifacts.empty());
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
    const std::string opId = fmt::format("op-r{}", n++);
    const std::string resultPath = "/agent/v1/maintenance/" + opId + "/result";
    platform.Script("POST", "/agent/v1/dr/artifacts",
                    {testkit::Answer::Refuse(r.refusal, "unknown pairing"), testkit::Answer::Ok()});
    std::vector<bool> returns;
    for (size_t i = 0; i < r.returns.size(); ++i) {
      returns.push_back(handleDrOp(Context::Background(), deps, nullptr, drOp(opId, "SNAPSHOT", "EXECUTE")));
    }
    EXPECT_EQ(returns, r.returns);
    const bool forGood = r.returns.size() == 1;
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
    platform.ClearScripts();
  }
}

TEST_F(DrTest, ARunIsTracedAndCountedOnce) {
  auto poll = telemetry::StartSpan(meter.get(), "poll");
  const Context ctx = telemetry::ContextWithSpan(Context::Background(), poll);
  const revision::Revision current = composeRev("0a1b2c3d-inst", "rev-1");
  eng->fenceErr = "compose stop: exit status 1";
  platform.Script("POST", "/agent/v1/maintenance/op-1/result",
                  {testkit::Answer::Refuse(500, "down"), testkit::Answer::Ok()});
  EXPECT_FALSE(handleDrOp(ctx, deps, &current, drOp("op-1", "FENCE", "EXECUTE")));
  EXPECT_TRUE(handleDrOp(ctx, deps, &current, drOp("op-1", "FENCE", "EXECUTE")));
  rec.shipLog = [] { return backup::ShipOutcome{.Err = Fail("restic repo: locked")}; };
  EXPECT_EQ(runDrOpTraced(ctx, deps.drEnv(), nullptr, drOp("op-2", "SHIP_LOG", "EXECUTE")).State, "FAILED");
  poll->End();
  // Once per run, not per report; a failed run by its state.
  EXPECT_EQ(drOpCount("FENCE", "FAILED"), 1);
  EXPECT_EQ(drOpCount("FENCE", "COMPLETED"), 0);
  EXPECT_EQ(drOpCount("SHIP_LOG", "FAILED"), 1);

  std::vector<json> spans;
  for (const auto& body : sink.Traces()) {
    const json parsed = json::parse(body);
    for (const json& rs : parsed["resourceSpans"]) {
      for (const json& ss : rs["scopeSpans"]) {
        for (const json& s : ss["spans"]) spans.push_back(s);
      }
    }
  }
  const auto find = [&](const std::string& name) -> json {
    for (const json& s : spans) {
      if (s["name"] == name) return s;
    }
    return json();
  };
  const auto attrs = [](const json& span) {
    std::map<std::string, std::string> out;
    for (const json& kv : span["attributes"]) out[kv["key"]] = kv["value"]["stringValue"];
    return out;
  };
  const json fence = find("dr.fence");
  ASSERT_FALSE(fence.is_null());
  EXPECT_EQ(fence["parentSpanId"], poll->SpanID());
  EXPECT_EQ(attrs(fence), (std::map<std::string, std::string>{{"op", "FENCE"},
                                                              {"installation", "0a1b2c3d-inst"},
                                                              {"installation.name", "name-0a1b2c3d-inst"},
                                                              {"error", "fence: compose stop: exit status 1"}}));
  EXPECT_EQ(fence["status"]["code"], 2);
  const json ship = find("dr.ship_log");
  ASSERT_FALSE(ship.is_null());
  EXPECT_FALSE(attrs(ship).contains("installation.name"));
  EXPECT_EQ(std::count_if(spans.begin(), spans.end(), [](const json& s) { return s["name"] == "dr.fence"; }), 1);
}

TEST_F(DrTest, AnUnknownPhaseIsIgnored) {
  EXPECT_FALSE(handleDrOp(Context::Background(), deps, nullptr, drOp("op-1", "SNAPSHOT", "later")));
  EXPECT_TRUE(logs.has(log::Level::Warn, "ignoring DR op with unknown phase"));
  EXPECT_EQ(platform.RequestCount(), 0u);
  EXPECT_EQ(loadMarker(dir, "op-1").value(), std::nullopt);
  EXPECT_TRUE(rec.calls.empty());
}

}  // namespace
}  // namespace tavrin::ops
