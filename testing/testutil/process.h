// Running programs from tests: tools whose output a test reads, and the
// agent's own binary whose exit status it checks.
#pragma once

#include <string>
#include <vector>

#include "internal/base/process.h"

namespace tavrin::testkit {

// The standard output of a tool that must succeed; a failure fails the test
// with the tool's error output and gives "".
std::string ToolOutput(const std::vector<std::string>& argv, const std::string& dir = "");

// How a program ended and what it printed.
struct Exit {
  int code = -1;  // its exit status; -1 when it could not start
  std::string out, err;
};
Exit RunToEnd(const proc::Spec& spec);

// A loopback TCP port that nothing listens on; 0 when none could be had.
int ClosedPort();

}  // namespace tavrin::testkit
