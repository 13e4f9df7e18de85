/*
 * Runs docker network commands through dockercli and turns known refusal messages into success, so
 * creating, joining, leaving and removing can all be repeated. run builds each call with output
 * and error combined and an error prefix of docker plus the first argument. answerText lower-cases
 * that text so tolerate and EnsureNetwork can look for phrases. Each name is checked with
 * CheckName before any command runs, and GatewayOf hands the lookup to hostaddr.
 */
#include "internal/link/docker.h"

#include <fmt/format.h>

#include <initializer_list>

#include "internal/base/strings.h"

namespace tavrin::link {

namespace {

// The text that the success rules search: the output and, after a failure,
// the error, in lower case.
std::string answerText(const dockercli::Outcome& o) {
  // The output and, after a failure, the error are joined with a space and lower-cased; "Network X
  // Already Exists" therefore matches "already exists".
  std::string text = o.Printed.Out;
  if (!o.Exit) {
    text += ' ';
    text += o.Exit.error().Text();
  }
  return AsciiLower(text);
}

bool saysAny(const std::string& answer, std::initializer_list<std::string_view> phrases) {
  for (std::string_view p : phrases) {
    if (answer.find(p) != std::string::npos) return true;
  }
  return false;
}

// The outcome as a status, with failures whose answer says one of `done`
// counted as success.
Status tolerate(const dockercli::Outcome& o, std::initializer_list<std::string_view> done) {
  // A zero exit never reaches the phrase search; only a failure can be excused.
  if (o.Exit) return {};
  if (saysAny(answerText(o), done)) return {};
  return Fail(o.Exit.error());
}

}  // namespace

dockercli::Outcome Docker::run(const Context& ctx, const std::vector<std::string>& args) const {
  dockercli::Options opts;
  opts.Exec = Runner;
  opts.Shape.Cut = dockercli::Quote::Whole;
  // The prefix names the subcommand, e.g. {"network","rm","n"} gives "docker network"; empty args
  // give "docker ".
  opts.Shape.Prefix = "docker " + (args.empty() ? std::string() : args.front());
  dockercli::Call call;
  call.Args = args;
  // Combined capture puts docker's error messages into Printed.Out, where answerText searches
  // them.
  call.Combined = true;
  return dockercli::Runner(std::move(opts)).Exec(ctx, call);
}

Status Docker::EnsureNetwork(const Context& ctx, const std::string& name) const {
  TAVRIN_TRY(dockercli::CheckName("network name", name));
  dockercli::Outcome o = run(ctx, {"network", "create", "--driver", "bridge", name});
  if (o.Exit) return {};
  const std::string answer = answerText(o);
  // An existing network counts as created, so EnsureNetwork can be called on every apply.
  if (saysAny(answer, {"already exists"})) return {};
  // Older engines say the first two; Docker 20.10 and later the third.
  if (saysAny(answer, {"predefined address pools", "no available network", "non-overlapping ipv4 address pool"})) {
    // Pool exhaustion gets an explanation of the cause and remedy; any other failure is returned
    // unchanged.
    return FailWrap(o.Exit.error(),
                    "this server has no address space left for another network: docker's default pools are fully "
                    "subnetted. Each installation uses one network and each connection adds another, so a stock "
                    "daemon runs out at about 32. Widen default-address-pools in /etc/docker/daemon.json and "
                    "restart docker");
  }
  return Fail(o.Exit.error());
}

Status Docker::Attach(const Context& ctx, const std::string& network, const std::string& container,
                      const std::string& alias) const {
  TAVRIN_TRY(dockercli::CheckName("network name", network));
  TAVRIN_TRY(dockercli::CheckName("container name", container));
  std::vector<std::string> args = {"network", "connect"};
  if (!alias.empty()) {
    // The alias is checked only when given, and goes before the positional network and container
    // arguments.
    TAVRIN_TRY(dockercli::CheckName("network alias", alias));
    args.insert(args.end(), {"--alias", alias});
  }
  args.insert(args.end(), {network, container});
  return tolerate(run(ctx, args), {"already exists in network", "is already attached"});
}

Status Docker::Detach(const Context& ctx, const std::string& network, const std::string& container) const {
  TAVRIN_TRY(dockercli::CheckName("network name", network));
  TAVRIN_TRY(dockercli::CheckName("container name", container));
  // A missing network or container counts as already detached, so detaching after removal
  // succeeds.
  return tolerate(run(ctx, {"network", "disconnect", network, container}),
                  {"is not connected", "no such network", "not found"});
}

Status Docker::RemoveNetwork(const Context& ctx, const std::string& name) const {
  TAVRIN_TRY(dockercli::CheckName("network name", name));
  // Removing a network that is already gone counts as done.
  return tolerate(run(ctx, {"network", "rm", name}), {"no such network", "not found"});
}

Result<hostaddr::Gateway> Docker::GatewayOf(const Context& ctx, const std::string& network) const {
  return hostaddr::NetworkGateway(ctx, Runner, network);
}

}  // namespace tavrin::link
