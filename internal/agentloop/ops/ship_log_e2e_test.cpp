// SHIP_LOG end to end: the built agent deploys a compose installation with a
// PostgreSQL and a MariaDB stream store, then ships both stores' logs on the
// platform's SHIP_LOG operations (also through a PostgreSQL outage and after
// the primary purged a binlog the shipper needed), refuses a physical base
// after the purge, and drops the shippers. The shipper
// containers run on this machine through the fake docker: the real
// pg_receivewal and mariadb-binlog against this binary's own PostgreSQL and
// MariaDB servers, and real restic against one repository.
#include <signal.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>

#include "bundle/bundle.h"
#include "internal/agentloop/ops/e2e_agent_test.h"
#include "internal/agentloop/ops/stream_e2e_test.h"
#include "internal/backup/restic.h"
#include "internal/backup/shipper.h"
#include "internal/base/encoding.h"
#include "internal/base/files.h"
#include "internal/base/process.h"
#include "internal/base/strings.h"
#include "internal/engine/docker/engine.h"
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
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// The installation and pairing that every SHIP_LOG artifact must carry. The pairing also names the
// state directory dr/ship/<pairing>/<store> and the restic tag pairing-pair-ship.
constexpr const char* kInst = "0a1b2c3d-0000-4000-8000-00000000000b";
constexpr const char* kPairing = "pair-ship";
// Handed to the agent in params and later searched for in its stderr.
constexpr const char* kRepoPassword = "ship-repo-password";

class ShipLogE2E : public StreamStoreE2E {
 protected:
  ShipLogE2E() : StreamStoreE2E(kInst, kPairing, kRepoPassword) {}

  // A PostgreSQL store shipped by WAL and a MariaDB store shipped by binlog.
  std::string backupJSON() const override {
    // The store names db and mdb recur below: in the result message as db= and mdb=, in each
    // artifact's store field, and in the restic tags store-db and store-mdb.
    return R"({"version":1,"stores":[{"name":"db","engine":"postgres","service":"db","dataClass":"db",)"
           R"("databases":["postgres"]},)"
           R"({"name":"mdb","engine":"mysql","service":"mdb","dataClass":"db","databases":["shop"]}],)"
           R"("continuous":[{"store":"db","mode":"wal"},{"store":"mdb","mode":"binlog"}]})";
  }
  // shop.orders gives the test rows to insert, so that each later insert and FLUSH BINARY LOGS
  // adds binlog content to ship.
  void prepareDatabases() override {
    ASSERT_TRUE(my->SQL("CREATE DATABASE IF NOT EXISTS shop; CREATE TABLE IF NOT EXISTS shop.orders (n INT);"));
  }

  // Both stores on the host network; their real accounts come sealed.
  json params(const std::string& action = "") const {
    const json db = {{"name", "db"},  {"engine", "postgres"}, {"image", "postgres:15"},
                     {"net", "host"}, {"host", pg->Host()},   {"port", pg->Port()}};
    const json mdb = {{"name", "mdb"}, {"engine", "mysql"},  {"image", "mariadb:10.11"},
                      {"net", "host"}, {"host", my->Host()}, {"port", my->Port()}};
    // Credentials are keyed <store>.user and <store>.password. Sealing needs the agent enrolled;
    // if it is not, the expectation fails and sealedCreds goes out empty.
    auto sealed = platform.SealForAgent({{"db.user", pg->Superuser()},
                                         {"db.password", pg->Password()},
                                         {"mdb.user", my->Admin()},
                                         {"mdb.password", my->Password()}});
    EXPECT_TRUE(sealed) << "the agent has not enrolled";
    // Epoch 2 must come back on every segment and as the epoch-2 tag.
    json p = {{"pairingId", kPairing},
              {"epoch", 2},
              {"repo", {{"url", repo}, {"password", kRepoPassword}}},
              {"stores", json::array({db, mdb})},
              {"sealedCreds", sealed.value_or("")}};
    // Only the drop step passes an action; without one, the operation ships.
    if (!action.empty()) p["shipperAction"] = action;
    return p;
  }
};

