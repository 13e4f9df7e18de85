// The binlog standbys of a cluster on a double of the cluster DR port: the
// catalog pod, the hydrate's ladder from a catch-up to a seed, the
// promotion's final catch-up and its verdicts, and the texts they report.
//
// The plan and replay logs below are what the real steps printed. They were
// recorded on this machine with a MariaDB 10.11.19 primary (binary log
// "mysql-bin", ROW format) whose history was: a base dumped at
// mysql-bin.000001:883; orders 2 and 3, then a rotation; order 4, a rotation
// and order 5; order 6; a second base at mysql-bin.000003:855; order 7. The
// ships are copies of the primary's binlog files taken along the way:
//
//   1f0a2b3c  mysql-bin.000001 whole
//   2e4d6f80  mysql-bin.000002 whole, mysql-bin.000003 up to offset 620
//   3c5b7a91  mysql-bin.000003 up to 855
//   4d1e8a67  mysql-bin.000003 up to 1094
//   5b9c0d2e  mysql-bin.000003 cut at byte 1030, inside order 7's events
//   6a0f3b4c  none: its restore failed
//
// Each ship's directory was laid out under a work directory bound at /work
// (in a mount namespace of its own), then the built agent ran
// `tavrin-agent dr-helper binlog-plan --work /work --from F --out /work/db
// --ships S --store db --pairing P1 --epoch 5 --base B [--tolerant]` as the
// plan step does, and the replay step's script replayed the plan into a
// MariaDB 10.11.19 standby: each log is the step's standard output and error
// as they came. A corrupt copy had one byte of an event of mysql-bin.000002
// overwritten; a lost ship is a restic 0.14 restore of an id the repository
// does not hold, through the tolerant ship script; an unreachable standby is
// the client's answer for a host name that does not resolve. The cursor
// answers have the form the client printed for the cursor step's SQL on that
// standby ("10.11.19-MariaDB-0+deb12u1", then "P1 5 5eed01ab
// mysql-bin.000003 855 3c5b7a91 0" tab-separated, after the first seed).
// The restic listings of the catalog are written in the shape restic 0.17
// prints them.
#include "internal/agentloop/ops/cluster/binlog_standby.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "internal/agentloop/ops/cluster/port_double_test.h"
#include "internal/backup/clustersteps.h"
#include "internal/base/strings.h"

