#include "internal/backup/binlog/cluster/cluster_standby.h"

#include <fmt/format.h>

#include "internal/backup/binlog/basemeta.h"
#include "internal/backup/binlog/cluster/cluster_shipper.h"
#include "internal/backup/binlog/plan.h"
#include "internal/backup/clustersteps.h"
#include "internal/backup/driver.h"
#include "internal/base/strings.h"

namespace tavrin::binlog {

namespace {

using backup::resticSnapshot;
using backup::Step;

// The restore runs as the script's arguments; afterwards the restored files
// are made readable to every later step, which may run as another user.
constexpr std::string_view kShipScript = R"sh("$@" && chmod -R a+rX /work/ships)sh";
// The tolerant form turns a failed restore into a line on standard error and
// the pull-failed marker, after which the plan reports pulled=0.
constexpr std::string_view kTolerantShipScript =
    R"sh("$@" && chmod -R a+rX /work/ships || { echo "tavrin-dr: this binlog ship could not be restored" >&2; touch /work/pull-failed; })sh";

// Applies what the plan step wrote for <o>: with nothing to replay only the
// cursor row's SQL (when there is any); else one client connection that gets
// the dirty mark, the events, and the closing row write only when
// mariadb-binlog read every file. The arguments file holds one argument a
// line (a stop date-time holds a blank), so words are split at line ends
// only and nothing is globbed.
constexpr std::string_view kReplayScript = R"sh(set -eu
o="$1"; shift
if [ ! -s "$o.args" ]; then
  if [ -s "$o.cursor.sql" ]; then "$@" < "$o.cursor.sql"; fi
  echo "#replayed none"
  exit 0
fi
m=/tmp/tavrin-replay.failed
rm -f "$m"
IFS='
'
set -f
{
  if [ -s "$o.begin.sql" ]; then cat "$o.begin.sql"; fi
  if $(cat "$o.args"); then
    if [ -s "$o.end.sql" ]; then cat "$o.end.sql"; fi
  else
    touch "$m"
  fi
} | "$@" --binary-mode
if [ -e "$m" ]; then
  echo "mariadb-binlog failed" >&2
  exit 1
fi
echo "#replayed"
)sh";

// Drops every database that the base's dump creates, so that a re-seed
// starts from the base alone and no table of an earlier seed outlives it.
// The names are taken from the dump's own CREATE DATABASE lines, still in
// their backquotes; the server's own schemas and the cursor's stay.
constexpr std::string_view kDropScript = R"sh(set -eu
f="$1"; shift
grep -E '^CREATE DATABASE ' "$f" | sed -n -E 's/^CREATE DATABASE (\/\*[^*]*\*\/ )?(`([^`]|``)+`).*/\2/p' |
while IFS= read -r db; do
  case "$db" in
    '`mysql`'|'`information_schema`'|'`performance_schema`'|'`sys`'|'`tavrin_dr`') ;;
    *) printf 'DROP DATABASE IF EXISTS %s;\n' "$db" ;;
  esac
done > /tmp/tavrin-drop.sql
"$@" < /tmp/tavrin-drop.sql
)sh";

std::string restoreImage(const backup::Restic& r) { return r.image(); }

Result<binlogPos> basePos(const binlogBaseMeta& meta) {
  binlogPos pos{.File = meta.BinlogFile, .Pos = meta.BinlogPos};
  if (!hasCoordinates(meta)) return Fail(fmt::format("not a binlog position: {}", Quote(pos.String())));
  return pos;
}

const binlogStoreCatalog* storeOf(const BinlogCatalog& catalog, const std::string& store) {
  auto it = catalog.stores.find(store);
  return it == catalog.stores.end() ? nullptr : &it->second;
}

}  // namespace

std::string chainIDs(const std::vector<resticSnapshot>& ships) {
  std::vector<std::string> ids;
  ids.reserve(ships.size());
  for (const resticSnapshot& s : ships) ids.push_back(s.ShortID);
  return Join(ids, ",");
}

std::vector<std::string> mysqlConnArgv(const backup::Target& target) {
  std::vector<std::string> out = {"--protocol=TCP", "-h", target.Host, "-P",
                                  std::to_string(target.Port == 0 ? 3306 : target.Port)};
  if (!target.User.empty()) out.insert(out.end(), {"-u", target.User});
  return out;
}

