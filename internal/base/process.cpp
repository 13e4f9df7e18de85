#include "internal/base/process.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstring>
#include <memory>
#include <string_view>
#include <unordered_set>

#include "internal/base/fd.h"
#include "internal/base/strings.h"

extern char** environ;

namespace tavrin::proc {
namespace {

struct PipePair {
  Fd read;
  Fd write;
};

Result<PipePair> makePipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Fail(MakeSysError("pipe", "", errno));
  return PipePair{Fd(fds[0]), Fd(fds[1])};
}

Status setNonBlocking(int fd) {
  const int fl = ::fcntl(fd, F_GETFL);
  if (fl < 0 || ::fcntl(fd, F_SETFL, fl | O_NONBLOCK) < 0) return Fail(MakeSysError("fcntl", "", errno));
  return {};
}

std::string_view envName(std::string_view kv) {
  const size_t eq = kv.find('=');
  return eq == std::string_view::npos ? kv : kv.substr(0, eq);
}

// Later entries win; the survivors keep their order. The C library's getenv
// returns the first match, so without this an override given later would be
// invisible to the child.
std::vector<std::string> dedupEnv(std::vector<std::string> env) {
  std::unordered_set<std::string_view> seen;
  std::vector<bool> keep(env.size(), false);
  for (size_t i = env.size(); i-- > 0;) {
    keep[i] = seen.insert(envName(env[i])).second;
  }
  std::vector<std::string> out;
  out.reserve(seen.size());
  for (size_t i = 0; i < env.size(); ++i) {
    if (keep[i]) out.push_back(std::move(env[i]));
  }
  return out;
}

std::vector<std::string> currentEnviron() {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
  return env;
}

bool isExecutableFile(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return false;
  return ::faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) == 0;
}

std::string lookPathIn(const std::string& name, std::string_view pathVar) {
  if (name.empty()) return "";
  if (name.find('/') != std::string::npos) return isExecutableFile(name) ? name : "";
  for (const std::string& dir : Split(pathVar, ":")) {
    // Relative entries (an empty one means ".") would run whatever the
    // current directory holds; like exec.LookPath's ErrDot, refuse them.
    if (dir.empty() || dir[0] != '/') continue;
    std::string candidate = dir;
    if (candidate.back() != '/') candidate += '/';
    candidate += name;
    if (isExecutableFile(candidate)) return candidate;
  }
  return "";
}

// The signal's description as the C library words it, lower-cased at the
// front ("killed", "terminated", "segmentation fault").
std::string signalName(int sig) {
  const char* d = ::sigdescr_np(sig);
  if (d == nullptr) return "signal " + std::to_string(sig);
  std::string s(d);
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = char(s[0] - 'A' + 'a');
  return s;
}

Error exitError(const ExitError& rec, bool coreDumped, std::optional<Error> cause) {
  std::string text;
  if (rec.term_signal != 0) {
    text = "signal: " + signalName(rec.term_signal);
    if (coreDumped) text += " (core dumped)";
  } else {
    text = "exit status " + std::to_string(rec.exit_code);
  }
  if (cause) return Error::WithRecord(std::move(text), rec, *cause);
  return Error::WithRecord(std::move(text), rec);
}

// Blocks SIGPIPE on the calling thread for the time stdin is written, so a
// child that stops reading yields EPIPE instead of killing the agent. The
// disposition stays untouched for the rest of the process.
class SigpipeGuard {
 public:
  SigpipeGuard() {
    sigemptyset(&set_);
    sigaddset(&set_, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &set_, &old_);
    sigset_t pending;
    sigemptyset(&pending);
    ::sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
  }
  ~SigpipeGuard() { ::pthread_sigmask(SIG_SETMASK, &old_, nullptr); }
  SigpipeGuard(const SigpipeGuard&) = delete;
  SigpipeGuard& operator=(const SigpipeGuard&) = delete;

