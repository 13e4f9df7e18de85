/*
 * Gives each test server a scratch directory and the helpers to run it. Scratch makes the
 * directory, handing it to the unprivileged account when tests run as root. ArmReaper spawns a
 * detached shell that stops the server and removes the directory once the test binary's end of a
 * pipe closes; the destructor removes the directory itself and writes done so the reaper skips the
 * stop. The free functions pick ports, build process environments, run commands, check process
 * liveness and cache initialized data directories as templates.
 */
#include "testing/dbserver/scratch.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>

#include "internal/base/crypto.h"
#include "internal/base/files.h"
#include "internal/base/strings.h"

extern char** environ;

namespace tavrin::testkit {

namespace {

// Waits for a line on standard input or its end; without "done" the server
// is stopped first. The directory goes either way.
constexpr const char* kReaperScript =
    "d=\"$1\"; shift; IFS= read -r line; [ \"$line\" = done ] || \"$@\" >/dev/null 2>&1; rm -rf -- \"$d\"";

// A no-op unless privileges are dropped, so files stay with the current user otherwise.
Status chownTo(const std::string& path, const ServerAccount& account) {
  if (!account.drop) return {};
  if (::chown(path.c_str(), account.uid, account.gid) != 0) return Fail(MakeSysError("chown", path, errno));
  return {};
}

}  // namespace

std::vector<std::string> ServerAccount::Wrap(std::vector<std::string> argv) const {
  if (!drop) return argv;
  // "--" ends setpriv's own options, so the wrapped command's flags are passed through untouched.
  std::vector<std::string> out = {"setpriv", "--reuid=" + std::to_string(uid), "--regid=" + std::to_string(gid),
                                  "--clear-groups", "--"};
  out.insert(out.end(), argv.begin(), argv.end());
  return out;
}

Result<ServerAccount> ServerAccountForTests() {
  ServerAccount a;
  // When not root, the default account keeps drop false and commands run unchanged.
  if (::geteuid() != 0) return a;
  struct passwd pw{};
  struct passwd* found = nullptr;
  char buf[4096];
  if (::getpwnam_r("nobody", &pw, buf, sizeof buf, &found) != 0 || found == nullptr) {
    return Fail("running as root, and there is no \"nobody\" account to run a database server as");
  }
  a.drop = true;
  a.uid = pw.pw_uid;
  a.gid = pw.pw_gid;
  a.name = pw.pw_name;
  return a;
}

// Binding to port 0 lets the kernel choose a free port, which getsockname reads back; the socket
// closes at once, so the port is free again only until someone else binds it.
Result<int> FreeLoopbackPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(MakeSysError("socket", "", errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  int rc = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  if (rc == 0) rc = ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  // Saved before close, which may change errno.
  const int err = errno;
  ::close(fd);
  if (rc != 0) return Fail(MakeSysError("bind", "127.0.0.1:0", err));
  return static_cast<int>(ntohs(addr.sin_port));
}

Result<std::unique_ptr<Scratch>> Scratch::Make(const std::string& prefix) {
  TAVRIN_ASSIGN(ServerAccount account, ServerAccountForTests());
  std::string path;
  if (account.drop) {
    // Under /tmp, which every account may traverse, whatever TMPDIR says.
    std::string tmpl = "/tmp/" + prefix + "XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) return Fail(MakeSysError("mkdtemp", tmpl, errno));
    path = tmpl;
  } else {
    TAVRIN_ASSIGN(path, fs::MakeTempDir(prefix));
  }
  std::unique_ptr<Scratch> s(new Scratch());
  s->path_ = path;
  s->account_ = account;
  // The server account must own the directory to create its files there.
  TAVRIN_TRY(chownTo(path, account));
  return s;
}

// The directory goes first; "done" then tells the reaper to skip the stop command, and waitpid
// collects it, retrying on EINTR.
Scratch::~Scratch() {
  (void)fs::RemoveAll(path_);
  if (reaperFd_ >= 0) {
    static constexpr char kDone[] = "done\n";
    (void)!::write(reaperFd_, kDone, sizeof kDone - 1);
    ::close(reaperFd_);
    int status = 0;
    while (::waitpid(reaperPid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
}

Status Scratch::MakeDir(const std::string& path, mode_t mode) const {
  if (::mkdir(path.c_str(), mode) != 0) return Fail(MakeSysError("mkdir", path, errno));
  return chownTo(path, account_);
}

Status Scratch::WriteFile(const std::string& path, const std::string& data, mode_t mode) const {
  TAVRIN_TRY(fs::WriteFile(path, data, mode));
  return chownTo(path, account_);
}

Status Scratch::ArmReaper(const std::vector<std::string>& stop) {
  if (reaperFd_ >= 0) return Fail("the reaper is already armed");
  int fds[2];
  // O_CLOEXEC keeps the write end out of other children, which would hold the pipe open and hide
  // the test binary's exit from the reaper.
  if (::pipe2(fds, O_CLOEXEC) != 0) return Fail(MakeSysError("pipe", "", errno));

  std::vector<std::string> args = {"sh", "-c", kReaperScript, "tavrin-reaper", path_};
  args.insert(args.end(), stop.begin(), stop.end());
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&fa);
  posix_spawnattr_init(&attr);
  // The read end becomes the reaper's standard input, where read waits for "done" or end of file.
  posix_spawn_file_actions_adddup2(&fa, fds[0], 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  // A session of its own: nothing aimed at the test's process group (an
  // interrupt, a runner's kill) reaches it.
  sigset_t none;
  sigemptyset(&none);
  sigset_t defaults;
  sigemptyset(&defaults);
  // An empty mask and default handlers mean blocked or ignored signals inherited from the test are
  // not passed on.
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGQUIT}) sigaddset(&defaults, sig);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, "/bin/sh", &fa, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  ::close(fds[0]);
  if (rc != 0) {
    ::close(fds[1]);
    // posix_spawn reports its failure as its return value, not in errno.
    return Fail(MakeSysError("posix_spawn", "/bin/sh", rc));
  }
  reaperFd_ = fds[1];
  reaperPid_ = pid;
  return {};
}

Result<int> Scratch::StartDetached(const std::vector<std::string>& argv, std::string_view what) const {
  // The shell tells the process id of what it left running.
  const std::vector<std::string> server = account_.Wrap(argv);
  proc::Spec spec;
  // The command runs in the background with every stream closed, and echo $! prints the pid of
  // what was left running.
  spec.argv = {"sh", "-c", "\"$@\" </dev/null >/dev/null 2>&1 & echo $!", fmt::format("tavrin-{}-start", what)};
  spec.argv.insert(spec.argv.end(), server.begin(), server.end());
  spec.env = ServerEnv(path_);
  spec.dir = path_;
  TAVRIN_ASSIGN(std::string pidText, RunCaptured(spec, what));
  // atoi of the trimmed output; output with no number gives 0.
  return std::atoi(std::string(TrimSpace(pidText)).c_str());
}

// A fixed environment with nothing inherited, and HOME pointing into the scratch directory.
std::vector<std::string> ServerEnv(const std::string& home) {
  return {"PATH=/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin", "LC_ALL=C", "LANG=C", "HOME=" + home};
}

std::vector<std::string> ClientEnv(const std::vector<std::string>& drop, const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  for (const std::string& kv : proc::EnvironWith({})) {
    bool keep = true;
    // A variable is kept only when it starts with none of the prefixes: with {"PG"}, PGHOST and
    // PGPASSWORD are both dropped.
    for (const std::string& prefix : drop) keep = keep && !kv.starts_with(prefix);
    if (keep) env.push_back(kv);
  }
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

Result<std::string> RunCaptured(const proc::Spec& spec, std::string_view what) {
  proc::Output out;
  auto r = proc::Run(Context::Background(), spec, &out);
  // The failure message includes the command's trimmed stdout and stderr; success gives stdout
  // only.
  if (!r) return Fail(fmt::format("{}: {}: {}", what, r.error().Text(), TrimSpace(out.out + "\n" + out.err)));
  return r->out;
}

bool ProcessGone(int pid) {
  auto stat = fs::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  // The state follows the last ')', since the command name may itself contain one: in "123
  // (redis-server) S ...", the S marks a live process and Z an unreaped one that counts as gone.
  auto close = stat->rfind(')');
  return close != std::string::npos && close + 2 < stat->size() && (*stat)[close + 2] == 'Z';
}

std::string ReadLog(const std::string& path) {
  auto text = fs::ReadFile(path);
  return text ? *text : std::string();
}

Status InitFromTemplate(const ServerAccount& account, const std::string& server, const std::string& key,
                        const std::string& data, const std::function<Status(const std::string& dir)>& make) {
  // The template is copied with cp -a to data, and make(parent) must produce parent/data, so both
  // sides need this name.
  if (fs::Base(data) != "data") return Fail(fmt::format("a server's data directory must be named data: {}", data));
  const std::string parent = fs::Dir(data);
  const char* env = std::getenv("TAVRIN_DBTEMPLATE_CACHE");
  const std::string cache = env != nullptr && *env != '\0' ? env : "/var/cache/tavrin-test/dbtemplates";
  struct stat st{};
  // Without a server binary to stat or a writable cache, initialization runs directly with no
  // template.
  if (::stat(server.c_str(), &st) != 0 || !fs::MkdirAll(cache, 0755) || ::access(cache.c_str(), W_OK) != 0) {
    return make(parent);
  }
  // The id changes with the server binary's path, size or modification time, the account's uid or
  // the key, so an upgraded server or other options get a new template.
  const std::string id = crypto::Sha256Hex(fmt::format("{}\n{}\n{}.{}\n{}\n{}", server, st.st_size, st.st_mtim.tv_sec,
                                                       st.st_mtim.tv_nsec, account.uid, key))
                             .substr(0, 16);
  const std::string tmpl = cache + "/" + id;
  // Test binaries that start alike servers side by side make it once.
  const int lock = ::open((tmpl + ".lock").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
  if (lock < 0) return Fail(MakeSysError("open", tmpl + ".lock", errno));
  while (::flock(lock, LOCK_EX) != 0 && errno == EINTR) {
  }
  Status ready = {};
  if (!fs::IsDir(tmpl + "/data")) {
    const std::string tmp = tmpl + ".tmp";
    Discard(fs::RemoveAll(tmp), "a copy that failed is never used");
    Discard(fs::RemoveAll(tmpl), "a template that failed is made again next time");
    // Built under a .tmp name and renamed only on success, so a half-made template never appears
    // under tmpl.
    ready = [&]() -> Status {
      if (::mkdir(tmp.c_str(), 0755) != 0) return Fail(MakeSysError("mkdir", tmp, errno));
      TAVRIN_TRY(chownTo(tmp, account));
      TAVRIN_TRY(make(tmp));
      return fs::Rename(tmp, tmpl);
    }();
    if (!ready) Discard(fs::RemoveAll(tmp), "a copy that failed is never used");
  }
  ::close(lock);
  TAVRIN_TRY(ready);
  // Copied as the server account, so the new data directory belongs to it.
  proc::Spec copy{.argv = account.Wrap({"cp", "-a", tmpl + "/data", data})};
  TAVRIN_TRY(RunCaptured(copy, "copy the data directory template"));
  return {};
}

}  // namespace tavrin::testkit
