#include "internal/base/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <optional>

#include "internal/base/crypto.h"
#include "internal/base/encoding.h"
#include "internal/base/fd.h"

namespace tavrin::fs {

namespace {

// Links followed on one walk before it counts as a loop (the kernel's own
// limit).
constexpr int kMaxLinkHops = 40;
// Attempts at a fresh temporary name before giving up.
constexpr int kMaxTempAttempts = 100;

Result<std::string> tempName(std::string_view prefix) {
  TAVRIN_ASSIGN(const Bytes r, crypto::RandomBytes(6));
  std::string name(prefix);
  name += '.';
  name += HexEncode(r);
  return name;
}

// The directory that holds a path's last component, and that component.
struct Located {
  Fd dir;
  std::string name;
};

Error leavesRoot(const std::string& path, const std::string& root) {
  return Error("open " + path + ": leads outside " + root);
}

// Walks `rel` below `root`. Directories on the way are opened without
// following links; a link met on the way is read and its target walked in
// its place, as long as it is relative and never climbs above the root (".."
// steps back through the directories this walk opened itself, never through
// the file system's own ".."). With follow_last, a link at the last component
// is resolved the same way; otherwise the last component is returned as it
// stands. `path` names the file in errors.
Result<Located> locateInside(const std::string& root, std::string_view rel, bool follow_last, const std::string& path) {
  if (rel.empty() || rel.front() == '/') return Fail(leavesRoot(path, root));
  std::vector<Fd> dirs;
  dirs.emplace_back(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // Named after the file, which is what the caller asked for.
  if (!dirs.back().Valid()) return Fail(MakeSysError("open", path, errno));
  std::deque<std::string> pending;
  auto splice = [&pending](std::string_view p) {
    std::vector<std::string> parts;
    size_t start = 0;
    while (start <= p.size()) {
      size_t slash = p.find('/', start);
      if (slash == std::string_view::npos) slash = p.size();
      if (slash > start) parts.emplace_back(p.substr(start, slash - start));
      start = slash + 1;
    }
    pending.insert(pending.begin(), parts.begin(), parts.end());
  };
  splice(rel);
  int hops = 0;
  // A link in place of `name` in the current directory: its target replaces
  // it on the walk.
  auto follow = [&](const std::string& name) -> Status {
    if (++hops > kMaxLinkHops) return Fail(MakeSysError("open", path, ELOOP));
    std::string target(PATH_MAX, '\0');
    const ssize_t n = ::readlinkat(dirs.back().Get(), name.c_str(), target.data(), target.size());
    if (n < 0) return Fail(MakeSysError("readlink", path, errno));
    target.resize(static_cast<size_t>(n));
    if (target.empty() || target.front() == '/') return Fail(leavesRoot(path, root));
    splice(target);
    return {};
  };
  auto isLink = [&](const std::string& name) {
    struct stat st{};
    return ::fstatat(dirs.back().Get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
  };
  while (!pending.empty()) {
    std::string name = std::move(pending.front());
    pending.pop_front();
    if (name == ".") {
      if (pending.empty()) return Fail(MakeSysError("open", path, EISDIR));
      continue;
    }
    if (name == "..") {
      if (dirs.size() == 1) return Fail(leavesRoot(path, root));
      dirs.pop_back();
      if (pending.empty()) return Fail(MakeSysError("open", path, EISDIR));
      continue;
    }
    if (pending.empty()) {
      if (follow_last && isLink(name)) {
        TAVRIN_TRY(follow(name));
        continue;
      }
      return Located{std::move(dirs.back()), std::move(name)};
    }
    Fd next(::openat(dirs.back().Get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (next.Valid()) {
      dirs.push_back(std::move(next));
      continue;
    }
    const int e = errno;
    if ((e == ELOOP || e == ENOTDIR) && isLink(name)) {
      TAVRIN_TRY(follow(name));
      continue;
    }
    return Fail(MakeSysError("open", path, e));
  }
  return Fail(MakeSysError("open", path, EISDIR));
}

// Directories below the tree that RemoveAllInside removes, each held open on
// the way down; what lies deeper stays.
constexpr int kMaxRemoveDepth = 256;

// What a removal could not remove: the first failure, and how many more.
struct removeFailures {
  std::optional<Error> first;
  size_t more = 0;
  void add(Error e) {
    if (first) {
      ++more;
    } else {
      first = std::move(e);
    }
  }
  size_t count() const { return first ? more + 1 : 0; }
};

// The mount an open directory lies on: its device, and the mount's id when
// the kernel gives one. A bind mount of a directory of the same file system
// has the same device; only the id tells it apart.
struct mountOf {
  dev_t dev = 0;
  std::optional<uint64_t> id;

  bool same(const mountOf& o) const { return dev == o.dev && (!id || !o.id || *id == *o.id); }
};

Result<mountOf> mountAt(int fd, const std::string& path) {
  struct statx sx{};
  if (::statx(fd, "", AT_EMPTY_PATH, STATX_MNT_ID, &sx) == 0) {
    return mountOf{.dev = makedev(sx.stx_dev_major, sx.stx_dev_minor),
                   .id = (sx.stx_mask & STATX_MNT_ID) != 0 ? std::optional<uint64_t>(sx.stx_mnt_id) : std::nullopt};
  }
  struct stat st{};
  if (::fstat(fd, &st) != 0) return Fail(MakeSysError("stat", path, errno));
  return mountOf{.dev = st.st_dev, .id = std::nullopt};
}

// The names in an open directory, read through a descriptor of their own.
Result<std::vector<std::string>> namesAt(int dir, const std::string& path) {
  Fd own(::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!own.Valid()) return Fail(MakeSysError("open", path, errno));
  DIR* d = ::fdopendir(own.Get());
  if (d == nullptr) return Fail(MakeSysError("open", path, errno));
  own.Release();
  std::vector<std::string> names;
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(std::move(n));
  }
  const int e = errno;
  ::closedir(d);
  if (e != 0) return Fail(MakeSysError("read", path, e));
  return names;
}

bool emptyDirAt(int dir, const std::string& path, const std::vector<std::string>& keep, int depth, const mountOf& tree,
                removeFailures& failed);

// Removes the entry `name` of the open directory `dir` (`dirPath` names it).
// Anything but a directory, a link to one included, goes with its name. A
// directory on another mount than the tree's stays whole, as `rm
// --one-file-system` leaves it: what an operator or a shared mount put there
// is not the tree's to delete.
void removeEntryAt(int dir, const std::string& dirPath, const std::string& name, int depth, const mountOf& tree,
                   removeFailures& failed) {
  const std::string path = Join(dirPath, name);
  if (::unlinkat(dir, name.c_str(), 0) == 0) return;
  const int unlinkErr = errno;
  if (unlinkErr == ENOENT) return;
  if (unlinkErr != EISDIR && unlinkErr != EPERM) {
    failed.add(MakeSysError("remove", path, unlinkErr));
    return;
  }
  Fd sub(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!sub.Valid()) {
    const int e = errno;
    // No directory after all: the unlink's reason is the one that counts.
    failed.add(MakeSysError("remove", path, e == ENOTDIR || e == ELOOP ? unlinkErr : e));
    return;
  }
  auto on = mountAt(sub.Get(), path);
  if (!on) {
    failed.add(on.error());
    return;
  }
  if (!on->same(tree)) {
    failed.add(Error("remove " + path + ": another file system is mounted there"));
    return;
  }
  if (depth >= kMaxRemoveDepth) {
    failed.add(Error("remove " + path + ": nested more than " + std::to_string(kMaxRemoveDepth) + " directories deep"));
    return;
  }
  if (!emptyDirAt(sub.Get(), path, {}, depth + 1, tree, failed)) return;
  if (::unlinkat(dir, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
    failed.add(MakeSysError("remove", path, errno));
  }
}

// Removes what the open directory holds but the names in `keep`. Whether it
// is empty now.
bool emptyDirAt(int dir, const std::string& path, const std::vector<std::string>& keep, int depth, const mountOf& tree,
                removeFailures& failed) {
  auto names = namesAt(dir, path);
  if (!names) {
    failed.add(names.error());
    return false;
  }
  bool empty = true;
  for (const std::string& name : *names) {
    if (std::ranges::find(keep, name) != keep.end()) {
      empty = false;
      continue;
    }
    const size_t before = failed.count();
    removeEntryAt(dir, path, name, depth, tree, failed);
    if (failed.count() != before) empty = false;
  }
  return empty;
}

// WriteFileAtomic within an open directory: `dir_path` and `path` name the
// directory and the file in errors.
Status writeAtomicAt(int dir, const std::string& dir_path, const std::string& name, std::string_view tmp_prefix,
                     std::string_view data, mode_t mode, const std::string& path) {
  std::string tmp;
  Fd fd;
  for (int attempt = 0;; ++attempt) {
    TAVRIN_ASSIGN(tmp, tempName(tmp_prefix));
    fd = Fd(::openat(dir, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (fd.Valid()) break;
    if (errno != EEXIST || attempt + 1 >= kMaxTempAttempts) {
      return Fail(MakeSysError("open", Join(dir_path, tmp), errno));
    }
  }
  const std::string tmp_path = Join(dir_path, tmp);
  auto fail = [&](Error e) {
    ::unlinkat(dir, tmp.c_str(), 0);
    return Fail(std::move(e));
  };
  // O_CREAT's mode passes through the umask; state files get exactly theirs.
  if (::fchmod(fd.Get(), mode) != 0) return fail(MakeSysError("chmod", tmp_path, errno));
  if (auto st = WriteAll(fd.Get(), data, tmp_path); !st) return fail(st.error());
  if (::fsync(fd.Get()) != 0) return fail(MakeSysError("sync", tmp_path, errno));
  if (fd.Close() != 0) return fail(MakeSysError("close", tmp_path, errno));
  if (::renameat(dir, tmp.c_str(), dir, name.c_str()) != 0) {
    return fail(MakeSysError("rename " + tmp_path, path, errno));
  }
  // Make the rename itself durable. Some file systems cannot flush a
  // directory (EINVAL); the rename then stands as well as it can.
  if (::fsync(dir) != 0 && errno != EINVAL) return Fail(MakeSysError("sync", dir_path, errno));
  return {};
}

Result<std::string> readFd(int fd, const std::string& path, size_t max, size_t expect = 0) {
  std::string out;
  out.reserve(std::min(expect, max));
  char buf[65536];
  while (out.size() < max) {
    const size_t want = std::min(sizeof buf, max - out.size());
    const ssize_t n = ::read(fd, buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(MakeSysError("read", path, errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

}  // namespace

Status WriteAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(MakeSysError("write", path, errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Result<std::string> ReadFileLimited(const std::string& path, size_t max) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.Get() < 0) return Fail(MakeSysError("open", path, errno));
  return readFd(fd.Get(), path, max);
}

Result<std::string> ReadFile(const std::string& path) { return ReadFileLimited(path, SIZE_MAX); }

Result<std::string> ReadFileNoFollow(const std::string& path, size_t max) {
  // O_NONBLOCK: opening a FIFO must not wait for a writer; it is refused below.
  Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.Get() < 0) return Fail(MakeSysError("open", path, errno));
  struct stat st{};
  if (::fstat(fd.Get(), &st) != 0) return Fail(MakeSysError("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return Fail("read " + path + ": not a regular file");
  return readFd(fd.Get(), path, max, static_cast<size_t>(st.st_size));
}

Status WriteFile(const std::string& path, std::string_view data, mode_t mode) {
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (fd.Get() < 0) return Fail(MakeSysError("open", path, errno));
  // An existing file keeps its old mode through O_CREAT; state files must not.
  if (::fchmod(fd.Get(), mode) != 0) return Fail(MakeSysError("chmod", path, errno));
  TAVRIN_TRY(WriteAll(fd.Get(), data, path));
  if (fd.Close() != 0) return Fail(MakeSysError("close", path, errno));
  return {};
}

Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode, const std::string& tmp_prefix) {
  const std::string dir_path = Dir(path);
  const std::string name = Base(path);
  if (name.empty() || name == "." || name == ".." || name == "/") return Fail(MakeSysError("open", path, EISDIR));
  Fd dir(::open(dir_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.Valid()) return Fail(MakeSysError("open", dir_path, errno));
  return writeAtomicAt(dir.Get(), dir_path, name, Base(tmp_prefix), data, mode, path);
}

Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  return WriteFileAtomic(path, data, mode, path + ".tmp");
}

Result<std::string> ReadFileInside(const std::string& root, std::string_view rel, size_t max) {
  const std::string path = Join(root, rel);
  TAVRIN_ASSIGN(Located at, locateInside(root, rel, /*follow_last=*/true, path));
  // O_NONBLOCK: opening a FIFO must not wait for a writer; it is refused below.
  Fd fd(::openat(at.dir.Get(), at.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.Valid()) return Fail(MakeSysError("open", path, errno));
  struct stat st{};
  if (::fstat(fd.Get(), &st) != 0) return Fail(MakeSysError("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return Fail("read " + path + ": not a regular file");
  return readFd(fd.Get(), path, max, static_cast<size_t>(st.st_size));
}

Status WriteFileAtomicInside(const std::string& root, std::string_view rel, std::string_view data, mode_t mode) {
  const std::string path = Join(root, rel);
  TAVRIN_ASSIGN(Located at, locateInside(root, rel, /*follow_last=*/false, path));
  return writeAtomicAt(at.dir.Get(), Dir(path), at.name, at.name + ".tmp", data, mode, path);
}

Status RemoveAllInside(const std::string& root, std::string_view rel, const std::vector<std::string>& keep) {
  const std::string path = Join(root, rel);
  TAVRIN_ASSIGN(Located at, locateInside(root, rel, /*follow_last=*/false, path));
  removeFailures failed;
  Fd top(::openat(at.dir.Get(), at.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (top.Valid()) {
    // The top may be a mount point itself: its mount is the tree's.
    TAVRIN_ASSIGN(const mountOf tree, mountAt(top.Get(), path));
    if (emptyDirAt(top.Get(), path, keep, 0, tree, failed) &&
        ::unlinkat(at.dir.Get(), at.name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
      failed.add(MakeSysError("remove", path, errno));
    }
  } else if (const int e = errno; e == ENOTDIR || e == ELOOP) {
    TAVRIN_ASSIGN(const mountOf tree, mountAt(at.dir.Get(), Dir(path)));
    removeEntryAt(at.dir.Get(), Dir(path), at.name, 0, tree, failed);
  } else {
    return Fail(MakeSysError("open", path, e));
  }
  if (!failed.first) return {};
  if (failed.more == 0) return Fail(std::move(*failed.first));
  return Fail(Error(failed.first->Text() + " (and " + std::to_string(failed.more) + " more)", *failed.first));
}

Status MkdirAll(const std::string& path, mode_t mode) {
  if (path.empty()) return Fail(MakeSysError("mkdir", path, ENOENT));
  struct stat st{};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Fail(MakeSysError("mkdir", path, ENOTDIR));
  }
  const std::string parent = Dir(path);
  if (parent != path && parent != "." && parent != "/") TAVRIN_TRY(MkdirAll(parent, mode));
  if (::mkdir(path.c_str(), mode) != 0) {
    const int e = errno;
    if (e == EEXIST && IsDir(path)) return {};
    return Fail(MakeSysError("mkdir", path, e));
  }
  // mkdir's mode passes through the umask; the directory gets exactly its own.
  Fd dir(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  // A umask that took the owner's read bit leaves nothing to open by.
  const int rc = dir.Valid() ? ::fchmod(dir.Get(), mode) : errno == EACCES ? ::chmod(path.c_str(), mode) : -1;
  if (rc != 0) return Fail(MakeSysError("chmod", path, errno));
  return {};
}

Status RemoveAll(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  if (ec) return Fail(MakeSysError("unlinkat", path, ec.value()));
  return {};
}

Status Remove(const std::string& path) {
  if (::unlink(path.c_str()) == 0) return {};
  const int e = errno;
  if ((e == EISDIR || e == EPERM) && ::rmdir(path.c_str()) == 0) return {};
  return Fail(MakeSysError("remove", path, e));
}

Status Rename(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return Fail(MakeSysError("rename " + from, to, errno));
  return {};
}

Status ReplaceDir(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_EXCHANGE) == 0) {
    // The new tree is in place; the old one, now at `from`, is only space.
    Discard(RemoveAll(from), "a leftover old tree changes nothing that is read");
    return {};
  }
  const int e = errno;
  if (e == ENOENT && IsDir(from)) return Rename(from, to);
  if (e != EINVAL && e != ENOSYS) return Fail(MakeSysError("exchange " + from, to, e));
  // A file system that cannot exchange: the old tree steps aside first, for
  // as short a time as two renames take.
  const std::string aside = to + ".replaced";
  TAVRIN_TRY(RemoveAll(aside));
  TAVRIN_TRY(Rename(to, aside));
  if (auto st = Rename(from, to); !st) {
    Discard(Rename(aside, to), "the error returned says what failed; putting the old tree back is all that is left");
    return st;
  }
  Discard(RemoveAll(aside), "a leftover old tree changes nothing that is read");
  return {};
}

Status Chmod(const std::string& path, mode_t mode) {
  if (::chmod(path.c_str(), mode) != 0) return Fail(MakeSysError("chmod", path, errno));
  return {};
}

bool Exists(const std::string& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0;
}

bool IsDir(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool IsRegular(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

Result<mode_t> Mode(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return Fail(MakeSysError("stat", path, errno));
  return st.st_mode & 07777;
}

Result<std::vector<std::string>> ReadDir(const std::string& path) {
  DIR* d = ::opendir(path.c_str());
  if (d == nullptr) return Fail(MakeSysError("open", path, errno));
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(std::move(n));
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

Result<std::vector<std::string>> ReadSubdirs(const std::string& path) {
  TAVRIN_ASSIGN(auto names, ReadDir(path));
  std::vector<std::string> dirs;
  for (auto& n : names) {
    struct stat st{};
    if (::lstat(Join(path, n).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) dirs.push_back(std::move(n));
  }
  return dirs;
}

std::string Clean(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    if (part.empty() || part == ".") {
      // skip
    } else if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
    } else {
      parts.push_back(part);
    }
    i = j + 1;
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  if (out.empty()) return ".";
  return out;
}

std::string Join(std::string_view a, std::string_view b) {
  if (a.empty()) return b.empty() ? std::string() : Clean(b);
  if (b.empty()) return Clean(a);
  std::string s(a);
  s += '/';
  s += b;
  return Clean(s);
}

std::string Join(std::initializer_list<std::string_view> parts) {
  std::string s;
  for (std::string_view p : parts) {
    if (p.empty()) continue;
    if (!s.empty()) s += '/';
    s += p;
  }
  return s.empty() ? std::string() : Clean(s);
}

std::string Dir(std::string_view path) {
  const size_t pos = path.rfind('/');
  if (pos == std::string_view::npos) return ".";
  return Clean(path.substr(0, pos + 1));
}

std::string Base(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path.empty()) return ".";
  const size_t pos = path.rfind('/');
  if (pos == std::string_view::npos || path.size() == 1) return std::string(path);
  return std::string(path.substr(pos + 1));
}

Result<std::string> Abs(const std::string& path) {
  if (!path.empty() && path.front() == '/') return Clean(path);
  char buf[PATH_MAX];
  if (::getcwd(buf, sizeof buf) == nullptr) return Fail(MakeSysError("getwd", "", errno));
  return Join(buf, path);
}

bool IsSinglePathElement(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

std::string OsHomeDir() {
  struct passwd pw{};
  struct passwd* res = nullptr;
  char buf[4096];
  if (::getpwuid_r(::getuid(), &pw, buf, sizeof buf, &res) == 0 && res != nullptr && res->pw_dir != nullptr) {
    return res->pw_dir;
  }
  return "";
}

Result<std::string> MakeTempDir(std::string_view prefix) {
  const char* tmp = std::getenv("TMPDIR");
  std::string tmpl = std::string(tmp != nullptr && *tmp ? tmp : "/tmp") + "/" + std::string(prefix) + "XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) return Fail(MakeSysError("mkdtemp", tmpl, errno));
  return tmpl;
}

}  // namespace tavrin::fs
