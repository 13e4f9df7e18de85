#include "internal/capabilities/capabilities_json.h"

namespace tavrin::capabilities {

using nlohmann::ordered_json;

namespace {

void putText(ordered_json& j, const char* key, const std::string& v) {
  if (!v.empty()) j[key] = v;
}
void putFlag(ordered_json& j, const char* key, bool v) {
  if (v) j[key] = true;
}
void putList(ordered_json& j, const char* key, const std::vector<std::string>& v) {
  if (!v.empty()) j[key] = v;
}
template <class Num>
void putNumber(ordered_json& j, const char* key, Num v) {
  if (v != 0) j[key] = v;
}

template <class T>
void take(const ordered_json& j, const char* key, T& out) {
  auto it = j.find(key);
  if (it != j.end() && !it->is_null()) it->get_to(out);
}

}  // namespace

void to_json(ordered_json& j, const EngineInfo& e) {
  j = ordered_json::object();
  j["engine"] = e.Engine;
  putText(j, "version", e.Version);
}

void to_json(ordered_json& j, const K8sInfo& k) {
  j = ordered_json::object();
  putText(j, "serverVersion", k.ServerVersion);
  putList(j, "storageClasses", k.StorageClasses);
  putText(j, "defaultStorageClass", k.DefaultStorageClass);
  putFlag(j, "volumeSnapshots", k.VolumeSnapshots);
  putList(j, "ingressClasses", k.IngressClasses);
  putList(j, "gatewayClasses", k.GatewayClasses);
  putFlag(j, "certManager", k.CertManager);
  putText(j, "ingressAddress", k.IngressAddress);
  putNumber(j, "nodes", k.Nodes);
  putList(j, "nodeArchitectures", k.NodeArchitectures);
  putNumber(j, "allocatableCpuMillis", k.AllocatableCPUMillis);
  putNumber(j, "allocatableMemoryBytes", k.AllocatableMemoryBytes);
}

void to_json(ordered_json& j, const Capabilities& c) {
  j = ordered_json::object();
  j["runtime"] = c.Runtime;
  putText(j, "runtimeVersion", c.RuntimeVersion);
  j["arch"] = c.Arch;
  j["cpuCores"] = c.CPUCores;
  j["memoryBytes"] = c.MemoryBytes;
  j["diskBytes"] = c.DiskBytes;
  j["publicIps"] = c.PublicIPs;  // always present, possibly []
  putText(j, "publicAddress", c.PublicAddress);
  j["agentVersion"] = c.AgentVersion;
  putList(j, "linkHandlers", c.LinkHandlers);
  putText(j, "fsType", c.FsType);
  putFlag(j, "fsSnapshot", c.FsSnapshot);
  putText(j, "snapshotTooling", c.SnapshotTooling);
  putText(j, "accessPath", c.AccessPath);
  putFlag(j, "clockMeasured", c.ClockMeasured);
  putFlag(j, "clockSynced", c.ClockSynced);
  putNumber(j, "clockSkewSeconds", c.ClockSkewSecs);
  if (!c.Engines.empty()) j["engines"] = c.Engines;
  if (c.K8s) j["k8s"] = *c.K8s;
}

void from_json(const ordered_json& j, EngineInfo& e) {
  e = EngineInfo{};
  take(j, "engine", e.Engine);
  take(j, "version", e.Version);
}

void from_json(const ordered_json& j, K8sInfo& k) {
  k = K8sInfo{};
  take(j, "serverVersion", k.ServerVersion);
  take(j, "storageClasses", k.StorageClasses);
  take(j, "defaultStorageClass", k.DefaultStorageClass);
  take(j, "volumeSnapshots", k.VolumeSnapshots);
  take(j, "ingressClasses", k.IngressClasses);
  take(j, "gatewayClasses", k.GatewayClasses);
  take(j, "certManager", k.CertManager);
  take(j, "ingressAddress", k.IngressAddress);
  take(j, "nodes", k.Nodes);
  take(j, "nodeArchitectures", k.NodeArchitectures);
  take(j, "allocatableCpuMillis", k.AllocatableCPUMillis);
  take(j, "allocatableMemoryBytes", k.AllocatableMemoryBytes);
}

void from_json(const ordered_json& j, Capabilities& c) {
  c = Capabilities{};
  take(j, "runtime", c.Runtime);
  take(j, "runtimeVersion", c.RuntimeVersion);
  take(j, "arch", c.Arch);
  take(j, "cpuCores", c.CPUCores);
  take(j, "memoryBytes", c.MemoryBytes);
  take(j, "diskBytes", c.DiskBytes);
  take(j, "publicIps", c.PublicIPs);
  take(j, "publicAddress", c.PublicAddress);
  take(j, "agentVersion", c.AgentVersion);
  take(j, "linkHandlers", c.LinkHandlers);
  take(j, "fsType", c.FsType);
  take(j, "fsSnapshot", c.FsSnapshot);
  take(j, "snapshotTooling", c.SnapshotTooling);
  take(j, "accessPath", c.AccessPath);
  take(j, "clockMeasured", c.ClockMeasured);
  take(j, "clockSynced", c.ClockSynced);
  take(j, "clockSkewSeconds", c.ClockSkewSecs);
  take(j, "engines", c.Engines);
  if (auto it = j.find("k8s"); it != j.end() && !it->is_null()) c.K8s = it->get<K8sInfo>();
}

std::string ToJSON(const Capabilities& caps) {
  ordered_json j = caps;
  return j.dump();
}

}  // namespace tavrin::capabilities
