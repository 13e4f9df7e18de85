// The precheck of outside databases: the grants of real MariaDB accounts and
// real PostgreSQL roles, the version of real servers against the client
// image, the order and the stops of the checks, and the words of each.
#include "internal/agentloop/ops/dr_external_checks.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/agentloop/ops/external_db_test.h"
#include "testing/dbserver/scratch.h"

namespace tavrin::ops {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// What a check says, without its time.
struct said {
  // Status is compared as its plain text ("SUCCESS", "FAILED", "WARN"), and the defaulted equality
  // compares all four fields, so a case fails on any changed word of message or remediation.
  std::string id, status, message, remediation;
  bool operator==(const said&) const = default;
};
// Keeps only ID, status, message and remediation; Name, Phase and CheckedAt are left out so
// results compare regardless of when they were made, and Name and Phase are checked on their own
// in the ordering test.
said saidOf(const checks::CheckResult& c) { return {c.ID, c.Status, c.Message, c.Remediation}; }
// Keeps the order of the checks, so ElementsAre and index lookups see them as the precheck
// returned them.
std::vector<said> saidOf(const std::vector<checks::CheckResult>& cs) {
  std::vector<said> out;
  for (const auto& c : cs) out.push_back(saidOf(c));
  return out;
}
// gtest finds this PrintTo by argument-dependent lookup in this namespace, so a failed comparison
// prints the four fields instead of raw bytes.
void PrintTo(const said& s, std::ostream* os) {
  *os << "{" << s.id << ", " << s.status << ", " << Quote(s.message) << ", " << Quote(s.remediation) << "}";
}

// The same remediation is expected for every failed MariaDB grants check, whatever the account
// lacks: the dr_one, dr_wild, dr_nouser, dr_viarole and dr_utf cases each name different gaps but
// all expect this text.
constexpr std::string_view kMysqlGrantFix =
    "GRANT CREATE, DROP, ALTER ON <db>.* TO <admin> WITH GRANT OPTION; GRANT CREATE USER ON *.* TO <admin>;";
// Expected as the remediation of every FAILED version verdict, for PostgreSQL, MariaDB and MongoDB
// alike.
constexpr std::string_view kUpgrade = "Upgrade the database server to at least the version the app's bundle ships";
// Expected when signing in fails: on the MariaDB grants check, and on the PostgreSQL version
// check, which also needs the account.
constexpr std::string_view kCredential = "Check the provider's admin credential";

// Uses realServersTest's my_ and pg_ servers, its dockerClient and its docker fake, which records
// the containers run.
class HostDbChecks : public realServersTest {
 protected:
  // The store is named "shop", so its check IDs end in "-shop". It is given the server's own host,
  // and a given host is taken without a reachability probe.
  transport::DrStoreTarget mariadbStore(const std::string& user, const std::string& password,
                                        std::vector<std::string> databases = {}) const {
    auto t = externalTarget("shop", "mysql", my_->Port(), user, password, my_->Host());
    t.Databases = std::move(databases);
    return t;
  }
  // No host is given, so resolution has to find the address. The store is named "ledger", which
  // sets the "-ledger" suffix of the IDs.
  transport::DrStoreTarget postgresStore(const std::string& user, const std::string& password) const {
    return externalTarget("ledger", "postgres", pg_->Port(), user, password, pg_->Host());
  }

