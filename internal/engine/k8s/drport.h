// The cluster DR port: what disaster-recovery operations may ask of the
// Kubernetes engine, and the vocabulary they ask in. The operations package
// holds the engine only through the three interfaces below, all three
// implemented by one object (clusterdr.h) handed to it when the agent is
// wired; it never sees the engine itself or the cluster API client, so this
// header includes neither. What it declares is built, with the object names
// it needs (names.h), into a library of its own that the operations link
// instead of the engine.
//
//   DrStepPods    runs lists of DR steps as DR step pods
//   DrContinuous  the continuous tier: shippers, store facts, hba records
//   DrStandby     the continuous tier and the standby's holds and seeds
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/backup/cluster_records.h"
#include "internal/backup/step.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/revision/revision.h"

namespace tavrin::k8s {

// ---- Labels and annotations of DR pods ----

// The API group of the platform's own resources, labels and annotations.
inline constexpr std::string_view kDrGroup = "platform.tavrin.io";
// "true" on every DR pod, its Secret and its work claim.
inline const std::string kDrLabel = std::string(kDrGroup) + "/dr";
// InstallationName of the revision the pod works for.
inline const std::string kInstallationLabel = std::string(kDrGroup) + "/installation";
// What the pod is for: kDrRoleOp, kDrRolePitr or kDrRoleShipper.
inline const std::string kDrRoleLabel = std::string(kDrGroup) + "/dr-role";
// dnsName of the pairing id and of the store, on pods that work for one.
inline const std::string kDrPairingLabel = std::string(kDrGroup) + "/dr-pairing";
inline const std::string kDrStoreLabel = std::string(kDrGroup) + "/dr-store";
// On DR step pods, point-in-time pods and their Secrets: a digest of the id
// of the operation that started them, so that an agent that did not start
// them still finds them.
inline const std::string kDrOpLabel = std::string(kDrGroup) + "/dr-op";
// A shipper pod's spec hash: a pod built from another spec is replaced.
inline const std::string kDrSpecAnnotation = std::string(kDrGroup) + "/dr-spec";
// The restart stamp promotion puts on the app-tier workloads.
inline const std::string kDrRestartedAtAnnotation = std::string(kDrGroup) + "/dr-restarted-at";

inline constexpr std::string_view kDrRoleOp = "op";
inline constexpr std::string_view kDrRolePitr = "pitr";
inline constexpr std::string_view kDrRoleShipper = "shipper";

using LabelMap = std::map<std::string, std::string>;

// A DR pod of an earlier run of the installation may still be there: a new
// one would run beside it on the same claims.
extern const Error ErrEarlierDrPodsLeft;

// The labels of a DR pod that works for a pairing (and, when `store` is not
// empty, for one store): managed-by, dr "true", the installation, the
// pairing and the role; the store label only with a store.
LabelMap DrLabels(const revision::Revision& rev, std::string_view pairingID, std::string_view store,
                  std::string_view role);

// ---- DR step pods ----

// The options of one run; the zero value means none.
struct DrPodOptions {
  // Merged over the pod's and the Secret's own labels; a key given here wins.
  LabelMap Labels{};
  // The expected size of the work area: 1 GiB or more makes the work volume
  // a claim of that size (whole GiB, rounded up) instead of an emptyDir.
  int64_t WorkBytes = 0;
  // Makes the work volume a claim whatever WorkBytes says (at least 1 GiB).
  bool Ephemeral = false;
  // A fixed pod name; a pod left under it by an earlier run is deleted and
  // waited out first. Empty: a generated name.
  std::string Name{};
};

// The record of a DR step pod run that ended before the pod was made
// (reachable with As<DrPodNotCreated> from its error): neither the pod nor
// its Secret came to be, or the pod was refused, so no step ran and nothing
// a step would change has been touched. The error's text is unchanged.
struct DrPodNotCreated {};

// The fixed name of a point-in-time pod: dnsName of "tavrin-drpitr-", up to
// 8 characters of the operation id's dnsName, "-" and the store.
std::string PitrPodName(std::string_view opId, std::string_view store);

// What removing one operation's DR pods did: by name, each pod removed with
// its Secret (and each Secret whose pod was gone already), and each that
// could not be removed, as "<name>: <reason>".
struct DrPodRemoval {
  std::vector<std::string> Removed{};
  std::vector<std::string> Failed{};
};

// ---- Shippers ----

// The binlog part of a shipper: its command line is Command, then Start,
// then Args; OptionFile is the client's option file.
struct BinlogShipper {
  std::vector<std::string> Command{};
  std::string Start{};
  std::vector<std::string> Args{};
  std::string OptionFile{};
};

// What one shipper needs. Without Binlog a WAL shipper, with it a binlog
// shipper.
struct ShipperSpec {
  std::string PairingID{};
  std::string Store{};
  std::string Image{};
  std::string Host{};
  int64_t Port = 0;        // 0: the kind's default (5432, 3306)
  std::string User{};      // WAL shippers only; empty: none
  std::string Slot{};      // WAL shippers only
  std::string PassLine{};  // the WAL shipper's password file, whole
  int64_t KeepSizeGb = 0;  // basis of the claim's size; <= 0: 10
  std::optional<BinlogShipper> Binlog{};