namespace tavrin::ops::cluster {
namespace {

using ::testing::ElementsAre;
using Strings = std::vector<std::string>;

constexpr std::int64_t kGiB = std::int64_t{1} << 30;

// ---- Recorded logs ----

// The standby's answer to the cursor step: its version, then the store's row
// (pairing, epoch, base, file, pos, last ship, dirty), tab-separated.
const std::string kVersion = "10.11.19-MariaDB-0+deb12u1\n";
std::string cursorRow(const std::string& pairing, std::int64_t epoch, const std::string& base, const std::string& file,
                      std::int64_t pos, const std::string& lastShip, int dirty) {
  return kVersion + fmt::format("{}\t{}\t{}\t{}\t{}\t{}\t{}\n", pairing, epoch, base, file, pos, lastShip, dirty);
}

const std::string kS1 = "1f0a2b3c", kS2 = "2e4d6f80", kS3 = "3c5b7a91", kS4 = "4d1e8a67", kS5 = "5b9c0d2e",
                  kS6 = "6a0f3b4c";
const std::string kBase = "5eed01ab", kNewerBase = "7a3e9d12", kOlderBase = "6ba5e000";

const std::string kCursorGap =
    "#plan-error the binlog the cursor is in is not in the shipped copies (mysql-bin.000002)\n#plan-gap\n";
const std::string kUnknownHost = "ERROR 2005 (HY000): Unknown server host 'db.inst-1.svc' (-2)\n";

// One pod of a standby as it ran for real: the plan step's --from, --ships
// and --tolerant, and what its steps printed. A failing step ends the pod.
struct recordedPod {
  std::string from, ships;
  bool tolerant = false;
  std::string plan, replay;
  std::string failAt{};  // the phase of the failing step ("plan", "replay", "load-0")
  std::string failLog{};
  std::string lostShip{};  // the ship whose restore failed, tolerated
  std::string unread{};    // the phase whose log the engine could not read
};

// Replays from the first base: the seed from mysql-bin.000001:883.
const recordedPod kSeed{
    .from = "mysql-bin.000001:883",
    .ships = kS1 + "," + kS2 + "," + kS3,
    .plan =
        "#plan files=3 start=883 stop=855 next=mysql-bin.000003:855 vouched=mysql-bin.000003:855 pulled=1\n"
        "#recoveredTo 2026-12-16T06:47:25Z\n",
    .replay = "#replayed\n"};
// The seed from the second base, over the ships from the last one before it.
const recordedPod kSeedNewer{
    .from = "mysql-bin.000003:855",
    .ships = kS3 + "," + kS4,
    .plan =
        "#plan files=1 start=855 stop=1094 next=mysql-bin.000003:1094 vouched=mysql-bin.000003:1094 pulled=1\n"
        "#recoveredTo 2026-12-16T06:55:19Z\n",
    .replay = "#replayed\n"};
const std::string kTwoFiles =
    "#plan files=2 start=4 stop=855 next=mysql-bin.000003:855 vouched=mysql-bin.000003:855 pulled=1\n"
    "#recoveredTo 2026-12-16T06:47:25Z\n";
// A cursor at mysql-bin.000002:4 caught up over the ships after 1f0a2b3c.
const recordedPod kCatchUp{
    .from = "mysql-bin.000002:4", .ships = kS2 + "," + kS3, .plan = kTwoFiles, .replay = "#replayed\n"};
// The same cursor over the base's whole chain.
const recordedPod kFromBase{
    .from = "mysql-bin.000002:4", .ships = kS1 + "," + kS2 + "," + kS3, .plan = kTwoFiles, .replay = "#replayed\n"};
// The ships after the cursor's last one lack the file the cursor is in.
recordedPod gapPod(const std::string& ships) {
  return recordedPod{.from = "mysql-bin.000002:4",
                     .ships = ships,
                     .failAt = "plan",
                     .failLog = kCursorGap +
                                "dr-helper: the binlog the cursor is in is not in the shipped copies "
                                "(mysql-bin.000002)\n"};
}
// A copy of mysql-bin.000002 with a corrupt event: refused, but no gap.
const recordedPod kCorrupt{.from = "mysql-bin.000002:4",
                           .ships = kS2 + "," + kS3,
                           .failAt = "plan",
                           .failLog =
                               "#plan-error binlog mysql-bin.000002 is corrupt at offset 494: the event's "
                               "checksum does not match\ndr-helper: binlog mysql-bin.000002 is corrupt at "
                               "offset 494: the event's checksum does not match\n"};

// The tolerant catch-ups of a promotion.
const recordedPod kFinal{.from = "mysql-bin.000002:4",
                         .ships = kS1 + "," + kS2 + "," + kS3,
                         .tolerant = true,
                         .plan = kTwoFiles,
                         .replay = "#replayed\n"};
// The same, with the standby out of reach.
recordedPod unreachable(recordedPod pod) {
  pod.failAt = "replay";
  pod.failLog = kUnknownHost;
  return pod;
}
// 3c5b7a91 could not be restored: the replay stops where 2e4d6f80 ends.
const recordedPod kFinalLost{
    .from = "mysql-bin.000002:4",
    .ships = kS1 + "," + kS2 + "," + kS3,
    .tolerant = true,
    .plan =
        "#plan files=2 start=4 stop=620 next=mysql-bin.000003:620 vouched=mysql-bin.000003:620 pulled=0\n"
        "#recoveredTo 2026-12-16T06:47:24Z\n",
    .replay = "#replayed\n",
    .lostShip = kS3};
recordedPod finalGap(const std::string& ships) {
  return recordedPod{.from = "mysql-bin.000002:4",
                     .ships = ships,
                     .tolerant = true,
                     .plan = kCursorGap +
                             "#plan files=0 start=0 stop=0 next=mysql-bin.000002:4 vouched=mysql-bin.000002:4 "
                             "pulled=0\n",
                     .replay = "#replayed none\n"};
}
// A cursor at the end of what was shipped.
const recordedPod kFinalNothing{
    .from = "mysql-bin.000003:855",
    .ships = kS3,
    .tolerant = true,
    .plan = "#plan files=0 start=855 stop=855 next=mysql-bin.000003:855 vouched=mysql-bin.000003:855 pulled=1\n",
    .replay = "#replayed none\n"};
// The copies vouch for more than a whole transaction: order 7 is cut short.
const recordedPod kFinalCut{
    .from = "mysql-bin.000003:855",
    .ships = kS3 + "," + kS5,
    .tolerant = true,
    .plan = "#plan files=0 start=855 stop=855 next=mysql-bin.000003:855 vouched=mysql-bin.000003:1017 pulled=1\n",
    .replay = "#replayed none\n"};
const recordedPod kFinalCutLost{
    .from = "mysql-bin.000003:855",
    .ships = kS3 + "," + kS5 + "," + kS6,
    .tolerant = true,
    .plan = "#plan files=0 start=855 stop=855 next=mysql-bin.000003:855 vouched=mysql-bin.000003:1017 pulled=0\n",
    .replay = "#replayed none\n",
    .lostShip = kS6};
const std::string kLostShipLog = "invalid id \"" + kS6 + "\": no matching ID found for prefix \"" + kS6 +
                                 "\"\ntavrin-dr: this binlog ship could not be restored\n";

// ---- Catalog logs, in the shape restic 0.17 prints ----

std::string snapJSON(const std::string& shortID, const std::string& time, const Strings& tags,
                     std::optional<std::int64_t> bytes = std::nullopt) {
  std::string out = fmt::format(R"({{"time":"{}","tree":"8f6e","paths":["/snap"],"hostname":"agent",)"
                                R"("username":"root","tags":["{}"],"id":"{}","short_id":"{}")",
                                time, Join(tags, "\",\""), shortID + std::string(56, 'c'), shortID);
  if (bytes) out += fmt::format(R"(,"summary":{{"total_bytes_processed":{}}})", *bytes);
  return out + "}";
}

struct baseOpts {
  std::optional<std::int64_t> bytes = 2 * kGiB;
  std::optional<std::int64_t> newerBytes = 2 * kGiB;
};
std::string basesJSON(const baseOpts& o) {
  const Strings tags = {"base", "pairing-P1", "epoch-5", "store-db", "store-shop"};
  return "[" + snapJSON(kOlderBase, "2026-12-16T05:30:00Z", tags, std::int64_t{900} << 20) + "," +
         snapJSON(kBase, "2026-12-16T06:47:12Z", tags, o.bytes) + "," +
         snapJSON(kNewerBase, "2026-12-16T06:55:18Z", tags, o.newerBytes) + "]\n";
}

std::string shipsJSON(const std::string& store, const Strings& ids) {
  const std::map<std::string, std::string> times = {
      {kS1, "06:47:14"}, {kS2, "06:47:16"}, {kS3, "06:47:18"}, {kS4, "06:55:20"}, {kS5, "06:55:22"}, {kS6, "06:55:24"},
  };
  Strings out;
  for (const std::string& id : ids) {
    out.push_back(
        snapJSON(id, "2026-12-16T" + times.at(id) + "Z", {"binlog", "pairing-P1", "epoch-5", "store-" + store}));
  }
  return "[" + Join(out, ",") + "]\n";
}

// What the meta step printed for the base the operation names.
std::string metaJSON(const std::string& base) {
  const bool newer = base == kNewerBase;
  return fmt::format(R"({{"store":"db","engine":"mysql","serverVersion":"10.11.19-MariaDB-0+deb12u1-log",)"
                     R"("binlogFile":"{}","binlogPos":{},"position":"{}","format":"sql","file":"databases.sql"}})",
                     newer ? "mysql-bin.000003" : "mysql-bin.000001", newer ? 855 : 883,
                     newer ? "mysql-bin.000003:855" : "mysql-bin.000001:883") +
         "\n";
}

// The value after `flag` in argv, or none.
std::optional<std::string> flagOf(const Strings& argv, const std::string& flag) {
  for (size_t i = 0; i + 1 < argv.size(); ++i) {
    if (argv[i] == flag) return argv[i + 1];
  }
  return std::nullopt;
}

using podAnswer = std::function<Result<backup::StepLogs>(const podRun&)>;

// Answers a catch-up or seed pod with a recorded run, once its plan step is
// seen to ask for what that run planned.
podAnswer replayed(const std::string& store, const recordedPod& r) {
  return [store, r](const podRun& run) -> Result<backup::StepLogs> {
    backup::StepLogs logs;
    const backup::Step* plan = nullptr;
    for (const backup::Step& s : run.steps) {
      logs[s.Name] = "";
      if (s.Name == "plan-" + store) plan = &s;
      if (s.Name.starts_with("ship-") && !r.lostShip.empty() && flagOf(s.Argv, "restore") == r.lostShip) {
        logs[s.Name] = kLostShipLog;
      }
    }
    if (plan == nullptr) return Fail("no plan step in " + Join(run.names(), ","));
    const bool tolerant = std::ranges::find(plan->Argv, "--tolerant") != plan->Argv.end();
    EXPECT_EQ(flagOf(plan->Argv, "--from").value_or(""), r.from);
    EXPECT_EQ(flagOf(plan->Argv, "--ships").value_or(""), r.ships);
    EXPECT_EQ(tolerant, r.tolerant);
    logs["plan-" + store] = r.plan;
    logs["replay-" + store] = r.replay;
    if (!r.unread.empty()) logs.erase(r.unread + "-" + store);
    if (!r.failAt.empty()) return failStepAfter(run, r.failAt + "-" + store, r.failLog, logs);
    return logs;
  };
}

podAnswer answered(backup::StepLogs logs) {
  return [logs](const podRun&) -> Result<backup::StepLogs> { return logs; };
}
podAnswer failing(const std::string& step, const std::string& log) {
  return [step, log](const podRun& run) { return failStepAfter(run, step, log, {}); };
}

// One store's part of the catalog pod.
struct storeAnswer {
  std::string store;
  std::string cursor;  // the cursor step's answer
  Strings ships;
};

// ---- The fixture ----

backup::StorePlan mariaStore(const std::string& name) {
  backup::StorePlan sp;
  sp.Spec.Name = name;
  sp.Spec.Engine = "mysql";
  sp.Target = backup::Target{.Host = name + ".inst-1.svc", .User = "tavrin", .Password = "s3cret"};
  sp.Image = "mariadb:10.11";
  return sp;
}

class BinlogStandbyTest : public ::testing::Test {
 public:
  void SetUp() override { reset(); }

