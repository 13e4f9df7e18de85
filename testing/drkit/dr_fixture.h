// What the DR tests of either engine share: an engine that counts its fences
// and promotes, the backup toolkit answered by a recorder, DR parameters, and
// a meter whose counters and spans are read back from a loopback collector.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "internal/agentloop/ops/dr_backups.h"
#include "internal/agentloop/ops/dr_plan.h"
#include "internal/agentloop/ops/host/registry.h"
#include "testing/loopkit/maintenance_fixture.h"
#include "testing/otlpsink/otlp_sink.h"

namespace tavrin::ops {

// Fences and promotes on command, counting them.
class failoverEngine : public scriptedEngine {
 public:
  using scriptedEngine::scriptedEngine;
  // Records the installation ID before looking at fenceErr, so a fence that fails still shows in
  // `fenced`; with fenceErr set it fails with that text, otherwise it succeeds.
  Status FenceAppTier(const Context&, const revision::Revision& rev) override {
    fenced.push_back(rev.InstallationID);
    if (fenceErr) return Fail(*fenceErr);
    return {};
  }
  // Records the installation ID first, then either returns no service states with promoteErr as
  // the error, or reports the two services web and db as healthy with no error.
  engine::ApplyResult PromoteFull(const Context&, const revision::Revision& rev) override {
    promoted.push_back(rev.InstallationID);
    if (promoteErr) return {{}, Error(*promoteErr)};
    return {{{"web", "healthy"}, {"db", "healthy"}}, std::nullopt};
  }
  // Installation IDs in the order the calls came, repeats kept, so a test can count fences and
  // promotions per installation.
  std::vector<std::string> fenced, promoted;
  // Unset means the call succeeds; a set text becomes the failure of every later call until a test
  // clears it.
  std::optional<std::string> fenceErr, promoteErr;
};

// Declared ahead because fakeToolkit keeps a pointer to it, and the methods that write through
// that pointer are defined only once the recorder is complete.
struct toolkitRecorder;

// Every concern of the toolkit, answered by a recorder.
class fakeToolkit final : public BackupSpecs,
                          public SnapshotPruner,
                          public host::DumpBackups,
                          public host::BaseSnapshots,
                          public host::LogShipping<wal::Shipper>,
                          public host::LogShipping<binlog::BinlogShipper>,
                          public host::WarmStandbys,
                          public host::BinlogStandbys,
                          public host::PitrChecks<wal::PITR>,
                          public host::PitrChecks<binlog::BinlogPITR> {
 public:
  // The recorder is not owned; it must outlive every toolkit made from it, because each call
  // writes into it.
  explicit fakeToolkit(toolkitRecorder* rec) : rec_(rec) {}
  // Answers as bundleBackupSpec does and records no call, so the specs the runners see come from
  // that code rather than from the recorder.
  Result<std::optional<backup::Spec>> Of(const engine::DrControl* eng,
                                         const revision::Revision* current) const override {
    return bundleBackupSpec(eng, current);
  }
  Result<backup::PruneResult> Prune(const Context&, const backup::CallFunc&, const backup::Retention& r, bool c,
                                    const std::string& tag) const override;
  Result<backup::DumpSnapshot> Snapshot(const Context&, const std::string& dir,
                                        const backup::Plan& plan) const override;
  Result<backup::DumpSnapshot> SnapshotFs(const Context& ctx, const std::string& dir,
                                          const backup::Plan& plan) const override;
  Result<backup::Verdict> HydrateSwap(const Context&, const std::string& id, const std::string& dir,
                                      const std::string& prefix, const backup::Plan& plan) const override;
  Result<backup::Verdict> Verify(const Context&, const std::string& id, const std::string& dir,
                                 const std::string& prefix, const backup::Plan& plan) const override;
  Result<bool> IsBaseSnapshot(const Context&, const std::string& id, const backup::Restic&) const override;
  Result<backup::BaseSnapshot> Physical(const Context&, const std::vector<wal::Shipper>& shippers,
                                        const std::string& dir, const backup::Plan& plan) const override;
  Result<backup::BaseSnapshot> Continuous(const Context&, const std::vector<wal::Shipper>& shippers,
                                          const std::vector<binlog::BinlogShipper>& binlogs, const backup::Plan& plan,
                                          const std::string& dir) const override;
  backup::ShipOutcome Ship(const Context&, const std::vector<wal::Shipper>& shippers,
                           const backup::Plan& plan) const override;
  Status Drop(const Context&, const wal::Shipper& s) const override;
  backup::ShipOutcome Ship(const Context&, const std::vector<binlog::BinlogShipper>& shippers,
                           const backup::Plan& plan) const override;
  Status Drop(const Context&, const binlog::BinlogShipper& s) const override;
  wal::HydrateOutcome Hydrate(const Context&, const std::string& base, const std::string& target,
                              const wal::WarmStandby& s) const override;
  wal::PromoteOutcome Promote(const Context&, const std::string& target, const wal::WarmStandby& s) const override;
  Result<bool> EndRecovery(const Context&, const wal::WarmStandby& s) const override;
  Result<binlog::BinlogHydrated> Hydrate(const Context&, const std::string& base, const std::string&,
                                         const binlog::BinlogStandby& s) const override;
  Result<binlog::BinlogPromoted> Promote(const Context&, const std::string& target,
                                         const binlog::BinlogStandby& s) const override;
  Result<backup::PITRResult> Verify(const Context&, const wal::PITR& c) const override;
  Result<backup::PITRResult> Verify(const Context&, const binlog::BinlogPITR& c) const override;

 private:
  toolkitRecorder* rec_;
};

// The toolkit as the runners see it, answering from the test and recording
// what it was asked.
struct toolkitRecorder {
  // One entry per toolkit call; `id`, `dir` and `prefix` carry whatever each method puts there,
  // such as a shipper count, a store name or a target.
  struct call {
    std::string what;  // "snapshot", "verify", ...
    std::string id, dir, prefix;
    // A copy of the plan the call was given, empty for calls that take none; the two hydrate calls
    // put their base snapshot into its Tags.
    backup::Plan plan;
  };
  // Every recorded call in arrival order; names() reduces it to the `what` of each.
  std::vector<call> calls;
  // The answer of each call comes from one of these replaceable functions; the default snapshot ID
  // equals the SnapshotID of drParams().
  std::function<Result<backup::DumpSnapshot>()> snapshot = [] {
    return Result<backup::DumpSnapshot>(backup::DumpSnapshot{.ID = "5eed01", .Stores = {"db"}});
  };
  // Shared by hydrateSwap and verify, so replacing it changes what both return.
  std::function<Result<backup::Verdict>()> verdict = [] {
    return Result<backup::Verdict>(backup::Verdict{.OK = true});
  };
  std::function<Result<bool>()> isBase = [] { return Result<bool>(false); };
  // By default one snapshot is removed and three are kept.
  std::function<Result<backup::PruneResult>()> prune = [] {
    return Result<backup::PruneResult>(backup::PruneResult{.Removed = {"a1"}, .Kept = 3});
  };
  // The log shippers' ships, drops and bases.
  std::function<backup::ShipOutcome()> shipLog = [] {
    return backup::ShipOutcome{.Segments = {{.ObjectKey = "a1", .Position = "0/3000060", .Store = "db"}}};
  };
  std::function<backup::ShipOutcome()> shipBinlog = [] { return backup::ShipOutcome{}; };
  // Called with the store name by both kinds of drop, WAL and binlog alike.
  std::function<Status(const std::string& store)> drop = [](const std::string&) { return Status{}; };
  std::function<Result<backup::BaseSnapshot>()> base = [] {
    return Result<backup::BaseSnapshot>(backup::BaseSnapshot{
        .ID = "ba5e01",
        .Stores = {"db"},
        .Bases = {{.Store = "db", .Slot = "tavrin_dr_p_1", .StartLSN = "0/2000028", .Timeline = 1}}});
  };
  // The standbys of the stream stores and their point-in-time checks; each
  // call records the store's name as its id and the target as its prefix.
  std::function<wal::HydrateOutcome(const wal::WarmStandby&)> warmHydrate = [](const wal::WarmStandby&) {
    return wal::HydrateOutcome{.Pulled = 1, .LSN = "0/3000060"};
  };
  std::function<Result<binlog::BinlogHydrated>(const binlog::BinlogStandby&)> binlogHydrate =
      [](const binlog::BinlogStandby&) {
        return Result<binlog::BinlogHydrated>(binlog::BinlogHydrated{.Files = 1, .AppliedTo = "mysql-bin.000001:400"});
      };
  std::function<Result<bool>(const wal::WarmStandby&)> endRecovery = [](const wal::WarmStandby&) {
    return Result<bool>(false);
  };
  std::function<wal::PromoteOutcome(const wal::WarmStandby&)> warmPromote = [](const wal::WarmStandby&) {
    return wal::PromoteOutcome{};
  };
  std::function<Result<binlog::BinlogPromoted>(const binlog::BinlogStandby&)> binlogPromote =
      [](const binlog::BinlogStandby&) { return Result<binlog::BinlogPromoted>(binlog::BinlogPromoted{}); };
  // Called with the store name by both point-in-time checks, WAL and binlog.
  std::function<Result<backup::PITRResult>(const std::string& store)> pitr = [](const std::string&) {
    return Result<backup::PITRResult>(backup::PITRResult{.OK = true});
  };
  // Full copies of each check passed to Verify, for tests that look past the name and store.
  std::vector<wal::PITR> pitrs;
  std::vector<binlog::BinlogPITR> binlogPitrs;
  // How long a verify takes on the recorder's clock.
  Duration verifyTakes{0};
  // The retention, compact flag and tag of the latest Prune, overwritten by every call.
  backup::Retention retention;
  bool compact = false;
  std::string pruneTag;
  // The recorder's clock; install makes drNow read it at each call, so time moves only when a test
  // or a verify moves it.
  TimePoint clock = TimePoint(std::chrono::seconds(1700000000));

