// The Kubernetes engine: makes a cluster match an installation's revision. It
// runs no workload itself: it stages the verified bundle on the volume the
// cluster shares, publishes a Namespace, Secrets and the platform's
// Installation and Link resources for the platform's operator to act on, and
// reads the operator's answers back. Every cluster access goes through the
// cluster API client.
//
// Files of this package:
//   engine.h      the engine, its options and the naming rules (this file)
//   engine.cpp    the contract operations, staging, the environment, the
//                 applied marker, the namespace and the waits for objects
//   names.cpp     the object name rule and the default namespace
//   hold.cpp      the hold file: workload holds and seeding markers
//   apply.h/.cpp  the Installation apply: Namespace, Secrets, Installation
//                 and Link resources, and the wait for the operator's phase
//   status.cpp    service, route and link states read back; promote, fence
//   toolbox_pods.h/.cpp  outside infrastructure provisioned in toolbox pods
//   workload_holds.cpp   holds of standby workloads and claim release
//   layout.h/.cpp the data layout of a standby's PostgreSQL
//   pods.*        what every work pod shares: Secret-fed environment and
//                 standard input, the wait for its end, its clean-up
//   drpods.*      DR step pods, the DR labels and pod names
//   shippers.*    shipper pods with their Secret and claim
//   sweep.*       finding, deleting and sweeping DR pods
//   store_pods.*  a store's database pods: ReadWriteOncePod, node architecture
//   hba.*         the hba edit records
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bundle/bundle.h"
#include "internal/backup/step.h"
#include "internal/base/context.h"
#include "internal/base/encoding.h"
#include "internal/base/error.h"
#include "internal/base/log.h"
#include "internal/base/time.h"
#include "internal/engine/engine.h"
#include "internal/engine/k8s/apply.h"
#include "internal/engine/k8s/drpods.h"
#include "internal/engine/k8s/hba.h"
#include "internal/engine/k8s/layout.h"
#include "internal/engine/k8s/pods.h"
#include "internal/engine/k8s/shippers.h"
#include "internal/engine/k8s/toolbox_pods.h"
#include "internal/k8sapi/k8sapi.h"
#include "internal/k8sapi/records.h"
#include "internal/link/report.h"
#include "internal/revision/revision.h"

namespace tavrin::k8s {

using EnvTable = engine::EnvTable;
using BundleFetcher = engine::BundleFetcher;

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

// Container limits of DR pods (Kubernetes quantities); empty means the
// default.
struct DrPodLimits {
  std::string CPU{};
  std::string Memory{};
};

// What the engine is built with; fixed for the engine's life.
struct Options {
  std::string StateDir{};    // installations/<id> (applied marker) and dr/ (hold file) below it
  std::string BundleRoot{};  // bundles are staged in BundleRoot/<app>/<version>: the bundle claim's mount
  Bytes ReleasePub{};        // pinned release key; every staged bundle verifies against it
  Bytes EncKey{};            // X25519 private key that opens sealed secrets; empty when absent
  log::Logger Log{};
  std::shared_ptr<engine::ProgressSink> Progress{};  // returned by ProgressSink; the engine emits nothing itself
  std::string BundlePVC{};                           // the claim that holds BundleRoot, named in every Installation
  std::shared_ptr<BundleFetcher> Fetch{};            // absent: bundles that are not staged cannot be had
  std::shared_ptr<const k8sapi::Client> API{};       // absent: every operation that needs the cluster fails
  std::string AgentImage{};                          // this agent's own image, run by DR pods
  Duration RolloutTimeout{0};                        // <= 0: 15 minutes
  Duration PollInterval{0};                          // <= 0: 5 seconds
  k8s::DrPodLimits DrPodLimits{};
  std::vector<std::string> DrPullSecrets{};  // pull Secrets in the agent's namespace that DR pods need
  // The clock and the pause of the waits; empty means the system clock and a
  // wait on the context.
  NowFunc Now{};
  SleepFunc Sleep{};
};

// The object name rule: every name and label value the engine gives a
// cluster object passes through it. Lower case; " ", "-", "." and "_" each
// become "-"; a-z and 0-9 stay; anything else is dropped; "-" trimmed at both
// ends; at most 63 characters (then trimmed again).
std::string dnsName(std::string_view text);
// Objects such as the env Secret take the app name as it is, so an app name
// that no Kubernetes object can carry (upper case, "_") is refused before
// anything is written: lower case letters, digits, "-" and ".", each
// dot-separated part starting and ending with a letter or digit, at most 249
// characters (a Secret name holds 253 with "-env").
Status checkAppName(std::string_view app);
// The name of the installation's Installation resource.
std::string InstallationName(const revision::Revision& rev);
// The namespace an installation gets when nothing names one: the app and the
// first 8 characters of the installation id, within 63 characters.
std::string DefaultNamespace(const revision::Revision& rev);
// "/api/v1/namespaces/<ns>/pods" and ".../persistentvolumeclaims".
std::string podsPath(std::string_view ns);
std::string claimsPath(std::string_view ns);
// The names in their order, those that `held` contains left out.
std::vector<std::string> withoutHeld(const std::vector<std::string>& names, const std::vector<std::string>& held);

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

// The Kubernetes engine. One value serves the whole process.
class Engine final : public engine::Engine, public engine::RouteReporter, public engine::LinkStateReporter {
 public:
  explicit Engine(Options opts);
  ~Engine() override;
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  const Options& options() const { return opts_; }

