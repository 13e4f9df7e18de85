// Shipper pods on the real test cluster: kept while their spec matches,
// replaced when it changes, stopped and their storage removed in order; a
// crash-looping shipper and one that never starts reported as such; and a
// real pg_receivewal shipping a real server's WAL into its claim.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/engine/k8s/engine.h"
#include "internal/engine/k8s/parts.h"
#include "testing/k8skit/dr_cluster.h"

namespace tavrin::k8s::drtest::shippers_test {
namespace {

// A binlog-kind shipper of busybox that copies its option file into its
// claim and then waits; the start file and the arguments are its first two
// arguments.
ShipperSpec busyShipper(const testkit::KubeCluster& cluster, const std::string& store, const std::string& script) {
  return {.PairingID = "p1",
          .Store = store,
          .Image = cluster.BusyboxImage(),
          .Host = "db",
          .KeepSizeGb = 1,
          .Binlog = BinlogShipper{.Command = {"sh", "-c", "trap 'exit 0' TERM; " + script, "drship"},
                                  .Start = "bin.000001",
                                  .Args = {"--first"},
                                  .OptionFile = "[client]\npassword=\"first\"\n"}};
}

class ShipperTest : public ClusterTest {
 protected:
  std::string podPath(const std::string& name) const { return podsPath(ns->Name()) + "/" + name; }
  std::string uidOf(const std::string& name) const {
    auto pod = readObject(*cluster, podPath(name));
    return pod ? (*pod)["metadata"]["uid"].get<std::string>() : "";
  }
  // The content of a file of a claim's directory, once it is there.
  std::string waitFile(const std::string& path) {
    std::string text;
    (void)PollUntil(bg, 250ms, 60s, [&] {
      auto got = fs::ReadFile(path);
      if (got && !got->empty()) text = *got;
      return !text.empty();
    });
    return text;
  }
};

TEST_F(ShipperTest, KeptReplacedStoppedAndRemovedInOrder) {
  const std::string name = ShipperName("Orders");
  HostVolume vol(*cluster, ns->Name(), name, "3Gi", false);
  ASSERT_TRUE(vol.ok()) << vol.error();
  Engine e(drOptions(api, state));
  const std::string script =
      R"(cat /run/tavrin/my.cnf > /binlog/seen; echo "$1 $2" >> /binlog/args; sleep 3600 & wait)";
  ShipperSpec spec = busyShipper(*cluster, "Orders", script);

  ASSERT_TRUE(e.DrPort()->EnsureShipper(bg, rev, spec));
  EXPECT_EQ(waitFile(vol.Dir() + "/seen"), "[client]\npassword=\"first\"\n");
  auto pod = readObject(*cluster, podPath(name));
  ASSERT_TRUE(pod);
  EXPECT_EQ((*pod)["metadata"]["annotations"][kDrSpecAnnotation], spec.specHash());
  EXPECT_EQ((*pod)["metadata"]["labels"][kDrRoleLabel], "shipper");
  auto claim = readObject(*cluster, claimsPath(ns->Name()) + "/" + name);
  ASSERT_TRUE(claim);
  EXPECT_EQ((*claim)["spec"]["resources"]["requests"]["storage"], "3Gi");
  const std::string first = uidOf(name);

  // A new start file or option file keeps the running pod; the Secret takes
  // the new option file.
  spec.Binlog->Start = "bin.000009";
  spec.Binlog->OptionFile = "[client]\npassword=\"second\"\n";
  ASSERT_TRUE(e.DrPort()->EnsureShipper(bg, rev, spec));
  EXPECT_EQ(uidOf(name), first);
  auto secret = readObject(*cluster, k8sapi::EnvSecretPath(ns->Name()) + "/" + name);
  ASSERT_TRUE(secret);
  EXPECT_EQ(Base64Decode((*secret)["data"]["my.cnf"].get<std::string>()).value(), "[client]\npassword=\"second\"\n");

  // New arguments replace it.
  spec.Binlog->Args = {"--second"};
  ASSERT_TRUE(e.DrPort()->EnsureShipper(bg, rev, spec));
  const std::string second = uidOf(name);
  EXPECT_NE(second, first);
  EXPECT_EQ((*readObject(*cluster, podPath(name)))["metadata"]["annotations"][kDrSpecAnnotation], spec.specHash());
  EXPECT_EQ(*fs::ReadFile(vol.Dir() + "/args"), "bin.000001 --first\nbin.000009 --second\n");

  // A pod that has ended is replaced, though its definition is the same. The
  // kubelet owns the status of its running pod and may write the phase back
  // before the ensure reads it: then the pod rightly stays, and the ending is
  // made again.
  std::string replaced = second;
  for (int attempt = 0; attempt < 5 && replaced == second; ++attempt) {
    ASSERT_TRUE(cluster->Request("PATCH", podPath(name) + "/status", R"({"status":{"phase":"Failed"}})",
                                 "application/merge-patch+json"));
    ASSERT_TRUE(e.DrPort()->EnsureShipper(bg, rev, spec));
    replaced = uidOf(name);
  }
  EXPECT_NE(replaced, second);

  // Stopped: the pod goes, its Secret and claim stay; twice is fine.
  ASSERT_TRUE(e.DrPort()->StopShipper(bg, rev, "Orders"));
  EXPECT_FALSE(readObject(*cluster, podPath(name)));
  EXPECT_TRUE(readObject(*cluster, claimsPath(ns->Name()) + "/" + name));
  EXPECT_TRUE(readObject(*cluster, k8sapi::EnvSecretPath(ns->Name()) + "/" + name));
  ASSERT_TRUE(e.DrPort()->StopShipper(bg, rev, "Orders"));
  // Storage alone makes no pod, and a new size never resizes the claim.
  spec.KeepSizeGb = 5;
  ASSERT_TRUE(e.DrPort()->EnsureShipperStorage(bg, rev, spec));
  EXPECT_FALSE(readObject(*cluster, podPath(name)));
  EXPECT_EQ((*readObject(*cluster, claimsPath(ns->Name()) + "/" + name))["spec"]["resources"]["requests"]["storage"],
            "3Gi");

  // The removal: every DR pod of the installation that mounts the claim
  // (with the Secret of a step pod), then the claim, then the Secret.
  ASSERT_TRUE(e.DrPort()->EnsureShipper(bg, rev, spec));
  const std::map<std::string, std::string> op = DrLabels(rev, "p1", "Orders", kDrRoleOp);
  const std::string secrets = k8sapi::EnvSecretPath(ns->Name());
  for (const std::string reader : {"tavrin-dr-reader-0a0b0c", "tavrin-dr-other-0d0e0f"}) {
    const bool mounts = reader == "tavrin-dr-reader-0a0b0c";
    ASSERT_TRUE(startPod(*cluster, ns->Name(),
                         busyboxPod(*cluster, reader, "sleep 3600 & wait", op,
                                    mounts ? std::map<std::string, std::string>{{name, "/binlog"}}
                                           : std::map<std::string, std::string>{}),
                         "Running"));
    ASSERT_TRUE(
        cluster->Call("POST", secrets, {{"apiVersion", "v1"}, {"kind", "Secret"}, {"metadata", {{"name", reader}}}}));
  }
  const auto from = auditEnd(*cluster);
  ASSERT_TRUE(e.DrPort()->RemoveShipperStorage(bg, rev, "Orders"));
  std::vector<std::string> deletes;
  (void)PollUntil(bg, 100ms, 10s, [&] {
    deletes = auditedCalls(*cluster, from, ns->Name(), "agent", "delete");
    return deletes.size() >= 5;
  });
  EXPECT_THAT(deletes, ElementsAre("pods/tavrin-dr-reader-0a0b0c", "secrets/tavrin-dr-reader-0a0b0c", "pods/" + name,
                                   "persistentvolumeclaims/" + name, "secrets/" + name));
  EXPECT_TRUE(waitObjectGone(*cluster, podPath(name)));
  EXPECT_TRUE(waitObjectGone(*cluster, claimsPath(ns->Name()) + "/" + name));
  EXPECT_TRUE(readObject(*cluster, podPath("tavrin-dr-other-0d0e0f")));
  EXPECT_TRUE(readObject(*cluster, secrets + "/tavrin-dr-other-0d0e0f"));
  // Nothing left to remove is no failure.
  ASSERT_TRUE(e.DrPort()->RemoveShipperStorage(bg, rev, "Orders"));

  // Pods that cannot be listed do not keep the claim and the Secret.
  ASSERT_TRUE(e.DrPort()->EnsureShipperStorage(bg, rev, spec));
  auto blind = clientFor(*cluster, ns->Name(), "blind",
                         json::array({rule({""}, {"persistentvolumeclaims", "secrets"}, {"delete"}),
                                      rule({std::string(k8sapi::kPlatformGroup)}, {"installations"}, {"get"})}),
                         true);
  ASSERT_TRUE(blind);
  auto removed = Engine(drOptions(blind, state)).DrPort()->RemoveShipperStorage(bg, rev, "Orders");
  ASSERT_FALSE(removed);
  EXPECT_THAT(removed.error().Text(), StartsWith("list " + podsPath(ns->Name()) + ": 403 Forbidden: "));
  EXPECT_TRUE(waitObjectGone(*cluster, claimsPath(ns->Name()) + "/" + name));
  EXPECT_FALSE(readObject(*cluster, secrets + "/" + name));
}

// A claim that is being deleted when the storage is ensured is waited out
// and made anew.
TEST_F(ShipperTest, AClaimBeingDeletedIsWaitedOutAndMadeAnew) {
  const std::string name = ShipperName("held");
  HostVolume vol(*cluster, ns->Name(), name, "3Gi", false);
  ASSERT_TRUE(vol.ok()) << vol.error();
  const ShipperSpec spec = busyShipper(*cluster, "held", "sleep 3600 & wait");
  ASSERT_TRUE(Engine(drOptions(api, state)).DrPort()->EnsureShipperStorage(bg, rev, spec));
  const std::string claimPath = claimsPath(ns->Name()) + "/" + name;
  const std::string oldUID = (*readObject(*cluster, claimPath))["metadata"]["uid"];
  // A pod using the claim keeps it from going while it is deleted.
  ASSERT_TRUE(startPod(*cluster, ns->Name(), busyboxPod(*cluster, "holder", "sleep 3600 & wait", {}, {{name, "/x"}}),
                       "Running"));
  ASSERT_TRUE(cluster->Request("DELETE", claimPath));
  ASSERT_TRUE((*readObject(*cluster, claimPath))["metadata"].contains("deletionTimestamp"));

  int waits = 0;
  Options o = drOptions(api, state);
  o.Sleep = [&](const Context& ctx, Duration d) {
    // The holder goes once the engine waits, and the claim with it.
    if (waits++ == 0) (void)cluster->Request("DELETE", podsPath(ns->Name()) + "/holder");
    return ctx.Sleep(d);
  };
  ASSERT_TRUE(Engine(o).DrPort()->EnsureShipperStorage(bg, rev, spec));
  EXPECT_GT(waits, 0);
  auto claim = readObject(*cluster, claimPath);
  ASSERT_TRUE(claim);
  EXPECT_NE((*claim)["metadata"]["uid"], oldUID);
  EXPECT_FALSE((*claim)["metadata"].contains("deletionTimestamp"));
  ASSERT_TRUE(Engine(drOptions(api, state)).DrPort()->RemoveShipperStorage(bg, rev, "held"));
}

// Reads and writes the cluster refuses, each at its step.
TEST_F(ShipperTest, RefusedReadsAndWritesNameTheirStep) {
  const json resolve = rule({std::string(k8sapi::kPlatformGroup)}, {"installations"}, {"get"});
  const json secrets = rule({""}, {"secrets"}, {"get", "create", "patch"});
  const json claims = rule({""}, {"persistentvolumeclaims"}, {"get", "create", "patch"});
  const std::string name = ShipperName("refused");
  struct Case {
    std::string account;
    json rules;
    std::string prefix;
  };
  const std::vector<Case> cases = {
      {"nosecret", json::array({resolve}), "dr shipper secret: apply " + name + ": 403 Forbidden: "},
      {"noclaim", json::array({resolve, secrets}), "dr shipper volume: get " + name + ": 403 Forbidden: "},
      {"nopodread", json::array({resolve, secrets, claims}), "dr shipper: get " + name + ": 403 Forbidden: "},
      {"nopodwrite", json::array({resolve, secrets, claims, rule({""}, {"pods"}, {"get"})}),
       "dr shipper: apply " + name + ": 403 Forbidden: "},
  };
  const ShipperSpec spec = busyShipper(*cluster, "refused", "sleep 3600 & wait");
  for (const Case& k : cases) {
    SCOPED_TRACE(k.account);
    auto client = clientFor(*cluster, ns->Name(), k.account, k.rules, true);
    ASSERT_TRUE(client);
    auto st = Engine(drOptions(client, state)).DrPort()->EnsureShipper(bg, rev, spec);
    ASSERT_FALSE(st);
    EXPECT_THAT(st.error().Text(), StartsWith(k.prefix));
  }
  EXPECT_FALSE(readObject(*cluster, podPath(name)));
  ASSERT_TRUE(Engine(drOptions(api, state)).DrPort()->RemoveShipperStorage(bg, rev, "refused"));
}

// A shipper whose container keeps exiting: the wait ends at the first sight
// of the loop with the tail of its last 20 log lines; the pod stays, and
// every later ensure keeps it and says so again.
TEST_F(ShipperTest, ACrashLoopIsReportedWithItsLogTail) {
  const std::string name = ShipperName("looping");
  HostVolume vol(*cluster, ns->Name(), name, "3Gi", false);
  ASSERT_TRUE(vol.ok()) << vol.error();
  Engine e(drOptions(api, state));
  const ShipperSpec spec =
      busyShipper(*cluster, "looping",
                  R"(for i in $(seq 1 25); do printf 'line-%02d abcdefghijabcdefghijabcdefghij\n' "$i"; done; exit 1)");

  std::string lines;
  for (int i = 6; i <= 25; ++i) lines += fmt::format("line-{:02} abcdefghijabcdefghijabcdefghij\n", i);
  const std::string want = "the binlog shipper keeps exiting: …" + lines.substr(lines.size() - 601, 600);

  // The pod runs before its container first exits, and between two back-offs
  // the kubelet shows the container running or just ended: an ensure then
  // sees a running pod. While the kubelet backs off, every ensure reports
  // the loop.
  (void)e.DrPort()->EnsureShipper(bg, rev, spec);
  const std::string path = podsPath(ns->Name()) + "/" + name;
  auto backingOff = [&] {
    auto pod = readObject(*cluster, path);
    return pod && pod->value("/status/containerStatuses/0/state/waiting/reason"_json_pointer, std::string()) ==
                      "CrashLoopBackOff";
  };
  auto reported = [&]() -> Status {
    Status st;
    for (int attempt = 0; attempt < 5 && st; ++attempt) {
      if (!PollUntil(bg, 100ms, 120s, backingOff).value_or(false)) return Fail("the shipper never backed off");
      st = e.DrPort()->EnsureShipper(bg, rev, spec);
    }
    return st;
  };
  auto first = reported();
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().Text(), want);
  // The pod is left in place, and the next ensure keeps it.
  const std::string uid = (*readObject(*cluster, path))["metadata"]["uid"];
  auto again = reported();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Text(), want);
  EXPECT_EQ((*readObject(*cluster, path))["metadata"]["uid"], uid);
  ASSERT_TRUE(e.DrPort()->StopShipper(bg, rev, "looping"));
}

