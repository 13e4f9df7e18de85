// Self-update of the agent binary on compose hosts.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/time.h"

namespace tavrin::selfupdate {

// The new binary is installed, but the running process goes on with the code
// it started with until the agent is started again.
extern const Error ErrRestartRequired;  // "the new agent binary is installed; restart the agent to run it"

// Marker states.
inline constexpr std::string_view kPending = "PENDING";
inline constexpr std::string_view kRolledBack = "ROLLED_BACK";

// A verified agent update command.
struct Command {
  std::string OpID;
  std::string ServerID;
  std::string Version;
  std::string BaseURL;
  std::string ExpiresAt;  // RFC 3339
  bool operator==(const Command&) const = default;
};

// The update in flight, kept in agent-update.json until the platform has
// heard how it ended.
struct Marker {
  std::string OpID;
  std::string From;
  std::string To;
  std::string State;  // PENDING or ROLLED_BACK
  int Attempts = 0;
  TimePoint Deadline{};
  std::string Message;  // the reason of a rollback
  bool operator==(const Marker&) const = default;
};

class Updater {
 public:
  virtual ~Updater() = default;
  // The start-of-process check of a pending update.
  virtual Status Startup() = 0;
  // Downloads, verifies, trial-runs and installs the command's version.
  virtual Status Apply(const Context& ctx, const Command& cmd) = 0;
  // Removes the marker; a missing marker is success.
  virtual Status Clear() = 0;
  // The marker, or none when no update is in flight.
  virtual Result<std::optional<selfupdate::Marker>> Marker() = 0;
  // A pending update to the running version is past its probation deadline.
  virtual bool ProbationExpired() = 0;
  // Puts the previous binary back and marks the update rolled back.
  virtual Status Rollback(const std::string& reason) = 0;
};

// The self-update handle of the running program. Fails when self-update is
// not available; callers then go on without it.
Result<std::unique_ptr<Updater>> ForThisProcess(const std::string& state_dir, const std::string& version,
                                                const std::vector<std::string>& args);

// Verifies a signed update command (both texts standard base64) with the
// pinned platform release key and decodes it; it must name this server, be
// unexpired at `now` and carry an operation, a version and a location.
Result<Command> ParseCommand(std::string_view document_b64, std::string_view signature_b64,
                             std::string_view pinned_key, std::string_view server_id, TimePoint now);

}  // namespace tavrin::selfupdate
