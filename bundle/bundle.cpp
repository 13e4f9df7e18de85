#include "bundle/bundle.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "internal/base/crypto.h"
#include "internal/base/encoding.h"
#include "internal/base/fd.h"
#include "internal/base/files.h"
#include "internal/base/jsonrec.h"
#include "internal/base/strings.h"

namespace tavrin::bundle {

namespace {

constexpr std::string_view kManifestFile = "manifest.json";
constexpr std::string_view kSignatureFile = "manifest.sig";

// Directories of an unpacked bundle.
constexpr mode_t kDirMode = 0755;

// Big enough that a 10 MB file takes a handful of reads and writes.
constexpr size_t kCopyBufferSize = 4u << 20;
constexpr size_t kHashBufferSize = 1u << 20;

// The manifest JSON as the platform's decoder reads it: unknown keys are
// ignored, a null value leaves the field empty, a value of the wrong type fails.
Result<Manifest> parseManifest(const std::string& text) {
  using nlohmann::json;
  try {
    const json doc = jsonrec::Parse(text);
    Manifest m;
    if (doc.is_null()) return m;
    if (!doc.is_object()) return Fail("cannot decode " + std::string(doc.type_name()) + " into a manifest");
    auto text_field = [&](const char* key, std::string& out) -> Status {
      auto it = doc.find(key);
      if (it == doc.end() || it->is_null()) return {};
      if (!it->is_string()) return Fail(std::string("field \"") + key + "\" is not a string");
      out = it->get<std::string>();
      return {};
    };
    TAVRIN_TRY(text_field("name", m.Name));
    TAVRIN_TRY(text_field("version", m.Version));
    TAVRIN_TRY(text_field("createdAt", m.CreatedAt));
    if (auto it = doc.find("files"); it != doc.end() && !it->is_null()) {
      if (!it->is_object()) return Fail("field \"files\" is not an object");
      for (const auto& [path, digest] : it->items()) {
        if (!digest.is_string()) return Fail("digest of " + Quote(path) + " is not a string");
        m.Files[path] = digest.get<std::string>();
      }
    }
    if (auto it = doc.find("images"); it != doc.end() && !it->is_null()) {
      if (!it->is_array()) return Fail("field \"images\" is not an array");
      for (const auto& image : *it) {
        if (!image.is_string()) return Fail("an entry of \"images\" is not a string");
        m.Images.push_back(image.get<std::string>());
      }
    }
    return m;
  } catch (const json::exception& e) {
    return Fail(e.what());
  }
}

// The manifest's bytes checked against their signature, then parsed.
Result<Manifest> checkSignedManifest(const std::string& manifestBytes, const std::string& sigText,
                                     std::string_view releasePub) {
  auto sig = Base64Decode(TrimSpace(sigText));
  if (!sig) return FailWrap(sig.error(), "decode signature");
  if (releasePub.size() != crypto::kEd25519PublicKeySize) return Fail("no valid release key pinned");
  if (!crypto::Ed25519Verify(releasePub, manifestBytes, *sig)) {
    return Fail("manifest signature verification failed");
  }
  auto m = parseManifest(manifestBytes);
  if (!m) return FailWrap(m.error(), "parse manifest");
  return m;
}

// Steps shared by ReadManifest and VerifyDir: read, check the signature, parse.
Result<Manifest> readSignedManifest(const std::string& dir, std::string_view releasePub) {
  auto manifestBytes = fs::ReadFileNoFollow(fs::Join(dir, kManifestFile));
  if (!manifestBytes) return FailWrap(manifestBytes.error(), "read manifest");
  auto sigText = fs::ReadFileNoFollow(fs::Join(dir, kSignatureFile));
  if (!sigText) return FailWrap(sigText.error(), "read signature");
  return checkSignedManifest(*manifestBytes, *sigText, releasePub);
}

bool isExempt(std::string_view rel) {
  return std::find(kExemptTopLevelFiles.begin(), kExemptTopLevelFiles.end(), rel) != kExemptTopLevelFiles.end();
}

// Lexical walk: directories are descended, everything else (symbolic links
// included) is listed. Each directory is closed before its subdirectories are
// opened, so a deep tree costs no more than one descriptor.
Status walk(const std::string& absDir, const std::string& relDir, std::vector<std::string>& out) {
  struct Child {
    std::string name;
    bool isDir;
  };
  std::vector<Child> children;
  {
    // The bundle directory itself may be reached through a link; below it,
    // nothing is followed.
    const int fd = ::open(absDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (relDir.empty() ? 0 : O_NOFOLLOW));
    if (fd < 0) return Fail(MakeSysError(relDir.empty() ? "lstat" : "open", absDir, errno));
    DIR* d = ::fdopendir(fd);
    if (d == nullptr) {
      const int e = errno;
      ::close(fd);
      return Fail(MakeSysError("open", absDir, e));
    }
    std::unique_ptr<DIR, int (*)(DIR*)> guard(d, ::closedir);
    for (;;) {
      errno = 0;
      dirent* e = ::readdir(d);
      if (e == nullptr) {
        if (errno != 0) return Fail(MakeSysError("readdirent", absDir, errno));
        break;
      }
      std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      bool isDir = e->d_type == DT_DIR;
      if (e->d_type == DT_UNKNOWN) {
        struct stat st{};
        if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
          return Fail(MakeSysError("lstat", absDir + "/" + name, errno));
        }
        isDir = S_ISDIR(st.st_mode);
      }
      children.push_back({std::move(name), isDir});
    }
  }
  std::sort(children.begin(), children.end(), [](const Child& a, const Child& b) { return a.name < b.name; });
  for (const Child& c : children) {
    std::string rel = relDir.empty() ? c.name : relDir + "/" + c.name;
    if (c.isDir) {
      TAVRIN_TRY(walk(absDir + "/" + c.name, rel, out));
    } else {
      out.push_back(std::move(rel));
    }
  }
  return {};
}

// A path the manifest lists counts as present only when it names something
// inside the bundle directory: a clean relative path whose directories are
// real directories there. Anything else ("..", absolute, "./a", a path through
// a symbolic link) is reported missing rather than looked up outside.
bool presentInside(const std::string& dir, const std::string& rel) {
  if (rel.empty() || rel.front() == '/' || fs::Clean(rel) != rel || rel == "." || rel == ".." ||
      rel.starts_with("../")) {
    return false;
  }
  std::string path = dir;
  size_t start = 0;
  for (;;) {
    const size_t slash = rel.find('/', start);
    path += '/';
    path.append(rel, start, slash == std::string::npos ? std::string::npos : slash - start);
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0) return false;
    if (slash == std::string::npos) return true;
    if (!S_ISDIR(st.st_mode)) return false;
    start = slash + 1;
  }
}