  // Every concern of a compose host's toolkit, answered by the recorder.
  std::shared_ptr<const host::Toolkit> hostToolkit() {
    // Each call makes a fresh fakeToolkit; the one object fills every slot because it implements
    // all of the toolkit's interfaces.
    auto fake = std::make_shared<const fakeToolkit>(this);
    return std::make_shared<const host::Toolkit>(host::Toolkit{.dumps = fake,
                                                               .bases = fake,
                                                               .walShipping = fake,
                                                               .binlogShipping = fake,
                                                               .walStandbys = fake,
                                                               .binlogStandbys = fake,
                                                               .walPitr = fake,
                                                               .binlogPitr = fake});
  }
  // Puts the recorder in the place of the toolkit, the docker client and the
  // clock of the operations that `deps` runs, with the kinds of a compose
  // host.
  void install(MaintenanceDeps& deps) {
    // This toolkit and the one inside the registry are distinct objects, but both write to this
    // recorder, so every call lands in a single log.
    auto fake = std::make_shared<const fakeToolkit>(this);
    deps.drSpecs = fake;
    deps.drPruner = fake;
    deps.drRegistry = host::Registry(hostToolkit());
    deps.drNow = [this] { return clock; };
    // The arguments are recorded before `docker` is consulted, so the look-ups are logged even
    // when a test replaces `docker`.
    deps.drDocker = [this](const Context&, const dockercli::Call& c) {
      dockerCalls.push_back(c.Args);
      return docker(c);
    };
  }
  // The docker client of the look-ups: no container by default.
  std::function<dockercli::Outcome(const dockercli::Call&)> docker = [](const dockercli::Call&) {
    // An empty outcome, which the comment above reads as no container.
    return dockercli::Outcome{};
  };
  std::vector<std::vector<std::string>> dockerCalls;

  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& c : calls) out.push_back(c.what);
    return out;
  }
};

