// Databases outside the compose project: the version readings and the
// client image they lead to, and the resolution of such stores against real
// PostgreSQL and MariaDB servers reached by tool containers.
#include "internal/agentloop/ops/dr_external.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/agentloop/ops/external_db_test.h"
#include "testing/dbserver/scratch.h"

namespace tavrin::ops {
namespace {

using ::testing::AllOf;
using ::testing::Each;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::SizeIs;

// versionParts reads a leading number and an optional second one after a dot, taking 0 when the
// second is missing or not a number. Example: "16-alpine" gives {16, 0} and "11." gives {11, 0}.
// Text that does not start with a digit, or a number too large to hold, gives nothing.
TEST(VersionReadings, NumbersImagesAndPostgresVersionNumbers) {
  struct partsCase {
    std::string text;
    std::optional<versionNumbers> want;
  };
  for (const auto& tc : std::vector<partsCase>{{"10.11.7-MariaDB", versionNumbers{10, 11}},
                                               {"16-alpine", versionNumbers{16, 0}},
                                               {"8.0.36", versionNumbers{8, 0}},
                                               {"8", versionNumbers{8, 0}},
                                               {"11.", versionNumbers{11, 0}},
                                               {"latest", std::nullopt},
                                               {"", std::nullopt},
                                               {"v16", std::nullopt},
                                               {"99999999999999999999", std::nullopt}}) {
    SCOPED_TRACE(tc.text);
    EXPECT_EQ(versionParts(tc.text), tc.want);
  }

  struct splitCase {
    std::string image, name, tag;
  };
  // splitImage drops the registry, even one with a port, plus any repository path and an @digest.
  // The tag is the part after a colon in the last path segment, so "registry:5000/mariadb" has no
  // tag rather than tag "5000/mariadb".
  for (const auto& tc : std::vector<splitCase>{{"mariadb:10.11.7", "mariadb", "10.11.7"},
                                               {"docker.io/library/postgres:16-alpine", "postgres", "16-alpine"},
                                               {"registry:5000/mariadb:10.6", "mariadb", "10.6"},
                                               {"registry:5000/mariadb", "mariadb", ""},
                                               {"registry:5000/team/mysql:8.0@sha256:0123abcd", "mysql", "8.0"},
                                               {"mongo@sha256:0123abcd", "mongo", ""},
                                               {"mongo", "mongo", ""}}) {
    SCOPED_TRACE(tc.image);
    const imageName got = splitImage(tc.image);
    EXPECT_EQ(got.name, tc.name);
    EXPECT_EQ(got.tag, tc.tag);
  }

  struct pgCase {
    std::string num;
    std::optional<std::string> text;  // none: not a version
  };
  // pgServerMajor reads server_version_num. From 10 on the major is the number divided by 10000:
  // 160004 gives 16. Below 10 the minor counts too: 90624 gives 9 and (90624/100)%100 = 6, so
  // "9.6". A trailing newline is accepted; zero, negatives, decimals and empty text are not
  // versions.
  for (const auto& tc : std::vector<pgCase>{{"160004", "16"},
                                            {"150013\n", "15"},
                                            {"100000", "10"},
                                            {"90624", "9.6"},
                                            {"80400", "8.4"},
                                            {"0", std::nullopt},
                                            {"-150000", std::nullopt},
                                            {"15.4", std::nullopt},
                                            {"", std::nullopt}}) {
    SCOPED_TRACE(tc.num);
    auto got = pgServerMajor(tc.num);
    ASSERT_EQ(got.has_value(), tc.text.has_value());
    if (got) {
      EXPECT_EQ(got->Text(), *tc.text);
    }
  }
}

// Within a flavour, a server newer than the image's tag replaces the image with one at the
// server's version, and an older or equal server keeps the image. Equality is judged on
// major.minor: 10.11.9 against mariadb:10.11.7 keeps it. A replacement drops any registry and, for
// PostgreSQL, uses postgres with an -alpine tag even for custom/pg:14. A different flavour always
// switches. An image without a numeric tag, or an unreadable version, is kept as it is.
TEST(HostImage, ChoosesTheClientForTheServersVersionAndFlavour) {
  struct Case {
    std::string kind, image, version, want;
  };
  const std::vector<Case> cases = {
      // MariaDB: a newer server moves the image up, an older one keeps it.
      {"database/mysql", "mariadb:10.6", "10.11.7-MariaDB", "mariadb:10.11"},
      {"database/mysql", "mariadb:10.6", "10.6.18-MariaDB-log", "mariadb:10.6"},
      {"database/mysql", "mariadb:10.11.7", "10.6.18-MariaDB", "mariadb:10.11.7"},
      {"database/mysql", "mariadb:10.11.7", "10.11.9-MariaDB", "mariadb:10.11.7"},
      {"database/mysql", "mariadb:10.6", "10.8.8-MariaDB", "mariadb:10.8"},
      {"database/mysql", "mariadb:11.4", "10.11.7-MariaDB", "mariadb:11.4"},
      // The other flavour switches whatever the numbers.
      {"database/mysql", "mariadb:10.11.7", "8.0.36", "mysql:8.0"},
      {"database/mysql", "mariadb:11.4", "8.0.36-0ubuntu0.22.04.1", "mysql:8.0"},
      {"database/mysql", "mysql:8.0", "10.11.7-MariaDB", "mariadb:10.11"},
      {"database/mysql", "mysql:8.0", "8.4.2", "mysql:8.4"},
      {"database/mysql", "mysql:8.4", "8.0.36", "mysql:8.4"},
      // A registry with a port keeps being read by its tag.
      {"database/mysql", "registry:5000/mariadb:10.6", "10.11.7-MariaDB", "mariadb:10.11"},
      {"database/mysql", "registry:5000/mariadb:11.4", "10.11.7-MariaDB", "registry:5000/mariadb:11.4"},
      {"database/mysql", "registry:5000/mariadb", "10.11.7-MariaDB", "registry:5000/mariadb"},
      {"database/mysql", "mariadb:10.6", "unknown", "mariadb:10.6"},
      // PostgreSQL by major; before version 10 by major and minor.
      {"database/postgres", "postgres:16-alpine", "170002", "postgres:17-alpine"},
      {"database/postgres", "postgres:16-alpine", "150004", "postgres:16-alpine"},
      {"database/postgres", "postgres:16-alpine", "160004", "postgres:16-alpine"},
      {"database/postgres", "postgres:9.4-alpine", "90624", "postgres:9.6-alpine"},
      {"database/postgres", "postgres:9.6", "90624", "postgres:9.6"},
      {"database/postgres", "postgres:16-alpine", "90624", "postgres:16-alpine"},
      {"database/postgres", "custom/pg:14", "150004", "postgres:15-alpine"},
      {"database/postgres", "postgres:16-alpine", "not a number", "postgres:16-alpine"},
      // MongoDB by major.
      {"database/mongodb", "mongo:7", "8.0.4", "mongo:8"},
      {"database/mongodb", "mongo:7", "7.0.12", "mongo:7"},
      {"database/mongodb", "mongo:8", "7.0.12", "mongo:8"},
      // No numeric tag: always kept.
      {"database/mongodb", "mongo:latest", "8.0.4", "mongo:latest"},
      {"database/postgres", "postgres", "170002", "postgres"},
      {"database/mysql", "mariadb:latest", "8.0.36", "mariadb:latest"},
      // Another kind is left alone.
      {"storage/s3", "minio/mc:1", "2", "minio/mc:1"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.kind + " " + tc.image + " " + tc.version);
    EXPECT_EQ(hostImage(tc.kind, tc.image, tc.version), tc.want);
  }
}

// The engine sets the kind and its default port, and a given port is kept. A given kind wins over
// the engine, and the default port then follows that kind: postgres with database/mysql gives
// 3306. An engine without a database kind gets an empty kind and port 0.
TEST(ExternalTargets, KindAndPortFollowTheEngineUnlessGiven) {
  struct Case {
    std::string engine, kind;
    int64_t port;
    std::string wantKind;
    int wantPort;
  };
  for (const auto& tc : std::vector<Case>{{"postgres", "", 0, "database/postgres", 5432},
                                          {"mysql", "", 0, "database/mysql", 3306},
                                          {"mongo", "", 0, "database/mongodb", 27017},
                                          {"mongo", "", 27018, "database/mongodb", 27018},
                                          {"redis", "", 0, "", 0},
                                          {"postgres", "database/mysql", 0, "database/mysql", 3306}}) {
    SCOPED_TRACE(tc.engine + "/" + tc.kind);
    transport::DrStoreTarget t;
    t.Engine = tc.engine;
    t.Kind = tc.kind;
    t.Port = tc.port;
    EXPECT_EQ(externalKind(t), tc.wantKind);
    EXPECT_EQ(externalPort(t), tc.wantPort);
  }
}

// Passwords travel only in PGPASSWORD or MYSQL_PWD, never in argv, so they stay out of recorded
// command lines. psql always connects to the postgres database. The MySQL command lets the toolbox
// choose the mariadb or the mysql binary and forces TCP.
TEST(ClientCommands, PasswordsTravelInTheEnvironmentOnly) {
  const backup::Target t{.Host = "db.internal", .Port = 5433, .User = "admin", .Password = "s3cret"};
  const toolbox::Command pg = pgCommand("SELECT 1", "what", t);
  EXPECT_EQ(pg.Argv, (std::vector<std::string>{"psql", "-h", "db.internal", "-p", "5433", "-U", "admin", "-d",
                                               "postgres", "-tAc", "SELECT 1"}));
  EXPECT_EQ(pg.Env, (std::map<std::string, std::string>{{"PGPASSWORD", "s3cret"}}));
  EXPECT_EQ(pg.Desc, "what");
  const toolbox::Command my = mysqlCommand("SELECT 1", "what", t);
  EXPECT_EQ(my.Argv, toolbox::ToolChoiceArgv("mariadb", "mysql",
                                             {"--protocol=TCP", "-h", "db.internal", "-P", "5433", "-u", "admin", "-N",
                                              "-B", "-e", "SELECT 1"}));
  EXPECT_EQ(my.Env, (std::map<std::string, std::string>{{"MYSQL_PWD", "s3cret"}}));

  // Without an account or a password, neither is named.
  const backup::Target anon{.Host = "h", .Port = 1};
  EXPECT_EQ(pgCommand("S", "d", anon).Argv,
            (std::vector<std::string>{"psql", "-h", "h", "-p", "1", "-d", "postgres", "-tAc", "S"}));
  EXPECT_THAT(pgCommand("S", "d", anon).Env, IsEmpty());
  EXPECT_THAT(mysqlCommand("S", "d", anon).Env, IsEmpty());

  // A database name never becomes connection parameters of its own.
  EXPECT_EQ(pgDatabaseArg("app"), "app");
  EXPECT_EQ(pgDatabaseArg("a host=evil"), "dbname='a host=evil'");
  EXPECT_EQ(pgDatabaseArg("postgres://evil/x"), "dbname='postgres://evil/x'");
  EXPECT_EQ(conninfoValue("it's a \\ test"), "'it\\'s a \\\\ test'");
}

class ResolveExternalStores : public realServersTest {};

// pg has no host, so it is probed at host.docker.internal and then at 127.0.0.1. my has a host and
// gets no probe. Both versions are read, moving pg from 14-alpine to 15-alpine and my from 10.6 to
// 10.11. The compose store is left exactly as the plan built it.
TEST_F(ResolveExternalStores, FindsTheAddressAndTheClientForTheServer) {
  transport::DrStoreTarget pg = externalTarget("pg", "postgres", pg_->Port(), pg_->Superuser(), pg_->Password());
  pg.Image = "postgres:14-alpine";
  // A given host is taken without a reachability probe.
  transport::DrStoreTarget my = externalTarget("my", "mysql", my_->Port(), my_->Admin(), my_->Password(), my_->Host());
  my.Image = "mariadb:10.6";
  transport::DrStoreTarget inside;
  inside.Name = "cache";
  inside.Engine = "postgres";
  inside.Net = "compose";
  inside.Host = "db";
  const transport::DrParams params = paramsOf({pg, inside, my});
  backup::Plan plan = planOf(params.Stores);
  // A copy taken before resolution, to show the inside store is not rewritten.
  const backup::StorePlan insideBefore = plan.Stores[1];

  ASSERT_TRUE(resolveExternalStores(Context::Background(), dockerClient, plan, params));

  // The host gateway name answers nothing here; the network's gateway does.
  EXPECT_EQ(plan.Stores[0].Target.Host, "127.0.0.1");
  EXPECT_EQ(plan.Stores[0].Target.Port, pg_->Port());
  EXPECT_EQ(plan.Stores[0].Image, "postgres:15-alpine");
  EXPECT_EQ(plan.Stores[2].Target.Host, my_->Host());
  EXPECT_EQ(plan.Stores[2].Image, "mariadb:10.11");
  EXPECT_EQ(plan.Stores[1].Target.Host, insideBefore.Target.Host);
  EXPECT_EQ(plan.Stores[1].Image, insideBefore.Image);

  const std::vector<std::string> runs = docker.runs();
  // Every container runs on the compose network, and no password appears in any recorded command
  // line.
  EXPECT_THAT(runs, Each(HasSubstr("--network tavrin-app_default ")));
  EXPECT_THAT(runs, Each(Not(HasSubstr(pg_->Password()))));
  EXPECT_THAT(runs, Each(Not(HasSubstr(my_->Password()))));
  // Four runs in this order: two probes for pg, then one version read per external store.
  const std::vector<std::string> want = {
      "pg_isready -h host.docker.internal -p " + std::to_string(pg_->Port()),
      "pg_isready -h 127.0.0.1 -p " + std::to_string(pg_->Port()),
      "SHOW server_version_num",
      "SELECT VERSION()",
  };
  ASSERT_THAT(runs, SizeIs(want.size()));
  for (size_t i = 0; i < want.size(); ++i) EXPECT_THAT(runs[i], HasSubstr(want[i]));
}

TEST_F(ResolveExternalStores, AGivenHostKeepsItsDefaultPortAndAFailedVersionKeepsTheImage) {
  // Nothing answers with these credentials: the version stays unknown.
  transport::DrStoreTarget pg = externalTarget("pg", "postgres", 0, "nobody", "wrong", "127.0.0.1");
  transport::DrStoreTarget my = externalTarget("my", "mysql", my_->Port(), "nobody", "wrong", my_->Host());
  const transport::DrParams params = paramsOf({pg, my});
  backup::Plan plan = planOf(params.Stores);
  ASSERT_TRUE(resolveExternalStores(Context::Background(), dockerClient, plan, params));
  EXPECT_EQ(plan.Stores[0].Target.Port, 5432);
  EXPECT_EQ(plan.Stores[0].Image, "postgres:16-alpine");
  EXPECT_EQ(plan.Stores[1].Image, "mariadb:10.11.7");
  EXPECT_THAT(docker.runs(), Each(Not(HasSubstr("pg_isready"))));
}

// Resolution stops with an error at the first store it cannot reach, and later stores keep the
// plan's unresolved target. A store without a compose network fails even when it has a host.
TEST_F(ResolveExternalStores, TheFirstStoreThatCannotBeReachedEndsIt) {
  auto closed = testkit::FreeLoopbackPort();
  ASSERT_TRUE(closed) << closed.error().Text();
  const transport::DrStoreTarget ok = externalTarget("ok", "postgres", pg_->Port(), "x", "y", "127.0.0.1");
  transport::DrStoreTarget noNetwork = externalTarget("lost", "postgres", pg_->Port(), "x", "y", "127.0.0.1");
  noNetwork.Network.clear();
  const transport::DrStoreTarget deaf = externalTarget("deaf", "mysql", *closed, "x", "y");
  const transport::DrStoreTarget after = externalTarget("after", "postgres", pg_->Port(), "x", "y");

  struct Case {
    std::string name;
    std::vector<transport::DrStoreTarget> targets;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"no network, even with a host",
       {noNetwork, after},
       "database you manage for store \"lost\": no compose network to reach the database from"},
      {"nothing listens",
       {ok, deaf, after},
       fmt::format("database you manage for store \"deaf\": could not reach the database on port {0} from a "
                   "container (tried host.docker.internal, 127.0.0.1); it is most likely listening on 127.0.0.1 "
                   "only, or a firewall is blocking 127.0.0.0/8 — let it listen beyond localhost and allow "
                   "127.0.0.0/8 on port {0}",
                   *closed)},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const transport::DrParams params = paramsOf(tc.targets);
    backup::Plan plan = planOf(params.Stores);
    auto res = resolveExternalStores(Context::Background(), dockerClient, plan, params);
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().Text(), tc.error);
    // The store after the failing one is not touched.
    EXPECT_EQ(plan.Stores.back().Target.Host, "");
    EXPECT_EQ(plan.Stores.back().Target.Port, pg_->Port());
  }
  // No psql run ever targets the PostgreSQL port: neither "after" nor "ok", which is listed before
  // the failing store, has its version read.
  EXPECT_THAT(docker.runs(), Each(Not(HasSubstr("-p " + std::to_string(pg_->Port()) + " -d"))));
}

}  // namespace
}  // namespace tavrin::ops
