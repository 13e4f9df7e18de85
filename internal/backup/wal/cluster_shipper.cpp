#include "internal/backup/wal/cluster_shipper.h"

#include <fmt/format.h>

#include <charconv>
#include <memory>

#include "internal/backup/clustersteps.h"
#include "internal/backup/shipper.h"
#include "internal/base/strings.h"

namespace tavrin::wal {

namespace {

// The statements of the hba blocks that write a text over the file: through
// a large object, so the server writes it as its own user, inside its data
// directory.
constexpr std::string_view kWriteHba = R"sql(
  lo := lo_from_bytea(0, convert_to(neu, 'UTF8'));
  PERFORM lo_export(lo, f);
  PERFORM lo_unlink(lo);
  IF EXISTS (SELECT 1 FROM pg_hba_file_rules WHERE error IS NOT NULL) THEN
    lo := lo_from_bytea(0, convert_to(old, 'UTF8'));
    PERFORM lo_export(lo, f);
    PERFORM lo_unlink(lo);
    RAISE EXCEPTION 'tavrin-dr: % has a rule the server cannot load; the original was restored', f;
  END IF;
  PERFORM pg_reload_conf();
END
$tavrin$;
)sql";

// Whether a line of the file ends with the marker: the test of both blocks,
// so that a line the removal would not take out does not count as added (a
// marker is a prefix of a longer pairing's marker).
constexpr std::string_view kMarkedLine =
    R"sql(EXISTS (SELECT 1 FROM regexp_split_to_table(old, E'\n') AS l WHERE right(l, length(marker)) = marker))sql";

// What the hba edit NOTICE looks like: the action, two MD5s, a size and the
// rest of the line as the file.
constexpr std::string_view kEditPrefix = "tavrin-dr hba-edit ";
// The end of the error of a block that wrote a file the server could not
// load and put the original text back (kWriteHba).
constexpr std::string_view kRestored = "has a rule the server cannot load; the original was restored";

bool lowerHex32(std::string_view s) {
  if (s.size() < 32) return false;
  for (char c : s.substr(0, 32)) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Reads one NOTICE text from its start ("add md5=..."); none when it does
// not read whole.
std::optional<backup::HbaEdit> readEdit(std::string_view s) {
  backup::HbaEdit e;
  if (s.starts_with("add ")) {
    e.Action = "add";
  } else if (s.starts_with("remove ")) {
    e.Action = "remove";
  } else {
    return std::nullopt;
  }
  s.remove_prefix(e.Action.size() + 1);
  if (!s.starts_with("md5=") || !lowerHex32(s.substr(4))) return std::nullopt;
  e.MD5 = std::string(s.substr(4, 32));
  s.remove_prefix(36);
  if (!s.starts_with(" size=")) return std::nullopt;
  s.remove_prefix(6);
  size_t n = 0;
  while (n < s.size() && s[n] >= '0' && s[n] <= '9') ++n;
  if (n == 0) return std::nullopt;
  const std::string_view digits = s.substr(0, n);
  auto [end, ec] = std::from_chars(std::to_address(digits.begin()), std::to_address(digits.end()), e.Size);
  if (ec != std::errc()) return std::nullopt;
  s.remove_prefix(n);
  if (!s.starts_with(" after=") || !lowerHex32(s.substr(7))) return std::nullopt;
  e.AfterMD5 = std::string(s.substr(7, 32));
  s.remove_prefix(39);
  if (!s.starts_with(" file=") || s.size() == 6) return std::nullopt;
  e.File = std::string(s.substr(6));
  return e;
}

std::int64_t decimalOrZero(std::string_view s) {
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() && end == s.data() + s.size() ? v : 0;
}

std::string logOf(const backup::StepLogs& logs, const std::string& name) {
  auto it = logs.find(name);
  return it == logs.end() ? std::string() : it->second;
}

// The ship's scripts. The list is kept on the work volume: the backup and
// the prune act on what was listed, never on what arrived since.
constexpr std::string_view kListScript =
    R"sh(ls -1 /wal > /work/wal.list && cat /work/wal.list && echo "#kib $(du -sk /wal | cut -f1)")sh";

// The restic command is the script's arguments. Exit status 3 (some files
// could not be read) saved a snapshot that may lack WAL: the ship fails as
// on a host, so no segment is reported for it and the pod ends before the
// prune could take a file that is in no snapshot.
constexpr std::string_view kShipBackupScript =
    R"sh(tl=$(grep -E '^[0-9A-F]{24}(\.partial)?$' /work/wal.list | cut -c1-8 | LC_ALL=C sort | tail -n 1)
if [ -n "$tl" ] && [ "$((0x$tl))" -gt 0 ]; then set -- "$@" --tag "timeline-$((0x$tl))"; fi
"$@"
rc=$?
if [ "$rc" -eq 3 ]; then echo "tavrin-dr: restic could not read every WAL file; the ship failed and nothing is pruned" >&2; fi
exit "$rc")sh";

// Runs only after a backup that stored every listed file.
constexpr std::string_view kShipPruneScript =
    R"sh(grep -E '^[0-9A-F]{24}$' /work/wal.list | LC_ALL=C sort | sed '$d' | while read -r f; do rm -f "/wal/$f" && echo "pruned $f"; done)sh";

}  // namespace

