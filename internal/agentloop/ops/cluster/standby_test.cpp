// The warm standbys of a cluster on the double of the cluster DR port: the
// list and the catalog pod, the seed's calls in order with the hold and the
// seeding marker it leaves on every way out, the re-initialisation of
// unfinished seeds, the end of recovery and the refusal of an unfinished
// seed. The step lists themselves are the step builders' (their tests run
// them against real PostgreSQL servers and real scripts).
#include "internal/agentloop/ops/cluster/standby.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "internal/agentloop/ops/cluster/continuous.h"
#include "internal/agentloop/ops/cluster/port_double_test.h"
#include "internal/agentloop/ops/cluster/routes.h"
#include "internal/base/strings.h"

namespace tavrin::ops::cluster::standby_test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Strings = std::vector<std::string>;

// The work volume sizes below are multiples of this, so 10 * kGiB is exactly ten binary gigabytes.
constexpr std::int64_t kGiB = std::int64_t{1} << 30;
const std::string kPairing = "Pair-0001";
const std::string kBase = "aaaa1111";
const std::string kRepo = "rest:http://restic.dr.svc:8000/inst";

// Builds a store of the given engine whose target host is the name plus ".inst.svc", so "pg1"
// becomes "pg1.inst.svc", the host the layout lookups and standbyOf expect.
backup::StorePlan storePlan(std::string name, std::string engine) {
  backup::StorePlan sp;
  sp.Spec.Name = name;
  sp.Spec.Engine = std::move(engine);
  sp.Target = {.Host = name + ".inst.svc", .Port = 0, .User = "app", .Password = "s3cret"};
  // Only the engine string "postgres" gets the PostgreSQL image; any other engine, such as
  // "mysql", gets the MariaDB one.
  sp.Image = sp.Spec.Engine == "postgres" ? "postgres:16" : "mariadb:10.11";
  return sp;
}

// The pairing and epoch tags here carry the same pairing and epoch 3 as hydrateOp and standbyOf.
backup::Plan standbyPlan(const std::vector<backup::StorePlan>& stores) {
  backup::Plan p;
  p.Stores = stores;
  p.Restic = {.Password = "rpw", .RepoURL = kRepo};
  p.Tags = {"pairing-" + kPairing, "epoch-3"};
  return p;
}

// Three PostgreSQL stream stores around a MariaDB one.
backup::Plan threePlan() {
  return standbyPlan({storePlan("pg1", "postgres"), storePlan("maria", "mysql"), storePlan("pg2", "postgres"),
                      storePlan("pg3", "postgres")});
}

// The HYDRATE operation every seed and catalog call runs under; its snapshot is kBase, the one
// base catalogOf lists, and its op id is what the tests expect on each pod run.
transport::PendingMaintenance hydrateOp() {
  transport::PendingMaintenance op;
  op.OpId = "op-hyd-1";
  op.InstallationID = "0a1b2c3d-inst";
  op.Type = "HYDRATE";
  transport::DrParams p;
  p.PairingID = kPairing;
  p.Epoch = 3;
  p.SnapshotID = kBase;
  op.Params.Dr = std::move(p);
  return op;
}

revision::Revision rev() {
  revision::Revision r;
  r.InstallationID = "0a1b2c3d-inst";
  return r;
}

// A standby of a PostgreSQL store with the same pairing and epoch as hydrateOp, the repository of
// standbyPlan, and the layout the double's onLayout gives for the same host.
wal::ClusterStandby standbyOf(const std::string& store) {
  return wal::ClusterStandby{.PairingID = kPairing,
                             .Epoch = 3,
                             .Store = storePlan(store, "postgres"),
                             .Restic = standbyPlan({}).Restic,
                             .Layout = standbyLayoutOf(store + ".inst.svc")};
}

backup::resticSnapshot snap(const std::string& id, const std::string& time, Strings tags) {
  // The full ID is the short ID followed by eight zeros, so "cccc1111" gives "cccc111100000000".
  // value() throws on a time that does not parse.
  return {.ID = id + "00000000", .ShortID = id, .Time = ParseRFC3339(time).value(), .Tags = std::move(tags)};
}

// A base of pg1 of `bytes` (none: no summary) and WAL ships of pg1: `before`
// ships taken before the base, then three after it.
wal::Catalog catalogOf(std::optional<std::int64_t> bytes, int before = 0) {
  // The one base carries the pairing, the epoch and the store tags of all three PostgreSQL stores.
  wal::Catalog c;
  c.Bases = {snap(kBase, "2024-05-01T09:58:00Z",
                  {"base", "pairing-" + kPairing, "epoch-3", "store-pg1", "store-pg2", "store-pg3", "timeline-1"})};
  if (bytes) c.Bases[0].Summary = backup::resticSummary{.TotalBytesProcessed = *bytes};
  for (int i = 0; i < before; ++i) {
    // Ship i is timed at 09:5i, so with before = 1 the single ship is at 09:50, ahead of the 09:58
    // base.
    c.Ships["pg1"].push_back(snap(fmt::format("bbbb000{}", i), fmt::format("2024-05-01T09:5{}:00Z", i), {"epoch-3"}));
  }
  for (const char* id : {"cccc1111", "cccc2222", "cccc3333"}) {
    // id[7] is the id's last character, so the three ships fall at 10:01, 10:02 and 10:03, all
    // after the base.
    c.Ships["pg1"].push_back(snap(id, fmt::format("2024-05-01T10:0{}:00Z", id[7]), {"epoch-3"}));
  }
  return c;
}

// A step that failed as the engine reports it.
Error stepFailed(const std::string& step) {
  // The error carries a StepFailure record naming the step, and the seed code reads that record,
  // not the text, to decide what happens to the hold.
  return Error::WithRecord(fmt::format("step {} failed: …boom", step),
                           backup::StepFailure{.Step = step, .Logs = {{step, "boom"}}});
}
// A pod that was never made.
Error notCreated(const std::string& text) { return Error::WithRecord(text, k8s::DrPodNotCreated{}); }

