// The host's DR step runner: the docker command line of each step, the lists
// it refuses before running anything, the end of a run at its first failure,
// and the work directory's life, with recorded runs and with the steps run on
// this machine by the fake docker.
#include "internal/backup/hoststeps.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "internal/base/files.h"
#include "internal/base/strings.h"
#include "testing/fakedocker/fakedocker.h"

namespace tavrin::backup::hoststeps_test {
namespace {

using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::UnorderedElementsAre;
using Strings = std::vector<std::string>;

// Each test gets its own temporary directory holding the work root; TearDown removes it along with
// anything a KeepWork run left.
class HostSteps : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = fs::MakeTempDir("tavrin-hoststeps-");
    ASSERT_TRUE(d.has_value());
    dir = *d;
  }
  void TearDown() override {
    if (!dir.empty()) {
      ASSERT_TRUE(fs::RemoveAll(dir));
    }
  }

  // A runner whose containers are recorded and answered by `answer`.
  HostStepRunner recording(HostStepRunner::Options opts = {}) {
    opts.WorkRoot = root();
    // Every docker call is recorded. Without an answer the call gets a default Outcome, which the
    // tests treat as a successful exit with no output.
    opts.Docker = [this](const Context&, const dockercli::Call& call) {
      calls.push_back(call);
      return answer ? answer(call) : dockercli::Outcome{};
    };
    return HostStepRunner(std::move(opts));
  }
  // The root is not created up front, so fs::Exists(root()) can show whether a run made any
  // directory.
  std::string root() const { return fs::Join(dir, "steps"); }
  // The runs' work directories left below the root.
  Strings runDirs() const { return fs::ReadDir(root()).value_or(Strings{}); }

  std::string dir;
  std::vector<dockercli::Call> calls;
  std::function<dockercli::Outcome(const dockercli::Call&)> answer;
};

// Two steps, one with stdin and environment and one with claims, checked against the exact docker
// argument lists.
TEST_F(HostSteps, EachStepIsOneToolContainer) {
  HostStepRunner runner = recording({.Net = "compose", .Network = "app_default"});
  const std::vector<Step> steps = {
      {.Name = "dump-db-0",
       .Image = "postgres:16",
       .Argv = {"sh", "-c", "pg_dump > /work/db/x", "dump"},
       .Env = {{"PGPASSWORD", "pw-1"}, {"PGHOST", "db"}},
       .Stdin = "fed"},
      {.Name = "backup",
       .Image = "restic/restic:0.17.3",
       .Argv = {"restic", "backup", "/files"},
       .Claims = {{"/srv/uploads", "/files/uploads"}, {"app_media", "/files/media"}, {"scratch", "/out/x"}}},
  };
  // Each container "prints" its last argument, so the logs map shows which step produced which
  // output.
  answer = [](const dockercli::Call& call) {
    return dockercli::Outcome{.Printed = {.Out = "log of " + call.Args.back() + "\n"}};
  };
  auto logs = runner.RunSteps(Context::Background(), steps);
  ASSERT_TRUE(logs) << logs.error().Text();
  EXPECT_EQ(*logs, (StepLogs{{"dump-db-0", "log of dump\n"}, {"backup", "log of /files\n"}}));

  // The run directory's path is random, so it is read back from the first call's /work mount and
  // then expected verbatim in both steps.
  ASSERT_EQ(calls.size(), 2u);
  const std::string work = fakedocker::MountSource(calls[0].Args, "/work");
  ASSERT_THAT(work, Not(IsEmpty()));
  EXPECT_EQ(fs::Dir(work), root()) << "the run's directory lies below the work root";
  // "-i" appears only for the step with Stdin. The -e flags carry names alone, sorted, while the
  // values travel in calls[0].Env, so "pw-1" never reaches the argument list.
  EXPECT_THAT(calls[0].Args,
              ElementsAreArray(Strings{"run", "--rm", "-i", "--network", "app_default", "-e", "PGHOST", "-e",
                                       "PGPASSWORD", "-v", work + ":/work", "-v", work + ":/snap", "--entrypoint", "sh",
                                       "postgres:16", "-c", "pg_dump > /work/db/x", "dump"}));
  EXPECT_EQ(calls[0].Env, (std::map<std::string, std::string>{{"PGHOST", "db"}, {"PGPASSWORD", "pw-1"}}));
  EXPECT_EQ(calls[0].Stdin, "fed");
  EXPECT_TRUE(calls[0].Combined) << "a step's log is both streams in the order written";
  // The /srv/uploads and app_media claims under /files/ gain ":ro", while scratch at /out/x does
  // not. The host path and the volume name are passed the same way, and docker tells them apart.
  EXPECT_THAT(calls[1].Args,
              ElementsAreArray(Strings{"run", "--rm", "--network", "app_default", "-v", work + ":/work", "-v",
                                       work + ":/snap", "-v", "/srv/uploads:/files/uploads:ro", "-v",
                                       "app_media:/files/media:ro", "-v", "scratch:/out/x", "--entrypoint", "restic",
                                       "restic/restic:0.17.3", "backup", "/files"}));
  EXPECT_FALSE(calls[1].Stdin.has_value());
  EXPECT_THAT(runDirs(), IsEmpty()) << "the work directory outlived the run";
}

