// The outcome of an executed maintenance or disaster-recovery operation, kept
// in one file per operation under the state directory so that an operation
// runs once and its outcome is reported until the platform accepts it.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/transport/records.h"

namespace tavrin::ops {

inline constexpr std::string_view kOutcomeCompleted = "COMPLETED";
inline constexpr std::string_view kOutcomeFailed = "FAILED";

// The largest marker file read, of an operation or of an install precheck:
// far above any outcome the agent writes (a few dozen check results).
inline constexpr size_t kMaxMarkerBytes = size_t{4} << 20;

struct maintenanceMarker {
  std::string OpId;
  std::string State;  // COMPLETED or FAILED
  std::string Message;
  // The check results of the outcome; none is written and reported as null.
  std::optional<std::vector<transport::CheckResult>> Checks;
  bool Reported = false;  // the platform has accepted the outcome
  // The artifact reports of a DR operation (its snapshots) that the platform
  // has not accepted yet. They go out before the result, so that the
  // platform never closes an operation without knowing what it made.
  std::vector<transport::DrArtifactReport> Artifacts{};
  bool operator==(const maintenanceMarker&) const = default;
};

// A file-safe name for an operation id: every character other than A-Z, a-z,
// 0-9, "_" and "-" (a whole UTF-8 character, or one byte that is not valid
// UTF-8) becomes one "_"; an empty result becomes "op".
std::string sanitizeOpId(std::string_view opId);

// The name of an operation's own files (its marker, its DR work
// directory): the sanitized id, cut at kOpNameIDMax characters, then "."
// and the first 16 hex digits of the SHA-256 of the exact id. Two ids that
// sanitize alike ("a/b", "a_b") never share a file, an id of any length
// still gives a usable name, and no such name is one that the sanitized id
// alone made.
inline constexpr size_t kOpNameIDMax = 128;
std::string opFileName(std::string_view opId);

// `maintenance/<opFileName>.json` below the state root.
std::string maintenanceMarkerRel(std::string_view opId);
std::string maintenanceMarkerPath(const std::string& root, std::string_view opId);

// What the error of a marker file that cannot be read or decoded carries:
// that file, below the state root.
struct unreadableMarker {
  std::string rel;
};

// Compact JSON with the five keys in their order, then "artifacts" when any
// report is pending.
std::string encodeMarker(const maintenanceMarker& m);
// The marker of a file's text; anything else (not JSON, a key of the wrong
// type, a state other than COMPLETED or FAILED) is an error.
Result<maintenanceMarker> decodeMarker(std::string_view text);

// The marker of an operation: none when there is no file; an error (with an
// unreadableMarker record) when the file is there but cannot be read or is
// not a marker. Without its own file, a marker written under the sanitized
// id alone (`maintenance/<sanitized id>.json`, as earlier agents named them)
// is the operation's when it records exactly this id.
Result<std::optional<maintenanceMarker>> loadMarker(const std::string& root, std::string_view opId);
// Writes the marker of m.OpId whole (temporary file and rename), mode 0600,
// creating the directory with mode 0700.
[[nodiscard]] Status saveMarker(const std::string& root, const maintenanceMarker& m);

}  // namespace tavrin::ops
