/*
 * Writes zip archives byte by byte for tests and assembles signed bundles on top of them. buildZip
 * appends each entry's local header and body to the archive and collects that entry's
 * central-directory record in a second buffer, then appends the directory and the end record.
 * BundleBuilder keeps items with two flags, in the archive and in the manifest; signedManifest
 * hashes and signs the manifest, and archived sets one order for Entries, Build and WriteDir
 * alike: manifest.json, manifest.sig, then the archived items as added.
 */
#include "testing/bundlezip/bundlezip.h"

#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <stdexcept>

#include "internal/base/crypto.h"
#include "internal/base/files.h"
#include "internal/base/strings.h"

namespace tavrin::testkit {

namespace {

// 2024-01-02 03:04:04 in MS-DOS form; a fixed stamp keeps archives reproducible.
constexpr uint16_t kDosTime = (3 << 11) | (4 << 5) | (4 / 2);
// DOS date packing: years since 1980 from bit 9 up, the month from bit 5, the day in the low five
// bits.
constexpr uint16_t kDosDate = ((2024 - 1980) << 9) | (1 << 5) | 2;
constexpr uint16_t kVersionNeeded = 20;
// High byte of "version made by"; it tells readers to take the Unix mode from the top half of the
// external attributes.
constexpr uint8_t kMadeByUnix = 3;
constexpr uint8_t kMadeByDos = 0;

// Every multi-byte zip field is little-endian, low byte first.
void put16(std::string& out, uint16_t v) {
  out.push_back(static_cast<char>(v & 0xff));
  out.push_back(static_cast<char>(v >> 8));
}
void put32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// Sizes and offsets in headers without zip64 are 32 bits wide; a larger value throws length_error
// instead of wrapping.
uint32_t narrow32(size_t v, const char* what) {
  if (v > std::numeric_limits<uint32_t>::max()) throw std::length_error(std::string("zip: ") + what + " too large");
  return static_cast<uint32_t>(v);
}
uint16_t narrow16(size_t v, const char* what) {
  if (v > std::numeric_limits<uint16_t>::max()) throw std::length_error(std::string("zip: ") + what + " too large");
  return static_cast<uint16_t>(v);
}

std::string deflateRaw(std::string_view data) {
  z_stream z{};
  // A negative window size (-15) makes zlib emit raw deflate with no zlib header or trailer, the
  // form a zip entry holds.
  if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("zip: deflateInit2 failed");
  }
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = narrow32(data.size(), "entry");
  // Grow the output as it comes: highly compressible test data must not cost
  // a buffer of the input's size.
  std::string out;
  size_t used = 0;
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    // At least 64 KiB of free room before each call, growing by doubling: from empty the buffer
    // goes to 65536, then 131072, and so on.
    if (out.size() - used < 65536) out.resize(std::max<size_t>(out.size() * 2, 65536));
    z.next_out = reinterpret_cast<Bytef*>(out.data() + used);
    z.avail_out = static_cast<uInt>(out.size() - used);
    rc = deflate(&z, Z_FINISH);
    // used counts the bytes produced so far, and the next round resumes writing after them.
    used = out.size() - z.avail_out;
    // Z_BUF_ERROR only means no progress was possible with the room given, which the larger buffer
    // of the next round provides; any other code frees the stream and throws.
    if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) {
      deflateEnd(&z);
      throw std::runtime_error("zip: deflate failed");
    }
  }
  deflateEnd(&z);
  out.resize(used);
  return out;
}

std::string lowerHexSha256(std::string_view data) { return crypto::Sha256Hex(data); }

}  // namespace

ZipEntry FileEntry(std::string name, std::string data, uint32_t perm, ZipMethod method) {
  // Only the low 12 bits of perm are kept and the regular-file type is added, so a perm of 0170755
  // still records 0100755.
  return ZipEntry{std::move(name), std::move(data), S_IFREG | (perm & 07777), method, true, {}};
}

ZipEntry SymlinkEntry(std::string name, std::string target) {
  // The link target travels as the entry's data, always stored uncompressed.
  return ZipEntry{std::move(name), std::move(target), S_IFLNK | 0777, ZipMethod::Store, true, {}};
}

ZipEntry DirEntry(std::string name) {
  if (!name.ends_with('/')) name += '/';
  return ZipEntry{std::move(name), "", S_IFDIR | 0755, ZipMethod::Store, true, {}};
}

