/*
 * Builds the pod steps that seed, feed, promote, clear and wipe a PostgreSQL standby on a cluster,
 * and reads their logs back. Volume steps mount the standby's claim and run shell scripts on
 * PGDATA. Restic steps restore a base or WAL ships into the volume. Database steps run psql
 * against the running standby over the network. A seed or pull ends with a finish step that
 * carries the updated StandbyState; a wait, and then a promote, follow it, and ParseWait picks up
 * the position the wait accepted.
 */
#include "internal/backup/wal/cluster_standby.h"

#include <fmt/format.h>

#include "internal/backup/clustersteps.h"
#include "internal/backup/postgres_driver.h"
#include "internal/backup/wal/slot.h"
#include "internal/backup/wal/standby_rule.h"
#include "internal/base/strings.h"

namespace tavrin::wal {

namespace {

// The durations the scripts take, in whole seconds.
std::string seconds(Duration d) { return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(d).count()); }

// `walcheck <ship> <WAL end>`: the ship continues the standby when its
// earliest segment (log and segment) is not after the standby's newest one;
// the very next segment is already a gap, as on a compose host.
constexpr std::string_view kWalCheckScript = R"sh(set -e
list=$(restic ls "$1")
lo=$(printf '%s\n' "$list" | sed -n 's#^/wal/[0-9A-F]\{8\}\([0-9A-F]\{16\}\).*#\1#p' | LC_ALL=C sort | head -n 1)
if [ -z "$lo" ]; then exit 0; fi
first=$(printf '%s\n%s\n' "$lo" "$2" | LC_ALL=C sort | head -n 1)
if [ "$first" = "$lo" ]; then exit 0; fi
echo "tavrin-dr: the shipped WAL does not continue the standby's inbox: ship $1 starts at $lo, the inbox ends at $2" >&2
exit 4)sh";

// A WAL restore of a final catch-up that may fail: the marker tells the
// wait step, and the pod goes on.
constexpr std::string_view kTolerantScript =
    R"sh("$@" || { echo "tavrin-dr: this WAL ship could not be restored" >&2; : > /work/pull-failed; })sh";

// `wait <mode> <want> <ready> <wait> <poll> <query>`.
constexpr std::string_view kWaitScript = R"sh(mode=$1 want=$2 ready=$3 wait=$4 poll=$5 query=$6
caught=1
if [ -e /work/pull-failed ]; then caught=0; fi
rec= pos= reached= dist=
set -f
pollonce() {
  line=$(psql -X -q -d postgres -tA -c "$query" 2>/work/wait.err) || return 1
  old=$IFS
  IFS='|'
  set -- $line
  IFS=$old
  rec=$1 pos=$2 reached=$3 dist=$4 retry=$5
}
ok() {
  echo "#replay ok $pos"
  exit 0
}
nowant() {
  if [ "$caught" = 0 ]; then
    echo "final catch-up failed: a WAL ship could not be restored" >&2
    exit 1
  fi
  ok
}
start=$(date +%s)
until pollonce; do
  if [ $(($(date +%s) - start)) -ge "$ready" ]; then
    echo "the standby never accepted connections (it needs the WAL up to the base's end): $(tail -n 3 /work/wait.err)" >&2
    exit 1
  fi
  sleep "$poll"
done
if [ "$rec" != t ]; then
  echo "the standby is not in recovery" >&2
  exit 1
