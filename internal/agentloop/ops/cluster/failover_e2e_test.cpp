// A failover drill of a Kubernetes installation end to end, as an operator
// runs it, through the built agent with the Kubernetes runtime on the real
// test cluster. The primary installation has a PostgreSQL store streamed by
// WAL, a MariaDB store streamed by binlogs and a file volume; the standby
// installation, in a namespace of its own, runs its own PostgreSQL and
// MariaDB servers as workloads of the stand-in operator on claims of their
// own. The primary ships its logs, takes a physical base and syncs its files;
// the standby is hydrated from them (its PostgreSQL seeded from the base
// while its workload is held and its claim released, its MariaDB loaded from
// the base and fed the shipped binlogs); a DRILL recovers a scratch copy to
// a time between two writes, a VERIFY to the latest, and a PROMOTE makes the
// standby the primary with all that was shipped up to the position it names
// and nothing written after the last ship. On the way the agent is stopped in
// the middle of a seed, and the promote it is then asked for is refused; it
// is stopped again while a promote pod waits, and the next promote runs; and
// once more after the promote, which the standby revision applied again
// leaves in place.
#include <signal.h>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "internal/agentloop/ops/cluster/e2e_kit_test.h"
#include "internal/agentloop/ops/cluster/streams_kit_test.h"
#include "internal/base/files.h"
#include "internal/base/jsonrec.h"
#include "internal/base/strings.h"
#include "internal/base/time.h"
#include "internal/engine/k8s/drport.h"
#include "internal/k8sapi/builders.h"
#include "testing/k8skit/dr_cluster.h"
#include "testing/testutil/process.h"

namespace tavrin::ops::cluster {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using e2ekit::kNotShipper;
using e2ekit::kPairing;
using e2ekit::kRepoPassword;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;
using ::testing::StartsWith;
using ::testing::UnorderedElementsAre;

constexpr const char* kPgPassword = "pg-pw-9120";
constexpr const char* kMariaPassword = "maria-pw-2718";
// The images of this test's pods, apart from those of other tests.
constexpr const char* kToolsImage = "tavrin-test/fo-tools:1";
constexpr const char* kMariaImage = "tavrin-test/fo-mariadb:10.11";

// The stores of both installations: "events" streams its WAL and "orders"
// its binlogs. Each installation's Services name its own servers; the
// recovered copies must hold the rows written before the base.
std::string backupJSON(const std::string& pgService, const std::string& mariaService) {
  return fmt::format(R"({{"version":1,"stores":[
      {{"name":"events","engine":"postgres","service":"{}","dataClass":"db","databases":["shop"]}},
      {{"name":"orders","engine":"mysql","service":"{}","dataClass":"db","databases":["shop"]}}],
      "continuous":[{{"store":"events","mode":"wal"}},{{"store":"orders","mode":"binlog"}}],
      "assertions":[
        {{"kind":"events before the base","engine":"postgres","query":"SELECT count(*) FROM items WHERE name = 'early'","min":1}},
        {{"kind":"orders before the base","engine":"mysql","query":"SELECT count(*) FROM orders WHERE item = 'early'","min":1}}]}})",
                     pgService, mariaService);
}

// A time as PostgreSQL prints a timestamptz in UTC ("2026-12-16
// 10:00:00.123456+00"), in RFC 3339; RFC 3339 text stays as it is.
std::string rfc3339(const std::string& pgTime) {
  std::string t = pgTime;
  if (t.size() > 10) t[10] = 'T';
  if (t.ends_with("+00")) t = t.substr(0, t.size() - 3) + "Z";
  return t;
}

class FailoverE2E : public e2ekit::AgentOnCluster {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(setUpCluster("fo", "tavrin-fo-e2e-"));
    ASSERT_FALSE(proc::LookPath("mariadb").empty()) << "the mariadb client is not installed";
    standbyNs = std::make_unique<testkit::TestNamespace>(*cluster, "fosb");
    ASSERT_TRUE(standbyNs->ok()) << standbyNs->error();

    auto events = e2ekit::startPostgres(*cluster, ns->Name(), image, kPgPassword, {.name = "pg-events"});
    ASSERT_TRUE(events) << events.error().Text();
    eventsIP = *events;
    auto mariaAt = e2ekit::startMariaDB(
        *cluster, ns->Name(), image, kMariaPassword,
        {.name = "maria", .options = {"--log-bin=mariadb-bin", "--binlog-format=ROW", "--server-id=1"}});
    ASSERT_TRUE(mariaAt) << mariaAt.error().Text();
    mariaIP = *mariaAt;
    ASSERT_TRUE(e2ekit::makeService(*cluster, ns->Name(), "pg-events", 5432));
    ASSERT_TRUE(e2ekit::makeService(*cluster, ns->Name(), "maria", 3306));

