/*
 * Exercises the test Kubernetes cluster end to end. Most tests take the shared cluster through
 * TAVRIN_SHARED_KUBECLUSTER and make a TestNamespace of their own, so objects of different tests
 * never meet; pods built by busyboxPod are run to their end through runPod, which waits and reads
 * the log back through the apiserver. The attach tests point TAVRIN_KUBECLUSTER, through
 * ScopedEnv, at directories that hold no live cluster. The last group drives cluster.sh directly
 * through script to check how stop treats foreign directories and bind mounts, and that a cluster
 * started with --watch-pid stops itself when the watched process dies.
 */
#include "testing/kubecluster/kubecluster.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "internal/base/fd.h"
#include "internal/base/files.h"
#include "internal/base/process.h"
#include "internal/base/strings.h"
#include "internal/base/time.h"
#include "testing/testutil/paths.h"
#include "testing/testutil/skip.h"

namespace tavrin::testkit {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using ::testing::HasSubstr;

// Built from the source directory at static initialization; script() runs it directly as argv[0],
// so the file must be executable.
const std::string kScript = std::string(testkit::SourceDir()) + "/testing/kubecluster/cluster.sh";

// The one container is always named "main", which runPod relies on when it reads the log.
// imagePullPolicy Never needs the image already on the node. With `pinned`, nodeName bypasses the
// scheduler; the Deployment test passes false so that the scheduler has to place the pod.
json busyboxPod(const KubeCluster& c, const std::string& name, const std::string& script, bool pinned = true) {
  // restartPolicy Never lets the pod end in Succeeded or Failed, which is what WaitPodDone waits
  // for; a grace period of 0 lets deletion proceed without waiting for the container to stop.
  json spec = {{"restartPolicy", "Never"},
               {"terminationGracePeriodSeconds", 0},
               {"containers", json::array({{{"name", "main"},
                                            {"image", c.BusyboxImage()},
                                            {"imagePullPolicy", "Never"},
                                            {"command", {"sh", "-c", script}}}})}};
  if (pinned) spec["nodeName"] = c.NodeName();
  return {{"apiVersion", "v1"}, {"kind", "Pod"}, {"metadata", {{"name", name}}}, {"spec", spec}};
}

// Runs a pod to its end and gives its phase and log.
std::pair<std::string, std::string> runPod(const KubeCluster& c, const std::string& ns, const json& pod) {
  const std::string name = pod["metadata"]["name"];
  // A failed POST is only recorded, not fatal, because this helper returns a value; WaitPodDone
  // then fails for the missing pod and the empty result below fails the caller's checks too.
  auto made = c.Call("POST", "/api/v1/namespaces/" + ns + "/pods", pod);
  EXPECT_TRUE(made) << made.error().Text();
  auto done = c.WaitPodDone(ns, name);
  EXPECT_TRUE(done) << done.error().Text();
  if (!done) return {};
  auto log = c.PodLog(ns, name, "main");
  EXPECT_TRUE(log) << log.error().Text();
  // The phase is empty when the pod has no status.phase, and the log is empty when it could not be
  // read, so either case fails an equality check in the caller.
  return {done->value("/status/phase"_json_pointer, std::string()), log ? *log : ""};
}

TEST(KubeCluster, ApiserverIsReadyAndReportsItsPinnedVersion) {
  TAVRIN_SHARED_KUBECLUSTER(cluster);
  // Request rather than Call: /readyz answers the plain text "ok", not JSON.
  auto ready = cluster.Request("GET", "/readyz");
  ASSERT_TRUE(ready) << ready.error().Text();
  EXPECT_EQ(ready->status, 200);
  EXPECT_EQ(ready->body, "ok");
  auto version = cluster.Call("GET", "/version");
  ASSERT_TRUE(version) << version.error().Text();
  // Without the version flags at build time it would be v0.0.0-master.
  EXPECT_THAT(version->value("gitVersion", ""), ::testing::StartsWith("v1."));
  // WriteServiceAccountDir and the raw client in ServiceAccountDirServesAsInAPod build their
  // address from Host and Port, so Server must agree with them.
  EXPECT_EQ(cluster.Server(), fmt::format("https://{}:{}", cluster.Host(), cluster.Port()));
}

TEST(KubeCluster, NodeIsReady) {
  TAVRIN_SHARED_KUBECLUSTER(cluster);
  auto node = cluster.Call("GET", "/api/v1/nodes/" + cluster.NodeName());
  ASSERT_TRUE(node) << node.error().Text();
  bool ready = false;
  // A node without conditions yields an empty array, and `ready` stays false.
  for (const json& cond : node->value("/status/conditions"_json_pointer, json::array())) {
    // A later Ready entry overrides an earlier one; with no Ready entry at all the node counts as
    // not ready.
    if (cond.value("type", "") == "Ready") ready = cond.value("status", "") == "True";
  }
  EXPECT_TRUE(ready) << node->value("status", json::object()).dump();
}

// A busybox pod bound to the node runs to its end; its phase, exit code and
// log read back through the apiserver.
TEST(KubeCluster, BusyboxPodOnTheNodeEndsWithItsExitCodeAndLog) {
  TAVRIN_SHARED_KUBECLUSTER(cluster);
  TestNamespace ns(cluster, "echo");
  ASSERT_TRUE(ns.ok()) << ns.error();
  struct Case {
    std::string name;
    std::string script;
    std::string phase;
    int exitCode;
    std::string log;
  };
  // The failing case shows that output written before a non-zero exit is still in the log: "echo
  // going; exit 3" gives phase Failed, exit code 3 and the log "going\n".
  const std::vector<Case> cases = {
      {"echo", "echo hello from the pod", "Succeeded", 0, "hello from the pod\n"},
      {"fail", "echo going; exit 3", "Failed", 3, "going\n"},
  };
  // The pods run one after another in the same namespace, each named after its case.
  for (const Case& c : cases) {
    auto [phase, log] = runPod(cluster, ns.Name(), busyboxPod(cluster, c.name, c.script));
    EXPECT_EQ(phase, c.phase) << c.name;
    EXPECT_EQ(log, c.log) << c.name;
    auto pod = cluster.Call("GET", "/api/v1/namespaces/" + ns.Name() + "/pods/" + c.name);
    ASSERT_TRUE(pod) << pod.error().Text();
    // -1 is the default when the first container has no terminated state, so a pod that never ran
    // cannot pass for exit code 0.
    EXPECT_EQ(pod->value("/status/containerStatuses/0/state/terminated/exitCode"_json_pointer, -1), c.exitCode)
        << c.name;
  }
}

// The scheduler places pods that do not name their node, and the controller
// manager turns a Deployment into a ReplicaSet and a pod.
TEST(KubeCluster, DeploymentGetsAScheduledRunningPod) {
  TAVRIN_SHARED_KUBECLUSTER(cluster);
  TestNamespace ns(cluster, "deploy");
  ASSERT_TRUE(ns.ok()) << ns.error();
  // The name is empty because only the spec is reused as the template; unpinned, so the scheduler
  // must choose the node.
  json pod = busyboxPod(cluster, "", "sleep 3600", false);
  json tmpl = {{"metadata", {{"labels", {{"app", "sleeper"}}}}}, {"spec", pod["spec"]}};
  // A Deployment's pod template only accepts restartPolicy Always; `sleep 3600` keeps the pod
  // running so readyReplicas can reach 1.
  tmpl["spec"]["restartPolicy"] = "Always";
  auto made = cluster.Call(
      "POST", "/apis/apps/v1/namespaces/" + ns.Name() + "/deployments",
      {{"apiVersion", "apps/v1"},
       {"kind", "Deployment"},
       {"metadata", {{"name", "sleeper"}}},
       {"spec", {{"replicas", 1}, {"selector", {{"matchLabels", {{"app", "sleeper"}}}}}, {"template", tmpl}}}});
  ASSERT_TRUE(made) << made.error().Text();
  json last;
  // Polls every 200ms for up to 120s; `last` keeps the latest answer so that a timeout can print
  // the deployment's status.
  auto ready = PollUntil(Context::Background(), 200ms, 120s, [&] {
    auto d = cluster.Call("GET", "/apis/apps/v1/namespaces/" + ns.Name() + "/deployments/sleeper");
    if (d) last = *d;
    return d && d->value("/status/readyReplicas"_json_pointer, 0) == 1;
  });
  // Both the poll's own error and a timeout with the condition unmet fail here.
  ASSERT_TRUE(ready && *ready) << last.value("status", json::object()).dump();
  // The selector app=sleeper, with "=" percent-encoded as %3D.
  auto pods = cluster.Call("GET", "/api/v1/namespaces/" + ns.Name() + "/pods?labelSelector=app%3Dsleeper");
  ASSERT_TRUE(pods) << pods.error().Text();
  ASSERT_EQ(pods->at("items").size(), 1u);
  // The template set no nodeName, so this one was set by the scheduler.
  EXPECT_EQ(pods->at("items")[0].value("/spec/nodeName"_json_pointer, ""), cluster.NodeName());
}

TEST(KubeCluster, DeletedNamespaceGoesWithItsContent) {
  TAVRIN_SHARED_KUBECLUSTER(cluster);
  // CreateNamespace rather than TestNamespace, because the test deletes the namespace itself and
  // waits for it.
  auto ns = cluster.CreateNamespace("gone");
  ASSERT_TRUE(ns) << ns.error().Text();
  auto cm = cluster.Call("POST", "/api/v1/namespaces/" + *ns + "/configmaps",
                         {{"metadata", {{"name", "kept"}}}, {"data", {{"k", "v"}}}});
  ASSERT_TRUE(cm) << cm.error().Text();
  // A cluster-wide grant makes a ClusterRole named after the namespace and the account (looked up
  // below), which lives outside the namespace and must still go when the namespace is deleted.
  auto token = cluster.ServiceAccountToken(
      *ns, "wide",
      {.rules = json::array({{{"apiGroups", {""}}, {"resources", {"nodes"}}, {"verbs", {"get"}}}}),
       .clusterWide = true});
  ASSERT_TRUE(token) << token.error().Text();
  // With wait=true the 404 checks below do not race the namespace's finalization.
  auto deleted = cluster.DeleteNamespace(*ns, true);
  ASSERT_TRUE(deleted) << deleted.error().Text();
  auto gone = cluster.Request("GET", "/api/v1/namespaces/" + *ns);
  ASSERT_TRUE(gone) << gone.error().Text();
  EXPECT_EQ(gone->status, 404);
  // The cluster-wide grant made for the namespace went with it.
  auto role =
      cluster.Request("GET", fmt::format("/apis/rbac.authorization.k8s.io/v1/clusterroles/tavrin-test-{}-wide", *ns));
  ASSERT_TRUE(role) << role.error().Text();
  EXPECT_EQ(role->status, 404);
}

// A token of a service account with a narrow Role may do what the Role
// grants and nothing else.
TEST(KubeCluster, ServiceAccountTokenIsRefusedOutsideItsGrant) {
  TAVRIN_SHARED_KUBECLUSTER(cluster);
  TestNamespace ns(cluster, "grant");
  // A second namespace that the Role does not cover, for the "another namespace" case.
  TestNamespace other(cluster, "other");
  ASSERT_TRUE(ns.ok() && other.ok()) << ns.error() << other.error();
  auto token = cluster.ServiceAccountToken(
      ns.Name(), "agent",
      {.rules = json::array({{{"apiGroups", {""}}, {"resources", {"configmaps"}}, {"verbs", {"get", "list"}}}})});
  ASSERT_TRUE(token) << token.error().Text();

  struct Case {
    std::string what;
    std::string method;
    std::string path;
    int status;
  };
  const std::vector<Case> cases = {
      {"granted list", "GET", "/api/v1/namespaces/" + ns.Name() + "/configmaps", 200},
      {"verb not granted", "POST", "/api/v1/namespaces/" + ns.Name() + "/configmaps", 403},
      {"resource not granted", "GET", "/api/v1/namespaces/" + ns.Name() + "/secrets", 403},
      {"another namespace", "GET", "/api/v1/namespaces/" + other.Name() + "/configmaps", 403},
      {"cluster scope", "GET", "/api/v1/nodes", 403},
  };
  for (const Case& c : cases) {
    // Only the POST case needs a body; the token is passed explicitly, otherwise the admin's would
    // be used and every case would pass.
    auto r = cluster.Request(c.method, c.path, c.method == "POST" ? R"({"metadata":{"name":"x"}})" : "",
                             "application/json", *token);
    ASSERT_TRUE(r) << c.what << ": " << r.error().Text();
    EXPECT_EQ(r->status, c.status) << c.what << ": " << r->body;
  }
  // A token the apiserver cannot authenticate gets 401, unlike the authenticated but unauthorized
  // cases above, which get 403.
  auto forged = cluster.Request("GET", "/api/v1/namespaces/" + ns.Name() + "/configmaps", "", "", "not-a-token");
  ASSERT_TRUE(forged) << forged.error().Text();
  EXPECT_EQ(forged->status, 401);
}

TEST(KubeCluster, ServiceAccountDirServesAsInAPod) {
  TAVRIN_SHARED_KUBECLUSTER(cluster);
  TestNamespace ns(cluster, "sadir");
  ASSERT_TRUE(ns.ok()) << ns.error();
  auto token = cluster.ServiceAccountToken(
      ns.Name(), "agent",
      {.rules = json::array({{{"apiGroups", {""}}, {"resources", {"pods"}}, {"verbs", {"list"}}}})});
  ASSERT_TRUE(token) << token.error().Text();
  auto tmp = fs::MakeTempDir("tavrin-sadir-");
  ASSERT_TRUE(tmp) << tmp.error().Text();
  // A subdirectory that does not yet exist, so WriteServiceAccountDir has to create it and its
  // 0700 mode can be checked.
  const std::string dir = fs::Join(*tmp, "serviceaccount");
  auto sa = WriteServiceAccountDir(cluster, dir, *token, ns.Name());
  ASSERT_TRUE(sa) << sa.error().Text();
  EXPECT_EQ(sa->path, dir);
  EXPECT_THAT(sa->env, ::testing::ElementsAre("KUBERNETES_SERVICE_HOST=" + cluster.Host(),
                                              "KUBERNETES_SERVICE_PORT=" + std::to_string(cluster.Port())));
  for (const char* file : {"token", "ca.crt", "namespace"}) {
    auto mode = fs::Mode(fs::Join(dir, file));
    ASSERT_TRUE(mode) << file;
    EXPECT_EQ(*mode, 0600u) << file;
  }
  EXPECT_EQ(*fs::Mode(dir), 0700u);

  // A client that has only the directory and the two variables, as the agent
  // in a pod would.
  auto ca = fs::ReadFile(fs::Join(dir, "ca.crt"));
  auto tok = fs::ReadFile(fs::Join(dir, "token"));
  auto nsName = fs::ReadFile(fs::Join(dir, "namespace"));
  ASSERT_TRUE(ca && tok && nsName);
  // The client trusts only the CA from ca.crt and reaches the apiserver at the host and port that
  // the two variables name.
  httpc::Client client({.timeout = 30s, .ca_pem = *ca, .tls12_min = true});
  auto r =
      client.Do(Context::Background(),
                {.method = "GET",
                 .url = fmt::format("https://{}:{}/api/v1/namespaces/{}/pods", cluster.Host(), cluster.Port(), *nsName),
                 .headers = {{"Authorization", "Bearer " + *tok}},
                 .body = ""});
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->status, 200) << r->body;
  (void)fs::RemoveAll(*tmp);
}

