// A real one-node Kubernetes cluster for tests (testing/kubecluster/cluster.sh):
// kube-apiserver with RBAC, etcd, the controller manager, the scheduler and a
// kubelet on a containerd of its own, all on loopback.
//
// One cluster per test binary, started on first use and stopped when the
// binary exits (also when it dies: the cluster watches the process). When the
// environment variable TAVRIN_KUBECLUSTER names the directory of a running
// cluster (`cluster.sh start` prints it), the tests use that one and leave it
// running; the test command does so for the whole suite.
//
//   TEST(Foo, Bar) {
//     TAVRIN_SHARED_KUBECLUSTER(cluster);            // or TAVRIN_SKIP_WITHOUT when the tools are missing
//     testkit::TestNamespace ns(cluster, "foo");     // deleted at the end of the test
//     ASSERT_TRUE(ns.ok()) << ns.error();
//     auto token = cluster.ServiceAccountToken(ns.Name(), "agent", {.rules = ...});
//     auto sa = testkit::WriteServiceAccountDir(cluster, dir, *token, ns.Name());
//     ... run the agent with sa->env and the directory sa->path ...
//   }
//
// Pods use the image BusyboxImage() (imagePullPolicy Never or IfNotPresent:
// there is no registry); other archives come in with ImportImage. Pods reach
// the test process on PodGateway(), and nothing beyond the machine.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/httpc/httpc.h"
#include "testing/testutil/skip.h"

namespace tavrin::testkit {

// Names the directory of a running cluster to use instead of starting one.
inline constexpr const char* kKubeClusterEnv = "TAVRIN_KUBECLUSTER";

class KubeCluster {
 public:
  // Attaches to the cluster named by TAVRIN_KUBECLUSTER, or starts one
  // (building its programs first when this machine has none yet).
  static Result<std::unique_ptr<KubeCluster>> Start();
  // Stops the cluster when this object started it.
  ~KubeCluster();
  KubeCluster(const KubeCluster&) = delete;
  KubeCluster& operator=(const KubeCluster&) = delete;

  const std::string& Dir() const { return dir_; }
  const std::string& Server() const { return server_; }  // "https://127.0.0.1:PORT"
  const std::string& Host() const { return host_; }      // "127.0.0.1"
  int Port() const { return port_; }
  const std::string& CaFile() const { return caFile_; }
  const std::string& CaPem() const { return caPem_; }
  // A bearer token of the group system:masters.
  const std::string& AdminToken() const { return adminToken_; }
  const std::string& NodeName() const { return node_; }
  const std::string& BusyboxImage() const { return busybox_; }
  // The host's address on the pods' bridge.
  const std::string& PodGateway() const { return podGateway_; }
  // The apiserver's audit log: every request of the tests with its body.
  const std::string& AuditLog() const { return auditLog_; }
  // Whether this object started the cluster (and stops it).
  bool Owned() const { return owned_; }

  // One request to the apiserver with `token` (the admin's when empty); any
  // status is a result, only a failed exchange is an error.
  Result<httpc::Response> Request(std::string_view method, std::string_view path, std::string_view body = {},
                                  std::string_view contentType = "application/json", std::string_view token = {}) const;
  // As the admin, JSON in and out (no body when `body` is null); an answer
  // outside 2xx fails with its status and body. A PATCH is a server-side
  // apply (add "?fieldManager=NAME" to the path).
  Result<nlohmann::json> Call(std::string_view method, std::string_view path,
                              const nlohmann::json& body = nullptr) const;

  // Creates a namespace named after `prefix` with a random suffix.
  Result<std::string> CreateNamespace(std::string_view prefix) const;
  // Deletes a namespace with what Grant made for it; with `wait`, until the
  // namespace is gone (its content deleted and finalized).
  [[nodiscard]] Status DeleteNamespace(const std::string& name, bool wait,
                                       Duration limit = std::chrono::seconds(120)) const;

