// Binlog files written byte by byte, for the shapes a real server rarely
// gives on demand: torn events, odd bodies, groups left open, events larger
// than the reader's buffer. Each writer call gives the end of the event it
// wrote.
#pragma once

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/backup/binlog/reader.h"
#include "internal/base/files.h"

namespace tavrin::binlog::synthetic {

class binlogBuilder {
 public:
  // The magic and a format description event; `checksum` declares CRC32,
  // after which every event carries its 4-byte CRC32, as a server writes
  // it. `created` is the server's start in the first file it writes after
  // starting, 0 in a file begun by a rotation. The format description is
  // marked in use, as in a file being written; its own checksum is there
  // whatever it declares, taken with the mark clear.
  explicit binlogBuilder(bool checksum = true, std::uint32_t when = 1000, std::uint32_t created = 0)
      : checksum_(checksum) {
    bytes_ = std::string(
        "\xfe"
        "bin",
        4);
    // Version and server text, the creation time, the header length, then
    // the algorithm byte.
    std::string body(57, '\0');
    put32(body, 52, created);
    body += checksum ? '\x01' : '\x00';
    event(when, FormatDescriptionEvent, body, /*withChecksum=*/false);
    bytes_ += "CRC!";
    patchSize();
    std::string fd = bytes_.substr(kMagicLen, bytes_.size() - kMagicLen - 4);
    bytes_[kMagicLen + 17] = '\x01';
    put32(bytes_, bytes_.size() - 4, crcOf(fd));
  }
  // Where the format description's parts lie in the file.
  static constexpr std::int64_t kCreatedAt = kMagicLen + kHeaderLen + 52;
  static constexpr std::int64_t kAlgorithmAt = kCreatedAt + 5;

  // A GTID event naming the builder's next GTID (domain 0, server id 1,
  // sequence numbers from 1 on, unless set), as far as the body holds it.
  std::int64_t gtid(std::uint32_t when, bool standalone = false, size_t bodyLen = 19) {
    std::string body(std::max<size_t>(bodyLen, 12), '\0');
    put64(body, 0, next_.Seq);
    put32(body, 8, next_.Domain);
    body.resize(bodyLen);
    if (bodyLen > 12) body[12] = standalone ? '\x01' : '\x00';
    last_ = next_;
    ++next_.Seq;
    return event(when, GtidEvent, body, /*withChecksum=*/true, next_.Server);
  }
  // The GTID the next GTID event names; later ones count on from it.
  void nextGtid(binlog::gtid g) { next_ = g; }
  // The GTID of the last GTID event written.
  binlog::gtid lastGtid() const { return last_; }
  // A GTID list, as a server writes one after the format description.
  std::int64_t gtidList(std::uint32_t when, const std::vector<binlog::gtid>& logged) {
    std::string body(4 + 16 * logged.size(), '\0');
    put32(body, 0, static_cast<std::uint32_t>(logged.size()));
    for (size_t i = 0; i < logged.size(); ++i) {
      put32(body, 4 + 16 * i, logged[i].Domain);
      put32(body, 8 + 16 * i, logged[i].Server);
      put64(body, 12 + 16 * i, logged[i].Seq);
    }
    return event(when, GtidListEvent, body);
  }
  // A query event with `vars` bytes of status variables in schema `schema`.
  std::int64_t query(std::uint32_t when, std::string_view statement, std::string_view schema = "shop", size_t vars = 7,
                     std::uint8_t type = QueryEvent) {
    std::string body(13, '\0');
    body[8] = static_cast<char>(schema.size());
    body[11] = static_cast<char>(vars & 0xff);
    body[12] = static_cast<char>(vars >> 8);
    body += std::string(vars, 'v');
    body += schema;
    body += '\0';
    body += statement;
    return event(when, type, body);
  }
  // A statement compressed as a server with log_bin_compress writes it.
  std::int64_t compressedQuery(std::uint32_t when, std::string_view statement, std::string_view schema = "shop") {
    uLongf len = ::compressBound(static_cast<uLong>(statement.size()));
    std::string z(len, '\0');
    ::compress(reinterpret_cast<Bytef*>(z.data()), &len, reinterpret_cast<const Bytef*>(statement.data()),
               static_cast<uLong>(statement.size()));
    z.resize(len);
    std::string block = "\x84";  // zlib, a length of four bytes, high byte first
    for (int i = 3; i >= 0; --i) block += static_cast<char>((statement.size() >> (8 * i)) & 0xff);
    return query(when, block + z, schema, 7, QueryCompressedEvent);
  }
  std::int64_t stop(std::uint32_t when) { return event(when, StopEvent, ""); }
  // Flips one bit of the byte at `offset`.
  void flip(std::int64_t offset, int bit = 0) { bytes_[static_cast<size_t>(offset)] ^= static_cast<char>(1 << bit); }
  std::int64_t xid(std::uint32_t when) { return event(when, XidEvent, std::string(8, 'x')); }
  std::int64_t xaPrepare(std::uint32_t when) { return event(when, XAPrepareEvent, std::string(20, 'p')); }
  std::int64_t rotate(std::uint32_t when, std::string_view next) {
    return event(when, RotateEvent, std::string("\x04\0\0\0\0\0\0\0", 8) + std::string(next));
  }
  // Any other event (a table map, rows) with a body of `len` bytes.
  std::int64_t other(std::uint32_t when, std::uint8_t type, size_t len) {
    return event(when, type, std::string(len, 'r'));
  }
  // A whole transaction: GTID, BEGIN, a rows event, XID.
  std::int64_t transaction(std::uint32_t when, size_t rows = 40) {
    gtid(when);
    query(when, "BEGIN");
    other(when, 30, rows);
    return xid(when);
  }