  // Consumes the SIGPIPE our own failed write raised, so it is not delivered
  // when the mask is restored.
  void Consume() {
    if (was_pending_) return;
    const struct timespec zero{};
    while (::sigtimedwait(&set_, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }

 private:
  sigset_t set_;
  sigset_t old_;
  bool was_pending_ = false;
};

// Wakes the poll loop when the context ends. Shared with the OnDone callback
// so the descriptor outlives a callback that fires while Run is returning.
struct Waker {
  Fd fd;
  void Wake() const {
    const uint64_t one = 1;
    Discard(::write(fd.Get(), &one, sizeof one), "a full counter already wakes the loop");
  }
};

enum ChildStage : int { StageSetup = 1, StageChdir = 2, StageExec = 3 };

struct ChildReport {
  int stage = 0;
  int err = 0;
};

// Runs in the forked child: only async-signal-safe calls from here on.
[[noreturn]] void childMain(const char* path, char* const* argv, char* const* envp, const char* dir, int inFd,
                            int outFd, int errFd, int reportFd) {
  auto fail = [reportFd](int stage) {
    ChildReport r{stage, errno};
    Discard(::write(reportFd, &r, sizeof r), "without the report the parent still sees exit status 127");
    ::_exit(127);
  };

  if (::setpgid(0, 0) != 0) fail(StageSetup);

  // The agent may ignore or block signals; the child starts clean.
  struct sigaction dfl{};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ::sigaction(SIGPIPE, &dfl, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);

  // Move sources out of 0..2 first so that one dup2 cannot clobber another.
  int src[3] = {inFd, outFd, errFd};
  for (int& fd : src) {
    if (fd < 3) {
      const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
      if (moved < 0) fail(StageSetup);
      // Every later use of the same source gets the moved copy too.
      for (int& other : src) {
        if (&other != &fd && other == fd) other = moved;
      }
      fd = moved;
    }
  }
  for (int target = 0; target < 3; ++target) {
    if (::dup2(src[target], target) < 0) fail(StageSetup);
  }

  if (reportFd < 3) fail(StageSetup);  // cannot happen: 0..2 were taken by now
  // Nothing else of the agent's reaches the child; the report pipe closes on exec.
  if (reportFd > 3) ::close_range(3, static_cast<unsigned>(reportFd - 1), 0);
  ::close_range(static_cast<unsigned>(reportFd + 1), ~0U, 0);

  if (dir != nullptr && ::chdir(dir) != 0) fail(StageChdir);
  ::execve(path, argv, envp);
  fail(StageExec);
  ::_exit(127);
}

int pollTimeoutMs(const Context& ctx) {
  const auto deadline = ctx.Deadline();
  if (!deadline) return -1;
  const auto left = *deadline - std::chrono::steady_clock::now();
  if (left <= std::chrono::steady_clock::duration::zero()) return 0;
  // Round up so we never wake just before the deadline and spin.
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return static_cast<int>(std::min<long long>(ms, INT_MAX));
}

// Reads what is available; false at end of file or a hard error.
bool readSome(int fd, std::string& into) {
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      into.append(buf, static_cast<size_t>(n));
      if (static_cast<size_t>(n) < sizeof buf) return true;
      continue;
    }
    if (n == 0) return false;
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK;
  }
}

}  // namespace

std::vector<std::string> EnvironWith(const std::vector<std::string>& extra) {
  std::vector<std::string> env = currentEnviron();
  env.insert(env.end(), extra.begin(), extra.end());
  return dedupEnv(std::move(env));
}

std::string LookPath(const std::string& name) {
  const char* path = ::getenv("PATH");
  return lookPathIn(name, path != nullptr ? path : "");
}

