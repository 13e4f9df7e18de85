/*
 * Maps each platform record to and from JSON through tables of key, member and optional codec
 * entries that the jsonrec library walks in order. Writing goes through jsonrec::WriteFields for
 * every record. Reading goes through decode, which first demands an object and then reads each
 * listed key strictly by type; the three server-report records instead use the library's plain
 * TakeFields. Two small codecs, one for times and one for enum states, plug into entries whose
 * member is not a plain value. Because the output JSON type keeps insertion order, the order of
 * entries in a table is the order its keys appear on the wire.
 */
#include "internal/transport/json.h"

#include <fmt/format.h>

#include "internal/base/jsonrec.h"

namespace tavrin::transport {

namespace {

using jsonrec::Key;
using jsonrec::OmitEmpty;
using jsonrec::OmitWhen;

// "cannot decode \"epoch\": expected integer, got string": the innermost key only.
constexpr jsonrec::Style kStyle{.where = jsonrec::Placement::Key, .overflow = jsonrec::Overflow::Overflows};

// A time sent as RFC 3339 in UTC with fractional seconds; read with any offset.
struct RFC3339Time {
  // Reading is left to the library's own TimePoint conversion, which the tests show accepts an
  // offset other than Z and rejects text that is not a time. Writing goes through
  // FormatRFC3339Nano, which the tests show trims the fraction: 500 ms is written as .5, 123450 µs
  // as .12345, and a whole second gets no fraction at all.
  static void Read(const Json& j, TimePoint& out, const jsonrec::Style& s) { jsonrec::Read(j, out, s); }
  static void Put(Json& j, const char* key, const TimePoint& t) { j[key] = FormatRFC3339Nano(t); }
};

// A state sent as its name; an unknown name does not decode.
template <class E>
struct StateName {
  // Turns a state into its wire name when writing; a written state reads back only if parse
  // accepts exactly the name produced here.
  std::string_view (*name)(E);
  // Returns an error for a name it does not know, and that error's text becomes the decode
  // message, for example unknown installation state "ready" for a lower-case name.
  Result<E> (*parse)(std::string_view);

