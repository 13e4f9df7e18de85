#include "internal/backup/binlog/reader.h"

#include <fcntl.h>
#include <libdeflate.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "internal/base/fd.h"
#include "internal/base/files.h"
#include "internal/base/strings.h"

namespace tavrin::binlog {

namespace {

// The buffer stays small enough for the processor's second-level cache:
// the kernel copies the file into it and the walk reads it back while it is
// still there (a 1 MiB buffer made the walk of a file half again slower).
constexpr size_t kBufferSize = size_t{128} << 10;
constexpr std::array<char, 4> kMagic = {'\xfe', 'b', 'i', 'n'};
// The fixed part of a query event's body, before its status variables.
constexpr std::int64_t kQueryFixedLen = 13;
// A GTID body: the sequence number (8 bytes), the domain (4), the flags
// (1), of which one marks a group without an explicit end.
constexpr size_t kGtidDomainAt = 8;
constexpr size_t kGtidFlagsAt = 12;
constexpr std::uint8_t kGtidStandalone = 1;
// A GTID list body: the count in the low 28 bits of its first 4 bytes (the
// high ones are flags), then domain (4), server id (4) and sequence number
// (8) of each GTID.
constexpr std::uint32_t kGtidCountMask = 0x0fffffff;
constexpr size_t kGtidListEntryLen = 16;
// The GTID list follows the format description, or a server's own event
// between them; it is looked for among this many events at the file's start.
constexpr int kFileStartEvents = 4;
// The header's flags field, and the flag a server sets in a format
// description while the file is open: it clears it in place when it closes
// the file, so the event's checksum is taken as if it were clear.
constexpr size_t kFlagsAt = 17;
constexpr char kBinlogInUse = 1;
constexpr int kChecksumLen = 4;
// The format description's body: the binlog version (2 bytes), the server's
// version text (50), the time the server started (4), the header length (1)
// and one post-header length per event type, then the checksum algorithm
// (1) and its CRC32 (4), which is there whatever the algorithm says.
constexpr std::int64_t kCreatedAt = kHeaderLen + 2 + 50;
constexpr std::int64_t kFormatMinLen = kCreatedAt + 4 + 1 + 1 + kChecksumLen;
// A server writes one of some 250 bytes: there are fewer than 256 event
// types.
constexpr std::int64_t kFormatMaxLen = 4096;
constexpr char kAlgorithmCRC32 = 1;
// How much of a compressed statement is inflated to judge it: its first
// words are all that count.
constexpr size_t kStatementHead = 64;

std::uint32_t u32(const char* p) {
  const auto* b = reinterpret_cast<const unsigned char*>(p);
  return std::uint32_t{b[0]} | std::uint32_t{b[1]} << 8 | std::uint32_t{b[2]} << 16 | std::uint32_t{b[3]} << 24;
}
std::uint64_t u64(const char* p) { return std::uint64_t{u32(p)} | std::uint64_t{u32(p + 4)} << 32; }
std::uint16_t u16(const char* p) {
  const auto* b = reinterpret_cast<const unsigned char*>(p);
  return static_cast<std::uint16_t>(b[0] | b[1] << 8);
}

struct eventHeader {
  std::uint32_t When = 0;
  std::uint8_t Type = 0;
  std::uint32_t Server = 0;
  std::uint32_t Size = 0;
};

eventHeader parseHeader(const char* p) { return {u32(p), static_cast<std::uint8_t>(p[4]), u32(p + 5), u32(p + 9)}; }

// A binlog opened for one walk, its size taken once: the walk never passes
// what was there at opening.
struct openedFile {
  Fd fd;
  std::int64_t size = 0;
};

Result<openedFile> openSized(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.Valid()) return Fail(MakeSysError("open", path, errno));
  struct stat st{};
  if (::fstat(fd.Get(), &st) != 0) return Fail(MakeSysError("stat", path, errno));
  return openedFile{std::move(fd), st.st_size};
}

// The read buffer of one walk: never zeroed, as every byte is read into it
// before it is looked at.
std::unique_ptr<char[]> readBuffer() { return std::make_unique_for_overwrite<char[]>(kBufferSize); }

// Exactly `n` bytes at `off`; fewer is "unexpected end of file".
Status readAt(int fd, char* buf, size_t n, std::int64_t off, std::string_view path) {
  size_t got = 0;
  while (got < n) {
    const ssize_t r = ::pread(fd, buf + got, n - got, static_cast<off_t>(off + static_cast<std::int64_t>(got)));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return Fail(MakeSysError("read", path, errno));
    if (r == 0) return Fail("unexpected end of file");
    got += static_cast<size_t>(r);
  }
  return {};
}

Error notABinlog(std::string_view name) { return Error(std::string(name) + " is not a binary log"); }

// The magic of an open file of `size` bytes; `path` names it in a read
// error.
Status checkMagic(int fd, std::string_view path, std::string_view name) {
  std::array<char, kMagicLen> magic{};
  TAVRIN_TRY(readAt(fd, magic.data(), magic.size(), 0, path));
  if (magic != kMagic) return Fail(notABinlog(name));
  return {};
}

// The one sequential reader behind every walk of a binlog: whole events from
// a start offset up to the size the file had at opening, each one's checksum
// verified when the file declares them. It reads the file through one buffer
// and hands out each event with as much of it as the buffer holds; an event
// larger than the buffer streams through it.
class eventReader {
 public:
  // `buf` holds kBufferSize bytes; what it held before does not matter.
  eventReader(char* buf, int fd, std::int64_t at, std::int64_t limit, int checksum, std::string_view path)
      : fd_(fd), path_(path), limit_(limit), checksum_(checksum), off_(at), pos_(at), buf_(buf) {}

