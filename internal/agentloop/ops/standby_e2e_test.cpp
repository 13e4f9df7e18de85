// Standbys and point-in-time checks end to end: the built agent deploys a
// compose installation with a MariaDB stream store and a PostgreSQL store
// kept by dumps, takes a physical base and ships the binlogs on the
// platform's operations, then HYDRATEs a standby MariaDB server from the base
// (the dump store restored beside it), VERIFYs and DRILLs the base in a
// scratch server, and PROMOTEs the standby before the installation. Every
// container runs on this machine through the fake docker: mariadb-binlog,
// the MariaDB and PostgreSQL clients and real restic against one repository;
// the scratch server is this machine's mariadbd as the mysql account.
#include <signal.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>

#include "bundle/bundle.h"
#include "internal/agentloop/ops/e2e_agent_test.h"
#include "internal/agentloop/ops/stream_e2e_test.h"
#include "internal/backup/restic.h"
#include "internal/base/encoding.h"
#include "internal/base/files.h"
#include "internal/base/process.h"
#include "internal/base/strings.h"
#include "internal/revision/revision.h"
#include "testing/agentproc/agent_process.h"
#include "testing/bundlezip/bundlezip.h"
#include "testing/dbserver/mariadb.h"
#include "testing/dbserver/postgres.h"
#include "testing/fakedocker/fakedocker.h"
#include "testing/fakeplatform/fake_platform.h"
#include "testing/signer/signer.h"

namespace tavrin::ops {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

constexpr const char* kInst = "0a1b2c3d-0000-4000-8000-00000000000c";
constexpr const char* kPairing = "pair-standby";
constexpr const char* kRepoPassword = "standby-repo-password";

class StandbyE2E : public StreamStoreE2E {
 protected:
  StandbyE2E() : StreamStoreE2E(kInst, kPairing, kRepoPassword) {}

  // A PostgreSQL store restored from dumps and a MariaDB store shipped by
  // binlog.
  std::string backupJSON() const override {
    return R"({"version":1,"stores":[{"name":"db","engine":"postgres","service":"db","dataClass":"db",)"
           R"("databases":["standbydump"]},)"
           R"({"name":"mdb","engine":"mysql","service":"mdb","dataClass":"db","databases":["shop"]}],)"
           R"("continuous":[{"store":"mdb","mode":"binlog"}]})";
  }
  void prepareDatabases() override {
    ASSERT_TRUE(my->SQL("DROP DATABASE IF EXISTS shop; CREATE DATABASE shop; CREATE TABLE shop.orders (n INT);"));
    auto sb = testkit::SharedMariaDB("standby", {});
    ASSERT_TRUE(sb) << sb.error().Text();
    standby = *sb;
    ASSERT_TRUE(pg->Psql("postgres", "DROP DATABASE IF EXISTS standbydump"));
    ASSERT_TRUE(pg->Psql("postgres", "CREATE DATABASE standbydump"));
    ASSERT_TRUE(pg->Psql("standbydump", "CREATE TABLE kept (n int); INSERT INTO kept VALUES (1), (2)"));
  }

