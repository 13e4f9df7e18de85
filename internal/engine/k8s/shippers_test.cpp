// The three objects of a shipper, field by field, and the definition hash
// that decides whether a live shipper pod stays.
#include "internal/engine/k8s/shippers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/engine/k8s/engine.h"
#include "internal/engine/k8s/parts.h"

namespace tavrin::k8s::shippers_test {
namespace {

using json = nlohmann::json;

// Installation "Inst_1" appears in the labels as "inst-1".
revision::Revision rev() {
  revision::Revision r;
  r.InstallationID = "Inst_1";
  return r;
}

// Port and KeepSizeGb are unset, so the defaults apply: port 5432 and claim size 12Gi.
ShipperSpec walSpec() {
  return {.PairingID = "Pair_1",
          .Store = "Main_DB",
          .Image = "pg:15",
          .Host = "db.shop.svc",
          .User = "replicator",
          .Slot = "tavrin_dr_pair1",
          .PassLine = "db.shop.svc:5432:*:replicator:pw\n"};
}

// Binlog spec with its own port, 3307, and the start file placed between Command and Args.
ShipperSpec binlogSpec() {
  return {.PairingID = "Pair_1",
          .Store = "Orders",
          .Image = "mariadb:10.11",
          .Host = "db",
          .Port = 3307,
          .Binlog = BinlogShipper{
              .Command = {"sh", "-c", "script", "drship"},
              .Start = "mariadb-bin.000007",
              .Args = {"mariadb-binlog", "--defaults-extra-file=/run/tavrin/my.cnf", "--result-file=/binlog/"},
              .OptionFile = "[client]\nhost=db\npassword=\"secret\"\n"}};
}

// Expected labels. Mixed-case IDs with underscores come out lowercased with hyphens: "Pair_1"
// becomes "pair-1" and "Main_DB" becomes "main-db".
constexpr std::string_view kLabels = R"({
  "app.kubernetes.io/managed-by": "tavrin-agent",
  "platform.tavrin.io/dr": "true",
  "platform.tavrin.io/dr-pairing": "pair-1",
  "platform.tavrin.io/dr-role": "shipper",
  "platform.tavrin.io/dr-store": "main-db",
  "platform.tavrin.io/installation": "inst-1"})";

// Empty limits give the default requests of 50m/64Mi and limits of 1/2Gi, as the expected pod
// shows.
TEST(ShipperBodies, WalShipper) {
  const shipperBodies b = buildShipper("shop-1", rev(), "", "", walSpec());
  json meta = {{"name", "tavrin-drship-main-db"}, {"namespace", "shop-1"}, {"labels", json::parse(kLabels)}};
  json secret = {{"apiVersion", "v1"},
                 {"kind", "Secret"},
                 {"metadata", meta},
                 {"type", "Opaque"},
                 {"stringData", {{"pgpass", "db.shop.svc:5432:*:replicator:pw\n"}}}};
  EXPECT_EQ(b.Secret, secret);
  json claim = json::parse(R"({"apiVersion": "v1", "kind": "PersistentVolumeClaim",
    "spec": {"accessModes": ["ReadWriteOnce"], "resources": {"requests": {"storage": "12Gi"}}}})");
  claim["metadata"] = meta;
  EXPECT_EQ(b.Claim, claim);

  // The WAL command is pg_receivewal writing into /wal through the slot; defaultMode 256 is octal
  // 0400 printed in decimal.
  json pod = json::parse(R"({"apiVersion": "v1", "kind": "Pod",
    "spec": {
      "restartPolicy": "Always", "enableServiceLinks": false, "automountServiceAccountToken": false,
      "containers": [{
        "name": "pg-receivewal", "image": "pg:15",
        "command": ["pg_receivewal", "-w", "-D", "/wal", "--slot", "tavrin_dr_pair1", "--synchronous"],
        "volumeMounts": [{"name": "wal", "mountPath": "/wal"},
                         {"name": "pgpass", "mountPath": "/run/tavrin", "readOnly": true}],
        "resources": {"requests": {"cpu": "50m", "memory": "64Mi"}, "limits": {"cpu": "1", "memory": "2Gi"}},
        "env": [{"name": "PGHOST", "value": "db.shop.svc"}, {"name": "PGPORT", "value": "5432"},
                {"name": "PGUSER", "value": "replicator"}, {"name": "PGPASSFILE", "value": "/run/tavrin/pgpass"}]}],
      "volumes": [{"name": "wal", "persistentVolumeClaim": {"claimName": "tavrin-drship-main-db"}},
                  {"name": "pgpass", "secret": {"secretName": "tavrin-drship-main-db", "defaultMode": 256}}]}})");
  pod["metadata"] = meta;
  pod["metadata"]["annotations"] = {{"platform.tavrin.io/dr-spec", walSpec().specHash()}};
  EXPECT_EQ(b.Pod, pod);
  // The password file is in the Secret only.
  EXPECT_EQ(b.Pod.dump().find("replicator:pw"), std::string::npos);
}

