// `tavrin-agent dr-helper ...` run as a DR pod runs it: the built agent
// binary, with nothing of the test's environment but PATH.
#pragma once

#include <string>
#include <vector>

#include "internal/base/process.h"
#include "testing/testutil/paths.h"
#include "testing/testutil/process.h"

namespace tavrin::binlog {

using HelperRun = ::tavrin::testkit::Exit;

inline HelperRun runHelper(const std::vector<std::string>& args) {
  proc::Spec spec;
  spec.argv = {testkit::AgentBin(), "dr-helper"};
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  spec.env = std::vector<std::string>{"PATH=/usr/bin:/bin", "HOME=/nonexistent-home"};
  return ::tavrin::testkit::RunToEnd(spec);
}

}  // namespace tavrin::binlog
