// The cluster step lists of PostgreSQL stream stores as golden tables, and
// the readings of their logs.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>

#include "internal/backup/wal/cluster_base.h"
#include "internal/backup/wal/cluster_pitr.h"
#include "internal/backup/wal/cluster_shipper.h"
#include "internal/backup/wal/cluster_standby.h"
#include "internal/base/files.h"
#include "internal/base/process.h"
#include "internal/base/strings.h"
#include "testing/backupkit/clustersteps_golden.h"

namespace tavrin::wal {
namespace {

backup::Store storeSpec(std::string name, std::string engine) {
  backup::Store s;
  s.Name = std::move(name);
  s.Engine = std::move(engine);
  return s;
}

using backup::golden::ExpectSteps;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using Strings = std::vector<std::string>;

ClusterShipper shipper(backup::Target t = {.Host = "db.ns.svc", .Port = 0, .User = "app", .Password = "pw"}) {
  ClusterShipper s;
  s.PairingID = "Pair-ABCDEF-99";
  s.Store.Spec = storeSpec("db", "postgres");
  s.Store.Target = std::move(t);
  s.Store.Image = "postgres:16";
  s.Claim = "drship-db";
  return s;
}

// An address that carries a password, which no argument may show.
const std::string kRepoSecret = "wal-url-pw";
const std::string kRepo = "rest:https://dr:" + kRepoSecret + "@rest.example/bucket";

backup::Plan plan() {
  backup::Plan p;
  p.Restic = {.Password = "rpw", .RepoURL = kRepo, .BackendEnv = {{"AWS_ACCESS_KEY_ID", "k"}}};
  p.Tags = {"pairing-p1", "epoch-3"};
  return p;
}

const Strings kPsql = {"psql", "-X", "-q", "-v", "ON_ERROR_STOP=1", "-d", "postgres", "-tA"};
const Strings kPgEnv = {"PGHOST", "PGPORT", "PGUSER", "PGPASSWORD"};
const Strings kResticEnv = {"RESTIC_PASSWORD", "RESTIC_REPOSITORY", "AWS_ACCESS_KEY_ID"};

// EnsureSteps(true) is expected to yield exactly three steps, in the order slot, hba, size. Each
// golden row lists the name, the image, the argv, the environment keys and the SQL fed to psql.
// The hba row takes its argv from the result itself, because that argv is checked on its own just
// below.
TEST(ClusterShipper, EnsureAndDropStepsGolden) {
  const ClusterShipper s = shipper();
  auto ensure = s.EnsureSteps(true);
  ASSERT_TRUE(ensure);
  ExpectSteps(*ensure, {
                           {"slot-db", "postgres:16", kPsql, kPgEnv, SetupScript(s.PairingID, 10240)},
                           {"hba-db", "postgres:16", (*ensure)[1].Argv, kPgEnv, HbaEnsureSQL("app", s.PairingID)},
                           {"size-db", "postgres:16", kPsql, kPgEnv,
                            "SELECT COALESCE(sum(pg_database_size(oid)), 0)::bigint FROM pg_database WHERE NOT "
                            "datistemplate;\n"},
                       });
  // The hba step does not use kPsql. Its argv has three entries, and the third carries
  // IDENTIFY_SYSTEM, a replication-protocol command. So this step connects in a way that tests
  // replication access rather than only running SQL.
  EXPECT_EQ((*ensure)[1].Argv.size(), 3u);
  EXPECT_THAT((*ensure)[1].Argv.at(2), HasSubstr("IDENTIFY_SYSTEM"));
  // Without the flag the size step is left off, so two steps remain.
  EXPECT_EQ(s.EnsureSteps(false)->size(), 2u);

  // DropSteps undoes EnsureSteps in the same order: first the replication slot is dropped, then
  // the hba rule is removed. Both run as psql scripts under the same environment keys.
  auto drop = s.DropSteps();
  ASSERT_TRUE(drop);
  ExpectSteps(*drop, {{"dropslot-db", "postgres:16", kPsql, kPgEnv, DropSlotSQL("tavrin_dr_pairabcd")},
                      {"unhba-db", "postgres:16", kPsql, kPgEnv, HbaRemoveSQL(s.PairingID)}});
  // The marker is built from the pairing id "Pair-ABCDEF-99". It holds the same shortened form,
  // pairabcd, that appears in the slot name tavrin_dr_pairabcd above.
  EXPECT_EQ(HbaMarker(s.PairingID), "# tavrin-dr pairabcd");
}

// An empty pairing id makes every list builder of the shipper fail. No builder returns a partial
// list.
TEST(ClusterShipper, AnEmptyPairingIdIsRefusedBeforeAnyList) {
  ClusterShipper s = shipper();
  s.PairingID = "";
  EXPECT_FALSE(s.EnsureSteps(true));
  EXPECT_FALSE(s.DropSteps());
  EXPECT_FALSE(s.ShipSteps(plan()));
}

TEST(ClusterShipper, EnvironmentAndPassLine) {
  // With only a host set, pgEnv holds just PGHOST and PGPORT. Port 0 becomes 5432, and an empty
  // user or password adds no PGUSER or PGPASSWORD key.
  EXPECT_EQ(shipper({.Host = "h"}).pgEnv(), (std::map<std::string, std::string>{{"PGHOST", "h"}, {"PGPORT", "5432"}}));
  // PassLine writes one line in the pgpass form host:port:database:user:password, with "*" as the
  // database. Each ':' and '\' inside a field is escaped with a backslash. For example, host
  // "h:1\x" becomes "h\:1\\x" and password "p\w:d" becomes "p\\w\:d".
  EXPECT_EQ(shipper({.Host = "h:1\\x", .Port = 0, .User = "u:s", .Password = "p\\w:d"}).PassLine(),
            "h\\:1\\\\x:5432:*:u\\:s:p\\\\w\\:d\n");
}

TEST(ClusterShipper, ReadsSizeAndHbaEditsFromLogs) {
  const ClusterShipper s = shipper();
  // ParseSize reads only the size-db log and trims blanks and the line break around the number.
  EXPECT_EQ(s.ParseSize({{"size-db", "  123456 \n"}}), 123456);
  // A missing log gives 0, and so does text that is not wholly a number, such as "12a". The size
  // is then reported as 0 rather than as an error.
  EXPECT_EQ(s.ParseSize({}), 0);
  EXPECT_EQ(s.ParseSize({{"size-db", "12a"}}), 0);
  const std::string a(32, 'a'), b(32, 'b');
  // The line keeps psql's "psql:<stdin>:40:" prefix, a file path with a blank in it and a CRLF
  // ending. The parse must find the NOTICE inside the line, keep the blank in the path and drop
  // the trailing \r.
  const std::string log = "psql:<stdin>:40: NOTICE:  tavrin-dr hba-edit add md5=" + a + " size=120 after=" + b +
                          " file=/var/lib/postgresql/my data/pg_hba.conf\r\n";
  // false selects the adding direction, whose edit is read from the hba-db log.
  auto e = s.HbaEdit({{"hba-db", log}}, false);
  ASSERT_TRUE(e);
  EXPECT_EQ(*e, (backup::HbaEdit{.Store = "db",
                                 .Action = "add",
                                 .MD5 = a,
                                 .Size = 120,
                                 .AfterMD5 = b,
                                 .File = "/var/lib/postgresql/my data/pg_hba.conf",
                                 .Marker = "# tavrin-dr pairabcd"}));
  EXPECT_FALSE(s.HbaEdit({{"hba-db", log}}, true)) << "a removal reads the unhba log";
  // A log saying replication was already allowed has no hba-edit line. So no edit is reported and
  // nothing needs undoing later.
  EXPECT_FALSE(s.HbaEdit({{"hba-db", "tavrin-dr: replication already allowed\n"}}, false));
  // An md5 field that is not 32 hex characters makes the whole line unreadable, so no edit is
  // taken from it.
  EXPECT_FALSE(s.HbaEdit({{"hba-db", "tavrin-dr hba-edit add md5=ABC size=1 after=" + b + " file=x"}}, false));

  // A block announces its edit before it writes the file. One that then
  // found a rule the server could not load put the original back: no edit.
  // Any other failure after the NOTICE may have left the file written, and
  // the edit counts.
  const std::string restored =
      "ERROR:  tavrin-dr: /data/pg_hba.conf has a rule the server cannot load; the original was "
      "restored\nCONTEXT:  PL/pgSQL function inline_code_block line 44 at RAISE\n";
  // Both scripts must print exactly the text that HbaEdit looks for. Rewording the RAISE in either
  // SQL would make a restored file count as edited.
  EXPECT_THAT(HbaEnsureSQL("app", s.PairingID),
              HasSubstr("has a rule the server cannot load; the original was restored"));
  EXPECT_THAT(HbaRemoveSQL(s.PairingID), HasSubstr("has a rule the server cannot load; the original was restored"));
  // The restore message after the NOTICE cancels the announced edit.
  EXPECT_FALSE(s.HbaEdit({{"hba-db", log + restored}}, false));
  // The same rule holds for a removal, which is read from the unhba-db log.
  EXPECT_FALSE(s.HbaEdit({{"unhba-db", "NOTICE:  tavrin-dr hba-edit remove md5=" + b + " size=9 after=" + a +
                                           " file=/data/pg_hba.conf\n" + restored}},
                         true));
  // A connection ended by the server after the NOTICE may have left the file written. So the edit
  // is still reported, with its first checksum.
  auto leftWritten =
      s.HbaEdit({{"hba-db", log + "FATAL:  terminating connection due to administrator command\n"}}, false);
  ASSERT_TRUE(leftWritten);
  EXPECT_EQ(leftWritten->MD5, a);
}

// The ship is five steps in this order: read the slot status, list the local WAL, check the
// repository, run restic backup, and prune. The list, backup and prune steps mount the claim at
// /wal.
TEST(ClusterShipper, ShipStepsGolden) {
  const ClusterShipper s = shipper();
  auto steps = s.ShipSteps(plan());
  ASSERT_TRUE(steps);
  const std::map<std::string, std::string> claim = {{"drship-db", "/wal"}};
  Strings slotArgs = kPsql;
  // Unlike the ensure steps, the slot step passes its query with -c, so it needs no script on
  // stdin.
  slotArgs.insert(slotArgs.end(), {"-c", SlotStatusQuery("tavrin_dr_pairabcd")});
  // The backup step is "sh -c <script> backup" followed by the restic command as positional
  // arguments. Each plan tag and the store tag follow as --tag pairs after the fixed wal tag.
  const backup::Step& backupStep = (*steps)[3];
  ASSERT_GE(backupStep.Argv.size(), 4u);
  Strings backupArgs = {
      "sh",  "-c",    backupStep.Argv[2], "backup", "restic",  "backup", "--host",  "agent", "/wal", "--tag",
      "wal", "--tag", "pairing-p1",       "--tag",  "epoch-3", "--tag",  "store-db"};
  ExpectSteps(*steps, {
                          {"slot", "postgres:16", slotArgs, kPgEnv},
                          {"list", "restic/restic:0.17.3", (*steps)[1].Argv, {}, "", claim},
                          {"repo", "restic/restic:0.17.3", (*steps)[2].Argv, kResticEnv},
                          {"backup", "restic/restic:0.17.3", backupArgs, kResticEnv, "", claim},
                          {"prune", "restic/restic:0.17.3", (*steps)[4].Argv, {}, "", claim},
                      });
  // An empty repository URL refuses the ship with ErrNoArtifactStore. The refusal comes before any
  // step would need the repository.
  backup::Plan none = plan();
  none.Restic.RepoURL = "";
  auto refused = s.ShipSteps(none);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(Is(refused.error(), backup::ErrNoArtifactStore));
}

TEST(ClusterShipper, ShipResult) {
  ClusterShipper s = shipper();
  // The slot line has five '|'-separated fields. The expectation below takes the position from the
  // first field, the WAL status from the second and the lag in bytes from the last. The list log
  // ends with a "#kib" total of the claim's WAL.
  const backup::StepLogs logs = {
      {"slot", "0/3000060|lost|f|0/5000000|33554432\n"},
      {"list", "000000020000000000000005\n000000010000000000000009\n000000020000000000000006.partial\n#kib 12\n"},
      {"backup", "snapshot 1a2b3c4d saved\n"}};
  // The timeline 2 comes from the leading timeline field of the listed WAL names. Local bytes are
  // the #kib value times 1024, here 12 × 1024 = 12288.
  auto seg = s.ShipResult(logs, {});
  ASSERT_TRUE(seg) << seg.error().Text();
  EXPECT_EQ(*seg, (backup::LogSegment{.ObjectKey = "1a2b3c4d",
                                      .Position = "0/3000060",
                                      .Store = "db",
                                      .Slot = "tavrin_dr_pairabcd",
                                      .Timeline = 2,
                                      .LagBytes = 33554432,
                                      .WalStatus = "lost",
                                      .LocalWalBytes = std::int64_t{12} * 1024}));

  // 12 GiB on the claim against the default cap of 10240 MiB.
  const Status runErr = Fail("dr step \"backup\" failed");
  // 12582912 KiB × 1024 is 12884901888 bytes. The cap of 10240 MiB is 10737418240 bytes, so the
  // run error gains the local byte count and localWalOverCap=true.
  auto failed = s.ShipResult({{"list", "#kib 12582912\n"}}, runErr);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "dr step \"backup\" failed; localWalBytes=12884901888; localWalOverCap=true");
  // With no list log there is no count to add, so the run error comes back unchanged.
  auto early = s.ShipResult({}, runErr);
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().Text(), "dr step \"backup\" failed");
  // An empty slot log means the slot query returned no row, which is reported as the slot missing
  // on the primary.
  EXPECT_THAT(s.ShipResult({{"slot", ""}, {"list", ""}}, {}).error().Text(),
              HasSubstr("replication slot tavrin_dr_pairabcd is missing on the primary"));
  // A slot line with fewer than five fields is rejected and quoted in the error.
  EXPECT_THAT(s.ShipResult({{"slot", "a|b"}}, {}).error().Text(), HasSubstr("unexpected slot status: a|b"));
  // A well-formed slot line is not enough: without a backup log carrying "snapshot <id> saved"
  // there is no object key, so there is no segment.
  EXPECT_THAT(s.ShipResult({{"slot", "0/1|reserved|t|0/2|0"}}, {}).error().Text(), HasSubstr("no snapshot id"));
}