  // Null leaves out untouched, so a missing or null state keeps whatever value the record was
  // built with. Any non-string value, such as the number 1, is reported through the library's
  // wrong-type path, which the tests show mentions "expected string".
  void Read(const Json& j, E& out, const jsonrec::Style& s) const {
    if (j.is_null()) return;
    if (!j.is_string()) jsonrec::WrongType(j, "string", s);
    auto v = parse(j.get<std::string>());
    // The parse error's own text is kept and placed as kStyle places keys, so the message names
    // the state kind and the bad value, including an empty string.
    if (!v) throw jsonrec::DecodeError(v.error().Text(), s.where);
    out = *v;
  }
  // Writing has no failure path here: each value of E is passed straight to name.
  void Put(Json& j, const char* key, E v) const { j[key] = name(v); }
};

// Shared codec instances that table entries refer to; each StateName binds one enum's name and
// parse functions so a table can name a state codec with a single constant.
constexpr RFC3339Time kTime;
constexpr StateName<InstallationState> kInstallationState{InstallationStateName, ParseInstallationState};
constexpr StateName<AgentUpdateState> kAgentUpdateState{AgentUpdateStateName, ParseAgentUpdateState};

// Runs before the field table so that a top-level value of the wrong kind fails with one
// whole-record message instead of a per-key one; for the string "text" read as a desired state it
// gives cannot decode desired state: expected object, got string. The record argument only
// supplies the human name used in that text.
void expectObject(const Json& j, std::string_view record) {
  if (!j.is_object()) {
    throw jsonrec::DecodeError(fmt::format("cannot decode {}: expected object, got {}", record, j.type_name()),
                               kStyle.where);
  }
}

// The records the agent receives, and those it sends when read back by tests
// and the fake platform: an object whose keys are read strictly by type.
template <const auto& Table, class T>
void decode(const Json& j, T& v, std::string_view record) {
  // The object check must come first, so a non-object never reaches the per-key reader.
  expectObject(j, record);
  // Each key of Table is read with kStyle, so a wrong type deep inside nested records reports only
  // the innermost key name. Keys not in Table are skipped, and a missing key leaves its member as
  // default-constructed by the caller.
  jsonrec::ReadFields<Table>(j, v, kStyle);
}

// ---- What the agent reports about its server ----
//
// Read with the library's own conversion (TakeFields): these records are only
// ever read back by tests and the fake platform.

// clang-format off: one entry a line, as the tables read best
constexpr jsonrec::Fields kEngineInfo{
    Key("engine", &EngineInfo::Engine),
    OmitEmpty("version", &EngineInfo::Version),
};

// Every K8sInfo entry is OmitEmpty, so an engaged but default K8sInfo is written as an empty
// object, which the tests check.
constexpr jsonrec::Fields kK8sInfo{
    OmitEmpty("serverVersion", &K8sInfo::ServerVersion),
    OmitEmpty("storageClasses", &K8sInfo::StorageClasses),
    OmitEmpty("defaultStorageClass", &K8sInfo::DefaultStorageClass),
    OmitEmpty("volumeSnapshots", &K8sInfo::VolumeSnapshots),
    OmitEmpty("ingressClasses", &K8sInfo::IngressClasses),
    OmitEmpty("gatewayClasses", &K8sInfo::GatewayClasses),
    OmitEmpty("certManager", &K8sInfo::CertManager),
    OmitEmpty("ingressAddress", &K8sInfo::IngressAddress),
    OmitEmpty("nodes", &K8sInfo::Nodes),
    OmitEmpty("nodeArchitectures", &K8sInfo::NodeArchitectures),
    OmitEmpty("allocatableCpuMillis", &K8sInfo::AllocatableCPUMillis),
    OmitEmpty("allocatableMemoryBytes", &K8sInfo::AllocatableMemoryBytes),
};

// Key entries are written even when empty, so a default Capabilities still carries runtime, arch,
// the three size counts, an empty publicIps list and agentVersion; OmitEmpty entries appear only
// when set. The tests compare against this exact key order, so moving an entry changes the wire
// text.
constexpr jsonrec::Fields kCapabilities{
    Key("runtime", &Capabilities::Runtime),
    OmitEmpty("runtimeVersion", &Capabilities::RuntimeVersion),
    Key("arch", &Capabilities::Arch),
    Key("cpuCores", &Capabilities::CPUCores),
    Key("memoryBytes", &Capabilities::MemoryBytes),
    Key("diskBytes", &Capabilities::DiskBytes),
    Key("publicIps", &Capabilities::PublicIPs),  // always present, possibly []
    OmitEmpty("publicAddress", &Capabilities::PublicAddress),
    Key("agentVersion", &Capabilities::AgentVersion),
    OmitEmpty("linkHandlers", &Capabilities::LinkHandlers),
    OmitEmpty("fsType", &Capabilities::FsType),
    OmitEmpty("fsSnapshot", &Capabilities::FsSnapshot),
    OmitEmpty("snapshotTooling", &Capabilities::SnapshotTooling),
    OmitEmpty("accessPath", &Capabilities::AccessPath),
    OmitEmpty("clockMeasured", &Capabilities::ClockMeasured),
    OmitEmpty("clockSynced", &Capabilities::ClockSynced),
    OmitEmpty("clockSkewSeconds", &Capabilities::ClockSkewSecs),
    OmitEmpty("engines", &Capabilities::Engines),
    OmitEmpty("k8s", &Capabilities::K8s),
};

// ---- Records the agent sends ----

constexpr jsonrec::Fields kEnrollRequest{
    Key("enrollmentToken", &EnrollRequest::EnrollmentToken),
    Key("publicKey", &EnrollRequest::PublicKey),
    Key("encryptionPublicKey", &EnrollRequest::EncryptionPublicKey),
    Key("capabilities", &EnrollRequest::Capabilities),
};

// capabilities goes out only when the optional is engaged; an engaged one is written as an object
// with its own always-present keys even when nothing in it was set.
constexpr jsonrec::Fields kHeartbeatRequest{
    Key("agentVersion", &HeartbeatRequest::AgentVersion),
    OmitEmpty("capabilities", &HeartbeatRequest::Capabilities),
};

// Both keys are always written; the tests expect a one-service status as exactly name then health.
constexpr jsonrec::Fields kServiceStatus{
    Key("name", &ServiceStatus::Name),
    Key("health", &ServiceStatus::Health),
};

// reason is dropped when empty and insecure when false, so a routed route without either is sent
// as just host and routed.
constexpr jsonrec::Fields kRouteStatus{
    Key("host", &RouteStatus::Host),
    Key("routed", &RouteStatus::Routed),
    OmitEmpty("reason", &RouteStatus::Reason),
    OmitEmpty("insecure", &RouteStatus::Insecure),
};

// state goes through the installation-state codec, so it travels as an upper-case name such as
// READY rather than a number.
constexpr jsonrec::Fields kInstallationStatus{
    Key("state", &InstallationStatus::State, kInstallationState),
    Key("revision", &InstallationStatus::Revision),
    OmitEmpty("message", &InstallationStatus::Message),
    OmitEmpty("services", &InstallationStatus::Services),
    OmitEmpty("routes", &InstallationStatus::Routes),
};

// at uses the RFC 3339 codec; service is the only key here left out when empty.
constexpr jsonrec::Fields kProgressEvent{
    Key("at", &ProgressEvent::At, kTime),
    Key("phase", &ProgressEvent::Phase),
    OmitEmpty("service", &ProgressEvent::Service),
    Key("level", &ProgressEvent::Level),
    Key("message", &ProgressEvent::Message),
};

// Every key is a Key entry, so a check with an empty name, message or remediation still sends them
// as empty strings, in this order.
constexpr jsonrec::Fields kCheckResult{
    Key("id", &CheckResult::ID),
    Key("name", &CheckResult::Name),
    Key("status", &CheckResult::Status),
    Key("message", &CheckResult::Message),
    Key("remediation", &CheckResult::Remediation),
    Key("phase", &CheckResult::Phase),
    Key("checkedAt", &CheckResult::CheckedAt, kTime),
};

// state travels as a name through the agent-update codec; message appears only when non-empty,
// which the tests check with and without a failure text.
constexpr jsonrec::Fields kAgentUpdateResult{
    Key("state", &AgentUpdateResult::State, kAgentUpdateState),
    Key("version", &AgentUpdateResult::Version),
    OmitEmpty("message", &AgentUpdateResult::Message),
};

// promotedAt has no codec, so it is written as the text the member holds rather than reformatted
// as a time.
constexpr jsonrec::Fields kBreakGlassPromotedReport{
    Key("pairingId", &BreakGlassPromotedReport::PairingID),
    Key("promotedAt", &BreakGlassPromotedReport::PromotedAt),
};

// A timeline is only meaningful when positive; zero means unknown.
constexpr bool notPositive(const std::optional<int64_t>& timeline) { return !timeline || *timeline <= 0; }

// timeline uses OmitWhen with notPositive: unset, 0 and -1 are all left out and a value such as 3
// is sent. lagBytes uses OmitEmpty, which the tests show drops it only when unset, so a measured 0
// is still sent.
constexpr jsonrec::Fields kDrArtifactReport{
    Key("pairingId", &DrArtifactReport::PairingID),
    Key("sourceInstallationId", &DrArtifactReport::SourceInstallationID),
    Key("epoch", &DrArtifactReport::Epoch),
    Key("kind", &DrArtifactReport::Kind),
    Key("dataClass", &DrArtifactReport::DataClass),
    Key("objectKey", &DrArtifactReport::ObjectKey),
    OmitEmpty("logPosition", &DrArtifactReport::LogPosition),
    OmitEmpty("store", &DrArtifactReport::Store),
    OmitEmpty("slot", &DrArtifactReport::Slot),
    OmitWhen("timeline", &DrArtifactReport::Timeline, notPositive),
    OmitEmpty("lagBytes", &DrArtifactReport::LagBytes),
    OmitEmpty("walStatus", &DrArtifactReport::WalStatus),
};

// Each probe flag and count is left out only when it was not measured; a measured false or 0 is
// written, letting the reader tell a negative answer from no answer.
constexpr jsonrec::Fields kDrProbeStore{
    Key("name", &DrProbeStore::Name),
    Key("engine", &DrProbeStore::Engine),
    OmitEmpty("serverVersion", &DrProbeStore::ServerVersion),
    OmitEmpty("sizeBytes", &DrProbeStore::SizeBytes),
    OmitEmpty("error", &DrProbeStore::Error),
    OmitEmpty("walLevel", &DrProbeStore::WalLevel),
    OmitEmpty("maxReplicationSlots", &DrProbeStore::MaxReplicationSlots),
    OmitEmpty("freeReplicationSlots", &DrProbeStore::FreeReplicationSlots),
    OmitEmpty("maxWalSenders", &DrProbeStore::MaxWalSenders),
    OmitEmpty("freeWalSenders", &DrProbeStore::FreeWalSenders),
    OmitEmpty("replicationRole", &DrProbeStore::ReplicationRole),
    OmitEmpty("replicationConnection", &DrProbeStore::ReplicationConnection),
    OmitEmpty("replicationError", &DrProbeStore::ReplicationError),
    OmitEmpty("replicationSetup", &DrProbeStore::ReplicationSetup),
    OmitEmpty("hbaFile", &DrProbeStore::HbaFile),
    OmitEmpty("logBin", &DrProbeStore::LogBin),
    OmitEmpty("binlogFormat", &DrProbeStore::BinlogFormat),
    OmitEmpty("replicationClient", &DrProbeStore::ReplicationClient),
    OmitEmpty("replicationSlave", &DrProbeStore::ReplicationSlave),
    OmitEmpty("replicaSet", &DrProbeStore::ReplicaSet),
    OmitEmpty("replicaSetName", &DrProbeStore::ReplicaSetName),
    OmitEmpty("nodeArch", &DrProbeStore::NodeArch),
};

// An absent store list goes out as null, an empty one as [].
constexpr jsonrec::Fields kDrProbeReport{
    Key("pairingId", &DrProbeReport::PairingID),
    Key("sourceInstallationId", &DrProbeReport::SourceInstallationID),
    Key("epoch", &DrProbeReport::Epoch),
    Key("stores", &DrProbeReport::Stores),
};

// ---- Records the agent receives ----

constexpr jsonrec::Fields kEnrollResponse{
    Key("serverId", &EnrollResponse::ServerID),
    Key("platformReleasePublicKey", &EnrollResponse::PlatformReleasePublicKey),
};

// Only serverStatus is always written; on reading, any of these keys missing or null leaves its
// member empty.
constexpr jsonrec::Fields kHeartbeatResponse{
    Key("serverStatus", &HeartbeatResponse::ServerStatus),
    OmitEmpty("otlpEndpoint", &HeartbeatResponse::OTLPEndpoint),
    OmitEmpty("orgId", &HeartbeatResponse::OrgID),
    OmitEmpty("orgName", &HeartbeatResponse::OrgName),
    OmitEmpty("serverName", &HeartbeatResponse::ServerName),
};

// RevisionEnvelope and BreakGlassTokenEnvelope.
template <class E>
constexpr jsonrec::Fields kEnvelopeOf{
    // The template needs only Document and Signature members on E, so a field present in just one
    // envelope type would not be written or read through this table.
    Key("document", &E::Document),
    Key("signature", &E::Signature),
};

// The same document and signature pair as the other envelopes, preceded by the operation id.
constexpr jsonrec::Fields kAgentUpdateEnvelope{
    Key("opId", &AgentUpdateEnvelope::OpId),
    Key("document", &AgentUpdateEnvelope::Document),
    Key("signature", &AgentUpdateEnvelope::Signature),
};

// All four are optional; memGiB accepts a fractional value such as 4.5, and an absent diskGiB
// stays unset.
constexpr jsonrec::Fields kSizingRequirements{
    OmitEmpty("sizing", &SizingRequirements::Sizing),
    OmitEmpty("cpuCores", &SizingRequirements::CPUCores),
    OmitEmpty("memGiB", &SizingRequirements::MemGiB),
    OmitEmpty("diskGiB", &SizingRequirements::DiskGiB),
};

// password is always written; the URL, environment map and object-lock settings only when set. The
// env map is written with its keys sorted.
constexpr jsonrec::Fields kDrRepo{
    OmitEmpty("url", &DrRepo::URL),
    Key("password", &DrRepo::Password),
    OmitEmpty("env", &DrRepo::Env),
    OmitEmpty("objectLock", &DrRepo::ObjectLock),
    OmitEmpty("objectLockDays", &DrRepo::ObjectLockDays),
};

// name, engine, image, net and host are always written; every connection and pattern setting after
// them only when set.
constexpr jsonrec::Fields kDrStoreTarget{
    Key("name", &DrStoreTarget::Name),
    Key("engine", &DrStoreTarget::Engine),
    Key("image", &DrStoreTarget::Image),
    Key("net", &DrStoreTarget::Net),
    OmitEmpty("network", &DrStoreTarget::Network),
    Key("host", &DrStoreTarget::Host),
    OmitEmpty("port", &DrStoreTarget::Port),
    OmitEmpty("user", &DrStoreTarget::User),
    OmitEmpty("password", &DrStoreTarget::Password),
    OmitEmpty("databases", &DrStoreTarget::Databases),
    OmitEmpty("bucket", &DrStoreTarget::Bucket),
    OmitEmpty("endpoint", &DrStoreTarget::Endpoint),
    OmitEmpty("redisRole", &DrStoreTarget::RedisRole),
    OmitEmpty("databasePattern", &DrStoreTarget::DatabasePattern),
    OmitEmpty("bucketPattern", &DrStoreTarget::BucketPattern),
    OmitEmpty("kind", &DrStoreTarget::Kind),
    OmitEmpty("externalKey", &DrStoreTarget::ExternalKey),
    OmitEmpty("authDatabase", &DrStoreTarget::AuthDatabase),
    OmitEmpty("ownerRole", &DrStoreTarget::OwnerRole),
};

// kind is the only key always written for an assertion.
constexpr jsonrec::Fields kDrAssertion{
    Key("kind", &DrAssertion::Kind),
    OmitEmpty("engine", &DrAssertion::Engine),
    OmitEmpty("database", &DrAssertion::Database),
    OmitEmpty("query", &DrAssertion::Query),
    OmitEmpty("min", &DrAssertion::Min),
};

// Every retention setting is optional, so an absent keepDailyDays reads as 0.
constexpr jsonrec::Fields kDrRetention{
    OmitEmpty("keepAllHours", &DrRetention::KeepAllHours),
    OmitEmpty("keepDailyDays", &DrRetention::KeepDailyDays),
    OmitEmpty("compact", &DrRetention::Compact),
    OmitEmpty("walKeepDays", &DrRetention::WalKeepDays),
};

// pairingId, epoch, repo and stores are always written. epoch is read strictly as an integer, so
// both "3" and 1.5 fail with a message naming "epoch".
constexpr jsonrec::Fields kDrParams{
    Key("pairingId", &DrParams::PairingID),
    Key("epoch", &DrParams::Epoch),
    OmitEmpty("snapshotId", &DrParams::SnapshotID),
    Key("repo", &DrParams::Repo),
    Key("stores", &DrParams::Stores),
    OmitEmpty("files", &DrParams::Files),
    OmitEmpty("filesSnapshotId", &DrParams::FilesSnapshotID),
    OmitEmpty("assertions", &DrParams::Assertions),
    OmitEmpty("sealedCreds", &DrParams::SealedCreds),
    OmitEmpty("logPosition", &DrParams::LogPosition),
    OmitEmpty("baseMode", &DrParams::BaseMode),
    OmitEmpty("walKeepSizeGb", &DrParams::WalKeepSizeGb),
    OmitEmpty("shipperAction", &DrParams::ShipperAction),
    OmitEmpty("targetTime", &DrParams::TargetTime),
    OmitEmpty("dumpSnapshotId", &DrParams::DumpSnapshotID),
    OmitEmpty("retention", &DrParams::Retention),
};

// Every member is optional, so a pending maintenance with no params key decodes to a default
// MaintenanceParams.
constexpr jsonrec::Fields kMaintenanceParams{
    OmitEmpty("fromVersion", &MaintenanceParams::FromVersion),
    OmitEmpty("toVersion", &MaintenanceParams::ToVersion),
    OmitEmpty("fromSizing", &MaintenanceParams::FromSizing),
    OmitEmpty("toSizing", &MaintenanceParams::ToSizing),
    OmitEmpty("toRequirements", &MaintenanceParams::ToRequirements),
    OmitEmpty("dr", &MaintenanceParams::Dr),
};

// params is always written even when default; toRevision is written only when present.
constexpr jsonrec::Fields kPendingMaintenance{
    Key("opId", &PendingMaintenance::OpId),
    Key("installationId", &PendingMaintenance::InstallationID),
    Key("type", &PendingMaintenance::Type),
    Key("phase", &PendingMaintenance::Phase),
    Key("params", &PendingMaintenance::Params),
    OmitEmpty("toRevision", &PendingMaintenance::ToRevision),
};

// installations is always written; reading null or a missing key leaves it empty, and an unknown
// top-level key is ignored.
constexpr jsonrec::Fields kDesiredState{
    Key("revisionHash", &DesiredState::RevisionHash),
    Key("installations", &DesiredState::Installations),
    OmitEmpty("pendingMaintenance", &DesiredState::PendingMaintenance),
    OmitEmpty("breakGlass", &DesiredState::BreakGlass),
    OmitEmpty("agentUpdate", &DesiredState::AgentUpdate),
};
// clang-format on

}  // namespace

// Every encode and decode path in the header passes its exception through here, so callers see the
// message without the library's prefix.
std::string JSONErrorText(const std::exception& e) { return jsonrec::ErrorText(e); }

std::string Dump(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

// These free functions are what Json(v) and get_to reach by argument-dependent lookup. The three
// server-report records read through TakeFields, without the object check and record name that
// decode adds.
void to_json(Json& j, const EngineInfo& v) { jsonrec::WriteFields<kEngineInfo>(j, v); }
void from_json(const Json& j, EngineInfo& v) { jsonrec::TakeFields<kEngineInfo>(j, v); }
void to_json(Json& j, const K8sInfo& v) { jsonrec::WriteFields<kK8sInfo>(j, v); }
void from_json(const Json& j, K8sInfo& v) { jsonrec::TakeFields<kK8sInfo>(j, v); }
void to_json(Json& j, const Capabilities& v) { jsonrec::WriteFields<kCapabilities>(j, v); }
void from_json(const Json& j, Capabilities& v) { jsonrec::TakeFields<kCapabilities>(j, v); }

void to_json(Json& j, const EnrollRequest& v) { jsonrec::WriteFields<kEnrollRequest>(j, v); }
// Records the agent sends are also read strictly through decode, so tests reading them back get
// the same key-naming errors as received records.
void from_json(const Json& j, EnrollRequest& v) { decode<kEnrollRequest>(j, v, "enrollment request"); }
void to_json(Json& j, const HeartbeatRequest& v) { jsonrec::WriteFields<kHeartbeatRequest>(j, v); }
void from_json(const Json& j, HeartbeatRequest& v) { decode<kHeartbeatRequest>(j, v, "heartbeat request"); }
void to_json(Json& j, const ServiceStatus& v) { jsonrec::WriteFields<kServiceStatus>(j, v); }
void from_json(const Json& j, ServiceStatus& v) { decode<kServiceStatus>(j, v, "service status"); }
void to_json(Json& j, const RouteStatus& v) { jsonrec::WriteFields<kRouteStatus>(j, v); }
void from_json(const Json& j, RouteStatus& v) { decode<kRouteStatus>(j, v, "route status"); }
void to_json(Json& j, const InstallationStatus& v) { jsonrec::WriteFields<kInstallationStatus>(j, v); }
void from_json(const Json& j, InstallationStatus& v) { decode<kInstallationStatus>(j, v, "installation status"); }
void to_json(Json& j, const ProgressEvent& v) { jsonrec::WriteFields<kProgressEvent>(j, v); }
void from_json(const Json& j, ProgressEvent& v) { decode<kProgressEvent>(j, v, "progress event"); }
void to_json(Json& j, const CheckResult& v) { jsonrec::WriteFields<kCheckResult>(j, v); }
void from_json(const Json& j, CheckResult& v) { decode<kCheckResult>(j, v, "check result"); }
void to_json(Json& j, const AgentUpdateResult& v) { jsonrec::WriteFields<kAgentUpdateResult>(j, v); }
void from_json(const Json& j, AgentUpdateResult& v) { decode<kAgentUpdateResult>(j, v, "agent update result"); }
void to_json(Json& j, const BreakGlassPromotedReport& v) { jsonrec::WriteFields<kBreakGlassPromotedReport>(j, v); }
void from_json(const Json& j, BreakGlassPromotedReport& v) {
  decode<kBreakGlassPromotedReport>(j, v, "break-glass promotion report");
}
void to_json(Json& j, const DrArtifactReport& v) { jsonrec::WriteFields<kDrArtifactReport>(j, v); }
void from_json(const Json& j, DrArtifactReport& v) { decode<kDrArtifactReport>(j, v, "DR artifact report"); }
void to_json(Json& j, const DrProbeStore& v) { jsonrec::WriteFields<kDrProbeStore>(j, v); }
void from_json(const Json& j, DrProbeStore& v) { decode<kDrProbeStore>(j, v, "DR probe store"); }
void to_json(Json& j, const DrProbeReport& v) { jsonrec::WriteFields<kDrProbeReport>(j, v); }
void from_json(const Json& j, DrProbeReport& v) { decode<kDrProbeReport>(j, v, "DR probe report"); }

void to_json(Json& j, const EnrollResponse& v) { jsonrec::WriteFields<kEnrollResponse>(j, v); }
void from_json(const Json& j, EnrollResponse& v) { decode<kEnrollResponse>(j, v, "enrollment response"); }
void to_json(Json& j, const HeartbeatResponse& v) { jsonrec::WriteFields<kHeartbeatResponse>(j, v); }
void from_json(const Json& j, HeartbeatResponse& v) { decode<kHeartbeatResponse>(j, v, "heartbeat response"); }
// Both envelope types share the kEnvelopeOf table, one instantiation each.
void to_json(Json& j, const RevisionEnvelope& v) { jsonrec::WriteFields<kEnvelopeOf<RevisionEnvelope>>(j, v); }
void from_json(const Json& j, RevisionEnvelope& v) { decode<kEnvelopeOf<RevisionEnvelope>>(j, v, "revision envelope"); }
void to_json(Json& j, const BreakGlassTokenEnvelope& v) {
  jsonrec::WriteFields<kEnvelopeOf<BreakGlassTokenEnvelope>>(j, v);
}
void from_json(const Json& j, BreakGlassTokenEnvelope& v) {
  decode<kEnvelopeOf<BreakGlassTokenEnvelope>>(j, v, "break-glass token envelope");
}
void to_json(Json& j, const AgentUpdateEnvelope& v) { jsonrec::WriteFields<kAgentUpdateEnvelope>(j, v); }
void from_json(const Json& j, AgentUpdateEnvelope& v) { decode<kAgentUpdateEnvelope>(j, v, "agent update envelope"); }
void to_json(Json& j, const SizingRequirements& v) { jsonrec::WriteFields<kSizingRequirements>(j, v); }
void from_json(const Json& j, SizingRequirements& v) { decode<kSizingRequirements>(j, v, "sizing requirements"); }
void to_json(Json& j, const DrRepo& v) { jsonrec::WriteFields<kDrRepo>(j, v); }
void from_json(const Json& j, DrRepo& v) { decode<kDrRepo>(j, v, "DR repository"); }
void to_json(Json& j, const DrStoreTarget& v) { jsonrec::WriteFields<kDrStoreTarget>(j, v); }
void from_json(const Json& j, DrStoreTarget& v) { decode<kDrStoreTarget>(j, v, "DR store target"); }
void to_json(Json& j, const DrAssertion& v) { jsonrec::WriteFields<kDrAssertion>(j, v); }
void from_json(const Json& j, DrAssertion& v) { decode<kDrAssertion>(j, v, "DR assertion"); }
void to_json(Json& j, const DrRetention& v) { jsonrec::WriteFields<kDrRetention>(j, v); }
void from_json(const Json& j, DrRetention& v) { decode<kDrRetention>(j, v, "DR retention"); }
void to_json(Json& j, const DrParams& v) { jsonrec::WriteFields<kDrParams>(j, v); }
void from_json(const Json& j, DrParams& v) { decode<kDrParams>(j, v, "DR parameters"); }
void to_json(Json& j, const MaintenanceParams& v) { jsonrec::WriteFields<kMaintenanceParams>(j, v); }
void from_json(const Json& j, MaintenanceParams& v) { decode<kMaintenanceParams>(j, v, "maintenance parameters"); }
void to_json(Json& j, const PendingMaintenance& v) { jsonrec::WriteFields<kPendingMaintenance>(j, v); }
void from_json(const Json& j, PendingMaintenance& v) { decode<kPendingMaintenance>(j, v, "pending maintenance"); }
void to_json(Json& j, const DesiredState& v) { jsonrec::WriteFields<kDesiredState>(j, v); }
// Reading a desired state reaches every received record through the table entries: installations
// and breakGlass through the envelopes, pendingMaintenance through its params and on into the DR
// records.
void from_json(const Json& j, DesiredState& v) { decode<kDesiredState>(j, v, "desired state"); }

}  // namespace tavrin::transport
