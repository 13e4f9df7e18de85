// Trial runs of a downloaded executable, and the exec step.
#include <fmt/format.h>

#include "internal/base/process.h"
#include "internal/base/strings.h"
#include "internal/selfupdate/selfupdate.h"

namespace tavrin::selfupdate {

namespace {
constexpr Duration kTrialRunLimit = std::chrono::seconds(30);
}  // namespace

Result<std::string> RunBinary(const Context& ctx, const std::string& path, const std::vector<std::string>& args) {
  auto [run_ctx, cancel] = WithTimeout(ctx, kTrialRunLimit);
  proc::Spec spec;
  spec.argv.reserve(args.size() + 1);
  spec.argv.push_back(path);
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  spec.stdin_data = "";
  proc::Output partial;
  auto out = proc::Run(run_ctx, spec, &partial);
  cancel();
  if (out) return std::move(out->out);
  return Fail(Error(fmt::format("{}: {}", out.error().Text(), TrimSpace(partial.err)), out.error()));
}

Status ExecSelf(const std::string&, const std::vector<std::string>&) {
  // Whatever supervises the agent starts the new executable.
  return Fail(ErrRestartRequired);
}

}  // namespace tavrin::selfupdate