// The backup step's script with a stand-in for restic that ends with each
// status: 3 (a snapshot saved without the files restic could not read)
// fails the step like any other failure, so the pod never reaches the prune
// and the ship reports no segment.
TEST(ClusterShipper, TheBackupStepFailsUnlessResticStoredEveryFile) {
  auto steps = shipper().ShipSteps(plan());
  ASSERT_TRUE(steps);
  // The two asserts pin the step order the comment above relies on: the prune comes directly after
  // the backup, so a failed backup stops the pod before it.
  ASSERT_EQ((*steps)[3].Name, "backup");
  ASSERT_EQ((*steps)[4].Name, "prune") << "the prune is the step after the backup";
  const std::string script = (*steps)[3].Argv.at(2);
  struct Case {
    int restic;
    bool fails;
    bool note;
  };
  // Each case gives the exit status of the command the script runs, whether the step must fail,
  // and whether the script must add its note that restic could not read every WAL file. Only
  // status 3 adds that note.
  for (const Case& c : {Case{0, false, false}, Case{1, true, false}, Case{3, true, true}, Case{4, true, false}}) {
    SCOPED_TRACE(c.restic);
    proc::Output printed;
    // The script's $0 is "backup". Its arguments are an inner sh that prints a snapshot line and
    // exits with c.restic, and that inner sh's own $0 is "restic". combined merges stderr into
    // out, so the note is found wherever it is printed.
    auto ran = proc::Run(Context::Background(),
                         proc::Spec{.argv = {"sh", "-c", script, "backup", "sh", "-c",
                                             fmt::format("echo snapshot 1a2b3c4d saved; exit {}", c.restic), "restic"},
                                    .combined = true},
                         &printed);
    EXPECT_EQ(!ran, c.fails) << printed.out;
    // The script passes the command's exit status through unchanged, status 3 included, instead of
    // mapping it to a status of its own.
    EXPECT_EQ(printed.exit_code, c.restic);
    // The snapshot line is printed even when the step fails. That is why ShipResult must go by the
    // run error and not by this line.
    EXPECT_THAT(printed.out, HasSubstr("snapshot 1a2b3c4d saved"));
    EXPECT_EQ(printed.out.find("restic could not read every WAL file") != std::string::npos, c.note) << printed.out;
  }

  // The run of such a pod: the backup step failed, the prune never ran.
  const ClusterShipper s = shipper();
  // The backup log still holds a snapshot line, but the run error wins. The list's 16384 KiB is
  // 16777216 bytes, under the cap, so only localWalBytes is appended.
  const Status runErr = Fail("step backup failed: …tavrin-dr: restic could not read every WAL file; the ship failed");
  auto seg = s.ShipResult({{"slot", "0/3000060|reserved|t|0/3000060|0\n"},
                           {"list", "000000010000000000000005\n#kib 16384\n"},
                           {"repo", ""},
                           {"backup", "snapshot 1a2b3c4d saved\n"}},
                          runErr);
  ASSERT_FALSE(seg) << "a ship whose snapshot may lack WAL reports no segment";
  EXPECT_EQ(seg.error().Text(),
            "step backup failed: …tavrin-dr: restic could not read every WAL file; the ship failed; "
            "localWalBytes=16777216");
}

