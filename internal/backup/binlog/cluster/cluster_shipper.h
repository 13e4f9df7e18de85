// The binlog shipper of a MySQL stream store on a cluster. The receiver runs
// as the store's shipper pod, with the same resume wrapper and client command
// as on a compose host, writing into a volume claim; everything else runs as
// steps of DR step pods that the cluster DR operations start: reading the
// primary before the shipper pod is ensured, shipping the claim's binlogs
// into the repository, and the store's part of a base. This record builds
// those step lists, the shipper pod's command and option file, and reads the
// step logs back; it runs nothing itself.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/backup/binlog/host/shipper.h"
#include "internal/backup/binlog/primary.h"
#include "internal/backup/continuous.h"
#include "internal/backup/plan.h"
#include "internal/backup/step.h"
#include "internal/base/error.h"

namespace tavrin::binlog {

// The shipper pod and every step that reads received binlogs mount the claim
// at kBinlogMount; the shipper pod finds its option file at kOptionMount.
// Where the agent's own image keeps the agent.
inline constexpr std::string_view kAgentPath = "/usr/local/bin/tavrin-agent";

// What the ensure steps learnt about a store.
struct EnsuredBinlog {
  binlogServer Server{};
  // The shipper pod's image, matched to the primary's version.
  std::string Image{};
  // The binlog the shipper pod starts from while its claim holds none: the
  // newest on the claim, else the primary's current one.
  std::string Start{};
  // The newest binlog on the claim when the primary no longer lists it; the
  // shipper pod is not started then.
  std::string Purged{};
  // The primary's data and index bytes; 0 when not asked for or unreadable.
  std::int64_t Size = 0;
};

struct ClusterBinlogShipper {
  std::string PairingID{};
  // Target.Host is the address pods reach the primary at.
  backup::StorePlan Store{};
  // The shipper's volume claim.
  std::string Claim{};
  // Received binlogs the claim may hold, in MiB; below 1: 10 GiB.
  std::int64_t LocalCapMB = 0;
  // The agent's own image, whose dr-helper walks the received binlogs.
  std::string AgentImage{};
  // The primary's version; set from an EnsuredBinlog before baseStep.
  std::string ServerVersion{};

  std::int64_t localCapBytes() const;

  // binlog-<store> and local-<store>, and size-<store> when asked.
  [[nodiscard]] Result<std::vector<backup::Step>> EnsureSteps(bool withSize) const;
  // A step missing from the logs reads as an empty log.
  [[nodiscard]] Result<EnsuredBinlog> ParseEnsure(const backup::StepLogs& logs) const;

  // The shipper pod runs the command, then the start binlog, then the
  // arguments.
  std::pair<std::vector<std::string>, std::vector<std::string>> ShipperCommand() const;
  // The client option file the shipper pod reads at kOptionMount.
  std::string OptionFile() const;

  // list, walk, repo, backup, prune: one ship pod of this store.
  [[nodiscard]] Result<std::vector<backup::Step>> ShipSteps(const backup::Plan& plan) const;
  // The store's segment from a ship pod's logs, its run's error and the
  // store's ensure.
  [[nodiscard]] Result<backup::LogSegment> ShipResult(const backup::StepLogs& logs, const Status& runErr,
                                                      const EnsuredBinlog& ensured) const;

  // The store's step of a base pod: the dump with its coordinates and the
  // base metadata file in /work/<store>, which must exist.
  [[nodiscard]] Result<backup::Step> baseStep() const;
};

// The newest received binlog and the end of its last whole event from the
// walk step's log.
struct walkEnd {
  std::string Newest{};
  std::int64_t End = 0;
};
// A "#end" that is not a decimal offset from 0 to kMaxBinlogPos fails,
// naming the line.
[[nodiscard]] Result<walkEnd> parseWalk(std::string_view log);

// The shell function `coordinates FILE POS` of the base step: whether a
// dump's coordinates make a position a replay can start from, by the rules
// of isBinlogName and hasCoordinates.
std::string coordinatesCheck();

// The step name of a phase of a store's step: containerName of
// "<phase>-<store>".
std::string storeStepName(std::string_view phase, std::string_view store);

}  // namespace tavrin::binlog
