#include "internal/transport/json.h"

#include <fmt/format.h>

#include <cstdint>
#include <limits>
#include <stdexcept>

namespace tavrin::transport {

namespace {

// Thrown inside the binding and turned into an Error by FromJSON/DecodeJSON.
struct DecodeError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

[[noreturn]] void badType(std::string_view key, std::string_view want, const Json& v) {
  throw DecodeError(fmt::format("cannot decode \"{}\": expected {}, got {}", key, want, v.type_name()));
}

void expectObject(const Json& j, std::string_view record) {
  if (!j.is_object())
    throw DecodeError(fmt::format("cannot decode {}: expected object, got {}", record, j.type_name()));
}

void decodeValue(const Json& v, std::string_view key, std::string& out) {
  if (!v.is_string()) badType(key, "string", v);
  out = v.get<std::string>();
}

void decodeValue(const Json& v, std::string_view key, int64_t& out) {
  if (!v.is_number_integer()) badType(key, "integer", v);
  if (v.is_number_unsigned() && v.get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    throw DecodeError(fmt::format("cannot decode \"{}\": {} overflows a 64-bit integer", key, v.dump()));
  }
  out = v.get<int64_t>();
}

void decodeValue(const Json& v, std::string_view key, double& out) {
  if (!v.is_number()) badType(key, "number", v);
  out = v.get<double>();
}

void decodeValue(const Json& v, std::string_view key, bool& out) {
  if (!v.is_boolean()) badType(key, "boolean", v);
  out = v.get<bool>();
}

void decodeValue(const Json& v, std::string_view key, TimePoint& out) {
  if (!v.is_string()) badType(key, "RFC 3339 time", v);
  auto t = ParseRFC3339(v.get<std::string>());
  if (!t) throw DecodeError(fmt::format("cannot decode \"{}\": {}", key, t.error().Text()));
  out = *t;
}

void decodeValue(const Json& v, std::string_view key, std::map<std::string, std::string>& out) {
  if (!v.is_object()) badType(key, "object", v);
  out.clear();
  for (const auto& [k, item] : v.items()) {
    std::string s;
    if (!item.is_null()) decodeValue(item, key, s);
    out[k] = std::move(s);
  }
}

// Records: their own from_json.
template <class T>
void decodeValue(const Json& v, std::string_view key, T& out) {
  if (!v.is_object()) badType(key, "object", v);
  v.get_to(out);
}

template <class T>
void decodeValue(const Json& v, std::string_view key, std::vector<T>& out) {
  if (!v.is_array()) badType(key, "array", v);
  out.clear();
  out.reserve(v.size());
  for (const auto& item : v) {
    T x{};
    if (!item.is_null()) decodeValue(item, key, x);
    out.push_back(std::move(x));
  }
}

template <class T>
void decodeValue(const Json& v, std::string_view key, std::optional<T>& out) {
  T x{};
  decodeValue(v, key, x);
  out = std::move(x);
}

// A missing key or null leaves the field as it was.
template <class T>
void read(const Json& j, const char* key, T& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return;
  decodeValue(*it, key, out);
}

void putNonEmpty(Json& j, const char* key, const std::string& s) {
  if (!s.empty()) j[key] = s;
}
void putNonZero(Json& j, const char* key, int64_t n) {
  if (n != 0) j[key] = n;
}
template <class T>
void putPresent(Json& j, const char* key, const std::optional<T>& v) {
  if (v) j[key] = *v;
}
template <class T>
void putNonEmptyList(Json& j, const char* key, const std::vector<T>& v) {
  if (!v.empty()) j[key] = v;
}

}  // namespace

std::string JSONErrorText(const std::exception& e) {
  std::string_view msg = e.what();
  if (msg.starts_with("[json.exception.")) {
    size_t end = msg.find("] ");
    if (end != std::string_view::npos) msg.remove_prefix(end + 2);
  }
  return std::string(msg);
}

std::string Dump(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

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
  putPresent(j, "capabilities", v.Capabilities);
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
  putNonEmpty(j, "reason", v.Reason);
  if (v.Insecure) j["insecure"] = true;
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
  j["state"] = v.State;
  j["revision"] = v.Revision;
  putNonEmpty(j, "message", v.Message);
  putNonEmptyList(j, "services", v.Services);
  putNonEmptyList(j, "routes", v.Routes);
}
void from_json(const Json& j, InstallationStatus& v) {
  expectObject(j, "installation status");
  read(j, "state", v.State);
  read(j, "revision", v.Revision);
  read(j, "message", v.Message);
  read(j, "services", v.Services);
  read(j, "routes", v.Routes);
}

void to_json(Json& j, const ProgressEvent& v) {
  j = Json::object();
  j["at"] = FormatRFC3339Nano(v.At);
  j["phase"] = v.Phase;
  putNonEmpty(j, "service", v.Service);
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
  j["state"] = v.State;
  j["version"] = v.Version;
  putNonEmpty(j, "message", v.Message);
}
void from_json(const Json& j, AgentUpdateResult& v) {
  expectObject(j, "agent update result");
  read(j, "state", v.State);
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
  putNonEmpty(j, "logPosition", v.LogPosition);
  putNonEmpty(j, "store", v.Store);
  putNonEmpty(j, "slot", v.Slot);
  // A timeline is only meaningful when positive; zero means unknown.
  if (v.Timeline && *v.Timeline > 0) j["timeline"] = *v.Timeline;
  putPresent(j, "lagBytes", v.LagBytes);
  putNonEmpty(j, "walStatus", v.WalStatus);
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
  putNonEmpty(j, "serverVersion", v.ServerVersion);
  putPresent(j, "sizeBytes", v.SizeBytes);
  putNonEmpty(j, "error", v.Error);
  putNonEmpty(j, "walLevel", v.WalLevel);
  putPresent(j, "maxReplicationSlots", v.MaxReplicationSlots);
  putPresent(j, "freeReplicationSlots", v.FreeReplicationSlots);
  putPresent(j, "maxWalSenders", v.MaxWalSenders);
  putPresent(j, "freeWalSenders", v.FreeWalSenders);
  putPresent(j, "replicationRole", v.ReplicationRole);
  putPresent(j, "replicationConnection", v.ReplicationConnection);
  putNonEmpty(j, "replicationError", v.ReplicationError);
  putNonEmpty(j, "replicationSetup", v.ReplicationSetup);
  putNonEmpty(j, "hbaFile", v.HbaFile);
  putPresent(j, "logBin", v.LogBin);
  putNonEmpty(j, "binlogFormat", v.BinlogFormat);
  putPresent(j, "replicationClient", v.ReplicationClient);
  putPresent(j, "replicationSlave", v.ReplicationSlave);
  putPresent(j, "replicaSet", v.ReplicaSet);
  putNonEmpty(j, "replicaSetName", v.ReplicaSetName);
  putNonEmpty(j, "nodeArch", v.NodeArch);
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
  putNonEmpty(j, "otlpEndpoint", v.OTLPEndpoint);
  putNonEmpty(j, "orgId", v.OrgID);
  putNonEmpty(j, "orgName", v.OrgName);
  putNonEmpty(j, "serverName", v.ServerName);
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
  putNonEmpty(j, "sizing", v.Sizing);
  putPresent(j, "cpuCores", v.CPUCores);
  putPresent(j, "memGiB", v.MemGiB);
  putPresent(j, "diskGiB", v.DiskGiB);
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
  putNonEmpty(j, "url", v.URL);
  j["password"] = v.Password;
  if (!v.Env.empty()) j["env"] = v.Env;
  if (v.ObjectLock) j["objectLock"] = true;
  putNonZero(j, "objectLockDays", v.ObjectLockDays);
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
  putNonEmpty(j, "network", v.Network);
  j["host"] = v.Host;
  putNonZero(j, "port", v.Port);
  putNonEmpty(j, "user", v.User);
  putNonEmpty(j, "password", v.Password);
  putNonEmptyList(j, "databases", v.Databases);
  putNonEmpty(j, "bucket", v.Bucket);
  putNonEmpty(j, "endpoint", v.Endpoint);
  putNonEmpty(j, "redisRole", v.RedisRole);
  putNonEmpty(j, "databasePattern", v.DatabasePattern);
  putNonEmpty(j, "bucketPattern", v.BucketPattern);
  putNonEmpty(j, "kind", v.Kind);
  putNonEmpty(j, "externalKey", v.ExternalKey);
  putNonEmpty(j, "authDatabase", v.AuthDatabase);
  putNonEmpty(j, "ownerRole", v.OwnerRole);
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
  putNonEmpty(j, "engine", v.Engine);
  putNonEmpty(j, "database", v.Database);
  putNonEmpty(j, "query", v.Query);
  putNonZero(j, "min", v.Min);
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
  putNonZero(j, "keepAllHours", v.KeepAllHours);
  putNonZero(j, "keepDailyDays", v.KeepDailyDays);
  if (v.Compact) j["compact"] = true;
  putNonZero(j, "walKeepDays", v.WalKeepDays);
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
  putNonEmpty(j, "snapshotId", v.SnapshotID);
  j["repo"] = v.Repo;
  j["stores"] = v.Stores;
  putNonEmptyList(j, "files", v.Files);
  putNonEmpty(j, "filesSnapshotId", v.FilesSnapshotID);
  putNonEmptyList(j, "assertions", v.Assertions);
  putNonEmpty(j, "sealedCreds", v.SealedCreds);
  putNonEmpty(j, "logPosition", v.LogPosition);
  putNonEmpty(j, "baseMode", v.BaseMode);
  putNonZero(j, "walKeepSizeGb", v.WalKeepSizeGb);
  putNonEmpty(j, "shipperAction", v.ShipperAction);
  putNonEmpty(j, "targetTime", v.TargetTime);
  putNonEmpty(j, "dumpSnapshotId", v.DumpSnapshotID);
  putPresent(j, "retention", v.Retention);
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
  putNonEmpty(j, "fromVersion", v.FromVersion);
  putNonEmpty(j, "toVersion", v.ToVersion);
  putNonEmpty(j, "fromSizing", v.FromSizing);
  putNonEmpty(j, "toSizing", v.ToSizing);
  putPresent(j, "toRequirements", v.ToRequirements);
  putPresent(j, "dr", v.Dr);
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
  putPresent(j, "toRevision", v.ToRevision);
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
  putNonEmptyList(j, "pendingMaintenance", v.PendingMaintenance);
  putNonEmptyList(j, "breakGlass", v.BreakGlass);
  putPresent(j, "agentUpdate", v.AgentUpdate);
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
