// The DR probe: PostgreSQL readiness for continuous protection on real
// servers (pg_hba with and without replication rules, accounts with and
// without the replication attribute, slot and sender capacity), MariaDB's
// binlog and replication grants on real servers, MongoDB from a stand-in
// client, and the report the platform receives.
#include "internal/agentloop/ops/dr_probe.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "internal/agentloop/ops/external_db_test.h"
#include "internal/base/process.h"
#include "internal/base/task.h"
#include "testing/dbserver/scratch.h"
#include "testing/loopkit/ops_fixture.h"

namespace tavrin::ops {
namespace {

using ::testing::AllOf;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

// A store of the installation's own, reached on the host network.
backup::StorePlan hostStore(const std::string& name, const std::string& engine, int port, const std::string& user,
                            const std::string& password) {
  backup::StorePlan s;
  s.Spec.Name = name;
  s.Spec.Engine = engine;
  s.Target.Host = "127.0.0.1";
  s.Target.Port = port;
  s.Target.User = user;
  s.Target.Password = password;
  // A postgres store gets a postgres image, a mysql store a mariadb image, and every other engine
  // the mongo one; the report tests pass redis and minio stores, which the probe skips before any
  // image is used.
  s.Image = engine == "postgres" ? "postgres:15-alpine" : engine == "mysql" ? "mariadb:10.11" : "mongo:7";
  s.Net = std::string(toolbox::kNetHost);
  return s;
}

class DrProbeOnServers : public ::testing::Test {
 protected:
  // Every probe here runs through the fake docker, so a fixture whose fake failed to set up stops
  // before any probe.
  void SetUp() override { ASSERT_TRUE(docker.fake.ok()); }

  // Runs the whole compose-host path on one store: tool containers started by the docker command
  // line (the empty func), and the loopback judge looking for containers in the named compose
  // project.
  transport::DrProbeStore probe(const backup::StorePlan& s) {
    auto got = probeStoresWith(Context::Background(), probeToolbox({}),
                               loopbackJudge(composeLoopback("tavrin-0a1b2c3d", {})), backup::Plan{.Stores = {s}});
    // One store in the plan must give exactly one entry; an empty default is returned otherwise,
    // so the caller's checks fail instead of reading past the end.
    EXPECT_EQ(got.size(), 1u);
    return got.empty() ? transport::DrProbeStore{} : got.front();
  }

