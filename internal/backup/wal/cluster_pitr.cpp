/*
 * Builds and reads a cluster point-in-time recovery check of one PostgreSQL store. Steps resolves
 * the target time and looks the base up in the Catalog. It then restores the base and the chain of
 * WAL ships into the pod's /work, and ends with a step whose script prepares the copy and starts
 * postgres as its own user. That script waits for recovery to end, prints the replay time and the
 * recovered-to timestamp, runs the assertions and prints a verdict. Result reads those "#" lines
 * back from that step's log into a PITRResult.
 */
#include "internal/backup/wal/cluster_pitr.h"

#include <fmt/format.h>

#include <optional>

#include "internal/backup/clustersteps.h"
#include "internal/backup/continuous.h"
#include "internal/backup/postgres_driver.h"
#include "internal/backup/wal/pitr.h"
#include "internal/base/strings.h"

namespace tavrin::wal {

namespace {

// The check is `pitr <store> <target> <seconds>`: the host's preparation of
// the recovered copy, on the pod's work volume in place of the tool
// container's /out, then the tail below. The preparation stops at its first
// failure (and fails the pod); from the server's start on, the script always
// ends with a verdict and status 0.
std::string prepScript() {
  std::string out;
  std::string_view rest = kRecoveryPrepScript;
  // Every "/out" substring is replaced, not only whole paths: "/out/data" becomes "/work/data".
  // remove_prefix moves past each match, so the loop moves forward on every pass.
  for (size_t at; (at = rest.find("/out")) != std::string_view::npos; rest.remove_prefix(at + 4)) {
    out.append(rest.substr(0, at)).append("/work");
  }
  return out.append(rest);
}

// The server's start, the wait and the verdict, after kAsPostgresScript.
constexpr std::string_view kCheckTail = R"sh(mkdir -p /work/sock && chown postgres:postgres /work/sock
# Only the socket, under the port psql dials by default, whatever port the
# primary used.
{
  echo "listen_addresses = ''"
  echo "unix_socket_directories = '/work/sock'"
  echo "port = 5432"
} >> "$D/postgresql.auto.conf"
q() { psql -X -q -h /work/sock -d "$1" -tA -v ON_ERROR_STOP=1 -c "$2"; }
# An ended server stays a zombie of this shell until it is waited for.
alive() {
  kill -0 "$pid" 2>/dev/null || return 1
  [ -r "/proc/$pid/stat" ] || return 0
  [ "$(sed 's/.*) //' "/proc/$pid/stat" | cut -c1)" != Z ]
}
start=$(date +%s)
# $as is a command with its options: split into words on purpose.
$as postgres -D "$D" > /work/pg.log 2>&1 &
pid=$!
while :; do
  [ "$(q postgres 'SELECT pg_is_in_recovery()' 2>/dev/null)" = f ] && break
  if ! alive; then
    echo "#verdict fail recovery stopped: $(tail -n 15 /work/pg.log | tr '\n' ' ')"
    exit 0
  fi
  if [ $(($(date +%s) - start)) -ge "$3" ]; then
    echo "#verdict fail recovery did not finish in time"
    kill -INT "$pid"
    exit 0
  fi
  sleep 1
done
echo "#replaySeconds $(($(date +%s) - start))"
# In RFC 3339 whatever DateStyle and TimeZone the base's own settings hold.
echo "#recoveredTo $(q postgres "SELECT COALESCE(to_char(pg_last_xact_replay_timestamp() AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS.US\"Z\"'), '')")"
i=0
while [ "$i" -lt "${TAVRIN_AN:-0}" ]; do
  eval "db=\${TAVRIN_ADB_$i}; sql=\${TAVRIN_ASQL_$i}"
  if ! out=$(q "$db" "$sql" 2>&1); then
    echo "#verdict fail assertion failed: $(printf '%s' "$out" | tr '\n' ' ')"
    kill -INT "$pid"
    wait "$pid"
    exit 0
  fi
  i=$((i + 1))
done
kill -INT "$pid"
wait "$pid"
echo "#verdict ok")sh";

}  // namespace

// set +e lets later commands fail without ending the shell, so a failure becomes a verdict line
// and exit 0.
const std::string_view kAsPostgresScript = R"sh(set +e
# PostgreSQL refuses to run as root. Official images bring gosu, Alpine
# ones su-exec; setpriv is util-linux's, in every Debian-based image.
if command -v gosu >/dev/null 2>&1; then
  as="gosu postgres"
elif command -v su-exec >/dev/null 2>&1; then
  as="su-exec postgres"
elif command -v setpriv >/dev/null 2>&1; then
  as="setpriv --reuid=postgres --regid=postgres --init-groups"
else
  echo "#verdict fail the image has none of gosu, su-exec or setpriv to run postgres as its own user"
  exit 0
fi
)sh";

