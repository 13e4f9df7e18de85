// What the engine writes for an installation and reads back from the
// platform's operator: the Installation's status with its staleness test, the
// action and values the resource carries, the route reasons of its "Routed"
// condition and the state of a Link. Pure functions; the operations that use
// them are in apply.cpp and status.cpp.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/k8sapi/builders.h"
#include "internal/revision/revision.h"
#include "internal/transport/records.h"

namespace tavrin::k8s {

// The value that makes a revision a standby; the workloads never see it.
inline constexpr std::string_view kStandbyValue = "TAVRIN_STANDBY";
// The registry prefix of the installation's images.
inline constexpr std::string_view kRegistryValue = "TAVRIN_REGISTRY";

// The phases the operator reports that the waits look for.
inline constexpr std::string_view kPhaseReady = "Ready";
inline constexpr std::string_view kPhaseSuspended = "Suspended";
inline constexpr std::string_view kPhaseStandby = "Standby";
inline constexpr std::string_view kPhaseFailed = "Failed";
inline constexpr std::string_view kPhaseDegraded = "Degraded";

struct installationCondition {
  std::string Type{};
  std::string Status{};
  std::string Message{};
  int64_t ObservedGeneration = 0;
};

struct installationWorkload {
  std::string Name{};
  bool Ready = false;
  std::string Message{};
};

// An Installation's status as the engine reads it.
struct installationStatus {
  int64_t Generation = 0;  // the resource's metadata.generation
  int64_t ObservedGeneration = 0;
  std::vector<installationCondition> Conditions{};
  std::string Phase{};
  std::string FailureReason{};
  std::vector<installationWorkload> Workloads{};

  // The operator has not acted on the latest generation yet. A status without an
  // observed generation is taken at face value.
  bool stale() const { return ObservedGeneration != 0 && ObservedGeneration < Generation; }
  // The failure reason; else the first unready workload's "name: message";
  // else "no reason reported".
  std::string reason() const;
  // One service per workload: "healthy" when ready, else "unhealthy".
  std::vector<transport::ServiceStatus> services() const;
};

// An Installation document's generation and status; "decode installation
// <name>: <cause>" when it is not one (an empty name leaves the name out).
Result<installationStatus> decodeInstallationStatus(std::string_view body, std::string_view name);

// "REMOVE" and "SUSPEND" exactly as written; anything else is "APPLY".
std::string actionFor(const revision::Revision& rev);
// Applied as a standby: the values say so and the action is APPLY.
bool appliedAsStandby(const revision::Revision& rev);
// The values as the Installation carries them: without the standby flag.
std::map<std::string, nlohmann::json> appValues(const revision::JSONObject& values);
// The "TAVRIN_REGISTRY" text, trimmed, one trailing "/" removed; empty when
// it is absent or not text.
std::string registryPrefix(const revision::Revision& rev);
// The revision's domains as the Installation carries them.
std::vector<k8sapi::Domain> domainsFor(const revision::Revision& rev);
// The revision with the standby flag set ("true") or dropped, and the action
// APPLY: what fence and promote apply.
revision::Revision withStandby(const revision::Revision& rev, bool standby);

// "/apis/apps/v1/namespaces/<ns>/deployments" for "Deployment", and so on.
std::string workloadsPath(std::string_view ns, std::string_view kind);

// The unrouted hosts of a "Routed" condition's message ("host: reason"
// pieces joined by "; "), by host; a host named twice keeps its last reason.
std::map<std::string, std::string> routeReasons(std::string_view message);
// A Link's status phase and failure reason as a link state and message.
std::pair<std::string, std::string> linkState(std::string_view phase, std::string_view failureReason);

}  // namespace tavrin::k8s