// A shipper pod that never runs is reported after three minutes, told by
// the engine's clock, with the last thing it waited for.
TEST_F(ShipperTest, APodThatNeverStartsIsReportedAfterItsWait) {
  struct Case {
    std::string store;
    bool volume;        // a volume for its claim
    std::string image;  // empty: busybox
    std::string detail;
  };
  const std::vector<Case> cases = {
      {"absent-image", true, "tavrin.test/absent:1", "mariadb-binlog: "},
      {"unbound", false, "", "phase Pending"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.store);
    const std::string name = ShipperName(k.store);
    std::unique_ptr<HostVolume> vol;
    if (k.volume) {
      vol = std::make_unique<HostVolume>(*cluster, ns->Name(), name, "3Gi", false);
      ASSERT_TRUE(vol->ok()) << vol->error();
    }
    TimePoint clock = SystemNow();
    int polls = 0;
    Options o = drOptions(api, state);
    o.Now = [&] { return clock; };
    o.Sleep = [&](const Context& ctx, Duration d) {
      ++polls;
      clock += d;
      return ctx.Sleep(300ms);
    };
    o.PollInterval = 5s;
    Engine e(o);
    ShipperSpec spec = busyShipper(*cluster, k.store, "sleep 3600 & wait");
    if (!k.image.empty()) spec.Image = k.image;
    auto st = e.DrPort()->EnsureShipper(bg, rev, spec);
    ASSERT_FALSE(st);
    EXPECT_THAT(st.error().Text(),
                StartsWith("the binlog shipper pod " + name + " did not start within 3m0s: " + k.detail));
    EXPECT_EQ(polls, 36);
    ASSERT_TRUE(e.DrPort()->StopShipper(bg, rev, k.store));
    ASSERT_TRUE(e.DrPort()->RemoveShipperStorage(bg, rev, k.store));
  }
}