// Pods reach each other on the bridge and the test process on the gateway,
// and nothing off the machine.
// The name of the interface that holds `address`; empty when none does.
std::string interfaceWith(const std::string& address) {
  ifaddrs* all = nullptr;
  if (::getifaddrs(&all) != 0) return "";
  std::string name;
  for (const ifaddrs* a = all; a != nullptr && name.empty(); a = a->ifa_next) {
    if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET) continue;
    char text[INET_ADDRSTRLEN] = {};
    const auto* in = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
    if (::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text) != nullptr && address == text) name = a->ifa_name;
  }
  ::freeifaddrs(all);
  return name;
}

TEST(KubeCluster, PodsReachEachOtherAndTheHostOnlyOnTheBridge) {
  TAVRIN_SHARED_KUBECLUSTER(cluster);
  TestNamespace ns(cluster, "net");
  ASSERT_TRUE(ns.ok()) << ns.error();
  // The bridge keeps the MAC address it was given (addr_assign_type 3: set
  // by hand) while pods come and go: a pod whose neighbour entry still held
  // an address the bridge had left would lose the host for tens of seconds.
  const std::string bridge = interfaceWith(cluster.PodGateway());
  ASSERT_FALSE(bridge.empty()) << "no interface holds " << cluster.PodGateway();
  const std::string sys = "/sys/class/net/" + bridge + "/";
  EXPECT_EQ(TrimSpaceCopy(fs::ReadFile(sys + "addr_assign_type").value_or("")), "3");
  // Kept to compare after the pods below have come and gone.
  const std::string mac = fs::ReadFile(sys + "address").value_or("");

  // A listener of the test process on the gateway address.
  Fd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  ASSERT_EQ(::inet_pton(AF_INET, cluster.PodGateway().c_str(), &addr.sin_addr), 1);
  // Port 0 in `addr` lets the kernel choose a free port, which getsockname reads back.
  ASSERT_EQ(::bind(listener.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << cluster.PodGateway();
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(listener.Get(), reinterpret_cast<sockaddr*>(&addr), &len), 0);
  ASSERT_EQ(::listen(listener.Get(), 4), 0);
  const int hostPort = ntohs(addr.sin_port);
  // Answers one connection with the 10 bytes "from-host\n" and closes it; the shutdown at the end
  // wakes accept if no pod ever connected, so the thread can be joined.
  std::jthread answer([&] {
    Fd conn(::accept(listener.Get(), nullptr, nullptr));
    if (conn.Get() >= 0) (void)!::write(conn.Get(), "from-host\n", 10);
  });

  auto server = cluster.Call("POST", "/api/v1/namespaces/" + ns.Name() + "/pods",
                             busyboxPod(cluster, "server", "echo from-pod | nc -l -p 8080"));
  ASSERT_TRUE(server) << server.error().Text();
  std::string ip;
  // Waits until the server pod is Running and has an IP that the client can dial.
  auto running = PollUntil(Context::Background(), 200ms, 120s, [&] {
    auto p = cluster.Call("GET", "/api/v1/namespaces/" + ns.Name() + "/pods/server");
    if (!p || p->value("/status/phase"_json_pointer, "") != "Running") return false;
    ip = p->value("/status/podIP"_json_pointer, "");
    return !ip.empty();
  });
  ASSERT_TRUE(running && *running);

  // nc -l may not be listening yet when the pod shows Running, so the client retries up to ten
  // times half a second apart and stops at the first success; it then dials the host's listener
  // once, and finally an address off the machine, which must fail for "no-uplink" to appear.
  const std::string script = fmt::format(
      "for i in 1 2 3 4 5 6 7 8 9 10; do nc -w 2 {ip} 8080 </dev/null && break; sleep 0.5; done; "
      "nc -w 2 {gw} {port} </dev/null; "
      "nc -w 2 192.0.2.2 22 </dev/null || echo no-uplink",
      fmt::arg("ip", ip), fmt::arg("gw", cluster.PodGateway()), fmt::arg("port", hostPort));
  auto [phase, log] = runPod(cluster, ns.Name(), busyboxPod(cluster, "client", script));
  EXPECT_EQ(phase, "Succeeded");
  EXPECT_THAT(log, HasSubstr("from-pod\n"));
  EXPECT_THAT(log, HasSubstr("from-host\n"));
  EXPECT_THAT(log, HasSubstr("no-uplink\n"));
  ::shutdown(listener.Get(), SHUT_RDWR);
  // The bridge's MAC address must be the same after the pods came and went.
  EXPECT_EQ(fs::ReadFile(sys + "address").value_or(""), mac);
}

// An archive made elsewhere (here from a root file system of the test's
// own) runs once imported.
TEST(KubeCluster, ImportedArchiveRunsInAPod) {
  TAVRIN_SHARED_KUBECLUSTER(cluster);
  TestNamespace ns(cluster, "import");
  ASSERT_TRUE(ns.ok()) << ns.error();
  auto tmp = fs::MakeTempDir("tavrin-image-");
  ASSERT_TRUE(tmp) << tmp.error().Text();
  const std::string root = fs::Join(*tmp, "rootfs");
  // A minimal root file system: a bin directory for busybox and a marker file that the pod reads
  // back.
  ASSERT_TRUE(fs::MkdirAll(root + "/bin", 0755));
  ASSERT_TRUE(fs::WriteFile(root + "/marker", "imported-image\n", 0644));
  proc::Spec cp{.argv = {"cp", "/bin/busybox", root + "/bin/busybox"}};
  ASSERT_TRUE(proc::Run(Context::Background(), cp));
  const std::string archive = fs::Join(*tmp, "image.tar");
  // ociarchive.py packs the root file system into an archive tagged tavrin.test/imported:1, with
  // /bin/busybox as its entrypoint.
  proc::Spec pack{.argv = {"python3", std::string(testkit::SourceDir()) + "/testing/kubecluster/ociarchive.py", root,
                           "tavrin.test/imported:1", archive, "--entrypoint", "/bin/busybox"}};
  auto packed = proc::Run(Context::Background(), pack);
  ASSERT_TRUE(packed) << packed.error().Text();

  auto imported = cluster.ImportImage(archive);
  ASSERT_TRUE(imported) << imported.error().Text();
  json pod = busyboxPod(cluster, "imported", "");
  // busyboxPod gives the pod's shape; the image and command are replaced so the pod runs from the
  // imported archive alone.
  pod["spec"]["containers"][0]["image"] = "tavrin.test/imported:1";
  pod["spec"]["containers"][0]["command"] = {"/bin/busybox", "cat", "/marker"};
  auto [phase, log] = runPod(cluster, ns.Name(), pod);
  EXPECT_EQ(phase, "Succeeded");
  EXPECT_EQ(log, "imported-image\n");

  // Importing a path that does not exist must fail with a message naming the missing archive.
  auto missing = cluster.ImportImage(fs::Join(*tmp, "no-such.tar"));
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().Text(), HasSubstr("no such archive"));
  (void)fs::RemoveAll(*tmp);
}

