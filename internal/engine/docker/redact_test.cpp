/*
 * Tests two kinds of input checks from the docker engine internals. cutHeadBytes shortens a string
 * to a byte limit without leaving half of a multi-byte character. Three name validators,
 * checkPathName, dockercli::CheckName and checkArgValue, run against one shared table, where each
 * row says which of them accepts the value.
 */
#include <gtest/gtest.h>

#include "internal/base/strings.h"
#include "internal/engine/docker/engine_internal.h"

namespace tavrin::docker::detail {
namespace {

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
  // A result that holds a value means the check accepted the input. So a true flag in a row means
  // that check lets the value through.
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
    // Quote(c.value) tags each failed expectation with its row's value, so a failing row can be
    // found in the output.
    EXPECT_EQ(checkPathName("id", c.value).has_value(), c.path) << Quote(c.value);
    EXPECT_EQ(dockercli::CheckName("name", c.value).has_value(), c.dockerName) << Quote(c.value);
    EXPECT_EQ(checkArgValue("arg", c.value).has_value(), c.arg) << Quote(c.value);
  }
  // A rejected value gives an error whose text carries the label the caller passed and the quoted
  // value.
  auto err = checkPathName("installation id", "../x");
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().Text(),
            "invalid installation id \"../x\": must be a single path element that does not begin with \"-\"");
}

}  // namespace
}  // namespace tavrin::docker::detail
