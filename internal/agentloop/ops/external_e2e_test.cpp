// Databases outside the compose project and the DR probe, end to end: the
// built agent answers the platform's PRECHECK of DR operations on databases
// the customer runs, and carries out DR_PROBE. The tool containers run on
// this machine through the fake docker, against this binary's own PostgreSQL
// and MariaDB servers, with the compose network's gateway at loopback.
#include <signal.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>

#include "internal/agentloop/ops/e2e_agent_test.h"
#include "internal/agentloop/ops/external_db_test.h"
#include "internal/base/files.h"
#include "internal/base/strings.h"
#include "testing/dbserver/mariadb.h"
#include "testing/dbserver/postgres.h"
#include "testing/dbserver/scratch.h"
#include "testing/fakedocker/fakedocker.h"
#include "testing/fakeplatform/fake_platform.h"

namespace tavrin::ops {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using ::testing::ElementsAre;
using ::testing::StartsWith;

// The installation id that every operation here names; the probe report must carry it back as
// sourceInstallationId.
constexpr const char* kInst = "0a1b2c3d-0000-4000-8000-00000000000a";

class ExternalE2E : public realServersTest {
 protected:
  void SetUp() override {
    realServersTest::SetUp();
    // Returns early when the shared servers could not be had, so nothing below touches a null
    // server.
    if (HasFatalFailure()) return;
    dir = fs::MakeTempDir("tavrin-external-e2e-").value();
    // The platform starts with no installations and no pending maintenance, so the agent has
    // nothing to do until a test lists operations.
    platform.SetHeartbeatResponse("{}");
    platform.SetDesiredState(R"({"revisionHash":"h1","installations":[]})");
    platform.SetPendingMaintenance("[]");
    // The shop store's real account holds all privileges on the shop database only, which the
    // grants check then reports as lacking CREATE USER and GRANT OPTION.
    ASSERT_TRUE(
        my_->SQL("CREATE OR REPLACE USER 'e2e_app'@'%' IDENTIFIED BY 'pw-app';"
                 "GRANT ALL PRIVILEGES ON `shop`.* TO 'e2e_app'@'%';"));
    std::string err;
    ASSERT_TRUE(platform.Start(&err)) << err;
    // The agent's state and its output both live under the temporary directory, which TearDown
    // removes.
    agent = startE2EAgent(platform, docker.fake, fs::Join(dir, "state"), fs::Join(dir, "agent"));
    ASSERT_TRUE(agent->started());
    // Credentials are sealed to the key the agent enrols with.
    ASSERT_TRUE(platform.WaitForRequest("GET", "/agent/v1/desired-state", 20s)) << agent->Stderr();
  }
  void TearDown() override {
    if (agent) {
      // The agent must leave on SIGTERM with exit status 0 within 20 seconds; otherwise its
      // standard error is printed.
      agent->Signal(SIGTERM);
      EXPECT_EQ(agent->Wait(20s), 0) << agent->Stderr();
    }
    agent.reset();
    platform.Stop();
    (void)fs::RemoveAll(dir);
  }

  // A store the customer runs on the app's network; its real account comes
  // sealed, its own is a decoy.
  static json external(const std::string& name, const std::string& engine, int port, const std::string& image) {
    // The user and password here are placeholders; the accounts the test means travel only in
    // sealedCreds, keyed as name.user and name.password.
    return {{"name", name}, {"engine", engine}, {"image", image},     {"net", "external"}, {"network", "app_default"},
            {"port", port}, {"user", "decoy"},  {"password", "decoy"}};
  }
  json params(const json& stores, const std::map<std::string, std::string>& creds) const {
    // Sealing needs the key the agent enrolled with; before enrolment the expectation fails and
    // sealedCreds becomes an empty string.
    auto sealed = platform.SealForAgent(creds);
    EXPECT_TRUE(sealed) << "the agent has not enrolled";
    return {{"pairingId", "pair-e2e"},
            {"epoch", 4},
            {"repo", {{"url", "/nowhere"}, {"password", "x"}}},
            {"stores", stores},
            {"sealedCreds", sealed.value_or("")}};
  }
  static json op(const std::string& id, const std::string& type, const std::string& phase, const json& dr) {
    // The DR parameters travel under params.dr, next to the operation's id, installation, type and
    // phase.
    return {{"opId", id}, {"installationId", kInst}, {"type", type}, {"phase", phase}, {"params", {{"dr", dr}}}};
  }
  void list(const json& ops) { platform.SetPendingMaintenance(ops.dump()); }
  json waitFor(const std::string& path) {
    // Waits up to 120 seconds for the agent's POST; on timeout the test fails with the agent's
    // standard error and an empty object comes back instead of a parsed body.
    auto r = platform.WaitForRequest("POST", path, 120s);
    EXPECT_TRUE(r) << "nothing posted to " << path << "\n" << agent->Stderr();
    return r ? json::parse(r->body) : json::object();
  }