  // ---- engine::Engine ----
  engine::Kind EngineKind() const override { return engine::Kind::K8s; }
  engine::ApplyResult Apply(const Context& ctx, const revision::Revision& rev) override;
  std::string BundleDir(const revision::Revision& rev) const override;
  Bytes EncryptionKey() const override { return opts_.EncKey; }
  Result<EnvTable> Env(const revision::Revision& rev) override;
  Status FenceAppTier(const Context& ctx, const revision::Revision& rev) override;
  bool HasApplied(const revision::Revision& rev) const override;
  std::string InstallDir(const revision::Revision& rev) const override;
  std::vector<std::string> KnownInstallations() const override;
  engine::ProgressSink* ProgressSink() const override { return opts_.Progress.get(); }
  engine::ApplyResult PromoteFull(const Context& ctx, const revision::Revision& rev) override;
  // The cluster pulls images itself: nothing to do.
  Status PullImage(const Context& ctx, const std::string& image) override;
  // Apply publishes the pull Secret: nothing to do.
  Status RegistryLogin(const Context& ctx, const revision::Revision& rev) override;
  Result<std::vector<engine::ServiceInfo>> ServiceStates(const Context& ctx, const revision::Revision& rev,
                                                         const std::string& bundleDir) override;
  Result<std::string> StageBundle(const Context& ctx, const revision::Revision& rev) override;
  std::string StateRoot() const override { return opts_.StateDir; }

  // The agent's own image, which DR pods run.
  std::string HelperImage() const { return opts_.AgentImage; }

  // ---- Installation apply, states read back, promote and fence ----
  // (apply.cpp, status.cpp)
  engine::RouteReporter* Routes() override { return this; }
  engine::LinkStateReporter* OperatorLinks() override { return this; }
  // Whether the operator routed each domain; none while it has not said.
  Result<std::optional<std::vector<transport::RouteStatus>>> RouteStates(const Context& ctx,
                                                                         const revision::Revision& rev) override;
  // The state of every Link the installation provides, as the platform gets
  // it.
  Result<std::vector<engine::LinkReport>> LinkStates(const Context& ctx, const revision::Revision& rev) override;
  Result<std::vector<link::Report>> linkReports(const Context& ctx, const revision::Revision& rev) const;
  // A Link's state and message.
  Result<std::pair<std::string, std::string>> linkStatus(const Context& ctx, std::string_view name) const;
  // Restarts the app-tier Deployments and StatefulSets with one time stamp.
  [[nodiscard]] Status restartAppTier(const Context& ctx, const revision::Revision& rev) const;
  // The workloads the bundle's backup spec names as store services.
  static Result<std::vector<std::string>> dataTier(const std::string& bundleDir);
  [[nodiscard]] Status publishEnv(const Context& ctx, const revision::Revision& rev, const std::string& ns);
  [[nodiscard]] Status publishRegistry(const Context& ctx, const revision::Revision& rev, const std::string& ns) const;
  [[nodiscard]] Status publishCertificates(const Context& ctx, const revision::Revision& rev,
                                           const std::string& ns) const;
  [[nodiscard]] Status applyLinks(const Context& ctx, const revision::Revision& rev, const std::string& name) const;
  // Waits for "Suspended" for SUSPEND, else "Ready".
  engine::ApplyResult await(const Context& ctx, const std::string& name, std::string_view action) const;
  engine::ApplyResult awaitPhase(const Context& ctx, const std::string& name, std::string_view phase) const;
  // One read of the Installation's status.
  Result<installationStatus> status(const Context& ctx, const std::string& name) const;
  Duration rolloutTimeout() const;

  // ---- External infrastructure in toolbox pods (toolbox_pods.cpp) ----
  // The connection values of every entry; with `run`, the owners are first
  // made in toolbox pods in `ns`.
  Result<EnvTable> resolveExternal(const Context& ctx, const revision::Revision& rev, const std::string& ns,
                                   const EnvTable& env, bool run) const;
  // Disables or drops the owners on REMOVE; never fails, logs instead.
  void releaseExternal(const Context& ctx, const revision::Revision& rev, const std::string& ns);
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

