/*
 * Tests Toolbox by two routes: a replacement Runner that records each dockercli::Call it receives,
 * and a FakeDocker that answers docker client calls and records them. The table test pins the
 * exact argument order and checks that environment values appear only in the environment. The
 * remaining tests cover replacement runners bypassing docker, RunAll stopping early, the wording
 * and byte cut of failure messages, Exec's merged log and shaped errors, trimming, cancellation by
 * timeout and a missing client.
 */
#include "internal/toolbox/toolbox.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>

#include "internal/base/files.h"
#include "internal/base/process.h"
#include "testing/fakedocker/fakedocker.h"

namespace tavrin::toolbox {
namespace {

using namespace std::chrono_literals;
using fakedocker::Answer;
using fakedocker::FakeDocker;
using fakedocker::ScopedEnv;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::Not;
using Strings = std::vector<std::string>;

// What a replacement runner was handed: the arguments, the environment as
// the client would get it, the standard input (empty for none) and whether
// the streams were to be merged.
struct Seen {
  Strings args;
  // NAME=VALUE strings from dockercli::EnvAssignments, so expectations such as "A=x y" compare
  // directly.
  Strings env;
  // Call.Stdin being unset is folded to "", so it compares equal to an empty Command::Stdin.
  std::string stdin_data;
  bool combined = false;
};

// Flattens a call into plain vectors and strings that gmock matchers can compare.
Seen seenOf(const dockercli::Call& call) {
  return {call.Args, dockercli::EnvAssignments(call.Env), call.Stdin.value_or(""), call.Combined};
}

// Returns a copy whose Runner appends to *seen and answers `result` with nothing printed; *seen
// must outlive every call made through that copy.
Toolbox recordingToolbox(Toolbox tb, std::vector<Seen>* seen, Status result = {}) {
  tb.Runner = [seen, result](const Context&, const dockercli::Call& call) {
    seen->push_back(seenOf(call));
    return dockercli::Outcome{.Exit = result};
  };
  return tb;
}

TEST(Toolbox, DockerArgumentsAndEnvironment) {
  struct Case {
    std::string name;
    Toolbox tb;
    Command cmd;
    Strings want_args;
    Strings want_env;
  };
  // Each case fixes the whole argument list; "byte order of names" expects B, _Z, a because 'B'
  // (66) sorts below '_' (95), which sorts below 'a' (97).
  const std::vector<Case> cases = {
      {"env names sorted, values only in the environment",
       {.Image = "img", .Net = "host"},
       {.Argv = {"sh", "-c", "true"}, .Env = {{"B", "2"}, {"A", "x y"}}},
       {"run", "--rm", "--network", "host", "-e", "A", "-e", "B", "img", "sh", "-c", "true"},
       {"A=x y", "B=2"}},
      {"stdin puts -i right after --rm",
       {.Image = "img", .Net = "host"},
       {.Argv = {"psql"}, .Stdin = "select 1"},
       {"run", "--rm", "-i", "--network", "host", "img", "psql"},
       {}},
      {"compose network by name",
       {.Image = "img", .Net = "compose", .Network = "p_default"},
       {.Argv = {"true"}},
       {"run", "--rm", "--network", "p_default", "img", "true"},
       {}},
      {"another container's network stack",
       {.Image = "img", .Net = "container", .Network = "db1"},
       {.Argv = {"true"}},
       {"run", "--rm", "--network", "container:db1", "img", "true"},
       {}},
      {"empty mode: default network",
       {.Image = "img", .Network = "ignored"},
       {.Argv = {"true"}},
       {"run", "--rm", "img", "true"},
       {}},
      {"unknown mode: default network",
       {.Image = "img", .Net = "bridge", .Network = "x"},
       {.Argv = {"true"}},
       {"run", "--rm", "img", "true"},
       {}},
      {"work directory after the -e flags, before the image",
       {.Image = "img", .WorkDir = "/var/x"},
       {.Argv = {"ls"}, .Env = {{"K", "v"}}},
       {"run", "--rm", "-e", "K", "-v", "/var/x:/work", "img", "ls"},
       {"K=v"}},
      {"no argv runs the image's command", {.Image = "img"}, {}, {"run", "--rm", "img"}, {}},
      {"byte order of names",
       {.Image = "img"},
       {.Env = {{"a", "1"}, {"_Z", "2"}, {"B", "3"}}},
       {"run", "--rm", "-e", "B", "-e", "_Z", "-e", "a", "img"},
       {"B=3", "_Z=2", "a=1"}},
      {"mounts after the work directory, the entry point right before the image",
       {.Image = "img",
        .WorkDir = "/w",
        .Mounts = {{.Source = "/srv/a", .Path = "/files/a", .ReadOnly = true}, {.Source = "vol1", .Path = "/data"}}},
       {.Argv = {"-c", "true"}, .Env = {{"K", "v"}}, .Entrypoint = "sh"},
       {"run", "--rm", "-e", "K", "-v", "/w:/work", "-v", "/srv/a:/files/a:ro", "-v", "vol1:/data", "--entrypoint",
        "sh", "img", "-c", "true"},
       {"K=v"}},
      {"everything together",
       {.Image = "postgres:16", .WorkDir = "/w", .Net = "compose", .Network = "n"},
       {.Argv = {"pg_dump", "-Fc"}, .Env = {{"PGPASSWORD", "pw"}}, .Stdin = "in"},
       {"run", "--rm", "-i", "--network", "n", "-e", "PGPASSWORD", "-v", "/w:/work", "postgres:16", "pg_dump", "-Fc"},
       {"PGPASSWORD=pw"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Checked directly and again through Run, so the list a runner receives matches the one
    // dockerArgs builds.
    EXPECT_THAT(c.tb.dockerArgs(c.cmd), ElementsAreArray(c.want_args));
    std::vector<Seen> seen;
    // The recording runner's default empty status makes Run succeed without docker.
    ASSERT_TRUE(recordingToolbox(c.tb, &seen).Run(Context::Background(), c.cmd).has_value());
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_THAT(seen[0].args, ElementsAreArray(c.want_args));
    EXPECT_THAT(seen[0].env, ElementsAreArray(c.want_env));
    EXPECT_EQ(seen[0].stdin_data, c.cmd.Stdin);
    EXPECT_TRUE(seen[0].combined) << "Run keeps the streams apart";
    // Each value is compared with each whole argument; a match would mean the value leaked onto
    // the command line.
    for (const auto& [name, value] : c.cmd.Env) {
      for (const auto& a : seen[0].args) EXPECT_NE(a, value) << "value of " << name << " in the arguments";
    }
  }
}

// A set Runner takes over: its failure comes back from Run unchanged, Output keeps its trimmed
// partial text beside its error, and FakeDocker records no call.
TEST(Toolbox, ReplacementRunnersAreUsedInsteadOfDocker) {
  FakeDocker fake;
  ASSERT_TRUE(fake.ok());
  const Error boom("boom");

  std::vector<Seen> seen;
  Toolbox tb = recordingToolbox({.Image = "img"}, &seen, Fail(boom));
  Status st = tb.Run(Context::Background(), {.Argv = {"x"}, .Desc = "d"});
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().SameAs(boom)) << st.error().Text();  // unchanged, no "toolbox" prefix

  tb.Runner = [](const Context&, const dockercli::Call& call) {
    EXPECT_FALSE(call.Combined) << "Output merged the streams";
    // Echoing the first argument, "run", shows the runner got the docker argument list; the
    // padding shows that Output trims.
    return dockercli::Outcome{.Printed = {.Out = "  partial " + call.Args[0] + "\n"}, .Exit = Fail(Error("out boom"))};
  };
  TextResult res = tb.Output(Context::Background(), {.Argv = {"x"}, .Desc = "d"});
  EXPECT_EQ(res.text, "partial run");
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(res.status.error().Text(), "out boom");

  EXPECT_TRUE(fake.Calls().empty()) << "a docker process was started";
}

TEST(Toolbox, RunAllStopsAtTheFirstFailure) {
  const Error failed("second failed");
  std::vector<Seen> seen;
  Toolbox tb{.Image = "img"};
  tb.Runner = [&](const Context&, const dockercli::Call& call) -> dockercli::Outcome {
    seen.push_back(seenOf(call));
    // Only the second command fails; the third must never reach the runner, so exactly two calls
    // are seen.
    if (call.Args.back() == "2") return {.Exit = Fail(failed)};
    return {};
  };
  Status st = tb.RunAll(Context::Background(), {{.Argv = {"1"}}, {.Argv = {"2"}}, {.Argv = {"3"}}});
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().SameAs(failed));
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].args.back(), "1");