TEST(KubeCluster, CallQuotesTheStatusAndBodyOfARefusal) {
  TAVRIN_SHARED_KUBECLUSTER(cluster);
  auto missing = cluster.Call("GET", "/api/v1/namespaces/no-such-namespace-here");
  ASSERT_FALSE(missing);
  // Call's error reads "METHOD PATH: STATUS: " followed by the body of the refusal.
  EXPECT_THAT(missing.error().Text(), HasSubstr("GET /api/v1/namespaces/no-such-namespace-here: 404: "));
  EXPECT_THAT(missing.error().Text(), HasSubstr("\"reason\":\"NotFound\""));
}

// ---------------------------------------------------------------- attaching

class ScopedEnv {
 public:
  // Saves the variable's previous value, or its absence, and restores it on destruction, so the
  // rest of the binary sees TAVRIN_KUBECLUSTER unchanged.
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // Only the pointer is kept, so the name must outlive the object; kKubeClusterEnv is a string
  // literal.
  const char* name_;
  std::optional<std::string> old_;
};

TEST(KubeClusterAttach, NamedDirectoryThatIsNoClusterFails) {
  auto tmp = fs::MakeTempDir("tavrin-notcluster-");
  ASSERT_TRUE(tmp) << tmp.error().Text();
  {
    ScopedEnv env(kKubeClusterEnv, *tmp);
    // Setting the variable means a cluster is expected, so an empty directory fails the test
    // rather than skipping it.
    EXPECT_EQ(KubeClusterUnavailable(), std::nullopt) << "a named cluster is never skipped";
    auto c = KubeCluster::Start();
    ASSERT_FALSE(c);
    // The directory lacks cluster.env, and the error must say so.
    EXPECT_THAT(c.error().Text(), HasSubstr("cluster.env"));
  }
  {
    // A cluster that has gone away: its files stand, nothing answers.
    const std::string ca = fs::Join(*tmp, "ca.crt");
    const std::string token = fs::Join(*tmp, "token");
    ASSERT_TRUE(fs::WriteFile(ca, "", 0600));
    ASSERT_TRUE(fs::WriteFile(token, "t", 0600));
    // Port 1 on loopback, where nothing answers; the remaining keys only need to be present for
    // loading to get as far as contacting the server.
    ASSERT_TRUE(fs::WriteFile(fs::Join(*tmp, "cluster.env"),
                              fmt::format("TAVRIN_KUBE_SERVER=https://127.0.0.1:1\nTAVRIN_KUBE_HOST=127.0.0.1\n"
                                          "TAVRIN_KUBE_PORT=1\nTAVRIN_KUBE_CA={}\nTAVRIN_KUBE_TOKEN_FILE={}\n"
                                          "TAVRIN_KUBE_NODE=localhost\nTAVRIN_KUBE_BUSYBOX=b:1\n"
                                          "TAVRIN_KUBE_POD_GATEWAY=198.51.100.1\nTAVRIN_KUBE_AUDIT_LOG=/dev/null\n",
                                          ca, token),
                              0600));
    ScopedEnv env(kKubeClusterEnv, *tmp);
    auto c = KubeCluster::Start();
    ASSERT_FALSE(c);
    // The error names the address that failed to answer.
    EXPECT_THAT(c.error().Text(), HasSubstr("127.0.0.1:1"));
  }
  (void)fs::RemoveAll(*tmp);
}

