/*
 * Exercises the fake docker end to end. Each test builds a FakeDocker, which puts its client first
 * on PATH, sets a scenario, and runs `docker` as a child process through proc::Run. It then checks
 * the printed output, the exit status, the recorded calls, or the container and volume state. The
 * plain tests cover recording, rule matching, answer sequences and local execution with rewritten
 * or bind-mounted paths. The Tracked fixture turns on exec_run and track_containers and checks the
 * container lifecycle, volumes, network namespaces, and how containers.json behaves when it is
 * empty, garbled, only read, or left behind by a killed writer.
 */
#include "testing/fakedocker/fakedocker.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <stdexcept>
#include <thread>

#include "internal/base/context.h"
#include "internal/base/files.h"
#include "internal/base/process.h"
#include "internal/base/strings.h"
#include "internal/base/time.h"
#include "testing/testutil/skip.h"

namespace tavrin::fakedocker {
namespace {

// ok is whether proc::Run reported success. A nonzero exit makes it false (see
// FakeToolsAndIsolatedPath), so tests read exit_code, out and err instead.
struct Ran {
  bool ok = false;
  int exit_code = 0;
  std::string out;
  std::string err;
};

// `docker` is run by name, so PATH decides which client runs. combined merges standard error into
// out, which lets interleaved writes be checked in order.
Ran docker(std::vector<std::string> args, std::optional<std::string> in = std::nullopt, bool combined = false) {
  args.insert(args.begin(), "docker");
  proc::Output out;
  auto r = proc::Run(Context::Background(), proc::Spec{.argv = args, .stdin_data = in, .combined = combined}, &out);
  return Ran{r.has_value(), out.exit_code, out.out, out.err};
}

TEST(FakeDocker, RecordsArgumentsContainerVariablesAndInput) {
  FakeDocker fake;
  ASSERT_TRUE(fake.ok());
  ScopedEnv secret("FD_SECRET", "s3cret value");
  ScopedEnv other("FD_OTHER", "seen-only-when-captured");
  Scenario s;
  s.capture_env = {"FD_OTHER", "FD_NOT_SET"};
  fake.SetScenario(s);

  // FD_MISSING is set nowhere, so it is absent from the recorded env, and FD_PLAIN=v=1 splits at
  // its first '=' only, giving the value v=1.
  docker({"run", "--rm", "-i", "-e", "FD_SECRET", "-e", "FD_PLAIN=v=1", "-e", "FD_MISSING", "img", "cat"}, "hello");
  // Input is given here, but without -i the call does not read it, so stdin_data stays empty.
  docker({"run", "--rm", "img", "true"}, "ignored without -i");
  docker({"volume", "ls"});

  auto calls = fake.Calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].Line(), "run --rm -i -e FD_SECRET -e FD_PLAIN=v=1 -e FD_MISSING img cat");
  EXPECT_EQ(calls[0].env, (std::map<std::string, std::string>{{"FD_SECRET", "s3cret value"}, {"FD_PLAIN", "v=1"}}));
  // FD_NOT_SET has no value, so captured holds FD_OTHER alone; FD_OTHER is named by no -e flag, so
  // it is absent from env.
  EXPECT_EQ(calls[0].captured, (std::map<std::string, std::string>{{"FD_OTHER", "seen-only-when-captured"}}));
  EXPECT_EQ(calls[0].stdin_data, "hello");
  EXPECT_FALSE(calls[1].stdin_data.has_value());
  EXPECT_TRUE(calls[1].env.empty());
  EXPECT_TRUE(calls[2].HasArg("ls"));
}

TEST(FakeDocker, SeamRunsThisFakeWithTheGivenVariables) {
  FakeDocker fake;
  ASSERT_TRUE(fake.ok());
  Scenario s;
  s.exec_run = true;
  s.exec_pass_env = {"FD_GIVEN"};
  fake.SetScenario(s);
  // FD_GIVEN reaches the command only through exec_pass_env. FD_BOTH is also set by the call's own
  // Env, whose value wins.
  const dockercli::Func seam = fake.Func({{"FD_GIVEN", "from the seam"}, {"FD_BOTH", "seam"}});

  dockercli::Outcome o = seam(Context::Background(), {.Args = {"run", "--rm", "-i", "-e", "FD_BOTH", "img", "sh", "-c",
                                                               R"(printf '%s|%s|' "$FD_GIVEN" "$FD_BOTH"; cat)"},
                                                      .Env = {{"FD_BOTH", "call"}},
                                                      .Stdin = "in",
                                                      .Combined = true});
  ASSERT_TRUE(o.Exit.has_value()) << o.Exit.error().Text();
  // The trace: the seam's FD_GIVEN, then the call's FD_BOTH, then the stdin copied by cat.
  EXPECT_EQ(o.Printed.Out, "from the seam|call|in");
  auto calls = fake.Calls();
  ASSERT_EQ(calls.size(), 1u);
  // FD_GIVEN is named by no -e flag, so the recorded env holds only FD_BOTH, with the call's
  // value.
  EXPECT_EQ(calls[0].env, (std::map<std::string, std::string>{{"FD_BOTH", "call"}}));
}

