// The continuous tier of a Kubernetes installation end to end: the built
// agent with the Kubernetes runtime on the real test cluster streams a
// PostgreSQL primary's WAL (the real pg_receivewal on a real replication
// slot) and a MariaDB primary's binlogs (the real binlog client) in shipper
// pods onto claims of their own, ships what they received into a restic
// repository with SHIP_LOG, takes a physical base, probes which primaries
// a replica could stream from, and removes the shippers with DROP. Then the
// faults: primaries that restart under their shippers, a repository that
// refuses the password, and a primary that purged a binlog its shipper
// still needed. The repository's address carries a user and password,
// which reach the pods through their Secrets alone.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "internal/agentloop/ops/cluster/e2e_kit_test.h"
#include "internal/agentloop/ops/cluster/streams_kit_test.h"
#include "internal/base/files.h"
#include "internal/base/jsonrec.h"
#include "internal/base/process.h"
#include "internal/base/strings.h"
#include "internal/base/time.h"
#include "internal/engine/k8s/drport.h"
#include "testing/k8skit/dr_cluster.h"
#include "testing/testutil/paths.h"

namespace tavrin::ops::cluster {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using e2ekit::isBinlog;
using e2ekit::isWalSegment;
using e2ekit::kNotShipper;
using e2ekit::kPairing;
using e2ekit::kRepoPassword;
using e2ekit::nextBinlog;
using e2ekit::ShipperVolume;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

constexpr const char* kPgPassword = "pg-pw-6620";
constexpr const char* kMariaPassword = "maria-pw-3141";
// The password in the repository's address.
constexpr const char* kRepoURLPassword = "url-pw-5077";
// The images of this test's pods, apart from those of other tests.
constexpr const char* kToolsImage = "tavrin-test/cont-tools:1";
constexpr const char* kMariaImage = "tavrin-test/cont-mariadb:10.11";
// "events" streams its WAL and "orders" its binlogs; "legacy" is protected
// by dumps, and its pg_hba.conf, managed outside its data directory, has no
// rule for replication.
constexpr const char* kBackupJSON = R"({"version":1,"stores":[
      {"name":"events","engine":"postgres","service":"pg-events","dataClass":"db","databases":["shop"]},
      {"name":"orders","engine":"mysql","service":"maria","dataClass":"db","databases":["shop"]},
      {"name":"legacy","engine":"postgres","service":"pg-legacy","dataClass":"db","databases":["shop"]}],
      "continuous":[{"store":"events","mode":"wal"},{"store":"orders","mode":"binlog"}]})";
constexpr const char* kLegacyHba = "local all all trust\nhost all all all scram-sha-256\n";

class ContinuousE2E : public e2ekit::AgentOnCluster {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(setUpCluster("cont", "tavrin-cont-e2e-"));
    // An address with a user and password, as one behind a REST server's
    // authentication is; the kit's server asks for none and takes any.
    constexpr std::string_view kScheme = "rest:http://";
    ASSERT_TRUE(repoURL.starts_with(kScheme)) << repoURL;
    repoURL.insert(kScheme.size(), std::string("tavrin-dr:") + kRepoURLPassword + "@");
    ASSERT_FALSE(proc::LookPath("mariadb").empty()) << "the mariadb client is not installed";
    auto events =
        e2ekit::startPostgres(*cluster, ns->Name(), image, kPgPassword, {.name = "pg-events", .restarts = true});
    ASSERT_TRUE(events) << events.error().Text();
    eventsIP = *events;
    auto legacy =
        e2ekit::startPostgres(*cluster, ns->Name(), image, kPgPassword, {.name = "pg-legacy", .hba = kLegacyHba});
    ASSERT_TRUE(legacy) << legacy.error().Text();
    legacyIP = *legacy;
    auto mariaAt = e2ekit::startMariaDB(*cluster, ns->Name(), image, kMariaPassword,
                                        {.name = "maria",
                                         .options = {"--log-bin=mariadb-bin", "--binlog-format=ROW", "--server-id=1"},
                                         .restarts = true});
    ASSERT_TRUE(mariaAt) << mariaAt.error().Text();
    mariaIP = *mariaAt;
    for (const auto& [name, port] :
         std::map<std::string, int>{{"pg-events", 5432}, {"pg-legacy", 5432}, {"maria", 3306}}) {
      ASSERT_TRUE(e2ekit::makeService(*cluster, ns->Name(), name, port)) << name;
    }
    const Status tools = e2ekit::importToolsImage(
        *cluster, dir, e2ekit::clientShim({{"pg-events", eventsIP}, {"pg-legacy", legacyIP}}, {{"maria", mariaIP}}),
        {kToolsImage, kMariaImage});
    ASSERT_TRUE(tools) << tools.error().Text();
    ASSERT_EQ(
        pg("CREATE TABLE items (id serial PRIMARY KEY, name text NOT NULL); INSERT INTO items (name) VALUES ('pen');"),
        "");
    ASSERT_EQ(
        e2ekit::psqlOn(legacyIP, kPgPassword, "CREATE TABLE notes (body text); INSERT INTO notes VALUES ('old');"), "");
    ASSERT_EQ(maria("CREATE TABLE orders (id INT AUTO_INCREMENT PRIMARY KEY, item VARCHAR(64)); "
                    "INSERT INTO orders (item) VALUES ('ink');"),
              "");

