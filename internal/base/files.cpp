#include "internal/base/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>

namespace tavrin::fs {

namespace {

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }

 private:
  int fd_;
};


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
  if (fd.get() < 0) return Fail(MakeSysError("open", path, errno));
  return readFd(fd.get(), path, max);
}

Result<std::string> ReadFile(const std::string& path) { return ReadFileLimited(path, SIZE_MAX); }

Result<std::string> ReadFileNoFollow(const std::string& path, size_t max) {
  // O_NONBLOCK: opening a FIFO must not wait for a writer; it is refused below.
  Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) return Fail(MakeSysError("open", path, errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Fail(MakeSysError("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return Fail("read " + path + ": not a regular file");
  return readFd(fd.get(), path, max, static_cast<size_t>(st.st_size));
}

Status WriteFile(const std::string& path, std::string_view data, mode_t mode) {
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (fd.get() < 0) return Fail(MakeSysError("open", path, errno));
  // An existing file keeps its old mode through O_CREAT; state files must not.
  if (::fchmod(fd.get(), mode) != 0) return Fail(MakeSysError("chmod", path, errno));
  TAVRIN_TRY(WriteAll(fd.get(), data, path));
  if (::close(fd.release()) != 0) return Fail(MakeSysError("close", path, errno));
  return {};
}

Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode, const std::string& tmp_path) {
  {
    Fd fd(::open(tmp_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
    if (fd.get() < 0) return Fail(MakeSysError("open", tmp_path, errno));
    auto fail = [&](Error e) {
      ::unlink(tmp_path.c_str());
      return Fail(std::move(e));
    };
    if (::fchmod(fd.get(), mode) != 0) return fail(MakeSysError("chmod", tmp_path, errno));
    if (auto st = WriteAll(fd.get(), data, tmp_path); !st) return fail(st.error());
    if (::fsync(fd.get()) != 0) return fail(MakeSysError("sync", tmp_path, errno));
    if (::close(fd.release()) != 0) return fail(MakeSysError("close", tmp_path, errno));
  }
  if (::rename(tmp_path.c_str(), path.c_str()) != 0) {
    return Fail(MakeSysError("rename " + tmp_path, path, errno));
  }
  // Make the rename itself durable.
  Fd dir(::open(Dir(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() >= 0) ::fsync(dir.get());
  return {};
}

Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  return WriteFileAtomic(path, data, mode, path + ".tmp");
}

Status MkdirAll(const std::string& path, mode_t mode) {
  if (path.empty()) return Fail(MakeSysError("mkdir", path, ENOENT));
  struct stat st {};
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

Status Chmod(const std::string& path, mode_t mode) {
  if (::chmod(path.c_str(), mode) != 0) return Fail(MakeSysError("chmod", path, errno));
  return {};
}

bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

bool IsDir(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool IsRegular(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

Result<mode_t> Mode(const std::string& path) {
  struct stat st {};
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
    struct stat st {};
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
  struct passwd pw {};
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