TEST(FakeDocker, MountSourceOfAContainerPath) {
  // The trailing -v has no value, and -e X:/work is no mount, so only the two -v pairs can match.
  const std::vector<std::string> args = {"run", "-v", "/h/a:/work", "-v", "vol:/keys:ro", "-e", "X:/work", "img", "-v"};
  EXPECT_EQ(MountSource(args, "/work"), "/h/a");
  EXPECT_EQ(MountSource(args, "/keys:ro"), "vol");
  EXPECT_EQ(MountSource(args, "/keys"), "") << "the read-only mark is part of the container side";
  EXPECT_EQ(MountSource(args, "/snap"), "");
  EXPECT_EQ(MountSource({"-v"}, "/work"), "");
}

TEST(FakeDocker, AnswersFromTheFirstMatchingRule) {
  FakeDocker fake;
  ASSERT_TRUE(fake.ok());
  Scenario s;
  // Order decides: ps -q matches the Exact rule, and the broader Prefix rule catches every other
  // ps.
  s.rules = {
      Exact({"ps", "-q"}, Out("exact\n")),
      Prefix({"ps"}, Out("prefix\n")),
      Regex(R"(^network inspect \S+$)", Fail(1, "Error: No such network\n")),
      Regex("never", Out("unused")),
  };
  s.fallback = Answer{.out = "fallback", .exit_code = 3};
  fake.SetScenario(s);

  struct Case {
    std::vector<std::string> args;
    int exit_code;
    std::string out;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{"ps", "-q"}, 0, "exact\n", ""},
      {{"ps", "-q", "-a"}, 0, "prefix\n", ""},
      {{"network", "inspect", "n1"}, 1, "", "Error: No such network\n"},
      {{"network", "inspect", "n1", "n2"}, 3, "fallback", ""},
  };
  for (const auto& c : cases) {
    Ran r = docker(c.args);
    EXPECT_EQ(r.exit_code, c.exit_code) << c.args.back();
    EXPECT_EQ(r.out, c.out) << c.args.back();
    EXPECT_EQ(r.err, c.err) << c.args.back();
  }
}

TEST(FakeDocker, RepeatedCallsWalkTheAnswersAndRepeatTheLast) {
  FakeDocker fake;
  ASSERT_TRUE(fake.ok());
  Rule r;
  r.prefix = std::vector<std::string>{"inspect"};
  fake.On(Sequence(r, {Out("starting"), Out("healthy")}));
  // Prefix with an empty Answer only supplies the criterion; Sequence then sets its answers.
  fake.On(Sequence(Prefix({"logs"}, {}), {Fail(1, "a"), Out("b")}));

  EXPECT_EQ(docker({"inspect", "x"}).out, "starting");
  EXPECT_EQ(docker({"logs", "x"}).exit_code, 1);  // counters are per rule
  EXPECT_EQ(docker({"inspect", "x"}).out, "healthy");
  // The list is used up, so its last answer repeats.
  EXPECT_EQ(docker({"inspect", "x"}).out, "healthy");
  EXPECT_EQ(docker({"logs", "x"}).out, "b");

  // A new scenario starts the counters again.
  fake.SetScenario(fake.scenario());
  EXPECT_EQ(docker({"inspect", "x"}).out, "starting");
}

TEST(FakeDocker, WritesInterleaveInOrder) {
  FakeDocker fake;
  ASSERT_TRUE(fake.ok());
  Answer a;
  a.writes = {{false, "one "}, {true, "two "}, {false, "three"}};
  a.exit_code = 2;
  fake.On(Prefix({"run"}, a));
  // Merged output shows the order in which the fake wrote the pieces, which two separate pipes
  // could not.
  Ran r = docker({"run", "img"}, std::nullopt, /*combined=*/true);
  EXPECT_EQ(r.out, "one two three");
  EXPECT_EQ(r.exit_code, 2);
}