std::string HbaMarker(std::string_view pairingID) {
  return "# tavrin-dr " + SlotName(pairingID).substr(std::string_view("tavrin_dr_").size());
}

std::string HbaEnsureSQL(std::string_view user, std::string_view pairingID) {
  return fmt::format(R"sql(DO $tavrin$
DECLARE
  f text := current_setting('hba_file');
  d text := current_setting('data_directory');
  marker text := {0};
  who text := COALESCE(NULLIF({1}, ''), current_user);
  old text;
  neu text;
  method text;
  lo oid;
BEGIN
  IF left(f, length(d) + 1) IS DISTINCT FROM d || '/' THEN
    RAISE EXCEPTION 'tavrin-dr: hba_file % is outside the data directory %', f, d;
  END IF;
  old := pg_read_file(f);
  IF {2} THEN
    RETURN;
  END IF;
  SELECT auth_method INTO method FROM pg_hba_file_rules
   WHERE type = 'host' AND database = '{{all}}' AND user_name = '{{all}}' AND address = 'all' AND error IS NULL
   ORDER BY line_number LIMIT 1;
  IF method IS NULL THEN
    RAISE EXCEPTION 'tavrin-dr: % has no catch-all host rule to copy the auth method from', f;
  END IF;
  -- The shipper logs in with a password: a rule that asks for none would
  -- open replication to anyone who reaches the server. md5 also accepts
  -- passwords stored as SCRAM.
  IF method IN ('trust', 'ident', 'peer') THEN
    method := 'md5';
  END IF;
  neu := old;
  IF neu <> '' AND right(neu, 1) <> E'\n' THEN
    neu := neu || E'\n';
  END IF;
  neu := neu || format('host replication %I all %s  %s', who, method, marker) || E'\n';
  RAISE NOTICE 'tavrin-dr hba-edit add md5=% size=% after=% file=%', md5(old), octet_length(old), md5(neu), f;{3})sql",
                     sqlLiteral(HbaMarker(pairingID)), sqlLiteral(user), kMarkedLine, kWriteHba);
}

std::string HbaRemoveSQL(std::string_view pairingID) {
  return fmt::format(R"sql(DO $tavrin$
DECLARE
  f text := current_setting('hba_file');
  marker text := {0};
  old text;
  neu text;
  lo oid;
BEGIN
  old := pg_read_file(f);
  IF NOT {1} THEN
    RETURN;
  END IF;
  SELECT COALESCE(string_agg(l, E'\n' ORDER BY n), '') INTO neu
    FROM regexp_split_to_table(old, E'\n') WITH ORDINALITY AS t(l, n)
   WHERE right(l, length(marker)) <> marker;
  RAISE NOTICE 'tavrin-dr hba-edit remove md5=% size=% after=% file=%', md5(old), octet_length(old), md5(neu), f;{2})sql",
                     sqlLiteral(HbaMarker(pairingID)), kMarkedLine, kWriteHba);
}

