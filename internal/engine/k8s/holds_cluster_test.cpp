// Holds of a standby's workloads, the release of its data claim and the
// standby layout, against the real test cluster: keepWorkloads patched as the
// audit log shows it, real pods mounting a real claim, and real Deployments
// and StatefulSets.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/engine/k8s/engine.h"
#include "internal/engine/k8s/layout.h"
#include "internal/engine/k8s/parts.h"
#include "internal/k8sapi/builders.h"
#include "testing/k8skit/cluster_kit.h"
#include "testing/standinoperator/standin_operator.h"

namespace tavrin::k8s {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;
using clusterkit::rule;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// A fresh namespace per test on a shared cluster, a temporary state directory, and an API client
// whose account holds only the rules granted in SetUp. TearDown deletes by name what the
// namespace's removal does not cover here: the Installations recorded in installations_ and the
// PersistentVolume in volume_, which is cluster-scoped.
class HoldsCluster : public ::testing::Test {
 protected:
  void SetUp() override {
    TAVRIN_SHARED_KUBECLUSTER(cluster);
    // cluster_ stays null until this assignment, and TearDown tests it, so no cluster delete is
    // tried when SetUp stopped before here.
    cluster_ = &cluster;
    // The CRDs go in first: the client built below is granted rights on installations, and the
    // tests write Installation objects.
    ASSERT_TRUE(testkit::InstallPlatformCRDs(cluster));
    ns_ = std::make_unique<testkit::TestNamespace>(cluster, "holds");
    ASSERT_TRUE(ns_->ok()) << ns_->error();
    dir_ = fs::MakeTempDir("tavrin-k8s-holds-").value();
    // The agent's account may only patch and get installations, get, list and delete pods, delete
    // secrets, and get Deployments and StatefulSets. Any other call the engine made would be
    // refused. The tests that check refusals build clients with fewer rules.
    api_ = clusterkit::clientFor(
        cluster, ns(), "agent",
        json::array({rule({"platform.tavrin.io"}, {"installations"}, {"get", "patch"}),
                     rule({""}, {"pods"}, {"get", "list", "delete"}), rule({""}, {"secrets"}, {"delete"}),
                     rule({"apps"}, {"deployments", "statefulsets"}, {"get"})}),
        true);
    ASSERT_TRUE(api_);
  }
  // Errors are ignored here: a test that failed halfway may have made none of these objects.
  void TearDown() override {
    if (cluster_ != nullptr) {
      for (const std::string& n : installations_) {
        (void)cluster_->Request("DELETE", std::string(k8sapi::kInstallationsPath) + "/" + n);
      }
      if (!volume_.empty()) (void)cluster_->Request("DELETE", "/api/v1/persistentvolumes/" + volume_);
    }
    ns_.reset();
    if (!dir_.empty()) (void)fs::RemoveAll(dir_);
  }