namespace {

Bytes buildZip(const std::vector<const ZipEntry*>& entries) {
  // The entry count goes into 16-bit fields of the end record, so more than 65535 entries throw
  // before anything is written.
  narrow16(entries.size(), "entry count");
  std::string out;
  std::string central;
  for (const ZipEntry* ep : entries) {
    const ZipEntry& e = *ep;
    const uint32_t offset = narrow32(out.size(), "archive");
    // The CRC is always taken over the true data, even when declaredSize misstates its length.
    const uint32_t crc =
        static_cast<uint32_t>(crc32_z(0, reinterpret_cast<const Bytef*>(e.data.data()), e.data.size()));
    const bool deflated = e.method == ZipMethod::Deflate;
    const std::string packed = deflated ? deflateRaw(e.data) : std::string();
    const std::string_view body = deflated ? std::string_view(packed) : std::string_view(e.data);
    const uint16_t method = deflated ? 8 : 0;
    const uint16_t nameLen = narrow16(e.name.size(), "entry name");
    const uint32_t csize = narrow32(body.size(), "entry");
    // declaredSize replaces only the uncompressed size; the compressed size and the body stay the
    // real ones.
    const uint32_t usize = e.declaredSize.value_or(narrow32(e.data.size(), "entry"));

    // Local header: signature, version, flags, method, time, date, CRC, both sizes, name length
    // and an empty extra field, then the name and the body.
    put32(out, 0x04034b50);
    put16(out, kVersionNeeded);
    put16(out, 0);  // flags
    put16(out, method);
    put16(out, kDosTime);
    put16(out, kDosDate);
    put32(out, crc);
    put32(out, csize);
    put32(out, usize);
    put16(out, nameLen);
    put16(out, 0);  // extra
    out += e.name;
    out += body;

    const uint8_t madeBy = e.unixMode ? kMadeByUnix : kMadeByDos;
    uint32_t external = 0;
    if (e.unixMode) {
      // The st_mode goes in the top 16 bits of the external attributes; a directory also sets the
      // DOS directory bit 0x10 for readers that look only at the low half.
      external = e.mode << 16;
      if ((e.mode & S_IFMT) == S_IFDIR) external |= 0x10;
    } else if (e.name.ends_with('/')) {
      external = 0x10;
    }
    // Central-directory record: the local header's fields again, plus the attributes and the
    // offset of the local header.
    put32(central, 0x02014b50);
    put16(central, static_cast<uint16_t>((madeBy << 8) | kVersionNeeded));
    put16(central, kVersionNeeded);
    put16(central, 0);
    put16(central, method);
    put16(central, kDosTime);
    put16(central, kDosDate);
    put32(central, crc);
    put32(central, csize);
    put32(central, usize);
    put16(central, nameLen);
    put16(central, 0);  // extra
    put16(central, 0);  // comment
    put16(central, 0);  // disk
    put16(central, 0);  // internal attributes
    put32(central, external);
    put32(central, offset);
    central += e.name;
  }
  const uint32_t cdOffset = narrow32(out.size(), "archive");
  const uint32_t cdSize = narrow32(central.size(), "central directory");
  out += central;
  // The end record itself needs no offset, but the whole archive, directory included, is checked
  // against 32 bits before it is written.
  narrow32(out.size(), "archive");
  // End record: both disk numbers zero, the entry count for this disk and in total, then the
  // directory's size and offset and no comment.
  put32(out, 0x06054b50);
  put16(out, 0);
  put16(out, 0);
  put16(out, static_cast<uint16_t>(entries.size()));
  put16(out, static_cast<uint16_t>(entries.size()));
  put32(out, cdSize);
  put32(out, cdOffset);
  put16(out, 0);  // comment
  return out;
}

}  // namespace

Bytes BuildZip(const std::vector<ZipEntry>& entries) {
  std::vector<const ZipEntry*> ptrs;
  ptrs.reserve(entries.size());
  // Pointers let buildZip take entries owned by different containers (signedManifest's array and
  // items_) without copying them.
  for (const ZipEntry& e : entries) ptrs.push_back(&e);
  return buildZip(ptrs);
}

BundleBuilder::BundleBuilder(std::string name, std::string version)
    : name_(std::move(name)), version_(std::move(version)) {}

BundleBuilder& BundleBuilder::CreatedAt(std::string rfc3339) {
  createdAt_ = std::move(rfc3339);
  return *this;
}

BundleBuilder& BundleBuilder::Image(std::string image) {
  images_.push_back(std::move(image));
  return *this;
}

BundleBuilder& BundleBuilder::AddFile(std::string path, std::string content, uint32_t perm, ZipMethod method) {
  // The Item flags are inArchive, then signedFile.
  items_.push_back({FileEntry(std::move(path), std::move(content), perm, method), true, true});
  return *this;
}

BundleBuilder& BundleBuilder::AddUnsignedFile(std::string path, std::string content) {
  items_.push_back({FileEntry(std::move(path), std::move(content)), true, false});
  return *this;
}

BundleBuilder& BundleBuilder::AddMissingFile(std::string path, std::string content) {
  items_.push_back({FileEntry(std::move(path), std::move(content)), false, true});
  return *this;
}

