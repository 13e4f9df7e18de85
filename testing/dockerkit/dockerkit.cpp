/*
 * Runs the docker client and checks, once per process, that the engine and everything setup.sh
 * makes are present. Test processes of the machine coordinate through flock files under the kit's
 * cache directory: EngineLock wraps one such lock, and the image aliases hold a shared lock on
 * "aliases" until exit, when the last holder removes every name listed in aliases.list.
 * DockerScope takes the engine lock first, then a scratch directory whose tracking files and a
 * reaper feed cleanup.sh with the directory and the scope's id. Registry writes its certificate,
 * password file and config into its own scratch directory and launches docker-registry, trying up
 * to five free ports.
 */
#include "testing/dockerkit/dockerkit.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <set>

#include "internal/base/crypto.h"
#include "internal/base/encoding.h"
#include "internal/base/files.h"
#include "internal/base/process.h"
#include "internal/base/strings.h"
#include "internal/base/time.h"
#include "testing/tlscert/tlscert.h"

namespace tavrin::testkit {

namespace {

using namespace std::chrono_literals;

// Appended to every KitReady failure so the message names the script that makes what is missing.
constexpr const char* kSetupHint = "run testing/dockerkit/setup.sh";
// Each attempt asks for a new free port, since another process can take a port between choosing it
// and the server binding it.
constexpr int kRegistryStartAttempts = 5;

// Gives two hex digits per random byte: 5 bytes make the 10-digit scope id, 16 bytes a 32-digit
// token.
std::string hexToken(size_t bytes) {
  auto raw = crypto::RandomBytes(bytes);
  if (!raw) std::abort();  // the kernel's random source does not fail
  return HexEncode(*raw);
}

// For "engine" this gives <cache>/locks/engine.lock.
std::string lockPath(std::string_view name) { return fs::Join({KitCacheDir(), "locks", std::string(name) + ".lock"}); }

// O_CREAT lets the first process of the machine make the file. O_CLOEXEC keeps programs started
// later from inheriting the descriptor, and with it the lock. The caller owns the descriptor.
Result<int> openLockFile(std::string_view name) {
  TAVRIN_TRY(fs::MkdirAll(fs::Join(KitCacheDir(), "locks"), 0755));
  const std::string path = lockPath(name);
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return Fail(MakeSysError("open", path, errno));
  return fd;
}

// The image aliases of this process: the shared hold on the alias lock, and
// at exit the removal of every alias when no other test process holds it.
struct Aliases {
  // Guards `fd` and this process's appends to aliases.list.
  std::mutex mu;
  int fd = -1;

  // Allocated on first use and never deleted, so the exit handler registered here always finds the
  // object.
  static Aliases& get() {
    static Aliases* a = [] {
      auto* made = new Aliases();
      std::atexit([] { get().release(); });
      return made;
    }();
    return *a;
  }
  static std::string listPath() { return fs::Join({KitCacheDir(), "locks", "aliases.list"}); }

  // Called with `mu` held. The shared lock stays held until release closes the descriptor, and a
  // blocking LOCK_SH waits while another process holds it exclusively to remove the names.
  Status hold() {
    if (fd >= 0) return {};
    TAVRIN_ASSIGN(fd, openLockFile("aliases"));
    if (::flock(fd, LOCK_SH) != 0) return Fail(MakeSysError("flock", lockPath("aliases"), errno));
    return {};
  }
  // Turning the hold into a non-blocking exclusive lock succeeds only when no other process holds
  // it shared. Only then are the names removed and the list emptied; otherwise closing the
  // descriptor just drops this process's share.
  void release() {
    std::lock_guard lock(mu);
    if (fd < 0) return;
    // Another test process that still holds the lock still needs the names.
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      std::set<std::string> names;
      // The list is appended to, so a name can appear more than once; the set removes each name
      // once.
      for (const std::string& n : Split(fs::ReadFile(listPath()).value_or(""), "\n")) {
        if (!n.empty()) names.insert(n);
      }
      for (const std::string& n : names) (void)DockerTry({"image", "rm", n});
      (void)fs::WriteFile(listPath(), "", 0644);
    }
    ::close(fd);
    fd = -1;
  }
};

}  // namespace

