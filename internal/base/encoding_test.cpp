/*
 * Checks the encoders and decoders against fixed vectors and round trips. It also covers rejection
 * of malformed base64, mixed-case hex input, the percent-encoding keep set and the spaces-as-plus
 * rule of query escaping.
 */
#include "internal/base/encoding.h"

#include <gtest/gtest.h>

namespace tavrin {
namespace {

TEST(Base64, Rfc4648Vectors) {
  struct Case {
    const char* plain;
    const char* enc;
  } cases[] = {{"", ""},
               {"f", "Zg=="},
               {"fo", "Zm8="},
               {"foo", "Zm9v"},
               {"foob", "Zm9vYg=="},
               {"fooba", "Zm9vYmE="},
               {"foobar", "Zm9vYmFy"}};
  for (const auto& c : cases) {
    EXPECT_EQ(Base64Encode(c.plain), c.enc);
    EXPECT_EQ(Base64Decode(c.enc).value(), c.plain);
  }
  // The explicit length keeps the leading NUL. The round trip covers zero and high bytes.
  const std::string bin("\x00\xff\xfe\x80", 4);
  EXPECT_EQ(Base64Decode(Base64Encode(bin)).value(), bin);
}

TEST(Base64, RejectsNonStandardForms) {
  // The inputs cover missing fill, a short fill, an illegal symbol, a newline, fill in mid-text, a
  // leading '=', a stray trailing symbol, and the URL-safe symbols '-' and '_'.
  for (const char* bad : {"Zg", "Zg=", "Zm9v!", "Zm9v\n", "Zg==Zg==", "=Zg=", "Zm9vY", "Z===", "-_8="}) {
    EXPECT_FALSE(Base64Decode(bad)) << bad;
  }
  // '!' is the fifth byte, so the offset is 4.
  EXPECT_EQ(Base64Decode("Zm9v!").error().Text(), "illegal base64 data at input byte 4");
}

TEST(Hex, RoundTripAndCase) {
  EXPECT_EQ(HexEncode(std::string("\x00\xab\xff", 3)), "00abff");
  EXPECT_EQ(HexDecode("00ABff").value(), std::string("\x00\xab\xff", 3));
  EXPECT_FALSE(HexDecode("abc"));
  EXPECT_FALSE(HexDecode("zz"));
}

TEST(PercentEncode, KeepsUnreservedAndAskedBytes) {
  EXPECT_EQ(PercentEncode("AZaz09-._~"), "AZaz09-._~");
  EXPECT_EQ(PercentEncode("a b/c:d@e%f"), "a%20b%2Fc%3Ad%40e%25f");
  EXPECT_EQ(PercentEncode(std::string("\xff\x00", 2)), "%FF%00");
  EXPECT_EQ(PercentEncode("a:b@c$d", ":@"), "a:b@c%24d");
  EXPECT_EQ(PercentEncode(""), "");
}

TEST(QueryEscape, SpaceBecomesPlus) {
  // The UTF-8 'é' is two bytes, each escaped. '+' and '/' are escaped too.
  EXPECT_EQ(QueryEscape("a b+c/é"), "a+b%2Bc%2F%C3%A9");
  EXPECT_EQ(QueryEscape("a=b,c"), "a%3Db%2Cc");
  EXPECT_EQ(QueryEscape("  "), "++");
  EXPECT_EQ(QueryEscape(""), "");
}

}  // namespace
}  // namespace tavrin