  // A fresh operation, plan and double; the tables start each case with it.
  void reset() {
    rev = {};
    params = {};
    op = {};
    plan = {};
    port.runs.clear();
    port.calls.clear();
    port.helperImage = "registry.test/tavrin-agent:2.4.0";
    pods.clear();
    rev.InstallationID = "0a1b2c3d-inst";
    params.PairingID = "P1";
    params.Epoch = 5;
    params.SnapshotID = kBase;
    op.OpId = "op-77";
    op.InstallationID = rev.InstallationID;
    op.Type = "HYDRATE";
    op.Phase = "EXECUTE";
    backup::StorePlan events;
    events.Spec.Name = "events";
    events.Spec.Engine = "postgres";
    events.Image = "postgres:16";
    plan.Stores = {mariaStore("db"), events};
    plan.Restic.RepoURL = "rest:http://restic.dr.svc:8000/inst";
    plan.Restic.Password = "repo-pw";
    plan.Tags = {"pairing-P1", "epoch-5"};
    port.stepsLogs = true;
    port.answer = [this](const podRun& run) -> Result<backup::StepLogs> {
      if (pods.empty()) return Fail("no pod was planned for " + Join(run.names(), ","));
      podAnswer next = std::move(pods.front());
      pods.pop_front();
      return next(run);
    };
  }

  // The catalog pod's answer: with a base id, the meta step of each store
  // prints that base's metadata.
  podAnswer catalog(const std::vector<storeAnswer>& stores, const baseOpts& bases = {}) {
    return [stores, bases](const podRun& run) -> Result<backup::StepLogs> {
      backup::StepLogs answers = {{"bases", basesJSON(bases)}};
      for (const storeAnswer& s : stores) {
        answers["cursor-" + s.store] = s.cursor;
        answers["binlogs-" + s.store] = shipsJSON(s.store, s.ships);
      }
      // The engine gives the logs of the steps the pod ran, and no others.
      backup::StepLogs logs;
      for (const backup::Step& step : run.steps) {
        if (step.Name.starts_with("meta-")) {
          logs[step.Name] = metaJSON(step.Argv.at(step.Argv.size() - 2));
        } else if (auto it = answers.find(step.Name); it != answers.end()) {
          logs[step.Name] = it->second;
        }
      }
      return logs;
    };
  }

  void withShop() { plan.Stores.push_back(mariaStore("shop")); }
  void setOp() { op.Params.Dr = params; }

  binlogHydrate hydrate() {
    setOp();
    return hydrateClusterBinlog(Context::Background(), port, rev, op, plan);
  }
  Result<Strings> promote() {
    setOp();
    op.Type = "PROMOTE";
    return promoteClusterBinlog(Context::Background(), port, rev, op, plan);
  }

  // Each pod as "<store label> <work bytes> <steps>", with its labels checked
  // to be the DR labels of the pairing, the store and the role "op".
  Strings podsSeen() const {
    Strings out;
    for (const podRun& run : port.runs) {
      auto it = run.opts.Labels.find(k8s::kDrStoreLabel);
      const std::string store = it == run.opts.Labels.end() ? "-" : it->second;
      EXPECT_EQ(run.opts.Labels, k8s::DrLabels(rev, "P1", store == "-" ? "" : store, "op")) << store;
      EXPECT_EQ(run.opId, "op-77");
      EXPECT_FALSE(run.opts.Ephemeral);
      EXPECT_EQ(run.opts.Name, "");
      out.push_back(fmt::format("{} {} {}", store, run.opts.WorkBytes, Join(run.names(), ",")));
    }
    return out;
  }