// An empty variable counts as unset.
std::string KitCacheDir() {
  const char* env = std::getenv("TAVRIN_DOCKERKIT_CACHE");
  return env != nullptr && *env != '\0' ? std::string(env) : std::string("/var/cache/tavrin-test/docker");
}

std::string LegacyComposeBinary() {
  return fs::Join({KitCacheDir(), "bin", std::string("docker-compose-v") + kLegacyComposeVersion});
}

std::string DockerOutcome::Text() const { return TrimSpaceCopy(out + "\n" + err); }

// `code` is 0 on success and the exit code when docker exited non-zero. Otherwise it stays -1, for
// a client that could not start or was killed by a signal, and the run's error text is added to
// `err`.
DockerOutcome DockerTry(const std::vector<std::string>& args, const std::vector<std::string>& env,
                        const std::optional<std::string>& stdin_text) {
  proc::Spec spec;
  spec.argv = {"docker"};
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  spec.env = proc::EnvironWith(env);
  spec.stdin_data = stdin_text;
  proc::Output out;
  DockerOutcome o;
  auto r = proc::Run(Context::Background(), spec, &out);
  o.out = out.out;
  o.err = out.err;
  if (r) {
    o.code = 0;
  } else if (out.term_signal == 0 && out.exit_code > 0) {
    o.code = out.exit_code;
  } else {
    o.err += r.error().Text();
  }
  return o;
}

// A failure reads like "docker image inspect x: exit 1: <both outputs>".
Result<std::string> Docker(const std::vector<std::string>& args, const std::vector<std::string>& env,
                           const std::optional<std::string>& stdin_text) {
  DockerOutcome o = DockerTry(args, env, stdin_text);
  if (!o.ok()) return Fail(fmt::format("docker {}: exit {}: {}", Join(args, " "), o.code, o.Text()));
  return TrimSpaceCopy(o.out);
}

// The result, failure or success, is computed once; every later call gives the same answer without
// asking the engine again.
Status KitReady() {
  static std::once_flag once;
  static std::optional<Error> failure;
  std::call_once(once, [] {
    auto check = []() -> Status {
      if (proc::LookPath("docker").empty()) return Fail("no docker client on PATH");
      auto info = Docker({"info", "--format", "{{.ServerVersion}}"});
      if (!info) return Fail(Wrap(info.error(), "the Docker engine does not answer"));
      auto version = Docker({"compose", "version", "--short"});
      if (!version) return Fail(Wrap(version.error(), "no compose v2 plugin"));
      // The trimmed version must match the pinned one exactly.
      if (TrimSpace(*version) != kComposeVersion) {
        return Fail(fmt::format("the compose plugin is version {}, the kit pins {}", *version, kComposeVersion));
      }
      if (!fs::IsRegular(LegacyComposeBinary())) return Fail(LegacyComposeBinary() + " is missing");
      for (const char* image : {kBusyboxImage, kDebianImage, kEdgeStandinImage, kResticImage, kPostgresUserImage,
                                kRestServerImage, kMariaDBImage}) {
        if (!DockerTry({"image", "inspect", "--format", "{{.Id}}", image}).ok()) {
          return Fail(fmt::format("the image {} is missing", image));
        }
      }
      return {};
    };
    if (auto st = check(); !st)
      failure = Error(fmt::format("docker test kit not ready: {} ({})", st.error().Text(), kSetupHint));
  });
  if (failure) return Fail(*failure);
  return {};
}

// ---- EngineLock ----