  testkit::FakePlatform platform;
  std::string dir;
  std::unique_ptr<testkit::AgentProcess> agent;
};

TEST_F(ExternalE2E, ThePrecheckOfDatabasesTheCustomerRuns) {
  // A free loopback port with nothing listening stands for a database no container can reach.
  auto closed = testkit::FreeLoopbackPort();
  ASSERT_TRUE(closed) << closed.error().Text();
  json shop = external("shop", "mysql", my_->Port(), "mariadb:10.6");
  shop["databases"] = json::array({"shop"});
  // The stores are checked in the order listed: ledger through the superuser, shop through the
  // limited account, and gone on the closed port.
  const json stores = json::array({external("ledger", "postgres", pg_->Port(), "postgres:14-alpine"), shop,
                                   external("gone", "postgres", *closed, "")});
  const json dr = params(stores, {{"ledger.user", pg_->Superuser()},
                                  {"ledger.password", pg_->Password()},
                                  {"shop.user", "e2e_app"},
                                  {"shop.password", "pw-app"}});
  // A second operation whose only store lives inside the compose project; its precheck posts an
  // empty check list.
  json inside = dr;
  inside["stores"] = json::array({{{"name", "db"}, {"engine", "postgres"}, {"net", "compose"}, {"host", "db"}}});
  list(json::array({op("op-pre", "SNAPSHOT", "PRECHECK", dr), op("op-inside", "SNAPSHOT", "PRECHECK", inside)}));

  const json posted = waitFor("/agent/v1/maintenance/op-pre/precheck");
  std::vector<std::string> got;
  for (const json& c : posted["checks"]) {
    got.push_back(c["id"].get<std::string>() + " " + c["status"].get<std::string>() + " " +
                  c["message"].get<std::string>());
  }
  // Each reachable store yields reachability, grants and version checks in that order, while the
  // unreachable one stops after reachability. The client image follows the server's version, 15
  // and 10.11, and not the image declared on the store.
  EXPECT_THAT(
      got, ElementsAre(
               "dr-host-db-reachable-ledger SUCCESS Reachable at 127.0.0.1:" + std::to_string(pg_->Port()),
               "dr-host-db-grants-ledger SUCCESS The admin account is a superuser",
               "dr-host-db-version-ledger SUCCESS PostgreSQL 15; DR restores will use the postgres:15-alpine client",
               "dr-host-db-reachable-shop SUCCESS Reachable at 127.0.0.1:" + std::to_string(my_->Port()),
               "dr-host-db-grants-shop FAILED The admin account lacks CREATE USER, GRANT OPTION on shop",
               "dr-host-db-version-shop SUCCESS mariadb 10.11; DR restores will use the mariadb:10.11 client",
               "dr-host-db-reachable-gone FAILED could not reach the database on port " + std::to_string(*closed) +
                   " from a container (tried host.docker.internal, 127.0.0.1); it is most likely listening on "
                   "127.0.0.1 only, or a firewall is blocking 127.0.0.0/8 — let it listen beyond localhost and allow "
                   "127.0.0.0/8 on port " +
                   std::to_string(*closed)));
  EXPECT_EQ(waitFor("/agent/v1/maintenance/op-inside/precheck"), json::parse(R"({"checks":[]})"));
  // No secret is on a docker command line.
  for (const auto& c : docker.fake.Calls()) {
    // Every recorded docker call line is searched for the PostgreSQL password and the shop
    // account's password.
    for (const std::string& secret : {pg_->Password(), std::string("pw-app")}) {
      EXPECT_EQ(c.Line().find(secret), std::string::npos) << c.Line();
    }
  }
}

TEST_F(ExternalE2E, TheProbeReportsEveryDatabaseStore) {
  // Of the four stores, cache is redis and not a database store, so the probe counts and reports
  // three.
  const json stores = json::array({
      external("ledger", "postgres", pg_->Port(), ""),
      // The installation's own stores, on the host network.
      {{"name", "db"}, {"engine", "postgres"}, {"net", "host"}, {"host", pg_->Host()}, {"port", pg_->Port()}},
      {{"name", "shop"}, {"engine", "mysql"}, {"net", "host"}, {"host", my_->Host()}, {"port", my_->Port()}},
      {{"name", "cache"}, {"engine", "redis"}, {"net", "host"}, {"host", "127.0.0.1"}, {"port", 6379}},
  });
  const std::map<std::string, std::string> creds = {
      {"ledger.user", pg_->Superuser()}, {"ledger.password", pg_->Password()},
      {"db.user", pg_->Superuser()},     {"db.password", pg_->Password()},
      {"shop.user", "e2e_app"},          {"shop.password", "pw-app"}};
  list(json::array({op("op-probe", "DR_PROBE", "EXECUTE", params(stores, creds))}));

  const json result = waitFor("/agent/v1/maintenance/op-probe/result");
  // A probe result carries checks as null and counts the stores in its message.
  EXPECT_EQ(result, json::parse(R"j({"state":"COMPLETED","checks":null,"message":"probed 3 database store(s)"})j"));
  const std::vector<std::string> reports = platform.DrProbes();
  ASSERT_EQ(reports.size(), 1u);
  const json report = json::parse(reports[0]);
  EXPECT_EQ(report["pairingId"], "pair-e2e");
  EXPECT_EQ(report["sourceInstallationId"], kInst);
  EXPECT_EQ(report["epoch"], 4);
  ASSERT_EQ(report["stores"].size(), 3u);
  const json& ledger = report["stores"][0];
  EXPECT_EQ(ledger["name"], "ledger");
  // serverVersion is PostgreSQL's numeric form, so a 15.x server reads as 150000 and up.
  EXPECT_THAT(ledger["serverVersion"].get<std::string>(), StartsWith("150"));
  EXPECT_EQ(ledger["walLevel"], "replica");
  EXPECT_EQ(ledger["replicationRole"], true);
  EXPECT_EQ(ledger["replicationConnection"], true);
  // A database the customer runs gets no verdict.
  EXPECT_FALSE(ledger.contains("replicationSetup"));
  EXPECT_FALSE(ledger.contains("hbaFile"));
  // A store on the host network is the installation's own, so it gets a replicationSetup verdict
  // and an hbaFile entry, unlike ledger.
  const json& db = report["stores"][1];
  EXPECT_EQ(db["name"], "db");
  EXPECT_EQ(db["replicationSetup"], "ready");
  EXPECT_TRUE(db.contains("hbaFile"));
  const json& shop = report["stores"][2];
  EXPECT_EQ(shop["name"], "shop");
  // The limited shop account shows binary logging off and neither replication privilege, and the
  // entry still carries no error.
  EXPECT_EQ(shop["logBin"], false);
  EXPECT_EQ(shop["replicationClient"], false);
  EXPECT_EQ(shop["replicationSlave"], false);
  EXPECT_FALSE(shop.contains("error"));

  // A report the platform refuses fails the operation, which is not run
  // again for its result's sake.
  platform.Script("POST", "/agent/v1/dr/probes", {testkit::Answer::Refuse(503, "probe store down")});
  list(json::array({op("op-probe-2", "DR_PROBE", "EXECUTE", params(stores, creds))}));
  EXPECT_EQ(waitFor("/agent/v1/maintenance/op-probe-2/result"), json::parse(R"({"state":"FAILED","checks":null,
                            "message":"dr-probe: report: platform returned 503: probe store down"})"));
  // Counts the desired-state polls so far and waits for three more. That leaves room for a rerun,
  // yet the platform holds only two probe reports, one per operation.
  const size_t seen = platform.RequestsTo("GET", "/agent/v1/desired-state").size();
  ASSERT_TRUE(platform.WaitForRequest("GET", "/agent/v1/desired-state", 20s, seen + 3));
  EXPECT_EQ(platform.DrProbes().size(), 2u);
}

}  // namespace
}  // namespace tavrin::ops
