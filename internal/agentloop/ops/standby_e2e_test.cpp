// Standbys and point-in-time checks end to end: the built agent deploys a
// compose installation with a PostgreSQL store shipped by WAL, a MariaDB
// store shipped by binlog and a PostgreSQL store kept by dumps, takes a
// physical base and ships both logs on the platform's operations, then
// HYDRATEs a warm PostgreSQL standby and a MariaDB standby from the base (the
// dump store restored beside them), VERIFYs and DRILLs the base in scratch
// servers, and PROMOTEs both standbys before the installation. Every
// container runs on this machine through the fake docker: pg_receivewal,
// mariadb-binlog, the database clients and real restic against one
// repository; the PostgreSQL standby and scratch servers are this machine's
// postgres as the postgres account, the MariaDB scratch server its mariadbd
// as the mysql account.
#include <pwd.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>

#include "internal/agentloop/ops/stream_e2e_test.h"
#include "internal/backup/shipper.h"
#include "internal/backup/wal/slot.h"
#include "internal/base/files.h"
#include "internal/base/process.h"
#include "internal/base/strings.h"
#include "internal/base/time.h"
#include "internal/engine/docker/engine.h"
#include "testing/dbserver/mariadb.h"
#include "testing/dbserver/postgres.h"
#include "testing/dbserver/scratch.h"
#include "testing/fakedocker/fakedocker.h"
#include "testing/testutil/skip.h"

namespace tavrin::ops {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

constexpr const char* kInst = "0a1b2c3d-0000-4000-8000-00000000000c";
constexpr const char* kPairing = "pair-standby";
constexpr const char* kRepoPassword = "standby-repo-password";
// The fake docker runs every container on this machine's network, where the
// name of the standby's compose service must resolve to reach it.
constexpr const char* kStandbyService = "localhost";

class StandbyE2E : public StreamStoreE2E {
 protected:
  StandbyE2E() : StreamStoreE2E(kInst, kPairing, kRepoPassword) {}

  // A PostgreSQL store shipped by WAL, a MariaDB store shipped by binlog and
  // a PostgreSQL store restored from dumps.
  std::string backupJSON() const override {
    return R"({"version":1,"stores":[{"name":"db","engine":"postgres","service":"db","dataClass":"db",)"
           R"("databases":["standbyapp"]},)"
           R"({"name":"mdb","engine":"mysql","service":"mdb","dataClass":"db","databases":["shop"]},)"
           R"({"name":"reports","engine":"postgres","service":"reports","dataClass":"db",)"
           R"("databases":["standbydump"]}],)"
           R"("continuous":[{"store":"db","mode":"wal"},{"store":"mdb","mode":"binlog"}]})";
  }
  std::string composeExtra() const override { return "  reports:\n    image: postgres:15\n"; }
  std::vector<std::pair<std::string, std::string>> services() const override {
    auto out = StreamStoreE2E::services();
    out.emplace_back("reports", "healthy");
    return out;
  }
  void prepareDatabases() override {
    ASSERT_TRUE(my->SQL("DROP DATABASE IF EXISTS shop; CREATE DATABASE shop; CREATE TABLE shop.orders (n INT);"));
    auto sb = testkit::SharedMariaDB("standby", {});
    ASSERT_TRUE(sb) << sb.error().Text();
    standby = *sb;
    for (const char* db : {"standbyapp", "standbydump"}) {
      ASSERT_TRUE(pg->Psql("postgres", std::string("DROP DATABASE IF EXISTS ") + db));
      ASSERT_TRUE(pg->Psql("postgres", std::string("CREATE DATABASE ") + db));
    }
    ASSERT_TRUE(pg->Psql("standbyapp", "CREATE TABLE rows (n int)"));
    ASSERT_TRUE(pg->Psql("standbydump", "CREATE TABLE kept (n int); INSERT INTO kept VALUES (1), (2)"));

    // The images' entry points: this machine's PostgreSQL and MariaDB
    // servers, each as its own account.
    auto entrypoint = testkit::PostgresImageEntrypoint();
    ASSERT_TRUE(entrypoint) << entrypoint.error().Text();
    docker.WriteTool("postgres-image-entrypoint", *entrypoint);
    docker.WriteTool("mariadb-image-entrypoint", testkit::MariaDBImageEntrypoint());
    fakedocker::Scenario s = docker.scenario();
    s.exec_entrypoints["postgres:15"] = docker.bin_dir() + "/postgres-image-entrypoint";
    s.exec_entrypoints["mariadb:10.11"] = docker.bin_dir() + "/mariadb-image-entrypoint";
    docker.SetScenario(s);
  }