  // Moves to the next whole event; false at the end of the whole events: a
  // short or torn tail, the size at opening, a checksum that fails (then
  // corrupt()), or a read that fails (then failure()).
  bool next() {
    if (started_) off_ += header_.Size;
    started_ = true;
    lo_ += pending_;
    pending_ = 0;
    // Subtracted, not added: a start offset from outside may lie anywhere
    // up to 2^63 - 1.
    if (limit_ - off_ < kHeaderLen || !fill(kHeaderLen)) return false;
    header_ = parseHeader(data());
    if (header_.Size < kHeaderLen || std::int64_t{header_.Size} > limit_ - off_) return false;
    if (header_.Size <= kBufferSize) {
      if (!fill(header_.Size)) return false;
      head_ = std::string_view(data(), header_.Size);
      pending_ = header_.Size;
      if (checksum_ != 0 && !verify(head_)) return markCorrupt();
      return true;
    }
    return streamLarge();
  }

  const eventHeader& header() const { return header_; }
  std::int64_t offset() const { return off_; }
  std::int64_t end() const { return off_ + header_.Size; }
  // The event from its header on: whole, or the first part of one larger
  // than the buffer (see headKept).
  std::string_view head() const { return head_; }
  bool corrupt() const { return corrupt_; }
  const Status& failure() const { return failure_; }

 private:
  // Of an event larger than the buffer, only the beginning of a query or a
  // GTID event is kept: what the walk looks at lies there (a statement
  // begins at most 64 KiB and some 300 bytes into its event).
  static constexpr size_t kHeadKept = size_t{96} << 10;
  static_assert(kHeadKept <= kBufferSize);

  const char* data() const { return buf_ + lo_; }

  // Makes `n` (at most the buffer's size) bytes available at data().
  bool fill(size_t n) {
    if (hi_ - lo_ >= n) return true;
    if (lo_ > 0) {
      std::memmove(buf_, buf_ + lo_, hi_ - lo_);
      hi_ -= lo_;
      lo_ = 0;
    }
    while (hi_ < n) {
      if (!readMore()) return false;
    }
    return true;
  }