  revision::Revision rev;
  transport::DrParams params;
  transport::PendingMaintenance op;
  backup::Plan plan;
  portDouble port;
  std::deque<podAnswer> pods;
};

const std::string kHydrateCatalogPod = "- 0 bases,cursor-db,binlogs-db,meta-db";
const std::string kPromoteCatalogPod = "- 0 bases,cursor-db,binlogs-db";

std::string catchUpPod(const std::string& store, int ships) {
  Strings names;
  for (int i = 0; i < ships; ++i) names.push_back(fmt::format("ship-{}-{}", i, store));
  names.push_back("plan-" + store);
  names.push_back("replay-" + store);
  return fmt::format("{} 0 {}", store, Join(names, ","));
}
std::string seedPod(const std::string& store, std::int64_t work, int ships) {
  Strings names = {"restore-" + store, "mark-" + store, "drop-" + store, "load-0-" + store, "clean-" + store};
  for (int i = 0; i < ships; ++i) names.push_back(fmt::format("ship-{}-{}", i, store));
  names.push_back("plan-" + store);
  names.push_back("replay-" + store);
  return fmt::format("{} {} {}", store, work, Join(names, ","));
}

// ---- The standbys, the image, the catalog ----

TEST_F(BinlogStandbyTest, StandbysAreTheMariaDBStreamStoresInPlanOrder) {
  withShop();
  backup::StorePlan unstreamed = mariaStore("logs");
  plan.Stores.insert(plan.Stores.begin(), unstreamed);
  plan.Streams = std::map<std::string, std::string>{{"shop", "mysql"}, {"db", "mysql"}, {"events", "postgres"}};
  const std::vector<binlog::ClusterBinlogStandby> got = clusterBinlogStandbys(params, "registry.test/agent:3", plan);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].name(), "db");
  EXPECT_EQ(got[1].name(), "shop");
  for (const binlog::ClusterBinlogStandby& sb : got) {
    EXPECT_EQ(sb.PairingID, "P1");
    EXPECT_EQ(sb.Epoch, 5);
    EXPECT_EQ(sb.Restic.RepoURL, plan.Restic.RepoURL);
    EXPECT_EQ(sb.Restic.Password, "repo-pw");
    EXPECT_EQ(sb.AgentImage, "registry.test/agent:3");
    EXPECT_EQ(sb.Store.Target.Host, sb.name() + ".inst-1.svc");
    EXPECT_EQ(sb.Store.Image, "mariadb:10.11");
  }
  EXPECT_TRUE(clusterBinlogStandbys(params, "a", backup::Plan{}).empty());
}

TEST_F(BinlogStandbyTest, HelperImageIsTheEngines) {
  port.helperImage = "registry.test/tavrin-agent:2.4.0";
  EXPECT_EQ(helperImage(port), "registry.test/tavrin-agent:2.4.0");
  port.helperImage = "";
  EXPECT_EQ(helperImage(port), "");
}

TEST_F(BinlogStandbyTest, CatalogWithoutCursorsReadsShipsAndTheBasesCoordinates) {
  withShop();
  setOp();
  pods = {catalog({{"db", "", {kS1, kS2}}, {"shop", "", {kS3}}})};
  const auto standbys = clusterBinlogStandbys(params, "agent:1", plan);
  auto got = clusterBinlogCatalog(Context::Background(), port, rev, standbys, false, op, kBase);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_THAT(podsSeen(), ElementsAre("- 0 bases,binlogs-db,meta-db,binlogs-shop,meta-shop"));
  EXPECT_EQ(got->bases.size(), 3u);
  EXPECT_EQ(got->stores.at("db").ships.size(), 2u);
  EXPECT_EQ(got->stores.at("shop").ships.size(), 1u);
  EXPECT_FALSE(got->CursorState("db").Found);
  ASSERT_TRUE(got->stores.at("db").meta);
  EXPECT_EQ(got->stores.at("db").meta->BinlogPos, 883);
  EXPECT_EQ(got->BaseBytes(kBase), 2 * kGiB);
}

// ---- Hydrate ----

struct hydrateCase {
  std::string name;
  std::string snapshot;  // the operation's base
  baseOpts bases;
  std::string cursor;           // the cursor step's answer
  Strings ships;                // the store's ships in the catalog
  std::vector<podAnswer> pods;  // after the catalog pod
  Strings seen;                 // the pods after the catalog pod
  Strings seeded;
  std::int64_t files;
  Strings applied;
};

