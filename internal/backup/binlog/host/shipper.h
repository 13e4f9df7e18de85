// The binlog shipper of a MariaDB stream store on a compose host: a
// long-running container that runs mariadb-binlog as a replica that never
// stops, writing the primary's binlogs byte for byte into a directory on the
// agent's disk, from which each ship backs them up into the repository. A
// BinlogShipper is a plain value; its state lives in the container, the
// received directory and the client option file beside it.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/backup/binlog/names.h"
#include "internal/backup/binlog/primary.h"
#include "internal/backup/continuous.h"
#include "internal/backup/plan.h"
#include "internal/backup/shipper.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/toolbox/toolbox.h"

namespace tavrin::binlog {

using backup::dbEndpoint;

// Where the receiver container sees the option file and the received
// directory.
inline constexpr std::string_view kOptionMount = "/run/tavrin/my.cnf";
inline constexpr std::string_view kBinlogMount = "/binlog";

// The directory of a store's shipper below the state directory:
// <state>/dr/ship/<pairing id>/<store>; the binlogs go to "binlog" inside,
// the option file beside it.
std::string BinlogShipDir(std::string_view stateDir, std::string_view pairingID, std::string_view store);

// How long a ship waits for a first received binlog, and how often it looks.
inline constexpr Duration kReceiveWait = std::chrono::seconds(15);
inline constexpr Duration kReceivePoll = std::chrono::milliseconds(500);

// The received directory's local cap when none is given: 10 GiB.
inline constexpr std::int64_t kDefaultLocalCapBytes = std::int64_t{10} << 30;

// The resume wrapper of the receiver: with files received, the newest by
// sequence number (ties by name) is fetched again from its start; with none,
// the start binlog given as the first argument. The client command follows.
extern const std::string_view kResumeScript;

// The receiver's client command after the resume wrapper, the same in a
// compose host's container and in a cluster's shipper pod: mariadb-binlog
// reading the primary as a replica that never stops, with the pairing's
// server id for the store, its options from kOptionMount and its files
// written raw into kBinlogMount.
std::vector<std::string> ReceiverArgs(std::string_view pairingID, std::string_view store);

// What ensure found and did.
struct ensured {
  dbEndpoint Endpoint{};
  binlogServer Primary{};
  std::string Image{};
  // The newest received binlog when the primary no longer lists it: the
  // receiver lost what came between, and nothing was touched.
  std::string Purged{};
};

struct BinlogShipper {
  std::string PairingID{};
  // The installation's compose project; may be empty.
  std::string Project{};
  backup::StorePlan Store{};
  // The absolute host directory that receives the binlogs, mounted at
  // /binlog.
  std::string Dir{};
  // The client option file; empty: "my.cnf" beside Dir.
  std::string OptionFile{};
  // The received binlogs the agent's disk may hold, in MiB; below 1: 10 GiB.
  std::int64_t LocalCapMB = 0;
  // Replaces the docker client; unset means the client.
  backup::DockerFunc Docker{};
  // How long a ship waits for a first received binlog; zero: kReceiveWait.
  Duration ReceiveWait{};

  std::int64_t localCapBytes() const;
  std::string optionFile() const;
  std::string containerName() const { return backup::ShipperName(Project, Store.Spec.Name); }
  // The store's port in decimal, 3306 for 0.
  std::string port() const;

  // The pairing id, store name, directory and option file, checked before
  // anything is made or removed from them.
  [[nodiscard]] Status checkNames() const;
  // The option file anew, owner-only, for the endpoint's address.
  [[nodiscard]] Status writeOptionFile(const dbEndpoint& at) const;
  // The docker client (or the hook) with the shipper's error form.
  [[nodiscard]] Result<std::string> docker(const Context& ctx, const std::vector<std::string>& args,
                                           const std::map<std::string, std::string>& env = {},
                                           const std::string& stdin_data = "") const;
  // The SQL client aimed at the primary: batch mode, no column names, the
  // password in MYSQL_PWD.
  std::pair<toolbox::Toolbox, toolbox::Command> client(const dbEndpoint& at) const;
  // The primary's version and binlogs.
  [[nodiscard]] Result<binlogServer> server(const Context& ctx, const dbEndpoint& at) const;
  // The received binlogs in binlog order and the bytes of every regular file
  // of Dir.
  [[nodiscard]] Result<localListing> localFiles() const;
  // The `docker run` line of the receiver.
  std::vector<std::string> shipperArgs(const dbEndpoint& at, const std::string& image, const std::string& start) const;

  // Brings the received directory, the option file and the receiver
  // container to their wanted state, unless the primary purged the newest
  // received binlog; says what it found.
  [[nodiscard]] Result<ensured> ensure(const Context& ctx) const;
  // Waits up to ReceiveWait for a first received binlog; the listing may be
  // empty when none came.
  [[nodiscard]] Result<localListing> waitLocal(const Context& ctx) const;

  // Removes the receiver container, the received directory and the option
  // file; what is already in the repository stays.
  [[nodiscard]] Status Drop(const Context& ctx) const;

  // The mariadb-dump line of a base of the store dialing `host`, its
  // environment and the dump file's name.
  struct dumpLine {
    std::vector<std::string> Args{};
    std::map<std::string, std::string> Env{};
    std::string File{};
  };
  dumpLine baseDumpArgs(const std::string& host) const;
  // The store's base below <workDir>/<store> (which exists): a consistent
  // dump with its binlog coordinates and the base metadata file.
  [[nodiscard]] Result<backup::Base> baseDump(const Context& ctx, const std::string& workDir) const;
};

// Ships each shipper in order into the plan's repository. The first failure
// ends the run: the segments of the stores shipped before it come back with
// the error "store <quoted name>: <error>".
[[nodiscard]] backup::ShipOutcome ShipBinlog(const Context& ctx, const std::vector<BinlogShipper>& shippers,
                                             const backup::Plan& plan);
[[nodiscard]] Result<backup::LogSegment> shipBinlogOne(const Context& ctx, const backup::Plan& plan,
                                                       const BinlogShipper& s);
// The tags of a binlog ship: "binlog", the plan's, "store-<name>".
std::vector<std::string> binlogShipTags(const backup::Plan& plan, const std::string& store);

// The base sources of binlog shippers, for SnapshotContinuous.
std::vector<backup::BaseSource> BinlogBaseSources(const std::vector<BinlogShipper>& shippers);

}  // namespace tavrin::binlog
