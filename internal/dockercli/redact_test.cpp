/*
 * Checks the Redactor, which masks given secret values and secret-looking assignments with "***",
 * and ScrubError, which rewrites an error's text while keeping the error linked to its cause.
 */
#include "internal/dockercli/redact.h"

#include <gtest/gtest.h>

namespace tavrin::dockercli {
namespace {

// Secrets shorter than four characters are left visible, a longer secret is masked whole rather
// than by a shorter secret inside it, and assignments such as DB_PASSWORD= and API_KEY= are masked
// even with no secrets given, quoted values included.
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
  for (const auto& c : cases) EXPECT_EQ(Redactor(c.secrets)(c.in), c.want) << c.in;
}

TEST(Redactor, WithAddsValues) {
  Redactor base({"first-secret"});
  Redactor more = base.With({"second-secret"});
  EXPECT_EQ(more("first-secret second-secret"), "*** ***");
  EXPECT_EQ(base("second-secret"), "second-secret");
}

TEST(Redactor, ScrubErrorKeepsTheCause) {
  const Error cause("psql: password hunter22 refused");
  Error scrubbed = ScrubError(cause, Redactor({"hunter22"}));
  EXPECT_EQ(scrubbed.Text(), "psql: password *** refused");
  EXPECT_TRUE(Is(scrubbed, cause));
  const Error clean("nothing to hide");
  EXPECT_TRUE(ScrubError(clean, Redactor({"hunter22"})).SameAs(clean));
}

}  // namespace
}  // namespace tavrin::dockercli