TEST_F(BinlogStandbyTest, HydrateLadder) {
  const std::string clean1 = cursorRow("P1", 5, kOlderBase, "mysql-bin.000002", 4, kS1, 0);
  const std::string atS2 = cursorRow("P1", 5, kBase, "mysql-bin.000002", 4, kS2, 0);
  const std::string atS1 = cursorRow("P1", 5, kBase, "mysql-bin.000002", 4, kS1, 0);
  const Strings three = {kS1, kS2, kS3};
  const std::int64_t twoGiBWork = 2 * kGiB + 2 * kGiB / 5 + kGiB;
  const std::vector<hydrateCase> cases = {
      // The cursor names an older base than the operation: it is continued
      // all the same.
      {"a clean cursor is caught up from where it stands",
       kBase,
       {},
       clean1,
       three,
       {replayed("db", kCatchUp)},
       {catchUpPod("db", 2)},
       {},
       2,
       {"db=mysql-bin.000003:855"}},
      {"a gap from the cursor, then caught up from the base",
       kBase,
       {},
       atS2,
       three,
       {replayed("db", gapPod(kS3)), replayed("db", kFromBase)},
       {catchUpPod("db", 1), catchUpPod("db", 3)},
       {},
       2,
       {"db=mysql-bin.000003:855"}},
      {"gaps from the cursor and from the base: seeded from the operation's base",
       kNewerBase,
       {},
       atS1,
       {kS1, kS3, kS4},
       {replayed("db", gapPod(kS3 + "," + kS4)), replayed("db", gapPod(kS1 + "," + kS3 + "," + kS4)),
        replayed("db", kSeedNewer)},
       {catchUpPod("db", 2), catchUpPod("db", 3), seedPod("db", twoGiBWork, 2)},
       {"db"},
       1,
       {"db=mysql-bin.000003:1094"}},
      {"no cursor row: seeded, a base of 2 GiB sizing the work volume",
       kBase,
       {},
       kVersion,
       three,
       {replayed("db", kSeed)},
       {seedPod("db", twoGiBWork, 3)},
       {"db"},
       3,
       {"db=mysql-bin.000003:855"}},
      {"a dirty cursor: seeded, a base just under 1 GiB leaving the default work volume",
       kBase,
       {.bytes = kGiB - 1},
       cursorRow("P1", 5, kBase, "mysql-bin.000002", 4, kS1, 1),
       three,
       {replayed("db", kSeed)},
       {seedPod("db", 0, 3)},
       {"db"},
       3,
       {"db=mysql-bin.000003:855"}},
      {"a cursor of epoch 4: seeded, a base of exactly 1 GiB",
       kBase,
       {.bytes = kGiB},
       cursorRow("P1", 4, kBase, "mysql-bin.000003", 855, kS3, 0),
       three,
       {replayed("db", kSeed)},
       {seedPod("db", kGiB + kGiB / 5 + kGiB, 3)},
       {"db"},
       3,
       {"db=mysql-bin.000003:855"}},
      {"a cursor of another pairing: seeded, a base without a summary",
       kBase,
       {.bytes = std::nullopt},
       cursorRow("P0", 5, kBase, "mysql-bin.000003", 855, kS3, 0),
       three,
       {replayed("db", kSeed)},
       {seedPod("db", 0, 3)},
       {"db"},
       3,
       {"db=mysql-bin.000003:855"}},
  };
  for (const hydrateCase& c : cases) {
    SCOPED_TRACE(c.name);
    port.runs.clear();
    params.SnapshotID = c.snapshot;
    pods = {catalog({{"db", c.cursor, c.ships}}, c.bases)};
    pods.insert(pods.end(), c.pods.begin(), c.pods.end());
    const binlogHydrate got = hydrate();
    ASSERT_TRUE(got.err) << got.err.error().Text();
    Strings want = {kHydrateCatalogPod};
    want.insert(want.end(), c.seen.begin(), c.seen.end());
    EXPECT_EQ(podsSeen(), want);
    EXPECT_TRUE(pods.empty());
    EXPECT_EQ(got.seeded, c.seeded);
    EXPECT_EQ(got.files, c.files);
    EXPECT_EQ(got.applied, c.applied);
  }
}

TEST_F(BinlogStandbyTest, HydrateFailures) {
  const std::string atS1 = cursorRow("P1", 5, kBase, "mysql-bin.000002", 4, kS1, 0);
  const Strings three = {kS1, kS2, kS3};
  struct Case {
    std::string name;
    std::function<void()> setup;
    std::vector<podAnswer> pods;  // the catalog pod's included
    Strings seen;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"a plan error that is no gap ends the call, naming the cursor",
       [] {},
       {catalog({{"db", atS1, three}}), replayed("db", kCorrupt)},
       {kHydrateCatalogPod, catchUpPod("db", 2)},
       "store \"db\": replay the binlogs from mysql-bin.000002:4: step plan-db failed: #plan-error binlog "
       "mysql-bin.000002 is corrupt at offset 494: the event's checksum does not match\ndr-helper: binlog "
       "mysql-bin.000002 is corrupt at offset 494: the event's checksum does not match"},
      {"the seed pod fails",
       [] {},
       {catalog({{"db", kVersion, three}}),
        replayed("db", {.from = kSeed.from, .ships = kSeed.ships, .failAt = "load-0", .failLog = kUnknownHost})},
       {kHydrateCatalogPod, seedPod("db", 2 * kGiB + 2 * kGiB / 5 + kGiB, 3)},
       "store \"db\": seed from base 5eed01ab: step load-0-db failed: " + TrimSpaceCopy(kUnknownHost)},
      {"the operation's base is none of the store's bases",
       [this] { params.SnapshotID = "feedbeef"; },
       {catalog({{"db", kVersion, three}})},
       {"- 0 bases,cursor-db,binlogs-db,meta-db"},
       "store \"db\": snapshot feedbeef is not a physical base of store \"db\""},
      {"a cursor row that names no binlog position",
       [] {},
       {catalog({{"db", cursorRow("P1", 5, kBase, "binlog", 4, kS1, 0), three}})},
       {kHydrateCatalogPod},
       "read the binlog cursor of store \"db\": unexpected binlog cursor: \"binlog:4\" is not a binlog position"},
      {"the catalog pod fails",
       [] {},
       {failing("cursor-db", kUnknownHost)},
       {kHydrateCatalogPod},
       "read the standby's binlog cursor and the artifact store: step cursor-db failed: " +
           TrimSpaceCopy(kUnknownHost)},
      {"the catalog's answer is passed on as the parser words it",
       [] {},
       {catalog({{"db", "", three}})},
       {kHydrateCatalogPod},
       "read the binlog cursor of store \"db\": the standby answered no version"},
      {"no artifact store: no pod", [this] { plan.Restic.RepoURL.clear(); }, {}, {}, backup::ErrNoArtifactStore.Text()},
      {"no helper image: no pod, the catalog's neither",
       [this] { port.helperImage.clear(); },
       {},
       {},
       ErrNoHelperImage.Text()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    c.setup();
    pods.assign(c.pods.begin(), c.pods.end());
    const binlogHydrate got = hydrate();
    ASSERT_FALSE(got.err);
    EXPECT_EQ(got.err.error().Text(), c.err);
    EXPECT_EQ(podsSeen(), c.seen);
    EXPECT_TRUE(got.seeded.empty());
    EXPECT_TRUE(got.applied.empty());
    EXPECT_EQ(got.files, 0);
  }
  reset();
  port.helperImage.clear();
  EXPECT_TRUE(Is(hydrate().err, ErrNoHelperImage));
  reset();
  plan.Restic.RepoURL.clear();
  EXPECT_TRUE(Is(hydrate().err, backup::ErrNoArtifactStore));
}