// The limits passed in replace the defaults, while the requests stay 50m/64Mi; the command is
// Command, then Start, then Args.
TEST(ShipperBodies, BinlogShipper) {
  const shipperBodies b = buildShipper("shop-1", rev(), "500m", "1Gi", binlogSpec());
  EXPECT_EQ(b.Secret["stringData"], json({{"my.cnf", "[client]\nhost=db\npassword=\"secret\"\n"}}));
  const json& spec = b.Pod["spec"];
  json want = json::parse(R"({
    "name": "mariadb-binlog", "image": "mariadb:10.11",
    "command": ["sh", "-c", "script", "drship", "mariadb-bin.000007",
                "mariadb-binlog", "--defaults-extra-file=/run/tavrin/my.cnf", "--result-file=/binlog/"],
    "volumeMounts": [{"name": "binlog", "mountPath": "/binlog"},
                     {"name": "cnf", "mountPath": "/run/tavrin", "readOnly": true}],
    "resources": {"requests": {"cpu": "50m", "memory": "64Mi"}, "limits": {"cpu": "500m", "memory": "1Gi"}}})");
  EXPECT_EQ(spec["containers"], json::array({want}));
  EXPECT_EQ(spec["volumes"], json::parse(R"([
    {"name": "binlog", "persistentVolumeClaim": {"claimName": "tavrin-drship-orders"}},
    {"name": "cnf", "secret": {"secretName": "tavrin-drship-orders", "defaultMode": 256}}])"));
  // The option file's password appears only in the Secret, never in the pod body.
  EXPECT_EQ(b.Pod.dump().find("secret\\\""), std::string::npos);
}

