// The bundle's backup spec (backup.json): the application's data stores, file
// volumes, restore assertions and continuously protected stores. Read strictly
// (keys the format does not define are refused) and validated.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace tavrin::backup {

// "bundle has no backup.json (not DR-capable)": the bundle carries no backup
// spec. Compared by identity.
extern const Error ErrNoBackupSpec;

// The file name inside a bundle directory.
inline constexpr std::string_view kBackupSpecFile = "backup.json";

struct QuiesceOrder {
  std::vector<std::string> App;
  bool operator==(const QuiesceOrder&) const = default;
};

struct Volumes {
  std::vector<std::string> Files;
  bool operator==(const Volumes&) const = default;
};

struct Access {
  std::string Mode;  // "", "auto", "loopback", "compose-network" or "host"
  bool operator==(const Access&) const = default;
};

struct ConnectSpec {
  std::string User;
  std::string UserSecret;
  std::string PasswordSecret;
  std::int64_t Port = 0;
  std::string Endpoint;
  bool operator==(const ConnectSpec&) const = default;
};

// One data store of the application.
struct Store {
  std::string Name;
  std::string Engine;  // "postgres", "mongo", "redis", "minio" or "mysql"
  std::string Service;
  backup::Access Access;
  std::string DataClass;  // "db" or "files"
  std::vector<std::string> Databases;
  std::string RedisRole;  // "", "cache" or "broker"
  std::string Bucket;
  std::string DatabasePattern;
  std::string BucketPattern;
  std::optional<ConnectSpec> Connect;

  // The store's own rules (engine, data class, access mode, patterns, engine
  // specifics); messages carry no label.
  Status Validate() const;
  // A databasePattern only on postgres and a bucketPattern only on minio,
  // each of its allowed characters with at least one "*". DR targets carry
  // patterns too, so the toolkit applies the same rule to them.
  Status validatePatterns() const;

  bool operator==(const Store&) const = default;
};

// A store protected continuously by log shipping.
struct Continuous {
  std::string Store;  // the name of one of the bundle's stores
  std::string Mode;   // "wal", "binlog" or "oplog"
  bool operator==(const Continuous&) const = default;
};

// A check that a restored copy must pass. Serves the backup spec and the DR
// parameters alike.
struct Assertion {
  std::string Kind{};                 // its label in messages
  std::string Engine{};               // the store engine it applies to; empty means any
  std::string Database{};             // empty means the store's first database
  std::string Query{};                // SQL whose result is a number
  std::optional<std::int64_t> Min{};  // absent: the query only has to succeed
  bool operator==(const Assertion&) const = default;
};

struct Spec {
  std::int64_t Version = 0;
  backup::QuiesceOrder QuiesceOrder;
  std::vector<Store> Stores;
  // Whether the document gave "stores" (an empty list included): a stateless
  // app declares itself with an explicit empty list.
  bool StoresGiven = false;
  std::vector<std::string> ExcludeStores;
  backup::Volumes Volumes;
  std::vector<Assertion> Assertions;
  std::vector<std::string> SmokeCheck;
  std::vector<backup::Continuous> Continuous;

  // The format's rules in order; the first broken one is returned.
  Status Validate() const;
  // Store name -> engine of each continuous entry (by the continuous-mode
  // table; an unknown mode gives ""), a later entry for a store replacing an
  // earlier one. None when there is no continuous entry.
  std::optional<std::map<std::string, std::string>> Streams() const;

  bool operator==(const Spec&) const = default;
};

// The engine a continuous mode needs: wal -> postgres, binlog -> mysql,
// oplog -> mongo; "" for any other mode.
std::string_view ContinuousModeEngine(std::string_view mode);

// Reads and validates backup.json in a bundle directory. A missing file or
// directory gives ErrNoBackupSpec.
Result<Spec> ParseDir(const std::string& bundleDir);
// Decodes the first JSON value of `content` strictly, then validates it.
Result<Spec> ParseBytes(std::string_view content);

// A glob as an SQL LIKE pattern with backslash as the escape character:
// "\" -> "\\", "%" -> "\%", "_" -> "\_", "*" -> "%", in one pass.
std::string globToLike(std::string_view glob);

}  // namespace tavrin::backup