  // ---- Workload holds and claim release (workload_holds.cpp) ----
  // Takes the workload out of the standby's keepWorkloads and records the
  // hold; the release puts it back.
  [[nodiscard]] Status HoldWorkload(const Context& ctx, const revision::Revision& rev, const std::string& workload);
  [[nodiscard]] Status ReleaseWorkload(const Context& ctx, const revision::Revision& rev, const std::string& workload);
  [[nodiscard]] Status setHold(const Context& ctx, const revision::Revision& rev, const std::string& workload,
                               bool hold);
  // Deletes the installation's DR pods that mount the claim.
  [[nodiscard]] Status StopClaimPods(const Context& ctx, const revision::Revision& rev, const std::string& claim) const;
  // Waits until no running pod but DR pods mounts the claim.
  [[nodiscard]] Status WaitClaimReleased(const Context& ctx, const revision::Revision& rev,
                                         const std::string& claim) const;

  // ---- Standby layout (layout.cpp) ----
  // Where the standby's PostgreSQL keeps its data, from the workload that
  // the store's host names.
  Result<PGLayout> StandbyLayout(const Context& ctx, const revision::Revision& rev, const std::string& storeHost) const;
  Result<standbyWorkloadDoc> standbyWorkload(const Context& ctx, const std::string& ns, const std::string& name) const;

  // ---- Seeding markers (the cluster standby operations) ----
  // Records that `workload` is being seeded from `baseID`, now.
  [[nodiscard]] Status MarkSeeding(const revision::Revision& rev, const std::string& workload,
                                   const std::string& baseID);
  // Drops the workload's marker; writes nothing when it has none.
  [[nodiscard]] Status ClearSeeding(const revision::Revision& rev, const std::string& workload);
  // The base of the workload's unfinished seed; empty when none.
  std::string UnfinishedSeed(const revision::Revision& rev, const std::string& workload) const;

  // ---- For the engine's other operations and their tests ----

  // Stages the revision's bundle unless a verified copy that meets the pinned
  // digest is there already; the directory and the manifest.
  Result<std::pair<std::string, bundle::Manifest>> stage(const Context& ctx, const revision::Revision& rev) const;
  // The unsealed secrets into the environment, but certificates and the
  // registry password.
  [[nodiscard]] Status addSecretEnv(const revision::Revision& rev, const valueenv::Mapping& mapping,
                                    EnvTable& env) const;
  // Writes the applied marker: the revision id.
  [[nodiscard]] Status markApplied(const revision::Revision& rev) const;
  // The digest the revision's Kubernetes package pins; empty when none.
  static std::string pinnedDigest(const revision::Revision& rev);
  // The gateway domain's origin, else the revision's public base URL.
  static std::string publicBaseURL(const revision::Revision& rev);
  // The namespace of the installation: the Installation resource's, once it
  // exists, so that an installation never moves; else the revision's or the
  // default one.
  Result<std::string> namespaceFor(const Context& ctx, const revision::Revision& rev) const;
  Duration pollInterval() const;
  // Deletes the object and waits until it is gone.
  [[nodiscard]] Status deleteAndWait(const Context& ctx, std::string_view collection, std::string_view name) const;
  // Waits until reading the object answers not found, at most kGoneTimeout.
  [[nodiscard]] Status waitGone(const Context& ctx, std::string_view collection, std::string_view name) const;

  // The hold file. Reads never fail: a missing, unreadable or broken file is
  // an empty hold. Writes remove the file when nothing is left in it.
  std::string holdPath(const revision::Revision& rev) const;
  standbyHold readHold(const revision::Revision& rev) const;
  std::vector<std::string> heldWorkloads(const revision::Revision& rev) const;
  [[nodiscard]] Status writeHold(const revision::Revision& rev, const standbyHold& hold) const;
  // Writes the workloads, keeping the file's seeding markers.
  [[nodiscard]] Status writeHolds(const revision::Revision& rev, const std::vector<std::string>& workloads) const;
  // Drops every hold whose workload has no seeding marker.
  [[nodiscard]] Status clearHolds(const revision::Revision& rev);
  // One error naming every unfinished seed, in workload order; none when
  // there is none.
  [[nodiscard]] Status unfinishedSeeds(const revision::Revision& rev) const;

  // ---- DR work: step pods, shipper pods, the DR pod sweep, store pods, hba edit records ----

