/*
 * Builds the pod steps that check a point-in-time recovery of one MySQL-family store, and reads
 * the outcome from their logs. Steps checks the target time, the repository, the base snapshot,
 * the store name and the dump file name, then lines up a restic restore of the base, the epoch's
 * binlog ship restores up to the target, a plan step that starts at the base's binlog coordinates,
 * and a check step that runs kCheckScript in a server image. The check script loads the dump into
 * a scratch server, replays the binlogs, runs the assertions that assertEnv passes in the
 * environment, and prints "#" lines that Result reads. standby() lends both Steps and Result the
 * same step names and helper steps as a ClusterBinlogStandby with this pairing, epoch, store and
 * repository.
 */
#include "internal/backup/binlog/cluster/cluster_pitr.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>

#include "internal/backup/binlog/cluster/cluster_shipper.h"
#include "internal/backup/binlog/cluster/cluster_standby.h"
#include "internal/backup/binlog/image.h"
#include "internal/backup/binlog/plan.h"
#include "internal/backup/clustersteps.h"
#include "internal/backup/continuous.h"
#include "internal/base/strings.h"
#include "internal/base/time.h"

namespace tavrin::binlog {

namespace {

using backup::resticSnapshot;
using backup::Step;

// Passed as the last argument of backup::ScratchBytes in WorkBytes.
constexpr std::int64_t kScratchBytes = 2147483648;  // 2 GiB

// Arguments: the store name, the dump file and the ready timeout in seconds.
// It always exits 0 and reports by lines; every failure prints one
// "#verdict fail" line and ends it. The scratch server has no networking: its
// only door is the socket in the work volume, and it dies with the pod.
// The dump is fed on the client's standard input, so that the first failing
// statement fails the load (the client's "source" goes on after one).
constexpr std::string_view kCheckScript = R"sh(s="$1"; dump="$2"; timeout="$3"
PATH="$PATH:/usr/sbin:/usr/local/sbin"
mkdir -p /work/sock /work/data
pick() { for p in "$@"; do command -v "$p" 2>/dev/null && return 0; done; return 1; }
server=$(pick mariadbd mysqld)
installer=$(pick mariadb-install-db mysql_install_db)
client=$(pick mariadb mysql)
lines() { tail -n "$1" "$2" 2>/dev/null | tr '\n' ' ' | sed 's/ *$//'; }
cl() { "$client" --no-defaults --user=root --socket=/work/sock/m.sock "$@"; }
pid=
stop() {
  cl -e SHUTDOWN >/dev/null 2>&1 || kill "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
}
fail() { echo "#verdict fail $*"; }
if [ -z "$server" ] || [ -z "$installer" ] || [ -z "$client" ] ||
  ! "$installer" --no-defaults --user=root --datadir=/work/data >/work/install.log 2>&1; then
  fail "could not initialise the scratch server: $(lines 5 /work/install.log)"
  exit 0
fi
"$server" --no-defaults --user=root --datadir=/work/data --skip-networking --socket=/work/sock/m.sock \
  --pid-file=/work/sock/m.pid --log-error=/work/db.log &
pid=$!
n=0
until cl -e 'SELECT 1' >/dev/null 2>&1; do
  if ! kill -0 "$pid" 2>/dev/null; then
    fail "the scratch server stopped: $(lines 15 /work/db.log)"
    exit 0
  fi
  if [ "$n" -ge "$timeout" ]; then
    fail "the scratch server never accepted connections"
    kill "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
    exit 0
  fi
  n=$((n + 1))
  sleep 1
done
if ! cl <"/work/snap/$s/$dump" >/work/load.log 2>&1; then
  fail "load the base: $(lines 3 /work/load.log)"
  stop
  exit 0
fi
start=$(date +%s)
rm -f /work/replay.failed
if [ -s "/work/$s.args" ]; then
  (
    IFS='
'
    set -f
    { $(cat "/work/$s.args") 2>>/work/replay.log || touch /work/replay.failed; } |
      cl --binary-mode >>/work/replay.log 2>&1 || touch /work/replay.failed
  )
fi
if [ -e /work/replay.failed ]; then
  fail "replay the binlogs: $(lines 3 /work/replay.log)"
  stop
  exit 0
fi
echo "#replaySeconds $(($(date +%s) - start))"
i=0
while [ "$i" -lt "${TAVRIN_AN:-0}" ]; do
  eval "q=\${TAVRIN_ASQL_$i:-}; db=\${TAVRIN_ADB_$i:-}; min=\${TAVRIN_AMIN_$i:-}; hasmin=\${TAVRIN_AMIN_$i+x}"
  if [ -n "$db" ]; then
    out=$(cl -N -B --database="$db" -e "$q" 2>&1)
  else
    out=$(cl -N -B -e "$q" 2>&1)
  fi
  if [ $? -ne 0 ]; then
    fail "assertion failed: $(printf '%s' "$out" | tr '\n' ' ')"
    stop
    exit 0
  fi
  if [ -n "$hasmin" ]; then
    set -f
    # shellcheck disable=SC2086
    set -- $out
    set +f
    w="${1:-}"
    case "$w" in
      '' | *[!0-9]*)
        fail "assertion $i: \"$out\" is not a number"
        stop
        exit 0
        ;;
    esac
    if ! [ "$w" -ge "$min" ] 2>/dev/null; then
      fail "assertion on $db: $w is below min $min"
      stop
      exit 0
    fi
  fi
  i=$((i + 1))
done
stop
echo "#verdict ok"
)sh";

}  // namespace

