/*
 * Binds the capability records to nlohmann ordered_json, so keys leave in the order each to_json
 * writes them. The writers always emit a record's core fields and send the optional ones through
 * PutNonEmpty. The readers first reset the target to its default and then pull each key with Take,
 * so a key absent from the input keeps that default. ToJSON serialises a whole Capabilities
 * through these same overloads, which nlohmann finds by argument-dependent lookup in this
 * namespace.
 */
#include "internal/capabilities/capabilities_json.h"

#include "internal/base/jsonrec.h"

namespace tavrin::capabilities {

using nlohmann::ordered_json;

using jsonrec::PutNonEmpty;
using jsonrec::Take;

void to_json(ordered_json& j, const EngineInfo& e) {
  j = ordered_json::object();
  j["engine"] = e.Engine;
  PutNonEmpty(j, "version", e.Version);
}

// Every cluster field goes through PutNonEmpty; none is forced the way Engine is in the engine
// record above.
void to_json(ordered_json& j, const K8sInfo& k) {
  j = ordered_json::object();
  PutNonEmpty(j, "serverVersion", k.ServerVersion);
  PutNonEmpty(j, "storageClasses", k.StorageClasses);
  PutNonEmpty(j, "defaultStorageClass", k.DefaultStorageClass);
  PutNonEmpty(j, "volumeSnapshots", k.VolumeSnapshots);
  PutNonEmpty(j, "ingressClasses", k.IngressClasses);
  PutNonEmpty(j, "gatewayClasses", k.GatewayClasses);
  PutNonEmpty(j, "certManager", k.CertManager);
  PutNonEmpty(j, "ingressAddress", k.IngressAddress);
  PutNonEmpty(j, "nodes", k.Nodes);
  PutNonEmpty(j, "nodeArchitectures", k.NodeArchitectures);
  PutNonEmpty(j, "allocatableCpuMillis", k.AllocatableCPUMillis);
  PutNonEmpty(j, "allocatableMemoryBytes", k.AllocatableMemoryBytes);
}

// runtime, arch, the three resource figures, publicIps and agentVersion are assigned directly, so
// they appear in every record even when zero or empty; every other key goes through PutNonEmpty.
void to_json(ordered_json& j, const Capabilities& c) {
  j = ordered_json::object();
  j["runtime"] = c.Runtime;
  PutNonEmpty(j, "runtimeVersion", c.RuntimeVersion);
  j["arch"] = c.Arch;
  j["cpuCores"] = c.CPUCores;
  j["memoryBytes"] = c.MemoryBytes;
  j["diskBytes"] = c.DiskBytes;
  j["publicIps"] = c.PublicIPs;  // always present, possibly []
  PutNonEmpty(j, "publicAddress", c.PublicAddress);
  j["agentVersion"] = c.AgentVersion;
  PutNonEmpty(j, "linkHandlers", c.LinkHandlers);
  PutNonEmpty(j, "fsType", c.FsType);
  PutNonEmpty(j, "fsSnapshot", c.FsSnapshot);
  PutNonEmpty(j, "snapshotTooling", c.SnapshotTooling);
  PutNonEmpty(j, "accessPath", c.AccessPath);
  PutNonEmpty(j, "clockMeasured", c.ClockMeasured);
  PutNonEmpty(j, "clockSynced", c.ClockSynced);
  PutNonEmpty(j, "clockSkewSeconds", c.ClockSkewSecs);
  PutNonEmpty(j, "engines", c.Engines);
  PutNonEmpty(j, "k8s", c.K8s);
}

// Resetting first matters when the target is reused: fields missing from j would otherwise keep
// values from an earlier decode.
void from_json(const ordered_json& j, EngineInfo& e) {
  e = EngineInfo{};
  Take(j, "engine", e.Engine);
  Take(j, "version", e.Version);
}

void from_json(const ordered_json& j, K8sInfo& k) {
  k = K8sInfo{};
  Take(j, "serverVersion", k.ServerVersion);
  Take(j, "storageClasses", k.StorageClasses);
  Take(j, "defaultStorageClass", k.DefaultStorageClass);
  Take(j, "volumeSnapshots", k.VolumeSnapshots);
  Take(j, "ingressClasses", k.IngressClasses);
  Take(j, "gatewayClasses", k.GatewayClasses);
  Take(j, "certManager", k.CertManager);
  Take(j, "ingressAddress", k.IngressAddress);
  Take(j, "nodes", k.Nodes);
  Take(j, "nodeArchitectures", k.NodeArchitectures);
  Take(j, "allocatableCpuMillis", k.AllocatableCPUMillis);
  Take(j, "allocatableMemoryBytes", k.AllocatableMemoryBytes);
}

// Same reset-then-take pattern as the smaller records, so a partial object still yields a complete
// Capabilities with defaults filled in.
void from_json(const ordered_json& j, Capabilities& c) {
  c = Capabilities{};
  Take(j, "runtime", c.Runtime);
  Take(j, "runtimeVersion", c.RuntimeVersion);
  Take(j, "arch", c.Arch);
  Take(j, "cpuCores", c.CPUCores);
  Take(j, "memoryBytes", c.MemoryBytes);
  Take(j, "diskBytes", c.DiskBytes);
  Take(j, "publicIps", c.PublicIPs);
  Take(j, "publicAddress", c.PublicAddress);
  Take(j, "agentVersion", c.AgentVersion);
  Take(j, "linkHandlers", c.LinkHandlers);
  Take(j, "fsType", c.FsType);
  Take(j, "fsSnapshot", c.FsSnapshot);
  Take(j, "snapshotTooling", c.SnapshotTooling);
  Take(j, "accessPath", c.AccessPath);
  Take(j, "clockMeasured", c.ClockMeasured);
  Take(j, "clockSynced", c.ClockSynced);
  Take(j, "clockSkewSeconds", c.ClockSkewSecs);
  Take(j, "engines", c.Engines);
  // k8s is read by hand so that both a missing key and an explicit null leave K8s empty; any other
  // value is decoded through the K8sInfo from_json above.
  if (auto it = j.find("k8s"); it != j.end() && !it->is_null()) c.K8s = it->get<K8sInfo>();
}

// The assignment converts through the Capabilities to_json; dump with no indent gives compact
// one-line text.
std::string ToJSON(const Capabilities& caps) {
  ordered_json j = caps;
  return j.dump();
}

}  // namespace tavrin::capabilities
