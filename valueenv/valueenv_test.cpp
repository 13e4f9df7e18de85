/*
 * Table-driven checks of the value-to-environment contract. They cover typed and JSON scalars,
 * float text that must avoid exponents and read back exactly, the upper-snake-case conversion, the
 * mapping rules of Assignments, and the URL helpers. Each row pairs an input with the exact
 * expected text, so any change in formatting shows up as a mismatch.
 */
#include "valueenv/valueenv.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace tavrin::valueenv {
namespace {

using ::testing::TestWithParam;
using ::testing::ValuesIn;

TEST(ScalarTest, TypedValues) {
  struct Case {
    Value in;
    std::string want;
  };
  const Case cases[] = {
      {std::string("mail-1"), "mail-1"},
      {"literal", "literal"},  // a C string must not turn into a boolean
      {std::string(""), ""},
      {true, "true"},
      {false, "false"},
      {std::int64_t{5}, "5"},
      {std::int64_t{-42}, "-42"},
      {std::numeric_limits<std::int64_t>::min(), "-9223372036854775808"},
      {5.0, "5"},
      {3.0, "3"},
      {2.5, "2.5"},
      {-2.5, "-2.5"},
      {0.0, "0"},
      {1e21, "1000000000000000000000"},
      // The shortest digits padded with zeros, not the exact binary value
      // (99999999999999991611392).
      {1e23, "100000000000000000000000"},
      {1e-7, "0.0000001"},
      {0.1, "0.1"},
      {123.456, "123.456"},
      {1.5e-3, "0.0015"},
      {12345678.9, "12345678.9"},
      {1.7976931348623157e308, "17976931348623157" + std::string(292, '0')},
      {5e-324, "0." + std::string(323, '0') + "5"},
  };
  for (const auto& c : cases) {
    auto got = Scalar(c.in);
    ASSERT_TRUE(got.has_value()) << c.want;
    EXPECT_EQ(*got, c.want);
  }
}

TEST(ScalarTest, FloatTextReadsBackAsTheSameNumber) {
  // These values have long shortest digits or large or tiny exponents. The literal
  // 9007199254740993.0 has no double of its own and becomes 2^53, and the check compares against
  // that rounded d.
  for (double d : {0.1 + 0.2, 1.0 / 3.0, 6.02214076e23, 1e22, 9007199254740993.0, 2.2250738585072014e-308}) {
    auto text = Scalar(d);
    ASSERT_TRUE(text);
    EXPECT_EQ(text->find('e'), std::string::npos) << *text;
    // strtod of the positional text must give back the identical double. This holds only because
    // the digits come from the shortest round-trip form.
    EXPECT_EQ(std::strtod(text->c_str(), nullptr), d) << *text;
  }
}

TEST(ScalarTest, JSONText) {
  struct Case {
    std::string json;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {R"("mail-1")", "mail-1"},
      {R"("a \"quoted\" \u00e9")", "a \"quoted\" \xc3\xa9"},
      {"true", "true"},
      {"false", "false"},
      {"5", "5"},  // not "5.0"
      {"-7", "-7"},
      {"5.0", "5"},
      {"2.5", "2.5"},
      {"1e21", "1000000000000000000000"},
      {"1E-7", "0.0000001"},
      // Numbers are 64-bit floats on both sides of the contract.
      {"9007199254740993", "9007199254740992"},
      {"null", std::nullopt},
      {R"({"a":1})", std::nullopt},
      {"[1,2]", std::nullopt},
      {"", std::nullopt},
      {"not json", std::nullopt},
      {"1 2", std::nullopt},
      // Values that are no scalar, nested far beyond what the parser takes.
      {std::string(100000, '[') + std::string(100000, ']'), std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ScalarJSON(c.json), c.want) << c.json;
  }
}

struct SnakeCase {
  std::string in;
  std::string want;
};

class ScreamingSnakeTest : public TestWithParam<SnakeCase> {};

// Each SnakeCase row runs as its own test instance, so a failure names the row.
TEST_P(ScreamingSnakeTest, Converts) { EXPECT_EQ(ScreamingSnake(GetParam().in), GetParam().want); }