Result<std::unique_ptr<EngineLock>> EngineLock::Take(std::string_view name, Mode mode, std::chrono::seconds limit) {
  // Retries a non-blocking flock every 100 ms until `limit` (600 s by default); the destructor's
  // close releases the lock.
  std::unique_ptr<EngineLock> l(new EngineLock());
  TAVRIN_ASSIGN(l->fd_, openLockFile(name));
  const int op = (mode == Mode::Shared ? LOCK_SH : LOCK_EX) | LOCK_NB;
  auto got = PollUntil(Context::Background(), 100ms, limit, [&] { return ::flock(l->fd_, op) == 0; });
  // Either the poll failed or the lock was still held when the time ran out.
  if (!got || !*got) {
    return Fail(fmt::format("engine lock {}: still held by another test process after {}", lockPath(name),
                            FormatDuration(limit)));
  }
  return l;
}

EngineLock::~EngineLock() {
  if (fd_ >= 0) ::close(fd_);
}

// ---- AliasImage ----

Status AliasImage(const std::string& image, const std::string& name) {
  // The shared hold is taken before tagging, so no other process can empty the list between the
  // tag and the append below.
  Aliases& a = Aliases::get();
  std::lock_guard lock(a.mu);
  TAVRIN_TRY(a.hold());
  TAVRIN_ASSIGN(std::string want, Docker({"image", "inspect", "--format", "{{.Id}}", image}));
  DockerOutcome have = DockerTry({"image", "inspect", "--format", "{{.Id}}", name});
  // A name already pointing at `image` needs nothing. A listed alias pointing elsewhere is
  // retagged.
  if (have.ok()) {
    if (TrimSpace(have.out) == want) return {};
    // Not one of ours: a real image of that name stays as it is.
    auto listed = fs::ReadFile(Aliases::listPath()).value_or("");
    if (listed.find(name + "\n") == std::string::npos) {
      return Fail(fmt::format("the image name {} belongs to another image; the tests would replace it", name));
    }
  }
  // Tagging moves the name to `image` if it named another image.
  TAVRIN_TRY(Docker({"tag", image, name}));
  const std::string path = Aliases::listPath();
  // Appends the name so that the last process to exit removes it.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return Fail(MakeSysError("open", path, errno));
  Status st = fs::WriteAll(fd, name + "\n", path);
  ::close(fd);
  return st;
}

// ---- DockerScope ----

Result<std::unique_ptr<DockerScope>> DockerScope::Make(std::string_view what, EngineLock::Mode mode) {
  // If any later step fails, the scope is destroyed and its destructor runs Cleanup. `scratch_`
  // stays empty when Scratch::Make fails, so Cleanup does nothing.
  TAVRIN_TRY(KitReady());
  std::unique_ptr<DockerScope> s(new DockerScope());
  TAVRIN_ASSIGN(s->lock_, EngineLock::Take("engine", mode));
  // 5 random bytes give the 10 hex digits of the id.
  s->id_ = hexToken(5);
  TAVRIN_ASSIGN(s->scratch_, Scratch::Make(fmt::format("tavrin-dk-{}-", what)));
  TAVRIN_TRY(s->scratch_->MakeDir(s->DockerConfig(), 0700));
  // Should the process die, the reaper runs the same cleanup.sh call that Cleanup makes.
  TAVRIN_TRY(s->scratch_->ArmReaper({fs::Join(TAVRIN_DOCKERKIT_DIR, "cleanup.sh"), s->Dir(), s->id_}));
  return s;
}

// The cleanup must run while the directory and its tracking files still exist. The engine lock
// goes last, so a test waiting for the whole engine starts only after this scope's things are
// gone.
DockerScope::~DockerScope() {
  Cleanup();
  scratch_.reset();
  lock_.reset();
}

std::string DockerScope::Label() const { return "tavrin.test.scope=" + id_; }
std::string DockerScope::DockerConfig() const { return fs::Join(Dir(), "docker-config"); }

// A fixed PATH, so nothing from the test's environment decides which programs run.
std::vector<std::string> DockerScope::Env() const {
  return {"PATH=/usr/local/bin:/usr/bin:/bin:/usr/local/sbin:/usr/sbin:/sbin", "HOME=" + Dir(),
          "DOCKER_CONFIG=" + DockerConfig()};
}

