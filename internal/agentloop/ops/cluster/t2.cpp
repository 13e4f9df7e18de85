// The continuous tier's own runners on a cluster, beside the shippers of
// wal_ship.cpp and binlog_ship.cpp: which runner takes SHIP_LOG, DR_PROBE and
// the SNAPSHOT of a physical base, the physical base taken in one DR step pod
// once every shipper runs, and the replication probe, whose client commands
// each run in a DR step pod of their own.
#include <fmt/format.h>

#include <limits>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/agentloop/ops/cluster/continuous.h"
#include "internal/agentloop/ops/dr_external.h"
#include "internal/agentloop/ops/dr_logs.h"
#include "internal/backup/binlog/basemeta.h"
#include "internal/backup/wal/cluster_base.h"
#include "internal/base/strings.h"

namespace tavrin::ops::cluster {

namespace {

constexpr std::int64_t kGiB = std::int64_t{1} << 30;

// Whether the account is a superuser, where the server reads pg_hba.conf
// from, its data directory, and how many catch-all host rules it loaded: what
// the preparation's pg_hba edit needs to add a replication rule.
constexpr std::string_view kHbaAccessQuery =
    "SELECT (SELECT rolsuper FROM pg_roles WHERE rolname = current_user), current_setting('hba_file'), "
    "current_setting('data_directory'), (SELECT count(*) FROM pg_hba_file_rules WHERE type = 'host' AND database = "
    "'{all}' AND user_name = '{all}' AND address = 'all' AND error IS NULL)";

void addReason(transport::DrProbeStore& entry, std::string_view reason) {
  if (!entry.ReplicationError.empty()) entry.ReplicationError += "; ";
  entry.ReplicationError += reason;
}

// Each binlog shipper's store as a streamed store of the base pod: its dump
// with the binlog coordinates it stands at, which the step prints as the
// dump's commented CHANGE MASTER line.
Result<std::vector<wal::StreamedBase>> binlogBases(const std::vector<binlog::ClusterBinlogShipper>& shippers) {
  std::vector<wal::StreamedBase> out;
  out.reserve(shippers.size());
  for (const binlog::ClusterBinlogShipper& s : shippers) {
    TAVRIN_ASSIGN(backup::Step step, s.baseStep());
    out.push_back(wal::StreamedBase{
        .Store = s.Store.Spec.Name, .Step = std::move(step), .Read = [](std::string_view log) -> Result<backup::Base> {
          TAVRIN_ASSIGN(const binlog::binlogCoordinates at, binlog::ParseBinlogCoordinates(log));
          return backup::Base{.StartLSN = fmt::format("{}:{}", at.File, at.Pos)};
        }});
  }
  return out;
}

maintenanceMarker snapshotFailed(const transport::PendingMaintenance& op, const Error& err) {
  return drFailed(op, "snapshot: " + err.Text());
}

}  // namespace

bool continuousTierTakes(const transport::PendingMaintenance& op) {
  if (op.Type == "SHIP_LOG" || op.Type == "DR_PROBE") return true;
  return op.Type == "SNAPSHOT" && op.Params.Dr && op.Params.Dr->BaseMode == "PHYSICAL";
}

std::optional<maintenanceMarker> runClusterT2(const Context& ctx, const DrEnv& env, const revision::Revision& rev,
                                              const transport::PendingMaintenance& op, const backup::Plan& plan) {
  if (!continuousTierTakes(op)) return std::nullopt;
  if (!env.ports.continuous) {
    return drFailed(op, fmt::format("{}: continuous log shipping (WAL ships, physical bases, the replication probe) "
                                    "is not supported by this {} engine",
                                    AsciiLower(op.Type), runtimeLabel(env.kind)));
  }
  k8s::DrContinuous& t2 = *env.ports.continuous;
  if (op.Type == "SHIP_LOG") return runClusterShipLog(ctx, env, t2, rev, op, plan);
  if (op.Type == "DR_PROBE") return runClusterDrProbe(ctx, env, t2, rev, op, plan);
  return runClusterSnapshotPhysical(ctx, env, t2, rev, op, plan);
}

std::int64_t clusterWorkBytes(std::int64_t bytes) {
  if (bytes < kGiB) return 0;
  const std::int64_t fifth = bytes / 5;
  // bytes >= 1 GiB, so the bound stays far above 0.
  if (bytes > std::numeric_limits<std::int64_t>::max() - fifth - kGiB) return std::numeric_limits<std::int64_t>::max();
  return bytes + fifth + kGiB;
}

maintenanceMarker runClusterSnapshotPhysical(const Context& ctx, const DrEnv&, k8s::DrContinuous& t2,
                                             const revision::Revision& rev, const transport::PendingMaintenance& op,
                                             const backup::Plan& plan) {
  const transport::DrParams params = op.Params.Dr.value_or(transport::DrParams{});
  const std::vector<wal::ClusterShipper> walShippers = clusterShippers(params, plan);
  std::vector<binlog::ClusterBinlogShipper> binlogShippers = clusterBinlogShippers(params, t2.HelperImage(), plan);

  // Whether a base can be taken at all is known before any pod: the
  // shippers are not touched for a base that would be refused anyway.
  {
    auto others = binlogBases(binlogShippers);
    if (!others) return snapshotFailed(op, others.error());
    if (auto steps = wal::ClusterBaseSteps(walShippers, *others, plan); !steps) {
      return snapshotFailed(op, steps.error());
    }
  }
  if (auto keep = shipperKeepMB(params); !keep) return snapshotFailed(op, keep.error());
  // Two stores whose names fold to one object name would share a shipper,
  // its claim and its hba record.
  if (Status st = checkShipperNames(walShippers, binlogShippers); !st) return snapshotFailed(op, st.error());

  // From here on pg_hba.conf may have been edited: every outcome names the
  // edits, a failure's too.
  std::int64_t walBytes = 0;
  std::vector<backup::HbaEdit> edits;
  if (!walShippers.empty()) {
    ensuredShippers ensured = ensureClusterShippers(ctx, t2, rev, walShippers, true, op);
    edits = std::move(ensured.edits);
    if (!ensured.err) return withHbaEdits(snapshotFailed(op, ensured.err.error()), edits);
    walBytes = ensured.size;
  }
  auto binlogs = ensureClusterBinlog(ctx, t2, rev, binlogShippers, true, op);
  if (!binlogs) return withHbaEdits(snapshotFailed(op, binlogs.error()), edits);
  for (size_t i = 0; i < binlogShippers.size() && i < binlogs->results.size(); ++i) {
    const binlog::EnsuredBinlog& e = binlogs->results[i];
    // A base whose binlogs cannot all be shipped after it could never be
    // replayed to any later point.
    if (!e.Purged.empty()) {
      return withHbaEdits(drFailed(op, fmt::format("snapshot: the primary purged {} before the shipper had all of it; "
                                                   "slotLost={}",
                                                   e.Purged, binlogShippers[i].Store.Spec.Name)),
                          edits);
    }
    binlogShippers[i].ServerVersion = e.Server.Version;
  }

  auto others = binlogBases(binlogShippers);
  if (!others) return withHbaEdits(snapshotFailed(op, others.error()), edits);
  auto steps = wal::ClusterBaseSteps(walShippers, *others, plan);
  if (!steps) return withHbaEdits(snapshotFailed(op, steps.error()), edits);
  const std::int64_t work = clusterWorkBytes(saturatingAdd(walBytes, binlogs->size));
  auto logs = t2.RunDrStepsLogs(ctx, rev, op.OpId, *steps, opPodOptions(rev, params, "", work));
  if (!logs) return withHbaEdits(snapshotFailed(op, logs.error()), edits);
  auto base = wal::ClusterBaseResult(walShippers, *others, *logs);
  // The backup's log may quote the repository's address and secrets.
  if (!base) return withHbaEdits(drFailed(op, "snapshot: " + plan.Restic.scrub(base.error().Text())), edits);

  maintenanceMarker m = drCompleted(op, "snapshotId=" + base->ID);
  m.Artifacts = baseArtifacts(base->ID, base->Bases, op);
  return withHbaEdits(std::move(m), edits);
}

maintenanceMarker runClusterDrProbe(const Context& ctx, const DrEnv& env, k8s::DrContinuous& t2,
                                    const revision::Revision& rev, const transport::PendingMaintenance& op,
                                    const backup::Plan& plan) {
  std::vector<transport::DrProbeStore> stores = clusterProbeStores(ctx, t2, rev, op, plan);
  const size_t probed = stores.size();
  const transport::DrProbeReport report = probeReport(op, std::move(stores));
  if (env.client) {
    if (Status posted = env.client->PostDrProbe(ctx, report); !posted) {
      return drFailed(op, "dr-probe: report: " + posted.error().Text());
    }
  }
  return drCompleted(op, fmt::format("probed {} database store(s)", probed));
}

std::vector<transport::DrProbeStore> clusterProbeStores(const Context& ctx, k8s::DrContinuous& t2,
                                                        const revision::Revision& rev,
                                                        const transport::PendingMaintenance& op,
                                                        const backup::Plan& plan) {
  const probeJudge judge = clusterJudge(t2, rev);
  const probeRunnerFactory factory = [&t2, &rev, &op](const backup::StorePlan& store) {
    return clusterProbeRunner(t2, rev, op, store.Image);
  };
  std::vector<transport::DrProbeStore> stores = probeStoresWith(ctx, factory, judge, plan);
  for (transport::DrProbeStore& entry : stores) {
    for (const backup::StorePlan& sp : plan.Stores) {
      if (sp.Spec.Name != entry.Name || sp.Target.Host.empty()) continue;
      // The architecture only helps to plan a standby; a node that cannot
      // be read leaves it out rather than failing the probe.
      if (auto arch = t2.NodeArch(ctx, rev, sp.Target.Host)) entry.NodeArch = *arch;
    }
  }
  return stores;
}

probeJudge clusterJudge(k8s::DrContinuous& t2, const revision::Revision& rev) {
  return [&t2, rev](const Context& ctx, const probeRunner& runner, transport::DrProbeStore& entry,
                    const std::string& port, const std::string& database, const backup::StorePlan& store,
                    const std::map<std::string, std::string>& env) {
    entry.ReplicationSetup = "blocked";
    const backup::Target& t = store.Target;
    // A ReadWriteOncePod volume admits no shipper's second mount, whatever
    // the server would allow: it goes first.
    auto rwop = t2.UsesReadWriteOncePod(ctx, rev, t.Host);
    if (!rwop) {
      addReason(entry, "could not read the database volume: " + rwop.error().Text());
      return;
    }
    if (*rwop) {
      addReason(entry, "the database volume is ReadWriteOncePod");
      return;
    }
    if (entry.ReplicationConnection.value_or(false)) {
      entry.ReplicationSetup = "ready";
      return;
    }

    toolbox::Command c{.Argv = {"psql", "-X", "-h", t.Host, "-p", port}, .Env = env, .Desc = "dr probe hba access"};
    if (!t.User.empty()) c.Argv.insert(c.Argv.end(), {"-U", t.User});
    c.Argv.insert(c.Argv.end(), {"-d", pgDatabaseArg(database), "-tAc", std::string(kHbaAccessQuery)});
    auto out = runner(ctx, c);
    if (!out) {
      addReason(entry, "could not read the pg_hba rules (the account must be a superuser): " + out.error().Text());
      return;
    }
    const std::vector<std::string> f = Split(TrimSpace(*out), "|");
    if (f.size() != 4) {
      addReason(entry, "unexpected answer reading the pg_hba rules: " + *out);
      return;
    }
    const std::string& superuser = f[0];
    const std::string& hbaFile = f[1];
    const std::string& dataDir = f[2];
    entry.HbaFile = hbaFile;
    const std::int64_t catchAll = ParseInt<std::int64_t>(f[3]).value_or(0);
    if (superuser != "t") {
      addReason(entry, "the store account is not a superuser");
      return;
    }
    // A prefix with its "/": /data2/pg_hba.conf is not inside /data.
    if (!hbaFile.starts_with(dataDir + "/")) {
      addReason(entry, "hba_file " + hbaFile + " is outside the data directory " + dataDir);
      return;
    }
    if (catchAll != 0) {
      entry.ReplicationSetup = "agent";
      return;
    }
    addReason(entry, "pg_hba.conf has no catch-all host rule");
  };
}

probeRunner clusterProbeRunner(k8s::DrContinuous& t2, const revision::Revision& rev,
                               const transport::PendingMaintenance& op, std::string image) {
  return
      [&t2, rev, op, image = std::move(image)](const Context& ctx, const toolbox::Command& cmd) -> Result<std::string> {
        const transport::DrParams params = op.Params.Dr.value_or(transport::DrParams{});
        backup::Step step{.Name = "probe", .Image = image, .Argv = cmd.Argv, .Env = cmd.Env, .Stdin = cmd.Stdin};
        // A step's first argument is its program.
        if (!cmd.Entrypoint.empty()) step.Argv.insert(step.Argv.begin(), cmd.Entrypoint);
        TAVRIN_ASSIGN(const backup::StepLogs logs,
                      t2.RunDrStepsLogs(ctx, rev, op.OpId, {std::move(step)}, opPodOptions(rev, params, "", 0)));
        auto it = logs.find("probe");
        return it == logs.end() ? std::string() : TrimSpaceCopy(it->second);
      };
}

}  // namespace tavrin::ops::cluster