  // The standby installation's PostgreSQL container, on an empty data
  // volume: the server in it cannot start until a base is seeded.
  void makePostgresStandby() {
    const std::string data = fs::Join(dir, "standby-pgdata");
    ASSERT_TRUE(fs::MkdirAll(data, 0700));
    const passwd* pw = ::getpwnam("postgres");
    ASSERT_NE(pw, nullptr) << "no postgres account";
    ASSERT_EQ(::chown(data.c_str(), pw->pw_uid, pw->pw_gid), 0);
    auto port = testkit::FreeLoopbackPort();
    ASSERT_TRUE(port) << port.error().Text();
    standbyPort = *port;
    auto id = backup::runDocker(
        Context::Background(), {},
        {"run", "-d", "--name", docker::Project(kInst) + "-db-1", "--label",
         "com.docker.compose.project=" + docker::Project(kInst), "--label",
         std::string("com.docker.compose.service=") + kStandbyService, "-v", data + ":/var/lib/postgresql/data", "-e",
         "PGDATA=/var/lib/postgresql/data", "postgres:15", "postgres", "-c", "port=" + std::to_string(standbyPort)});
    ASSERT_TRUE(id) << id.error().Text();
  }

  // The stores as the platform names them. The primary side reaches both
  // databases on the host network; the standby side reaches the PostgreSQL
  // standby as its compose service and the MariaDB one on the host network.
  json params(bool onStandby = false) const {
    json db = {{"name", "db"},  {"engine", "postgres"}, {"image", "postgres:15"},
               {"net", "host"}, {"host", pg->Host()},   {"port", pg->Port()}};
    if (onStandby) {
      db["net"] = "compose";
      db["network"] = docker::Project(kInst) + "_default";
      db["host"] = kStandbyService;
      db["port"] = standbyPort;
    }
    const testkit::MariaDB* maria = onStandby ? standby : my;
    const json mdb = {{"name", "mdb"},         {"engine", "mysql"},     {"image", "mariadb:10.11"}, {"net", "host"},
                      {"host", maria->Host()}, {"port", maria->Port()}, {"databases", {"shop"}}};
    const json reports = {{"name", "reports"},  {"engine", "postgres"}, {"image", "postgres:15"},      {"net", "host"},
                          {"host", pg->Host()}, {"port", pg->Port()},   {"databases", {"standbydump"}}};
    auto sealed = platform.SealForAgent({{"db.user", pg->Superuser()},
                                         {"db.password", pg->Password()},
                                         {"reports.user", pg->Superuser()},
                                         {"reports.password", pg->Password()},
                                         {"mdb.user", maria->Admin()},
                                         {"mdb.password", maria->Password()}});
    EXPECT_TRUE(sealed) << "the agent has not enrolled";
    return {{"pairingId", kPairing},
            {"epoch", 2},
            {"repo", {{"url", repo}, {"password", kRepoPassword}}},
            {"stores", json::array({db, mdb, reports})},
            {"sealedCreds", sealed.value_or("")}};
  }

  // Waits until the WAL receiver has flushed all the WAL the primary has
  // written so far, so that the next ship holds it.
  void waitReceived() const {
    const std::string target = TrimSpaceCopy(pg->Psql("postgres", "SELECT pg_current_wal_lsn()").value_or(""));
    ASSERT_FALSE(target.empty());
    const std::string query = "SELECT COALESCE(bool_and(restart_lsn >= '" + target +
                              "'), false) FROM pg_replication_slots WHERE slot_name = '" + wal::SlotName(kPairing) +
                              "'";
    auto done = PollUntil(Context::Background(), 50ms, 60s,
                          [&] { return TrimSpaceCopy(pg->Psql("postgres", query).value_or("")) == "t"; });
    ASSERT_TRUE(done.has_value() && *done) << "the WAL receiver did not reach " << target;
  }