// With id "0a1b2c3d4e" and `what` "db" this gives "tt0a1b2c3d4e-db".
std::string DockerScope::Name(std::string_view what) const { return fmt::format("tt{}-{}", id_, what); }

// The 32 hex digits are split 8-4-4-4-12 into the UUID form.
std::string DockerScope::NewInstallationID() const {
  const std::string h = hexToken(16);
  return fmt::format("{}-{}-{}-{}-{}", h.substr(0, 8), h.substr(8, 4), h.substr(12, 4), h.substr(16, 4), h.substr(20));
}

// Appends one line per call to a file in the scope's directory ("projects", "containers",
// "networks" or "images"); cleanup.sh is given that directory.
Status DockerScope::track(const char* file, const std::string& name) const {
  const std::string path = fs::Join(Dir(), file);
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(MakeSysError("open", path, errno));
  Status st = fs::WriteAll(fd, name + "\n", path);
  ::close(fd);
  return st;
}

Status DockerScope::TrackProject(const std::string& project) const { return track("projects", project); }
Status DockerScope::TrackContainer(const std::string& name) const { return track("containers", name); }
Status DockerScope::TrackNetwork(const std::string& name) const { return track("networks", name); }
Status DockerScope::TrackImage(const std::string& name) const { return track("images", name); }

// Runs synchronously and ignores the outcome, so it can run again from the destructor.
void DockerScope::Cleanup() const {
  // A scope whose making failed before its directory existed has made
  // nothing in the engine either.
  if (!scratch_) return;
  proc::Spec spec;
  spec.argv = {fs::Join(TAVRIN_DOCKERKIT_DIR, "cleanup.sh"), Dir(), id_};
  (void)proc::Run(Context::Background(), spec);
}

// ---- Registry ----

Result<std::unique_ptr<Registry>> Registry::Start() {
  if (proc::LookPath("docker-registry").empty() || proc::LookPath("htpasswd").empty()) {
    return Fail("no docker-registry or htpasswd on PATH (install Debian's docker-registry and apache2-utils)");
  }
  std::unique_ptr<Registry> r(new Registry());
  // 24 hex digits.
  r->password_ = hexToken(12);
  TAVRIN_ASSIGN(r->scratch_, Scratch::Make("tavrin-registry-"));
  const Scratch& s = *r->scratch_;

  Pki pki("tavrin-registry");
  if (!pki.ok()) return Fail("registry certificate: " + pki.error());
  TAVRIN_TRY(s.WriteFile(fs::Join(s.Path(), "cert.pem"), pki.Read("srv.pem"), 0600));
  TAVRIN_TRY(s.WriteFile(fs::Join(s.Path(), "key.pem"), pki.Read("srv.key"), 0600));
  // The password reaches htpasswd on standard input, never its arguments.
  proc::Spec hash;
  // -n prints the entry instead of writing a file, -i reads the password from standard input, and
  // -B hashes it with bcrypt.
  hash.argv = {"htpasswd", "-niB", r->user_};
  hash.stdin_data = r->password_;
  TAVRIN_ASSIGN(std::string line, RunCaptured(hash, "htpasswd"));
  TAVRIN_TRY(s.WriteFile(fs::Join(s.Path(), "htpasswd"), std::string(TrimSpace(line)) + "\n", 0600));
  TAVRIN_TRY(s.MakeDir(fs::Join(s.Path(), "data"), 0700));
  TAVRIN_TRY(s.MakeDir(fs::Join(s.Path(), "client"), 0700));
  // The reaper kills whatever process id launch's shell left in registry.pid, and does nothing
  // when the file is absent.
  TAVRIN_TRY(r->scratch_->ArmReaper({"sh", "-c", "[ -f \"$1\" ] && kill -KILL \"$(cat \"$1\")\"",
                                     "tavrin-registry-stop", fs::Join(s.Path(), "registry.pid")}));

  // Keeps the last attempt's error for the final message, together with the end of the registry
  // log.
  Error last("docker-registry did not start");
  for (int attempt = 0; attempt < kRegistryStartAttempts; ++attempt) {
    TAVRIN_ASSIGN(r->port_, FreeLoopbackPort());
    auto started = r->launch();
    if (started) return r;
    last = started.error();
  }
  return Fail(Wrap(last, fmt::format("start docker-registry (log: {})",
                                     TrimSpace(CutTail(ReadLog(fs::Join(s.Path(), "registry.log")), 2000)))));
}

