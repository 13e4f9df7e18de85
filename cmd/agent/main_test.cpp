// The command-line forms, run against the built binary.
#include <gtest/gtest.h>

#include "cmd/agent/commands.h"
#include "internal/base/files.h"
#include "internal/base/process.h"
#include "internal/base/strings.h"
#include "internal/identity/identity.h"
#include "testing/testutil/paths.h"
#include "testing/testutil/process.h"

namespace tavrin::cmd {
namespace {

using RunResult = testkit::Exit;

// Runs the agent with exactly the given environment (plus PATH).
RunResult runAgent(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
  // Starts the built agent binary with the given arguments and collects its exit code and both
  // outputs.
  proc::Spec spec;
  spec.argv = {testkit::AgentBin()};
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  // A fixed PATH and a home that does not exist keep the caller's environment out of every run.
  std::vector<std::string> e = {"PATH=/usr/bin:/bin", "HOME=/nonexistent-home"};
  e.insert(e.end(), env.begin(), env.end());
  spec.env = e;
  return testkit::RunToEnd(spec);
}

// The log lines' messages, without their time and level.
bool hasRecord(const std::string& err, const std::string& level, const std::string& msg) {
  // Matches a record by its level and msg part only, so msg must include any quoting exactly as
  // logged.
  return err.find("level=" + level + " msg=" + msg) != std::string::npos;
}

class CliTest : public ::testing::Test {
 protected:
  // Saves a freshly generated identity with a server id into the state directory, so self-test has
  // one to read.
  void SetUp() override {
    dir_ = fs::MakeTempDir("tavrin-cli-").value();
    state_ = fs::Join(dir_, "state");
    auto id = identity::Generate().value();
    id.ServerID = "srv-1";
    ASSERT_TRUE(id.Save(state_));
  }
  // Removes the whole temporary directory, whatever the test left in it.
  void TearDown() override { (void)fs::RemoveAll(dir_); }
  std::string dir_, state_;
};

// The STATE_DIR case shows that self-test takes its state directory only from the command line,
// and an empty --state-dir counts as missing.
TEST_F(CliTest, FormsTable) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> env;
    int code;
    std::string out;  // exact standard output
    std::string err;  // exact standard error ("*" = not checked)
  } cases[] = {
      {{"--version"}, {}, 0, "0.0.2\n", ""},
      {{"version"}, {}, 0, "0.0.2\n", ""},
      {{"run", "--platform-url", "x", "version"}, {}, 0, "0.0.2\n", ""},
      // dr-helper wins over the version form.
      {{"dr-helper", "version"}, {}, 1, "", "dr-helper: unknown command \"version\"\n"},
      {{"dr-helper"}, {}, 1, "", "dr-helper: binlog-walk or binlog-plan\n"},
      // The version form comes before the self-test.
      {{"self-test", "--state-dir", "STATE", "version"}, {}, 0, "0.0.2\n", ""},
      {{"self-test", "--state-dir", "STATE"}, {}, 0, "ok\n", ""},
      {{"self-test", "--state-dir=STATE"}, {}, 0, "ok\n", ""},
      {{"self-test"}, {"STATE_DIR=STATE"}, 1, "", "self-test: --state-dir is required\n"},
      {{"self-test", "--state-dir"}, {}, 1, "", "self-test: --state-dir is required\n"},
      {{"self-test", "--state-dir="}, {}, 1, "", "self-test: --state-dir is required\n"},
      {{"self-test", "--state-dir", "DIR/empty"}, {}, 1, "", "*"},
  };
  // Each case is copied, so replacing the STATE and DIR/empty placeholders with this test's paths
  // leaves the table as written.
  for (auto c : cases) {
    for (auto& a : c.args) {
      if (a == "STATE") a = state_;
      if (a == "--state-dir=STATE") a = "--state-dir=" + state_;
      if (a == "DIR/empty") a = fs::Join(dir_, "empty");
    }
    for (auto& e : c.env) {
      if (e == "STATE_DIR=STATE") e = "STATE_DIR=" + state_;
    }
    RunResult r = runAgent(c.args, c.env);
    const std::string what = Join(c.args, " ");
    EXPECT_EQ(r.code, c.code) << what << "\n" << r.err;
    EXPECT_EQ(r.out, c.out) << what;
    if (c.err != "*") {
      EXPECT_EQ(r.err, c.err) << what;
    }
  }
}

