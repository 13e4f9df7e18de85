#include "internal/backup/binlog/reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "internal/base/fd.h"
#include "internal/base/files.h"
#include "internal/base/strings.h"

namespace tavrin::binlog {

namespace {

constexpr size_t kBufferSize = size_t{1} << 20;
constexpr std::array<char, 4> kMagic = {'\xfe', 'b', 'i', 'n'};
// The fixed part of a query event's body, before its status variables.
constexpr std::int64_t kQueryFixedLen = 13;
// A GTID body's flags byte, and the flag of a group without an explicit end.
constexpr size_t kGtidFlagsAt = 12;
constexpr std::uint8_t kGtidStandalone = 1;

std::uint32_t u32(const char* p) {
  const auto* b = reinterpret_cast<const unsigned char*>(p);
  return std::uint32_t{b[0]} | std::uint32_t{b[1]} << 8 | std::uint32_t{b[2]} << 16 | std::uint32_t{b[3]} << 24;
}
std::uint16_t u16(const char* p) {
  const auto* b = reinterpret_cast<const unsigned char*>(p);
  return static_cast<std::uint16_t>(b[0] | b[1] << 8);
}

struct eventHeader {
  std::uint32_t When = 0;
  std::uint8_t Type = 0;
  std::uint32_t Size = 0;
};

eventHeader parseHeader(const char* p) { return {u32(p), static_cast<std::uint8_t>(p[4]), u32(p + 9)}; }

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

// Sequential reads through one buffer. Bodies the walk does not look at are
// passed over inside the buffer, or by seeking when they reach beyond it.
class bufferedReader {
 public:
  bufferedReader(int fd, std::int64_t at) : fd_(fd), pos_(at), buf_(kBufferSize) {}

  // Makes `n` (at most the buffer's size) bytes available at data(); false
  // when the file ends or fails first.
  bool fill(size_t n) {
    if (hi_ - lo_ >= n) return true;
    if (lo_ > 0) {
      std::memmove(buf_.data(), buf_.data() + lo_, hi_ - lo_);
      hi_ -= lo_;
      lo_ = 0;
    }
    while (hi_ < n) {
      const ssize_t r = ::pread(fd_, buf_.data() + hi_, buf_.size() - hi_, static_cast<off_t>(pos_));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return false;
      hi_ += static_cast<size_t>(r);
      pos_ += r;
    }
    return true;
  }
  const char* data() const { return buf_.data() + lo_; }
  void consume(size_t n) { lo_ += n; }

  // Consumes `n` bytes. The caller has made sure that the file held them
  // when it was opened; a binlog only grows, so they are still there.
  void skip(std::int64_t n) {
    const auto have = static_cast<std::int64_t>(hi_ - lo_);
    if (n <= have) {
      lo_ += static_cast<size_t>(n);
      return;
    }
    pos_ += n - have;
    lo_ = hi_ = 0;
  }