// The config is rewritten on each attempt because the port changes, and each attempt gets a fresh
// secret.
Status Registry::launch() {
  const Scratch& s = *scratch_;
  const std::string dir = s.Path();
  const std::string config = fmt::format(
      "version: 0.1\n"
      "log:\n  level: warn\n  accesslog:\n    disabled: true\n"
      "storage:\n  filesystem:\n    rootdirectory: {0}/data\n  delete:\n    enabled: true\n"
      "http:\n  addr: 127.0.0.1:{1}\n  secret: {2}\n  tls:\n    certificate: {0}/cert.pem\n    key: {0}/key.pem\n"
      "auth:\n  htpasswd:\n    realm: tavrin-test\n    path: {0}/htpasswd\n",
      dir, port_, hexToken(16));
  const std::string confFile = fs::Join(dir, "config.yml");
  TAVRIN_TRY(s.WriteFile(confFile, config, 0600));
  // The shell leaves its process id for the reaper and becomes the server.
  TAVRIN_ASSIGN(
      pid_, s.StartDetached({"sh", "-c", "echo $$ >registry.pid; exec docker-registry serve \"$1\" >registry.log 2>&1",
                             "tavrin-registry", confFile},
                            "docker-registry"));
  const std::string url = fmt::format("https://127.0.0.1:{}/v2/", port_);
  // Polls every 50 ms for up to 30 s. A vanished process also ends the poll, and the check after
  // it tells that case apart from success.
  auto ready = PollUntil(Context::Background(), 50ms, 30s, [&] {
    if (ProcessGone(pid_)) return true;
    proc::Spec curl;
    curl.argv = {"curl", "-sk", "-o", "/dev/null", "-w", "%{http_code}", url};
    auto code = proc::Run(Context::Background(), curl);
    // Unauthorised: the server is up and asks for the password.
    return code && TrimSpace(code->out) == "401";
  });
  if (!ready) return Fail(ready.error());
  // Kills the server when it timed out; a process already gone takes the same branch.
  if (ProcessGone(pid_) || !*ready) {
    ::kill(pid_, SIGKILL);
    return Fail("docker-registry did not start in time");
  }
  return {};
}

// Asks the server to stop, waits up to 10 s, then sends SIGKILL in any case.
Registry::~Registry() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    (void)PollUntil(Context::Background(), 20ms, 10s, [&] { return ProcessGone(pid_); });
    ::kill(pid_, SIGKILL);
  }
}

std::string Registry::Host() const { return fmt::format("127.0.0.1:{}", port_); }

// Only the login and the push use the registry's own client configuration; the tag and its removal
// go through the default client. The pushed name is removed even when the push fails.
Result<std::string> Registry::Push(const std::string& image, const std::string& repo) const {
  const std::vector<std::string> env = {"DOCKER_CONFIG=" + fs::Join(scratch_->Path(), "client")};
  TAVRIN_TRY(Docker({"login", Host(), "-u", user_, "--password-stdin"}, env, password_));
  const std::string name = Host() + "/" + repo;
  TAVRIN_TRY(Docker({"tag", image, name}));
  auto pushed = Docker({"push", "-q", name}, env);
  (void)DockerTry({"image", "rm", name});
  if (!pushed) return Fail(pushed.error());
  return name;
}

Result<Registry*> SharedRegistry() { return SharedServer<Registry>(); }

}  // namespace tavrin::testkit