INSTANTIATE_TEST_SUITE_P(Examples, ScreamingSnakeTest,
                         ValuesIn(std::vector<SnakeCase>{
                             {"apiKey", "API_KEY"},
                             {"myURL", "MY_URL"},
                             {"HTTPServer", "HTTPSERVER"},
                             {"v2Token", "V2_TOKEN"},
                             {"db_host", "DB_HOST"},
                             {"smtpHost", "SMTP_HOST"},
                             {"SMTP_HOST", "SMTP_HOST"},
                             {"Key", "KEY"},  // no underscore before the first character
                             {"a_B", "A_B"},  // none after an underscore either
                             {"my-key", "MY-KEY"},
                             {"caf\xc3\xa9Name", "CAF\xc3\xa9_NAME"},  // non-ASCII before a capital
                             {"\xc3\xa9t\xc3\xa9", "\xc3\xa9T\xc3\xa9"},
                             {"", ""},
                         }));

TEST(AssignmentsTest, Table) {
  // One mapping covers three rules: a template with two placeholders, an empty template standing
  // for the bare value, and an empty name that is skipped.
  const Mapping dbMapping = {
      {"dbName", {{"DATABASE_URL", "postgres://db/{value}?app={value}"}, {"DB", ""}, {"", "ignored {value}"}}},
  };
  struct Case {
    std::string name;
    Mapping mapping;
    std::string key;
    std::string value;
    Env want;
  };
  const Case cases[] = {
      {"no mapping adds the upper snake case",
       {},
       "smtpHost",
       "mail-1",
       {{"smtpHost", "mail-1"}, {"SMTP_HOST", "mail-1"}}},
      {"already upper snake case", {}, "SMTP_HOST", "mail-1", {{"SMTP_HOST", "mail-1"}}},
      {"templates, bare value and empty name",
       dbMapping,
       "dbName",
       "app",
       {{"dbName", "app"}, {"DATABASE_URL", "postgres://db/app?app=app"}, {"DB", "app"}, {"DB_NAME", "app"}}},
      {"mapping wins over the upper snake case",
       {{"dbName", {{"DB_NAME", "x-{value}"}}}},
       "dbName",
       "app",
       {{"dbName", "app"}, {"DB_NAME", "x-app"}}},
      {"mapping replaces the key's own entry",
       {{"dbName", {{"dbName", "{value}!"}}}},
       "dbName",
       "app",
       {{"dbName", "app!"}, {"DB_NAME", "app"}}},
      {"mapping of another key is not used", dbMapping, "other", "v", {{"other", "v"}, {"OTHER", "v"}}},
      {"template without placeholder",
       {{"k", {{"K_FIXED", "constant"}}}},
       "k",
       "v",
       {{"k", "v"}, {"K_FIXED", "constant"}, {"K", "v"}}},
      {"value containing the placeholder is not expanded again",
       {{"k", {{"OUT", "<{value}>"}}}},
       "k",
       "{value}",
       {{"k", "{value}"}, {"OUT", "<{value}>"}, {"K", "{value}"}}},
  };
  for (const auto& c : cases) {
    // c.name labels the failing row, because all cases share one EXPECT_EQ.
    EXPECT_EQ(Assignments(c.mapping, c.key, c.value), c.want) << c.name;
  }
}

TEST(OriginTest, Table) {
  EXPECT_EQ(Origin("NONE", "example.org"), "http://example.org");
  EXPECT_EQ(Origin("ACME", "example.org"), "https://example.org");
  EXPECT_EQ(Origin("BYO", "example.org"), "https://example.org");
  // Anything other than exactly "NONE", including empty text and lowercase "none", selects https.
  EXPECT_EQ(Origin("", "example.org"), "https://example.org");
  EXPECT_EQ(Origin("none", "example.org"), "https://example.org");
}

TEST(DerivedTest, Table) {
  struct Case {
    std::string url;
    Env want;
  };
  // An empty URL yields no entries at all, not entries with empty text. The uppercase-scheme row
  // pins the case-sensitive prefix check, which reports TLS as false.
  const Case cases[] = {
      {"", {}},
      {"https://api.example.org", {{"PUBLIC_API_BASE_URL", "https://api.example.org"}, {"TAVRIN_PUBLIC_TLS", "true"}}},
      {"http://api.example.org", {{"PUBLIC_API_BASE_URL", "http://api.example.org"}, {"TAVRIN_PUBLIC_TLS", "false"}}},
      {"HTTPS://api.example.org", {{"PUBLIC_API_BASE_URL", "HTTPS://api.example.org"}, {"TAVRIN_PUBLIC_TLS", "false"}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Derived(c.url), c.want) << c.url;
  }
}

}  // namespace
}  // namespace tavrin::valueenv
