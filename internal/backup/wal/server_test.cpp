// The WAL shipper against a real primary, the real pg_receivewal in a
// detached container of the fake docker, and a real restic repository:
// receiver and slot, ships, a lost slot, drops and the physical base.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "internal/backup/continuous.h"
#include "internal/backup/shipper.h"
#include "internal/backup/wal/base.h"
#include "internal/backup/wal/ship.h"
#include "internal/backup/wal/shipper.h"
#include "internal/backup/wal/walserver_test.h"
#include "internal/base/files.h"
#include "internal/base/strings.h"

namespace tavrin::wal {
namespace {

using ::testing::AllOf;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;
using Strings = std::vector<std::string>;

// The fixture adds polling and call-inspection helpers to the shared WAL server fixture.
class Server : public testkit::WalServer {
 protected:
  // The slot becomes active once the receiver streams from it.
  void waitActive(const std::string& slot) {
    // The check runs every 50 ms for up to 30 s. On timeout the receiver's log goes with the
    // failure.
    auto active = PollUntil(Context::Background(), std::chrono::milliseconds(50), std::chrono::seconds(30), [&] {
      return sql("SELECT active FROM pg_replication_slots WHERE slot_name = '" + slot + "'") == "t";
    });
    ASSERT_TRUE(active.has_value() && *active) << receiverLog(slot);
  }

  // The docker sub-commands since the calls were last cleared.
  Strings subcommands() {
    Strings out;
    // An empty argument list is kept as "" so that positions still line up with the calls.
    for (const auto& c : fake().Calls()) out.push_back(c.args.empty() ? "" : c.args[0]);
    return out;
  }