  seen.clear();
  // An empty list succeeds without a single runner call.
  EXPECT_TRUE(tb.RunAll(Context::Background(), {}).has_value());
  EXPECT_TRUE(seen.empty());
}

TEST(Toolbox, ValuesTravelInTheEnvironmentNeverInTheArguments) {
  FakeDocker fake;
  ASSERT_TRUE(fake.ok());
  fake.SetScenario({.exec_run = true});  // the container command runs here, seeing only what -e passed
  // An inherited variable of the same name must lose to the command's own value, which the
  // expected "command-value" shows.
  ScopedEnv inherited("TB_SECRET", "agent-value");

  const Toolbox tb{.Image = "img", .Net = "host"};
  // The script prints both variables and its standard input joined by '|', so one string checks
  // env and stdin together.
  const Command cmd{.Argv = {"sh", "-c", "printf '%s|%s|%s' \"$TB_SECRET\" \"$TB_OTHER\" \"$(cat)\""},
                    .Env = {{"TB_SECRET", "command-value"}, {"TB_OTHER", "o t h e r"}},
                    .Stdin = "fed on stdin",
                    .Desc = "echo"};
  TextResult res = tb.Output(Context::Background(), cmd);
  ASSERT_TRUE(res.ok()) << res.status.error().Text();
  EXPECT_EQ(res.text, "command-value|o t h e r|fed on stdin");

  auto calls = fake.Calls();
  ASSERT_EQ(calls.size(), 1u);
  // The recorded environment carries the command's values, and the client's argument line contains
  // neither value.
  EXPECT_EQ(calls[0].env,
            (std::map<std::string, std::string>{{"TB_OTHER", "o t h e r"}, {"TB_SECRET", "command-value"}}));
  EXPECT_THAT(calls[0].Line(), Not(HasSubstr("command-value")));
  EXPECT_THAT(calls[0].Line(), Not(HasSubstr("o t h e r")));

  // Run passes them the same way.
  fake.ClearCalls();
  ASSERT_TRUE(tb.Run(Context::Background(), {.Argv = {"true"}, .Env = {{"TB_SECRET", "run-value"}}}).has_value());
  calls = fake.Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].env.at("TB_SECRET"), "run-value");
  EXPECT_FALSE(calls[0].stdin_data.has_value()) << "no -i, so no standard input";
}

