// What `docker compose ps --format json` says of a project's services, as
// the engine reads it: the plugin prints one object a line, the standalone
// release one array.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/engine/engine.h"
#include "internal/transport/records.h"

namespace tavrin::docker {

// How a service stands, judged from the health reported for it.
enum class Condition {
  Healthy,   // its health check passes
  Running,   // running without a health check
  Complete,  // a one-shot that exited 0
  Exited,    // ended otherwise
  Other,     // starting, unhealthy, created, restarting, ...
};

// Healthy, running and complete services count as ready.
bool Ready(Condition c);

// One service as `compose ps --format json` prints it.
struct PsEntry {
  std::string Service;
  std::string State;
  std::string Health;
  int64_t ExitCode = 0;
  bool operator==(const PsEntry&) const = default;

  // The health reported for the service: the health check's verdict when
  // there is one, "complete" for a one-shot that exited 0, else the state.
  std::string health() const;
  Condition condition() const;
  transport::ServiceStatus status() const { return {Service, health()}; }
  // As the runtime-neutral agent sees it: the listing unchanged.
  engine::ServiceInfo info() const;
};

// A JSON array of entries, or one JSON object per line; empty output is an
// empty list.
Result<std::vector<PsEntry>> ParsePs(std::string_view output);
// The reported statuses of a listing, in its order.
std::vector<transport::ServiceStatus> Statuses(const std::vector<PsEntry>& entries);
}  // namespace tavrin::docker
