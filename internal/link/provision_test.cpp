// Provisioning of outside infrastructure for a compose installation: what
// runs where for each kind of entry, what fails and how, what removal only
// warns about; and the owner commands against real PostgreSQL and MariaDB
// servers.
#include "internal/link/provision.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/link/mysql.h"
#include "internal/link/testutil_test.h"
#include "internal/link/toolkit.h"
#include "testing/dbserver/mariadb.h"
#include "testing/dbserver/postgres.h"
#include "testing/fakedocker/fakedocker.h"

namespace tavrin::link {
namespace {

using ::testing::AllOf;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using testutil::CapturingLog;
using testutil::ScriptedDocker;

// What the tool containers were asked to run.
struct toolRun {
  std::vector<std::string> args;
  std::vector<std::string> env;
  std::string stdin_data;
  std::string Line() const { return Join(args, " "); }
};

class ProvisionFixture : public ::testing::Test {
 protected:
  void SetUp() override { docker.On({{"network", "inspect"}, "172.18.0.1 172.18.0.0/16\n", 0}); }

  Manager manager() {
    Manager m;
    m.Docker.Runner = docker.Func();
    m.Log = log::Logger(logs);
    m.ToolboxRunner = [this](const Context&, const dockercli::Call& call) -> dockercli::Outcome {
      runs.push_back({call.Args, dockercli::EnvAssignments(call.Env), call.Stdin.value_or("")});
      if (failWhen && failWhen(runs.back())) {
        return {.Exit = Fail("toolbox x: exit status 1: it failed (owner-pw-1 echoed)")};
      }
      return {};
    };
    m.Unseal = [](const std::string& sealed) -> Result<Table> {
      if (sealed == "sealed-admin") return Table{{"username", "admin"}, {"password", "admin-pw-1"}};
      if (sealed == "sealed-registered") return Table{{"username", "reg-user"}, {"password", "reg-pw"}};
      return Fail("box cannot be opened");
    };
    return m;
  }

  // Arguments of every tool run, joined.
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    for (const auto& r : runs) out.push_back(r.Line());
    return out;
  }