// A double that finds every layout and keeps the holds as the engine would.
struct standbyDouble : portDouble {
  // onLayout gives every host its layout, so a test only replaces it to make a store fail.
  standbyDouble() {
    stepsLogs = true;
    onLayout = [](const std::string& host) { return Result<backup::PGLayout>(standbyLayoutOf(host)); };
    keepHolds();
  }
  // Keeps only the pod runs out of the recorded calls; each run is one call of the form "run
  // step,step,...".
  std::vector<std::string> runNames() const {
    std::vector<std::string> out;
    for (const std::string& c : calls) {
      if (c.starts_with("run ")) out.push_back(c);
    }
    return out;
  }
};

// ---- the list of standbys ----

TEST(ClusterStandbys, OnePerPostgresStreamStoreWhoseLayoutIsFoundAndSound) {
  standbyDouble d;
  // pg1 is found and sound, pg2 fails the lookup and pg3 is found with a layout that must be
  // refused, so exactly one standby comes out.
  d.onLayout = [](const std::string& host) -> Result<backup::PGLayout> {
    if (host == "pg2.inst.svc") return Fail("no Deployment or StatefulSet named \"pg2\" runs the standby's database");
    backup::PGLayout l = standbyLayoutOf(host);
    // The doubled slash is enough for the PGDATA path to be refused as unsupported.
    if (host == "pg3.inst.svc") l.PGData = "/var/lib/postgresql//data";
    return l;
  };
  const backup::Plan plan = threePlan();
  standbyList got = clusterStandbys(Context::Background(), d, rev(), hydrateOp(), plan);

  // The MariaDB store never gets a standby and the two refused PostgreSQL stores are left out,
  // which leaves pg1 alone.
  ASSERT_EQ(got.standbys.size(), 1u);
  const wal::ClusterStandby& s = got.standbys[0];
  EXPECT_EQ(s.PairingID, kPairing);
  EXPECT_EQ(s.Epoch, 3);
  EXPECT_EQ(s.Store.Spec.Name, "pg1");
  EXPECT_EQ(s.Store.Target.Host, "pg1.inst.svc");
  EXPECT_EQ(s.Restic.RepoURL, kRepo);
  EXPECT_EQ(s.Layout, standbyLayoutOf("pg1.inst.svc"));
  // err is a Status that is true only on success; here it is false yet the list still holds pg1,
  // so a failing store does not hide the others.
  ASSERT_FALSE(got.err);
  // Each failing store is reported on its own line, prefixed with its name, in plan order.
  EXPECT_EQ(got.err.error().Text(),
            "store \"pg2\": no Deployment or StatefulSet named \"pg2\" runs the standby's database\n"
            "store \"pg3\": unsupported PGDATA \"/var/lib/postgresql//data\"");
  // A layout is asked for each PostgreSQL store in plan order, and never for the MariaDB one.
  EXPECT_THAT(d.calls,
              ElementsAre("StandbyLayout pg1.inst.svc", "StandbyLayout pg2.inst.svc", "StandbyLayout pg3.inst.svc"));
  // standbyNames goes by the plan alone, so pg2 and pg3 are named even though their layouts
  // failed.
  EXPECT_THAT(standbyNames(plan), ElementsAre("pg1", "pg2", "pg3"));
}

// With no PostgreSQL store the result is empty and successful, and no layout is asked for.
TEST(ClusterStandbys, APlanWithoutPostgresStreamStoresHasNone) {
  standbyDouble d;
  const backup::Plan plan = standbyPlan({storePlan("maria", "mysql")});
  standbyList got = clusterStandbys(Context::Background(), d, rev(), hydrateOp(), plan);
  EXPECT_THAT(got.standbys, IsEmpty());
  EXPECT_TRUE(got.err);
  EXPECT_THAT(d.calls, IsEmpty());
  EXPECT_THAT(standbyNames(plan), IsEmpty());
}

// ---- the catalog pod ----

std::string basesLog() {
  // A restic-style bases listing: a non-JSON line first, then a JSON array with one base whose
  // summary reports 4096 bytes.
  return "repository opened\n"
         R"([{"time":"2024-05-01T09:58:00Z","paths":["/snap"],"tags":["base","pairing-Pair-0001","store-pg1"],)"
         R"("id":"aaaa111100000000","short_id":"aaaa1111","summary":{"total_bytes_processed":4096}}])"
         "\n";
}
// The braces are doubled because fmt::format would otherwise read them as fields; {0} is the
// ship's short ID, and its full ID is that short ID plus "00".
std::string shipsLog(const std::string& id) {
  return fmt::format(
             R"([{{"time":"2024-05-01T10:00:00Z","paths":["/wal"],"tags":["wal"],"id":"{0}00","short_id":"{0}"}}])",
             id) +
         "\n";
}