  const std::string& bytes() const { return bytes_; }
  std::int64_t size() const { return static_cast<std::int64_t>(bytes_.size()); }
  Status write(const std::string& path) const { return writeCut(path, size()); }
  // The first `n` bytes only, as a copy taken while the file was written.
  Status writeCut(const std::string& path, std::int64_t n) const {
    TAVRIN_TRY(fs::MkdirAll(fs::Dir(path), 0755));
    return fs::WriteFile(path, std::string_view(bytes_).substr(0, static_cast<size_t>(n)), 0644);
  }

 private:
  std::int64_t event(std::uint32_t when, std::uint8_t type, const std::string& body, bool withChecksum = true,
                     std::uint32_t server = 1) {
    const auto size = static_cast<std::uint32_t>(kHeaderLen + body.size() + (withChecksum && checksum_ ? 4 : 0));
    const auto next = static_cast<std::uint32_t>(bytes_.size() + size);
    std::string h(kHeaderLen, '\0');
    put32(h, 0, when);
    h[4] = static_cast<char>(type);
    put32(h, 5, server);
    put32(h, 9, size);
    put32(h, 13, next);
    bytes_ += h + body;
    if (withChecksum && checksum_) {
      bytes_ += "CRC!";
      put32(bytes_, bytes_.size() - 4, crcOf(h + body));
    }
    return static_cast<std::int64_t>(bytes_.size());
  }
  static std::uint32_t crcOf(std::string_view s) {
    return static_cast<std::uint32_t>(
        ::crc32(0, reinterpret_cast<const Bytef*>(s.data()), static_cast<uInt>(s.size())));
  }
  // The format description's size once its checksum field is on.
  void patchSize() {
    put32(bytes_, kMagicLen + 9, static_cast<std::uint32_t>(bytes_.size() - kMagicLen));
    put32(bytes_, kMagicLen + 13, static_cast<std::uint32_t>(bytes_.size()));
  }
  static void put32(std::string& s, size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) s[at + i] = static_cast<char>((v >> (8 * i)) & 0xff);
  }
  static void put64(std::string& s, size_t at, std::uint64_t v) {
    put32(s, at, static_cast<std::uint32_t>(v));
    put32(s, at + 4, static_cast<std::uint32_t>(v >> 32));
  }

  bool checksum_;
  std::string bytes_;
  binlog::gtid next_{.Domain = 0, .Server = 1, .Seq = 1};
  binlog::gtid last_{};
};

}  // namespace tavrin::binlog::synthetic
