// The records exchanged with the platform's control plane. Plain data only:
// their JSON form lives in internal/transport/json.h, included by .cpp files.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/time.h"

namespace tavrin::transport {

// ---- What the agent reports about its server ----

struct EngineInfo {
  std::string Engine;   // "postgres", "mysql", "mongo", "redis" or "minio"
  std::string Version;  // the image tag; may be empty
  bool operator==(const EngineInfo&) const = default;
};

struct K8sInfo {
  std::string ServerVersion;
  std::vector<std::string> StorageClasses;
  std::string DefaultStorageClass;
  bool VolumeSnapshots = false;
  std::vector<std::string> IngressClasses;
  std::vector<std::string> GatewayClasses;
  bool CertManager = false;
  std::string IngressAddress;
  int64_t Nodes = 0;
  std::vector<std::string> NodeArchitectures;
  int64_t AllocatableCPUMillis = 0;
  uint64_t AllocatableMemoryBytes = 0;
  bool operator==(const K8sInfo&) const = default;
};

// Sent with the enrolment and every heartbeat.
struct Capabilities {
  std::string Runtime;
  std::string RuntimeVersion;
  std::string Arch;
  int64_t CPUCores = 0;
  uint64_t MemoryBytes = 0;
  uint64_t DiskBytes = 0;
  std::vector<std::string> PublicIPs;
  std::string PublicAddress;
  std::string AgentVersion;
  std::vector<std::string> LinkHandlers;
  std::string FsType;
  bool FsSnapshot = false;
  std::string SnapshotTooling;
  std::string AccessPath;
  bool ClockMeasured = false;
  bool ClockSynced = false;
  double ClockSkewSecs = 0;
  std::vector<EngineInfo> Engines;
  std::optional<K8sInfo> K8s;
  bool operator==(const Capabilities&) const = default;
};

// ---- States, sent as their upper-case names ----

enum class InstallationState { Deploying, Ready, Degraded, Failed, Removed, Suspended, StandbyAgentDB };
// "DEPLOYING", "READY", "DEGRADED", "FAILED", "REMOVED", "SUSPENDED", "STANDBY_AGENT_DB".
std::string_view InstallationStateName(InstallationState s);
Result<InstallationState> ParseInstallationState(std::string_view text);

enum class AgentUpdateState { InProgress, Succeeded, Failed, RolledBack };
// "IN_PROGRESS", "SUCCEEDED", "FAILED", "ROLLED_BACK".
std::string_view AgentUpdateStateName(AgentUpdateState s);
Result<AgentUpdateState> ParseAgentUpdateState(std::string_view text);

// ---- Records the agent sends ----

struct EnrollRequest {
  std::string EnrollmentToken;
  std::string PublicKey;            // base64 of the 32-byte ed25519 public key
  std::string EncryptionPublicKey;  // base64 of the 32-byte X25519 public key
  transport::Capabilities Capabilities;
  bool operator==(const EnrollRequest&) const = default;
};

struct HeartbeatRequest {
  std::string AgentVersion;
  std::optional<transport::Capabilities> Capabilities;  // left out when absent
  bool operator==(const HeartbeatRequest&) const = default;
};

struct ServiceStatus {
  std::string Name;
  std::string Health;
  bool operator==(const ServiceStatus&) const = default;
};

struct RouteStatus {
  std::string Host;
  bool Routed = false;
  std::string Reason;     // left out when empty
  bool Insecure = false;  // left out when false
  bool operator==(const RouteStatus&) const = default;
};

struct InstallationStatus {
  InstallationState State = InstallationState::Deploying;
  std::string Revision;
  std::string Message;                  // left out when empty
  std::vector<ServiceStatus> Services;  // left out when empty
  std::vector<RouteStatus> Routes;      // left out when empty
  bool operator==(const InstallationStatus&) const = default;
};

struct ProgressEvent {
  TimePoint At{};
  std::string Phase;
  std::string Service;  // left out when empty
  std::string Level;
  std::string Message;
  bool operator==(const ProgressEvent&) const = default;
};

// The outcome of one check, as sent in precheck reports and maintenance
// results. Every key is always sent.
struct CheckResult {
  std::string ID;
  std::string Name;
  std::string Status;  // SUCCESS, WARN or FAILED
  std::string Message;
  std::string Remediation;
  std::string Phase;  // PRE or POST
  TimePoint CheckedAt{};
  bool operator==(const CheckResult&) const = default;
};

struct AgentUpdateResult {
  AgentUpdateState State = AgentUpdateState::InProgress;
  std::string Version;
  std::string Message;  // left out when empty
  bool operator==(const AgentUpdateResult&) const = default;
};

struct BreakGlassPromotedReport {
  std::string PairingID;
  std::string PromotedAt;  // RFC 3339, UTC, whole seconds
  bool operator==(const BreakGlassPromotedReport&) const = default;
};

struct DrArtifactReport {
  std::string PairingID;
  std::string SourceInstallationID;
  int64_t Epoch = 0;
  std::string Kind;       // DUMP, SNAPSHOT_BASE, WAL_SEGMENT or FILES
  std::string DataClass;  // "db" or "files"
  std::string ObjectKey;
  std::string LogPosition;          // left out when empty
  std::string Store;                // left out when empty
  std::string Slot;                 // left out when empty
  std::optional<int64_t> Timeline;  // sent only when positive
  std::optional<int64_t> LagBytes;  // left out when absent
  std::string WalStatus;            // left out when empty
  bool operator==(const DrArtifactReport&) const = default;
};

struct DrProbeStore {
  std::string Name;
  std::string Engine;
  std::string ServerVersion;
  std::optional<int64_t> SizeBytes;
  std::string Error;
  std::string WalLevel;
  std::optional<int64_t> MaxReplicationSlots;
  std::optional<int64_t> FreeReplicationSlots;
  std::optional<int64_t> MaxWalSenders;
  std::optional<int64_t> FreeWalSenders;
  std::optional<bool> ReplicationRole;
  std::optional<bool> ReplicationConnection;
  std::string ReplicationError;
  std::string ReplicationSetup;
  std::string HbaFile;
  std::optional<bool> LogBin;
  std::string BinlogFormat;
  std::optional<bool> ReplicationClient;
  std::optional<bool> ReplicationSlave;
  std::optional<bool> ReplicaSet;
  std::string ReplicaSetName;
  std::string NodeArch;
  bool operator==(const DrProbeStore&) const = default;
};

struct DrProbeReport {
  std::string PairingID;
  std::string SourceInstallationID;
  int64_t Epoch = 0;
  // Always sent: an absent list goes out as null, an empty one as [].
  std::optional<std::vector<DrProbeStore>> Stores;
  bool operator==(const DrProbeReport&) const = default;
};

// ---- Records the agent receives ----

struct EnrollResponse {
  std::string ServerID;
  std::string PlatformReleasePublicKey;  // base64 of 32 bytes, or empty
  bool operator==(const EnrollResponse&) const = default;
};

struct HeartbeatResponse {
  std::string ServerStatus;
  std::string OTLPEndpoint;
  std::string OrgID;
  std::string OrgName;
  std::string ServerName;
  bool operator==(const HeartbeatResponse&) const = default;
};

// A signed revision: base64 of the document and of its ed25519 signature.
struct RevisionEnvelope {
  std::string Document;
  std::string Signature;
  bool operator==(const RevisionEnvelope&) const = default;
};

// A signed break-glass token; same form as a revision envelope.
struct BreakGlassTokenEnvelope {
  std::string Document;
  std::string Signature;
  bool operator==(const BreakGlassTokenEnvelope&) const = default;
};

struct AgentUpdateEnvelope {
  std::string OpId;
  std::string Document;
  std::string Signature;
  bool operator==(const AgentUpdateEnvelope&) const = default;
};

struct SizingRequirements {
  std::string Sizing;
  std::optional<double> CPUCores;
  std::optional<double> MemGiB;
  std::optional<double> DiskGiB;
  bool operator==(const SizingRequirements&) const = default;
};

struct DrRepo {
  std::string URL;  // empty: a repository in the operation's local work directory
  std::string Password;
  std::map<std::string, std::string> Env;
  bool ObjectLock = false;
  int64_t ObjectLockDays = 0;
  bool operator==(const DrRepo&) const = default;
};

struct DrStoreTarget {
  std::string Name;
  std::string Engine;
  std::string Image;
  std::string Net;
  std::string Network;
  std::string Host;
  int64_t Port = 0;
  std::string User;
  std::string Password;
  std::vector<std::string> Databases;
  std::string Bucket;
  std::string Endpoint;
  std::string RedisRole;
  std::string DatabasePattern;
  std::string BucketPattern;
  std::string Kind;
  std::string ExternalKey;
  std::string AuthDatabase;
  std::string OwnerRole;
  bool operator==(const DrStoreTarget&) const = default;
};

struct DrAssertion {
  std::string Kind;
  std::string Engine;
  std::string Database;
  std::string Query;
  int64_t Min = 0;
  bool operator==(const DrAssertion&) const = default;
};

// Zero (missing) values mean the defaults of the prune: 48 hours, 30 days,
// 7 days.
struct DrRetention {
  int64_t KeepAllHours = 0;
  int64_t KeepDailyDays = 0;
  bool Compact = false;
  int64_t WalKeepDays = 0;
  bool operator==(const DrRetention&) const = default;
};

struct DrParams {
  std::string PairingID;
  int64_t Epoch = 0;
  std::string SnapshotID;
  DrRepo Repo;
  std::vector<DrStoreTarget> Stores;
  std::vector<std::string> Files;
  std::string FilesSnapshotID;
  std::vector<DrAssertion> Assertions;
  std::string SealedCreds;
  std::string LogPosition;
  std::string BaseMode;  // PHYSICAL, FS_SNAPSHOT or empty
  int64_t WalKeepSizeGb = 0;
  std::string ShipperAction;  // empty or SHIP, DROP
  std::string TargetTime;
  std::string DumpSnapshotID;
  std::optional<DrRetention> Retention;
  bool operator==(const DrParams&) const = default;
};

struct MaintenanceParams {
  std::string FromVersion;
  std::string ToVersion;
  std::string FromSizing;
  std::string ToSizing;
  std::optional<SizingRequirements> ToRequirements;
  std::optional<DrParams> Dr;
  bool operator==(const MaintenanceParams&) const = default;
};

// The operation types of a pending maintenance: lifecycle operations on an
// installation, and disaster-recovery operations.
inline constexpr std::array<std::string_view, 4> kLifecycleOpTypes = {"RETRY", "SCALE", "UPGRADE", "RECONFIGURE"};
inline constexpr std::array<std::string_view, 10> kDrOpTypes = {
    "SNAPSHOT", "SYNC_FILES", "SHIP_LOG", "HYDRATE", "VERIFY", "PROMOTE", "FENCE", "DRILL", "PRUNE", "DR_PROBE"};

struct PendingMaintenance {
  std::string OpId;
  std::string InstallationID;
  std::string Type;   // RETRY, SCALE, UPGRADE, RECONFIGURE or a DR type
  std::string Phase;  // PRECHECK or EXECUTE
  MaintenanceParams Params;
  std::optional<RevisionEnvelope> ToRevision;
  bool operator==(const PendingMaintenance&) const = default;
};

struct DesiredState {
  std::string RevisionHash;
  std::vector<RevisionEnvelope> Installations;  // null decodes as empty
  std::vector<transport::PendingMaintenance> PendingMaintenance;
  std::vector<BreakGlassTokenEnvelope> BreakGlass;
  std::optional<AgentUpdateEnvelope> AgentUpdate;
  bool operator==(const DesiredState&) const = default;
};

}  // namespace tavrin::transport