// ---------------------------------------------------------------- cluster.sh

Result<proc::Output> script(std::vector<std::string> args) {
  proc::Spec spec{.argv = {kScript}};
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  proc::Output out;
  auto r = proc::Run(Context::Background(), spec, &out);
  // On failure the script's trimmed stdout and stderr are wrapped into the error, so tests can
  // match its messages.
  if (!r) return Fail(Wrap(r.error(), TrimSpace(out.out + out.err)));
  return out;
}

// The directory lacks the tavrin-kubecluster marker file that the next test creates, so stop must
// refuse it and leave its content in place.
TEST(ClusterScript, StopRefusesADirectoryThatIsNoCluster) {
  auto tmp = fs::MakeTempDir("tavrin-keep-");
  ASSERT_TRUE(tmp) << tmp.error().Text();
  ASSERT_TRUE(fs::WriteFile(fs::Join(*tmp, "precious"), "x", 0600));
  auto r = script({"stop", *tmp});
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Text(), HasSubstr("not a cluster directory"));
  EXPECT_TRUE(fs::Exists(fs::Join(*tmp, "precious")));
  (void)fs::RemoveAll(*tmp);
}

// What a pod's volume binds into the cluster's directory stays where it
// came from: stop unmounts before it removes.
TEST(ClusterScript, StopUnmountsBeforeRemovingAndSparesTheBoundSource) {
  if (::geteuid() != 0) TAVRIN_SKIP_WITHOUT("mounting needs root");
  auto tmp = fs::MakeTempDir("tavrin-stop-");
  ASSERT_TRUE(tmp) << tmp.error().Text();
  const std::string source = fs::Join(*tmp, "hostpath");
  const std::string dir = fs::Join(*tmp, "cluster");
  const std::string target = dir + "/kubelet/pods/p/volumes/v";
  ASSERT_TRUE(fs::MkdirAll(source, 0700));
  ASSERT_TRUE(fs::WriteFile(source + "/data", "keep me", 0600));
  ASSERT_TRUE(fs::MkdirAll(target, 0700));
  // The marker file that makes stop accept the directory, unlike the one in the test above.
  ASSERT_TRUE(fs::WriteFile(dir + "/tavrin-kubecluster", "", 0600));
  // A bind mount where the kubelet would put a pod's volume; removing through it without
  // unmounting first would delete the source's data.
  ASSERT_EQ(::mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);

  auto r = script({"stop", dir});
  EXPECT_TRUE(r) << r.error().Text();
  EXPECT_FALSE(fs::Exists(dir));
  auto kept = fs::ReadFile(source + "/data");
  ASSERT_TRUE(kept) << kept.error().Text();
  EXPECT_EQ(*kept, "keep me");
  // If stop left the mount behind, detach it so that RemoveAll below cannot go through it into
  // `source`.
  if (fs::Exists(target)) (void)::umount2(target.c_str(), MNT_DETACH);
  (void)fs::RemoveAll(*tmp);
}