  const std::string& ns() const { return ns_->Name(); }
  Options options() const {
    Options o;
    // The state directory lies under the temporary one, so every test starts without hold files.
    o.StateDir = fs::Join(dir_, "state");
    o.API = api_;
    // Kept short so that claim waits poll quickly against the real cluster.
    o.PollInterval = 100ms;
    return o;
  }
  revision::Revision rev(const std::string& id) const {
    revision::Revision r;
    r.InstallationID = id;
    r.Namespace = ns();
    return r;
  }
  // An Installation as the agent's apply leaves it.
  void putInstallation(const std::string& name, std::optional<std::vector<std::string>> keep) {
    // Recorded before the PATCH, so TearDown deletes the Installation even when the assertion
    // below fails.
    installations_.push_back(name);
    k8sapi::InstallationParams p;
    p.Name = name;
    p.Namespace = ns();
    // A value for keep, even an empty list, makes a standby. std::nullopt makes an installation
    // that is not one, as the refusal case for "full" needs.
    p.Standby = keep.has_value();
    if (keep) p.KeepWorkloads = *keep;
    ASSERT_TRUE(cluster_->Call(
        "PATCH", std::string(k8sapi::kInstallationsPath) + "/" + name + "?fieldManager=tavrin-agent&force=true",
        k8sapi::BuildInstallation(p)));
  }
  // Yields a null json when spec.standby or keepWorkloads is absent, so a test can tell an empty
  // list from a missing one.
  json keepOf(const std::string& name) const {
    return cluster_->Call("GET", std::string(k8sapi::kInstallationsPath) + "/" + name)
        .value()
        .value("/spec/standby"_json_pointer, json())
        .value("keepWorkloads", json());
  }
  // A busybox pod on the node, with the claim "data" mounted when asked.
  void putPod(const std::string& name, std::map<std::string, std::string> labels, bool claim, bool sleeps = true) {
    // With sleeps false the container runs `true` and exits at once, so the pod ends Succeeded.
    // This is how ClaimRelease gets its finished pod "done".
    json c = {{"name", "main"},
              {"image", cluster_->BusyboxImage()},
              {"imagePullPolicy", "Never"},
              {"command", sleeps ? json{"sleep", "3600"} : json{"true"}}};
    // nodeName binds the pod to the node without the scheduler. restartPolicy Never keeps the
    // finished pod from restarting. A zero grace period makes deletes end quickly.
    json spec = {{"nodeName", cluster_->NodeName()},
                 {"restartPolicy", "Never"},
                 {"terminationGracePeriodSeconds", 0},
                 {"containers", json::array({c})}};
    // Only pods built with claim mount the PersistentVolumeClaim "data", the claim that
    // ClaimRelease stops and waits on.
    if (claim) {
      spec["volumes"] = json::array({{{"name", "d"}, {"persistentVolumeClaim", {{"claimName", "data"}}}}});
      spec["containers"][0]["volumeMounts"] = json::array({{{"name", "d"}, {"mountPath", "/data"}}});
    }
    ASSERT_TRUE(cluster_->Call(
        "POST", podsPath(ns()),
        {{"apiVersion", "v1"}, {"kind", "Pod"}, {"metadata", {{"name", name}, {"labels", labels}}}, {"spec", spec}}));
  }
  std::string phaseOf(const std::string& pod) const {
    auto got = cluster_->Call("GET", podsPath(ns()) + "/" + pod);
    // "(gone)" when the GET fails, and an empty string while the pod has no phase yet. Neither
    // matches a phase the polls wait for.
    return got ? got->value("/status/phase"_json_pointer, std::string()) : "(gone)";
  }
  // Only a 200 counts as present, so a 404 after a delete reads as false.
  bool exists(const std::string& path) const { return cluster_->Request("GET", path).value().status == 200; }