namespace {

// Run's body; `out` collects the output whatever the outcome.
Status runChild(const Context& ctx, const Spec& spec, Output& out) {
  if (spec.argv.empty() || spec.argv[0].empty()) return Fail("exec: no command");
  if (auto err = ctx.Err()) return Fail(*err);

  // Everything the child needs is prepared here: after fork it may not allocate.
  std::optional<std::vector<std::string>> env;
  if (spec.env) env = dedupEnv(*spec.env);

  std::string path = spec.argv[0];
  if (path.find('/') == std::string::npos) {
    std::string path_var;
    bool have_path = false;
    if (env) {
      for (const std::string& kv : *env) {
        if (envName(kv) == "PATH") {
          path_var = kv.substr(5);
          have_path = true;
        }
      }
    }
    if (!have_path) {
      // The child's list names no PATH: the agent's own is the sensible place.
      const char* p = ::getenv("PATH");
      path_var = p != nullptr ? p : "";
    }
    path = lookPathIn(path, path_var);
    if (path.empty()) {
      return Fail("exec: " + Quote(spec.argv[0]) + ": executable file not found in $PATH");
    }
  }

  std::vector<char*> argv;
  argv.reserve(spec.argv.size() + 1);
  for (const std::string& a : spec.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  if (env) {
    envp.reserve(env->size() + 1);
    for (const std::string& kv : *env) envp.push_back(const_cast<char*>(kv.c_str()));
    envp.push_back(nullptr);
  }
  char* const* envv = env ? envp.data() : environ;

  // Descriptors: the child's ends are dup2'd onto 0..2, ours stay close-on-exec.
  Fd child_in;
  Fd stdin_w;
  if (spec.stdin_data) {
    TAVRIN_ASSIGN(PipePair p, makePipe());
    child_in = std::move(p.read);
    stdin_w = std::move(p.write);
    TAVRIN_TRY(setNonBlocking(stdin_w.Get()));
  } else {
    child_in = Fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (!child_in.Valid()) return Fail(MakeSysError("open", "/dev/null", errno));
  }
  TAVRIN_ASSIGN(PipePair outp, makePipe());
  TAVRIN_TRY(setNonBlocking(outp.read.Get()));
  PipePair errp;
  if (!spec.combined) {
    TAVRIN_ASSIGN(errp, makePipe());
    TAVRIN_TRY(setNonBlocking(errp.read.Get()));
  }
  TAVRIN_ASSIGN(PipePair report, makePipe());

  auto waker = std::make_shared<Waker>();
  waker->fd = Fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!waker->fd.Valid()) return Fail(MakeSysError("eventfd", "", errno));

  const char* dir = spec.dir.empty() ? nullptr : spec.dir.c_str();
  const int child_err_fd = spec.combined ? outp.write.Get() : errp.write.Get();

  const pid_t pid = ::fork();
  if (pid < 0) return Fail(MakeSysError("fork/exec", path, errno));
  if (pid == 0) {
    childMain(path.c_str(), argv.data(), envv, dir, child_in.Get(), outp.write.Get(), child_err_fd, report.write.Get());
  }

  // Our copies of the child's ends must go, or we would never see end of file.
  child_in.Reset();
  outp.write.Reset();
  errp.write.Reset();
  report.write.Reset();

  ChildReport rep;
  ssize_t got;
  do {
    got = ::read(report.read.Get(), &rep, sizeof rep);
  } while (got < 0 && errno == EINTR);
  report.read.Reset();
  if (got == static_cast<ssize_t>(sizeof rep)) {
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (rep.stage == StageChdir) return Fail(MakeSysError("chdir", spec.dir, rep.err));
    return Fail(MakeSysError("fork/exec", path, rep.err));
  }
  // End of file: the exec went through and the child leads its own group.

  // Readable once the child has exited, without reaping it: the group id
  // stays ours to kill until we wait.
  // (Through syscall(): this C library's <sys/pidfd.h> lacks C linkage for C++.)
  Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));

  auto reg = ctx.OnDone([w = waker] { w->Wake(); });

  SigpipeGuard sigpipe;
  const std::string_view input = spec.stdin_data ? std::string_view(*spec.stdin_data) : std::string_view();
  size_t written = 0;
  if (stdin_w.Valid() && input.empty()) stdin_w.Reset();

  bool exited = false;
  std::optional<Error> cancelled;
  for (;;) {
    const bool pipes_open = outp.read.Valid() || errp.read.Valid();
    if (!pipes_open && exited) break;
    if (auto e = ctx.Err()) {
      cancelled = *e;
      break;
    }

    pollfd fds[5];
    int n = 0;
    int i_in = -1, i_out = -1, i_err = -1, i_wake = -1, i_pid = -1;
    if (stdin_w.Valid()) fds[i_in = n++] = {stdin_w.Get(), POLLOUT, 0};
    if (outp.read.Valid()) fds[i_out = n++] = {outp.read.Get(), POLLIN, 0};
    if (errp.read.Valid()) fds[i_err = n++] = {errp.read.Get(), POLLIN, 0};
    fds[i_wake = n++] = {waker->fd.Get(), POLLIN, 0};
    if (!exited && pidfd.Valid()) fds[i_pid = n++] = {pidfd.Get(), POLLIN, 0};

    int timeout = pollTimeoutMs(ctx);
    if (!exited && !pidfd.Valid() && !pipes_open) {
      // No pidfd on this kernel: look for the exit now and then.
      timeout = timeout < 0 ? 20 : std::min(timeout, 20);
    }
    const int r = ::poll(fds, static_cast<nfds_t>(n), timeout);
    if (r < 0) {
      if (errno == EINTR) continue;
      cancelled = MakeSysError("poll", "", errno);  // cannot go on watching: stop the child
      break;
    }

    if (i_in >= 0 && fds[i_in].revents != 0) {
      while (written < input.size()) {
        const size_t chunk = std::min<size_t>(input.size() - written, 65536);
        const ssize_t w = ::write(stdin_w.Get(), input.data() + written, chunk);
        if (w > 0) {
          written += static_cast<size_t>(w);
          continue;
        }
        if (w < 0 && errno == EINTR) continue;
        if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        // EPIPE (the child does not read its input) or another failure: the
        // child's exit status tells the story, not our write.
        if (w < 0 && errno == EPIPE) sigpipe.Consume();
        written = input.size();
      }
      if (written >= input.size()) stdin_w.Reset();
    }
    if (i_out >= 0 && fds[i_out].revents != 0 && !readSome(outp.read.Get(), out.out)) outp.read.Reset();
    if (i_err >= 0 && fds[i_err].revents != 0 && !readSome(errp.read.Get(), out.err)) errp.read.Reset();
    if (i_wake >= 0 && fds[i_wake].revents != 0) {
      uint64_t v;
      Discard(::read(waker->fd.Get(), &v, sizeof v), "only clears the wake-up; the context says why");
    }
    if (i_pid >= 0 && fds[i_pid].revents != 0) exited = true;
    if (!exited && !pidfd.Valid() && !pipes_open) {
      siginfo_t si{};
      if (::waitid(P_PID, static_cast<id_t>(pid), &si, WEXITED | WNOHANG | WNOWAIT) == 0 && si.si_pid == pid) {
        exited = true;
      }
    }
  }
  reg = Context::Registration();
  stdin_w.Reset();

  if (cancelled) {
    // The whole group: shells leave grandchildren that would hold our pipes.
    ::kill(-pid, SIGKILL);
  }

  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }

  if (cancelled) {
    // Keep what the dead group left in the pipes; a survivor outside the
    // group must not hold us, so stop at the first empty read.
    if (outp.read.Valid()) readSome(outp.read.Get(), out.out);
    if (errp.read.Valid()) readSome(errp.read.Get(), out.err);
  }

  ExitError rec;
  bool core = false;
  if (WIFEXITED(status)) {
    rec.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    rec.exit_code = -1;
    rec.term_signal = WTERMSIG(status);
    core = WCOREDUMP(status);
  }
  out.exit_code = rec.exit_code;
  out.term_signal = rec.term_signal;

  if (!out.Success()) return Fail(exitError(rec, core, cancelled));
  // The child finished cleanly just as the context ended: still a failure,
  // since the caller's time or interest ran out.
  if (cancelled) return Fail(*cancelled);
  return {};
}

}  // namespace

Result<Output> Run(const Context& ctx, const Spec& spec, Output* partial) {
  Output out;
  Status st = runChild(ctx, spec, out);
  if (partial != nullptr) *partial = out;
  if (!st) return Fail(std::move(st).error());
  return out;
}

}  // namespace tavrin::proc
