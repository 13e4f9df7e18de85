// The restic repository of disaster recovery: every restic command runs in a
// throw-away container of the restic image. The repository's address, its
// password and the backend's credentials reach restic only through the
// environment (RESTIC_REPOSITORY, RESTIC_PASSWORD, the backend's variables;
// `-e NAME` on a compose host, the pod's Secret on a cluster), never through
// an argument: an address may carry a user and password, and a command line
// is readable by anyone who can list processes, containers or pods.
//
// The snapshot vocabulary that every DR snapshot follows:
//   host "agent" on every backup, "recipient" on every extra key;
//   backup paths /snap (dumps and physical bases, one directory per store),
//   /files (file volumes, one directory per path-safe label), /wal and /binlog
//   (log ships);
//   tags: the kind ("base", "wal" or "binlog") first, then the plan's
//   "pairing-<id>" and "epoch-<n>", then "store-<name>" and
//   "timeline-<n>"; dump and file snapshots carry the plan's tags alone.
#pragma once

#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/backup/catalog.h"
#include "internal/backup/step.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/dockercli/dockercli.h"
#include "internal/toolbox/toolbox.h"

namespace tavrin::backup {

// A further key of the repository besides the one of the password.
struct RecipientKey {
  std::string Name{};
  std::string Password{};
};

// One file volume of an installation.
struct FileVolume {
  // The volume's name as the DR parameters give it.
  std::string Label{};
  // What is mounted: an absolute host path or a docker volume name.
  std::string Source{};
  // The compose project whose volume Source is (empty for a host path). A
  // restore that finds the volume missing makes it with the labels compose
  // gives its own volumes, so that compose takes it as the project's: a
  // volume a tool container made first would stay behind `down -v`.
  std::string Project{};
};

// Runs restic with these arguments against a repository; Restic::Call on a
// compose host, a one-step DR pod on a cluster.
using CallFunc = std::function<toolbox::TextResult(const Context&, const std::vector<std::string>& args)>;
// Host path (directory, docker volume or file) -> container side of `-v`, a
// container path optionally followed by ":ro".
using MountSet = std::map<std::string, std::string>;

inline constexpr std::string_view kDefaultResticImage = "restic/restic:0.17.3";
// The container path of a local repository.
inline constexpr std::string_view kRepoMount = "/repo";
// The variable that names the repository to restic.
inline constexpr std::string_view kRepoVariable = "RESTIC_REPOSITORY";
inline constexpr std::string_view kAgentHost = "agent";
inline constexpr std::string_view kRecipientHost = "recipient";

// How to reach the restic repository. A value; holds no state between calls.
// What restic's init says of a repository that is already there.
inline constexpr std::string_view kRepoExists = "config file already exists";

struct Restic {
  std::string Image{};  // empty: kDefaultResticImage
  std::string Password{};
  // Host directory of a local repository, mounted at /repo; used only when
  // RepoURL is empty.
  std::string RepoDir{};
  // The address of a remote repository (RESTIC_REPOSITORY).
  std::string RepoURL{};
  // The backend's environment (object-store credentials); only with RepoURL.
  std::map<std::string, std::string> BackendEnv{};
  std::vector<RecipientKey> Recipients{};
  // Where a recipient's password is written for the moment of adding its
  // key; empty: a fresh temporary directory per key check.
  std::string KeyDir{};
  // When set, every command is handed to it instead of the docker client,
  // asking for both streams merged; its outcome is taken unchanged.
  dockercli::Func Runner{};

  std::string image() const;
  // The environment of a restic step in a DR pod: the repository password,
  // then the backend's variables (which win over one of the same name), and
  // RESTIC_REPOSITORY, the repoTarget, over them all: the address is this
  // record's alone, as restic's -r would have it.
  std::map<std::string, std::string> stepEnv() const;
  // RepoURL, or /repo for a local repository.
  std::string repoTarget() const;
  // One restic call as a DR step of its own, named "restic": the image, the
  // step environment, and "restic <args>". On a cluster every call of a
  // CallFunc is such a step.
  Step CallStep(const std::vector<std::string>& args) const;
  // The same step under another name.
  Step CallStep(std::string name, const std::vector<std::string>& args) const;

  // Runs restic with `args`: `docker run --rm X... [-v RepoDir:/repo] -e NAME...
  // [-v host:container...] IMAGE args...`, the names those of stepEnv's
  // variables (the backend's only with RepoURL). The text is restic's
  // combined output, whole also on failure. A failure reads
  // "restic [args]: <process error>: <output>", the output scrubbed of the
  // repository's secrets, trimmed and cut after 2000 bytes.
  toolbox::TextResult execFlags(const Context& ctx, const std::vector<std::string>& extra, const MountSet& mounts,
                                const std::vector<std::string>& args) const;
  // execFlags with no extra docker arguments and no mounts.
  toolbox::TextResult Call(const Context& ctx, const std::vector<std::string>& args) const;
  // A CallFunc bound to this repository.
  CallFunc Caller() const;