  testkit::KubeCluster* cluster_ = nullptr;
  std::unique_ptr<testkit::TestNamespace> ns_;
  std::string dir_;
  std::shared_ptr<const k8sapi::Client> api_;
  std::vector<std::string> installations_;
  std::string volume_;
};

TEST_F(HoldsCluster, HoldAndReleasePatchKeepWorkloadsAndTheHoldFile) {
  auto parts = std::make_shared<detail::Parts>(options());
  Engine e(parts);
  const revision::Revision standby = rev("standby-" + ns());
  const std::string name = InstallationName(standby);
  putInstallation(name, std::vector<std::string>{"pg", "redis"});
  // The bodies the agent account wrote to installations, in the order the cluster kit reports
  // them.
  auto patches = [&] {
    std::vector<json> out;
    for (const clusterkit::Write& w : clusterkit::writesOf(*cluster_, ns(), "agent")) {
      if (w.resource == "installations") out.push_back(w.body);
    }
    return out;
  };

  // Held: out of keepWorkloads, into the hold file; twice is once.
  ASSERT_TRUE(e.DrPort()->HoldWorkload(Context::Background(), standby, "pg"));
  // A second hold of pg leaves the list at ["redis"]. The patches below show it still sends one
  // more patch, carrying the same list.
  ASSERT_TRUE(e.DrPort()->HoldWorkload(Context::Background(), standby, "pg"));
  EXPECT_EQ(keepOf(name), json::parse(R"(["redis"])"));
  EXPECT_EQ(parts->holds.heldWorkloads(standby).value(), std::vector<std::string>{"pg"});
  // Released: back at the end of the list, and the file goes with the last
  // hold.
  ASSERT_TRUE(e.DrPort()->ReleaseWorkload(Context::Background(), standby, "pg"));
  // A released workload is appended, so the list becomes ["redis","pg"] and not the order the
  // Installation was made with.
  EXPECT_EQ(keepOf(name), json::parse(R"(["redis","pg"])"));
  EXPECT_FALSE(fs::Exists(parts->holds.holdPath(standby)));
  // Each patch carries only spec.standby.keepWorkloads, with the whole list as it should stand.
  EXPECT_THAT(patches(), ElementsAre(json::parse(R"({"spec":{"standby":{"keepWorkloads":["redis"]}}})"),
                                     json::parse(R"({"spec":{"standby":{"keepWorkloads":["redis"]}}})"),
                                     json::parse(R"({"spec":{"standby":{"keepWorkloads":["redis","pg"]}}})")));

  // Holding the only kept workload sends an empty list, never null.
  const revision::Revision single = rev("single-" + ns());
  putInstallation(InstallationName(single), std::vector<std::string>{"pg"});
  ASSERT_TRUE(e.DrPort()->HoldWorkload(Context::Background(), single, "pg"));
  EXPECT_EQ(patches().back(), json::parse(R"({"spec":{"standby":{"keepWorkloads":[]}}})"));
  // keepOf returns null when the field is missing, so this json::array() shows the list was stored
  // empty.
  EXPECT_EQ(keepOf(InstallationName(single)), json::array());
  // A seeding marker keeps the file when the hold is released.
  ASSERT_TRUE(e.DrPort()->MarkSeeding(single, "pg", "base-1"));
  ASSERT_TRUE(e.DrPort()->ReleaseWorkload(Context::Background(), single, "pg"));
  EXPECT_THAT(parts->holds.heldWorkloads(single).value(), IsEmpty());
  // The hold is gone but the marker is not, so the hold file is still read.
  EXPECT_EQ(e.DrPort()->UnfinishedSeed(single, "pg").value(), "base-1");

  // A hold file that does not read holds nothing down and releases
  // nothing: the cluster is not asked, and the file is kept aside.
  ASSERT_TRUE(fs::WriteFile(parts->holds.holdPath(standby), "{\"workloads\":", 0600));
  const size_t sent = patches().size();
  // Hold and release of redis must each fail on the hold file before any patch is sent. The counts
  // and keepWorkloads checked after the loop show that no patch went out.
  for (bool hold : {true, false}) {
    SCOPED_TRACE(hold);
    Status st = hold ? e.DrPort()->HoldWorkload(Context::Background(), standby, "redis")
                     : e.DrPort()->ReleaseWorkload(Context::Background(), standby, "redis");
    ASSERT_FALSE(st);
    EXPECT_THAT(st.error().Text(), StartsWith("hold file " + parts->holds.holdPath(standby)));
  }
  EXPECT_EQ(patches().size(), sent);
  EXPECT_EQ(keepOf(name), json::parse(R"(["redis","pg"])"));
  EXPECT_EQ(fs::ReadFile(parts->holds.asidePath(standby)).value(), "{\"workloads\":");
  // With the aside file gone, the standby's hold reads as empty again for the release below.
  ASSERT_TRUE(fs::Remove(parts->holds.asidePath(standby)));

  // Releasing what is not held asks the cluster nothing: an account without
  // any right would fail otherwise.
  Options noRights = options();
  // A client with no rules at all. Any call to the cluster would fail, so success shows that
  // releasing redis, which is not held, needs no cluster call.
  noRights.API = clusterkit::clientFor(*cluster_, ns(), "nobody", json::array(), false);
  ASSERT_TRUE(Engine(noRights).DrPort()->ReleaseWorkload(Context::Background(), standby, "redis"));

  // No standby, no resource: refused, and the hold file untouched.
  const revision::Revision full = rev("full-" + ns());
  // Made without keep, so the Installation is not a standby. Holding its workload is refused
  // before any hold file is written.
  putInstallation(InstallationName(full), std::nullopt);
  auto st = e.DrPort()->HoldWorkload(Context::Background(), full, "pg");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(),
            "installation " + InstallationName(full) + " is not a standby; its database is never held down");
  EXPECT_FALSE(fs::Exists(parts->holds.holdPath(full)));
  const revision::Revision missing = rev("missing-" + ns());
  st = e.DrPort()->HoldWorkload(Context::Background(), missing, "pg");
  ASSERT_FALSE(st);
  const std::string n = InstallationName(missing);
  EXPECT_EQ(st.error().Text(), "read installation " + n + ": get " + n + ": not found");
  // The text names the Installation. The cause is still k8sapi::ErrNotFound under Is, so callers
  // can tell a missing Installation from other failures.
  EXPECT_TRUE(Is(st.error(), k8sapi::ErrNotFound));
}