// Retention, compact flag and tag are stored before the answer is taken, so tests can check them
// even when `prune` is set to fail.
inline Result<backup::PruneResult> fakeToolkit::Prune(const Context&, const backup::CallFunc&,
                                                      const backup::Retention& r, bool c,
                                                      const std::string& tag) const {
  rec_->calls.push_back({"prune", "", "", "", {}});
  rec_->retention = r;
  rec_->compact = c;
  rec_->pruneTag = tag;
  return rec_->prune();
}
inline Result<backup::DumpSnapshot> fakeToolkit::Snapshot(const Context&, const std::string& dir,
                                                          const backup::Plan& plan) const {
  rec_->calls.push_back({"snapshot", "", dir, "", plan});
  return rec_->snapshot();
}
// The call is recorded, but the result is that of backup::SnapshotFs itself, which works on the
// given directory; no recorder function is consulted.
inline Result<backup::DumpSnapshot> fakeToolkit::SnapshotFs(const Context& ctx, const std::string& dir,
                                                            const backup::Plan& plan) const {
  rec_->calls.push_back({"snapshotFs", "", dir, "", plan});
  return backup::SnapshotFs(ctx, dir, plan);
}
inline Result<backup::Verdict> fakeToolkit::HydrateSwap(const Context&, const std::string& id, const std::string& dir,
                                                        const std::string& prefix, const backup::Plan& plan) const {
  rec_->calls.push_back({"hydrateSwap", id, dir, prefix, plan});
  return rec_->verdict();
}
inline Result<backup::Verdict> fakeToolkit::Verify(const Context&, const std::string& id, const std::string& dir,
                                                   const std::string& prefix, const backup::Plan& plan) const {
  rec_->calls.push_back({"verify", id, dir, prefix, plan});
  // The clock moves before the verdict is taken, so the runner reads the later time once the
  // verify returns.
  rec_->clock += rec_->verifyTakes;
  return rec_->verdict();
}
inline Result<bool> fakeToolkit::IsBaseSnapshot(const Context&, const std::string& id, const backup::Restic&) const {
  rec_->calls.push_back({"isBaseSnapshot", id, "", "", {}});
  return rec_->isBase();
}
inline Result<backup::BaseSnapshot> fakeToolkit::Physical(const Context&, const std::vector<wal::Shipper>& shippers,
                                                          const std::string& dir, const backup::Plan& plan) const {
  // The id holds the number of WAL shippers passed in.
  rec_->calls.push_back({"snapshotPhysical", std::to_string(shippers.size()), dir, "", plan});
  return rec_->base();
}
inline Result<backup::BaseSnapshot> fakeToolkit::Continuous(const Context&, const std::vector<wal::Shipper>& shippers,
                                                            const std::vector<binlog::BinlogShipper>& binlogs,
                                                            const backup::Plan& plan, const std::string& dir) const {
  // The id joins both counts; two WAL shippers and one binlog shipper record "2+1".
  rec_->calls.push_back(
      {"snapshotContinuous", std::to_string(shippers.size()) + "+" + std::to_string(binlogs.size()), dir, "", plan});
  return rec_->base();
}
inline backup::ShipOutcome fakeToolkit::Ship(const Context&, const std::vector<wal::Shipper>& shippers,
                                             const backup::Plan& plan) const {
  rec_->calls.push_back({"shipLog", std::to_string(shippers.size()), "", "", plan});
  return rec_->shipLog();
}
inline Status fakeToolkit::Drop(const Context&, const wal::Shipper& s) const {
  // The store name goes in id and the WAL mount in dir, and the same name is handed to `drop`.
  rec_->calls.push_back({"dropShipper", s.Store.Spec.Name, s.WalMount, "", {}});
  return rec_->drop(s.Store.Spec.Name);
}
inline backup::ShipOutcome fakeToolkit::Ship(const Context&, const std::vector<binlog::BinlogShipper>& shippers,
                                             const backup::Plan& plan) const {
  rec_->calls.push_back({"shipBinlog", std::to_string(shippers.size()), "", "", plan});
  return rec_->shipBinlog();
}
inline Status fakeToolkit::Drop(const Context&, const binlog::BinlogShipper& s) const {
  // Like the WAL drop, but dir holds the shipper's own directory.
  rec_->calls.push_back({"dropBinlogShipper", s.Store.Spec.Name, s.Dir, "", {}});
  return rec_->drop(s.Store.Spec.Name);
}
inline wal::HydrateOutcome fakeToolkit::Hydrate(const Context&, const std::string& base, const std::string& target,
                                                const wal::WarmStandby& s) const {
  // The store name goes in id, the work directory in dir and the target in prefix.
  rec_->calls.push_back({"hydrateStandby", s.Store.Spec.Name, s.WorkDir, target, {}});
  // The base snapshot has no field of its own, so it is kept as the single tag of the recorded
  // plan.
  rec_->calls.back().plan.Tags = {base};
  return rec_->warmHydrate(s);
}
inline wal::PromoteOutcome fakeToolkit::Promote(const Context&, const std::string& target,
                                                const wal::WarmStandby& s) const {
  rec_->calls.push_back({"promoteStandby", s.Store.Spec.Name, s.WorkDir, target, {}});
  return rec_->warmPromote(s);
}
inline Result<bool> fakeToolkit::EndRecovery(const Context&, const wal::WarmStandby& s) const {
  rec_->calls.push_back({"endRecovery", s.Store.Spec.Name, s.WorkDir, "", {}});
  return rec_->endRecovery(s);
}
inline Result<binlog::BinlogHydrated> fakeToolkit::Hydrate(const Context&, const std::string& base, const std::string&,
                                                           const binlog::BinlogStandby& s) const {
  // The target argument is ignored, so prefix stays empty; the base is kept in the plan's tags as
  // for the WAL standby.
  rec_->calls.push_back({"hydrateBinlogStandby", s.Store.Spec.Name, s.WorkDir, "", {}});
  rec_->calls.back().plan.Tags = {base};
  return rec_->binlogHydrate(s);
}
inline Result<binlog::BinlogPromoted> fakeToolkit::Promote(const Context&, const std::string& target,
                                                           const binlog::BinlogStandby& s) const {
  rec_->calls.push_back({"promoteBinlogStandby", s.Store.Spec.Name, s.WorkDir, target, {}});
  return rec_->binlogPromote(s);
}
inline Result<backup::PITRResult> fakeToolkit::Verify(const Context&, const wal::PITR& c) const {
  // The check's name goes in prefix; dir stays empty here, whereas the binlog check records its
  // work directory there.
  rec_->calls.push_back({"verifyPITR", c.Store.Spec.Name, "", c.Name, {}});
  rec_->pitrs.push_back(c);
  return rec_->pitr(c.Store.Spec.Name);
}
inline Result<backup::PITRResult> fakeToolkit::Verify(const Context&, const binlog::BinlogPITR& c) const {
  rec_->calls.push_back({"verifyBinlogPITR", c.Store.Spec.Name, c.WorkDir, c.Name, {}});
  rec_->binlogPitrs.push_back(c);
  return rec_->pitr(c.Store.Spec.Name);
}

