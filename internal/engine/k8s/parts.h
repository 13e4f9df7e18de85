// The parts behind the Kubernetes engine, over one shared core (options, API
// client, clock). The engine (engine.h, engine.cpp) and the cluster DR port
// (clusterdr.h, clusterdr.cpp) share one of each and forward to them; tests
// build them directly. For this package's sources and tests only: it names the
// records of its operations without including them, so that each
// operation's file may include it and nothing here includes one back.
//
// Files of this package:
//   drport.h       the cluster DR port: what DR operations may ask
//   clusterdr.*    the one object that implements it over the parts
//   options.h      what the engine is built with
//   engine.*       the engine, its face over the parts
//   parts.h        the parts (this file); core.cpp the core
//   names.*        the object name rule, the default namespace, pod name parts
//   drport.cpp     the names, labels and shipper specs of the DR port
//   staging.cpp    directories, applied marker, bundle staging, environment
//   apply.*        the Installation apply and the wait for the operator
//   status.cpp     service, route and link states read back; promote, fence
//   hold.cpp       the hold file: workload holds and seeding markers
//   workload_holds.cpp  holds of standby workloads and claim release
//   toolbox_pods.* outside infrastructure provisioned in toolbox pods
//   layout.*       the data layout of a standby's PostgreSQL
//   pods.*         what every work pod shares
//   drpods.*       DR step pods and their names
//   shippers.*     shipper pods with their Secret and claim
//   sweep.*        finding and deleting DR pods, the sweep, an operation's removal
//   store_pods.*   a store's database pods: ReadWriteOncePod, node architecture
//   hba.*          the hba edit records
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bundle/bundle.h"
#include "internal/backup/step.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/engine/engine.h"
#include "internal/engine/k8s/drport.h"
#include "internal/engine/k8s/names.h"
#include "internal/engine/k8s/options.h"
#include "internal/engine/secrets.h"
#include "internal/k8sapi/builders.h"
#include "internal/k8sapi/k8sapi.h"
#include "internal/k8sapi/records.h"
#include "internal/link/report.h"
#include "internal/revision/revision.h"
#include "internal/toolbox/toolbox.h"
#include "internal/transport/records.h"

namespace tavrin::k8s {

// Declared beside the operations that make them; named here only.
struct podEnd;
struct installationStatus;
struct standbyWorkloadDoc;

// The file in an installation's directory whose presence says the engine has
// applied it; it holds the revision id last applied.
inline constexpr std::string_view kAppliedFile = ".tavrin-applied";
// How long a deleted object may take to be gone.
inline constexpr std::chrono::seconds kGoneTimeout{120};
// How long the operator may take to report an Installation's phase, unless
// the options say otherwise.
inline constexpr std::chrono::minutes kDefaultRolloutTimeout{15};
// How long a standby's data claim may stay mounted by other pods.
inline constexpr std::chrono::seconds kClaimReleaseTimeout{300};

// The names in their order, those that `held` contains left out.
std::vector<std::string> withoutHeld(const std::vector<std::string>& names, const std::vector<std::string>& held);

// Added to the name of a corrupt hold file or hba edit record set aside.
inline constexpr std::string_view kHoldAsideSuffix = ".unreadable";

// A seed under way: the base being laid down and when it began (UTC).
struct seedMarker {
  std::string Base{};
  TimePoint Since{};
  bool operator==(const seedMarker&) const = default;
};
// The hold file of one installation: the workloads held down, in the order
// they were held, and the seeds under way.
struct standbyHold {
  std::vector<std::string> Workloads{};
  std::map<std::string, seedMarker> Seeding{};
};

}  // namespace tavrin::k8s

namespace tavrin::k8s::detail {

// The options, the API client and the clock, and the waits every part shares.
class Core {
 public:
  explicit Core(Options opts);
  ~Core();
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;
  const Options& options() const { return opts_; }