// The claim of a standby's database: DR pods of the installation that mount
// it are stopped; the wait ends when no other running pod mounts it.
TEST_F(HoldsCluster, ClaimRelease) {
  // A claim on a host path, bound to a volume of its own.
  volume_ = "tavrin-test-" + ns();
  const std::string hostDir = fs::Join(dir_, "volume");
  ASSERT_TRUE(fs::MkdirAll(hostDir, 0777));
  // The volume is bound ahead to the claim through claimRef, and the claim names the volume. The
  // empty storageClassName keeps a provisioner from making another volume.
  ASSERT_TRUE(cluster_->Call("POST", "/api/v1/persistentvolumes",
                             {{"apiVersion", "v1"},
                              {"kind", "PersistentVolume"},
                              {"metadata", {{"name", volume_}}},
                              {"spec",
                               {{"capacity", {{"storage", "1Gi"}}},
                                {"accessModes", {"ReadWriteOnce"}},
                                {"persistentVolumeReclaimPolicy", "Retain"},
                                {"storageClassName", ""},
                                {"hostPath", {{"path", hostDir}}},
                                {"claimRef", {{"namespace", ns()}, {"name", "data"}}}}}}));
  ASSERT_TRUE(cluster_->Call("POST", claimsPath(ns()),
                             {{"apiVersion", "v1"},
                              {"kind", "PersistentVolumeClaim"},
                              {"metadata", {{"name", "data"}}},
                              {"spec",
                               {{"accessModes", {"ReadWriteOnce"}},
                                {"storageClassName", ""},
                                {"volumeName", volume_},
                                {"resources", {{"requests", {{"storage", "1Gi"}}}}}}}}));

  const revision::Revision r = rev("claims-" + ns());
  const std::string inst = InstallationName(r);
  // The labels a DR pod carries. The installation and role vary so each pod below tests one rule
  // of StopClaimPods.
  auto dr = [&](const std::string& installation, const std::string& role) {
    return std::map<std::string, std::string>{{"platform.tavrin.io/dr", "true"},
                                              {"platform.tavrin.io/installation", installation},
                                              {"platform.tavrin.io/dr-role", role}};
  };
  // app holds the claim without DR labels. dr-op and dr-ship are this installation's DR pods on
  // it. dr-other belongs to another installation. dr-elsewhere does not mount the claim. done
  // mounts it but finishes at once.
  putPod("app", {}, true);
  putPod("dr-op", dr(inst, "op"), true);
  putPod("dr-ship", dr(inst, "shipper"), true);
  putPod("dr-other", dr("other", "op"), true);
  putPod("dr-elsewhere", dr(inst, "op"), false);
  putPod("done", {}, true, false);
  // Secrets named as the two DR pods are, so the test can see which pod's Secret StopClaimPods
  // deletes with it.
  for (const std::string s : {"dr-op", "dr-ship"}) {
    ASSERT_TRUE(cluster_->Call("POST", k8sapi::EnvSecretPath(ns()),
                               {{"apiVersion", "v1"}, {"kind", "Secret"}, {"metadata", {{"name", s}}}}));
  }
  // Waits for app and dr-op to run and for done to finish, polling every 250ms for up to 120s.
  // Otherwise the checks below could see pods still pending.
  auto settled = PollUntil(Context::Background(), 250ms, 120s, [&] {
    return phaseOf("app") == "Running" && phaseOf("dr-op") == "Running" && phaseOf("done") == "Succeeded";
  });
  ASSERT_TRUE(settled && *settled) << phaseOf("app") << " " << phaseOf("dr-op") << " " << phaseOf("done");

  // An application pod that keeps the claim for the whole time-out, told by
  // the engine's clock; the DR pods and the finished pod are not counted.
  TimePoint clock = SystemNow();
  Options timed = options();
  timed.PollInterval = Duration::zero();  // the default, 5 seconds
  timed.Now = [&] { return clock; };
  // Each sleep moves the engine's clock on by the requested duration and returns at once. The wait
  // reaches its time-out (5m0s in the message) in no real time.
  timed.Sleep = [&](const Context&, Duration d) {
    clock += d;
    return true;
  };
  auto st = Engine(timed).DrPort()->WaitClaimReleased(Context::Background(), r, "data");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "pod app still mounts data after 5m0s");

  // The installation's own DR pods on the claim go, each with its Secret but
  // a shipper's; another installation's, and those elsewhere, stay.
  Engine e(options());
  ASSERT_TRUE(e.DrPort()->StopClaimPods(Context::Background(), r, "data"));
  EXPECT_FALSE(exists(podsPath(ns()) + "/dr-op"));
  EXPECT_FALSE(exists(podsPath(ns()) + "/dr-ship"));
  EXPECT_FALSE(exists(k8sapi::EnvSecretPath(ns()) + "/dr-op"));
  EXPECT_TRUE(exists(k8sapi::EnvSecretPath(ns()) + "/dr-ship"));
  for (const std::string p : {"dr-other", "dr-elsewhere", "app", "done"}) {
    EXPECT_TRUE(exists(podsPath(ns()) + "/" + p)) << p;
  }
  // With none left, nothing is deleted.
  const size_t writes = clusterkit::writesOf(*cluster_, ns(), "agent").size();
  ASSERT_TRUE(e.DrPort()->StopClaimPods(Context::Background(), r, "data"));
  EXPECT_EQ(clusterkit::writesOf(*cluster_, ns(), "agent").size(), writes);

  // Once the application's pod is gone, the claim is free.
  ASSERT_TRUE(cluster_->Request("DELETE", podsPath(ns()) + "/app"));
  // With app deleted, the wait ends successfully while dr-other, dr-elsewhere and done still
  // exist.
  st = e.DrPort()->WaitClaimReleased(Context::Background(), r, "data");
  EXPECT_TRUE(st) << st.error().Text();
  EXPECT_FALSE(exists(podsPath(ns()) + "/app"));

  // The caller's cancellation ends the wait at once.
  putPod("app2", {}, true);
  auto [ctx, cancel] = WithCancel(Context::Background());
  Options cancelled = options();
  // The first sleep cancels the caller's context and reports that it did not sleep. The wait must
  // return ErrCanceled and not try again.
  cancelled.Sleep = [&](const Context&, Duration) {
    cancel();
    return false;
  };
  st = Engine(cancelled).DrPort()->WaitClaimReleased(ctx, r, "data");
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), ErrCanceled));
}