TEST_F(BinlogStandbyTest, HydrateWorksStoreByStoreAndKeepsWhatTheFirstGot) {
  withShop();
  const std::string db = cursorRow("P1", 5, kOlderBase, "mysql-bin.000002", 4, kS1, 0);
  const Strings three = {kS1, kS2, kS3};
  const podAnswer cat = catalog({{"db", db, three}, {"shop", kVersion, three}});
  const Strings seen = {"- 0 bases,cursor-db,binlogs-db,meta-db,cursor-shop,binlogs-shop,meta-shop",
                        catchUpPod("db", 2), seedPod("shop", 2 * kGiB + 2 * kGiB / 5 + kGiB, 3)};

  pods = {cat, replayed("db", kCatchUp), replayed("shop", kSeed)};
  const binlogHydrate ok = hydrate();
  ASSERT_TRUE(ok.err) << ok.err.error().Text();
  EXPECT_EQ(podsSeen(), seen);
  EXPECT_EQ(ok.seeded, Strings{"shop"});
  EXPECT_EQ(ok.files, 5);
  EXPECT_EQ(ok.applied, (Strings{"db=mysql-bin.000003:855", "shop=mysql-bin.000003:855"}));
  EXPECT_EQ(binlogSummary(ok), "; binlogFiles=5; appliedTo=db=mysql-bin.000003:855,shop=mysql-bin.000003:855");

  port.runs.clear();
  pods = {cat, replayed("db", kCatchUp), replayed("shop", unreachable(kSeed))};
  const binlogHydrate failed = hydrate();
  ASSERT_FALSE(failed.err);
  EXPECT_EQ(failed.err.error().Text(),
            "store \"shop\": seed from base 5eed01ab: step replay-shop failed: " + TrimSpaceCopy(kUnknownHost));
  EXPECT_EQ(podsSeen(), seen);
  EXPECT_TRUE(failed.seeded.empty());
  EXPECT_EQ(failed.files, 2);
  EXPECT_EQ(failed.applied, Strings{"db=mysql-bin.000003:855"});
}

TEST_F(BinlogStandbyTest, NoMariaDBStoreRunsNothing) {
  plan.Stores.erase(plan.Stores.begin());
  const binlogHydrate got = hydrate();
  ASSERT_TRUE(got.err);
  EXPECT_TRUE(got.seeded.empty());
  EXPECT_EQ(got.files, 0);
  EXPECT_TRUE(got.applied.empty());
  EXPECT_EQ(binlogSummary(got), "");
  auto promoted = promote();
  ASSERT_TRUE(promoted) << promoted.error().Text();
  EXPECT_TRUE(promoted->empty());
  EXPECT_TRUE(port.calls.empty());
  // A store streamed as something else is no binlog standby either.
  reset();
  plan.Streams = std::map<std::string, std::string>{{"db", "postgres"}};
  EXPECT_TRUE(hydrate().applied.empty());
  EXPECT_TRUE(port.calls.empty());
}

// ---- Promote ----

struct promoteCase {
  std::string name;
  std::string logPosition;
  std::string cursor;
  Strings ships;
  std::vector<podAnswer> pods;  // after the catalog pod
  Strings seen;                 // the pods after the catalog pod
  std::string err;              // empty: success
  Strings entries;
};

