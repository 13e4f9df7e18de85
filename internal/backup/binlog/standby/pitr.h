// The point-in-time recovery check of a MariaDB stream store on a compose
// host: the store's base dump is loaded into a scratch server without
// network, the shipped binlogs are replayed onto it up to the target time,
// and the plan's assertions run against what came back. The scratch server,
// its volume and the work directory are removed whatever happens; the live
// database is never touched.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/backup/backupjson.h"
#include "internal/backup/binlog/plan.h"
#include "internal/backup/continuous.h"
#include "internal/backup/plan.h"
#include "internal/backup/restic.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/toolbox/toolbox.h"

namespace tavrin::binlog {

// The label of the scratch container and volume.
inline constexpr std::string_view kBinlogPITRLabel = "tavrin.dr.role=pitr";
// How long the scratch server may take to accept connections, and the wait
// between two tries.
inline constexpr Duration kScratchReadyWait = std::chrono::seconds(600);
inline constexpr Duration kScratchPoll = std::chrono::seconds(2);

// The request (the base dump, the binlog ships of its pairing and store, the
// target time, the assertions) and where on the host it runs.
struct BinlogPITR : backup::PITRRequest {
  // The scratch container's and volume's name: "drpitr-" and the rest.
  std::string Name{};
  // The installation's compose project, to find the live database container.
  std::string Project{};
  // An absolute directory on the agent's disk, emptied and used as scratch
  // space, removed at the end.
  std::string WorkDir{};
  // Replaces the docker client; unset means the client.
  backup::DockerFunc Docker{};
  // The wait between tries and the clock of the ready limit; unset: the real
  // ones.
  SleepFunc Sleep{};
  NowFunc Now{};

  // 127.0.0.1:3306 as root with this password, the store's databases.
  backup::Target target(const std::string& password) const;
  // A tool container in the scratch server's network namespace.
  toolbox::Toolbox toolbox(const std::string& image) const;
  // The client on one statement, in a database or none; the output, trimmed.
  [[nodiscard]] Result<std::string> query(const Context& ctx, const std::string& image, const backup::Target& at,
                                          const std::string& database, const std::string& sql) const;
  // Empty once the server answers, else why it never will.
  std::string waitReady(const Context& ctx, const std::string& image, const backup::Target& at) const;
  // Empty when the assertion holds or does not apply to the store, else why
  // (not named assert: that is the C library's macro)
  // it failed.
  std::string assertion(const Context& ctx, const std::string& image, const backup::Target& at,
                        const backup::Assertion& a) const;
};

// A finding about the data is a result with OK false and its Reason; a check
// that could not be set up is an error.
[[nodiscard]] Result<backup::PITRResult> VerifyBinlogPITR(const Context& ctx, const BinlogPITR& check);

// The count an assertion's query printed: its first word, decimal digits
// only (no sign), as the cluster checks read it too; none otherwise.
std::optional<std::int64_t> assertionCount(std::string_view output);

// 18 random bytes as 36 lower-case hexadecimal digits.
[[nodiscard]] Result<std::string> randomPassword();

}  // namespace tavrin::binlog
