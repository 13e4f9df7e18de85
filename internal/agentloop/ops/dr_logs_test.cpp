// How what the log shippers shipped is reported, on either engine: the
// outcome of a SHIP_LOG and the artifact report of each segment.
#include "internal/agentloop/ops/dr_logs.h"

#include <gtest/gtest.h>

#include "testing/drkit/dr_fixture.h"

namespace tavrin::ops {
namespace {

// Builds a segment keyed "k-" plus the store; an empty engine makes it a WAL segment for the
// outcome's reasons and lag rule.
backup::LogSegment seg(std::string store, std::string position, std::string engine = "") {
  return backup::LogSegment{
      .ObjectKey = "k-" + store, .Position = std::move(position), .Store = store, .Engine = std::move(engine)};
}

class LogReportsTest : public drFixture {};

TEST_F(LogReportsTest, TheOutcomeOfTheShippedSegments) {
  const transport::PendingMaintenance op = drOp("op-1", "SHIP_LOG", "EXECUTE");
  // Sets the status string that makes shipLogOutcome treat the store as lost.
  auto lost = [](backup::LogSegment s) {
    s.WalStatus = "lost";
    return s;
  };
  auto over = [](backup::LogSegment s) {
    s.LocalWalOverCap = true;
    return s;
  };
  struct row {
    std::string name;
    std::vector<backup::LogSegment> segments;
    Status err;
    std::string want;
  };
  // Each row gives segments, the shipping error (a default Status counts as success) and the
  // expected state and message joined by a space.
  const std::vector<row> rows = {
      {"one segment",
       {seg("db", "mysql-bin.000004:1200", "mysql")},
       {},
       "COMPLETED shipped log to mysql-bin.000004:1200"},
      {"two segments, one over its cap",
       {seg("db", "0/3000060"), over(seg("ledger", "mysql-bin.000002:4", "mysql"))},
       {},
       "COMPLETED shipped log to db=0/3000060, ledger=mysql-bin.000002:4; localWalOverCap=ledger"},
      {"none", {}, {}, "COMPLETED shipped log to "},
      {"two WAL stores lost",
       {lost(seg("a", "0/1")), lost(seg("b", "0/2"))},
       {},
       "FAILED ship-log: the replication slot hit max_slot_wal_keep_size and lost WAL; slotLost=a,b"},
      {"a WAL store and a MariaDB store lost",
       {lost(seg("pg", "0/1")), lost(seg("db", "mysql-bin.000001:4", "mysql"))},
       {},
       "FAILED ship-log: the replication slot hit max_slot_wal_keep_size and lost WAL; the primary purged a binlog the "
       "shipper still needed (binlog_expire_logs_seconds); slotLost=pg,db"},
      {"an error wins over a lost store",
       {lost(seg("db", "mysql-bin.000001:4", "mysql"))},
       Fail("store \"x\": restic repo: locked"),
       "FAILED ship-log: store \"x\": restic repo: locked"},
  };
  for (const row& r : rows) {
    // Labels any failing expectation with the row's name.
    SCOPED_TRACE(r.name);
    const maintenanceMarker m = shipLogOutcome(r.segments, r.err, op);
    EXPECT_EQ(m.State + " " + m.Message, r.want);
    // Asserting the count first stops a row before indexing past Artifacts; the loop then checks
    // reports keep segment order.
    ASSERT_EQ(m.Artifacts.size(), r.segments.size()) << "every segment is reported, whatever the outcome";
    for (size_t i = 0; i < r.segments.size(); ++i) EXPECT_EQ(m.Artifacts[i].ObjectKey, r.segments[i].ObjectKey);
  }
}

TEST_F(LogReportsTest, TheArtifactOfASegment) {
  const transport::PendingMaintenance op = drOp("op-1", "SHIP_LOG", "EXECUTE");
  backup::LogSegment binlog = seg("db", "mysql-bin.000004:1200", "mysql");
  // Zero lag is set deliberately: a mysql segment still reports it, showing presence depends on
  // engine, not value.
  binlog.LagBytes = 0;
  binlog.WalStatus = "lost";
  transport::DrArtifactReport r = logSegmentArtifact(op, binlog);
  // Pairing, epoch and source installation come from the op the fixture builds, not from the
  // segment.
  EXPECT_EQ(r.PairingID, "p-1");
  EXPECT_EQ(r.Epoch, 4);
  EXPECT_EQ(r.SourceInstallationID, "0a1b2c3d-inst");
  EXPECT_EQ(r.Kind, "WAL_SEGMENT");
  EXPECT_EQ(r.DataClass, "db");
  EXPECT_EQ(r.ObjectKey, "k-db");
  EXPECT_EQ(r.LogPosition, "mysql-bin.000004:1200");
  EXPECT_EQ(r.Store, "db");
  // The binlog segment has no slot and timeline 0, so the slot stays empty and the timeline unset.
  EXPECT_EQ(r.Slot, "");
  EXPECT_EQ(r.Timeline, std::nullopt);
  EXPECT_EQ(r.LagBytes, 0) << "a binlog segment reports its lag without a slot";
  EXPECT_EQ(r.WalStatus, "lost");

  backup::LogSegment wal = seg("pg", "0/3000060");
  wal.LagBytes = 77;
  // The same WAL segment gains lag only once given a slot, and a timeline only once it is above
  // zero.
  EXPECT_EQ(logSegmentArtifact(op, wal).LagBytes, std::nullopt) << "a WAL segment without slot has no lag";
  wal.Slot = "tavrin_dr_p_1";
  EXPECT_EQ(logSegmentArtifact(op, wal).LagBytes, 77);
  EXPECT_EQ(logSegmentArtifact(op, wal).Timeline, std::nullopt);
  wal.Timeline = 2;
  EXPECT_EQ(logSegmentArtifact(op, wal).Timeline, 2);
}

}  // namespace
}  // namespace tavrin::ops