TEST_F(BinlogStandbyTest, PromoteTable) {
  const std::string atS1 = cursorRow("P1", 5, kBase, "mysql-bin.000002", 4, kS1, 0);
  const std::string atEnd = cursorRow("P1", 5, kBase, "mysql-bin.000003", 855, kS3, 0);
  const Strings three = {kS1, kS2, kS3};
  const std::string drop = "db 0 dropcursor-db";
  const podAnswer dropped = answered({{"dropcursor-db", ""}});
  const std::vector<promoteCase> cases = {
      {"no cursor: skipped and left alone", "db=mysql-bin.000003:855", kVersion, three, {}, {}, "", {}},
      {"a dirty cursor is refused",
       "db=mysql-bin.000003:855",
       cursorRow("P1", 5, kBase, "mysql-bin.000002", 4, kS1, 1),
       three,
       {},
       {},
       "store \"db\": the standby's last binlog replay did not finish (cursor mysql-bin.000002:4); hydrate it "
       "again before promoting",
       {}},
      {"a cursor already past the target goes on although the catch-up failed",
       "db=mysql-bin.000003:620",
       atEnd,
       three,
       {replayed("db", unreachable(kFinalNothing)), dropped},
       {catchUpPod("db", 1), drop},
       "",
       {"db=mysql-bin.000003:855"}},
      {"a cursor at the target itself",
       "db=mysql-bin.000003:855",
       atEnd,
       three,
       {replayed("db", unreachable(kFinalNothing)), dropped},
       {catchUpPod("db", 1), drop},
       "",
       {"db=mysql-bin.000003:855"}},
      {"a cursor one byte short of the target",
       "db=mysql-bin.000003:856",
       atEnd,
       three,
       {replayed("db", unreachable(kFinalNothing))},
       {catchUpPod("db", 1)},
       "store \"db\": replay reached mysql-bin.000003:855, short of the last shipped position mysql-bin.000003:856 "
       "(catch-up: step replay-db failed: " +
           TrimSpaceCopy(kUnknownHost) + ")",
       {}},
      // The plan got there, but the pod failed: only the cursor counts.
      {"a failed catch-up short of the target",
       "db=mysql-bin.000003:855",
       atS1,
       three,
       {replayed("db", unreachable(kFinal))},
       {catchUpPod("db", 3)},
       "store \"db\": replay reached mysql-bin.000002:4, short of the last shipped position mysql-bin.000003:855 "
       "(catch-up: step replay-db failed: " +
           TrimSpaceCopy(kUnknownHost) + ")",
       {}},
      {"a catch-up that replays up to the target",
       "db=mysql-bin.000003:855",
       atS1,
       three,
       {replayed("db", kFinal), dropped},
       {catchUpPod("db", 3), drop},
       "",
       {"db=mysql-bin.000003:855"}},
      {"a lost ship leaves the replay short, and says so",
       "db=mysql-bin.000003:855",
       atS1,
       three,
       {replayed("db", kFinalLost)},
       {catchUpPod("db", 3)},
       "store \"db\": replay reached mysql-bin.000003:620, short of the last shipped position mysql-bin.000003:855 "
       "(catch-up: a binlog ship could not be restored)",
       {}},
      {"a lost ship past the target does not matter",
       "db=mysql-bin.000003:600",
       atS1,
       three,
       {replayed("db", kFinalLost), dropped},
       {catchUpPod("db", 3), drop},
       "",
       {"db=mysql-bin.000003:620"}},
      {"caught up, the vouched position reaches the target",
       "db=mysql-bin.000003:1017",
       atEnd,
       {kS3, kS5},
       {replayed("db", kFinalCut), dropped},
       {catchUpPod("db", 2), drop},
       "",
       {"db=mysql-bin.000003:855"}},
      {"not caught up, the vouched position does not count",
       "db=mysql-bin.000003:1017",
       atEnd,
       {kS3, kS5, kS6},
       {replayed("db", kFinalCutLost)},
       {catchUpPod("db", 3)},
       "store \"db\": replay reached mysql-bin.000003:855, short of the last shipped position mysql-bin.000003:1017 "
       "(catch-up: a binlog ship could not be restored)",
       {}},
      {"caught up and still short: nothing more to say",
       "db=mysql-bin.000003:900",
       atS1,
       three,
       {replayed("db", kFinal)},
       {catchUpPod("db", 3)},
       "store \"db\": replay reached mysql-bin.000003:855, short of the last shipped position mysql-bin.000003:900",
       {}},
      // The engine blames the last step of a pod that failed without a
      // failed container (evicted once every step had ended).
      {"a pod that failed after its replay printed its end",
       "db=mysql-bin.000003:855",
       atS1,
       three,
       {replayed("db",
                 [] {
                   recordedPod p = kFinal;
                   p.failAt = "replay";
                   p.failLog = "#replayed\n";
                   return p;
                 }())},
       {catchUpPod("db", 3)},
       "store \"db\": replay reached mysql-bin.000002:4, short of the last shipped position mysql-bin.000003:855 "
       "(catch-up: step replay-db failed: #replayed)",
       {}},
      // What the replay did is not known: the standby stands at its cursor,
      // and every ship up to the target was there to be replayed.
      {"the replay step's log could not be read",
       "db=mysql-bin.000003:855",
       atS1,
       three,
       {replayed("db",
                 [] {
                   recordedPod p = kFinal;
                   p.unread = "replay";
                   return p;
                 }()),
        dropped},
       {catchUpPod("db", 3), drop},
       "",
       {"db=mysql-bin.000002:4"}},
      {"the plan step's log could not be read",
       "db=mysql-bin.000002:4",
       atS1,
       three,
       {replayed("db",
                 [] {
                   recordedPod p = kFinal;
                   p.unread = "plan";
                   return p;
                 }()),
        dropped},
       {catchUpPod("db", 3), drop},
       "",
       {"db=mysql-bin.000002:4"}},
      {"no target: a catch-up of every ship is enough",
       "",
       atS1,
       three,
       {replayed("db", kFinal), dropped},
       {catchUpPod("db", 3), drop},
       "",
       {"db=mysql-bin.000003:855"}},
      {"no target: a lost ship is not",
       "",
       atS1,
       three,
       {replayed("db", kFinalLost)},
       {catchUpPod("db", 3)},
       "store \"db\": final catch-up: a binlog ship could not be restored",
       {}},
      {"no target: a failed pod is not",
       "",
       atS1,
       three,
       {replayed("db", unreachable(kFinal))},
       {catchUpPod("db", 3)},
       "store \"db\": final catch-up: step replay-db failed: " + TrimSpaceCopy(kUnknownHost),
       {}},
      {"the target names another store only",
       "shop=mysql-bin.000009:4",
       atS1,
       three,
       {replayed("db", kFinal), dropped},
       {catchUpPod("db", 3), drop},
       "",
       {"db=mysql-bin.000003:855"}},
      // 3c5b7a91 was the last ship replayed: the shipped binlogs after it do
      // not hold the cursor's file, the base's whole chain does.
      {"a gap from the cursor, then caught up from the base",
       "db=mysql-bin.000003:855",
       cursorRow("P1", 5, kBase, "mysql-bin.000002", 4, kS3, 0),
       three,
       {replayed("db", finalGap(kS3)), replayed("db", kFinal), dropped},
       {catchUpPod("db", 1), catchUpPod("db", 3), drop},
       "",
       {"db=mysql-bin.000003:855"}},
      {"a gap from the cursor and from the base",
       "",
       atS1,
       {kS1, kS3},
       {replayed("db", finalGap(kS1 + "," + kS3)), replayed("db", finalGap(kS1 + "," + kS3))},
       {catchUpPod("db", 2), catchUpPod("db", 2)},
       "store \"db\": final catch-up: the binlog the cursor is in is not in the shipped copies (mysql-bin.000002)",
       {}},
      {"a failed pod ends the tries, a gap in its plan or not",
       "",
       atS1,
       {kS1, kS3},
       {replayed("db", unreachable(finalGap(kS1 + "," + kS3)))},
       {catchUpPod("db", 2)},
       "store \"db\": final catch-up: step replay-db failed: " + TrimSpaceCopy(kUnknownHost),
       {}},
      {"a gap, with the cursor at the target",
       "db=mysql-bin.000002:4",
       atS1,
       {kS1, kS3},
       {replayed("db", finalGap(kS1 + "," + kS3)), replayed("db", finalGap(kS1 + "," + kS3)), dropped},
       {catchUpPod("db", 2), catchUpPod("db", 2), drop},
       "",
       {"db=mysql-bin.000002:4"}},
      {"dropping the cursor fails",
       "",
       atS1,
       three,
       {replayed("db", kFinal), failing("dropcursor-db", kUnknownHost)},
       {catchUpPod("db", 3), drop},
       "store \"db\": drop the binlog cursor: step dropcursor-db failed: " + TrimSpaceCopy(kUnknownHost),
       {}},
      {"a cursor row that names no binlog position",
       "",
       cursorRow("P1", 5, kBase, "binlog", 4, kS1, 0),
       three,
       {},
       {},
       "read the binlog cursor of store \"db\": unexpected binlog cursor: \"binlog:4\" is not a binlog position",
       {}},
  };
  for (const promoteCase& c : cases) {
    SCOPED_TRACE(c.name);
    port.runs.clear();
    params.LogPosition = c.logPosition;
    pods = {catalog({{"db", c.cursor, c.ships}})};
    pods.insert(pods.end(), c.pods.begin(), c.pods.end());
    auto got = promote();
    Strings want = {kPromoteCatalogPod};
    want.insert(want.end(), c.seen.begin(), c.seen.end());
    EXPECT_EQ(podsSeen(), want);
    EXPECT_TRUE(pods.empty());
    if (!c.err.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Text(), c.err);
      continue;
    }
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(*got, c.entries);
  }
}