TEST(ClusterCatalog, OnePodProbesTheStandbysAndListsEveryStreamStore) {
  standbyDouble d;
  // The answer gives the logs per step name; pg1's probe reports a standby of this pairing and
  // epoch on base aaaa1111, and pg2's listing is the JSON null.
  d.answer = [](const podRun&) -> Result<backup::StepLogs> {
    return backup::StepLogs{{"probe-pg1",
                             "standby\n{\"pairingId\":\"Pair-0001\",\"epoch\":3,\"store\":\"pg1\","
                             "\"base\":\"aaaa1111\"}\n#walend 0000000000000004\n"},
                            {"bases", basesLog()},
                            {"ships-pg1", shipsLog("cccc1111")},
                            {"ships-pg2", "null\n"},
                            {"ships-pg3", shipsLog("dddd1111")}};
  };
  // pg2 has no standby: no probe, but its ships are listed.
  const std::vector<wal::ClusterStandby> standbys = {standbyOf("pg1"), standbyOf("pg3")};
  // The probe flag is true, so the single pod probes each given standby before it lists the bases
  // and the ships of every PostgreSQL store in the plan.
  standbyCatalog got = clusterCatalog(Context::Background(), d, rev(), standbys, true, hydrateOp(), threePlan());
  ASSERT_TRUE(got.err) << got.err.error().Text();
  ASSERT_EQ(d.runs.size(), 1u);
  // Probes come first in standby order, then the bases, then one ships step per PostgreSQL store
  // in plan order, pg2 included although it has no standby.
  EXPECT_THAT(d.runs[0].names(), ElementsAre("probe-pg1", "probe-pg3", "bases", "ships-pg1", "ships-pg2", "ships-pg3"));
  EXPECT_EQ(d.runs[0].opId, "op-hyd-1");
  // A catalog pod gets no sized work volume, unlike the seed pod.
  EXPECT_EQ(d.runs[0].opts.WorkBytes, 0);
  // The labels are those of an op pod with an empty store name, so the pod carries no store label
  // (the next check).
  EXPECT_EQ(d.runs[0].opts.Labels, opPodOptions(rev(), *hydrateOp().Params.Dr, "", 0).Labels);
  EXPECT_FALSE(d.runs[0].opts.Labels.contains(k8s::kDrStoreLabel));
  ASSERT_EQ(got.catalog.Bases.size(), 1u);
  EXPECT_EQ(got.catalog.Bases[0].ShortID, kBase);
  EXPECT_EQ(got.catalog.Ships.at("pg1").at(0).ShortID, "cccc1111");
  // A listing of null reads as an empty list for that store, not as an error.
  EXPECT_THAT(got.catalog.Ships.at("pg2"), IsEmpty());
  EXPECT_EQ(got.catalog.Ships.at("pg3").at(0).ShortID, "dddd1111");
  // pg1's probe log says standby; pg3 has no probe log in the answer, so its probe reads as not a
  // standby.
  EXPECT_TRUE(standbys[0].ParseProbe(got.logs).Standby);
  EXPECT_FALSE(standbys[1].ParseProbe(got.logs).Standby);

  // Without the probe flag, and without any standby or stream store.
  d.runs.clear();
  // From here the double answers every pod without any listing in its logs.
  d.answer = portDouble::quiet;
  // Without the probe flag the pod holds no probe steps at all.
  standbyCatalog plain = clusterCatalog(Context::Background(), d, rev(), standbys, false, hydrateOp(), threePlan());
  EXPECT_FALSE(plain.err);  // the quiet logs hold no listing
  // With no standby and only a MariaDB store, the pod still lists the bases but has no ships step.
  standbyCatalog none =
      clusterCatalog(Context::Background(), d, rev(), {}, true, hydrateOp(), standbyPlan({storePlan("m", "mysql")}));
  EXPECT_FALSE(none.err);
  ASSERT_EQ(d.runs.size(), 2u);
  EXPECT_THAT(d.runs[0].names(), ElementsAre("bases", "ships-pg1", "ships-pg2", "ships-pg3"));
  EXPECT_THAT(d.runs[1].names(), ElementsAre("bases"));
}

TEST(ClusterCatalog, Failures) {
  const std::vector<wal::ClusterStandby> standbys = {standbyOf("pg1")};
  {
    // No artifact store: the builder's error as it is, and no pod.
    standbyDouble d;
    backup::Plan plan = threePlan();
    // The cleared repository URL makes the step builder fail before any pod is asked for.
    plan.Restic.RepoURL.clear();
    standbyCatalog got = clusterCatalog(Context::Background(), d, rev(), standbys, true, hydrateOp(), plan);
    ASSERT_FALSE(got.err);
    // The builder's error comes back as it is, with its identity and text unwrapped.
    EXPECT_TRUE(Is(got.err.error(), backup::ErrNoArtifactStore));
    EXPECT_EQ(got.err.error().Text(), backup::ErrNoArtifactStore.Text());
    EXPECT_THAT(got.logs, IsEmpty());
    EXPECT_THAT(d.calls, IsEmpty());
  }
  {
    // A ships step fails: the logs before it come back, the probe with them.
    standbyDouble d;
    d.answer = [](const podRun& run) {
      // failStep gives the run a StepFailure at ships-pg2; the record is then copied with a probe
      // log added, so the failure carries logs from steps before the failing one.
      Result<backup::StepLogs> failed = failStep(run, "ships-pg2", "Fatal: unable to open repository");
      backup::StepFailure f = *As<backup::StepFailure>(failed.error());
      f.Logs["probe-pg1"] = "standby\n\n";
      return Result<backup::StepLogs>(Fail(Error::WithRecord(failed.error().Text(), f)));
    };
    standbyCatalog got = clusterCatalog(Context::Background(), d, rev(), standbys, true, hydrateOp(), threePlan());
    ASSERT_FALSE(got.err);
    // The step's failure text gets the prefix for the whole pod.
    EXPECT_EQ(got.err.error().Text(),
              "read the standby and the artifact store: step ships-pg2 failed: …Fatal: unable to open repository");
    // No catalog is parsed from a failed pod, yet its logs are still handed back, so the probe can
    // be read.
    EXPECT_THAT(got.catalog.Bases, IsEmpty());
    EXPECT_TRUE(got.logs.contains("bases"));
    EXPECT_TRUE(standbys[0].ParseProbe(got.logs).Standby);
  }
  {
    // The pod ran, but a listing does not read.
    standbyDouble d;
    // Every step ran but pg2's listing holds no JSON.
    d.answer = [](const podRun&) {
      return Result<backup::StepLogs>(backup::StepLogs{
          {"bases", basesLog()}, {"ships-pg1", "[]"}, {"ships-pg2", "Fatal: wrong password"}, {"ships-pg3", "[]"}});
    };
    // With the probe flag off this pod has no probe step, matching the answer's logs.
    standbyCatalog got = clusterCatalog(Context::Background(), d, rev(), standbys, false, hydrateOp(), threePlan());
    ASSERT_FALSE(got.err);
    // A listing that does not parse names its store and keeps the raw output in the message.
    EXPECT_EQ(got.err.error().Text(),
              "list the WAL ships of store \"pg2\": no JSON in restic output: Fatal: wrong password");
    // The raw logs come back even though parsing failed.
    EXPECT_EQ(got.logs.at("ships-pg2"), "Fatal: wrong password");
  }
}

// ---- the seed ----

Strings seedRun(int ships) {
  // Builds the single pod-run call the seed makes: restore, seed, one wal step per ship numbered
  // from 0, then finish, all for pg1.
  std::string names = "run restore-pg1,seed-pg1";
  for (int i = 0; i < ships; ++i) names += fmt::format(",wal-{}-pg1", i);
  return {names + ",finish-pg1"};
}

