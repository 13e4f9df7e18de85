/*
 * Probes a plan's postgres, mysql and mongo stores for what replication needs and reports them to
 * the platform. probeStoresWith asks a factory for a runner per store, usually a toolbox container
 * on the store's network, and dispatches by engine. Any other engine gets no entry. Each probe
 * runs a client command, parses its output and fills one report entry. A failed command or an
 * unexpected answer sets that entry's Error instead of stopping the run. For postgres, a settings
 * query comes first, then a replication handshake, then, for stores the host runs, a judge that
 * sets ReplicationSetup from the hba rules and a loopback handshake.
 */
#include "internal/agentloop/ops/dr_probe.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <limits>

#include "internal/agentloop/ops/mysql_grants.h"
#include "internal/base/jsonrec.h"
#include "internal/base/strings.h"

namespace tavrin::ops {

namespace {

// A port of 0 means the engine's default, for example 5432 for postgres.
std::string probePort(const backup::Target& t, int64_t defaultPort) {
  return std::to_string(t.Port != 0 ? t.Port : defaultPort);
}

// The database a PostgreSQL probe connects to: the store's first one, else
// "postgres".
std::string probeDatabase(const backup::Target& t) {
  // An empty first database name also falls back to "postgres".
  return !t.Databases.empty() && !t.Databases.front().empty() ? t.Databases.front() : "postgres";
}

transport::DrProbeStore entryOf(const backup::StorePlan& store) {
  transport::DrProbeStore e;
  e.Name = store.Spec.Name;
  e.Engine = store.Spec.Engine;
  return e;
}

// psql against the store's database, with the account's password (if any)
// in the environment.
toolbox::Command pgProbeCommand(const std::string& host, const std::string& port, const std::string& user,
                                const std::string& database, const std::string& sql, const std::string& desc,
                                const std::map<std::string, std::string>& env) {
  // -X skips any psqlrc, and -tAc prints bare unaligned rows. The answer is then fields joined by
  // "|".
  toolbox::Command c{.Argv = {"psql", "-X", "-h", host, "-p", port}, .Env = env, .Desc = desc};
  // Without a user, no -U is passed and psql picks its own default account.
  if (!user.empty()) c.Argv.insert(c.Argv.end(), {"-U", user});
  c.Argv.insert(c.Argv.end(), {"-d", pgDatabaseArg(database), "-tAc", sql});
  return c;
}

std::map<std::string, std::string> pgEnv(const backup::Target& t) {
  std::map<std::string, std::string> env;
  // PGPASSWORD is set only for a non-empty password.
  if (!t.Password.empty()) env["PGPASSWORD"] = t.Password;
  return env;
}

// Eight columns, read back as f[0] to f[7] in this order. The two counts feed capacity() as used
// slots and used senders.
constexpr std::string_view kPgSettings =
    "SELECT current_setting('server_version_num'), current_setting('wal_level'), "
    "current_setting('max_replication_slots'), (SELECT count(*) FROM pg_replication_slots), "
    "current_setting('max_wal_senders'), (SELECT count(*) FROM pg_stat_replication), "
    "(SELECT rolsuper OR rolreplication FROM pg_roles WHERE rolname = current_user), "
    "(SELECT COALESCE(sum(pg_database_size(oid)), 0) FROM pg_database WHERE NOT datistemplate)";

// Two columns: the hba file path and the number of error-free, non-reject host rules that allow
// replication from loopback or "all".
constexpr std::string_view kPgHbaRules =
    "SELECT current_setting('hba_file'), (SELECT count(*) FROM pg_hba_file_rules WHERE error IS NULL AND "
    "auth_method <> 'reject' AND 'replication' = ANY(database) AND type LIKE 'host%' AND (address IN "
    "('127.0.0.1', '::1', 'all', 'samehost') OR address LIKE '127.%'))";

// Four columns, which probeMysql reads split at tabs.
constexpr std::string_view kMysqlSettings =
    "SELECT VERSION(), @@log_bin, @@binlog_format, (SELECT COALESCE(SUM(data_length + index_length), 0) FROM "
    "information_schema.tables)";

// Signs in when the environment names an account, then prints one JSON line
// with the version, the replica set's name and the data size.
constexpr std::string_view kMongoProbeScript =
    "if (process.env.TAVRIN_USER) { db.getSiblingDB(process.env.TAVRIN_AUTH_DB).auth(process.env.TAVRIN_USER, "
    "process.env.TAVRIN_PASS); } "
    "const h = db.hello(); "
    "let size = null; try { size = db.adminCommand({listDatabases: 1}).totalSize; } catch (e) { size = null; } "
    "print(JSON.stringify({version: db.version(), setName: h.setName || '', size: size}))";

// The fields of a settings query's one row, split at `sep`; none, with the
// entry's error set, when the query fails or the row has another number of
// fields.
std::optional<std::vector<std::string>> settingsRow(const Context& ctx, const probeRunner& runner,
                                                    const toolbox::Command& cmd, std::string_view sep, size_t fields,
                                                    transport::DrProbeStore& e) {
  // A failed command stores its error text on the entry and yields nothing.
  auto out = runner(ctx, cmd);
  if (!out) {
    e.Error = out.error().Text();
    return std::nullopt;
  }
  // For example, a postgres answer "150000|replica|10|2|10|1|t|8192" splits into the 8 fields
  // expected.
  const std::string answer = TrimSpaceCopy(*out);
  std::vector<std::string> f = Split(answer, sep);
  // Any other field count records the whole trimmed answer as the entry's error.
  if (f.size() != fields) {
    e.Error = "unexpected answer reading the server settings: " + answer;
    return std::nullopt;
  }
  return f;
}

}  // namespace

probeRunner toolboxRunner(toolbox::Toolbox tb) {
  // The toolbox is moved into the lambda, so the runner owns its own copy.
  return
      [tb = std::move(tb)](const Context& ctx, const toolbox::Command& cmd) { return tb.Output(ctx, cmd).AsResult(); };
}

transport::DrProbeReport probeReport(const transport::PendingMaintenance& op,
                                     std::vector<transport::DrProbeStore> stores) {
  // Pairing and epoch are filled in only when the operation carries DR parameters.
  transport::DrProbeReport r;
  r.SourceInstallationID = op.InstallationID;
  r.Stores = std::move(stores);
  if (op.Params.Dr) {
    r.PairingID = op.Params.Dr->PairingID;
    r.Epoch = op.Params.Dr->Epoch;
  }
  return r;
}

maintenanceMarker runDrProbe(const Context& ctx, const transport::Client* client,
                             const transport::PendingMaintenance& op, const backup::Plan& plan,
                             const probeRunnerFactory& factory, const probeJudge& judge) {
  const transport::DrProbeReport report = probeReport(op, probeStoresWith(ctx, factory, judge, plan));
  maintenanceMarker m;
  m.OpId = op.OpId;
  // Without a client nothing is posted, and the probe still completes.
  if (client) {
    if (auto posted = client->PostDrProbe(ctx, report); !posted) {
      m.State = std::string(kOutcomeFailed);
      m.Message = "dr-probe: report: " + posted.error().Text();
      return m;
    }
  }
  m.State = std::string(kOutcomeCompleted);
  // Counts every entry, including those that ended with an Error.
  m.Message = fmt::format("probed {} database store(s)", report.Stores->size());
  return m;
}

std::vector<transport::DrProbeStore> probeStoresWith(const Context& ctx, const probeRunnerFactory& factory,
                                                     const probeJudge& judge, const backup::Plan& plan) {
  std::vector<transport::DrProbeStore> out;
  // Stores of other engines get no entry at all.
  for (const backup::StorePlan& store : plan.Stores) {
    const std::string& engine = store.Spec.Engine;
    if (engine == "postgres") {
      out.push_back(probePostgres(ctx, factory(store), judge, store));
    } else if (engine == "mysql") {
      out.push_back(probeMysql(ctx, factory(store), store));
    } else if (engine == "mongo") {
      out.push_back(probeMongo(ctx, factory(store), store));
    }
  }
  return out;
}

probeRunnerFactory probeToolbox(const dockercli::Func& docker) {
  // Each store's toolbox uses that store's image, net and network.
  return [docker](const backup::StorePlan& store) {
    return toolboxRunner(
        toolbox::Toolbox{.Image = store.Image, .Net = store.Net, .Network = store.Network, .Runner = docker});
  };
}

loopbackFinder composeLoopback(const std::string& project, const dockercli::Func& docker) {
  return [project, docker](const Context& ctx, const backup::StorePlan& store) {
    return backup::LoopbackToolbox(ctx, docker, project, store);
  };
}

probeJudge loopbackJudge(loopbackFinder finder) {
  return [finder = std::move(finder)](const Context& ctx, const probeRunner& runner, transport::DrProbeStore& entry,
                                      const std::string& port, const std::string& database,
                                      const backup::StorePlan& store, const std::map<std::string, std::string>& env) {
    // A rule that cannot be read counts as no rule: the answer is then only
    // more cautious.
    const hbaLoopback hba = pgHbaLoopback(ctx, runner, port, database, store.Target).value_or(hbaLoopback{});
    entry.HbaFile = hba.file;
    // The verdict starts as "blocked". A handshake through the loopback toolbox makes it "ready".
    // Otherwise a loopback hba rule makes it "loopback".
    entry.ReplicationSetup = "blocked";
    if (finder) {
      // The finder may find no loopback toolbox. The judge then relies on the hba rule alone.
      if (auto tool = finder(ctx, store)) {
        if (identifySystem(ctx, toolboxRunner(tool->Box), tool->Host, port, env, store.Target.User, database)) {
          entry.ReplicationSetup = "ready";
          return;
        }
      }
    }
    if (hba.rule) entry.ReplicationSetup = "loopback";
  };
}

transport::DrProbeStore probePostgres(const Context& ctx, const probeRunner& runner, const probeJudge& judge,
                                      const backup::StorePlan& store) {
  transport::DrProbeStore e = entryOf(store);
  const backup::Target& t = store.Target;
  const std::string port = probePort(t, 5432);
  const std::string database = probeDatabase(t);
  const std::map<std::string, std::string> env = pgEnv(t);
  // On a failed query the entry returns with only its name, engine and Error.
  const auto row = settingsRow(
      ctx, runner, pgProbeCommand(t.Host, port, t.User, database, std::string(kPgSettings), "dr probe settings", env),
      "|", 8, e);
  if (!row) return e;
  const std::vector<std::string>& f = *row;
  e.ServerVersion = f[0];
  e.WalLevel = f[1];
  // For example, a maximum of "10" with "3" used gives max 10 and free 7. With "12" used, free
  // clamps to 0.
  const capacityFigures slots = capacity(f[2], f[3]);
  e.MaxReplicationSlots = slots.max;
  e.FreeReplicationSlots = slots.free;
  const capacityFigures senders = capacity(f[4], f[5]);
  e.MaxWalSenders = senders.max;
  e.FreeWalSenders = senders.free;
  // psql prints booleans as "t" or "f". A missing role row prints nothing and so counts as false.
  e.ReplicationRole = f[6] == "t";
  e.SizeBytes = ParseInt<int64_t>(f[7]);

  // Runs even when the settings show no replication role. Its error text goes to ReplicationError,
  // not Error.
  const Status handshake = identifySystem(ctx, runner, t.Host, port, env, t.User, database);
  e.ReplicationConnection = handshake.has_value();
  if (!handshake) e.ReplicationError = handshake.error().Text();
  // A database the customer runs is theirs to set up: no verdict on it.
  if (!t.HostManaged && judge) judge(ctx, runner, e, port, database, store, env);
  return e;
}

Status identifySystem(const Context& ctx, const probeRunner& runner, const std::string& host, const std::string& port,
                      const std::map<std::string, std::string>& env, const std::string& user,
                      const std::string& database) {
  // Each value goes through conninfoValue before it joins the connection string.
  std::string conn = "host=" + conninfoValue(host) + " port=" + conninfoValue(port);
  if (!user.empty()) conn += " user=" + conninfoValue(user);
  // replication=true opens a physical replication connection, the only kind on which
  // IDENTIFY_SYSTEM is accepted.
  conn += " dbname=" + conninfoValue(database) + " replication=true";
  toolbox::Command c{.Argv = {"psql", "-X", "-d", conn, "-tAc", "IDENTIFY_SYSTEM"},
                     .Env = env,
                     .Desc = "dr probe replication connection"};
  TAVRIN_TRY(runner(ctx, c));
  return {};
}

Result<hbaLoopback> pgHbaLoopback(const Context& ctx, const probeRunner& runner, const std::string& port,
                                  const std::string& database, const backup::Target& target) {
  TAVRIN_ASSIGN(std::string out,
                runner(ctx, pgProbeCommand(target.Host, port, target.User, database, std::string(kPgHbaRules),
                                           "dr probe hba rules", pgEnv(target))));
  const std::string answer = TrimSpaceCopy(out);
  const std::vector<std::string> f = Split(answer, "|");
  // The count must parse and be above 0 for a rule to count.
  if (f.size() != 2) return Fail("unexpected answer reading the hba rules: " + answer);
  const auto rules = ParseInt<int64_t>(f[1]);
  return hbaLoopback{.file = f[0], .rule = rules && *rules > 0};
}

capacityFigures capacity(const std::string& maximum, const std::string& used) {
  const auto max = ParseInt<int64_t>(maximum);
  const auto n = ParseInt<int64_t>(used);
  // If either number fails to parse, the figures are empty.
  if (!max || !n) return {};
  return {.max = max, .free = std::max<int64_t>(*max - *n, 0)};
}

transport::DrProbeStore probeMysql(const Context& ctx, const probeRunner& runner, const backup::StorePlan& store) {
  transport::DrProbeStore e = entryOf(store);
  backup::Target t = store.Target;
  // The default port is set on a copy, so the plan's target is unchanged.
  if (t.Port == 0) t.Port = 3306;
  const auto row =
      settingsRow(ctx, runner, mysqlCommand(std::string(kMysqlSettings), "dr probe settings", t), "\t", 4, e);
  if (!row) return e;
  const std::vector<std::string>& f = *row;
  e.ServerVersion = f[0];
  // log_bin may read "1" or "ON", in any case.
  e.LogBin = f[1] == "1" || EqualFoldAscii(f[1], "ON");
  e.BinlogFormat = f[2];
  e.SizeBytes = ParseInt<int64_t>(f[3]);
  // A grants failure sets Error but keeps the settings already read.
  auto grants = runner(ctx, mysqlCommand("SHOW GRANTS", "dr probe grants", t));
  if (!grants) {
    e.Error = "could not read the account's grants: " + grants.error().Text();
    return e;
  }
  // SHOW GRANTS gives one grant per line.
  const replicationGrants g = mysqlReplicationGrants(Split(*grants, "\n"));
  e.ReplicationClient = g.client;
  e.ReplicationSlave = g.slave;
  return e;
}

transport::DrProbeStore probeMongo(const Context& ctx, const probeRunner& runner, const backup::StorePlan& store) {
  transport::DrProbeStore e = entryOf(store);
  const backup::Target& t = store.Target;
  // The script reads the account from the environment and signs in only when TAVRIN_USER is set.
  // The auth database defaults to "admin".
  toolbox::Command c{.Argv = {"mongosh", "--host", t.Host, "--port", probePort(t, 27017), "--quiet", "--eval",
                              std::string(kMongoProbeScript)},
                     .Env = {{"TAVRIN_AUTH_DB", t.AuthDatabase.empty() ? "admin" : t.AuthDatabase}},
                     .Desc = "dr probe replica set"};
  if (!t.User.empty()) {
    c.Env["TAVRIN_USER"] = t.User;
    c.Env["TAVRIN_PASS"] = t.Password;
  }
  auto out = runner(ctx, c);
  if (!out) {
    e.Error = out.error().Text();
    return e;
  }
  // Only the last line is parsed, since the script's JSON is the final line mongosh prints.
  auto j = jsonrec::TryParse(lastLine(*out));
  // A null size is valid, since the script gives null when listDatabases fails.
  const bool valid = j && j->is_object() && j->contains("version") && (*j)["version"].is_string() &&
                     j->contains("setName") && (*j)["setName"].is_string() && j->contains("size") &&
                     ((*j)["size"].is_number() || (*j)["size"].is_null());
  if (!valid) {
    e.Error = "unexpected answer reading the server: " + *out;
    return e;
  }
  e.ServerVersion = (*j)["version"].get<std::string>();
  e.ReplicaSetName = (*j)["setName"].get<std::string>();
  // An empty set name means the server is not in a replica set.
  e.ReplicaSet = !e.ReplicaSetName.empty();
  if (const auto& size = (*j)["size"]; size.is_number()) {
    // Fractions are dropped. A negative or overlarge size leaves SizeBytes unset.
    const double d = std::trunc(size.get<double>());
    // A size beyond any byte count is no size at all.
    if (d >= 0 && d < static_cast<double>(std::numeric_limits<int64_t>::max())) e.SizeBytes = static_cast<int64_t>(d);
  }
  return e;
}

std::string lastLine(std::string_view text) {
  // Trims, then takes the text after the final newline and trims again. For example, "a\n b \n"
  // gives "b".
  const std::string_view t = TrimSpace(text);
  const size_t nl = t.rfind('\n');
  return TrimSpaceCopy(nl == std::string_view::npos ? t : t.substr(nl + 1));
}

}  // namespace tavrin::ops
