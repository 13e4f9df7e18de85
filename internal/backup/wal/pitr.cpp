/*
 * Checks that a PostgreSQL store recovers to a point in time. VerifyPITR restores a base snapshot
 * and the WAL ships after it from restic into a scratch volume, runs kRecoveryPrepScript as root
 * to lay out the data directory and recovery settings, then starts a scratch server without
 * network that replays and promotes. pitrTarget turns the target into the server's form,
 * storeServerImage and preloadFlags copy the live server's image and preloaded libraries, and
 * waitPromoted polls through sql. Once setup begins, a scope guard removes the scratch container
 * and volume on every return.
 */
#include "internal/backup/wal/pitr.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <chrono>

#include "internal/backup/catalog.h"
#include "internal/backup/postgres_driver.h"
#include "internal/backup/shipper.h"
#include "internal/base/jsonrec.h"
#include "internal/base/strings.h"

namespace tavrin::wal {

// $0 is a label, $1 the store, and $2 the target in server form or empty; an empty $2 leaves
// recovery_target_time out, so replay runs to the end of the WAL. Only base.tar is accepted. The
// newest .partial segment takes its full name when no such segment exists, because restore_command
// copies by that name.
const std::string_view kRecoveryPrepScript = R"sh(set -e
B="/out/snap/$1"
D=/out/pgdata
W=/out/wal
for f in "$B"/*.tar; do
  [ -e "$f" ] || continue
  n=$(basename "$f")
  if [ "$n" != base.tar ]; then
    echo "tablespace archive $n is not supported" >&2
    exit 3
  fi
done
if [ ! -f "$B/base.tar" ]; then
  echo "no base.tar for store $1 in the snapshot" >&2
  exit 3
fi
mkdir -p "$D" "$W"
tar -xf "$B/base.tar" -C "$D"
if [ -d /out/in/wal ]; then
  find /out/in/wal -mindepth 1 -maxdepth 1 -type f -exec mv -f {} "$W/" \;
fi
rm -rf /out/in /out/snap
last=$(ls "$W" | grep '\.partial$' | LC_ALL=C sort | tail -n 1)
if [ -n "$last" ] && [ ! -e "$W/${last%.partial}" ]; then
  mv "$W/$last" "$W/${last%.partial}"
fi
rm -f "$D/standby.signal"
: > "$D/recovery.signal"
{
  echo "restore_command = 'cp /out/wal/%f %p'"
  echo "recovery_target_timeline = 'latest'"
  echo "recovery_target_action = 'promote'"
  if [ -n "$2" ]; then echo "recovery_target_time = '$2'"; fi
} >> "$D/postgresql.auto.conf"
chown -R postgres:postgres "$D" "$W"
chmod 0700 "$D"
)sh";

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// A check that ran and did not pass: OK is false with a reason, and it is not an error.
backup::PITRResult failed(std::string reason, double restoreSeconds = 0) {
  return backup::PITRResult{.OK = false, .Reason = std::move(reason), .RestoreSeconds = restoreSeconds};
}

// The scratch container and volume go whatever ended the check; the
// caller's cancellation must not stop their removal.
void removeScratch(const PITR& c) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::minutes(2));
  Discard(backup::runDocker(ctx, c.Docker, {"rm", "-f", "-v", "--", c.Name}), "the check's verdict stands either way");
  Discard(backup::runDocker(ctx, c.Docker, {"volume", "rm", "-f", "--", c.Name}),
          "the check's verdict stands either way");
  cancel();
}

}  // namespace

Result<pitrTargetTime> pitrTarget(std::string_view text) {
  if (text.empty()) return pitrTargetTime{};
  // A zone is required, and at most nine fractional digits.
  const size_t dot = text.find('.');
  // Counts the digits after the first '.', so more than nine are refused even if ParseRFC3339
  // accepts them.
  size_t digits = 0;
  if (dot != std::string_view::npos) {
    while (dot + 1 + digits < text.size() && text[dot + 1 + digits] >= '0' && text[dot + 1 + digits] <= '9') ++digits;
  }
  auto t = ParseRFC3339(text);
  if (!t || digits > 9) return Fail(fmt::format("targetTime {} is not RFC 3339", Quote(text)));
  std::string utc = FormatRFC3339Nano(*t);  // "2024-05-01T10:30:00.123456789Z"
  // From the form shown: the Z is dropped, the T at index 10 becomes a space, and the fraction is
  // cut to six digits, giving "2024-05-01 10:30:00.123456+00". A fraction of ".500000000" shrinks
  // to ".5", and an all-zero fraction loses its dot.
  utc.pop_back();
  utc[10] = ' ';
  if (const size_t point = utc.find('.'); point != std::string::npos) {
    utc.resize(std::min(utc.size(), point + 7));
    while (utc.back() == '0') utc.pop_back();
    if (utc.back() == '.') utc.pop_back();
  }
  return pitrTargetTime{.Server = utc + "+00", .At = *t};
}

serverImage storeServerImage(const Context& ctx, const backup::DockerFunc& hook, const std::string& project,
                             const backup::StorePlan& store) {
  // Only a compose-network store with a host has a live container to copy; otherwise the caller
  // uses the store's image.
  if (store.Net != toolbox::kNetCompose || store.Target.Host.empty()) return {};
  const std::string container =
      backup::serviceContainer(ctx, hook, project, store.Target.Host, true).value_or(store.Target.Host);
  auto answer = backup::runDocker(
      ctx, hook, {"inspect", "--type", "container", "-f", "{{.Config.Image}}|{{json .Config.Cmd}}", "--", container});
  if (!answer) return {};
  const size_t bar = answer->find('|');
  serverImage out;
  out.Image = answer->substr(0, bar);
  if (out.Image.empty()) return {};
  if (bar != std::string::npos) {
    // The output is image|command-JSON; a command that fails to parse or is not an array leaves
    // Cmd empty and keeps the image.
    auto cmd = jsonrec::TryParse(answer->substr(bar + 1));
    if (cmd && cmd->is_array()) {
      for (const auto& a : *cmd) {
        // A single non-string element drops the whole command.
        if (!a.is_string()) return serverImage{.Image = out.Image};
        out.Cmd.push_back(a.get<std::string>());
      }
    }
  }
  return out;
}

std::vector<std::string> preloadFlags(const std::vector<std::string>& cmd) {
  std::vector<std::string> out;
  // Dashes in the name become underscores, so --shared-preload-libraries=x matches; each match
  // overwrites out, so the last one wins.
  auto consider = [&out](std::string_view setting) {
    const size_t eq = setting.find('=');
    if (eq == std::string_view::npos) return;
    std::string name(setting.substr(0, eq));
    for (char& c : name) {
      if (c == '-') c = '_';
    }
    if (name == "shared_preload_libraries") {
      out = {"-c", "shared_preload_libraries=" + std::string(setting.substr(eq + 1))};
    }
  };
  // Takes "-c name=value" as two arguments, and "-cname=value" or "--name=value" as one; the ++i
  // skips the value already considered.
  for (size_t i = 0; i < cmd.size(); ++i) {
    const std::string& a = cmd[i];
    if (a == "-c" && i + 1 < cmd.size()) {
      consider(cmd[++i]);
    } else if (a.starts_with("-c") || a.starts_with("--")) {
      consider(std::string_view(a).substr(2));
    }
  }
  return out;
}

std::string PITR::logs(const Context& ctx) const {
  const dockercli::Call call{.Args = {"logs", "--tail", "15", "--", Name}, .Combined = true};
  return dockercli::Runner(dockercli::Options{.Exec = Docker}).Exec(ctx, call).Printed.Out;
}

Result<std::string> PITR::sql(const Context& ctx, const std::string& database, const std::string& query) const {
  // The store's target still supplies the environment, while host and port point at the scratch
  // server's loopback, reached by joining its network namespace.
  backup::Target at = Store.Target;
  at.Host = "127.0.0.1";
  at.Port = 5432;
  const toolbox::Toolbox box{.Image = Store.Image,
                             .Net = std::string(toolbox::kNetContainer),
                             .Network = Name,
                             .Runner = backup::shipperDocker(Docker)};
  const toolbox::Command cmd{.Argv = {"psql", "-X", "-q", "-v", "ON_ERROR_STOP=1", "-d", database, "-tA", "-c", query},
                             .Env = backup::postgresDriver::baseEnv(at),
                             .Desc = "pitr " + Store.Spec.Name};
  return box.Output(ctx, cmd).AsResult();
}

std::string PITR::waitPromoted(const Context& ctx) const {
  const NowFunc now = Now ? Now : NowFunc(SystemNow);
  const TimePoint deadline = now() + kPITRWait;
  for (;;) {
    // A failed query, for example while the server is starting, just leads to another reading as
    // long as the container runs.
    if (auto r = sql(ctx, "postgres", "SELECT pg_is_in_recovery()"); r && *r == "f") return "";
    // A reading cut short by the caller is no sign of the server's end.
    if (auto err = ctx.Err()) return err->Text();
    auto running =
        backup::runDocker(ctx, Docker, {"inspect", "--type", "container", "-f", "{{.State.Running}}", "--", Name});
    // A container that stopped or cannot be inspected ends the wait with its last log lines.
    if (!running || *running != "true") break;
    // The limit is only checked after a reading that showed no promotion.
    if (now() > deadline) return "recovery did not finish in time";
    const bool waited = Sleep ? Sleep(ctx, kPITRPoll) : ctx.Sleep(kPITRPoll);
    if (!waited) return ctx.Err().value_or(ErrCanceled).Text();
  }
  return "recovery stopped: " + CutHead(TrimSpace(logs(ctx)), 2000);
}

Result<backup::PITRResult> VerifyPITR(const Context& ctx, const PITR& c) {
  // The target, name and snapshot checks come before any docker object exists, so their failures
  // leave nothing behind.
  TAVRIN_ASSIGN(const pitrTargetTime target, pitrTarget(c.TargetTime));
  if (c.Name.size() < 7 || !c.Name.starts_with("drpitr-") || !dockercli::CheckName("PITR container", c.Name)) {
    return Fail("a PITR container is named drpitr-…");
  }
  const std::string& store = c.Store.Spec.Name;
  TAVRIN_TRY(backup::checkSnapshotID(c.BaseID));
  TAVRIN_ASSIGN(const backup::resticSnapshot base, c.Restic.baseFor(ctx, c.BaseID, store));
  TAVRIN_ASSIGN(const std::vector<backup::resticSnapshot> ships, c.Restic.walShips(ctx, c.PairingID, store, base));
  if (target.At && *target.At < base.Time) {
    return failed(fmt::format("targetTime {} is before base {} ({}): pick an older base", c.TargetTime, c.BaseID,
                              FormatRFC3339(base.Time)));
  }

  // From here on, every return, including those through TAVRIN_TRY, removes the scratch container
  // and volume.
  struct Cleanup {
    const PITR& c;
    ~Cleanup() { removeScratch(c); }
  } cleanup{c};

  const Clock::time_point restoreStart = Clock::now();
  TAVRIN_TRY(backup::freshScratchVolume(ctx, c.Docker, c.Name, kPITRRoleLabel));
  const backup::MountSet out = {{c.Name, "/out"}};
  // Only /snap/<store> is restored, which is where the prep script expects base.tar.
  if (auto r =
          c.Restic.execFlags(ctx, {}, out, {"restore", c.BaseID, "--target", "/out", "--include", "/snap/" + store});
      !r.ok()) {
    return failed("restore base: " + r.status.error().Text());
  }
  // Ships from the base's time up to the target land in /out/in, and the prep script moves their
  // files into /out/wal.
  for (const backup::resticSnapshot& ship : backup::walChain(ships, base.Time, "", target.At)) {
    if (auto r = c.Restic.execFlags(ctx, {}, out, {"restore", ship.ShortID, "--target", "/out/in"}); !r.ok()) {
      return failed(fmt::format("restore WAL {}: {}", ship.ShortID, r.status.error().Text()));
    }
  }

  serverImage server = storeServerImage(ctx, c.Docker, c.Project, c.Store);
  // Without a readable live container, the store's image is used with no preload flags.
  if (server.Image.empty()) server = serverImage{.Image = c.Store.Image};
  // "pitr" becomes the script's $0, so the store and the target are $1 and $2.
  if (auto prep =
          backup::runDocker(ctx, c.Docker,
                            {"run", "--rm", "--user", "0", "-v", c.Name + ":/out", "--entrypoint", "sh", server.Image,
                             "-c", std::string(kRecoveryPrepScript), "pitr", store, target.Server});
      !prep) {
    return failed("prepare the recovery: " + prep.error().Text());
  }
  // RestoreSeconds spans the volume, both restores and the preparation.
  backup::PITRResult res{.RestoreSeconds = secondsSince(restoreStart)};

  const Clock::time_point replayStart = Clock::now();
  std::vector<std::string> run = {
      "run",       "-d",   "--name", c.Name,           "--label", std::string(kPITRRoleLabel),
      "--network", "none", "-v",     c.Name + ":/out", "-e",      "PGDATA=/out/pgdata",
      server.Image};
  for (std::string& f : preloadFlags(server.Cmd)) run.push_back(std::move(f));
  TAVRIN_TRY(backup::runDocker(ctx, c.Docker, run));
  if (std::string reason = c.waitPromoted(ctx); !reason.empty()) return failed(std::move(reason), res.RestoreSeconds);
  res.ReplaySeconds = secondsSince(replayStart);
  // Empty when the query fails or nothing was replayed.
  res.RecoveredTo = c.sql(ctx, "postgres", "SELECT COALESCE(pg_last_xact_replay_timestamp()::text, '')").value_or("");

  auto asserts =
      backup::postgresDriver::assertCommands(c.Assertions, [](const std::string& db) { return db; }, c.Store.Target);
  if (!asserts) {
    return Fail(Error::WithRecord(asserts.error().Text(), res, asserts.error()));
  }
  for (const toolbox::Command& a : *asserts) {
    std::string db;
    // The database is the value after the last "-d", and the last argument is run as the query;
    // any error it raises becomes the reason.
    for (size_t i = 0; i + 1 < a.Argv.size(); ++i) {
      if (a.Argv[i] == "-d") db = a.Argv[i + 1];
    }
    if (auto r = c.sql(ctx, db, a.Argv.back()); !r) {
      res.Reason = "assertion failed: " + r.error().Text();
      return res;
    }
  }
  res.OK = true;
  return res;
}

}  // namespace tavrin::wal
