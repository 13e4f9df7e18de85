// DR operations of a Kubernetes installation end to end: the built agent with
// the Kubernetes runtime, as it runs in a pod of the real test cluster,
// applies an installation through the stand-in operator, then carries out
// the platform's SNAPSHOT, VERIFY, DRILL, HYDRATE, SYNC_FILES and PRUNE in DR
// step pods against a PostgreSQL server running as a pod of the
// installation's namespace and a restic REST server the pods reach on the
// pod gateway.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <iostream>
#include <set>
#include <string>
#include <vector>

#include "internal/agentloop/ops/cluster/e2e_kit_test.h"
#include "internal/backup/restic.h"
#include "internal/base/encoding.h"
#include "internal/base/files.h"
#include "internal/base/process.h"
#include "internal/base/strings.h"
#include "internal/base/time.h"
#include "testing/k8skit/dr_cluster.h"

namespace tavrin::ops::cluster {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using e2ekit::kPairing;
using e2ekit::kRepoPassword;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kPgPassword = "pg-pw-4711";

// The store "main" of the backup spec; the bundle streams another store, so
// "main" is protected by dumps.
constexpr const char* kBackupJSON = R"({"version":1,"stores":[
      {"name":"main","engine":"postgres","service":"pg","dataClass":"db","databases":["shop"]},
      {"name":"events","engine":"postgres","service":"events","dataClass":"db","databases":["events"]}],
      "continuous":[{"store":"events","mode":"wal"}]})";

class ClusterDrE2E : public e2ekit::AgentOnCluster {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(setUpCluster("cdr", "tavrin-cdr-e2e-"));
    auto ip = k8s::drtest::startPostgres(*cluster, ns->Name(), kPgPassword);
    ASSERT_TRUE(ip) << ip.error().Text();
    pgIP = *ip;
    ASSERT_EQ(sql("CREATE TABLE items (id serial PRIMARY KEY, name text NOT NULL);"
                  "INSERT INTO items (name) VALUES ('pen'), ('ink');"),
              "");
  }

  // A statement on the database "shop" from this machine; its output.
  std::string sql(const std::string& statement, const std::string& db = "shop") const {
    return e2ekit::psqlOn(pgIP, kPgPassword, statement, db);
  }
  std::string items() const { return sql("SELECT string_agg(name, ',' ORDER BY name) FROM items"); }
  // The databases of the server whose names begin with `prefix`.
  std::string databasesLike(const std::string& prefix) const {
    return sql("SELECT string_agg(datname, ',' ORDER BY datname) FROM pg_database WHERE datname LIKE '" + prefix +
               "%'");
  }

  // A statement on MariaDB's database "shop" from this machine; its output.
  std::string mariaSQL(const std::string& statement) const {
    return e2ekit::mariadbOn(mariaIP, kPgPassword, statement);
  }

  // An older snapshot of /snap under host "agent" with these tags.
  std::string snapshotAt(Duration age, const std::vector<std::string>& tags) const {
    const std::string src = fs::Join(dir, "old/snap");
    EXPECT_TRUE(fs::MkdirAll(src, 0755));
    EXPECT_TRUE(fs::WriteFile(fs::Join(src, "db.sql"), "-- old dump", 0644));
    std::string when = FormatRFC3339(SystemNow() - age);
    when[10] = ' ';
    when.pop_back();
    std::vector<std::string> argv = {"restic", "-r", repoDir(), "backup", "--host", "agent", "--time", when, "."};
    for (const auto& t : tags) argv.insert(argv.end(), {"--tag", t});
    auto out = proc::Run(Context::Background(),
                         {.argv = argv,
                          .env = proc::EnvironWith({std::string("RESTIC_PASSWORD=") + kRepoPassword, "TZ=UTC",
                                                    "XDG_CACHE_HOME=" + fs::Join(dir, "cache")}),
                          .dir = src});
    EXPECT_TRUE(out) << (out ? "" : out.error().Text());
    return out ? backup::ParseSnapshotID(out->out).value_or("") : "";
  }

  void start() { e2ekit::AgentOnCluster::start(kBackupJSON); }

  // The DR parameters of the pairing: the store's password comes sealed.
  json params(const std::string& snapshotId = "") const {
    json store = {{"name", "main"},     {"engine", "postgres"}, {"image", image},
                  {"net", "cluster"},   {"host", pgIP},         {"port", 5432},
                  {"user", "postgres"}, {"password", "decoy"},  {"databases", json::array({"shop"})}};
    auto sealed = platform.SealForAgent({{"main.password", kPgPassword}});
    EXPECT_TRUE(sealed) << "the agent has not enrolled";
    json stores = json::array({store});
    if (!mariaIP.empty()) {
      stores.push_back({{"name", "shopdb"},
                        {"engine", "mysql"},
                        {"image", image},
                        {"net", "cluster"},
                        {"host", mariaIP},
                        {"port", 3306},
                        {"user", "root"},
                        {"password", kPgPassword},
                        {"databases", json::array({"shop"})}});
    }
    json p = {{"pairingId", kPairing},
              {"epoch", 7},
              {"repo", {{"url", repoURL}, {"password", kRepoPassword}}},
              {"stores", stores},
              {"sealedCreds", sealed.value_or("")}};
    if (!snapshotId.empty()) p["snapshotId"] = snapshotId;
    return p;
  }

  std::string pgIP, mariaIP;
};

