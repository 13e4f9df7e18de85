#include "internal/backup/binlog/cluster/cluster_shipper.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <optional>

#include "internal/backup/binlog/image.h"
#include "internal/backup/binlog/names.h"
#include "internal/backup/binlog/plan.h"
#include "internal/backup/binlog/reader.h"
#include "internal/backup/clustersteps.h"
#include "internal/backup/shipper.h"
#include "internal/backup/wal/slot.h"
#include "internal/base/strings.h"

namespace tavrin::binlog {

namespace {

using backup::Step;

// The primary's version and binlog list in one step. A refused listing
// (binary logging off, a missing privilege) must not fail the step: its
// error text lands in the log as a line without a tab, which the reading of
// the log skips, so the version line alone still says what is wrong.
constexpr std::string_view kStatusScript = R"sh(set -e
"$@" -e 'SELECT VERSION(), @@log_bin'
"$@" -e 'SHOW BINARY LOGS' || true
)sh";

// The newest binlog on the claim as the resume wrapper picks it: by sequence
// number, ties by name. (Past 999999 a name grows a digit, so text order
// would take mariadb-bin.999999 for newer than mariadb-bin.1000000.)
constexpr std::string_view kLocalScript =
    R"sh(ls -1 /binlog | grep -E '^[A-Za-z0-9_.-]+\.[0-9]{6,}$' | awk -F. '{ n = $NF; sub(/^0+/, "", n); printf "%09d %s %s\n", length(n), n, $0 }' | LC_ALL=C sort | tail -n 1 | cut -d' ' -f3-)sh";

constexpr std::string_view kSizeQuery =
    "SELECT COALESCE(SUM(data_length + index_length), 0) FROM information_schema.tables";

// Waits up to about 15 s for the shipper pod's first binlog, makes every
// received file readable to the later steps (which may run as other users)
// and reports the claim's usage.
constexpr std::string_view kListScript = R"sh(n=0
until ls -1 /binlog 2>/dev/null | grep -qE '\.[0-9]{6,}$'; do
  n=$((n + 1))
  if [ "$n" -gt 15 ]; then
    echo "the binlog shipper has received nothing yet" >&2
    exit 1
  fi
  sleep 1
done
chmod a+r /binlog/* 2>/dev/null
echo "#kib $(du -sk /binlog | cut -f1)"
)sh";

// Every listed binlog but the newest, which the shipper pod may still be
// appending to and fetches again from its start when it restarts. The names
// are binlog names, checked by the walk that wrote the list.
constexpr std::string_view kPruneScript =
    R"sh(sed '$d' /work/binlog.list | while read -r f; do rm -f "/binlog/$f" && echo "pruned $f"; done)sh";

// Runs the dump, prints its commented coordinates line (the log line the
// base result reads) and writes the base metadata file from it. The keys and
// value forms are those the host writes; the head carries the store, the
// engine and the server version, already JSON. The backup step of the same
// pod stores the file before the agent reads the log, so coordinates that
// make no position fail the step here (coordinates, below).
constexpr std::string_view kBaseScript = R"sh(set -e
d="/work/$1"; file="$2"; head="$3"; shift 3
"$@"
line=$(grep -m1 -E '^-- CHANGE (MASTER|REPLICATION SOURCE) TO' "$d/$file")
printf '%s\n' "$line"
f=$(printf '%s\n' "$line" | sed -n -E "s/.*_LOG_FILE[[:space:]]*=[[:space:]]*'([^']*)'.*/\1/p")
p=$(printf '%s\n' "$line" | sed -n -E 's/.*_LOG_POS[[:space:]]*=[[:space:]]*([0-9]+).*/\1/p')
if [ -z "$f" ] || [ -z "$p" ]; then
  echo "no binlog coordinates in the dump" >&2
  exit 1
fi
if ! coordinates "$f" "$p"; then
  echo "the dump's binlog coordinates make no binlog position" >&2
  exit 1
fi
printf '%s"binlogFile":"%s","binlogPos":%s,"position":"%s:%s","format":"sql","file":"%s"}' \
  "$head" "$f" "$p" "$f" "$p" "$file" > "$d/tavrin-base.json"
)sh";

clientTarget clientOf(const backup::Target& t) {
  return clientTarget{.Host = t.Host, .Port = t.Port, .User = t.User, .Password = t.Password};
}

std::map<std::string, std::string> passwordEnv(const backup::Target& t) {
  if (t.Password.empty()) return {};
  return {{"MYSQL_PWD", t.Password}};
}

std::string logOf(const backup::StepLogs& logs, const std::string& name) {
  auto it = logs.find(name);
  return it == logs.end() ? std::string() : it->second;
}

}  // namespace

std::string storeStepName(std::string_view phase, std::string_view store) {
  return backup::containerName(fmt::format("{}-{}", phase, store));
}

