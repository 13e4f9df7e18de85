// The hba edit records: per installation and store, a file under the state
// directory that says what the last edit of the database's pg_hba.conf for a
// WAL shipper did (the line added) and, once it was taken out again, the
// removal that followed it. An operator reading it can tell the customer's
// file before, after and since the agent's edits.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "internal/backup/cluster_records.h"
#include "internal/base/error.h"

namespace tavrin::k8s {

// One edit of pg_hba.conf as the WAL shipper's hba steps report it.
using backup::HbaEdit;

// One change in a record: the file before (MD5 and size) and after, and when
// it was recorded (RFC 3339, UTC).
struct hbaChange {
  std::string MD5{};
  int64_t Size = 0;
  std::string AfterMD5{};
  std::string At{};
  bool operator==(const hbaChange&) const = default;
};

// The record of one installation and store.
struct hbaRecord {
  std::string Installation{};
  std::string Store{};
  std::string PairingID{};
  std::string Marker{};
  std::string File{};
  std::optional<hbaChange> Added{};
  std::optional<hbaChange> Removed{};
};

// The record as written: its keys in this order, indented by two spaces, no
// line end after it.
std::string encodeHbaRecord(const hbaRecord& r);
// The record of a file's text; anything else (not JSON, a key of the wrong
// type) is an error saying where.
Result<hbaRecord> decodeHbaRecord(std::string_view text);

}  // namespace tavrin::k8s
