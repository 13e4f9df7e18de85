// The log shippers of an operation's stream stores on a compose host.
#include "internal/agentloop/ops/dr_logs.h"
#include "internal/agentloop/ops/host/shipping.h"

namespace tavrin::ops::host {

namespace {

// The message shipped fails with, for the WAL engine and the binlog engine alike, when a stream
// store's target is a database the customer runs.
constexpr std::string_view kManagedRefusal = "continuous shipping from a database you manage is not supported";

// The stream stores of one engine, refused whole when one of them is a
// database the customer runs.
Result<std::vector<backup::StorePlan>> shipped(const backup::Plan& plan, std::string_view engine) {
  // Every store is checked before any is returned. A plan with one host-managed store among
  // several stream stores therefore yields no shippers at all, not a shortened list.
  std::vector<backup::StorePlan> stores = streamed(plan, engine);
  for (const backup::StorePlan& sp : stores) {
    if (sp.Target.HostManaged) return Fail(std::string(kManagedRefusal));
  }
  return stores;
}

}  // namespace

Result<std::vector<wal::Shipper>> shippersFor(const std::string& stateRoot, const transport::PendingMaintenance& op,
                                              const backup::Plan& plan, const dockercli::Func& docker) {
  TAVRIN_ASSIGN(const std::vector<backup::StorePlan> stores, shipped(plan, kWalLog.engine));
  // An operation without DR parameters gets default-constructed DrParams instead of failing, so
  // the pairing id comes from whatever those defaults hold.
  const transport::DrParams params = op.Params.Dr.value_or(transport::DrParams{});
  // The keep size is converted once, before the loop. A conversion failure fails the whole call
  // with no shipper built, and every shipper gets the same cap.
  TAVRIN_ASSIGN(const std::int64_t keepMB, backup::LocalKeepMB(params.WalKeepSizeGb));
  std::vector<wal::Shipper> out;
  for (const backup::StorePlan& sp : stores) {
    wal::Shipper s;
    s.PairingID = params.PairingID;
    s.Project = engine::ComposeProject(op.InstallationID);
    s.Store = sp;
    // The mount is per pairing and per store: ShipDir's directory for that pair with "/wal"
    // appended.
    s.WalMount = wal::ShipDir(stateRoot, params.PairingID, sp.Spec.Name) + "/wal";
    s.KeepSizeMB = keepMB;
    // docker may be the empty default the header declares; it is passed through unchanged.
    s.Docker = docker;
    out.push_back(std::move(s));
  }
  return out;
}

Result<std::vector<binlog::BinlogShipper>> binlogShippersFor(const std::string& stateRoot,
                                                             const transport::PendingMaintenance& op,
                                                             const backup::Plan& plan, const dockercli::Func& docker) {
  TAVRIN_ASSIGN(const std::vector<backup::StorePlan> stores, shipped(plan, kBinlogLog.engine));
  const transport::DrParams params = op.Params.Dr.value_or(transport::DrParams{});
  // The binlog shippers' local cap is derived from the same WalKeepSizeGb parameter as the WAL
  // shippers' keep size.
  TAVRIN_ASSIGN(const std::int64_t capMB, backup::LocalKeepMB(params.WalKeepSizeGb));
  std::vector<binlog::BinlogShipper> out;
  for (const backup::StorePlan& sp : stores) {
    binlog::BinlogShipper s;
    s.PairingID = params.PairingID;
    s.Project = engine::ComposeProject(op.InstallationID);
    s.Store = sp;
    // Same layout as the WAL shippers, but with "/binlog" appended to BinlogShipDir's directory.
    s.Dir = binlog::BinlogShipDir(stateRoot, params.PairingID, sp.Spec.Name) + "/binlog";
    s.LocalCapMB = capMB;
    s.Docker = docker;
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace tavrin::ops::host