// Each case sets the fake client's answer and checks the full error text and that As still finds
// the proc::ExitError with that exit code.
TEST(Toolbox, FailuresQuoteTheToolOutput) {
  const std::string x2000(2000, 'x');
  struct Case {
    std::string name;
    bool output;  // Output instead of Run
    Answer answer;
    std::string want_error;
  };
  // The first case alternates stdout and stderr writes and the merged quote keeps their order,
  // "out1 err1 out2". In the byte case 1999 x's plus the two-byte é make 2001 bytes, so the cut
  // keeps only é's first byte \xc3 before the ellipsis.
  const std::vector<Case> cases = {
      {"run quotes both streams interleaved", false,
       Answer{.exit_code = 3, .writes = {{false, "out1 "}, {true, "err1 "}, {false, "out2\n"}}},
       "toolbox probe: exit status 3: out1 err1 out2"},
      {"output quotes standard error only", true,
       Answer{.out = "stdout text", .err = "\n  stderr text \n", .exit_code = 4},
       "toolbox probe: exit status 4: stderr text"},
      {"2000 bytes after trimming are quoted whole", false, Answer{.out = "\n " + x2000 + " \n", .exit_code = 1},
       "toolbox probe: exit status 1: " + x2000},
      {"2001 bytes are cut", false, Answer{.out = x2000 + "y", .exit_code = 1},
       "toolbox probe: exit status 1: " + x2000 + "…"},
      {"the cut counts bytes", true, Answer{.err = std::string(1999, 'x') + "é", .exit_code = 1},
       "toolbox probe: exit status 1: " + std::string(1999, 'x') + "\xc3…"},
      {"nothing printed", false, Answer{.exit_code = 125}, "toolbox probe: exit status 125: "},
  };
  FakeDocker fake;
  ASSERT_TRUE(fake.ok());
  const Toolbox tb{.Image = "img"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fakedocker::Scenario s;
    s.fallback = c.answer;
    fake.SetScenario(s);
    const Command cmd{.Argv = {"probe"}, .Desc = "probe"};
    Error err("none");
    if (c.output) {
      TextResult res = tb.Output(Context::Background(), cmd);
      ASSERT_FALSE(res.ok());
      // Output leaves the text empty on a docker failure, even when the fake printed standard
      // output.
      EXPECT_EQ(res.text, "");
      err = res.status.error();
    } else {
      Status st = tb.Run(Context::Background(), cmd);
      ASSERT_FALSE(st.has_value());
      err = st.error();
    }
    EXPECT_EQ(err.Text(), c.want_error);
    // The shaped error still wraps the process error, so callers can read its exit code.
    const proc::ExitError* exit = As<proc::ExitError>(err);
    ASSERT_NE(exit, nullptr) << "the process error is not reachable";
    EXPECT_EQ(exit->exit_code, c.answer.exit_code);
  }
}

