/*
 * Finds an address from which a database's client image, run as a tool container, reaches a
 * database outside any container. Resolve first refuses when there is no toolbox, then gets the
 * ordered candidates from detail::candidates. It turns each candidate into the kind's probe with
 * Command and runs that probe in the unchanged toolbox until one answers. NetworkGateway asks the
 * docker command line for a network's gateway and subnet, the kind of result a GatewayLookup
 * supplies as the second candidate.
 */
#include "internal/hostaddr/hostaddr.h"

#include <fmt/format.h>

#include "internal/base/strings.h"

namespace tavrin::hostaddr {

Result<Gateway> NetworkGateway(const Context& ctx, const dockercli::Func& docker, const std::string& network) {
  TAVRIN_TRY(dockercli::CheckName("network name", network));
  dockercli::Options opts;
  opts.Exec = docker;
  // The whole-output cut and the "docker network" prefix shape a failure into the header's "docker
  // network: <process error>: <output>" text.
  opts.Shape.Cut = dockercli::Quote::Whole;
  opts.Shape.Prefix = "docker network";
  dockercli::Call call;
  call.Args = {"network", "inspect", "-f", "{{range .IPAM.Config}}{{.Gateway}} {{.Subnet}}{{end}}", network};
  call.Combined = true;
  dockercli::Outcome o = dockercli::Runner(std::move(opts)).Exec(ctx, call);
  if (!o.Exit) return Fail(o.Exit.error());
  std::vector<std::string> fields = Fields(o.Printed.Out);
  // A network without an IPAM gateway prints nothing, so there are no fields and no address to
  // return.
  if (fields.empty() || fields.front().empty()) {
    return Fail(fmt::format("network {} reports no gateway", network));
  }
  Gateway gw;
  gw.address = fields[0];
  if (fields.size() > 1) gw.subnet = fields[1];
  return gw;
}

std::optional<toolbox::Command> Command(const std::string& kind, const std::string& host, int port) {
  const std::string p = std::to_string(port);
  // Kinds match exactly and case-sensitively: "database/Postgres" gets no probe.
  if (kind == "database/postgres") {
    return toolbox::Command{.Argv = {"pg_isready", "-h", host, "-p", p}, .Desc = "probe postgres at " + host};
  }
  if (kind == "database/mongodb") {
    return toolbox::Command{
        .Argv = {"mongosh", "--host", host, "--port", p, "--quiet", "--eval", "db.runCommand({ping:1})"},
        .Desc = "probe mongodb at " + host};
  }
  // The argv picks mariadb-admin when the image has it and falls back to mysqladmin, with the same
  // arguments for either.
  if (kind == "database/mysql") {
    return toolbox::Command{
        .Argv = toolbox::ToolChoiceArgv("mariadb-admin", "mysqladmin",
                                        {"--protocol=TCP", "-h", host, "-P", p, "--connect-timeout=5", "ping"}),
        .Desc = "probe mysql at " + host};
  }
  return std::nullopt;
}

namespace detail {

Candidates candidates(const Context& ctx, const std::string& host, const GatewayLookup& lookup) {
  Candidates c;
  // A given host is the only candidate, and the lookup is not called at all.
  if (!host.empty()) {
    c.addresses.push_back(host);
    return c;
  }
  // With no host given, the host gateway name always comes first, and a usable gateway address
  // comes second.
  c.addresses.emplace_back(kHostGateway);
  if (lookup) {
    // A failing lookup only shortens the list.
    if (auto gw = lookup(ctx); gw && !gw->address.empty()) {
      c.addresses.push_back(gw->address);
      c.subnet = gw->subnet;
    }
  }
  return c;
}

}  // namespace detail

Result<std::string> Resolve(const Context& ctx, const std::string& kind, int port, const std::string& host,
                            const std::optional<toolbox::Toolbox>& toolbox, const GatewayLookup& lookup) {
  if (!toolbox) {
    return Fail(fmt::format("no client image for kind {}, so the database cannot be reached", Quote(kind)));
  }
  const detail::Candidates cands = detail::candidates(ctx, host, lookup);
  for (const std::string& addr : cands.addresses) {
    auto probe = Command(kind, addr, port);
    // This check runs on the first candidate, before the toolbox has run anything.
    if (!probe) return Fail(fmt::format("kind {} has no reachability probe", Quote(kind)));
    if (toolbox->Run(ctx, *probe)) return addr;
  }
  // The subnet, when the lookup gave one, tells the user exactly what to let through; otherwise
  // the bridge is named generically.
  const std::string where = cands.subnet.empty() ? "the docker bridge" : cands.subnet;
  return Fail(fmt::format(
      "could not reach the database on port {} from a container (tried {}); it is most likely listening on "
      "127.0.0.1 only, or a firewall is blocking {} — let it listen beyond localhost and allow {} on port {}",
      port, Join(cands.addresses, ", "), where, where, port));
}

}  // namespace tavrin::hostaddr
