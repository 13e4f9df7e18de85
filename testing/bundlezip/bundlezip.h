// Bundle archives built at test time: raw zip archives from a table of entries
// (hostile names, duplicates, symbolic links, stored or deflated), and signed
// bundles with manifest.json and manifest.sig as the platform serves them.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/encoding.h"
#include "internal/base/error.h"

namespace tavrin::testkit {

enum class ZipMethod { Deflate, Store };

// One archive entry, written exactly as given: the name is not checked or
// cleaned, and two entries may carry the same name.
struct ZipEntry {
  std::string name;
  std::string data;  // file content, or the target of a symbolic link
  // Full Unix st_mode (type and permission bits) recorded in the entry.
  uint32_t mode = 0100644;
  ZipMethod method = ZipMethod::Deflate;
  // False: the entry claims to be made by MS-DOS and records no Unix mode.
  bool unixMode = true;
  // When set, the uncompressed size written into the headers instead of the
  // true one (a lying archive).
  std::optional<uint32_t> declaredSize{};
};

ZipEntry FileEntry(std::string name, std::string data, uint32_t perm = 0644, ZipMethod method = ZipMethod::Deflate);
ZipEntry SymlinkEntry(std::string name, std::string target);
ZipEntry DirEntry(std::string name);  // "/" is appended when missing

// The archive bytes. Throws std::length_error beyond what a zip without
// zip64 extensions can hold (4 GiB, 65535 entries).
Bytes BuildZip(const std::vector<ZipEntry>& entries);

// A signed bundle. Entries appear in the archive in the order they were added,
// after manifest.json and manifest.sig.
class BundleBuilder {
 public:
  explicit BundleBuilder(std::string name = "app", std::string version = "1.0.0");

  BundleBuilder& CreatedAt(std::string rfc3339);
  BundleBuilder& Image(std::string image);

  // A content file: in the archive and signed in the manifest.
  BundleBuilder& AddFile(std::string path, std::string content, uint32_t perm = 0644,
                         ZipMethod method = ZipMethod::Deflate);
  // In the archive, not in the manifest.
  BundleBuilder& AddUnsignedFile(std::string path, std::string content);
  // Signed in the manifest with the digest of `content`, but not in the archive.
  BundleBuilder& AddMissingFile(std::string path, std::string content);
  // A symbolic link entry, not in the manifest.
  BundleBuilder& AddSymlink(std::string path, std::string target);
  // Any entry as it stands, not in the manifest.
  BundleBuilder& AddRawEntry(ZipEntry entry);
  // Write the manifest's digests in upper-case hex.
  BundleBuilder& UpperCaseDigests(bool upper = true);

  // The manifest's files table (path -> digest text as written).
  std::map<std::string, std::string> ManifestFiles() const;
  // The exact bytes of manifest.json.
  std::string ManifestJson() const;

  // Every archive entry, manifest.json and manifest.sig (standard base64 of
  // the ed25519 signature over ManifestJson, by the 64-byte private key)
  // first.
  Result<std::vector<ZipEntry>> Entries(std::string_view privateKey) const;
  Result<Bytes> Build(std::string_view privateKey) const;
  // The same files written straight into `dir` (created if missing), as an
  // extraction would leave them.
  Status WriteDir(const std::string& dir, std::string_view privateKey) const;

 private:
  Result<std::array<ZipEntry, 2>> signedManifest(std::string_view privateKey) const;
  std::vector<const ZipEntry*> archived(const std::array<ZipEntry, 2>& manifest) const;

  struct Item {
    ZipEntry entry;
    bool inArchive = true;
    bool signedFile = false;
  };
  std::string name_;
  std::string version_;
  std::string createdAt_ = "2024-01-02T03:04:05Z";
  std::vector<std::string> images_;
  std::vector<Item> items_;
  bool upper_ = false;
};

}  // namespace tavrin::testkit
