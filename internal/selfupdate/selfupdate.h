// Self-update of the agent executable on compose hosts: a signed release is
// downloaded, verified, trial-run and swapped in beside the build that ran
// before, and a marker file in the state directory carries the update until
// the new version has confirmed itself to the platform or has been rolled
// back. Nothing here talks to the platform, logs or starts a task.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/encoding.h"
#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/httpc/httpc.h"

namespace tavrin::selfupdate {

// The new binary is installed, but the running process goes on with the code
// it started with until the agent is started again.
extern const Error ErrRestartRequired;  // "the new agent binary is installed; restart the agent to run it"
// An earlier update has not ended yet (see InFlight): a new one waits.
extern const Error ErrUpdateInFlight;  // "an earlier agent update has not ended yet"
// The command's operation was rolled back before (see RolledBack); it is
// never installed again.
extern const Error ErrRolledBack;  // "this agent update was rolled back; it is not installed again"

// Marker states.
inline constexpr std::string_view kPending = "PENDING";
inline constexpr std::string_view kRolledBack = "ROLLED_BACK";

// Starts of a new version without a confirmation before it is rolled back.
inline constexpr int kMaxStarts = 3;
// Default length of the probation window.
inline constexpr Duration kDefaultProbation = std::chrono::minutes(10);
// Largest release asset read; a longer one is cut there and fails its digest.
inline constexpr size_t kMaxAssetBytes = size_t{256} << 20;

// A verified agent update command.
struct Command {
  std::string OpId;
  std::string ServerID;
  std::string Version;
  std::string BaseURL;
  std::string ExpiresAt;  // RFC 3339
  bool operator==(const Command&) const = default;
};

// The update in flight, kept in agent-update.json until the platform has
// heard how it ended.
struct Marker {
  std::string OpId;
  std::string From;
  std::string To;
  std::string State;  // PENDING or ROLLED_BACK
  int Attempts = 0;
  TimePoint Deadline{};
  std::string Message;  // the reason of a rollback
  bool operator==(const Marker&) const = default;
};

// Whether the marker's update must end before another may be installed: it
// was rolled back and the platform has not taken that yet, or it is pending
// and either waits for the agent's restart (`running` is its `From`) or for
// its confirmation (`running` is its `To`). Holding a second install back
// keeps a build that ran well as ".previous". A pending marker that names
// neither version can never end and does not hold anything back.
bool InFlight(const Marker& m, std::string_view running);

// A rolled-back update whose result the platform has taken. Its operation is
// remembered so that the same command is answered ROLLED_BACK instead of
// being installed again.
struct RolledBackUpdate {
  std::string OpId;
  std::string To;       // the version that was rolled back
  std::string Message;  // the reason of the rollback
  bool operator==(const RolledBackUpdate&) const = default;
};

// The self-update operations that the agent's start and its poll loop use.
//
// Every operation takes the marker lock for its own read-decide-write. The
// poll task and the probation watcher share one Updater; a caller whose
// decision spans several calls (read the marker, report it, clear it; see
// whether probation is over, roll back) holds the lock across them with Hold,
// so that the other task cannot change the marker in between. The lock may be
// taken again by the holding thread.
class Updater {
 public:
  virtual ~Updater() = default;
  // The start-of-process check of a pending update: counts the starts of the
  // new version and rolls back at the fourth without a confirmation.
  virtual Status Startup() = 0;
  // Downloads, verifies, trial-runs and installs the command's version; ends
  // in success or ErrRestartRequired once the new executable is in place.
  // Fails with ErrUpdateInFlight, changing nothing, while an earlier update
  // is in flight, and with ErrRolledBack for an operation rolled back before.
  virtual Status Apply(const Context& ctx, const Command& cmd) = 0;
  // Removes the marker once the platform has taken its result; a missing
  // marker is success. The operation of a rolled-back update is remembered
  // first (see RolledBack).
  virtual Status Clear() = 0;
  // The marker, or none when no update is in flight.
  virtual Result<std::optional<selfupdate::Marker>> Marker() = 0;
  // A pending update to the running version is past its probation deadline.
  virtual bool ProbationExpired() = 0;
  // Puts the previous binary back and marks the update rolled back.
  virtual Status Rollback(const std::string& reason) = 0;
  // The rolled-back update of that operation whose result the platform has
  // taken (its marker was cleared), or none.
  virtual Result<std::optional<RolledBackUpdate>> RolledBack(const std::string& /*opId*/) { return std::nullopt; }

  // Keeps the other task from reading or changing the marker until the
  // returned lock is released.
  [[nodiscard]] std::unique_lock<std::recursive_mutex> Hold() { return std::unique_lock(mu_); }

