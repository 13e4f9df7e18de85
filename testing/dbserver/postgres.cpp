/*
 * Starts and drives a disposable PostgreSQL cluster for tests. Start finds the newest installed
 * server and fills the data directory by copying a cached initdb template, or by running initdb.
 * It arms a reaper that stops the server with pg_ctl should the test binary die, edits pg_hba.conf
 * and postgresql.conf, then tries to start on fresh loopback ports. Stop and Resume switch
 * running_ through pg_ctl, and the destructor stops a running server before scratch_ removes every
 * file.
 */
#include "testing/dbserver/postgres.h"

#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <optional>

#include "internal/base/crypto.h"
#include "internal/base/files.h"
#include "internal/base/process.h"
#include "internal/base/strings.h"

namespace tavrin::testkit {

namespace {

constexpr std::string_view kDebianRoot = "/usr/lib/postgresql";
// A port from FreeLoopbackPort may be taken by another process before the server binds it, so
// Start tries this many fresh ports.
constexpr int kStartAttempts = 5;

// A libpq connection string naming exactly this database.
std::string dbnameArg(const std::string& database) {
  // Each quote or backslash gets a backslash inside the quoted value, so a name such as o'k
  // becomes dbname='o\'k' and is read whole.
  std::string out = "dbname='";
  for (char c : database) {
    if (c == '\'' || c == '\\') out += '\\';
    out += c;
  }
  return out + "'";
}

// Removes every rule whose database field is "replication".
Status dropReplicationRules(const std::string& hba) {
  TAVRIN_ASSIGN(std::string text, fs::ReadFile(hba));
  std::string kept;
  for (const std::string& line : Split(text, "\n")) {
    const std::vector<std::string> f = Fields(line);
    // Only uncommented lines whose second field is replication are dropped, such as a "host
    // replication all ..." rule; every other line is kept in order.
    if (f.size() >= 2 && !f[0].starts_with("#") && f[1] == "replication") continue;
    kept += line + "\n";
  }
  TAVRIN_TRY(fs::WriteFile(hba, kept, 0600));
  return {};
}

}  // namespace

// A command that is empty or starts with a dash gets postgres put in front; the fixed -c settings
// come before the command's own arguments, so a later -c port=N from the command wins.
Result<std::string> PostgresImageEntrypoint() {
  TAVRIN_ASSIGN(const std::string bin, PostgresBinDir());
  return "case \"${1:-}\" in \"\"|-*) set -- postgres \"$@\";; esac\n"
         "if [ \"$1\" = postgres ]; then\n"
         "  shift\n"
         "  exec setpriv --reuid=postgres --regid=postgres --init-groups " +
         bin +
         "/postgres -c listen_addresses=127.0.0.1 -c port=5432 -c unix_socket_directories= \"$@\"\n"
         "fi\n"
         "exec \"$@\"\n";
}

Result<std::string> PostgresBinDir() {
  auto versions = fs::ReadSubdirs(std::string(kDebianRoot));
  if (!versions || versions->empty()) {
    return Fail(fmt::format("no PostgreSQL server under {} (install Debian's postgresql package)", kDebianRoot));
  }
  // The newest: highest major version number.
  std::vector<std::pair<int, std::string>> found;
  for (const std::string& v : *versions) {
    const std::string bin = fs::Join({kDebianRoot, v, "bin"});
    if (!fs::IsRegular(fs::Join(bin, "initdb")) || !fs::IsRegular(fs::Join(bin, "pg_ctl"))) continue;
    // atoi reads the leading major number, so 16 sorts above 9 as a number; a name with no leading
    // digits counts as 0.
    found.emplace_back(std::atoi(v.c_str()), bin);
  }
  if (found.empty()) return Fail(fmt::format("no PostgreSQL server binaries under {}", kDebianRoot));
  std::sort(found.begin(), found.end());
  return found.back().second;
}

Result<std::unique_ptr<Postgres>> Postgres::Start(const Options& opts) {
  std::unique_ptr<Postgres> pg(new Postgres());
  pg->opts_ = opts;
  TAVRIN_ASSIGN(pg->binDir_, PostgresBinDir());
  TAVRIN_ASSIGN(pg->scratch_, Scratch::Make("tavrin-pg-"));
  const Scratch& s = *pg->scratch_;
  pg->dataDir_ = fs::Join(s.Path(), "data");
  pg->socketDir_ = fs::Join(s.Path(), "sock");
  pg->logFile_ = fs::Join(s.Path(), "server.log");
  TAVRIN_TRY(s.MakeDir(pg->socketDir_, 0700));
  const std::vector<std::string> initArgs = {
      "-U", opts.superuser, "--auth-local=trust", "--auth-host=scram-sha-256", "--no-sync", "--no-locale",
      "-E", "UTF8"};
  const std::string initdb = fs::Join(pg->binDir_, "initdb");
  // The key carries the initdb arguments and a hash of the password, so another superuser or
  // password gets its own cached template. The callback runs initdb into dir/data and passes the
  // password through a file, not the command line.
  TAVRIN_TRY(InitFromTemplate(
      s.Account(), initdb, "postgres\n" + Join(initArgs, "\n") + "\n" + crypto::Sha256Hex(opts.password), pg->dataDir_,
      [&](const std::string& dir) -> Status {
        const std::string pwfile = fs::Join(dir, "pwfile");
        TAVRIN_TRY(fs::WriteFile(pwfile, opts.password + "\n", 0600));
        // initdb runs as the server account, which must be able to read the password file.
        if (s.Account().drop && ::chown(pwfile.c_str(), s.Account().uid, s.Account().gid) != 0) {
          return Fail(MakeSysError("chown", pwfile, errno));
        }
        std::vector<std::string> argv = {initdb, "-D", fs::Join(dir, "data"), "--pwfile=" + pwfile};
        argv.insert(argv.end(), initArgs.begin(), initArgs.end());
        proc::Spec init{.argv = s.Account().Wrap(argv), .env = ServerEnv(dir)};
        auto done = RunCaptured(init, "initdb");
        Discard(fs::Remove(pwfile), "the password file is only read by initdb; its directory goes with the test");
        if (!done) return Fail(done.error());
        return {};
      }));

  // From here on a dying test binary still takes the server down with it.
  TAVRIN_TRY(pg->scratch_->ArmReaper(
      s.Account().Wrap({fs::Join(pg->binDir_, "pg_ctl"), "-D", pg->dataDir_, "stop", "-m", "immediate", "-w"})));

  // Done before the first start, so the server never loads the replication rules.
  if (!opts.hba_replication) TAVRIN_TRY(dropReplicationRules(fs::Join(pg->dataDir_, "pg_hba.conf")));

  const std::string conf = fs::Join(pg->dataDir_, "postgresql.conf");
  TAVRIN_ASSIGN(std::string confText, fs::ReadFile(conf));
  // The include is appended once; each attempt rewrites only tavrin-test.conf, so a retry changes
  // the port without growing postgresql.conf.
  TAVRIN_TRY(fs::WriteFile(conf, confText + "\ninclude 'tavrin-test.conf'\n", 0600));

  Error last("postgres did not start");
  for (int attempt = 0; attempt < kStartAttempts; ++attempt) {
    TAVRIN_ASSIGN(pg->port_, FreeLoopbackPort());
    // Speed over durability: the cluster dies with the test.
    const std::string settings = fmt::format(
        "listen_addresses = '127.0.0.1'\n"
        "port = {}\n"
        "unix_socket_directories = '{}'\n"
        "fsync = off\n"
        "synchronous_commit = off\n"
        "full_page_writes = off\n"
        "max_connections = 40\n"
        "shared_buffers = 16MB\n"
        // Physical replication for the WAL shipping tests: a slot, a
        // receiver and a base backup at once.
        "wal_level = replica\n"
        "max_wal_senders = 10\n"
        "max_replication_slots = 10\n"
        // A test's own settings come last, so they win.
        "{}",
        pg->port_, pg->socketDir_, opts.settings.empty() ? "" : opts.settings + "\n");
    TAVRIN_TRY(s.WriteFile(fs::Join(pg->dataDir_, "tavrin-test.conf"), settings, 0600));
    // On failure running_ stays false, so the next attempt starts again on the new port.
    auto started = pg->Resume();
    if (started) return pg;
    last = started.error();
  }
  // The last 2000 characters of the server log go with the last attempt's error.
  return Fail(Wrap(last, fmt::format("start postgres (log: {})", TrimSpace(CutTail(pg->Log(), 2000)))));
}

Postgres::~Postgres() {
  if (running_) (void)Stop();
  // The scratch directory (and the reaper) go with scratch_.
}

Status Postgres::pgctl(const std::vector<std::string>& args) const {
  proc::Spec spec;
  std::vector<std::string> argv = {fs::Join(binDir_, "pg_ctl"), "-D", dataDir_};
  argv.insert(argv.end(), args.begin(), args.end());
  spec.argv = scratch_->Account().Wrap(argv);
  spec.env = ServerEnv(scratch_->Path());
  // The error label is the last argument, such as start.
  TAVRIN_TRY(RunCaptured(spec, "pg_ctl " + (args.empty() ? std::string() : args.back())));
  return {};
}

Status Postgres::Stop() {
  if (!running_) return {};
  // running_ is cleared only on success, so the destructor tries again after a failed Stop.
  TAVRIN_TRY(pgctl({"stop", "-m", "fast", "-w", "-t", "60"}));
  running_ = false;
  return {};
}

Status Postgres::Resume() {
  if (running_) return {};
  // -w returns only once the server accepts connections, within 60 seconds; the server's output
  // goes to logFile_, which Log reads.
  TAVRIN_TRY(pgctl({"-l", logFile_, "-w", "-t", "60", "start"}));
  running_ = true;
  return {};
}

Result<std::string> Postgres::Psql(const std::string& database, const std::string& script) const {
  // A host that is a directory path makes the client use the unix socket there, where local
  // connections are trusted, so no password is passed.
  return runPsql(socketDir_, opts_.superuser, {}, database, script);
}

Result<std::string> Postgres::PsqlAs(const std::string& user, const std::string& password, const std::string& database,
                                     const std::string& script) const {
  return runPsql(host_, user, {"PGPASSWORD=" + password}, database, script);
}

Result<std::string> Postgres::runPsql(const std::string& host, const std::string& user,
                                      const std::vector<std::string>& env, const std::string& database,
                                      const std::string& script) const {
  proc::Spec spec;
  // -X skips any psqlrc, -A and -t print bare unaligned rows, ON_ERROR_STOP makes psql exit
  // nonzero at the first failing statement, and -f - reads the script from standard input.
  spec.argv = {fs::Join(binDir_, "psql"),
               "-X",
               "-A",
               "-t",
               "-q",
               "-v",
               "ON_ERROR_STOP=1",
               "-h",
               host,
               "-p",
               std::to_string(port_),
               "-U",
               user,
               "-d",
               dbnameArg(database),
               "-f",
               "-"};
  // Inherited PG-prefixed variables are dropped so the caller's environment cannot redirect the
  // connection; env is added after them.
  spec.env = ClientEnv({"PG"}, env);
  spec.stdin_data = script;
  return RunCaptured(spec, "psql");
}

std::string Postgres::Log() const { return ReadLog(logFile_); }

Result<Postgres*> SharedPostgres() { return SharedServer<Postgres>(); }

Result<Postgres*> SharedPostgres(const std::string& name, const Postgres::Options& opts) {
  return SharedNamedServer<Postgres>(name, opts);
}

}  // namespace tavrin::testkit