  // The checks of one store, resolved as the precheck resolves it.
  std::vector<said> storeChecks(const transport::DrStoreTarget& t) {
    // planEntry builds the plan entry the way the precheck would. The result is always reachable,
    // grants and version in that order, so index 1 is the grants check and index 2 the version
    // check.
    return saidOf(hostStoreChecks(Context::Background(), dockerClient, t, planEntry(t)));
  }
};

TEST_F(HostDbChecks, MariadbGrantsOfRealAccounts) {
  // In `app\_db` and `données\_é` the escaped underscore matches only a literal underscore, while
  // `app%` matches any name starting with "app". These patterns decide which of the cases'
  // database names an account covers. dr_viarole holds its privileges only through a role.
  adminSQL(*my_,
           "CREATE OR REPLACE USER 'dr_all'@'%' IDENTIFIED BY 'pw-all';"
           "GRANT ALL PRIVILEGES ON *.* TO 'dr_all'@'%' WITH GRANT OPTION;"
           "CREATE OR REPLACE USER 'dr_one'@'%' IDENTIFIED BY 'pw-one';"
           "GRANT ALL PRIVILEGES ON `app\\_db`.* TO 'dr_one'@'%';"
           "CREATE OR REPLACE USER 'dr_wild'@'%' IDENTIFIED BY 'pw-wild';"
           "GRANT CREATE USER ON *.* TO 'dr_wild'@'%';"
           "GRANT CREATE, DROP, ALTER ON `app%`.* TO 'dr_wild'@'%' WITH GRANT OPTION;"
           "CREATE OR REPLACE USER 'dr_nouser'@'%' IDENTIFIED BY 'pw-nouser';"
           "GRANT ALL PRIVILEGES ON `app`.* TO 'dr_nouser'@'%' WITH GRANT OPTION;"
           "CREATE OR REPLACE ROLE 'dr_role';"
           "GRANT ALL PRIVILEGES ON *.* TO 'dr_role' WITH GRANT OPTION;"
           "CREATE OR REPLACE USER 'dr_viarole'@'%' IDENTIFIED BY 'pw-role';"
           "GRANT 'dr_role' TO 'dr_viarole'@'%';"
           "CREATE OR REPLACE USER 'dr_utf'@'%' IDENTIFIED BY 'pw-utf';"
           "GRANT CREATE USER ON *.* TO 'dr_utf'@'%';"
           "GRANT ALL PRIVILEGES ON `données\\_é`.* TO 'dr_utf'@'%' WITH GRANT OPTION;");
  // The success text is the same for any set of databases, so it names no database.
  const std::string ok =
      "The admin account has CREATE, DROP, ALTER and GRANT OPTION on the app databases, and CREATE USER";
  struct Case {
    std::string user, password;
    std::vector<std::string> databases;
    said want;
  };
  // A failure message lists CREATE USER first, then each database in the order given, each with
  // its missing privileges in the order CREATE, DROP, ALTER, GRANT OPTION. Example: dr_one has ALL
  // on app_db but no grant option, so app_db adds only "GRANT OPTION on app_db". appXdb does not
  // match the literal app_db, so it adds all four.
  const std::vector<Case> cases = {
      {"dr_all", "pw-all", {"app_db", "anything"}, {"dr-host-db-grants-shop", "SUCCESS", ok, ""}},
      {"dr_one",
       "pw-one",
       {"app_db", "appXdb"},
       {"dr-host-db-grants-shop", "FAILED",
        "The admin account lacks CREATE USER, GRANT OPTION on app_db, CREATE on appXdb, DROP on appXdb, ALTER on "
        "appXdb, GRANT OPTION on appXdb",
        std::string(kMysqlGrantFix)}},
      {"dr_wild",
       "pw-wild",
       {"app", "app_2", "myapp"},
       {"dr-host-db-grants-shop", "FAILED",
        "The admin account lacks CREATE on myapp, DROP on myapp, ALTER on myapp, GRANT OPTION on myapp",
        std::string(kMysqlGrantFix)}},
      {"dr_wild", "pw-wild", {"app", "app_2"}, {"dr-host-db-grants-shop", "SUCCESS", ok, ""}},
      {"dr_nouser",
       "pw-nouser",
       {"app"},
       {"dr-host-db-grants-shop", "FAILED", "The admin account lacks CREATE USER", std::string(kMysqlGrantFix)}},
      // A role's privileges are not the account's own.
      {"dr_viarole",
       "pw-role",
       {"app"},
       {"dr-host-db-grants-shop", "FAILED",
        "The admin account lacks CREATE USER, CREATE on app, DROP on app, ALTER on app, GRANT OPTION on app",
        std::string(kMysqlGrantFix)}},
      {"dr_utf", "pw-utf", {"données_é"}, {"dr-host-db-grants-shop", "SUCCESS", ok, ""}},
      {"dr_utf",
       "pw-utf",
       {"donnéesXé"},
       {"dr-host-db-grants-shop", "FAILED",
        "The admin account lacks CREATE on donnéesXé, DROP on donnéesXé, ALTER on donnéesXé, GRANT OPTION on "
        "donnéesXé",
        std::string(kMysqlGrantFix)}},
  };
  // Three checks are asserted even for failing grants: a failed grants check does not stop the
  // version check.
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.user + " " + Join(tc.databases, ","));
    const std::vector<said> got = storeChecks(mariadbStore(tc.user, tc.password, tc.databases));
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[1], tc.want);
  }

  // An account that cannot sign in.
  const std::vector<said> got = storeChecks(mariadbStore("dr_all", "not-the-password", {"app"}));
  // A wrong password still gives three checks. The grants message wraps the mysql client's error
  // ("toolbox admin grants: exit status 1: ...") including the server's Access denied text, and
  // the remediation points at the credential.
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[1].status, "FAILED");
  EXPECT_THAT(got[1].message,
              StartsWith("Could not sign in as the admin account: toolbox admin grants: exit status 1: "));
  EXPECT_THAT(got[1].message, HasSubstr("Access denied for user 'dr_all'"));
  EXPECT_EQ(got[1].remediation, kCredential);
}

