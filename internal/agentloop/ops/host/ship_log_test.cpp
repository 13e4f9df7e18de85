// SHIP_LOG and the physical base on a compose host, with the shippers'
// ships, drops and bases replaced by recorders: which shippers an operation
// gets, a ship of both kinds of log, drops, and the reports of a base.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/agentloop/ops/host/shipping.h"
#include "internal/engine/docker/engine.h"
#include "testing/drkit/dr_fixture.h"

namespace tavrin::ops::host {
namespace {

using ::testing::ElementsAre;

// A PostgreSQL store pg and a MariaDB store db, as the platform names them.
transport::DrParams bothKinds() {
  // The first store becomes pg and serves as the template for db, so db shares every field but its
  // name, engine, image and port; pg comes first, which fixes the order of the recorded calls.
  transport::DrParams p = drParams();
  p.Stores[0].Name = "pg";
  transport::DrStoreTarget db = p.Stores[0];
  db.Name = "db";
  db.Engine = "mysql";
  db.Image = "mariadb:10.11";
  db.Port = 3306;
  p.Stores.push_back(db);
  return p;
}

class ShipLogTest : public drFixture {};

// A failed WAL ship must not stop the binlog ship. Each recorded id is the number of shippers that
// hook was given, here one each.
TEST_F(ShipLogTest, AWalFailureStillShipsTheBinlogs) {
  const revision::Revision current = composeRev("0a1b2c3d-inst", "rev-1");
  rec.shipLog = [] { return backup::ShipOutcome{.Err = Fail("store \"pg\": psql: could not connect to server")}; };
  rec.shipBinlog = [] {
    return backup::ShipOutcome{
        .Segments = {{.ObjectKey = "k-db", .Position = "mysql-bin.000003:1042", .Store = "db", .Engine = "mysql"}}};
  };
  const maintenanceMarker m =
      runDrOp(Context::Background(), deps.drEnv(), &current, drOp("op-1", "SHIP_LOG", "EXECUTE", bothKinds()));
  // The state is FAILED and only the WAL error shows, because the binlog ship succeeded and adds
  // no failure text.
  EXPECT_EQ(m.State + " " + m.Message, "FAILED ship-log: store \"pg\": psql: could not connect to server");
  EXPECT_THAT(rec.names(), ElementsAre("shipLog", "shipBinlog"));
  EXPECT_EQ(rec.calls[0].id, "1");
  EXPECT_EQ(rec.calls[1].id, "1");
  // The binlog segment survives the WAL failure and still becomes the marker's one artifact,
  // carrying its log position.
  ASSERT_EQ(m.Artifacts.size(), 1u);
  EXPECT_EQ(m.Artifacts[0].LogPosition, "mysql-bin.000003:1042");

  // Both failing: both errors.
  rec.calls.clear();
  // With both ships failing, the errors are joined with "; " in WAL-then-binlog order.
  rec.shipBinlog = [] {
    return backup::ShipOutcome{.Err = Fail("store \"db\": binary logging is off on the primary (log_bin)")};
  };
  const maintenanceMarker both =
      runDrOp(Context::Background(), deps.drEnv(), &current, drOp("op-2", "SHIP_LOG", "EXECUTE", bothKinds()));
  EXPECT_EQ(both.Message,
            "ship-log: store \"pg\": psql: could not connect to server; store \"db\": binary logging is off on the "
            "primary (log_bin)");
}

// The WAL ship runs when there is a WAL shipper or no binlog shipper at all. MariaDB alone
// therefore skips it, and a plan with no stream store still calls it with zero shippers.
TEST_F(ShipLogTest, WhichShipsRun) {
  const revision::Revision current = composeRev("0a1b2c3d-inst", "rev-1");
  transport::DrParams mariaOnly = bothKinds();
  mariaOnly.Stores.erase(mariaOnly.Stores.begin());
  transport::DrParams none = drParams();
  // A redis store is no stream store, so neither shipper list gets an entry.
  none.Stores[0].Engine = "redis";
  struct row {
    std::string name;
    transport::DrParams params;
    std::vector<std::string> called;
    std::vector<std::string> shippers;  // how many each hook was given
  };
  const std::vector<row> rows = {
      {"both kinds", bothKinds(), {"shipLog", "shipBinlog"}, {"1", "1"}},
      {"MariaDB alone", mariaOnly, {"shipBinlog"}, {"1"}},
      {"no stream store: the WAL ship refuses", none, {"shipLog"}, {"0"}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    rec.calls.clear();
    Discard(runDrOp(Context::Background(), deps.drEnv(), &current, drOp("op-1", "SHIP_LOG", "EXECUTE", r.params)),
            "the calls are what is looked at");
    EXPECT_EQ(rec.names(), r.called);
    std::vector<std::string> counts;
    for (const auto& c : rec.calls) counts.push_back(c.id);
    EXPECT_EQ(counts, r.shippers);
  }
}

// Checks how shipperAction is read and how drops report. The action is compared case-sensitively,
// so "drop" is unknown and nothing is called. A drop counts the shippers of both kinds, and a plan
// without stream stores completes with zero and no calls.
TEST_F(ShipLogTest, DropAndItsActions) {
  const revision::Revision current = composeRev("0a1b2c3d-inst", "rev-1");
  transport::DrParams none = drParams();
  none.Stores[0].Engine = "redis";
  auto with = [](transport::DrParams p, std::string action) {
    p.ShipperAction = std::move(action);
    return p;
  };
  struct row {
    std::string name;
    transport::DrParams params;
    std::function<Status(const std::string&)> drop;
    std::string want;
    std::vector<std::string> called;
  };
  const std::vector<row> rows = {
      {"drop in lower case", with(bothKinds(), "drop"), nullptr, "FAILED ship-log: unknown shipperAction drop", {}},
      {"drop without stream stores",
       with(none, "DROP"),
       nullptr,
       "COMPLETED dropped the log shipper of 0 store(s)",
       {}},
      {"drop both",
       with(bothKinds(), "DROP"),
       nullptr,
       "COMPLETED dropped the log shipper of 2 store(s)",
       {"dropShipper", "dropBinlogShipper"}},
      {"a failed drop does not stop the next",
       with(bothKinds(), "DROP"),
       [](const std::string& store) -> Status {
         // Only pg's drop fails; db's drop still runs, so the message lists pg alone.
         if (store == "pg") return Fail("docker rm: exit status 1: busy");
         return {};
       },
       "FAILED ship-log drop: store \"pg\": docker rm: exit status 1: busy",
       {"dropShipper", "dropBinlogShipper"}},
      {"both fail, one per line",
       with(bothKinds(), "DROP"),
       [](const std::string& store) -> Status { return Fail("gone wrong " + store); },
       "FAILED ship-log drop: store \"pg\": gone wrong pg\nstore \"db\": gone wrong db",
       {"dropShipper", "dropBinlogShipper"}},
      {"SHIP is the default", with(none, "SHIP"), nullptr, "COMPLETED shipped log to 0/3000060", {"shipLog"}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    rec.calls.clear();
    // Rows without a hook get a drop that always succeeds.
    rec.drop = r.drop ? r.drop : [](const std::string&) { return Status{}; };
    const maintenanceMarker m =
        runDrOp(Context::Background(), deps.drEnv(), &current, drOp("op-1", "SHIP_LOG", "EXECUTE", r.params));
    EXPECT_EQ(m.State + " " + m.Message, r.want);
    EXPECT_EQ(rec.names(), r.called);
  }
  // The shippers dropped are those of the stores' own directories.
  rec.calls.clear();
  // Each shipper's directory lies under the state root at dr/ship/<pairing>/<store>, ending in wal
  // for PostgreSQL and binlog for MariaDB; p-1 is the pairing of drParams.
  Discard(runDrOp(Context::Background(), deps.drEnv(), &current,
                  drOp("op-9", "SHIP_LOG", "EXECUTE", with(bothKinds(), "DROP"))),
          "the calls are what is looked at");
  ASSERT_EQ(rec.calls.size(), 2u);
  EXPECT_EQ(rec.calls[0].dir, fs::Join(eng->StateRoot(), "dr/ship/p-1/pg/wal"));
  EXPECT_EQ(rec.calls[1].dir, fs::Join(eng->StateRoot(), "dr/ship/p-1/db/binlog"));
}

// Four stores: WAL shippers go only to the postgres stores pg and pg2, in plan order; the binlog
// shipper goes only to db; cache gets none.
TEST_F(ShipLogTest, TheShippersOfAPlan) {
  backup::Plan plan;
  for (const auto& [name, engine] : std::vector<std::pair<std::string, std::string>>{
           {"pg", "postgres"}, {"db", "mysql"}, {"cache", "redis"}, {"pg2", "postgres"}}) {
    backup::StorePlan sp;
    sp.Spec.Name = name;
    sp.Spec.Engine = engine;
    plan.Stores.push_back(sp);
  }
  transport::DrParams params = drParams();
  params.WalKeepSizeGb = 20;
  const transport::PendingMaintenance op = drOp("op-1", "SHIP_LOG", "EXECUTE", params);
  auto wals = shippersFor("/var/lib/agent", op, plan);
  ASSERT_TRUE(wals) << wals.error().Text();
  ASSERT_EQ(wals->size(), 2u);
  EXPECT_EQ((*wals)[0].WalMount, "/var/lib/agent/dr/ship/p-1/pg/wal");
  // 20 GB becomes 20 × 1024 = 20480 MiB, and the same figure caps the binlog shipper's local
  // space.
  EXPECT_EQ((*wals)[0].KeepSizeMB, 20480);
  EXPECT_EQ((*wals)[0].Project, docker::Project("0a1b2c3d-inst"));
  EXPECT_EQ((*wals)[1].Store.Spec.Name, "pg2");
  auto binlogs = binlogShippersFor("/var/lib/agent", op, plan);
  ASSERT_TRUE(binlogs) << binlogs.error().Text();
  ASSERT_EQ(binlogs->size(), 1u);
  EXPECT_EQ((*binlogs)[0].Dir, "/var/lib/agent/dr/ship/p-1/db/binlog");
  // The option file sits in the store's directory, beside the binlog directory rather than inside
  // it.
  EXPECT_EQ((*binlogs)[0].optionFile(), "/var/lib/agent/dr/ship/p-1/db/my.cnf");
  EXPECT_EQ((*binlogs)[0].LocalCapMB, 20480);
  EXPECT_EQ((*binlogs)[0].PairingID, "p-1");

  // The keep size is what max_slot_wal_keep_size holds, in MiB, or refused
  // before any shipper; it never wraps.
  for (const auto& [gb, keepMB] : std::vector<std::pair<std::int64_t, std::int64_t>>{
           {0, 0}, {2097151, 2147482624}, {2097152, -1}, {std::int64_t{1} << 53, -1}, {-1, -1}}) {
    SCOPED_TRACE(gb);
    params.WalKeepSizeGb = gb;
    const transport::PendingMaintenance sized = drOp("op-1", "SHIP_LOG", "EXECUTE", params);
    auto w = shippersFor("/var/lib/agent", sized, plan);
    auto b = binlogShippersFor("/var/lib/agent", sized, plan);
    if (keepMB < 0) {
      ASSERT_FALSE(w);
      ASSERT_FALSE(b);
      EXPECT_EQ(w.error().Text(), fmt::format("walKeepSizeGb {} is out of range: 0 to 2097151", gb));
      EXPECT_EQ(b.error().Text(), w.error().Text());
      continue;
    }
    ASSERT_TRUE(w && b);
    EXPECT_EQ((*w)[0].KeepSizeMB, keepMB);
    EXPECT_EQ((*b)[0].LocalCapMB, keepMB);
  }

  // A database the customer runs is refused whole, before any shipper.
  plan.Stores[3].Target.HostManaged = true;
  auto refused = shippersFor("/var/lib/agent", op, plan);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "continuous shipping from a database you manage is not supported");
  EXPECT_TRUE(binlogShippersFor("/var/lib/agent", op, plan)) << "the refusal is per engine";
  // One that is no stream store does not count.
  plan.Stores[1].Target.HostManaged = true;
  plan.Streams = std::map<std::string, std::string>{{"pg", "postgres"}};
  auto notStreamed = binlogShippersFor("/var/lib/agent", op, plan);
  ASSERT_TRUE(notStreamed);
  EXPECT_TRUE(notStreamed->empty());
}

// BaseMode PHYSICAL with both kinds takes the Continuous branch. The id "1+1" records one WAL
// shipper and one binlog shipper, and staging is the operation's work directory under data.
TEST_F(ShipLogTest, APhysicalBaseAndItsReports) {
  const revision::Revision current = composeRev("0a1b2c3d-inst", "rev-1");
  transport::DrParams params = bothKinds();
  params.BaseMode = "PHYSICAL";
  rec.base = [] {
    return Result<backup::BaseSnapshot>(
        backup::BaseSnapshot{.ID = "ba5e02",
                             .Stores = {"pg", "db"},
                             .Bases = {{.Store = "pg", .Slot = "tavrin_dr_p_1", .StartLSN = "0/2000028", .Timeline = 1},
                                       {.Store = "db", .StartLSN = "mysql-bin.000002:342"}}});
  };
  const maintenanceMarker m =
      runDrOp(Context::Background(), deps.drEnv(), &current, drOp("op-1", "SNAPSHOT", "EXECUTE", params));
  EXPECT_EQ(m.State + " " + m.Message, "COMPLETED snapshotId=ba5e02");
  ASSERT_THAT(rec.names(), ElementsAre("snapshotContinuous"));
  EXPECT_EQ(rec.calls[0].id, "1+1");
  EXPECT_EQ(rec.calls[0].dir, fs::Join(drWorkDir(eng->StateRoot(), "op-1"), "data"));
  ASSERT_EQ(m.Artifacts.size(), 2u);
  // Every base becomes a SNAPSHOT_BASE artifact keyed by the snapshot ID, with no lag or WAL
  // status.
  for (const auto& a : m.Artifacts) {
    EXPECT_EQ(a.Kind, "SNAPSHOT_BASE");
    EXPECT_EQ(a.ObjectKey, "ba5e02");
    EXPECT_EQ(a.LagBytes, std::nullopt);
    EXPECT_EQ(a.WalStatus, "");
  }
  // pg's base brings its timeline and slot; db's start position lands in LogPosition, and it has
  // no timeline.
  EXPECT_EQ(m.Artifacts[0].Timeline, 1);
  EXPECT_EQ(m.Artifacts[0].Slot, "tavrin_dr_p_1");
  EXPECT_EQ(m.Artifacts[1].LogPosition, "mysql-bin.000002:342");
  EXPECT_EQ(m.Artifacts[1].Timeline, std::nullopt);

  rec.calls.clear();
  // A failed base fails the operation with a "snapshot: " prefix and reports no artifacts.
  rec.base = [] { return Result<backup::BaseSnapshot>(Fail("base of store \"db\": the primary purged x")); };
  const maintenanceMarker failed =
      runDrOp(Context::Background(), deps.drEnv(), &current, drOp("op-2", "SNAPSHOT", "EXECUTE", params));
  EXPECT_EQ(failed.State + " " + failed.Message, "FAILED snapshot: base of store \"db\": the primary purged x");
  EXPECT_TRUE(failed.Artifacts.empty());
}

}  // namespace
}  // namespace tavrin::ops::host