std::int64_t ClusterBinlogShipper::localCapBytes() const {
  return LocalCapMB < 1 ? kDefaultLocalCapBytes : LocalCapMB * 1048576;
}

Result<std::vector<Step>> ClusterBinlogShipper::EnsureSteps(bool withSize) const {
  const std::string& store = Store.Spec.Name;
  TAVRIN_TRY(backup::checkStoreName(store));
  const std::vector<std::string> client = mysqlClientArgv(clientOf(Store.Target));

  Step status{.Name = storeStepName("binlog", store), .Image = Store.Image, .Env = passwordEnv(Store.Target)};
  status.Argv = {"sh", "-c", std::string(kStatusScript), "status"};
  status.Argv.insert(status.Argv.end(), client.begin(), client.end());

  Step local{.Name = storeStepName("local", store), .Image = Store.Image};
  local.Argv = {"sh", "-c", std::string(kLocalScript)};
  local.Claims = {{Claim, std::string(kBinlogMount)}};

  std::vector<Step> steps = {std::move(status), std::move(local)};
  if (withSize) {
    Step size{.Name = storeStepName("size", store), .Image = Store.Image, .Env = passwordEnv(Store.Target)};
    size.Argv = client;
    size.Argv.insert(size.Argv.end(), {"-e", std::string(kSizeQuery)});
    steps.push_back(std::move(size));
  }
  return steps;
}

Result<EnsuredBinlog> ClusterBinlogShipper::ParseEnsure(const backup::StepLogs& logs) const {
  const std::string& store = Store.Spec.Name;
  TAVRIN_ASSIGN(binlogServer server, parseBinlogServer(logOf(logs, storeStepName("binlog", store))));
  EnsuredBinlog out;
  out.Image = BinlogImage(Store.Image, server.Version);
  out.Start = server.current();
  out.Size = ParseInt<std::int64_t>(TrimSpace(logOf(logs, storeStepName("size", store)))).value_or(0);
  const std::string local = TrimSpaceCopy(logOf(logs, storeStepName("local", store)));
  // The name goes on to the receiver's command line: one binlog name, on
  // one line, or nothing.
  if (!local.empty() && !isBinlogName(local)) {
    return Fail(fmt::format("the shipper's claim reports {} as its newest binlog, which is not one binlog name",
                            Quote(CutHead(local, backup::kDockerErrLimit))));
  }
  if (!local.empty()) {
    out.Start = local;
    if (!server.has(local)) out.Purged = local;
  }
  out.Server = std::move(server);
  return out;
}

std::pair<std::vector<std::string>, std::vector<std::string>> ClusterBinlogShipper::ShipperCommand() const {
  std::vector<std::string> command = {"sh", "-c", std::string(kResumeScript), "drship"};
  // The receiver's client command, as on a compose host.
  return {std::move(command), ReceiverArgs(PairingID, Store.Spec.Name)};
}

std::string ClusterBinlogShipper::OptionFile() const {
  const std::int64_t port = Store.Target.Port == 0 ? 3306 : Store.Target.Port;
  return optionFileContent(Store.Target.Host, std::to_string(port), Store.Target.User, Store.Target.Password);
}

Result<std::vector<Step>> ClusterBinlogShipper::ShipSteps(const backup::Plan& plan) const {
  const backup::Restic& r = plan.Restic;
  if (r.RepoURL.empty()) return Fail(backup::ErrNoArtifactStore);
  if (AgentImage.empty()) {
    return Fail("the agent doesn't know its own image (AGENT_IMAGE, set by the chart), which walks the binlogs");
  }
  const std::string& store = Store.Spec.Name;
  TAVRIN_TRY(backup::checkStoreName(store));
  const std::map<std::string, std::string> claims = {{Claim, std::string(kBinlogMount)}};

  Step list{.Name = "list", .Image = r.image(), .Claims = claims};
  list.Argv = {"sh", "-c", std::string(kListScript)};

  Step walk{.Name = "walk", .Image = AgentImage, .Claims = claims};
  walk.Argv = {std::string(kAgentPath),   "dr-helper", "binlog-walk",      "--dir",
               std::string(kBinlogMount), "--list",    "/work/binlog.list"};

  // The tags and path of a compose host's ship. restic runs bare, as on a
  // compose host: its status 3 (a snapshot that may lack a binlog it could
  // not read) fails the step, so the pod ends before the prune and no
  // segment is reported; the next ship carries every binlog again.
  std::vector<std::string> tags = {"binlog"};
  tags.insert(tags.end(), plan.Tags.begin(), plan.Tags.end());
  tags.push_back("store-" + store);
  TAVRIN_ASSIGN(const std::vector<std::string> args, backup::backupArgs(kBinlogMount, tags));
  Step backup = r.CallStep("backup", args);
  backup.Claims = claims;

  Step prune{.Name = "prune", .Image = r.image(), .Claims = claims};
  prune.Argv = {"sh", "-c", std::string(kPruneScript)};

  return std::vector<Step>{std::move(list), std::move(walk), backup::repoStep(r), std::move(backup), std::move(prune)};
}