Strings concat(std::vector<Strings> parts) {
  Strings out;
  for (const Strings& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A successful seed with no earlier marker: read the marker, hold the database, wait for its
// claim, mark, run the pod, then release and clear.
TEST(SeedClusterStandby, HoldsMarksSeedsReleasesAndClearsInOrder) {
  standbyDouble d;
  auto n = seedClusterStandby(Context::Background(), d, rev(), catalogOf(10 * kGiB), hydrateOp(), standbyOf("pg1"));
  ASSERT_TRUE(n) << n.error().Text();
  // The result is the number of WAL ships pulled, here the three after the base.
  EXPECT_EQ(*n, 3);
  EXPECT_EQ(
      d.calls,
      concat({{"UnfinishedSeed pg1", "HoldWorkload pg1", "WaitClaimReleased data-pg1-0", "MarkSeeding pg1 aaaa1111"},
              seedRun(3),
              {"ReleaseWorkload pg1", "ClearSeeding pg1"}}));
  ASSERT_EQ(d.runs.size(), 1u);
  EXPECT_EQ(d.runs[0].opId, "op-hyd-1");
  // The seed pod's labels are those of an op pod for store pg1 with no extra work size.
  EXPECT_EQ(d.runs[0].opts.Labels, opPodOptions(rev(), *hydrateOp().Params.Dr, "pg1", 0).Labels);
  // 10 GiB of base gives 10 GiB plus a fifth (2 GiB) plus 1 GiB of headroom, 13 GiB in all.
  EXPECT_EQ(d.runs[0].opts.WorkBytes, 10 * kGiB + 2 * kGiB + kGiB);
  EXPECT_THAT(d.holds.held, IsEmpty());
  EXPECT_THAT(d.holds.seeding, IsEmpty());

  // On top of an unfinished seed, the pods it left on the claim go first.
  standbyDouble again;
  // A database already held with a marker from base old00001 stands for a seed the agent left
  // unfinished.
  again.holds = {.held = {"pg1"}, .seeding = {{"pg1", "old00001"}}};
  auto m = seedClusterStandby(Context::Background(), again, rev(), catalogOf(10 * kGiB), hydrateOp(), standbyOf("pg1"));
  ASSERT_TRUE(m) << m.error().Text();
  // StopClaimPods comes only when a marker was already there, and before the wait for the claim;
  // the new marker then replaces old00001 with aaaa1111.
  EXPECT_EQ(again.calls, concat({{"UnfinishedSeed pg1", "HoldWorkload pg1", "StopClaimPods data-pg1-0",
                                  "WaitClaimReleased data-pg1-0", "MarkSeeding pg1 aaaa1111"},
                                 seedRun(3),
                                 {"ReleaseWorkload pg1", "ClearSeeding pg1"}}));
  EXPECT_THAT(again.holds.held, IsEmpty());
  EXPECT_THAT(again.holds.seeding, IsEmpty());
}

// The work volume grows with the base from 1 GiB up; below, the pod keeps
// its default. The WAL ships pulled are the steps beyond restore, seed and
// finish.
TEST(SeedClusterStandby, WorkVolumeAndShipsPulled) {
  // name is the trace label, work the expected pod work bytes (0 means the pod's default) and
  // ships the expected count of wal steps and of the return value.
  struct Case {
    std::string name;
    wal::Catalog catalog;
    std::int64_t work;
    int ships;
  };
  // One byte under 1 GiB, with its ships removed, gives a seed pod of restore, seed and finish
  // only.
  wal::Catalog noShips = catalogOf(kGiB - 1);
  noShips.Ships.clear();
  // Worked sizes: 1 GiB gives 1 + 1/5 + 1 GiB, and 5 GiB gives 5 + 1 + 1 GiB. A base with no
  // summary keeps the default, and its ship timed before the base is still pulled, making four.
  const std::vector<Case> cases = {
      {"one byte short of 1 GiB, no ships", noShips, 0, 0},
      {"1 GiB", catalogOf(kGiB), kGiB + kGiB / 5 + kGiB, 3},
      {"5 GiB", catalogOf(5 * kGiB), 5 * kGiB + kGiB + kGiB, 3},
      {"no summary, one ship before the base", catalogOf(std::nullopt, 1), 0, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    standbyDouble d;
    auto n = seedClusterStandby(Context::Background(), d, rev(), c.catalog, hydrateOp(), standbyOf("pg1"));
    ASSERT_TRUE(n) << n.error().Text();
    EXPECT_EQ(*n, c.ships);
    ASSERT_EQ(d.runs.size(), 1u);
    EXPECT_EQ(d.runs[0].opts.WorkBytes, c.work);
    // The wal steps in the run match the returned count.
    EXPECT_EQ(d.runNames(), seedRun(c.ships));
  }
}

// How the seed pod failed decides what stays: before PGDATA was touched (the
// pod never made, or its restore step failed) and without an earlier
// unfinished seed, the hold and the marker go; otherwise both stay. The
// decision reads the error's record, never its text.
TEST(SeedClusterStandby, APodFailureLeavesTheHoldAndMarkerByWhereItFailed) {
  // Appended only when the hold and the marker are left in place.
  const std::string heldNote = "; the standby database stays held down until the next HYDRATE re-seeds it";
  struct Case {
    std::string name;
    std::string prior;  // marker of an earlier unfinished seed
    Error failure;
    bool untouched;  // the hold and the marker are undone
    std::string message;
  };
  // A record says where the pod failed: a StepFailure at restore or a DrPodNotCreated undoes the
  // hold, whatever the text says. Bare errors, later steps, timeouts, cancelling and any earlier
  // marker keep it.
  const std::vector<Case> cases = {
      {"restore failed", "", stepFailed("restore-pg1"), true,
       "seed from base aaaa1111: step restore-pg1 failed: …boom"},
      {"restore failed, told otherwise", "",
       Error::WithRecord("the repository is gone", backup::StepFailure{.Step = "restore-pg1"}), true,
       "seed from base aaaa1111: the repository is gone"},
      {"secret not made", "", notCreated("dr pod secret: apply tavrin-dr-op-hyd-1-0a0b0c: 403 Forbidden"), true,
       "seed from base aaaa1111: dr pod secret: apply tavrin-dr-op-hyd-1-0a0b0c: 403 Forbidden"},
      {"pod not made", "", notCreated("dr pod: apply tavrin-dr-op-hyd-1-0a0b0c: 403 Forbidden"), true,
       "seed from base aaaa1111: dr pod: apply tavrin-dr-op-hyd-1-0a0b0c: 403 Forbidden"},
      {"namespace not found", "", notCreated("resolve namespace for inst: connection refused"), true,
       "seed from base aaaa1111: resolve namespace for inst: connection refused"},
      {"a text like a pod not made, without the record", "", Error("dr pod: apply: 500"), false,
       "seed PGDATA from base aaaa1111: dr pod: apply: 500" + heldNote},
      {"a text like a failed restore, without the record", "", Error("step restore-pg1 failed: …boom"), false,
       "seed PGDATA from base aaaa1111: step restore-pg1 failed: …boom" + heldNote},
      {"seed step failed", "", stepFailed("seed-pg1"), false,
       "seed PGDATA from base aaaa1111: step seed-pg1 failed: …boom" + heldNote},
      {"a WAL step failed", "", stepFailed("wal-1-pg1"), false,
       "seed PGDATA from base aaaa1111: step wal-1-pg1 failed: …boom" + heldNote},
      {"finish failed", "", stepFailed("finish-pg1"), false,
       "seed PGDATA from base aaaa1111: step finish-pg1 failed: …boom" + heldNote},
      {"pod timed out", "", Error("dr pod tavrin-dr-op-hyd-1-0a0b0c did not finish within 2h0m0s"), false,
       "seed PGDATA from base aaaa1111: dr pod tavrin-dr-op-hyd-1-0a0b0c did not finish within 2h0m0s" + heldNote},
      {"agent stopped", "", ErrCanceled, false, "seed PGDATA from base aaaa1111: context canceled" + heldNote},
      {"restore failed on an unfinished seed", "old00001", stepFailed("restore-pg1"), false,
       "seed PGDATA from base aaaa1111: step restore-pg1 failed: …boom" + heldNote},
      {"pod not made on an unfinished seed", "old00001", notCreated("dr pod: no cluster client"), false,
       "seed PGDATA from base aaaa1111: dr pod: no cluster client" + heldNote},
      {"seed step failed on an unfinished seed", "old00001", stepFailed("seed-pg1"), false,
       "seed PGDATA from base aaaa1111: step seed-pg1 failed: …boom" + heldNote},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    standbyDouble d;
    // An earlier marker means the old PGDATA may already be broken, so even a failure before this
    // pod touched it keeps the hold.
    if (!c.prior.empty()) d.holds = {.held = {"pg1"}, .seeding = {{"pg1", c.prior}}};
    // The case is captured by reference; it lives in cases for the whole loop.
    d.answer = [&c](const podRun&) { return Result<backup::StepLogs>(Fail(c.failure)); };
    auto n = seedClusterStandby(Context::Background(), d, rev(), catalogOf(kGiB), hydrateOp(), standbyOf("pg1"));
    ASSERT_FALSE(n);
    EXPECT_EQ(n.error().Text(), c.message);
    // The pod's own record stays reachable.
    EXPECT_EQ(As<backup::StepFailure>(n.error()) != nullptr, As<backup::StepFailure>(c.failure) != nullptr);
    EXPECT_EQ(As<k8s::DrPodNotCreated>(n.error()) != nullptr, As<k8s::DrPodNotCreated>(c.failure) != nullptr);
    // The calls up to the pod are the same in every case, and the pod is always asked to run the
    // full step list.
    Strings want = {"UnfinishedSeed pg1", "HoldWorkload pg1"};
    if (!c.prior.empty()) want.push_back("StopClaimPods data-pg1-0");
    want = concat({want, {"WaitClaimReleased data-pg1-0", "MarkSeeding pg1 aaaa1111"}, seedRun(3)});
    // When undone, the marker is cleared before the hold is released, the reverse of the order on
    // success.
    if (c.untouched) want = concat({want, {"ClearSeeding pg1", "ReleaseWorkload pg1"}});
    EXPECT_EQ(d.calls, want);
    if (c.untouched) {
      EXPECT_THAT(d.holds.held, IsEmpty());
      EXPECT_THAT(d.holds.seeding, IsEmpty());
    } else {
      EXPECT_THAT(d.holds.held, ElementsAre("pg1"));
      // The marker left behind names the new base, because MarkSeeding ran before the pod.
      EXPECT_EQ(d.holds.seeding, (std::map<std::string, std::string>{{"pg1", kBase}}));
    }
  }
}

// Every way out before the pod and after it: the message, the calls made,
// and what the hold and the marker are left at.
TEST(SeedClusterStandby, FailuresAroundThePod) {
  const Error boom("boom");
  struct Case {
    std::string name;
    std::string prior;
    // breakIt makes one of the double's calls fail before the seed starts; calls, held and seeding
    // are what must be recorded and left afterwards.
    std::function<void(standbyDouble&)> breakIt;
    std::string message;
    Strings calls;
    Strings held;
    std::map<std::string, std::string> seeding;
  };
  const std::vector<Case> cases = {
      {"marker unreadable",
       "",
       [&](standbyDouble& d) {
         // A marker that cannot be read stops everything before the hold, so nothing is held.
         d.onUnfinishedSeed = [&](const std::string&) { return Result<std::string>(Fail(boom)); };
       },
       "read the seeding marker before the seed: boom",
       {"UnfinishedSeed pg1"},
       {},
       {}},
      {"hold refused",
       "",
       [&](standbyDouble& d) {
         // A refused hold leaves nothing to undo, so no release follows.
         d.onHold = [](const std::string&) {
           return Status(Fail("installation inst is not a standby; its database is never held down"));
         };
       },
       "hold the database down to seed it: installation inst is not a standby; its database is never held down",
       {"UnfinishedSeed pg1", "HoldWorkload pg1"},
       {},
       {}},
      {"left-over pods stay",
       "old00001",
       [&](standbyDouble& d) { d.onStopClaimPods = [&](const std::string&) { return Status(Fail(boom)); }; },
       "stop the pods left by the unfinished seed from base old00001: boom",
       {"UnfinishedSeed pg1", "HoldWorkload pg1", "StopClaimPods data-pg1-0"},
       {"pg1"},
       {{"pg1", "old00001"}}},
      {"claim not released",
       "",
       [&](standbyDouble& d) {
         // Without an earlier marker, a claim that is never released makes the seed release its
         // hold.
         d.onWaitClaim = [](const std::string&) {
           return Status(Fail("pod pg1-0 still mounts data-pg1-0 after 5m0s"));
         };
       },
       "the database didn't stop for the seed: pod pg1-0 still mounts data-pg1-0 after 5m0s",
       {"UnfinishedSeed pg1", "HoldWorkload pg1", "WaitClaimReleased data-pg1-0", "ReleaseWorkload pg1"},
       {},
       {}},
      {"claim not released on an unfinished seed",
       "old00001",
       [&](standbyDouble& d) { d.onWaitClaim = [&](const std::string&) { return Status(Fail(boom)); }; },
       "the database didn't stop for the seed: boom",
       {"UnfinishedSeed pg1", "HoldWorkload pg1", "StopClaimPods data-pg1-0", "WaitClaimReleased data-pg1-0"},
       {"pg1"},
       {{"pg1", "old00001"}}},
      {"marker not written",
       "",
       [&](standbyDouble& d) {
         // A marker not written without an earlier one also releases the hold, since PGDATA was
         // not touched.
         d.onMarkSeeding = [&](const std::string&, const std::string&) { return Status(Fail(boom)); };
       },
       "record the seed in agent state: boom",
       {"UnfinishedSeed pg1", "HoldWorkload pg1", "WaitClaimReleased data-pg1-0", "MarkSeeding pg1 aaaa1111",
        "ReleaseWorkload pg1"},
       {},
       {}},
      {"marker not written on an unfinished seed",
       "old00001",
       [&](standbyDouble& d) {
         // With an earlier marker nothing is released and old00001 stays, as the earlier seed's
         // PGDATA is still incomplete.
         d.onMarkSeeding = [&](const std::string&, const std::string&) { return Status(Fail(boom)); };
       },
       "record the seed in agent state: boom",
       {"UnfinishedSeed pg1", "HoldWorkload pg1", "StopClaimPods data-pg1-0", "WaitClaimReleased data-pg1-0",
        "MarkSeeding pg1 aaaa1111"},
       {"pg1"},
       {{"pg1", "old00001"}}},
      {"seeded database not released",
       "",
       [&](standbyDouble& d) { d.onRelease = [&](const std::string&) { return Status(Fail(boom)); }; },
       "release the seeded database: boom",
       concat({{"UnfinishedSeed pg1", "HoldWorkload pg1", "WaitClaimReleased data-pg1-0", "MarkSeeding pg1 aaaa1111"},
               seedRun(3),
               {"ReleaseWorkload pg1"}}),
       {"pg1"},
       {{"pg1", kBase}}},
      {"finished seed not recorded",
       "",
       [&](standbyDouble& d) { d.onClearSeeding = [&](const std::string&) { return Status(Fail(boom)); }; },
       "record the finished seed in agent state: boom",
       concat({{"UnfinishedSeed pg1", "HoldWorkload pg1", "WaitClaimReleased data-pg1-0", "MarkSeeding pg1 aaaa1111"},
               seedRun(3),
               {"ReleaseWorkload pg1", "ClearSeeding pg1"}}),
       {},
       {{"pg1", kBase}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    standbyDouble d;
    if (!c.prior.empty()) d.holds = {.held = {"pg1"}, .seeding = {{"pg1", c.prior}}};
    c.breakIt(d);
    auto n = seedClusterStandby(Context::Background(), d, rev(), catalogOf(kGiB), hydrateOp(), standbyOf("pg1"));
    ASSERT_FALSE(n);
    EXPECT_EQ(n.error().Text(), c.message);
    EXPECT_EQ(d.calls, c.calls);
    // After a failed release both stay with the new base; after a failed clear only the marker
    // stays, since the release already succeeded.
    EXPECT_EQ(d.holds.held, c.held);
    EXPECT_EQ(d.holds.seeding, c.seeding);
  }
}

// What the step builder refuses is refused before anything is asked.
TEST(SeedClusterStandby, StepsThatCannotBeBuiltTouchNothing) {
  // One double serves all three refusals, so the empty call list at the end covers them all.
  standbyDouble d;
  transport::PendingMaintenance op = hydrateOp();
  // The snapshot names no base in the catalog, so the step builder refuses it.
  op.Params.Dr->SnapshotID = "ffff0000";
  auto notABase = seedClusterStandby(Context::Background(), d, rev(), catalogOf(kGiB), op, standbyOf("pg1"));
  ASSERT_FALSE(notABase);
  EXPECT_EQ(notABase.error().Text(), "snapshot ffff0000 is not a physical base of store \"pg1\"");

  wal::ClusterStandby noRepo = standbyOf("pg1");
  noRepo.Restic.RepoURL.clear();
  auto noStore = seedClusterStandby(Context::Background(), d, rev(), catalogOf(kGiB), hydrateOp(), noRepo);
  ASSERT_FALSE(noStore);
  EXPECT_TRUE(Is(noStore.error(), backup::ErrNoArtifactStore));

  wal::ClusterStandby rooted = standbyOf("pg1");
  rooted.Layout.PGData = "/";
  auto refused = seedClusterStandby(Context::Background(), d, rev(), catalogOf(kGiB), hydrateOp(), rooted);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "unsupported PGDATA \"/\"");
  EXPECT_THAT(d.calls, IsEmpty());
}

// ---- re-initialising unfinished seeds ----

TEST(ReinitUnfinishedSeeds, EmptiesOnlyTheStandbysWithAMarkerInListOrder) {
  standbyDouble d;
  // pg1 and pg3 are marked and held; pg2 has no marker. The held list is in a different order from
  // the standbys to show that the standby list sets the order.
  d.holds = {.held = {"pg3", "pg1"}, .seeding = {{"pg1", "b1"}, {"pg3", "b3"}}};
  const std::vector<wal::ClusterStandby> standbys = {standbyOf("pg1"), standbyOf("pg2"), standbyOf("pg3")};
  reinitOutcome got = reinitUnfinishedSeeds(Context::Background(), d, rev(), standbys, hydrateOp());
  ASSERT_TRUE(got.err) << got.err.error().Text();
  // Only the standbys whose marker was found are reinitialised, and they are returned in the order
  // of the given list.
  EXPECT_THAT(got.stores, ElementsAre("pg1", "pg3"));
  // The calls for one marked store: hold, stop the left-over pods, wait for the claim, run a wipe
  // pod, clear the marker, release, then run a ready pod.
  auto one = [](const std::string& s) {
    return Strings{"UnfinishedSeed " + s,
                   "HoldWorkload " + s,
                   "StopClaimPods data-" + s + "-0",
                   "WaitClaimReleased data-" + s + "-0",
                   "run wipe-" + s,
                   "ClearSeeding " + s,
                   "ReleaseWorkload " + s,
                   "run ready-" + s};
  };
  // pg2 only has its marker read and is otherwise skipped.
  EXPECT_EQ(d.calls, concat({one("pg1"), {"UnfinishedSeed pg2"}, one("pg3")}));
  for (const podRun& run : d.runs) {
    EXPECT_EQ(run.opts.WorkBytes, 0);
    // Each pod carries the store label of its store, taken from its first step name after the
    // first dash, so "wipe-pg3" gives "pg3". The work volume is never sized.
    EXPECT_EQ(run.opts.Labels.at(k8s::kDrStoreLabel), run.names()[0].substr(run.names()[0].find('-') + 1));
  }
  EXPECT_THAT(d.holds.held, IsEmpty());
  EXPECT_THAT(d.holds.seeding, IsEmpty());

  // Nothing unfinished: no pod at all.
  standbyDouble calm;
  // With no marker the loop runs no pod and returns success with an empty list.
  reinitOutcome none = reinitUnfinishedSeeds(Context::Background(), calm, rev(), standbys, hydrateOp());
  EXPECT_TRUE(none.err);
  EXPECT_THAT(none.stores, IsEmpty());
  EXPECT_THAT(calm.runs, IsEmpty());
}

TEST(ReinitUnfinishedSeeds, TheFirstFailureEndsTheLoop) {
  // Appended only while the marker remains, that is, for failures up to and including the clearing
  // of the marker.
  const std::string note =
      "; the unfinished seed from base b3 keeps the standby database held down until a HYDRATE finishes";
  const Error boom("boom");
  struct Case {
    std::string name;
    std::function<void(standbyDouble&)> breakIt;
    std::string message;
    std::string lastCall;
    Strings held;
    std::map<std::string, std::string> seeding;
  };
  // Makes only the pod whose first step is the given one fail, and gives every other pod the quiet
  // answer.
  auto failPod = [](const std::string& step) {
    return [step](standbyDouble& d) {
      d.answer = [step](const podRun& run) {
        if (run.names()[0] == step) return Result<backup::StepLogs>(Fail(stepFailed(step)));
        return portDouble::quiet(run);
      };
    };
  };
  // Only pg3 is marked, so pg1 is read and skipped, pg3 fails and pg2 after it is never reached.
  const std::map<std::string, std::string> marked = {{"pg3", "b3"}};
  const std::vector<Case> cases = {
      {"marker unreadable",
       [&](standbyDouble& d) {
         // Only pg3's marker fails to read; the others read as empty, meaning no marker.
         d.onUnfinishedSeed = [&](const std::string& w) {
           return w == "pg3" ? Result<std::string>(Fail(boom)) : Result<std::string>(std::string());
         };
       },
       "store \"pg3\": read the seeding marker: boom",
       "UnfinishedSeed pg3",
       {"pg3"},
       marked},
      {"hold",
       [&](standbyDouble& d) { d.onHold = [&](const std::string&) { return Status(Fail(boom)); }; },
       "store \"pg3\": hold the database down: boom" + note,
       "HoldWorkload pg3",
       {"pg3"},
       marked},
      {"left-over pods",
       [&](standbyDouble& d) { d.onStopClaimPods = [&](const std::string&) { return Status(Fail(boom)); }; },
       "store \"pg3\": stop the pods left by the unfinished seed: boom" + note,
       "StopClaimPods data-pg3-0",
       {"pg3"},
       marked},
      {"claim",
       [&](standbyDouble& d) { d.onWaitClaim = [&](const std::string&) { return Status(Fail(boom)); }; },
       "store \"pg3\": the database's volume wasn't released: boom" + note,
       "WaitClaimReleased data-pg3-0",
       {"pg3"},
       marked},
      {"wipe pod",
       failPod("wipe-pg3"),
       "store \"pg3\": empty PGDATA: step wipe-pg3 failed: …boom" + note,
       "run wipe-pg3",
       {"pg3"},
       marked},
      {"marker",
       [&](standbyDouble& d) { d.onClearSeeding = [&](const std::string&) { return Status(Fail(boom)); }; },
       "store \"pg3\": record the emptied PGDATA in agent state: boom" + note,
       "ClearSeeding pg3",
       {"pg3"},
       marked},
      {"release",
       [&](standbyDouble& d) { d.onRelease = [&](const std::string&) { return Status(Fail(boom)); }; },
       "store \"pg3\": release the emptied database: boom",
       "ReleaseWorkload pg3",
       {"pg3"},
       {}},
      {"ready pod",
       failPod("ready-pg3"),
       "store \"pg3\": wait for the reinitialised database: step ready-pg3 failed: …boom",
       "run ready-pg3",
       {},
       {}},
  };
  // In every case the message names pg3 and the last call is the one that failed, so nothing runs
  // after a failure.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    standbyDouble d;
    d.holds = {.held = {"pg3"}, .seeding = marked};
    c.breakIt(d);
    // pg2 comes last in the list, so it tests that the loop stops.
    const std::vector<wal::ClusterStandby> standbys = {standbyOf("pg1"), standbyOf("pg3"), standbyOf("pg2")};
    reinitOutcome got = reinitUnfinishedSeeds(Context::Background(), d, rev(), standbys, hydrateOp());
    ASSERT_FALSE(got.err);
    EXPECT_EQ(got.err.error().Text(), c.message);
    // In these cases no store is returned, since the only marked store failed.
    EXPECT_THAT(got.stores, IsEmpty());
    ASSERT_FALSE(d.calls.empty());
    EXPECT_EQ(d.calls.back(), c.lastCall);
    // pg2, after the failing store, is never looked at.
    for (const std::string& call : d.calls) EXPECT_EQ(call.find("pg2"), std::string::npos) << call;
    EXPECT_EQ(d.holds.held, c.held);
    EXPECT_EQ(d.holds.seeding, c.seeding);
  }

  // The stores done before a failure are returned with it.
  standbyDouble d;
  d.holds = {.held = {"pg1", "pg3"}, .seeding = {{"pg1", "b1"}, {"pg3", "b3"}}};
  // pg1 is fully reinitialised before pg3's wipe fails.
  failPod("wipe-pg3")(d);
  reinitOutcome got =
      reinitUnfinishedSeeds(Context::Background(), d, rev(), {standbyOf("pg1"), standbyOf("pg3")}, hydrateOp());
  ASSERT_FALSE(got.err);
  // The completed pg1 is reported alongside the error.
  EXPECT_THAT(got.stores, ElementsAre("pg1"));
}

// ---- the end of recovery ----

TEST(EndClusterRecovery, ReleasesAllButTheReinitialisedAndEndsOnlyStandbys) {
  standbyDouble d;
  // pg1 and pg2 are held; pg3 is not held and is passed as reinitialised.
  d.holds = {.held = {"pg1", "pg2"}};
  const std::vector<wal::ClusterStandby> standbys = {standbyOf("pg1"), standbyOf("pg2"), standbyOf("pg3")};
  // The probe logs from the catalog: pg1 and pg3 report standby, pg2 does not.
  const backup::StepLogs logs = {{"probe-pg1", "standby\n\n"}, {"probe-pg2", "\n"}, {"probe-pg3", "standby\n\n"}};
  ASSERT_TRUE(endClusterRecovery(Context::Background(), d, rev(), standbys, logs, hydrateOp(), {"pg3"}));
  // pg1 is released and its recovery ended by an end and clear pod; pg2 is only released as it is
  // not a standby; pg3, being reinitialised, is skipped entirely.
  EXPECT_THAT(d.calls, ElementsAre("ReleaseWorkload pg1", "run end-pg1,clear-pg1", "ReleaseWorkload pg2"));
  ASSERT_EQ(d.runs.size(), 1u);
  EXPECT_EQ(d.runs[0].opts.Labels, opPodOptions(rev(), *hydrateOp().Params.Dr, "pg1", 0).Labels);
  EXPECT_EQ(d.runs[0].opts.WorkBytes, 0);
  EXPECT_THAT(d.holds.held, IsEmpty());

  struct Case {
    std::string name;
    std::function<void(standbyDouble&)> breakIt;
    std::string message;
    Strings calls;
  };
  // Both cases run with no reinitialised store and stop at the first failure, so pg2 and pg3 are
  // never reached.
  const std::vector<Case> cases = {
      {"release",
       [](standbyDouble& x) {
         // Only pg1's release fails; any other store would succeed.
         x.onRelease = [](const std::string& w) { return w == "pg1" ? Status(Fail("boom")) : Status{}; };
       },
       "store \"pg1\": release the standby hold: boom",
       {"ReleaseWorkload pg1"}},
      {"end pod",
       [](standbyDouble& x) {
         // The end pod fails after pg1's release, so the hold release of pg2 is never attempted.
         x.answer = [](const podRun& run) { return failStep(run, "end-pg1", "the standby database never answered"); };
       },
       "end the warm standby's recovery of store \"pg1\": step end-pg1 failed: …the standby database never answered",
       {"ReleaseWorkload pg1", "run end-pg1,clear-pg1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    standbyDouble x;
    c.breakIt(x);
    Status st = endClusterRecovery(Context::Background(), x, rev(), standbys, logs, hydrateOp(), {});
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), c.message);
    EXPECT_EQ(x.calls, c.calls);
  }
}

// ---- the refusal of an unfinished seed ----

TEST(UnfinishedSeedError, NamesTheFirstStoreInListOrder) {
  const std::string closing = "promoting it would start a broken database; run a HYDRATE to re-seed it first";
  const std::vector<wal::ClusterStandby> standbys = {standbyOf("pg1"), standbyOf("pg3"), standbyOf("pg2")};
  standbyDouble d;
  // With no marker on any standby, or with no standbys at all, there is nothing to refuse.
  EXPECT_TRUE(unfinishedSeedError(d, rev(), standbys, closing));
  EXPECT_TRUE(unfinishedSeedError(d, rev(), {}, closing));

  // pg2 and pg3 are both marked, but the list order pg1, pg3, pg2 makes pg3 the one named.
  d.holds.seeding = {{"pg2", "b2"}, {"pg3", "b3"}};
  Status st = unfinishedSeedError(d, rev(), standbys, closing);
  ASSERT_FALSE(st);
  // The refusal names the store and the base of its unfinished seed, then appends the caller's
  // closing words.
  EXPECT_EQ(st.error().Text(),
            "store \"pg3\": the seed from base b3 didn't finish (the agent stopped mid-seed), so the standby's PGDATA "
            "is incomplete and its database stays held down; " +
                closing);

  // A marker that cannot be read refuses as well.
  d.onUnfinishedSeed = [](const std::string& w) {
    return w == "pg1" ? Result<std::string>(Fail("hold file /s/dr/hold/inst.json does not read (syntax error)"))
                      : Result<std::string>(std::string());
  };
  Status unread = unfinishedSeedError(d, rev(), standbys, closing);
  ASSERT_FALSE(unread);
  EXPECT_EQ(unread.error().Text(),
            "store \"pg1\": the seeding marker can't be read, so the standby's PGDATA may be incomplete: hold file "
            "/s/dr/hold/inst.json does not read (syntax error); " +
                closing);
  // The first call reads all three markers; the call with no standbys reads none; the marked call
  // stops at pg3; the unreadable call stops at pg1.
  EXPECT_THAT(d.calls, ElementsAre("UnfinishedSeed pg1", "UnfinishedSeed pg3", "UnfinishedSeed pg2",
                                   "UnfinishedSeed pg1", "UnfinishedSeed pg3", "UnfinishedSeed pg1"));
}

}  // namespace
}  // namespace tavrin::ops::cluster::standby_test