  NowFunc now() const;
  Result<const k8sapi::Client*> api(std::string_view op) const;
  // Waits one interval; false when the context ended first.
  bool pause(const Context& ctx, Duration d) const;
  Duration pollInterval() const;
  Duration rolloutTimeout() const;
  // The namespace of the installation: the Installation resource's, once it
  // exists, so that an installation never moves; else the revision's or the
  // default one.
  Result<std::string> namespaceFor(const Context& ctx, const revision::Revision& rev) const;
  // Deletes the object and waits until it is gone.
  [[nodiscard]] Status deleteAndWait(const Context& ctx, std::string_view collection, std::string_view name) const;
  // Waits until reading the object answers not found, at most kGoneTimeout.
  [[nodiscard]] Status waitGone(const Context& ctx, std::string_view collection, std::string_view name) const;
  // Waits, at most `limit`, for the pod to end ("Succeeded" or "Failed"). A
  // read that fails ends the wait with its error when `stopOnReadError`, and
  // is passed over otherwise. A pod that cannot start ends the wait too: an
  // image that cannot be pulled, or a container that cannot be created, at
  // once, and a pod that stays unscheduled, or whose volumes keep failing to
  // mount, once kPodStartGrace has passed.
  Result<podEnd> waitPodEnd(const Context& ctx, std::string_view ns, std::string_view name, Duration limit,
                            bool stopOnReadError) const;

 private:
  std::unique_ptr<const Options> owned_;
  const Options& opts_ = *owned_;
};

// What every part shares: the core, reached under the names it gives.
class Part {
 protected:
  explicit Part(const Core& core) : core_(core), opts_(core.options()) {}

  NowFunc now() const { return core_.now(); }
  Result<const k8sapi::Client*> api(std::string_view op) const { return core_.api(op); }
  bool pause(const Context& ctx, Duration d) const { return core_.pause(ctx, d); }
  Duration pollInterval() const { return core_.pollInterval(); }
  Duration rolloutTimeout() const { return core_.rolloutTimeout(); }
  Result<std::string> namespaceFor(const Context& ctx, const revision::Revision& rev) const {
    return core_.namespaceFor(ctx, rev);
  }
  [[nodiscard]] Status deleteAndWait(const Context& ctx, std::string_view collection, std::string_view name) const {
    return core_.deleteAndWait(ctx, collection, name);
  }
  [[nodiscard]] Status waitGone(const Context& ctx, std::string_view collection, std::string_view name) const {
    return core_.waitGone(ctx, collection, name);
  }
  Result<podEnd> waitPodEnd(const Context& ctx, std::string_view ns, std::string_view name, Duration limit,
                            bool stopOnReadError) const;

  const Core& core_;
  const Options& opts_;
};

// The hold file and the workload holds (hold.cpp, workload_holds.cpp). Its
// lock serialises every read-modify-write of the hold file and of
// keepWorkloads, and the apply's read of the hold file with its write of the
// Installation.
class HoldFile : public Part {
 public:
  explicit HoldFile(const Core& core) : Part(core) {}
  std::mutex& mutex() { return mu_; }

  // A missing file is an empty hold. One that cannot be read or does not
  // decode is never taken for one: the read fails; a corrupt one is also set
  // aside (kHoldAsideSuffix added to its name) for the operator to read,
  // and while it is there every read fails (readStateRecord, hold.h).
  // Writes remove the file when nothing is left in it.
  std::string holdPath(const revision::Revision& rev) const;
  std::string asidePath(const revision::Revision& rev) const;
  [[nodiscard]] Result<standbyHold> readHold(const revision::Revision& rev) const;
  [[nodiscard]] Result<std::vector<std::string>> heldWorkloads(const revision::Revision& rev) const;
  [[nodiscard]] Status writeHold(const revision::Revision& rev, const standbyHold& hold) const;
  // Writes the workloads, keeping the file's seeding markers.
  [[nodiscard]] Status writeHolds(const revision::Revision& rev, const std::vector<std::string>& workloads) const;
  // Drops every hold whose workload has no seeding marker.
  [[nodiscard]] Status clearHolds(const revision::Revision& rev);
  // One error naming every unfinished seed, in workload order; none when
  // there is none.
  [[nodiscard]] Status unfinishedSeeds(const revision::Revision& rev) const;
  [[nodiscard]] Status MarkSeeding(const revision::Revision& rev, const std::string& workload,
                                   const std::string& baseID);
  [[nodiscard]] Status ClearSeeding(const revision::Revision& rev, const std::string& workload);
  [[nodiscard]] Result<std::string> UnfinishedSeed(const revision::Revision& rev, const std::string& workload) const;

