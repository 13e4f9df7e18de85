// A double of the cluster DR port for the tests of the cluster's DR
// operations: it records every call in order, runs no pod, and answers each
// operation through a hook the test sets. An operation whose hook is unset is
// recorded as unexpected and fails, so that a test sees a call it did not
// plan for.
#pragma once

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/backup/step.h"
#include "internal/base/strings.h"
#include "internal/engine/k8s/drport.h"

namespace tavrin::ops::cluster {

// One list of steps as the double saw it.
struct podRun {
  std::string installation, opId;
  k8s::DrPodOptions opts;
  std::vector<backup::Step> steps;
  bool cancelled = false;  // the context was done when the list came

  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& s : steps) out.push_back(s.Name);
    return out;
  }
};

// The three interfaces of the cluster DR port. Lists of steps, through a
// runner or RunDrStepsLogs, are recorded as "run <step>,<step>..." and
// answered by `answer`; every other operation is recorded as
// "<operation> <argument>" and answered by its hook.
class portDouble : public k8s::DrStepPods, public k8s::DrStandby {
 public:
  using answerFunc = std::function<Result<backup::StepLogs>(const podRun&)>;
  using specFunc = std::function<Status(const k8s::ShipperSpec&)>;
  using storeFunc = std::function<Status(const std::string&)>;
  using hostFunc = std::function<Result<bool>(const std::string&)>;
  using archFunc = std::function<Result<std::string>(const std::string&)>;
  using hbaFunc = std::function<Status(const std::string& pairing, const backup::HbaEdit&)>;

  // Every step printed nothing, a backup printed its snapshot.
  static Result<backup::StepLogs> quiet(const podRun& run) {
    backup::StepLogs logs;
    for (const auto& s : run.steps) logs[s.Name] = s.Name == "backup" ? "snapshot 5eed02ab saved\n" : "";
    return logs;
  }

  std::unique_ptr<backup::StepRunner> DrStepRunner(revision::Revision rev, std::string opId,
                                                   k8s::DrPodOptions opts) override {
    calls.push_back("runner " + opId);
    return std::make_unique<runner>(*this, std::move(rev), std::move(opId), std::move(opts));
  }
  Status SweepDrPods(const Context&, const revision::Revision& rev) override {
    calls.push_back("sweep " + rev.InstallationID);
    if (sweepErr) return Fail(*sweepErr);
    return {};
  }

  Result<k8s::DrPodRemoval> RemoveOperationPods(const Context&, const revision::Revision&,
                                                const std::string& opId) override {
    calls.push_back("RemoveOperationPods " + opId);
    return removal;
  }