// The standby layout from real Deployments and StatefulSets.
TEST_F(HoldsCluster, StandbyLayoutFromWorkloads) {
  // Collection path for apps/v1 objects in the test namespace. put appends the lower-cased plural
  // kind to it.
  const std::string apps = "/apis/apps/v1/namespaces/" + ns();
  auto container = [](std::string name, json mounts, json env = json::array()) {
    return json{{"name", name}, {"image", "postgres:15"}, {"env", env}, {"volumeMounts", mounts}};
  };
  auto mount = [](std::string vol, std::string path, std::string sub = "") {
    json m = {{"name", vol}, {"mountPath", path}};
    if (!sub.empty()) m["subPath"] = sub;
    return m;
  };
  auto claimVol = [](std::string vol, std::string claim) {
    return json{{"name", vol}, {"persistentVolumeClaim", {{"claimName", claim}}}};
  };
  // Nothing runs: the layout is read from the definitions alone.
  auto put = [&](const std::string& kind, const std::string& name, json containers, json volumes,
                 json templates = nullptr) {
    // Zero replicas: no pod runs, so the layout can come only from the specs. A StatefulSet also
    // needs serviceName.
    json spec = {
        {"replicas", 0},
        {"selector", {{"matchLabels", {{"app", name}}}}},
        {"template",
         {{"metadata", {{"labels", {{"app", name}}}}}, {"spec", {{"containers", containers}, {"volumes", volumes}}}}}};
    if (kind == "StatefulSet") spec["serviceName"] = name;
    if (!templates.is_null()) spec["volumeClaimTemplates"] = templates;
    auto made =
        cluster_->Call("POST", apps + "/" + AsciiLower(kind) + "s",
                       {{"apiVersion", "apps/v1"}, {"kind", kind}, {"metadata", {{"name", name}}}, {"spec", spec}});
    ASSERT_TRUE(made) << made.error().Text();
  };
  // A claim template named "data". For StatefulSet pg, pod 0's claim is named data-pg-0 (template,
  // set name, ordinal), as the first case expects.
  const json dataTemplate = json::array(
      {{{"metadata", {{"name", "data"}}},
        {"spec", {{"accessModes", {"ReadWriteOnce"}}, {"resources", {{"requests", {{"storage", "1Gi"}}}}}}}}});
  // The mount path has a trailing slash. The expected layout gives it without one.
  put("StatefulSet", "pg", json::array({container("pg", json::array({mount("data", "/var/lib/postgresql/data/")}))}),
      json::array(), dataTemplate);
  // PGDATA is set below both mounts. The expected layout picks inner-claim at
  // /var/lib/postgresql/data, the deeper mount that holds /var/lib/postgresql/data/pgdata, and
  // container pg and not the sidecar.
  put("Deployment", "pgd",
      json::array(
          {container("sidecar", json::array({mount("logs", "/var/log")})),
           container("pg",
                     json::array({mount("outer", "/var/lib/postgresql"), mount("inner", "/var/lib/postgresql/data")}),
                     json::array({{{"name", "PGDATA"}, {"value", "/var/lib/postgresql/data/pgdata"}}}))}),
      json::array({{{"name", "logs"}, {"emptyDir", json::object()}},
                   claimVol("outer", "outer-claim"),
                   claimVol("inner", "inner-claim")}));
  put("Deployment", "scratch", json::array({container("pg", json::array({mount("tmp", "/var/lib/postgresql/data")}))}),
      json::array({{{"name", "tmp"}, {"emptyDir", json::object()}}}));
  put("Deployment", "sub",
      json::array({container("pg", json::array({mount("data", "/var/lib/postgresql/data", "pg")}))}),
      json::array({claimVol("data", "sub-claim")}));
  put("Deployment", "bare", json::array({container("pg", json::array({mount("data", "/srv")}))}),
      json::array({claimVol("data", "bare-claim")}));
  // A Deployment and a StatefulSet share the name twin. The expected layout is the Deployment's,
  // with claim twin-deployment.
  put("Deployment", "twin", json::array({container("pg", json::array({mount("data", "/var/lib/postgresql/data")}))}),
      json::array({claimVol("data", "twin-deployment")}));
  put("StatefulSet", "twin", json::array({container("pg", json::array({mount("data", "/var/lib/postgresql/data")}))}),
      json::array(), dataTemplate);

  Engine e(options());
  const revision::Revision r = rev("layout-" + ns());
  struct Case {
    std::string host;
    PGLayout want;
    std::string err;
  };
  // Hosts resolve by their first label: "pgd.<ns>.svc.cluster.local" gives workload pgd, and
  // "nope.svc" is reported as "nope".
  const std::vector<Case> cases = {
      {"pg",
       {"StatefulSet", "pg", "pg", "postgres:15", "/var/lib/postgresql/data", "data-pg-0", "/var/lib/postgresql/data"},
       ""},
      {"pgd." + ns() + ".svc.cluster.local",
       {"Deployment", "pgd", "pg", "postgres:15", "/var/lib/postgresql/data/pgdata", "inner-claim",
        "/var/lib/postgresql/data"},
       ""},
      {"twin",
       {"Deployment", "twin", "pg", "postgres:15", "/var/lib/postgresql/data", "twin-deployment",
        "/var/lib/postgresql/data"},
       ""},
      {"scratch", {}, "PGDATA of Deployment scratch isn't on a PersistentVolumeClaim"},
      {"sub", {}, "Deployment sub mounts PGDATA with a subPath, which a warm standby doesn't support"},
      {"bare", {}, "no container of Deployment bare mounts a volume at its PGDATA"},
      {"nope.svc", {}, "no Deployment or StatefulSet named \"nope\" runs the standby's database"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    auto got = e.DrPort()->StandbyLayout(Context::Background(), r, c.host);
    if (c.err.empty()) {
      ASSERT_TRUE(got) << got.error().Text();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Text(), c.err);
    }
  }
  // A read the account may not make is not a missing workload.
  Options noRights = options();
  // This account may read installations but not Deployments or StatefulSets. The 403 must come
  // through as it is, not as the "no Deployment or StatefulSet named" error.
  noRights.API = clusterkit::clientFor(*cluster_, ns(), "stranger",
                                       json::array({rule({"platform.tavrin.io"}, {"installations"}, {"get"})}), true);
  auto refused = Engine(noRights).DrPort()->StandbyLayout(Context::Background(), r, "pg");
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().Text(), StartsWith("get pg: 403 Forbidden: "));
}

}  // namespace
}  // namespace tavrin::k8s
