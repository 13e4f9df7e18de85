// The steps of the detection, exposed for this package's tests.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/capabilities/capabilities.h"

namespace tavrin::capabilities::detail {

inline constexpr std::string_view kDocker = "DOCKER";
inline constexpr std::string_view kKubernetes = "KUBERNETES";

struct ClockState {
  bool measured = false;
  bool synced = false;
  double skew = 0;  // seconds, absolute
  bool operator==(const ClockState&) const = default;
};

std::string lookupEnv(const Options& opts, const std::string& name);

// A configured "DOCKER" or "KUBERNETES" (exactly) is taken, anything else is
// detected.
std::string resolveRuntime(const std::string& configured, const Options& opts);
std::string detectRuntime(const Options& opts);

// The program's standard output, or nothing on a start failure, an
// unsuccessful exit or the time limit.
std::optional<std::string> runProbe(const std::string& program, const std::vector<std::string>& args,
                                    std::chrono::nanoseconds timeout);

ClockState clockStatus(const Options& opts);
ClockState parseChronyTracking(std::string_view out);

std::vector<EngineInfo> detectEngines(const Options& opts);
std::vector<EngineInfo> parseDockerImages(std::string_view out);
std::optional<EngineInfo> engineFromImage(std::string_view image);

std::vector<Interface> systemInterfaces();
std::vector<std::string> hostIPs(const Options& opts);
std::vector<std::string> pickHostIPs(const std::vector<std::string>& addresses);

std::optional<K8sInfo> probeInCluster(const std::string& ingress_service, const Options& opts);
bool isIngressController(const std::map<std::string, std::string>& labels);
int64_t parseCPUMillis(std::string_view q);
uint64_t parseMemoryBytes(std::string_view q);

// The configured address, else the cluster's ingress address.
std::string resolvePublicAddress(const std::string& configured, const std::optional<K8sInfo>& k8s);
bool isIPLiteral(const std::string& s);

int64_t cpuCount();

}  // namespace tavrin::capabilities::detail