  ScriptedDocker docker;
  std::shared_ptr<CapturingLog> logs = std::make_shared<CapturingLog>();
  std::vector<toolRun> runs;
  std::function<bool(const toolRun&)> failWhen;
  Table env = {{"OWNER_USER", "app_owner"}, {"OWNER_PASS", "owner-pw-1"}};
};

revision::ExternalInfra pgEntry(std::string key = "db") {
  revision::ExternalInfra e;
  e.Key = std::move(key);
  e.Kind = "database/postgres";
  e.Port = 5432;
  e.Databases = {"app"};
  e.Env = {{"host", {"DB_HOST"}}, {"username", {"DB_USER"}}, {"password", {"DB_PASS"}}, {"port", {"DB_PORT"}}};
  e.OwnerUsernameKey = "OWNER_USER";
  e.OwnerPasswordKey = "OWNER_PASS";
  e.AdminSealed = "sealed-admin";
  return e;
}

revision::Peer peerOn(const std::string& network, const std::string& service) {
  revision::Peer p;
  p.Network = network;
  p.Project = "tavrin-lend";
  p.Service = service;
  return p;
}

TEST_F(ProvisionFixture, DatabaseHostIsResolvedOnTheProjectNetwork) {
  Manager m = manager();
  // The host's name for the docker host does not answer; the gateway does.
  failWhen = [](const toolRun& r) { return r.Line().find("pg_isready -h host.docker.internal") != std::string::npos; };
  auto adds = Provisioner(m).ProvisionExternal(Context::Background(), "tavrin-abc", {pgEntry()}, env);
  ASSERT_TRUE(adds) << adds.error().Text();
  EXPECT_EQ(
      *adds,
      (Table{{"DB_HOST", "172.18.0.1"}, {"DB_USER", "app_owner"}, {"DB_PASS", "owner-pw-1"}, {"DB_PORT", "5432"}}));
  EXPECT_THAT(docker.Lines(), ElementsAre(HasSubstr("network inspect -f")));
  EXPECT_THAT(docker.Lines()[0], ::testing::EndsWith(" tavrin-abc_default"));
  const std::string net = "run --rm --network tavrin-abc_default ";
  EXPECT_THAT(lines(), ElementsAre(net + "postgres:16-alpine pg_isready -h host.docker.internal -p 5432",
                                   net + "postgres:16-alpine pg_isready -h 172.18.0.1 -p 5432",
                                   "run --rm -i --network tavrin-abc_default -e PGPASSWORD postgres:16-alpine psql -v "
                                   "ON_ERROR_STOP=1 -h 172.18.0.1 -p 5432 -U admin -d postgres -f -",
                                   HasSubstr("-d postgres -f -"), HasSubstr("-d app -f -")));
  EXPECT_EQ(runs[2].env, (std::vector<std::string>{"PGPASSWORD=admin-pw-1"}));
  EXPECT_THAT(runs[2].stdin_data, HasSubstr("'owner-pw-1'"));
}

TEST_F(ProvisionFixture, PeerEntriesJoinTheLendingService) {
  Manager m = manager();
  revision::ExternalInfra db = pgEntry();
  db.Host = "db";
  db.Peer = peerOn("tavrin-share-1", "db");
  revision::ExternalInfra plainStore;  // a lent store without an owner: attach only
  plainStore.Key = "files";
  plainStore.Kind = "storage/s3";
  plainStore.Host = "minio";
  plainStore.Port = 9000;
  plainStore.Peer = peerOn("tavrin-share-2", "minio");
  plainStore.Env = {{"host", {"S3_HOST"}}, {"username", {"S3_USER"}}, {"port", {"S3_PORT"}}};
  revision::ExternalInfra cache;  // neither a database nor a store
  cache.Key = "cache";
  cache.Kind = "cache/redis";
  cache.Host = "redis";
  cache.Peer = peerOn("tavrin-share-2", "redis");
  cache.Env = {{"host", {"REDIS_HOST"}}, {"password", {"REDIS_PASSWORD"}}};

  auto adds = Provisioner(m).ProvisionExternal(Context::Background(), "tavrin-abc", {db, plainStore, cache}, env);
  ASSERT_TRUE(adds) << adds.error().Text();
  EXPECT_EQ(*adds, (Table{{"DB_HOST", "db"},
                          {"DB_USER", "app_owner"},
                          {"DB_PASS", "owner-pw-1"},
                          {"DB_PORT", "5432"},
                          {"S3_HOST", "minio"},
                          {"S3_PORT", "9000"},
                          {"REDIS_HOST", "redis"}}));
  EXPECT_THAT(docker.Lines(), ElementsAre("network create --driver bridge tavrin-share-1",
                                          "network connect --alias db tavrin-share-1 tavrin-lend-db-1",
                                          "network create --driver bridge tavrin-share-2",
                                          "network connect --alias minio tavrin-share-2 tavrin-lend-minio-1",
                                          "network create --driver bridge tavrin-share-2",
                                          "network connect --alias redis tavrin-share-2 tavrin-lend-redis-1"));
  // Only the database was provisioned, on the lent network.
  ASSERT_EQ(runs.size(), 3u);
  for (const auto& r : runs) EXPECT_THAT(r.Line(), HasSubstr("--network tavrin-share-1 "));

  // A lending service that cannot be reached ends the provisioning.
  docker.On({{"network", "connect"}, "Error response from daemon: No such container: tavrin-lend-db-1", 1});
  auto failed = Provisioner(m).ProvisionExternal(Context::Background(), "tavrin-abc", {db}, env);
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().Text(), ::testing::StartsWith("external db: reach db: docker network: "));
}