// Copies the fields a standby needs, so the step names ("plan", "pitr") and ship steps built here
// match the ones Result looks up.
ClusterBinlogStandby ClusterBinlogPITR::standby() const {
  return ClusterBinlogStandby{
      .PairingID = PairingID, .Epoch = Epoch, .Store = Store, .Restic = Restic, .AgentImage = AgentImage};
}

// j counts only the assertions that are kept, so the variables are numbered 0 to TAVRIN_AN-1
// without gaps, which is what the script's loop expects. For example, assertions [postgres one,
// mysql on "shop" with min 5] give TAVRIN_ADB_0=shop, TAVRIN_AMIN_0=5 and TAVRIN_AN=1.
void ClusterBinlogPITR::assertEnv(std::map<std::string, std::string>& env) const {
  const std::vector<std::string>& dbs = Store.Target.Databases;
  int j = 0;
  for (const backup::Assertion& a : Assertions) {
    // An assertion without a query is dropped and takes no number.
    if (a.Query.empty()) continue;
    // An assertion with no engine is kept only when its database is one of the target's databases.
    const bool ours =
        a.Engine == "mysql" || (a.Engine.empty() && std::find(dbs.begin(), dbs.end(), a.Database) != dbs.end());
    if (!ours) continue;
    // Without its own database, the assertion runs against the target's first database, or with no
    // database if the target lists none.
    env[fmt::format("TAVRIN_ADB_{}", j)] = !a.Database.empty() ? a.Database : (dbs.empty() ? "" : dbs.front());
    env[fmt::format("TAVRIN_ASQL_{}", j)] = a.Query;
    if (a.Min) env[fmt::format("TAVRIN_AMIN_{}", j)] = std::to_string(*a.Min);
    ++j;
  }
  env["TAVRIN_AN"] = std::to_string(j);
}

// Problems with the input or the repository return Fail. Conditions the user can fix by choosing
// another base or target return a pitrSteps that has only a Reason and no steps.
Result<pitrSteps> ClusterBinlogPITR::Steps(const BinlogCatalog& catalog) const {
  TAVRIN_ASSIGN(const std::optional<TimePoint> target, parseTarget(TargetTime));
  if (Restic.RepoURL.empty()) return Fail(backup::ErrNoArtifactStore);
  const std::string& store = Store.Spec.Name;
  // The base must be in the catalog and tagged "store-<name>". A snapshot of another store is
  // refused.
  const resticSnapshot* base = catalog.find(BaseID);
  if (base == nullptr || !base->HasTag("store-" + store)) {
    return Fail(fmt::format("snapshot {} is not a physical base of store {}", BaseID, Quote(store)));
  }
  // The store name becomes paths of the work volume; the id a restic
  // argument of its own.
  TAVRIN_TRY(backup::checkStoreName(store));
  TAVRIN_TRY(backup::checkSnapshotID(BaseID));
  // A target earlier than the base cannot be reached by replaying forward from it.
  if (target && *target < base->Time) {
    return pitrSteps{.Reason = fmt::format("targetTime {} is before base {} ({}): pick an older base", TargetTime,
                                           BaseID, FormatRFC3339(base->Time))};
  }
  auto sc = catalog.stores.find(store);
  // Without the base's binlog file and position, the plan step has no point to start replay from.
  if (sc == catalog.stores.end() || !sc->second.meta) {
    return pitrSteps{.Reason = fmt::format("the base of store {} carries no binlog coordinates", Quote(store))};
  }
  const binlogBaseMeta& meta = *sc->second.meta;
  // A meta without a file name falls back to "instance.sql".
  const std::string dumpFile = meta.File.empty() ? "instance.sql" : meta.File;
  // The file name comes from the repository and becomes a path in the pod.
  if (dumpFile.find('/') != std::string::npos || dumpFile == "." || dumpFile == "..") {
    return Fail(
        fmt::format("the base of store {} names the dump {}, which is no file name", Quote(store), Quote(dumpFile)));
  }

  const ClusterBinlogStandby sb = standby();
  // Only ships of this standby's epoch are chained, starting from the base's time and bounded by
  // the target when one is given.
  const std::vector<resticSnapshot> chain = backup::walChain(sb.epochShips(catalog), base->Time, "", target);

  std::vector<Step> steps;
  // Restores only the store's subtree into /work. The check script reads the dump at
  // /work/snap/<store>/<dump>.
  steps.push_back(
      Restic.CallStep(sb.step("restore"), {"restore", BaseID, "--target", "/work", "--include", "/snap/" + store}));
  std::vector<Step> ships = sb.shipSteps(chain, false);
  steps.insert(steps.end(), ships.begin(), ships.end());
  std::vector<std::string> extra;
  // The plan step gets "--target" only when a target time is set.
  if (!TargetTime.empty()) extra = {"--target", TargetTime};
  steps.push_back(sb.planStep(chain, binlogPos{.File = meta.BinlogFile, .Pos = meta.BinlogPos}, extra));

  // The image follows the base's recorded server version. It falls back to the store image when no
  // version was recorded.
  Step check{.Name = sb.step("pitr"),
             .Image = meta.ServerVersion.empty() ? Store.Image : BinlogImage(Store.Image, meta.ServerVersion),
             .Env = {{"TZ", "UTC"}}};
  // With sh -c, "pitr" becomes $0, so the store, the dump and the ready timeout arrive as $1, $2
  // and $3.
  check.Argv = {"sh", "-c", std::string(kCheckScript), "pitr", store, dumpFile, std::to_string(kScratchReadySeconds)};
  assertEnv(check.Env);
  steps.push_back(std::move(check));
  return pitrSteps{.Steps = std::move(steps)};
}

