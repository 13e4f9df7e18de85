/*
 * Tests the docker Runner in two ways. scripted builds a Runner whose Exec returns fixed output
 * and can fail with "exit status 1", which exercises error shaping without starting a process. The
 * FakeDocker tests go through the default ExecClient path and inspect the arguments, environment
 * and standard input that each call delivered. They also check exit records, untrimmed output and
 * cancellation.
 */
#include "internal/dockercli/dockercli.h"

#include <gtest/gtest.h>

#include "internal/base/process.h"
#include "testing/fakedocker/fakedocker.h"

namespace tavrin::dockercli {
namespace {

using fakedocker::FakeDocker;

// A stand-in client that prints what the test says and fails with it.
Runner scripted(Output printed, bool fail, ErrorShape shape = {}) {
  // The lambda captures printed and fail by value, so every Run of this runner prints the same
  // output.
  Options o;
  o.Shape = std::move(shape);
  o.Exec = [printed, fail](const Context&, const Call&) {
    Outcome out{.Printed = printed};
    if (fail) out.Exit = Fail("exit status 1");
    return out;
  };
  return Runner(std::move(o));
}

TEST(DockerCli, FailuresQuoteTheOutputAsShaped) {
  // 10 + 2 + 10 = 22 bytes. A limit of 11 falls inside é from either end.
  const std::string big = std::string(10, 'a') + "é" + std::string(10, 'b');  // é is two bytes
  // Each case gives the printed streams, whether they were merged, a shape and the full expected
  // error text. The byte-mode cases show a split byte of é kept in the quote, and the
  // character-mode cases show it dropped.
  struct Case {
    std::string name;
    Output printed;
    bool combined;
    ErrorShape shape;
    std::string want;
  } cases[] = {
      {"whole standard error", {"out", " err \n"}, false, {}, "exit status 1: err"},
      {"standard output when error is blank", {" out\n", " \n"}, false, {}, "exit status 1: out"},
      {"error only keeps a blank error", {"out", ""}, false, {.From = Detail::ErrOnly}, "exit status 1: "},
      {"combined quotes the merged stream", {"both", ""}, true, {}, "exit status 1: both"},
      {"head exactly at the limit", {"", "abcd"}, false, {.Cut = Quote::Head, .Limit = 4}, "exit status 1: abcd"},
      {"head one past the limit", {"", "abcde"}, false, {.Cut = Quote::Head, .Limit = 4}, "exit status 1: abcd…"},
      {"head never splits a character",
       {"", big},
       false,
       {.Cut = Quote::Head, .Limit = 11},
       "exit status 1: aaaaaaaaaa…"},
      {"byte head exactly at the limit",
       {"", "abcd"},
       false,
       {.Cut = Quote::HeadBytes, .Limit = 4},
       "exit status 1: abcd"},
      {"byte head one past the limit",
       {"", "abcde"},
       false,
       {.Cut = Quote::HeadBytes, .Limit = 4},
       "exit status 1: abcd…"},
      {"byte head counts bytes alone",
       {"", big},
       false,
       {.Cut = Quote::HeadBytes, .Limit = 11},
       "exit status 1: aaaaaaaaaa\xc3…"},
      {"tail exactly at the limit", {"", "abcd"}, false, {.Cut = Quote::Tail, .Limit = 4}, "exit status 1: abcd"},
      {"tail one past the limit", {"", "abcde"}, false, {.Cut = Quote::Tail, .Limit = 4}, "exit status 1: bcde"},
      {"tail never splits a character",
       {"", big},
       false,
       {.Cut = Quote::Tail, .Limit = 11},
       "exit status 1: bbbbbbbbbb"},
      {"tail keeps the characters that fit",
       {"", "abcdef"},
       false,
       {.Cut = Quote::Tail, .Limit = 4},
       "exit status 1: cdef"},
      {"tail drops a character cut at its start",
       {"", "éabc"},
       false,
       {.Cut = Quote::Tail, .Limit = 4},
       "exit status 1: abc"},
      {"tail keeps a character that fits whole",
       {"", "xéabc"},
       false,
       {.Cut = Quote::Tail, .Limit = 5},
       "exit status 1: éabc"},
      {"byte tail exactly at the limit",
       {"", " abcd\n"},
       false,
       {.Cut = Quote::TailBytes, .Limit = 4},
       "exit status 1: abcd"},
      {"byte tail one past the limit",
       {"", "abcde"},
       false,
       {.Cut = Quote::TailBytes, .Limit = 4},
       "exit status 1: …bcde"},
      {"byte tail counts bytes alone",
       {"", "xéabc"},
       false,
       {.Cut = Quote::TailBytes, .Limit = 4},
       "exit status 1: …\xa9"
       "abc"},
      {"prefix", {"", "boom"}, false, {.Prefix = "toolbox pg_dump"}, "toolbox pg_dump: exit status 1: boom"},
      {"scrubbed before the cut",
       {"", "password hunter2 leaked"},
       false,
       {.Cut = Quote::Head,
        .Limit = 12,
        .Redact =
            [](std::string_view s) {
              // Redact replaces "hunter2" in the full text. Head then cuts "password *** leaked"
              // to 12 bytes, which is why the quote ends in "***…".
              std::string t(s);
              if (auto at = t.find("hunter2"); at != std::string::npos) t.replace(at, 7, "***");
              return t;
            }},
       "exit status 1: password ***…"},
  };
  // Every case fails. The Args are ignored by the scripted Exec.
  for (const auto& c : cases) {
    Runner r = scripted(c.printed, true, c.shape);
    auto got = r.Run(Context::Background(), Call{.Args = {"x"}, .Combined = c.combined});
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().Text(), c.want) << c.name;
  }
}

// On success Err ("noise") is ignored and Out is trimmed.
TEST(DockerCli, SuccessGivesTrimmedOutput) {
  Runner r = scripted({"  hello\n", "noise"}, false);
  EXPECT_EQ(r.Run(Context::Background(), Call{}).value(), "hello");
}

// The value "s3cr3t" appears only in Env. The arguments carry the name alone, and the fake sees
// the value in its environment and reads "input" on standard input.
TEST(DockerCli, RealClientGetsArgumentsEnvironmentAndInput) {
  FakeDocker fake;
  ASSERT_TRUE(fake.ok());
  fake.On(fakedocker::Sequence(fakedocker::Prefix({"run"}, {}),
                               {fakedocker::Answer{.out = "done\n", .echo_stdin = false}}));
  Runner r;
  auto got = r.Run(
      Context::Background(),
      Call{.Args = {"run", "--rm", "-i", "-e", "SECRET", "img"}, .Env = {{"SECRET", "s3cr3t"}}, .Stdin = "input"});
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got, "done");
  auto calls = fake.Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].args, (std::vector<std::string>{"run", "--rm", "-i", "-e", "SECRET", "img"}));
  EXPECT_EQ(calls[0].env.at("SECRET"), "s3cr3t");
  EXPECT_EQ(calls[0].stdin_data, "input");
}

