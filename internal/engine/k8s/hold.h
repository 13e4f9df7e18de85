// Reading the engine's own records under the state directory (the hold file,
// the hba edit records), which are never taken for empty when they do not
// read: an empty hold would let a half-seeded database start, an empty hba
// record forgets the line a shipper added to a customer's file. For this
// package's sources and tests only.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace tavrin::k8s::detail {

// How the messages of a record name it and what its loss means.
struct stateRecord {
  std::string_view what;         // "hold file"
  std::string_view consequence;  // "which ... stays unknown": what holds until it is dealt with
};

// Reads the file `rel` below `root` (at most `maxBytes`) and hands its text
// to `decode`. A missing file is no error and nothing is decoded: the record
// is empty. A file that was read but does not decode is corrupt: it is set
// aside (kHoldAsideSuffix added to its name) for the operator to read, and
// while one set aside is there every read fails naming it. A file that
// cannot be read now (an I/O error, too many open files, no permission,
// something that is no regular file) is left where it is: the read fails
// with the reason, and reads as before once the fault has passed.
[[nodiscard]] Status readStateRecord(const stateRecord& record, const std::string& root, std::string_view rel,
                                     size_t maxBytes, const std::function<Status(std::string_view text)>& decode);

}  // namespace tavrin::k8s::detail