fi
# A standby asks for the next WAL file only every wal_retrieve_retry_interval
# (milliseconds): a position that stood still for less may still move on to
# the WAL the catch-up has just put in place, and a promote then would leave
# that WAL out.
need=2
case "$retry" in '' | *[!0-9]*) ;; *) need=$((retry / 1000 / poll + 2)) ;; esac
deadline=$(($(date +%s) + wait))
prev=
stable=0
while :; do
  if [ -n "$want" ] && [ "$reached" = t ]; then ok; fi
  if [ -n "$pos" ] && [ "$pos" = "$prev" ]; then stable=$((stable + 1)); else stable=0; fi
  prev=$pos
  if [ "$mode" = hydrate ]; then
    if [ -z "$want" ] && [ "$stable" -ge 1 ]; then ok; fi
  elif [ "$stable" -ge "$need" ]; then
    if [ -z "$want" ]; then nowant; fi
    case "$dist" in
      '' | *[!0-9]*) ;;
      *) if [ "$caught" = 1 ] && [ "$dist" -le 1048576 ]; then ok; fi ;;
    esac
  fi
  if [ "$(date +%s)" -ge "$deadline" ]; then
    if [ "$mode" = hydrate ]; then ok; fi
    if [ -z "$want" ]; then nowant; fi
    echo "replay stopped at ${pos:-nothing}, short of the last shipped position $want" >&2
    if [ "$caught" = 0 ]; then echo "a WAL ship could not be restored in the final catch-up" >&2; fi
    exit 1
  fi
  sleep "$poll"
  pollonce || :
done)sh";

// Promotes and waits up to two minutes for it; a server that has left
// recovery already counts as promoted.
constexpr std::string_view kPromoteBody = R"sh(out=$(psql -X -q -d postgres -tA -c "SELECT pg_promote(true, 120)" 2>&1)
rc=$?
case "$out" in *"recovery is not in progress"*) exit 0 ;; esac
if [ "$rc" -eq 0 ] && [ "$out" = t ]; then exit 0; fi
echo "pg_promote: $out" >&2
exit 1)sh";

// Waits up to $1 seconds for the database to answer whether it is in
// recovery; the answer is in $r.
std::string answerWait(std::string_view errFile, std::string_view message) {
  // The caller passes the limit as the first argument after the script's $0. The two format fields
  // are the error file and the message, so both must be plain shell text.
  return fmt::format(R"sh(start=$(date +%s)
until r=$(psql -X -q -d postgres -tA -c "SELECT pg_is_in_recovery()" 2>{0}); do
  if [ $(($(date +%s) - start)) -ge "$1" ]; then
    echo "{1}: $(tail -n 3 {0})" >&2
    exit 1
  fi
  sleep 2
done
)sh",
                     errFile, message);
}

// `wipe PGDATA`: empties PGDATA (made when missing), keeping its owner, mode
// 0700; refuses an empty or root PGDATA first.
std::string wipeScript() {
  // kPGDataGuard comes first, so the guard runs before mkdir or find can touch an empty or root
  // path.
  return "set -e\n" + std::string(kPGDataGuard) + R"sh(
mkdir -p "$1"
owner=$(stat -c %u:%g "$1")
find "$1" -mindepth 1 -maxdepth 1 -exec rm -rf {} +
chown "$owner" "$1"
chmod 0700 "$1")sh";
}

// Accepts the text form of an LSN: one or two groups of hexadecimal digits, each 1 to 8 long,
// separated by a slash. For example, "0/3000028" and "16/B374D848" pass. "3000028" (no slash),
// "/1" (empty half) and "123456789/0" (nine digits) fail. A second slash fails because '/' is not
// a hex digit.
bool lsnText(std::string_view s) {
  const size_t slash = s.find('/');
  if (slash == std::string_view::npos) return false;
  auto half = [](std::string_view h) {
    if (h.empty() || h.size() > 8) return false;
    for (char c : h) {
      if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
    }
    return true;
  };
  return half(s.substr(0, slash)) && half(s.substr(slash + 1));
}

}  // namespace

// True only for a failed status whose text contains the first words that walcheck prints to stderr
// before exiting with 4.
bool IsWalGap(const Status& err) { return !err && err.error().Text().find(kWalGapText) != std::string::npos; }

// The columns, in order, are recovery flag, replayed LSN, reached, distance and the retry interval
// setting. They match the five fields that the wait script's pollonce splits on '|'.
std::string waitSQL(std::string_view want) {
  const std::string retry = ", (SELECT setting FROM pg_settings WHERE name = 'wal_retrieve_retry_interval')";
  // Without a wanted position, reached and distance are NULL. psql prints NULL as an empty field,
  // so the script treats the distance as not numeric.
  if (want.empty()) {
    return "SELECT pg_is_in_recovery(), COALESCE(pg_last_wal_replay_lsn()::text, ''), NULL, NULL" + retry;
  }
  // want has already passed lsnText in WaitStep and is quoted by sqlLiteral, so the cast sees only
  // LSN text. Once replay passes want, the distance is negative; the script's digit test then
  // ignores it, and reached is already t.
  const std::string w = sqlLiteral(want) + "::pg_lsn";
  return "SELECT pg_is_in_recovery(), COALESCE(pg_last_wal_replay_lsn()::text, ''), COALESCE(pg_last_wal_replay_lsn() "
         ">= " +
         w + ", false), (" + w + " - pg_last_wal_replay_lsn())::bigint" + retry;
}

