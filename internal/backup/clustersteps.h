// Disaster-recovery work on a cluster: lists of steps, each one container of a
// one-shot DR pod that the Kubernetes engine starts. The builders here only
// build; they run nothing and touch nothing, and a builder that fails returns
// no list at all, so a list is either whole or absent before anything runs.
//
// What every list relies on from the runner of a list:
//   - the steps run one after another, each to its end, in one pod; the first
//     failing step ends the run and its error names that step;
//   - one work volume of the run is mounted at both /work and /snap;
//   - each claim is mounted at its path, read-only below /files/;
//   - the environment reaches the container without appearing in the pod's
//     definition, and standard input is fed to the program;
//   - on success, each step's log is returned under the step's name.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/backup/driver.h"
#include "internal/backup/plan.h"
#include "internal/backup/restic.h"
#include "internal/backup/step.h"
#include "internal/base/error.h"
#include "internal/toolbox/toolbox.h"

namespace tavrin::backup {

// A cluster keeps nothing between pods, so a repository needs a remote home.
extern const Error ErrNoArtifactStore;  // "a cluster installation needs an artifact store: ..."
// Every file-volume operation, on a compose host and on a cluster.
extern const Error ErrNoFileVolumes;  // "backup spec declares no file volumes"

// A container name (a DNS label): lower case, every character outside
// [a-zA-Z0-9_.-] one "-", "-" and "." trimmed at both ends, "_" and "." made
// "-", and cut to 63 bytes (trailing "-" trimmed again) when 64 or longer.
std::string containerName(std::string_view text);

// One step per command, named "<phase>-<store>-<i>", in the store's image.
std::vector<Step> storeSteps(std::string_view phase, const Commands& cmds, const StorePlan& sp);

// The store's dump steps (phase "dump"); its dump lands in /work/<store>.
Result<std::vector<Step>> dumpSteps(const StorePlan& sp);

// Creates the repository when missing and adds each named recipient's key
// that the repository lacks.
Step repoStep(const Restic& r);

// prepare, the dumps of every store, repo, backup: the snapshot holds
// /snap/<store>/... as a compose host's dump snapshot does. Its id is in the
// log of "backup", the last step.
Result<std::vector<Step>> SnapshotSteps(const Plan& plan);

// repo, backup: each volume's claim below /files/<label>, read-only.
Result<std::vector<Step>> SyncFilesSteps(const std::vector<FileVolume>& volumes, const Plan& plan);

// One restore step writing each volume's tree of the snapshot into its claim.
Result<std::vector<Step>> FilesRestoreSteps(const std::string& snapshotID, const std::vector<FileVolume>& volumes,
                                            const Plan& plan);

// The verifiable stores (staged and asserted before they go live) and the
// directly restored ones, in plan order; redis cache stores are in neither.
struct verifiableSplit {
  std::vector<StorePlan> verifiable{};
  std::vector<StorePlan> direct{};
};
Result<verifiableSplit> splitVerifiable(const std::vector<StorePlan>& stores);

// restore (the snapshot into /work), stage, assert, swap, restore of the
// directly restored stores. Every builder runs before the list is returned.
Result<std::vector<Step>> HydrateSwapSteps(const std::string& snapshotID, const std::string& prefix, const Plan& plan);
// The hydrate list cut to restore, stage and assert.
Result<std::vector<Step>> VerifySteps(const std::string& snapshotID, const std::string& prefix, const Plan& plan);
// Drops the staging copies of the prefix; empty when no store is verifiable.
Result<std::vector<Step>> TeardownSteps(const std::string& prefix, const Plan& plan);

}  // namespace tavrin::backup