 protected:
  std::recursive_mutex mu_;  // guards the marker file and the rolled-back record
};

// Runs an executable for a trial run: (cancellation, path, arguments) ->
// standard output.
using RunFunc =
    std::function<Result<std::string>(const Context&, const std::string& path, const std::vector<std::string>& args)>;
// Hands control to the executable at path: (path, arguments).
using ExecFunc = std::function<Status(const std::string& path, const std::vector<std::string>& args)>;

// Runs the executable with the agent's environment and working directory and
// an empty standard input, killed after 30 s or when ctx ends. Failure is
// "<run error>: <standard error trimmed>".
Result<std::string> RunBinary(const Context& ctx, const std::string& path, const std::vector<std::string>& args);
// The agent does not replace its own process: always ErrRestartRequired.
Status ExecSelf(const std::string& path, const std::vector<std::string>& args);

// What a BinaryUpdater works on. Fixed once the updater is made.
struct Settings {
  std::string StateDir;     // holds the marker; passed to the new binary's self-test
  std::string Binary;       // the running executable, symbolic links resolved
  std::string Current;      // the running version
  std::vector<Bytes> Keys;  // agent release keys (32-byte ed25519 public keys)
  std::string OS;           // system word of the asset name ("linux")
  std::string Arch;         // processor word of the asset name ("amd64")
  // Absent: every request uses a fresh client with a limit of 300 s.
  std::shared_ptr<const httpc::Client> HTTP;
  RunFunc Run = RunBinary;
  ExecFunc Exec = ExecSelf;
  std::vector<std::string> Args;  // the process's arguments without the program name
  NowFunc Now;                    // absent: the system clock
  Duration Probation{};           // zero or negative: kDefaultProbation
  size_t MaxAsset = kMaxAssetBytes;
};

// Self-update of an executable on disk. Beside Binary it keeps ".new" (the
// download, until the swap), ".previous" (the build that ran before the last
// install) and ".failed" (the build that the last rollback set aside).
class BinaryUpdater final : public Updater {
 public:
  explicit BinaryUpdater(Settings s);

  Status Startup() override;
  Status Apply(const Context& ctx, const Command& cmd) override;
  Status Clear() override;
  Result<std::optional<selfupdate::Marker>> Marker() override;
  bool ProbationExpired() override;
  Status Rollback(const std::string& reason) override;
  Result<std::optional<RolledBackUpdate>> RolledBack(const std::string& opId) override;

  const Settings& settings() const { return s_; }

 private:
  std::string markerPath() const;  // "agent-update.json" in the state directory
  std::string rolledBackPath() const;
  TimePoint now() const;
  Duration probation() const;
  Result<std::string> fetch(const Context& ctx, const std::string& url, size_t max) const;
  Status download(const Context& ctx, const std::string& url, const std::string& dest,
                  const std::string& expected) const;
  Status check(const Context& ctx, const std::string& path, const std::string& version) const;
  Result<std::optional<selfupdate::Marker>> readMarker() const;
  Status saveMarker(const selfupdate::Marker& m) const;
  Status checkNotInFlight() const;
  Status remember(const selfupdate::Marker& m) const;

  Settings s_;
};

// The self-update handle of the running program: its executable, the given
// state directory, version and arguments, the built-in release keys and the
// system and processor of the build. Fails when the executable cannot be
// found or a built-in key is invalid; callers then go on without self-update.
Result<std::unique_ptr<Updater>> ForThisProcess(const std::string& stateDir, const std::string& version,
                                                const std::vector<std::string>& args);

// The built-in agent release keys, decoded; "invalid embedded release key %q"
// for a text that is not base64 of 32 bytes.
Result<std::vector<Bytes>> ReleaseKeys();

// Verifies a signed update command (both texts standard base64) with the
// pinned platform release key and decodes it; it must name this server, be
// unexpired at `now` and carry an operation, a version and a location.
Result<Command> ParseCommand(std::string_view documentB64, std::string_view signatureB64, std::string_view pinnedKey,
                             std::string_view serverId, TimePoint now);

// Whether version a is strictly newer than version b ("1.4.0" > "1.4.0-rc.2";
// pre-releases of one core are equal; an invalid a is never newer, and any
// valid a is newer than an invalid b).
bool Newer(std::string_view a, std::string_view b);

// The release asset's file name: "tavrin-agent-<os>-<arch>", ".exe" on windows.
std::string ArtifactName(std::string_view os, std::string_view arch);

}  // namespace tavrin::selfupdate
