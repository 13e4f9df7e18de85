// The kinds of a compose host: one for every DR type, what each does before
// its runner, what the runners hand the toolkit, how a failure reads, and
// the precheck of the operation's stores.
#include <gtest/gtest.h>

#include <algorithm>

#include "internal/agentloop/ops/host/registry.h"
#include "testing/drkit/dr_fixture.h"
#include "testing/fakedocker/fakedocker.h"

namespace tavrin::ops::host {
namespace {

// An alias of drFixture, so these tests group under their own name.
class HostKindsTest : public drFixture {};

TEST_F(HostKindsTest, EveryDrTypeHasAKind) {
  // Registry()->Types() must equal the sorted kDrOpTypes: no extra kind, none missing, and listed
  // in sorted order.
  std::vector<std::string> types(transport::kDrOpTypes.begin(), transport::kDrOpTypes.end());
  std::ranges::sort(types);
  EXPECT_EQ(Registry()->Types(), types);
}

// Every type on a compose host, with and without DR parameters: the exact
// outcome. The toolkit answers from the recorder; restic (for the file
// sync) from the fake docker. A cluster's answers are in the tests of its
// registry.
TEST_F(HostKindsTest, EveryTypeWithAndWithoutParameters) {
  fakedocker::FakeDocker docker;
  ASSERT_TRUE(docker.ok());
  // Any docker call whose line holds " backup " answers as a saved restic snapshot, which
  // SYNC_FILES reports as filesSnapshotId=0f1e2d3c.
  docker.On(fakedocker::Regex(R"( backup )", fakedocker::Out("snapshot 0f1e2d3c saved\n")));
  const revision::Revision current = composeRev("0a1b2c3d-inst", "rev-1");
  transport::DrParams params = drParams();
  params.Files = {"uploads"};
  // The verify takes 2900 ms, and the drill reports restoreSeconds=2, so the seconds are cut down,
  // not rounded.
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
      // Without DR params every type but FENCE and PROMOTE fails in the same way; those two run on
      // the current revision alone.
      if (!withParams && type != "FENCE" && type != "PROMOTE") expect = "FAILED DR op missing dr params";
      // The toolkit's standby of the stream store answers that it has none:
      // the promote names the store it passed over.
      if (withParams && type == "PROMOTE") expect += "; notStandby=db (not a standby)";
      // withParams false sends no DR params at all, rather than empty ones.
      const auto p = drOp("op-" + type, type, "EXECUTE", withParams ? std::optional(params) : std::nullopt);
      const maintenanceMarker m = runDrOp(Context::Background(), deps.drEnv(), &current, p);
      // Whatever the outcome, the marker must carry the operation's id and no checks.
      EXPECT_EQ(m.OpId, "op-" + type);
      EXPECT_EQ(m.State + " " + m.Message, expect);
      EXPECT_EQ(m.Checks, std::nullopt);
    }
  }
}

TEST_F(HostKindsTest, TheCommonStepsComeBeforeEachRunner) {
  const revision::Revision current = composeRev("0a1b2c3d-inst", "rev-1");
  struct row {
    std::string name, type;
    // edit changes the default params before the run; a null edit leaves them as they are.
    std::function<void(transport::DrParams&)> edit;
    std::string want;                 // state and message
    std::vector<std::string> called;  // the toolkit routines called
    // withRevision false runs the operation with no current revision.
    bool withRevision = true;
    bool base = false;  // the repository calls the snapshot a physical base
  };
  // A database the customer runs, named without the network it is reached
  // from: resolving it fails before any container runs.
  const auto external = [](transport::DrParams& p) { p.Stores[0].Net = "external"; };
  // Each row lists the toolkit routines it expects to reach; an empty list means the failure came
  // before any toolkit call.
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
         // With its one store turned to redis, no store ships logs, so a target time has nothing
         // to replay and the drill fails before any restore.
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
         // The ".." volume fails the files step after the database's isBaseSnapshot lookup, so no
         // restore routine is reached.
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
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    // Calls, the base verdict and the verify time are reset for each row, so one row's recording
    // does not leak into the next.
    rec.calls.clear();
    rec.isBase = [base = r.base] { return Result<bool>(base); };
    rec.verifyTakes = std::chrono::milliseconds(900);
    transport::DrParams p = drParams();
    if (r.edit) r.edit(p);
    const maintenanceMarker m = runDrOp(Context::Background(), deps.drEnv(), r.withRevision ? &current : nullptr,
                                        drOp("op-1", r.type, "EXECUTE", p));
    // A want ending in ": " is a prefix; the rest is an error text the test does not pin, as with
    // credentials that do not unseal.
    if (r.want.ends_with(": ")) {
      EXPECT_TRUE((m.State + " " + m.Message).starts_with(r.want)) << m.Message;
    } else {
      EXPECT_EQ(m.State + " " + m.Message, r.want);
    }
    EXPECT_EQ(rec.names(), r.called);
    // A failed operation leaves no artifacts behind.
    if (m.State == "FAILED") {
      EXPECT_TRUE(m.Artifacts.empty());
    }
  }
  // No row reaches the engine: the fence and promote rows fail on the missing revision or the
  // pairing id first.
  EXPECT_TRUE(eng->fenced.empty());
  EXPECT_TRUE(eng->promoted.empty());
}