    rbac.push_back(k8s::drtest::rule({""}, {"persistentvolumeclaims"}, {"get", "create", "patch", "delete"}));
    agentEnv = {std::string("AGENT_IMAGE=") + kToolsImage};
    ASSERT_NO_FATAL_FAILURE(newShipperVolumes());
  }
  void TearDown() override {
    e2ekit::AgentOnCluster::TearDown();
    volumes.clear();
  }

  // A statement on the events primary's database "shop"; its output.
  std::string pg(const std::string& statement) const { return e2ekit::psqlOn(eventsIP, kPgPassword, statement); }
  std::string maria(const std::string& statement) const {
    return e2ekit::mariadbOn(mariaIP, kMariaPassword, statement);
  }

  // Fresh volumes for the shippers' claims (a removed claim leaves its
  // volume released, never bound again).
  void newShipperVolumes() {
    std::vector<std::string> old;
    for (const auto& [store, v] : volumes) old.push_back(v->Path());
    volumes.clear();
    // The new volumes take the names of the old ones.
    for (const std::string& path : old) ASSERT_TRUE(k8s::drtest::waitObjectGone(*cluster, path));
    for (const char* store : {"events", "orders"}) {
      auto v = std::make_unique<ShipperVolume>(*cluster, ns->Name(), store);
      ASSERT_TRUE(v->ok()) << v->error();
      volumes[store] = std::move(v);
    }
  }
  const std::string& claimDir(const std::string& store) const { return volumes.at(store)->Dir(); }
  std::vector<std::string> claimFiles(const std::string& store) const {
    auto names = fs::ReadDir(claimDir(store));
    std::vector<std::string> out = names ? *names : std::vector<std::string>{};
    std::sort(out.begin(), out.end());
    return out;
  }
  // The files of the claim that `kind` takes, in order.
  std::vector<std::string> held(const std::string& store, bool (*kind)(const std::string&)) const {
    std::vector<std::string> out;
    for (const std::string& f : claimFiles(store)) {
      if (kind(f)) out.push_back(f);
    }
    return out;
  }
  // Waits until the shipper's claim holds the file.
  bool received(const std::string& store, const std::string& name) const {
    return PollUntil(Context::Background(), 250ms, 180s, [&] { return fs::Exists(fs::Join(claimDir(store), name)); })
        .value_or(false);
  }

  // The DR parameters of the pairing, the stores' passwords sealed.
  json params(const std::string& repoPassword = kRepoPassword) const {
    auto target = [&](const std::string& name, const std::string& engine, const std::string& img,
                      const std::string& host, int port, const std::string& user) {
      return json{{"name", name},     {"engine", engine},    {"image", img},
                  {"net", "cluster"}, {"host", host},        {"port", port},
                  {"user", user},     {"password", "decoy"}, {"databases", json::array({"shop"})}};
    };
    auto sealed = platform.SealForAgent(
        {{"events.password", kPgPassword}, {"legacy.password", kPgPassword}, {"orders.password", kMariaPassword}});
    EXPECT_TRUE(sealed) << "the agent has not enrolled";
    return {{"pairingId", kPairing},
            {"epoch", 7},
            {"repo", {{"url", repoURL}, {"password", repoPassword}}},
            {"stores", json::array({target("events", "postgres", kToolsImage, "pg-events", 5432, "postgres"),
                                    target("orders", "mysql", kMariaImage, "maria", 3306, "root"),
                                    target("legacy", "postgres", kToolsImage, "pg-legacy", 5432, "postgres")})},
            {"walKeepSizeGb", 1},
            {"sealedCreds", sealed.value_or("")}};
  }
  json withKey(json p, const std::string& key, const std::string& value) const {
    p[key] = value;
    return p;
  }
  // Runs one operation of the pairing to its result; the result's message.
  std::string run(const std::string& id, const std::string& type, const json& dr,
                  const std::string& want = "COMPLETED") {
    list({opOf(id, type, dr)});
    const std::string msg = messageOf(id, want);
    EXPECT_EQ(drLeftSettled(kNotShipper), std::vector<std::string>{}) << id;
    return msg;
  }
  std::string shipLog(const std::string& id, const std::string& want = "COMPLETED") {
    return run(id, "SHIP_LOG", params(), want);
  }

  // The WAL segments and binlog files in the repository, as restic finds
  // them ("/wal/<segment>", "/binlog/<file>"), each with the snapshots that
  // hold it, oldest first.
  using repoListing = std::map<std::string, std::vector<std::string>>;
  repoListing repoFiles() const {
    repoListing out;
    const std::string found = resticRun({"find", "--json", "0000*", "mariadb-bin.*"});
    const auto at = found.find('[');
    const json doc = json::parse(at == std::string::npos ? "[]" : found.substr(at), nullptr, false);
    if (!doc.is_array()) return out;
    for (const json& snap : doc) {
      for (const json& m : snap.value("matches", json::array())) {
        out[m.value("path", "")].push_back(snap.value("snapshot", ""));
      }
    }
    return out;
  }
  static std::set<std::string> named(const repoListing& files, const std::string& dirPath,
                                     bool (*kind)(const std::string&)) {
    std::set<std::string> out;
    for (const auto& [path, snaps] : files) {
      if (!path.starts_with(dirPath + "/")) continue;
      if (const std::string name = path.substr(dirPath.size() + 1); kind(name)) out.insert(name);
    }
    return out;
  }
  std::set<std::string> walInRepo() const { return named(repoFiles(), "/wal", isWalSegment); }
  std::set<std::string> binlogsInRepo() const { return named(repoFiles(), "/binlog", isBinlog); }
  // Whether the file as some snapshot of the repository holds it contains
  // `text`. A binlog is shipped while it grows: an earlier snapshot may hold
  // its beginning only, so the newest are read first.
  bool repoFileHolds(const repoListing& files, const std::string& path, const std::string& text) const {
    const auto it = files.find(path);
    if (it == files.end()) return false;
    const bool wal = path.starts_with("/wal/");
    return std::any_of(it->second.rbegin(), it->second.rend(), [&](const std::string& snap) {
      const std::string bytes = resticRun({"dump", snap, path});
      return (wal ? walRecords(bytes) : bytes).find(text) != std::string::npos;
    });
  }
  // A WAL segment's record stream: a record that crosses a page goes on
  // after the next page's header, which can split a row's text in two.
  static std::string walRecords(const std::string& segment) {
    constexpr size_t kPage = 8192, kLongHeader = 40, kShortHeader = 24;
    std::string out;
    for (size_t at = 0; at < segment.size(); at += kPage) {
      const size_t skip = at == 0 ? kLongHeader : kShortHeader;
      if (segment.size() - at > skip) out.append(segment, at + skip, std::min(kPage, segment.size() - at) - skip);
    }
    return out;
  }

  // A row written on each primary and the log files it went into closed:
  // the WAL segment and the binlog file that hold the row, once both
  // shippers received them whole.
  struct written {
    std::string segment, binlog;
  };
  written writeRows(const std::string& mark) {
    written w;
    // The segment that holds the end of the row's record: the insert
    // position right after it, in the same transaction. The write position
    // would not do: the row is not flushed before its commit, and after the
    // previous row's switch that position is the start of a new segment,
    // which pg_walfile_name names as the segment before it.
    w.segment =
        pg("INSERT INTO items (name) VALUES ('" + mark + "'); SELECT pg_walfile_name(pg_current_wal_insert_lsn())");
    EXPECT_TRUE(isWalSegment(w.segment)) << w.segment;
    EXPECT_EQ(pg("SELECT 1 FROM pg_switch_wal()"), "1");
    const std::string status = maria("INSERT INTO orders (item) VALUES ('" + mark + "'); SHOW MASTER STATUS");
    const std::vector<std::string> fields = Fields(status);
    w.binlog = fields.empty() ? "" : fields[0];
    EXPECT_TRUE(isBinlog(w.binlog)) << status;
    EXPECT_EQ(maria("FLUSH BINARY LOGS"), "");
    // A segment on the claim is whole once its name has lost ".partial";
    // a binlog once the shipper has begun the next.
    EXPECT_TRUE(received("events", w.segment))
        << w.segment << " never reached the shipper's claim: " << Join(claimFiles("events"), " ");
    EXPECT_TRUE(received("orders", nextBinlog(w.binlog)))
        << w.binlog << " never reached the shipper's claim whole: " << Join(claimFiles("orders"), " ");
    return w;
  }
  // Both files of the rows in the repository, with the rows in them.
  void expectShipped(const written& w, const std::string& mark) {
    const repoListing files = repoFiles();
    EXPECT_TRUE(named(files, "/wal", isWalSegment).contains(w.segment)) << w.segment;
    EXPECT_TRUE(named(files, "/binlog", isBinlog).contains(w.binlog)) << w.binlog;
    EXPECT_TRUE(repoFileHolds(files, "/wal/" + w.segment, mark)) << w.segment;
    EXPECT_TRUE(repoFileHolds(files, "/binlog/" + w.binlog, mark)) << w.binlog;
  }

  // The events primary's pg_hba.conf: its text, and its MD5 and size as an
  // hba edit names them.
  std::string hbaText() const { return pg("SELECT pg_read_file(current_setting('hba_file'))"); }
  std::string hbaSum() const {
    return pg("SELECT md5(t) || ':' || octet_length(t) FROM pg_read_file(current_setting('hba_file')) AS t");
  }
  std::string hbaMD5() const { return pg("SELECT md5(pg_read_file(current_setting('hba_file')))"); }
  // The replication slots of the events primary.
  std::string slots() const {
    return pg("SELECT string_agg(slot_name, ',' ORDER BY slot_name) FROM pg_replication_slots");
  }

  std::string podUID(const std::string& name) const {
    auto got = cluster->Call("GET", "/api/v1/namespaces/" + ns->Name() + "/pods/" + name);
    return got ? got->value("/metadata/uid"_json_pointer, std::string()) : "";
  }
  int restarts(const std::string& pod) const {
    auto got = cluster->Call("GET", "/api/v1/namespaces/" + ns->Name() + "/pods/" + pod);
    return got ? got->value("/status/containerStatuses/0/restartCount"_json_pointer, 0) : -1;
  }
  // Waits until the pod's server has started again after `before` restarts.
  void awaitRestart(const std::string& pod, const std::string& container, int before, const std::string& ready) {
    ASSERT_TRUE(PollUntil(Context::Background(), 250ms, 120s, [&] { return restarts(pod) > before; }).value_or(false))
        << pod << " did not restart";
    auto up = e2ekit::awaitServer(*cluster, ns->Name(), pod, container, ready);
    ASSERT_TRUE(up) << up.error().Text();
  }

  // The shippers running: each pod, its claim and Secret, the primary's
  // slot in use and a binlog reader on the MariaDB primary.
  void expectShipping() {
    for (const char* store : {"events", "orders"}) {
      const std::string name = k8s::ShipperName(store);
      auto pod = cluster->Call("GET", "/api/v1/namespaces/" + ns->Name() + "/pods/" + name);
      ASSERT_TRUE(pod) << name;
      EXPECT_EQ(pod->value("/status/phase"_json_pointer, std::string()), "Running") << name;
      EXPECT_EQ(pod->value("/spec/volumes/0/persistentVolumeClaim/claimName"_json_pointer, std::string()), name);
      // Nothing but the claim to write on: the Secret's files are read-only.
      for (const json& v : pod->value("/spec/volumes"_json_pointer, json::array())) {
        EXPECT_TRUE(v.contains("persistentVolumeClaim") || v.contains("secret")) << v.dump();
      }
      EXPECT_TRUE(cluster->Call("GET", "/api/v1/namespaces/" + ns->Name() + "/persistentvolumeclaims/" + name));
      EXPECT_TRUE(cluster->Call("GET", "/api/v1/namespaces/" + ns->Name() + "/secrets/" + name));
    }
    EXPECT_TRUE(PollUntil(Context::Background(), 250ms, 30s, [&] {
                  return pg("SELECT string_agg(active::text, ',') FROM pg_replication_slots") == "true";
                }).value_or(false));
    // The binlog shipper reads the primary as a replica would.
    auto reader = cluster->Call("GET", "/api/v1/namespaces/" + ns->Name() + "/pods/" + k8s::ShipperName("orders"));
    ASSERT_TRUE(reader);
    const std::string readerIP = reader->value("/status/podIP"_json_pointer, std::string());
    EXPECT_TRUE(PollUntil(Context::Background(), 250ms, 30s,
                          [&] { return binlogReaders() == std::vector<std::string>{readerIP}; })
                    .value_or(false))
        << Join(binlogReaders(), " ") << " reading, not " << readerIP;
  }
  // The addresses of the pods that read the MariaDB primary's binlogs now,
  // in order. A reader whose pod went away stays in the server's list until
  // a write to its connection fails, which can take as long as the network's
  // retransmissions: such an address belongs to no pod any more.
  std::vector<std::string> binlogReaders() const {
    std::set<std::string> live;
    if (auto pods = cluster->Call("GET", "/api/v1/namespaces/" + ns->Name() + "/pods")) {
      for (const json& p : pods->value("items", json::array())) {
        live.insert(p.value("/status/podIP"_json_pointer, std::string()));
      }
    }
    std::vector<std::string> out;
    for (const std::string& host :
         Split(maria("SELECT host FROM information_schema.processlist WHERE command LIKE 'Binlog Dump%' "
                     "ORDER BY host"),
               "\n")) {
      const std::string ip = host.substr(0, host.rfind(':'));
      if (!ip.empty() && live.contains(ip)) out.push_back(ip);
    }
    return out;
  }
  // DROP took everything: the pods, claims and Secrets of both shippers,
  // the slot and the added pg_hba.conf line.
  void expectDropped(const std::string& hbaBefore) {
    for (const char* store : {"events", "orders"}) {
      const std::string name = k8s::ShipperName(store);
      for (const char* kind : {"pods", "persistentvolumeclaims", "secrets"}) {
        EXPECT_TRUE(k8s::drtest::waitObjectGone(*cluster, "/api/v1/namespaces/" + ns->Name() + "/" + kind + "/" + name))
            << kind << "/" << name;
      }
    }
    EXPECT_EQ(slots(), "");
    EXPECT_EQ(hbaText(), hbaBefore);
    // No pod reads the MariaDB primary's binlogs any more.
    EXPECT_EQ(binlogReaders(), std::vector<std::string>{});
  }
  // What the agent's account sent the cluster since `from`, as the audit log
  // has it: the address's password in no request but a Secret's (a pod's
  // body is readable by anyone who may read pods), and every DR step pod
  // naming its repository by a key of its own Secret, which holds the
  // address.
  void expectAddressInSecretsOnly(std::streamoff from) const {
    const std::string user = "system:serviceaccount:" + ns->Name() + ":tavrin-agent";
    std::map<std::string, json> secrets;
    std::vector<json> pods;
    std::ifstream in(cluster->AuditLog(), std::ios::binary);
    ASSERT_TRUE(in) << cluster->AuditLog();
    in.seekg(from);
    for (std::string line; std::getline(in, line);) {
      if (line.find(user) == std::string::npos) continue;
      auto rec = jsonrec::TryParse(line);
      if (!rec || rec->value("/user/username"_json_pointer, std::string()) != user) continue;
      const std::string resource = rec->value("/objectRef/resource"_json_pointer, std::string());
      const std::string name = rec->value("/objectRef/name"_json_pointer, std::string());
      if (resource != "secrets") {
        EXPECT_EQ(line.find(kRepoURLPassword), std::string::npos) << resource << "/" << name;
      }
      if (rec->value("verb", "") != "patch" || !name.starts_with("tavrin-dr-")) continue;
      if (resource == "secrets") secrets[name] = rec->value("requestObject", json());
      if (resource == "pods") pods.push_back(rec->value("requestObject", json()));
    }
    int named = 0;
    for (const json& pod : pods) {
      const std::string name = pod.value("/metadata/name"_json_pointer, std::string());
      for (const char* list : {"initContainers", "containers"}) {
        for (const json& c : pod.value(json::json_pointer("/spec/" + std::string(list)), json::array())) {
          for (const json& e : c.value("env", json::array())) {
            if (e.value("name", "") != "RESTIC_REPOSITORY") continue;
            ++named;
            EXPECT_FALSE(e.contains("value")) << name << ": " << e.dump();
            const json ref = e.value("/valueFrom/secretKeyRef"_json_pointer, json::object());
            EXPECT_EQ(ref.value("name", ""), name) << e.dump();
            EXPECT_EQ(secrets[name].value("/stringData"_json_pointer, json::object()).value(ref.value("key", ""), ""),
                      repoURL)
                << name << ": the Secret does not hold the address under " << ref.dump();
          }
        }
      }
    }
    EXPECT_GT(named, 0) << pods.size() << " DR pods applied, none with a restic step";
  }
  // The artifacts reported since the first `from`.
  std::vector<json> artifactsSince(std::size_t from) const {
    std::vector<json> out;
    const std::vector<std::string> all = platform.DrArtifacts();
    for (std::size_t i = from; i < all.size(); ++i) out.push_back(json::parse(all[i]));
    return out;
  }

  std::string eventsIP, legacyIP, mariaIP;
  std::map<std::string, std::unique_ptr<ShipperVolume>> volumes;
};