TEST_F(CliTest, SelfTestOfMissingIdentityNamesTheFile) {
  RunResult r = runAgent({"self-test", "--state-dir", fs::Join(dir_, "empty")});
  EXPECT_EQ(r.code, 1);
  // rfind at position 0 checks that the error starts with the failed open of identity.json in the
  // empty directory; the reason that follows is left unchecked.
  EXPECT_EQ(r.err.rfind("self-test: open " + fs::Join(dir_, "empty") + "/identity.json: ", 0), 0u) << r.err;
}

// Argument and configuration errors exit 2, and the log names the error; only the last case, with
// both settings and a secret, gets as far as the promotion, which fails with 1.
TEST_F(CliTest, BreakGlassArgumentsAndConfiguration) {
  const std::string url = "PLATFORM_URL=http://127.0.0.1:9";
  const std::string state = "STATE_DIR=" + state_;
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> env;
    int code;
    std::string level, msg;
  } cases[] = {
      {{"break-glass", "promote", "--secret"},
       {url, state},
       2,
       "ERROR",
       "\"break-glass promote requires --secret <operator-release-secret>\""},
      {{"break-glass", "promote", "--secret="},
       {url, state},
       2,
       "ERROR",
       "\"break-glass promote requires --secret <operator-release-secret>\""},
      {{"break-glass", "promote", "--secret", "s3cret"}, {state}, 2, "ERROR", "\"invalid configuration\""},
      // A --state-dir on this command line is not honoured: the environment alone counts.
      {{"break-glass", "promote", "--state-dir", "/x", "--secret", "s3cret"},
       {state},
       2,
       "ERROR",
       "\"invalid configuration\""},
      {{"break-glass", "promote", "--secret=s3cret"}, {url, state}, 1, "ERROR", "\"break-glass promote failed\""},
  };
  for (const auto& c : cases) {
    RunResult r = runAgent(c.args, c.env);
    EXPECT_EQ(r.code, c.code) << Join(c.args, " ") << "\n" << r.err;
    EXPECT_TRUE(hasRecord(r.err, c.level, c.msg)) << r.err;
    EXPECT_EQ(r.out, "");
    // The secret never reaches the log.
    EXPECT_EQ(r.err.find("s3cret"), std::string::npos) << r.err;
  }
}

// A missing platform URL, incomplete break-glass forms, a podman runtime and an unknown flag must
// each fail as invalid configuration with code 2, and the enroll token must stay out of the log.
TEST_F(CliTest, NormalRunConfigurationErrorsExitTwo) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> env;
  } cases[] = {
      {{}, {"STATE_DIR=" + state_}},
      {{"break-glass"}, {"STATE_DIR=" + state_}},
      {{"break-glass", "demote"}, {}},
      {{"--runtime", "podman"}, {"PLATFORM_URL=http://127.0.0.1:9"}},
      {{"--no-such-flag"}, {"PLATFORM_URL=http://127.0.0.1:9", "ENROLL_TOKEN=tok-secret-1"}},
  };
  for (const auto& c : cases) {
    RunResult r = runAgent(c.args, c.env);
    EXPECT_EQ(r.code, 2) << Join(c.args, " ") << "\n" << r.err;
    EXPECT_TRUE(hasRecord(r.err, "ERROR", "\"invalid configuration\"")) << r.err;
    EXPECT_EQ(r.err.find("tok-secret-1"), std::string::npos) << r.err;
  }
}

// By the table, flagValue returns the first non-empty value of --secret, from --secret=v or from
// the next argument even if that starts with dashes; a single-dash form does not match, and a
// missing value gives the empty string.
TEST(FlagValue, Scan) {
  struct Case {
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {{"--secret", "a"}, "a"}, {{"--secret=a"}, "a"},
      {{"--secret", ""}, ""},   {{"--secret", "--other"}, "--other"},
      {{"--secret"}, ""},       {{"--secret=", "--secret", "b"}, "b"},
      {{"-secret", "a"}, ""},   {{"--secret=a", "--secret", "b"}, "a"},
  };
  for (const auto& c : cases) EXPECT_EQ(flagValue(c.args, "--secret"), c.want) << Join(c.args, " ");
}

}  // namespace
}  // namespace tavrin::cmd