  // What a service account may do: RBAC policy rules, in a Role of the
  // account's namespace or, with `clusterWide`, a ClusterRole.
  struct Grant {
    nlohmann::json rules = nlohmann::json::array();
    bool clusterWide = false;
  };
  // Makes the service account (when missing), binds it to a role with the
  // given rules, waits until the apiserver's authorizer knows the binding,
  // and gives a token for the account from the TokenRequest API.
  Result<std::string> ServiceAccountToken(const std::string& ns, const std::string& account, const Grant& grant,
                                          std::chrono::seconds expiry = std::chrono::hours(1)) const;

  // Imports an image archive (OCI layout or `docker save`) into the node.
  [[nodiscard]] Status ImportImage(const std::string& archive) const;

  // Waits until the pod has ended (Succeeded or Failed) and gives it.
  Result<nlohmann::json> WaitPodDone(const std::string& ns, const std::string& pod,
                                     Duration limit = std::chrono::seconds(120)) const;
  // The log of a container of a pod, read through the apiserver.
  Result<std::string> PodLog(const std::string& ns, const std::string& pod, const std::string& container) const;

 private:
  KubeCluster() = default;
  [[nodiscard]] Status load(const std::string& dir);
  [[nodiscard]] Status bind(const std::string& ns, const std::string& account, const Grant& grant) const;

  std::string dir_;
  std::string server_;
  std::string host_;
  int port_ = 0;
  std::string caFile_;
  std::string caPem_;
  std::string adminToken_;
  std::string node_;
  std::string busybox_;
  std::string podGateway_;
  std::string auditLog_;
  bool owned_ = false;
  std::unique_ptr<httpc::Client> http_;
};

// Why no cluster can be had on this machine (not root, a program missing),
// or nothing when it can. Tests skip only for this reason; a cluster that
// fails to start is a failure.
std::optional<std::string> KubeClusterUnavailable();
// As KubeClusterUnavailable, for starting a cluster of one's own whatever
// TAVRIN_KUBECLUSTER says.
std::optional<std::string> KubeClusterToolsMissing();

// One cluster for the whole test binary, started on first use and stopped
// when the binary exits. The error of a failed start is kept and given to
// every caller.
Result<KubeCluster*> SharedKubeCluster();

// A namespace for one test, deleted (without waiting) when the object goes.
class TestNamespace {
 public:
  TestNamespace(const KubeCluster& cluster, std::string_view prefix);
  ~TestNamespace();
  TestNamespace(const TestNamespace&) = delete;
  TestNamespace& operator=(const TestNamespace&) = delete;

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  const std::string& Name() const { return name_; }

 private:
  const KubeCluster& cluster_;
  std::string name_;
  std::string error_;
};

// What a process in a pod of the cluster would see: a service-account
// directory (token, ca.crt, namespace) and the service's host and port.
struct ServiceAccountDir {
  std::string path;
  // KUBERNETES_SERVICE_HOST=... and KUBERNETES_SERVICE_PORT=...
  std::vector<std::string> env;
};
// Writes the three files into `dir` (made when missing, mode 0700; files
// 0600).
Result<ServiceAccountDir> WriteServiceAccountDir(const KubeCluster& cluster, const std::string& dir,
                                                 const std::string& token, const std::string& ns);

}  // namespace tavrin::testkit

// In a test body: `name` becomes the shared cluster (a KubeCluster&); the
// test is skipped when no cluster can be had on this machine and fails when
// one should have started and did not.
#define TAVRIN_SHARED_KUBECLUSTER(name) \
  if (auto tavrin_kube_why_ = ::tavrin::testkit::KubeClusterUnavailable()) { \
    TAVRIN_SKIP_WITHOUT(*tavrin_kube_why_); \
  } \
  auto tavrin_kube_##name##_ = ::tavrin::testkit::SharedKubeCluster(); \
  ASSERT_TRUE(tavrin_kube_##name##_) << tavrin_kube_##name##_.error().Text(); \
  ::tavrin::testkit::KubeCluster& name = **tavrin_kube_##name##_