TEST(ClusterBase, StepsOfAPlanWithAStreamedAndAnOtherStore) {
  // The plan holds db (shipped by the shipper), shop (a MySQL store whose base is streamed through
  // its own step) and cache (a Redis store with neither). The order is db, shop, cache after the
  // insert at position 1.
  backup::Plan p = plan();
  backup::StorePlan cache{.Spec = storeSpec("cache", "redis"), .Target = {.Host = "r"}, .Image = "redis:7"};
  p.Stores = {shipper().Store, cache};
  // shop's base step and its log reader come from this value. Its Read ignores the log and always
  // returns the start position b.1:4.
  const StreamedBase shop{
      .Store = "shop",
      .Step = {.Name = "base-shop", .Image = "mariadb:11", .Argv = {"true"}},
      .Read = [](std::string_view) { return Result<backup::Base>(backup::Base{.StartLSN = "b.1:4"}); }};
  p.Stores.insert(p.Stores.begin() + 1, backup::StorePlan{.Spec = storeSpec("shop", "mysql"), .Image = "mariadb:11"});
  auto steps = ClusterBaseSteps({shipper()}, {shop}, p);
  ASSERT_TRUE(steps) << steps.error().Text();
  Strings names;
  for (const backup::Step& s : *steps) names.push_back(s.Name);
  ASSERT_GE(names.size(), 5u);
  EXPECT_EQ(names.front(), "prepare");
  // prepare creates one work directory per store, in the plan's order, and opens /work to every
  // user with 0777. The later steps can then write there whatever user their image runs as.
  EXPECT_EQ((*steps)[0].Argv, (Strings{"sh", "-c", R"(mkdir -p "$@" && chmod -R 0777 /work)", "prepare", "/work/db",
                                       "/work/shop", "/work/cache"}));
  // The step order is: prepare, the shipped bases, the streamed bases, a dump for each other
  // store, the repo check, and last the backup.
  EXPECT_EQ(names[1], "base-db");
  EXPECT_EQ(names[2], "base-shop");
  EXPECT_THAT(names[3], ::testing::StartsWith("dump-cache-"));
  EXPECT_EQ(names[names.size() - 2], "repo");
  const backup::Step& b = steps->back();
  EXPECT_EQ(b.Env.at("TAVRIN_BASES"), "db shop");
  // The backup step tags the snapshot "base", then the plan tags, then one store tag per store
  // with a base. Cache gets no tag.
  EXPECT_EQ(Strings(b.Argv.begin() + 4, b.Argv.end()),
            (Strings{"restic", "backup", "--host", "agent", "/snap", "--tag", "base", "--tag", "pairing-p1", "--tag",
                     "epoch-3", "--tag", "store-db", "--tag", "store-shop"}));
  const backup::Step& pgBase = (*steps)[1];
  // After its script, the PostgreSQL base step receives "base", the store name and a JSON fragment
  // naming the store and its slot.
  EXPECT_EQ(Strings(pgBase.Argv.begin() + 3, pgBase.Argv.end()),
            (Strings{"base", "db", R"({"store":"db","slot":"tavrin_dr_pairabcd",)"}));

  // ClusterBaseResult reads db's base from the backup_label-style START WAL LOCATION and START
  // TIMELINE lines in its log. shop's base comes from its Read function, and the snapshot id from
  // the backup log. Bases come back shippers first, then streamed stores.
  auto result = ClusterBaseResult({shipper()}, {shop},
                                  {{"backup", "snapshot abcdef12 saved"},
                                   {"base-db", "START WAL LOCATION: 0/2000028 (file x)\nSTART TIMELINE: 3\n"}});
  ASSERT_TRUE(result) << result.error().Text();
  EXPECT_EQ(result->ID, "abcdef12");
  // A streamed base carries no slot and timeline 0, because its Read only returned a start
  // position.
  EXPECT_EQ(result->Bases,
            (std::vector<backup::Base>{{"db", "tavrin_dr_pairabcd", "0/2000028", 3}, {"shop", "", "b.1:4", 0}}));
  // A shipped store whose base log is missing fails the whole result; no partial list of bases is
  // returned.
  EXPECT_THAT(ClusterBaseResult({shipper()}, {}, {{"backup", "snapshot abcdef12 saved"}}).error().Text(),
              HasSubstr("base of store \"db\": no start location"));
}

