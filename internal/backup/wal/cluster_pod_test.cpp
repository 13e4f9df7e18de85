// The cluster step lists of PostgreSQL stream stores run by the stand-in pod
// runner on this machine against a real primary (cluster_pod_test.h): the
// shipper's set-up and removal, ships over a claim fed by the real
// pg_receivewal, bases, and recovery checks whose scratch servers start from
// what the steps leave in the pod's work volume. The standby steps run in a
// binary of their own (cluster_standby_pod_test.cpp), beside a second server.
#include "internal/backup/wal/cluster_pod_test.h"

#include <sys/stat.h>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "internal/backup/wal/base.h"
#include "internal/backup/wal/cluster_pitr.h"
#include "internal/base/time.h"

namespace tavrin::wal {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testkit::ClusterPod;
using testkit::emptyDirStep;
using testkit::Strings;

std::string md5sum(const std::string& path) {
  auto out = proc::Run(Context::Background(), proc::Spec{.argv = {"md5sum", path}});
  return out ? Fields(out->out).at(0) : "";
}

// ---- set-up and removal on the primary ----

TEST_F(ClusterPod, SetUpAddsOneReplicationRuleWithTheCatchAllMethodAndRemovalRestoresTheFile) {
  struct Case {
    std::string catchAll;
    std::string method;
  };
  for (const Case& c : {Case{"scram-sha-256", "scram-sha-256"}, Case{"trust", "md5"}}) {
    SCOPED_TRACE(c.catchAll);
    const std::string before = "local all all trust\nhost all all all " + c.catchAll + "\n";
    writeHba(before);
    const std::string md5Before = md5sum(hbaFile);

    auto ensure = shipper().EnsureSteps(true);
    ASSERT_TRUE(ensure);
    auto logs = run(*ensure);
    ASSERT_TRUE(logs) << logs.error().Text();
    const std::string after = fs::ReadFile(hbaFile).value_or("");
    EXPECT_EQ(after, before + "host replication postgres all " + c.method + "  # tavrin-dr pair0001\n");
    auto edit = shipper().HbaEdit(*logs, false);
    ASSERT_TRUE(edit) << logs->at("hba-db");
    EXPECT_EQ(*edit, (backup::HbaEdit{.Store = "db",
                                      .Action = "add",
                                      .MD5 = md5Before,
                                      .Size = static_cast<std::int64_t>(before.size()),
                                      .AfterMD5 = md5sum(hbaFile),
                                      .File = hbaFile,
                                      .Marker = "# tavrin-dr pair0001"}));
    EXPECT_GT(shipper().ParseSize(*logs), 0);
    EXPECT_EQ(sql("SELECT slot_type FROM pg_replication_slots WHERE slot_name = 'tavrin_dr_pair0001'"), "physical");
    EXPECT_EQ(sql("SHOW max_slot_wal_keep_size"), "128MB");

    // The added rule lets the shipper replicate with its password.
    auto replication =
        proc::Run(Context::Background(),
                  proc::Spec{.argv = {"psql", "-X", "-d",
                                      fmt::format("host={} port={} user={} dbname=postgres replication=true",
                                                  pg_->Host(), pg_->Port(), pg_->Superuser()),
                                      "-c", "IDENTIFY_SYSTEM"},
                             .env = proc::EnvironWith({"PGPASSWORD=" + pg_->Password()}),
                             .combined = true});
    EXPECT_TRUE(replication) << replication.error().Text();

    // Again: nothing added.
    auto again = run(*ensure);
    ASSERT_TRUE(again) << again.error().Text();
    EXPECT_EQ(fs::ReadFile(hbaFile).value_or(""), after);
    EXPECT_FALSE(shipper().HbaEdit(*again, false));

    auto drop = shipper().DropSteps();
    ASSERT_TRUE(drop);
    auto dropped = run(*drop);
    ASSERT_TRUE(dropped) << dropped.error().Text();
    EXPECT_EQ(fs::ReadFile(hbaFile).value_or(""), before);
    auto removal = shipper().HbaEdit(*dropped, true);
    ASSERT_TRUE(removal);
    EXPECT_EQ(removal->Action, "remove");
    EXPECT_EQ(removal->MD5, edit->AfterMD5);
    EXPECT_EQ(removal->AfterMD5, md5Before);
    EXPECT_EQ(sql("SELECT count(*) FROM pg_replication_slots WHERE slot_name = 'tavrin_dr_pair0001'"), "0");
  }
}

TEST_F(ClusterPod, SetUpWithoutACatchAllRuleFailsAndLeavesTheFileAlone) {
  const std::string before = "local all all trust\nhost all all 127.0.0.1/32 scram-sha-256\n";
  writeHba(before);
  auto ensure = shipper().EnsureSteps(false);
  ASSERT_TRUE(ensure);
  auto logs = run(*ensure);
  ASSERT_FALSE(logs);
  EXPECT_THAT(logs.error().Text(), HasSubstr("dr step \"hba-db\" failed"));
  EXPECT_THAT(logs.error().Text(),
              HasSubstr("tavrin-dr: " + hbaFile + " has no catch-all host rule to copy the auth method from"));
  EXPECT_EQ(fs::ReadFile(hbaFile).value_or(""), before);
}

// ---- ships ----

TEST_F(ClusterPod, ShipBacksTheClaimUpAndPrunesAllButTheLastCompleteSegmentAndThePartialOne) {
  setUpShipper();
  writeWal(1);
  receive();
  const Strings received = claimNames();
  ASSERT_GE(std::count_if(received.begin(), received.end(), [](const std::string& n) { return isCompleteSegment(n); }),
            2)
      << Join(received, " ");

  auto seg = ship();
  ASSERT_TRUE(seg) << seg.error().Text();
  EXPECT_FALSE(seg->ObjectKey.empty());
  EXPECT_EQ(seg->Store, "db");
  EXPECT_EQ(seg->Slot, "tavrin_dr_pair0001");
  EXPECT_EQ(seg->Timeline, 1);
  EXPECT_TRUE(lsnAtLeast(seg->Position, "0/1")) << seg->Position;
  EXPECT_GT(seg->LocalWalBytes, 0);
  EXPECT_FALSE(seg->LocalWalOverCap);

  Strings complete, partial;
  for (const std::string& n : received) {
    if (isCompleteSegment(n)) complete.push_back(n);
    if (isPartialSegment(n)) partial.push_back(n);
  }
  ASSERT_EQ(partial.size(), 1u);
  EXPECT_THAT(claimNames(), ElementsAre(complete.back(), partial.front()));

  auto snap = hostRepo().snapshotInfo(Context::Background(), seg->ObjectKey);
  ASSERT_TRUE(snap) << snap.error().Text();
  EXPECT_EQ(snap->Tags, (Strings{"wal", "pairing-Pair-0001", "epoch-2", "store-db", "timeline-1"}));
  EXPECT_EQ(snap->Paths, (Strings{"/wal"}));
}

TEST_F(ClusterPod, AFailedShipReportsWhatTheClaimHolds) {
  setUpShipper();
  writeWal(1);
  receive();
  plan.Restic.Password = "";  // restic refuses an empty password
  auto seg = ship();
  ASSERT_FALSE(seg);
  EXPECT_THAT(seg.error().Text(), HasSubstr("; localWalBytes="));
  EXPECT_THAT(seg.error().Text(), HasSubstr("dr step \"repo\" failed"));
}

TEST_F(ClusterPod, ABackupThatCouldNotReadEverySegmentLeavesTheClaimUnpruned) {
  setUpShipper();
  writeWal(1);
  receive();
  const Strings received = claimNames();
  ASSERT_GE(std::count_if(received.begin(), received.end(), [](const std::string& n) { return isCompleteSegment(n); }),
            2)
      << Join(received, " ");
  // restic saves a snapshot without the files it cannot open and ends with
  // status 3. Here the backup runs as root without the power to pass over
  // file modes, as a pod of another account would, and the oldest segment
  // is open to nobody.
  ASSERT_EQ(::chmod(fs::Join(pod.ClaimDir("walclaim"), received.front()).c_str(), 0), 0);
  auto steps = shipper().ShipSteps(plan);
  ASSERT_TRUE(steps);
  for (backup::Step& s : *steps) {
    if (s.Name != "backup") continue;
    auto restic = std::find(s.Argv.begin(), s.Argv.end(), "restic");
    ASSERT_NE(restic, s.Argv.end());
    s.Argv.insert(restic, {"setpriv", "--inh-caps=-all", "--bounding-set=-dac_override,-dac_read_search"});
  }
  auto run = pod.Run(Context::Background(), *steps);
  const auto* failure = run ? nullptr : As<backup::StepFailure>(run.error());
  const backup::StepLogs logs = run ? *run : failure ? failure->Logs : backup::StepLogs{};
  ASSERT_TRUE(logs.contains("backup")) << (run ? "" : run.error().Text());
  EXPECT_THAT(logs.at("backup"), HasSubstr("at least one source file could not be read"));
  EXPECT_EQ(claimNames(), received) << "a ship whose snapshot may lack segments prunes none";
}

// ---- base and recovery check ----

TEST_F(ClusterPod, BaseResultMatchesTheBackupLabelAndARecoveryCheckStopsBetweenShips) {
  setUpShipper();
  writeWal(1);
  receive();
  auto first = ship();
  ASSERT_TRUE(first) << first.error().Text();

  auto b = base();
  ASSERT_TRUE(b) << b.error().Text();
  ASSERT_EQ(b->Bases.size(), 1u);
  const std::string out = fs::Join(pod.dir(), "restored");
  ASSERT_TRUE(hostRepo().restoreTo(Context::Background(), b->ID, out, {"/snap/db"}));
  auto label =
      proc::Run(Context::Background(), proc::Spec{.argv = {"tar", "-xOf", out + "/snap/db/base.tar", "backup_label"}});
  ASSERT_TRUE(label) << label.error().Text();
  auto want = parseBackupLabel(label->out);
  ASSERT_TRUE(want);
  EXPECT_EQ(b->Bases[0],
            (backup::Base{
                .Store = "db", .Slot = "tavrin_dr_pair0001", .StartLSN = want->StartLSN, .Timeline = want->Timeline}));
  EXPECT_EQ(fs::ReadFile(out + "/snap/db/tavrin-base.json").value_or(""),
            fmt::format(R"({{"store":"db","slot":"tavrin_dr_pair0001","startLsn":"{}","timeline":1,"format":"tar"}})",
                        want->StartLSN));
  auto snap = hostRepo().snapshotInfo(Context::Background(), b->ID);
  ASSERT_TRUE(snap);
  EXPECT_EQ(snap->Tags, (Strings{"base", "pairing-Pair-0001", "epoch-2", "store-db", "timeline-1"}));

  // Row 2 before the target, row 3 after it, each in a ship of its own.
  writeWal(2);
  receive();
  ASSERT_TRUE(ship());
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  const std::string target = FormatRFC3339(SystemNow());
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  writeWal(3);
  receive();
  ASSERT_TRUE(ship());

  auto cat = catalog();
  ASSERT_TRUE(cat) << cat.error().Text();
  ClusterPITR check{.PairingID = pairing,
                    .Store = shipper().Store,
                    .Restic = plan.Restic,
                    .BaseID = b->ID,
                    .TargetTime = target,
                    .Assertions = {{.Kind = "rows before the target only",
                                    .Engine = "postgres",
                                    .Database = "app",
                                    .Query = "SELECT 1 / (SELECT count(*) FROM t WHERE n = 2)::int / "
                                             "(1 - (SELECT count(*) FROM t WHERE n = 3))::int"}}};
  auto built = check.Steps(*cat);
  ASSERT_TRUE(built) << built.error().Text();
  ASSERT_EQ(built->Reason, "");
  // The ship before the base, the one between, the first one after the
  // target.
  EXPECT_EQ(built->Steps.size(), 5u) << "restore, three ships, pitr";
  std::vector<backup::Step> steps = {emptyDirStep()};
  steps.insert(steps.end(), built->Steps.begin(), built->Steps.end());
  // An image like Debian's own, without gosu or su-exec: the scratch server
  // runs as postgres through util-linux's setpriv, and refuses to start as
  // root, so a verdict shows the switch worked.
  const std::string imagePath = binDir + ":/usr/bin:/bin";
  for (const std::string& dir : Split(imagePath, ":")) {
    ASSERT_FALSE(fs::Exists(fs::Join(dir, "gosu")) || fs::Exists(fs::Join(dir, "su-exec"))) << dir;
  }
  ASSERT_TRUE(fs::Exists("/usr/bin/setpriv"));
  steps.back().Env["PATH"] = imagePath;
  const auto startedAt = std::chrono::steady_clock::now();
  auto logs = run(steps);
  const backup::PITRResult r =
      check.Result(logs ? *logs : backup::StepLogs{}, logs ? Status{} : Status(Fail(logs.error())),
                   std::chrono::steady_clock::now() - startedAt);
  EXPECT_TRUE(r.OK) << r.Reason << "\n" << (logs ? logs->at("pitr-db") : logs.error().Text());
  EXPECT_FALSE(r.RecoveredTo.empty());
  EXPECT_GE(r.ReplaySeconds, 0);
  EXPECT_GE(r.RestoreSeconds, 0);

  // A target before the base: its reason, and nothing to run.
  check.TargetTime = FormatRFC3339(snap->Time - std::chrono::seconds(1));
  auto early = check.Steps(*cat);
  ASSERT_TRUE(early);
  EXPECT_TRUE(early->Steps.empty());
  EXPECT_THAT(early->Reason, HasSubstr("is before base " + b->ID));
}

}  // namespace
}  // namespace tavrin::wal