  // Reads what fits after the buffered bytes, never past the size at
  // opening.
  bool readMore() {
    const auto room = static_cast<std::int64_t>(kBufferSize - hi_);
    const std::int64_t want = std::min(room, limit_ - pos_);
    if (want <= 0) return false;
    for (;;) {
      const ssize_t r = ::pread(fd_, buf_ + hi_, static_cast<size_t>(want), static_cast<off_t>(pos_));
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) {
        failure_ = Fail(MakeSysError("read", path_, errno));
        return false;
      }
      if (r == 0) {
        // The file is shorter than it was at opening.
        failure_ = Fail("unexpected end of file");
        return false;
      }
      hi_ += static_cast<size_t>(r);
      pos_ += r;
      return true;
    }
  }

  bool markCorrupt() {
    corrupt_ = true;
    return false;
  }

  // The CRC32 of an event's bytes before its checksum, a format
  // description's taken with its in-use flag clear.
  std::uint32_t crcStart(std::string_view ev, size_t n) const {
    if (header_.Type != FormatDescriptionEvent) return libdeflate_crc32(0, ev.data(), n);
    std::array<char, kHeaderLen> h{};
    std::memcpy(h.data(), ev.data(), h.size());
    h[kFlagsAt] = static_cast<char>(h[kFlagsAt] & ~kBinlogInUse);
    const std::uint32_t crc = libdeflate_crc32(0, h.data(), h.size());
    return libdeflate_crc32(crc, ev.data() + kHeaderLen, n - kHeaderLen);
  }

  bool verify(std::string_view ev) const {
    const size_t n = ev.size() - kChecksumLen;
    return n >= kHeaderLen && crcStart(ev, n) == u32(ev.data() + n);
  }

  // An event larger than the buffer: its checksum taken as it passes, the
  // beginning of a query kept.
  bool streamLarge() {
    if (!fill(kBufferSize)) return false;
    const bool keep = header_.Type == QueryEvent || header_.Type == QueryCompressedEvent || header_.Type == GtidEvent;
    kept_.assign(data(), keep ? kHeadKept : kHeaderLen);
    head_ = kept_;
    const std::int64_t total = header_.Size;
    const std::int64_t crcLen = checksum_ != 0 ? total - kChecksumLen : total;
    std::array<char, kChecksumLen> stored{};
    std::uint32_t crc = 0;
    std::int64_t done = 0;
    while (done < total) {
      if (hi_ == lo_) {
        lo_ = hi_ = 0;
        if (!readMore()) return false;
      }
      const std::int64_t take = std::min<std::int64_t>(static_cast<std::int64_t>(hi_ - lo_), total - done);
      if (checksum_ != 0) {
        const std::int64_t summed = std::clamp<std::int64_t>(crcLen - done, 0, take);
        if (summed > 0) {
          crc = done == 0 ? crcStart(std::string_view(data(), static_cast<size_t>(summed)), static_cast<size_t>(summed))
                          : libdeflate_crc32(crc, data(), static_cast<size_t>(summed));
        }
        for (std::int64_t i = summed; i < take; ++i) stored[static_cast<size_t>(done + i - crcLen)] = data()[i];
      }
      lo_ += static_cast<size_t>(take);
      done += take;
    }
    if (checksum_ != 0 && crc != u32(stored.data())) return markCorrupt();
    return true;
  }

  int fd_;
  std::string_view path_;
  std::int64_t limit_;
  int checksum_;
  std::int64_t off_;  // of the current event
  std::int64_t pos_;  // file offset of the byte after the buffered ones
  char* buf_;
  size_t lo_ = 0, hi_ = 0;
  size_t pending_ = 0;  // the current event's bytes still in the buffer
  bool started_ = false;
  eventHeader header_{};
  std::string_view head_{};
  std::string kept_{};
  bool corrupt_ = false;
  Status failure_{};
};

