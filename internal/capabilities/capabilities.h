// Detection of what the enrolment and every heartbeat report about this
// server.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "internal/dockercli/dockercli.h"
#include "internal/transport/records.h"

namespace tavrin::capabilities {

// The records live with the platform contract; detection fills them.
using EngineInfo = transport::EngineInfo;
using K8sInfo = transport::K8sInfo;
using Capabilities = transport::Capabilities;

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
  // The docker runner that lists the running containers' images; unset
  // means the docker client on the agent's PATH.
  dockercli::Func docker{};
  // Limit of each local probe command (chronyc, timedatectl, docker).
  std::chrono::nanoseconds probe_timeout = std::chrono::seconds(2);
  // Whole-request limit of each cluster API request.
  std::chrono::nanoseconds api_timeout = std::chrono::seconds(5);
};

// The whole detection; empty texts mean not configured. `link_handlers` are
// the names of this agent's link handlers, reported in ascending order.
// Never fails. The disk figure is the free space of the filesystem that holds
// the state directory; a figure that cannot be read stays 0 (not measured).
Capabilities DetectWith(const std::string& state_dir, const std::string& runtime, const std::string& public_address,
                        const std::string& ingress_service, std::vector<std::string> link_handlers,
                        const Options& opts = {});
Capabilities Detect(const std::string& state_dir, std::vector<std::string> link_handlers);

// The processor word of this build ("amd64", "arm64"), as release assets and
// the platform name it; "unknown" for one without a word.
std::string HostArch();

}  // namespace tavrin::capabilities
