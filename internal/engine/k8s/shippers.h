// Shipper pods: continuous log shipping keeps one long-running pod per stream
// store. A WAL shipper runs pg_receivewal against a physical replication
// slot, a binlog shipper the MariaDB binlog client in raw, never-stopping
// mode; each writes what it receives into a claim that later DR step pods
// mount to ship it into the artifact repository. A shipper is three objects
// of one name (ShipperName of its store): a Secret with its password or
// option file, the claim, and the pod, which carries the hash of the
// definition it was built from so that a changed definition replaces it and
// nothing else does.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/engine/k8s/drport.h"
#include "internal/revision/revision.h"

namespace tavrin::k8s {

// How long a shipper pod may take to run; how many lines of a crash-looping
// shipper's log are read.
inline constexpr std::chrono::seconds kShipperStartTimeout{180};
inline constexpr int64_t kShipperLogLines = 20;

// The three bodies of a shipper. Empty limits are the defaults.
struct shipperBodies {
  nlohmann::json Secret;
  nlohmann::json Claim;
  nlohmann::json Pod;
};
shipperBodies buildShipper(std::string_view ns, const revision::Revision& rev, std::string_view cpuLimit,
                           std::string_view memoryLimit, const ShipperSpec& spec);

}  // namespace tavrin::k8s
