// A throwaway MariaDB server for a test binary: Debian's mariadbd, a data
// directory made by mariadb-install-db in a scratch directory, listening on
// 127.0.0.1 at a free port (and on a unix socket in the scratch directory),
// running as an unprivileged account when the tests run as root, stopped and
// removed whatever happens.
//
//   auto db = testkit::SharedMariaDB();   // one per test binary
//   ASSERT_TRUE(db) << db.error().Text();
//   (*db)->SQL("CREATE DATABASE app;");
//
// The administrator account may log in from any host with its password; no
// other account exists at the start (no anonymous user, no test database).
#pragma once

#include <memory>
#include <string>

#include "internal/base/error.h"
#include "testing/dbserver/scratch.h"

namespace tavrin::testkit {

class MariaDB {
 public:
  struct Options {
    std::string admin = "root";
    std::string password = "tavrin-test-admin";
    // Binary logging into the data directory under this base name
    // ("<binlog>.000001", ...); empty keeps it off.
    std::string binlog{};
    // binlog_checksum ("CRC32", "NONE") and binlog_format ("ROW",
    // "STATEMENT", "MIXED"); empty keeps the server's default.
    std::string binlog_checksum{};
    std::string binlog_format{};
    // The global sql_mode; empty keeps the server's default.
    std::string sql_mode{};

    // Also listen on a second loopback port (ExtraPort): one server reached
    // at two addresses.
    bool extra_port = false;
  };

  // mariadb-install-db and start; fails when the server is not installed.
  static Result<std::unique_ptr<MariaDB>> Start(const Options& opts);
  static Result<std::unique_ptr<MariaDB>> Start() { return Start(Options{}); }
  // Shuts the server down and removes every file it had.
  ~MariaDB();
  MariaDB(const MariaDB&) = delete;
  MariaDB& operator=(const MariaDB&) = delete;

  const std::string& Host() const { return host_; }  // "127.0.0.1"
  int Port() const { return port_; }
  // The second port of Options::extra_port; 0 without it.
  int ExtraPort() const { return extraPort_; }
  const std::string& Socket() const { return socket_; }
  const std::string& Admin() const { return opts_.admin; }
  const std::string& Password() const { return opts_.password; }
  // Where the server keeps its tables and its binlogs.
  const std::string& DataDir() const { return dataDir_; }

  // Runs a script as the administrator over the socket, stopping at the
  // first error; gives what the client printed (tab-separated rows, no
  // column names, special characters escaped as the client does in batch
  // mode).
  Result<std::string> SQL(const std::string& script) const;
  // The same as another account, over TCP with its password.
  Result<std::string> SQLAs(const std::string& user, const std::string& password, const std::string& script) const;

  // Waits until the current binlog holds the checkpoint event that names
  // that binlog itself. After a rotation the server appends such an event
  // on its own, once the older binlogs' transactions are durable, at a
  // moment of its choosing; until then it keeps the older binlogs from a
  // purge. From then on the binlog grows only by what clients write, so a
  // test that compares two readings of it waits here first.
  [[nodiscard]] Status WaitBinlogCheckpoint() const;

  // Shuts the server down cleanly and starts it again on the same data
  // directory and port: it closes its binlog with a stop event and opens the
  // next one.
  [[nodiscard]] Status Restart();
  // Kills the server with SIGKILL, as a crash would, and starts it again: its
  // binlog is left without an end event, and it recovers on start.
  [[nodiscard]] Status CrashAndStart();

  // The server's error log so far (for failure messages).
  std::string Log() const;

 private:
  MariaDB() = default;
  [[nodiscard]] Status launch();
  [[nodiscard]] Status shutdown();

  Options opts_;
  std::unique_ptr<Scratch> scratch_;
  std::string dataDir_;
  std::string socket_;
  std::string pidFile_;
  std::string logFile_;
  std::string host_ = "127.0.0.1";
  int port_ = 0;
  int extraPort_ = 0;
  int pid_ = 0;
  bool running_ = false;
};

// What the MariaDB image's entry point does, as a shell script for the fake
// docker to run in front of a container's command: a command that is empty
// or begins with an option or "mariadbd" makes the data directory on an
// empty volume, sets root's password from MARIADB_ROOT_PASSWORD and runs
// this machine's server as the mysql account on 127.0.0.1:3306 of the
// container's network; any other command runs as given.
std::string MariaDBImageEntrypoint();

// One server for the whole test binary, started on first use and stopped
// when the binary exits. The error of a failed start is kept and given to
// every caller.
Result<MariaDB*> SharedMariaDB();

// A server of the given options for the whole test binary, one per name (so
// a test can have a primary and a replica): started on first use of the
// name, stopped when the binary exits. The options of later calls with the
// same name are not looked at.
Result<MariaDB*> SharedMariaDB(const std::string& name, const MariaDB::Options& opts);

}  // namespace tavrin::testkit
