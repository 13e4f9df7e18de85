// Matchers shared by the test tables.
#pragma once

#include <gmock/gmock.h>

#include <string>

namespace tavrin::testkit {

// The expected text of a table row: exactly `want`, or, when it ends in "*",
// any text that starts with what stands before the "*" (an error whose tail
// quotes a library or the system, which the test does not pin).
::testing::Matcher<const std::string&> TextOrPrefix(const std::string& want);

}  // namespace tavrin::testkit