  // A docker call of an operator's, through the client the tests use.
  Status dockerCall(const Strings& args) {
    // The call goes through the same fake docker the shipper uses, so it shows in fake().Calls().
    // TAVRIN_TRY returns a failure straight away.
    TAVRIN_TRY(backup::runDocker(Context::Background(), {}, args));
    return {};
  }
};

// The pairing "p-ens" gives the slot "tavrin_dr_pens": the prefix is added and the hyphen dropped,
// as "p-ship" gives "tavrin_dr_pship" below. The 64 becomes max_slot_wal_keep_size "64MB".
TEST_F(Server, EnsureKeepsOneReceiverStreamingFromTheSlot) {
  Shipper s = shipper("p-ens", 64);
  const std::string name = "proj-drship-db";
  auto at = s.ensure(Context::Background());
  ASSERT_TRUE(at.has_value()) << at.error().Text();
  EXPECT_EQ(at->Kind, "container");
  EXPECT_EQ(at->ID, dbID);

  EXPECT_EQ(sql("SELECT slot_type || ' ' || (restart_lsn IS NOT NULL) FROM pg_replication_slots WHERE slot_name = "
                "'tavrin_dr_pens'"),
            "physical true")
      << "a physical slot that reserves WAL from its creation";
  EXPECT_EQ(sql("SHOW max_slot_wal_keep_size"), "64MB");
  // The password reaches the receiver only through this pass file.
  EXPECT_EQ(fs::ReadFile(s.passFile()).value_or(""), pgpassLine(pg->Superuser(), pg->Password()));
  EXPECT_EQ(fs::Mode(s.passFile()).value_or(0), 0600u);
  EXPECT_EQ(fs::Mode(s.WalMount).value_or(0), 0700u);
  auto first = container(name);
  ASSERT_TRUE(first && first->running);
  EXPECT_EQ(first->network, "container:" + dbID);
  EXPECT_EQ(first->labels.at("tavrin.dr.role"), "shipper");
  EXPECT_EQ(first->labels.at("tavrin.dr.pairing"), "p-ens");
  EXPECT_EQ(first->labels.at("tavrin.dr.store"), "db");
  // The spec label on the container equals argument 13 of the receiver's arguments, minus the
  // label key. This is what lets the next ensure recognise an unchanged receiver.
  EXPECT_EQ("tavrin.dr.spec=" + first->labels.at("tavrin.dr.spec"), s.receiverArgs(*at).Args.at(13));
  waitActive("tavrin_dr_pens");
  for (const auto& c : fake().Calls()) {
    EXPECT_THAT(c.Line(), Not(HasSubstr(pg->Password()))) << "no password on a command line";
  }

  // Nothing changed: the receiver stays as it is.
  fake().ClearCalls();
  ASSERT_TRUE(s.ensure(Context::Background()).has_value());
  const Strings again = subcommands();
  // An unchanged receiver costs only an inspect and the slot script's run: no removal, no start.
  // The container keeps its id and process.
  EXPECT_THAT(again, AllOf(Not(Contains("rm")), Not(Contains("start")), Contains("inspect")));
  EXPECT_EQ(std::count(again.begin(), again.end(), "run"), 1) << "the slot script alone";
  auto same = container(name);
  ASSERT_TRUE(same);
  EXPECT_EQ(same->id, first->id);
  EXPECT_EQ(same->pid, first->pid);
  EXPECT_EQ(sql("SELECT count(*) FROM pg_replication_slots"), "1");

  // Another image: a new receiver.
  s.Store.Image = "postgres:15-bookworm";
  ASSERT_TRUE(s.ensure(Context::Background()).has_value());
  auto reimaged = container(name);
  ASSERT_TRUE(reimaged && reimaged->running);
  EXPECT_NE(reimaged->id, first->id);
  EXPECT_EQ(reimaged->image, "postgres:15-bookworm");
  EXPECT_EQ(fake().Containers().size(), 2u) << "the database and one receiver";

  // The database restarted after the receiver: a new receiver in its new
  // network namespace.
  ASSERT_TRUE(pg->Stop().has_value());
  ASSERT_TRUE(pg->Resume().has_value());
  ASSERT_TRUE(dockerCall({"restart", std::string(testkit::kDbContainer)}).has_value());
  ASSERT_TRUE(s.ensure(Context::Background()).has_value());
  auto renewed = container(name);
  ASSERT_TRUE(renewed && renewed->running);
  EXPECT_NE(renewed->id, reimaged->id);
  waitActive("tavrin_dr_pens");

  // A stopped receiver is started again, not replaced.
  ASSERT_TRUE(dockerCall({"stop", name}).has_value());
  ASSERT_FALSE(container(name)->running);
  fake().ClearCalls();
  ASSERT_TRUE(s.ensure(Context::Background()).has_value());
  EXPECT_THAT(subcommands(), AllOf(Contains("start"), Not(Contains("rm"))));
  auto started = container(name);
  ASSERT_TRUE(started && started->running);
  EXPECT_EQ(started->id, renewed->id);
  EXPECT_NE(started->pid, renewed->pid);
  waitActive("tavrin_dr_pens");
}

TEST_F(Server, ShipAfterWalSwitches) {
  Shipper s = shipper("p-ship");
  const backup::Plan p = plan("p-ship");
  // The first ship starts the receiver and creates the slot. The WAL written afterwards is what
  // the second ship sends.
  backup::ShipOutcome first = ShipLog(Context::Background(), {s}, p);
  ASSERT_TRUE(first.Err.has_value()) << first.Err.error().Text();
  for (int i = 0; i < 3; ++i) writeSegment(100);
  sql("INSERT INTO t SELECT generate_series(1, 10)", "app");
  waitReceived(s.slot());
  const Strings before = names(s.WalMount);
  // The slot's restart position is read before the ship, so the shipped position must be at or
  // past it.
  const std::string restart = sql("SELECT restart_lsn FROM pg_replication_slots WHERE slot_name = 'tavrin_dr_pship'");
  Strings complete;
  for (const std::string& n : before) {
    if (isCompleteSegment(n)) complete.push_back(n);
  }
  ASSERT_GE(complete.size(), 3u) << Join(before, " ");
  ASSERT_THAT(before, Contains(::testing::EndsWith(".partial")));

  backup::ShipOutcome shipped = ShipLog(Context::Background(), {s}, p);
  ASSERT_TRUE(shipped.Err.has_value()) << shipped.Err.error().Text();
  ASSERT_EQ(shipped.Segments.size(), 1u);
  const backup::LogSegment& seg = shipped.Segments[0];
  EXPECT_FALSE(seg.ObjectKey.empty());
  EXPECT_EQ(seg.Store, "db");
  EXPECT_EQ(seg.Slot, "tavrin_dr_pship");
  EXPECT_EQ(seg.Timeline, 1);
  EXPECT_EQ(seg.WalStatus, "reserved");
  EXPECT_FALSE(seg.LocalWalOverCap);
  // Three complete 16 MiB segments take at least 3 × 16777216 = 50331648 bytes, hence the bound of
  // 50331647.
  EXPECT_GT(seg.LocalWalBytes, 3 * (16 << 20) - 1) << "three complete segments at least";
  EXPECT_TRUE(lsnAtLeast(seg.Position, restart)) << seg.Position << " vs " << restart;
  EXPECT_GE(seg.LagBytes, 0);

  auto snaps = repo.repo.snapshotList(Context::Background(), {"--tag", "wal"});
  ASSERT_TRUE(snaps.has_value()) << snaps.error().Text();
  auto it = std::find_if(snaps->begin(), snaps->end(), [&](const auto& x) { return x.ShortID == seg.ObjectKey; });
  ASSERT_NE(it, snaps->end());
  // The tags carry the pairing, epoch, store and timeline, which the recovery check later filters
  // on.
  EXPECT_THAT(it->Tags, ElementsAre("wal", "pairing-p-ship", "epoch-1", "store-db", "timeline-1"));
  EXPECT_THAT(it->Paths, ElementsAre("/wal"));
  auto listed = repo.repo.Call(Context::Background(), {"ls", seg.ObjectKey});
  ASSERT_TRUE(listed.ok()) << listed.status.error().Text();
  for (const std::string& n : before) {
    EXPECT_THAT(listed.text, HasSubstr("/wal/" + n)) << "everything listed is in the snapshot";
  }

  // Left on disk: the newest complete segment and the one being written.
  Strings left;
  for (const std::string& n : names(s.WalMount)) {
    if (isCompleteSegment(n)) left.push_back(n);
  }
  // Of the complete segments, only the newest survives pruning.
  EXPECT_THAT(left, ElementsAre(complete.back()));
  EXPECT_THAT(names(s.WalMount), Contains(::testing::EndsWith(".partial")));
}

TEST_F(Server, AFailedBackupKeepsEverySegment) {
  Shipper s = shipper("p-fail");
  backup::Plan p = plan("p-fail");
  ASSERT_TRUE(s.ensure(Context::Background()).has_value());
  for (int i = 0; i < 2; ++i) writeSegment(10);
  waitReceived(s.slot());
  const Strings before = names(s.WalMount);
  ASSERT_TRUE(p.Restic.EnsureRepo(Context::Background()).has_value());
  // The repository exists, so only the wrong password makes this backup fail.
  p.Restic.Password = "not-the-repository-password";
  // The disk use of a path, as the ship measures it.
  const auto diskBytes = [](const std::string& path) -> std::int64_t {
    proc::Output du;
    EXPECT_TRUE(proc::Run(Context::Background(), proc::Spec{.argv = {"du", "-sk", path}}, &du).has_value());
    // du -k prints kilobytes followed by a tab and the path. stoll stops at the tab, and
    // multiplying by 1024 gives bytes.
    return std::stoll(du.out) * 1024;
  };

  auto seg = shipOne(Context::Background(), p, s);
  ASSERT_FALSE(seg.has_value());
  EXPECT_THAT(seg.error().Text(), StartsWith("restic [backup --host agent /wal --tag wal"));
  EXPECT_THAT(seg.error().Text(), HasSubstr("wrong password"));
  // Nothing was pruned. The running receiver may open the next segment at
  // any moment, before or after the ship measured the directory.
  const Strings after = names(s.WalMount);
  const std::int64_t now = diskBytes(s.WalMount);
  std::int64_t added = 0;
  for (const std::string& n : before) EXPECT_THAT(after, Contains(n));
  for (const std::string& n : after) {
    if (std::find(before.begin(), before.end(), n) == before.end()) added += diskBytes(fs::Join(s.WalMount, n));
  }
  // The reported size equals the directory now, or the directory minus segments that appeared
  // after the ship measured it.
  EXPECT_THAT(seg.error().Text(),
              ::testing::AnyOf(::testing::EndsWith("; localWalBytes=" + std::to_string(now)),
                               ::testing::EndsWith("; localWalBytes=" + std::to_string(now - added))));
}

TEST_F(Server, ALostSlotIsReported) {
  // With a 1 MB keep size and the receiver stopped, four segments and a checkpoint are enough for
  // the server to give up the slot's WAL.
  Shipper s = shipper("p-lost", 1);
  ASSERT_TRUE(s.ensure(Context::Background()).has_value());
  waitActive(s.slot());
  ASSERT_TRUE(dockerCall({"stop", s.containerName()}).has_value());
  for (int i = 0; i < 4; ++i) writeSegment(10);
  sql("CHECKPOINT");
  ASSERT_EQ(sql("SELECT wal_status FROM pg_replication_slots WHERE slot_name = 'tavrin_dr_plost'"), "lost");

  backup::ShipOutcome shipped = ShipLog(Context::Background(), {s}, plan("p-lost"));
  // A lost slot is still shipped and reported, with status "lost", rather than failing the ship.
  ASSERT_TRUE(shipped.Err.has_value()) << shipped.Err.error().Text();
  ASSERT_EQ(shipped.Segments.size(), 1u);
  // Its position is not checked: the server clears a lost slot's restart
  // position at a checkpoint, and the receiver that the ship starts again
  // may set one from its own at any moment.
  EXPECT_EQ(shipped.Segments[0].WalStatus, "lost");

  // Nor can a base start from it.
  auto base = SnapshotPhysical(Context::Background(), {s}, repo.NewDir("data"), plan("p-lost", {s.Store}));
  ASSERT_FALSE(base.has_value());
  EXPECT_EQ(base.error().Text(),
            "base of store \"db\": the shipped WAL cannot restore this base: replication slot tavrin_dr_plost has "
            "lost WAL");
  auto bases = repo.repo.snapshotList(Context::Background(), {"--tag", "base"});
  ASSERT_TRUE(bases.has_value());
  EXPECT_THAT(*bases, IsEmpty());
}

// Between giving up a slot's WAL and clearing its restart position at the
// next checkpoint, the server reports the slot lost with the position still
// set: the slot's status is that answer, everything else the real server's.
TEST_F(Server, ABaseIsRefusedWhileTheSlotReportsItsWalLostWithItsPositionStillSet) {
  Shipper s = shipper("p-gone");
  // This rule answers only the query for this slot, with "lost" as the status field. Every other
  // call reaches the real server.
  fake().On(fakedocker::Regex("FROM pg_replication_slots WHERE slot_name = 'tavrin_dr_pgone'",
                              fakedocker::Out("0/3000060|lost|f|0/5000000|33554432\n")));
  const backup::Plan p = plan("p-gone", {s.Store});
  ASSERT_TRUE(p.Restic.EnsureRepo(Context::Background()).has_value());
  auto base = SnapshotPhysical(Context::Background(), {s}, repo.NewDir("data"), p);
  ASSERT_FALSE(base.has_value());
  EXPECT_EQ(base.error().Text(),
            "base of store \"db\": the shipped WAL cannot restore this base: replication slot tavrin_dr_pgone has "
            "lost WAL");
  auto bases = repo.repo.snapshotList(Context::Background(), {"--tag", "base"});
  ASSERT_TRUE(bases.has_value());
  EXPECT_THAT(*bases, IsEmpty());
}

TEST_F(Server, Drop) {
  Shipper s = shipper("p-drop");
  ASSERT_TRUE(s.ensure(Context::Background()).has_value());
  waitActive(s.slot());
  writeSegment(10);
  waitReceived(s.slot());
  ASSERT_THAT(names(s.WalMount), Not(IsEmpty()));

  Status dropped = s.Drop(Context::Background());
  ASSERT_TRUE(dropped.has_value()) << dropped.error().Text();
  // Drop removes the slot, the receiver, its WAL directory and the pass file. It keeps the ship
  // directory.
  EXPECT_EQ(sql("SELECT count(*) FROM pg_replication_slots WHERE slot_name = 'tavrin_dr_pdrop'"), "0");
  EXPECT_FALSE(container(s.containerName()));
  EXPECT_FALSE(fs::Exists(s.WalMount));
  EXPECT_FALSE(fs::Exists(s.passFile()));
  EXPECT_TRUE(fs::IsDir(ShipDir(state, "p-drop", "db")));

  // Dropping again finds nothing left and still succeeds.
  Status again = s.Drop(Context::Background());
  EXPECT_TRUE(again.has_value()) << again.error().Text();

  // With the database stopped: the slot stays behind and says so, the
  // agent's own files go.
  ASSERT_TRUE(s.ensure(Context::Background()).has_value());
  waitActive(s.slot());
  ASSERT_TRUE(pg->Stop().has_value());
  ASSERT_TRUE(dockerCall({"stop", std::string(testkit::kDbContainer)}).has_value());
  // The slot cannot be dropped while its server is down, so Drop fails. It still removes the
  // container and the agent's files, and the slot is found again once the database resumes.
  Status stopped = s.Drop(Context::Background());
  ASSERT_FALSE(stopped.has_value());
  // A stopped container is no longer listed under its compose service.
  EXPECT_EQ(stopped.error().Text(),
            "drop replication slot tavrin_dr_pdrop: find the database container \"db\": docker inspect: exit status 1: "
            "Error: No such container: db");
  EXPECT_FALSE(container(s.containerName()));
  EXPECT_FALSE(fs::Exists(s.WalMount));
  EXPECT_FALSE(fs::Exists(s.passFile()));
  ASSERT_TRUE(pg->Resume().has_value());
  EXPECT_EQ(sql("SELECT count(*) FROM pg_replication_slots WHERE slot_name = 'tavrin_dr_pdrop'"), "1");
}

TEST_F(Server, PhysicalBase) {
  Shipper s = shipper("p-base");
  backup::StorePlan dumped;
  dumped.Spec.Name = "other";
  dumped.Spec.Engine = "postgres";
  dumped.Target = {.Host = pg->Host(),
                   .Port = pg->Port(),
                   .User = pg->Superuser(),
                   .Password = pg->Password(),
                   .Databases = {"app"}};
  dumped.Image = std::string(testkit::kImage);
  // "other" has no shipper, so it is dumped over the host network and gets no physical base.
  dumped.Net = std::string(toolbox::kNetHost);
  const std::string work = repo.NewDir("data");

  auto snap = SnapshotPhysical(Context::Background(), {s}, work, plan("p-base", {s.Store, dumped}));
  ASSERT_TRUE(snap.has_value()) << snap.error().Text();
  EXPECT_THAT(snap->Stores, ElementsAre("db", "other"));
  ASSERT_EQ(snap->Bases.size(), 1u);
  const backup::Base& b = snap->Bases[0];
  EXPECT_EQ(b.Store, "db");
  EXPECT_EQ(b.Slot, "tavrin_dr_pbase");
  EXPECT_EQ(b.Timeline, 1);
  // The WAL from the base's start on reaches the shipper.
  auto start = parseLSN(b.StartLSN);
  ASSERT_TRUE(start.has_value()) << b.StartLSN;
  // The segment name is the timeline, the high 32 bits of the LSN, then the low 32 bits shifted by
  // 24 for 16 MiB segments. A start of 0/3000060 gives 00000001 00000000 00000003.
  const std::string segment = fmt::format("{:08X}{:08X}{:08X}", 1, *start >> 32, (*start & 0xFFFFFFFF) >> 24);
  waitReceived(s.slot());
  // The segment may still be open, so either its complete or its partial name counts.
  EXPECT_THAT(names(s.WalMount), ::testing::AnyOf(Contains(segment), Contains(segment + ".partial")));

  EXPECT_FALSE(fs::Exists(work + "/db")) << "the streamed store's base is in the repository only";
  EXPECT_TRUE(fs::IsDir(work + "/other")) << "the dump stays";

  auto snaps = repo.repo.snapshotList(Context::Background(), {"--tag", "base"});
  ASSERT_TRUE(snaps.has_value());
  ASSERT_EQ(snaps->size(), 1u);
  EXPECT_EQ(snaps->front().ShortID, snap->ID);
  EXPECT_THAT(snaps->front().Tags, ElementsAre("base", "pairing-p-base", "epoch-1", "store-db", "timeline-1"));
  const std::string out = repo.NewDir("restored");
  // The restored tree shows the base layout that the recovery preparation reads.
  ASSERT_TRUE(repo.repo.restoreTo(Context::Background(), snap->ID, out, {}).has_value());
  EXPECT_EQ(
      fs::ReadFile(out + "/snap/db/tavrin-base.json").value_or(""),
      R"({"store":"db","slot":"tavrin_dr_pbase","startLsn":")" + b.StartLSN + R"(","timeline":1,"format":"tar"})");
  EXPECT_TRUE(fs::IsRegular(out + "/snap/db/base.tar"));
  EXPECT_THAT(names(out + "/snap/db"), ElementsAre("backup_manifest", "base.tar", "tavrin-base.json"));
  EXPECT_THAT(names(out + "/snap/other"), Not(IsEmpty()));
}

}  // namespace
}  // namespace tavrin::wal