// Where a query event's statement text lies in `body`, which may be only
// the first part of a body of `fullLen` bytes; npos when there is none.
std::pair<size_t, size_t> statementSpan(std::string_view body, std::int64_t fullLen, int checksum) {
  constexpr std::pair<size_t, size_t> none{std::string_view::npos, 0};
  const std::int64_t textEnd = fullLen - checksum;
  if (textEnd < kQueryFixedLen || body.size() < static_cast<size_t>(kQueryFixedLen)) return none;
  const std::int64_t schemaLen = static_cast<unsigned char>(body[8]);
  const std::int64_t varsLen = u16(body.data() + 11);
  const std::int64_t at = kQueryFixedLen + varsLen + schemaLen + 1;
  if (textEnd < at) return none;
  const auto end = std::min<std::int64_t>(textEnd, static_cast<std::int64_t>(body.size()));
  if (end <= at) return none;
  return {static_cast<size_t>(at), static_cast<size_t>(end - at)};
}

// The raw statement text of a query event; empty when the body is too short
// to hold one.
std::string_view statementOf(std::string_view body, std::int64_t fullLen, int checksum) {
  const auto [at, len] = statementSpan(body, fullLen, checksum);
  return at == std::string_view::npos ? std::string_view() : body.substr(at, len);
}

// The beginning of a compressed statement: a byte with the high bit set
// whose low three bits give the width of the length that follows, then the
// statement as a zlib stream. Empty when it is no such block.
std::string inflateHead(std::string_view block) {
  if (block.empty()) return {};
  const auto lead = static_cast<unsigned char>(block[0]);
  const size_t lenWidth = lead & 0x07;
  // Bits 4 to 6 name the algorithm; zlib is the only one.
  if ((lead & 0x80) == 0 || (lead & 0x70) != 0 || lenWidth < 1 || lenWidth > 4 || block.size() <= 1 + lenWidth) {
    return {};
  }
  const std::string_view stream = block.substr(1 + lenWidth);
  std::array<char, kStatementHead> out{};
  z_stream z{};
  if (::inflateInit(&z) != Z_OK) return {};
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(stream.data()));
  z.avail_in = static_cast<uInt>(std::min<size_t>(stream.size(), UINT32_MAX));
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int rc = ::inflate(&z, Z_SYNC_FLUSH);
  const size_t got = out.size() - z.avail_out;
  ::inflateEnd(&z);
  if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) return {};
  return std::string(out.data(), got);
}

bool startsWithFold(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && EqualFoldAscii(s.substr(0, prefix.size()), prefix);
}

bool isWordChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '$';
}

// `s` begins with the word `w`: a prefix not followed by a letter of a
// longer word.
bool startsWithWord(std::string_view s, std::string_view w) {
  return startsWithFold(s, w) && (s.size() == w.size() || !isWordChar(s[w.size()]));
}

// "ROLLBACK [WORK] TO [SAVEPOINT] x" undoes part of a transaction and leaves
// it open; a server writes one inside a transaction that also wrote a table
// without transactions.
bool rollsBackToSavepoint(std::string_view s) {
  std::string_view rest = TrimSpace(s.substr(std::string_view("ROLLBACK").size()));
  if (startsWithWord(rest, "WORK")) rest = TrimSpace(rest.substr(4));
  return startsWithWord(rest, "TO");
}

// Whether a statement closes the transaction group it stands in. Only its
// beginning counts, so a statement larger than the buffer, of which only the
// first part was read, is judged the same.
bool endsTransaction(std::string_view statement) {
  const std::string_view s = TrimSpace(statement);
  for (std::string_view p : {"COMMIT", "ROLLBACK", "XA COMMIT", "XA ROLLBACK"}) {
    if (!startsWithFold(s, p)) continue;
    return p != "ROLLBACK" || !rollsBackToSavepoint(s);
  }
  return false;
}

// The GTID a GTID event names; its server id is the event's.
gtid gtidOf(const eventHeader& h, std::string_view body) {
  if (body.size() < kGtidFlagsAt) return {.Server = h.Server};
  return {.Domain = u32(&body[kGtidDomainAt]), .Server = h.Server, .Seq = u64(&body[0])};
}

