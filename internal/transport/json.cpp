#include "internal/transport/json.h"

#include <fmt/format.h>

#include "internal/base/jsonrec.h"

namespace tavrin::transport {

namespace {

// "cannot decode \"epoch\": expected integer, got string": the innermost key only.
constexpr jsonrec::Style kStyle{.where = jsonrec::Placement::Key, .overflow = jsonrec::Overflow::Overflows};

void expectObject(const Json& j, std::string_view record) {
  if (!j.is_object()) {
    throw jsonrec::DecodeError(fmt::format("cannot decode {}: expected object, got {}", record, j.type_name()),
                               kStyle.where);
  }
}

template <class T>
void read(const Json& j, const char* key, T& out) {
  jsonrec::Get(j, key, out, kStyle);
}

using jsonrec::PutNonEmpty;

// A state sent as its name; an unknown name does not decode.
template <class E>
void readState(const Json& j, const char* key, E& out, Result<E> (*parse)(std::string_view)) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return;
  jsonrec::Descend(jsonrec::DecodeError::Step::Field, key, [&] {
    if (!it->is_string()) jsonrec::WrongType(*it, "string", kStyle);
    auto v = parse(it->get<std::string>());
    if (!v) throw jsonrec::DecodeError(v.error().Text(), kStyle.where);
    out = *v;
  });
}

}  // namespace

std::string JSONErrorText(const std::exception& e) { return jsonrec::ErrorText(e); }