  [[nodiscard]] Status HoldWorkload(const Context& ctx, const revision::Revision& rev, const std::string& workload);
  [[nodiscard]] Status ReleaseWorkload(const Context& ctx, const revision::Revision& rev, const std::string& workload);
  [[nodiscard]] Status setHold(const Context& ctx, const revision::Revision& rev, const std::string& workload,
                               bool hold);

 private:
  std::mutex mu_;
};

// DR step pods, the DR pod sweep, a store's pods, the claim pods, the hba
// edit records and a standby's data layout (drpods.cpp, sweep.cpp,
// store_pods.cpp, workload_holds.cpp, hba.cpp, layout.cpp).
class DrPodWork : public Part {
 public:
  explicit DrPodWork(const Core& core) : Part(core) {}

  // The step runner of one operation: each list it is given runs as a DR
  // step pod for `rev` and `opId` with `opts`. It must not outlive this.
  std::unique_ptr<backup::StepRunner> runner(revision::Revision rev, std::string opId, DrPodOptions opts);

  [[nodiscard]] Result<backup::StepLogs> RunDrStepsLogs(const Context& ctx, const revision::Revision& rev,
                                                        const std::string& opId, const std::vector<backup::Step>& steps,
                                                        const DrPodOptions& opts);
  // RunDrStepsLogs without options; the log of the last step.
  [[nodiscard]] Result<std::string> RunDrSteps(const Context& ctx, const revision::Revision& rev,
                                               const std::string& opId, const std::vector<backup::Step>& steps);
  // The pull Secrets of a DR or shipper pod: the installation's registry
  // Secret when the revision has one, and a merged copy of the agent's own
  // (refreshed on every call; a failed copy is logged and left out).
  std::vector<std::string> drPullSecrets(const Context& ctx, const revision::Revision& rev, std::string_view ns) const;
  [[nodiscard]] Status copyAgentPullSecret(const Context& ctx, std::string_view ns) const;
  // The node of a running pod of the namespace that mounts a claim the
  // steps need; empty when none is found (or the pods cannot be read).
  std::string claimNode(const Context& ctx, std::string_view ns, const std::vector<backup::Step>& steps) const;

  // The pods of the collection that the selector picks.
  Result<std::vector<k8sapi::Pod>> drPods(const Context& ctx, std::string_view collection,
                                          std::string_view selector) const;
  // Deletes the pod and, unless it is a shipper, its Secret; waits for nothing.
  // A listed name or namespace that is no object name is refused, and
  // nothing is deleted.
  [[nodiscard]] Status deleteDrPod(const Context& ctx, const k8sapi::Pod& pod) const;
  [[nodiscard]] Status SweepDrPods(const Context& ctx, const revision::Revision& rev);
  Result<DrPodRemoval> RemoveOperationPods(const Context& ctx, const revision::Revision& rev, const std::string& opId);
  [[nodiscard]] Status sweepOrphanSecrets(const Context& ctx, const revision::Revision& rev,
                                          const std::vector<k8sapi::Pod>& pods, TimePoint at) const;

  // The DR step pods of this process's runs: a run holds its pod's name here
  // from before its Secret is applied until its clean-up is done, and the
  // sweep leaves every name held alone. Several runs may hold names at once.
  void holdRunning(std::string_view ns, std::string_view name);
  void releaseRunning(std::string_view ns, std::string_view name);
  bool runsHere(std::string_view ns, std::string_view name) const;
  // The pods behind the Service that a store host names.
  Result<std::vector<k8sapi::Pod>> servicePods(const Context& ctx, std::string_view ns, std::string_view host) const;
  Result<bool> UsesReadWriteOncePod(const Context& ctx, const revision::Revision& rev, const std::string& host);
  Result<std::string> NodeArch(const Context& ctx, const revision::Revision& rev, const std::string& host);
  [[nodiscard]] Status RecordHbaEdit(const revision::Revision& rev, const std::string& pairingID,
                                     const backup::HbaEdit& edit);
  std::string hbaPath(const revision::Revision& rev, std::string_view store) const;
  [[nodiscard]] Status StopClaimPods(const Context& ctx, const revision::Revision& rev, const std::string& claim) const;
  [[nodiscard]] Status WaitClaimReleased(const Context& ctx, const revision::Revision& rev,
                                         const std::string& claim) const;
  Result<backup::PGLayout> StandbyLayout(const Context& ctx, const revision::Revision& rev,
                                         const std::string& storeHost) const;
  Result<standbyWorkloadDoc> standbyWorkload(const Context& ctx, const std::string& ns, const std::string& name) const;