TEST_F(ClusterDrE2E, DumpOperationsOfAPairing) {
  start();
  ASSERT_NO_FATAL_FAILURE(waitApplied());

  // ---- SNAPSHOT: the dump in the repository, reported once ----
  const std::streamoff auditFrom = k8s::drtest::auditEnd(*cluster);
  list({opOf("op-snap", "SNAPSHOT", params())});
  const std::string snap = after(messageOf("op-snap"), "snapshotId=");
  ASSERT_FALSE(snap.empty());
  json byID;
  for (const json& s : snapshots()) byID[s["short_id"].get<std::string>()] = s;
  ASSERT_TRUE(byID.contains(snap)) << byID.dump();
  EXPECT_EQ(byID[snap]["tags"], json::array({"pairing-pair-k8s", "epoch-7"}));
  EXPECT_EQ(byID[snap]["hostname"], "agent");
  EXPECT_EQ(byID[snap]["paths"], json::array({"/snap"}));
  EXPECT_EQ(drLeftSettled(), std::vector<std::string>{});
  // The pod as the cluster got it: no service-account token, no secret in
  // its body, every value named from the pod's own Secret.
  const std::vector<json> applied = podsApplied(auditFrom);
  ASSERT_EQ(applied.size(), 1u);
  EXPECT_EQ(applied[0]["spec"]["automountServiceAccountToken"], false) << applied[0].dump();
  for (const char* secret : {kPgPassword, kRepoPassword}) EXPECT_THAT(applied[0].dump(), Not(HasSubstr(secret)));
  const std::string podName = applied[0]["metadata"]["name"];
  for (const json& c : applied[0]["spec"]["initContainers"]) {
    for (const json& e : c.value("env", json::array())) {
      EXPECT_EQ(e["valueFrom"]["secretKeyRef"]["name"], podName) << e.dump();
    }
  }

  // ---- The data moves on; VERIFY and DRILL leave no staging database ----
  ASSERT_EQ(sql("INSERT INTO items (name) VALUES ('late'); DELETE FROM items WHERE name = 'pen';"), "");
  list({opOf("op-verify", "VERIFY", params(snap)), opOf("op-drill", "DRILL", params(snap))});
  EXPECT_EQ(messageOf("op-verify"), "verified " + snap);
  const std::string drill = after(messageOf("op-drill"), "drill ok; restoreSeconds=");
  EXPECT_FALSE(drill.empty());
  EXPECT_EQ(databasesLike("s_v7_"), "");
  EXPECT_EQ(databasesLike("s_drill7_"), "");
  EXPECT_EQ(items(), "ink,late");

  // ---- HYDRATE brings the snapshot back ----
  list({opOf("op-hydrate", "HYDRATE", params(snap))});
  EXPECT_EQ(messageOf("op-hydrate"), "hydrated " + snap);
  EXPECT_EQ(items(), "ink,pen");
  EXPECT_EQ(drLeftSettled(), std::vector<std::string>{});

  // ---- PRUNE: one pod per restic call, exactly the old ones forgotten ----
  const std::vector<std::string> tags = {"pairing-pair-k8s", "epoch-7"};
  const std::string tenDays = snapshotAt(240h, tags);
  const std::string fiveDays = snapshotAt(120h, tags);
  const std::string halfAnHour = snapshotAt(30min, tags);
  const std::string otherPairing = snapshotAt(240h, {"pairing-other", "epoch-1"});
  json prune = params();
  prune["retention"] = {{"keepAllHours", 1}, {"keepDailyDays", 2}};
  const std::streamoff pruneFrom = k8s::drtest::auditEnd(*cluster);
  list({opOf("op-prune", "PRUNE", prune)});
  const std::string pruned = messageOf("op-prune");
  const std::vector<std::string> removed = Split(after(pruned.substr(0, pruned.find(';')), "removed="), ",");
  EXPECT_EQ(std::set<std::string>(removed.begin(), removed.end()), (std::set<std::string>{tenDays, fiveDays}))
      << pruned;
  EXPECT_EQ(snapshotIDs(), (std::set<std::string>{snap, halfAnHour, otherPairing}));
  // A dry run, then the forget: two calls, two pods of one step each.
  const std::vector<json> prunePods = podsApplied(pruneFrom);
  ASSERT_EQ(prunePods.size(), 2u);
  for (const json& p : prunePods) {
    EXPECT_EQ(p["spec"]["initContainers"].size(), 0u);
    ASSERT_EQ(p["spec"]["containers"].size(), 1u);
    EXPECT_EQ(p["spec"]["containers"][0]["name"], "restic");
  }
  EXPECT_EQ(drLeftSettled(), std::vector<std::string>{});

  // The results and the artifact reached the platform once each, over the
  // polls that followed.
  ASSERT_TRUE(platform.WaitForRequest("GET", "/agent/v1/desired-state", 20s,
                                      platform.RequestsTo("GET", "/agent/v1/desired-state").size() + 3));
  for (const auto& o : pending) {
    EXPECT_EQ(platform.RequestsTo("POST", "/agent/v1/maintenance/" + o["opId"].get<std::string>() + "/result").size(),
              1u)
        << o["opId"];
  }
  std::vector<json> artifacts;
  for (const auto& b : platform.DrArtifacts()) artifacts.push_back(json::parse(b));
  ASSERT_EQ(artifacts.size(), 1u);
  EXPECT_EQ(artifacts[0], (json{{"pairingId", kPairing},
                                {"sourceInstallationId", inst()},
                                {"epoch", 7},
                                {"kind", "DUMP"},
                                {"dataClass", "db"},
                                {"objectKey", snap}}));
  EXPECT_THAT(agent->Stderr(), Not(HasSubstr(kPgPassword)));
  EXPECT_THAT(agent->Stderr(), Not(HasSubstr(kRepoPassword)));
}

