/*
 * Starts and drives a disposable Redis server for tests. Start arms a reaper that kills the
 * process named in the pid file, then retries launch on fresh loopback ports. launch writes a
 * configuration file, starts redis-server detached and polls PING until it answers. Cli runs
 * redis-cli against the server with its password, and the destructor asks the server to shut down
 * before scratch_ removes its files.
 */
#include "testing/dbserver/redis.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <fmt/format.h>

#include <chrono>
#include <mutex>
#include <optional>

#include "internal/base/files.h"
#include "internal/base/process.h"
#include "internal/base/strings.h"
#include "internal/base/time.h"

namespace tavrin::testkit {

namespace {

using namespace std::chrono_literals;

constexpr int kStartAttempts = 5;
constexpr Duration kStartLimit = 60s;

}  // namespace

Result<std::unique_ptr<Redis>> Redis::Start(const Options& opts) {
  if (proc::LookPath("redis-server").empty() || proc::LookPath("redis-cli").empty()) {
    return Fail("no redis-server or redis-cli on PATH (install Debian's redis-server package)");
  }
  std::unique_ptr<Redis> r(new Redis());
  r->opts_ = opts;
  TAVRIN_ASSIGN(r->scratch_, Scratch::Make("tavrin-redis-"));
  r->pidFile_ = fs::Join(r->scratch_->Path(), "redis.pid");
  r->logFile_ = fs::Join(r->scratch_->Path(), "redis.log");
  // The shell gets tavrin-redis-stop as $0 and the pid file as $1, and kills nothing when the file
  // was never written.
  TAVRIN_TRY(r->scratch_->ArmReaper(
      {"sh", "-c", "[ -f \"$1\" ] && kill -KILL \"$(cat \"$1\")\"", "tavrin-redis-stop", r->pidFile_}));

  Error last("redis-server did not start");
  for (int attempt = 0; attempt < kStartAttempts; ++attempt) {
    TAVRIN_ASSIGN(r->port_, FreeLoopbackPort());
    auto started = r->launch();
    if (started) return r;
    last = started.error();
  }
  return Fail(Wrap(last, fmt::format("start redis-server (log: {})", TrimSpace(CutTail(r->Log(), 2000)))));
}

Status Redis::launch() {
  const Scratch& s = *scratch_;
  // The password reaches the server through its configuration on standard
  // input, never through its arguments (which any local user can read).
  std::string config =
      fmt::format("bind 127.0.0.1\nport {}\ndir {}\npidfile {}\nlogfile {}\nsave \"\"\nappendonly no\ndaemonize no\n",
                  port_, s.Path(), pidFile_, logFile_);
  // The password is written inside double quotes in the configuration, so one of these characters
  // would end or break that line.
  if (opts_.password.find_first_of("\"\\\n") != std::string::npos) {
    return Fail("test server passwords hold no quote, backslash or line feed");
  }
  // A dump is a replica's full sync, which a server otherwise holds back for
  // a few seconds waiting for more replicas.
  config += "repl-diskless-sync-delay 0\n";
  if (!opts_.password.empty()) config += "requirepass \"" + opts_.password + "\"\n";
  const std::string confFile = fs::Join(s.Path(), "redis.conf");
  TAVRIN_TRY(s.WriteFile(confFile, config, 0600));
  TAVRIN_ASSIGN(pid_, s.StartDetached({proc::LookPath("redis-server"), confFile}, "redis-server"));

  // Every 20 ms for up to 60 seconds; a process that exits ends the wait early, and the check
  // after it turns that into an error.
  auto ready = PollUntil(Context::Background(), 20ms, kStartLimit, [&] {
    if (ProcessGone(pid_)) return true;
    auto pong = Cli({"PING"});
    return pong && TrimSpace(*pong) == "PONG";
  });
  if (!ready) return Fail(ready.error());
  if (!*ready) return Fail("redis-server did not start in time");
  if (ProcessGone(pid_)) return Fail("redis-server stopped while starting");
  return {};
}

Redis::~Redis() {
  // Shutdown errors are ignored; the wait is cut off after 10 seconds.
  if (pid_ > 0 && !ProcessGone(pid_)) {
    (void)Cli({"SHUTDOWN", "NOSAVE"});
    (void)PollUntil(Context::Background(), 20ms, 10s, [&] { return ProcessGone(pid_); });
  }
  // What is left is killed by the reaper that goes with scratch_.
}

Result<std::string> Redis::Cli(const std::vector<std::string>& args) const {
  proc::Spec spec;
  // -e makes redis-cli exit nonzero on an error reply, and the password travels in REDISCLI_AUTH
  // rather than the arguments.
  spec.argv = {"redis-cli", "-e", "--no-auth-warning", "-h", host_, "-p", std::to_string(port_)};
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  spec.env = {"PATH=/usr/local/bin:/usr/bin:/bin", "LC_ALL=C"};
  if (!opts_.password.empty()) spec.env->push_back("REDISCLI_AUTH=" + opts_.password);
  return RunCaptured(spec, "redis-cli");
}

RestorePortLock::RestorePortLock() {
  // A fixed path shared by every test process; flock blocks until no other holder remains, and a
  // failed open or lock leaves ok() false.
  fd_ = ::open("/tmp/tavrin-redis-restore-16379.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd_ >= 0 && ::flock(fd_, LOCK_EX) != 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

RestorePortLock::~RestorePortLock() {
  if (fd_ >= 0) ::close(fd_);
}

const std::string& Redis::Dir() const { return scratch_->Path(); }

std::string Redis::Log() const { return ReadLog(logFile_); }

Result<Redis*> SharedRedis() { return SharedServer<Redis>(); }

}  // namespace tavrin::testkit