// For example, phase "wait" on store "db" gives "wait-db".
std::string ClusterStandby::StepName(std::string_view phase) const {
  return backup::containerName(std::string(phase) + "-" + name());
}

// The store name is checked before the layout, so an unsafe name is reported even when the layout
// is also bad.
Status ClusterStandby::check() const {
  TAVRIN_TRY(backup::checkStoreName(name()));
  return Layout.Validate();
}

// Runs in the database's image with the claim mounted at Layout.MountPath, so PGData has the same
// path here as in the database itself.
backup::Step ClusterStandby::volumeStep(std::string_view phase, std::vector<std::string> argv) const {
  return backup::Step{.Name = StepName(phase),
                      .Image = Layout.Image,
                      .Argv = std::move(argv),
                      .Claims = {{Layout.Claim, Layout.MountPath}}};
}

backup::Step ClusterStandby::resticStep(std::string_view phase, const std::vector<std::string>& args) const {
  return resticPodStep(Restic, StepName(phase), args);
}

// No claim is mounted; psql reaches the database through the connection environment that baseEnv
// builds from Store.Target.
backup::Step ClusterStandby::databaseStep(std::string_view phase, std::vector<std::string> argv) const {
  return backup::Step{.Name = StepName(phase),
                      .Image = Store.Image,
                      .Argv = std::move(argv),
                      .Env = backup::postgresDriver::baseEnv(Store.Target)};
}

// In sh -c, the word after the script becomes $0, so "probe" names the script and PGData is $1.
// Every script step below follows the same layout.
backup::Step ClusterStandby::ProbeStep() const {
  return volumeStep("probe", {"sh", "-c", std::string(kStandbyProbeScript), "probe", Layout.PGData});
}

// A missing probe log is parsed as empty text rather than treated as an error.
standbyProbe ClusterStandby::ParseProbe(const backup::StepLogs& logs) const {
  auto it = logs.find(StepName("probe"));
  return parseProbe(it == logs.end() ? std::string_view() : std::string_view(it->second));
}

Result<backup::resticSnapshot> ClusterStandby::pullBase(const Catalog& catalog, const StandbyState& record) const {
  auto found = catalog.base(record.Base, name());
  // A base that is still catalogued is returned as is. A lookup failure is also returned unchanged
  // when the record names no last ship, because there is then no chain to continue.
  if (found || record.LastWal.empty()) return found;
  // The base was pruned: the chain goes on inside the record's epoch after
  // its last ship.
  return backup::resticSnapshot{.Tags = {"epoch-" + std::to_string(record.Epoch)}};
}

bool ClusterStandby::NeedsSeed(bool standby, const std::optional<StandbyState>& record, const Catalog& catalog,
                               std::string_view baseID) const {
  auto wanted = catalog.base(baseID, name());
  // A wanted base missing from the catalog, no record, or an unresolvable chain start each force a
  // seed.
  if (!wanted || !record) return true;
  auto from = pullBase(catalog, *record);
  if (!from) return true;
  // BaseTime comes from the base the chain continues from, while the timeline comes from the
  // wanted base. standbyReseed compares the two.
  const reseedWanted want{.PairingID = PairingID,
                          .Epoch = Epoch,
                          .Store = name(),
                          .BaseID = std::string(baseID),
                          .BaseTime = from->Time,
                          .BaseTimeline = snapTimeline(*wanted)};
  return standbyReseed(standby, record, catalog.shipsFor(name(), *from), want).Reseed;
}