// VerifyDir; `written` optionally holds the digests of files that the caller
// has just written itself (path relative to `dir` -> hex digest of the very
// bytes on disk), which are then not read back.
Result<Manifest> verifyDir(const std::string& dir, std::string_view releasePub,
                           const std::map<std::string, std::string>* written) {
  TAVRIN_ASSIGN(Manifest m, readSignedManifest(dir, releasePub));
  TAVRIN_ASSIGN(const std::vector<std::string> files, detail::listFiles(dir));
  for (const std::string& rel : files) {
    auto want = m.Files.find(rel);
    if (want == m.Files.end()) return Fail("unsigned file present in bundle: " + rel);
    std::string got;
    const auto known = written != nullptr ? written->find(rel) : std::map<std::string, std::string>::const_iterator{};
    if (written != nullptr && known != written->end()) {
      got = known->second;
    } else {
      TAVRIN_ASSIGN(got, detail::hashFile(dir + "/" + rel));
    }
    if (got != want->second) return Fail("file hash mismatch for " + rel);
  }
  for (const auto& [rel, digest] : m.Files) {
    if (!presentInside(dir, rel)) return Fail("signed file missing from bundle: " + rel);
  }
  return m;
}

// ---- archive reading ----

struct ArchiveCloser {
  void operator()(zip_t* za) const { zip_discard(za); }
};
using Archive = std::unique_ptr<zip_t, ArchiveCloser>;

struct EntryCloser {
  void operator()(zip_file_t* zf) const { zip_fclose(zf); }
};
using EntryFile = std::unique_ptr<zip_file_t, EntryCloser>;

std::string zipErrorText(zip_error_t* err) { return std::string("zip: ") + zip_error_strerror(err); }

Result<Archive> openArchive(std::string_view bytes) {
  zip_error_t err;
  if (bytes.empty()) {
    // libzip takes an empty input for an empty archive; it is not one.
    zip_error_init_with_code(&err, ZIP_ER_NOZIP);
    Error e(zipErrorText(&err));
    zip_error_fini(&err);
    return FailWrap(e, "open bundle archive");
  }
  zip_error_init(&err);
  zip_source_t* src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &err);
  if (src == nullptr) {
    Error e(zipErrorText(&err));
    zip_error_fini(&err);
    return FailWrap(e, "open bundle archive");
  }
  zip_t* za = zip_open_from_source(src, ZIP_RDONLY, &err);
  if (za == nullptr) {
    zip_source_free(src);
    Error e(zipErrorText(&err));
    zip_error_fini(&err);
    return FailWrap(e, "open bundle archive");
  }
  zip_error_fini(&err);
  return Archive(za);
}