// A cluster watching a process stops itself, pods and all, when that
// process dies without a word.
TEST(ClusterScript, ClusterStopsWhenTheWatchedProcessDies) {
  // A cluster of its own, also when the others share one.
  if (auto why = KubeClusterToolsMissing()) TAVRIN_SKIP_WITHOUT(*why);
  // The child only waits in pause() and serves as the process the cluster watches.
  pid_t watched = ::fork();
  ASSERT_GE(watched, 0);
  if (watched == 0) {
    ::pause();
    ::_exit(0);
  }
  // Starts a private cluster; the script prints the cluster's directory on stdout.
  auto started = script({"start", "--watch-pid", std::to_string(watched)});
  // The child is killed and reaped before FAIL returns, so it does not outlive the test.
  if (!started) {
    ::kill(watched, SIGKILL);
    ::waitpid(watched, nullptr, 0);
    FAIL() << started.error().Text();
  }
  const std::string dir = TrimSpaceCopy(started->out);
  // The pids directory holds one file per daemon with its process id; unreadable files are
  // skipped.
  auto pids = fs::ReadDir(dir + "/pids");
  ASSERT_TRUE(pids) << pids.error().Text();
  std::vector<int> daemons;
  for (const std::string& f : *pids) {
    auto text = fs::ReadFile(dir + "/pids/" + f);
    if (text) daemons.push_back(std::atoi(text->c_str()));
  }
  ASSERT_FALSE(daemons.empty());

  ::kill(watched, SIGKILL);
  ::waitpid(watched, nullptr, 0);
  // Waits up to 60s for the cluster to notice the death, stop, and remove its directory.
  auto gone = PollUntil(Context::Background(), 200ms, 60s, [&] { return !fs::Exists(dir); });
  if (!gone || !*gone) {
    // Stops the cluster by hand so it does not outlive the failed test.
    auto stopped = script({"stop", dir});
    FAIL() << dir << " still there" << (stopped ? "" : "; stop: " + stopped.error().Text());
  }
  // kill with signal 0 only checks that the process exists; it must fail for every daemon of the
  // stopped cluster.
  for (int pid : daemons) EXPECT_NE(::kill(pid, 0), 0) << "process " << pid << " outlived its cluster";
}

}  // namespace
}  // namespace tavrin::testkit