    // The standby's servers share the node's network on ports of their
    // own: their pods come and go with the holds, and the cluster routes
    // no Service address.
    standbyPgPort = testkit::ClosedPort();
    standbyMariaPort = testkit::ClosedPort();
    ASSERT_NE(standbyPgPort, 0);
    ASSERT_NE(standbyMariaPort, 0);
    ASSERT_NE(standbyPgPort, standbyMariaPort);
    const std::string gateway = cluster->PodGateway();
    const Status tools = e2ekit::importToolsImage(*cluster, dir,
                                                  e2ekit::clientShim({{"pg-events", eventsIP}, {"pg-standby", gateway}},
                                                                     {{"maria", mariaIP}, {"maria-standby", gateway}}),
                                                  {kToolsImage, kMariaImage});
    ASSERT_TRUE(tools) << tools.error().Text();

    for (const auto& [ns_, claim] :
         std::vector<std::pair<std::string, std::string>>{{ns->Name(), "media-files"},
                                                          {standbyNs->Name(), "media-files"},
                                                          {standbyNs->Name(), "pg-standby-data"},
                                                          {standbyNs->Name(), "maria-standby-data"}}) {
      auto v = std::make_unique<k8s::drtest::HostVolume>(*cluster, ns_, claim, "3Gi");
      ASSERT_TRUE(v->ok()) << v->error();
      volumes[ns_ == ns->Name() ? claim : "standby-" + claim] = std::move(v);
    }
    // The scratch servers of DRILL and VERIFY work on ephemeral claims of
    // their pods; the test cluster provisions no volume, so each gets one
    // bound in advance.
    for (const char* opId : {"op-drill", "op-verify"}) {
      for (const char* store : {"events", "orders"}) {
        const std::string claim = k8s::PitrPodName(opId, store) + "-work";
        auto v = std::make_unique<k8s::drtest::HostVolume>(*cluster, standbyNs->Name(), claim, "100Gi", false);
        ASSERT_TRUE(v->ok()) << v->error();
        volumes[claim] = std::move(v);
      }
    }
    for (const char* store : {"events", "orders"}) {
      auto v = std::make_unique<e2ekit::ShipperVolume>(*cluster, ns->Name(), store);
      ASSERT_TRUE(v->ok()) << v->error();
      shipperVolumes.push_back(std::move(v));
    }
    ASSERT_TRUE(fs::WriteFile(fs::Join(volumes["media-files"]->Dir(), "logo.png"), "png-primary", 0644));

    ASSERT_EQ(pg("CREATE TABLE items (id serial PRIMARY KEY, name text NOT NULL, "
                 "at timestamptz NOT NULL DEFAULT clock_timestamp())"),
              "");
    ASSERT_EQ(maria("CREATE TABLE orders (id INT AUTO_INCREMENT PRIMARY KEY, item VARCHAR(64))"), "");

