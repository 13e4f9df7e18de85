/*
 * Table tests for Redactor and its helpers: the length floor, longest-first masking, the
 * assignment pattern's quoting and naming rules, SecretValues' name matching, With, and ScrubError
 * keeping the original error as its cause.
 */
#include "internal/base/redact.h"

#include <gtest/gtest.h>

namespace tavrin {
namespace {

TEST(Redactor, MasksSecretsAndAssignments) {
  struct Case {
    std::vector<std::string> secrets;
    std::string in, want;
  } cases[] = {
      {{"hunter22"}, "login hunter22 failed", "login *** failed"},
      {{"abc"}, "abc is too short to be told apart", "abc is too short to be told apart"},
      {{"abcd"}, "abcd at the minimum", "*** at the minimum"},
      {{"pass", "password1"}, "password1 and pass", "*** and ***"},
      {{}, "DB_PASSWORD=s3cr3t API_KEY='a b' plain=1", "DB_PASSWORD=*** API_KEY=*** plain=1"},
  };
  // With "pass" and "password1" the constructor puts the longer value first; masking the shorter
  // first would leave "***word1".
  for (const auto& c : cases) EXPECT_EQ(Redactor(c.secrets)(c.in), c.want) << c.in;
}

TEST(Redactor, SecretValuesGoByTheVariablesNames) {
  const std::map<std::string, std::string> env = {
      {"AWS_SECRET_ACCESS_KEY", "sk"},
      {"AWS_DEFAULT_REGION", "eu-west-1"},
      {"PGHOST", "db"},
      {"PGPASSWORD", "pw"},
      {"MYSQL_PWD", "my"},
      {"gh_token", "t"},
      {"B2_ACCOUNT_KEY", "k"},
      {"X_CREDENTIALS", "c"},
      {"BASIC_AUTH", "a"},
      {"PASSWD_FILE", "f"},
      {"PLAIN", "p"},
  };
  // The expected order is the map's byte order, in which upper-case names sort before "gh_token";
  // AWS_DEFAULT_REGION, PGHOST and PLAIN hold no secret word and drop out.
  EXPECT_EQ(SecretValues(env), (std::vector<std::string>{"sk", "k", "a", "my", "f", "pw", "c", "t"}));
  EXPECT_TRUE(SecretValues({}).empty());
}

TEST(Redactor, ScrubsAssignmentsAndSecretValues) {
  struct Case {
    std::string name;
    std::vector<std::string> secrets;
    std::string in;
    std::string want;
  };
  // The replacement keeps only the name and "=", so blanks around "=" and a whole quoted value
  // vanish, while a colon, or a name without a secret word, is left untouched.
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
  // Value masking runs before the pattern, which is why a secret behind DSN= is still caught even
  // though DSN holds no secret word.
  for (const auto& c : cases) {
    EXPECT_EQ(Redactor(c.secrets)(c.in), c.want) << c.name;
  }
}

TEST(Redactor, EmptyRedactorStillAppliesThePattern) {
  EXPECT_EQ(Redactor()("REGISTRY_PASSWORD=pw"), "REGISTRY_PASSWORD=***");
  // A lower-case name matches because the pattern is case-insensitive.
  EXPECT_EQ(RedactAssignments("x secret=1"), "x secret=***");
}

TEST(Redactor, WithAddsValues) {
  Redactor base({"first-secret"});
  Redactor more = base.With({"second-secret"});
  EXPECT_EQ(more("first-secret second-secret"), "*** ***");
  // With returns a new Redactor; the base keeps only its own value.
  EXPECT_EQ(base("second-secret"), "second-secret");
}

TEST(Redactor, ScrubErrorKeepsTheCause) {
  const Error cause("psql: password hunter22 refused");
  Error scrubbed = ScrubError(cause, Redactor({"hunter22"}));
  EXPECT_EQ(scrubbed.Text(), "psql: password *** refused");
  // Is sees through the wrapper to the original error, since ScrubError passes that error as the
  // wrapped cause.
  EXPECT_TRUE(Is(scrubbed, cause));
  const Error clean("nothing to hide");
  // Unchanged text gives back the very same error rather than a wrapper.
  EXPECT_TRUE(ScrubError(clean, Redactor({"hunter22"})).SameAs(clean));
}

}  // namespace
}  // namespace tavrin
