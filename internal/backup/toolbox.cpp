#include "internal/backup/toolbox.h"

#include "internal/base/strings.h"

namespace tavrin::backup {

namespace {

// The quoted part of a failure: trimmed, and only the head of a long text.
std::string quoteOutput(std::string_view out) { return CutHead(TrimSpace(out), kToolOutputLimit); }

Error toolboxError(const Command& cmd, const Error& cause, std::string_view out) {
  return Error("toolbox " + cmd.Desc + ": " + cause.Text() + ": " + quoteOutput(out), cause);
}

}  // namespace

Result<std::string> TextResult::AsResult() const {
  if (!status) return Fail(status.error());
  return text;
}

EnvFlags envFlags(const std::map<std::string, std::string>& env) {
  // std::map orders std::string keys like memcmp: ascending byte order.
  EnvFlags out;
  out.flags.reserve(env.size() * 2);
  out.env.reserve(env.size());
  for (const auto& [name, value] : env) {
    out.flags.push_back("-e");
    out.flags.push_back(name);
    out.env.push_back(name + "=" + value);
  }
  return out;
}

proc::Spec dockerCmd(const std::vector<std::string>& args, const std::vector<std::string>& env) {
  // Looked up on the agent's own PATH, not on one the command's variables
  // might carry.
  std::string program = proc::LookPath("docker");
  if (program.empty()) program = "docker";
  proc::Spec spec;
  spec.argv.reserve(args.size() + 1);
  spec.argv.push_back(std::move(program));
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  spec.env = proc::EnvironWith(env);
  return spec;
}

std::vector<std::string> Toolbox::dockerArgs(const Command& cmd) const {
  std::vector<std::string> args = {"run", "--rm"};
  if (!cmd.Stdin.empty()) args.push_back("-i");
  if (Net == kNetHost) {
    args.insert(args.end(), {"--network", "host"});
  } else if (Net == kNetCompose) {
    args.insert(args.end(), {"--network", Network});
  } else if (Net == kNetContainer) {
    args.insert(args.end(), {"--network", "container:" + Network});
  }
  EnvFlags ef = envFlags(cmd.Env);
  args.insert(args.end(), ef.flags.begin(), ef.flags.end());
  if (!WorkDir.empty()) args.insert(args.end(), {"-v", WorkDir + ":/work"});
  args.push_back(Image);
  args.insert(args.end(), cmd.Argv.begin(), cmd.Argv.end());
  return args;
}

Status Toolbox::Run(const Context& ctx, const Command& cmd) const {
  const std::vector<std::string> args = dockerArgs(cmd);
  const EnvFlags ef = envFlags(cmd.Env);
  if (Runner) return Runner(ctx, args, ef.env, cmd.Stdin);

  proc::Spec spec = dockerCmd(args, ef.env);
  if (!cmd.Stdin.empty()) spec.stdin_data = cmd.Stdin;
  spec.combined = true;
  proc::Output out;
  auto r = proc::Run(ctx, spec, &out);
  if (r) return {};
  return Fail(toolboxError(cmd, r.error(), out.out));
}

TextResult Toolbox::Output(const Context& ctx, const Command& cmd) const {
  const std::vector<std::string> args = dockerArgs(cmd);
  const EnvFlags ef = envFlags(cmd.Env);
  if (OutputRunner) {
    TextResult res = OutputRunner(ctx, args, ef.env, cmd.Stdin);
    res.text = TrimSpaceCopy(res.text);
    return res;
  }

  proc::Spec spec = dockerCmd(args, ef.env);
  if (!cmd.Stdin.empty()) spec.stdin_data = cmd.Stdin;
  proc::Output out;
  auto r = proc::Run(ctx, spec, &out);
  if (r) return TextResult{.text = TrimSpaceCopy(out.out)};
  return TextResult{.text = "", .status = Fail(toolboxError(cmd, r.error(), out.err))};
}

Status Toolbox::RunAll(const Context& ctx, const std::vector<Command>& cmds) const {
  for (const Command& cmd : cmds) {
    TAVRIN_TRY(Run(ctx, cmd));
  }
  return {};
}

}  // namespace tavrin::backup