TEST_F(ProvisionFixture, LentObjectStoreGetsItsBucketUser) {
  Manager m = manager();
  revision::ExternalInfra store;
  store.Key = "files";
  store.Kind = "storage/s3";
  store.Host = "minio";
  store.Port = 9000;
  store.Buckets = {"media"};
  store.Peer = peerOn("tavrin-share-3", "minio");
  store.OwnerUsernameKey = "OWNER_USER";
  store.OwnerPasswordKey = "OWNER_PASS";
  store.AdminSealed = "sealed-admin";
  store.Env = {{"username", {"S3_KEY"}}, {"password", {"S3_SECRET"}}, {"host", {"S3_HOST"}}};

  auto adds = Provisioner(m).ProvisionExternal(Context::Background(), "tavrin-abc", {store}, env);
  ASSERT_TRUE(adds) << adds.error().Text();
  EXPECT_EQ(*adds, (Table{{"S3_KEY", "app_owner"}, {"S3_SECRET", "owner-pw-1"}, {"S3_HOST", "minio"}}));
  EXPECT_THAT(lines(), ElementsAre(HasSubstr("mc mb --ignore-existing dr/media"),
                                   HasSubstr("mc admin policy create dr app_owner /dev/stdin"),
                                   HasSubstr("mc admin user add dr app_owner"),
                                   HasSubstr("mc admin policy attach dr app_owner --user app_owner")));
  for (const auto& r : runs) {
    EXPECT_THAT(r.Line(), HasSubstr("--network tavrin-share-3 -e MC_HOST_dr minio/mc:"));
    EXPECT_EQ(r.env, (std::vector<std::string>{"MC_HOST_dr=http://admin:admin-pw-1@minio:9000"}));
  }

  // Its credentials: the owner's user may not be missing; its password may.
  struct Case {
    std::string name;
    std::function<void(revision::ExternalInfra&, Table&, Manager&)> change;
    std::string want;  // empty: success
  };
  for (const Case& tc : std::vector<Case>{
           {"no client image",
            [](auto&, auto&, Manager& mm) { mm.ToolboxImage = [](const std::string&) { return std::string(); }; },
            "external files: no client image for kind \"storage/s3\""},
           {"no admin", [](auto& e, auto&, auto&) { e.AdminSealed = ""; },
            "external files: no admin credential for the lent file store"},
           {"no unseal", [](auto&, auto&, Manager& mm) { mm.Unseal = nullptr; },
            "external files: no admin credential for the lent file store"},
           {"unseal fails", [](auto& e, auto&, auto&) { e.AdminSealed = "garbage"; },
            "external files: unseal admin credential: box cannot be opened"},
           {"no owner user", [](auto&, Table& t, auto&) { t.erase("OWNER_USER"); },
            "external files: no owner credential sealed for this installation"},
           {"no owner password", [](auto&, Table& t, auto&) { t.erase("OWNER_PASS"); }, ""},
       }) {
    SCOPED_TRACE(tc.name);
    revision::ExternalInfra e = store;
    Table t = env;
    Manager mm = manager();
    tc.change(e, t, mm);
    auto r = Provisioner(mm).ProvisionExternal(Context::Background(), "tavrin-abc", {e}, t);
    if (tc.want.empty()) {
      EXPECT_TRUE(r) << r.error().Text();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Text(), tc.want);
    }
  }
}

