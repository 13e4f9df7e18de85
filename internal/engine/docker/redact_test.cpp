#include <gtest/gtest.h>

#include "internal/base/strings.h"
#include "internal/engine/docker/engine_internal.h"

namespace tavrin::docker::detail {
namespace {

TEST(Redactor, ScrubsAssignmentsAndSecretValues) {
  struct Case {
    std::string name;
    std::vector<std::string> secrets;
    std::string in;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"bare value", {}, "DB_PASSWORD=hunter2 and more", "DB_PASSWORD=*** and more"},
      {"any case, blanks around =", {}, "connecting with db_Password = hunter2", "connecting with db_Password=***"},
      {"double-quoted value with blanks", {}, R"(API_KEY="a b c" next)", "API_KEY=*** next"},
      {"single-quoted value", {}, "token='x y' next", "token=*** next"},
      {"word inside a longer name", {}, "S3_ACCESS_KEY_ID=AKIA123 x", "S3_ACCESS_KEY_ID=*** x"},
      {"colon is not an assignment", {}, "PASSWORD: hunter2", "PASSWORD: hunter2"},
      {"no secret word", {}, "HOST=db.internal", "HOST=db.internal"},
      {"several on one line", {}, "A_TOKEN=1 B=2 C_SECRET=3", "A_TOKEN=*** B=2 C_SECRET=***"},
      {"secret value anywhere", {"s3cr3t-pass"}, "login with s3cr3t-pass failed", "login with *** failed"},
      {"secret value behind a plain name",
       {"s3cr3t-pass"},
       "DSN=postgres://u:s3cr3t-pass@db/x",
       "DSN=postgres://u:***@db/x"},
      {"every occurrence", {"tok-123456"}, "tok-123456 tok-123456", "*** ***"},
      {"longest secret first", {"pass", "longpassword"}, "x longpassword y pass", "x *** y ***"},
      {"secret spanning lines",
       {"-----BEGIN KEY-----\nabc\n-----END KEY-----"},
       "got -----BEGIN KEY-----\nabc\n-----END KEY----- back",
       "got *** back"},
      {"too short to mask", {"abc"}, "abc def", "abc def"},
      {"empty secret ignored", {""}, "text", "text"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Redactor(c.secrets)(c.in), c.want) << c.name;
  }
}

TEST(Redactor, EmptyRedactorStillAppliesThePattern) {
  EXPECT_EQ(Redactor()("REGISTRY_PASSWORD=pw"), "REGISTRY_PASSWORD=***");
  EXPECT_EQ(redactAssignments("x secret=1"), "x secret=***");
}

TEST(CutBytes, KeepsWholeCharacters) {
  EXPECT_EQ(cutHeadBytes("abcdef", 4), "abcd");
  EXPECT_EQ(cutHeadBytes("abc", 4), "abc");
  // "é" is two bytes; a cut after its first byte drops it whole.
  EXPECT_EQ(cutHeadBytes("abcé", 4), "abc");
}

TEST(NameChecks, RefuseWhatCouldEscapeAPathOrAnArgument) {
  struct Case {
    std::string value;
    bool path, dockerName, arg;
  };
  const std::vector<Case> cases = {
      {"3F2A9C1B-77D0", true, true, true},
      {"1.0.0", true, true, true},
      {"web_1", true, true, true},
      {"", false, false, false},
      {".", false, false, true},
      {"..", false, false, true},
      {"a/b", false, false, true},
      {"-rf", false, false, false},
      {"--password=x", false, false, false},
      {".hidden", true, false, true},
      {"a b", true, false, false},
      {"line\nbreak", false, false, false},
      {"svc:x", true, false, true},
      {"ghcr.io/org/img:1.2", false, false, true},
      {"registry.example.com:5000", true, false, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(checkPathName("id", c.value).has_value(), c.path) << Quote(c.value);
    EXPECT_EQ(checkDockerName("name", c.value).has_value(), c.dockerName) << Quote(c.value);
    EXPECT_EQ(checkArgValue("arg", c.value).has_value(), c.arg) << Quote(c.value);
  }
  auto err = checkPathName("installation id", "../x");
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().Text(),
            "invalid installation id \"../x\": must be a single path element that does not begin with \"-\"");
}

}  // namespace
}  // namespace tavrin::docker::detail
