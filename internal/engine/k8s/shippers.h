// Shipper pods: continuous log shipping keeps one long-running pod per stream
// store. A WAL shipper runs pg_receivewal against a physical replication
// slot, a binlog shipper the MariaDB binlog client in raw, never-stopping
// mode; each writes what it receives into a claim that later DR step pods
// mount to ship it into the artifact repository. A shipper is three objects
// of one name (ShipperName of its store): a Secret with its password or
// option file, the claim, and the pod, which carries the hash of the
// definition it was built from so that a changed definition replaces it and
// nothing else does.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/revision/revision.h"

namespace tavrin::k8s {

// The binlog part of a shipper: its command line is Command, then Start,
// then Args; OptionFile is the client's option file.
struct BinlogShipper {
  std::vector<std::string> Command{};
  std::string Start{};
  std::vector<std::string> Args{};
  std::string OptionFile{};
};

// What one shipper needs. Without Binlog a WAL shipper, with it a binlog
// shipper.
struct ShipperSpec {
  std::string PairingID{};
  std::string Store{};
  std::string Image{};
  std::string Host{};
  int64_t Port = 0;        // 0: the kind's default (5432, 3306)
  std::string User{};      // WAL shippers only; empty: none
  std::string Slot{};      // WAL shippers only
  std::string PassLine{};  // the WAL shipper's password file, whole
  int64_t KeepSizeGb = 0;  // basis of the claim's size; <= 0: 10
  std::optional<BinlogShipper> Binlog{};

  // The container's whole command line.
  std::vector<std::string> command() const;
  // Port in decimal, or the kind's default.
  std::string port() const;
  // A WAL shipper's environment: PGHOST, PGPORT, PGUSER (when set),
  // PGPASSFILE.
  std::vector<std::pair<std::string, std::string>> env() const;
  // KeepSizeGb (10 when <= 0) plus 2, as "<n>Gi".
  std::string claimSize() const;
  // 12 hex digits of the SHA-256 of what makes the pod what it is (image,
  // command, connection, name); the start file, the password or option
  // file, the size and the limits are no part of it.
  std::string specHash() const;
};

// The name of a shipper's Secret, claim and pod: dnsName of "tavrin-drship-"
// and the store.
std::string ShipperName(std::string_view store);

// How long a shipper pod may take to run; how many lines of a crash-looping
// shipper's log are read.
inline constexpr std::chrono::seconds kShipperStartTimeout{180};
inline constexpr int64_t kShipperLogLines = 20;

// The three bodies of a shipper. Empty limits are the defaults.
struct shipperBodies {
  nlohmann::json Secret;
  nlohmann::json Claim;
  nlohmann::json Pod;
};
shipperBodies buildShipper(std::string_view ns, const revision::Revision& rev, std::string_view cpuLimit,
                           std::string_view memoryLimit, const ShipperSpec& spec);

}  // namespace tavrin::k8s