  Status EnsureShipperStorage(const Context&, const revision::Revision&, const k8s::ShipperSpec& spec) override {
    return hooked("EnsureShipperStorage", spec.Store, onEnsureStorage, spec);
  }
  Status EnsureShipper(const Context&, const revision::Revision&, const k8s::ShipperSpec& spec) override {
    specs.push_back(spec);
    return hooked("EnsureShipper", spec.Store, onEnsureShipper, spec);
  }
  std::string HelperImage() const override { return helperImage; }
  Result<std::string> NodeArch(const Context&, const revision::Revision&, const std::string& host) override {
    if (!onNodeArch) return Fail(unexpected("NodeArch").error());
    calls.push_back("NodeArch " + host);
    return onNodeArch(host);
  }
  Status RecordHbaEdit(const revision::Revision&, const std::string& pairingID, const backup::HbaEdit& edit) override {
    if (!onRecordHba) return unexpected("RecordHbaEdit");
    calls.push_back("RecordHbaEdit " + edit.Store + " " + edit.Action);
    return onRecordHba(pairingID, edit);
  }
  Status RemoveShipperStorage(const Context&, const revision::Revision&, const std::string& store) override {
    return hooked("RemoveShipperStorage", store, onRemoveStorage, store);
  }
  Result<backup::StepLogs> RunDrStepsLogs(const Context& ctx, const revision::Revision& rev, const std::string& opId,
                                          const std::vector<backup::Step>& steps,
                                          const k8s::DrPodOptions& opts) override {
    if (!stepsLogs) return Fail(unexpected("RunDrStepsLogs").error());
    return runList(ctx, podRun{rev.InstallationID, opId, opts, steps, ctx.Done()});
  }
  Status StopShipper(const Context&, const revision::Revision&, const std::string& store) override {
    return hooked("StopShipper", store, onStopShipper, store);
  }
  Result<bool> UsesReadWriteOncePod(const Context&, const revision::Revision&, const std::string& host) override {
    if (!onReadWriteOncePod) return Fail(unexpected("UsesReadWriteOncePod").error());
    calls.push_back("UsesReadWriteOncePod " + host);
    return onReadWriteOncePod(host);
  }
  Status ClearSeeding(const revision::Revision&, const std::string& workload) override {
    return hooked("ClearSeeding", workload, onClearSeeding, workload);
  }
  Status HoldWorkload(const Context&, const revision::Revision&, const std::string& workload) override {
    return hooked("HoldWorkload", workload, onHold, workload);
  }
  Status MarkSeeding(const revision::Revision&, const std::string& workload, const std::string& baseID) override {
    if (!onMarkSeeding) return unexpected("MarkSeeding");
    calls.push_back("MarkSeeding " + workload + " " + baseID);
    return onMarkSeeding(workload, baseID);
  }
  Status ReleaseWorkload(const Context&, const revision::Revision&, const std::string& workload) override {
    return hooked("ReleaseWorkload", workload, onRelease, workload);
  }
  Result<backup::PGLayout> StandbyLayout(const Context&, const revision::Revision&,
                                         const std::string& host) const override {
    if (!onLayout) return Fail(unexpected("StandbyLayout").error());
    calls.push_back("StandbyLayout " + host);
    return onLayout(host);
  }
  Status StopClaimPods(const Context&, const revision::Revision&, const std::string& claim) const override {
    return hooked("StopClaimPods", claim, onStopClaimPods, claim);
  }
  Result<std::string> UnfinishedSeed(const revision::Revision&, const std::string& workload) const override {
    if (!onUnfinishedSeed) return Fail(unexpected("UnfinishedSeed").error());
    calls.push_back("UnfinishedSeed " + workload);
    return onUnfinishedSeed(workload);
  }
  Status WaitClaimReleased(const Context&, const revision::Revision&, const std::string& claim) const override {
    return hooked("WaitClaimReleased", claim, onWaitClaim, claim);
  }

  // Every call in order: "sweep <installation>", "runner <op id>",
  // "run <step>,<step>...", "<operation> <argument>", "unexpected <operation>".
  mutable std::vector<std::string> calls;
  std::vector<podRun> runs;
  answerFunc answer = quiet;
  std::optional<Error> sweepErr;
  // What RemoveOperationPods answers.
  Result<k8s::DrPodRemoval> removal = k8s::DrPodRemoval{};
  // Called with each list before it is answered (a clock to move, say).
  std::function<void(const podRun&)> during;

  // The continuous tier's operations; unset ones are unexpected. With
  // stepsLogs, RunDrStepsLogs runs its lists as a runner's are.
  bool stepsLogs = false;
  specFunc onEnsureStorage, onEnsureShipper;
  storeFunc onStopShipper, onRemoveStorage;
  hostFunc onReadWriteOncePod;
  archFunc onNodeArch;
  hbaFunc onRecordHba;
  std::string helperImage = "tavrin.test/agent:1";
  // The specs EnsureShipper was called with, in order.
  std::vector<k8s::ShipperSpec> specs;

  // The standby's operations; unset ones are unexpected. Each is recorded
  // as "<operation> <workload, claim or host>", MarkSeeding with the base
  // after the workload.
  using layoutFunc = std::function<Result<backup::PGLayout>(const std::string& host)>;
  using workloadFunc = std::function<Status(const std::string& workload)>;
  using markFunc = std::function<Status(const std::string& workload, const std::string& base)>;
  using seedFunc = std::function<Result<std::string>(const std::string& workload)>;
  using claimFunc = std::function<Status(const std::string& claim)>;
  layoutFunc onLayout;
  workloadFunc onHold, onRelease, onClearSeeding;
  markFunc onMarkSeeding;
  seedFunc onUnfinishedSeed;
  claimFunc onStopClaimPods, onWaitClaim;

  // The holds and seeding markers as keepHolds() keeps them: the held
  // workloads in the order they were held, and each marker's base.
  struct holdState {
    std::vector<std::string> held{};
    std::map<std::string, std::string> seeding{};
  };
  holdState holds;

