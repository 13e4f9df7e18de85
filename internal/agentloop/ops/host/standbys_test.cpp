// HYDRATE, VERIFY, DRILL and PROMOTE of a pairing with stream stores on a
// compose host, the standbys and point-in-time checks answered by the toolkit
// recorder.
#include "internal/agentloop/ops/host/standbys.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/agentloop/ops/host/routes.h"
#include "internal/engine/docker/engine.h"
#include "testing/drkit/dr_fixture.h"

namespace tavrin::ops::host {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// The tests use dir, deps, rec, eng and logs, along with drParams, drOp and composeRev, from this
// base fixture.
class DrStandbysTest : public drFixture {
 protected:
  // A PostgreSQL store pg, a MariaDB store db, both streamed, and a mongo
  // store docs restored from dumps.
  drPlanned planned(std::string logPosition = "") const {
    drPlanned p;
    p.params = drParams();
    p.params.LogPosition = std::move(logPosition);
    // Each promote scenario below swaps in a different work directory, because the promoted record
    // lives there and would otherwise carry over between scenarios.
    p.workDir = fs::Join(dir, "dr/op-1");
    p.stateRoot = dir;
    // The order pg, db, docs matters: rows erase by index (begin()+1 is db) and pop_back removes
    // docs.
    for (const auto& [name, engine] :
         std::vector<std::pair<std::string, std::string>>{{"pg", "postgres"}, {"db", "mysql"}, {"docs", "mongo"}}) {
      backup::StorePlan sp;
      sp.Spec.Name = name;
      sp.Spec.Engine = engine;
      p.plan.Stores.push_back(sp);
    }
    return p;
  }
  // What the runners get: the door's environment and the recorder's toolkit.
  Env hostEnv() { return Env{deps.drEnv(), rec.hostToolkit()}; }
  // Every operation built here has id "op-1", which is why the staging prefixes end in "op-1".
  transport::PendingMaintenance opOf(const std::string& type, const drPlanned& p) const {
    return drOp("op-1", type, "EXECUTE", p.params);
  }
  // Formats each matching call as "id@prefix", e.g. "pg@0/16B3748" for a standby call given a
  // target.
  std::vector<std::string> callsOf(std::string_view what) const {
    std::vector<std::string> out;
    for (const auto& c : rec.calls) {
      if (c.what == what) out.push_back(c.id + (c.prefix.empty() ? "" : "@" + c.prefix));
    }
    return out;
  }
};

TEST_F(DrStandbysTest, HydrateFeedsEveryStandbyThenRestoresTheRest) {
  // Per-store positions: the warm standby must receive only its own part, 0/16B3748.
  const drPlanned p = planned("pg=0/16B3748,db=mysql-bin.000003:1200");
  rec.warmHydrate = [](const wal::WarmStandby&) {
    return wal::HydrateOutcome{.Reseeded = false, .Pulled = 3, .LSN = "0/16B3748"};
  };
  rec.binlogHydrate = [](const binlog::BinlogStandby&) {
    return Result<binlog::BinlogHydrated>(
        binlog::BinlogHydrated{.Seeded = true, .Files = 2, .AppliedTo = "mysql-bin.000003:1200"});
  };
  const maintenanceMarker m = runDrHydrateStandby(Context::Background(), hostEnv(), p, opOf("HYDRATE", p));
  EXPECT_EQ(m.State, "COMPLETED");
  // seeded=db because only the binlog standby reports Seeded; walSnapshots=3 is the warm standby's
  // Pulled.
  EXPECT_EQ(m.Message,
            "hydrated 5eed01; seeded=db; walSnapshots=3; replayLsn=0/16B3748; binlogFiles=2; "
            "appliedTo=mysql-bin.000003:1200");
  // Order: the warm standbys, then the binlog standbys, then one dump swap for the rest.
  EXPECT_THAT(rec.names(), ElementsAre("hydrateStandby", "hydrateBinlogStandby", "hydrateSwap"));
  // The warm standby gets its target, the binlog standby none.
  EXPECT_THAT(callsOf("hydrateStandby"), ElementsAre("pg@0/16B3748"));
  EXPECT_EQ(rec.calls[0].dir, fs::Join(p.workDir, "base"));
  EXPECT_EQ(rec.calls[1].dir, fs::Join({p.workDir, "binlog", "db"}));
  // The dump swap's staging prefix is stagingPrefix("h", …) for op-1.
  EXPECT_EQ(rec.calls[2].prefix, "h4_op-1");
  ASSERT_EQ(rec.calls[2].plan.Stores.size(), 1u);
  // Only the non-stream store docs reaches the dump swap.
  EXPECT_EQ(rec.calls[2].plan.Stores[0].Spec.Name, "docs");
}

TEST_F(DrStandbysTest, HydrateMessagesAndFailures) {
  struct row {
    std::string name;
    std::function<void(drPlanned&)> edit;
    std::string want;  // state and message
    std::vector<std::string> calls;
  };
  // Marks the named store as a database the customer runs.
  auto managed = [](std::string_view store) {
    return [store](drPlanned& p) {
      for (auto& sp : p.plan.Stores) {
        if (sp.Spec.Name == store) sp.Target.HostManaged = true;
      }
    };
  };
  // Rows without their own hooks rely on the recorder's default answers (0/3000060 and
  // mysql-bin.000001:400). A managed db fails with no calls at all because both standby lists are
  // built before any hydrate. Files without a snapshot id complete as if none were asked for.
  const std::vector<row> rows = {
      {"nothing seeded, only stream stores",
       [](drPlanned& p) { p.plan.Stores.pop_back(); },
       "COMPLETED hydrated 5eed01; seeded=none; walSnapshots=1; replayLsn=0/3000060; binlogFiles=1; "
       "appliedTo=mysql-bin.000001:400",
       {"hydrateStandby", "hydrateBinlogStandby"}},
      {"no MariaDB stream store",
       [](drPlanned& p) { p.plan.Stores.erase(p.plan.Stores.begin() + 1); },
       "COMPLETED hydrated 5eed01; seeded=none; walSnapshots=1; replayLsn=0/3000060",
       {"hydrateStandby", "hydrateSwap"}},
      {"no PostgreSQL stream store",
       [](drPlanned& p) { p.plan.Stores.erase(p.plan.Stores.begin()); },
       "COMPLETED hydrated 5eed01; seeded=none; binlogFiles=1; appliedTo=mysql-bin.000001:400",
       {"hydrateBinlogStandby", "hydrateSwap"}},
      {"a managed MariaDB store stops it before PostgreSQL",
       managed("db"),
       "FAILED hydrate: store \"db\": binlog replay into a database you manage is not supported",
       {}},
      {"a managed PostgreSQL store",
       managed("pg"),
       "FAILED hydrate: store \"pg\": a warm standby on a database you manage is not supported",
       {}},
      {"the binlog standby fails",
       [&](drPlanned&) {
         // The warm standby has already hydrated when this fails, so the call list shows it, and
         // the dump swap never runs.
         rec.binlogHydrate = [](const binlog::BinlogStandby&) {
           return Result<binlog::BinlogHydrated>(Fail("replay the binlogs from mysql-bin.000001:4: boom"));
         };
       },
       "FAILED hydrate: store \"db\": replay the binlogs from mysql-bin.000001:4: boom",
       {"hydrateStandby", "hydrateBinlogStandby"}},
      {"the warm standby fails",
       [&](drPlanned&) {
         // A warm standby failure stops the run before any binlog standby is called.
         rec.warmHydrate = [](const wal::WarmStandby&) {
           return wal::HydrateOutcome{.Err = Fail("restore base 5eed01: gone")};
         };
       },
       "FAILED hydrate: store \"pg\": restore base 5eed01: gone",
       {"hydrateStandby"}},
      {"the dump hydrate rejects",
       [&](drPlanned&) {
         // A verdict that is not OK yields "hydrate rejected", not a plain hydrate failure.
         rec.verdict = [] { return Result<backup::Verdict>(backup::Verdict{.OK = false, .Reason = "rows"}); };
       },
       "FAILED hydrate rejected: rows",
       {"hydrateStandby", "hydrateBinlogStandby", "hydrateSwap"}},
      {"the dump of another snapshot",
       [&](drPlanned& p) { p.params.DumpSnapshotID = "d0c5"; },
       "COMPLETED hydrated 5eed01; seeded=none; walSnapshots=1; replayLsn=0/3000060; binlogFiles=1; "
       "appliedTo=mysql-bin.000001:400",
       {"hydrateStandby", "hydrateBinlogStandby", "hydrateSwap"}},
      {"files without their snapshot",
       [&](drPlanned& p) { p.params.Files = {"uploads"}; },
       "COMPLETED hydrated 5eed01; seeded=none; walSnapshots=1; replayLsn=0/3000060; binlogFiles=1; "
       "appliedTo=mysql-bin.000001:400",
       {"hydrateStandby", "hydrateBinlogStandby", "hydrateSwap"}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    // Each row starts from a fresh recorder. It is installed again after the edit, since a row's
    // edit may replace recorder hooks.
    rec = toolkitRecorder{};
    rec.install(deps);
    drPlanned p = planned();
    if (r.edit) r.edit(p);
    rec.install(deps);
    const maintenanceMarker m = runDrHydrateStandby(Context::Background(), hostEnv(), p, opOf("HYDRATE", p));
    EXPECT_EQ(m.State + " " + m.Message, r.want);
    EXPECT_EQ(rec.names(), r.calls);
    // With DumpSnapshotID set, the dump swap restores that snapshot instead of the base.
    if (r.name == "the dump of another snapshot") EXPECT_EQ(rec.calls.back().id, "d0c5");
    for (const auto& c : rec.calls) {
      // Every standby hydrate is asked for the base snapshot 5eed01, whatever dump snapshot is
      // set.
      if (c.what.starts_with("hydrate") && c.what != "hydrateSwap") EXPECT_EQ(c.plan.Tags[0], "5eed01");
    }
  }
}

TEST_F(DrStandbysTest, EndWarmRecovery) {
  drPlanned p = planned();
  // A second PostgreSQL store, pg2, is host-managed. It must be skipped without an error, which is
  // why only pg ends its recovery.
  p.plan.Stores.push_back(p.plan.Stores[0]);
  p.plan.Stores.back().Spec.Name = "pg2";
  p.plan.Stores.back().Target.HostManaged = true;
  ASSERT_TRUE(endWarmRecovery(Context::Background(), hostEnv(), p, opOf("HYDRATE", p)).has_value());
  EXPECT_THAT(callsOf("endRecovery"), ElementsAre("pg"));

  const Error down("docker ps: no daemon");
  rec.endRecovery = [&](const wal::WarmStandby&) { return Result<bool>(Fail(down)); };
  auto st = endWarmRecovery(Context::Background(), hostEnv(), p, opOf("HYDRATE", p));
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(), "end the warm standby's recovery of store \"pg\": docker ps: no daemon");
  // The wrapped error still matches its cause.
  EXPECT_TRUE(Is(st.error(), down));
}

TEST_F(DrStandbysTest, VerifyAndDrillOfAPhysicalBase) {
  // pg reports 41.7s restore and 12.9s replay; db reports 0.2s and 0s.
  rec.pitr = [](const std::string& store) {
    return Result<backup::PITRResult>(backup::PITRResult{.OK = true,
                                                         .RestoreSeconds = store == "pg" ? 41.7 : 0.2,
                                                         .ReplaySeconds = store == "pg" ? 12.9 : 0.0,
                                                         .RecoveredTo = store == "pg" ? "2024-05-01T10:00:00Z" : ""});
  };
  // The dump verify's 5.6s is counted as restore: 41.7 + 0.2 + 5.6 + 12.9 = 60.4, floored to 60;
  // replay 12.9 floors to 12.
  rec.verifyTakes = std::chrono::milliseconds(5600);
  drPlanned p = planned();
  p.params.TargetTime = "2024-05-01T10:00:00.5+02:00";
  p.plan.Assertions = {{.Kind = "rows", .Engine = "mysql", .Query = "SELECT 1", .Min = 1}};
  // A name with upper case and a space exercises pitrName's sanitizing, while the work directory
  // keeps the raw name.
  p.plan.Stores[1].Spec.Name = "Main DB";
  transport::PendingMaintenance op = opOf("DRILL", p);
  // The ':' in the op id is sanitized to '_' in both the check name and the staging prefix.
  op.OpId = "7f3e:42";
  const maintenanceMarker drill = runDrVerifyPITR(Context::Background(), hostEnv(), p, op);
  EXPECT_EQ(drill.State + " " + drill.Message,
            "COMPLETED drill ok; restoreSeconds=60; replaySeconds=12; recoveredTo=2024-05-01T10:00:00Z");
  EXPECT_THAT(rec.names(), ElementsAre("verifyPITR", "verifyBinlogPITR", "verify"));
  ASSERT_EQ(rec.binlogPitrs.size(), 1u);
  const binlog::BinlogPITR& b = rec.binlogPitrs[0];
  EXPECT_EQ(b.Name, "drpitr-" + docker::Project("0a1b2c3d-inst") + "-7f3e_42-main_db");
  EXPECT_EQ(b.Project, docker::Project("0a1b2c3d-inst"));
  EXPECT_EQ(b.PairingID, "p-1");
  EXPECT_EQ(b.BaseID, "5eed01");
  EXPECT_EQ(b.TargetTime, "2024-05-01T10:00:00.5+02:00");
  // Under the "drill" subdirectory, the binlog check's directory uses the store name as given, not
  // its sanitized form.
  EXPECT_EQ(b.WorkDir, fs::Join({p.workDir, "drill", "binlog", "Main DB"}));
  EXPECT_EQ(b.Assertions, p.plan.Assertions);
  ASSERT_EQ(rec.pitrs.size(), 1u);
  EXPECT_EQ(rec.pitrs[0].Name, "drpitr-" + docker::Project("0a1b2c3d-inst") + "-7f3e_42-pg");
  // The dump verify gets stagingPrefix("v", …) and the drill work directory.
  EXPECT_EQ(rec.calls[2].prefix, "v4_7f3e_42");
  EXPECT_EQ(rec.calls[2].dir, fs::Join(p.workDir, "drill"));

  struct row {
    std::string name;
    std::function<void(drPlanned&)> edit;
    std::string want;
  };
  // Recovery times are joined in plan order (pg, then db). The loop runs VERIFY, so messages start
  // with "verify". Errors from a check name their store; negative verdicts use "verify failed".
  const std::vector<row> rows = {
      {"verify, two recovery times",
       [&](drPlanned&) {
         rec.pitr = [](const std::string& store) {
           return Result<backup::PITRResult>(backup::PITRResult{.OK = true, .RecoveredTo = "t-" + store});
         };
       },
       "COMPLETED verified 5eed01; recoveredTo=t-pg,t-db"},
      {"verify of stream stores only", [](drPlanned& p) { p.plan.Stores.pop_back(); }, "COMPLETED verified 5eed01"},
      {"a target that is not RFC 3339", [](drPlanned& p) { p.params.TargetTime = "2024-05-01 10:00:00"; },
       "FAILED verify: targetTime 2024-05-01 10:00:00 is not RFC 3339"},
      {"a managed stream store", [](drPlanned& p) { p.plan.Stores[1].Target.HostManaged = true; },
       "FAILED verify: store \"db\": a physical base of a database you manage is not supported"},
      {"a check that cannot run",
       [&](drPlanned&) {
         rec.pitr = [](const std::string& store) {
           // pg passes, so the failure comes from the second stream store.
           if (store == "db") return Result<backup::PITRResult>(Fail("docker volume create: no space"));
           return Result<backup::PITRResult>(backup::PITRResult{.OK = true});
         };
       },
       "FAILED verify: store \"db\": docker volume create: no space"},
      {"a negative verdict",
       [&](drPlanned&) {
         rec.pitr = [](const std::string&) {
           return Result<backup::PITRResult>(
               backup::PITRResult{.OK = false, .Reason = "assertion rows on app: 2 is below min 3"});
         };
       },
       "FAILED verify failed: assertion rows on app: 2 is below min 3"},
      {"the dump verification's verdict is not ok",
       [&](drPlanned&) {
         rec.verdict = [] {
           return Result<backup::Verdict>(backup::Verdict{.OK = false, .Reason = "restored database docs is empty"});
         };
       },
       "FAILED verify failed: restored database docs is empty"},
      {"the dump verification fails",
       [&](drPlanned&) { rec.verdict = [] { return Result<backup::Verdict>(Fail("restic: locked")); }; },
       "FAILED verify: restic: locked"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    rec = toolkitRecorder{};
    drPlanned q = planned();
    if (r.edit) r.edit(q);
    rec.install(deps);
    const maintenanceMarker m = runDrVerifyPITR(Context::Background(), hostEnv(), q, opOf("VERIFY", q));
    EXPECT_EQ(m.State + " " + m.Message, r.want);
  }
}

// One record per work directory: p uses op-1's directory throughout the first two runs.
TEST_F(DrStandbysTest, PromoteOfTheStandbys) {
  const drPlanned p = planned("pg=0/16B3748,db=mysql-bin.000003:1200");
  rec.warmPromote = [](const wal::WarmStandby&) { return wal::PromoteOutcome{.Promoted = true, .LSN = "0/16B3748"}; };
  rec.binlogPromote = [](const binlog::BinlogStandby&) {
    return Result<binlog::BinlogPromoted>(
        binlog::BinlogPromoted{.Promoted = true, .Position = "mysql-bin.000003:1200"});
  };
  rec.install(deps);
  auto done = promoteStandbys(Context::Background(), hostEnv(), p, opOf("PROMOTE", p));
  ASSERT_TRUE(done.has_value()) << done.error().Text();
  EXPECT_THAT(done->replayed, ElementsAre("pg=0/16B3748"));
  EXPECT_THAT(done->applied, ElementsAre("db=mysql-bin.000003:1200"));
  EXPECT_THAT(callsOf("promoteStandby"), ElementsAre("pg@0/16B3748"));
  EXPECT_THAT(callsOf("promoteBinlogStandby"), ElementsAre("db@mysql-bin.000003:1200"));

  // The same promote run again (the agent restarted before it reported):
  // both standbys are out of recovery, nothing is left to promote, and the
  // positions they were promoted at are those of the first run, and neither
  // is named as passed over.
  rec.warmPromote = [](const wal::WarmStandby&) {
    return wal::PromoteOutcome{.PassedOver = "no standby.signal in PGDATA"};
  };
  rec.binlogPromote = [](const binlog::BinlogStandby&) {
    return Result<binlog::BinlogPromoted>(
        binlog::BinlogPromoted{.PassedOver = "no binlog cursor row: not a seeded standby"});
  };
  rec.install(deps);
  auto again = promoteStandbys(Context::Background(), hostEnv(), p, opOf("PROMOTE", p));
  ASSERT_TRUE(again.has_value()) << again.error().Text();
  EXPECT_THAT(again->replayed, ElementsAre("pg=0/16B3748"));
  EXPECT_THAT(again->applied, ElementsAre("db=mysql-bin.000003:1200"));
  EXPECT_THAT(again->passedOver, IsEmpty());
  // Stopped during the promotion of the first standby (the agent killed
  // once it was out of recovery): the run after the restart still says where
  // it was promoted, and promotes the second.
  drPlanned killed = p;
  killed.workDir = fs::Join(dir, "dr/op-4");
  // The hook keeps the position, then the promotion fails, as when the agent is killed after the
  // standby left recovery.
  rec.warmPromote = [](const wal::WarmStandby& s) {
    s.BeforePromote("0/16B3748");
    return wal::PromoteOutcome{.LSN = "0/16B3748", .Err = Fail("signal: killed")};
  };
  rec.install(deps);
  ASSERT_FALSE(promoteStandbys(Context::Background(), hostEnv(), killed, opOf("PROMOTE", killed)).has_value());
  // On the restart the warm standby reports neither a promotion nor a reason, so its position can
  // only come from the record op-4's first run wrote.
  rec.warmPromote = [](const wal::WarmStandby&) { return wal::PromoteOutcome{}; };
  rec.binlogPromote = [](const binlog::BinlogStandby&) {
    return Result<binlog::BinlogPromoted>(
        binlog::BinlogPromoted{.Promoted = true, .Position = "mysql-bin.000003:1200"});
  };
  rec.install(deps);
  auto restarted = promoteStandbys(Context::Background(), hostEnv(), killed, opOf("PROMOTE", killed));
  ASSERT_TRUE(restarted.has_value()) << restarted.error().Text();
  EXPECT_THAT(restarted->replayed, ElementsAre("pg=0/16B3748"));
  EXPECT_THAT(restarted->applied, ElementsAre("db=mysql-bin.000003:1200"));

  // Another operation has no such record: nothing promoted is nothing said.
  rec.binlogPromote = [](const binlog::BinlogStandby&) {
    return Result<binlog::BinlogPromoted>(binlog::BinlogPromoted{});
  };
  rec.install(deps);
  drPlanned other = p;
  other.workDir = fs::Join(dir, "dr/op-2");
  auto fresh = promoteStandbys(Context::Background(), hostEnv(), other, opOf("PROMOTE", other));
  ASSERT_TRUE(fresh.has_value()) << fresh.error().Text();
  EXPECT_TRUE(fresh->replayed.empty() && fresh->applied.empty());

  // Half-way: the warm standby is promoted, the binlog standby refuses; the
  // error says what is promoted and what is not.
  rec.warmPromote = [](const wal::WarmStandby&) { return wal::PromoteOutcome{.Promoted = true, .LSN = "0/16B3748"}; };
  // The warm standby succeeds first, so the error lists it as promoted and db as not.
  rec.binlogPromote = [](const binlog::BinlogStandby&) {
    return Result<binlog::BinlogPromoted>(
        Fail("the standby's last binlog replay did not finish (cursor mysql-bin.000003:4); hydrate it again before "
             "promoting"));
  };
  rec.install(deps);
  auto half = promoteStandbys(Context::Background(), hostEnv(), p, opOf("PROMOTE", p));
  ASSERT_FALSE(half.has_value());
  EXPECT_EQ(half.error().Text(),
            "store \"db\": the standby's last binlog replay did not finish (cursor mysql-bin.000003:4); hydrate it "
            "again before promoting (promoted: pg=0/16B3748; not promoted: db)");

  // No standby there: nothing promoted, no error.
  rec = toolkitRecorder{};
  rec.install(deps);
  drPlanned bare = p;
  bare.workDir = fs::Join(dir, "dr/op-3");
  auto none = promoteStandbys(Context::Background(), hostEnv(), bare, opOf("PROMOTE", bare));
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->replayed.empty() && none->applied.empty());
}

TEST_F(DrStandbysTest, PromoteThroughTheOperation) {
  const revision::Revision current = composeRev("0a1b2c3d-inst", "rev-1");
  transport::DrParams params = drParams();
  // The first store of drParams is a PostgreSQL store named db here, so the warm standby's
  // position is keyed as db.
  params.LogPosition = "db=0/16B3748";
  transport::DrStoreTarget maria = params.Stores[0];
  maria.Name = "maria";
  maria.Engine = "mysql";
  maria.Port = 3306;
  params.Stores.push_back(maria);
  rec.warmPromote = [](const wal::WarmStandby&) { return wal::PromoteOutcome{.Promoted = true, .LSN = "0/16B3748"}; };
  rec.binlogPromote = [](const binlog::BinlogStandby&) {
    return Result<binlog::BinlogPromoted>(
        binlog::BinlogPromoted{.Promoted = true, .Position = "mysql-bin.000003:1200"});
  };
  rec.install(deps);
  const maintenanceMarker ok =
      runDrOp(Context::Background(), deps.drEnv(), &current, drOp("op-1", "PROMOTE", "EXECUTE", params));
  EXPECT_EQ(ok.State + " " + ok.Message,
            "COMPLETED promoted; 2 services up; replayLsn=0/16B3748; appliedTo=mysql-bin.000003:1200");
  // One full-stack promote of the compose project after both standbys succeed.
  EXPECT_EQ(eng->promoted.size(), 1u);

  rec.binlogPromote = [](const binlog::BinlogStandby&) {
    return Result<binlog::BinlogPromoted>(
        Fail("replay reached mysql-bin.000003:4, short of the last shipped position "
             "mysql-bin.000003:1200"));
  };
  rec.install(deps);
  const maintenanceMarker failed =
      runDrOp(Context::Background(), deps.drEnv(), &current, drOp("op-2", "PROMOTE", "EXECUTE", params));
  EXPECT_EQ(failed.State, "FAILED");
  EXPECT_EQ(failed.Message,
            "promote: store \"maria\": replay reached mysql-bin.000003:4, short of the last shipped position "
            "mysql-bin.000003:1200 (promoted: db=0/16B3748; not promoted: maria)");
  // op-2's binlog standby fails after db's warm standby is promoted. The error names both, and the
  // engine promote is not attempted, so the count stays at 1.
  EXPECT_EQ(eng->promoted.size(), 1u) << "the full stack does not start";

  // The same operation again with three more stores that have no standby to
  // promote: db and maria, promoted by its first run, are reported from its
  // record; the others are named after the positions, with the reason each
  // standby gave, in plan order (warm standbys first), and logged.
  for (const auto& [name, engine] : std::vector<std::pair<std::string, std::string>>{
           {"gone", "postgres"}, {"idle", "postgres"}, {"cold", "mysql"}}) {
    transport::DrStoreTarget t = params.Stores[0];
    t.Name = name;
    t.Engine = engine;
    params.Stores.push_back(t);
  }
  rec.warmPromote = [](const wal::WarmStandby& s) {
    if (s.Store.Spec.Name == "gone") return wal::PromoteOutcome{.PassedOver = "no container of the standby was found"};
    return wal::PromoteOutcome{.PassedOver = "no standby.signal in PGDATA"};
  };
  rec.binlogPromote = [](const binlog::BinlogStandby&) {
    return Result<binlog::BinlogPromoted>(
        binlog::BinlogPromoted{.PassedOver = "no binlog cursor row: not a seeded standby"});
  };
  rec.install(deps);
  logs.clear();
  // op-1 again, so its first run's record reports db and maria as promoted. The new stores are
  // passed over in plan order within each engine (gone, idle, then cold), and each is logged with
  // its reason.
  const maintenanceMarker passed =
      runDrOp(Context::Background(), deps.drEnv(), &current, drOp("op-1", "PROMOTE", "EXECUTE", params));
  EXPECT_EQ(passed.State + " " + passed.Message,
            "COMPLETED promoted; 2 services up; replayLsn=0/16B3748; appliedTo=mysql-bin.000003:1200; "
            "notStandby=gone (no container of the standby was found),idle (no standby.signal in PGDATA),"
            "cold (no binlog cursor row: not a seeded standby)");
  std::vector<std::string> warned;
  for (const logLine& l : logs.with("standby passed over at promote")) {
    EXPECT_EQ(l.level, log::Level::Warn);
    warned.push_back(l.attrs.at("store") + ": " + l.attrs.at("reason"));
  }
  EXPECT_THAT(warned, ElementsAre("gone: no container of the standby was found", "idle: no standby.signal in PGDATA",
                                  "cold: no binlog cursor row: not a seeded standby"));
  // A full promote that fails keeps its message.
  eng->promoteErr = "up: exit status 1";
  const maintenanceMarker down =
      runDrOp(Context::Background(), deps.drEnv(), &current, drOp("op-3", "PROMOTE", "EXECUTE", params));
  EXPECT_EQ(down.State + " " + down.Message, "FAILED promote: up: exit status 1");
}

TEST_F(DrStandbysTest, WhetherASnapshotIsAPhysicalBase) {
  struct row {
    std::string name;
    std::function<void(transport::DrParams&, backup::Plan&)> edit;
    // asks says whether the repository was consulted for the snapshot.
    std::string want;  // "true", "false" or the error
    bool asks;
  };
  const std::vector<row> rows = {
      {"the repository says", nullptr, "true", true},
      {"physical by its parameters", [](transport::DrParams& p, backup::Plan&) { p.BaseMode = "PHYSICAL"; }, "true",
       false},
      {"physical without a snapshot",
       [](transport::DrParams& p, backup::Plan&) {
         p.BaseMode = "PHYSICAL";
         p.SnapshotID.clear();
       },
       "false", false},
      {"no stream store", [](transport::DrParams&, backup::Plan& plan) { plan.Stores.resize(0); }, "false", false},
      {"the lookup fails",
       [&](transport::DrParams&, backup::Plan&) {
         rec.isBase = [] { return Result<bool>(Fail("snapshot 5eed01 not found")); };
       },
       "read snapshot 5eed01: snapshot 5eed01 not found", true},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    rec.calls.clear();
    // Each row starts from a repository that answers true and an empty call log.
    rec.isBase = [] { return Result<bool>(true); };
    drPlanned planned = this->planned();
    transport::DrParams& p = planned.params;
    backup::Plan& plan = planned.plan;
    if (r.edit) r.edit(p, plan);
    auto base = isPhysicalBase(Context::Background(), hostEnv(), p, plan);
    EXPECT_EQ(base ? (*base ? "true" : "false") : base.error().Text(), r.want);
    // Only rows that need the repository's answer may call it: a PHYSICAL base mode, a missing
    // snapshot or no stream store decide without it.
    EXPECT_EQ(!rec.calls.empty(), r.asks);
  }
}

}  // namespace
}  // namespace tavrin::ops::host