TEST(FakeDocker, ExecModeRunsTheContainerCommandHere) {
  FakeDocker fake;
  ASSERT_TRUE(fake.ok());
  auto work = fs::MakeTempDir("fd-work-");
  ASSERT_TRUE(work.has_value());
  ASSERT_TRUE(fs::WriteFile(*work + "/in.txt", "from the mount", 0644).has_value());
  ScopedEnv passed("FD_PASSED", "p-value");
  ScopedEnv hidden("FD_HIDDEN", "h-value");
  Scenario s;
  s.exec_run = true;
  // A matching rule answers even with exec_run set, so this image is never run.
  s.rules = {Regex("answered-image", Out("not executed"))};
  fake.SetScenario(s);

  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::optional<std::string> in;
    int exit_code;
    std::string out;
  };
  // FD_HIDDEN is not passed on, so ${FD_HIDDEN-unset} prints unset; piped input is dropped without
  // -i; the bundled -it includes -i; with exec_rewrite_mounts on by default, /work becomes the
  // host path, so pwd prints that path; the value flags must be skipped with their values for img
  // to be taken as the image.
  const std::vector<Case> cases = {
      {"passed variable seen, others not",
       {"run", "--rm", "-e", "FD_PASSED", "-e", "FD_SET=x y", "img", "sh", "-c",
        "printf '%s|%s|%s' \"$FD_PASSED\" \"$FD_SET\" \"${FD_HIDDEN-unset}\""},
       std::nullopt,
       0,
       "p-value|x y|unset"},
      {"stdin passed with -i", {"run", "--rm", "-i", "--network", "host", "img", "cat"}, "piped", 0, "piped"},
      {"no stdin without -i", {"run", "--rm", "img", "cat"}, "dropped", 0, ""},
      {"bundled -it", {"run", "-it", "img", "cat"}, "piped", 0, "piped"},
      {"exit status kept", {"run", "--rm", "img", "sh", "-c", "exit 7"}, std::nullopt, 7, ""},
      {"entrypoint", {"run", "--entrypoint", "printf", "img", "%s", "ep"}, std::nullopt, 0, "ep"},
      {"mount rewritten in args and workdir",
       {"run", "--rm", "-v", *work + ":/work", "-w", "/work", "img", "sh", "-c",
        "cat /work/in.txt; printf ' %s' \"$(pwd)\""},
       std::nullopt,
       0,
       "from the mount " + *work},
      {"unknown value flag from the table",
       {"run", "--label", "a=b", "-u", "1000", "--add-host", "h:1.2.3.4", "img", "printf", "ok"},
       std::nullopt,
       0,
       "ok"},
      {"rule answers instead", {"run", "answered-image", "sh", "-c", "exit 9"}, std::nullopt, 0, "not executed"},
  };
  for (const auto& c : cases) {
    Ran r = docker(c.args, c.in);
    EXPECT_EQ(r.exit_code, c.exit_code) << c.name << ": " << r.err;
    EXPECT_EQ(r.out, c.out) << c.name;
  }
  (void)fs::RemoveAll(*work);
}

TEST(FakeDocker, BindMountModeShowsTheContainerPaths) {
  FakeDocker fake;
  ASSERT_TRUE(fake.ok());
  auto host = fs::MakeTempDir("fd-bind-");
  ASSERT_TRUE(host.has_value());
  const std::string data = *host + "/data";
  ASSERT_TRUE(fs::MkdirAll(data, 0755).has_value());
  ASSERT_TRUE(fs::WriteFile(data + "/in.txt", "bound", 0644).has_value());
  Scenario s;
  s.exec_run = true;
  s.exec_bind_mounts = true;
  s.exec_entrypoints = {{"tool/printf", "printf"}};
  s.exec_drop_options = {{"--retry-lock", 1}};
  fake.SetScenario(s);

  struct Case {
    std::string name;
    std::vector<std::string> args;
    int exit_code;
    std::string out;
  };
  // Unlike rewriting, the command sees the container paths themselves: pwd prints /data. The
  // volume fdvol keeps f between two calls. Under /opt only the mount point shows. The entrypoint
  // table matches tool/printf:1.2 without its tag, and --retry-lock 5m drops two arguments while
  // --retry-lock=1m drops one, leaving printf '%s|' a b c. A program that is missing gives the
  // shell's status 127.
  const std::vector<Case> cases = {
      {"container path and working directory as the command names them",
       {"run", "--rm", "-v", data + ":/data", "-w", "/data", "img", "sh", "-c",
        "cat /data/in.txt; printf ' %s' \"$(pwd)\""},
       0,
       "bound /data"},
      {"writes reach the host",
       {"run", "--rm", "-v", data + ":/data", "img", "sh", "-c", "printf w > /data/out.txt"},
       0,
       ""},
      {"read-only mount",
       {"run", "--rm", "-v", data + ":/data:ro", "img", "sh", "-c", "touch /data/x 2>/dev/null || printf refused"},
       0,
       "refused"},
      {"missing source created",
       {"run", "--rm", "-v", *host + "/new/dir:/made", "img", "sh", "-c", "printf n > /made/f"},
       0,
       ""},
      {"a volume name keeps its data between calls",
       {"run", "--rm", "-v", "fdvol:/v", "img", "sh", "-c", "printf kept > /v/f"},
       0,
       ""},
      {"", {"run", "--rm", "-v", "fdvol:/v", "img", "cat", "/v/f"}, 0, "kept"},
      {"a host directory a container path begins with is hidden, not written",
       {"run", "--rm", "-v", data + ":/opt/fd-bind-test", "img", "sh", "-c", "ls /opt"},
       0,
       "fd-bind-test\n"},
      {"the image's entrypoint, options dropped",
       {"run", "--rm", "tool/printf:1.2", "%s|", "a", "--retry-lock", "5m", "b", "--retry-lock=1m", "c"},
       0,
       "a|b|c|"},
      {"--entrypoint wins", {"run", "--rm", "--entrypoint", "echo", "tool/printf", "x"}, 0, "x\n"},
      {"exit status kept", {"run", "--rm", "img", "sh", "-c", "exit 5"}, 0 + 5, ""},
      {"a missing program", {"run", "--rm", "img", "no-such-program-here"}, 127, ""},
  };
  for (const auto& c : cases) {
    Ran r = docker(c.args);
    EXPECT_EQ(r.exit_code, c.exit_code) << c.name << ": " << r.err;
    EXPECT_EQ(r.out, c.out) << c.name << ": " << r.err;
  }
  // The host side of each mount shows the container's writes, the real /opt gained nothing, and
  // the read-only mount refused x.
  EXPECT_EQ(fs::ReadFile(data + "/out.txt").value_or(""), "w");
  EXPECT_EQ(fs::ReadFile(*host + "/new/dir/f").value_or(""), "n");
  EXPECT_FALSE(fs::Exists("/opt/fd-bind-test"));
  EXPECT_FALSE(fs::Exists(data + "/x"));
  // The scratch roots are gone after each call.
  for (const auto& name : fs::ReadDir(fake.dir()).value_or(std::vector<std::string>{})) {
    EXPECT_FALSE(name.starts_with("root-")) << name;
  }
  (void)fs::RemoveAll(*host);
}

