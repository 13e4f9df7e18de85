/*
 * Tests the flag parser through a helper that registers three flags bound to the fields of a fresh
 * Parsed, each holding a preset default. The helper parses with output sent to an in-memory stream
 * and captures the status, the leftover arguments and everything written. The cases cover value
 * syntax, the place where parsing stops, returned errors echoed before the usage listing, and help
 * output that leaves out a secret default.
 */
#include "internal/base/flags.h"

#include <gtest/gtest.h>

namespace tavrin::flags {
namespace {

using namespace std::chrono_literals;

struct Parsed {
  std::string url = "from-env";
  std::string token = "secret-token";
  Duration poll = 30s;
  std::vector<std::string> rest;
  Status st;
  std::string output;
};

Parsed parse(const std::vector<std::string>& args) {
  Parsed p;
  char* buf = nullptr;
  size_t len = 0;
  std::FILE* mem = open_memstream(&buf, &len);
  {
    FlagSet fs("tavrin-agent", mem);
    fs.String("platform-url", &p.url, "base URL");
    fs.String("enroll-token", &p.token, "token", /*secret=*/true);
    fs.Duration("poll-interval", &p.poll, "interval");
    p.st = fs.Parse(args);
    p.rest = fs.Args();
  }
  std::fclose(mem);
  p.output.assign(buf, len);
  std::free(buf);
  return p;
}

TEST(FlagSet, Syntax) {
  struct Case {
    std::vector<std::string> args;
    std::string url;
    Duration poll;
    std::vector<std::string> rest;
  } cases[] = {
      {{"-platform-url", "u1"}, "u1", 30s, {}},
      {{"--platform-url=u2"}, "u2", 30s, {}},
      {{"--platform-url", "-looks-like-flag"}, "-looks-like-flag", 30s, {}},
      {{"--platform-url="}, "", 30s, {}},
      {{"-poll-interval", "1m30s", "run", "-platform-url", "x"}, "from-env", 90s, {"run", "-platform-url", "x"}},
      {{"--", "-platform-url", "x"}, "from-env", 30s, {"-platform-url", "x"}},
      {{"-", "x"}, "from-env", 30s, {"-", "x"}},
  };
  for (const auto& c : cases) {
    Parsed p = parse(c.args);
    ASSERT_TRUE(p.st) << p.st.error().Text();
    EXPECT_EQ(p.url, c.url);
    EXPECT_EQ(p.poll, c.poll);
    EXPECT_EQ(p.rest, c.rest);
  }
}

TEST(FlagSet, ErrorsAreReturnedAndPrintedWithUsage) {
  struct Case {
    std::vector<std::string> args;
    const char* err;
  } cases[] = {
      {{"-nope"}, "flag provided but not defined: -nope"},
      {{"-platform-url"}, "flag needs an argument: -platform-url"},
      {{"-poll-interval=soon"}, "invalid value \"soon\" for flag -poll-interval: parse error"},
      {{"---x"}, "bad flag syntax: ---x"},
  };
  for (const auto& c : cases) {
    Parsed p = parse(c.args);
    ASSERT_FALSE(p.st);
    EXPECT_EQ(p.st.error().Text(), c.err);
    // rfind from position 0 checks that the output begins with the error text followed directly by
    // the usage header.
    EXPECT_EQ(p.output.rfind(std::string(c.err) + "\nUsage of tavrin-agent:\n", 0), 0u) << p.output;
  }
}

TEST(FlagSet, HelpPrintsUsageWithoutSecretDefaults) {
  for (const char* h : {"-h", "-help", "--help"}) {
    Parsed p = parse({h});
    ASSERT_FALSE(p.st);
    EXPECT_TRUE(Is(p.st.error(), ErrHelp));
    EXPECT_NE(p.output.find("  -platform-url string\n    \tbase URL (default \"from-env\")\n"), std::string::npos)
        << p.output;
    EXPECT_NE(p.output.find("  -poll-interval duration\n    \tinterval (default 30s)\n"), std::string::npos);
    // The secret token's default must appear nowhere in the output, not only outside its own
    // entry.
    EXPECT_EQ(p.output.find("secret-token"), std::string::npos);
  }
}

}  // namespace
}  // namespace tavrin::flags