// The GTIDs of a GTID list event; none when the body (without its checksum)
// is shorter than its count says.
std::optional<std::vector<gtid>> gtidListOf(std::string_view body, int checksum) {
  if (body.size() < 4 + static_cast<size_t>(checksum)) return std::nullopt;
  body.remove_suffix(static_cast<size_t>(checksum));
  const std::uint32_t count = u32(&body[0]) & kGtidCountMask;
  if ((body.size() - 4) / kGtidListEntryLen < count) return std::nullopt;
  std::vector<gtid> out;
  out.reserve(count);
  for (std::uint32_t i = 0; i < count; ++i) {
    const char* e = body.data() + 4 + i * kGtidListEntryLen;
    out.push_back({.Domain = u32(e), .Server = u32(e + 4), .Seq = u64(e + 8)});
  }
  return out;
}

// The format description of a file whose first event may not be whole yet:
// without one, nothing is verified.
formatDescription formatOrNone(int fd, std::int64_t size) {
  if (size < kMagicLen + kHeaderLen) return {};
  auto fde = readFormatDescription(fd, "");
  return fde ? *fde : formatDescription{};
}

}  // namespace

std::string gtid::String() const {
  return std::to_string(Domain) + "-" + std::to_string(Server) + "-" + std::to_string(Seq);
}

std::string queryText(std::string_view body, int checksumLen) {
  return AsciiUpper(TrimSpace(statementOf(body, static_cast<std::int64_t>(body.size()), checksumLen)));
}

Result<formatDescription> readFormatDescription(int fd, std::string_view name) {
  auto fail = [&](const Error& e) { return Fail(Wrap(e, name)); };
  std::array<char, kFormatMaxLen> ev{};
  if (auto st = readAt(fd, ev.data(), kHeaderLen, kMagicLen, name); !st) return fail(st.error());
  const eventHeader h = parseHeader(ev.data());
  if (h.Type != FormatDescriptionEvent) {
    return fail(Error("the binlog does not start with a format description event"));
  }
  // A size no server writes is as corrupt as a checksum that fails.
  if (h.Size < kFormatMinLen || h.Size > kFormatMaxLen) return formatDescription{.Corrupt = true};
  if (auto st = readAt(fd, ev.data(), h.Size, kMagicLen, name); !st) return fail(st.error());
  // One flipped bit in the algorithm byte must not switch the checks of the
  // whole file off: the event vouches for itself before it is believed. A
  // server clears the in-use flag in place when it closes the file, so the
  // checksum is taken as if it were clear.
  ev[kFlagsAt] = static_cast<char>(ev[kFlagsAt] & ~kBinlogInUse);
  const size_t n = h.Size - kChecksumLen;
  if (libdeflate_crc32(0, ev.data(), n) != u32(ev.data() + n)) return formatDescription{.Corrupt = true};
  return formatDescription{.ChecksumLen = ev[n - 1] == kAlgorithmCRC32 ? kChecksumLen : 0,
                           .Created = u32(ev.data() + kCreatedAt)};
}

binlogScanner::binlogScanner() : buf_(readBuffer()) {}

Result<binlogScan> scanBinlog(const std::string& path, std::int64_t from) {
  binlogScanner scanner;
  std::vector<binlogCommit> commits;
  TAVRIN_ASSIGN(binlogScan scan, scanner.scan(path, from, [&](const binlogCommit& c) { commits.push_back(c); }));
  scan.Commits = std::move(commits);
  return scan;
}