 private:
  int fd_;
  std::int64_t pos_;  // file offset of the byte after the buffered ones
  std::vector<char> buf_;
  size_t lo_ = 0, hi_ = 0;
};

// The raw statement text of a query event; `body` may be only the first part
// of a body of `fullLen` bytes. Empty when the body is too short to hold one.
std::string_view statementOf(std::string_view body, std::int64_t fullLen, int checksum) {
  const std::int64_t textEnd = fullLen - checksum;
  if (textEnd < kQueryFixedLen || body.size() < static_cast<size_t>(kQueryFixedLen)) return {};
  const std::int64_t schemaLen = static_cast<unsigned char>(body[8]);
  const std::int64_t varsLen = u16(body.data() + 11);
  const std::int64_t at = kQueryFixedLen + varsLen + schemaLen + 1;
  if (textEnd < at) return {};
  const auto end = std::min<std::int64_t>(textEnd, static_cast<std::int64_t>(body.size()));
  if (end <= at) return {};
  return body.substr(static_cast<size_t>(at), static_cast<size_t>(end - at));
}

bool startsWithFold(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && EqualFoldAscii(s.substr(0, prefix.size()), prefix);
}

// Whether a statement closes the transaction group it stands in. Only its
// beginning counts, so a statement larger than the buffer, of which only the
// first part was read, is judged the same.
bool endsTransaction(std::string_view statement) {
  const std::string_view s = TrimSpace(statement);
  for (std::string_view p : {"COMMIT", "ROLLBACK", "XA COMMIT", "XA ROLLBACK"}) {
    if (startsWithFold(s, p)) return true;
  }
  return false;
}

}  // namespace

std::string queryText(std::string_view body, int checksumLen) {
  return AsciiUpper(TrimSpace(statementOf(body, static_cast<std::int64_t>(body.size()), checksumLen)));
}

Result<int> checksumLen(int fd, std::string_view name) {
  auto fail = [&](const Error& e) { return Fail(Wrap(e, name)); };
  std::array<char, kHeaderLen> header{};
  if (auto st = readAt(fd, header.data(), header.size(), kMagicLen, name); !st) return fail(st.error());
  const eventHeader h = parseHeader(header.data());
  if (h.Type != FormatDescriptionEvent) {
    return fail(Error("the binlog does not start with a format description event"));
  }
  // The algorithm byte stands 5 bytes before the event's end, which is at
  // 4 + size: just before the 4 checksum bytes.
  if (h.Size < 1) return fail(Error("unexpected end of file"));
  char alg = 0;
  if (auto st = readAt(fd, &alg, 1, std::int64_t{h.Size} - 1, name); !st) return fail(st.error());
  return alg == 1 ? 4 : 0;
}

Result<binlogScan> scanBinlog(const std::string& path, std::int64_t from) {
  TAVRIN_ASSIGN(openedFile f, openSized(path));
  const std::string name = fs::Base(path);
  std::array<char, kMagicLen> magic{};
  if (!readAt(f.fd.Get(), magic.data(), magic.size(), 0, path) || magic != kMagic) return Fail(notABinlog(name));
  TAVRIN_ASSIGN(const int checksum, checksumLen(f.fd.Get(), name));

  binlogScan scan;
  std::int64_t off = std::max(from, kMagicLen);
  scan.SafeEnd = scan.ScannedEnd = off;
  bool open = false;
  bool standalone = false;
  std::uint32_t commitTime = 0;
  std::uint8_t lastType = 0;
  bufferedReader in(f.fd.Get(), off);

  while (in.fill(kHeaderLen)) {
    const eventHeader h = parseHeader(in.data());
    if (h.Size < kHeaderLen || off + std::int64_t{h.Size} > f.size) break;
    const std::int64_t end = off + h.Size;
    const std::int64_t bodyLen = std::int64_t{h.Size} - kHeaderLen;

    bool opens = false;
    bool closes = false;
    bool gtidStandalone = false;
    if (h.Type == QueryEvent || h.Type == GtidEvent) {
      // Only the part that fits the buffer is looked at; see endsTransaction.
      const size_t held = std::min<size_t>(h.Size, kBufferSize);
      if (!in.fill(held)) break;
      const std::string_view body(in.data() + kHeaderLen, held - kHeaderLen);
      if (h.Type == GtidEvent) {
        opens = true;
        gtidStandalone = body.size() > kGtidFlagsAt && (body[kGtidFlagsAt] & kGtidStandalone) != 0;
      } else if (open) {
        closes = standalone || endsTransaction(statementOf(body, bodyLen, checksum));
      }
      in.consume(held);
      in.skip(std::int64_t{h.Size} - static_cast<std::int64_t>(held));
    } else {
      in.consume(kHeaderLen);
      in.skip(bodyLen);
      closes = open && (h.Type == XidEvent || h.Type == XAPrepareEvent);
    }

    off = end;
    scan.ScannedEnd = end;
    lastType = h.Type;
    if (opens) {
      // A GTID event within an open group starts the group over.
      open = true;
      standalone = gtidStandalone;
      commitTime = h.When;
      continue;
    }
    if (!open) {
      scan.SafeEnd = end;
      continue;
    }
    commitTime = std::max(commitTime, h.When);
    if (closes) {
      scan.SafeEnd = end;
      scan.Commits.push_back({end, FromUnixSeconds(commitTime)});
      open = false;
    }
  }
  scan.Complete = lastType == RotateEvent && scan.ScannedEnd == f.size && !open;
  return scan;
}

Result<std::int64_t> completeEnd(const std::string& path) {
  TAVRIN_ASSIGN(openedFile f, openSized(path));
  if (f.size < kMagicLen) return 0;
  std::array<char, kMagicLen> magic{};
  TAVRIN_TRY(readAt(f.fd.Get(), magic.data(), magic.size(), 0, path));
  if (magic != kMagic) return Fail(notABinlog(fs::Base(path)));
  std::int64_t off = kMagicLen;
  std::array<char, kHeaderLen> header{};
  while (off + kHeaderLen <= f.size) {
    TAVRIN_TRY(readAt(f.fd.Get(), header.data(), header.size(), off, path));
    const std::int64_t size = parseHeader(header.data()).Size;
    if (size < kHeaderLen || off + size > f.size) break;
    off += size;
  }
  return off;
}

}  // namespace tavrin::binlog
