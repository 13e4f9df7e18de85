// What every log shipper of a compose host shares, whatever its log (WAL of
// PostgreSQL, binlogs of MariaDB): a long-running container per stream store
// named after the project and the store, labelled with its pairing, store and
// the hash of its run line; the reconcile that replaces it when that line
// changed or its database container restarted; the lookup of where the
// store's database answers; the docker runner with its error form; the
// owner-only files below the state directory; and the backup of a received
// log directory into the repository.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/backup/plan.h"
#include "internal/backup/restic.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/toolbox/toolbox.h"

namespace tavrin::backup {

// The labels of a shipper container: role "shipper", its pairing, its store
// and the hash of its run line (the only one read back).
inline constexpr std::string_view kLabelRole = "tavrin.dr.role";
inline constexpr std::string_view kLabelPairing = "tavrin.dr.pairing";
inline constexpr std::string_view kLabelStore = "tavrin.dr.store";
inline constexpr std::string_view kLabelSpec = "tavrin.dr.spec";
inline constexpr std::string_view kRoleShipper = "shipper";

// How much of a tool's standard error a docker failure quotes.
inline constexpr size_t kDockerErrLimit = 2000;

// The shipper container of a store: the project, "-drship-", then the store
// name with every character outside [A-Za-z0-9_.-] replaced by "_", all
// lower-cased.
std::string ShipperName(std::string_view project, std::string_view store);

// The names a shipper turns into a slot, a container, tags and paths below
// the state directory: the pairing id must be one safe path element and not
// empty (an empty one would give a slot name that every other pairing's
// begins with), the store name one safe path element.
[[nodiscard]] Status checkShipperIDs(std::string_view pairingID, std::string_view store);

// The local log retention the platform asks for (walKeepSizeGb, in GiB) in
// MiB, as the shippers take it; 0 when none is asked for. PostgreSQL's
// max_slot_wal_keep_size holds at most 2^31-1 MiB, so a larger size is
// refused, as is a negative one: "walKeepSizeGb <n> is out of range: 0 to
// 2097151".
[[nodiscard]] Result<std::int64_t> LocalKeepMB(std::int64_t gb);
inline constexpr std::int64_t kMaxLocalKeepGB = 2147483647 / 1024;

// A directory below the state directory that a shipper keeps its received
// log in: absolute, clean, and nothing docker's -v would read as a
// separator.
[[nodiscard]] Status checkShipperDir(std::string_view what, std::string_view dir);

// Runs the docker client (or `hook`, when set) with these arguments, the
// environment added by name and the standard input when not empty; gives
// standard output, trimmed. A failure reads "docker <sub-command>: <process
// error>: <standard error>", the quote trimmed and cut after
// kDockerErrLimit bytes followed by "…".
[[nodiscard]] Result<std::string> runDocker(const Context& ctx, const DockerFunc& hook,
                                            const std::vector<std::string>& args,
                                            const std::map<std::string, std::string>& env = {},
                                            const std::string& stdin_data = "");
// The same runner as a docker seam, for a Toolbox: its failures read as
// runDocker's.
DockerFunc shipperDocker(DockerFunc hook);

// Whether an error says that the container does not exist.
bool noSuchContainer(const Error& err);

// Makes the scratch volume `name` of a check anew, with `label`: a container
// and a volume of that name left by an earlier run that never cleaned up are
// removed first, since `docker volume create` would silently hand back the
// old volume and its files. A volume that cannot be removed (another
// container uses it) fails the call.
[[nodiscard]] Status freshScratchVolume(const Context& ctx, const DockerFunc& hook, const std::string& name,
                                        std::string_view label);

// Where a store's database answers for the tools that dial it.
struct dbEndpoint {
  // "host": the database is on the host's network; "container": it is a
  // compose container whose network namespace the tools join.
  std::string Kind{};
  // The database container's full id; empty for "host".
  std::string ID{};
  // The address the tools dial: the store's host (127.0.0.1 when empty) on
  // the host's network, 127.0.0.1 inside the container's namespace.
  std::string Host{};
  // When the database container last started; none for "host", and for a
  // container docker reports no start time of.
  std::optional<TimePoint> StartedAt{};

