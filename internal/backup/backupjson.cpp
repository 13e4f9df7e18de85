/*
 * Reads and checks a bundle's backup spec. ParseDir reads the spec file from a bundle directory,
 * and ParseBytes decodes it through field tables that reject unknown keys at every level before
 * Spec::Validate checks the version, the stores and the continuous streams. Store::Validate
 * applies the per-engine rules, Streams maps each continuous store to the engine its mode needs,
 * and globToLike turns a store pattern into SQL LIKE syntax.
 */
#include "internal/backup/backupjson.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <set>
#include <sstream>

#include "internal/base/files.h"
#include "internal/base/jsonrec.h"
#include "internal/base/strings.h"

namespace tavrin::backup {

// ParseDir returns this when the spec file is absent, so callers can tell a bundle without a spec
// from one whose spec is unreadable or invalid.
const Error ErrNoBackupSpec("bundle has no backup.json (not DR-capable)");

namespace {

using J = nlohmann::json;

// Accepted values. Matching is exact and case-sensitive.
constexpr std::array<std::string_view, 5> kEngines = {"postgres", "mongo", "redis", "minio", "mysql"};
constexpr std::array<std::string_view, 2> kDataClasses = {"db", "files"};
constexpr std::array<std::string_view, 4> kAccessModes = {"auto", "loopback", "compose-network", "host"};
constexpr std::array<std::string_view, 2> kRedisRoles = {"cache", "broker"};

template <size_t N>
bool oneOf(const std::array<std::string_view, N>& table, std::string_view v) {
  return std::find(table.begin(), table.end(), v) != table.end();
}

// Every character from `allowed` and at least one "*".
bool isPattern(std::string_view p, std::string_view allowed) {
  // A pattern needs at least one "*", and each character must be a-z, 0-9 or one of allowed. With
  // allowed "_*", "app_*" passes, "App*" fails on the capital letter, and "app" fails for lacking
  // "*".
  if (p.find('*') == std::string_view::npos) return false;
  return std::all_of(p.begin(), p.end(), [&](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || allowed.find(c) != std::string_view::npos;
  });
}

// ---- strict decoding ----

// "stores[1].access: unknown field \"kind\"", "version: cannot decode string as integer"
constexpr jsonrec::Style kStyle{.mismatch = jsonrec::Mismatch::CannotDecodeAs};

using jsonrec::Key;

// clang-format off: one entry a line, as the tables read best
constexpr jsonrec::Fields kQuiesceOrder{
    Key("app", &QuiesceOrder::App),
};

constexpr jsonrec::Fields kVolumes{
    Key("files", &Volumes::Files),
};

constexpr jsonrec::Fields kAccess{
    Key("mode", &Access::Mode),
};

constexpr jsonrec::Fields kConnectSpec{
    Key("user", &ConnectSpec::User),
    Key("userSecret", &ConnectSpec::UserSecret),
    Key("passwordSecret", &ConnectSpec::PasswordSecret),
    Key("port", &ConnectSpec::Port),
    Key("endpoint", &ConnectSpec::Endpoint),
};

constexpr jsonrec::Fields kStore{
    Key("name", &Store::Name),
    Key("engine", &Store::Engine),
    Key("service", &Store::Service),
    Key("access", &Store::Access),
    Key("dataClass", &Store::DataClass),
    Key("databases", &Store::Databases),
    Key("redisRole", &Store::RedisRole),
    Key("bucket", &Store::Bucket),
    Key("databasePattern", &Store::DatabasePattern),
    Key("bucketPattern", &Store::BucketPattern),
    Key("connect", &Store::Connect),
};

constexpr jsonrec::Fields kContinuous{
    Key("store", &Continuous::Store),
    Key("mode", &Continuous::Mode),
};

constexpr jsonrec::Fields kAssertion{
    Key("kind", &Assertion::Kind),
    Key("engine", &Assertion::Engine),
    Key("database", &Assertion::Database),
    Key("query", &Assertion::Query),
    Key("min", &Assertion::Min),
};

// StoresGiven records whether "stores" was present, so an explicit empty list can be told from an
// omitted one.
constexpr jsonrec::Fields kSpec{
    Key("version", &Spec::Version),
    Key("quiesceOrder", &Spec::QuiesceOrder),
    Key("stores", &Spec::Stores).Given(&Spec::StoresGiven),
    Key("excludeStores", &Spec::ExcludeStores),
    Key("volumes", &Spec::Volumes),
    Key("assertions", &Spec::Assertions),
    Key("smokeCheck", &Spec::SmokeCheck),
    Key("continuous", &Spec::Continuous),
};
// clang-format on

// Every key must be one the table lists, checked before any value is read.
// Read has already checked that j is an object.
template <const auto& Table, class T>
void strict(const J& j, T& out) {
  // Unknown keys are rejected before any field is read, so a stray key fails even when every known
  // field decodes.
  jsonrec::RejectUnknownKeys(j, Table.Keys(), kStyle);
  jsonrec::ReadFields<Table>(j, out, kStyle);
}

}  // namespace

// The records' from_json stay outside the anonymous namespace so that
// argument-dependent lookup finds them from jsonrec::Read.

void from_json(const J& j, QuiesceOrder& out) { strict<kQuiesceOrder>(j, out); }
void from_json(const J& j, Volumes& out) { strict<kVolumes>(j, out); }
void from_json(const J& j, Access& out) { strict<kAccess>(j, out); }
void from_json(const J& j, ConnectSpec& out) { strict<kConnectSpec>(j, out); }
void from_json(const J& j, Store& out) { strict<kStore>(j, out); }
void from_json(const J& j, Continuous& out) { strict<kContinuous>(j, out); }
void from_json(const J& j, Assertion& out) { strict<kAssertion>(j, out); }
void from_json(const J& j, Spec& out) { strict<kSpec>(j, out); }

// Maps a continuous mode to the engine it needs. An unknown mode maps to empty, which
// Spec::Validate rejects.
std::string_view ContinuousModeEngine(std::string_view mode) {
  if (mode == "wal") return "postgres";
  if (mode == "binlog") return "mysql";
  if (mode == "oplog") return "mongo";
  return "";
}

// Each pattern is allowed only on its engine. For example, bucketPattern "logs-*" passes on a
// minio store but fails on a postgres one.
Status Store::validatePatterns() const {
  if (!DatabasePattern.empty()) {
    if (Engine != "postgres") return Fail("databasePattern is only supported on postgres stores");
    if (!isPattern(DatabasePattern, "_*")) {
      return Fail(fmt::format("databasePattern {} must use a-z, 0-9, _ and at least one *", Quote(DatabasePattern)));
    }
  }
  if (!BucketPattern.empty()) {
    if (Engine != "minio") return Fail("bucketPattern is only supported on minio stores");
    if (!isPattern(BucketPattern, ".*-")) {
      return Fail(fmt::format("bucketPattern {} must use a-z, 0-9, ., - and at least one *", Quote(BucketPattern)));
    }
  }
  return {};
}

Status Store::Validate() const {
  // Engine and dataClass must be present, since an empty value is in neither table. An empty
  // access mode or redisRole is allowed.
  if (!oneOf(kEngines, Engine)) return Fail(fmt::format("unknown engine {}", Quote(Engine)));
  if (!oneOf(kDataClasses, DataClass)) return Fail(fmt::format("unknown dataClass {}", Quote(DataClass)));
  if (!Access.Mode.empty() && !oneOf(kAccessModes, Access.Mode)) {
    return Fail(fmt::format("unknown access mode {}", Quote(Access.Mode)));
  }
  // Patterns are checked before the engine-specific requirements below.
  TAVRIN_TRY(validatePatterns());
  // A minio store names exactly one of bucket and bucketPattern.
  if (Engine == "minio") {
    if (Bucket.empty() && BucketPattern.empty()) return Fail("minio store requires a bucket or a bucketPattern");
    if (!Bucket.empty() && !BucketPattern.empty())
      return Fail("minio store takes a bucket or a bucketPattern, not both");
  } else if (Engine == "redis") {
    if (!RedisRole.empty() && !oneOf(kRedisRoles, RedisRole)) {
      return Fail(fmt::format("unknown redisRole {}", Quote(RedisRole)));
    }
  } else if (Engine == "postgres") {
    // A postgres store needs a databases list or a databasePattern.
    if (Databases.empty() && DatabasePattern.empty()) {
      return Fail(
          "postgres store requires an explicit databases list (staging restore/verify/swap cannot run on a "
          "whole-cluster dump)");
    }
  }
  return {};
}

Status Spec::Validate() const {
  // The version must be exactly 1, and a missing version fails with the value it decoded to.
  if (Version != 1) return Fail(fmt::format("unsupported backup.json version {} (want 1)", Version));
  // Fails only when the stores key is absent and no volume files are listed. An explicit "stores":
  // [] passes.
  if (!StoresGiven && Stores.empty() && Volumes.Files.empty()) {
    return Fail(
        "no stores and no volumes \u2014 nothing to protect (a stateless app ships an empty stores list "
        "explicitly)");
  }

  // Maps each store name to its engine, filled in list order as each store passes its checks. The
  // continuous checks below look stores up here.
  std::map<std::string, std::string, std::less<>> engines;
  for (size_t i = 0; i < Stores.size(); ++i) {
    const Store& s = Stores[i];
    const std::string label = fmt::format("stores[{}]", i);
    if (s.Name.empty()) return Fail(label + ": name required");
    if (engines.contains(s.Name)) return Fail(fmt::format("{}: duplicate store name {}", label, Quote(s.Name)));
    // The store's error is wrapped with its position and name, for example "stores[2] (db)".
    if (auto st = s.Validate(); !st) return FailWrap(st.error(), fmt::format("{} ({})", label, s.Name));
    engines.emplace(s.Name, s.Engine);
  }

  std::set<std::string, std::less<>> seen;
  // Each continuous entry must name a known store, at most once, with a mode whose engine matches
  // that store. Mode "wal" on a mysql store fails as "needs a postgres store".
  for (size_t i = 0; i < Continuous.size(); ++i) {
    const backup::Continuous& c = Continuous[i];
    auto store = engines.find(c.Store);
    if (store == engines.end()) {
      return Fail(fmt::format("continuous[{}]: references unknown store {}", i, Quote(c.Store)));
    }
    if (!seen.insert(c.Store).second) {
      return Fail(fmt::format("continuous[{}]: store {} is listed twice", i, Quote(c.Store)));
    }
    const std::string_view need = ContinuousModeEngine(c.Mode);
    if (need.empty()) {
      return Fail(fmt::format("continuous[{}]: unknown mode {} (want wal, binlog or oplog)", i, Quote(c.Mode)));
    }
    if (store->second != need) {
      return Fail(fmt::format("continuous[{}]: mode {} needs a {} store, {} is {}", i, Quote(c.Mode), need,
                              Quote(c.Store), store->second));
    }
  }
  return {};
}

// Gives no map when there are no continuous entries, otherwise store name → engine. On a spec that
// has not been validated, an unknown mode maps to an empty string.
std::optional<std::map<std::string, std::string>> Spec::Streams() const {
  if (Continuous.empty()) return std::nullopt;
  std::map<std::string, std::string> out;
  for (const auto& c : Continuous) out[c.Store] = std::string(ContinuousModeEngine(c.Mode));
  return out;
}

// Any exception from the depth check, the parse or the decoding becomes one error prefixed with
// the spec file's name. Validation runs only after decoding succeeds.
Result<Spec> ParseBytes(std::string_view content) {
  Spec spec;
  try {
    // Only the first JSON value counts; what follows it is not examined.
    jsonrec::CheckDepth(content);
    std::istringstream in{std::string(content)};
    J j;
    in >> j;
    jsonrec::Read(j, spec, kStyle);
  } catch (const std::exception& e) {
    return Fail(fmt::format("parse {}: {}", kBackupSpecFile, jsonrec::ErrorText(e)));
  }
  TAVRIN_TRY(spec.Validate());
  return spec;
}

Result<Spec> ParseDir(const std::string& bundleDir) {
  auto content = fs::ReadFile(fs::Join(bundleDir, kBackupSpecFile));
  if (!content) {
    // A missing file becomes ErrNoBackupSpec, and any other read failure is wrapped with the file
    // name.
    if (Is(content.error(), ErrNotExist)) return Fail(ErrNoBackupSpec);
    return FailWrap(content.error(), fmt::format("read {}", kBackupSpecFile));
  }
  return ParseBytes(*content);
}

// Escapes the LIKE metacharacters backslash, "%" and "_" with a backslash, and turns each "*" into
// "%". For example, "app_*" becomes "app\_%".
std::string globToLike(std::string_view glob) {
  std::string out;
  out.reserve(glob.size() + 4);
  for (char c : glob) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '%':
        out += "\\%";
        break;
      case '_':
        out += "\\_";
        break;
      case '*':
        out += '%';
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace tavrin::backup