// pg_receivewal against a real PostgreSQL server in a pod, through its slot,
// with its password from the Secret's file: a switched WAL segment lands
// whole in the claim.
TEST_F(ShipperTest, ARealWalShipperReceivesWal) {
  auto image = debianImage(*cluster);
  ASSERT_TRUE(image) << image.error().Text();
  auto ip = startPostgres(*cluster, ns->Name(), "pg-pw-5150");
  ASSERT_TRUE(ip) << ip.error().Text();
  auto parts = std::make_shared<detail::Parts>(drOptions(api, state));
  Engine e(parts);
  auto sql = [&](const std::string& op, const std::string& text) {
    return parts->drWork.RunDrSteps(
        bg, rev, op,
        {{.Name = "psql",
          .Image = *image,
          .Argv = {"psql", "-v", "ON_ERROR_STOP=1", "-h", *ip, "-U", "postgres", "-d", "shop"},
          .Env = {{"PGPASSWORD", "pg-pw-5150"}},
          .Stdin = text}});
  };
  auto slot = sql("slot", "SELECT pg_create_physical_replication_slot('tavrin_dr_test');");
  ASSERT_TRUE(slot) << slot.error().Text();

  const std::string name = ShipperName("main");
  HostVolume vol(*cluster, ns->Name(), name, "3Gi", false);
  ASSERT_TRUE(vol.ok()) << vol.error();
  const ShipperSpec spec{.PairingID = "p1",
                         .Store = "main",
                         .Image = *image,
                         .Host = *ip,
                         .User = "postgres",
                         .Slot = "tavrin_dr_test",
                         .PassLine = *ip + ":5432:*:postgres:pg-pw-5150\n",
                         .KeepSizeGb = 1};
  ASSERT_TRUE(e.DrPort()->EnsureShipper(bg, rev, spec));

  auto switched =
      sql("switch", "CREATE TABLE filler AS SELECT generate_series(1, 20000) AS n;\nSELECT pg_switch_wal();");
  ASSERT_TRUE(switched) << switched.error().Text();
  std::vector<std::string> segments;
  (void)PollUntil(bg, 250ms, 60s, [&] {
    segments.clear();
    for (const std::string& f : fs::ReadDir(vol.Dir()).value_or(std::vector<std::string>{})) {
      if (f.size() == 24 && f.find_first_not_of("0123456789ABCDEF") == std::string::npos) segments.push_back(f);
    }
    return !segments.empty();
  });
  EXPECT_FALSE(segments.empty()) << "no complete WAL segment in the claim";
  auto log = cluster->PodLog(ns->Name(), name, "pg-receivewal");
  ASSERT_TRUE(log);
  EXPECT_THAT(*log, Not(HasSubstr("password authentication failed")));

  ASSERT_TRUE(e.DrPort()->StopShipper(bg, rev, "main"));
  ASSERT_TRUE(e.DrPort()->RemoveShipperStorage(bg, rev, "main"));
}

}  // namespace
}  // namespace tavrin::k8s::drtest::shippers_test