// A superuser passes on that alone. Otherwise CREATEDB, CREATEROLE and membership in
// pg_signal_backend are all required. The remediation names every one of them even when only some
// are missing, as in the dr_createdb case.
TEST_F(HostDbChecks, PostgresRolesOfRealAccounts) {
  // Dropping the roles first lets the test run again against the same server and start from the
  // same roles.
  adminPsql(*pg_,
            "DROP ROLE IF EXISTS dr_super, dr_createdb, dr_full;"
            "CREATE ROLE dr_super LOGIN SUPERUSER PASSWORD 'pw-super';"
            "CREATE ROLE dr_createdb LOGIN CREATEDB PASSWORD 'pw-createdb';"
            "CREATE ROLE dr_full LOGIN CREATEDB CREATEROLE PASSWORD 'pw-full';"
            "GRANT pg_signal_backend TO dr_full;");
  struct Case {
    std::string user, password;
    said want;
  };
  const std::vector<Case> cases = {
      {"dr_super", "pw-super", {"dr-host-db-grants-ledger", "SUCCESS", "The admin account is a superuser", ""}},
      {"dr_createdb",
       "pw-createdb",
       {"dr-host-db-grants-ledger", "FAILED", "The admin account lacks CREATEROLE, pg_signal_backend",
        "ALTER ROLE <admin> CREATEDB CREATEROLE; GRANT pg_signal_backend TO <admin>;"}},
      {"dr_full",
       "pw-full",
       {"dr-host-db-grants-ledger", "SUCCESS", "The admin account has CREATEDB, CREATEROLE and pg_signal_backend", ""}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.user);
    const std::vector<said> got = storeChecks(postgresStore(tc.user, tc.password));
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[1], tc.want);
  }
  // psql exits with status 2 on a failed password. Both the grants and the version check fail,
  // since reading the version also signs in as the admin account, and the version check's
  // remediation then points at the credential.
  const std::vector<said> got = storeChecks(postgresStore("dr_full", "wrong"));
  ASSERT_EQ(got.size(), 3u);
  EXPECT_THAT(got[1].message,
              StartsWith("Could not sign in as the admin account: toolbox admin grants: exit status 2: "));
  EXPECT_THAT(got[1].message, HasSubstr("password authentication failed"));
  EXPECT_EQ(got[2].status, "FAILED");
  EXPECT_THAT(got[2].message, StartsWith("Could not read the server version: toolbox server version: exit status 2: "));
  EXPECT_EQ(got[2].remediation, kCredential);
}

// The real servers run PostgreSQL 15 and MariaDB 10.11, as the expected messages show. An image
// older than the server passes and names the server's client, an equal image passes plainly, a
// newer one fails, and the other flavour only warns. Example: postgres:14-alpine against 15 gives
// "DR restores will use the postgres:15-alpine client".
TEST_F(HostDbChecks, VersionOfRealServersAgainstTheClientImage) {
  struct Case {
    bool postgres;
    std::string image;
    said want;
  };
  const std::string my = "dr-host-db-version-shop";
  const std::string pg = "dr-host-db-version-ledger";
  const std::vector<Case> cases = {
      {true,
       "postgres:16-alpine",
       {pg, "FAILED", "This server runs PostgreSQL 15, older than the 16-alpine the backups come from",
        std::string(kUpgrade)}},
      {true,
       "postgres:14-alpine",
       {pg, "SUCCESS", "PostgreSQL 15; DR restores will use the postgres:15-alpine client", ""}},
      {true, "postgres:15.4", {pg, "SUCCESS", "PostgreSQL 15", ""}},
      {true, "postgres:latest", {pg, "SUCCESS", "PostgreSQL 15", ""}},
      {false,
       "mariadb:11.4",
       {my, "FAILED", "This server runs mariadb 10.11, older than the 11.4 the backups come from",
        std::string(kUpgrade)}},
      {false, "mariadb:10.6", {my, "SUCCESS", "mariadb 10.11; DR restores will use the mariadb:10.11 client", ""}},
      {false,
       "registry:5000/mariadb:10.6",
       {my, "SUCCESS", "mariadb 10.11; DR restores will use the mariadb:10.11 client", ""}},
      {false, "mariadb:10.11", {my, "SUCCESS", "mariadb 10.11", ""}},
      {false,
       "mysql:8.0",
       {my, "WARN",
        "The backups come from mysql 8.0 but this server is mariadb 10.11; a dump may not load across flavours",
        "Use a mysql server for disaster recovery"}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.image);
    // The server's own superuser or admin is used so that sign-in succeeds and the version can be
    // read.
    transport::DrStoreTarget t =
        tc.postgres ? postgresStore(pg_->Superuser(), pg_->Password()) : mariadbStore(my_->Admin(), my_->Password());
    // The image is set on the target before planEntry runs, so it becomes the client image the
    // backups come from.
    t.Image = tc.image;
    const std::vector<said> got = storeChecks(t);
    ASSERT_EQ(got.size(), 3u);
    // A registry prefix on the image does not carry into the named client:
    // registry:5000/mariadb:10.6 reports "mariadb:10.11".
    EXPECT_EQ(got[2], tc.want);
  }
}

