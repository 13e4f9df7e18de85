/*
 * Runs tool commands in throwaway docker containers. dockerArgs turns a command into `docker run
 * --rm` arguments: the Toolbox's network mode, the command's environment, an optional /work mount,
 * the image and then the command's argv. Run and Output either hand those arguments, a sorted
 * NAME=VALUE list and stdin to an injected runner, or pass them to a dockercli::Runner whose
 * failure text starts "toolbox <desc>". Run quotes both streams on failure, while Output keeps
 * stdout as its result and quotes stderr only. RunAll runs commands in order and stops at the
 * first failure.
 */
#include "internal/backup/toolbox.h"

#include "internal/base/strings.h"
#include "internal/dockercli/dockercli.h"

namespace tavrin::backup {

namespace {

// The NAME=VALUE list a replacement runner is handed, in ascending byte
// order of the names (std::map orders them like memcmp).
std::vector<std::string> envList(const std::map<std::string, std::string>& env) {
  std::vector<std::string> out;
  out.reserve(env.size());
  for (const auto& [name, value] : env) out.push_back(name + "=" + value);
  return out;
}

// Stdin is set on the call only when the command has input, so an empty stdin leaves the Call's
// own default in place.
dockercli::Call callOf(std::vector<std::string> args, const Command& cmd, bool combined) {
  dockercli::Call call{.Args = std::move(args), .Env = cmd.Env, .Combined = combined};
  if (!cmd.Stdin.empty()) call.Stdin = cmd.Stdin;
  return call;
}

// A failure reads "toolbox <desc>: <process error>: <output>", the output
// trimmed and cut after its first kToolOutputLimit bytes.
dockercli::Runner runnerFor(const Command& cmd, dockercli::Detail from) {
  // From picks which stream the failure quotes: Run asks for stderr or else stdout, Output for
  // stderr alone.
  return dockercli::Runner(dockercli::Options{.Shape = {.Cut = dockercli::Quote::HeadBytes,
                                                        .Limit = kToolOutputLimit,
                                                        .From = from,
                                                        .Prefix = "toolbox " + cmd.Desc}});
}

}  // namespace

// Trimming comes before cutting, so leading blank lines do not use up the kToolOutputLimit bytes.
std::string quoteToolOutput(std::string_view out) { return CutHead(TrimSpace(out), kToolOutputLimit); }

Result<std::string> TextResult::AsResult() const {
  // On failure the text is dropped and only the error is passed on.
  if (!status) return Fail(status.error());
  return text;
}

std::vector<std::string> Toolbox::dockerArgs(const Command& cmd) const {
  std::vector<std::string> args = {"run", "--rm"};
  // -i is added only when there is input, since docker attaches the container's stdin only with
  // it.
  if (!cmd.Stdin.empty()) args.push_back("-i");
  // Any other Net value adds no --network flag and leaves docker's default network. With
  // kNetContainer, a Network of "db" gives "container:db", sharing that container's network
  // namespace.
  if (Net == kNetHost) {
    args.insert(args.end(), {"--network", "host"});
  } else if (Net == kNetCompose) {
    args.insert(args.end(), {"--network", Network});
  } else if (Net == kNetContainer) {
    args.insert(args.end(), {"--network", "container:" + Network});
  }
  const std::vector<std::string> flags = dockercli::EnvFlags(cmd.Env);
  args.insert(args.end(), flags.begin(), flags.end());
  if (!WorkDir.empty()) args.insert(args.end(), {"-v", WorkDir + ":/work"});
  // The image follows every flag, because docker reads all arguments after the image as the
  // container's command.
  args.push_back(Image);
  args.insert(args.end(), cmd.Argv.begin(), cmd.Argv.end());
  return args;
}

Status Toolbox::Run(const Context& ctx, const Command& cmd) const {
  // The injected runner gets the same docker arguments as the real path, plus the environment as a
  // sorted list.
  if (Runner) return Runner(ctx, dockerArgs(cmd), envList(cmd.Env), cmd.Stdin);
  // Both streams together, in the order written: a tool's progress and its
  // complaint explain a failure best side by side.
  TAVRIN_TRY(runnerFor(cmd, dockercli::Detail::ErrElseOut).Run(ctx, callOf(dockerArgs(cmd), cmd, true)));
  return {};
}

TextResult Toolbox::Output(const Context& ctx, const Command& cmd) const {
  if (OutputRunner) {
    TextResult res = OutputRunner(ctx, dockerArgs(cmd), envList(cmd.Env), cmd.Stdin);
    // Only the injected runner's text is trimmed here; the dockercli path returns stdout as
    // dockercli gives it.
    res.text = TrimSpaceCopy(res.text);
    return res;
  }
  // Combined is false, so the text is stdout alone and is not mixed with stderr.
  auto out = runnerFor(cmd, dockercli::Detail::ErrOnly).Run(ctx, callOf(dockerArgs(cmd), cmd, false));
  if (!out) return TextResult{.text = "", .status = Fail(out.error())};
  return TextResult{.text = std::move(*out)};
}

Status Toolbox::RunAll(const Context& ctx, const std::vector<Command>& cmds) const {
  for (const Command& cmd : cmds) {
    // TAVRIN_TRY returns the first failure, so the commands after it never run.
    TAVRIN_TRY(Run(ctx, cmd));
  }
  return {};
}

std::vector<std::string> ToolChoiceArgv(std::string_view preferred, std::string_view fallback,
                                        const std::vector<std::string>& args) {
  // Under sh -c, "mysql-tool" becomes $0 of kToolChooser, preferred $1, fallback $2, and the
  // caller's args $3 onward.
  std::vector<std::string> argv = {
      "sh", "-c", std::string(kToolChooser), "mysql-tool", std::string(preferred), std::string(fallback)};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

}  // namespace tavrin::backup