// The restore targets the inbox under PGData. The claim is mounted so that this path lands on the
// standby's volume.
backup::Step ClusterStandby::walStep(int index, bool tolerant, const backup::resticSnapshot& ship) const {
  backup::Step s = resticStep(fmt::format("wal-{}", index), {"restore", ship.ShortID, "--target", inbox()});
  s.Claims = {{Layout.Claim, Layout.MountPath}};
  // "pull" becomes $0 and the restic argv becomes "$@". After a failed restore, the group ends
  // with a successful `: >`, so the pod exits 0 and only the marker records the failure.
  if (tolerant) {
    std::vector<std::string> argv = {"sh", "-c", std::string(kTolerantScript), "pull"};
    argv.insert(argv.end(), s.Argv.begin(), s.Argv.end());
    s.Argv = std::move(argv);
  }
  return s;
}

backup::Step ClusterStandby::FinishStep(const StandbyState& record, bool partial) const {
  backup::Step s = volumeStep(
      "finish", {"sh", "-c", std::string(kStandbyFinishScript), "finish", Layout.PGData, partial ? "1" : "0"});
  // The record travels to the finish script as JSON in TAVRIN_SEED.
  s.Env = {{"TAVRIN_SEED", seedJSON(record)}};
  return s;
}

// Leaves the same marker as a failed tolerant restore, so the following wait treats the catch-up
// as failed.
backup::Step ClusterStandby::PullFailedStep() const {
  return backup::Step{
      .Name = StepName("nopull"), .Image = Restic.image(), .Argv = {"touch", std::string(kPullFailedMarker)}};
}

Result<std::vector<backup::Step>> ClusterStandby::SeedSteps(const Catalog& catalog, std::string_view baseID) const {
  // Without a repository nothing can be restored, so this fails before any name is checked.
  if (Restic.RepoURL.empty()) return Fail(backup::ErrNoArtifactStore);
  TAVRIN_TRY(check());
  TAVRIN_ASSIGN(const backup::resticSnapshot base, catalog.base(baseID, name()));
  // The base ID is put into restic's argv, so it is checked before any step is built.
  TAVRIN_TRY(backup::checkSnapshotID(baseID));
  StandbyState record{.PairingID = PairingID,
                      .Epoch = Epoch,
                      .Store = name(),
                      .Base = std::string(baseID),
                      .Timeline = snapTimeline(base)};
  std::vector<backup::Step> steps = {
      resticStep("restore", {"restore", std::string(baseID), "--target", "/work", "--include", "/snap/" + name()}),
      volumeStep("seed", {"sh", "-c", std::string(kStandbySeedScript), "seed", Layout.PGData, name()}),
  };
  // An empty last-ship argument starts the chain at the base itself. Two ships give five steps:
  // restore, seed, wal-0, wal-1, finish.
  const std::vector<backup::resticSnapshot> chain =
      backup::walChain(catalog.shipsFor(name(), base), base.Time, "", std::nullopt);
  for (size_t i = 0; i < chain.size(); ++i) {
    TAVRIN_TRY(backup::checkSnapshotID(chain[i].ShortID));
    steps.push_back(walStep(static_cast<int>(i), false, chain[i]));
    // After the loop, LastWal names the final ship, or stays empty when there is none. The finish
    // step then writes that into the standby's record.
    record.LastWal = chain[i].ShortID;
  }
  steps.push_back(FinishStep(record, false));
  return steps;
}