// Version texts of servers these tests cannot start, from a client that
// answers with them.
TEST(VersionCheck, WordsForEveryVerdict) {
  struct Case {
    std::string kind, image, version;
    said want;
  };
  const std::string id = "dr-host-db-version-db";
  // A MySQL-kind version without "MariaDB" in it is taken as MySQL, and the warning then suggests
  // a server of the backups' flavour. Numbers compare by value, not as text: 10.6 is older than
  // 10.11.7. PostgreSQL version numbers are read as in pgServerMajor: 170002 is 17 and 90624 is
  // 9.6, and before 10 the minor counts, so a 9.4 image passes against 9.6 but a 9.6 image fails
  // against 9.4. MongoDB passes with its full version but fails naming only the major. Unreadable
  // or empty text gives a WARN with no remediation.
  const std::vector<Case> cases = {
      {"database/mysql",
       "mariadb:10.11.7",
       "8.0.36",
       {id, "WARN",
        "The backups come from mariadb 10.11.7 but this server is mysql 8.0; a dump may not load across "
        "flavours",
        "Use a mariadb server for disaster recovery"}},
      {"database/mysql",
       "mariadb:10.11.7",
       "10.6.18-MariaDB",
       {id, "FAILED", "This server runs mariadb 10.6, older than the 10.11.7 the backups come from",
        std::string(kUpgrade)}},
      {"database/mysql",
       "mariadb:10.11.7",
       "11.4.2-MariaDB",
       {id, "SUCCESS", "mariadb 11.4; DR restores will use the mariadb:11.4 client", ""}},
      {"database/mysql", "mariadb:latest", "10.3.39-MariaDB", {id, "SUCCESS", "mariadb 10.3", ""}},
      {"database/mysql", "mariadb:10.11.7", "unknown", {id, "WARN", "Unrecognised server version unknown", ""}},
      {"database/postgres",
       "postgres:16-alpine",
       "170002",
       {id, "SUCCESS", "PostgreSQL 17; DR restores will use the postgres:17-alpine client", ""}},
      {"database/postgres",
       "postgres:16-alpine",
       "90624",
       {id, "FAILED", "This server runs PostgreSQL 9.6, older than the 16-alpine the backups come from",
        std::string(kUpgrade)}},
      {"database/postgres",
       "postgres:9.4",
       "90624",
       {id, "SUCCESS", "PostgreSQL 9.6; DR restores will use the postgres:9.6-alpine client", ""}},
      {"database/postgres",
       "postgres:9.6",
       "90425",
       {id, "FAILED", "This server runs PostgreSQL 9.4, older than the 9.6 the backups come from",
        std::string(kUpgrade)}},
      {"database/postgres", "postgres:16-alpine", "sixteen", {id, "WARN", "Unrecognised server version sixteen", ""}},
      {"database/mongodb",
       "mongo:7",
       "8.0.4",
       {id, "SUCCESS", "MongoDB 8.0.4; DR restores will use the mongo:8 client", ""}},
      {"database/mongodb",
       "mongo:7",
       "6.0.16",
       {id, "FAILED", "This server runs MongoDB 6, older than the 7 the backups come from", std::string(kUpgrade)}},
      {"database/mongodb", "mongo:latest", "8.0.4", {id, "SUCCESS", "MongoDB 8.0.4", ""}},
      {"database/mongodb", "mongo:7", "", {id, "WARN", "Unrecognised server version ", ""}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.kind + " " + tc.image + " " + tc.version);
    toolbox::Toolbox tb;
    // The trailing newline mimics a client's output line; the expected messages show it is
    // stripped before the version is read.
    tb.Runner = [&](const Context&, const dockercli::Call&) {
      return dockercli::Outcome{.Printed = {.Out = tc.version + "\n"}};
    };
    transport::DrStoreTarget t;
    t.Name = "db";
    EXPECT_EQ(saidOf(versionCheck(Context::Background(), tb, tc.kind, tc.image, t, backup::Target{})), tc.want);
  }
}