// What the entry's header says about its kind and permissions, read the way
// the platform's archiver writes them: a Unix mode in the upper half of the
// external attributes, or MS-DOS attribute bits.
struct EntryKind {
  bool isDir = false;
  bool isSymlink = false;
  bool executable = false;
};

EntryKind entryKind(zip_t* za, zip_uint64_t index, std::string_view name) {
  EntryKind k;
  k.isDir = name.ends_with('/');
  zip_uint8_t opsys = 0;
  zip_uint32_t attrs = 0;
  if (zip_file_get_external_attributes(za, index, 0, &opsys, &attrs) != 0) return k;
  if (opsys == ZIP_OPSYS_UNIX || opsys == ZIP_OPSYS_OS_X) {
    const mode_t mode = static_cast<mode_t>(attrs >> 16);
    k.isDir = k.isDir || S_ISDIR(mode);
    k.isSymlink = (mode & S_IFMT) == S_IFLNK;
    k.executable = (mode & 0111) != 0;
  } else if (opsys == ZIP_OPSYS_DOS || opsys == ZIP_OPSYS_WINDOWS_NTFS || opsys == ZIP_OPSYS_VFAT) {
    k.isDir = k.isDir || (attrs & 0x10) != 0;
  }
  return k;
}

// Creates the directories of `rel` below `root` (mode kDirMode) and returns the
// innermost one. Each component is opened without following symbolic links,
// so a link left in a reused target cannot lead the write elsewhere.
Result<Fd> openParent(int root, const std::string& absRoot, std::string_view rel, std::string_view& base) {
  Fd cur(::dup(root));
  if (!cur.Valid()) return Fail(MakeSysError("dup", absRoot, errno));
  std::string path = absRoot;
  size_t start = 0;
  for (;;) {
    const size_t slash = rel.find('/', start);
    if (slash == std::string_view::npos) {
      base = rel.substr(start);
      return cur;
    }
    const std::string comp(rel.substr(start, slash - start));
    path += '/';
    path += comp;
    const bool created = ::mkdirat(cur.Get(), comp.c_str(), kDirMode) == 0;
    if (!created && errno != EEXIST) return Fail(MakeSysError("mkdir", path, errno));
    Fd next(::openat(cur.Get(), comp.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next.Valid()) return Fail(MakeSysError("mkdir", path, errno == ELOOP ? ENOTDIR : errno));
    // mkdir's mode passes through the umask; a bundle's directories are 0755.
    if (created && ::fchmod(next.Get(), kDirMode) != 0) return Fail(MakeSysError("chmod", path, errno));
    cur = std::move(next);
    start = slash + 1;
  }
}

// One archive entry that will be unpacked: the last of its name.
struct Planned {
  zip_uint64_t index = 0;
  std::string name;  // as the archive writes it
  bool executable = false;
};

// Unpacks in two steps. Plan reads only the archive's directory: every
// entry's name, kind and declared size are checked and the last entry of each
// path is kept, with nothing written. Run then reads manifest.json and
// manifest.sig from the archive and checks the signature before anything is
// written; an entry the manifest does not list refuses the bundle; only then
// are the manifest and the listed files written, each checked against its
// digest as it is written, stopping at the first mismatch. An entry that a
// later one of the same name replaces is never read.
class Extractor {
 public:
  Extractor(zip_t* za, int root, std::string absRoot)
      : za_(za),
        root_(root),
        absRoot_(std::move(absRoot)),
        buf_(std::make_unique_for_overwrite<char[]>(kCopyBufferSize)) {}

  Status Plan() {
    const zip_int64_t count = zip_get_num_entries(za_, 0);
    for (zip_int64_t i = 0; i < count; ++i) TAVRIN_TRY(plan(static_cast<zip_uint64_t>(i)));
    return {};
  }

  Result<Manifest> Run(std::string_view releasePub) {
    TAVRIN_ASSIGN(const std::string manifestBytes, readWhole(kManifestFile, "read manifest"));
    TAVRIN_ASSIGN(const std::string sigText, readWhole(kSignatureFile, "read signature"));
    TAVRIN_ASSIGN(Manifest m, checkSignedManifest(manifestBytes, sigText, releasePub));

    std::vector<const std::pair<const std::string, Planned>*> listed;
    for (const auto& entry : entries_) {
      const std::string& rel = entry.first;
      if (rel == kManifestFile || rel == kSignatureFile) continue;
      if (m.Files.contains(rel)) {
        listed.push_back(&entry);
      } else if (!isExempt(rel)) {
        return Fail("unsigned file present in bundle: " + rel);
      }
      // An unlisted environment file or network overlay is the compose
      // engine's to write, not the archive's: it is left out.
    }

    TAVRIN_TRY(writeBytes(kManifestFile, manifestBytes));
    TAVRIN_TRY(writeBytes(kSignatureFile, sigText));
    for (const auto* entry : listed) {
      const std::string& rel = entry->first;
      TAVRIN_ASSIGN(const std::string got, extract(rel, entry->second));
      if (got != m.Files.at(rel)) return Fail("file hash mismatch for " + rel);
    }
    return m;
  }

  // Digests of the files written, by path relative to the target.
  const std::map<std::string, std::string>& Written() const { return written_; }

 private:
  Status plan(zip_uint64_t index) {
    const char* rawName = zip_get_name(za_, index, ZIP_FL_ENC_RAW);
    if (rawName == nullptr) return Fail(zipErrorText(zip_get_error(za_)));
    const std::string name = rawName;
    const EntryKind kind = entryKind(za_, index, name);
    if (kind.isDir) return {};

    const std::string joined = fs::Join(absRoot_, name);
    if (!joined.starts_with(absRoot_ + "/")) return Fail("archive entry escapes bundle dir: " + name);
    if (kind.isSymlink) return Fail("archive contains symlink: " + name);

    // Fail early on an entry that admits to being too large; the limit is
    // enforced on the bytes actually read as well.
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(za_, index, ZIP_FL_ENC_RAW, &st) == 0 && (st.valid & ZIP_STAT_SIZE) != 0 &&
        st.size > kMaxEntryBytes) {
      return Fail("archive entry too large: " + name);
    }
    // A later entry of the same name replaces the earlier one.
    entries_[joined.substr(absRoot_.size() + 1)] = Planned{index, name, kind.executable};
    return {};
  }

  // Reads the entry in chunks, at most kMaxEntryBytes, handing each chunk
  // to `sink`.
  template <class Sink>
  Status read(const Planned& p, Sink&& sink) {
    EntryFile zf(zip_fopen_index(za_, p.index, 0));
    if (!zf) return Fail(zipErrorText(zip_get_error(za_)));
    uint64_t total = 0;
    for (;;) {
      // Never ask for more than one byte past the limit.
      const uint64_t want = std::min<uint64_t>(kCopyBufferSize, kMaxEntryBytes + 1 - total);
      const zip_int64_t n = zip_fread(zf.get(), buf_.get(), want);
      if (n < 0) return Fail(zipErrorText(zip_file_get_error(zf.get())));
      if (n == 0) return {};
      total += static_cast<uint64_t>(n);
      if (total > kMaxEntryBytes) return Fail("archive entry too large: " + p.name);
      TAVRIN_TRY(sink(std::string_view(buf_.get(), static_cast<size_t>(n))));
    }
  }

  // The whole of the entry at `rel` (manifest.json, manifest.sig), into
  // memory; a missing one fails as reading it from the directory would.
  Result<std::string> readWhole(std::string_view rel, std::string_view what) {
    auto it = entries_.find(std::string(rel));
    if (it == entries_.end()) {
      return FailWrap(MakeSysError("open", fs::Join(absRoot_, rel), ENOENT), what);
    }
    std::string out;
    auto st = read(it->second, [&](std::string_view chunk) -> Status {
      out.append(chunk);
      return {};
    });
    if (!st) return Fail(std::move(st).error());
    return out;
  }

  // Creates the file at `rel` with the entry's mode and returns it open.
  // Whatever stood at the path before (a link, a hard link to a file
  // elsewhere) is unlinked rather than written through.
  Result<Fd> create(const std::string& rel, bool executable) {
    std::string_view base;
    TAVRIN_ASSIGN(Fd dir, openParent(root_, absRoot_, rel, base));
    const std::string path = absRoot_ + "/" + rel;
    const std::string baseName(base);
    if (::unlinkat(dir.Get(), baseName.c_str(), 0) != 0 && errno != ENOENT) {
      return Fail(MakeSysError("open", path, errno));
    }
    const mode_t mode = executable ? 0755 : 0644;
    Fd out(::openat(dir.Get(), baseName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!out.Valid()) return Fail(MakeSysError("open", path, errno));
    if (::fchmod(out.Get(), mode) != 0) return Fail(MakeSysError("chmod", path, errno));
    return out;
  }

  // manifest.json and manifest.sig, already read and checked.
  Status writeBytes(std::string_view rel, std::string_view bytes) {
    const std::string key(rel);
    TAVRIN_ASSIGN(Fd out, create(key, entries_.at(key).executable));
    const std::string path = absRoot_ + "/" + key;
    TAVRIN_TRY(fs::WriteAll(out.Get(), bytes, path));
    if (out.Close() != 0) return Fail(MakeSysError("close", path, errno));
    written_[key] = crypto::Sha256Hex(bytes);
    return {};
  }

  // Writes the entry and returns the digest of the bytes written.
  Result<std::string> extract(const std::string& rel, const Planned& p) {
    TAVRIN_ASSIGN(Fd out, create(rel, p.executable));
    const std::string path = absRoot_ + "/" + rel;
    crypto::Sha256Hasher hasher;
    TAVRIN_TRY(read(p, [&](std::string_view chunk) -> Status {
      hasher.Update(chunk);
      return fs::WriteAll(out.Get(), chunk, path);
    }));
    if (out.Close() != 0) return Fail(MakeSysError("close", path, errno));
    std::string digest = HexEncode(hasher.Finish());
    written_[rel] = digest;
    return digest;
  }

  zip_t* za_;
  int root_;
  std::string absRoot_;
  std::unique_ptr<char[]> buf_;
  // The entry to unpack for each path relative to the target, in byte order.
  std::map<std::string, Planned> entries_;
  std::map<std::string, std::string> written_;
};

}  // namespace

