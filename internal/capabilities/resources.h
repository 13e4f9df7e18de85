// The host's memory and disk, as the checks weigh them against a sizing.
// Each figure is 0 when it cannot be read, which readers take as "not
// measured".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tavrin::capabilities {

// The host's total memory in bytes: MemTotal of /proc/meminfo.
uint64_t HostMemoryBytes();

// The bytes that an unprivileged process may still write to the filesystem
// holding `path` (statvfs: available blocks × fragment size).
uint64_t FreeDiskBytes(const std::string& path);

// MemTotal of a /proc/meminfo text in bytes ("MemTotal: 16318480 kB");
// 0 when the line is missing or malformed.
uint64_t ParseMemTotal(std::string_view meminfo);

}  // namespace tavrin::capabilities
