// The command lists for owners and bucket users on outside infrastructure,
// and the connection environment, as text.
#include "internal/link/provision_commands.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>

#include "internal/link/testutil_test.h"

namespace tavrin::link {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

revision::ExternalInfra infraOf(std::string kind) {
  revision::ExternalInfra e;
  e.Key = "db";
  e.Kind = std::move(kind);
  e.Host = "10.0.0.5";
  e.Port = 5432;
  e.Databases = {"app", "reports"};
  return e;
}

// One command as a line: description, arguments, environment, standard input.
struct cmdView {
  std::string desc;
  std::vector<std::string> argv;
  std::map<std::string, std::string> env;
  std::string stdin_data;
  bool operator==(const cmdView&) const = default;
};

std::vector<cmdView> viewOf(const std::vector<toolbox::Command>& cmds) {
  std::vector<cmdView> out;
  for (const auto& c : cmds) out.push_back({c.Desc, c.Argv, c.Env, c.Stdin});
  return out;
}

std::vector<std::string> psqlArgs(const std::string& db) {
  return {"psql", "-v", "ON_ERROR_STOP=1", "-h", "10.0.0.5", "-p", "5432", "-U", "admin", "-d", db, "-f", "-"};
}

const std::map<std::string, std::string> kPGEnv = {{"PGPASSWORD", "admin-pw"}};
constexpr const char* kSCS = "SET standard_conforming_strings = on;\n";

TEST(ProvisionCommands, PostgresOwnerAndDisableLists) {
  auto cmds = ProvisionCommands("10.0.0.5", "admin", "admin-pw", infraOf("database/postgres"), "owner", "owner-pw");
  ASSERT_TRUE(cmds) << cmds.error().Text();
  const std::string sc = kSCS;
  EXPECT_EQ(viewOf(*cmds),
            (std::vector<cmdView>{
                {"create owner role", psqlArgs("postgres"), kPGEnv,
                 sc + "DO $$ BEGIN IF NOT EXISTS (SELECT 1 FROM pg_roles WHERE rolname = 'owner') THEN CREATE ROLE "
                      "\"owner\" LOGIN; END IF; END $$;\n"
                      "ALTER ROLE \"owner\" WITH LOGIN PASSWORD 'owner-pw';\n"
                      "GRANT \"owner\" TO CURRENT_USER;\n"},
                {"create database app", psqlArgs("postgres"), kPGEnv,
                 sc + "SELECT 'CREATE DATABASE \"app\" OWNER \"owner\"' WHERE NOT EXISTS (SELECT 1 FROM pg_database "
                      "WHERE datname = 'app')\\gexec\n"},
                {"grant owner on app", psqlArgs("app"), kPGEnv,
                 sc + "ALTER DATABASE \"app\" OWNER TO \"owner\";\nGRANT ALL ON SCHEMA public TO \"owner\";\n"},
                {"create database reports", psqlArgs("postgres"), kPGEnv,
                 sc + "SELECT 'CREATE DATABASE \"reports\" OWNER \"owner\"' WHERE NOT EXISTS (SELECT 1 FROM "
                      "pg_database WHERE datname = 'reports')\\gexec\n"},
                {"grant owner on reports", psqlArgs("reports"), kPGEnv,
                 sc + "ALTER DATABASE \"reports\" OWNER TO \"owner\";\nGRANT ALL ON SCHEMA public TO \"owner\";\n"},
            }));

  const std::string handOver = "REASSIGN OWNED BY \"owner\" TO \"admin\";\nDROP OWNED BY \"owner\";\n";
  const auto e = infraOf("database/postgres");
  EXPECT_EQ(viewOf(DeprovisionCommands("10.0.0.5", "admin", "admin-pw", e, "owner", "", false)),
            (std::vector<cmdView>{
                {"disable owner role", psqlArgs("postgres"), kPGEnv, sc + "ALTER ROLE \"owner\" NOLOGIN;\n"}}));
  EXPECT_EQ(viewOf(DeprovisionCommands("10.0.0.5", "admin", "admin-pw", e, "owner", "", true)),
            (std::vector<cmdView>{
                {"disable owner role", psqlArgs("postgres"), kPGEnv, sc + "ALTER ROLE \"owner\" NOLOGIN;\n"},
                {"hand over app", psqlArgs("app"), kPGEnv, sc + handOver},
                {"hand over reports", psqlArgs("reports"), kPGEnv, sc + handOver},
                {"drop owner role", psqlArgs("postgres"), kPGEnv, sc + handOver + "DROP ROLE IF EXISTS \"owner\";\n"},
            }));
}

TEST(ProvisionCommands, PostgresQuotingOfHostileNames) {
  auto e = infraOf("database/postgres");
  e.Databases = {"d'b\"x\\`y host=evil"};
  auto cmds = ProvisionCommands("10.0.0.5", "admin", "admin-pw", e, "o'w\"n$$er\\", "p'w\\");
  ASSERT_TRUE(cmds);
  ASSERT_EQ(cmds->size(), 3u);
  // A name that holds "$$" gets a block tag that it does not hold.
  EXPECT_THAT((*cmds)[0].Stdin, HasSubstr("DO $tavrin$ BEGIN IF NOT EXISTS (SELECT 1 FROM pg_roles WHERE rolname = "
                                          "'o''w\"n$$er\\') THEN CREATE ROLE \"o'w\"\"n$$er\\\" LOGIN; END IF; END "
                                          "$tavrin$;\n"));
  EXPECT_THAT((*cmds)[0].Stdin, HasSubstr("ALTER ROLE \"o'w\"\"n$$er\\\" WITH LOGIN PASSWORD 'p''w\\';\n"));
  // The identifiers inside the selected statement's literal have their
  // single quotes doubled once more.
  EXPECT_THAT((*cmds)[1].Stdin,
              HasSubstr("SELECT 'CREATE DATABASE \"d''b\"\"x\\`y host=evil\" OWNER \"o''w\"\"n$$er\\\"' WHERE NOT "
                        "EXISTS (SELECT 1 FROM pg_database WHERE datname = 'd''b\"x\\`y host=evil')\\gexec\n"));
  // psql is told the database's name, never a connection string.
  EXPECT_EQ((*cmds)[2].Argv[10], "dbname='d\\'b\"x\\\\`y host=evil'");
  for (const auto& c : *cmds) {
    for (const auto& a : c.Argv) EXPECT_THAT(a, ::testing::Not(HasSubstr("p'w")));
  }
}

std::vector<std::string> mysqlArgs() {
  return {"sh",
          "-c",
          "c=\"$1\"; command -v \"$c\" >/dev/null 2>&1 || c=\"$2\"; shift 2; exec \"$c\" \"$@\"",
          "mysql-tool",
          "mariadb",
          "mysql",
          "--protocol=TCP",
          "-h",
          "10.0.0.5",
          "-P",
          "3306",
          "-u",
          "admin"};
}

TEST(ProvisionCommands, MySQLOwnerAndDisable) {
  auto e = infraOf("database/mysql");
  e.Port = 3306;
  e.Databases = {"app", "my_db"};
  const std::string mode =
      "SET SESSION sql_mode = TRIM(BOTH ',' FROM REPLACE(CONCAT(',', @@SESSION.sql_mode, ','), "
      "',NO_BACKSLASH_ESCAPES,', ','));\n";
  const std::map<std::string, std::string> env = {{"MYSQL_PWD", "admin-pw"}};
  auto cmds = ProvisionCommands("10.0.0.5", "admin", "admin-pw", e, "o'wner", "pw\\'x");
  ASSERT_TRUE(cmds);
  EXPECT_EQ(viewOf(*cmds),
            (std::vector<cmdView>{{"create owner user and databases", mysqlArgs(), env,
                                   mode + "CREATE DATABASE IF NOT EXISTS `app`;\n"
                                          "CREATE DATABASE IF NOT EXISTS `my_db`;\n"
                                          "CREATE USER IF NOT EXISTS 'o\\'wner'@'%' IDENTIFIED BY "
                                          "'pw\\\\\\'x';\n"
                                          "ALTER USER 'o\\'wner'@'%' IDENTIFIED BY 'pw\\\\\\'x' ACCOUNT UNLOCK;\n"
                                          "GRANT ALL PRIVILEGES ON `app`.* TO 'o\\'wner'@'%';\n"
                                          // "_" is no wildcard here: my_db alone.
                                          "GRANT ALL PRIVILEGES ON `my\\_db`.* TO 'o\\'wner'@'%';\n"
                                          "FLUSH PRIVILEGES;\n"}}));
  EXPECT_EQ(viewOf(DeprovisionCommands("10.0.0.5", "admin", "admin-pw", e, "o'wner", "", false)),
            (std::vector<cmdView>{{"disable owner user", mysqlArgs(), env,
                                   mode + "ALTER USER IF EXISTS 'o\\'wner'@'%' ACCOUNT LOCK;\nFLUSH PRIVILEGES;\n"}}));
  EXPECT_EQ(viewOf(DeprovisionCommands("10.0.0.5", "admin", "admin-pw", e, "o'wner", "", true)),
            (std::vector<cmdView>{{"disable owner user", mysqlArgs(), env,
                                   mode + "ALTER USER IF EXISTS 'o\\'wner'@'%' ACCOUNT LOCK;\n"
                                          "DROP USER IF EXISTS 'o\\'wner'@'%';\nFLUSH PRIVILEGES;\n"}}));
}

TEST(ProvisionCommands, MongoOwnerAndDisable) {
  auto e = infraOf("database/mongodb");
  e.Port = 27017;
  e.Databases = {"app", "re\"ports"};
  auto cmds = ProvisionCommands("10.0.0.5", "admin", "admin-pw", e, "owner", "owner-pw");
  ASSERT_TRUE(cmds);
  const std::string prelude =
      "\nconst target = db.getSiblingDB(process.env.TAVRIN_AUTH_DB);\n"
      "target.auth(process.env.TAVRIN_ADMIN_USER, process.env.TAVRIN_ADMIN_PASS);\n";
  const std::vector<std::string> argv = {"mongosh", "--host", "10.0.0.5", "--port", "27017", "--quiet", "--eval"};
  auto withScript = [&](const std::string& body) {
    std::vector<std::string> a = argv;
    a.push_back(prelude + body);
    return a;
  };
  EXPECT_EQ(viewOf(*cmds),
            (std::vector<cmdView>{{"create owner user",
                                   withScript("\nconst user = process.env.TAVRIN_OWNER_USER;\n"
                                              "const pass = process.env.TAVRIN_OWNER_PASS;\n"
                                              "const roles = JSON.parse(process.env.TAVRIN_OWNER_ROLES);\n"
                                              "if (target.getUser(user)) { target.updateUser(user, { pwd: "
                                              "pass, roles: roles }); }\n"
                                              "else { target.createUser({ user: user, pwd: pass, roles: "
                                              "roles }); }\n"),
                                   {{"TAVRIN_AUTH_DB", "admin"},
                                    {"TAVRIN_ADMIN_USER", "admin"},
                                    {"TAVRIN_ADMIN_PASS", "admin-pw"},
                                    {"TAVRIN_OWNER_USER", "owner"},
                                    {"TAVRIN_OWNER_PASS", "owner-pw"},
                                    {"TAVRIN_OWNER_ROLES",
                                     "[{\"role\":\"dbOwner\",\"db\":\"app\"},{\"role\":\"dbOwner\","
                                     "\"db\":\"re\\\"ports\"}]"}},
                                   ""}}));
  e.AuthDatabase = "accounts";
  const auto disable = DeprovisionCommands("10.0.0.5", "admin", "admin-pw", e, "owner", "", true);
  EXPECT_EQ(viewOf(disable), (std::vector<cmdView>{{"disable owner user",
                                                    withScript("\nconst user = process.env.TAVRIN_OWNER_USER;\n"
                                                               "if (target.getUser(user)) {\n"
                                                               "  if (process.env.TAVRIN_DROP === \"true\") { "
                                                               "target.dropUser(user); }\n"
                                                               "  else { target.updateUser(user, { roles: [] }); }\n"
                                                               "}\n"),
                                                    {{"TAVRIN_AUTH_DB", "accounts"},
                                                     {"TAVRIN_ADMIN_USER", "admin"},
                                                     {"TAVRIN_ADMIN_PASS", "admin-pw"},
                                                     {"TAVRIN_OWNER_USER", "owner"},
                                                     {"TAVRIN_DROP", "true"}},
                                                    ""}}));
  EXPECT_EQ(DeprovisionCommands("h", "a", "p", e, "owner", "", false)[0].Env.at("TAVRIN_DROP"), "false");
}

// mc reads MC_HOST_<alias> with these patterns and takes the key and the
// secret as they stand.
std::pair<std::string, std::string> mcKeys(const std::string& value) {
  static const std::regex withToken(R"(^(https?://)(.*?):(.*?):(.*)@(.*?)$)");
  static const std::regex plain(R"(^(https?://)(.*?):(.*)@(.*?)$)");
  std::smatch m;
  if (std::regex_match(value, m, withToken)) return {m[2], m[3].str() + "|token:" + m[4].str()};
  if (std::regex_match(value, m, plain)) return {m[2], m[3]};
  return {};
}

TEST(ProvisionCommands, ObjectStoreAliasAndBucketUser) {
  auto e = infraOf("storage/s3");
  e.Host = "minio";
  e.Port = 9000;
  e.Buckets = {"media", "logs-*"};
  EXPECT_EQ(detail::mcHost("root", "pw", e), "http://root:pw@minio:9000");
  e.BaseURL = "https://s3.example.com:8443";
  EXPECT_EQ(detail::mcHost("root", "pw", e), "https://root:pw@s3.example.com:8443");
  e.BaseURL = "store.internal:9000";
  EXPECT_EQ(detail::mcHost("root", "pw", e), "http://root:pw@store.internal:9000");
  // "@", "/" and "%" in the key or secret come back out of mc's reading as
  // they were: mc decodes no escapes, so none are added.
  for (const auto& [user, pass] : std::vector<std::pair<std::string, std::string>>{
           {"ro@ot", "p@ss/w%rd"}, {"root", "a/b%2Fc@d"}, {"r%40", "@@"}}) {
    EXPECT_EQ(mcKeys(detail::mcHost(user, pass, e)), std::make_pair(user, pass));
  }
  e.BaseURL = "";

  auto cmds = ProvisionCommands("ignored", "root", "root-pw", e, "app-owner", "owner-pw");
  ASSERT_TRUE(cmds) << cmds.error().Text();
  const std::map<std::string, std::string> env = {{"MC_HOST_dr", "http://root:root-pw@minio:9000"}};
  EXPECT_EQ(
      viewOf(*cmds),
      (std::vector<cmdView>{
          {"create bucket media", {"mc", "mb", "--ignore-existing", "dr/media"}, env, ""},
          {"write bucket policy",
           {"mc", "admin", "policy", "create", "dr", "app-owner", "/dev/stdin"},
           env,
           "{\"Version\":\"2012-10-17\",\"Statement\":[{\"Effect\":\"Allow\",\"Action\":[\"s3:*\"],\"Resource\":["
           "\"arn:aws:s3:::media\",\"arn:aws:s3:::media/*\",\"arn:aws:s3:::logs-*\",\"arn:aws:s3:::logs-*/*\"]}]}"},
          {"create file store user", {"mc", "admin", "user", "add", "dr", "app-owner"}, env, "owner-pw\n"},
          {"attach bucket policy",
           {"mc", "admin", "policy", "attach", "dr", "app-owner", "--user", "app-owner"},
           env,
           ""},
      }));

  // No buckets: an empty resource list, and still the user and its policy.
  e.Buckets = {};
  cmds = ProvisionCommands("", "root", "root-pw", e, "app-owner", "");
  ASSERT_TRUE(cmds);
  ASSERT_EQ(cmds->size(), 3u);
  EXPECT_THAT((*cmds)[0].Stdin, HasSubstr("\"Resource\":[]}]}"));
  EXPECT_EQ((*cmds)[1].Stdin, "\n");

  EXPECT_EQ(viewOf(DeprovisionCommands("", "root", "root-pw", e, "app-owner", "", false)),
            (std::vector<cmdView>{
                {"disable file store user", {"mc", "admin", "user", "disable", "dr", "app-owner"}, env, ""}}));
  EXPECT_EQ(viewOf(DeprovisionCommands("", "root", "root-pw", e, "app-owner", "", true)),
            (std::vector<cmdView>{
                {"remove file store user", {"mc", "admin", "user", "remove", "dr", "app-owner"}, env, ""},
                {"remove bucket policy", {"mc", "admin", "policy", "remove", "dr", "app-owner"}, env, ""}}));

  // Names that would not stand on mc's command line as one argument.
  for (const auto& [bucket, owner, want] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {"../etc", "app-owner", "invalid bucket name \"../etc\""},
           {"a b", "app-owner", "invalid bucket name \"a b\""},
           {"", "app-owner", "invalid bucket name \"\""},
           {"ok", "--help", "invalid file store user \"--help\""},
           {"ok", "two words", "invalid file store user \"two words\""},
       }) {
    e.Buckets = {bucket};
    auto bad = ProvisionCommands("", "root", "root-pw", e, owner, "pw");
    ASSERT_FALSE(bad) << bucket << " " << owner;
    EXPECT_EQ(bad.error().Text(), want);
  }
  EXPECT_THAT(DeprovisionCommands("", "root", "root-pw", e, "--help", "", true), IsEmpty());
}