TEST_F(ProvisionFixture, RegisteredServicesPassThroughTheirCredential) {
  Manager m = manager();
  revision::ExternalInfra s3;  // registered, not lent: not provisioned
  s3.Key = "files";
  s3.Kind = "storage/s3";
  s3.BaseURL = "https://s3.example.com";
  s3.AdminSealed = "sealed-registered";
  s3.Env = {{"baseUrl", {"S3_URL"}}, {"username", {"S3_KEY"}}, {"password", {"S3_SECRET"}}};
  revision::ExternalInfra smtp;
  smtp.Key = "mail";
  smtp.Kind = "mail/smtp";
  smtp.Host = "smtp.example.com";
  smtp.Env = {{"host", {"SMTP_HOST"}}, {"username", {"SMTP_USER"}}, {"password", {"SMTP_PASSWORD", "MAIL_PASSWORD"}}};
  revision::ExternalInfra later = smtp;  // the later entry's value wins
  later.Key = "mail2";
  later.Host = "relay.example.com";
  later.Env = {{"host", {"SMTP_HOST"}}};

  auto adds = Provisioner(m).ProvisionExternal(Context::Background(), "tavrin-abc", {s3, smtp, later}, env);
  ASSERT_TRUE(adds) << adds.error().Text();
  EXPECT_EQ(*adds, (Table{{"S3_URL", "https://s3.example.com"},
                          {"S3_KEY", "reg-user"},
                          {"S3_SECRET", "reg-pw"},
                          {"SMTP_HOST", "relay.example.com"}}));
  EXPECT_THAT(runs, IsEmpty());
  EXPECT_THAT(docker.Lines(), IsEmpty());

  // Without a sealed credential, or without a way to open one, the
  // variables come without user and password.
  smtp.AdminSealed = "sealed-registered";
  Manager noUnseal = manager();
  noUnseal.Unseal = nullptr;
  adds = Provisioner(noUnseal).ProvisionExternal(Context::Background(), "p", {smtp}, env);
  ASSERT_TRUE(adds);
  EXPECT_EQ(*adds, (Table{{"SMTP_HOST", "smtp.example.com"}}));

  smtp.AdminSealed = "garbage";
  auto failed = Provisioner(m).ProvisionExternal(Context::Background(), "p", {smtp}, env);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "external mail: unseal registered credential: box cannot be opened");

  smtp.Host = "";
  failed = Provisioner(m).ProvisionExternal(Context::Background(), "p", {smtp}, env);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(),
            "external mail: no address registered for mail/smtp, and only a database can be probed for one");
}

TEST_F(ProvisionFixture, DatabaseFailures) {
  struct Case {
    std::string name;
    std::function<void(revision::ExternalInfra&, Table&, Manager&)> change;
    std::string want;
  };
  for (const Case& tc : std::vector<Case>{
           {"no client image",
            [](auto&, auto&, Manager& mm) { mm.ToolboxImage = [](const std::string&) { return std::string(); }; },
            "external db: no client image for kind \"database/postgres\""},
           {"no admin", [](auto& e, auto&, auto&) { e.AdminSealed = ""; },
            "external db: no admin credential sealed for this provider (the platform may not hold this agent's "
            "encryption key yet)"},
           {"no unseal", [](auto&, auto&, Manager& mm) { mm.Unseal = nullptr; },
            "external db: agent cannot unseal credentials"},
           {"unseal fails", [](auto& e, auto&, auto&) { e.AdminSealed = "garbage"; },
            "external db: unseal admin credential: box cannot be opened"},
           {"no owner user", [](auto&, Table& t, auto&) { t.erase("OWNER_USER"); },
            "external db: no owner credential sealed for this installation"},
           {"no owner password", [](auto&, Table& t, auto&) { t["OWNER_PASS"] = ""; },
            "external db: no owner credential sealed for this installation"},
       }) {
    SCOPED_TRACE(tc.name);
    revision::ExternalInfra e = pgEntry();
    e.Host = "10.0.0.5";
    Table t = env;
    Manager m = manager();
    tc.change(e, t, m);
    auto r = Provisioner(m).ProvisionExternal(Context::Background(), "tavrin-abc", {e}, t);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), tc.want);
  }
  EXPECT_THAT(runs, IsEmpty());

  // No address answers: the resolution's own error.
  Manager m = manager();
  failWhen = [](const toolRun& r) { return r.Line().find("pg_isready") != std::string::npos; };
  auto r = Provisioner(m).ProvisionExternal(Context::Background(), "tavrin-abc", {pgEntry()}, env);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Text(), HasSubstr("external db: could not reach the database on port 5432 from a container "
                                          "(tried host.docker.internal, 172.18.0.1)"));
}