Result<binlogScan> binlogScanner::scan(const std::string& path, std::int64_t from, const commitSink& onCommit) {
  TAVRIN_ASSIGN(openedFile f, openSized(path));
  const std::string name = fs::Base(path);
  std::array<char, kMagicLen> magic{};
  if (!readAt(f.fd.Get(), magic.data(), magic.size(), 0, path) || magic != kMagic) return Fail(notABinlog(name));
  TAVRIN_ASSIGN(const formatDescription fde, readFormatDescription(f.fd.Get(), name));

  binlogScan scan;
  scan.Size = f.size;
  const std::int64_t off = std::max(from, kMagicLen);
  scan.SafeEnd = scan.ScannedEnd = off;
  if (fde.Corrupt) {
    scan.CorruptAt = kMagicLen;
    return scan;
  }
  const int checksum = fde.ChecksumLen;
  bool open = false;
  bool standalone = false;
  std::uint32_t commitTime = 0;
  gtid group;
  std::uint8_t lastType = 0;
  eventReader in(buf_.get(), f.fd.Get(), off, f.size, checksum, path);

  while (in.next()) {
    const eventHeader& h = in.header();
    const std::int64_t end = in.end();
    bool opens = false;
    bool closes = false;
    bool gtidStandalone = false;
    gtid opened;
    if (h.Type == GtidEvent) {
      const std::string_view body = in.head().substr(kHeaderLen);
      opens = true;
      gtidStandalone = body.size() > kGtidFlagsAt && (body[kGtidFlagsAt] & kGtidStandalone) != 0;
      opened = gtidOf(h, body);
    } else if (h.Type == QueryEvent || h.Type == QueryCompressedEvent) {
      if (open && standalone) {
        closes = true;
      } else if (open) {
        const std::string_view body = in.head().substr(kHeaderLen);
        const std::int64_t bodyLen = std::int64_t{h.Size} - kHeaderLen;
        const std::string_view text = statementOf(body, bodyLen, checksum);
        closes = endsTransaction(h.Type == QueryEvent ? text : std::string_view(inflateHead(text)));
      }
    } else {
      closes = open && (h.Type == XidEvent || h.Type == XAPrepareEvent);
    }

    scan.ScannedEnd = end;
    lastType = h.Type;
    if (opens) {
      // A GTID event within an open group starts the group over.
      open = true;
      standalone = gtidStandalone;
      commitTime = h.When;
      group = opened;
      continue;
    }
    if (!open) {
      scan.SafeEnd = end;
      continue;
    }
    commitTime = std::max(commitTime, h.When);
    if (closes) {
      scan.SafeEnd = end;
      if (onCommit) onCommit({end, FromUnixSeconds(commitTime), group});
      open = false;
    }
  }
  if (in.corrupt()) scan.CorruptAt = in.offset();
  scan.Complete = (lastType == RotateEvent || lastType == StopEvent) && scan.ScannedEnd == f.size && !open;
  return scan;
}

Result<fileStart> binlogScanner::start(const std::string& path) {
  TAVRIN_ASSIGN(openedFile f, openSized(path));
  const std::string name = fs::Base(path);
  TAVRIN_TRY(checkMagic(f.fd.Get(), path, name));
  fileStart out;
  TAVRIN_ASSIGN(out.Format, readFormatDescription(f.fd.Get(), name));
  if (out.Format.Corrupt) return out;
  eventReader in(buf_.get(), f.fd.Get(), kMagicLen, f.size, out.Format.ChecksumLen, path);
  for (int i = 0; i < kFileStartEvents && in.next(); ++i) {
    const std::uint8_t type = in.header().Type;
    if (type == GtidEvent) break;
    if (type != GtidListEvent) continue;
    // A list larger than the read buffer is not whole in it: no server
    // logs that many domains and server ids.
    if (std::int64_t{in.header().Size} == static_cast<std::int64_t>(in.head().size())) {
      out.Logged = gtidListOf(in.head().substr(kHeaderLen), out.Format.ChecksumLen);
    }
    break;
  }
  return out;
}

Result<std::int64_t> completeEnd(const std::string& path) {
  TAVRIN_ASSIGN(openedFile f, openSized(path));
  if (f.size < kMagicLen) return 0;
  TAVRIN_TRY(checkMagic(f.fd.Get(), path, fs::Base(path)));
  const formatDescription fde = formatOrNone(f.fd.Get(), f.size);
  if (fde.Corrupt) return kMagicLen;
  const std::unique_ptr<char[]> buf = readBuffer();
  eventReader in(buf.get(), f.fd.Get(), kMagicLen, f.size, fde.ChecksumLen, path);
  std::int64_t end = kMagicLen;
  while (in.next()) end = in.end();
  if (!in.failure()) return Fail(in.failure().error());
  return end;
}

}  // namespace tavrin::binlog
