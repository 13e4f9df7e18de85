/*
 * Decodes prechecks.json into a Spec and validates it. ParseDir reads the file from a bundle
 * directory and passes its bytes to ParseBytes, which parses the first JSON value, walks it with
 * readSpec and readEntry, and only then calls Spec::Validate. Any decoding failure is thrown and
 * caught in ParseBytes, then returned as one error starting "parse prechecks.json: ". The Descend
 * wrappers add the field or index where decoding failed, as in "checks[0].params". Validation
 * failures come back without that prefix.
 */
#include "pkg/checks/prechecks_file.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <set>
#include <sstream>

#include "internal/base/files.h"
#include "internal/base/jsonrec.h"
#include "internal/base/strings.h"
#include "internal/transport/records.h"

namespace tavrin::checks {

const Error ErrNoPrechecks("bundle has no prechecks.json");

namespace {

using Json = nlohmann::ordered_json;
using jsonrec::DecodeError;

// The op types an entry may name; "@declared" is not among them.

const jsonrec::Style kStyle{};

// "*" stands for every operation type.
bool knownOpType(std::string_view op) {
  // The match is exact, so "upgrade" in lower case is refused even though "UPGRADE" is known.
  return op == "*" || std::ranges::find(transport::kLifecycleOpTypes, op) != transport::kLifecycleOpTypes.end() ||
         std::ranges::find(transport::kDrOpTypes, op) != transport::kDrOpTypes.end();
}

// Null empties a list or a map, as it leaves a text alone.
template <class T>
void readField(const Json& v, const char* key, T& out) {
  jsonrec::Descend(DecodeError::Step::Field, key, [&] {
    // Only lists and maps get the null check; a string field's null goes straight to
    // jsonrec::Read.
    if constexpr (!std::is_same_v<T, std::string>) {
      if (v.is_null()) {
        out.clear();
        return;
      }
    }
    jsonrec::Read(v, out, kStyle);
  });
}

void readParams(const Json& v, ParamMap& out) {
  jsonrec::Descend(DecodeError::Step::Field, "params", [&] {
    if (v.is_null()) {
      out.clear();
      return;
    }
    if (!v.is_object()) jsonrec::WrongType(v, "object", kStyle);
    ParamMap m;
    // Each value is kept as its compact dump text: {"n": 3} stores "3" and {"minFrom": "2.1"}
    // stores "\"2.1\"", quotes included. Keys keep their original letter case.
    for (const auto& [k, value] : v.items()) m[k] = value.dump();
    out = std::move(m);
  });
}

// Keys are matched in document order, so of two spellings of one key the
// later wins.
void readEntry(const Json& j, SpecEntry& e) {
  // A null entry keeps its defaults, so its empty ID is later refused by Validate as "id
  // required".
  if (j.is_null()) return;
  if (!j.is_object()) jsonrec::WrongType(j, "object", kStyle);
  for (const auto& [k, v] : j.items()) {
    if (EqualFoldAscii(k, "id")) {
      readField(v, "id", e.ID);
    } else if (EqualFoldAscii(k, "check")) {
      readField(v, "check", e.Check);
    } else if (EqualFoldAscii(k, "ops")) {
      readField(v, "ops", e.Ops);
    } else if (EqualFoldAscii(k, "params")) {
      readParams(v, e.Params);
    } else {
      // Thrown here and caught in ParseBytes, which adds the "parse prechecks.json: " prefix.
      throw DecodeError("unknown field " + Quote(k));
    }
  }
}

void readSpec(const Json& j, Spec& spec) {
  if (!j.is_object()) jsonrec::WrongType(j, "object", kStyle);
  for (const auto& [k, v] : j.items()) {
    if (EqualFoldAscii(k, "version")) {
      // An absent version leaves the default 0, which Validate refuses as unsupported.
      jsonrec::Descend(DecodeError::Step::Field, "version", [&] { jsonrec::Read(v, spec.Version, kStyle); });
    } else if (EqualFoldAscii(k, "checks")) {
      jsonrec::Descend(DecodeError::Step::Field, "checks", [&] {
        if (v.is_null()) {
          spec.Checks.clear();
          return;
        }
        if (!v.is_array()) jsonrec::WrongType(v, "array", kStyle);
        // Each index decodes into its own default SpecEntry, and spec.Checks is replaced only once
        // every entry has decoded.
        std::vector<SpecEntry> entries(v.size());
        for (size_t i = 0; i < v.size(); ++i) {
          jsonrec::Descend(DecodeError::Step::Index, std::to_string(i), [&] { readEntry(v[i], entries[i]); });
        }
        spec.Checks = std::move(entries);
      });
    } else {
      throw DecodeError("unknown field " + Quote(k));
    }
  }
}

}  // namespace

bool SpecEntry::AppliesTo(std::string_view op) const {
  // An entry with no ops applies to every op name, even an empty one.
  if (Ops.empty()) return true;
  return std::any_of(Ops.begin(), Ops.end(), [&](const std::string& o) { return o == op || o == "*"; });
}

Status Spec::Validate() const {
  if (Version != 1) return Fail(fmt::format("unsupported {} version {} (want 1)", kPrechecksFile, Version));
  // IDs are compared exactly, so "a" and "A" count as different. Entries are checked in order, and
  // the first failure is returned.
  std::set<std::string> seen;
  for (size_t i = 0; i < Checks.size(); ++i) {
    const SpecEntry& e = Checks[i];
    const std::string label = fmt::format("checks[{}]", i);
    if (e.ID.empty()) return Fail(label + ": id required");
    if (!seen.insert(e.ID).second) return Fail(fmt::format("{}: duplicate id {}", label, Quote(e.ID)));
    if (e.Check.empty()) return Fail(fmt::format("{} ({}): check required", label, e.ID));
    for (const std::string& op : e.Ops) {
      if (!knownOpType(op)) return Fail(fmt::format("{} ({}): unknown op {}", label, e.ID, Quote(op)));
    }
  }
  return {};
}

Result<Spec> ParseBytes(std::string_view data) {
  Spec spec;
  try {
    // The stream form stops after the first value and leaves the rest unread.
    std::istringstream in{std::string(data)};
    jsonrec::CheckDepth(data);
    Json j;
    in >> j;
    readSpec(j, spec);
  } catch (const std::exception& e) {
    // Syntax errors, wrong types and unknown keys all end here as a single failure, so Validate
    // never sees a half-decoded spec.
    return Fail(fmt::format("parse {}: {}", kPrechecksFile, jsonrec::ErrorText(e)));
  }
  TAVRIN_TRY(spec.Validate());
  return spec;
}

Result<Spec> ParseDir(const std::string& dir) {
  auto data = fs::ReadFileNoFollow(fs::Join(dir, kPrechecksFile));
  if (!data) {
    // The header promises that a missing file returns ErrNoPrechecks itself, not wrapped. Every
    // other read failure is wrapped with "read prechecks.json".
    if (Is(data.error(), ErrNotExist)) return Fail(ErrNoPrechecks);
    return FailWrap(data.error(), fmt::format("read {}", kPrechecksFile));
  }
  return ParseBytes(*data);
}

}  // namespace tavrin::checks