    rbac.push_back(k8s::drtest::rule({""}, {"persistentvolumeclaims"}, {"get", "list", "create", "patch", "delete"}));
    rbac.push_back(k8s::drtest::rule({"apps"}, {"deployments", "statefulsets"}, {"get", "list", "patch"}));
    agentEnv = {std::string("AGENT_IMAGE=") + kToolsImage};
  }
  void TearDown() override {
    e2ekit::AgentOnCluster::TearDown();
    // The standby's servers let go of their claims with their namespace.
    standbyNs.reset();
    shipperVolumes.clear();
    volumes.clear();
  }

  std::string pg(const std::string& statement) const { return e2ekit::psqlOn(eventsIP, kPgPassword, statement); }
  std::string maria(const std::string& statement) const {
    return e2ekit::mariadbOn(mariaIP, kMariaPassword, statement);
  }
  // The standby's servers, reached on the node's loopback.
  std::string standbyPg(const std::string& statement) const {
    return e2ekit::psqlOn("127.0.0.1", kPgPassword, statement, "shop", standbyPgPort);
  }
  std::string standbyMaria(const std::string& statement) const {
    return e2ekit::mariadbOn("127.0.0.1", kMariaPassword, statement, standbyMariaPort);
  }

  std::string standbyInst() const { return "shop-" + standbyNs->Name(); }

  // The standby's workloads: its database servers on their claims, on the
  // node's network, and a web tier.
  json standbyWorkloads() const {
    auto server = [&](const std::string& name, const std::string& mount, const json& args, const json& env) {
      return json{{"name", name},
                  {"kind", "StatefulSet"},
                  {"claim", name + "-data"},
                  {"mountPath", mount},
                  {"hostNetwork", true},
                  {"container", {{"image", kToolsImage}, {"args", args}, {"env", env}}}};
    };
    return json::array(
        {{{"name", "web"}, {"kind", "Deployment"}},
         server("pg-standby", "/var/lib/postgresql/data", {"postgres", "-p", std::to_string(standbyPgPort)},
                json::array({{{"name", "POSTGRES_PASSWORD"}, {"value", kPgPassword}},
                             {{"name", "POSTGRES_DB"}, {"value", "shop"}}})),
         server("maria-standby", "/var/lib/mysql", {"mariadbd", "--port=" + std::to_string(standbyMariaPort)},
                json::array({{{"name", "MARIADB_ROOT_PASSWORD"}, {"value", kMariaPassword}},
                             {{"name", "MARIADB_DATABASE"}, {"value", "shop"}}}))});
  }
  // An installation of the app `app` in `nsName`.
  revision::Revision publishApp(const std::string& app, const std::string& id, const std::string& nsName,
                                const json& workloads, const std::string& backup, bool standby) {
    testkit::BundleBuilder b(app, "1.0.0");
    b.AddFile(testkit::kStandInWorkloadsFile, workloads.dump()).AddFile("backup.json", backup);
    platform.AddBundle(app, "1.0.0", b.Build(release.PrivateKey()).value());
    revision::Revision r;
    r.Hash = "hash-" + id;
    r.RevisionID = "rev-" + id;
    r.InstallationID = id;
    r.App = app;
    r.Version = "1.0.0";
    r.Namespace = nsName;
    r.Package.K8s = revision::K8sPackage{"", "", bundle::Digest(b.ManifestFiles())};
    r.Action = "APPLY";
    if (standby) r.Values["TAVRIN_STANDBY"] = revision::RawJSON{"\"true\""};
    return r;
  }
  // Both installations, the stand-in operator and the agent.
  void startBoth() {
    testkit::StandInOperator::Options o{
        .bundleRoot = fs::Join(dir, "bundles"), .interval = 100ms, .serves = [this](const std::string& name) {
          return name.ends_with(ns->Name()) || name.ends_with(standbyNs->Name());
        }};
    op = std::make_unique<testkit::StandInOperator>(*cluster, o);
    platform.SetReleasePublicKey(Base64Encode(release.PublicKey()));
    const testkit::Envelope primary = release.SignRevision(
        publishApp("shop", inst(), ns->Name(), json::array({{{"name", "web"}, {"kind", "Deployment"}}}),
                   backupJSON("pg-events", "maria"), false));
    const testkit::Envelope standby =
        release.SignRevision(publishApp("shopsb", standbyInst(), standbyNs->Name(), standbyWorkloads(),
                                        backupJSON("pg-standby", "maria-standby"), true));
    ASSERT_NO_FATAL_FAILURE(startAgent({primary, standby}));
    for (const std::string& id : {inst(), standbyInst()}) {
      ASSERT_TRUE(platform.WaitForRequest("POST", "/agent/v1/installations/" + id + "/status", 300s))
          << id << "\n"
          << agent->Stderr() << "\n"
          << op->LastError();
    }
    ASSERT_TRUE(PollUntil(Context::Background(), 250ms, 30s, [&] {
                  return !platform.AgentEncryptionKey().empty();
                }).value_or(false));
    // The first status of an installation may come before its apply ends:
    // the standby is there once the operator reports it a standby.
    ASSERT_TRUE(PollUntil(Context::Background(), 500ms, 300s,
                          [&] {
                            auto got =
                                cluster->Call("GET", std::string(k8sapi::kInstallationsPath) + "/" + standbyInst());
                            return got && got->value("/status/phase"_json_pointer, std::string()) == "Standby";
                          })
                    .value_or(false))
        << agent->Stderr() << "\n"
        << op->LastError();
  }

  // The DR parameters of the pairing for the primary or the standby: each
  // names its own servers.
  json params(bool standby) const {
    auto target = [&](const std::string& name, const std::string& engine, const std::string& img,
                      const std::string& host, int port, const std::string& user) {
      return json{{"name", name},     {"engine", engine},    {"image", img},
                  {"net", "cluster"}, {"host", host},        {"port", port},
                  {"user", user},     {"password", "decoy"}, {"databases", json::array({"shop"})}};
    };
    auto sealed = platform.SealForAgent({{"events.password", kPgPassword}, {"orders.password", kMariaPassword}});
    EXPECT_TRUE(sealed) << "the agent has not enrolled";
    const json stores =
        standby ? json::array({target("events", "postgres", kToolsImage, "pg-standby", standbyPgPort, "postgres"),
                               target("orders", "mysql", kMariaImage, "maria-standby", standbyMariaPort, "root")})
                : json::array({target("events", "postgres", kToolsImage, "pg-events", 5432, "postgres"),
                               target("orders", "mysql", kMariaImage, "maria", 3306, "root")});
    return {{"pairingId", kPairing}, {"epoch", 7},         {"repo", {{"url", repoURL}, {"password", kRepoPassword}}},
            {"stores", stores},      {"walKeepSizeGb", 1}, {"sealedCreds", sealed.value_or("")}};
  }
  // Runs one operation of an installation to its result; the result's
  // message, and no DR pod or Secret but the shippers' left behind.
  std::string run(const std::string& id, const std::string& installation, const std::string& type, const json& dr,
                  const std::string& want = "COMPLETED") {
    json o = opOf(id, type, dr);
    o["installationId"] = installation;
    list({o});
    const json r = resultOf(id, 1200s);
    EXPECT_EQ(r.value("state", ""), want) << r.dump();
    for (const auto* n : {ns.get(), standbyNs.get()}) {
      EXPECT_EQ(drLeftSettled(kNotShipper, n->Name()), std::vector<std::string>{}) << id;
    }
    return r.value("message", "");
  }
  // Writes a row named `mark` on both primaries, then closes the WAL
  // segment and the binlog file that hold it, so that the next SHIP_LOG
  // ships them whole. The row's time as PostgreSQL stored it.
  std::string writeRows(const std::string& mark) {
    const std::string at = pg("SET TIME ZONE 'UTC'; INSERT INTO items (name) VALUES ('" + mark + "') RETURNING at");
    EXPECT_EQ(maria("INSERT INTO orders (item) VALUES ('" + mark + "')"), "");
    return at;
  }
  // Closes the current WAL segment and binlog file and waits until both
  // shippers hold them whole.
  void closeLogs() {
    const std::string segment = pg("SELECT pg_walfile_name(pg_current_wal_lsn())");
    EXPECT_EQ(pg("SELECT 1 FROM pg_switch_wal()"), "1");
    const std::string binlog = Fields(maria("SHOW MASTER STATUS")).at(0);
    EXPECT_EQ(maria("FLUSH BINARY LOGS"), "");
    const std::string next = e2ekit::nextBinlog(binlog);
    EXPECT_TRUE(received(0, segment)) << segment;
    EXPECT_TRUE(received(1, next)) << next;
  }
  bool received(size_t volume, const std::string& name) const {
    return PollUntil(Context::Background(), 250ms, 180s,
                     [&] { return fs::Exists(fs::Join(shipperVolumes.at(volume)->Dir(), name)); })
        .value_or(false);
  }

  // The Installation resource of the standby.
  json standbyResource() const {
    auto got = cluster->Call("GET", std::string(k8sapi::kInstallationsPath) + "/" + standbyInst());
    EXPECT_TRUE(got) << got.error().Text();
    return got ? *got : json::object();
  }
  // What the agent's account wrote in spec.standby.keepWorkloads of the
  // standby's Installation since `from`, oldest first.
  std::vector<std::vector<std::string>> keptSince(std::streamoff from) const {
    std::vector<std::vector<std::string>> out;
    std::ifstream in(cluster->AuditLog(), std::ios::binary);
    in.seekg(from);
    const std::string user = "system:serviceaccount:" + ns->Name() + ":tavrin-agent";
    for (std::string line; std::getline(in, line);) {
      if (line.find(user) == std::string::npos || line.find(standbyInst()) == std::string::npos) continue;
      auto rec = jsonrec::TryParse(line);
      if (!rec || rec->value("verb", "") != "patch" || rec->value("stage", "") != "ResponseComplete") continue;
      if (rec->value("/objectRef/resource"_json_pointer, std::string()) != "installations") continue;
      const json kept = rec->value("/requestObject/spec/standby/keepWorkloads"_json_pointer, json());
      if (kept.is_array()) out.push_back(kept.get<std::vector<std::string>>());
    }
    return out;
  }

  std::unique_ptr<testkit::TestNamespace> standbyNs;
  std::string eventsIP, mariaIP;
  int standbyPgPort = 0, standbyMariaPort = 0;
  std::map<std::string, std::unique_ptr<k8s::drtest::HostVolume>> volumes;
  std::vector<std::unique_ptr<e2ekit::ShipperVolume>> shipperVolumes;
};