// A MongoDB client that knows one server at 127.0.0.1: its ping, its version
// and the roles of the admin account it signs in as.
void mongoStandIn(fakedocker::FakeDocker& fake, const std::string& roles) {
  fake.WriteTool("mongosh",
                 "case \"$*\" in\n"
                 "  *'--host 127.0.0.1 '*) ;;\n"
                 "  *) echo 'MongoNetworkError: connect ECONNREFUSED' >&2; exit 1 ;;\n"
                 "esac\n"
                 "case \"$*\" in\n"
                 "  *ping*) echo '{ ok: 1 }' ;;\n"
                 "  *db.version*) echo '8.0.4' ;;\n"
                 "  *connectionStatus*)\n"
                 "    [ \"$TAVRIN_ADMIN_USER\" = admin ] && [ \"$TAVRIN_ADMIN_PASS\" = pw ] && "
                 "[ \"$TAVRIN_AUTH_DB\" = admin ] || { echo 'MongoServerError: Authentication failed.' >&2; exit 1; }\n"
                 "    echo '" +
                     roles +
                     "' ;;\n"
                     "esac\n");
}

// Only root, or a role list containing restore, passes. Any other list is a WARN, not a FAILED,
// because the roles might still suffice.
TEST_F(HostDbChecks, MongodbRolesFromItsClient) {
  const std::vector<std::pair<std::string, said>> cases = {
      {"root", {"dr-host-db-grants-docs", "SUCCESS", "The admin account can restore (root)", ""}},
      {"readWriteAnyDatabase,restore",
       {"dr-host-db-grants-docs", "SUCCESS", "The admin account can restore (readWriteAnyDatabase,restore)", ""}},
      {"readWriteAnyDatabase,dbAdminAnyDatabase",
       {"dr-host-db-grants-docs", "WARN",
        "The admin account's roles (readWriteAnyDatabase,dbAdminAnyDatabase) may not be enough to restore",
        "Give the admin account the root or restore role"}},
  };
  for (const auto& [roles, want] : cases) {
    SCOPED_TRACE(roles);
    mongoStandIn(docker.fake, roles);
    const auto t = externalTarget("docs", "mongo", 27017, "admin", "pw");
    const std::vector<said> got = storeChecks(t);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0], (said{"dr-host-db-reachable-docs", "SUCCESS", "Reachable at 127.0.0.1:27017", ""}));
    EXPECT_EQ(got[1], want);
    EXPECT_EQ(got[2], (said{"dr-host-db-version-docs", "SUCCESS",
                            "MongoDB 8.0.4; DR restores will use the mongo:8 client", ""}));
  }
  mongoStandIn(docker.fake, "root");
  const std::vector<said> got = storeChecks(externalTarget("docs", "mongo", 27017, "admin", "wrong"));
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[1].status, "FAILED");
  EXPECT_THAT(got[1].message,
              StartsWith("Could not sign in as the admin account: toolbox admin roles: exit status 1: "));
  EXPECT_THAT(got[1].message, HasSubstr("Authentication failed."));
}

