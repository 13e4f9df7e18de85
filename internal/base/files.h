// Files and directories, with errors that keep the system's reason (a missing
// file stays recognisable as ErrNotExist).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace tavrin::fs {

Result<std::string> ReadFile(const std::string& path);
// Reads at most `max` bytes.
Result<std::string> ReadFileLimited(const std::string& path, size_t max);
// Reads at most `max` bytes of a regular file without following a symbolic
// link in the last component of `path` (that fails to open, ELOOP), so a file
// cannot be borrowed from elsewhere. Anything but a regular file, a FIFO
// included (opened without waiting for a writer), is the error
// "read <path>: not a regular file".
Result<std::string> ReadFileNoFollow(const std::string& path, size_t max = SIZE_MAX);

// Writes all of `data` to an open descriptor; `path` names it in errors.
Status WriteAll(int fd, std::string_view data, const std::string& path);

// Creates or truncates, then writes whole, with exactly `mode`.
Status WriteFile(const std::string& path, std::string_view data, mode_t mode);

// Writes a state file whole: a temporary file of a fresh name in the
// directory of `path` is created exclusively and without following links
// (O_CREAT|O_EXCL|O_NOFOLLOW) with exactly `mode`, written, flushed to disk
// and renamed over `path`; then the directory is flushed. `path` is always
// either the old or the new file, and a link planted at `path` or at any
// temporary name is replaced or avoided, never written through. On any
// failure the temporary file is removed.
//
// The temporary file's name is the base name of `tmp_prefix` followed by "."
// and random characters; by default `path`'s own name + ".tmp". A failed
// rename is an error whose SysError record has an op starting with "rename".
Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode, const std::string& tmp_prefix);
Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode);

// State files under a root directory (the state directory, a bundle
// directory). `rel` is a relative path with "/" separators. The root itself
// may be reached through a symbolic link; below it, a link is followed only
// while it stays inside the root (a relative link whose ".." never climbs
// above the root); an absolute link or one that leaves the root is refused
// with "<op> <path>: path escapes <root>". A missing file is ErrNotExist.
//
// Reads at most `max` bytes of a regular file; anything else is the error
// "read <path>: not a regular file".
Result<std::string> ReadFileInside(const std::string& root, std::string_view rel, size_t max = SIZE_MAX);
// WriteFileAtomic for `rel` below `root`; the directories on the way must
// exist. A link at the file's own name is replaced, not followed.
Status WriteFileAtomicInside(const std::string& root, std::string_view rel, std::string_view data, mode_t mode);
// Removes the directory `rel` below `root` with everything in it, reached as
// ReadFileInside reaches a file; from there on no link is followed: a link
// in the tree, or in the place of `rel` itself, is removed as the link it
// is. The entries of `rel` named in `keep` stay, and so does `rel` with
// them. An entry that cannot be removed does not stop the others; the error
// is the first failure and says how many more there were. Directories nested
// more than 256 deep below `rel` are such failures, and so is a directory
// below `rel` on another mount than `rel` (a file system or a bind mount put
// there), which stays with all it holds: "remove <path>: another file system
// is mounted there". A missing `rel` is ErrNotExist.
Status RemoveAllInside(const std::string& root, std::string_view rel, const std::vector<std::string>& keep = {});

// Creates the directory and its missing parents with exactly `mode`, whatever
// the umask; an existing directory is fine and keeps its mode.
Status MkdirAll(const std::string& path, mode_t mode);
Status RemoveAll(const std::string& path);
Status Remove(const std::string& path);
Status Rename(const std::string& from, const std::string& to);
// Puts the directory `from` where `to` is, in one step when the file system can
// exchange the two, so a reader of `to` sees the old tree or the new one, never
// none; what `to` held is removed afterwards. Both lie on one file system.
Status ReplaceDir(const std::string& from, const std::string& to);
Status Chmod(const std::string& path, mode_t mode);

bool Exists(const std::string& path);  // anything at the path (lstat)
bool IsDir(const std::string& path);
bool IsRegular(const std::string& path);
// The file mode bits (permission part), following symbolic links.
Result<mode_t> Mode(const std::string& path);

// Names of the entries of a directory, sorted; "." and ".." left out.
Result<std::vector<std::string>> ReadDir(const std::string& path);
// Names of the subdirectories only, sorted.
Result<std::vector<std::string>> ReadSubdirs(const std::string& path);

// Joins with "/" and cleans the result ("a/./b/../c" -> "a/c").
std::string Join(std::string_view a, std::string_view b);
std::string Join(std::initializer_list<std::string_view> parts);
std::string Clean(std::string_view path);
std::string Dir(std::string_view path);
std::string Base(std::string_view path);
Result<std::string> Abs(const std::string& path);

// Whether `name` is a single usable path element: not empty, not "." or "..",
// no "/" and no NUL.
bool IsSinglePathElement(std::string_view name);

// The home directory as the operating system reports it (passwd), or empty.
std::string OsHomeDir();

// A fresh directory under the system's temporary directory (tests, scratch).
Result<std::string> MakeTempDir(std::string_view prefix);

}  // namespace tavrin::fs