std::string coordinatesCheck() {
  const std::string maxPos = std::to_string(kMaxBinlogPos);
  // The values come through the environment, so that awk reads no
  // backslash in them as an escape; mawk knows no {6,} in a pattern.
  return R"sh(coordinates() {
  F="$1" P="$2" awk 'BEGIN {
    f = ENVIRON["F"]; p = ENVIRON["P"]
    n = split(f, part, "."); seq = part[n]; sub(/^0+/, "", seq)
    q = p; sub(/^0+/, "", q)
    ok = f ~ /^[A-Za-z0-9_.][A-Za-z0-9_.-]*\.[0-9][0-9][0-9][0-9][0-9][0-9]+$/ &&
      (length(seq) < 10 || (length(seq) == 10 && seq <= "2147483647")) &&
      p ~ /^[0-9]+$/ && length(q) <= )sh" +
         std::to_string(maxPos.size()) + " && q + 0 >= 4 && q + 0 <= " + maxPos + R"sh(
    exit !ok
  }'
}
)sh";
}

Result<walkEnd> parseWalk(std::string_view log) {
  std::string newest;
  std::optional<std::int64_t> end;
  for (const std::string& raw : Split(log, "\n")) {
    const std::string_view line = TrimSpace(raw);
    if (line.starts_with("#newest ")) {
      newest = std::string(line.substr(8));
    } else if (line.starts_with("#end ")) {
      // The end goes into the ship's position and its lag: a decimal
      // offset, nothing that merely converts to one.
      const std::string_view digits = line.substr(5);
      end.reset();
      if (std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; })) {
        end = ParseInt<std::int64_t>(digits);
      }
      if (!end || *end > kMaxBinlogPos) {
        return Fail(
            fmt::format("step output line {}: not an offset from 0 to {}", Quote(CutHead(line, 200)), kMaxBinlogPos));
      }
    }
  }
  if (newest.empty() || !end) {
    return Fail(fmt::format("unexpected binlog walk: {}", CutHead(TrimSpace(log), backup::kDockerErrLimit)));
  }
  if (!isBinlogName(newest)) {
    return Fail(fmt::format("the binlog walk names {} as the newest binlog, which is not a binlog name",
                            Quote(CutHead(newest, backup::kDockerErrLimit))));
  }
  return walkEnd{.Newest = std::move(newest), .End = *end};
}

Result<backup::LogSegment> ClusterBinlogShipper::ShipResult(const backup::StepLogs& logs, const Status& runErr,
                                                            const EnsuredBinlog& ensured) const {
  auto listLog = logs.find("list");
  const std::int64_t local = listLog == logs.end() ? 0 : wal::parseWalList(listLog->second).Bytes;
  const bool overCap = local > localCapBytes();
  if (!runErr) {
    if (listLog == logs.end()) return Fail(runErr.error());
    std::string text = fmt::format("{}; localWalBytes={}", runErr.error().Text(), local);
    if (overCap) text += "; localWalOverCap=true";
    return Fail(text);
  }
  TAVRIN_ASSIGN(const walkEnd walk, parseWalk(logOf(logs, "walk")));
  TAVRIN_ASSIGN(std::string id, backup::ParseSnapshotID(logOf(logs, "backup")));

  return backup::LogSegment{
      .ObjectKey = std::move(id),
      .Position = fmt::format("{}:{}", walk.Newest, walk.End),
      .Store = Store.Spec.Name,
      .LagBytes = ensured.Server.lagBytes(walk.Newest, walk.End),
      .WalStatus = ensured.Purged.empty() ? std::string() : std::string(backup::kWalStatusLost),
      .LocalWalBytes = local,
      .LocalWalOverCap = overCap,
      .Engine = "mysql",
  };
}

Result<Step> ClusterBinlogShipper::baseStep() const {
  const std::string& store = Store.Spec.Name;
  TAVRIN_TRY(backup::checkStoreName(store));
  const BinlogShipper only{.PairingID = PairingID, .Store = Store};
  const BinlogShipper::dumpLine dump = only.baseDumpArgs(Store.Target.Host);

  // The head of the metadata object: its opening keys with the closing brace
  // cut off and a comma in its place, so the script appends the rest.
  nlohmann::ordered_json head = {{"store", store}, {"engine", "mysql"}, {"serverVersion", ServerVersion}};
  std::string headText = head.dump();
  headText.pop_back();
  headText += ",";

  Step s{.Name = storeStepName("base", store), .Image = BinlogImage(Store.Image, ServerVersion), .Env = dump.Env};
  s.Argv = {"sh", "-c", coordinatesCheck() + std::string(kBaseScript), "base", store, dump.File, headText};
  s.Argv.insert(s.Argv.end(), dump.Args.begin(), dump.Args.end());
  return s;
}

}  // namespace tavrin::binlog