tavrin::Result<ClusterPITR::built> ClusterPITR::Steps(const Catalog& catalog) const {
  // A bad target time fails before any other check runs.
  TAVRIN_ASSIGN(const pitrTargetTime target, pitrTarget(TargetTime));
  if (Restic.RepoURL.empty()) return Fail(backup::ErrNoArtifactStore);
  const std::string& store = Store.Spec.Name;
  TAVRIN_TRY(backup::checkStoreName(store));  // a path of the snapshot and the work volume
  TAVRIN_ASSIGN(const backup::resticSnapshot base, catalog.base(BaseID, store));
  // A target before the base is returned as a Reason with no steps, not as an error.
  if (target.At && *target.At < base.Time) {
    return built{.Reason = fmt::format("targetTime {} is before base {} ({}): pick an older base", TargetTime, BaseID,
                                       FormatRFC3339(base.Time))};
  }
  // Every id given to restic is an argument of its own, never an option.
  TAVRIN_TRY(backup::checkSnapshotID(BaseID));

  built out;
  // Only /snap/<store> of the base is restored; restic keeps the snapshot path, so the files land
  // under /work/snap/<store>.
  out.Steps.push_back(resticPodStep(Restic, backup::containerName("restore-" + store),
                                    {"restore", BaseID, "--target", "/work", "--include", "/snap/" + store}));
  const std::vector<backup::resticSnapshot> chain =
      backup::walChain(catalog.shipsFor(store, base), base.Time, "", target.At);
  for (size_t j = 0; j < chain.size(); ++j) {
    // Ships are restored in chain order into /work/in, with steps named wal-0-<store>,
    // wal-1-<store> and so on.
    TAVRIN_TRY(backup::checkSnapshotID(chain[j].ShortID));
    out.Steps.push_back(resticPodStep(Restic, backup::containerName(fmt::format("wal-{}-{}", j, store)),
                                      {"restore", chain[j].ShortID, "--target", "/work/in"}));
  }

  TAVRIN_ASSIGN(
      const backup::Commands asserts,
      backup::postgresDriver::assertCommands(Assertions, [](const std::string& db) { return db; }, Store.Target));
  std::map<std::string, std::string> env = {{"PGUSER", Store.Target.User},
                                            {"TAVRIN_AN", std::to_string(asserts.size())}};
  if (!Store.Target.Password.empty()) env["PGPASSWORD"] = Store.Target.Password;
  for (size_t k = 0; k < asserts.size(); ++k) {
    const std::vector<std::string>& argv = asserts[k].Argv;
    std::string db;
    // The database is the argument after "-d" and the SQL is the last argument.
    // {"psql","-d","app","-c","SELECT 1"} gives TAVRIN_ADB_0=app and TAVRIN_ASQL_0="SELECT 1",
    // which the tail reads by index up to TAVRIN_AN.
    for (size_t i = 0; i + 1 < argv.size(); ++i) {
      if (argv[i] == "-d") {
        db = argv[i + 1];
        break;
      }
    }
    env[fmt::format("TAVRIN_ADB_{}", k)] = db;
    env[fmt::format("TAVRIN_ASQL_{}", k)] = argv.empty() ? std::string() : argv.back();
  }
  out.Steps.push_back(backup::Step{
      .Name = backup::containerName("pitr-" + store),
      .Image = Image.empty() ? Store.Image : Image,
      .Argv = {"sh", "-c", prepScript() + std::string(kAsPostgresScript) + std::string(kCheckTail), "pitr", store,
               target.Server, std::to_string(kClusterPITRWaitSeconds)},
      .Env = std::move(env),
  });
  return out;
}

std::int64_t ClusterPITR::WorkBytes(const Catalog& catalog) const {
  // BaseBytes is 0 when the id names no base or that base has no summary.
  return backup::ScratchBytes(catalog.BaseBytes(BaseID), 2, 1, std::int64_t{1} << 31);
}

backup::PITRResult ClusterPITR::Result(const backup::StepLogs& logs, const Status& runErr, Duration elapsed) const {
  // A failed run ends here, and the logs are not read.
  if (!runErr) return backup::PITRResult{.Reason = "restore: " + runErr.error().Text()};
  // This reason stays when the log has no verdict line.
  backup::PITRResult r{.Reason = "the recovery pod ended without a verdict"};
  auto it = logs.find(backup::containerName("pitr-" + Store.Spec.Name));
  const std::string log = it == logs.end() ? std::string() : it->second;
  std::optional<Error> unreadable;
  for (const std::string& raw : Split(log, "\n")) {
    const std::string_view line = TrimSpace(raw);
    if (line.starts_with("#replaySeconds ")) {
      // Only the first unreadable line's error is kept.
      auto seconds = backup::ParseSecondsLine(line);
      if (seconds) r.ReplaySeconds = *seconds;
      if (!seconds && !unreadable) unreadable = seconds.error();
    } else if (line.starts_with("#recoveredTo ")) {
      auto time = backup::ParseTimeLine(line);
      if (time) r.RecoveredTo = std::move(*time);
      if (!time && !unreadable) unreadable = time.error();
    } else if (line == "#verdict ok") {
      r.OK = true;
      r.Reason.clear();
    } else if (line.starts_with("#verdict fail ")) {
      r.Reason = std::string(line.substr(14));
    }
  }
  // A verdict next to a figure or time that cannot be read is no verdict.
  if (unreadable) {
    r.OK = false;
    r.Reason = unreadable->Text();
  }
  const double total = std::chrono::duration<double>(elapsed).count();
  // Restore time is the elapsed time minus the replay time, never below 0: 90 s elapsed with 60 s
  // of replay gives 30.
  r.RestoreSeconds = std::max(0.0, total - r.ReplaySeconds);
  return r;
}

}  // namespace tavrin::wal
