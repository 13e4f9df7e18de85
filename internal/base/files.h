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

// Writes `tmp_path` (created or truncated with `mode`), flushes it to disk and
// renames it over `path`, so `path` is always either the old or the new file.
// On failure the temporary file is removed unless the rename itself failed.
Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode, const std::string& tmp_path);
// The same, with `path` + ".tmp" as the temporary file.
Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode);

// Creates the directory and its missing parents with `mode`; an existing
// directory is fine.
Status MkdirAll(const std::string& path, mode_t mode);
Status RemoveAll(const std::string& path);
Status Remove(const std::string& path);
Status Rename(const std::string& from, const std::string& to);
Status Chmod(const std::string& path, mode_t mode);

bool Exists(const std::string& path);        // anything at the path (lstat)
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