TEST_F(ProvisionFixture, AFailingEntryStopsTheRestAndKeepsWhatRan) {
  Manager m = manager();
  revision::ExternalInfra first = pgEntry("first");
  first.Host = "10.0.0.5";
  revision::ExternalInfra second = pgEntry("second");
  second.Host = "10.0.0.6";
  revision::ExternalInfra third = pgEntry("third");
  third.Host = "10.0.0.7";
  failWhen = [](const toolRun& r) { return r.Line().find("-h 10.0.0.6") != std::string::npos; };
  auto r = Provisioner(m).ProvisionExternal(Context::Background(), "tavrin-abc", {first, second, third}, env);
  ASSERT_FALSE(r);
  // The tool's output loses the passwords it may have echoed.
  EXPECT_EQ(r.error().Text(), "external second: toolbox x: exit status 1: it failed (*** echoed)");
  EXPECT_THAT(lines(), ElementsAre(HasSubstr("-h 10.0.0.5"), HasSubstr("-h 10.0.0.5"), HasSubstr("-h 10.0.0.5"),
                                   HasSubstr("-h 10.0.0.6")));
}

TEST_F(ProvisionFixture, DeprovisionOnlyWarns) {
  Manager m = manager();
  revision::ExternalInfra gone = pgEntry("gone");  // its owner is no longer in the environment
  gone.OwnerUsernameKey = "MISSING";
  revision::ExternalInfra db = pgEntry("db");  // no host: resolved on the project's network
  db.Peer = peerOn("tavrin-share-1", "db");
  revision::ExternalInfra store;
  store.Key = "files";
  store.Kind = "storage/s3";
  store.Host = "minio";
  store.Port = 9000;
  store.Peer = peerOn("tavrin-share-3", "minio");
  store.OwnerUsernameKey = "OWNER_USER";
  store.OwnerPasswordKey = "OWNER_PASS";
  store.AdminSealed = "";  // cannot be disabled
  revision::ExternalInfra smtp;
  smtp.Key = "mail";
  smtp.Kind = "mail/smtp";

  Provisioner(m).DeprovisionExternal(Context::Background(), "tavrin-abc", {gone, db, store, smtp}, env, true);
  EXPECT_EQ(logs->Lines(),
            (std::vector<std::string>{
                "WARN could not disable the external credential service=gone kind=database/postgres error=no owner "
                "credential recorded",
                "WARN could not disable the file store user service=files error=no admin credential for the lent "
                "file store"}));
  // The database's owner: disabled, handed over and dropped, from the
  // lending network, its host found through the project's own network.
  EXPECT_THAT(docker.Lines(), ElementsAre(::testing::EndsWith(" tavrin-abc_default")));
  EXPECT_THAT(lines(), ElementsAre(HasSubstr("pg_isready -h host.docker.internal"), HasSubstr("-d postgres -f -"),
                                   HasSubstr("-d app -f -"), HasSubstr("-d postgres -f -")));
  for (const auto& r : runs) EXPECT_THAT(r.Line(), HasSubstr("--network tavrin-share-1 "));
  EXPECT_THAT(runs[1].stdin_data, HasSubstr("ALTER ROLE \"app_owner\" NOLOGIN;"));
  EXPECT_THAT(runs[3].stdin_data, HasSubstr("DROP ROLE IF EXISTS \"app_owner\";"));

  // A failing command is a warning too, its text without passwords.
  logs = std::make_shared<CapturingLog>();
  Manager m2 = manager();
  failWhen = [](const toolRun&) { return true; };
  db.Host = "10.0.0.5";
  store.AdminSealed = "sealed-admin";
  Provisioner(m2).DeprovisionExternal(Context::Background(), "tavrin-abc", {db, store}, env, false);
  EXPECT_EQ(logs->Lines(),
            (std::vector<std::string>{
                "WARN could not disable the external credential service=db kind=database/postgres error=toolbox x: "
                "exit status 1: it failed (*** echoed)",
                "WARN could not disable the file store user service=files error=toolbox x: exit status 1: it failed "
                "(*** echoed)"}));
}

TEST_F(ProvisionFixture, ALendingNetworkNameIsCheckedBeforeDockerSeesIt) {
  Manager m = manager();
  revision::ExternalInfra db = pgEntry("odd");
  db.Host = "10.0.0.5";
  db.Peer = peerOn("--privileged", "db");
  Provisioner(m).DeprovisionExternal(Context::Background(), "tavrin-abc", {db}, env, false);
  EXPECT_THAT(logs->Lines(),
              ElementsAre(HasSubstr("WARN could not disable the external credential service=odd "
                                    "kind=database/postgres error=invalid network name \"--privileged\"")));
  auto r = Provisioner(m).ProvisionExternal(Context::Background(), "tavrin-abc", {db}, env);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Text(), ::testing::StartsWith("external odd: reach db: invalid network name"));
  EXPECT_THAT(runs, IsEmpty());
  EXPECT_THAT(docker.Lines(), IsEmpty());
}