// Claim sizes by the cases: 1 GiB gives 3Gi, 5 gives 7Gi, and unset or negative gives 12Gi; the
// default port is 5432 for WAL and 3306 for binlog.
TEST(ShipperSpecs, PortEnvironmentAndClaimSize) {
  struct Case {
    std::string name;
    ShipperSpec spec;
    std::string port;
    size_t envEntries;
    std::string claim;
  };
  ShipperSpec noUser = walSpec();
  // With no user, WAL has one fewer environment entry: 3 instead of 4.
  noUser.User = "";
  noUser.KeepSizeGb = -3;
  ShipperSpec one = walSpec();
  one.Port = 6432;
  one.KeepSizeGb = 1;
  ShipperSpec binlogDefault = binlogSpec();
  binlogDefault.Port = 0;
  binlogDefault.KeepSizeGb = 5;
  const std::vector<Case> cases = {
      {"WAL, defaults", walSpec(), "5432", 4, "12Gi"},
      {"WAL, no user, negative size", noUser, "5432", 3, "12Gi"},
      {"WAL, own port, 1 GiB", one, "6432", 4, "3Gi"},
      {"binlog, own port", binlogSpec(), "3307", 3, "12Gi"},
      {"binlog, default port, 5 GiB", binlogDefault, "3306", 3, "7Gi"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    EXPECT_EQ(k.spec.port(), k.port);
    EXPECT_EQ(k.spec.env().size(), k.envEntries);
    // Entry 1 is PGPORT in every case, binlog included.
    EXPECT_EQ(k.spec.env()[1], (std::pair<std::string, std::string>("PGPORT", k.port)));
    EXPECT_EQ(k.spec.claimSize(), k.claim);
  }
  // Store names are lowercased, with underscores turned into hyphens, after the "tavrin-drship-"
  // prefix.
  EXPECT_EQ(ShipperName("Main_DB"), "tavrin-drship-main-db");
}

// The hash is that of the compact JSON array of what makes the pod, "<", ">"
// and "&" escaped; the values here were computed independently (Python's
// json.dumps with compact separators). What only feeds the Secret, the claim
// or the start position leaves it alone.
TEST(ShipperSpecs, SpecHash) {
  ShipperSpec wal = walSpec();
  wal.Image = "reg<1>&co/pg:15";
  EXPECT_EQ(wal.specHash(), "968c34e40884");
  EXPECT_EQ(binlogSpec().specHash(), "cdf028036a09");
  ShipperSpec bare = binlogSpec();
  bare.Port = 0;
  bare.Binlog->Command.clear();
  bare.Binlog->Args.clear();
  EXPECT_EQ(bare.specHash(), "1f61d64f51f2");  // absent lists are null

  struct Case {
    std::string name;
    void (*change)(ShipperSpec&);
    bool same;
  };
  // A true `same` means the hash is unchanged: the start file, option file, size and pairing leave
  // it alone, while host, arguments, image and store change it and so force a new pod.
  const std::vector<Case> cases = {
      {"start file", [](ShipperSpec& s) { s.Binlog->Start = "mariadb-bin.000099"; }, true},
      {"option file", [](ShipperSpec& s) { s.Binlog->OptionFile = "[client]\nuser=other\n"; }, true},
      {"size", [](ShipperSpec& s) { s.KeepSizeGb = 40; }, true},
      {"pairing", [](ShipperSpec& s) { s.PairingID = "other"; }, true},
      {"host", [](ShipperSpec& s) { s.Host = "db2"; }, false},
      {"arguments", [](ShipperSpec& s) { s.Binlog->Args.push_back("--verbose"); }, false},
      {"image", [](ShipperSpec& s) { s.Image = "mariadb:11.4"; }, false},
      {"store", [](ShipperSpec& s) { s.Store = "Orders2"; }, false},
  };
  for (const Case& k : cases) {
    ShipperSpec s = binlogSpec();
    k.change(s);
    EXPECT_EQ(s.specHash() == binlogSpec().specHash(), k.same) << k.name;
  }
  // The pass line only feeds the Secret, so changing it keeps the hash.
  ShipperSpec pass = walSpec();
  pass.PassLine = "other";
  EXPECT_EQ(pass.specHash(), walSpec().specHash());
  // Dropping the user removes an environment entry from the pod, so the hash changes.
  ShipperSpec user = walSpec();
  user.User = "";
  EXPECT_NE(user.specHash(), walSpec().specHash());
}

// Options without a client fail both calls before any cluster request, with the "dr shipper"
// prefix.
TEST(ShipperOps, NoClusterClient) {
  Engine e{Options{}};
  const Context bg = Context::Background();
  auto st = e.DrPort()->EnsureShipper(bg, rev(), walSpec());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "dr shipper: no cluster client");
  auto storage = e.DrPort()->EnsureShipperStorage(bg, rev(), walSpec());
  ASSERT_FALSE(storage);
  EXPECT_EQ(storage.error().Text(), "dr shipper: no cluster client");
}

}  // namespace
}  // namespace tavrin::k8s::shippers_test
