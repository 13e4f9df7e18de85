/*
 * Builds `docker run --rm` argument lists from a Toolbox's settings and a Command, then runs them
 * through dockercli. Run, Output and Exec all use dockerArgs and callOf. When Toolbox::Runner is
 * set, Run and Output call it directly and return its outcome unshaped, while Exec passes it to
 * the docker runner as its Exec hook. Environment values only ever travel in the call's Env map,
 * never in the arguments.
 */
#include "internal/toolbox/toolbox.h"

#include <map>

#include "internal/base/strings.h"

namespace tavrin::toolbox {

namespace {

// Stdin stays unset when the command's input is empty, so no input is attached; this matches
// dockerArgs, which adds -i in that same case only.
dockercli::Call callOf(std::vector<std::string> args, const Command& cmd, bool combined) {
  dockercli::Call call{.Args = std::move(args), .Env = cmd.Env, .Combined = combined};
  if (!cmd.Stdin.empty()) call.Stdin = cmd.Stdin;
  return call;
}

// A failure reads "toolbox <desc>: <process error>: <output>", the output
// trimmed and cut after its first kToolOutputLimit bytes.
dockercli::ErrorShape toolShape(const Command& cmd, dockercli::Detail from) {
  // Run passes Detail::ErrElseOut and Output Detail::ErrOnly; the rest of the shape is the same
  // for both.
  return {.Cut = dockercli::Quote::HeadBytes, .Limit = kToolOutputLimit, .From = from, .Prefix = "toolbox " + cmd.Desc};
}

}  // namespace

// Trims before cutting, so surrounding whitespace never uses up any of the kToolOutputLimit bytes.
std::string quoteToolOutput(std::string_view out) { return CutHead(TrimSpace(out), kToolOutputLimit); }

Result<std::string> TextResult::AsResult() const {
  // A failed status wins over any text, so partial output a replacement Runner returned alongside
  // its failure is dropped here.
  if (!status) return Fail(status.error());
  return text;
}

// The order is fixed because docker reads everything after the image as the container's command:
// --rm, -i, network, -e names, work mount, other mounts, entry point, image, then Argv.
std::vector<std::string> Toolbox::dockerArgs(const Command& cmd) const {
  std::vector<std::string> args = {"run", "--rm"};
  // -i keeps the container's standard input open so the Stdin bytes reach the tool.
  if (!cmd.Stdin.empty()) args.push_back("-i");
  // Any other Net value, empty included, adds no flag and Network is ignored; e.g. "container"
  // with "db1" gives --network container:db1.
  if (Net == kNetHost) {
    args.insert(args.end(), {"--network", "host"});
  } else if (Net == kNetCompose) {
    args.insert(args.end(), {"--network", Network});
  } else if (Net == kNetContainer) {
    args.insert(args.end(), {"--network", "container:" + Network});
  }
  // Only -e NAME flags, in the map's byte order; docker copies each value from its own
  // environment, which callOf fills from cmd.Env.
  const std::vector<std::string> flags = dockercli::EnvFlags(cmd.Env);
  args.insert(args.end(), flags.begin(), flags.end());
  if (!WorkDir.empty()) args.insert(args.end(), {"-v", WorkDir + ":/work"});
  for (const Mount& m : Mounts) args.insert(args.end(), {"-v", m.Source + ":" + m.Path + (m.ReadOnly ? ":ro" : "")});
  if (!cmd.Entrypoint.empty()) args.insert(args.end(), {"--entrypoint", cmd.Entrypoint});
  args.push_back(Image);
  args.insert(args.end(), cmd.Argv.begin(), cmd.Argv.end());
  return args;
}

Status Toolbox::Run(const Context& ctx, const Command& cmd) const {
  // Both streams together, in the order written: a tool's progress and its
  // complaint explain a failure best side by side.
  dockercli::Call call = callOf(dockerArgs(cmd), cmd, true);
  // The replacement's status comes back as is: no "toolbox" prefix and no quoted output.
  if (Runner) return Runner(ctx, call).Exit;
  const dockercli::Runner docker(dockercli::Options{.Shape = toolShape(cmd, dockercli::Detail::ErrElseOut)});
  TAVRIN_TRY(docker.Run(ctx, call));
  return {};
}

TextResult Toolbox::Output(const Context& ctx, const Command& cmd) const {
  // Streams are kept apart so standard output alone becomes the text.
  dockercli::Call call = callOf(dockerArgs(cmd), cmd, false);
  if (Runner) {
    dockercli::Outcome o = Runner(ctx, call);
    // With a replacement the trimmed output is kept even when the status is a failure.
    return TextResult{.text = TrimSpaceCopy(o.Printed.Out), .status = std::move(o.Exit)};
  }
  const dockercli::Runner docker(dockercli::Options{.Shape = toolShape(cmd, dockercli::Detail::ErrOnly)});
  auto out = docker.Run(ctx, call);
  if (!out) return TextResult{.text = "", .status = Fail(out.error())};
  return TextResult{.text = std::move(*out)};
}

Status Toolbox::RunAll(const Context& ctx, const std::vector<Command>& cmds) const {
  for (const Command& cmd : cmds) {
    TAVRIN_TRY(Run(ctx, cmd));
  }
  return {};
}

// Unlike Run and Output, the replacement Runner goes into the docker runner, so `shape` words its
// failures as well.
dockercli::Outcome Toolbox::Exec(const Context& ctx, const Command& cmd, dockercli::ErrorShape shape) const {
  const dockercli::Runner docker(dockercli::Options{.Exec = Runner, .Shape = std::move(shape)});
  return docker.Exec(ctx, callOf(dockerArgs(cmd), cmd, true));
}

std::vector<std::string> ToolChoiceArgv(std::string_view preferred, std::string_view fallback,
                                        const std::vector<std::string>& args) {
  // sh -c takes the next word as $0, so "mysql-tool" names the script and preferred, fallback
  // become $1 and $2, which the script shifts off.
  std::vector<std::string> argv = {
      "sh", "-c", std::string(kToolChooser), "mysql-tool", std::string(preferred), std::string(fallback)};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

std::string DefaultToolboxImage(const std::string& kind) {
  static const std::map<std::string, std::string, std::less<>> kImages = {
      {"database/postgres", "postgres:16-alpine"},
      {"database/mysql", "mariadb:10.11.7"},
      {"database/mongodb", "mongo:7"},
      {"stock/tavrin", "curlimages/curl:8.10.1"},
      {"budget/tavrin", "curlimages/curl:8.10.1"},
      {"broker/solace", "curlimages/curl:8.10.1"},
      {"storage/s3", "minio/mc:RELEASE.2024-11-21T17-21-54Z"},
  };
  auto it = kImages.find(kind);
  // An unknown kind yields an empty string rather than a failure, so callers must check for it.
  return it == kImages.end() ? std::string() : it->second;
}

}  // namespace tavrin::toolbox
