// Real binlogs for the tests: a MariaDB primary with binary logging, a
// replica to replay into (its global sql_mode has NO_BACKSLASH_ESCAPES), the
// workload that fills the binlog with every kind of transaction group, and
// mariadb-binlog's own reading of a file to hold the reader against.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "internal/backup/binlog/names.h"
#include "internal/base/files.h"
#include "internal/base/process.h"
#include "internal/base/strings.h"
#include "internal/base/time.h"
#include "testing/dbserver/mariadb.h"
#include "testing/dbserver/scratch.h"

namespace tavrin::binlog::servers {

inline bool haveMariaDB() { return fs::IsRegular("/usr/sbin/mariadbd") && !proc::LookPath("mariadb-binlog").empty(); }

inline Result<testkit::MariaDB*> primary() {
  return testkit::SharedMariaDB("primary", {.binlog = "mysql-bin", .binlog_checksum = "CRC32", .binlog_format = "ROW"});
}
inline Result<testkit::MariaDB*> replica() {
  return testkit::SharedMariaDB("replica", {.sql_mode = "STRICT_TRANS_TABLES,NO_BACKSLASH_ESCAPES"});
}

// A tool of the MariaDB client package, with no option file of this machine
// and no client variable of the test's environment; TZ is UTC.
inline Result<proc::Output> runTool(std::vector<std::string> argv, const std::vector<std::string>& env = {},
                                    std::optional<std::string> stdin_data = std::nullopt) {
  proc::Spec spec;
  spec.argv = std::move(argv);
  std::vector<std::string> extra = {"TZ=UTC", "HOME=/nonexistent-home"};
  extra.insert(extra.end(), env.begin(), env.end());
  spec.env = testkit::ClientEnv({"MYSQL", "MARIADB"}, extra);
  spec.stdin_data = std::move(stdin_data);
  proc::Output out;
  auto r = proc::Run(Context::Background(), spec, &out);
  if (!r) return Fail(Wrap(r.error(), fmt::format("{}: {}", spec.argv[0], TrimSpace(CutTail(out.err, 2000)))));
  return out;
}

inline std::string sqlOrDie(const testkit::MariaDB& db, const std::string& script) {
  auto out = db.SQL(script);
  EXPECT_TRUE(out) << out.error().Text();
  return out ? *out : "";
}

// One session of every kind of transaction group, in the given binlog
// format: autocommit inserts, a transaction of several statements, a rolled
// back transaction that also wrote a non-transactional table, XA PREPARE then
// COMMIT, DDL, and a row of 3 MiB.
inline std::string workload(std::string_view format, std::string_view tag) {
  return fmt::format(
      "SET SESSION binlog_format = '{0}';\n"
      "INSERT INTO shop.orders (note) VALUES ('{1} autocommit');\n"
      "INSERT INTO shop.orders (note) VALUES ('{1} it''s a \\\\ path');\n"
      "BEGIN; INSERT INTO shop.orders (note) VALUES ('{1} multi');\n"
      "UPDATE shop.orders SET note = CONCAT(note, ' +') WHERE id % 3 = 0 AND big IS NULL; COMMIT;\n"
      "BEGIN; INSERT INTO shop.orders (note) VALUES ('{1} rolled back');\n"
      "INSERT INTO shop.audit (what) VALUES ('{1} kept despite the rollback'); ROLLBACK;\n"
      "INSERT INTO shop.audit (what) VALUES ('{1} autocommit');\n"
      "XA START '{1}'; INSERT INTO shop.orders (note) VALUES ('{1} xa'); XA END '{1}'; XA PREPARE '{1}';\n"
      "XA COMMIT '{1}';\n"
      "CREATE TABLE shop.t_{1} (id INT PRIMARY KEY, v VARCHAR(20)) ENGINE=InnoDB;\n"
      "INSERT INTO shop.t_{1} VALUES (1, 'one'), (2, 'two');\n"
      "ALTER TABLE shop.t_{1} ADD COLUMN w INT DEFAULT 7;\n"
      "INSERT INTO shop.orders (note, big) VALUES ('{1} large', '{2}');\n",
      format, tag, std::string(3u << 20, 'L'));
}

inline const char* kSchema =
    "DROP DATABASE IF EXISTS shop;\n"
    "CREATE DATABASE shop;\n"
    "CREATE TABLE shop.orders (id INT PRIMARY KEY AUTO_INCREMENT, note VARCHAR(255), big LONGBLOB) ENGINE=InnoDB;\n"
    "CREATE TABLE shop.audit (id INT PRIMARY KEY AUTO_INCREMENT, what VARCHAR(255)) ENGINE=MyISAM;\n";

// The binlog files the server lists, oldest first, and the one it writes.
struct serverLogs {
  std::vector<std::string> Names;
  std::string Current;
  std::int64_t Position = 0;
};
inline serverLogs logsOf(const testkit::MariaDB& db) {
  serverLogs out;
  for (const std::string& line : Split(TrimSpace(sqlOrDie(db, "SHOW BINARY LOGS;")), "\n")) {
    out.Names.push_back(Split(line, "\t")[0]);
  }
  auto status = Split(TrimSpace(sqlOrDie(db, "SHOW MASTER STATUS;")), "\t");
  if (status.size() >= 2) {
    out.Current = status[0];
    out.Position = std::stoll(status[1]);
  }
  return out;
}

// CHECKSUM TABLE of every table of the given databases, as one text.
inline std::string checksums(const testkit::MariaDB& db, const std::string& databases) {
  std::string tables = sqlOrDie(db,
                                "SELECT CONCAT(table_schema, '.', table_name) FROM information_schema.tables "
                                "WHERE table_schema IN (" +
                                    databases + ") ORDER BY 1;");
  std::vector<std::string> names = Split(TrimSpace(tables), "\n");
  if (names.empty() || names[0].empty()) return "";
  return sqlOrDie(db, "CHECKSUM TABLE " + Join(names, ", ") + " EXTENDED;");
}

// One event as mariadb-binlog prints it.
struct printedEvent {
  std::int64_t Start = 0, End = 0;
  std::int64_t When = 0;  // Unix seconds
  std::string Header;     // what follows the end position: "Xid = 7", "GTID 0-1-4 trans", "Query ..."
  std::string Text;       // the statements printed for it, without the delimiters
  bool Checksum = false;  // the header line shows a CRC32
};

// Reads a binlog file with mariadb-binlog: every event from offset 4 on.
inline Result<std::vector<printedEvent>> printEvents(const std::string& path) {
  TAVRIN_ASSIGN(proc::Output out, runTool({"mariadb-binlog", "--no-defaults", "--base64-output=decode-rows", path}));
  static const RE2 header(
      R"(^#(\d\d)(\d\d)(\d\d) +(\d+):(\d\d):(\d\d) server id \d+ +end_log_pos (\d+)( CRC32 0x[0-9a-f]+)?\s+(.*)$)");
  std::vector<printedEvent> events;
  std::int64_t start = 4;
  for (const std::string& line : Split(out.out, "\n")) {
    int yy, mo, dd, hh, mi, ss;
    std::int64_t end;
    std::string crc, rest;
    if (RE2::FullMatch(line, header, &yy, &mo, &dd, &hh, &mi, &ss, &end, &crc, &rest)) {
      std::tm tm{};
      tm.tm_year = 100 + yy;
      tm.tm_mon = mo - 1;
      tm.tm_mday = dd;
      tm.tm_hour = hh;
      tm.tm_min = mi;
      tm.tm_sec = ss;
      events.push_back({start, end, static_cast<std::int64_t>(::timegm(&tm)), rest, "", !crc.empty()});
      start = end;
      continue;
    }
    // What mariadb-binlog adds after the last event is no event's.
    if (line == "# End of log file") break;
    if (events.empty() || line.empty() || line[0] == '#' || line == "/*!*/;" || line.starts_with("DELIMITER")) {
      continue;
    }
    std::string text = line;
    if (text.ends_with("/*!*/;")) text.resize(text.size() - 6);
    events.back().Text += text + "\n";
  }
  return events;
}

// Copies of binlog files, as a ship brings them back.
inline Status shipFiles(const testkit::MariaDB& db, const std::string& work, const std::string& ship,
                        const std::vector<std::string>& names) {
  const std::string dir = fs::Join({work, "ships", ship, "binlog"});
  TAVRIN_TRY(fs::MkdirAll(dir, 0755));
  for (const std::string& name : names) {
    TAVRIN_ASSIGN(std::string bytes, fs::ReadFile(fs::Join(db.DataDir(), name)));
    TAVRIN_TRY(fs::WriteFile(fs::Join(dir, name), bytes, 0644));
  }
  return {};
}

}  // namespace tavrin::binlog::servers
