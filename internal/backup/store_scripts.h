// The shell scripts and helpers of the MySQL, MongoDB, Redis and object-store
// drivers. They run inside the store's own image (sh of Debian, Alpine's
// busybox or an Oracle Linux bash), so they stick to POSIX sh, sed and od.
// Exposed for the tests, which run them under a local sh.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/backup/plan.h"

namespace tavrin::backup::detail {

// ---- MySQL and MariaDB ----

// `sh -c kMySQLLoadScript mysql-restore <file> <preferred> <fallback>
// args...`: the client, chosen alike, reads the dump file on its standard
// input and stops at the first failing statement.
extern const std::string_view kMySQLLoadScript;
// `sh -c kMySQLRestoreScript mysql-restore <file> <preferred> <fallback>
// args...`: streams the dump with every DEFINER clause made CURRENT_USER into
// the client. Fails when the file cannot be read, even if the client is
// content with the empty input it then gets.
extern const std::string_view kMySQLRestoreScript;

// The environment and the connection arguments of every MySQL Command.
std::map<std::string, std::string> mysqlBaseEnv(const Target& t);
std::vector<std::string> mysqlUserArgs(const Target& t);
// The grant statements of a host-managed restore: the owner role gets every
// privilege on each listed database, from any host.
std::string mysqlGrantSQL(const std::vector<std::string>& databases, const std::string& ownerRole);

// ---- MongoDB ----

// `sh -c kMongoDumpScript mongo-dump <out> <connection args>` and
// `sh -c kMongoRestoreScript mongo-restore <dir> <connection args and
// namespace filters>`.
extern const std::string_view kMongoDumpScript;
extern const std::string_view kMongoRestoreScript;
std::vector<std::string> mongoConn(const Target& t);

// ---- Redis ----

// `sh -c kRedisRestoreScript redis-restore <dir>`: loads <dir>/dump.rdb
// into a temporary server on 127.0.0.1:16379 inside the container, then
// flushes the live server and moves every key there with MIGRATE.
extern const std::string_view kRedisRestoreScript;

// ---- Object store ----

// `sh -c kMinioPatternDumpScript pattern-dump <dir>` (with
// DR_BUCKET_PATTERN) and `sh -c kMinioPatternRestoreScript pattern-restore
// <dir>`: the buckets that match, listed in <dir>/pattern-buckets.txt.
extern const std::string_view kMinioPatternDumpScript;
extern const std::string_view kMinioPatternRestoreScript;
// {"MC_HOST_dr": the alias URL with user and password percent-encoded}.
std::map<std::string, std::string> mcHostEnv(const Target& t);

}  // namespace tavrin::backup::detail
