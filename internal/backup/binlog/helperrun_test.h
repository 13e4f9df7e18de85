// `tavrin-agent dr-helper ...` run as a DR pod runs it: the built agent
// binary, with nothing of the test's environment but PATH.
#pragma once

#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/process.h"

namespace tavrin::binlog {

struct HelperRun {
  int code = -1;
  std::string out, err;
};

inline HelperRun runHelper(const std::vector<std::string>& args) {
  proc::Spec spec;
  spec.argv = {TAVRIN_AGENT_BIN, "dr-helper"};
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  spec.env = std::vector<std::string>{"PATH=/usr/bin:/bin", "HOME=/nonexistent-home"};
  proc::Output out;
  auto r = proc::Run(Context::Background(), spec, &out);
  HelperRun res{0, out.out, out.err};
  if (!r) res.code = As<proc::ExitError>(r.error()) ? As<proc::ExitError>(r.error())->exit_code : -1;
  return res;
}

}  // namespace tavrin::binlog