namespace detail {

Result<std::vector<std::string>> listFiles(const std::string& dir) {
  std::vector<std::string> files;
  TAVRIN_TRY(walk(dir, "", files));
  std::erase_if(files, [](const std::string& rel) { return isExempt(rel); });
  std::sort(files.begin(), files.end());
  return files;
}

Result<std::string> hashFile(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.Valid()) return Fail(MakeSysError("open", path, errno));
  struct stat st{};
  if (::fstat(fd.Get(), &st) != 0) return Fail(MakeSysError("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return Fail("read " + path + ": not a regular file");
  auto buf = std::make_unique_for_overwrite<char[]>(kHashBufferSize);
  crypto::Sha256Hasher hasher;
  for (;;) {
    const ssize_t n = ::read(fd.Get(), buf.get(), kHashBufferSize);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(MakeSysError("read", path, errno));
    }
    if (n == 0) break;
    hasher.Update(std::string_view(buf.get(), static_cast<size_t>(n)));
  }
  return HexEncode(hasher.Finish());
}

}  // namespace detail

Result<Manifest> ReadManifest(const std::string& dir, std::string_view releasePub) {
  return readSignedManifest(dir, releasePub);
}

Result<Manifest> VerifyDir(const std::string& dir, std::string_view releasePub) {
  return verifyDir(dir, releasePub, nullptr);
}

