/*
 * Tests for the string helpers, with cases chosen at the edges: invalid and non-printable UTF-8 in
 * Quote, the exact byte limit in CutHead, empty inputs to Split and Fields, and ParseInt's
 * overflow limits and rejected forms.
 */
#include "internal/base/strings.h"

#include <gtest/gtest.h>

namespace tavrin {
namespace {

TEST(Quote, GoStyle) {
  struct Case {
    std::string in;
    const char* want;
  } cases[] = {
      {"podman", "\"podman\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"tab\there\n", "\"tab\\there\\n\""},
      {std::string("\x01", 1), "\"\\x01\""},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"\xff", "\"\\xff\""},
      {"\xe2\x80\xa8", "\"\\u2028\""},
      {"", "\"\""},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.in;
}

TEST(Strings, CutHeadCountsBytes) {
  const std::string s2000(2000, 'a');
  EXPECT_EQ(CutHead(s2000, 2000), s2000);
  // One byte over the limit gets the marker, appended after the full 2000 bytes.
  EXPECT_EQ(CutHead(s2000 + "b", 2000), s2000 + "…");
  EXPECT_EQ(CutTail("abcdef", 4), "cdef");
  EXPECT_EQ(CutTail("abc", 4), "abc");
}

TEST(Strings, SplitTrimCase) {
  EXPECT_EQ(Split("a, ,b", ","), (std::vector<std::string>{"a", " ", "b"}));
  // Splitting an empty string yields one empty piece, not none.
  EXPECT_EQ(Split("", ","), (std::vector<std::string>{""}));
  EXPECT_EQ(TrimSpace(" \t x y \r\n"), "x y");
  EXPECT_EQ(AsciiUpper(" kubernetes "), " KUBERNETES ");
  EXPECT_EQ(Join({"a", "b"}, ", "), "a, b");
}

TEST(Strings, Fields) {
  using V = std::vector<std::string>;
  const std::string nbsp = "\xc2\xa0";
  struct Case {
    std::string in;
    V want;
  } cases[] = {
      {"", {}},
      {" \t\r\n\v\f", {}},
      {"web", {"web"}},
      {"  web\ndb \t cache\r\n", {"web", "db", "cache"}},
      {"a\v\fb", {"a", "b"}},
      // Only ASCII white space separates: a no-break space stays inside a word.
      {"a" + nbsp + "b c", {"a" + nbsp + "b", "c"}},
  };
  for (const auto& c : cases) EXPECT_EQ(Fields(c.in), c.want) << Quote(c.in);
}

TEST(ParseInt, TheWholeTextOrNothing) {
  EXPECT_EQ(ParseInt<int32_t>("2147483647"), 2147483647);
  // One past INT32_MAX overflows and is refused rather than clamped.
  EXPECT_EQ(ParseInt<int32_t>("2147483648"), std::nullopt);
  EXPECT_EQ(ParseInt<int32_t>("-2147483648"), INT32_MIN);
  EXPECT_EQ(ParseInt<uint32_t>("-1"), std::nullopt);
  EXPECT_EQ(ParseInt<int>("0"), 0);
  // Leading or trailing blanks, a plus sign, trailing junk and a hex prefix all fail because the
  // whole text must be consumed; "0x10" stops after the 0.
  for (const char* bad : {"", " 1", "1 ", "+1", "1x", "0x10", "--1"}) {
    EXPECT_EQ(ParseInt<int>(bad), std::nullopt) << bad;
  }
  EXPECT_EQ(ParseInt<uint64_t>("FFFFFFFF", 16), 0xFFFFFFFFu);
  // In base 16 this is 2^32, one past the uint32_t range.
  EXPECT_EQ(ParseInt<uint32_t>("100000000", 16), std::nullopt);
}

}  // namespace

TEST(EqualFoldAscii, OnlyAsciiLettersFoldAndLengthsMustMatch) {
  EXPECT_TRUE(EqualFoldAscii("Content-Type", "content-TYPE"));
  EXPECT_TRUE(EqualFoldAscii("", ""));
  EXPECT_FALSE(EqualFoldAscii("Expect", "Expect:"));
  EXPECT_FALSE(EqualFoldAscii("a[", "A{"));              // "[" and "{" are not a letter pair
  EXPECT_FALSE(EqualFoldAscii("\xc3\xa9", "\xc3\x89"));  // é and É stay apart
}

}  // namespace tavrin
