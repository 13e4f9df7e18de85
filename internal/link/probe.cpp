// Link probes: now and then, a login to the provider's database with the
// link's own user and one trivial query, from where the consumer connects.
#include <fmt/format.h>

#include "internal/base/strings.h"
#include "internal/link/manager.h"
#include "internal/link/mysql.h"
#include "internal/link/toolkit.h"

namespace tavrin::link {

namespace detail {

// Returns the client command for one probe of kind, or nullopt when the kind has none, which makes
// probeIfDue skip the link without touching it. Passwords go only into Env, never Argv.
std::optional<toolbox::Command> linkProbeCommand(const std::string& kind, const std::string& user,
                                                 const std::string& password, const Request& req) {
  const std::string host = connectHost(req);
  const std::vector<std::string> dbs = databasesOf(req.Params);
  // Only the first database databasesOf yields is used; with none the argument is empty.
  const std::string database = dbs.empty() ? std::string() : dbs.front();
  toolbox::Command cmd;
  cmd.Desc = "probe link at " + host;
  if (kind == "database/postgres") {
    cmd.Argv = {"psql", "-h", host,      "-p", portOr(req, 5432), "-U", user, "-d", libpqDatabaseArg(database),
                "-t",   "-c", "select 1"};
    cmd.Env = {{"PGPASSWORD", password}};
    return cmd;
  }
  if (kind == "database/mysql") {
    cmd.Argv = mysqluser::clientArgv(req, user);
    cmd.Argv.insert(cmd.Argv.end(), {"-D", database, "-e", "select 1"});
    cmd.Env = {{"MYSQL_PWD", password}};
    return cmd;
  }
  if (kind == "database/mongodb") {
    // A value of a"b is quoted as "a\"b" in the script; user and password are read from the
    // environment inside the script.
    std::string authDB = textOf(req.Params, "authDatabase");
    if (authDB.empty()) authDB = "admin";
    const std::string script = fmt::format(
        "const target = db.getSiblingDB({});\n"
        "target.auth(process.env.TAVRIN_MONGO_LINK_USER, process.env.TAVRIN_MONGO_LINK_PASSWORD);\n"
        "target.runCommand({{ping: 1}});\n",
        Quote(authDB));
    cmd.Argv = {"mongosh", "--host", host, "--port", portOr(req, 27017), "--quiet", "--eval", script};
    cmd.Env = {{"TAVRIN_MONGO_LINK_USER", user}, {"TAVRIN_MONGO_LINK_PASSWORD", password}};
    return cmd;
  }
  return std::nullopt;
}

}  // namespace detail

void Manager::probeIfDue(const Context& ctx, const detail::pair& p, const std::string& dir, const detail::marker& m) {
  if (p.suspended || !p.consumer) return;
  const revision::Link& provider = *p.provider;
  if (provider.Transport != kTransportNetwork && provider.Transport != kTransportExternal) return;
  // The set is filled below, so a second link of the same provider installation waits for a later
  // sweep.
  if (probedThisSweep.contains(p.providerInstall)) return;
  const TimePoint start = now();
  const Duration interval = ProbeInterval > Duration::zero() ? ProbeInterval : kDefaultProbeInterval;
  // No LastProbeAt probes at once; otherwise, e.g. last at T with 300s, T+299s skips and T+300s
  // runs.
  if (m.LastProbeAt && start - *m.LastProbeAt < interval) return;
  auto env = envFor(p.providerInstall);
  if (!env) return;
  const Credential link = detail::credentialFrom(*env, provider.CredentialRef);
  auto req = request(ctx, p, kRoleProvider, link, *env, provider, {});
  if (!req) return;
  auto cmd = detail::linkProbeCommand(provider.Kind, link.Username, link.Password, *req);
  if (!cmd || !req->Toolbox) return;
  // Marked only once a command exists, so kinds without a probe never use the turn; marked before
  // Run, so a failing probe uses it too.
  probedThisSweep.insert(p.providerInstall);

  // An unreachable database must neither hang the poll nor hold up shutdown.
  auto [bounded, cancel] = WithTimeout(ctx, ProbeTimeout > Duration::zero() ? ProbeTimeout : kDefaultProbeTimeout);
  Status ran = req->Toolbox->Run(bounded, *cmd);
  cancel();
  const TimePoint end = now();

  ProbeReport probe;
  probe.OK = ran.has_value();
  if (!ran) probe.Message = ScrubError(ran.error(), detail::redactorFor(*req)).Text();
  telemetry::RecordLinkProbe(Meter, provider.LinkID, provider.Kind, probe.OK ? "ok" : "error",
                             std::chrono::duration<double>(end - start).count());

  detail::marker after = m;
  // Storing the start keeps the run's length from delaying the next probe; clearing AppliedHash on
  // failure makes the next sweep apply again.
  after.LastProbeAt = start;
  if (!probe.OK) after.AppliedHash.clear();
  writeMarkerLogged(ctx, dir, after);

  StatusReport report;
  report.Role = std::string(kRoleProvider);
  // The state stays established either way; the outcome travels in Probe.
  report.State = std::string(kStateEstablished);
  report.Generation = provider.Generation;
  report.Probe = probe;
  Discard(reportOK(ctx, provider.LinkID, report), "the next probe reports again");
}

}  // namespace tavrin::link
