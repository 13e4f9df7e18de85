// The platform's side of the cluster in tests: the custom resource
// definitions of Installation and Link, and a stand-in for the platform's
// operator that honours exactly the fields of the operator's contract.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/k8sapi/builders.h"
#include "testing/kubecluster/kubecluster.h"

namespace tavrin::testkit {

// Creates or updates the definitions of the cluster-wide Installation and
// Link resources and waits until both are served. Safe to call from every
// test: the definitions are the same each time.
[[nodiscard]] Status InstallPlatformCRDs(const KubeCluster& cluster);

// The file of a bundle that tells the stand-in which workloads to deploy (a
// real operator reads the cluster package instead):
//   [{"name": "web", "kind": "Deployment"},
//    {"name": "pg", "kind": "StatefulSet", "claim": "pg-data"},
//    {"name": "db", "kind": "StatefulSet", "claim": "db-data", "mountPath": "/var/lib/postgresql/data",
//     "hostNetwork": true, "container": {"image": "...", "args": ["postgres", "-p", "15432"], "env": [...]}}]
inline constexpr const char* kStandInWorkloadsFile = "workloads.json";
// The label on every workload the stand-in deploys: the Installation's name.
inline constexpr const char* kStandInInstallationLabel = "tavrin.test/installation";

// A stand-in for the platform's operator, acting as the admin on a task of
// its own until it goes. What it does, and nothing more:
//   Installation: deploys the workloads of the bundle at spec.package.
//     contentRef.path (below the bundle root) into spec.namespace as
//     Deployments and StatefulSets of the busybox image that sleep (or of
//     the container a workload describes, on the node's network if it says
//     so, its claim at its mountPath), with
//     spec.secretRef as their environment and spec.registry.pullSecretRef as
//     their pull Secret; runs all of them for "APPLY", none for "SUSPEND",
//     only those of spec.standby.keepWorkloads while spec.standby is there
//     (the others stopped, their claims kept); for "REMOVE" deletes the
//     workloads, with spec.removeData their claims, then the resource.
//     Reports status.observedGeneration, phase ("Ready", "Suspended",
//     "Standby" once there; "Progressing" or "Suspending" on the way; a
//     failure set by the test), failureReason, workloads (name, ready,
//     message) and the condition "Routed" for spec.domains.
//   Link: status.phase "Ready" for "APPLY", "Removing" for "REMOVE", or
//     "Failed" with failureReason when the test says so.
// Only the resources its options say it serves: another test's are left to
// that test's stand-in.
class StandInOperator {
 public:
  struct Options {
    std::string bundleRoot{};  // the bundle claim's content, as the agent stages it
    Duration interval = std::chrono::milliseconds(200);
    // The Installations and Links this stand-in serves, by name; unset: all.
    // Tests share one cluster, several at once: each serves its own.
    std::function<bool(const std::string& name)> serves{};
  };
  StandInOperator(const KubeCluster& cluster, Options opts);
  ~StandInOperator();
  StandInOperator(const StandInOperator&) = delete;
  StandInOperator& operator=(const StandInOperator&) = delete;

  // The Installation reports this phase ("Failed", "Degraded") and reason.
  void FailInstallation(const std::string& name, const std::string& phase, const std::string& reason);
  // The host of the Installation is reported not routed, for this reason.
  void Unroute(const std::string& installation, const std::string& host, const std::string& reason);
  // The Link reports "Failed" with this reason.
  void FailLink(const std::string& name, const std::string& reason);
  // A paused stand-in neither acts nor reports: an operator that is down.
  void Pause(bool paused);
  // Waits until a whole round has run after the call.
  [[nodiscard]] Status Settle(Duration limit = std::chrono::seconds(30));
  // The last error of a round, if any: a test may show it when a wait fails.
  std::string LastError() const;

 private:
  void round();
  [[nodiscard]] Status installation(const nlohmann::json& inst);
  [[nodiscard]] Status link(const nlohmann::json& lnk);

  const KubeCluster& cluster_;
  Options opts_;
  mutable std::mutex mu_;                                               // guards the fields below
  std::map<std::string, std::pair<std::string, std::string>> failed_;   // installation -> (phase, reason)
  std::map<std::string, std::map<std::string, std::string>> unrouted_;  // installation -> host -> reason
  std::map<std::string, std::string> failedLinks_;                      // link -> reason
  bool paused_ = false;
  uint64_t rounds_ = 0;
  std::string lastError_;
  std::jthread task_;
};

}  // namespace tavrin::testkit