// Results follow the order of the stores. cache is on the compose network and yields nothing. gone
// cannot be reached, so it gets only its reachability check and no grants or version. blob has an
// engine without a probe and fails at reachability.
TEST_F(HostDbChecks, StoresInOrderEachStoppingAtItsFirstFailure) {
  // A free loopback port that nothing listens on, so probing it fails.
  auto closed = testkit::FreeLoopbackPort();
  ASSERT_TRUE(closed) << closed.error().Text();
  transport::DrStoreTarget ledger = postgresStore(pg_->Superuser(), pg_->Password());
  // The image matches the server's version, so the version message carries no client switch.
  ledger.Image = "postgres:15-alpine";
  transport::DrStoreTarget shop = mariadbStore(my_->Admin(), my_->Password());
  shop.Image = "mariadb:10.11";
  // No host: found at the network's gateway.
  shop.Host.clear();
  transport::DrStoreTarget gone = externalTarget("gone", "postgres", *closed, "x", "y");
  transport::DrStoreTarget cache;
  cache.Name = "cache";
  cache.Engine = "redis";
  cache.Net = "compose";
  // minio maps to no kind, as redis does in ExternalTargets, so the failure shows an empty kind.
  transport::DrStoreTarget blob = externalTarget("blob", "minio", 9000, "x", "y");

  const transport::DrParams params = paramsOf({ledger, cache, gone, shop, blob});
  const std::vector<said> got =
      saidOf(hostDbChecksOfPlan(Context::Background(), dockerClient, params, planOf(params.Stores)));
  // Both reachability failures expect the same remediation, whatever the cause.
  const std::string reachFix =
      "Make the database listen on an address containers can reach, or register that address on the provider";
  EXPECT_THAT(
      got,
      ElementsAre(
          said{"dr-host-db-reachable-ledger", "SUCCESS", fmt::format("Reachable at 127.0.0.1:{}", pg_->Port()), ""},
          said{"dr-host-db-grants-ledger", "SUCCESS", "The admin account is a superuser", ""},
          said{"dr-host-db-version-ledger", "SUCCESS", "PostgreSQL 15", ""},
          said{"dr-host-db-reachable-gone", "FAILED",
               fmt::format("could not reach the database on port {0} from a container (tried host.docker.internal, "
                           "127.0.0.1); it is most likely listening on 127.0.0.1 only, or a firewall is blocking "
                           "127.0.0.0/8 — let it listen beyond localhost and allow 127.0.0.0/8 on port {0}",
                           *closed),
               reachFix},
          said{"dr-host-db-reachable-shop", "SUCCESS", fmt::format("Reachable at 127.0.0.1:{}", my_->Port()), ""},
          said{"dr-host-db-grants-shop", "SUCCESS",
               "The admin account has CREATE, DROP, ALTER and GRANT OPTION on the app databases, and CREATE USER", ""},
          said{"dr-host-db-version-shop", "SUCCESS", "mariadb 10.11", ""},
          said{"dr-host-db-reachable-blob", "FAILED", "kind \"\" has no reachability probe", reachFix}));

  // Every check carries its name, no phase, and the time it was made.
  const auto all = hostDbChecksOfPlan(Context::Background(), dockerClient, paramsOf({ledger}), planOf({ledger}));
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].Name, "Database server reachable (ledger)");
  EXPECT_EQ(all[1].Name, "Database admin grants (ledger)");
  EXPECT_EQ(all[2].Name, "Database server version (ledger)");
  for (const auto& c : all) {
    EXPECT_EQ(c.Phase, "");
    // CheckedAt is the time the check ran, so it must be within a minute of now.
    EXPECT_LT(std::chrono::abs(SystemNow() - c.CheckedAt), std::chrono::minutes(1));
  }
}

// A plan that failed to build yields one "dr-host-db-credentials" FAILED check carrying the build
// error as its message, in place of any per-store checks.
TEST_F(HostDbChecks, APlanThatCannotBeBuiltOrNoOutsideStore) {
  const transport::DrStoreTarget ledger = postgresStore(pg_->Superuser(), pg_->Password());
  const Result<backup::Plan> broken = Fail("dr: sealed credentials present but the agent has no encryption key");
  EXPECT_THAT(saidOf(hostDbChecksOfPlan(Context::Background(), dockerClient, paramsOf({ledger}), broken)),
              ElementsAre(said{"dr-host-db-credentials", "FAILED",
                               "dr: sealed credentials present but the agent has no encryption key",
                               "Re-save the database provider's admin credential so it is sealed to this agent"}));

  // Stores on the compose or the host network are not external, so even a broken plan yields no
  // checks for them.
  transport::DrStoreTarget inside = ledger;
  inside.Net = "compose";
  transport::DrStoreTarget hostNet = ledger;
  hostNet.Net = "host";
  EXPECT_THAT(hostDbChecksOfPlan(Context::Background(), dockerClient, paramsOf({inside, hostNet}), broken), IsEmpty());
  // No stores and an empty plan give no checks at all.
  EXPECT_THAT(hostDbChecksOfPlan(Context::Background(), dockerClient, paramsOf({}), backup::Plan{}), IsEmpty());
  // None of these cases starts a container.
  EXPECT_THAT(docker.runs(), IsEmpty());
}

}  // namespace
}  // namespace tavrin::ops