  // The container's whole command line.
  std::vector<std::string> command() const;
  // Port in decimal, or the kind's default.
  std::string port() const;
  // A WAL shipper's environment: PGHOST, PGPORT, PGUSER (when set),
  // PGPASSFILE.
  std::vector<std::pair<std::string, std::string>> env() const;
  // KeepSizeGb (10 when <= 0) plus 2, as "<n>Gi".
  std::string claimSize() const;
  // 12 hex digits of the SHA-256 of what makes the pod what it is (image,
  // command, connection, name); the start file, the password or option
  // file, the size and the limits are no part of it.
  std::string specHash() const;
};

// Where a shipper's container finds the file of its Secret.
inline constexpr std::string_view kShipperSecretMount = "/run/tavrin";

// The name of a shipper's Secret, claim and pod: dnsName of "tavrin-drship-"
// and the store.
std::string ShipperName(std::string_view store);

// ---- The three interfaces ----

// Runs lists of DR steps as DR step pods of one revision and operation.
class DrStepPods {
 public:
  virtual ~DrStepPods() = default;
  // The step runner of one operation: each list it is given runs as a DR
  // step pod for `rev` and `opId` with `opts`. A failed step's error carries
  // a backup::StepFailure. It must not outlive the engine.
  virtual std::unique_ptr<backup::StepRunner> DrStepRunner(revision::Revision rev, std::string opId,
                                                           DrPodOptions opts) = 0;
};

// The continuous tier: log shippers, the facts of a store's pods, the hba
// edit records, and step pods with their logs.
class DrContinuous {
 public:
  virtual ~DrContinuous() = default;
  // The shipper's Secret applied and its claim there.
  [[nodiscard]] virtual Status EnsureShipperStorage(const Context& ctx, const revision::Revision& rev,
                                                    const ShipperSpec& spec) = 0;
  // Storage ensured and the shipper pod running.
  [[nodiscard]] virtual Status EnsureShipper(const Context& ctx, const revision::Revision& rev,
                                             const ShipperSpec& spec) = 0;
  // The agent's own image, which DR pods run.
  virtual std::string HelperImage() const = 0;
  // The processor architecture of the node that runs the store; empty when
  // no pod or node says.
  virtual Result<std::string> NodeArch(const Context& ctx, const revision::Revision& rev, const std::string& host) = 0;
  // Records an edit of the store's pg_hba.conf.
  [[nodiscard]] virtual Status RecordHbaEdit(const revision::Revision& rev, const std::string& pairingID,
                                             const backup::HbaEdit& edit) = 0;
  // The DR pods that mount the shipper's claim, the claim and the Secret
  // deleted.
  [[nodiscard]] virtual Status RemoveShipperStorage(const Context& ctx, const revision::Revision& rev,
                                                    const std::string& store) = 0;
  // Runs the steps as one DR step pod and gives each step's log under its
  // name; a failed step's error carries a backup::StepFailure.
  [[nodiscard]] virtual Result<backup::StepLogs> RunDrStepsLogs(const Context& ctx, const revision::Revision& rev,
                                                                const std::string& opId,
                                                                const std::vector<backup::Step>& steps,
                                                                const DrPodOptions& opts) = 0;
  // The shipper pod gone; its Secret and claim stay.
  [[nodiscard]] virtual Status StopShipper(const Context& ctx, const revision::Revision& rev,
                                           const std::string& store) = 0;
  // Deletes, each with its Secret, every DR pod of the installation that no
  // run of this agent process is using, running or ended (a running one is
  // waited out), and every DR pod of any installation too old; shippers
  // stay. Run before an operation's first pod. A failure that may leave a
  // DR pod of the installation itself (the list, a pod's delete, a pod that
  // outlives the wait) matches ErrEarlierDrPodsLeft; one that concerns only
  // other installations' pods or Secrets, lone or of a pod deleted, does not.
  [[nodiscard]] virtual Status SweepDrPods(const Context& ctx, const revision::Revision& rev) = 0;
  // Deletes every DR pod that operation `opId` of the installation started,
  // running or ended, each with its Secret, and waits until the pods are
  // gone; shippers stay. Fails only when the pods or the Secrets cannot be
  // listed, before anything is deleted.
  virtual Result<DrPodRemoval> RemoveOperationPods(const Context& ctx, const revision::Revision& rev,
                                                   const std::string& opId) = 0;
  // Whether a pod of the store mounts a ReadWriteOncePod claim. A host that
  // names no Service of the installation's namespace, or a Service without a
  // selector, shows no pods: no.
  virtual Result<bool> UsesReadWriteOncePod(const Context& ctx, const revision::Revision& rev,
                                            const std::string& host) = 0;
};

// The standby's operations: the continuous tier's, and the holds, seeds,
// claims and data layout of a standby's database workloads.
class DrStandby : public DrContinuous {
 public:
  // Drops the workload's seeding marker.
  [[nodiscard]] virtual Status ClearSeeding(const revision::Revision& rev, const std::string& workload) = 0;
  // Takes the workload out of the standby's keepWorkloads and records the
  // hold.
  [[nodiscard]] virtual Status HoldWorkload(const Context& ctx, const revision::Revision& rev,
                                            const std::string& workload) = 0;
  // Records that `workload` is being seeded from `baseID`, now.
  [[nodiscard]] virtual Status MarkSeeding(const revision::Revision& rev, const std::string& workload,
                                           const std::string& baseID) = 0;
  // Puts a held workload back.
  [[nodiscard]] virtual Status ReleaseWorkload(const Context& ctx, const revision::Revision& rev,
                                               const std::string& workload) = 0;
  // Where the standby's PostgreSQL keeps its data.
  virtual Result<backup::PGLayout> StandbyLayout(const Context& ctx, const revision::Revision& rev,
                                                 const std::string& storeHost) const = 0;
  // Deletes the installation's DR pods that mount the claim.
  [[nodiscard]] virtual Status StopClaimPods(const Context& ctx, const revision::Revision& rev,
                                             const std::string& claim) const = 0;
  // The base of the workload's unfinished seed; empty when none. Fails when
  // the engine's record of holds and seeds cannot be read: an unknown seed
  // is never taken for no seed.
  virtual Result<std::string> UnfinishedSeed(const revision::Revision& rev, const std::string& workload) const = 0;
  // Waits until no running pod but DR pods mounts the claim.
  [[nodiscard]] virtual Status WaitClaimReleased(const Context& ctx, const revision::Revision& rev,
                                                 const std::string& claim) const = 0;
};

}  // namespace tavrin::k8s