TEST_F(ClusterDrE2E, FileVolumesAndFaults) {
  k8s::drtest::HostVolume media(*cluster, ns->Name(), "media-files", "1Gi");
  ASSERT_TRUE(media.ok()) << media.error();
  ASSERT_TRUE(fs::WriteFile(fs::Join(media.Dir(), "logo.png"), "png-1", 0644));
  start();
  ASSERT_NO_FATAL_FAILURE(waitApplied());

  // ---- SYNC_FILES, then a hydrate that restores the volume ----
  json files = params();
  files["files"] = json::array({"Media_Files"});
  list({opOf("op-snap", "SNAPSHOT", params()), opOf("op-files", "SYNC_FILES", files)});
  const std::string snap = after(messageOf("op-snap"), "snapshotId=");
  const std::string filesSnap = after(messageOf("op-files"), "filesSnapshotId=");
  ASSERT_FALSE(filesSnap.empty());
  json byID;
  for (const json& s : snapshots()) byID[s["short_id"].get<std::string>()] = s;
  ASSERT_TRUE(byID.contains(filesSnap));
  EXPECT_EQ(byID[filesSnap]["paths"], json::array({"/files"}));
  ASSERT_TRUE(fs::WriteFile(fs::Join(media.Dir(), "logo.png"), "png-2", 0644));
  json hydrate = params(snap);
  hydrate["files"] = json::array({"Media_Files"});
  hydrate["filesSnapshotId"] = filesSnap;
  list({opOf("op-hydrate", "HYDRATE", hydrate)});
  EXPECT_EQ(messageOf("op-hydrate"), "hydrated " + snap);
  EXPECT_EQ(fs::ReadFile(fs::Join(media.Dir(), "logo.png")).value_or(""), "png-1");

  // ---- A wrong repository password: restic's reason ----
  json wrong = params();
  wrong["repo"]["password"] = "not-the-password";
  list({opOf("op-wrong", "SNAPSHOT", wrong)});
  const std::string refused = messageOf("op-wrong", "FAILED");
  EXPECT_TRUE(refused.starts_with("snapshot: step repo failed: ")) << refused;
  EXPECT_THAT(refused, HasSubstr("wrong password")) << refused;
  EXPECT_THAT(refused, Not(HasSubstr("not-the-password")));
  EXPECT_EQ(drLeftSettled(), std::vector<std::string>{});

  // ---- The agent killed while the pod of a VERIFY stages its copy: at its
  // next start the operation is not run again, and before its answer the pod
  // and its Secret go and the staging database is dropped ----
  list({opOf("op-kill", "VERIFY", params(snap))});
  std::string orphan;
  ASSERT_TRUE(PollUntil(Context::Background(), 100ms, 180s,
                        [&] {
                          for (const std::string& o : drLeft()) {
                            if (o.starts_with("pods/tavrin-dr-op-kill-")) orphan = o.substr(5);
                          }
                          return !orphan.empty() && !databasesLike("s_v7_op_kill_").empty();
                        })
                  .value_or(false))
      << agent->Stderr();
  // The running pod and its Secret as the cluster holds them: no token of
  // the service account is mounted, no secret is in the pod, the Secret of
  // the pod's name holds them.
  auto livePod = cluster->Call("GET", "/api/v1/namespaces/" + ns->Name() + "/pods/" + orphan);
  ASSERT_TRUE(livePod) << livePod.error().Text();
  EXPECT_EQ((*livePod)["spec"]["automountServiceAccountToken"], false);
  for (const json& v : (*livePod)["spec"]["volumes"]) {
    EXPECT_FALSE(v.contains("projected")) << v.dump();
  }
  for (const char* secret : {kPgPassword, kRepoPassword}) EXPECT_THAT(livePod->dump(), Not(HasSubstr(secret)));
  auto liveSecret = cluster->Call("GET", "/api/v1/namespaces/" + ns->Name() + "/secrets/" + orphan);
  ASSERT_TRUE(liveSecret) << liveSecret.error().Text();
  std::set<std::string> values;
  for (const auto& [key, value] : (*liveSecret)["data"].items()) {
    values.insert(Base64Decode(value.get<std::string>()).value_or(""));
  }
  EXPECT_TRUE(values.contains(kPgPassword));
  EXPECT_TRUE(values.contains(kRepoPassword));
  agent->Signal(SIGKILL);
  Discard(agent->Wait(20s), "a stuck agent is killed with its object");
  const std::streamoff restarted = k8s::drtest::auditEnd(*cluster);
  launch(saDir, saVars);
  EXPECT_EQ(messageOf("op-kill", "FAILED"),
            "verify: the agent stopped while this operation ran; it is not run again; removed: DR pod and Secret " +
                orphan + ", staging databases v7_op-kill of store \"main\"");
  EXPECT_EQ(databasesLike("s_v7_op_kill_"), "");
  EXPECT_EQ(drLeftSettled(), std::vector<std::string>{});
  // The one pod of the operation after the restart dropped the staging
  // database; nothing of the verify ran again.
  for (const json& p : podsApplied(restarted)) {
    if (!p["metadata"]["name"].get<std::string>().starts_with("tavrin-dr-op-kill-")) continue;
    EXPECT_EQ(p["spec"]["initContainers"].size(), 0u) << p.dump();
    EXPECT_EQ(p["spec"]["containers"][0]["name"], "teardown-main-0") << p.dump();
  }
  // The next operation runs.
  list({opOf("op-after", "SNAPSHOT", params())});
  after(messageOf("op-after"), "snapshotId=");
  EXPECT_EQ(drLeftSettled(), std::vector<std::string>{});

  // ---- The database pod stopped: the dump step fails, nothing is left ----
  ASSERT_TRUE(cluster->Call("DELETE", "/api/v1/namespaces/" + ns->Name() + "/pods/pg"));
  ASSERT_TRUE(k8s::drtest::waitObjectGone(*cluster, "/api/v1/namespaces/" + ns->Name() + "/pods/pg"));
  list({opOf("op-down", "SNAPSHOT", params())});
  const std::string down = messageOf("op-down", "FAILED");
  EXPECT_TRUE(down.starts_with("snapshot: step dump-main-0 failed: ")) << down;
  EXPECT_EQ(drLeftSettled(), std::vector<std::string>{});
}