std::vector<std::string> ClusterBinlogStandby::cursorFields(const binlogCursor& cursor) const {
  return {"--store", name(),     "--pairing", cursor.PairingID, "--epoch", std::to_string(cursor.Epoch),
          "--base",  cursor.Base};
}

std::vector<Step> ClusterBinlogStandby::shipSteps(const std::vector<resticSnapshot>& ships, bool tolerant) const {
  std::vector<Step> steps;
  for (size_t i = 0; i < ships.size(); ++i) {
    const std::string& id = ships[i].ShortID;
    Step s = Restic.CallStep(step(fmt::format("ship-{}", i)),
                             {"restore", id, "--target", "/work/ships/" + id, "--include", "/binlog"});
    s.Image = restoreImage(Restic);
    s.Argv.insert(s.Argv.begin(), {"sh", "-c", std::string(tolerant ? kTolerantShipScript : kShipScript), "ship"});
    steps.push_back(std::move(s));
  }
  return steps;
}

Step ClusterBinlogStandby::planStep(const std::vector<resticSnapshot>& ships, const binlogPos& from,
                                    const std::vector<std::string>& extra) const {
  Step s{.Name = step("plan"), .Image = AgentImage};
  s.Argv = {std::string(kAgentPath), "dr-helper", "binlog-plan",    "--work", "/work", "--from",
            from.String(),           "--out",     "/work/" + name()};
  if (!ships.empty()) s.Argv.insert(s.Argv.end(), {"--ships", chainIDs(ships)});
  s.Argv.insert(s.Argv.end(), extra.begin(), extra.end());
  return s;
}

Step ClusterBinlogStandby::replayStep(const std::string& image) const {
  Step s{.Name = step("replay"), .Image = image, .Env = {{"TZ", "UTC"}}};
  if (!Store.Target.Password.empty()) s.Env["MYSQL_PWD"] = Store.Target.Password;
  s.Argv = {"sh", "-c", std::string(kReplayScript), "replay", "/work/" + name(), "mariadb"};
  const std::vector<std::string> conn = mysqlConnArgv(Store.Target);
  s.Argv.insert(s.Argv.end(), conn.begin(), conn.end());
  return s;
}

Step ClusterBinlogStandby::sqlStep(std::string_view phase, const std::string& image, std::string statements) const {
  const clientTarget t{.Host = Store.Target.Host,
                       .Port = Store.Target.Port,
                       .User = Store.Target.User,
                       .Password = Store.Target.Password};
  return Step{.Name = step(phase),
              .Image = image,
              .Argv = mysqlClientArgv(t),
              .Env = mysqlEnv(Store.Target.Password),
              .Stdin = std::move(statements)};
}

Result<standbySteps> ClusterBinlogStandby::SeedSteps(const BinlogCatalog& catalog, const std::string& baseID) const {
  if (Restic.RepoURL.empty()) return Fail(backup::ErrNoArtifactStore);
  // The store name becomes a path of the work volume and a restic include.
  TAVRIN_TRY(backup::checkStoreName(name()));
  const resticSnapshot* base = catalog.find(baseID);
  if (base == nullptr || !base->HasTag("store-" + name())) {
    return Fail(fmt::format("snapshot {} is not a physical base of store {}", baseID, Quote(name())));
  }
  TAVRIN_TRY(backup::checkSnapshotID(baseID));
  const binlogStoreCatalog* sc = storeOf(catalog, name());
  if (sc == nullptr || !sc->meta) {
    return Fail(fmt::format("the base of store {} carries no binlog coordinates", Quote(name())));
  }
  const binlogBaseMeta& meta = *sc->meta;
  TAVRIN_ASSIGN(const binlogPos from, basePos(meta));
  const std::string img = image(catalog);

  const binlogCursor cursor{.PairingID = PairingID, .Epoch = Epoch, .Base = baseID, .Pos = from, .Dirty = true};
  binlogCursor clean = cursor;
  clean.Dirty = false;

  TAVRIN_ASSIGN(const backup::Driver* driver, backup::DriverFor("mysql"));
  TAVRIN_ASSIGN(const backup::Commands loads, driver->Restore(Store.Target, "snap/" + name()));

  const std::vector<resticSnapshot> chain = backup::walChain(epochShips(catalog), base->Time, "", std::nullopt);

  std::vector<Step> steps;
  Step restore =
      Restic.CallStep(step("restore"), {"restore", baseID, "--target", "/work", "--include", "/snap/" + name()});
  restore.Image = restoreImage(Restic);
  steps.push_back(std::move(restore));
  steps.push_back(sqlStep("mark", img, cursorSQL(name(), cursor)));

  const std::string dumpFile = meta.File.empty() ? "instance.sql" : meta.File;
  Step drop = sqlStep("drop", img, "");
  const std::vector<std::string> client = drop.Argv;
  drop.Argv = {"sh", "-c", std::string(kDropScript), "drop", fmt::format("/work/snap/{}/{}", name(), dumpFile)};
  drop.Argv.insert(drop.Argv.end(), client.begin(), client.end());
  steps.push_back(std::move(drop));

  for (size_t i = 0; i < loads.size(); ++i) {
    steps.push_back(Step{.Name = step(fmt::format("load-{}", i)),
                         .Image = img,
                         .Argv = loads[i].Argv,
                         .Env = loads[i].Env,
                         .Stdin = loads[i].Stdin});
  }
  steps.push_back(sqlStep("clean", img, cursorSQL(name(), clean)));
  std::vector<Step> ships = shipSteps(chain, false);
  steps.insert(steps.end(), ships.begin(), ships.end());
  steps.push_back(planStep(chain, from, cursorFields(cursor)));
  steps.push_back(replayStep(img));
  return standbySteps{.Steps = std::move(steps), .Seeded = true, .From = from.String()};
}