// Every bad step follows a valid one, proving the whole list is checked before the first container
// starts.
TEST_F(HostSteps, ListsThatCannotRunAreRefusedBeforeAnyStep) {
  const Step ok{.Name = "ok", .Image = "img", .Argv = {"true"}};
  auto with = [&](auto change) {
    Step s = ok;
    s.Name = "bad";
    change(s);
    return s;
  };
  struct Case {
    std::string name;
    std::vector<Step> steps;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"no step", {}, "no dr steps to run"},
      {"no name", {ok, with([](Step& s) { s.Name = ""; })}, "dr step without a name"},
      {"a name used twice", {ok, ok}, R"(dr step "ok": name used twice)"},
      {"no command", {ok, with([](Step& s) { s.Argv = {}; })}, R"(dr step "bad": no command)"},
      {"an empty program", {ok, with([](Step& s) { s.Argv = {"", "x"}; })}, R"(dr step "bad": no command)"},
      {"no image", {ok, with([](Step& s) { s.Image = ""; })}, R"(dr step "bad": image "" is not valid)"},
      {"an image docker reads as an option",
       {ok, with([](Step& s) { s.Image = "--privileged"; })},
       R"(dr step "bad": image "--privileged" is not valid)"},
      {"a value in an environment name",
       {ok, with([](Step& s) { s.Env = {{"A=leaked", "x"}}; })},
       R"(dr step "bad": environment name "A=leaked" is not valid)"},
      {"an environment name with a leading digit",
       {ok, with([](Step& s) { s.Env = {{"1A", "x"}}; })},
       R"(dr step "bad": environment name "1A" is not valid)"},
      {"a relative claim",
       {ok, with([](Step& s) { s.Claims = {{"../etc", "/x"}}; })},
       R"(dr step "bad": claim "../etc" is neither an absolute host path nor a docker volume name)"},
      {"a claim that is an option",
       {ok, with([](Step& s) { s.Claims = {{"-v", "/x"}}; })},
       R"(dr step "bad": claim "-v" is neither an absolute host path nor a docker volume name)"},
      {"a host path that climbs",
       {ok, with([](Step& s) { s.Claims = {{"/srv/../etc", "/x"}}; })},
       R"(dr step "bad": claim "/srv/../etc" is neither an absolute host path nor a docker volume name)"},
      {"a colon in a host path",
       {ok, with([](Step& s) { s.Claims = {{"/srv/a:/etc", "/x"}}; })},
       R"(dr step "bad": claim "/srv/a:/etc" is neither an absolute host path nor a docker volume name)"},
      {"the host's root",
       {ok, with([](Step& s) { s.Claims = {{"/", "/x"}}; })},
       R"(dr step "bad": claim "/" is neither an absolute host path nor a docker volume name)"},
      {"a relative mount path",
       {ok, with([](Step& s) { s.Claims = {{"vol", "files/x"}}; })},
       R"(dr step "bad": claim "vol" cannot be mounted at "files/x")"},
      {"an option after the mount path",
       {ok, with([](Step& s) { s.Claims = {{"vol", "/files/x:rw"}}; })},
       R"(dr step "bad": claim "vol" cannot be mounted at "/files/x:rw")"},
      {"a mount path around the read-only rule",
       {ok, with([](Step& s) { s.Claims = {{"vol", "/x/../files/y"}}; })},
       R"(dr step "bad": claim "vol" cannot be mounted at "/x/../files/y")"},
      {"over the work directory",
       {ok, with([](Step& s) { s.Claims = {{"vol", "/snap"}}; })},
       R"(dr step "bad": claim "vol" cannot be mounted at "/snap")"},
      {"two claims at one path",
       {ok, with([](Step& s) { s.Claims = {{"a", "/data"}, {"b", "/data"}}; })},
       R"(dr step "bad": claim "b" cannot be mounted at "/data")"},
  };
  // One runner serves all cases, so calls staying empty across the loop shows that no case reached
  // docker.
  HostStepRunner runner = recording();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto logs = runner.RunSteps(Context::Background(), c.steps);
    ASSERT_FALSE(logs);
    EXPECT_EQ(logs.error().Text(), c.want);
    EXPECT_THAT(calls, IsEmpty());
    EXPECT_FALSE(fs::Exists(root())) << "a work directory was made";
  }

  const std::vector<Step> one = {ok};
  // An empty and a relative work root both fail in makeRunDir, after the step checks pass. No
  // "relative" directory appears in the current directory.
  for (const std::string& workRoot : {std::string(), std::string("relative/steps")}) {
    HostStepRunner relative({.WorkRoot = workRoot, .Docker = [this](const Context&, const dockercli::Call& call) {
                               calls.push_back(call);
                               return dockercli::Outcome{};
                             }});
    auto logs = relative.RunSteps(Context::Background(), one);
    ASSERT_FALSE(logs);
    EXPECT_EQ(logs.error().Text(), "dr step work root " + Quote(workRoot) + " is not an absolute path");
  }
  EXPECT_THAT(calls, IsEmpty());
  EXPECT_FALSE(fs::Exists("relative"));
}