// CI runs the suite as root; the user namespace serves everyone else.
TEST(FakeDocker, BindMountModeWithoutRoot) {
  // The test needs root only to switch to an unprivileged user; it is skipped when that user may
  // not create a user namespace.
  if (::geteuid() != 0) TAVRIN_SKIP_WITHOUT("needs root to become another user");
  if (proc::LookPath("setpriv").empty()) TAVRIN_SKIP_WITHOUT("no setpriv");
  // uid and gid 65534, with no supplementary groups.
  const std::vector<std::string> asNobody = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
  std::vector<std::string> probe = asNobody;
  // The probe does what the fake will need: a user namespace mapped to root, plus a mount
  // namespace.
  probe.insert(probe.end(), {"unshare", "-r", "-m", "true"});
  if (!proc::Run(Context::Background(), proc::Spec{.argv = probe})) {
    TAVRIN_SKIP_WITHOUT("this machine gives unprivileged users no user namespace");
  }
  FakeDocker fake;
  ASSERT_TRUE(fake.ok());
  auto host = fs::MakeTempDir("fd-bind-nobody-");
  ASSERT_TRUE(host.has_value());
  // Both directories are opened to every user, since the fake now runs unprivileged and must read
  // the host file and write its own log.
  ASSERT_TRUE(fs::Chmod(*host, 0777).has_value());
  ASSERT_TRUE(fs::Chmod(fake.dir(), 0777).has_value());
  ASSERT_TRUE(fs::WriteFile(*host + "/in.txt", "seen", 0644).has_value());
  Scenario s;
  s.exec_run = true;
  s.exec_bind_mounts = true;
  fake.SetScenario(s);
  std::vector<std::string> args = asNobody;
  args.insert(args.end(),
              {"docker", "run", "--rm", "-v", *host + ":/data:ro", "img", "sh", "-c",
               "cat /data/in.txt; printf ' %s' \"$(id -u)\"; touch /data/x 2>/dev/null || printf ' refused'"});
  proc::Output out;
  auto ran = proc::Run(Context::Background(), proc::Spec{.argv = args}, &out);
  EXPECT_TRUE(ran.has_value()) << out.err;
  // id -u prints 0 because the command runs as root of its own user namespace, and the read-only
  // bind still refuses the touch.
  EXPECT_EQ(out.out, "seen 0 refused");
  (void)fs::RemoveAll(*host);
}