TEST_F(BinlogStandbyTest, PromoteTargetWithoutStoreNameHoldsForEveryStore) {
  withShop();
  params.LogPosition = "mysql-bin.000003:855";
  const std::string atS1 = cursorRow("P1", 5, kBase, "mysql-bin.000002", 4, kS1, 0);
  const Strings three = {kS1, kS2, kS3};
  pods = {catalog({{"db", atS1, three}, {"shop", atS1, three}}), replayed("db", kFinal),
          answered({{"dropcursor-db", ""}}), replayed("shop", kFinalLost)};
  auto got = promote();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(),
            "store \"shop\": replay reached mysql-bin.000003:620, short of the last shipped position "
            "mysql-bin.000003:855 (catch-up: a binlog ship could not be restored)");
  EXPECT_EQ(podsSeen(), (Strings{"- 0 bases,cursor-db,binlogs-db,cursor-shop,binlogs-shop", catchUpPod("db", 3),
                                 "db 0 dropcursor-db", catchUpPod("shop", 3)}));

  port.runs.clear();
  pods = {catalog({{"db", atS1, three}, {"shop", atS1, three}}), replayed("db", kFinal),
          answered({{"dropcursor-db", ""}}), replayed("shop", kFinal), answered({{"dropcursor-shop", ""}})};
  auto both = promote();
  ASSERT_TRUE(both) << both.error().Text();
  EXPECT_EQ(*both, (Strings{"db=mysql-bin.000003:855", "shop=mysql-bin.000003:855"}));
  EXPECT_EQ(positions(*both), "db=mysql-bin.000003:855,shop=mysql-bin.000003:855");
}

TEST_F(BinlogStandbyTest, PromoteWithoutHelperImage) {
  withShop();
  port.helperImage.clear();
  const std::string clean = cursorRow("P1", 5, kBase, "mysql-bin.000002", 4, kS1, 0);
  const std::string dirty = cursorRow("P1", 5, kBase, "mysql-bin.000002", 4, kS1, 1);
  struct Case {
    std::string name, db, shop, err;
  };
  const std::vector<Case> cases = {
      {"the first store with a clean cursor fails", kVersion, clean, "store \"shop\": " + ErrNoHelperImage.Text()},
      {"a dirty cursor is refused first", dirty, clean,
       "store \"db\": the standby's last binlog replay did not finish (cursor mysql-bin.000002:4); hydrate it "
       "again before promoting"},
      {"no cursor anywhere: nothing to do", kVersion, kVersion, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    port.runs.clear();
    pods = {catalog({{"db", c.db, {kS1}}, {"shop", c.shop, {kS1}}})};
    auto got = promote();
    EXPECT_EQ(podsSeen(), Strings{"- 0 bases,cursor-db,binlogs-db,cursor-shop,binlogs-shop"});
    if (c.err.empty()) {
      ASSERT_TRUE(got) << got.error().Text();
      EXPECT_TRUE(got->empty());
      continue;
    }
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Text(), c.err);
  }
  port.runs.clear();
  pods = {catalog({{"db", kVersion, {kS1}}, {"shop", clean, {kS1}}})};
  auto got = promote();
  ASSERT_FALSE(got);
  EXPECT_TRUE(Is(got.error(), ErrNoHelperImage));
}

TEST_F(BinlogStandbyTest, PromoteCatalogFailuresPassUnchanged) {
  pods = {failing("cursor-db", kUnknownHost)};
  auto got = promote();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "read the standby's binlog cursor and the artifact store: step cursor-db failed: " +
                                    TrimSpaceCopy(kUnknownHost));
  reset();
  plan.Restic.RepoURL.clear();
  auto none = promote();
  ASSERT_FALSE(none);
  EXPECT_TRUE(Is(none.error(), backup::ErrNoArtifactStore));
  EXPECT_TRUE(port.runs.empty());
}

// ---- The texts ----

TEST(BinlogStandbyTexts, CatchUpErrorOrder) {
  const Status podFailed = Fail("step replay-db failed: " + TrimSpaceCopy(kUnknownHost));
  const binlog::HelperPlan refused{.Next = "mysql-bin.000002:4", .Error = "the binlog is gone", .Gap = true};
  const binlog::HelperPlan lost{.Files = 2, .Next = "mysql-bin.000003:620", .Pulled = false};
  const binlog::HelperPlan whole{.Files = 2, .Next = "mysql-bin.000003:855", .Pulled = true};
  struct Case {
    std::string name;
    Status pod;
    binlog::HelperPlan plan;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"the pod's failure first", podFailed, refused, podFailed.error().Text()},
      {"the pod's failure even with every ship restored", podFailed, whole, podFailed.error().Text()},
      {"then the refused plan", {}, refused, "the binlog is gone"},
      {"the plan's error even when pulled says every ship came",
       {},
       binlog::HelperPlan{.Pulled = true, .Error = "odd"},
       "odd"},
      {"then a ship that did not come", {}, lost, "a binlog ship could not be restored"},
      {"nothing wrong", {}, whole, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(catchUpError(c.pod, c.plan), c.want);
  }
}

TEST(BinlogStandbyTexts, Summary) {
  EXPECT_EQ(binlogSummary({}), "");
  // The seeded stores are not part of it.
  EXPECT_EQ(binlogSummary({.seeded = {"db"}}), "");
  EXPECT_EQ(binlogSummary({.seeded = {"db"}, .files = 3, .applied = {"db=mysql-bin.000009:4"}}),
            "; binlogFiles=3; appliedTo=mysql-bin.000009:4");
  EXPECT_EQ(binlogSummary({.files = 0, .applied = {"db=mysql-bin.000009:4", "shop=mysql-bin.000002:120"}}),
            "; binlogFiles=0; appliedTo=db=mysql-bin.000009:4,shop=mysql-bin.000002:120");
}

}  // namespace
}  // namespace tavrin::ops::cluster