TEST_F(HostKindsTest, RunnersHandTheToolkitTheirDirectoriesStagingNamesAndWindows) {
  const revision::Revision current = composeRev("0a1b2c3d-inst", "rev-1");
  // The work directory of op id "op/9"; the staging names below turn the "/" into "_", as in
  // h4_op_9.
  const std::string work = drWorkDir(dir, "op/9");
  transport::DrParams p = drParams();
  // KeepDaily is not set here, yet the prune receives 24*30 hours, a default beside the six
  // keep-all hours.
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
  // isBaseSnapshot lookups are skipped; each remaining call reads as routine, id, directory and
  // staging prefix.
  for (const auto& c : rec.calls) {
    if (c.what == "isBaseSnapshot") continue;
    seen.push_back(c.what + " " + c.id + " " + c.dir + " " + c.prefix);
  }
  // The snapshot stages under data with no id. The hydrate ends recovery of db under base and
  // swaps in under restore. Verify and drill each get their own directory, and the prune gets
  // none.
  EXPECT_EQ(seen, (std::vector<std::string>{"snapshot  " + work + "/data ", "endRecovery db " + work + "/base ",
                                            "hydrateSwap 5eed01 " + work + "/restore h4_op_9",
                                            "verify 5eed01 " + work + "/verify v4_op_9",
                                            "verify 5eed01 " + work + "/drill drill4_op_9", "prune   "}));
  EXPECT_EQ(rec.pruneTag, "pairing-p-1");
  EXPECT_TRUE(rec.compact);
  EXPECT_EQ(rec.retention.KeepAll, std::chrono::hours(6));
  EXPECT_EQ(rec.retention.KeepDaily, std::chrono::hours(24 * 30));
  // The plan a runner gets: the bundle's streams (none declared here) and
  // the repository address.
  const backup::Plan& plan = rec.calls.front().plan;
  EXPECT_EQ(plan.Streams, std::nullopt);
  EXPECT_EQ(plan.Restic.RepoURL, "rest:http://127.0.0.1:1/repo");
  // The work directory is created with mode 0700.
  EXPECT_EQ(fs::Mode(work).value_or(0), 0700u);
}

TEST_F(HostKindsTest, AFailedRunnerSaysWhatFailed) {
  struct row {
    std::string name, type;
    std::function<void()> set;
    std::string want;
  };
  // A repository lookup error gains a "read snapshot" prefix, while a prune error already starting
  // with "prune:" is quoted without a second one.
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
    // A fresh recorder per row, installed into deps again, so one row's failing routine does not
    // carry into the next.
    rec = toolkitRecorder{};
    rec.install(deps);
    r.set();
    const maintenanceMarker m = runDrOp(Context::Background(), deps.drEnv(), &current, drOp("op-1", r.type, "EXECUTE"));
    EXPECT_EQ(m.State, "FAILED");
    EXPECT_EQ(m.Message, r.want);
    EXPECT_TRUE(m.Artifacts.empty());
  }
}

TEST_F(HostKindsTest, PrechecksOfTheOperationsStores) {
  // A copy of the default params whose first store is a database the customer runs.
  transport::DrParams external = drParams();
  external.Stores[0].Net = "external";
  struct row {
    std::string name, type;
    engine::Kind kind;
    std::optional<transport::DrParams> params;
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
    // Requests are cleared for each row, so prechecksOf finds only this row's post.
    platform.ClearRequests();
    // For every PRECHECK row handleDrOp is expected to return false; what matters is the check
    // list it posts.
    EXPECT_FALSE(handleDrOp(Context::Background(), deps, nullptr, drOp("op-1", r.type, "PRECHECK", r.params)));
    auto posted = prechecksOf("op-1");
    ASSERT_EQ(posted.size(), 1u);
    ASSERT_TRUE(posted[0]["checks"].is_array());
    std::vector<std::string> got;
    for (const json& c : posted[0]["checks"]) {
      got.push_back(c["id"].get<std::string>() + " " + c["status"].get<std::string>() + " " +
                    c["message"].get<std::string>());
      // The posted checks carry no phase field, or only an empty one.
      EXPECT_EQ(c.value("phase", ""), "");
    }
    EXPECT_EQ(got, r.want);
  }
  // No precheck here reaches the toolkit.
  EXPECT_TRUE(rec.calls.empty());
  // Restores the compose kind for the tests that follow.
  eng->kind = engine::Kind::Compose;
}

}  // namespace
}  // namespace tavrin::ops::host