  // Both stores on the host network; their real accounts come sealed.
  // The MariaDB store on `maria` (the primary unless another is named).
  json params(const testkit::MariaDB* maria = nullptr) const {
    if (maria == nullptr) maria = my;
    const json db = {{"name", "db"},
                     {"engine", "postgres"},
                     {"image", "postgres:15"},
                     {"net", "host"},
                     {"host", pg->Host()},
                     {"port", pg->Port()},
                     {"databases", json::array({"standbydump"})}};
    const json mdb = {
        {"name", "mdb"},         {"engine", "mysql"},     {"image", "mariadb:10.11"},          {"net", "host"},
        {"host", maria->Host()}, {"port", maria->Port()}, {"databases", json::array({"shop"})}};
    auto sealed = platform.SealForAgent({{"db.user", pg->Superuser()},
                                         {"db.password", pg->Password()},
                                         {"mdb.user", maria->Admin()},
                                         {"mdb.password", maria->Password()}});
    EXPECT_TRUE(sealed) << "the agent has not enrolled";
    json p = {{"pairingId", kPairing},
              {"epoch", 2},
              {"repo", {{"url", repo}, {"password", kRepoPassword}}},
              {"stores", json::array({db, mdb})},
              {"sealedCreds", sealed.value_or("")}};
    return p;
  }
  testkit::MariaDB* standby = nullptr;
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
};

TEST_F(StandbyE2E, HydrateVerifyDrillAndPromote) {
  if (::geteuid() != 0) GTEST_SKIP() << "the scratch server runs as the mysql account, which needs root";
  ASSERT_TRUE(my->SQL("INSERT INTO shop.orders VALUES (1), (2);"));
  json base = params();
  base["baseMode"] = "PHYSICAL";
  const std::string snap = run("op-base", base, "SNAPSHOT");
  ASSERT_THAT(snap, StartsWith("COMPLETED snapshotId=")) << agent->Stderr();
  const std::string baseID = snap.substr(std::string("COMPLETED snapshotId=").size());

  ASSERT_TRUE(my->SQL("INSERT INTO shop.orders VALUES (3); FLUSH BINARY LOGS; INSERT INTO shop.orders VALUES (4);"));
  const std::string shipped = run("op-ship", params(), "SHIP_LOG");
  // One stream store: its position stands alone.
  ASSERT_THAT(shipped, StartsWith("COMPLETED shipped log to mysql-bin.")) << agent->Stderr();
  const std::string position = shipped.substr(std::string("COMPLETED shipped log to ").size());

  // HYDRATE: the MariaDB standby seeded and fed, the dump store restored.
  ASSERT_TRUE(pg->Psql("standbydump", "DELETE FROM kept"));
  json hydrate = params(standby);
  hydrate["snapshotId"] = baseID;
  const std::string hydrated = run("op-hydrate", hydrate, "HYDRATE");
  EXPECT_THAT(hydrated,
              MatchesRegex("COMPLETED hydrated " + baseID + "; seeded=mdb; binlogFiles=[0-9]+; appliedTo=" + position))
      << agent->Stderr();
  EXPECT_EQ(rows(*standby), "1,2,3,4");
  EXPECT_EQ(TrimSpace(pg->Psql("standbydump", "SELECT count(*) FROM kept").value_or("")), "2");

  // VERIFY and DRILL: a scratch server per check.
  fakedocker::Scenario s = docker.scenario();
  docker.WriteTool(
      "mariadb-image-entrypoint",
      "set -e\n"
      "case \"${1:-}\" in \"\"|-*|mariadbd) ;; *) exec \"$@\";; esac\n"
      "d=/var/lib/mysql\n"
      "[ -d \"$d/mysql\" ] || mariadb-install-db --no-defaults --user=mysql --datadir=\"$d\" "
      "--skip-test-db --auth-root-authentication-method=normal >/dev/null\n"
      "chown -R mysql:mysql \"$d\"\n"
      "init=$(mktemp)\n"
      "printf \"ALTER USER root@localhost IDENTIFIED BY '%s';\\n\" \"$MARIADB_ROOT_PASSWORD\" > \"$init\"\n"
      "chmod 0644 \"$init\"\n"
      "exec /usr/sbin/mariadbd --no-defaults --user=mysql --datadir=\"$d\" --port=3306 "
      "--bind-address=127.0.0.1 --socket=\"$d/scratch.sock\" --init-file=\"$init\" --skip-log-bin\n");
  s.exec_entrypoints["mariadb:10.11"] = docker.bin_dir() + "/mariadb-image-entrypoint";
  docker.SetScenario(s);
  json verify = params();
  verify["snapshotId"] = baseID;
  const std::string verified = run("op-verify", verify, "VERIFY");
  EXPECT_THAT(verified, StartsWith("COMPLETED verified " + baseID + "; recoveredTo=")) << agent->Stderr();
  const std::string drilled = run("op-drill", verify, "DRILL");
  EXPECT_THAT(drilled, MatchesRegex("COMPLETED drill ok; restoreSeconds=[0-9]+; replaySeconds=[0-9]+; "
                                    "recoveredTo=.*Z"))
      << agent->Stderr();
  for (const auto& c : docker.Containers()) EXPECT_THAT(c.name, ::testing::Not(StartsWith("drpitr-")));

  // PROMOTE: the standby's final catch-up, then the installation.
  json promote = params(standby);
  promote["logPosition"] = "mdb=" + position;
  const std::string promoted = run("op-promote", promote, "PROMOTE");
  EXPECT_THAT(promoted, StartsWith("COMPLETED promoted; ")) << agent->Stderr();
  EXPECT_THAT(promoted, EndsWith("; appliedTo=" + position));
  EXPECT_EQ(TrimSpace(standby
                          ->SQL("SELECT COUNT(*) FROM information_schema.SCHEMATA WHERE SCHEMA_NAME = "
                                "'tavrin_dr';")
                          .value_or("")),
            "0");
}

}  // namespace
}  // namespace tavrin::ops
