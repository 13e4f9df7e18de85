#include "testing/dbserver/mariadb.h"

#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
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
constexpr int kStartAttempts = 5;
constexpr Duration kStartLimit = 180s;

// The server's programs see nothing of the test's own environment (its
// HOME, its MYSQL_* variables).
std::vector<std::string> serverEnv(const std::string& home) {
  return {"PATH=/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin", "LC_ALL=C", "LANG=C", "HOME=" + home};
}

// This process's environment without the variables that would steer the
// client elsewhere, and with `extra`.
std::vector<std::string> clientEnv(const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  for (const std::string& kv : proc::EnvironWith({})) {
    if (!kv.starts_with("MYSQL") && !kv.starts_with("MARIADB")) env.push_back(kv);
  }
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

Result<std::string> runCaptured(const proc::Spec& spec, std::string_view what) {
  proc::Output out;
  auto r = proc::Run(Context::Background(), spec, &out);
  if (!r) return Fail(fmt::format("{}: {}: {}", what, r.error().Text(), TrimSpace(out.out + "\n" + out.err)));
  return r->out;
}

// A string literal for the set-up statements, read the same whatever the
// server's quoting mode: no backslash may stand in it.
Result<std::string> setupLiteral(std::string_view s) {
  if (s.find('\\') != std::string_view::npos) return Fail("test server names hold no backslash");
  std::string out = "'";
  for (char c : s) {
    out += c;
    if (c == '\'') out += c;
  }
  return out + "'";
}

std::string clientPath() {
  std::string p = proc::LookPath("mariadb");
  return p.empty() ? proc::LookPath("mysql") : p;
}

// Whether the process is gone (or a zombie nobody reaps).
bool processGone(const std::string& pid) {
  auto stat = fs::ReadFile("/proc/" + pid + "/stat");
  if (!stat) return true;
  auto close = stat->rfind(')');
  return close != std::string::npos && close + 2 < stat->size() && (*stat)[close + 2] == 'Z';
}

}  // namespace

Result<std::unique_ptr<MariaDB>> MariaDB::Start(const Options& opts) {
  const std::string installDB = proc::LookPath("mariadb-install-db");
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

  proc::Spec init;
  init.argv = s.Account().Wrap({installDB, "--no-defaults", "--datadir=" + db->dataDir_,
                                "--auth-root-authentication-method=normal", "--skip-test-db", "--skip-name-resolve",
                                "--innodb-buffer-pool-size=16M"});
  init.env = serverEnv(s.Path());
  init.dir = s.Path();
  TAVRIN_TRY(runCaptured(init, "mariadb-install-db"));

  // From here on a dying test binary still takes the server down with it.
  TAVRIN_TRY(db->scratch_->ArmReaper(
      {"sh", "-c", "[ -f \"$1\" ] && kill -KILL \"$(cat \"$1\")\"", "tavrin-maria-stop", db->pidFile_}));

  Error last("mariadbd did not start");
  for (int attempt = 0; attempt < kStartAttempts; ++attempt) {
    TAVRIN_ASSIGN(db->port_, FreeLoopbackPort());
    auto started = db->launch();
    if (started) break;
    last = started.error();
  }
  if (!db->running_) {
    return Fail(Wrap(last, fmt::format("start mariadbd (log: {})", TrimSpace(CutTail(db->Log(), 2000)))));
  }

  // Only root on the socket exists without a password; leave the
  // administrator, with its password from anywhere, and nothing else.
  proc::Spec list;
  list.argv = {clientPath(), "--no-defaults", "--batch", "--skip-column-names", "-S", db->socket_, "-u", "root"};
  list.env = clientEnv({});
  list.stdin_data =
      "SELECT CONCAT(QUOTE(User), '@', QUOTE(Host)) FROM mysql.user "
      "WHERE User <> 'mariadb.sys' AND NOT (User = 'root' AND Host = 'localhost');";
  TAVRIN_ASSIGN(std::string others, runCaptured(list, "list accounts"));
  TAVRIN_ASSIGN(std::string admin, setupLiteral(opts.admin));
  TAVRIN_ASSIGN(std::string password, setupLiteral(opts.password));
  std::string setup;
  for (const std::string& account : Split(TrimSpace(others), "\n")) {
    if (!account.empty()) setup += "DROP USER " + account + ";\n";
  }
  setup += fmt::format(
      "CREATE USER {0}@'%' IDENTIFIED BY {1};\n"
      "GRANT ALL PRIVILEGES ON *.* TO {0}@'%' WITH GRANT OPTION;\n",
      admin, password);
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
  TAVRIN_TRY(runCaptured(list, "set up accounts"));
  return db;
}