TEST_F(ProvisionFixture, ReleasePeersDetachesAndRemovesEachNetworkOnce) {
  Manager m = manager();
  revision::ExternalInfra a = pgEntry("a");
  a.Peer = peerOn("tavrin-share-1", "db");
  revision::ExternalInfra b = pgEntry("b");
  b.Peer = peerOn("tavrin-share-1", "minio");
  revision::ExternalInfra c = pgEntry("c");
  c.Peer = peerOn("tavrin-share-2", "cache");
  revision::ExternalInfra none = pgEntry("none");
  // Already detached, already gone: no warning. Another refusal: a warning.
  docker.On({{"network", "disconnect", "tavrin-share-1", "tavrin-lend-db-1"},
             "Error response from daemon: container tavrin-lend-db-1 is not connected to network tavrin-share-1",
             1});
  docker.On({{"network", "disconnect", "tavrin-share-2"}, "Error response from daemon: permission denied", 1});
  docker.On({{"network", "rm", "tavrin-share-1"}, "Error response from daemon: network tavrin-share-1 not found", 1});
  docker.On({{"network", "rm", "tavrin-share-2"}, "Error response from daemon: network has active endpoints", 1});

  Provisioner(m).ReleasePeers(Context::Background(), {a, b, none, c});
  EXPECT_THAT(docker.Lines(), ElementsAre("network disconnect tavrin-share-1 tavrin-lend-db-1",
                                          "network disconnect tavrin-share-1 tavrin-lend-minio-1",
                                          "network disconnect tavrin-share-2 tavrin-lend-cache-1",
                                          "network rm tavrin-share-1", "network rm tavrin-share-2"));
  EXPECT_THAT(logs->Lines(),
              ElementsAre(AllOf(HasSubstr("WARN could not detach a lending service service=cache error="),
                                HasSubstr("permission denied")),
                          AllOf(HasSubstr("WARN could not remove a share network network=tavrin-share-2 error="),
                                HasSubstr("active endpoints"))));
}

// ---- The owner commands against real servers ----

// Runs the provisioner with the tool containers executed here and the
// server's administrator as the unsealed credential.
struct realProvisioning {
  realProvisioning(const std::string& admin, const std::string& password) {
    fake.SetScenario({.exec_run = true});
    m.Log = log::Logger(logs);
    m.Docker.Runner = docker.Func();
    m.Unseal = [admin, password](const std::string&) -> Result<Table> {
      return Table{{"username", admin}, {"password", password}};
    };
  }
  fakedocker::FakeDocker fake;
  ScriptedDocker docker;
  std::shared_ptr<CapturingLog> logs = std::make_shared<CapturingLog>();
  Manager m;
};

revision::ExternalInfra realEntry(const std::string& kind, const std::string& host, int port,
                                  std::vector<std::string> databases) {
  revision::ExternalInfra e;
  e.Key = "db";
  e.Kind = kind;
  e.Host = host;
  e.Port = port;
  e.Databases = std::move(databases);
  e.OwnerUsernameKey = "OWNER_USER";
  e.OwnerPasswordKey = "OWNER_PASS";
  e.AdminSealed = "sealed";
  e.Env = {{"username", {"DB_USER"}}, {"database", {"DB_NAME"}}};
  return e;
}