Result<Manifest> ExtractZip(std::string_view archive, const std::string& target, std::string_view releasePub) {
  TAVRIN_ASSIGN(Archive za, openArchive(archive));
  TAVRIN_TRY(fs::MkdirAll(target, kDirMode));
  auto fail = [&](Error err) -> Result<Manifest> {
    Discard(fs::RemoveAll(target), "a partial tree fails verification and the next staging clears it");
    return Fail(std::move(err));
  };
  auto abs = fs::Abs(target);
  if (!abs) return fail(abs.error());
  Fd root(::open(abs->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root.Valid()) return fail(MakeSysError("open", *abs, errno));

  Extractor ex(za.get(), root.Get(), *abs);
  if (auto st = ex.Plan(); !st) return fail(st.error());
  if (auto m = ex.Run(releasePub); !m) return fail(m.error());
  // The same checks as VerifyDir, which also see whatever the target held
  // before; the files just written are not read back, their digests were
  // taken from the bytes as they were written.
  auto m = verifyDir(*abs, releasePub, &ex.Written());
  if (!m) return fail(m.error());
  return m;
}

std::string Digest(const std::map<std::string, std::string>& files) {
  crypto::Sha256Hasher h;
  static constexpr char kZero[1] = {'\0'};
  for (const auto& [path, digest] : files) {
    h.Update(path);
    h.Update(std::string_view(kZero, 1));
    h.Update(digest);
    h.Update(std::string_view(kZero, 1));
  }
  return "sha256:" + HexEncode(h.Finish());
}

}  // namespace tavrin::bundle