TEST(ClusterBase, Refusals) {
  backup::Plan p = plan();
  p.Stores = {shipper().Store};
  struct Case {
    std::string name;
    std::vector<ClusterShipper> shippers;
    backup::Plan plan;
    std::string want;
  };
  // Each case changes one thing in an otherwise valid plan, so each error text can be traced to a
  // single rule.
  backup::Plan noRepo = p;
  noRepo.Restic.RepoURL = "";
  ClusterShipper spaced = shipper();
  spaced.Store.Spec.Name = "my db";
  backup::Plan spacedPlan = p;
  spacedPlan.Stores = {spaced.Store};
  backup::Plan empty = p;
  empty.Stores = {};
  for (const Case& c : std::vector<Case>{
           {"no repository", {}, noRepo, "a cluster installation needs an artifact store"},
           {"no shipper", {}, p, "a physical base needs a streamed store"},
           {"name with a blank", {spaced}, spacedPlan, "store name \"my db\" can't be used in a path"},
           {"shipper not in the plan", {shipper()}, empty, "a shipped store is missing from the plan"},
       }) {
    // Refusals happen while the list is built, before any step could run.
    auto got = ClusterBaseSteps(c.shippers, {}, c.plan);
    ASSERT_FALSE(got) << c.name;
    EXPECT_THAT(got.error().Text(), HasSubstr(c.want)) << c.name;
  }
}

backup::resticSnapshot snap(std::string id, std::string at, Strings tags) {
  // The full ID is the short id padded with '0' to 64 characters. Both forms then refer to the
  // same snapshot, so a lookup by short id matches its full ID.
  return backup::resticSnapshot{
      .ID = id + std::string(64 - id.size(), '0'), .ShortID = id, .Time = ParseRFC3339(at).value(), .Tags = tags};
}

Catalog catalog() {
  Catalog c;
  // One base of db, taken at 09:58 on timeline 1, with 10 GiB processed. That figure feeds
  // WorkBytes below.
  c.Bases = {snap("aaaa1111", "2024-05-01T09:58:00Z", {"base", "pairing-p1", "epoch-3", "store-db", "timeline-1"})};
  c.Bases[0].Summary = backup::resticSummary{.TotalBytesProcessed = std::int64_t{10} << 30};
  // Four epoch-3 ships five minutes apart (09:50, 10:00, 10:05, 10:10) and one epoch-2 ship at
  // 10:07. The epoch-2 ship falls between them in time, so a filter on the epoch is exercised.
  c.Ships["db"] = {snap("bbbb0000", "2024-05-01T09:50:00Z", {"wal", "epoch-3"}),
                   snap("bbbb1111", "2024-05-01T10:00:00Z", {"wal", "epoch-3"}),
                   snap("bbbb2222", "2024-05-01T10:05:00Z", {"wal", "epoch-3"}),
                   snap("bbbb3333", "2024-05-01T10:10:00Z", {"wal", "epoch-3"}),
                   snap("cccc0000", "2024-05-01T10:07:00Z", {"wal", "epoch-2"})};
  return c;
}