TEST(Toolbox, ExecGivesTheWholeLogAndShapesEveryFailure) {
  // A tail cut of 9 bytes: the trimmed log ends "it broke badly", whose last 9 bytes are "oke
  // badly". Desc is ignored because the shape supplies the prefix.
  const dockercli::ErrorShape shape{.Cut = dockercli::Quote::TailBytes, .Limit = 9, .Prefix = "step \"s\" failed"};
  const Command cmd{.Argv = {"x"}, .Stdin = "in", .Desc = "unused"};

  FakeDocker fake;
  ASSERT_TRUE(fake.ok());
  // Sequence answers the first run call successfully and the second with exit 3, each writing to
  // both streams.
  fake.On(
      fakedocker::Sequence(fakedocker::Prefix({"run"}, {}),
                           {Answer{.writes = {{false, "one\n"}, {true, "two\n"}}},
                            Answer{.exit_code = 3, .writes = {{false, "progress\n"}, {true, "it broke badly\n"}}}}));
  dockercli::Outcome ok = Toolbox{.Image = "img"}.Exec(Context::Background(), cmd, shape);
  ASSERT_TRUE(ok.Exit.has_value()) << ok.Exit.error().Text();
  EXPECT_EQ(ok.Printed.Out, "one\ntwo\n") << "the log as printed, both streams";
  dockercli::Outcome bad = Toolbox{.Image = "img"}.Exec(Context::Background(), cmd, shape);
  ASSERT_FALSE(bad.Exit.has_value());
  EXPECT_EQ(bad.Printed.Out, "progress\nit broke badly\n");
  EXPECT_EQ(bad.Exit.error().Text(), "step \"s\" failed: exit status 3: …oke badly");
  ASSERT_NE(As<proc::ExitError>(bad.Exit.error()), nullptr);
  auto calls = fake.Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].stdin_data, "in");

  // A replacement's failure is worded the same way.
  std::vector<Seen> seen;
  Toolbox tb{.Image = "img"};
  // The replacement's log is quoted the same way: "replaced log" is 12 bytes and its last 9 are
  // "laced log".
  tb.Runner = [&](const Context&, const dockercli::Call& call) {
    seen.push_back(seenOf(call));
    return dockercli::Outcome{.Printed = {.Out = "replaced log"}, .Exit = Fail("exit status 2")};
  };
  bad = tb.Exec(Context::Background(), cmd, shape);
  ASSERT_FALSE(bad.Exit.has_value());
  EXPECT_EQ(bad.Printed.Out, "replaced log");
  EXPECT_EQ(bad.Exit.error().Text(), "step \"s\" failed: exit status 2: …laced log");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_TRUE(seen[0].combined);
  EXPECT_EQ(seen[0].stdin_data, "in");
  // The count stays at the two calls from the first half, so the replacement started no process.
  EXPECT_EQ(fake.Calls().size(), 2u) << "a docker process was started";
}