 private:
  mutable std::mutex runningMu_;
  // "<namespace>/<name>" of each pod held, once per run that holds it.
  std::multiset<std::string> running_;
};

// Shipper pods with their Secret and claim (shippers.cpp).
class ShipperPods : public Part {
 public:
  ShipperPods(const Core& core, const DrPodWork& drWork) : Part(core), drWork_(drWork) {}

  [[nodiscard]] Status EnsureShipperStorage(const Context& ctx, const revision::Revision& rev, const ShipperSpec& spec);
  // Storage ensured and the shipper pod running: a live pod of the same spec
  // is kept, any other replaced.
  [[nodiscard]] Status EnsureShipper(const Context& ctx, const revision::Revision& rev, const ShipperSpec& spec);
  [[nodiscard]] Status StopShipper(const Context& ctx, const revision::Revision& rev, const std::string& store);
  [[nodiscard]] Status RemoveShipperStorage(const Context& ctx, const revision::Revision& rev,
                                            const std::string& store);
  Result<std::string> ensureShipperStorage(const Context& ctx, const revision::Revision& rev,
                                           const ShipperSpec& spec) const;
  [[nodiscard]] Status ensureClaim(const Context& ctx, std::string_view ns, std::string_view name,
                                   const nlohmann::json& claim) const;
  [[nodiscard]] Status awaitShipper(const Context& ctx, std::string_view ns, std::string_view pod,
                                    std::string_view container, std::string_view kind) const;

 private:
  const DrPodWork& drWork_;
};

// Outside infrastructure provisioned in toolbox pods (toolbox_pods.cpp).
class ToolboxPods : public Part {
 public:
  explicit ToolboxPods(const Core& core) : Part(core) {}

  // The connection values of every entry; with `run`, the owners are first
  // made in toolbox pods in `ns`.
  Result<EnvTable> resolveExternal(const Context& ctx, const revision::Revision& rev, const std::string& ns,
                                   const EnvTable& env, bool run) const;
  [[nodiscard]] Status deprovisionExternal(const Context& ctx, const revision::Revision& rev, const std::string& ns,
                                           const EnvTable& env) const;
  Result<EnvTable> provisionOne(const Context& ctx, const std::string& ns, const EnvTable& env, bool run,
                                const revision::ExternalInfra& entry) const;
  // The provider's admin user name and password.
  Result<std::pair<std::string, std::string>> unsealAdmin(const revision::ExternalInfra& entry) const;
  [[nodiscard]] Status runToolbox(const Context& ctx, const std::string& ns, const std::string& image,
                                  const std::vector<toolbox::Command>& cmds) const;
  [[nodiscard]] Status retryToolboxPod(const Context& ctx, const std::string& ns, const std::string& image,
                                       size_t position, const toolbox::Command& cmd) const;
  [[nodiscard]] Status runToolboxPod(const Context& ctx, const std::string& ns, const std::string& image,
                                     size_t position, const toolbox::Command& cmd) const;
  [[nodiscard]] Status awaitToolbox(const Context& ctx, const std::string& ns, const std::string& pod) const;
};

// The installation: staging, the environment, the applied marker, the apply
// of the Installation and its Links, the states read back, promote and fence
// (engine.cpp, apply.cpp, status.cpp, toolbox_pods.cpp).
class Installations : public Part {
 public:
  Installations(const Core& core, HoldFile& holds, const ToolboxPods& toolbox)
      : Part(core), holds_(holds), toolbox_(toolbox) {}