TEST_F(ShipLogE2E, BothKindsShipThroughAnOutageAndAPurgedBinlog) {
  // Both kinds report as WAL_SEGMENT, the binlog one included, with the fixture's installation,
  // pairing, epoch and data class.
  const auto segment = [](const json& a) {
    return a.value("kind", "") == "WAL_SEGMENT" && a.value("pairingId", "") == kPairing &&
           a.value("sourceInstallationId", "") == kInst && a.value("epoch", 0) == 2 && a.value("dataClass", "") == "db";
  };

  // ---- Both kinds ship ----
  list("op-ship", params());
  const json shipped = resultOf("op-ship");
  EXPECT_EQ(shipped.value("state", ""), "COMPLETED") << shipped.dump();
  const std::string msg = shipped.value("message", "");
  ASSERT_THAT(msg, StartsWith("shipped log to db=")) << agent->Stderr();
  const std::vector<std::string> entries = Split(msg.substr(std::string("shipped log to ").size()), ", ");
  ASSERT_EQ(entries.size(), 2u) << msg;
  ASSERT_THAT(entries[1], StartsWith("mdb=")) << msg;
  const std::string mdbPosition = entries[1].substr(4);
  EXPECT_THAT(binlogs(), ::testing::Contains(mdbPosition.substr(0, mdbPosition.find(':')))) << mdbPosition;

  // Artifacts come in store order. Only the PostgreSQL segment names a slot; the binlog one
  // reports lagBytes instead.
  std::vector<json> reports = artifacts();
  ASSERT_EQ(reports.size(), 2u);
  for (const json& a : reports) EXPECT_TRUE(segment(a)) << a.dump();
  EXPECT_EQ(reports[0].value("store", ""), "db");
  EXPECT_EQ("db=" + reports[0].value("logPosition", ""), entries[0]);
  EXPECT_FALSE(reports[0].value("slot", "").empty()) << reports[0].dump();
  EXPECT_EQ(reports[1].value("store", ""), "mdb");
  EXPECT_EQ(reports[1].value("logPosition", ""), mdbPosition);
  EXPECT_FALSE(reports[1].contains("slot")) << reports[1].dump();
  EXPECT_TRUE(reports[1].contains("lagBytes")) << "a binlog segment reports its lag without a slot";

  // One restic snapshot per store: its short id is the artifact's objectKey, and its only path is
  // /wal or /binlog.
  const json wal = snapshots("store-db");
  ASSERT_EQ(wal.size(), 1u) << wal.dump();
  EXPECT_EQ(wal[0]["short_id"], reports[0]["objectKey"]);
  EXPECT_EQ(wal[0]["paths"], json::array({"/wal"}));
  const json binlog = snapshots("store-mdb");
  ASSERT_EQ(binlog.size(), 1u) << binlog.dump();
  EXPECT_EQ(binlog[0]["short_id"], reports[1]["objectKey"]);
  EXPECT_EQ(binlog[0]["tags"], json::array({"binlog", "pairing-pair-ship", "epoch-2", "store-mdb"}));
  EXPECT_EQ(binlog[0]["paths"], json::array({"/binlog"}));

  // ---- PostgreSQL is down: MariaDB still ships ----
  ASSERT_TRUE(my->SQL("INSERT INTO shop.orders VALUES (1), (2); FLUSH BINARY LOGS;"));
  ASSERT_TRUE(pg->Stop());
  list("op-outage", params());
  const json outage = resultOf("op-outage");
  // Resumed as soon as the result is in, so that no check stands between the stop and the resume.
  ASSERT_TRUE(pg->Resume());
  EXPECT_EQ(outage.value("state", ""), "FAILED") << outage.dump();
  const std::string failed = outage.value("message", "");
  // The failure names only the PostgreSQL store, while the MariaDB store shipped in the same
  // operation.
  EXPECT_THAT(failed, StartsWith("ship-log: store \"db\": ")) << "the outcome names the PostgreSQL failure";
  EXPECT_THAT(failed, Not(HasSubstr("mdb"))) << failed;

  reports = artifacts();
  // One new artifact makes three. The mdb store gains a second snapshot, while db stays at one.
  ASSERT_EQ(reports.size(), 3u) << "the MariaDB segment alone";
  EXPECT_TRUE(segment(reports[2])) << reports[2].dump();
  EXPECT_EQ(reports[2].value("store", ""), "mdb");
  const std::string after = reports[2].value("logPosition", "");
  EXPECT_THAT(after, StartsWith(binlogs().back() + ":")) << "the binlog after the flush was shipped";
  EXPECT_NE(after, mdbPosition);
  EXPECT_EQ(snapshots("store-mdb").size(), 2u);
  EXPECT_EQ(snapshots("store-db").size(), 1u);

  // ---- The primary purges a binlog the stopped receiver still needed ----
  const std::string mdbDir = fs::Join(state, std::string("dr/ship/") + kPairing + "/mdb");
  // Stopping the MariaDB shipper container freezes what it has received, so the purge below can
  // remove a binlog it still needed.
  auto stopped = backup::runDocker(Context::Background(), {}, {"stop", shipperOf("mdb")});
  ASSERT_TRUE(stopped) << "stop the MariaDB receiver: " << stopped.error().Text();
  const std::vector<std::string> received = fs::ReadDir(mdbDir + "/binlog").value_or(std::vector<std::string>{});
  ASSERT_FALSE(received.empty());
  // received.back() is taken as the last binlog file the receiver fetched.
  const std::string newest = received.back();
  ASSERT_TRUE(
      my->SQL("INSERT INTO shop.orders VALUES (3); FLUSH BINARY LOGS; INSERT INTO shop.orders VALUES (4); "
              "FLUSH BINARY LOGS;"));
  // Two more flushes and then the purge leave only the current binlog on the server, so newest is
  // gone from it.
  purgeAllButCurrent();
  ASSERT_THAT(binlogs(), Not(::testing::Contains(newest)));
  list("op-purged", params());
  const json purged = resultOf("op-purged");
  EXPECT_EQ(purged.value("state", ""), "FAILED") << purged.dump();
  EXPECT_EQ(purged.value("message", ""),
            "ship-log: the primary purged a binlog the shipper still needed (binlog_expire_logs_seconds); "
            "slotLost=mdb");
  reports = artifacts();
  // The lost ship still reports both stores, making five artifacts. The db segment is not lost,
  // while mdb reports walStatus lost, lagBytes 0 and a position inside newest.
  ASSERT_EQ(reports.size(), 5u) << "both segments of the lost ship are reported";
  EXPECT_EQ(reports[3].value("store", ""), "db");
  EXPECT_NE(reports[3].value("walStatus", ""), "lost") << "the WAL store shipped whole: " << reports[3].dump();
  EXPECT_EQ(reports[4].value("store", ""), "mdb");
  EXPECT_EQ(reports[4].value("walStatus", ""), "lost");
  EXPECT_EQ(reports[4].value("lagBytes", -1), 0);
  EXPECT_THAT(reports[4].value("logPosition", ""), StartsWith(newest + ":"));

  // A physical base cannot start where the binlogs are gone.
  json base = params();
  base["baseMode"] = "PHYSICAL";
  base["snapshotId"] = "";
  pending.push_back({{"opId", "op-base"},
                     {"installationId", kInst},
                     {"type", "SNAPSHOT"},
                     {"phase", "EXECUTE"},
                     {"params", {{"dr", base}}}});
  platform.SetPendingMaintenance(pending.dump());
  const json noBase = resultOf("op-base");
  EXPECT_EQ(noBase.value("state", ""), "FAILED") << noBase.dump();
  // The base fails on mdb, naming the purged file and the same slotLost marker, and adds no
  // artifact.
  EXPECT_EQ(noBase.value("message", ""), "snapshot: base of store \"mdb\": the primary purged " + newest +
                                             " before the shipper had all of it; slotLost=mdb");
  EXPECT_EQ(artifacts().size(), 5u) << "no base is reported";

  // ---- The shippers are dropped ----
  ASSERT_EQ(shipperNames().size(), 2u);
  list("op-drop", params("DROP"));
  const json dropped = resultOf("op-drop");
  EXPECT_EQ(dropped.value("state", ""), "COMPLETED") << dropped.dump();
  EXPECT_EQ(dropped.value("message", ""), "dropped the log shipper of 2 store(s)");
  EXPECT_TRUE(shipperNames().empty());
  EXPECT_FALSE(fs::Exists(mdbDir + "/binlog"));
  EXPECT_FALSE(fs::Exists(mdbDir + "/my.cnf"));

  // Nothing of the credentials in the agent's log.
  EXPECT_EQ(agent->Stderr().find(pg->Password()), std::string::npos);
  EXPECT_EQ(agent->Stderr().find(my->Password()), std::string::npos);
  EXPECT_EQ(agent->Stderr().find(kRepoPassword), std::string::npos);
}

}  // namespace
}  // namespace tavrin::ops
