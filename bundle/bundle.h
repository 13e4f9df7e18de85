// The bundle contract shared with the platform: unpack a bundle archive
// safely, verify a bundle directory against its signed manifest, read a signed
// manifest alone, and compute the content digest that a revision can pin.
//
// Nothing in a bundle directory may be used unless it passed VerifyDir (or
// came out of a successful ExtractZip, which ends with the same checks).
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace tavrin::bundle {

// The JSON object of "manifest.json".
struct Manifest {
  std::string Name;
  std::string Version;
  std::string CreatedAt;  // RFC 3339, kept as the platform wrote it
  // Every content file: path relative to the bundle directory with "/"
  // separators -> lower-case hex SHA-256 of its bytes.
  std::map<std::string, std::string> Files;
  std::vector<std::string> Images;
  bool operator==(const Manifest&) const = default;
};

// The most one archive entry may hold.
inline constexpr uint64_t kMaxEntryBytes = 64ull << 20;

// Names directly in the bundle directory that the manifest does not cover:
// the manifest and its signature, and the files the compose engine writes
// beside the bundle's content (the environment file and the network overlay).
// The same names in a subdirectory are ordinary content.
inline constexpr std::array<std::string_view, 4> kExemptTopLevelFiles = {"manifest.json", "manifest.sig", ".env",
                                                                         "tavrin-networks.yaml"};

// Unpacks the archive into `target` (created with its parents) and verifies
// it against `releasePub`. On any failure after the archive opened, `target`
// is removed with whatever it held.
[[nodiscard]] Result<Manifest> ExtractZip(std::string_view archive, const std::string& target,
                                          std::string_view releasePub);

// Checks the manifest's signature and every file of `dir` against it. Leaves
// the directory untouched either way.
[[nodiscard]] Result<Manifest> VerifyDir(const std::string& dir, std::string_view releasePub);

// Only the signature and the parse of the manifest, no file digests.
[[nodiscard]] Result<Manifest> ReadManifest(const std::string& dir, std::string_view releasePub);

// "sha256:" + hex SHA-256 over path, NUL, digest, NUL for every entry in byte
// order of the paths.
std::string Digest(const std::map<std::string, std::string>& files);

namespace detail {

// Sorted relative paths ("/" separators) of every non-directory below `dir`,
// the exempt top-level files left out. Symbolic links are listed, not
// followed.
[[nodiscard]] Result<std::vector<std::string>> listFiles(const std::string& dir);

// Lower-case hex SHA-256 of a regular file, read in chunks. A symbolic link
// or anything else that is not a regular file is refused.
[[nodiscard]] Result<std::string> hashFile(const std::string& path);

}  // namespace detail

}  // namespace tavrin::bundle