  bool operator==(const dbEndpoint&) const = default;
};
inline constexpr std::string_view kEndpointHost = "host";
inline constexpr std::string_view kEndpointContainer = "container";

// The container of a compose service: the first that docker ps lists with
// the project's and the service's compose labels (stopped ones too with
// `all`), else the service name itself, taken for a container's name.
// Without a project, the service name.
[[nodiscard]] Result<std::string> serviceContainer(const Context& ctx, const DockerFunc& hook,
                                                   const std::string& project, const std::string& service, bool all);

// Finds the store's database: on the host network when the store's Net is
// "host", else the running container of the compose service named by the
// store's host (through the project's compose labels, else by that name).
[[nodiscard]] Result<dbEndpoint> findEndpoint(const Context& ctx, const DockerFunc& hook, const std::string& project,
                                              const StorePlan& store);

// A toolbox of the store's image from which the store's database answers on
// the address that comes with it.
struct LoopbackTool {
  toolbox::Toolbox Box{};
  std::string Host{};
};
[[nodiscard]] Result<LoopbackTool> LoopbackToolbox(const Context& ctx, const DockerFunc& hook,
                                                   const std::string& project, const StorePlan& store);

// A toolbox of `image` on the endpoint's network (none for an empty
// endpoint), whose docker calls fail as runDocker's do.
toolbox::Toolbox endpointToolbox(const std::string& image, const dbEndpoint& at, const std::string& workDir,
                                 const DockerFunc& hook);

// The first 12 hexadecimal digits of the SHA-256 of every argument and then
// every NAME=VALUE entry, each followed by a zero byte.
std::string specHash(const std::vector<std::string>& args, const std::vector<std::string>& envEntries);

// Brings the long-running container `name` to the run line `runArgs` (a
// `docker run -d` line carrying the definition-hash label) with the
// environment `env` (passed by name): run when missing; removed and run again
// when that label differs, or when its database is a container that started after it;
// started when stopped; left alone otherwise.
[[nodiscard]] Status reconcileShipper(const Context& ctx, const DockerFunc& hook, const std::string& name,
                                      const std::vector<std::string>& runArgs,
                                      const std::map<std::string, std::string>& env, const dbEndpoint& at);

// Writes a file that holds a secret (a pass file, an option file) whole,
// mode 0600, making its directory and the missing ones above it with mode
// 0700.
[[nodiscard]] Status writeOwnerOnlyFile(const std::string& path, std::string_view data);

// The account a container of an image runs as when its run names none.
struct ToolAccount {
  std::uint32_t Uid = 0;
  std::uint32_t Gid = 0;
  bool operator==(const ToolAccount&) const = default;
};
// The default account of `image`: its configured user when that is root or
// numeric with a group, else what `id` prints in a container of it.
[[nodiscard]] Result<ToolAccount> imageAccount(const Context& ctx, const DockerFunc& hook, const std::string& image);
// The one rule for what the agent prepares on its disk for a tool container
// (a work directory, a password file): `path` gets `mode` and belongs to the
// container's account, so that account reads and writes it whether or not
// it is root, and no other account but the agent's reads it. A root account
// leaves the owner as it is (the agent's own).
[[nodiscard]] Status handToAccount(const std::string& path, const ToolAccount& who, mode_t mode);
// A directory made when missing and handed to `who` owner-only (0700).
[[nodiscard]] Status accountDir(const std::string& path, const ToolAccount& who);

// Backs the host directory up as `mountPath` (mounted read-only) with host
// "agent" and the tags; gives the snapshot's short id. A restic run that
// ends in failure gives no id, even one that saved a snapshot: with exit
// status 3 some files were not read, and the caller must not take them for
// shipped.
[[nodiscard]] Result<std::string> backupLog(const Context& ctx, const Restic& restic, const std::string& hostDir,
                                            const std::string& mountPath, const std::vector<std::string>& tags);

// Time as docker prints a container's start; none for the zero time and for
// a text that does not read.
std::optional<TimePoint> parseDockerTime(std::string_view text);

}  // namespace tavrin::backup