std::int64_t ClusterBinlogPITR::WorkBytes(const BinlogCatalog& catalog) const {
  return backup::ScratchBytes(catalog.BaseBytes(BaseID), 3, 0, kScratchBytes);
}

// runErr is falsy on failure. In that case only the "restore: " reason is set, and both times stay
// 0.
backup::PITRResult ClusterBinlogPITR::Result(const backup::StepLogs& logs, const Status& runErr,
                                             double elapsedSeconds) const {
  backup::PITRResult out;
  if (!runErr) {
    out.Reason = "restore: " + runErr.error().Text();
    return out;
  }
  // This reason stands until the pitr log shows a verdict line.
  out.Reason = "the recovery pod ended without a verdict";
  const ClusterBinlogStandby sb = standby();
  std::optional<Error> unreadable;
  if (auto it = logs.find(sb.step("plan")); it != logs.end()) {
    // The plan log supplies RecoveredTo. A value in it that cannot be read is kept as the first
    // unreadable error.
    const HelperPlan planned = ParseHelperPlan(it->second).first;
    out.RecoveredTo = planned.RecoveredTo;
    if (!planned.Unreadable.empty()) unreadable = Error(planned.Unreadable);
  }
  if (auto it = logs.find(sb.step("pitr")); it != logs.end()) {
    for (const std::string& raw : Split(it->second, "\n")) {
      const std::string_view line = TrimSpace(raw);
      if (line.starts_with("#replaySeconds ")) {
        auto seconds = backup::ParseSecondsLine(line);
        if (seconds) out.ReplaySeconds = *seconds;
        // Only the first unreadable value is kept. One from the plan log, read earlier, takes
        // precedence.
        if (!seconds && !unreadable) unreadable = seconds.error();
      } else if (line == "#verdict ok") {
        // Each verdict line overwrites the one before, so the last verdict line in the log decides
        // the result.
        out.OK = true;
        out.Reason.clear();
      } else if (line.starts_with("#verdict fail ")) {
        // 14 is the length of "#verdict fail ", so Reason keeps only the text after it.
        out.Reason = std::string(line.substr(14));
      }
    }
  }
  // A verdict next to a time or a duration that cannot be read is no
  // verdict.
  if (unreadable) {
    // This overrides even "#verdict ok". The run is reported as failed, with the parse error as
    // its reason.
    out.OK = false;
    out.Reason = unreadable->Text();
  }
  // The time not spent on replay counts as restore time, clamped at 0. For example, 100 s elapsed
  // and 30 s of replay give 70, while 130 s of replay gives 0.
  out.RestoreSeconds = std::max(0.0, elapsedSeconds - out.ReplaySeconds);
  return out;
}

}  // namespace tavrin::binlog