std::string Dump(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

// ---- What the agent reports about its server ----

// Read with the library's own conversion: these records are only ever read
// back by tests and the fake platform.
using jsonrec::Take;

void to_json(Json& j, const EngineInfo& v) {
  j = Json::object();
  j["engine"] = v.Engine;
  PutNonEmpty(j, "version", v.Version);
}
void from_json(const Json& j, EngineInfo& v) {
  v = EngineInfo{};
  Take(j, "engine", v.Engine);
  Take(j, "version", v.Version);
}

void to_json(Json& j, const K8sInfo& v) {
  j = Json::object();
  PutNonEmpty(j, "serverVersion", v.ServerVersion);
  PutNonEmpty(j, "storageClasses", v.StorageClasses);
  PutNonEmpty(j, "defaultStorageClass", v.DefaultStorageClass);
  PutNonEmpty(j, "volumeSnapshots", v.VolumeSnapshots);
  PutNonEmpty(j, "ingressClasses", v.IngressClasses);
  PutNonEmpty(j, "gatewayClasses", v.GatewayClasses);
  PutNonEmpty(j, "certManager", v.CertManager);
  PutNonEmpty(j, "ingressAddress", v.IngressAddress);
  PutNonEmpty(j, "nodes", v.Nodes);
  PutNonEmpty(j, "nodeArchitectures", v.NodeArchitectures);
  PutNonEmpty(j, "allocatableCpuMillis", v.AllocatableCPUMillis);
  PutNonEmpty(j, "allocatableMemoryBytes", v.AllocatableMemoryBytes);
}
void from_json(const Json& j, K8sInfo& v) {
  v = K8sInfo{};
  Take(j, "serverVersion", v.ServerVersion);
  Take(j, "storageClasses", v.StorageClasses);
  Take(j, "defaultStorageClass", v.DefaultStorageClass);
  Take(j, "volumeSnapshots", v.VolumeSnapshots);
  Take(j, "ingressClasses", v.IngressClasses);
  Take(j, "gatewayClasses", v.GatewayClasses);
  Take(j, "certManager", v.CertManager);
  Take(j, "ingressAddress", v.IngressAddress);
  Take(j, "nodes", v.Nodes);
  Take(j, "nodeArchitectures", v.NodeArchitectures);
  Take(j, "allocatableCpuMillis", v.AllocatableCPUMillis);
  Take(j, "allocatableMemoryBytes", v.AllocatableMemoryBytes);
}

void to_json(Json& j, const Capabilities& v) {
  j = Json::object();
  j["runtime"] = v.Runtime;
  PutNonEmpty(j, "runtimeVersion", v.RuntimeVersion);
  j["arch"] = v.Arch;
  j["cpuCores"] = v.CPUCores;
  j["memoryBytes"] = v.MemoryBytes;
  j["diskBytes"] = v.DiskBytes;
  j["publicIps"] = v.PublicIPs;  // always present, possibly []
  PutNonEmpty(j, "publicAddress", v.PublicAddress);
  j["agentVersion"] = v.AgentVersion;
  PutNonEmpty(j, "linkHandlers", v.LinkHandlers);
  PutNonEmpty(j, "fsType", v.FsType);
  PutNonEmpty(j, "fsSnapshot", v.FsSnapshot);
  PutNonEmpty(j, "snapshotTooling", v.SnapshotTooling);
  PutNonEmpty(j, "accessPath", v.AccessPath);
  PutNonEmpty(j, "clockMeasured", v.ClockMeasured);
  PutNonEmpty(j, "clockSynced", v.ClockSynced);
  PutNonEmpty(j, "clockSkewSeconds", v.ClockSkewSecs);
  PutNonEmpty(j, "engines", v.Engines);
  PutNonEmpty(j, "k8s", v.K8s);
}
void from_json(const Json& j, Capabilities& v) {
  v = Capabilities{};
  Take(j, "runtime", v.Runtime);
  Take(j, "runtimeVersion", v.RuntimeVersion);
  Take(j, "arch", v.Arch);
  Take(j, "cpuCores", v.CPUCores);
  Take(j, "memoryBytes", v.MemoryBytes);
  Take(j, "diskBytes", v.DiskBytes);
  Take(j, "publicIps", v.PublicIPs);
  Take(j, "publicAddress", v.PublicAddress);
  Take(j, "agentVersion", v.AgentVersion);
  Take(j, "linkHandlers", v.LinkHandlers);
  Take(j, "fsType", v.FsType);
  Take(j, "fsSnapshot", v.FsSnapshot);
  Take(j, "snapshotTooling", v.SnapshotTooling);
  Take(j, "accessPath", v.AccessPath);
  Take(j, "clockMeasured", v.ClockMeasured);
  Take(j, "clockSynced", v.ClockSynced);
  Take(j, "clockSkewSeconds", v.ClockSkewSecs);
  Take(j, "engines", v.Engines);
  if (auto it = j.find("k8s"); it != j.end() && !it->is_null()) v.K8s = it->get<K8sInfo>();
}

// ---- Records the agent sends ----

void to_json(Json& j, const EnrollRequest& v) {
  j = Json::object();
  j["enrollmentToken"] = v.EnrollmentToken;
  j["publicKey"] = v.PublicKey;
  j["encryptionPublicKey"] = v.EncryptionPublicKey;
  j["capabilities"] = v.Capabilities;
}
void from_json(const Json& j, EnrollRequest& v) {
  expectObject(j, "enrollment request");
  read(j, "enrollmentToken", v.EnrollmentToken);
  read(j, "publicKey", v.PublicKey);
  read(j, "encryptionPublicKey", v.EncryptionPublicKey);
  read(j, "capabilities", v.Capabilities);
}

void to_json(Json& j, const HeartbeatRequest& v) {
  j = Json::object();
  j["agentVersion"] = v.AgentVersion;
  PutNonEmpty(j, "capabilities", v.Capabilities);
}
void from_json(const Json& j, HeartbeatRequest& v) {
  expectObject(j, "heartbeat request");
  read(j, "agentVersion", v.AgentVersion);
  read(j, "capabilities", v.Capabilities);
}

void to_json(Json& j, const ServiceStatus& v) {
  j = Json::object();
  j["name"] = v.Name;
  j["health"] = v.Health;
}
void from_json(const Json& j, ServiceStatus& v) {
  expectObject(j, "service status");
  read(j, "name", v.Name);
  read(j, "health", v.Health);
}

void to_json(Json& j, const RouteStatus& v) {
  j = Json::object();
  j["host"] = v.Host;
  j["routed"] = v.Routed;
  PutNonEmpty(j, "reason", v.Reason);
  PutNonEmpty(j, "insecure", v.Insecure);
}
void from_json(const Json& j, RouteStatus& v) {
  expectObject(j, "route status");
  read(j, "host", v.Host);
  read(j, "routed", v.Routed);
  read(j, "reason", v.Reason);
  read(j, "insecure", v.Insecure);
}

void to_json(Json& j, const InstallationStatus& v) {
  j = Json::object();
  j["state"] = InstallationStateName(v.State);
  j["revision"] = v.Revision;
  PutNonEmpty(j, "message", v.Message);
  PutNonEmpty(j, "services", v.Services);
  PutNonEmpty(j, "routes", v.Routes);
}
void from_json(const Json& j, InstallationStatus& v) {
  expectObject(j, "installation status");
  readState(j, "state", v.State, ParseInstallationState);
  read(j, "revision", v.Revision);
  read(j, "message", v.Message);
  read(j, "services", v.Services);
  read(j, "routes", v.Routes);
}

void to_json(Json& j, const ProgressEvent& v) {
  j = Json::object();
  j["at"] = FormatRFC3339Nano(v.At);
  j["phase"] = v.Phase;
  PutNonEmpty(j, "service", v.Service);
  j["level"] = v.Level;
  j["message"] = v.Message;
}
void from_json(const Json& j, ProgressEvent& v) {
  expectObject(j, "progress event");
  read(j, "at", v.At);
  read(j, "phase", v.Phase);
  read(j, "service", v.Service);
  read(j, "level", v.Level);
  read(j, "message", v.Message);
}

void to_json(Json& j, const CheckResult& v) {
  j = Json::object();
  j["id"] = v.ID;
  j["name"] = v.Name;
  j["status"] = v.Status;
  j["message"] = v.Message;
  j["remediation"] = v.Remediation;
  j["phase"] = v.Phase;
  j["checkedAt"] = FormatRFC3339Nano(v.CheckedAt);
}
void from_json(const Json& j, CheckResult& v) {
  expectObject(j, "check result");
  read(j, "id", v.ID);
  read(j, "name", v.Name);
  read(j, "status", v.Status);
  read(j, "message", v.Message);
  read(j, "remediation", v.Remediation);
  read(j, "phase", v.Phase);
  read(j, "checkedAt", v.CheckedAt);
}

void to_json(Json& j, const AgentUpdateResult& v) {
  j = Json::object();
  j["state"] = AgentUpdateStateName(v.State);
  j["version"] = v.Version;
  PutNonEmpty(j, "message", v.Message);
}
void from_json(const Json& j, AgentUpdateResult& v) {
  expectObject(j, "agent update result");
  readState(j, "state", v.State, ParseAgentUpdateState);
  read(j, "version", v.Version);
  read(j, "message", v.Message);
}

void to_json(Json& j, const BreakGlassPromotedReport& v) {
  j = Json::object();
  j["pairingId"] = v.PairingID;
  j["promotedAt"] = v.PromotedAt;
}
void from_json(const Json& j, BreakGlassPromotedReport& v) {
  expectObject(j, "break-glass promotion report");
  read(j, "pairingId", v.PairingID);
  read(j, "promotedAt", v.PromotedAt);
}

void to_json(Json& j, const DrArtifactReport& v) {
  j = Json::object();
  j["pairingId"] = v.PairingID;
  j["sourceInstallationId"] = v.SourceInstallationID;
  j["epoch"] = v.Epoch;
  j["kind"] = v.Kind;
  j["dataClass"] = v.DataClass;
  j["objectKey"] = v.ObjectKey;
  PutNonEmpty(j, "logPosition", v.LogPosition);
  PutNonEmpty(j, "store", v.Store);
  PutNonEmpty(j, "slot", v.Slot);
  // A timeline is only meaningful when positive; zero means unknown.
  if (v.Timeline && *v.Timeline > 0) j["timeline"] = *v.Timeline;
  PutNonEmpty(j, "lagBytes", v.LagBytes);
  PutNonEmpty(j, "walStatus", v.WalStatus);
}
void from_json(const Json& j, DrArtifactReport& v) {
  expectObject(j, "DR artifact report");
  read(j, "pairingId", v.PairingID);
  read(j, "sourceInstallationId", v.SourceInstallationID);
  read(j, "epoch", v.Epoch);
  read(j, "kind", v.Kind);
  read(j, "dataClass", v.DataClass);
  read(j, "objectKey", v.ObjectKey);
  read(j, "logPosition", v.LogPosition);
  read(j, "store", v.Store);
  read(j, "slot", v.Slot);
  read(j, "timeline", v.Timeline);
  read(j, "lagBytes", v.LagBytes);
  read(j, "walStatus", v.WalStatus);
}

void to_json(Json& j, const DrProbeStore& v) {
  j = Json::object();
  j["name"] = v.Name;
  j["engine"] = v.Engine;
  PutNonEmpty(j, "serverVersion", v.ServerVersion);
  PutNonEmpty(j, "sizeBytes", v.SizeBytes);
  PutNonEmpty(j, "error", v.Error);
  PutNonEmpty(j, "walLevel", v.WalLevel);
  PutNonEmpty(j, "maxReplicationSlots", v.MaxReplicationSlots);
  PutNonEmpty(j, "freeReplicationSlots", v.FreeReplicationSlots);
  PutNonEmpty(j, "maxWalSenders", v.MaxWalSenders);
  PutNonEmpty(j, "freeWalSenders", v.FreeWalSenders);
  PutNonEmpty(j, "replicationRole", v.ReplicationRole);
  PutNonEmpty(j, "replicationConnection", v.ReplicationConnection);
  PutNonEmpty(j, "replicationError", v.ReplicationError);
  PutNonEmpty(j, "replicationSetup", v.ReplicationSetup);
  PutNonEmpty(j, "hbaFile", v.HbaFile);
  PutNonEmpty(j, "logBin", v.LogBin);
  PutNonEmpty(j, "binlogFormat", v.BinlogFormat);
  PutNonEmpty(j, "replicationClient", v.ReplicationClient);
  PutNonEmpty(j, "replicationSlave", v.ReplicationSlave);
  PutNonEmpty(j, "replicaSet", v.ReplicaSet);
  PutNonEmpty(j, "replicaSetName", v.ReplicaSetName);
  PutNonEmpty(j, "nodeArch", v.NodeArch);
}
void from_json(const Json& j, DrProbeStore& v) {
  expectObject(j, "DR probe store");
  read(j, "name", v.Name);
  read(j, "engine", v.Engine);
  read(j, "serverVersion", v.ServerVersion);
  read(j, "sizeBytes", v.SizeBytes);
  read(j, "error", v.Error);
  read(j, "walLevel", v.WalLevel);
  read(j, "maxReplicationSlots", v.MaxReplicationSlots);
  read(j, "freeReplicationSlots", v.FreeReplicationSlots);
  read(j, "maxWalSenders", v.MaxWalSenders);
  read(j, "freeWalSenders", v.FreeWalSenders);
  read(j, "replicationRole", v.ReplicationRole);
  read(j, "replicationConnection", v.ReplicationConnection);
  read(j, "replicationError", v.ReplicationError);
  read(j, "replicationSetup", v.ReplicationSetup);
  read(j, "hbaFile", v.HbaFile);
  read(j, "logBin", v.LogBin);
  read(j, "binlogFormat", v.BinlogFormat);
  read(j, "replicationClient", v.ReplicationClient);
  read(j, "replicationSlave", v.ReplicationSlave);
  read(j, "replicaSet", v.ReplicaSet);
  read(j, "replicaSetName", v.ReplicaSetName);
  read(j, "nodeArch", v.NodeArch);
}

void to_json(Json& j, const DrProbeReport& v) {
  j = Json::object();
  j["pairingId"] = v.PairingID;
  j["sourceInstallationId"] = v.SourceInstallationID;
  j["epoch"] = v.Epoch;
  if (v.Stores) {
    j["stores"] = *v.Stores;
  } else {
    j["stores"] = nullptr;
  }
}
void from_json(const Json& j, DrProbeReport& v) {
  expectObject(j, "DR probe report");
  read(j, "pairingId", v.PairingID);
  read(j, "sourceInstallationId", v.SourceInstallationID);
  read(j, "epoch", v.Epoch);
  read(j, "stores", v.Stores);
}

// ---- Records the agent receives ----

void to_json(Json& j, const EnrollResponse& v) {
  j = Json::object();
  j["serverId"] = v.ServerID;
  j["platformReleasePublicKey"] = v.PlatformReleasePublicKey;
}
void from_json(const Json& j, EnrollResponse& v) {
  expectObject(j, "enrollment response");
  read(j, "serverId", v.ServerID);
  read(j, "platformReleasePublicKey", v.PlatformReleasePublicKey);
}

void to_json(Json& j, const HeartbeatResponse& v) {
  j = Json::object();
  j["serverStatus"] = v.ServerStatus;
  PutNonEmpty(j, "otlpEndpoint", v.OTLPEndpoint);
  PutNonEmpty(j, "orgId", v.OrgID);
  PutNonEmpty(j, "orgName", v.OrgName);
  PutNonEmpty(j, "serverName", v.ServerName);
}
void from_json(const Json& j, HeartbeatResponse& v) {
  expectObject(j, "heartbeat response");
  read(j, "serverStatus", v.ServerStatus);
  read(j, "otlpEndpoint", v.OTLPEndpoint);
  read(j, "orgId", v.OrgID);
  read(j, "orgName", v.OrgName);
  read(j, "serverName", v.ServerName);
}

void to_json(Json& j, const RevisionEnvelope& v) {
  j = Json::object();
  j["document"] = v.Document;
  j["signature"] = v.Signature;
}
void from_json(const Json& j, RevisionEnvelope& v) {
  expectObject(j, "revision envelope");
  read(j, "document", v.Document);
  read(j, "signature", v.Signature);
}

void to_json(Json& j, const BreakGlassTokenEnvelope& v) {
  j = Json::object();
  j["document"] = v.Document;
  j["signature"] = v.Signature;
}
void from_json(const Json& j, BreakGlassTokenEnvelope& v) {
  expectObject(j, "break-glass token envelope");
  read(j, "document", v.Document);
  read(j, "signature", v.Signature);
}

void to_json(Json& j, const AgentUpdateEnvelope& v) {
  j = Json::object();
  j["opId"] = v.OpID;
  j["document"] = v.Document;
  j["signature"] = v.Signature;
}
void from_json(const Json& j, AgentUpdateEnvelope& v) {
  expectObject(j, "agent update envelope");
  read(j, "opId", v.OpID);
  read(j, "document", v.Document);
  read(j, "signature", v.Signature);
}

void to_json(Json& j, const SizingRequirements& v) {
  j = Json::object();
  PutNonEmpty(j, "sizing", v.Sizing);
  PutNonEmpty(j, "cpuCores", v.CPUCores);
  PutNonEmpty(j, "memGiB", v.MemGiB);
  PutNonEmpty(j, "diskGiB", v.DiskGiB);
}
void from_json(const Json& j, SizingRequirements& v) {
  expectObject(j, "sizing requirements");
  read(j, "sizing", v.Sizing);
  read(j, "cpuCores", v.CPUCores);
  read(j, "memGiB", v.MemGiB);
  read(j, "diskGiB", v.DiskGiB);
}

void to_json(Json& j, const DrRepo& v) {
  j = Json::object();
  PutNonEmpty(j, "url", v.URL);
  j["password"] = v.Password;
  PutNonEmpty(j, "env", v.Env);
  PutNonEmpty(j, "objectLock", v.ObjectLock);
  PutNonEmpty(j, "objectLockDays", v.ObjectLockDays);
}
void from_json(const Json& j, DrRepo& v) {
  expectObject(j, "DR repository");
  read(j, "url", v.URL);
  read(j, "password", v.Password);
  read(j, "env", v.Env);
  read(j, "objectLock", v.ObjectLock);
  read(j, "objectLockDays", v.ObjectLockDays);
}

void to_json(Json& j, const DrStoreTarget& v) {
  j = Json::object();
  j["name"] = v.Name;
  j["engine"] = v.Engine;
  j["image"] = v.Image;
  j["net"] = v.Net;
  PutNonEmpty(j, "network", v.Network);
  j["host"] = v.Host;
  PutNonEmpty(j, "port", v.Port);
  PutNonEmpty(j, "user", v.User);
  PutNonEmpty(j, "password", v.Password);
  PutNonEmpty(j, "databases", v.Databases);
  PutNonEmpty(j, "bucket", v.Bucket);
  PutNonEmpty(j, "endpoint", v.Endpoint);
  PutNonEmpty(j, "redisRole", v.RedisRole);
  PutNonEmpty(j, "databasePattern", v.DatabasePattern);
  PutNonEmpty(j, "bucketPattern", v.BucketPattern);
  PutNonEmpty(j, "kind", v.Kind);
  PutNonEmpty(j, "externalKey", v.ExternalKey);
  PutNonEmpty(j, "authDatabase", v.AuthDatabase);
  PutNonEmpty(j, "ownerRole", v.OwnerRole);
}
void from_json(const Json& j, DrStoreTarget& v) {
  expectObject(j, "DR store target");
  read(j, "name", v.Name);
  read(j, "engine", v.Engine);
  read(j, "image", v.Image);
  read(j, "net", v.Net);
  read(j, "network", v.Network);
  read(j, "host", v.Host);
  read(j, "port", v.Port);
  read(j, "user", v.User);
  read(j, "password", v.Password);
  read(j, "databases", v.Databases);
  read(j, "bucket", v.Bucket);
  read(j, "endpoint", v.Endpoint);
  read(j, "redisRole", v.RedisRole);
  read(j, "databasePattern", v.DatabasePattern);
  read(j, "bucketPattern", v.BucketPattern);
  read(j, "kind", v.Kind);
  read(j, "externalKey", v.ExternalKey);
  read(j, "authDatabase", v.AuthDatabase);
  read(j, "ownerRole", v.OwnerRole);
}

void to_json(Json& j, const DrAssertion& v) {
  j = Json::object();
  j["kind"] = v.Kind;
  PutNonEmpty(j, "engine", v.Engine);
  PutNonEmpty(j, "database", v.Database);
  PutNonEmpty(j, "query", v.Query);
  PutNonEmpty(j, "min", v.Min);
}
void from_json(const Json& j, DrAssertion& v) {
  expectObject(j, "DR assertion");
  read(j, "kind", v.Kind);
  read(j, "engine", v.Engine);
  read(j, "database", v.Database);
  read(j, "query", v.Query);
  read(j, "min", v.Min);
}

void to_json(Json& j, const DrRetention& v) {
  j = Json::object();
  PutNonEmpty(j, "keepAllHours", v.KeepAllHours);
  PutNonEmpty(j, "keepDailyDays", v.KeepDailyDays);
  PutNonEmpty(j, "compact", v.Compact);
  PutNonEmpty(j, "walKeepDays", v.WalKeepDays);
}
void from_json(const Json& j, DrRetention& v) {
  expectObject(j, "DR retention");
  read(j, "keepAllHours", v.KeepAllHours);
  read(j, "keepDailyDays", v.KeepDailyDays);
  read(j, "compact", v.Compact);
  read(j, "walKeepDays", v.WalKeepDays);
}

void to_json(Json& j, const DrParams& v) {
  j = Json::object();
  j["pairingId"] = v.PairingID;
  j["epoch"] = v.Epoch;
  PutNonEmpty(j, "snapshotId", v.SnapshotID);
  j["repo"] = v.Repo;
  j["stores"] = v.Stores;
  PutNonEmpty(j, "files", v.Files);
  PutNonEmpty(j, "filesSnapshotId", v.FilesSnapshotID);
  PutNonEmpty(j, "assertions", v.Assertions);
  PutNonEmpty(j, "sealedCreds", v.SealedCreds);
  PutNonEmpty(j, "logPosition", v.LogPosition);
  PutNonEmpty(j, "baseMode", v.BaseMode);
  PutNonEmpty(j, "walKeepSizeGb", v.WalKeepSizeGb);
  PutNonEmpty(j, "shipperAction", v.ShipperAction);
  PutNonEmpty(j, "targetTime", v.TargetTime);
  PutNonEmpty(j, "dumpSnapshotId", v.DumpSnapshotID);
  PutNonEmpty(j, "retention", v.Retention);
}
void from_json(const Json& j, DrParams& v) {
  expectObject(j, "DR parameters");
  read(j, "pairingId", v.PairingID);
  read(j, "epoch", v.Epoch);
  read(j, "snapshotId", v.SnapshotID);
  read(j, "repo", v.Repo);
  read(j, "stores", v.Stores);
  read(j, "files", v.Files);
  read(j, "filesSnapshotId", v.FilesSnapshotID);
  read(j, "assertions", v.Assertions);
  read(j, "sealedCreds", v.SealedCreds);
  read(j, "logPosition", v.LogPosition);
  read(j, "baseMode", v.BaseMode);
  read(j, "walKeepSizeGb", v.WalKeepSizeGb);
  read(j, "shipperAction", v.ShipperAction);
  read(j, "targetTime", v.TargetTime);
  read(j, "dumpSnapshotId", v.DumpSnapshotID);
  read(j, "retention", v.Retention);
}

void to_json(Json& j, const MaintenanceParams& v) {
  j = Json::object();
  PutNonEmpty(j, "fromVersion", v.FromVersion);
  PutNonEmpty(j, "toVersion", v.ToVersion);
  PutNonEmpty(j, "fromSizing", v.FromSizing);
  PutNonEmpty(j, "toSizing", v.ToSizing);
  PutNonEmpty(j, "toRequirements", v.ToRequirements);
  PutNonEmpty(j, "dr", v.Dr);
}
void from_json(const Json& j, MaintenanceParams& v) {
  expectObject(j, "maintenance parameters");
  read(j, "fromVersion", v.FromVersion);
  read(j, "toVersion", v.ToVersion);
  read(j, "fromSizing", v.FromSizing);
  read(j, "toSizing", v.ToSizing);
  read(j, "toRequirements", v.ToRequirements);
  read(j, "dr", v.Dr);
}

void to_json(Json& j, const PendingMaintenance& v) {
  j = Json::object();
  j["opId"] = v.OpID;
  j["installationId"] = v.InstallationID;
  j["type"] = v.Type;
  j["phase"] = v.Phase;
  j["params"] = v.Params;
  PutNonEmpty(j, "toRevision", v.ToRevision);
}
void from_json(const Json& j, PendingMaintenance& v) {
  expectObject(j, "pending maintenance");
  read(j, "opId", v.OpID);
  read(j, "installationId", v.InstallationID);
  read(j, "type", v.Type);
  read(j, "phase", v.Phase);
  read(j, "params", v.Params);
  read(j, "toRevision", v.ToRevision);
}

void to_json(Json& j, const DesiredState& v) {
  j = Json::object();
  j["revisionHash"] = v.RevisionHash;
  j["installations"] = v.Installations;
  PutNonEmpty(j, "pendingMaintenance", v.PendingMaintenance);
  PutNonEmpty(j, "breakGlass", v.BreakGlass);
  PutNonEmpty(j, "agentUpdate", v.AgentUpdate);
}
void from_json(const Json& j, DesiredState& v) {
  expectObject(j, "desired state");
  read(j, "revisionHash", v.RevisionHash);
  read(j, "installations", v.Installations);
  read(j, "pendingMaintenance", v.PendingMaintenance);
  read(j, "breakGlass", v.BreakGlass);
  read(j, "agentUpdate", v.AgentUpdate);
}

}  // namespace tavrin::transport