  // Records each docker run and call with its environment, which the tests read back to check
  // command lines and passwords.
  execDocker docker;
};

// The server whose pg_hba.conf admits no replication at all, with a few
// slots and senders.
Result<testkit::Postgres*> noReplicationServer() {
  testkit::Postgres::Options o;
  // Without replication lines in pg_hba.conf, only the handshake can tell whether replication is
  // admitted, and here it never is.
  o.hba_replication = false;
  // Four slots and three senders, the maximums PostgresSlotsAndSendersInUse reads back from this
  // server.
  o.settings = "max_replication_slots = 4\nmax_wal_senders = 3";
  return testkit::SharedPostgres("no-replication", o);
}

TEST_F(DrProbeOnServers, PostgresReplicationReadiness) {
  auto open = testkit::SharedPostgres();
  ASSERT_TRUE(open) << open.error().Text();
  auto closed = noReplicationServer();
  ASSERT_TRUE(closed) << closed.error().Text();
  // An account that may read the hba rules but has no replication
  // attribute, and one with the attribute alone.
  const std::string roles =
      "DROP ROLE IF EXISTS dr_reader, dr_repl;"
      "CREATE ROLE dr_reader LOGIN PASSWORD 'pw-reader';"
      "GRANT pg_read_all_settings TO dr_reader;"
      "GRANT SELECT ON pg_hba_file_rules TO dr_reader;"
      "GRANT EXECUTE ON FUNCTION pg_hba_file_rules() TO dr_reader;"
      "CREATE ROLE dr_repl LOGIN REPLICATION PASSWORD 'pw-repl';";
  // Both servers get the same accounts, so each account is probed once where replication is
  // admitted and once where it is not.
  adminPsql(**open, roles);
  adminPsql(**closed, roles);

  struct Case {
    std::string name;
    testkit::Postgres* server;
    std::string user, password;
    std::string setup;
    bool role, connection;
    // dr_repl has no grant on the hba rules, so its cases expect an empty HbaFile even when the
    // setup is ready.
    bool hbaKnown;  // the account may read the hba file's path
  };
  // The setup follows the handshake first and the rule second: dr_reader fails the handshake on
  // the open server yet gets "loopback" from its loopback rule, while every account on the closed
  // server gets "blocked".
  const std::vector<Case> cases = {
      {"superuser, replication admitted", *open, (*open)->Superuser(), (*open)->Password(), "ready", true, true, true},
      {"replication attribute, replication admitted", *open, "dr_repl", "pw-repl", "ready", true, true, false},
      {"no replication attribute, rule for loopback", *open, "dr_reader", "pw-reader", "loopback", false, false, true},
      {"superuser, no rule", *closed, (*closed)->Superuser(), (*closed)->Password(), "blocked", true, false, true},
      {"replication attribute, no rule", *closed, "dr_repl", "pw-repl", "blocked", true, false, false},
      {"neither", *closed, "dr_reader", "pw-reader", "blocked", false, false, true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const transport::DrProbeStore e = probe(hostStore("ledger", "postgres", tc.server->Port(), tc.user, tc.password));
    EXPECT_EQ(e.Name, "ledger");
    EXPECT_EQ(e.Engine, "postgres");
    EXPECT_EQ(e.Error, "");
    // PostgreSQL 15's server_version_num is a six-digit number starting with 150, and the probe
    // reports it as text.
    EXPECT_THAT(e.ServerVersion, StartsWith("150"));
    EXPECT_EQ(e.WalLevel, "replica");
    EXPECT_EQ(e.ReplicationRole, tc.role);
    EXPECT_EQ(e.ReplicationConnection, tc.connection);
    if (tc.connection) {
      EXPECT_EQ(e.ReplicationError, "");
    } else {
      // A refused handshake keeps the runner's prefix and psql's exit status 2, followed by the
      // server's message.
      EXPECT_THAT(e.ReplicationError, StartsWith("toolbox dr probe replication connection: exit status 2: "));
    }
    EXPECT_EQ(e.ReplicationSetup, tc.setup);
    if (tc.hbaKnown) {
      EXPECT_THAT(e.HbaFile, HasSubstr("pg_hba.conf"));
    } else {
      EXPECT_EQ(e.HbaFile, "");
    }
    // The database size is read with the settings, so it is present whatever the replication
    // outcome.
    ASSERT_TRUE(e.SizeBytes.has_value());
    EXPECT_GT(*e.SizeBytes, 0);
  }
}

TEST_F(DrProbeOnServers, PostgresSlotsAndSendersInUse) {
  auto closed = noReplicationServer();
  ASSERT_TRUE(closed) << closed.error().Text();
  testkit::Postgres& fewSlots = **closed;
  // Dropping every slot and creating one leaves 1 of 4 in use, so capacity("4", "1") gives 3 free;
  // no sender is busy, so all 3 remain.
  adminPsql(fewSlots,
            "SELECT pg_drop_replication_slot(slot_name) FROM pg_replication_slots;"
            "SELECT pg_create_physical_replication_slot('dr_probe_a');");
  transport::DrProbeStore e =
      probe(hostStore("ledger", "postgres", fewSlots.Port(), fewSlots.Superuser(), fewSlots.Password()));
  EXPECT_EQ(e.MaxReplicationSlots, 4);
  EXPECT_EQ(e.FreeReplicationSlots, 3);
  EXPECT_EQ(e.MaxWalSenders, 3);
  EXPECT_EQ(e.FreeWalSenders, 3);

  // A WAL receiver streaming from the server takes one sender.
  auto open = testkit::SharedPostgres();
  ASSERT_TRUE(open) << open.error().Text();
  testkit::Postgres& server = **open;
  auto dir = fs::MakeTempDir("tavrin-probe-wal-");
  ASSERT_TRUE(dir) << dir.error().Text();
  {
    // Stopped and joined when the block ends, however it ends.
    std::jthread receiver = StartTask(Context::Background(), [&](const Context& ctx) {
      // pg_receivewal streams WAL into the temporary directory, holding one WAL sender on the
      // server for as long as it runs.
      proc::Spec spec;
      spec.argv = {fs::Join(server.BinDir(), "pg_receivewal"),
                   "-h",
                   server.Host(),
                   "-p",
                   std::to_string(server.Port()),
                   "-U",
                   server.Superuser(),
                   "-D",
                   *dir,
                   "--no-sync"};
      // The password reaches the receiver only through its environment.
      spec.env = proc::EnvironWith({"PGPASSWORD=" + server.Password()});
      (void)proc::Run(ctx, spec);
    });
    std::string senders;
    // Waits up to 200 polls of 50 ms, about ten seconds, for the receiver to appear as the single
    // row of pg_stat_replication before probing.
    for (int i = 0; i < 200 && senders != "1"; ++i) {
      senders = TrimSpaceCopy(server.Psql("postgres", "SELECT count(*) FROM pg_stat_replication;").value_or(""));
      if (senders != "1") std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_EQ(senders, "1") << "the WAL receiver did not connect";
    // Probed while the receiver still streams, so the sender it holds is counted as used.
    e = probe(hostStore("ledger", "postgres", server.Port(), server.Superuser(), server.Password()));
    // Stop is asked for here; the jthread joins when the block closes, so the directory is removed
    // only after the receiver has ended.
    receiver.request_stop();
  }
  (void)fs::RemoveAll(*dir);
  // 10 senders with 1 in use: capacity("10", "1") gives 9 free.
  EXPECT_EQ(e.MaxWalSenders, 10);
  EXPECT_EQ(e.FreeWalSenders, 9);
}

TEST_F(DrProbeOnServers, PostgresStoresOfTheCustomerAndListedDatabases) {
  auto open = testkit::SharedPostgres();
  ASSERT_TRUE(open) << open.error().Text();
  testkit::Postgres& server = **open;
  (void)server.Psql("postgres", "CREATE DATABASE app_probe;");

  // A database the customer runs gets no verdict on its replication set-up.
  backup::StorePlan outside = hostStore("ledger", "postgres", server.Port(), server.Superuser(), server.Password());
  // A host-managed store skips the judge: the handshake still runs, but ReplicationSetup and
  // HbaFile stay empty.
  outside.Target.HostManaged = true;
  // Of the listed databases only the first, app_probe, is used for both the settings query and the
  // handshake, as the command lines below show; "other" need not exist.
  outside.Target.Databases = {"app_probe", "other"};
  const transport::DrProbeStore e = probe(outside);
  EXPECT_EQ(e.Error, "");
  EXPECT_EQ(e.ReplicationConnection, true);
  EXPECT_EQ(e.ReplicationSetup, "");
  EXPECT_EQ(e.HbaFile, "");
  const std::vector<std::string> runs = docker.runs();
  // Two runs in all: the settings query and the handshake, with no hba read and no loopback
  // handshake.
  ASSERT_EQ(runs.size(), 2u);  // the settings and the handshake, nothing of the judge
  EXPECT_THAT(runs[0], HasSubstr(" -d app_probe -tAc SELECT current_setting('server_version_num')"));
  EXPECT_THAT(runs[1], HasSubstr(" dbname='app_probe' replication=true -tAc IDENTIFY_SYSTEM"));
  // Every call gets the store's password as PGPASSWORD in its environment.
  for (const auto& c : docker.fake.Calls()) EXPECT_EQ(c.env.at("PGPASSWORD"), server.Password());

  // A server that does not answer: the entry says why, and nothing else.
  auto closed = testkit::FreeLoopbackPort();
  ASSERT_TRUE(closed) << closed.error().Text();
  const transport::DrProbeStore down = probe(hostStore("ledger", "postgres", *closed, "x", "y"));
  EXPECT_THAT(down.Error, StartsWith("toolbox dr probe settings: exit status 2: "));
  EXPECT_EQ(down.ServerVersion, "");
  EXPECT_FALSE(down.ReplicationConnection.has_value());
  EXPECT_EQ(down.ReplicationSetup, "");
}

TEST_F(DrProbeOnServers, MariadbBinlogAndReplicationGrants) {
  auto plain = testkit::SharedMariaDB();
  ASSERT_TRUE(plain) << plain.error().Text();
  testkit::MariaDB::Options logging;
  // The second server writes a binlog in ROW format; the plain one has none.
  logging.binlog = "mysql-bin";
  logging.binlog_format = "ROW";
  auto binlog = testkit::SharedMariaDB("binlog", logging);
  ASSERT_TRUE(binlog) << binlog.error().Text();
  // dr_ship has replication grants, dr_app only database grants, and dr_once a limit of one query
  // an hour, so its settings query passes and its grants query is refused; FLUSH USER_RESOURCES
  // resets the hourly counters before the probes.
  const std::string accounts =
      "CREATE OR REPLACE USER 'dr_ship'@'%' IDENTIFIED BY 'pw-ship';"
      "GRANT REPLICATION SLAVE, BINLOG MONITOR ON *.* TO 'dr_ship'@'%';"
      "CREATE OR REPLACE USER 'dr_app'@'%' IDENTIFIED BY 'pw-app';"
      "GRANT ALL PRIVILEGES ON `app`.* TO 'dr_app'@'%';"
      // The second statement of an hour is refused: the grants.
      "CREATE OR REPLACE USER 'dr_once'@'%' IDENTIFIED BY 'pw-once' WITH MAX_QUERIES_PER_HOUR 1;"
      "FLUSH USER_RESOURCES;";
  adminSQL(**plain, accounts);
  adminSQL(**binlog, accounts);

  struct Case {
    std::string name;
    testkit::MariaDB* server;
    std::string user, password;
    bool logBin;
    std::string format;
    // Absent when the grants could not be read, true or false when SHOW GRANTS answered.
    std::optional<bool> client, slave;
    std::string error;  // its start
  };
  const std::vector<Case> cases = {
      {"binlog off", *plain, (*plain)->Admin(), (*plain)->Password(), false, "MIXED", true, true, ""},
      {"binlog on, replication grants", *binlog, "dr_ship", "pw-ship", true, "ROW", true, true, ""},
      {"binlog on, database grants only", *binlog, "dr_app", "pw-app", true, "ROW", false, false, ""},
      {"grants unreadable", *binlog, "dr_once", "pw-once", true, "ROW", std::nullopt, std::nullopt,
       "could not read the account's grants: toolbox dr probe grants: exit status 1: "},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const transport::DrProbeStore e = probe(hostStore("shop", "mysql", tc.server->Port(), tc.user, tc.password));
    EXPECT_EQ(e.Name, "shop");
    EXPECT_EQ(e.Engine, "mysql");
    EXPECT_THAT(e.ServerVersion, HasSubstr("MariaDB"));
    EXPECT_EQ(e.LogBin, tc.logBin);
    EXPECT_EQ(e.BinlogFormat, tc.format);
    EXPECT_TRUE(e.SizeBytes.has_value());
    EXPECT_EQ(e.ReplicationClient, tc.client);
    EXPECT_EQ(e.ReplicationSlave, tc.slave);
    if (tc.error.empty()) {
      EXPECT_EQ(e.Error, "");
    } else {
      EXPECT_THAT(e.Error, StartsWith(tc.error));
      // The server's refusal text, naming the query limit, is kept in the entry's error.
      EXPECT_THAT(e.Error, HasSubstr("max_queries_per_hour"));
    }
    // PostgreSQL's fields stay absent.
    EXPECT_FALSE(e.ReplicationConnection.has_value());
    EXPECT_EQ(e.WalLevel, "");
  }
  // A wrong password fails the first query, the settings, so none of the binlog figures is filled
  // in.
  const transport::DrProbeStore denied = probe(hostStore("shop", "mysql", (*plain)->Port(), "dr_ship", "wrong"));
  EXPECT_THAT(denied.Error, StartsWith("toolbox dr probe settings: exit status 1: "));
  EXPECT_FALSE(denied.LogBin.has_value());
}

// A MongoDB client that prints what the test gives it and records its
// environment.
void mongoAnswers(fakedocker::FakeDocker& fake, const std::string& out, int exit = 0) {
  // The fake mongosh prints the given text through a quoted heredoc, so the shell expands nothing
  // in it, then exits with the given status.
  fake.WriteTool("mongosh", "cat <<'EOF'\n" + out + "\nEOF\nexit " + std::to_string(exit) + "\n");
}

TEST_F(DrProbeOnServers, MongodbFromItsClient) {
  struct Case {
    std::string name, out;
    int exit;
    transport::DrProbeStore want;
  };
  // Builds an expected entry with the store's name and engine; each case adds only the fields it
  // expects.
  auto entry = [](auto fill) {
    transport::DrProbeStore e;
    e.Name = "docs";
    e.Engine = "mongo";
    fill(e);
    return e;
  };
  // The answer is read from its last line, so warnings printed before it are ignored; a fractional
  // size is cut to whole bytes (73728.9 gives 73728), a null size leaves SizeBytes absent, and an
  // empty set name means no replica set and no name.
  const std::vector<Case> cases = {
      {"replica set, warnings first",
       "Warning: Could not access file: ENOENT\n{\"version\":\"8.0.4\",\"setName\":\"rs0\",\"size\":73728.9}", 0,
       entry([](auto& e) {
         e.ServerVersion = "8.0.4";
         e.ReplicaSet = true;
         e.ReplicaSetName = "rs0";
         e.SizeBytes = 73728;
       })},
      {"standalone, size unknown", "{\"version\":\"7.0.12\",\"setName\":\"\",\"size\":null}", 0, entry([](auto& e) {
         e.ServerVersion = "7.0.12";
         e.ReplicaSet = false;
       })},
      {"not the answer", "MongoServerError: not authorized", 0,
       entry([](auto& e) { e.Error = "unexpected answer reading the server: MongoServerError: not authorized"; })},
      {"a field of the wrong type", "{\"version\":8,\"setName\":\"\",\"size\":1}", 0, entry([](auto& e) {
         e.Error = "unexpected answer reading the server: {\"version\":8,\"setName\":\"\",\"size\":1}";
       })},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    mongoAnswers(docker.fake, tc.out, tc.exit);
    // Port 0 stands for MongoDB's default: the command line checked below carries --port 27017.
    EXPECT_EQ(probe(hostStore("docs", "mongo", 0, "", "")), tc.want);
  }

  // Without an account nothing signs in; the authentication database is
  // named all the same.
  docker.fake.ClearCalls();
  (void)probe(hostStore("docs", "mongo", 0, "", ""));
  ASSERT_EQ(docker.fake.Calls().size(), 1u);
  // With no user the environment carries only the authentication database, defaulting to admin,
  // and no user or password.
  EXPECT_EQ(docker.fake.Calls()[0].env, (std::map<std::string, std::string>{{"TAVRIN_AUTH_DB", "admin"}}));

  mongoAnswers(docker.fake, "MongoNetworkError: connect ECONNREFUSED", 1);
  docker.fake.ClearCalls();
  backup::StorePlan signedIn = hostStore("docs", "mongo", 0, "admin", "pw");
  // A store's own authentication database replaces admin in TAVRIN_AUTH_DB.
  signedIn.Target.AuthDatabase = "users";
  const transport::DrProbeStore failed = probe(signedIn);
  // A client exiting non-zero gives an error with the step's prefix, its exit status and the
  // client's output.
  EXPECT_THAT(failed.Error, StartsWith("toolbox dr probe replica set: exit status 1: "));
  const auto calls = docker.fake.Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_THAT(calls[0].Line(), HasSubstr("mongosh --host 127.0.0.1 --port 27017 --quiet --eval "));
  EXPECT_EQ(calls[0].env, (std::map<std::string, std::string>{
                              {"TAVRIN_AUTH_DB", "users"}, {"TAVRIN_PASS", "pw"}, {"TAVRIN_USER", "admin"}}));
  // User and password go to the client only through its environment, never on its command line.
  EXPECT_THAT(calls[0].Line(), Not(HasSubstr("pw")));
}

TEST(ProbeParts, CapacityAndLastLine) {
  struct capCase {
    std::string max, used;
    std::optional<int64_t> wantMax, wantFree;
  };
  // Used counts at or above the maximum give 0 free (10 of 10, 12 of 10); a maximum of 0 is a
  // valid figure; any text that is not plain decimal, including empty or with a trailing space,
  // leaves both figures absent.
  for (const auto& tc : std::vector<capCase>{{"10", "3", 10, 7},
                                             {"10", "10", 10, 0},
                                             {"10", "12", 10, 0},
                                             {"0", "0", 0, 0},
                                             {"ten", "1", std::nullopt, std::nullopt},
                                             {"10", "", std::nullopt, std::nullopt},
                                             {"10 ", "1", std::nullopt, std::nullopt}}) {
    SCOPED_TRACE(tc.max + "/" + tc.used);
    const capacityFigures c = capacity(tc.max, tc.used);
    EXPECT_EQ(c.max, tc.wantMax);
    EXPECT_EQ(c.free, tc.wantFree);
  }
  // The whole text is trimmed first, so trailing blank lines drop out; the last remaining line, "
  // c  ", is then trimmed to "c".
  EXPECT_EQ(lastLine("  a\nb \n c  \n\n"), "c");
  EXPECT_EQ(lastLine("one"), "one");
  EXPECT_EQ(lastLine(""), "");
}

// Commands answered from a table by the text their arguments contain.
probeRunnerFactory cannedRunners(std::vector<std::pair<std::string, Result<std::string>>> answers) {
  // The table is copied into each closure, so the factory and its runners outlive the argument.
  return [answers](const backup::StorePlan&) -> probeRunner {
    return [answers](const Context&, const toolbox::Command& c) -> Result<std::string> {
      const std::string line = Join(c.Argv, " ");
      for (const auto& [needle, answer] : answers) {
        if (line.find(needle) != std::string::npos) return answer;
      }
      return Fail("no answer for " + line);
    };
  };
}

class DrProbeReportTest : public platformFixture {
 protected:
  transport::PendingMaintenance probeOp() const {
    transport::PendingMaintenance op;
    op.OpId = "op-probe-1";
    op.InstallationID = "inst-7";
    op.Type = "DR_PROBE";
    op.Phase = "EXECUTE";
    op.Params.Dr = paramsOf({});
    return op;
  }
};

TEST_F(DrProbeReportTest, TheReportAsThePlatformReceivesIt) {
  backup::Plan plan;
  plan.Stores = {hostStore("ledger", "postgres", 5432, "u", "p"), hostStore("cache", "redis", 6379, "", ""),
                 hostStore("docs", "mongo", 27017, "", ""), hostStore("blob", "minio", 9000, "", ""),
                 hostStore("shop", "mysql", 3306, "u", "p")};
  // A server at its limits: every figure present, false or zero.
  const probeRunnerFactory runners = cannedRunners({
      {"IDENTIFY_SYSTEM", Fail("toolbox dr probe replication connection: exit status 2: no pg_hba.conf entry")},
      {"server_version_num", std::string("150013|replica|10|12|10|10|f|0")},
      {"hba_file", std::string("/etc/postgresql/pg_hba.conf|0")},
      {"mongosh", std::string("{\"version\":\"7.0.12\",\"setName\":\"\",\"size\":null}")},
      {"SHOW GRANTS", Fail("toolbox dr probe grants: exit status 1: denied")},
      {"VERSION()", std::string("10.11.7-MariaDB\t0\tMIXED\t0")},
  });
  // A judge without a finder never gets a loopback handshake, so only the hba answer can move the
  // setup off "blocked".
  const maintenanceMarker m =
      runDrProbe(Context::Background(), client.get(), probeOp(), plan, runners, loopbackJudge(nullptr));
  // Redis and minio get no entry, so three of the five stores count.
  EXPECT_EQ(m, (maintenanceMarker{"op-probe-1", "COMPLETED", "probed 3 database store(s)", std::nullopt, false}));
  const std::vector<std::string> posted = platform.DrProbes();
  ASSERT_EQ(posted.size(), 1u);
  // Entries keep plan order; absent optionals are left out of the JSON, so the mongo entry has no
  // size and the mysql entry, whose grants were refused, has its error but no replication grant
  // fields.
  EXPECT_EQ(json::parse(posted[0]), json::parse(R"({
    "pairingId": "pair-1",
    "sourceInstallationId": "inst-7",
    "epoch": 3,
    "stores": [
      {"name": "ledger", "engine": "postgres", "serverVersion": "150013", "sizeBytes": 0, "walLevel": "replica",
       "maxReplicationSlots": 10, "freeReplicationSlots": 0, "maxWalSenders": 10, "freeWalSenders": 0,
       "replicationRole": false, "replicationConnection": false,
       "replicationError": "toolbox dr probe replication connection: exit status 2: no pg_hba.conf entry",
       "replicationSetup": "blocked", "hbaFile": "/etc/postgresql/pg_hba.conf"},
      {"name": "docs", "engine": "mongo", "serverVersion": "7.0.12", "replicaSet": false},
      {"name": "shop", "engine": "mysql", "serverVersion": "10.11.7-MariaDB", "sizeBytes": 0, "logBin": false,
       "binlogFormat": "MIXED",
       "error": "could not read the account's grants: toolbox dr probe grants: exit status 1: denied"}
    ]
  })"));
  const auto req = platform.RequestsTo("POST", "/agent/v1/dr/probes");
  ASSERT_EQ(req.size(), 1u);
  // Exactly one POST reached the probes endpoint, and the fake platform marked it verified.
  EXPECT_TRUE(req[0].verified);
}

TEST_F(DrProbeReportTest, NoDatabaseStoresStillReports) {
  backup::Plan plan;
  plan.Stores = {hostStore("cache", "redis", 6379, "", ""), hostStore("blob", "minio", 9000, "", "")};
  const maintenanceMarker m =
      runDrProbe(Context::Background(), client.get(), probeOp(), plan, cannedRunners({}), loopbackJudge(nullptr));
  EXPECT_EQ(m, (maintenanceMarker{"op-probe-1", "COMPLETED", "probed 0 database store(s)", std::nullopt, false}));
  ASSERT_EQ(platform.DrProbes().size(), 1u);
  EXPECT_EQ(json::parse(platform.DrProbes()[0]),
            json::parse(R"({"pairingId": "pair-1", "sourceInstallationId": "inst-7", "epoch": 3, "stores": []})"));

  // Without a client nothing is posted and the probe still completes.
  EXPECT_EQ(runDrProbe(Context::Background(), nullptr, probeOp(), plan, cannedRunners({}), loopbackJudge(nullptr)),
            (maintenanceMarker{"op-probe-1", "COMPLETED", "probed 0 database store(s)", std::nullopt, false}));
  // Still one report: the run without a client posted nothing, yet it completed.
  EXPECT_EQ(platform.DrProbes().size(), 1u);
}

TEST_F(DrProbeReportTest, ARefusedReportFailsTheOperation) {
  // The platform refuses the post with a 500, the one failure that turns the operation to FAILED.
  platform.Script("POST", "/agent/v1/dr/probes", {testkit::Answer::Refuse(500, "probe store down")});
  const maintenanceMarker m = runDrProbe(Context::Background(), client.get(), probeOp(), backup::Plan{},
                                         cannedRunners({}), loopbackJudge(nullptr));
  // The failure text carries the step prefix and the platform's status and message.
  EXPECT_EQ(m, (maintenanceMarker{"op-probe-1", "FAILED", "dr-probe: report: platform returned 500: probe store down",
                                  std::nullopt, false}));
}

TEST(LoopbackJudge, TheHandshakeOverLoopbackDecidesThenTheRule) {
  struct Case {
    std::string name;
    Result<std::string> hba;
    bool found;      // the loopback tool container can be had
    bool handshake;  // the handshake over loopback succeeds
    std::string setup, hbaFile;
  };
  // A working loopback handshake gives "ready" even when the rules are unreadable, then with an
  // empty HbaFile; otherwise a non-zero rule count gives "loopback", a count of zero "blocked",
  // and an answer without the separator "blocked" with no file.
  const std::vector<Case> cases = {
      {"loopback works", std::string("/data/pg_hba.conf|0"), true, true, "ready", "/data/pg_hba.conf"},
      {"loopback works, rules unreadable", Fail("permission denied"), true, true, "ready", ""},
      {"a rule but no handshake", std::string("/data/pg_hba.conf|2"), true, false, "loopback", "/data/pg_hba.conf"},
      {"a rule, no container found", std::string("/data/pg_hba.conf|1"), false, true, "loopback", "/data/pg_hba.conf"},
      {"neither", std::string("/data/pg_hba.conf|0"), true, false, "blocked", "/data/pg_hba.conf"},
      {"an answer of another shape", std::string("/data/pg_hba.conf"), true, false, "blocked", ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::vector<std::string> loopbackRuns;
    const loopbackFinder finder = [&](const Context&, const backup::StorePlan&) -> Result<backup::LoopbackTool> {
      // A failed search for the container leaves the rule alone to decide, so no loopback
      // handshake is run.
      if (!tc.found) return Fail("the database container \"db\" is not running");
      toolbox::Toolbox tb{.Image = "postgres:15", .Net = "container", .Network = "c0ffee"};
      // The fake docker runner records each call's arguments and answers with one handshake row or
      // a failure.
      tb.Runner = [&](const Context&, const dockercli::Call& call) {
        loopbackRuns.push_back(Join(call.Args, " "));
        return tc.handshake ? dockercli::Outcome{.Printed = {.Out = "sysid|1|0/1|"}}
                            : dockercli::Outcome{.Exit = Fail("refused")};
      };
      return backup::LoopbackTool{tb, "127.0.0.1"};
    };
    // Every command through the store's runner answers with the case's hba text, so the hba read
    // uses this runner while the handshake goes through the loopback tool.
    const probeRunner runner = [&](const Context&, const toolbox::Command&) { return tc.hba; };
    transport::DrProbeStore e;
    // The ordinary handshake failed; only the loopback one counts here.
    e.ReplicationConnection = false;
    backup::StorePlan store = hostStore("ledger", "postgres", 5432, "rep", "pw");
    // The environment passes PGPASSWORD, which the expected line names with -e but never shows a
    // value for.
    loopbackJudge(finder)(Context::Background(), runner, e, "5432", "app", store, {{"PGPASSWORD", "pw"}});
    EXPECT_EQ(e.ReplicationSetup, tc.setup);
    EXPECT_EQ(e.HbaFile, tc.hbaFile);
    // When a container was found, exactly one loopback handshake runs, whether it succeeds or not,
    // aimed at the container's network and the finder's host.
    if (tc.found) {
      ASSERT_EQ(loopbackRuns.size(), 1u);
      EXPECT_EQ(loopbackRuns[0],
                "run --rm --network container:c0ffee -e PGPASSWORD postgres:15 psql -X -d host='127.0.0.1' "
                "port='5432' user='rep' dbname='app' replication=true -tAc IDENTIFY_SYSTEM");
    }
  }
}

}  // namespace
}  // namespace tavrin::ops