// The DR parameters of a pairing with one postgres store on the host network
// and a repository address.
inline transport::DrParams drParams() {
  transport::DrParams p;
  p.PairingID = "p-1";
  p.Epoch = 4;
  // Matches the ID the recorder's default snapshot returns.
  p.SnapshotID = "5eed01";
  // Port 1 on loopback, so the repository lives only in these parameters.
  p.Repo.URL = "rest:http://127.0.0.1:1/repo";
  p.Repo.Password = "repo-pw";
  transport::DrStoreTarget db;
  db.Name = "db";
  db.Engine = "postgres";
  db.Image = "postgres:16-alpine";
  db.Host = "127.0.0.1";
  db.Port = 5432;
  db.User = "app";
  db.Password = "app-pw";
  db.Databases = {"shop"};
  p.Stores = {db};
  return p;
}

class drFixture : public maintenanceFixture {
 protected:
  // The base fixture sets up first, since the engine takes its `dir` and the meter its clock;
  // install must follow maintenanceDepsFor, because it overwrites DR fields of the deps that call
  // builds.
  void SetUp() override {
    maintenanceFixture::SetUp();
    eng = std::make_shared<failoverEngine>(dir);
    // The meter sends to the loopback collector `sink`, where drOpCount reads counters back.
    meter = telemetry::New(sink.URL(), {}, clock.func());
    deps = maintenanceDepsFor(eng);
    rec.install(deps);
  }
  void TearDown() override {
    // The engine is released before the base fixture tears down.
    eng.reset();
    maintenanceFixture::TearDown();
  }