Result<standbySteps> ClusterBinlogStandby::CatchUpSteps(const BinlogCatalog& catalog, bool fromBase,
                                                        bool tolerant) const {
  const binlogStoreCatalog* sc = storeOf(catalog, name());
  if (sc == nullptr || !sc->cursor) return Fail(fmt::format("store {} has no binlog cursor", Quote(name())));
  TAVRIN_TRY(backup::checkStoreName(name()));
  const binlogCursor& cursor = *sc->cursor;
  // The row is the standby's own text: it reaches the dr-helper's flags and
  // its SQL files, so it must read as a position.
  if (!validBinlogPos(cursor.Pos)) {
    return Fail(fmt::format("not a binlog position: {}", Quote(cursor.Pos.String())));
  }
  const std::vector<resticSnapshot> ships = epochShips(catalog);
  const resticSnapshot* base = catalog.find(cursor.Base);
  const TimePoint baseTime = base == nullptr ? TimePoint{} : base->Time;
  std::vector<resticSnapshot> chain = backup::walChain(
      ships, baseTime, fromBase ? std::string_view() : std::string_view(cursor.LastShip), std::nullopt);
  if (tolerant && !fromBase) {
    for (const resticSnapshot& s : ships) {
      if (!cursor.LastShip.empty() && s.ShortID == cursor.LastShip) {
        chain.insert(chain.begin(), s);
        break;
      }
    }
  }
  std::vector<std::string> extra = cursorFields(cursor);
  if (tolerant) extra.push_back("--tolerant");

  std::vector<Step> steps = shipSteps(chain, tolerant);
  steps.push_back(planStep(chain, cursor.Pos, extra));
  steps.push_back(replayStep(image(catalog)));
  return standbySteps{.Steps = std::move(steps), .Seeded = false, .From = cursor.Pos.String()};
}

Step ClusterBinlogStandby::DropCursorStep(const BinlogCatalog& catalog) const {
  return sqlStep("dropcursor", image(catalog), cursorDropSQL());
}

replayOutcome ClusterBinlogStandby::ReplayOutcome(const backup::StepLogs& logs) const {
  replayOutcome out;
  if (auto it = logs.find(step("plan")); it != logs.end()) out.Plan = ParseHelperPlan(it->second).first;
  if (auto it = logs.find(step("replay")); it != logs.end()) {
    out.Replayed = it->second.find("#replayed") != std::string::npos;
  }
  return out;
}

bool ClusterBinlogStandby::PlanGap(const backup::StepLogs& logs) const { return ReplayOutcome(logs).Plan.Gap; }

bool BinlogReached(std::string_view cursor, std::string_view vouched, std::string_view target, bool caughtUp) {
  auto c = parseBinlogPos(cursor);
  auto t = parseBinlogPos(target);
  if (!c || !t) return false;
  return binlogReached(*c, parseBinlogPos(vouched).value_or(binlogPos{}), *t, caughtUp);
}

}  // namespace tavrin::binlog
