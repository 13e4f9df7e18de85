// What the enrolment and every heartbeat report about this server.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tavrin::capabilities {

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

// One network interface as the system lists it.
struct Interface {
  std::string name{};
  bool up = false;
  bool loopback = false;
  std::vector<std::string> addresses{};  // IPv4 or IPv6 literals
};

// Where the detection looks. The defaults are the real places; tests aim
// them at fakes.
struct Options {
  std::string docker_socket = "/var/run/docker.sock";
  std::string service_account_dir = "/var/run/secrets/kubernetes.io/serviceaccount";
  // Environment lookup (KUBERNETES_SERVICE_HOST, KUBERNETES_SERVICE_PORT);
  // unset means the process environment.
  std::function<std::string(const std::string&)> getenv{};
  // The host's network interfaces; unset means the system's list.
  std::function<std::vector<Interface>()> interfaces{};
  // Limit of each local probe command (chronyc, timedatectl, docker).
  std::chrono::nanoseconds probe_timeout = std::chrono::seconds(2);
  // Whole-request limit of each cluster API request.
  std::chrono::nanoseconds api_timeout = std::chrono::seconds(5);
};

// The whole detection; empty texts mean not configured. Never fails. The
// state directory is accepted and not otherwise used.
Capabilities DetectWith(const std::string& state_dir, const std::string& runtime, const std::string& public_address,
                        const std::string& ingress_service);
Capabilities DetectWith(const std::string& state_dir, const std::string& runtime, const std::string& public_address,
                        const std::string& ingress_service, const Options& opts);
Capabilities Detect(const std::string& state_dir);

// The JSON text of the record, with the omission rules of the wire format.
std::string ToJSON(const Capabilities& caps);

}  // namespace tavrin::capabilities
