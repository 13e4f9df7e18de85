/*
 * Checks each test helper against the behaviour its callers rely on: skip or fail for a missing
 * peer by the value of CI, star-prefix matching, exact JSON depth, scratch directory lifetime and
 * link resolution, gate ordering, server start and stop, and process exit codes and output. Tests
 * that change CI or TMPDIR save the old value and put it back afterwards.
 */
#include <httplib.h>
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/files.h"
#include "testing/testutil/deepjson.h"
#include "testing/testutil/gate.h"
#include "testing/testutil/matchers.h"
#include "testing/testutil/process.h"
#include "testing/testutil/server.h"
#include "testing/testutil/skip.h"
#include "testing/testutil/tempdir.h"

namespace tavrin::testkit {
namespace {

using namespace std::chrono_literals;
using ::testing::Not;

// The macro returns from this helper, not from the test, so a skip here lets the loop go on to the
// next case.
void withoutRestic() { TAVRIN_SKIP_WITHOUT("restic is not installed"); }

// A test without its peer skips on a developer's machine and fails under CI,
// naming itself and the peer either way.
TEST(MissingPeer, SkipsHereAndFailsUnderCI) {
  const char* before = std::getenv("CI");
  const std::string saved = before == nullptr ? "" : before;
  struct Case {
    const char* ci;  // nullptr: unset
    bool fails;
  };
  for (const Case& c : std::vector<Case>{
           {nullptr, false}, {"", false}, {"0", false}, {"false", false}, {"true", true}, {"1", true}, {"yes", true}}) {
    SCOPED_TRACE(c.ci == nullptr ? "unset" : c.ci);
    if (c.ci == nullptr) {
      ::unsetenv("CI");
    } else {
      ::setenv("CI", c.ci, 1);
    }
    EXPECT_EQ(MissingPeerFails(), c.fails);
    ::testing::TestPartResultArray results;
    {
      ::testing::ScopedFakeTestPartResultReporter reporter(
          ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &results);
      // The fake reporter captures the skip or failure on this thread, so it does not mark this
      // test itself.
      withoutRestic();
    }
    // Exactly one result: under CI, GTEST_FAIL returns before GTEST_SKIP is reached.
    ASSERT_EQ(results.size(), 1);
    const ::testing::TestPartResult& r = results.GetTestPartResult(0);
    EXPECT_EQ(r.fatally_failed(), c.fails);
    EXPECT_EQ(r.skipped(), !c.fails);
    EXPECT_THAT(r.message(),
                ::testing::HasSubstr("MissingPeer.SkipsHereAndFailsUnderCI cannot run: restic is not installed"));
  }
  // CI is restored so that later tests see the environment they started with.
  if (before == nullptr) {
    ::unsetenv("CI");
  } else {
    ::setenv("CI", saved.c_str(), 1);
  }
}

TEST(TextOrPrefix, ExactUnlessItEndsInAStar) {
  struct Case {
    std::string want, text;
    bool match;
  };
  // Everything before the last star, trailing space included, must be a prefix: "parse: *" rejects
  // "parse:" but accepts "parse: *" itself.
  const std::vector<Case> cases = {
      {"parse: bad", "parse: bad", true},
      {"parse: bad", "parse: bad!", false},
      {"parse: bad", "parse: ba", false},
      {"parse: *", "parse: anything at all", true},
      {"parse: *", "parse: ", true},
      {"parse: *", "parse:", false},
      {"parse: *", "parse: *", true},
      {"*", "", true},
      {"", "", true},
      {"", "x", false},
      // Only a last "*" is a wildcard.
      {"a*b", "a*b", true},
      {"a*b", "axb", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want + " ~ " + c.text);
    if (c.match) {
      EXPECT_THAT(c.text, TextOrPrefix(c.want));
    } else {
      EXPECT_THAT(c.text, Not(TextOrPrefix(c.want)));
    }
  }
}

// The depth is the number of levels a parser counts, not one more or less.
TEST(DeepJSON, NestsExactlyAsDeepAsAsked) {
  // Depth 0 gives an empty text for arrays; objects are only asked for at depth 1 or more.
  EXPECT_EQ(NestedArrays(0), "");
  EXPECT_EQ(NestedArrays(1), "[]");
  EXPECT_EQ(NestedArrays(3), "[[[]]]");
  EXPECT_EQ(NestedObjects(1), "{}");
  EXPECT_EQ(NestedObjects(3), R"({"a":{"a":{}}})");
}

TEST(TempDir, HoldsFilesUntilItGoes) {
  std::string path;
  {
    TempDir dir("tavrin-testutil-");
    path = dir.path();
    ASSERT_FALSE(path.empty());
    EXPECT_TRUE(fs::IsDir(path));
    // The prefix begins the last component of the path.
    EXPECT_NE(path.find("/tavrin-testutil-"), std::string::npos) << path;
    ASSERT_TRUE(fs::MkdirAll(dir.File("a/b"), 0700));
    ASSERT_TRUE(fs::WriteFile(dir.File("a/b/c"), "x", 0600));
    EXPECT_EQ(dir.File("a/b/c"), path + "/a/b/c");
  }
  // Leaving the scope removes the directory along with its nested files.
  EXPECT_FALSE(fs::Exists(path));
}

// The path has no link in it: programs that report their directory (pwd -P)
// give the same text.
TEST(TempDir, PathHasNoLink) {
  TempDir outer;
  ASSERT_TRUE(fs::MkdirAll(outer.File("real"), 0700));
  // TMPDIR is pointed through a symlink, so an unresolved path would start with via rather than
  // real.
  ASSERT_EQ(::symlink(outer.File("real").c_str(), outer.File("via").c_str()), 0);
  const char* old = std::getenv("TMPDIR");
  const std::string saved = old != nullptr ? old : "";
  ::setenv("TMPDIR", outer.File("via").c_str(), 1);
  {
    TempDir inner;
    // rfind at position 0 checks that the path starts with the real directory.
    EXPECT_EQ(inner.path().rfind(outer.File("real") + "/", 0), 0u) << inner.path();
  }
  if (old != nullptr) {
    ::setenv("TMPDIR", saved.c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
}

TEST(TempDir, NoDirectoryFailsTheTest) {
  const char* old = std::getenv("TMPDIR");
  const std::string saved = old != nullptr ? old : "";
  ::setenv("TMPDIR", "/nonexistent-tavrin-dir", 1);
  // With TMPDIR missing, the constructor records a non-fatal failure and leaves the path empty, so
  // its destructor removes nothing.
  EXPECT_NONFATAL_FAILURE({ TempDir dir; }, "make a scratch directory: ");
  if (old != nullptr) {
    ::setenv("TMPDIR", saved.c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
}

TEST(Gate, HoldsUntilOpenedOrTheLimit) {
  Gate closed;
  const auto start = std::chrono::steady_clock::now();
  // A gate that nobody opens returns false only after the full limit has passed.
  EXPECT_FALSE(closed.Wait(20ms));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 20ms);

  Gate gate;
  // Before any thread calls Wait, nothing has reached the gate.
  EXPECT_FALSE(gate.WaitReached(1ms));
  bool passed = false;
  std::thread waiter([&] { passed = gate.Wait(); });
  // The waiter marks the gate reached before blocking, so the test knows the waiter is held there
  // before it opens the gate.
  EXPECT_TRUE(gate.WaitReached());
  gate.Open();
  waiter.join();
  EXPECT_TRUE(passed);
  // Once open, it stays open.
  EXPECT_TRUE(gate.Wait(1ms));
}

TEST(ServerThread, ServesUntilStopped) {
  httplib::Server svr;
  svr.Get("/ping", [](const httplib::Request&, httplib::Response& res) { res.set_content("pong", "text/plain"); });
  ServerThread served;
  EXPECT_EQ(served.port(), 0);
  ASSERT_TRUE(served.Start(svr));
  ASSERT_GT(served.port(), 0);
  httplib::Client client("127.0.0.1", served.port());
  auto res = client.Get("/ping");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "pong");
  served.Stop();
  // Stop joins the serving thread, so the server is no longer running here; the second Stop does
  // nothing.
  EXPECT_FALSE(svr.is_running());
  served.Stop();
}

TEST(Process, ExitStatusAndOutput) {
  struct Case {
    std::vector<std::string> argv;
    int code;
    std::string out, err;
  };
  // The missing program cannot start, so it gives -1 and no output.
  const std::vector<Case> cases = {
      {{"sh", "-c", "echo out; echo err >&2"}, 0, "out\n", "err\n"},
      {{"sh", "-c", "echo half; exit 3"}, 3, "half\n", ""},
      {{"/nonexistent-tavrin-tool"}, -1, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.argv.back());
    const Exit got = RunToEnd({.argv = c.argv});
    EXPECT_EQ(got.code, c.code);
    EXPECT_EQ(got.out, c.out);
    EXPECT_EQ(got.err, c.err);
  }
  TempDir dir;
  // pwd -P prints the resolved working directory, which matches because TempDir's path is resolved
  // too.
  EXPECT_EQ(ToolOutput({"pwd", "-P"}, dir.path()), dir.path() + "\n");
  // A failing tool gives empty output plus a non-fatal failure whose text carries the tool's error
  // output.
  EXPECT_NONFATAL_FAILURE(EXPECT_EQ(ToolOutput({"sh", "-c", "echo why >&2; exit 1"}), ""), "why");
}

TEST(Process, ClosedPortRefusesConnections) {
  const int port = ClosedPort();
  ASSERT_GT(port, 0);
  httplib::Client client("127.0.0.1", port);
  client.set_connection_timeout(2s);
  auto res = client.Get("/");
  // Nothing listens on the released port, so the connection attempt fails with a connection error.
  EXPECT_FALSE(res);
  EXPECT_EQ(res.error(), httplib::Error::Connection);
}

}  // namespace
}  // namespace tavrin::testkit
