/*
 * Runs a private MariaDB server for tests. Start checks for the server and client tools, makes a
 * scratch directory, fills the data directory through InitFromTemplate with mariadb-install-db,
 * arms a reaper that kills the server by its pid file, launches on a free loopback port with
 * retries, then replaces the default accounts with the configured administrator. launch reads only
 * the part of the error log written after it began, to tell readiness from failure; shutdown,
 * Restart and CrashAndStart build on it, with running_ and pid_ recording what is up. SQL speaks
 * over the socket, SQLAs over TCP.
 */
#include "testing/dbserver/mariadb.h"

#include <signal.h>

#include <fmt/format.h>

#include <cerrno>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>

#include "internal/base/files.h"
#include "internal/base/process.h"
#include "internal/base/strings.h"
#include "internal/base/time.h"

namespace tavrin::testkit {

namespace {

using namespace std::chrono_literals;

constexpr std::string_view kServer = "/usr/sbin/mariadbd";
// A free port can be taken by another process before the server binds it, so the launch is retried
// on a fresh port up to this many times.
constexpr int kStartAttempts = 5;
// A small redo log: every start copies the data directory, and the default
// log alone is 96 MiB.
constexpr const char* kLogFileSize = "--innodb-log-file-size=8M";
constexpr Duration kStartLimit = 180s;

// A string literal for the set-up statements, read the same whatever the
// server's quoting mode: no backslash may stand in it.
Result<std::string> setupLiteral(std::string_view s) {
  // A quote inside is doubled, so it's becomes 'it''s'; a backslash escapes in some quoting modes
  // and not in others, so it is refused outright.
  if (s.find('\\') != std::string_view::npos) return Fail("test server names hold no backslash");
  std::string out = "'";
  for (char c : s) {
    out += c;
    if (c == '\'') out += c;
  }
  return out + "'";
}

std::string clientPath() {
  // Prefers the mariadb client, falls back to mysql, and is empty when neither is on PATH.
  std::string p = proc::LookPath("mariadb");
  return p.empty() ? proc::LookPath("mysql") : p;
}

}  // namespace

Result<std::unique_ptr<MariaDB>> MariaDB::Start(const Options& opts) {
  const std::string installDB = proc::LookPath("mariadb-install-db");
  // All three are needed: the server, the installer for the data directory and a client for the
  // account set-up.
  if (!fs::IsRegular(std::string(kServer)) || installDB.empty() || clientPath().empty()) {
    return Fail(fmt::format("no MariaDB server at {} (install Debian's mariadb-server package)", kServer));
  }
  std::unique_ptr<MariaDB> db(new MariaDB());
  db->opts_ = opts;
  TAVRIN_ASSIGN(db->scratch_, Scratch::Make("tavrin-maria-"));
  const Scratch& s = *db->scratch_;
  db->dataDir_ = fs::Join(s.Path(), "data");
  db->socket_ = fs::Join(s.Path(), "mysqld.sock");
  db->pidFile_ = fs::Join(s.Path(), "mysqld.pid");
  db->logFile_ = fs::Join(s.Path(), "server.log");

  TAVRIN_TRY(InitFromTemplate(
      s.Account(), std::string(kServer), "mariadb\n" + std::string(kLogFileSize), db->dataDir_,
      [&](const std::string& dir) -> Status {
        // The same log size as launch passes, so the installed redo log matches the server that
        // opens it.
        proc::Spec init{.argv = s.Account().Wrap({installDB, "--no-defaults", "--datadir=" + fs::Join(dir, "data"),
                                                  "--auth-root-authentication-method=normal", "--skip-test-db",
                                                  "--skip-name-resolve", "--innodb-buffer-pool-size=16M", kLogFileSize,
                                                  // Its temporary tables go in the directory
                                                  // made for it: installs running side by side
                                                  // in the shared /tmp trip over each other's
                                                  // files.
                                                  "--tmpdir=" + dir}),
                        .env = ServerEnv(dir),
                        .dir = dir};
        TAVRIN_TRY(RunCaptured(init, "mariadb-install-db"));
        return {};
      }));

  // From here on a dying test binary still takes the server down with it.
  TAVRIN_TRY(db->scratch_->ArmReaper(
      {"sh", "-c", "[ -f \"$1\" ] && kill -KILL \"$(cat \"$1\")\"", "tavrin-maria-stop", db->pidFile_}));

  // Holds the error of the latest failed attempt for the final message.
  Error last("mariadbd did not start");
  for (int attempt = 0; attempt < kStartAttempts; ++attempt) {
    TAVRIN_ASSIGN(db->port_, FreeLoopbackPort());
    if (opts.extra_port) {
      TAVRIN_ASSIGN(db->extraPort_, FreeLoopbackPort());
      // Two draws can return the same port; that attempt launches nothing but still counts toward
      // kStartAttempts.
      if (db->extraPort_ == db->port_) continue;
    }
    auto started = db->launch();
    if (started) break;
    last = started.error();
  }
  // Only a successful launch sets running_, so it tells whether any attempt worked.
  if (!db->running_) {
    return Fail(Wrap(last, fmt::format("start mariadbd (log: {})", TrimSpace(CutTail(db->Log(), 2000)))));
  }

  // Only root on the socket exists without a password; leave the
  // administrator, with its password from anywhere, and nothing else.
  proc::Spec list;
  // One Spec serves twice: first to list accounts, then with stdin_data replaced to run the set-up
  // script, both as root over the socket.
  list.argv = {clientPath(), "--no-defaults", "--batch", "--skip-column-names", "-S", db->socket_, "-u", "root"};
  list.env = ClientEnv({"MYSQL", "MARIADB"}, {});
  // QUOTE makes each row ready for DROP USER: an account app on host % comes back as 'app'@'%'.
  list.stdin_data =
      "SELECT CONCAT(QUOTE(User), '@', QUOTE(Host)) FROM mysql.user "
      "WHERE User <> 'mariadb.sys' AND NOT (User = 'root' AND Host = 'localhost');";
  TAVRIN_ASSIGN(std::string others, RunCaptured(list, "list accounts"));
  TAVRIN_ASSIGN(std::string admin, setupLiteral(opts.admin));
  TAVRIN_ASSIGN(std::string password, setupLiteral(opts.password));
  std::string setup;
  // One DROP USER per line of output; the empty line of an empty result is skipped.
  for (const std::string& account : Split(TrimSpace(others), "\n")) {
    if (!account.empty()) setup += "DROP USER " + account + ";\n";
  }
  setup += fmt::format(
      "CREATE USER {0}@'%' IDENTIFIED BY {1};\n"
      "GRANT ALL PRIVILEGES ON *.* TO {0}@'%' WITH GRANT OPTION;\n",
      admin, password);
  // For root the localhost account already exists and only gets the password; another name gets a
  // localhost account too, and root@localhost is given the same password all the same.
  if (opts.admin == "root") {
    setup += fmt::format("ALTER USER 'root'@'localhost' IDENTIFIED BY {};\n", password);
  } else {
    setup += fmt::format(
        "CREATE USER {0}@'localhost' IDENTIFIED BY {1};\n"
        "GRANT ALL PRIVILEGES ON *.* TO {0}@'localhost' WITH GRANT OPTION;\n"
        "ALTER USER 'root'@'localhost' IDENTIFIED BY {1};\n",
        admin, password);
  }
  setup += "FLUSH PRIVILEGES;\n";
  list.stdin_data = setup;
  TAVRIN_TRY(RunCaptured(list, "set up accounts"));
  return db;
}

Status MariaDB::launch() {
  const Scratch& s = *scratch_;
  // Only log text after this offset counts, so a "ready for connections" line from an earlier run
  // cannot end the wait: with a 5000-byte log the check reads from byte 5000 on.
  auto before = fs::ReadFile(logFile_);
  const size_t offset = before ? before->size() : 0;
  std::vector<std::string> argv = {std::string(kServer), "--no-defaults", "--datadir=" + dataDir_,
                                   "--socket=" + socket_, "--port=" + std::to_string(port_), "--bind-address=127.0.0.1",
                                   "--skip-name-resolve", "--pid-file=" + pidFile_, "--log-error=" + logFile_,
                                   "--tmpdir=" + s.Path(), "--max-connections=40",
                                   // No sync to disk, which only a machine's crash needs: the
                                   // redo log still reaches the kernel at every commit, so a
                                   // killed server keeps each transaction that its binlog holds.
                                   "--innodb-buffer-pool-size=16M", "--innodb-flush-log-at-trx-commit=2", kLogFileSize};
  // Binary logging stays off unless a binlog base name is given; turning it on also needs a server
  // id.
  if (opts_.binlog.empty()) {
    argv.push_back("--skip-log-bin");
  } else {
    argv.push_back("--log-bin=" + opts_.binlog);
    argv.push_back("--server-id=1");
  }
  if (!opts_.binlog_checksum.empty()) argv.push_back("--binlog-checksum=" + opts_.binlog_checksum);
  if (!opts_.binlog_format.empty()) argv.push_back("--binlog-format=" + opts_.binlog_format);
  if (!opts_.sql_mode.empty()) argv.push_back("--sql-mode=" + opts_.sql_mode);
  // extraPort_ is zero unless Start drew one for extra_port.
  if (extraPort_ != 0) argv.push_back("--extra-port=" + std::to_string(extraPort_));
  TAVRIN_ASSIGN(const int pid, s.StartDetached(argv, "mariadbd"));
  pid_ = pid;

  bool aborted = false;
  // Reads the fresh log every 50 ms up to kStartLimit; the ready line ends the wait with success,
  // while "Aborting" or a vanished process ends it with aborted set.
  auto ready = PollUntil(Context::Background(), 50ms, kStartLimit, [&] {
    auto log = fs::ReadFile(logFile_);
    const std::string fresh = log && log->size() > offset ? log->substr(offset) : std::string();
    if (fresh.find("ready for connections") != std::string::npos) return true;
    aborted = fresh.find("Aborting") != std::string::npos || ProcessGone(pid);
    return aborted;
  });
  if (!ready) return Fail(ready.error());
  // False means the limit passed with neither sign in the log.
  if (!*ready) return Fail("mariadbd did not start in time");
  if (aborted) return Fail("mariadbd stopped while starting");
  running_ = true;
  return {};
}

Status MariaDB::shutdown() {
  if (!running_) return {};
  const std::string admin = proc::LookPath("mariadb-admin").empty() ? "mysqladmin" : "mariadb-admin";
  proc::Spec spec;
  // Authenticates as the administrator over the socket; the password travels in MYSQL_PWD, not on
  // the command line.
  spec.argv = {admin, "--no-defaults", "-S", socket_, "-u", opts_.admin, "shutdown"};
  spec.env = ClientEnv({"MYSQL", "MARIADB"}, {"MYSQL_PWD=" + opts_.password});
  TAVRIN_TRY(RunCaptured(spec, "mariadb-admin shutdown"));
  // The server removes its process id file as the last thing it does.
  auto gone = PollUntil(Context::Background(), 50ms, 60s, [&] { return !fs::Exists(pidFile_); });
  // Cleared even when the wait fails, so a later call, such as the destructor's, does not try
  // again.
  running_ = false;
  if (!gone || !*gone) return Fail("mariadbd did not stop");
  return {};
}

Status MariaDB::Restart() {
  // A failed shutdown returns its error and skips the launch.
  TAVRIN_TRY(shutdown());
  return launch();
}

Status MariaDB::CrashAndStart() {
  // Only a server this object has running is killed; otherwise this is a plain launch.
  if (running_ && pid_ > 0) {
    if (::kill(pid_, SIGKILL) != 0) return Fail(MakeSysError("kill", "mariadbd", errno));
    // Waits for the process to be gone so the new server does not meet the old one on its port,
    // socket or data files.
    auto gone = PollUntil(Context::Background(), 20ms, 60s, [&] { return ProcessGone(pid_); });
    if (!gone || !*gone) return Fail("mariadbd did not die");
    running_ = false;
  }
  return launch();
}

MariaDB::~MariaDB() {
  (void)shutdown();
  // The scratch directory (and the reaper, which kills what is left) go
  // with scratch_.
}

Result<std::string> MariaDB::SQL(const std::string& script) const {
  proc::Spec spec;
  spec.argv = {clientPath(), "--no-defaults", "--batch", "--skip-column-names", "-S", socket_, "-u", opts_.admin};
  spec.env = ClientEnv({"MYSQL", "MARIADB"}, {"MYSQL_PWD=" + opts_.password});
  spec.stdin_data = script;
  return RunCaptured(spec, "mariadb");
}

Result<std::string> MariaDB::SQLAs(const std::string& user, const std::string& password,
                                   const std::string& script) const {
  proc::Spec spec;
  spec.argv = {clientPath(), "--no-defaults", "--batch", "--skip-column-names", "--protocol=TCP",
               "-h",         host_,           "-P",      std::to_string(port_), "-u",
               user};
  spec.env = ClientEnv({"MYSQL", "MARIADB"}, {"MYSQL_PWD=" + password});
  spec.stdin_data = script;
  return RunCaptured(spec, "mariadb");
}

// Waits until the current binary log holds a Binlog_checkpoint event naming that same log,
// checking every 20 ms for up to 30 s; last keeps why the latest check missed, for the error
// message.
Status MariaDB::WaitBinlogCheckpoint() const {
  std::string current;
  std::string last;
  auto done = PollUntil(Context::Background(), 20ms, 30s, [&] {
    // The names are the server's own: letters, digits, dots, dashes.
    auto status = SQL("SHOW MASTER STATUS;");
    if (!status) {
      last = status.error().Text();
      return false;
    }
    // The first tab-separated column of SHOW MASTER STATUS is the current binlog's file name; no
    // such column means binary logging is off.
    const std::vector<std::string> f = Split(TrimSpace(*status), "\t");
    if (f.empty() || f[0].empty()) {
      last = "binary logging is off";
      return false;
    }
    current = f[0];
    auto events = SQL("SHOW BINLOG EVENTS IN '" + current + "';");
    if (!events) {
      last = events.error().Text();
      return false;
    }
    // Log_name, Pos, Event_type, Server_id, End_log_pos, Info.
    for (const std::string& line : Split(*events, "\n")) {
      const std::vector<std::string> e = Split(line, "\t");
      // Only a checkpoint whose Info column names the current file counts; rows with fewer than
      // six columns are skipped.
      if (e.size() >= 6 && e[2] == "Binlog_checkpoint" && TrimSpace(e[5]) == current) return true;
    }
    last = "no checkpoint event names it yet";
    return false;
  });
  if (!done) return Fail(done.error());
  if (!*done) return Fail(fmt::format("binlog {} did not settle: {}", current, last));
  return {};
}

std::string MariaDB::Log() const { return ReadLog(logFile_); }

std::string MariaDBImageEntrypoint() {
  return "set -e\n"
         "case \"${1:-}\" in \"\"|-*|mariadbd) ;; *) exec \"$@\";; esac\n"
         "d=/var/lib/mysql\n"
         "if [ ! -d \"$d/mysql\" ]; then\n"
         "  mariadb-install-db --no-defaults --user=mysql --datadir=\"$d\" --skip-test-db "
         "--auth-root-authentication-method=normal >/dev/null\n"
         "fi\n"
         "chown -R mysql:mysql \"$d\"\n"
         "init=$(mktemp)\n"
         "printf \"ALTER USER root@localhost IDENTIFIED BY '%s';\\n\" \"$MARIADB_ROOT_PASSWORD\" > \"$init\"\n"
         "chmod 0644 \"$init\"\n"
         "exec /usr/sbin/mariadbd --no-defaults --user=mysql --datadir=\"$d\" --port=3306 "
         "--bind-address=127.0.0.1 --socket=\"$d/scratch.sock\" --init-file=\"$init\" --skip-log-bin\n";
}

Result<MariaDB*> SharedMariaDB() { return SharedServer<MariaDB>(); }

Result<MariaDB*> SharedMariaDB(const std::string& name, const MariaDB::Options& opts) {
  return SharedNamedServer<MariaDB>(name, opts);
}

}  // namespace tavrin::testkit