TEST(ProvisionOnRealServers, PostgresOwnerAndDatabases) {
  auto pg = testkit::SharedPostgres();
  ASSERT_TRUE(pg) << pg.error().Text();
  testkit::Postgres& server = **pg;
  // The test's own statements read literals one way, whatever the session's
  // default.
  auto admin = [&](const std::string& db, const std::string& sql) {
    auto r = server.Psql(db, "SET standard_conforming_strings = on;\n" + sql);
    return r ? std::string(TrimSpace(*r)) : "ERROR " + r.error().Text();
  };
  auto as = [&](const std::string& user, const std::string& pw, const std::string& db, const std::string& sql) {
    auto r = server.PsqlAs(user, pw, db, sql);
    return r ? std::string(TrimSpace(*r)) : "ERROR " + r.error().Text();
  };
  realProvisioning rp(server.Superuser(), server.Password());
  // A quote, a backslash and a backtick in every name and in the password.
  const std::string owner = "ow'n\\er`\"x";
  const std::string password = "pa'ss\\`\"; DROP ROLE x; --";
  const std::string odd = "or'd\\er`s\" dbname=postgres";
  const Table env = {{"OWNER_USER", owner}, {"OWNER_PASS", password}};
  const auto e = realEntry("database/postgres", server.Host(), server.Port(), {"owned_app", odd});

  // Backslashes escape in literals when the session starts this way; the
  // commands read the same anyway.
  for (const std::string scs : {"off", "on"}) {
    SCOPED_TRACE("standard_conforming_strings " + scs);
    ASSERT_EQ(admin("postgres", "ALTER ROLE " + detail::quoteIdent(server.Superuser()) +
                                    " SET standard_conforming_strings = " + scs + ";"),
              "");
    // The first run makes everything; the second finds it in place.
    auto adds = Provisioner(rp.m).ProvisionExternal(Context::Background(), "tavrin-real", {e}, env);
    ASSERT_TRUE(adds) << adds.error().Text();
    EXPECT_EQ(*adds, (Table{{"DB_USER", owner}, {"DB_NAME", "owned_app"}}));
    for (const std::string& db : {std::string("owned_app"), odd}) {
      EXPECT_EQ(admin("postgres", "SELECT pg_get_userbyid(datdba) FROM pg_database WHERE datname = " +
                                      detail::quoteLiteral(db) + ";"),
                owner);
      EXPECT_EQ(as(owner, password, db, "CREATE TABLE IF NOT EXISTS public.mine (i int); SELECT current_user;"), owner);
    }
    EXPECT_EQ(admin("postgres", "SELECT count(*) FROM pg_roles WHERE rolname = 'x';"), "0");
  }
  ASSERT_EQ(
      admin("postgres", "ALTER ROLE " + detail::quoteIdent(server.Superuser()) + " RESET standard_conforming_strings;"),
      "");

  // Removal without data removal: the owner stays but cannot log in; a new
  // provisioning lets it in again.
  Provisioner(rp.m).DeprovisionExternal(Context::Background(), "tavrin-real", {e}, env, false);
  EXPECT_THAT(as(owner, password, "owned_app", "SELECT 1;"), HasSubstr("not permitted to log in"));
  ASSERT_TRUE(Provisioner(rp.m).ProvisionExternal(Context::Background(), "tavrin-real", {e}, env));
  EXPECT_EQ(as(owner, password, "owned_app", "SELECT 1;"), "1");

  // With data removal: the role is gone, its databases stay with the
  // administrator.
  Provisioner(rp.m).DeprovisionExternal(Context::Background(), "tavrin-real", {e}, env, true);
  EXPECT_EQ(rp.logs->Lines(), std::vector<std::string>{});
  EXPECT_EQ(admin("postgres", "SELECT count(*) FROM pg_roles WHERE rolname = " + detail::quoteLiteral(owner) + ";"),
            "0");
  EXPECT_EQ(admin("postgres", "SELECT pg_get_userbyid(datdba) FROM pg_database WHERE datname = 'owned_app';"),
            server.Superuser());
  EXPECT_EQ(admin("owned_app", "SELECT count(*) FROM public.mine;"), "0");
  for (const std::string& db : {std::string("owned_app"), odd}) {
    ASSERT_EQ(admin("postgres", "DROP DATABASE " + detail::quoteIdent(db) + ";"), "");
  }
  // The administrator's password travelled in the environment only.
  for (const auto& c : rp.fake.Calls()) {
    for (const auto& a : c.args) EXPECT_THAT(a, Not(HasSubstr(server.Password())));
  }
}