TEST(ClusterPITR, StepsTargetsAndResult) {
  ClusterPITR c{.PairingID = "p1",
                .Store = shipper().Store,
                .Restic = plan().Restic,
                .BaseID = "aaaa1111",
                .TargetTime = "2024-05-01T10:03:00Z",
                .Assertions = {{.Kind = "a", .Database = "app", .Query = "SELECT 1"},
                               {.Kind = "b", .Database = "app", .Query = "SELECT 2"}}};
  // Setting the target's databases here makes them part of the PITR's store.
  c.Store.Target.Databases = {"app"};
  auto built = c.Steps(catalog());
  ASSERT_TRUE(built) << built.error().Text();
  Strings names;
  for (const backup::Step& s : built->Steps) names.push_back(s.Name);
  // Three ships are restored: with the target at 10:03, the second one is bbbb1111 at 10:00. The
  // epoch-2 ship at 10:07 and the epoch-3 ship at 10:10 are not among them.
  EXPECT_EQ(names, (Strings{"restore-db", "wal-0-db", "wal-1-db", "wal-2-db", "pitr-db"}));
  EXPECT_EQ(built->Steps[2].Argv, (Strings{"restic", "restore", "bbbb1111", "--target", "/work/in"}));
  const backup::Step& check = built->Steps.back();
  // The check step gets the target time in PostgreSQL's own text form, "YYYY-MM-DD HH:MM:SS+00",
  // not in RFC 3339.
  EXPECT_EQ(Strings(check.Argv.begin() + 3, check.Argv.end()),
            (Strings{"pitr", "db", "2024-05-01 10:03:00+00", "3600"}));
  // Assertions travel through the environment as a count plus indexed variables. Index 1 is the
  // second assertion, so the indexes start at 0.
  EXPECT_EQ(check.Env.at("TAVRIN_AN"), "2");
  EXPECT_EQ(check.Env.at("TAVRIN_ADB_1"), "app");
  EXPECT_EQ(check.Env.at("TAVRIN_ASQL_1"), "SELECT 2");
  // With the 10 GiB base found, the work volume is sized at 24 GiB. For an unknown base only 2 GiB
  // is asked.
  EXPECT_EQ(c.WorkBytes(catalog()), (std::int64_t{24} << 30));
  c.BaseID = "nothing";
  EXPECT_EQ(c.WorkBytes(catalog()), (std::int64_t{2} << 30));
  c.BaseID = "aaaa1111";
  // A count no listing passes still sizes no wrapped volume.
  Catalog huge = catalog();
  huge.Bases[0].Summary->TotalBytesProcessed = std::numeric_limits<std::int64_t>::max();
  // A processed-byte count at the int64 maximum gives the maximum back instead of wrapping to a
  // negative or small size.
  EXPECT_EQ(c.WorkBytes(huge), std::numeric_limits<std::int64_t>::max());

  c.TargetTime = "2024-05-01T09:57:59Z";
  // A target before the base is not an error. It yields no steps and a reason telling the operator
  // to pick an older base.
  auto early = c.Steps(catalog());
  ASSERT_TRUE(early);
  EXPECT_TRUE(early->Steps.empty());
  EXPECT_EQ(early->Reason,
            "targetTime 2024-05-01T09:57:59Z is before base aaaa1111 (2024-05-01T09:58:00Z): pick an older base");
  c.TargetTime = "2024-05-01T09:58:00Z";
  // A target equal to the base time is allowed, so the bound is inclusive.
  EXPECT_FALSE(c.Steps(catalog())->Steps.empty());
  c.TargetTime = "yesterday";
  // A target that is not a time fails the build instead of producing a reason.
  EXPECT_FALSE(c.Steps(catalog()));

  const backup::StepLogs logs = {
      {"pitr-db", "#replaySeconds 40\n#recoveredTo 2024-05-01T10:02:59.250000Z\n#verdict ok\n"}};
  // RestoreSeconds is the elapsed time minus the replay time: 100 − 40 = 60.
  backup::PITRResult r = c.Result(logs, {}, std::chrono::seconds(100));
  EXPECT_TRUE(r.OK);
  EXPECT_EQ(r.ReplaySeconds, 40);
  EXPECT_EQ(r.RestoreSeconds, 60);
  EXPECT_EQ(r.RecoveredTo, "2024-05-01T10:02:59.250000Z");
  // With 10 s elapsed against 40 s of replay, the difference is clamped to 0 instead of going
  // negative.
  EXPECT_EQ(c.Result(logs, {}, std::chrono::seconds(10)).RestoreSeconds, 0);
  // A run error becomes the reason with a "restore: " prefix, whatever the log says.
  EXPECT_EQ(c.Result(logs, Status(Fail("boom")), std::chrono::seconds(1)).Reason, "restore: boom");
  EXPECT_EQ(c.Result({}, {}, std::chrono::seconds(1)).Reason, "the recovery pod ended without a verdict");
  // Seconds that are no finite time at least 0 make no verdict, whatever
  // else the pod printed; the line is named.
  for (const std::string bad : {"-1", "nan", "inf", "1e999", "4s"}) {
    SCOPED_TRACE(bad);
    const std::string line = "#replaySeconds " + bad;
    backup::PITRResult odd = c.Result({{"pitr-db", line + "\n#verdict ok\n"}}, {}, std::chrono::seconds(100));
    EXPECT_FALSE(odd.OK);
    EXPECT_EQ(odd.Reason, "step output line \"" + line + "\": not a number of seconds at least 0");
    EXPECT_EQ(odd.RestoreSeconds, 100);
  }
  // More than a day was never measured: a DR pod is stopped long before.
  for (const std::string big : {"86400.001", "86401", "1e300"}) {
    SCOPED_TRACE(big);
    const std::string line = "#replaySeconds " + big;
    backup::PITRResult odd = c.Result({{"pitr-db", line + "\n#verdict ok\n"}}, {}, std::chrono::seconds(100));
    EXPECT_FALSE(odd.OK);
    EXPECT_EQ(odd.Reason, "step output line \"" + line + "\": more than 86400 seconds, longer than any DR pod runs");
  }
  // Decimal fractions and exponent forms are read as numbers, so "8.64e4" is the same 86400 as
  // "86400".
  for (const auto& [text, seconds] : std::vector<std::pair<std::string, double>>{
           {"0", 0}, {"0.25", 0.25}, {"1e3", 1000}, {"86400", 86400}, {"8.64e4", 86400}}) {
    backup::PITRResult fine =
        c.Result({{"pitr-db", "#replaySeconds " + text + "\n#verdict ok\n"}}, {}, std::chrono::seconds(100000));
    EXPECT_TRUE(fine.OK) << text;
    EXPECT_EQ(fine.ReplaySeconds, seconds) << text;
  }
  // A line as long as the log is quoted by its head.
  const std::string longLine = "#replaySeconds " + std::string(200, '9') + "x";
  // The reason quotes at most the first 120 bytes of a bad line, followed by an ellipsis. A
  // log-sized line therefore can't flood the outcome.
  EXPECT_EQ(c.Result({{"pitr-db", longLine + "\n#verdict ok\n"}}, {}, std::chrono::seconds(1)).Reason,
            "step output line \"" + longLine.substr(0, 120) + "…\": not a number of seconds at least 0");
}