// What a DR pod costs: a dump snapshot of a 50 MiB database through the
// agent against the same dump and restic backup run by hand in one pod. A
// measurement printed for the record, not a timed assertion.
TEST_F(ClusterDrE2E, TimeOfADumpSnapshot) {
  ASSERT_EQ(sql("CREATE TABLE bulk AS SELECT g AS id, md5(g::text) || md5((g * 7)::text) AS a, "
                "md5((g * 3)::text) AS b FROM generate_series(1, 420000) AS g;"),
            "");
  const std::string size = sql("SELECT pg_database_size('shop')");
  start();
  ASSERT_NO_FATAL_FAILURE(waitApplied());
  // A first snapshot makes the repository and warms the node's images.
  list({opOf("op-warm", "SNAPSHOT", params())});
  after(messageOf("op-warm"), "snapshotId=");

  const auto agentStart = std::chrono::steady_clock::now();
  list({opOf("op-timed", "SNAPSHOT", params())});
  after(messageOf("op-timed"), "snapshotId=");
  const double throughAgent = std::chrono::duration<double>(std::chrono::steady_clock::now() - agentStart).count();

  const std::string script = fmt::format(
      "mkdir -p /work/snap/main && pg_dumpall -h {0} -U postgres --globals-only -f /work/snap/main/globals.sql && "
      "pg_dump -h {0} -U postgres -Fd -Z0 -j 4 -d shop -f /work/snap/main/shop && "
      "cd /work && /usr/bin/restic -r {1} backup --host agent --tag by-hand snap",
      pgIP, repoURL);
  json pod = {{"apiVersion", "v1"},
              {"kind", "Pod"},
              {"metadata", {{"name", "by-hand"}}},
              {"spec",
               {{"restartPolicy", "Never"},
                {"volumes", json::array({{{"name", "work"}, {"emptyDir", json::object()}}})},
                {"containers",
                 json::array({{{"name", "main"},
                               {"image", image},
                               {"imagePullPolicy", "Never"},
                               {"command", {"sh", "-c", script}},
                               {"volumeMounts", json::array({{{"name", "work"}, {"mountPath", "/work"}}})},
                               {"env", json::array({{{"name", "PGPASSWORD"}, {"value", kPgPassword}},
                                                    {{"name", "RESTIC_PASSWORD"}, {"value", kRepoPassword}}})}}})}}}};
  const auto handStart = std::chrono::steady_clock::now();
  ASSERT_TRUE(cluster->Call("POST", "/api/v1/namespaces/" + ns->Name() + "/pods", pod));
  auto done = cluster->WaitPodDone(ns->Name(), "by-hand", 300s);
  ASSERT_TRUE(done) << done.error().Text();
  const double byHand = std::chrono::duration<double>(std::chrono::steady_clock::now() - handStart).count();
  EXPECT_EQ(done->value("/status/phase"_json_pointer, std::string()), "Succeeded")
      << cluster->PodLog(ns->Name(), "by-hand", "main").value_or("");
  std::cout << fmt::format("database {} bytes: through a DR pod {:.1f} s, by hand in one pod {:.1f} s, ratio {:.2f}\n",
                           size, throughAgent, byHand, throughAgent / byHand);
  RecordProperty("throughAgentSeconds", fmt::format("{:.1f}", throughAgent));
  RecordProperty("byHandSeconds", fmt::format("{:.1f}", byHand));
}