TEST(Toolbox, OutputTrimsStandardOutputAndDropsStandardError) {
  FakeDocker fake;
  ASSERT_TRUE(fake.ok());
  // Blanks and blank lines surround the value and noise goes to standard error; only the trimmed
  // standard output must come back.
  fake.On(fakedocker::Prefix({"run"}, Answer{.out = " \n value \n\n", .err = "warning: noise"}));
  TextResult res = Toolbox{.Image = "img"}.Output(Context::Background(), {.Argv = {"x"}});
  ASSERT_TRUE(res.ok());
  EXPECT_EQ(res.text, "value");
}

// A 300 ms timeout against a 60 s sleep: cancellation must kill the client, which shows as
// SIGKILL, a message starting "signal: killed", and a return well under 10 s.
TEST(Toolbox, CancellationKillsTheClient) {
  FakeDocker fake;
  ASSERT_TRUE(fake.ok());
  fakedocker::Scenario s;
  s.fallback = Answer{.out = "started\n", .sleep_seconds = 60};
  fake.SetScenario(s);

  auto [ctx, cancel] = WithTimeout(Context::Background(), 300ms);
  const auto start = std::chrono::steady_clock::now();
  Status st = Toolbox{.Image = "img"}.Run(ctx, {.Argv = {"sleep"}, .Desc = "slow"});
  const auto took = std::chrono::steady_clock::now() - start;
  cancel();
  ASSERT_FALSE(st.has_value());
  EXPECT_LT(took, 10s);
  EXPECT_THAT(st.error().Text(), ::testing::StartsWith("toolbox slow: signal: killed"));
  const proc::ExitError* exit = As<proc::ExitError>(st.error());
  ASSERT_NE(exit, nullptr);
  EXPECT_EQ(exit->term_signal, SIGKILL);
}

TEST(Toolbox, MissingDockerClient) {
  auto empty = fs::MakeTempDir("tb-nopath-");
  ASSERT_TRUE(empty.has_value());
  {
    // With the search path set to an empty directory the client cannot start; Run and Output both
    // wrap that with the toolbox prefix and an empty quote.
    fakedocker::ScopedPath path(*empty);
    const Toolbox tb{.Image = "img"};
    const Command cmd{.Argv = {"x"}, .Desc = "probe"};
    const std::string want = "toolbox probe: exec: \"docker\": executable file not found in $PATH: ";
    Status st = tb.Run(Context::Background(), cmd);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().Text(), want);
    TextResult res = tb.Output(Context::Background(), cmd);
    ASSERT_FALSE(res.ok());
    EXPECT_EQ(res.status.error().Text(), want);
    EXPECT_EQ(res.text, "");
  }
  (void)fs::RemoveAll(*empty);
}

}  // namespace
}  // namespace tavrin::toolbox