BundleBuilder& BundleBuilder::AddSymlink(std::string path, std::string target) {
  items_.push_back({SymlinkEntry(std::move(path), std::move(target)), true, false});
  return *this;
}

BundleBuilder& BundleBuilder::AddRawEntry(ZipEntry entry) {
  items_.push_back({std::move(entry), true, false});
  return *this;
}

BundleBuilder& BundleBuilder::UpperCaseDigests(bool upper) {
  upper_ = upper;
  return *this;
}

std::map<std::string, std::string> BundleBuilder::ManifestFiles() const {
  std::map<std::string, std::string> files;
  for (const Item& it : items_) {
    if (!it.signedFile) continue;
    // The digest is taken over the data as given, so an AddMissingFile item is signed for content
    // that never enters the archive.
    std::string digest = lowerHexSha256(it.entry.data);
    // std::map sorts the table by path whatever the order of adding; a repeated path keeps the
    // digest of the last item with it.
    files[it.entry.name] = upper_ ? AsciiUpper(digest) : digest;
  }
  return files;
}

std::string BundleBuilder::ManifestJson() const {
  // ordered_json keeps keys in insertion order, so manifest.json always lists name, version,
  // createdAt, files and images in that order.
  nlohmann::ordered_json doc;
  doc["name"] = name_;
  doc["version"] = version_;
  doc["createdAt"] = createdAt_;
  doc["files"] = nlohmann::ordered_json::object();
  for (const auto& [path, digest] : ManifestFiles()) doc["files"][path] = digest;
  doc["images"] = images_;
  return doc.dump();
}

Result<std::array<ZipEntry, 2>> BundleBuilder::signedManifest(std::string_view privateKey) const {
  std::string manifest = ManifestJson();
  // The signature covers exactly the bytes stored as manifest.json; a signing error returns
  // through TAVRIN_ASSIGN.
  TAVRIN_ASSIGN(const Bytes sig, crypto::Ed25519Sign(privateKey, manifest));
  return std::array<ZipEntry, 2>{FileEntry("manifest.json", std::move(manifest)),
                                 FileEntry("manifest.sig", Base64Encode(sig))};
}

std::vector<const ZipEntry*> BundleBuilder::archived(const std::array<ZipEntry, 2>& manifest) const {
  // The pointers lead into manifest and items_, so they stay valid only while both live and items_
  // is unchanged.
  std::vector<const ZipEntry*> out{&manifest[0], &manifest[1]};
  for (const Item& it : items_) {
    if (it.inArchive) out.push_back(&it.entry);
  }
  return out;
}

Result<std::vector<ZipEntry>> BundleBuilder::Entries(std::string_view privateKey) const {
  TAVRIN_ASSIGN(const auto manifest, signedManifest(privateKey));
  std::vector<ZipEntry> entries;
  // Copies each entry out, because the pointers lead into a manifest local to this call.
  for (const ZipEntry* e : archived(manifest)) entries.push_back(*e);
  return entries;
}

Result<Bytes> BundleBuilder::Build(std::string_view privateKey) const {
  TAVRIN_ASSIGN(const auto manifest, signedManifest(privateKey));
  return buildZip(archived(manifest));
}

Status BundleBuilder::WriteDir(const std::string& dir, std::string_view privateKey) const {
  TAVRIN_ASSIGN(const auto manifest, signedManifest(privateKey));
  TAVRIN_TRY(fs::MkdirAll(dir, 0755));
  for (const ZipEntry* ep : archived(manifest)) {
    const ZipEntry& e = *ep;
    std::string rel = e.name;
    if (rel.ends_with('/')) rel.pop_back();
    // Refuses names that could reach outside dir: empty, absolute, not already in cleaned form
    // (such as "a//b" or "a/./b"), or climbing with "..". A directory entry "sub/" is checked as
    // "sub".
    if (rel.empty() || rel.front() == '/' || fs::Clean(rel) != rel || rel == ".." || rel.starts_with("../")) {
      return Fail("write bundle dir: entry name " + Quote(e.name) + " is not a clean relative path");
    }
    const std::string path = fs::Join(dir, rel);
    // Parents come first, so an entry "a/b/c" needs no directory entries of its own.
    TAVRIN_TRY(fs::MkdirAll(fs::Dir(path), 0755));
    switch (e.mode & S_IFMT) {
      case S_IFDIR:
        TAVRIN_TRY(fs::MkdirAll(path, 0755));
        break;
      case S_IFLNK:
        (void)fs::Remove(path);
        if (::symlink(e.data.c_str(), path.c_str()) != 0) return Fail(MakeSysError("symlink", path, errno));
        break;
      default:
        // Of the permissions only the execute bits count: any of them gives 0755, none gives 0644.
        TAVRIN_TRY(fs::WriteFile(path, e.data, (e.mode & 0111) != 0 ? 0755 : 0644));
    }
  }
  return {};
}

}  // namespace tavrin::testkit