// A PostgreSQL and a MariaDB store of one installation: one dump snapshot
// holds both, a verify checks both, a hydrate brings both back.
TEST_F(ClusterDrE2E, PostgreSQLAndMariaDBTogether) {
  auto ip = e2ekit::startMariaDB(*cluster, ns->Name(), image, kPgPassword);
  ASSERT_TRUE(ip) << ip.error().Text();
  mariaIP = *ip;
  ASSERT_EQ(mariaSQL("CREATE TABLE orders (id INT PRIMARY KEY, item VARCHAR(20)); "
                     "INSERT INTO orders VALUES (1, 'pen'), (2, 'ink');"),
            "");
  start();
  ASSERT_NO_FATAL_FAILURE(waitApplied());

  list({opOf("op-snap", "SNAPSHOT", params())});
  const std::string snap = after(messageOf("op-snap"), "snapshotId=");
  ASSERT_FALSE(snap.empty());
  ASSERT_EQ(mariaSQL("DELETE FROM orders WHERE id = 1; INSERT INTO orders VALUES (3, 'late');"), "");
  ASSERT_EQ(sql("DELETE FROM items WHERE name = 'ink';"), "");
  list({opOf("op-verify", "VERIFY", params(snap))});
  EXPECT_EQ(messageOf("op-verify"), "verified " + snap);
  EXPECT_EQ(mariaSQL("SELECT group_concat(schema_name) FROM information_schema.schemata WHERE schema_name LIKE "
                     "'s\\_v7\\_%'"),
            "NULL");
  list({opOf("op-hydrate", "HYDRATE", params(snap))});
  EXPECT_EQ(messageOf("op-hydrate"), "hydrated " + snap);
  EXPECT_EQ(mariaSQL("SELECT group_concat(item ORDER BY id) FROM orders"), "pen,ink");
  EXPECT_EQ(items(), "ink,pen");
  EXPECT_EQ(drLeftSettled(), std::vector<std::string>{});
}

}  // namespace
}  // namespace tavrin::ops::cluster