Result<ClusterStandby::pulled> ClusterStandby::PullSteps(const StandbyState& record, const Catalog& catalog, bool final,
                                                         bool partial) const {
  TAVRIN_TRY(check());
  // A base pruned since the record was written still yields a chain start through pullBase.
  TAVRIN_ASSIGN(const backup::resticSnapshot base, pullBase(catalog, record));
  const std::vector<backup::resticSnapshot> chain =
      backup::walChain(catalog.shipsFor(name(), base), base.Time, record.LastWal, std::nullopt);
  pulled out{.Record = record};
  // The repository is only required when there is something to restore. An empty chain yields just
  // the finish step.
  if (!chain.empty()) {
    if (Restic.RepoURL.empty()) return Fail(backup::ErrNoArtifactStore);
    for (const backup::resticSnapshot& ship : chain) TAVRIN_TRY(backup::checkSnapshotID(ship.ShortID));
  }
  // Only the first new ship is checked against WalEnd; final pulls skip the check because their
  // restores are tolerant.
  if (!final && !record.WalEnd.empty() && !chain.empty()) {
    backup::Step check = resticStep("walcheck", {});
    check.Argv = {"sh", "-c", std::string(kWalCheckScript), "walcheck", chain.front().ShortID, record.WalEnd};
    out.Steps.push_back(std::move(check));
  }
  for (size_t i = 0; i < chain.size(); ++i) {
    out.Steps.push_back(walStep(static_cast<int>(i), final, chain[i]));
    // The returned record advances to the last ship queued, whether or not its restore later
    // succeeds.
    out.Record.LastWal = chain[i].ShortID;
  }
  out.Ships = static_cast<int>(chain.size());
  out.Steps.push_back(FinishStep(out.Record, partial));
  return out;
}

// The script's arguments are mode, want, ready wait, wait, poll and query, in that order. It needs
// retry/1000/poll + 2 unchanged polls: for example, a 5000 ms retry interval with a one-second
// poll needs 7. In promote mode, replay counts as caught up once reached is t, or after that many
// unchanged polls when no restore failed and the distance is at most 1048576 bytes.
Result<backup::Step> ClusterStandby::WaitStep(std::string_view mode, std::string_view want) const {
  // want is used in the script and in SQL, so anything that is not LSN text is refused here.
  if (!want.empty() && !lsnText(want)) return Fail(fmt::format("{} is not an LSN", Quote(want)));
  const Duration wait = mode == "promote" ? standbyPromoteWait : standbySettleWait;
  return databaseStep("wait", {"sh", "-c", std::string(kWaitScript), "wait", std::string(mode), std::string(want),
                               seconds(standbyReadyWait), seconds(wait), seconds(standbyPoll), waitSQL(want)});
}

std::string ClusterStandby::ParseWait(const backup::StepLogs& logs) const {
  auto it = logs.find(StepName("wait"));
  if (it == logs.end()) return "";
  for (const std::string& raw : Split(it->second, "\n")) {
    const std::string_view line = TrimSpace(raw);
    // Takes the position after the 11-character prefix "#replay ok " that the script's ok()
    // prints. For example, "#replay ok 0/3000060" gives "0/3000060".
    if (line.size() > 10 && line.starts_with("#replay ok ")) return std::string(TrimSpace(line.substr(11)));
  }
  return "";
}

backup::Step ClusterStandby::PromoteStep() const {
  return databaseStep("promote", {"sh", "-c", std::string(kPromoteBody)});
}

backup::Step ClusterStandby::ClearStep() const {
  return volumeStep("clear", {"sh", "-c", std::string(kStandbyClearScript), "clear", Layout.PGData});
}

std::vector<backup::Step> ClusterStandby::EndRecoverySteps() const {
  // $1 is the ready wait, in seconds. A database already out of recovery prints "not in recovery"
  // and exits 0; otherwise the promote body runs. The clear step follows in either case.
  const std::string script = answerWait("/work/end.err", "the standby database never answered") +
                             "if [ \"$r\" != t ]; then\n  echo \"not in recovery\"\n  exit 0\nfi\n" +
                             std::string(kPromoteBody);
  return {databaseStep("end", {"sh", "-c", script, "end", seconds(standbyReadyWait)}), ClearStep()};
}

backup::Step ClusterStandby::WipeStep() const {
  return volumeStep("wipe", {"sh", "-c", wipeScript(), "wipe", Layout.PGData});
}

backup::Step ClusterStandby::ReadyStep() const {
  // Succeeds only when the database answers f, meaning out of recovery, and then prints "#ready"
  // to the log.
  const std::string script = answerWait("/work/ready.err", "the reinitialised database never answered") +
                             "if [ \"$r\" != f ]; then\n  echo \"the reinitialised database is in recovery\" >&2\n"
                             "  exit 1\nfi\necho \"#ready\"";
  return databaseStep("ready", {"sh", "-c", script, "ready", seconds(standbyReadyWait)});
}

}  // namespace tavrin::wal
