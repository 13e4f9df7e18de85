/*
 * Exercises proc::Run, LookPath and EnvironWith against real children such as sh, cat and env.
 * Table-driven cases check captured output, standard input, environment replacement and
 * deduplication, exit and signal errors with their ExitError records, and start failures that must
 * leave the partial output cleared. Other tests cover PATH lookup in the child's own environment,
 * multi-megabyte input without deadlock, ignored input without a stray SIGPIPE, leaked descriptors
 * and zombies, and cancellation or deadlines that kill the whole process group. Helpers write
 * files with a mode, poll for conditions and detect processes that are gone or zombies.
 */
#include "internal/base/process.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "testing/testutil/tempdir.h"

namespace tavrin::proc {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using testkit::TempDir;

// The mode is set by chmod after writing, so a file can be made non-executable (0644) to provoke a
// permission failure.
void writeFile(const std::string& path, const std::string& content, mode_t mode) {
  std::ofstream(path) << content;
  ::chmod(path.c_str(), mode);
}

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// argv[0] has no slash, so Run looks sh up on PATH.
Spec sh(const std::string& script) { return Spec{.argv = {"sh", "-c", script}}; }

struct OutputCase {
  std::string name;
  Spec spec;
  std::string want_out;
  std::string want_err;
};

TEST(Process, CapturesOutput) {
  // Apart, stdout collects "ac" and stderr "bd". Combined, both streams share one pipe, so the
  // bytes keep their write order "abcd".
  Spec combined = sh("printf a; printf b >&2; printf c; printf d >&2");
  combined.combined = true;
  // Present but empty input gives cat a pipe that Run closes before the poll loop, so cat sees end
  // of file at once.
  Spec empty_in{.argv = {"cat"}, .stdin_data = ""};
  Spec no_in{.argv = {"cat"}};  // /dev/null: ends at once rather than hanging
  Spec env_only{.argv = {"env"}, .env = std::vector<std::string>{"FOO=bar"}};
  // Each repeated name keeps only its last value, at that entry's position. A=1 is dropped and A=3
  // stays after B=2, so env prints B=2 then A=3.
  Spec env_dup{.argv = {"env"}, .env = std::vector<std::string>{"A=1", "B=2", "A=3"}};
  const std::vector<OutputCase> cases = {
      {"apart", sh("printf a; printf b >&2; printf c; printf d >&2"), "ac", "bd"},
      {"combined keeps write order", combined, "abcd", ""},
      {"empty stdin given", empty_in, "", ""},
      {"stdin absent", no_in, "", ""},
      {"env replaces the agent's", env_only, "FOO=bar\n", ""},
      {"later env entry wins", env_dup, "B=2\nA=3\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = proc::Run(Context::Background(), c.spec);
    ASSERT_TRUE(res.has_value()) << res.error().Text();
    EXPECT_EQ(res->out, c.want_out);
    EXPECT_EQ(res->err, c.want_err);
    EXPECT_TRUE(res->Success());
  }
}

TEST(Process, UnsuccessfulEndsAreExitErrors) {
  struct Case {
    std::string script;
    std::string want_text;
    int want_code;
    int want_signal;
  };
  // The second script kills its own shell with SIGTERM, so the record has exit_code -1 and the
  // lower-cased signal description.
  const std::vector<Case> cases = {
      {"echo partial; echo oops >&2; exit 3", "exit status 3", 3, 0},
      {"echo partial; echo oops >&2; kill -TERM $$", "signal: terminated", -1, SIGTERM},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    Output partial;
    auto res = proc::Run(Context::Background(), sh(c.script), &partial);
    ASSERT_FALSE(res.has_value());
    EXPECT_EQ(res.error().Text(), c.want_text);
    const ExitError* ee = As<ExitError>(res.error());
    ASSERT_NE(ee, nullptr);
    EXPECT_EQ(ee->exit_code, c.want_code);
    EXPECT_EQ(ee->term_signal, c.want_signal);
    // Output written before the failure still reaches partial, together with the code and signal.
    EXPECT_EQ(partial.out, "partial\n");
    EXPECT_EQ(partial.err, "oops\n");
    EXPECT_EQ(partial.exit_code, c.want_code);
    EXPECT_EQ(partial.term_signal, c.want_signal);
  }
}

TEST(Process, StartFailures) {
  TempDir tmp;
  const std::string plain = tmp.File("plain");
  // This path holds a slash, so PATH lookup is skipped. The shebang file exists but is not
  // executable, so execve fails and the child reports permission denied.
  writeFile(plain, "#!/bin/sh\n", 0644);
  struct Case {
    std::string name;
    Spec spec;
    std::string want_text;
    bool not_exist;
  };
  Spec bad_dir{.argv = {"true"}, .dir = tmp.File("missing")};
  // The PATH miss and the empty argv are plain text errors built before any fork. The missing path
  // and the missing directory are system errors expected to match ErrNotExist.
  const std::vector<Case> cases = {
      {"not on PATH", Spec{.argv = {"tavrin-no-such-tool"}},
       "exec: \"tavrin-no-such-tool\": executable file not found in $PATH", false},
      {"missing path", Spec{.argv = {tmp.File("nope")}},
       "fork/exec " + tmp.File("nope") + ": no such file or directory", true},
      {"not executable", Spec{.argv = {plain}}, "fork/exec " + plain + ": permission denied", false},
      {"missing dir", bad_dir, "chdir " + tmp.File("missing") + ": no such file or directory", true},
      {"empty argv", Spec{}, "exec: no command", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Output partial;
    // Seeding partial shows that Run overwrites it even when no child starts: runChild fills a
    // fresh Output that Run copies out.
    partial.out = "stale";
    auto res = proc::Run(Context::Background(), c.spec, &partial);
    ASSERT_FALSE(res.has_value());
    EXPECT_EQ(res.error().Text(), c.want_text);
    EXPECT_EQ(Is(res.error(), ErrNotExist), c.not_exist);
    EXPECT_EQ(As<ExitError>(res.error()), nullptr);
    EXPECT_EQ(partial.out, "");
  }
}

TEST(Process, LooksUpOnTheChildsPath) {
  TempDir tmp;
  writeFile(tmp.File("tavrin-probe"), "#!/bin/sh\necho probe \"$FOO\"\n", 0755);
  // The PATH entry in the child's env decides the lookup; only absolute entries are searched.
  Spec spec{.argv = {"tavrin-probe"},
            .env = std::vector<std::string>{"PATH=" + tmp.path() + ":/usr/bin:/bin", "FOO=x"}};
  auto res = proc::Run(Context::Background(), spec);
  ASSERT_TRUE(res.has_value()) << res.error().Text();
  EXPECT_EQ(res->out, "probe x\n");

  // The agent's own PATH does not hold it.
  spec.env.reset();
  // With env absent, the agent's PATH is used, and it lacks the temporary directory.
  res = proc::Run(Context::Background(), spec);
  ASSERT_FALSE(res.has_value());
  EXPECT_EQ(res.error().Text(), "exec: \"tavrin-probe\": executable file not found in $PATH");
}

TEST(Process, LookPath) {
  TempDir tmp;
  writeFile(tmp.File("plain"), "x", 0644);
  const std::string sh_path = LookPath("sh");
  ASSERT_FALSE(sh_path.empty());
  EXPECT_EQ(sh_path[0], '/');
  EXPECT_EQ(::access(sh_path.c_str(), X_OK), 0);
  // A name with a slash is returned as it is when it is an executable file, without searching
  // PATH.
  EXPECT_EQ(LookPath("/bin/sh"), "/bin/sh");
  EXPECT_EQ(LookPath("tavrin-no-such-tool"), "");
  EXPECT_EQ(LookPath(tmp.path()), "");         // a directory
  EXPECT_EQ(LookPath(tmp.File("plain")), "");  // not executable
  EXPECT_EQ(LookPath(""), "");
}

TEST(Process, LargeInputRoundTripsWithoutDeadlock) {
  // Six MiB is far more than a pipe holds at once, so Run must keep draining output while it feeds
  // input, or both sides would block.
  std::string input(6 << 20, '\0');
  // Varied bytes, zeros included, check the content and not only its length.
  for (size_t i = 0; i < input.size(); ++i) input[i] = static_cast<char>((i * 131 + i / 7) & 0xff);
  auto res = proc::Run(Context::Background(), Spec{.argv = {"cat"}, .stdin_data = input});
  ASSERT_TRUE(res.has_value()) << res.error().Text();
  EXPECT_TRUE(res->out == input) << "got " << res->out.size() << " bytes";

  // Big output on both streams while the input is still being fed.
  res = proc::Run(Context::Background(), Spec{.argv = {"sh", "-c", "tee /dev/stderr"}, .stdin_data = input});
  ASSERT_TRUE(res.has_value()) << res.error().Text();
  EXPECT_TRUE(res->out == input);
  EXPECT_TRUE(res->err == input);
}

TEST(Process, ChildThatIgnoresInputDoesNotHurtTheAgent) {
  const std::string input(4 << 20, 'x');
  // The shell exits without reading, so a write can fail with EPIPE. Run blocks SIGPIPE meanwhile
  // and consumes the one its own write raised.
  auto res = proc::Run(Context::Background(), Spec{.argv = {"sh", "-c", "echo done"}, .stdin_data = input});
  ASSERT_TRUE(res.has_value()) << res.error().Text();
  EXPECT_EQ(res->out, "done\n");
  // No SIGPIPE is left pending for this thread.
  sigset_t pending;
  sigemptyset(&pending);
  ::sigpending(&pending);
  EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);
}

TEST(Process, EnvironWithOverridesInherited) {
  ::setenv("TAVRIN_PROC_TEST", "old", 1);
  // The extra entries come after the inherited ones and dedupEnv keeps the last, so "new" replaces
  // "old" and the name appears once.
  const auto env = EnvironWith({"TAVRIN_PROC_TEST=new", "TAVRIN_PROC_EXTRA=1"});
  ::unsetenv("TAVRIN_PROC_TEST");
  int count = 0;
  for (const auto& kv : env) count += kv.starts_with("TAVRIN_PROC_TEST=");
  EXPECT_EQ(count, 1);
  Spec spec = sh("printf '%s %s' \"$TAVRIN_PROC_TEST\" \"$TAVRIN_PROC_EXTRA\"");
  spec.env = env;
  auto res = proc::Run(Context::Background(), spec);
  ASSERT_TRUE(res.has_value()) << res.error().Text();
  EXPECT_EQ(res->out, "new 1");
}

TEST(Process, HonoursDir) {
  TempDir tmp;
  // pwd -P resolves symbolic links, so the comparison holds only when tmp.path() has none.
  Spec spec{.argv = {"pwd", "-P"}, .dir = tmp.path()};
  auto res = proc::Run(Context::Background(), spec);
  ASSERT_TRUE(res.has_value()) << res.error().Text();
  EXPECT_EQ(res->out, tmp.path() + "\n");
}

TEST(Process, ChildInheritsNoOtherDescriptors) {
  // The child closes every descriptor from 3 up except its report pipe, so even a descriptor
  // without close-on-exec is absent in the shell.
  const int leak = ::open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
  ASSERT_GE(leak, 3);
  auto res = proc::Run(Context::Background(), sh("if [ -e /proc/self/fd/" + std::to_string(leak) +
                                                 " ]; then echo leaked; else echo clean; fi"));
  ::close(leak);
  ASSERT_TRUE(res.has_value()) << res.error().Text();
  EXPECT_EQ(res->out, "clean\n");
}

// The iterator's own descriptor is counted too, the same way on each call.
size_t openDescriptors() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

TEST(Process, LeavesNoDescriptorsOrZombiesBehind) {
  const size_t before = openDescriptors();
  const Context bg = Context::Background();
  // This context ends before Run is called, so that case returns at the context check and never
  // forks.
  auto [cancelled, cancel] = WithCancel(Context::Background());
  cancel();
  auto [short_ctx, cancel_short] = WithTimeout(Context::Background(), 50ms);
  struct Case {
    const Context* ctx;
    Spec spec;
  };
  const std::vector<Case> cases = {
      {&bg, Spec{.argv = {"cat"}, .stdin_data = "x"}},
      {&bg, sh("exit 1")},
      {&bg, Spec{.argv = {"/nonexistent/tool"}}},
      {&bg, Spec{.argv = {"true"}, .dir = "/nonexistent"}},
      {&cancelled, Spec{.argv = {"true"}}},
      {&short_ctx, Spec{.argv = {"sleep", "30"}, .stdin_data = "x", .combined = true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.spec.argv.empty() ? "" : c.spec.argv.back());
    (void)proc::Run(*c.ctx, c.spec);
    EXPECT_EQ(openDescriptors(), before);
    int status;
    // A result of -1 with ECHILD means no child remains, reaped or not.
    EXPECT_EQ(::waitpid(-1, &status, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
  }
}

// Waits until `pred` holds, for at most `limit`.
template <class Pred>
bool waitFor(Pred pred, std::chrono::milliseconds limit = 10s) {
  // After the limit it checks once more, so a condition that turns true at the very end still
  // counts.
  const auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return pred();
}

// Gone, or a zombie nobody has reaped yet (the test may run as pid 1's child
// in a container whose init does not reap).
bool processGone(pid_t pid) {
  // Signal 0 only probes; ESRCH means the process is gone. Otherwise the state letter follows the
  // last ')' and a space, since the command name in parentheses may hold spaces.
  if (::kill(pid, 0) != 0) return errno == ESRCH;
  const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  const size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

// A killed run must end well before the child's 30-second sleep, carry SIGKILL's text and record,
// and still match the context's error through Is.
void expectKilled(const Result<Output>& res, const Error& why, Clock::time_point start) {
  EXPECT_LT(Clock::now() - start, 5s);
  ASSERT_FALSE(res.has_value());
  EXPECT_EQ(res.error().Text(), "signal: killed");
  const ExitError* ee = As<ExitError>(res.error());
  ASSERT_NE(ee, nullptr);
  EXPECT_EQ(ee->term_signal, SIGKILL);
  EXPECT_TRUE(Is(res.error(), why));
}

TEST(Process, CancelFromAnotherThreadKillsTheGroup) {
  TempDir tmp;
  const std::string started = tmp.File("started");
  const std::string pidfile = tmp.File("grandchild");
  auto [ctx, cancel] = WithCancel(Context::Background());
  // Cancelling only after the marker file appears means the child and its background sleep are
  // both running when the cancel lands.
  std::jthread canceller([&, cancel = cancel] {
    waitFor([&] { return ::access(started.c_str(), F_OK) == 0; });
    cancel();
  });
  // The grandchild keeps the output pipes open: only killing the group ends it.
  Spec spec = sh("sleep 30 & echo $! > " + pidfile + "; echo before; touch " + started + "; wait");
  const auto start = Clock::now();
  Output partial;
  auto res = proc::Run(ctx, spec, &partial);
  expectKilled(res, ErrCanceled, start);
  // Output read before the kill is kept.
  EXPECT_EQ(partial.out, "before\n");

  // The pid file holds $! of the background sleep, which must be gone or a zombie soon after the
  // group is killed.
  const pid_t grandchild = std::stoi(readFile(pidfile));
  EXPECT_TRUE(waitFor([&] { return processGone(grandchild); }, 3s)) << "grandchild " << grandchild << " survived";
}

// The time limit of the two tests below is long enough for a loaded machine
// to start the child first: a limit that passes before the start leaves no
// child to kill, and the run ends with the context's error alone.
constexpr auto kChildLimit = 1s;

TEST(Process, TimeoutKillsChild) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), kChildLimit);
  const auto start = Clock::now();
  // The sleep holds its output open and never exits, so only the deadline ends the poll and leads
  // to the kill.
  auto res = proc::Run(ctx, Spec{.argv = {"sleep", "30"}});
  expectKilled(res, ErrDeadlineExceeded, start);
}

TEST(Process, TimeoutWhileFeedingInputAndChildClosedItsOutput) {
  // The child neither reads its input nor keeps its output open: only the
  // deadline can end the run.
  auto [ctx, cancel] = WithTimeout(Context::Background(), kChildLimit);
  const auto start = Clock::now();
  // The megabyte of input fills the pipe while the output pipes reach end of file, so Run keeps
  // polling the input, the waker and the pidfd until the deadline's timeout.
  auto res =
      proc::Run(ctx, Spec{.argv = {"sh", "-c", "exec >&- 2>&-; sleep 30"}, .stdin_data = std::string(1 << 20, 'y')});
  expectKilled(res, ErrDeadlineExceeded, start);
}

TEST(Process, EndedContextStartsNothing) {
  TempDir tmp;
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  // Run checks the context before forking, so touch never runs and the error is the context's, not
  // an ExitError.
  auto res = proc::Run(ctx, sh("touch " + tmp.File("ran")));
  ASSERT_FALSE(res.has_value());
  EXPECT_TRUE(Is(res.error(), ErrCanceled));
  EXPECT_NE(::access(tmp.File("ran").c_str(), F_OK), 0);
}

TEST(Process, ConcurrentRunsKeepTheirPipesApart) {
  // A child that inherited another run's stdin pipe would keep that cat from
  // ever seeing end of file, and the two would wait for each other.
  std::vector<std::jthread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t, &failures] {
      for (int i = 0; i < 10; ++i) {
        // Lengths and bytes differ per thread and iteration, so any mixing or truncation shows up
        // as a mismatch. The 20s timeout turns a deadlock into a counted failure instead of a
        // hang.
        const std::string input(100000 + t * 1000 + i, static_cast<char>('a' + t));
        auto [ctx, cancel] = WithTimeout(Context::Background(), 20s);
        auto res = proc::Run(ctx, Spec{.argv = {"cat"}, .stdin_data = input});
        if (!res || res->out != input) ++failures;
      }
    });
  }
  // Clearing the vector joins every jthread before the count is read.
  threads.clear();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace tavrin::proc