TEST_F(FailoverE2E, ShipBaseHydrateDrillVerifyAndPromote) {
  ASSERT_NO_FATAL_FAILURE(startBoth());
  // The standby runs its database servers and nothing else.
  ASSERT_EQ(standbyResource().value("/spec/standby/keepWorkloads"_json_pointer, json()),
            json::array({"pg-standby", "maria-standby"}))
      << agent->Stderr() << "\n"
      << op->LastError();
  ASSERT_TRUE(PollUntil(Context::Background(), 500ms, 180s,
                        [&] { return standbyPg("SELECT 1") == "1" && standbyMaria("SELECT 1") == "1"; })
                  .value_or(false))
      << standbyPg("SELECT 1") << "\n"
      << standbyMaria("SELECT 1");

  // ---- The primary ships its logs, syncs its files and takes a physical
  // base, with rows written before it ----
  EXPECT_THAT(run("op-ship-1", inst(), "SHIP_LOG", params(false)), StartsWith("shipped log to events="));
  writeRows("early");
  ASSERT_NO_FATAL_FAILURE(closeLogs());
  json files = params(false);
  files["files"] = json::array({"Media_Files"});
  const std::string filesSnap = after(run("op-files", inst(), "SYNC_FILES", files), "filesSnapshotId=");
  ASSERT_FALSE(filesSnap.empty());
  json physical = params(false);
  physical["baseMode"] = "PHYSICAL";
  const std::string base = after(run("op-base", inst(), "SNAPSHOT", physical), "snapshotId=");
  ASSERT_FALSE(base.empty());

  // ---- Writes at known times after the base, shipped ----
  const std::string middleAt = writeRows("middle");
  std::this_thread::sleep_for(1500ms);
  const std::string target =
      rfc3339(pg("SELECT to_char(clock_timestamp() AT TIME ZONE 'UTC', "
                 "'YYYY-MM-DD HH24:MI:SS.US') || '+00'"));
  std::this_thread::sleep_for(1500ms);
  const std::string lateAt = writeRows("late");
  ASSERT_NO_FATAL_FAILURE(closeLogs());
  EXPECT_THAT(run("op-ship-2", inst(), "SHIP_LOG", params(false)), StartsWith("shipped log to events="));
  const std::string primaryItems = pg("SELECT string_agg(name, ',' ORDER BY id) FROM items");
  const std::string primaryOrders = maria("SELECT GROUP_CONCAT(item ORDER BY id) FROM orders");
  ASSERT_EQ(primaryItems, "early,middle,late");
  ASSERT_EQ(primaryOrders, "early,middle,late");

  // ---- The agent stops in the middle of the first seed, and the seed's
  // pod goes with it: the seeding marker outlives both, the database stays
  // held down, and PROMOTE is refused while it stands ----
  json hydrate = params(true);
  hydrate["snapshotId"] = base;
  hydrate["files"] = json::array({"Media_Files"});
  hydrate["filesSnapshotId"] = filesSnap;
  {
    json cut = opOf("op-hydrate-cut", "HYDRATE", hydrate);
    cut["installationId"] = standbyInst();
    list({cut});
    const std::string holdFile = fs::Join(state, "dr/hold/" + standbyInst() + ".json");
    std::string seedPod;
    ASSERT_TRUE(PollUntil(Context::Background(), 100ms, 300s,
                          [&] {
                            auto pods =
                                cluster->Call("GET", "/api/v1/namespaces/" + standbyNs->Name() +
                                                         "/pods?labelSelector=platform.tavrin.io%2Fdr-store%3Devents");
                            if (!pods || (*pods)["items"].empty()) return false;
                            seedPod = (*pods)["items"][0]["metadata"]["name"];
                            return fs::ReadFile(holdFile).value_or("").find("\"seeding\"") != std::string::npos;
                          })
                    .value_or(false))
        << agent->Stderr();
    agent->Signal(SIGKILL);
    Discard(agent->Wait(20s), "a stuck agent is killed with its object");
    ASSERT_TRUE(cluster->Call(
        "DELETE", "/api/v1/namespaces/" + standbyNs->Name() + "/pods/" + seedPod + "?gracePeriodSeconds=0"));
    const json hold = json::parse(fs::ReadFile(holdFile).value_or("{}"));
    EXPECT_EQ(hold.value("/seeding/pg-standby/base"_json_pointer, std::string()), base) << hold.dump();
    EXPECT_EQ(standbyResource().value("/spec/standby/keepWorkloads"_json_pointer, json()),
              json::array({"maria-standby"}));
    launch(saDir, saVars);
    // The seed pod's Secret goes before the answer; the held-down store
    // cannot be asked for staging copies, and the answer says so.
    const std::string cutAnswer = messageOf("op-hydrate-cut", "FAILED");
    EXPECT_THAT(cutAnswer, StartsWith("hydrate: the agent stopped while this operation ran; it is not run again; "
                                      "removed: DR pod and Secret " +
                                      seedPod +
                                      "; not removed: staging databases h7_op-hydrate-cut of store \"events\": step "
                                      "teardown-events-0 failed: "))
        << cutAnswer;
    EXPECT_THAT(cutAnswer, HasSubstr("Connection refused")) << cutAnswer;
    EXPECT_EQ(drLeftSettled(kNotShipper, standbyNs->Name()), std::vector<std::string>{});
    const std::string refused = run("op-promote-refused", standbyInst(), "PROMOTE", params(true), "FAILED");
    EXPECT_EQ(refused, "promote refused: store \"events\": the seed from base " + base +
                           " didn't finish (the agent stopped mid-seed), so the standby's PGDATA is incomplete and "
                           "its database stays held down; promoting it would start a broken database; run a HYDRATE "
                           "to re-seed it first");
    EXPECT_EQ(standbyResource().value("/spec/standby/keepWorkloads"_json_pointer, json()),
              json::array({"maria-standby"}));
  }

  // ---- HYDRATE: the standby's PostgreSQL is seeded anew from the base
  // (the left-over seed first cleared away) while its workload is held and
  // its claim released, then replays the shipped WAL; its MariaDB is loaded
  // from the base and fed the shipped binlogs; the file volume is restored
  // ----
  const std::streamoff beforeHydrate = k8s::drtest::auditEnd(*cluster);
  const std::string hydrated = run("op-hydrate", standbyInst(), "HYDRATE", hydrate);
  EXPECT_THAT(hydrated, MatchesRegex("hydrated " + base +
                                     "; seeded=events,orders; walSnapshots=[0-9]+; replayLsn=[0-9A-F]+/[0-9A-F]+; "
                                     "binlogFiles=[0-9]+; appliedTo=mariadb-bin\\.[0-9]+:[0-9]+"))
      << hydrated;
  // The hold of the unfinished seed stood through the new seed, and was
  // let go once it finished: the marker is gone.
  const auto kept = keptSince(beforeHydrate);
  ASSERT_FALSE(kept.empty());
  EXPECT_THAT(kept.back(), UnorderedElementsAre("pg-standby", "maria-standby")) << json(kept).dump();
  EXPECT_THAT(standbyResource()["spec"]["standby"]["keepWorkloads"].get<std::vector<std::string>>(),
              UnorderedElementsAre("pg-standby", "maria-standby"));
  EXPECT_THAT(fs::ReadFile(fs::Join(state, "dr/hold/" + standbyInst() + ".json")).value_or(""),
              Not(HasSubstr("seeding")));
  // A warm standby holding the primary's rows, and the MariaDB standby
  // the rows of the shipped binlogs.
  ASSERT_TRUE(
      PollUntil(Context::Background(), 500ms, 120s,
                [&] { return standbyPg("SELECT string_agg(name, ',' ORDER BY id) FROM items") == primaryItems; })
          .value_or(false))
      << standbyPg("SELECT string_agg(name, ',' ORDER BY id) FROM items");
  EXPECT_EQ(standbyPg("SELECT pg_is_in_recovery()"), "t");
  EXPECT_EQ(standbyMaria("SELECT GROUP_CONCAT(item ORDER BY id) FROM orders"), primaryOrders);
  EXPECT_EQ(fs::ReadFile(fs::Join(volumes["standby-media-files"]->Dir(), "logo.png")).value_or(""), "png-primary");

  // ---- DRILL to a time between two writes: a scratch copy recovered to
  // it, the standby untouched ----
  json drill = params(true);
  drill["snapshotId"] = base;
  drill["targetTime"] = target;
  const std::string drilled = run("op-drill", standbyInst(), "DRILL", drill);
  EXPECT_THAT(drilled, MatchesRegex("drill ok; restoreSeconds=[0-9]+; replaySeconds=[0-9]+; recoveredTo=.+,.+"))
      << drilled;
  {
    // The last transaction each copy replayed: the middle rows, not the
    // late ones, which were committed after the target.
    const size_t at = drilled.find("; recoveredTo=");
    ASSERT_NE(at, std::string::npos) << drilled;
    const std::vector<std::string> reached = Split(drilled.substr(at + 14), ",");
    ASSERT_EQ(reached.size(), 2u) << drilled;
    // PostgreSQL reports its own text of a timestamptz.
    const auto parsed = [](const std::string& t) { return ParseRFC3339(rfc3339(t)); };
    auto pgReached = parsed(reached[0]);
    auto mariaReached = parsed(reached[1]);
    auto targetAt = parsed(target);
    auto middle = parsed(rfc3339(middleAt));
    auto late = parsed(rfc3339(lateAt));
    ASSERT_TRUE(pgReached && mariaReached && targetAt && middle && late) << drilled;
    EXPECT_GE(*pgReached, *middle) << drilled;
    EXPECT_LE(*pgReached, *targetAt) << drilled;
    // The binlog's times are whole seconds.
    EXPECT_GE(*mariaReached, *middle - 1s) << drilled;
    EXPECT_LT(*mariaReached, *late) << drilled;
  }
  EXPECT_EQ(standbyPg("SELECT pg_is_in_recovery()"), "t");
  EXPECT_EQ(standbyPg("SELECT string_agg(name, ',' ORDER BY id) FROM items"), primaryItems);

  // ---- VERIFY of the latest ----
  json verify = params(true);
  verify["snapshotId"] = base;
  const std::string verified = run("op-verify", standbyInst(), "VERIFY", verify);
  EXPECT_THAT(verified, StartsWith("verified " + base + "; recoveredTo=")) << verified;
  {
    auto pgReached = ParseRFC3339(rfc3339(Split(after(verified, "verified " + base + "; recoveredTo="), ",").at(0)));
    auto late = ParseRFC3339(rfc3339(lateAt));
    ASSERT_TRUE(pgReached && late) << verified;
    EXPECT_GE(*pgReached, *late) << verified;
  }

  // ---- One more write on each primary, shipped, and one after the last
  // ship. PROMOTE names the last shipped binlog position: both databases
  // replay all that was shipped up to it, and nothing after ----
  writeRows("last");
  ASSERT_NO_FATAL_FAILURE(closeLogs());
  const std::string shipped = run("op-ship-3", inst(), "SHIP_LOG", params(false));
  const size_t orders = shipped.find(", orders=");
  ASSERT_NE(orders, std::string::npos) << shipped;
  const std::string mariaTarget = Fields(shipped.substr(orders + 9)).at(0);
  writeRows("unshipped");
  json promote = params(true);
  promote["logPosition"] = "orders=" + mariaTarget;

  // ---- The agent killed while the promote pod of a PROMOTE waits for a
  // position the standby never reaches: at its next start the pod and its
  // Secret go before the answer, nothing was promoted, and the next PROMOTE
  // runs ----
  {
    json unreachable = params(true);
    unreachable["logPosition"] = "events=F/0";
    json cut = opOf("op-promote-cut", "PROMOTE", unreachable);
    cut["installationId"] = standbyInst();
    list({cut});
    std::string promotePod;
    ASSERT_TRUE(
        PollUntil(Context::Background(), 100ms, 300s,
                  [&] {
                    auto pods = cluster->Call("GET", "/api/v1/namespaces/" + standbyNs->Name() +
                                                         "/pods?labelSelector=platform.tavrin.io%2Fdr-store%3Devents");
                    if (!pods) return false;
                    for (const json& p : (*pods)["items"]) {
                      for (const json& c : p.value("/status/initContainerStatuses"_json_pointer, json::array())) {
                        if (c.value("name", "") == "wait-events" && c.contains("/state/running"_json_pointer)) {
                          promotePod = p["metadata"]["name"];
                        }
                      }
                    }
                    return !promotePod.empty();
                  })
            .value_or(false))
        << agent->Stderr();
    agent->Signal(SIGKILL);
    Discard(agent->Wait(20s), "a stuck agent is killed with its object");
    launch(saDir, saVars);
    // The catalog pod before it may still be on its way out.
    const std::string cutAnswer = messageOf("op-promote-cut", "FAILED");
    EXPECT_THAT(cutAnswer, StartsWith("promote: the agent stopped while this operation ran; it is not run again; "
                                      "removed: "))
        << cutAnswer;
    EXPECT_THAT(cutAnswer, HasSubstr("DR pod and Secret " + promotePod)) << cutAnswer;
    EXPECT_THAT(cutAnswer, Not(HasSubstr("not removed"))) << cutAnswer;
    EXPECT_EQ(drLeftSettled(kNotShipper, standbyNs->Name()), std::vector<std::string>{});
    EXPECT_EQ(standbyPg("SELECT pg_is_in_recovery()"), "t");
    // A set: a cut promote may have held a workload and let it go again.
    EXPECT_THAT(standbyResource()["spec"]["standby"]["keepWorkloads"].get<std::vector<std::string>>(),
                UnorderedElementsAre("pg-standby", "maria-standby"));
  }

  const auto promoteSent = std::chrono::steady_clock::now();
  const std::string promoted = run("op-promote", standbyInst(), "PROMOTE", promote);
  const auto recovery = std::chrono::steady_clock::now() - promoteSent;
  std::cout << "failover: PROMOTE sent to installation up in "
            << std::chrono::duration_cast<std::chrono::milliseconds>(recovery).count() << " ms\n";
  EXPECT_THAT(promoted, MatchesRegex("promoted; [0-9]+ services up; replayLsn=[0-9A-F]+/[0-9A-F]+; appliedTo=" +
                                     std::string("mariadb-bin\\.[0-9]+:[0-9]+")))
      << promoted;
  EXPECT_THAT(promoted, HasSubstr("; appliedTo=" + mariaTarget)) << promoted;
  // The Installation is a primary: no standby section is left behind, and
  // the stand-in operator reports it up.
  const json res = standbyResource();
  EXPECT_FALSE(res.contains("/spec/standby"_json_pointer)) << res.dump();
  EXPECT_EQ(res.value("/status/phase"_json_pointer, std::string()), "Ready") << res.dump();
  // Both databases are out of recovery and take writes, with every shipped
  // row and none of what came after the last ship.
  ASSERT_TRUE(PollUntil(Context::Background(), 500ms, 120s, [&] {
                return standbyPg("SELECT pg_is_in_recovery()") == "f";
              }).value_or(false));
  EXPECT_EQ(standbyPg("SELECT string_agg(name, ',' ORDER BY id) FROM items"), "early,middle,late,last");
  EXPECT_EQ(standbyPg("INSERT INTO items (name) VALUES ('after-failover') RETURNING name"), "after-failover");
  EXPECT_EQ(standbyMaria("SELECT GROUP_CONCAT(item ORDER BY id) FROM orders"), "early,middle,late,last");
  EXPECT_EQ(standbyMaria("INSERT INTO orders (item) VALUES ('after-failover'); SELECT COUNT(*) FROM orders"), "5");

  // ---- The agent killed and started again with the desired state that
  // still lists the standby revision: applied again, it keeps the
  // installation the primary the promote made it ----
  {
    const std::string statusPath = "/agent/v1/installations/" + standbyInst() + "/status";
    const size_t reported = platform.RequestsTo("POST", statusPath).size();
    const std::streamoff beforeRestart = k8s::drtest::auditEnd(*cluster);
    agent->Signal(SIGKILL);
    Discard(agent->Wait(20s), "a stuck agent is killed with its object");
    launch(saDir, saVars);
    ASSERT_TRUE(platform.WaitForRequest("POST", statusPath, 300s, reported + 1)) << agent->Stderr();
    const json again = standbyResource();
    EXPECT_FALSE(again.contains("/spec/standby"_json_pointer)) << again.dump();
    EXPECT_EQ(again.value("/status/phase"_json_pointer, std::string()), "Ready") << again.dump();
    EXPECT_EQ(keptSince(beforeRestart), std::vector<std::vector<std::string>>{});
    EXPECT_FALSE(fs::Exists(fs::Join(state, "dr/hold/" + standbyInst() + ".json")));
    EXPECT_EQ(standbyPg("INSERT INTO items (name) VALUES ('after-restart') RETURNING name"), "after-restart");
    EXPECT_EQ(standbyMaria("INSERT INTO orders (item) VALUES ('after-restart'); SELECT COUNT(*) FROM orders"), "6");
  }

  for (const char* secret : {kPgPassword, kMariaPassword, kRepoPassword}) {
    EXPECT_THAT(agent->Stderr(), Not(HasSubstr(secret)));
  }
}

}  // namespace
}  // namespace tavrin::ops::cluster
