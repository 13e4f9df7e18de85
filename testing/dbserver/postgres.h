// A throwaway PostgreSQL server for a test binary: Debian's server binaries,
// a cluster made by initdb in a scratch directory, listening on 127.0.0.1 at
// a free port (and on a unix socket in the scratch directory), running as an
// unprivileged account when the tests run as root, stopped and removed
// whatever happens.
//
//   auto pg = testkit::SharedPostgres();   // one per test binary
//   ASSERT_TRUE(pg) << pg.error().Text();
//   (*pg)->Psql("postgres", "CREATE DATABASE app");
//
// Over TCP the server asks for passwords (scram-sha-256); over its socket it
// trusts every local connection. It serves physical replication (wal_level
// replica, replication slots) over TCP to its superuser, as a primary does
// for a WAL receiver and pg_basebackup.
#pragma once

#include <memory>
#include <string>

#include "internal/base/error.h"
#include "testing/dbserver/scratch.h"

namespace tavrin::testkit {

class Postgres {
 public:
  struct Options {
    std::string superuser = "postgres";
    std::string password = "tavrin-test-superuser";
    // false drops the rules of pg_hba.conf that admit replication
    // connections, so that no account can open one.
    bool hba_replication = true;
    // More lines for the server's configuration ("max_replication_slots =
    // 3\n").
    std::string settings{};
  };

  // initdb and start; fails when the server binaries are not installed.
  static Result<std::unique_ptr<Postgres>> Start(const Options& opts);
  static Result<std::unique_ptr<Postgres>> Start() { return Start(Options{}); }
  // Stops the server and removes every file it had.
  ~Postgres();
  Postgres(const Postgres&) = delete;
  Postgres& operator=(const Postgres&) = delete;

  const std::string& Host() const { return host_; }  // "127.0.0.1"
  int Port() const { return port_; }
  const std::string& SocketDir() const { return socketDir_; }
  const std::string& Superuser() const { return opts_.superuser; }
  const std::string& Password() const { return opts_.password; }
  // The directory of the server's own programs (psql, pg_ctl, ...).
  const std::string& BinDir() const { return binDir_; }

  // A fast shutdown that keeps the data; Resume starts it again on the same
  // port.
  [[nodiscard]] Status Stop();
  [[nodiscard]] Status Resume();
  bool Running() const { return running_; }

  // Runs a script as the superuser over the socket, stopping at the first
  // error; gives what psql printed (unaligned, tuples only).
  Result<std::string> Psql(const std::string& database, const std::string& script) const;
  // The same as another role, over TCP with its password.
  Result<std::string> PsqlAs(const std::string& user, const std::string& password, const std::string& database,
                             const std::string& script) const;

  // The server's log so far (for failure messages).
  std::string Log() const;

 private:
  Postgres() = default;
  [[nodiscard]] Status pgctl(const std::vector<std::string>& args) const;
  // psql on a script from standard input; `env` is added to the client's.
  Result<std::string> runPsql(const std::string& host, const std::string& user, const std::vector<std::string>& env,
                              const std::string& database, const std::string& script) const;

  Options opts_;
  std::unique_ptr<Scratch> scratch_;
  std::string binDir_;
  std::string dataDir_;
  std::string socketDir_;
  std::string logFile_;
  std::string host_ = "127.0.0.1";
  int port_ = 0;
  bool running_ = false;
};

// The directory of the newest PostgreSQL server installed as Debian lays it
// out (/usr/lib/postgresql/<version>/bin), or an error.
Result<std::string> PostgresBinDir();

// What the PostgreSQL image's entry point does, as a shell script for the
// fake docker to run in front of a container's command: a command that is
// empty or begins with an option or "postgres" runs this machine's server as
// the postgres account on 127.0.0.1:5432 of the container's network (a
// "-c port=N" of the command wins), any other command runs as given.
Result<std::string> PostgresImageEntrypoint();

// One server for the whole test binary, started on first use and stopped
// when the binary exits. The error of a failed start is kept and given to
// every caller.
Result<Postgres*> SharedPostgres();

// A server of the given options for the whole test binary, one per name:
// started on first use of the name, stopped when the binary exits. The
// options of later calls with the same name are not looked at.
Result<Postgres*> SharedPostgres(const std::string& name, const Postgres::Options& opts);

}  // namespace tavrin::testkit