std::string DropSlotSQL(std::string_view slot) {
  const std::string lit = sqlLiteral(slot);
  return fmt::format(
      R"sql(SELECT pg_terminate_backend(active_pid) FROM pg_replication_slots WHERE slot_name = {0} AND active_pid IS NOT NULL;
DO $tavrin$
DECLARE
  i int := 0;
  r record;
BEGIN
  WHILE i < 100 AND EXISTS (SELECT 1 FROM pg_replication_slots WHERE slot_name = {0} AND active) LOOP
    PERFORM pg_sleep(0.1);
    i := i + 1;
  END LOOP;
  FOR r IN SELECT slot_name FROM pg_replication_slots WHERE slot_name = {0} LOOP
    PERFORM pg_drop_replication_slot(r.slot_name);
  END LOOP;
END
$tavrin$;
)sql",
      lit);
}

std::map<std::string, std::string> ClusterShipper::pgEnv() const {
  std::map<std::string, std::string> env = {
      {"PGHOST", Store.Target.Host},
      {"PGPORT", std::to_string(Store.Target.Port != 0 ? Store.Target.Port : 5432)},
  };
  if (!Store.Target.User.empty()) env["PGUSER"] = Store.Target.User;
  if (!Store.Target.Password.empty()) env["PGPASSWORD"] = Store.Target.Password;
  return env;
}

std::string ClusterShipper::PassLine() const {
  auto escaped = [](std::string_view s) {
    std::string out;
    for (char c : s) {
      if (c == '\\' || c == ':') out += '\\';
      out += c;
    }
    return out;
  };
  const std::int64_t port = Store.Target.Port != 0 ? Store.Target.Port : 5432;
  return fmt::format("{}:{}:*:{}:{}\n", escaped(Store.Target.Host), port, escaped(Store.Target.User),
                     escaped(Store.Target.Password));
}

backup::Step ClusterShipper::sqlStep(std::string_view phase, std::string sql) const {
  return backup::Step{.Name = backup::containerName(std::string(phase) + "-" + name()),
                      .Image = Store.Image,
                      .Argv = kPsqlArgs,
                      .Env = pgEnv(),
                      .Stdin = std::move(sql)};
}

Status ClusterShipper::checkNames() const { return backup::checkShipperIDs(PairingID, name()); }

Result<std::vector<backup::Step>> ClusterShipper::EnsureSteps(bool withSize) const {
  TAVRIN_TRY(checkNames());
  std::vector<backup::Step> steps = {sqlStep("slot", SetupScript(PairingID, keepMB()))};

  // A server that already lets the shipper replicate (a rule of its own)
  // keeps its file as it is.
  backup::Step hba{.Name = backup::containerName("hba-" + name()),
                   .Image = Store.Image,
                   .Env = pgEnv(),
                   .Stdin = HbaEnsureSQL(Store.Target.User, PairingID)};
  hba.Argv = {"sh", "-c",
              R"(if psql -X -q -d "dbname=postgres replication=true" -c IDENTIFY_SYSTEM >/dev/null 2>&1; then )"
              R"(echo "tavrin-dr: replication already allowed"; exit 0; fi; )"
              R"(exec psql -X -q -v ON_ERROR_STOP=1 -d postgres)"};
  steps.push_back(std::move(hba));

  if (withSize) {
    steps.push_back(sqlStep(
        "size", "SELECT COALESCE(sum(pg_database_size(oid)), 0)::bigint FROM pg_database WHERE NOT datistemplate;\n"));
  }
  return steps;
}

std::int64_t ClusterShipper::ParseSize(const backup::StepLogs& logs) const {
  return decimalOrZero(TrimSpace(logOf(logs, backup::containerName("size-" + name()))));
}