  // Answers the hold, marker and claim operations as the engine's hold file
  // would, in `holds`; a test replaces a hook to make one of them fail.
  void keepHolds() {
    onHold = [this](const std::string& w) {
      if (std::find(holds.held.begin(), holds.held.end(), w) == holds.held.end()) holds.held.push_back(w);
      return Status{};
    };
    onRelease = [this](const std::string& w) {
      std::erase(holds.held, w);
      return Status{};
    };
    onMarkSeeding = [this](const std::string& w, const std::string& base) {
      holds.seeding[w] = base;
      return Status{};
    };
    onClearSeeding = [this](const std::string& w) {
      holds.seeding.erase(w);
      return Status{};
    };
    onUnfinishedSeed = [this](const std::string& w) {
      auto it = holds.seeding.find(w);
      return Result<std::string>(it == holds.seeding.end() ? std::string() : it->second);
    };
    onStopClaimPods = onWaitClaim = [](const std::string&) { return Status{}; };
  }

  // Answers every continuous-tier operation with success; NodeArch with
  // "amd64" and the volume check with no.
  void acceptAll() {
    stepsLogs = true;
    onEnsureStorage = onEnsureShipper = [](const k8s::ShipperSpec&) { return Status{}; };
    onStopShipper = onRemoveStorage = [](const std::string&) { return Status{}; };
    onReadWriteOncePod = [](const std::string&) { return Result<bool>(false); };
    onNodeArch = [](const std::string&) { return Result<std::string>("amd64"); };
    onRecordHba = [](const std::string&, const backup::HbaEdit&) { return Status{}; };
  }

 private:
  Status unexpected(const std::string& what) const {
    calls.push_back("unexpected " + what);
    return Fail(what + " is not for this test");
  }
  template <typename Func, typename Arg>
  Status hooked(const std::string& what, const std::string& arg, const Func& hook, const Arg& value) const {
    if (!hook) return unexpected(what);
    calls.push_back(what + " " + arg);
    return hook(value);
  }

  Result<backup::StepLogs> runList(const Context& ctx, const podRun& run) {
    calls.push_back("run " + Join(run.names(), ","));
    runs.push_back(run);
    if (during) during(run);
    if (ctx.Done()) return Fail(*ctx.Err());
    return answer(run);
  }

  class runner final : public backup::StepRunner {
   public:
    runner(portDouble& d, revision::Revision rev, std::string opId, k8s::DrPodOptions opts)
        : d_(d), rev_(std::move(rev)), opId_(std::move(opId)), opts_(std::move(opts)) {}
    Result<backup::StepLogs> RunSteps(const Context& ctx, const std::vector<backup::Step>& steps) override {
      return d_.runList(ctx, podRun{rev_.InstallationID, opId_, opts_, steps, ctx.Done()});
    }

   private:
    portDouble& d_;
    revision::Revision rev_;
    std::string opId_;
    k8s::DrPodOptions opts_;
  };
};

// The layout the engine reads from a standby's StatefulSet named after the
// database host's first label.
inline backup::PGLayout standbyLayoutOf(const std::string& host) {
  const std::string workload = host.substr(0, host.find('.'));
  return {.Kind = "StatefulSet",
          .Workload = workload,
          .Container = "postgres",
          .Image = "postgres:16-standby",
          .PGData = "/var/lib/postgresql/data/pgdata",
          .Claim = "data-" + workload + "-0",
          .MountPath = "/var/lib/postgresql/data"};
}

// A failed step as the engine reports it: its quoted log and the logs of
// every step that ran.
inline Result<backup::StepLogs> failStep(const podRun& run, const std::string& step, const std::string& log) {
  backup::StepLogs logs;
  for (const auto& s : run.steps) {
    logs[s.Name] = s.Name == step ? log : "";
    if (s.Name == step) break;
  }
  return Fail(Error::WithRecord(fmt::format("step {} failed: …{}", step, log),
                                backup::StepFailure{.Step = step, .Logs = logs}));
}

// A failed step as the engine reports it: the steps before it with the logs
// they printed (`before`), and the failed one's log quoted after its name.
inline Result<backup::StepLogs> failStepAfter(const podRun& run, const std::string& step, const std::string& log,
                                              const backup::StepLogs& before) {
  backup::StepLogs ran;
  for (const auto& s : run.steps) {
    auto it = before.find(s.Name);
    ran[s.Name] = s.Name == step ? log : it == before.end() ? std::string() : it->second;
    if (s.Name == step) break;
  }
  return Fail(Error::WithRecord(fmt::format("step {} failed: {}", step, TrimSpace(log)),
                                backup::StepFailure{.Step = step, .Logs = ran}));
}

}  // namespace tavrin::ops::cluster