  // Creates the repository when `cat config` cannot read it, then makes sure
  // it holds every recipient's key. A repository that exists but cannot be
  // opened (a wrong password) fails with "open repository: " and the failure
  // of `cat config`, not with init's.
  [[nodiscard]] Status EnsureRepo(const Context& ctx) const;
  [[nodiscard]] Status ensureRecipients(const Context& ctx) const;

  // Snapshots a host directory as /snap with host "agent" and these tags;
  // gives the new snapshot's short id.
  [[nodiscard]] Result<std::string> BackupDir(const Context& ctx, const std::string& dir,
                                              const std::vector<std::string>& tags) const;
  // Restores a snapshot into a host directory, each path below the directory
  // with its full snapshot path (/snap/db lands in dir/snap/db); `include`
  // limits the restore to these snapshot paths.
  [[nodiscard]] Status restoreTo(const Context& ctx, const std::string& id, const std::string& dir,
                                 const std::vector<std::string>& include) const;
  // Snapshots file volumes below /files, one directory per path-safe label.
  [[nodiscard]] Result<std::string> backupVolumes(const Context& ctx, const std::vector<FileVolume>& volumes,
                                                  const std::vector<std::string>& tags) const;
  // Restores each volume's tree of a file snapshot into the volume; a
  // project's volume that is missing is made first (see FileVolume).
  [[nodiscard]] Status restoreVolumes(const Context& ctx, const std::string& id,
                                      const std::vector<FileVolume>& volumes) const;

  // The catalog: `snapshots --json` with further arguments.
  [[nodiscard]] Result<std::vector<resticSnapshot>> snapshotList(const Context& ctx,
                                                                 const std::vector<std::string>& args) const;
  // The one snapshot with this id.
  [[nodiscard]] Result<resticSnapshot> snapshotInfo(const Context& ctx, const std::string& id) const;
  // The snapshot, when it is a physical base of this store.
  [[nodiscard]] Result<resticSnapshot> baseFor(const Context& ctx, const std::string& id,
                                               const std::string& store) const;
  // The WAL ships of a pairing's store, of the base's epoch when it has one,
  // in restic's order.
  [[nodiscard]] Result<std::vector<resticSnapshot>> walShips(const Context& ctx, const std::string& pairing,
                                                             const std::string& store,
                                                             const resticSnapshot& base) const;

  // The text with the repository's secrets (password, backend values, the
  // credentials of the repository address) masked.
  std::string scrub(std::string_view text) const;

 private:
  // One docker call through Runner, or the docker client shaped by `opts`.
  dockercli::Outcome docker(const Context& ctx, const dockercli::Call& call, dockercli::Options opts) const;
  // Makes a project's named volume with compose's labels when it is missing.
  [[nodiscard]] Status ensureProjectVolume(const Context& ctx, const FileVolume& v) const;
  // The short id of `backup` output; a failure quotes it scrubbed.
  Result<std::string> savedID(std::string_view output) const;
};

// The user names of the keys that `key list` prints.
std::set<std::string> parseKeyUsers(std::string_view output);
// A recipient's name as key user and key file name: every character outside
// [a-zA-Z0-9_.-] replaced by "_".
std::string keyUserName(std::string_view name);
// A volume label as a directory name below /files: "/" trimmed at both ends,
// every character outside [a-zA-Z0-9_.-] replaced by "_"; "root" when nothing
// is left.
std::string fileMountLabel(std::string_view label);
// The short id in restic's "snapshot <id> saved" line of a backup's output
// (a backup step's log on a cluster).
Result<std::string> ParseSnapshotID(std::string_view output);
// restic's arguments of a backup of `path` with host "agent", then "--tag T"
// for each tag; a tag restic would split or read as an option is refused.
[[nodiscard]] Result<std::vector<std::string>> backupArgs(std::string_view path, const std::vector<std::string>& tags);

// A repository address with the password of its user information masked
// ("rest:https://u:***@host/"); unchanged when it carries none.
std::string maskRepoURL(std::string_view url);

// Outside names (pairing ids, store names) and tags that reach restic's
// tags or host paths: one safe path element, and nothing restic would read
// as an option or a tag separator. Store names must not be empty.
[[nodiscard]] Status checkPairingID(std::string_view id);
[[nodiscard]] Status checkStoreName(std::string_view name);
[[nodiscard]] Status checkTag(std::string_view tag);
// A snapshot id given to restic as an argument of its own.
[[nodiscard]] Status checkSnapshotID(std::string_view id);

}  // namespace tavrin::backup