// The recovered time goes into the operation's outcome beside the other
// stores' ones: only an RFC 3339 time is taken, whatever else the log holds.
TEST(ClusterPITR, RecoveredToIsAnRFC3339TimeOrNoVerdict) {
  // Only the store is set: Result uses nothing else here.
  const ClusterPITR c{.Store = shipper().Store};
  struct row {
    std::string value;
    bool taken;
  };
  // Fractions of up to nine digits and numeric offsets are taken. A tenth digit, a space instead
  // of 'T', a short "+00" offset and an impossible date such as February 30 are all refused.
  const std::vector<row> rows = {
      {"2024-05-01T10:02:59.250000Z", true},
      {"2024-05-01T10:02:59Z", true},
      {"2024-05-01T12:02:59.123456789+02:00", true},
      {"2024-05-01T10:02:59.1234567891Z", false},
      // PostgreSQL's own text of a timestamptz.
      {"2024-05-01 10:02:59.25+00", false},
      // A second entry of the outcome's list, a path, a NUL, a line break.
      {"2024-05-01T10:02:59Z,2024-05-02T00:00:00Z", false},
      {"../../etc/passwd", false},
      {std::string("2024-05-01T10:02:59Z\0x", 22), false},
      {"2024-05-01T10:02:59Z\rinjected", false},
      {"2024-02-30T10:02:59Z", false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(Quote(r.value));
    const std::string line = "#recoveredTo " + r.value;
    const backup::PITRResult got =
        c.Result({{"pitr-db", "#replaySeconds 4\n" + line + "\n#verdict ok\n"}}, {}, std::chrono::seconds(10));
    EXPECT_EQ(got.OK, r.taken) << got.Reason;
    if (r.taken) {
      EXPECT_EQ(got.RecoveredTo, r.value);
    } else {
      // A refused time also voids the verdict and leaves RecoveredTo empty. A bad value is never
      // carried into the outcome.
      EXPECT_EQ(got.Reason, "step output line " + Quote(line) + ": not an RFC 3339 time");
      EXPECT_EQ(got.RecoveredTo, "");
    }
  }
  // A server that replayed nothing prints the marker alone: no time, and
  // the verdict stands.
  const backup::PITRResult none = c.Result({{"pitr-db", "#recoveredTo \n#verdict ok\n"}}, {}, std::chrono::seconds(1));
  EXPECT_TRUE(none.OK) << none.Reason;
  EXPECT_EQ(none.RecoveredTo, "");
}

// The user switch of the check step, run by sh with a PATH that holds some
// of the three tools as stand-ins printing how they were called: the first
// of gosu, su-exec and setpriv runs the server, and an image with none fails
// the check naming what was looked for.
TEST(ClusterPITR, TheScratchServerRunsAsPostgresThroughTheFirstToolFound) {
  struct row {
    Strings tools;
    std::string want;
  };
  // The rows show the priority gosu, then su-exec, then setpriv, whatever else is present. Only
  // setpriv needs explicit uid, gid and group options. With no tool, the "ran" line is absent, so
  // the script stops the shell before the next command.
  const std::vector<row> rows = {
      {{}, "#verdict fail the image has none of gosu, su-exec or setpriv to run postgres as its own user\n"},
      {{"setpriv"}, "setpriv --reuid=postgres --regid=postgres --init-groups postgres -D /work/pgdata\nran\n"},
      {{"su-exec", "setpriv"}, "su-exec postgres postgres -D /work/pgdata\nran\n"},
      {{"gosu", "su-exec", "setpriv"}, "gosu postgres postgres -D /work/pgdata\nran\n"},
      {{"gosu"}, "gosu postgres postgres -D /work/pgdata\nran\n"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(Join(r.tools, ","));
    auto dir = fs::MakeTempDir("tavrin-aspostgres-");
    ASSERT_TRUE(dir) << dir.error().Text();
    for (const std::string& tool : r.tools) {
      // Each tool written here is a 0755 script that echoes its own name and arguments.
      ASSERT_TRUE(fs::WriteFile(fs::Join(*dir, tool), "#!/bin/sh\necho \"" + tool + " $*\"\n", 0755));
    }
    auto ran = proc::Run(
        Context::Background(),
        {.argv = {"/bin/sh", "-c", std::string(kAsPostgresScript) + "$as postgres -D /work/pgdata\necho ran\n"},
         .env = Strings{"PATH=" + *dir}});
    // The directory is removed before the asserts, so a failing row leaves nothing behind.
    EXPECT_TRUE(fs::RemoveAll(*dir));
    ASSERT_TRUE(ran) << ran.error().Text();
    EXPECT_EQ(ran->out, r.want);
    EXPECT_EQ(ran->err, "");
  }
}

ClusterStandby standby() {
  ClusterStandby s;
  s.PairingID = "p1";
  s.Epoch = 3;
  s.Store = shipper().Store;
  s.Restic = plan().Restic;
  // PGData lies under the claim's mount path. The seed steps mount the claim at MountPath and
  // write below PGData.
  s.Layout = {.Kind = "StatefulSet",
              .Workload = "db",
              .Container = "postgres",
              .Image = "postgres:16",
              .PGData = "/var/lib/postgresql/data/pgdata",
              .Claim = "data-db-0",
              .MountPath = "/var/lib/postgresql/data"};
  return s;
}

TEST(ClusterStandby, SeedAndPullSteps) {
  const ClusterStandby s = standby();
  auto seed = s.SeedSteps(catalog(), "aaaa1111");
  ASSERT_TRUE(seed) << seed.error().Text();
  Strings names;
  for (const backup::Step& st : *seed) names.push_back(st.Name);
  // Seeding restores the base, seeds the data directory, then restores all four epoch-3 ships and
  // finishes. The epoch-2 ship is left out.
  EXPECT_EQ(names, (Strings{"restore-db", "seed-db", "wal-0-db", "wal-1-db", "wal-2-db", "wal-3-db", "finish-db"}));
  EXPECT_EQ((*seed)[2].Claims, (std::map<std::string, std::string>{{"data-db-0", "/var/lib/postgresql/data"}}));
  // Restored WAL lands in tavrin_dr/in inside PGDATA, on the mounted data claim.
  EXPECT_EQ((*seed)[2].Argv.back(), "/var/lib/postgresql/data/pgdata/tavrin_dr/in");
  // The finish step records in TAVRIN_SEED which ship was last applied. A later pull starts after
  // it.
  EXPECT_THAT(seed->back().Env.at("TAVRIN_SEED"), HasSubstr(R"("lastWal":"bbbb3333")"));

  StandbyState rec{.PairingID = "p1",
                   .Epoch = 3,
                   .Store = "db",
                   .Base = "aaaa1111",
                   .LastWal = "bbbb1111",
                   .WalEnd = "000000000000000A"};
  // From a record whose last ship is bbbb1111, a pull checks the WAL and then restores the two
  // newer ships. The returned record moves LastWal on to bbbb3333.
  auto pull = s.PullSteps(rec, catalog(), false, false);
  ASSERT_TRUE(pull);
  names.clear();
  for (const backup::Step& st : pull->Steps) names.push_back(st.Name);
  EXPECT_EQ(names, (Strings{"walcheck-db", "wal-0-db", "wal-1-db", "finish-db"}));
  EXPECT_EQ(pull->Ships, 2);
  EXPECT_EQ(pull->Record.LastWal, "bbbb3333");
  // With both flags true, the list starts directly with the first WAL step, and that step runs
  // through sh.
  auto final = s.PullSteps(rec, catalog(), true, true);
  ASSERT_TRUE(final);
  EXPECT_EQ(final->Steps.front().Name, "wal-0-db");
  EXPECT_EQ(final->Steps.front().Argv.at(0), "sh");
  rec.LastWal = "bbbb3333";
  // With nothing newer than the recorded ship, one step remains and no ships are counted.
  auto none = s.PullSteps(rec, catalog(), false, false);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->Steps.size(), 1u);
  EXPECT_EQ(none->Ships, 0);

  ClusterStandby bad = s;
  bad.Layout.PGData = "/var/lib/postgresql/my data";
  // A PGDATA with a blank is refused by name.
  EXPECT_THAT(bad.SeedSteps(catalog(), "aaaa1111").error().Text(), HasSubstr("unsupported PGDATA"));
  // As strict as a compose host's: no path that could name a parent.
  for (const char* unclean : {"/", "//", "/var//data", "/var/lib/postgresql/data/..", "/var/./data", ""}) {
    SCOPED_TRACE(unclean);
    // Both paths are set to the same value, so neither check can pass on the other path.
    bad.Layout.PGData = unclean;
    bad.Layout.MountPath = unclean;
    EXPECT_FALSE(bad.check());
    EXPECT_FALSE(bad.SeedSteps(catalog(), "aaaa1111"));
    // check, SeedSteps and PullSteps all refuse these paths, so none of them can build a list.
    EXPECT_FALSE(bad.PullSteps(rec, catalog(), false, false));
  }
}

// The wipe step's script on this machine's sh. Its own guard refuses an empty
// or root PGDATA before any command runs: every command it could run is a
// stand-in on PATH that only notes its call, so a guard that let the path
// through would be seen without harm.
TEST(ClusterStandby, WipeRefusesAnEmptyOrRootPGDataItself) {
  const std::string dir = fs::MakeTempDir("tavrin-wipe-").value();
  const std::string bin = fs::Join(dir, "bin");
  const std::string calls = fs::Join(dir, "calls");
  ASSERT_TRUE(fs::MkdirAll(bin, 0700));
  // Each of these tools is replaced by a script that appends its name and arguments to the calls
  // file. Any command the script runs leaves a trace there.
  for (const char* tool : {"mkdir", "stat", "find", "rm", "chown", "chmod"}) {
    ASSERT_TRUE(
        fs::WriteFile(fs::Join(bin, tool), fmt::format("#!/bin/sh\necho \"{} $*\" >> {}\n", tool, calls), 0700));
  }
  for (const char* pgdata : {"", "/", "//", "///"}) {
    SCOPED_TRACE(pgdata);
    ClusterStandby s = standby();
    s.Layout.PGData = pgdata;
    std::vector<std::string> argv = s.WipeStep().Argv;
    ASSERT_EQ(argv.at(0), "sh");
    // PATH holds only the recording tools, and sh is not among them. So the shell is named by its
    // absolute path.
    argv[0] = "/bin/sh";
    proc::Output out;
    auto ran = proc::Run(Context::Background(), proc::Spec{.argv = argv, .env = Strings{"PATH=" + bin}}, &out);
    EXPECT_FALSE(ran);
    // The guard exits with status 2 and names the refused value. The calls file never exists, so
    // no tool ran before the refusal.
    EXPECT_EQ(out.exit_code, 2);
    EXPECT_EQ(out.err, fmt::format("unsupported PGDATA {}\n", pgdata));
    EXPECT_FALSE(fs::Exists(calls)) << fs::ReadFile(calls).value_or("");
  }

  // A PGDATA below the root is emptied with the machine's own tools, the
  // directory kept with mode 0700.
  const std::string pgdata = fs::Join(dir, "pgdata");
  ASSERT_TRUE(fs::MkdirAll(fs::Join(pgdata, "base/1"), 0755));
  ASSERT_TRUE(fs::WriteFile(fs::Join(pgdata, "PG_VERSION"), "16\n", 0600));
  ASSERT_TRUE(fs::WriteFile(fs::Join(pgdata, ".hidden"), "x", 0600));
  ClusterStandby s = standby();
  s.Layout.PGData = pgdata;
  // This run leaves the environment alone, so the machine's real mkdir, find, rm and the others
  // are used.
  auto ran = proc::Run(Context::Background(), proc::Spec{.argv = s.WipeStep().Argv});
  ASSERT_TRUE(ran) << ran.error().Text();
  // Everything inside PGDATA is gone, dotfiles and subdirectories included. The directory itself
  // stays, with mode 0700.
  EXPECT_TRUE(fs::ReadDir(pgdata).value().empty());
  EXPECT_EQ(fs::Mode(pgdata).value(), 0700u);
  // The sibling bin directory survives, so the wipe stayed inside PGDATA.
  EXPECT_TRUE(fs::IsDir(bin));
  ASSERT_TRUE(fs::RemoveAll(dir));
}

TEST(ClusterStandby, WaitSQLAndLSNs) {
  // Without a target LSN, the two target columns are NULL. The query still returns the recovery
  // state, the replayed LSN and wal_retrieve_retry_interval.
  EXPECT_EQ(waitSQL(""),
            "SELECT pg_is_in_recovery(), COALESCE(pg_last_wal_replay_lsn()::text, ''), NULL, NULL, (SELECT setting "
            "FROM pg_settings WHERE name = 'wal_retrieve_retry_interval')");
  EXPECT_THAT(waitSQL("0/1"),
              EndsWith(", (SELECT setting FROM pg_settings WHERE name = 'wal_retrieve_retry_interval')"));
  // A quote in the LSN is doubled as in SQL, and the value is cast to pg_lsn.
  EXPECT_THAT(waitSQL("0/1'"), HasSubstr("'0/1'''::pg_lsn"));
  const ClusterStandby s = standby();
  // WaitStep accepts hex/hex with at most eight digits on each side, or an empty target.
  for (const char* ok : {"0/1", "ABCDEF01/abcdef01", ""}) EXPECT_TRUE(s.WaitStep("hydrate", ok)) << ok;
  // It refuses a missing slash, an empty side and nine hex digits.
  for (const char* bad : {"01", "/1", "0/", "123456789/1"}) EXPECT_FALSE(s.WaitStep("promote", bad)) << bad;
  // The eighth argument is the wait limit: 600 for promote and 60 for hydrate.
  EXPECT_EQ(s.WaitStep("promote", "0/1")->Argv.at(7), "600");
  EXPECT_EQ(s.WaitStep("hydrate", "0/1")->Argv.at(7), "60");
  // ParseWait finds the "#replay ok" line even when it is indented, and trims the LSN.
  EXPECT_EQ(s.ParseWait({{"wait-db", "x\n #replay ok 0/3000060 \n"}}), "0/3000060");
  // A "#replay ok" line without an LSN gives an empty string.
  EXPECT_EQ(s.ParseWait({{"wait-db", "#replay ok \n"}}), "");
  // IsWalGap matches an error whose text starts with kWalGapText, even when more text follows. An
  // empty Status or any other text is not a gap.
  EXPECT_TRUE(IsWalGap(Status(Fail(std::string(kWalGapText) + ": ship x"))));
  EXPECT_FALSE(IsWalGap({}));
  EXPECT_FALSE(IsWalGap(Status(Fail("other"))));
}

// Every list that reaches the repository names it to restic through the
// environment alone: the ship, the base, the catalog, a point-in-time check,
// a standby's seed and its pull (with the WAL check's script).
TEST(ClusterStepLists, TheRepositoryAddressStaysOutOfEveryArgument) {
  backup::Plan p = plan();
  p.Stores = {shipper().Store};
  ClusterPITR pitr{
      .PairingID = "p1", .Store = shipper().Store, .Restic = plan().Restic, .BaseID = "aaaa1111", .TargetTime = ""};
  const StandbyState rec{.PairingID = "p1",
                         .Epoch = 3,
                         .Store = "db",
                         .Base = "aaaa1111",
                         .LastWal = "bbbb1111",
                         .WalEnd = "000000000000000A"};
  auto pulled = standby().PullSteps(rec, catalog(), false, false);
  ASSERT_TRUE(pulled) << pulled.error().Text();
  ASSERT_EQ(pulled->Steps.front().Name, "walcheck-db");
  auto pitrSteps = pitr.Steps(catalog());
  ASSERT_TRUE(pitrSteps) << pitrSteps.error().Text();
  // Each builder's output is checked with the same helper: the repository address and its password
  // may appear in a step's environment, never in its arguments.
  const std::pair<std::string, Result<std::vector<backup::Step>>> lists[] = {
      {"ship", shipper().ShipSteps(p)},
      {"base", ClusterBaseSteps({shipper()}, {}, p)},
      {"catalog", CatalogSteps("p1", {"db"}, plan().Restic)},
      {"point-in-time check", pitrSteps->Steps},
      {"seed", standby().SeedSteps(catalog(), "aaaa1111")},
      {"pull", pulled->Steps},
  };
  for (const auto& [what, steps] : lists) {
    SCOPED_TRACE(what);
    ASSERT_TRUE(steps) << steps.error().Text();
    backup::golden::ExpectRepoInEnvOnly(*steps, kRepo, kRepoSecret);
  }
}

}  // namespace
}  // namespace tavrin::wal
