// The plan of one disaster-recovery operation: the stores it touches, how a
// tool container reaches each of them, the restic repository, and the tags
// that every snapshot of the operation carries. Plans are values: builders
// and runners take them by copy and never change the caller's plan.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "internal/backup/backupjson.h"
#include "internal/backup/restic.h"
#include "internal/dockercli/dockercli.h"
#include "internal/toolbox/toolbox.h"

namespace tavrin::backup {

// The replaceable docker runner of the shippers, standbys and recovery
// checks: the one docker seam; unset means the docker client.
using DockerFunc = dockercli::Func;

// How a tool container reaches one store.
struct Target {
  std::string Host{};     // as a tool container sees it
  std::int64_t Port = 0;  // 0: the engine's default, applied by the drivers
  std::string User{};
  std::string Password{};
  std::vector<std::string> Databases{};
  std::string Bucket{};
  std::string DatabasePattern{};
  std::string BucketPattern{};
  std::string Endpoint{};
  // A database the customer runs outside the installation.
  bool HostManaged = false;
  // The installation's owner role on such a server.
  std::string OwnerRole{};
  // Mongo's authentication database; empty means "admin".
  std::string AuthDatabase{};
};

// One store of a plan.
struct StorePlan {
  // Only Name, Engine and RedisRole are filled; the databases, buckets and
  // patterns are in Target.
  Store Spec{};
  backup::Target Target{};
  // The image of every tool container acting on this store.
  std::string Image{};
  toolbox::NetMode Net{};
  // The network, or with Net "container" the container, that Net names.
  std::string Network{};
  // When set, the store's tool containers are handed to it instead of docker
  // (it becomes the Runner of the store's Toolbox).
  DockerFunc Runner{};
};

struct Plan {
  std::vector<StorePlan> Stores{};
  backup::Restic Restic{};
  // "pairing-<id>" then "epoch-<n>"; every snapshot of the operation carries both.
  std::vector<std::string> Tags{};
  std::vector<Assertion> Assertions{};
  // Snapshot paths a restore is limited to; empty restores everything.
  std::vector<std::string> Include{};
  // Store name -> engine of its continuous stream; absent when the backup
  // spec lists none (or cannot be read).
  std::optional<std::map<std::string, std::string>> Streams{};
};

// Whether a store of the plan is protected by log shipping (postgres WAL,
// mysql binlogs) rather than by dumps: a postgres or mysql store, unless the
// plan's streams name other engines for it. A plan without any stream
// treats every postgres and mysql store as streamed.
bool isStreamStore(const Plan& plan, const StorePlan& store);

}  // namespace tavrin::backup