  // What psql prints for a statement on the PostgreSQL standby.
  std::string onPostgresStandby(const std::string& statement) const {
    proc::Spec spec;
    spec.argv = {pg->BinDir() + "/psql", "-X", "-tAq",       "-h", "127.0.0.1", "-p", std::to_string(standbyPort), "-U",
                 pg->Superuser(),        "-d", "standbyapp", "-c", statement};
    spec.env = proc::EnvironWith({"PGPASSWORD=" + pg->Password()});
    auto out = proc::Run(Context::Background(), spec);
    if (!out) return "error: " + out.error().Text();
    return TrimSpaceCopy(out->out);
  }

  // The rows of shop.orders, in order.
  static std::string rows(const testkit::MariaDB& db) {
    auto out = db.SQL("SELECT GROUP_CONCAT(n ORDER BY n) FROM shop.orders;");
    EXPECT_TRUE(out) << out.error().Text();
    return TrimSpaceCopy(out.value_or(""));
  }
  std::string run(const std::string& id, const json& dr, const std::string& type) {
    list(id, dr, type);
    const json r = resultOf(id);
    return r.value("state", "") + " " + r.value("message", "");
  }

  testkit::MariaDB* standby = nullptr;
  int standbyPort = 0;
};

TEST_F(StandbyE2E, BothStandbysFedCheckedAndPromoted) {
  if (::geteuid() != 0)
    TAVRIN_SKIP_WITHOUT("the standby and scratch servers run as their own accounts, which needs root");
  // The shippers first: a physical base needs the WAL receiver's slot.
  ASSERT_THAT(run("op-ship-0", params(), "SHIP_LOG"), StartsWith("COMPLETED shipped log to db=")) << agent->Stderr();
  ASSERT_TRUE(my->SQL("INSERT INTO shop.orders VALUES (1), (2);"));
  ASSERT_TRUE(pg->Psql("standbyapp", "INSERT INTO rows SELECT generate_series(1, 2)"));
  json base = params();
  base["baseMode"] = "PHYSICAL";
  const std::string snap = run("op-base", base, "SNAPSHOT");
  ASSERT_THAT(snap, StartsWith("COMPLETED snapshotId=")) << agent->Stderr();
  const std::string baseID = snap.substr(std::string("COMPLETED snapshotId=").size());

  ASSERT_TRUE(my->SQL("INSERT INTO shop.orders VALUES (3); FLUSH BINARY LOGS; INSERT INTO shop.orders VALUES (4);"));
  ASSERT_TRUE(pg->Psql("standbyapp", "INSERT INTO rows SELECT generate_series(3, 5)"));
  // The end of the WAL segments complete when shipped: a standby replays
  // them whole, while the tail of the open one waits for the promote.
  const std::string switchedAt =
      Split(TrimSpaceCopy(
                pg->Psql("postgres", "SELECT pg_switch_wal() IS NOT NULL; SELECT pg_current_wal_lsn()").value_or("")),
            "\n")
          .back();
  ASSERT_NO_FATAL_FAILURE(waitReceived());
  const std::string shipped = run("op-ship", params(), "SHIP_LOG");
  ASSERT_THAT(shipped, MatchesRegex("COMPLETED shipped log to db=[0-9A-F]+/[0-9A-F]+, mdb=mysql-bin\\.[0-9]+:[0-9]+"))
      << agent->Stderr();
  const std::vector<std::string> entries = Split(shipped.substr(std::string("COMPLETED shipped log to ").size()), ", ");
  const std::string position = entries[1].substr(4);

  // HYDRATE: both standbys seeded and fed, the dump store restored.
  ASSERT_NO_FATAL_FAILURE(makePostgresStandby());
  ASSERT_TRUE(pg->Psql("standbydump", "DELETE FROM kept"));
  json hydrate = params(true);
  hydrate["snapshotId"] = baseID;
  const std::string hydrated = run("op-hydrate", hydrate, "HYDRATE");
  ASSERT_THAT(hydrated, MatchesRegex("COMPLETED hydrated " + baseID +
                                     "; seeded=db,mdb; walSnapshots=[1-9][0-9]*; replayLsn=[0-9A-F]+/[0-9A-F]+; "
                                     "binlogFiles=[1-9][0-9]*; appliedTo=" +
                                     position))
      << agent->Stderr();
  const std::string replayed = hydrated.substr(hydrated.find("replayLsn=") + 10);
  EXPECT_TRUE(wal::lsnAtLeast(replayed.substr(0, replayed.find(';')), switchedAt))
      << hydrated << " short of " << switchedAt;
  EXPECT_EQ(onPostgresStandby("SELECT pg_is_in_recovery()"), "t");
  EXPECT_EQ(onPostgresStandby("SELECT count(*) FROM rows"), "5");
  EXPECT_EQ(rows(*standby), "1,2,3,4");
  EXPECT_EQ(TrimSpace(pg->Psql("standbydump", "SELECT count(*) FROM kept").value_or("")), "2");

  // VERIFY and DRILL: a scratch server per stream store, each removed. The
  // recovered-to times come in store order, PostgreSQL's as its server
  // prints it, MariaDB's in RFC 3339.
  const std::string recovered = "recoveredTo=[0-9-]+ [0-9:.]+\\+00,[0-9-]+T[0-9:]+Z";
  const std::string verified = run("op-verify", hydrate, "VERIFY");
  EXPECT_THAT(verified, MatchesRegex("COMPLETED verified " + baseID + "; " + recovered)) << agent->Stderr();
  const std::string drilled = run("op-drill", hydrate, "DRILL");
  EXPECT_THAT(drilled, MatchesRegex("COMPLETED drill ok; restoreSeconds=[0-9]+; replaySeconds=[0-9]+; " + recovered))
      << agent->Stderr();
  for (const auto& c : docker.Containers()) EXPECT_THAT(c.name, ::testing::Not(StartsWith("drpitr-")));

  // PROMOTE: each standby's final catch-up on the writes shipped since,
  // then the installation.
  ASSERT_TRUE(my->SQL("INSERT INTO shop.orders VALUES (5);"));
  ASSERT_TRUE(pg->Psql("standbyapp", "INSERT INTO rows SELECT generate_series(6, 7)"));
  ASSERT_TRUE(pg->Psql("postgres", "SELECT pg_switch_wal()"));
  ASSERT_NO_FATAL_FAILURE(waitReceived());
  const std::string last = run("op-ship-2", params(), "SHIP_LOG");
  ASSERT_THAT(last, StartsWith("COMPLETED shipped log to db=")) << agent->Stderr();
  const std::vector<std::string> lastEntries =
      Split(last.substr(std::string("COMPLETED shipped log to ").size()), ", ");
  ASSERT_EQ(lastEntries.size(), 2u) << last;
  json promote = params(true);
  promote["logPosition"] = lastEntries[0] + "," + lastEntries[1];
  const std::string promoted = run("op-promote", promote, "PROMOTE");
  EXPECT_THAT(promoted, MatchesRegex("COMPLETED promoted; [0-9]+ services up; replayLsn=[0-9A-F]+/[0-9A-F]+; "
                                     "appliedTo=" +
                                     lastEntries[1].substr(4)))
      << agent->Stderr();
  EXPECT_EQ(onPostgresStandby("SELECT pg_is_in_recovery()"), "f");
  EXPECT_EQ(onPostgresStandby("SELECT count(*) FROM rows"), "7");
  EXPECT_EQ(rows(*standby), "1,2,3,4,5");
  EXPECT_EQ(TrimSpace(standby
                          ->SQL("SELECT COUNT(*) FROM information_schema.SCHEMATA WHERE SCHEMA_NAME = "
                                "'tavrin_dr';")
                          .value_or("")),
            "0");

  EXPECT_EQ(agent->Stderr().find(pg->Password()), std::string::npos);
  EXPECT_EQ(agent->Stderr().find(my->Password()), std::string::npos);
}

}  // namespace
}  // namespace tavrin::ops