// The error text is prefixed and trimmed. As finds the process's ExitError through the wrapping
// error, and Printed.Err keeps its trailing newline.
TEST(DockerCli, RealClientFailureKeepsTheExitRecordAndOutput) {
  FakeDocker fake;
  ASSERT_TRUE(fake.ok());
  fake.On(fakedocker::Prefix({"ps"}, fakedocker::Fail(3, "no such thing\n")));
  Runner r(Options{.Shape = {.Prefix = "list"}});
  Outcome o = r.Exec(Context::Background(), Call{.Args = {"ps"}});
  ASSERT_FALSE(o.Exit);
  EXPECT_EQ(o.Exit.error().Text(), "list: exit status 3: no such thing");
  const auto* exit = As<proc::ExitError>(o.Exit.error());
  ASSERT_NE(exit, nullptr);
  EXPECT_EQ(exit->exit_code, 3);
  EXPECT_EQ(o.Printed.Err, "no such thing\n");
}

// The fake sleeps 30 s while the context expires after 200 ms. The 10 s bound leaves slack while
// still proving the call did not wait out the sleep.
TEST(DockerCli, CancellationEndsTheCall) {
  FakeDocker fake;
  ASSERT_TRUE(fake.ok());
  fake.On(fakedocker::Prefix({"logs"}, fakedocker::Answer{.sleep_seconds = 30}));
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::milliseconds(200));
  const auto start = std::chrono::steady_clock::now();
  auto got = Runner().Run(ctx, Call{.Args = {"logs"}});
  EXPECT_FALSE(got);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

// Map order sorts the names, so {"B","A"} gives "-e A -e B". The values never appear among the
// flags.
TEST(DockerCli, EnvFlagsCarryNamesOnly) {
  EXPECT_EQ(EnvFlags({{"B", "2"}, {"A", "secret"}}), (std::vector<std::string>{"-e", "A", "-e", "B"}));
  EXPECT_TRUE(EnvFlags({}).empty());
  // The values travel beside the flags, in the same order.
  EXPECT_EQ(EnvAssignments({{"B", "2"}, {"A", "x y"}, {"_Z", "="}}),
            (std::vector<std::string>{"A=x y", "B=2", "_Z=="}));
  EXPECT_TRUE(EnvAssignments({}).empty());
}

}  // namespace
}  // namespace tavrin::dockercli
