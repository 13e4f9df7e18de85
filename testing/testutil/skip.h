// The one way a test gives up for want of a peer it needs (a server, a tool,
// root, the test cluster, the Docker engine). On a developer's machine that is
// a skip; under CI (the CI variable set to anything but "", "0" or "false") it
// fails the test, so a green run cannot hide a test that never ran. Both name
// the test and the missing peer.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <string_view>

namespace tavrin::testkit {

// Whether a missing peer fails the run: CI is set.
inline bool MissingPeerFails() {
  const char* ci = std::getenv("CI");
  if (ci == nullptr) return false;
  const std::string_view v(ci);
  return !v.empty() && v != "0" && v != "false";
}

// "<suite>.<test> cannot run: <why>"
inline std::string MissingPeerText(std::string_view why) {
  const ::testing::TestInfo* t = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string name = t == nullptr ? std::string("(no test)") : std::string(t->test_suite_name()) + "." + t->name();
  return name + " cannot run: " + std::string(why);
}

}  // namespace tavrin::testkit

// In a test body or a fixture's SetUp: skips (or, under CI, fails) the test
// with `why`, a text naming the missing peer ("restic is not installed").
#define TAVRIN_SKIP_WITHOUT(why) \
  do { \
    const std::string tavrin_missing_peer_ = ::tavrin::testkit::MissingPeerText(why); \
    if (::tavrin::testkit::MissingPeerFails()) { \
      GTEST_FAIL() << tavrin_missing_peer_ << " (CI is set: a test without its peer fails the run)"; \
    } \
    GTEST_SKIP() << tavrin_missing_peer_; \
  } while (0)