// The second of three steps fails, checking the error text, the log cut and redaction, and that
// the third step never runs.
TEST_F(HostSteps, TheFirstFailureEndsTheRunNamingTheStep) {
  const std::string secret = "s3cret-pw";
  // head is 1 + 9 + 1 = 11 bytes, so head plus 589 "a" is exactly 600 bytes and no cut happens.
  // Only the secret becomes "***", giving "x*** " and the 589 "a".
  const std::string head = "x" + secret + " ";
  struct Case {
    std::string name;
    std::string log;  // of the failing step
    std::string want_quote;
  };
  // The first case trims to 600 "a" and fits; the second is 601 bytes, so the leading "b" is
  // dropped and "…" marks the cut.
  const std::vector<Case> cases = {
      {"600 bytes after trimming are quoted whole", "\n" + std::string(600, 'a') + " \n", std::string(600, 'a')},
      {"601 bytes lose their first", "b" + std::string(600, 'a'), "…" + std::string(600, 'a')},
      {"the step's secrets are masked", head + std::string(600 - head.size(), 'a'),
       "x*** " + std::string(600 - head.size(), 'a')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    calls.clear();
    HostStepRunner runner = recording();
    // Only the call whose last argument is "second" fails, with exit status 2 and the case's log.
    answer = [&](const dockercli::Call& call) {
      if (call.Args.back() != "second") return dockercli::Outcome{.Printed = {.Out = "fine\n"}};
      return dockercli::Outcome{.Printed = {.Out = c.log}, .Exit = Fail("exit status 2")};
    };
    const std::vector<Step> steps = {
        {.Name = "one", .Image = "img", .Argv = {"sh", "first"}},
        {.Name = "two", .Image = "img", .Argv = {"sh", "second"}, .Env = {{"PGPASSWORD", secret}}},
        {.Name = "three", .Image = "img", .Argv = {"sh", "third"}},
    };
    auto logs = runner.RunSteps(Context::Background(), steps);
    ASSERT_FALSE(logs);
    EXPECT_EQ(logs.error().Text(), R"(dr step "two" failed: exit status 2: )" + c.want_quote);
    // Two calls means step three was never started.
    EXPECT_EQ(calls.size(), 2u) << "a step after the failure ran";
    const StepFailure* failure = As<StepFailure>(logs.error());
    ASSERT_NE(failure, nullptr);
    EXPECT_EQ(failure->Step, "two");
    // The record keeps the raw log, secret included; only the error text is masked and cut.
    EXPECT_EQ(failure->Logs, (StepLogs{{"one", "fine\n"}, {"two", c.log}})) << "the logs as printed";
    EXPECT_THAT(runDirs(), IsEmpty()) << "the work directory outlived the failed run";
  }
}

// With KeepWork, two runs leave two distinct directories below a root, and both the root and each
// run directory are mode 0700.
TEST_F(HostSteps, KeptWorkDirectoriesAreFreshForEachRun) {
  HostStepRunner runner = recording({.KeepWork = true});
  const std::vector<Step> steps = {{.Name = "s", .Image = "img", .Argv = {"true"}}};
  ASSERT_TRUE(runner.RunSteps(Context::Background(), steps));
  ASSERT_TRUE(runner.RunSteps(Context::Background(), steps));
  ASSERT_EQ(calls.size(), 2u);
  const std::string first = fakedocker::MountSource(calls[0].Args, "/work");
  const std::string second = fakedocker::MountSource(calls[1].Args, "/work");
  EXPECT_NE(first, second);
  EXPECT_THAT(runDirs(), UnorderedElementsAre(fs::Base(first), fs::Base(second)));
  auto mode = fs::Mode(root());
  ASSERT_TRUE(mode);
  EXPECT_EQ(*mode & 0777, 0700u) << "the root lets others reach the dumps";
  mode = fs::Mode(first);
  ASSERT_TRUE(mode);
  EXPECT_EQ(*mode & 0777, 0700u);
}

// The steps run on this machine: the work directory is shared by every step
// at /work and /snap, a docker volume claim keeps its data between steps and
// runs, and a claim below /files/ cannot be written.
TEST_F(HostSteps, StepsShareTheWorkDirectoryAndTheirClaims) {
  // The steps actually execute here, so the checks below read real file contents rather than
  // recorded command lines.
  fakedocker::FakeDocker fake;
  ASSERT_TRUE(fake.ok());
  fake.SetScenario({.exec_run = true, .exec_bind_mounts = true});
  // A host directory holding a.txt, claimed later at /files/up to prove it is readable but not
  // writable.
  const std::string uploads = fs::Join(dir, "uploads");
  ASSERT_TRUE(fs::MkdirAll(uploads, 0755));
  ASSERT_TRUE(fs::WriteFile(uploads + "/a.txt", "alpha", 0644));
  HostStepRunner runner({.WorkRoot = root(), .Docker = fake.Func()});

  // The first step writes stdin into /work/in and NOTE into the volume. The second reads them back
  // through /snap and the same volume, then tries to write below /files/.
  const std::vector<Step> steps = {
      {.Name = "write",
       .Image = "busybox",
       .Argv = {"sh", "-c", R"(cat > /work/in && printf %s "$NOTE" > /data/note && echo wrote)"},
       .Env = {{"NOTE", "in the volume"}},
       .Stdin = "piped",
       .Claims = {{"tavrin-hoststeps-vol", "/data"}}},
      {.Name = "read",
       .Image = "busybox",
       .Argv = {"sh", "-c", "cat /snap/in /data/note /files/up/a.txt; touch /files/up/b 2>/dev/null || echo ro"},
       .Claims = {{"tavrin-hoststeps-vol", "/data"}, {uploads, "/files/up"}}},
  };
  auto logs = runner.RunSteps(Context::Background(), steps);
  ASSERT_TRUE(logs) << logs.error().Text();
  EXPECT_EQ(logs->at("write"), "wrote\n");
  // cat joins the pieces without separators: "piped" from /snap/in, "in the volume" from printf
  // %s, "alpha", then "ro" because touch failed.
  EXPECT_EQ(logs->at("read"), "pipedin the volumealpharo\n");
  EXPECT_FALSE(fs::Exists(uploads + "/b"));
  // The volume's data survives the run under the fake's directory, while the run directory is
  // gone.
  EXPECT_EQ(*fs::ReadFile(fs::Join(fake.dir(), "volumes/tavrin-hoststeps-vol/note")), "in the volume");
  EXPECT_THAT(runDirs(), IsEmpty());

  // A failing program: its exit status and log.
  logs = runner.RunSteps(Context::Background(),
                         {{.Name = "fails", .Image = "busybox", .Argv = {"sh", "-c", "echo dying; exit 4"}}});
  ASSERT_FALSE(logs);
  // The error quote is trimmed to "dying", while the recorded log keeps its newline.
  EXPECT_EQ(logs.error().Text(), R"(dr step "fails" failed: exit status 4: dying)");
  const StepFailure* failure = As<StepFailure>(logs.error());
  ASSERT_NE(failure, nullptr);
  EXPECT_EQ(failure->Logs, (StepLogs{{"fails", "dying\n"}}));
}

}  // namespace
}  // namespace tavrin::backup::hoststeps_test