std::optional<backup::HbaEdit> ClusterShipper::HbaEdit(const backup::StepLogs& logs, bool removal) const {
  const std::string log = logOf(logs, backup::containerName((removal ? "unhba-" : "hba-") + name()));
  // The NOTICE goes out before the file is written: a block that then put
  // the original back left the file as it was.
  if (log.find(kRestored) != std::string::npos) return std::nullopt;
  for (const std::string& raw : Split(log, "\n")) {
    std::string_view line = raw;
    while (line.ends_with('\r')) line.remove_suffix(1);
    // The NOTICE may stand behind a client prefix; any occurrence that
    // reads whole counts.
    for (size_t at = line.find(kEditPrefix); at != std::string_view::npos; at = line.find(kEditPrefix, at + 1)) {
      if (auto e = readEdit(line.substr(at + kEditPrefix.size()))) {
        e->Store = name();
        e->Marker = HbaMarker(PairingID);
        return e;
      }
    }
  }
  return std::nullopt;
}

Result<std::vector<backup::Step>> ClusterShipper::DropSteps() const {
  TAVRIN_TRY(checkNames());
  return std::vector<backup::Step>{sqlStep("dropslot", DropSlotSQL(slot())), sqlStep("unhba", HbaRemoveSQL(PairingID))};
}

Result<std::vector<backup::Step>> ClusterShipper::ShipSteps(const backup::Plan& plan) const {
  if (plan.Restic.RepoURL.empty()) return Fail(backup::ErrNoArtifactStore);
  TAVRIN_TRY(checkNames());
  const backup::Restic& r = plan.Restic;
  const std::map<std::string, std::string> claim = {{Claim, std::string(kClusterWalMount)}};

  std::vector<std::string> slotArgs = kPsqlArgs;
  slotArgs.insert(slotArgs.end(), {"-c", SlotStatusQuery(slot())});
  backup::Step slotStep{.Name = "slot", .Image = Store.Image, .Argv = std::move(slotArgs), .Env = pgEnv()};

  backup::Step list{
      .Name = "list", .Image = r.image(), .Argv = {"sh", "-c", std::string(kListScript)}, .Claims = claim};

  // The plan's tags and the store's are checked as every backup's are.
  std::vector<std::string> tags = {"wal"};
  tags.insert(tags.end(), plan.Tags.begin(), plan.Tags.end());
  tags.push_back("store-" + name());
  TAVRIN_ASSIGN(const std::vector<std::string> args, backup::backupArgs(kClusterWalMount, tags));
  backup::Step backupStep = r.CallStep("backup", args);
  backupStep.Claims = claim;
  backupStep.Argv.insert(backupStep.Argv.begin(), {"sh", "-c", std::string(kShipBackupScript), "backup"});

  backup::Step prune{
      .Name = "prune", .Image = r.image(), .Argv = {"sh", "-c", std::string(kShipPruneScript)}, .Claims = claim};

  return std::vector<backup::Step>{std::move(slotStep), std::move(list), backup::repoStep(r), std::move(backupStep),
                                   std::move(prune)};
}

Result<backup::LogSegment> ClusterShipper::ShipResult(const backup::StepLogs& logs, const Status& runErr) const {
  const walListing listed = parseWalList(logOf(logs, "list"));
  const bool overCap = listed.Bytes > localCapBytes();
  if (!runErr) {
    if (!logs.contains("list")) return Fail(runErr.error());
    return Fail(Error(fmt::format("{}; localWalBytes={}{}", runErr.error().Text(), listed.Bytes,
                                  overCap ? "; localWalOverCap=true" : ""),
                      runErr.error()));
  }
  TAVRIN_ASSIGN(const slotStatus st, parseSlotStatus(slot(), logOf(logs, "slot")));
  TAVRIN_ASSIGN(const std::string id, backup::ParseSnapshotID(logOf(logs, "backup")));
  return backup::LogSegment{.ObjectKey = id,
                            .Position = st.RestartLSN,
                            .Store = name(),
                            .Slot = slot(),
                            .Timeline = walTimeline(listed.Names),
                            .LagBytes = st.LagBytes,
                            .WalStatus = st.WalStatus,
                            .LocalWalBytes = listed.Bytes,
                            .LocalWalOverCap = overCap};
}

}  // namespace tavrin::wal