  // Params default to drParams(); passing std::nullopt gives an operation without DR parameters;
  // the installation ID is always "0a1b2c3d-inst".
  transport::PendingMaintenance drOp(std::string id, std::string type, std::string phase,
                                     std::optional<transport::DrParams> params = drParams()) const {
    transport::PendingMaintenance p = op(std::move(id), "0a1b2c3d-inst", std::move(type), std::move(phase));
    p.Params.Dr = std::move(params);
    return p;
  }

  // The counter tavrin_dr_op_total of one type and result, as the collector
  // last received it (0 when absent).
  double drOpCount(const std::string& type, const std::string& result) {
    // Flushes first so the collector has what the meter counted so far; a failed flush fails the
    // test but the read still goes on.
    EXPECT_TRUE(meter->Flush(Context::Background()).has_value());
    auto bodies = sink.Metrics();
    // Nothing received yet counts as zero.
    if (bodies.empty()) return 0;
    // Only the last body the collector received is read; earlier ones are ignored.
    const json body = json::parse(bodies.back());
    double total = 0;
    for (const json& rm : body["resourceMetrics"]) {
      for (const json& sm : rm["scopeMetrics"]) {
        for (const json& m : sm["metrics"]) {
          if (m["name"] != "tavrin_dr_op_total") continue;
          for (const json& p : m["sum"]["dataPoints"]) {
            std::map<std::string, std::string> labels;
            // Attributes are read as strings through stringValue only.
            for (const json& kv : p["attributes"]) labels[kv["key"]] = kv["value"]["stringValue"];
            // The label set must equal exactly op and result; a data point with any further
            // attribute is not counted.
            if (labels == std::map<std::string, std::string>{{"op", type}, {"result", result}}) {
              // Matching points from every resource and scope are added together.
              total += p["asDouble"].get<double>();
            }
          }
        }
      }
    }
    return total;
  }

  // Declared before `eng` and `rec`, so it is built before them and destroyed after them.
  testkit::OtlpSink sink;
  std::shared_ptr<failoverEngine> eng;
  toolkitRecorder rec;
};

}  // namespace tavrin::ops
