// The cluster step lists of MariaDB stores as golden tables: names through
// the container-name rule, images, argument vectors, environment names,
// standard input and claims; and the refusals of the builders.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/backup/binlog/cluster/cluster_catalog.h"
#include "internal/backup/binlog/cluster/cluster_pitr.h"
#include "internal/backup/binlog/cluster/cluster_shipper.h"
#include "internal/backup/binlog/cluster/cluster_standby.h"
#include "internal/backup/binlog/cursor.h"
#include "internal/backup/binlog/image.h"
#include "internal/backup/clustersteps.h"
#include "internal/backup/driver.h"
#include "internal/base/process.h"
#include "internal/base/time.h"
#include "testing/backupkit/clustersteps_golden.h"

namespace tavrin::binlog {
namespace {

using backup::golden::ExpectSteps;
using backup::golden::WantStep;
using ::testing::HasSubstr;
using Strings = std::vector<std::string>;

// An address that carries a password, which no argument may show.
const std::string kRepoSecret = "binlog-url-pw";
// The repository address embeds the password constant, so the final test can search every argument
// for the whole address and, separately, for the password alone.
const std::string kRepo = "rest:https://dr:" + kRepoSecret + "@objects.example/dr";
// The agent image is expected verbatim as the image of the walk and plan steps, which shows that
// the builders pass AgentImage through unchanged.
constexpr const char* kAgent = "registry.example/tavrin-agent:1.4";

// Builds a MariaDB store with two databases and port 0. The password parameter lets a test pass an
// empty string and check that MYSQL_PWD then disappears from every step. The name "Orders_DB" has
// capitals and an underscore, and the step names expected below turn it into "orders-db".
backup::StorePlan orders(const std::string& password = "pw") {
  backup::StorePlan sp;
  sp.Spec.Name = "Orders_DB";
  sp.Spec.Engine = "mysql";
  // Port 0 here still appears as "3306" in kClient, so the builders replace a zero port with the
  // default.
  sp.Target = {.Host = "orders-primary.shop.svc", .Port = 0, .User = "dr", .Password = password};
  sp.Target.Databases = {"shop", "audit"};
  sp.Image = "mariadb:10.6";
  return sp;
}

// With the default empty image, the golden tables expect "restic/restic:0.17.3" on every restic
// step, so an empty image falls back to that. ShipStepsGolden later sets its own image to show
// that a set image wins.
backup::Restic repo(const std::string& image = "") {
  backup::Restic r;
  r.Image = image;
  r.Password = "repo-pw";
  r.RepoURL = kRepo;
  // These two backend variables follow RESTIC_PASSWORD and RESTIC_REPOSITORY in kResticEnv, so the
  // expected environment names come in that order.
  r.BackendEnv = {{"AWS_ACCESS_KEY_ID", "ak"}, {"AWS_SECRET_ACCESS_KEY", "sk"}};
  return r;
}

// The client argv every SQL step is expected to use. It is the target's connection flags followed
// by -N -B, which make the client print tab-separated rows with no column names, so the scripts
// can read bare values.
const Strings kClient = {"mariadb", "--protocol=TCP", "-h", "orders-primary.shop.svc", "-P", "3306", "-u", "dr", "-N",
                         "-B"};
// Every restic step carries exactly these names. The repository reaches restic through
// RESTIC_REPOSITORY, never through argv.
const Strings kResticEnv = {"RESTIC_PASSWORD", "RESTIC_REPOSITORY", "AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY"};

// The full ID is the short id padded with zeros to 64 characters. For example, "b1aaaaaa" gets 56
// zeros. This lets lookups by prefix, such as "b1aa", find a snapshot. The parsed time is
// dereferenced unchecked, so each literal passed here must be valid RFC 3339.
backup::resticSnapshot snap(const std::string& id, const std::string& when, Strings tags) {
  backup::resticSnapshot s;
  s.ID = id + std::string(64 - id.size(), '0');
  s.ShortID = id;
  s.Time = *ParseRFC3339(when);
  s.Tags = std::move(tags);
  return s;
}

// An index past the end yields an empty string instead of throwing. A step without an inline
// script then shows up as an argv mismatch in ExpectSteps rather than aborting the test.
std::string argOf(const backup::Step& s, size_t i) { return i < s.Argv.size() ? s.Argv[i] : std::string(); }

// ---- the shipper ----

TEST(ClusterShipperSteps, EnsureStepsWithAndWithoutSize) {
  // No AgentImage is set, and EnsureSteps still succeeds, so these steps need only the store and
  // the claim.
  ClusterBinlogShipper sh{.PairingID = "P1", .Store = orders(), .Claim = "drship-orders"};
  // With false there is no size step, so exactly the binlog-status step and the local step come
  // back.
  auto two = sh.EnsureSteps(false);
  ASSERT_TRUE(two) << two.error().Text();
  // The inline script is copied from the built step, so the table pins only what follows it: the
  // $0 name "status" and the client argv as the script's "$@".
  Strings status = {"sh", "-c", argOf((*two)[0], 2), "status"};
  status.insert(status.end(), kClient.begin(), kClient.end());
  const WantStep binlog{.name = "binlog-orders-db", .image = "mariadb:10.6", .argv = status, .envNames = {"MYSQL_PWD"}};
  const WantStep local{.name = "local-orders-db",
                       .image = "mariadb:10.6",
                       .argv = {"sh", "-c", argOf((*two)[1], 2)},
                       .claims = {{"drship-orders", "/binlog"}}};
  ExpectSteps(*two, {binlog, local});
  // A server that refuses SHOW BINARY LOGS must not fail the status step, so the script ends that
  // query with "|| true".
  EXPECT_THAT(argOf((*two)[0], 2), HasSubstr("SHOW BINARY LOGS' || true"));
  // The password travels in the environment, so it never shows in the process's arguments.
  EXPECT_EQ((*two)[0].Env.at("MYSQL_PWD"), "pw");

  // With true, a third step measures the store's size after the other two.
  auto three = sh.EnsureSteps(true);
  ASSERT_TRUE(three);
  Strings size = kClient;
  // The query sums data and index length over information_schema.tables. COALESCE turns the NULL
  // from no rows into 0.
  size.insert(size.end(), {"-e", "SELECT COALESCE(SUM(data_length + index_length), 0) FROM information_schema.tables"});
  ExpectSteps(
      *three,
      {binlog, local, {.name = "size-orders-db", .image = "mariadb:10.6", .argv = size, .envNames = {"MYSQL_PWD"}}});

  // Without a password no step carries any environment.
  sh.Store = orders("");
  // With an empty password, not even an empty MYSQL_PWD is set, so every step's Env is empty.
  auto bare = sh.EnsureSteps(true);
  ASSERT_TRUE(bare);
  for (const backup::Step& s : *bare) EXPECT_TRUE(s.Env.empty()) << s.Name;
}

TEST(ClusterShipperSteps, ShipperCommandAndOptionFile) {
  // The password holds a double quote and a backslash. It is compared below against
  // optionFileContent given the raw password, so any quoting of the option file is up to that
  // function.
  ClusterBinlogShipper sh{.PairingID = "P1", .Store = orders("p\"w\\x")};
  // ShipperCommand returns a four-element wrapper, sh -c <script> drship, plus the shipper's
  // arguments. The script execs "$@" with one more word, "$f", so the shipper replaces the shell.
  const auto [command, args] = sh.ShipperCommand();
  ASSERT_EQ(command.size(), 4u);
  EXPECT_EQ(command[0], "sh");
  EXPECT_EQ(command[3], "drship");
  EXPECT_THAT(command[2], HasSubstr(R"(exec "$@" "$f")"));
  // The server id comes from BinlogServerID over the pairing and the store name. The result file
  // prefix is /binlog/, the path where the claim is mounted in the other steps.
  EXPECT_EQ(args, (Strings{"mariadb-binlog", "--defaults-extra-file=/run/tavrin/my.cnf", "--read-from-remote-server",
                           "--raw", "--stop-never",
                           "--stop-never-slave-server-id=" + std::to_string(BinlogServerID("P1", "Orders_DB")),
                           "--result-file=/binlog/"}));
  // The target's own host, not a loopback endpoint; port 0 is 3306.
  EXPECT_EQ(sh.OptionFile(), optionFileContent("orders-primary.shop.svc", "3306", "dr", "p\"w\\x"));
  // A port other than zero is written into the option file as given.
  sh.Store.Target.Port = 3307;
  EXPECT_THAT(sh.OptionFile(), HasSubstr("port=3307\n"));
}

TEST(ClusterShipperSteps, ShipStepsGolden) {
  // Tags from the plan are passed through as --tag values, with a "binlog" tag before them and a
  // store tag after them. The claim is mounted on every step that touches the binlog files.
  ClusterBinlogShipper sh{.PairingID = "P1", .Store = orders(), .Claim = "drship-orders", .AgentImage = kAgent};
  backup::Plan plan;
  plan.Restic = repo();
  plan.Tags = {"pairing-P1", "epoch-7"};
  auto steps = sh.ShipSteps(plan);
  ASSERT_TRUE(steps) << steps.error().Text();
  const std::map<std::string, std::string> claim = {{"drship-orders", "/binlog"}};
  // The repo step's argv is built by backup::repoStep, so this test pins only that ShipSteps uses
  // it unchanged and without the claim.
  const backup::Step repoStep = backup::repoStep(plan.Restic);
  ExpectSteps(
      *steps,
      {
          {.name = "list",
           .image = "restic/restic:0.17.3",
           .argv = {"sh", "-c", argOf((*steps)[0], 2)},
           .claims = claim},
          {.name = "walk",
           .image = kAgent,
           .argv = {"/usr/local/bin/tavrin-agent", "dr-helper", "binlog-walk", "--dir", "/binlog", "--list",
                    "/work/binlog.list"},
           .claims = claim},
          {.name = "repo", .image = "restic/restic:0.17.3", .argv = repoStep.Argv, .envNames = kResticEnv},
          // restic itself, with no wrapper: its status 3 (files it could not
          // read) must fail the step and the pod before the prune.
          {.name = "backup",
           .image = "restic/restic:0.17.3",
           .argv = {"restic", "backup", "--host", "agent", "/binlog", "--tag", "binlog", "--tag", "pairing-P1", "--tag",
                    "epoch-7", "--tag", "store-Orders_DB"},
           .envNames = kResticEnv,
           .claims = claim},
          {.name = "prune",
           .image = "restic/restic:0.17.3",
           .argv = {"sh", "-c",
                    R"(sed '$d' /work/binlog.list | while read -r f; do rm -f "/binlog/$f" && echo "pruned $f"; done)"},
           .claims = claim},
      });
  // When /binlog is still empty, the list script says so rather than failing.
  EXPECT_THAT(argOf((*steps)[0], 2), HasSubstr("the binlog shipper has received nothing yet"));
  // The list script also reports the claim's usage in KiB through du, on a line prefixed with
  // "#kib".
  EXPECT_THAT(argOf((*steps)[0], 2), HasSubstr(R"x(echo "#kib $(du -sk /binlog | cut -f1)")x"));

  // A plan with its own restic image replaces the default on every step except walk, which always
  // runs the agent image.
  plan.Restic.Image = "restic/restic:0.18.0";
  auto own = sh.ShipSteps(plan);
  ASSERT_TRUE(own);
  for (const backup::Step& s : *own) EXPECT_EQ(s.Image, s.Name == "walk" ? kAgent : "restic/restic:0.18.0") << s.Name;
}

// Each case changes one thing in a good shipper or plan and expects a refusal with an exact
// message. Without that message no step list is produced.
TEST(ClusterShipperSteps, ShipStepsRefusals) {
  const ClusterBinlogShipper good{.PairingID = "P1", .Store = orders(), .Claim = "c", .AgentImage = kAgent};
  backup::Plan plan;
  plan.Restic = repo();
  struct Case {
    std::string name;
    std::function<void(ClusterBinlogShipper&, backup::Plan&)> change;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"no repository", [](auto&, auto& p) { p.Restic.RepoURL.clear(); }, backup::ErrNoArtifactStore.Text()},
      {"no agent image", [](auto& s, auto&) { s.AgentImage.clear(); },
       "the agent doesn't know its own image (AGENT_IMAGE, set by the chart), which walks the binlogs"},
      {"a store name that is a path", [](auto& s, auto&) { s.Store.Spec.Name = "../x"; },
       R"(store name "../x" is not a safe name)"},
      {"a tag restic would split", [](auto&, auto& p) { p.Tags = {"pairing-a,b"}; },
       R"(snapshot tag "pairing-a,b" is not a safe tag)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case works on fresh copies, so a change made by one case never carries over to the
    // next.
    ClusterBinlogShipper sh = good;
    backup::Plan p = plan;
    c.change(sh, p);
    auto steps = sh.ShipSteps(p);
    ASSERT_FALSE(steps);
    EXPECT_EQ(steps.error().Text(), c.want);
  }
  // The missing-repository error is also matched by identity through Is, so callers can test for
  // ErrNoArtifactStore without comparing text.
  backup::Plan noRepo = plan;
  noRepo.Restic.RepoURL.clear();
  EXPECT_TRUE(Is(good.ShipSteps(noRepo).error(), backup::ErrNoArtifactStore));
}

TEST(ClusterShipperSteps, BaseStep) {
  ClusterBinlogShipper sh{.PairingID = "P1", .Store = orders()};
  // A lowercase name already follows the container-name rule, so the step name is "base-" plus the
  // name unchanged.
  sh.Store.Spec.Name = "orders";
  auto plain = sh.baseStep();
  ASSERT_TRUE(plain) << plain.error().Text();
  EXPECT_EQ(plain->Name, "base-orders");
  EXPECT_EQ(plain->Image, "mariadb:10.6") << "no server version keeps the store's image";
  // The base step has no claim. It writes only under /work, which the pod shares.
  EXPECT_TRUE(plain->Claims.empty());
  EXPECT_EQ(plain->Env, (std::map<std::string, std::string>{{"MYSQL_PWD", "pw"}}));

  // Server version "10.11.7-MariaDB" replaces even a mysql store image with "mariadb:10.11". Only
  // major and minor are kept.
  sh.ServerVersion = "10.11.7-MariaDB";
  sh.Store.Image = "mysql:8.0";
  auto step = sh.baseStep();
  ASSERT_TRUE(step);
  EXPECT_EQ(step->Image, "mariadb:10.11");
  // After the script come: the $0 name "base", the store, the dump file name, and a JSON object
  // left open after the server version for the script to finish. The dump command follows, with
  // --single-transaction for a consistent read and --master-data=2, which writes the binlog
  // coordinates as a comment. The store's databases come next, and the result file is written
  // under /work/<store>/.
  const Strings want = {"sh",
                        "-c",
                        argOf(*step, 2),
                        "base",
                        "orders",
                        "databases.sql",
                        R"({"store":"orders","engine":"mysql","serverVersion":"10.11.7-MariaDB",)",
                        "mariadb-dump",
                        "--protocol=TCP",
                        "-h",
                        "orders-primary.shop.svc",
                        "-P",
                        "3306",
                        "-u",
                        "dr",
                        "--single-transaction",
                        "--master-data=2",
                        "--routines",
                        "--triggers",
                        "--events",
                        "--databases",
                        "shop",
                        "audit",
                        "--result-file=/work/orders/databases.sql"};
  EXPECT_EQ(step->Argv, want);
}

// The base step's shell check of a dump's coordinates agrees with the
// agent's own reading of them, on both sides of every limit: the backup of
// the same pod stores what the step writes before the agent reads its log.
TEST(ClusterShipperSteps, TheBaseStepChecksTheCoordinatesAsTheAgentReadsThem) {
  // Each pair is a file name and a position. The cases sit on both sides of the shell check's
  // limits: leading zeros, overlong numbers, names that look like options or paths, shell text,
  // spaces, escaped dots, and an empty name.
  struct Case {
    std::string file, pos;
  } cases[] = {
      {"mariadb-bin.000001", "4"},
      {"mariadb-bin.000001", "3"},
      {"mariadb-bin.000001", "0004"},
      {"mariadb-bin.000001", "0"},
      {"mariadb-bin.000001", "281474976710656"},
      {"mariadb-bin.000001", "000281474976710656"},
      {"mariadb-bin.000001", "281474976710657"},
      {"mariadb-bin.000001", "9223372036854775807"},
      {"mariadb-bin.000001", "99999999999999999999"},
      {"mariadb-bin.2147483647", "4"},
      {"mariadb-bin.0002147483647", "4"},
      {"mariadb-bin.2147483648", "4"},
      {"mariadb-bin.99999999999999999999", "4"},
      {"mariadb-bin.00001", "4"},
      {"mariadb-bin.000001.tmp", "4"},
      {"x-.000001", "4"},
      {"..000001", "4"},
      {".000001", "4"},
      {"-x.000001", "4"},
      {"-rf", "4"},
      {"../../etc/passwd", "4"},
      {"../x.000001", "4"},
      {"$(touch x).000001", "4"},
      {"a b.000001", "4"},
      {"a\\056000001", "4"},
      {"", "4"},
  };
  // The script is coordinatesCheck's definitions followed by one call with the two positional
  // arguments. "check" becomes $0 and the case values become $1 and $2.
  const std::string script = coordinatesCheck() + R"(coordinates "$1" "$2")";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file + ":" + c.pos);
    // The agent side parses the same fragment that a dump made with --master-data writes:
    // MASTER_LOG_FILE in single quotes, then MASTER_LOG_POS.
    const bool agent = ParseBinlogCoordinates("MASTER_LOG_FILE='" + c.file + "', MASTER_LOG_POS=" + c.pos).has_value();
    const proc::Spec spec{.argv = {"sh", "-c", script, "check", c.file, c.pos}};
    // This test runs a real sh on the host, so it needs a POSIX shell wherever the tests run.
    auto ran = proc::Run(Context::Background(), spec);
    // The shell exits 0 exactly when the agent's parser accepts the pair. A mismatch in either
    // direction fails the case.
    EXPECT_EQ(ran.has_value(), agent) << (ran ? "" : ran.error().Text());
  }
}

// ---- the standby catalog ----

ClusterBinlogStandby standby(const std::string& name = "Orders_DB") {
  // Epoch 7 matches the epoch-7 tags in catalogWith, which is why the epoch-12 ship is left out of
  // every chain below.
  ClusterBinlogStandby sb{.PairingID = "P1", .Epoch = 7, .Store = orders(), .Restic = repo(), .AgentImage = kAgent};
  sb.Store.Spec.Name = name;
  return sb;
}

// Two standbys are read from one list. The second has no password, so its cursor step carries no
// environment.
TEST(ClusterStandbyCatalog, StepsGolden) {
  ClusterBinlogStandby a = standby();
  ClusterBinlogStandby b = standby("billing");
  b.Store.Target.Password = "";
  // The non-empty base id and the true flag add the cursor and meta steps. The lean call further
  // down shows them drop out.
  auto steps = BinlogCatalogSteps({a, b}, "abc123", true);
  ASSERT_TRUE(steps) << steps.error().Text();
  Strings cursorArgv = kClient;
  Strings bareClient = {"mariadb", "--protocol=TCP", "-h", "orders-primary.shop.svc", "-P", "3306", "-u", "dr", "-N",
                        "-B"};
  // The meta script dumps one store's base JSON out of the base snapshot. If that fails, it prints
  // "#nometa", so the step still succeeds and the reader can tell the meta is absent.
  const std::string meta = R"(restic dump "$1" "$2" 2>/dev/null || echo "#nometa")";
  // There is one bases query for the whole pairing first, then, for each standby in the order
  // given, its cursor, binlogs and meta steps.
  ExpectSteps(*steps, {
                          {.name = "bases",
                           .image = "restic/restic:0.17.3",
                           .argv = {"restic", "snapshots", "--json", "--tag", "base,pairing-P1"},
                           .envNames = kResticEnv},
                          {.name = "cursor-orders-db",
                           .image = "mariadb:10.6",
                           .argv = cursorArgv,
                           .envNames = {"MYSQL_PWD"},
                           .stdinData = cursorReadSQL("Orders_DB")},
                          {.name = "binlogs-orders-db",
                           .image = "restic/restic:0.17.3",
                           .argv = {"restic", "snapshots", "--json", "--tag", "binlog,pairing-P1,store-Orders_DB"},
                           .envNames = kResticEnv},
                          {.name = "meta-orders-db",
                           .image = "restic/restic:0.17.3",
                           .argv = {"sh", "-c", meta, "meta", "abc123", "/snap/Orders_DB/tavrin-base.json"},
                           .envNames = kResticEnv},
                          {.name = "cursor-billing",
                           .image = "mariadb:10.6",
                           .argv = bareClient,
                           .stdinData = cursorReadSQL("billing")},
                          {.name = "binlogs-billing",
                           .image = "restic/restic:0.17.3",
                           .argv = {"restic", "snapshots", "--json", "--tag", "binlog,pairing-P1,store-billing"},
                           .envNames = kResticEnv},
                          {.name = "meta-billing",
                           .image = "restic/restic:0.17.3",
                           .argv = {"sh", "-c", meta, "meta", "abc123", "/snap/billing/tavrin-base.json"},
                           .envNames = kResticEnv},
                      });

  // With no base id and the flag off, only the bases query and the per-store binlogs query remain.
  auto lean = BinlogCatalogSteps({a}, "", false);
  ASSERT_TRUE(lean);
  Strings names;
  for (const backup::Step& s : *lean) names.push_back(s.Name);
  EXPECT_EQ(names, (Strings{"bases", "binlogs-orders-db"}));
}

TEST(ClusterStandbyCatalog, StepsRefusals) {
  struct Case {
    std::string name;
    std::vector<ClusterBinlogStandby> standbys;
    std::string baseID;
    std::string want;
  };
  ClusterBinlogStandby noRepo = standby();
  noRepo.Restic.RepoURL.clear();
  ClusterBinlogStandby commaPairing = standby();
  // A comma in the pairing id would let restic's comma-joined --tag filter gain another tag, so
  // the id is refused.
  commaPairing.PairingID = "P1,store-other";
  const std::vector<Case> cases = {
      {"no standby", {}, "", "no mysql store to read"},
      {"no repository", {noRepo}, "", backup::ErrNoArtifactStore.Text()},
      {"a pairing that would add a tag filter",
       {commaPairing},
       "",
       R"(pairing id "P1,store-other" is not a safe name)"},
      {"a store name with a comma", {standby("a,b")}, "", R"(store name "a,b" is not a safe name)"},
      {"a base id restic would take for an option",
       {standby()},
       "--no-lock",
       R"(snapshot id "--no-lock" is not valid)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto steps = BinlogCatalogSteps(c.standbys, c.baseID, true);
    ASSERT_FALSE(steps);
    EXPECT_EQ(steps.error().Text(), c.want);
  }
}

// A catalog of one store: bases b1 (10:00) and b2 of another store, ships of
// epochs 7 and 12, the meta of b1 and optionally a cursor.
BinlogCatalog catalogWith(std::optional<binlogCursor> cursor, bool withMeta = true) {
  // The catalog has bases at 10:00 for this store and at 11:00 for "billing". Its ships are at
  // 09:30, 10:30 and 11:30 in epoch 7, plus one at 10:40 in epoch 12 that the chains below must
  // skip.
  BinlogCatalog cat;
  cat.bases = {snap("b1aaaaaa", "2024-05-01T10:00:00Z", {"base", "pairing-P1", "epoch-7", "store-Orders_DB"}),
               snap("b2bbbbbb", "2024-05-01T11:00:00Z", {"base", "pairing-P1", "epoch-7", "store-billing"})};
  binlogStoreCatalog sc;
  sc.version = "10.11.7-MariaDB";
  sc.cursor = std::move(cursor);
  sc.ships = {snap("s0000000", "2024-05-01T09:30:00Z", {"binlog", "pairing-P1", "epoch-7", "store-Orders_DB"}),
              snap("s1111111", "2024-05-01T10:30:00Z", {"binlog", "pairing-P1", "epoch-7", "store-Orders_DB"}),
              snap("sx121212", "2024-05-01T10:40:00Z", {"binlog", "pairing-P1", "epoch-12", "store-Orders_DB"}),
              snap("s2222222", "2024-05-01T11:30:00Z", {"binlog", "pairing-P1", "epoch-7", "store-Orders_DB"})};
  if (withMeta) {
    // The meta's Position becomes the seed's From and the plan's --from. Its File names the dump
    // the load and PITR steps read.
    sc.meta = binlogBaseMeta{.Store = "Orders_DB",
                             .Engine = "mysql",
                             .ServerVersion = "10.11.7-MariaDB",
                             .BinlogFile = "mariadb-bin.000003",
                             .BinlogPos = 1234,
                             .Position = "mariadb-bin.000003:1234",
                             .Format = "sql",
                             .File = "databases.sql"};
  }
  cat.stores["Orders_DB"] = std::move(sc);
  return cat;
}

// The tolerant wrapper turns a failed restore into a message and a /work/pull-failed marker
// instead of failing the step and the pod. Both forms run chmod -R a+rX so that steps in other
// images can read the restored ships.
Strings shipArgv(const std::string& id, bool tolerant) {
  const std::string script =
      tolerant
          ? R"("$@" && chmod -R a+rX /work/ships || { echo "tavrin-dr: this binlog ship could not be restored" >&2; touch /work/pull-failed; })"
          : R"("$@" && chmod -R a+rX /work/ships)";
  return {"sh", "-c", script, "ship", "restic", "restore", id, "--target", "/work/ships/" + id, "--include", "/binlog"};
}

TEST(ClusterStandbySteps, SeedGolden) {
  const ClusterBinlogStandby sb = standby();
  const BinlogCatalog cat = catalogWith(std::nullopt);
  // "b1aa" is a prefix of b1aaaaaa and is enough to find the base. The cursor below keeps the id
  // as given.
  auto seed = sb.SeedSteps(cat, "b1aa");
  ASSERT_TRUE(seed) << seed.error().Text();
  EXPECT_TRUE(seed->Seeded);
  EXPECT_EQ(seed->From, "mariadb-bin.000003:1234");

  // The cursor is written dirty before the drop and load and rewritten clean after them. A seed
  // cut short therefore leaves a dirty cursor behind.
  const binlogCursor dirty{
      .PairingID = "P1", .Epoch = 7, .Base = "b1aa", .Pos = {"mariadb-bin.000003", 1234}, .Dirty = true};
  binlogCursor clean = dirty;
  clean.Dirty = false;
  Strings drop = {"sh", "-c", argOf(seed->Steps[2], 2), "drop", "/work/snap/Orders_DB/databases.sql"};
  drop.insert(drop.end(), kClient.begin(), kClient.end());
  // The load steps come from the mysql driver's Restore over snap/<store>, so the test follows
  // that driver's argv and env names rather than pinning them.
  auto loads = (*backup::DriverFor("mysql"))->Restore(sb.Store.Target, "snap/Orders_DB");
  ASSERT_TRUE(loads);
  ASSERT_EQ(loads->size(), 1u);
  Strings loadEnv;
  for (const auto& [k, v] : (*loads)[0].Env) loadEnv.push_back(k);
  // The store's image matched to the base's server.
  const std::string img = "mariadb:10.11";
  ExpectSteps(
      seed->Steps,
      {
          {.name = "restore-orders-db",
           .image = "restic/restic:0.17.3",
           .argv = {"restic", "restore", "b1aa", "--target", "/work", "--include", "/snap/Orders_DB"},
           .envNames = kResticEnv},
          {.name = "mark-orders-db",
           .image = img,
           .argv = kClient,
           .envNames = {"MYSQL_PWD"},
           .stdinData = cursorSQL("Orders_DB", dirty)},
          {.name = "drop-orders-db", .image = img, .argv = drop, .envNames = {"MYSQL_PWD"}},
          {.name = "load-0-orders-db", .image = img, .argv = (*loads)[0].Argv, .envNames = loadEnv},
          {.name = "clean-orders-db",
           .image = img,
           .argv = kClient,
           .envNames = {"MYSQL_PWD"},
           .stdinData = cursorSQL("Orders_DB", clean)},
          // From the last ship older than the base, epoch 12 left out.
          {.name = "ship-0-orders-db",
           .image = "restic/restic:0.17.3",
           .argv = shipArgv("s0000000", false),
           .envNames = kResticEnv},
          {.name = "ship-1-orders-db",
           .image = "restic/restic:0.17.3",
           .argv = shipArgv("s1111111", false),
           .envNames = kResticEnv},
          {.name = "ship-2-orders-db",
           .image = "restic/restic:0.17.3",
           .argv = shipArgv("s2222222", false),
           .envNames = kResticEnv},
          {.name = "plan-orders-db",
           .image = kAgent,
           .argv = {"/usr/local/bin/tavrin-agent", "dr-helper", "binlog-plan", "--work", "/work", "--from",
                    "mariadb-bin.000003:1234", "--out", "/work/Orders_DB", "--ships", "s0000000,s1111111,s2222222",
                    "--store", "Orders_DB", "--pairing", "P1", "--epoch", "7", "--base", "b1aa"}},
          {.name = "replay-orders-db",
           .image = img,
           .argv = {"sh", "-c", argOf(seed->Steps.back(), 2), "replay", "/work/Orders_DB", "mariadb", "--protocol=TCP",
                    "-h", "orders-primary.shop.svc", "-P", "3306", "-u", "dr"},
           .envNames = {"TZ", "MYSQL_PWD"}},
      });
  // The replay runs with TZ=UTC.
  EXPECT_EQ(seed->Steps.back().Env.at("TZ"), "UTC");
}

TEST(ClusterStandbySteps, SeedRefusals) {
  const ClusterBinlogStandby sb = standby();
  struct Case {
    std::string name;
    BinlogCatalog cat;
    std::string baseID;
    std::string want;
  };
  ClusterBinlogStandby noRepo = sb;
  noRepo.Restic.RepoURL.clear();
  const std::vector<Case> cases = {
      {"a base of another store", catalogWith(std::nullopt), "b2bb",
       R"(snapshot b2bb is not a physical base of store "Orders_DB")"},
      {"no such snapshot", catalogWith(std::nullopt), "ffff",
       R"(snapshot ffff is not a physical base of store "Orders_DB")"},
      {"no base id", catalogWith(std::nullopt), "", R"(snapshot  is not a physical base of store "Orders_DB")"},
      {"a catalog read without a base id", catalogWith(std::nullopt, false), "b1aa",
       R"(the base of store "Orders_DB" carries no binlog coordinates)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto seed = sb.SeedSteps(c.cat, c.baseID);
    ASSERT_FALSE(seed);
    EXPECT_EQ(seed.error().Text(), c.want);
  }
  // A missing repository fails the seed with the shared ErrNoArtifactStore.
  EXPECT_TRUE(Is(noRepo.SeedSteps(catalogWith(std::nullopt), "b1aa").error(), backup::ErrNoArtifactStore));
}

TEST(ClusterStandbySteps, CatchUpChains) {
  const ClusterBinlogStandby sb = standby();
  // The cursor sits past the base, with s1111111 as its last ship. The cases derive their chains
  // from that.
  const binlogCursor at{
      .PairingID = "P1", .Epoch = 7, .Base = "b1aaaaaa", .Pos = {"mariadb-bin.000004", 400}, .LastShip = "s1111111"};
  struct Case {
    std::string name;
    binlogCursor cursor;
    bool fromBase, tolerant;
    Strings shipIDs;
  };
  binlogCursor lost = at;
  lost.Base = "gone";
  binlogCursor caughtUp = at;
  caughtUp.LastShip = "s2222222";
  // Without fromBase, the chain starts after LastShip. Tolerant starts at LastShip itself again.
  // With fromBase, it starts at the last epoch ship before the base: s0000000 at 09:30, before the
  // 10:00 base. When the cursor's base is missing from the catalog, the chain starts at the
  // epoch's first ship, which here is also s0000000. A cursor at the newest ship gets no ship
  // steps.
  const std::vector<Case> cases = {
      {"after the last ship", at, false, false, {"s2222222"}},
      {"tolerant: the last ship again", at, false, true, {"s1111111", "s2222222"}},
      {"from the base", at, true, false, {"s0000000", "s1111111", "s2222222"}},
      {"from the base, tolerant: no ship put in front", at, true, true, {"s0000000", "s1111111", "s2222222"}},
      {"from a base not in the catalog: the first epoch ship", lost, true, false, {"s0000000", "s1111111", "s2222222"}},
      {"nothing new", caughtUp, false, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto steps = sb.CatchUpSteps(catalogWith(c.cursor), c.fromBase, c.tolerant);
    ASSERT_TRUE(steps) << steps.error().Text();
    EXPECT_FALSE(steps->Seeded);
    // From is always the cursor's position, even when the ships are taken from the base.
    EXPECT_EQ(steps->From, c.cursor.Pos.String());
    std::vector<WantStep> want;
    for (size_t i = 0; i < c.shipIDs.size(); ++i) {
      want.push_back({.name = "ship-" + std::to_string(i) + "-orders-db",
                      .image = "restic/restic:0.17.3",
                      .argv = shipArgv(c.shipIDs[i], c.tolerant),
                      .envNames = kResticEnv});
    }
    Strings plan = {"/usr/local/bin/tavrin-agent", "dr-helper", "binlog-plan",    "--work", "/work", "--from",
                    c.cursor.Pos.String(),         "--out",     "/work/Orders_DB"};
    // With no ships, the plan gets no --ships flag at all rather than an empty one.
    if (!c.shipIDs.empty()) {
      std::string ids;
      for (const std::string& id : c.shipIDs) ids += (ids.empty() ? "" : ",") + id;
      plan.insert(plan.end(), {"--ships", ids});
    }
    // --base is the cursor's own base, even a base the catalog no longer has. --tolerant comes
    // last and only when asked for.
    plan.insert(plan.end(), {"--store", "Orders_DB", "--pairing", "P1", "--epoch", "7", "--base", c.cursor.Base});
    if (c.tolerant) plan.push_back("--tolerant");
    want.push_back({.name = "plan-orders-db", .image = kAgent, .argv = plan});
    // The replay argv is copied from the built step, so this table pins its name, image and
    // environment but not its script.
    want.push_back({.name = "replay-orders-db",
                    .image = "mariadb:10.11",
                    .argv = steps->Steps.back().Argv,
                    .envNames = {"TZ", "MYSQL_PWD"}});
    ExpectSteps(steps->Steps, want);
  }

  // Catch-up needs the cursor a seed left behind. Without one, the store is refused.
  auto none = sb.CatchUpSteps(catalogWith(std::nullopt), false, false);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), R"(store "Orders_DB" has no binlog cursor)");
  binlogCursor odd = at;
  // A cursor file that is not a binlog file name is refused before it can reach any SQL or argv.
  odd.Pos.File = "x' OR 1;--";
  auto bad = sb.CatchUpSteps(catalogWith(odd), false, false);
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().Text(), HasSubstr("not a binlog position"));
}

TEST(ClusterStandbySteps, DropCursorAndNamesOfOddStores) {
  // "Shop Orders#1" becomes "shop-orders-1": lowercased, with each space or '#' turned into a
  // hyphen.
  const ClusterBinlogStandby sb = standby("Shop Orders#1");
  // The drop step runs the fixed cursorDropSQL over the plain client argv. Nothing in it comes
  // from the catalog.
  const backup::Step drop = sb.DropCursorStep(catalogWith(std::nullopt));
  EXPECT_EQ(drop.Name, "dropcursor-shop-orders-1");
  EXPECT_EQ(drop.Stdin, cursorDropSQL());
  EXPECT_EQ(drop.Argv, kClient);
  EXPECT_EQ(sb.step("load-2"), "load-2-shop-orders-1");
}

// ---- the recovery check ----

ClusterBinlogPITR pitrOf(const std::string& baseID, const std::string& target) {
  return ClusterBinlogPITR{.PairingID = "P1",
                           .Epoch = 7,
                           .Store = standby().Store,
                           .Restic = repo(),
                           .AgentImage = kAgent,
                           .BaseID = baseID,
                           .TargetTime = target};
}

// With target 10:35, the chain runs from s0000000 up to and including s2222222, the first epoch-7
// ship at or after the target. The 10:40 epoch-12 ship is skipped.
TEST(ClusterPITRSteps, Golden) {
  ClusterBinlogPITR p = pitrOf("b1aaaaaa", "2024-05-01T10:35:00Z");
  // Each kept assertion becomes numbered TAVRIN_A* variables on the final step rather than
  // arguments.
  p.Assertions = {{.Engine = "mysql", .Database = "shop", .Query = "SELECT COUNT(*) FROM orders", .Min = 1}};
  auto got = p.Steps(catalogWith(std::nullopt));
  ASSERT_TRUE(got) << got.error().Text();
  // An empty Reason means the steps are meant to run. A non-empty one comes with no steps.
  EXPECT_EQ(got->Reason, "");
  const std::string check = argOf(got->Steps.back(), 2);
  ExpectSteps(got->Steps,
              {
                  {.name = "restore-orders-db",
                   .image = "restic/restic:0.17.3",
                   .argv = {"restic", "restore", "b1aaaaaa", "--target", "/work", "--include", "/snap/Orders_DB"},
                   .envNames = kResticEnv},
                  // Up to and including the first ship at or after the target.
                  {.name = "ship-0-orders-db",
                   .image = "restic/restic:0.17.3",
                   .argv = shipArgv("s0000000", false),
                   .envNames = kResticEnv},
                  {.name = "ship-1-orders-db",
                   .image = "restic/restic:0.17.3",
                   .argv = shipArgv("s1111111", false),
                   .envNames = kResticEnv},
                  {.name = "ship-2-orders-db",
                   .image = "restic/restic:0.17.3",
                   .argv = shipArgv("s2222222", false),
                   .envNames = kResticEnv},
                  {.name = "plan-orders-db",
                   .image = kAgent,
                   .argv = {"/usr/local/bin/tavrin-agent", "dr-helper", "binlog-plan", "--work", "/work", "--from",
                            "mariadb-bin.000003:1234", "--out", "/work/Orders_DB", "--ships",
                            "s0000000,s1111111,s2222222", "--target", "2024-05-01T10:35:00Z"}},
                  {.name = "pitr-orders-db",
                   .image = "mariadb:10.11",
                   .argv = {"sh", "-c", check, "pitr", "Orders_DB", "databases.sql", "600"},
                   .envNames = {"TZ", "TAVRIN_AN", "TAVRIN_ADB_0", "TAVRIN_ASQL_0", "TAVRIN_AMIN_0"}},
              });

  // No target: to the last ship, no --target; the base's file empty: instance.sql.
  BinlogCatalog cat = catalogWith(std::nullopt);
  // With an empty file, the check reads "instance.sql". With an empty server version, the store's
  // own image stays.
  cat.stores["Orders_DB"].meta->File = "";
  cat.stores["Orders_DB"].meta->ServerVersion = "";
  auto open = pitrOf("b1aa", "").Steps(cat);
  ASSERT_TRUE(open);
  const backup::Step& plan = open->Steps[open->Steps.size() - 2];
  // Without a target, the plan gets no --target, so its last argument is the list of all epoch
  // ships.
  EXPECT_EQ(plan.Argv.back(), "s0000000,s1111111,s2222222");
  EXPECT_EQ(open->Steps.back().Image, "mariadb:10.6") << "no server version keeps the store's image";
  EXPECT_EQ(argOf(open->Steps.back(), 5), "instance.sql");

  // No ship at all: no ship steps and no --ships.
  cat.stores["Orders_DB"].ships.clear();
  auto bare = pitrOf("b1aa", "").Steps(cat);
  ASSERT_TRUE(bare);
  ASSERT_EQ(bare->Steps.size(), 3u);
  EXPECT_EQ(bare->Steps[1].Argv, (Strings{"/usr/local/bin/tavrin-agent", "dr-helper", "binlog-plan", "--work", "/work",
                                          "--from", "mariadb-bin.000003:1234", "--out", "/work/Orders_DB"}));
}

// Bad input is an error. A target before the base, or a base without coordinates, is a Reason with
// no steps instead. A target equal to the base time is accepted, and one second earlier is not.
TEST(ClusterPITRSteps, ReasonsAndErrors) {
  struct Case {
    std::string name;
    std::string baseID, target;
    bool withMeta;
    std::string err, reason;
  };
  const std::vector<Case> cases = {
      {"malformed target", "b1aa", "yesterday", true, R"(targetTime "yesterday" is not RFC 3339)", ""},
      {"a unique prefix finds the base", "b1a", "", true, "", ""},
      {"an empty id finds none", "", "", true, R"(snapshot  is not a physical base of store "Orders_DB")", ""},
      {"a base of another store", "b2bb", "", true, R"(snapshot b2bb is not a physical base of store "Orders_DB")", ""},
      {"one second before the base", "b1aa", "2024-05-01T09:59:59Z", true, "",
       "targetTime 2024-05-01T09:59:59Z is before base b1aa (2024-05-01T10:00:00Z): pick an older base"},
      {"at the base", "b1aa", "2024-05-01T10:00:00Z", true, "", ""},
      {"no coordinates", "b1aa", "", false, "", R"(the base of store "Orders_DB" carries no binlog coordinates)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = pitrOf(c.baseID, c.target).Steps(catalogWith(std::nullopt, c.withMeta));
    if (!c.err.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Text(), c.err);
      continue;
    }
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(got->Reason, c.reason);
    // Steps are empty exactly when a Reason is given.
    EXPECT_EQ(got->Steps.empty(), !c.reason.empty());
  }
  ClusterBinlogPITR noRepo = pitrOf("b1aa", "");
  noRepo.Restic.RepoURL.clear();
  EXPECT_TRUE(Is(noRepo.Steps(catalogWith(std::nullopt)).error(), backup::ErrNoArtifactStore));

  BinlogCatalog cat = catalogWith(std::nullopt);
  // A meta file name with path components is refused rather than being joined into a /work path.
  cat.stores["Orders_DB"].meta->File = "../../etc/passwd";
  auto odd = pitrOf("b1aa", "").Steps(cat);
  ASSERT_FALSE(odd);
  EXPECT_THAT(odd.error().Text(), HasSubstr("which is no file name"));
}

TEST(ClusterPITRSteps, AssertEnv) {
  ClusterBinlogPITR p = pitrOf("b1aa", "");
  // Assertions for other engines, with empty queries, or naming a database the store lacks are
  // dropped. One with neither engine nor database is dropped too, while an explicit mysql one with
  // no database gets the store's first database, "shop". The kept ones are numbered 0 and 1 in
  // order, and TAVRIN_AN counts them. Min 0 is still written as "0".
  p.Assertions = {
      {.Engine = "postgres", .Database = "shop", .Query = "SELECT 1"},
      {.Engine = "", .Database = "shop", .Query = "SELECT 2", .Min = 5},
      {.Engine = "", .Database = "elsewhere", .Query = "SELECT 3"},
      {.Engine = "", .Database = "", .Query = "SELECT 4"},
      {.Engine = "mysql", .Database = "", .Query = "SELECT 5", .Min = 0},
      {.Engine = "mysql", .Database = "audit", .Query = ""},
  };
  std::map<std::string, std::string> env;
  p.assertEnv(env);
  EXPECT_EQ(env, (std::map<std::string, std::string>{{"TAVRIN_AN", "2"},
                                                     {"TAVRIN_ADB_0", "shop"},
                                                     {"TAVRIN_ASQL_0", "SELECT 2"},
                                                     {"TAVRIN_AMIN_0", "5"},
                                                     {"TAVRIN_ADB_1", "shop"},
                                                     {"TAVRIN_ASQL_1", "SELECT 5"},
                                                     {"TAVRIN_AMIN_1", "0"}}));
  // When the store lists no databases, a mysql assertion with none of its own gets an empty
  // TAVRIN_ADB.
  p.Store.Target.Databases.clear();
  p.Assertions = {{.Engine = "mysql", .Query = "SELECT 1"}};
  env.clear();
  p.assertEnv(env);
  EXPECT_EQ(env.at("TAVRIN_ADB_0"), "");
}

TEST(ClusterPITRSteps, WorkBytes) {
  BinlogCatalog cat = catalogWith(std::nullopt);
  // A base that processed 10 GiB yields 32 GiB of work space. An unknown base, or a base with no
  // summary, yields 2 GiB.
  cat.bases[0].Summary = backup::resticSummary{.TotalBytesProcessed = 10LL << 30};
  EXPECT_EQ(pitrOf("b1aa", "").WorkBytes(cat), 32LL << 30);
  EXPECT_EQ(pitrOf("ffff", "").WorkBytes(cat), 2LL << 30);
  EXPECT_EQ(pitrOf("b2bb", "").WorkBytes(cat), 2LL << 30) << "no summary";
}

// Every list that reaches the repository names it to restic through the
// environment alone: the ship, the catalog (with the base's metadata), a
// standby's seed and catch-up, a point-in-time check.
TEST(ClusterStepLists, TheRepositoryAddressStaysOutOfEveryArgument) {
  // Each list below is built from a repository whose address carries the password.
  // ExpectRepoInEnvOnly then checks every step's arguments for both the address and the password.
  ClusterBinlogShipper sh{.PairingID = "P1", .Store = orders(), .Claim = "drship-orders", .AgentImage = kAgent};
  backup::Plan plan;
  plan.Restic = repo();
  plan.Tags = {"pairing-P1", "epoch-7"};
  const binlogCursor at{
      .PairingID = "P1", .Epoch = 7, .Base = "b1aaaaaa", .Pos = {"mariadb-bin.000004", 400}, .LastShip = "s1111111"};
  auto seed = standby().SeedSteps(catalogWith(std::nullopt), "b1aa");
  ASSERT_TRUE(seed) << seed.error().Text();
  auto catchUp = standby().CatchUpSteps(catalogWith(at), true, true);
  ASSERT_TRUE(catchUp) << catchUp.error().Text();
  auto pitr = pitrOf("b1aaaaaa", "2024-05-01T10:35:00Z").Steps(catalogWith(std::nullopt));
  ASSERT_TRUE(pitr) << pitr.error().Text();
  // The seed, catch-up and check results are unwrapped first, so each list enters this table as a
  // successful Result next to the ship and catalog results.
  const std::pair<std::string, Result<std::vector<backup::Step>>> lists[] = {
      {"ship", sh.ShipSteps(plan)},
      {"catalog", BinlogCatalogSteps({standby(), standby("billing")}, "abc123", true)},
      {"seed", seed->Steps},
      {"catch-up", catchUp->Steps},
      {"point-in-time check", pitr->Steps},
  };
  for (const auto& [what, steps] : lists) {
    SCOPED_TRACE(what);
    ASSERT_TRUE(steps) << steps.error().Text();
    backup::golden::ExpectRepoInEnvOnly(*steps, kRepo, kRepoSecret);
  }
}

}  // namespace
}  // namespace tavrin::binlog