TEST_F(ContinuousE2E, ShippersBasesProbesAndTheirFaults) {
  start(kBackupJSON);
  ASSERT_NO_FATAL_FAILURE(waitApplied());
  const std::string hbaBefore = hbaText();
  const std::string sumBefore = hbaSum();
  const std::string md5Before = hbaMD5();
  ASSERT_THAT(hbaBefore, HasSubstr("host all all all scram-sha-256"));

  // ---- The first SHIP_LOG makes both shippers and ships what they hold;
  // the primary's pg_hba.conf gets its replication line ----
  std::size_t reported = platform.DrArtifacts().size();
  const std::streamoff firstFrom = k8s::drtest::auditEnd(*cluster);
  const std::string first = shipLog("op-ship-1");
  EXPECT_THAT(first, StartsWith("shipped log to events=")) << first;
  EXPECT_THAT(first, HasSubstr(", orders=mariadb-bin.")) << first;
  EXPECT_THAT(first, HasSubstr("; hbaEdit=events:add:" + sumBefore + ":" + hbaMD5())) << first;
  EXPECT_THAT(hbaText(), HasSubstr("host replication postgres all scram-sha-256"));
  ASSERT_NO_FATAL_FAILURE(expectShipping());
  ASSERT_NO_FATAL_FAILURE(expectAddressInSecretsOnly(firstFrom));
  {
    const std::vector<json> segs = artifactsSince(reported);
    ASSERT_EQ(segs.size(), 2u) << json(segs).dump();
    EXPECT_EQ(segs[0]["kind"], "WAL_SEGMENT");
    EXPECT_EQ(segs[0]["store"], "events");
    // The shipper's slot, the one slot of the primary.
    EXPECT_THAT(segs[0].value("slot", ""), StartsWith("tavrin_dr_"));
    EXPECT_EQ(segs[0].value("slot", ""), slots());
    EXPECT_EQ(segs[1]["kind"], "WAL_SEGMENT");
    EXPECT_EQ(segs[1]["store"], "orders");
    EXPECT_THAT(segs[1]["logPosition"].get<std::string>(), StartsWith("mariadb-bin."));
  }
  const std::string eventsShipper = podUID(k8s::ShipperName("events"));
  const std::string ordersShipper = podUID(k8s::ShipperName("orders"));

  // ---- Writes made afterwards reach the repository on the next SHIP_LOG
  // ----
  const std::set<std::string> walBefore = walInRepo();
  const std::set<std::string> binlogsBefore = binlogsInRepo();
  const written w1 = writeRows("mark-one");
  EXPECT_FALSE(walBefore.contains(w1.segment));
  reported = platform.DrArtifacts().size();
  const std::string second = shipLog("op-ship-2");
  EXPECT_THAT(second, StartsWith("shipped log to events=")) << second;
  EXPECT_THAT(second, Not(HasSubstr("hbaEdit"))) << second;
  expectShipped(w1, "mark-one");
  EXPECT_GT(walInRepo().size(), walBefore.size());
  EXPECT_GT(binlogsInRepo().size(), binlogsBefore.size());
  EXPECT_EQ(artifactsSince(reported).size(), 2u);
  // The same shipper pods, and the ship pruned each claim down to the last
  // whole file it saw.
  EXPECT_EQ(podUID(k8s::ShipperName("events")), eventsShipper);
  EXPECT_EQ(podUID(k8s::ShipperName("orders")), ordersShipper);
  EXPECT_EQ(held("events", isWalSegment), std::vector<std::string>{w1.segment});
  // pg_receivewal writes straight onto the claim, and the ship reads it
  // there: the claim holds the segments and the one being received, no
  // second copy of anything.
  for (const std::string& f : claimFiles("events")) {
    EXPECT_TRUE(isWalSegment(f) || (f.ends_with(".partial") && isWalSegment(f.substr(0, f.size() - 8)))) << f;
  }
  EXPECT_EQ(held("orders", isBinlog), std::vector<std::string>{nextBinlog(w1.binlog)});

  // ---- A physical base of every store, its streamed stores reported ----
  const std::set<std::string> snapsBefore = snapshotIDs();
  reported = platform.DrArtifacts().size();
  const std::string base =
      after(run("op-base-1", "SNAPSHOT", withKey(params(), "baseMode", "PHYSICAL")), "snapshotId=");
  ASSERT_FALSE(base.empty());
  {
    json snap;
    for (const json& s : snapshots()) {
      if (s["short_id"] == base) snap = s;
    }
    ASSERT_FALSE(snap.is_null()) << base;
    EXPECT_THAT(snap["tags"].get<std::vector<std::string>>(), ::testing::Contains("base"));
    EXPECT_EQ(snap["paths"], json::array({"/snap"}));
    const std::string listing = resticRun({"ls", base});
    for (const char* store : {"events", "orders", "legacy"}) {
      EXPECT_THAT(listing, HasSubstr(std::string("/snap/") + store + "/")) << store;
    }
    const std::vector<json> bases = artifactsSince(reported);
    ASSERT_EQ(bases.size(), 2u) << json(bases).dump();
    std::set<std::string> stores;
    for (const json& a : bases) {
      EXPECT_EQ(a["kind"], "SNAPSHOT_BASE");
      EXPECT_EQ(a["objectKey"], base);
      EXPECT_EQ(a["pairingId"], kPairing);
      EXPECT_FALSE(a.value("logPosition", "").empty()) << a.dump();
      stores.insert(a.value("store", ""));
    }
    EXPECT_EQ(stores, (std::set<std::string>{"events", "orders"}));
  }
  EXPECT_EQ(snapshotIDs().size(), snapsBefore.size() + 1);

  // ---- DR_PROBE: the streamed primary is ready for a replica; the one
  // whose pg_hba.conf lies outside its data directory is not ----
  std::size_t probes = platform.DrProbes().size();
  EXPECT_EQ(run("op-probe", "DR_PROBE", params()), "probed 3 database store(s)");
  {
    const std::vector<std::string> posted = platform.DrProbes();
    ASSERT_EQ(posted.size(), probes + 1);
    const json report = json::parse(posted.back());
    EXPECT_EQ(report["pairingId"], kPairing);
    EXPECT_EQ(report["sourceInstallationId"], inst());
    std::map<std::string, json> byName;
    for (const json& s : report["stores"]) byName[s["name"].get<std::string>()] = s;
    ASSERT_EQ(byName.size(), 3u) << report.dump();
    auto node = cluster->Call("GET", "/api/v1/nodes/" + cluster->NodeName());
    ASSERT_TRUE(node);
    const std::string arch = node->value("/status/nodeInfo/architecture"_json_pointer, std::string());
    EXPECT_EQ(byName["events"]["replicationSetup"], "ready") << byName["events"].dump();
    EXPECT_EQ(byName["events"]["replicationConnection"], true);
    EXPECT_FALSE(byName["events"].contains("hbaFile"));
    EXPECT_EQ(byName["legacy"]["replicationSetup"], "blocked") << byName["legacy"].dump();
    EXPECT_EQ(byName["legacy"]["hbaFile"], "/etc/tavrin-pg/pg_hba.conf");
    EXPECT_THAT(byName["legacy"].value("replicationError", ""),
                HasSubstr("hba_file /etc/tavrin-pg/pg_hba.conf is outside the data directory "
                          "/var/lib/postgresql/data"));
    EXPECT_EQ(byName["orders"]["logBin"], true) << byName["orders"].dump();
    EXPECT_EQ(byName["orders"]["binlogFormat"], "ROW");
    for (const auto& [name, s] : byName) EXPECT_EQ(s.value("nodeArch", ""), arch) << name;
  }

  // ---- Both primaries restart under their shippers, which ship on ----
  {
    const int pgBefore = restarts("pg-events");
    const int mariaBefore = restarts("maria");
    Discard(pg("COPY (SELECT 1) TO PROGRAM 'kill -INT $(head -n 1 /var/lib/postgresql/data/postmaster.pid)'"),
            "the server ends under the statement");
    Discard(maria("SHUTDOWN"), "the server ends under the statement");
    ASSERT_NO_FATAL_FAILURE(awaitRestart("pg-events", "postgres", pgBefore, e2ekit::kPostgresReady));
    ASSERT_NO_FATAL_FAILURE(awaitRestart("maria", "mariadb", mariaBefore, e2ekit::kMariaReady));
  }
  const written w2 = writeRows("mark-after-restart");
  EXPECT_THAT(shipLog("op-ship-3"), StartsWith("shipped log to events="));
  expectShipped(w2, "mark-after-restart");
  EXPECT_EQ(podUID(k8s::ShipperName("events")), eventsShipper);
  EXPECT_EQ(podUID(k8s::ShipperName("orders")), ordersShipper);

  // ---- A repository that refuses the password: restic's reason, nothing
  // pruned, and the next good ship carries it all ----
  const written w3 = writeRows("mark-refused");
  const std::vector<std::string> eventsHeld = held("events", isWalSegment);
  const std::vector<std::string> ordersHeld = held("orders", isBinlog);
  const std::string refused = run("op-ship-refused", "SHIP_LOG", params("not-the-password"), "FAILED");
  EXPECT_THAT(refused, StartsWith("ship-log: store \"events\": ")) << refused;
  EXPECT_THAT(refused, HasSubstr("wrong password")) << refused;
  EXPECT_THAT(refused, Not(HasSubstr("not-the-password")));
  EXPECT_THAT(refused, Not(HasSubstr(kRepoURLPassword)));
  EXPECT_EQ(held("events", isWalSegment), eventsHeld);
  EXPECT_EQ(held("orders", isBinlog), ordersHeld);
  EXPECT_FALSE(walInRepo().contains(w3.segment));
  // The binlog went out unfinished with the ship before, without the row.
  EXPECT_FALSE(repoFileHolds(repoFiles(), "/binlog/" + w3.binlog, "mark-refused"));
  EXPECT_THAT(shipLog("op-ship-4"), StartsWith("shipped log to events="));
  expectShipped(w3, "mark-refused");

  // ---- A primary that purged a binlog its shipper still needed: the ship
  // reports the store lost, and a physical base is refused ----
  const std::string ordersPod = "/api/v1/namespaces/" + ns->Name() + "/pods/" + k8s::ShipperName("orders");
  ASSERT_TRUE(cluster->Call("DELETE", ordersPod));
  ASSERT_TRUE(k8s::drtest::waitObjectGone(*cluster, ordersPod));
  std::string newest;
  for (const std::string& f : claimFiles("orders")) {
    if (isBinlog(f)) newest = f;
  }
  ASSERT_FALSE(newest.empty());
  ASSERT_EQ(maria("FLUSH BINARY LOGS; INSERT INTO orders (item) VALUES ('mark-unseen'); FLUSH BINARY LOGS"), "");
  const std::string current = Fields(maria("SHOW MASTER STATUS")).at(0);
  ASSERT_EQ(maria("PURGE BINARY LOGS TO '" + current + "'"), "");
  ASSERT_THAT(maria("SHOW BINARY LOGS"), Not(HasSubstr(newest)));
  reported = platform.DrArtifacts().size();
  EXPECT_EQ(shipLog("op-ship-lost", "FAILED"),
            "ship-log: the primary purged a binlog the shipper still needed (binlog_expire_logs_seconds); "
            "slotLost=orders");
  {
    const std::vector<json> segs = artifactsSince(reported);
    ASSERT_EQ(segs.size(), 2u) << json(segs).dump();
    EXPECT_EQ(segs[0]["store"], "events");
    EXPECT_NE(segs[0].value("walStatus", ""), "lost") << segs[0].dump();
    EXPECT_EQ(segs[1]["store"], "orders");
    EXPECT_EQ(segs[1]["walStatus"], "lost");
  }
  // No shipper was started to ask the primary for what it no longer has.
  EXPECT_FALSE(cluster->Call("GET", ordersPod));
  const std::size_t snapsNow = snapshotIDs().size();
  EXPECT_EQ(run("op-base-lost", "SNAPSHOT", withKey(params(), "baseMode", "PHYSICAL"), "FAILED"),
            "snapshot: the primary purged " + newest + " before the shipper had all of it; slotLost=orders");
  EXPECT_EQ(snapshotIDs().size(), snapsNow);

  // ---- DROP removes the shippers, their claims, the slot and the pg_hba
  // line ----
  const std::string sumShipping = hbaSum();
  EXPECT_EQ(run("op-drop-1", "SHIP_LOG", withKey(params(), "shipperAction", "DROP")),
            "dropped the log shipper of 2 store(s); hbaEdit=events:remove:" + sumShipping + ":" + md5Before);
  ASSERT_NO_FATAL_FAILURE(expectDropped(hbaBefore));

  // ---- Re-based: a physical base on fresh shippers, which then ship ----
  ASSERT_NO_FATAL_FAILURE(newShipperVolumes());
  const std::string rebased = run("op-base-2", "SNAPSHOT", withKey(params(), "baseMode", "PHYSICAL"));
  EXPECT_THAT(rebased, StartsWith("snapshotId=")) << rebased;
  EXPECT_THAT(rebased, HasSubstr("; hbaEdit=events:add:" + sumBefore + ":")) << rebased;
  ASSERT_NO_FATAL_FAILURE(expectShipping());
  const written w4 = writeRows("mark-rebased");
  EXPECT_THAT(shipLog("op-ship-5"), StartsWith("shipped log to events="));
  expectShipped(w4, "mark-rebased");

  EXPECT_THAT(run("op-drop-2", "SHIP_LOG", withKey(params(), "shipperAction", "DROP")),
              StartsWith("dropped the log shipper of 2 store(s); hbaEdit=events:remove:"));
  ASSERT_NO_FATAL_FAILURE(expectDropped(hbaBefore));

  for (const char* secret : {kPgPassword, kMariaPassword, kRepoPassword, kRepoURLPassword}) {
    EXPECT_THAT(agent->Stderr(), Not(HasSubstr(secret)));
  }
}

}  // namespace
}  // namespace tavrin::ops::cluster
