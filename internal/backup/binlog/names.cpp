/*
 * Tells binlog names apart from other files, splits them into base and sequence, and orders them
 * by sequence. It also lists a receive directory: binlogFiles gathers the regular binlog files and
 * the bytes of every regular file, and localFiles sorts that into binlog order with binlogBefore.
 */
#include "internal/backup/binlog/names.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>

#include "internal/base/files.h"

namespace tavrin::binlog {

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool isBaseChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || isDigit(c) || c == '_' || c == '.' || c == '-';
}

}  // namespace

bool isBinlogName(std::string_view name) {
  const size_t dot = name.rfind('.');
  // A leading dash would make the name an option of the tools it is given
  // to.
  if (dot == std::string_view::npos || dot == 0 || name.front() == '-') return false;
  const std::string_view seq = name.substr(dot + 1);
  // At least six digits: "a.00001" is refused while "a.000001" and "a.1000000" pass; a run too
  // long for int64 fails from_chars and is refused as well.
  if (seq.size() < 6 || !std::ranges::all_of(seq, isDigit) || !std::ranges::all_of(name.substr(0, dot), isBaseChar)) {
    return false;
  }
  std::int64_t n = 0;
  auto [end, ec] = std::from_chars(seq.data(), seq.data() + seq.size(), n);
  return ec == std::errc() && n <= kMaxBinlogSeq;
}

std::int64_t binlogSeq(std::string_view name) {
  const size_t dot = name.rfind('.');
  const std::string_view text = dot == std::string_view::npos ? name : name.substr(dot + 1);
  std::int64_t n = 0;
  const char* first = text.data();
  const char* last = text.data() + text.size();
  // A leading "+" is skipped because from_chars does not accept one; "a.000012" gives 12, and
  // "a.index" gives 0.
  if (first != last && *first == '+') ++first;
  auto [end, ec] = std::from_chars(first, last, n);
  if (ec != std::errc() || end != last) return 0;
  return n;
}

std::string_view binlogBase(std::string_view name) {
  const size_t dot = name.rfind('.');
  return dot == std::string_view::npos ? name : name.substr(0, dot);
}

// a.999999 comes before a.1000000 by number, though byte order puts it after; equal numbers, as in
// a.000011 and b.000011, fall back to byte order.
bool binlogBefore(std::string_view a, std::string_view b) {
  const std::int64_t sa = binlogSeq(a);
  const std::int64_t sb = binlogSeq(b);
  if (sa != sb) return sa < sb;
  return a < b;
}

Result<localListing> binlogFiles(const std::string& dir) {
  auto names = fs::ReadDir(dir);
  if (!names) {
    if (Is(names.error(), ErrNotExist)) return localListing{};
    return Fail(names.error());
  }
  localListing out;
  for (const std::string& name : *names) {
    struct stat st{};
    // lstat does not follow links, so a symlink is neither listed nor counted, and a name whose
    // lstat fails is skipped.
    if (::lstat(fs::Join(dir, name).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    out.Total += st.st_size;
    if (isBinlogName(name)) out.Files.push_back({name, st.st_size});
  }
  return out;
}

Result<localListing> localFiles(const std::string& dir) {
  auto out = binlogFiles(dir);
  if (!out) return FailWrap(out.error(), "list the received binlogs");
  std::ranges::sort(out->Files,
                    [](const localBinlog& a, const localBinlog& b) { return binlogBefore(a.Name, b.Name); });
  return out;
}

}  // namespace tavrin::binlog
