/*
 * Turns a table's expected text into a matcher: a trailing star means a prefix match, anything
 * else means equality.
 */
#include "testing/testutil/matchers.h"

namespace tavrin::testkit {

::testing::Matcher<const std::string&> TextOrPrefix(const std::string& want) {
  if (want.ends_with('*')) return ::testing::StartsWith(want.substr(0, want.size() - 1));
  return ::testing::Eq(want);
}

}  // namespace tavrin::testkit