  // Runs the steps as one DR step pod in the installation's namespace and
  // gives each step's log under its name. A failed step's error reads "step
  // <name> failed: <tail of its log>" and carries a backup::StepFailure with
  // the logs that could be read; every other failure carries no logs.
  [[nodiscard]] Result<backup::StepLogs> RunDrStepsLogs(const Context& ctx, const revision::Revision& rev,
                                                        const std::string& opID, const std::vector<backup::Step>& steps,
                                                        const DrPodOptions& opts);
  // RunDrStepsLogs without options; the log of the last step.
  [[nodiscard]] Result<std::string> RunDrSteps(const Context& ctx, const revision::Revision& rev,
                                               const std::string& opID, const std::vector<backup::Step>& steps);
  // The step runner of one operation: each list it is given runs as a DR
  // step pod for `rev` and `opID` with `opts`. It must not outlive the
  // engine.
  std::unique_ptr<backup::StepRunner> DrStepRunner(revision::Revision rev, std::string opID, DrPodOptions opts);
  // The pull Secrets of a DR or shipper pod: the installation's registry
  // Secret when the revision has one, and a merged copy of the agent's own
  // (refreshed on every call; a failed copy is logged and left out).
  std::vector<std::string> drPullSecrets(const Context& ctx, const revision::Revision& rev, std::string_view ns) const;
  [[nodiscard]] Status copyAgentPullSecret(const Context& ctx, std::string_view ns) const;
  // The node of a running pod of the namespace that mounts a claim the
  // steps need; empty when none is found (or the pods cannot be read).
  std::string claimNode(const Context& ctx, std::string_view ns, const std::vector<backup::Step>& steps) const;

  // The shipper's Secret applied and its claim there.
  [[nodiscard]] Status EnsureShipperStorage(const Context& ctx, const revision::Revision& rev, const ShipperSpec& spec);
  // Storage ensured and the shipper pod running: a live pod of the same spec
  // is kept, any other replaced.
  [[nodiscard]] Status EnsureShipper(const Context& ctx, const revision::Revision& rev, const ShipperSpec& spec);
  // The shipper pod gone; its Secret and claim, with what it received, stay.
  [[nodiscard]] Status StopShipper(const Context& ctx, const revision::Revision& rev, const std::string& store);
  // The DR pods that mount the shipper's claim, the claim and the Secret
  // deleted; every deletion is tried.
  [[nodiscard]] Status RemoveShipperStorage(const Context& ctx, const revision::Revision& rev,
                                            const std::string& store);
  Result<std::string> ensureShipperStorage(const Context& ctx, const revision::Revision& rev,
                                           const ShipperSpec& spec) const;
  [[nodiscard]] Status ensureClaim(const Context& ctx, std::string_view ns, std::string_view name,
                                   const nlohmann::json& claim) const;
  [[nodiscard]] Status awaitShipper(const Context& ctx, std::string_view ns, std::string_view pod,
                                    std::string_view container, std::string_view kind) const;

  // The pods of the collection that the selector picks.
  Result<std::vector<k8sapi::Pod>> drPods(const Context& ctx, std::string_view collection,
                                          std::string_view selector) const;
  // Deletes the pod and, unless it is a shipper, its Secret; waits for nothing.
  [[nodiscard]] Status deleteDrPod(const Context& ctx, const k8sapi::Pod& pod) const;
  // Deletes, with their Secrets, the installation's ended DR pods and every
  // DR pod older than kDrSweepAge; never a shipper.
  [[nodiscard]] Status SweepDrPods(const Context& ctx, const revision::Revision& rev);
  // The pods behind the Service that a store host names.
  Result<std::vector<k8sapi::Pod>> servicePods(const Context& ctx, std::string_view ns, std::string_view host) const;
  // Whether a pod of the store mounts a ReadWriteOncePod claim.
  Result<bool> UsesReadWriteOncePod(const Context& ctx, const revision::Revision& rev, const std::string& host);
  // The processor architecture of the node that runs the store; empty when
  // no pod or node says.
  Result<std::string> NodeArch(const Context& ctx, const revision::Revision& rev, const std::string& host);
  // Records an edit of the store's pg_hba.conf: an addition replaces the
  // record's last one and clears its removal; a removal is added to it.
  [[nodiscard]] Status RecordHbaEdit(const revision::Revision& rev, const std::string& pairingID, const HbaEdit& edit);
  std::string hbaPath(const revision::Revision& rev, std::string_view store) const;

  // Waits, at most `limit`, for the pod to end ("Succeeded" or "Failed"). A
  // read that fails ends the wait with its error when `stopOnReadError`, and
  // is passed over otherwise.
  Result<podEnd> waitPodEnd(const Context& ctx, std::string_view ns, std::string_view name, Duration limit,
                            bool stopOnReadError) const;

 private:
  NowFunc now() const;
  Result<const k8sapi::Client*> api(std::string_view op) const;
  // Waits one interval; false when the context ended first.
  bool pause(const Context& ctx, Duration d) const;

  Options opts_;
  // Serialises every read-modify-write of the hold file and of keepWorkloads,
  // and Apply's read of the hold file with its write of the Installation.
  std::mutex holdMu_;
};

}  // namespace tavrin::k8s