Status MariaDB::launch() {
  const Scratch& s = *scratch_;
  auto before = fs::ReadFile(logFile_);
  const size_t offset = before ? before->size() : 0;
  std::vector<std::string> server = s.Account().Wrap(
      {std::string(kServer), "--no-defaults", "--datadir=" + dataDir_, "--socket=" + socket_,
       "--port=" + std::to_string(port_), "--bind-address=127.0.0.1", "--skip-name-resolve", "--pid-file=" + pidFile_,
       "--log-error=" + logFile_, "--tmpdir=" + s.Path(), "--max-connections=40",
       // Speed over durability: the server dies with the test.
       "--innodb-buffer-pool-size=16M", "--innodb-flush-log-at-trx-commit=0", "--skip-log-bin"});
  // In the background, detached from every pipe of this process; the shell
  // tells its process id.
  proc::Spec spec;
  spec.argv = {"sh", "-c", "\"$@\" </dev/null >/dev/null 2>&1 & echo $!", "tavrin-maria-start"};
  spec.argv.insert(spec.argv.end(), server.begin(), server.end());
  spec.env = serverEnv(s.Path());
  spec.dir = s.Path();
  TAVRIN_ASSIGN(std::string pidText, runCaptured(spec, "mariadbd"));
  const std::string pid(TrimSpace(pidText));

  bool aborted = false;
  auto ready = PollUntil(Context::Background(), 50ms, kStartLimit, [&] {
    auto log = fs::ReadFile(logFile_);
    const std::string fresh = log && log->size() > offset ? log->substr(offset) : std::string();
    if (fresh.find("ready for connections") != std::string::npos) return true;
    aborted = fresh.find("Aborting") != std::string::npos || processGone(pid);
    return aborted;
  });
  if (!ready) return Fail(ready.error());
  if (!*ready) return Fail("mariadbd did not start in time");
  if (aborted) return Fail("mariadbd stopped while starting");
  running_ = true;
  return {};
}

Status MariaDB::shutdown() {
  if (!running_) return {};
  const std::string admin = proc::LookPath("mariadb-admin").empty() ? "mysqladmin" : "mariadb-admin";
  proc::Spec spec;
  spec.argv = {admin, "--no-defaults", "-S", socket_, "-u", opts_.admin, "shutdown"};
  spec.env = clientEnv({"MYSQL_PWD=" + opts_.password});
  TAVRIN_TRY(runCaptured(spec, "mariadb-admin shutdown"));
  // The server removes its process id file as the last thing it does.
  auto gone = PollUntil(Context::Background(), 50ms, 60s, [&] { return !fs::Exists(pidFile_); });
  running_ = false;
  if (!gone || !*gone) return Fail("mariadbd did not stop");
  return {};
}

MariaDB::~MariaDB() {
  (void)shutdown();
  // The scratch directory (and the reaper, which kills what is left) go
  // with scratch_.
}

Result<std::string> MariaDB::SQL(const std::string& script) const {
  proc::Spec spec;
  spec.argv = {clientPath(), "--no-defaults", "--batch", "--skip-column-names", "-S", socket_, "-u", opts_.admin};
  spec.env = clientEnv({"MYSQL_PWD=" + opts_.password});
  spec.stdin_data = script;
  return runCaptured(spec, "mariadb");
}

Result<std::string> MariaDB::SQLAs(const std::string& user, const std::string& password,
                                   const std::string& script) const {
  proc::Spec spec;
  spec.argv = {clientPath(), "--no-defaults", "--batch", "--skip-column-names", "--protocol=TCP",
               "-h",         host_,           "-P",      std::to_string(port_), "-u",
               user};
  spec.env = clientEnv({"MYSQL_PWD=" + password});
  spec.stdin_data = script;
  return runCaptured(spec, "mariadb");
}

std::string MariaDB::Log() const {
  auto text = fs::ReadFile(logFile_);
  return text ? *text : std::string();
}

Result<MariaDB*> SharedMariaDB() {
  static std::once_flag once;
  static MariaDB* server = nullptr;
  static std::optional<Error> failure;
  std::call_once(once, [] {
    auto started = MariaDB::Start();
    if (!started) {
      failure = started.error();
      return;
    }
    server = started->release();
    // Registered after everything the server's stop uses has come into
    // being, so it runs before any of that is torn down.
    std::atexit([] {
      delete server;
      server = nullptr;
    });
  });
  if (failure) return Fail(*failure);
  return server;
}

}  // namespace tavrin::testkit