  std::string BundleDir(const revision::Revision& rev) const;
  std::string InstallDir(const revision::Revision& rev) const;
  std::vector<std::string> KnownInstallations() const;
  bool HasApplied(const revision::Revision& rev) const;
  // Writes the applied marker: the revision id.
  [[nodiscard]] Status markApplied(const revision::Revision& rev) const;
  // The digest the revision's Kubernetes package pins; empty when none.
  static std::string pinnedDigest(const revision::Revision& rev);
  // Stages the revision's bundle unless a verified copy that meets the pinned
  // digest is there already; the directory and the manifest.
  Result<std::pair<std::string, bundle::Manifest>> stage(const Context& ctx, const revision::Revision& rev) const;
  Result<std::string> StageBundle(const Context& ctx, const revision::Revision& rev);
  // The gateway domain's origin, else the revision's public base URL.
  static std::string publicBaseURL(const revision::Revision& rev);
  // The environment with the revision's secrets opened here, or as opened
  // once for an apply.
  Result<EnvTable> Env(const revision::Revision& rev);
  static Result<EnvTable> Env(const revision::Revision& rev, const engine::Secrets& secrets);

  engine::ApplyResult Apply(const Context& ctx, const revision::Revision& rev) { return apply(ctx, rev, nullptr); }
  // Apply, with `onWritten` (when given) run once the Installation is
  // written, before the Links, the outside infrastructure and the wait: its
  // failure ends the apply with its error.
  engine::ApplyResult apply(const Context& ctx, const revision::Revision& rev,
                            const std::function<Status()>& onWritten);
  // The workloads the bundle's backup spec names as store services.
  static Result<std::vector<std::string>> dataTier(const std::string& bundleDir);
  // Publishes the environment and certificate Secrets; the environment
  // without the outside infrastructure's values.
  Result<EnvTable> publishEnv(const Context& ctx, const revision::Revision& rev, const engine::Secrets& secrets,
                              const std::string& ns);
  [[nodiscard]] Status publishRegistry(const Context& ctx, const revision::Revision& rev,
                                       const engine::Secrets& secrets, const std::string& ns) const;
  [[nodiscard]] Status publishCertificates(const Context& ctx, const engine::Secrets& secrets,
                                           const std::string& ns) const;
  [[nodiscard]] Status applyLinks(const Context& ctx, const revision::Revision& rev, const std::string& name) const;
  // Disables or drops the owners on REMOVE; never fails, logs instead.
  void releaseExternal(const Context& ctx, const revision::Revision& rev, const engine::Secrets& secrets,
                       const std::string& ns);
  // Waits for "Suspended" for SUSPEND, else "Ready".
  engine::ApplyResult await(const Context& ctx, const std::string& name, std::string_view action) const;
  engine::ApplyResult awaitPhase(const Context& ctx, const std::string& name, std::string_view phase) const;
  // One read of the Installation's status.
  Result<installationStatus> status(const Context& ctx, const std::string& name) const;

  Result<std::vector<engine::ServiceInfo>> ServiceStates(const Context& ctx, const revision::Revision& rev,
                                                         const std::string& bundleDir);
  // Whether the operator routed each domain; none while it has not said.
  Result<std::optional<std::vector<transport::RouteStatus>>> RouteStates(const Context& ctx,
                                                                         const revision::Revision& rev);
  // The state of every Link the installation provides, as the platform gets
  // it.
  Result<std::vector<engine::LinkReport>> LinkStates(const Context& ctx, const revision::Revision& rev);
  Result<std::vector<link::Report>> linkReports(const Context& ctx, const revision::Revision& rev) const;
  // A Link's state and message.
  Result<std::pair<std::string, std::string>> linkStatus(const Context& ctx, std::string_view name) const;
  engine::ApplyResult PromoteFull(const Context& ctx, const revision::Revision& rev);
  // Restarts the app-tier Deployments and StatefulSets with one time stamp.
  [[nodiscard]] Status restartAppTier(const Context& ctx, const revision::Revision& rev) const;
  Status FenceAppTier(const Context& ctx, const revision::Revision& rev);

 private:
  HoldFile& holds_;
  const ToolboxPods& toolbox_;
};

// One of each part, built over one core in this order.
struct Parts {
  explicit Parts(Options opts);
  ~Parts();
  Core core;
  HoldFile holds{core};
  DrPodWork drWork{core};
  ShipperPods shippers{core, drWork};
  ToolboxPods toolbox{core};
  Installations installs{core, holds, toolbox};
};

}  // namespace tavrin::k8s::detail