TEST(ProvisionOnRealServers, MariaDBOwnerAndDatabases) {
  auto db = testkit::SharedMariaDB();
  ASSERT_TRUE(db) << db.error().Text();
  testkit::MariaDB& server = **db;
  auto admin = [&](const std::string& sql) {
    auto r = server.SQL(std::string(detail::kMySQLQuotingMode) + sql);
    return r ? std::string(TrimSpace(*r)) : "ERROR " + r.error().Text();
  };
  auto as = [&](const std::string& user, const std::string& pw, const std::string& sql) {
    auto r = server.SQLAs(user, pw, sql);
    return r ? std::string(TrimSpace(*r)) : "ERROR " + r.error().Text();
  };
  realProvisioning rp(server.Admin(), server.Password());
  const std::string owner = "ow'n\\er`\"x";
  const std::string password = "pa'ss\\`\"; DROP USER x; --";
  const std::string odd = "or'd\\er`s\"";
  const Table env = {{"OWNER_USER", owner}, {"OWNER_PASS", password}};
  const auto e = realEntry("database/mysql", server.Host(), server.Port(), {"owned_app", odd});
  ASSERT_EQ(admin("DROP DATABASE IF EXISTS ownedXapp; CREATE DATABASE ownedXapp; CREATE TABLE ownedXapp.t (i INT);"),
            "");

  for (const std::string mode : {"NO_BACKSLASH_ESCAPES,ANSI_QUOTES", ""}) {
    SCOPED_TRACE("sql_mode " + mode);
    ASSERT_EQ(admin("SET GLOBAL sql_mode = '" + mode + "';"), "");
    // The first run makes everything; the second finds it in place.
    auto adds = Provisioner(rp.m).ProvisionExternal(Context::Background(), "tavrin-real", {e}, env);
    ASSERT_TRUE(adds) << adds.error().Text();
    EXPECT_EQ(*adds, (Table{{"DB_USER", owner}, {"DB_NAME", "owned_app"}}));
    for (const std::string& d : {std::string("owned_app"), odd}) {
      EXPECT_EQ(as(owner, password,
                   "CREATE TABLE IF NOT EXISTS " + detail::mysqlIdent(d) + ".mine (i INT); SELECT COUNT(*) FROM " +
                       detail::mysqlIdent(d) + ".mine;"),
                "0");
    }
    // "_" in owned_app is no wildcard: the look-alike database stays closed.
    EXPECT_THAT(as(owner, password, "SELECT * FROM ownedXapp.t;"), HasSubstr("denied"));
    EXPECT_EQ(admin("SELECT COUNT(*) FROM mysql.user WHERE User = 'x';"), "0");
  }
  ASSERT_EQ(admin("SET GLOBAL sql_mode = DEFAULT;"), "");

  // Removal without data removal locks the owner; a new provisioning opens
  // it again.
  Provisioner(rp.m).DeprovisionExternal(Context::Background(), "tavrin-real", {e}, env, false);
  EXPECT_THAT(as(owner, password, "SELECT 1;"), HasSubstr("locked"));
  ASSERT_TRUE(Provisioner(rp.m).ProvisionExternal(Context::Background(), "tavrin-real", {e}, env));
  EXPECT_EQ(as(owner, password, "SELECT 1;"), "1");

  // With data removal the account goes, the databases stay.
  Provisioner(rp.m).DeprovisionExternal(Context::Background(), "tavrin-real", {e}, env, true);
  EXPECT_EQ(rp.logs->Lines(), std::vector<std::string>{});
  EXPECT_EQ(admin("SELECT COUNT(*) FROM mysql.user WHERE User = " + detail::mysqlLiteral(owner) + ";"), "0");
  EXPECT_EQ(admin("SELECT COUNT(*) FROM owned_app.mine;"), "0");
  ASSERT_EQ(admin("DROP DATABASE owned_app; DROP DATABASE " + detail::mysqlIdent(odd) + "; DROP DATABASE ownedXapp;"),
            "");
}

}  // namespace
}  // namespace tavrin::link
