// The golden rows of the MySQL, MongoDB, Redis and object-store drivers.
// Script texts stand here by their constants; what the scripts do is shown by
// the drivers' own tests, which run them.
#include "internal/backup/driver_golden_test.h"
#include "internal/backup/store_scripts.h"

namespace tavrin::backup::golden {
namespace {

using Args = std::vector<std::string>;

// Joins argument lists in order, so an expected argv reads as head, connection and flags.
Args cat(std::initializer_list<Args> parts) {
  Args out;
  for (const Args& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A row that expects the given Commands from the named engine's Dump or Restore.
Row ok(std::string name, std::string engine, Op op, Target t, std::string dir, std::vector<WantCommand> want) {
  Row r;
  r.name = std::move(name);
  r.engine = std::move(engine);
  r.op = op;
  r.target = std::move(t);
  r.dir = std::move(dir);
  r.want = std::move(want);
  return r;
}
// A row that expects no Commands and the given error text instead.
Row bad(std::string name, std::string engine, Op op, Target t, std::string dir, std::string error) {
  Row r = ok(std::move(name), std::move(engine), op, std::move(t), std::move(dir), {});
  r.wantError = std::move(error);
  return r;
}

// The scripts are copied from the constants the drivers embed, so an expected argv holds exactly
// the drivers' script text and a script edit changes both sides alike.
const std::string kChooser(toolbox::kToolChooser);
const std::string kMyRestore(detail::kMySQLRestoreScript);
const std::string kMyLoad(detail::kMySQLLoadScript);
const std::string kMongoDump(detail::kMongoDumpScript);
const std::string kMongoRestore(detail::kMongoRestoreScript);
const std::string kRedisRestore(detail::kRedisRestoreScript);
const std::string kBucketDump(detail::kMinioPatternDumpScript);
const std::string kBucketRestore(detail::kMinioPatternRestoreScript);

// The env lists hold variable names only. A target without a password expects the list without
// MYSQL_PWD, as mysqlBaseEnv omits it.
const Args kMyEnv = {"MYSQL_HOST", "MYSQL_TCP_PORT", "MYSQL_PWD"};
const Args kMyEnvNoPwd = {"MYSQL_HOST", "MYSQL_TCP_PORT"};
// db:3306 as root: what most rows connect with.
const Args kMyConn = {"--protocol=TCP", "-h", "db", "-P", "3306", "-u", "root"};
// The expected text of the quoting-mode prefix. It wraps sql_mode in commas so the mode matches
// whole at either end, removes it, then trims the commas. For example,
// STRICT_TRANS_TABLES,NO_BACKSLASH_ESCAPES becomes ,STRICT_TRANS_TABLES,NO_BACKSLASH_ESCAPES, then
// ,STRICT_TRANS_TABLES, and finally STRICT_TRANS_TABLES.
const std::string kSqlMode =
    "SET SESSION sql_mode = TRIM(BOTH ',' FROM REPLACE(CONCAT(',', @@SESSION.sql_mode, ','), "
    "',NO_BACKSLASH_ESCAPES,', ','));\n";

// No port is set, so rows built from it expect 3306 in kMyConn.
Target my(std::vector<std::string> dbs) {
  return Target{.Host = "db", .User = "root", .Password = "pw", .Databases = std::move(dbs)};
}
Target myHost(std::vector<std::string> dbs, std::string owner) {
  Target t = my(std::move(dbs));
  t.HostManaged = true;
  t.OwnerRole = std::move(owner);
  return t;
}

// Each mysql Command goes through the tool chooser named mysql-tool with the MariaDB name first.
// The dump rows show that Dump checks no owner role, and that only a host-managed dump without
// databases is refused.
std::vector<Row> mysqlRows() {
  const Args dumpFlags = {"--single-transaction", "--routines", "--triggers", "--events"};
  // The escaping row traces the quoting rules. we`ird becomes `we``ird`, my_db% becomes
  // `my\_db\%`, back\slash becomes `back\\slash`, and the owner o'ne\il becomes 'o\'ne\\il'; each
  // backslash is doubled again in the C++ literals. With neither owner nor databases, the owner
  // error wins because hostRestore checks the owner first.
  return {
      ok("dump of listed databases", "mysql", Op::Dump, my({"shop", "blog"}), "main",
         {{cat({{"sh", "-c", kChooser, "mysql-tool", "mariadb-dump", "mysqldump"},
                kMyConn,
                dumpFlags,
                {"--databases", "shop", "blog", "--result-file=/work/main/databases.sql"}}),
           kMyEnv, "", "mysqldump databases.sql"}}),
      ok("dump of the instance: no user, no password, a port of its own", "mysql", Op::Dump,
         Target{.Host = "db", .Port = 3307}, "main",
         {{cat({{"sh", "-c", kChooser, "mysql-tool", "mariadb-dump", "mysqldump"},
                {"--protocol=TCP", "-h", "db", "-P", "3307"},
                dumpFlags,
                {"--all-databases", "--result-file=/work/main/instance.sql"}}),
           kMyEnvNoPwd, "", "mysqldump instance.sql"}}),
      ok("host-managed dump of listed databases needs no owner role", "mysql", Op::Dump, myHost({"shop"}, ""), "main",
         {{cat({{"sh", "-c", kChooser, "mysql-tool", "mariadb-dump", "mysqldump"},
                kMyConn,
                dumpFlags,
                {"--databases", "shop", "--result-file=/work/main/databases.sql"}}),
           kMyEnv, "", "mysqldump databases.sql"}}),
      bad("host-managed dump without databases", "mysql", Op::Dump, myHost({}, "app"), "main",
          "a mysql dump of a database you manage needs explicit databases: --all-databases would carry "
          "the server's users and grants"),
      ok("restore of listed databases", "mysql", Op::Restore, my({"shop", "blog"}), "snap/main",
         {{cat({{"sh", "-c", kMyLoad, "mysql-restore", "/work/snap/main/databases.sql", "mariadb", "mysql"}, kMyConn}),
           kMyEnv, "", "mysql restore databases.sql"}}),
      ok("restore of the instance", "mysql", Op::Restore, my({}), "snap/main",
         {{cat({{"sh", "-c", kMyLoad, "mysql-restore", "/work/snap/main/instance.sql", "mariadb", "mysql"}, kMyConn}),
           kMyEnv, "", "mysql restore instance.sql"}}),
      ok("host-managed restore: definer rewrite, then the owner's grant", "mysql", Op::Restore, myHost({"shop"}, "app"),
         "snap/main",
         {{cat({{"sh", "-c", kMyRestore, "mysql-restore", "/work/snap/main/databases.sql", "mariadb", "mysql"},
                kMyConn}),
           kMyEnv, "", "mysql restore databases.sql"},
          {cat({{"sh", "-c", kChooser, "mysql-tool", "mariadb", "mysql"}, kMyConn}), kMyEnv,
           kSqlMode + "GRANT ALL PRIVILEGES ON `shop`.* TO 'app'@'%';\n", "grant owner"}}),
      ok("host-managed restore grants: quotes, backquotes and wildcards escaped", "mysql", Op::Restore,
         myHost({"we`ird", "my_db%", "back\\slash"}, "o'ne\\il"), "snap/main",
         {{cat({{"sh", "-c", kMyRestore, "mysql-restore", "/work/snap/main/databases.sql", "mariadb", "mysql"},
                kMyConn}),
           kMyEnv, "", "mysql restore databases.sql"},
          {cat({{"sh", "-c", kChooser, "mysql-tool", "mariadb", "mysql"}, kMyConn}), kMyEnv,
           kSqlMode + "GRANT ALL PRIVILEGES ON `we``ird`.* TO 'o\\'ne\\\\il'@'%';\n" +
               "GRANT ALL PRIVILEGES ON `my\\_db\\%`.* TO 'o\\'ne\\\\il'@'%';\n" +
               "GRANT ALL PRIVILEGES ON `back\\\\slash`.* TO 'o\\'ne\\\\il'@'%';\n",
           "grant owner"}}),
      bad("host-managed restore without an owner role", "mysql", Op::Restore, myHost({"shop"}, ""), "snap/main",
          "a mysql restore on a database you manage needs the installation's owner role"),
      bad("host-managed restore without an owner role nor databases: the owner comes first", "mysql", Op::Restore,
          myHost({}, ""), "snap/main", "a mysql restore on a database you manage needs the installation's owner role"),
      bad("host-managed restore without databases", "mysql", Op::Restore, myHost({}, "app"), "snap/main",
          "a mysql restore into a database you manage needs explicit databases"),
  };
}

// Targets on mdb as admin, with HostManaged off unless asked.
Target mongo(std::vector<std::string> dbs, bool hostManaged = false) {
  return Target{
      .Host = "mdb", .User = "admin", .Password = "pw", .Databases = std::move(dbs), .HostManaged = hostManaged};
}
// The connection the rows expect when no port or authentication database is given: 27017, with
// admin as the authentication database.
const Args kMongoConn = {"--host", "mdb", "--port", "27017", "--username", "admin", "--authenticationDatabase",
                         "admin"};

// The expected env names differ by case. DR_MONGO_DB appears for a single listed database and for
// each host-managed dump, and a dump of two plain databases carries only the password. A
// host-managed dump of two databases expects one Command per database, with Descs naming each, and
// no Command when none are listed.
std::vector<Row> mongoRows() {
  const Args dumpHead = {"sh", "-c", kMongoDump, "mongo-dump", "/work/docs"};
  const Args restoreHead = {"sh", "-c", kMongoRestore, "mongo-restore", "/work/snap/docs"};
  // The host-managed restore rows expect admin.* and config.* always excluded and each listed
  // database included. In the wildcard row, the database a*b\c is expected as a\*b\\c.*, so the
  // star and the backslash stand for themselves.
  return {
      ok("dump of one listed database", "mongo", Op::Dump, mongo({"shop"}), "docs",
         {{cat({dumpHead, kMongoConn}), {"DR_MONGO_DB", "DR_MONGO_PASSWORD"}, "", "mongodump"}}),
      ok("dump of two listed databases covers the server", "mongo", Op::Dump, mongo({"shop", "blog"}), "docs",
         {{cat({dumpHead, kMongoConn}), {"DR_MONGO_PASSWORD"}, "", "mongodump"}}),
      ok("dump without a user: no password, no authentication database", "mongo", Op::Dump,
         Target{.Host = "mdb", .Port = 27018}, "docs",
         {{cat({dumpHead, {"--host", "mdb", "--port", "27018"}}), {}, "", "mongodump"}}),
      ok("dump with an authentication database of its own", "mongo", Op::Dump,
         Target{.Host = "mdb", .User = "u", .AuthDatabase = "users"}, "docs",
         {{cat({dumpHead,
                {"--host", "mdb", "--port", "27017", "--username", "u", "--authenticationDatabase", "users"}}),
           {"DR_MONGO_PASSWORD"},
           "",
           "mongodump"}}),
      ok("host-managed dump of one database", "mongo", Op::Dump, mongo({"shop"}, true), "docs",
         {{cat({dumpHead, kMongoConn}), {"DR_MONGO_DB", "DR_MONGO_PASSWORD"}, "", "mongodump"}}),
      ok("host-managed dump of two databases: one dump each, never the server", "mongo", Op::Dump,
         mongo({"shop", "blog"}, true), "docs",
         {{cat({dumpHead, kMongoConn}), {"DR_MONGO_DB", "DR_MONGO_PASSWORD"}, "", "mongodump shop"},
          {cat({dumpHead, kMongoConn}), {"DR_MONGO_DB", "DR_MONGO_PASSWORD"}, "", "mongodump blog"}}),
      ok("host-managed dump without databases dumps nothing", "mongo", Op::Dump, mongo({}, true), "docs", {}),
      ok("restore", "mongo", Op::Restore, mongo({"shop", "blog"}), "snap/docs",
         {{cat({restoreHead, kMongoConn}), {"DR_MONGO_PASSWORD"}, "", "mongorestore"}}),
      ok("restore without a user", "mongo", Op::Restore, Target{.Host = "mdb"}, "snap/docs",
         {{cat({restoreHead, {"--host", "mdb", "--port", "27017"}}), {}, "", "mongorestore"}}),
      ok("host-managed restore: exclusions, then the listed databases", "mongo", Op::Restore,
         mongo({"shop", "blog"}, true), "snap/docs",
         {{cat({restoreHead,
                kMongoConn,
                {"--nsExclude", "admin.*", "--nsExclude", "config.*", "--nsInclude", "shop.*", "--nsInclude",
                 "blog.*"}}),
           {"DR_MONGO_PASSWORD"},
           "",
           "mongorestore"}}),
      ok("host-managed restore without databases: the exclusions only", "mongo", Op::Restore, mongo({}, true),
         "snap/docs",
         {{cat({restoreHead, kMongoConn, {"--nsExclude", "admin.*", "--nsExclude", "config.*"}}),
           {"DR_MONGO_PASSWORD"},
           "",
           "mongorestore"}}),
      ok("host-managed restore: a wildcard in a database name stands for itself", "mongo", Op::Restore,
         mongo({"a*b\\c"}, true), "snap/docs",
         {{cat({restoreHead,
                kMongoConn,
                {"--nsExclude", "admin.*", "--nsExclude", "config.*", "--nsInclude", "a\\*b\\\\c.*"}}),
           {"DR_MONGO_PASSWORD"},
           "",
           "mongorestore"}}),
  };
}

std::vector<Row> redisRows() {
  // The password is expected only as the REDISCLI_AUTH name, never in argv. The default port is
  // 6379, and the restore script gets host and port through DR_REDIS_HOST and DR_REDIS_PORT.
  return {
      ok("dump with a password, default port", "redis", Op::Dump, Target{.Host = "cache", .Password = "pw"}, "cache",
         {{{"redis-cli", "-h", "cache", "-p", "6379", "--no-auth-warning", "--rdb", "/work/cache/dump.rdb"},
           {"REDISCLI_AUTH"},
           "",
           "redis-cli --rdb"}}),
      ok("dump without a password", "redis", Op::Dump, Target{.Host = "cache", .Port = 6380}, "cache",
         {{{"redis-cli", "-h", "cache", "-p", "6380", "--no-auth-warning", "--rdb", "/work/cache/dump.rdb"},
           {},
           "",
           "redis-cli --rdb"}}),
      ok("restore with a password", "redis", Op::Restore, Target{.Host = "cache", .Password = "pw"}, "snap/cache",
         {{{"sh", "-c", kRedisRestore, "redis-restore", "/work/snap/cache"},
           {"DR_REDIS_HOST", "DR_REDIS_PORT", "REDISCLI_AUTH"},
           "",
           "redis restore via MIGRATE"}}),
      ok("restore without a password", "redis", Op::Restore, Target{.Host = "cache"}, "snap/cache",
         {{{"sh", "-c", kRedisRestore, "redis-restore", "/work/snap/cache"},
           {"DR_REDIS_HOST", "DR_REDIS_PORT"},
           "",
           "redis restore via MIGRATE"}}),
  };
}

std::vector<Row> minioRows() {
  // Every bucket row expects the MC_HOST_dr name. A restore of one bucket expects mc mb
  // --ignore-existing before the mirror, so the bucket exists first. Only the pattern dump also
  // carries DR_BUCKET_PATTERN.
  const Target bucket{.User = "ak", .Password = "sk", .Bucket = "media", .Endpoint = "minio:9000"};
  Target pattern = bucket;
  pattern.BucketPattern = "tenant-*";  // Bucket is set too, and not used
  return {
      ok("dump of one bucket", "minio", Op::Dump, bucket, "files",
         {{{"mc", "mirror", "--overwrite", "--remove", "dr/media", "/work/files"},
           {"MC_HOST_dr"},
           "",
           "mc mirror bucket→local"}}),
      ok("restore of one bucket", "minio", Op::Restore, bucket, "snap/files",
         {{{"mc", "mb", "--ignore-existing", "dr/media"}, {"MC_HOST_dr"}, "", "mc mb bucket"},
          {{"mc", "mirror", "--overwrite", "--remove", "/work/snap/files", "dr/media"},
           {"MC_HOST_dr"},
           "",
           "mc mirror local→bucket"}}),
      ok("pattern dump", "minio", Op::Dump, pattern, "files",
         {{{"sh", "-c", kBucketDump, "pattern-dump", "/work/files"},
           {"MC_HOST_dr", "DR_BUCKET_PATTERN"},
           "",
           "mc mirror buckets matching tenant-*"}}),
      ok("pattern restore", "minio", Op::Restore, pattern, "snap/files",
         {{{"sh", "-c", kBucketRestore, "pattern-restore", "/work/snap/files"},
           {"MC_HOST_dr"},
           "",
           "mc mirror local→buckets matching tenant-*"}}),
  };
}

}  // namespace

std::vector<Row> otherRows() {
  std::vector<Row> rows;
  // The groups are joined in order: mysql, mongo, redis, then minio. Each group is copied out of
  // the initializer list as part, and its rows are moved from that copy.
  for (auto part : {mysqlRows(), mongoRows(), redisRows(), minioRows()}) {
    for (Row& r : part) rows.push_back(std::move(r));
  }
  return rows;
}

}  // namespace tavrin::backup::golden