TEST(ProvisionCommands, KindsWithoutCommands) {
  for (const std::string kind : {"mail/smtp", "identity/oidc", ""}) {
    auto cmds = ProvisionCommands("h", "a", "p", infraOf(kind), "o", "p");
    ASSERT_FALSE(cmds);
    EXPECT_EQ(cmds.error().Text(), "no provisioner for kind " + Quote(kind));
    EXPECT_THAT(DeprovisionCommands("h", "a", "p", infraOf(kind), "o", "p", true), IsEmpty());
  }
}

TEST(ProvisionCommands, ConnectionEnvironment) {
  revision::ExternalInfra e;
  e.Kind = "database/postgres";
  e.BaseURL = "";
  e.AuthDatabase = "admin";
  e.Databases = {"app", "other"};
  e.Settings = {{"region", "eu-1"}, {"port", "9999"}, {"username", "from-settings"}, {"sslmode", ""}};
  e.Env = {
      {"host", {"DB_HOST", "DATABASE_HOST"}},
      {"port", {"DB_PORT"}},      // "0" without a port, never the setting
      {"username", {"DB_USER"}},  // empty user: the setting
      {"password", {"DB_PASS"}},  // empty password, no setting: no variable
      {"database", {"DB_NAME"}},
      {"authSource", {"DB_AUTH"}},
      {"baseUrl", {"DB_URL"}},  // empty, no setting: no variable
      {"region", {"S3_REGION"}},
      {"sslmode", {"DB_SSL"}},  // an empty setting: no variable
      {"unknown", {"NOTHING"}},
  };
  EXPECT_EQ(ConnectionEnv("db.internal", "", "", e), (Table{{"DB_HOST", "db.internal"},
                                                            {"DATABASE_HOST", "db.internal"},
                                                            {"DB_PORT", "0"},
                                                            {"DB_USER", "from-settings"},
                                                            {"DB_NAME", "app"},
                                                            {"DB_AUTH", "admin"},
                                                            {"S3_REGION", "eu-1"}}));
  e.Port = 5433;
  e.BaseURL = "https://db";
  const Table env = ConnectionEnv("h", "u", "p", e);
  EXPECT_EQ(env.at("DB_PORT"), "5433");
  EXPECT_EQ(env.at("DB_USER"), "u");
  EXPECT_EQ(env.at("DB_PASS"), "p");
  EXPECT_EQ(env.at("DB_URL"), "https://db");
  e.Databases = {};
  EXPECT_FALSE(ConnectionEnv("h", "u", "p", e).contains("DB_NAME"));
}

}  // namespace
}  // namespace tavrin::link