TEST(FakeDocker, DetachedRunPrintsAnIdAndKeepsRunning) {
  FakeDocker fake;
  ASSERT_TRUE(fake.ok());
  Scenario s;
  s.exec_run = true;
  fake.SetScenario(s);
  const std::string marker = fake.dir() + "/detached.txt";
  Ran r = docker({"run", "-d", "--name", "shipper", "img", "sh", "-c", "printf up > '" + marker + "'"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out.size(), 65u) << r.out;  // 64 hex digits and a newline
  // The detached command runs after docker run returns, so the marker is polled every 10 ms for up
  // to 10 s.
  auto seen = PollUntil(Context::Background(), std::chrono::milliseconds(10), std::chrono::seconds(10),
                        [&] { return fs::ReadFile(marker).value_or("") == "up"; });
  ASSERT_TRUE(seen.has_value());
  EXPECT_TRUE(*seen);
}

// ---- tracked containers ----

// Whether a process has ended (a zombie that nobody reaps included).
bool processGone(int pid) {
  auto stat = fs::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  const size_t close = stat->rfind(')');
  return close != std::string::npos && stat->compare(close + 1, 3, " Z ") == 0;
}

// The network namespace of a process, as /proc names it.
std::string netNamespace(const std::string& pid) {
  char buf[256];
  const std::string link = "/proc/" + pid + "/ns/net";
  // readlink does not NUL-terminate, so the string is built from the returned length; a failure
  // gives an empty string.
  const ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

class Tracked : public ::testing::Test {
 protected:
  // Every Tracked test starts with exec_run and track_containers on.
  void SetUp() override {
    ASSERT_TRUE(fake.ok());
    Scenario s;
    s.exec_run = true;
    s.track_containers = true;
    fake.SetScenario(s);
  }

  // The one known container of this name.
  std::optional<Container> byName(const std::string& name) const {
    // Containers reads the state under its lock, so each call sees the latest state.
    for (Container& c : fake.Containers()) {
      if (c.name == name) return c;
    }
    return std::nullopt;
  }

  // Waits until the detached command of `name` has written `text` to its log.
  bool logShows(const std::string& name, const std::string& text) {
    // Polls every 10 ms for up to 10 s, because the detached command writes its log after the run
    // call has returned.
    auto seen = PollUntil(Context::Background(), std::chrono::milliseconds(10), std::chrono::seconds(10),
                          [&] { return docker({"logs", name}).out.find(text) != std::string::npos; });
    return seen.has_value() && *seen;
  }

  FakeDocker fake;
};

TEST_F(Tracked, DetachedContainerLifecycle) {
  Ran run = docker({"run", "-d", "--name", "recv", "--restart", "unless-stopped", "--label", "role=shipper", "--label",
                    "spec=abc", "img:1", "sh", "-c", "echo started; exec sleep 60"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  const std::string id = std::string(TrimSpace(run.out));
  ASSERT_TRUE(logShows("recv", "started"));

  // The gone label is unset, so it prints <no value>, as Go templates do for a missing map key.
  const std::string tmpl = R"({{.Id}}|{{.State.Running}}|{{index .Config.Labels "spec"}}|)"
                           R"({{index .Config.Labels "gone"}}|{{.Config.Image}}|{{json .Config.Cmd}}|)"
                           R"({{.HostConfig.RestartPolicy.Name}})";
  Ran in = docker({"inspect", "--type", "container", "-f", tmpl, "recv"});
  ASSERT_EQ(in.exit_code, 0) << in.err;
  EXPECT_EQ(in.out, id + R"(|true|abc|<no value>|img:1|["sh","-c","echo started; exec sleep 60"]|unless-stopped)"
                         "\n");
  auto started = ParseRFC3339(TrimSpace(docker({"inspect", "-f", "{{.State.StartedAt}}", "recv"}).out));
  ASSERT_TRUE(started.has_value());

  EXPECT_EQ(docker({"ps", "-q", "--no-trunc", "--filter", "label=role=shipper"}).out, id + "\n");
  EXPECT_EQ(docker({"ps", "-q", "--filter", "label=role=other"}).out, "");
  // A second container with a name already taken is refused with docker's status 125.
  Ran conflict = docker({"run", "-d", "--name", "recv", "img:1", "true"});
  EXPECT_EQ(conflict.exit_code, 125);
  EXPECT_NE(conflict.err.find("is already in use"), std::string::npos) << conflict.err;

  // The pid is read before the stop so that the old process can be checked afterwards.
  const int pid = byName("recv")->pid;
  ASSERT_EQ(docker({"stop", "-t", "5", "recv"}).exit_code, 0);
  EXPECT_EQ(TrimSpace(docker({"inspect", "-f", "{{.State.Running}}", "recv"}).out), "false");
  EXPECT_EQ(docker({"ps", "-q"}).out, "") << "a stopped container is listed with -a only";
  EXPECT_EQ(docker({"ps", "-aq", "--no-trunc"}).out, id + "\n");
  EXPECT_TRUE(processGone(pid));

  // start gives a new process and a later StartedAt, and the log keeps the first run's line.
  ASSERT_EQ(docker({"start", "recv"}).exit_code, 0);
  auto restarted = byName("recv");
  ASSERT_TRUE(restarted && restarted->running);
  EXPECT_NE(restarted->pid, pid);
  auto again = ParseRFC3339(restarted->started_at);
  ASSERT_TRUE(again.has_value());
  EXPECT_GT(*again, *started);
  // The log gathers both runs' output, "started" twice, while --tail 1 gives only the last line.
  ASSERT_TRUE(PollUntil(Context::Background(), std::chrono::milliseconds(10), std::chrono::seconds(10),
                        [&] {
                          auto out = docker({"logs", "--tail", "1", "recv"}).out;
                          return docker({"logs", "recv"}).out == "started\nstarted\n" && out == "started\n";
                        })
                  .value_or(false))
      << docker({"logs", "recv"}).out;

  // A running container is not removed without -f; with -f its process is killed as well.
  Ran busy = docker({"rm", "recv"});
  EXPECT_EQ(busy.exit_code, 1);
  EXPECT_NE(busy.err.find("cannot remove a running container"), std::string::npos) << busy.err;
  ASSERT_EQ(docker({"rm", "-f", "-v", "recv"}).exit_code, 0);
  EXPECT_FALSE(byName("recv"));
  EXPECT_TRUE(processGone(restarted->pid));
  EXPECT_EQ(docker({"rm", "-f", "recv"}).exit_code, 0) << "a forced removal of nothing succeeds";
}

TEST_F(Tracked, UnknownContainersAreNoSuchContainer) {
  for (const auto& args :
       std::vector<std::vector<std::string>>{{"inspect", "--type", "container", "-f", "{{.Id}}", "nope"},
                                             {"start", "nope"},
                                             {"stop", "nope"},
                                             {"rm", "nope"},
                                             {"logs", "nope"}}) {
    Ran r = docker(args);
    EXPECT_NE(r.exit_code, 0) << args[0];
    // The text is lowercased, so either capitalisation of the message matches.
    EXPECT_NE(AsciiLower(r.err).find("no such container: nope"), std::string::npos) << args[0] << ": " << r.err;
  }
}

TEST_F(Tracked, ContainersOfTheTestChangeOnlyByCommands) {
  // No id is given, so the fixture makes a 64-digit one.
  const std::string id =
      fake.AddContainer({.name = "app-db-1",
                         .image = "postgres:15",
                         .cmd = {"postgres", "-c", "a=b"},
                         .labels = {{"com.docker.compose.project", "app"}, {"com.docker.compose.service", "db"}}});
  EXPECT_EQ(id.size(), 64u);
  EXPECT_EQ(docker({"ps", "-q", "--no-trunc", "--filter", "label=com.docker.compose.project=app", "--filter",
                    "label=com.docker.compose.service=db"})
                .out,
            id + "\n");
  EXPECT_EQ(docker({"ps", "-q", "--filter", "label=com.docker.compose.project=app", "--filter",
                    "label=com.docker.compose.service=web"})
                .out,
            "");
  const std::string first = byName("app-db-1")->started_at;
  ASSERT_EQ(docker({"restart", "app-db-1"}).exit_code, 0);
  const auto c = byName("app-db-1");
  ASSERT_TRUE(c && c->running);
  EXPECT_GT(*ParseRFC3339(c->started_at), *ParseRFC3339(first));
  // restart moves StartedAt forward, but a container the test added never gets a process, so its
  // pid stays 0.
  EXPECT_EQ(c->pid, 0);
  ASSERT_EQ(docker({"stop", "app-db-1"}).exit_code, 0);
  // Inspect also takes the 12-character short id.
  EXPECT_EQ(TrimSpace(docker({"inspect", "-f", "{{.State.Running}}|{{.Config.Image}}", id.substr(0, 12)}).out),
            "false|postgres:15");
}

TEST_F(Tracked, Volumes) {
  Scenario s = fake.scenario();
  // With bind mounts the volume name stands for a directory, which Volumes lists.
  s.exec_bind_mounts = true;
  fake.SetScenario(s);
  // volume create prints the name of the new volume.
  EXPECT_EQ(TrimSpace(docker({"volume", "create", "--label", "tavrin.dr.role=pitr", "scratch"}).out), "scratch");
  ASSERT_EQ(docker({"run", "--rm", "-v", "scratch:/out", "img", "sh", "-c", "echo x > /out/f"}).exit_code, 0);
  EXPECT_EQ(fake.Volumes(), std::vector<std::string>{"scratch"});
  EXPECT_EQ(docker({"volume", "ls", "-q", "--filter", "label=tavrin.dr.role=pitr"}).out, "scratch\n");
  EXPECT_EQ(docker({"volume", "rm", "-f", "scratch"}).exit_code, 0);
  EXPECT_TRUE(fake.Volumes().empty());
  // A forced removal of a volume that is gone still succeeds; without -f it fails with status 1.
  EXPECT_EQ(docker({"volume", "rm", "-f", "scratch"}).exit_code, 0);
  Ran missing = docker({"volume", "rm", "scratch"});
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_NE(missing.err.find("No such volume"), std::string::npos);
}

// The network namespaces of `--network none` and `--network container:X`.
TEST_F(Tracked, NetworkOfNoneAndOfAnotherContainer) {
  // The namespace of the test process itself, to compare against.
  const std::string host = netNamespace("self");
  const std::string server =
      "import http.server as h\n"
      "s = h.HTTPServer(('127.0.0.1', 8765), h.SimpleHTTPRequestHandler)\n"
      "print('listening', flush=True)\n"
      "s.serve_forever()\n";
  const std::string client = "import urllib.request as u; print(u.urlopen('http://127.0.0.1:8765/').status)";
  // Both exec modes must give the same network behaviour.
  for (bool bound : {false, true}) {
    SCOPED_TRACE(bound ? "bind mounts" : "rewritten mounts");
    Scenario s = fake.scenario();
    s.exec_bind_mounts = bound;
    fake.SetScenario(s);
    ASSERT_EQ(docker({"run", "-d", "--name", "lonely", "--network", "none", "img", "python3", "-c", server}).exit_code,
              0);
    ASSERT_TRUE(logShows("lonely", "listening")) << docker({"logs", "lonely"}).out;
    const std::string ns = netNamespace(std::to_string(byName("lonely")->pid));
    EXPECT_NE(ns, host);
    // grep -c ":" counts lines of /proc/net/dev that hold a colon; 1 means the loopback alone.
    Ran devs = docker({"run", "--rm", "--network", "none", "img", "grep", "-c", ":", "/proc/net/dev"});
    EXPECT_EQ(devs.out, "1\n") << "only the loopback interface: " << devs.err;
    Ran joined = docker({"run", "--rm", "--network", "container:lonely", "img", "python3", "-c", client});
    EXPECT_EQ(joined.out, "200\n") << joined.err;
    Ran apart = docker({"run", "--rm", "--network", "none", "img", "python3", "-c", client});
    EXPECT_NE(apart.exit_code, 0) << "another empty namespace does not reach it";
    // A container of the test has no namespace of its own: its network is
    // this machine's.
    fake.AddContainer({.name = "outside"});
    // A container the test added has no process, so joining it leaves the command in this
    // machine's namespace.
    EXPECT_EQ(docker({"run", "--rm", "--network", "container:outside", "img", "readlink", "/proc/self/ns/net"}).out,
              host + "\n");
    // Both are removed so that the next pass can use the names again.
    ASSERT_EQ(docker({"rm", "-f", "lonely", "outside"}).exit_code, 0);
  }
}

// What tells a rewritten file from one left alone.
struct FileID {
  // A rename onto the path gives it a new inode, and an in-place write a new mtime, so either
  // shows up as a change.
  ino_t ino = 0;
  long long mtime_ns = 0;
  bool operator==(const FileID&) const = default;
};

void PrintTo(const FileID& id, std::ostream* os) { *os << "inode " << id.ino << ", mtime " << id.mtime_ns << "ns"; }

FileID fileID(const std::string& path) {
  struct stat st{};
  // A failed stat gives zeros, which the ino != 0 check catches.
  if (::stat(path.c_str(), &st) != 0) return {};
  return {st.st_ino, st.st_mtim.tv_sec * 1'000'000'000LL + st.st_mtim.tv_nsec};
}

// Taken for a fresh start, a state file emptied by a killed call would make
// the fake forget the containers it runs.
TEST_F(Tracked, AnEmptyOrGarbledStateFailsTheCall) {
  // A two-answer sequence shows whether the counters file was read as a fresh start.
  fake.On(Sequence(Prefix({"version"}, {}), {Out("first"), Out("then")}));
  struct File {
    std::string path;
    std::vector<std::string> call;
    bool containers;
  };
  const std::vector<File> files = {
      {fake.dir() + "/containers.json", {"ps", "-a"}, true},
      {fake.dir() + "/state.json", {"version"}, false},  // the answer counters
  };
  for (const File& f : files) {
    // Empty, whitespace only, a cut-off object, and valid JSON that is not an object.
    for (const std::string content : {"", " \n", R"({"containers": {)", "[]"}) {
      SCOPED_TRACE(f.path + " holding '" + content + "'");
      ASSERT_TRUE(fs::WriteFile(f.path, content, 0600).has_value());
      Ran r = docker(f.call);
      EXPECT_NE(r.exit_code, 0);
      EXPECT_NE(r.err.find("fake docker: state file " + f.path), std::string::npos) << r.err;
      if (f.containers) {
        // The fixture's own readers must refuse the same file, not start afresh.
        for (const auto& fixture : std::vector<std::function<void()>>{[&] { (void)fake.Containers(); },
                                                                      [&] { fake.AddContainer({.name = "x"}); }}) {
          try {
            fixture();
            ADD_FAILURE() << "the fixture took it for a fresh start";
          } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find("state file " + f.path), std::string::npos) << e.what();
          }
        }
      }
      EXPECT_EQ(fs::ReadFile(f.path).value_or("(gone)"), content) << "left as it was";
      ASSERT_TRUE(fs::Remove(f.path).has_value());
    }
  }
  // No file at all is a fresh start.
  EXPECT_EQ(docker({"version"}).out, "first");
  EXPECT_EQ(docker({"ps", "-a"}).exit_code, 0);
  EXPECT_TRUE(fake.Containers().empty());
}

TEST_F(Tracked, LookingLeavesTheStateFileAlone) {
  fake.AddContainer({.name = "outside", .labels = {{"role", "db"}}});
  ASSERT_EQ(docker({"run", "-d", "--name", "live", "img", "sh", "-c", "echo up; exec sleep 60"}).exit_code, 0);
  ASSERT_TRUE(logShows("live", "up"));
  ASSERT_EQ(docker({"volume", "create", "vol"}).exit_code, 0);
  const std::string path = fake.dir() + "/containers.json";
  // An mtime of 1,000,000 s after the epoch lies far in the past, so any rewrite gives a different
  // mtime; a rename would change the inode too.
  const timespec past[2] = {{1'000'000, 0}, {1'000'000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), past, 0), 0);
  const FileID was = fileID(path);
  ASSERT_NE(was.ino, 0u);

  const std::vector<std::vector<std::string>> looks = {
      {"ps"},
      {"ps", "-aq", "--no-trunc", "--filter", "label=role=db"},
      {"container", "ls", "-a"},
      {"inspect", "-f", "{{.State.Running}}", "live"},
      {"inspect", "outside"},
      {"inspect", "nope"},
      {"logs", "live"},
      {"volume", "ls"},
      {"rm", "-f", "nope"},
  };
  for (const auto& args : looks) {
    Ran r = docker(args);
    EXPECT_EQ(fileID(path), was) << Join(args, " ") << ": " << r.err;
  }
  // Two containers: the one the test added and the detached run.
  EXPECT_EQ(fake.Containers().size(), 2u);
  EXPECT_EQ(fileID(path), was) << "the fixture's look";
  ASSERT_EQ(docker({"stop", "outside"}).exit_code, 0);
  // stop changes a record, so this time the file is rewritten.
  EXPECT_NE(fileID(path), was) << "a change is written";
}

// The agent kills a docker call that runs past its time; a state update cut
// short that way must leave the whole state of before.
TEST_F(Tracked, AWriterKilledBeforeItsRenameLeavesTheOldState) {
  fake.AddContainer({.name = "keep"});
  const std::string marker = fake.dir() + "/held";
  auto [ctx, cancel] = WithCancel(Context::Background());
  // FAKE_DOCKER_HOLD_WRITE makes the writer put its pid in the marker and wait while holding the
  // lock; cancelling the context then ends the run.
  std::jthread writer([&, ctx = ctx] {
    (void)proc::Run(ctx, proc::Spec{.argv = {"docker", "stop", "keep"},
                                    .env = proc::EnvironWith({"FAKE_DOCKER_HOLD_WRITE=" + marker})});
  });
  int pid = 0;
  ASSERT_TRUE(PollUntil(Context::Background(), std::chrono::milliseconds(10), std::chrono::seconds(10), [&] {
                pid = std::atoi(fs::ReadFile(marker).value_or("0").c_str());
                return pid > 0;
              }).value_or(false));

  // The fixture waits for the lock the Python writer holds.
  auto added = std::async(std::launch::async, [&] { return fake.AddContainer({.name = "later"}); });
  EXPECT_EQ(added.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);

  // The killed writer's flock goes with its descriptors, which lets AddContainer go on against the
  // state as it was before.
  cancel();
  writer.join();
  ASSERT_TRUE(PollUntil(Context::Background(), std::chrono::milliseconds(10), std::chrono::seconds(10), [&] {
                return processGone(pid);
              }).value_or(false));
  ASSERT_EQ(added.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  (void)added.get();

  // Both containers survive: the stop that was cut short changed nothing.
  EXPECT_EQ(docker({"inspect", "-f", "{{.Name}} {{.State.Running}}", "keep", "later"}).out,
            "/keep true\n/later true\n");
  int left = 0;
  for (const std::string& name : fs::ReadDir(fake.dir()).value_or(std::vector<std::string>{})) {
    left += name.starts_with(".containers.json.tmp.") ? 1 : 0;
  }
  EXPECT_EQ(left, 1) << "the killed writer's temporary file";
  // Two ids of 12 digits and a newline each make 2 × 13 = 26 characters.
  EXPECT_EQ(docker({"ps", "-aq"}).out.size(), 2u * 13u) << "the temporary file is no container";
  EXPECT_TRUE(fake.Volumes().empty());
  ASSERT_EQ(docker({"stop", "keep"}).exit_code, 0) << "the lock went with the killed writer";
  EXPECT_EQ(docker({"inspect", "-f", "{{.State.Running}}", "keep"}).out, "false\n");
}

TEST(FakeDocker, FakeToolsAndIsolatedPath) {
  // With isolated_path, PATH holds only the bin directory, so no real timedatectl is found.
  FakeDocker fake(FakeDocker::Options{.isolated_path = true});
  ASSERT_TRUE(fake.ok());
  EXPECT_EQ(proc::LookPath("timedatectl"), "");
  fake.FakeTool("timedatectl", Answer{.out = "it's yes\n", .err = "warn", .exit_code = 4});
  proc::Output out;
  auto r = proc::Run(Context::Background(), proc::Spec{.argv = {"timedatectl", "show"}}, &out);
  // A nonzero exit gives no value from Run, yet the output and exit status are still filled in.
  EXPECT_FALSE(r.has_value());
  EXPECT_EQ(out.exit_code, 4);
  EXPECT_EQ(out.out, "it's yes\n");
  EXPECT_EQ(out.err, "warn");
  // Removing the symlink takes the fake docker itself off the isolated PATH.
  fake.RemoveTool("docker");
  EXPECT_EQ(proc::LookPath("docker"), "");
}

}  // namespace
}  // namespace tavrin::fakedocker
