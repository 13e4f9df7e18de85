#include "internal/backup/binlog/standby/pitr.h"

#include <fmt/format.h>

#include <chrono>

#include "internal/backup/binlog/basemeta.h"
#include "internal/backup/binlog/cursor.h"
#include "internal/backup/binlog/standby/ships.h"
#include "internal/backup/driver.h"
#include "internal/backup/shipper.h"
#include "internal/backup/wal/pitr.h"
#include "internal/base/crypto.h"
#include "internal/base/encoding.h"
#include "internal/base/files.h"
#include "internal/base/strings.h"

namespace tavrin::binlog {

namespace {

using Clock = std::chrono::steady_clock;

// Caps how many characters of the stopped server's log tail are quoted in a failure reason.
constexpr size_t kLogQuote = 2000;

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Builds a verdict rather than an error: OK false with the reason. restoreSeconds carries the time
// already spent when the failure comes after the base load.
backup::PITRResult failed(std::string reason, double restoreSeconds = 0) {
  return backup::PITRResult{.OK = false, .Reason = std::move(reason), .RestoreSeconds = restoreSeconds};
}

// The scratch server, its volume and the restored files go whatever ended
// the check, a cancelled operation included.
void removeScratch(const BinlogPITR& c) {
  // Removal gets its own background context with a two-minute limit instead of the check's
  // context, which may already be cancelled or past its deadline.
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::minutes(2));
  Discard(backup::runDocker(ctx, c.Docker, {"rm", "-f", "-v", "--", c.Name}), "the check's verdict stands either way");
  Discard(backup::runDocker(ctx, c.Docker, {"volume", "rm", "-f", "--", c.Name}),
          "the check's verdict stands either way");
  Discard(fs::RemoveAll(c.WorkDir), "the check's verdict stands either way");
  cancel();
}

}  // namespace

std::optional<std::int64_t> assertionCount(std::string_view output) {
  // The appended " x" keeps the word list non-empty, so front() is defined even for empty or blank
  // output. For example, "" gives ["x"], which fails the digit test and yields none, while "
  // 7\tbooks" gives "7".
  const std::vector<std::string> words = Fields(std::string(output) + " x");
  const std::string& w = words.front();
  // Only digit strings pass, so signs, decimal points and NULL are rejected before parsing. A
  // digit string too large for int64 is left to ParseInt; the tests expect none for
  // 9223372036854775808.
  if (w.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  return ParseInt<std::int64_t>(w);
}

Result<std::string> randomPassword() {
  // 18 bytes hex-encode to 36 characters. A failing random source comes back as an error, not a
  // weak password.
  TAVRIN_ASSIGN(const Bytes raw, crypto::RandomBytes(18));
  return HexEncode(raw);
}

backup::Target BinlogPITR::target(const std::string& password) const {
  // Loopback reaches the scratch server even though it runs with network none, because the tool
  // containers that use this target join its network namespace (see toolbox).
  return backup::Target{
      .Host = "127.0.0.1", .Port = 3306, .User = "root", .Password = password, .Databases = Store.Target.Databases};
}

toolbox::Toolbox BinlogPITR::toolbox(const std::string& image) const {
  // Net selects the container-namespace mode and Network names the scratch container itself, so
  // every command run through this box shares the server's loopback. WorkDir is where the restored
  // base and binlogs lie.
  return toolbox::Toolbox{.Image = image,
                          .WorkDir = WorkDir,
                          .Net = std::string(toolbox::kNetContainer),
                          .Network = Name,
                          .Runner = backup::shipperDocker(Docker)};
}

Result<std::string> BinlogPITR::query(const Context& ctx, const std::string& image, const backup::Target& at,
                                      const std::string& database, const std::string& sql) const {
  std::vector<std::string> argv =
      mysqlClientArgv({.Host = at.Host, .Port = at.Port, .User = at.User, .Password = at.Password});
  // An empty database name leaves out -D; waitReady passes none for its SELECT 1.
  if (!database.empty()) argv.insert(argv.end(), {"-D", database});
  argv.insert(argv.end(), {"-e", sql});
  const toolbox::Command cmd{.Argv = std::move(argv), .Env = mysqlEnv(at.Password), .Desc = "pitr " + Store.Spec.Name};
  TAVRIN_ASSIGN(const std::string out, toolbox(image).Output(ctx, cmd).AsResult());
  // Trimmed so a single value compares directly, e.g. "1" for SELECT 1 or a bare count for
  // assertionCount.
  return TrimSpaceCopy(out);
}

std::string BinlogPITR::waitReady(const Context& ctx, const std::string& image, const backup::Target& at) const {
  // Injected clock and sleep let tests shorten the wait. When unset, they fall back to the system
  // clock and the context's sleep.
  const NowFunc now = Now ? Now : NowFunc(SystemNow);
  const TimePoint deadline = now() + kScratchReadyWait;
  for (;;) {
    // Ready means the client printed exactly "1"; any error or other output counts as not yet
    // ready.
    if (auto r = query(ctx, image, at, "", "SELECT 1"); r && *r == "1") return "";
    // While the server does not answer, its running state decides between waiting and giving up. A
    // container that exited, or that cannot be inspected, leaves the loop at once to quote its
    // logs instead of waiting out the full limit.
    auto running =
        backup::runDocker(ctx, Docker, {"inspect", "--type", "container", "-f", "{{.State.Running}}", "--", Name});
    if (!running || *running != "true") break;
    // The deadline is checked only after the running check, so a crashed server is reported as
    // stopped rather than as timed out.
    if (now() > deadline) return "the scratch server never accepted connections";
    const bool waited = Sleep ? Sleep(ctx, kScratchPoll) : ctx.Sleep(kScratchPoll);
    // A sleep cut short means the context ended. Its error text becomes the reason, or ErrCanceled
    // when the context gives none.
    if (!waited) return ctx.Err().value_or(ErrCanceled).Text();
  }
  // A failure to read the logs becomes an empty quote; the reason still says the server stopped.
  const std::string logs = backup::runDocker(ctx, Docker, {"logs", "--tail", "15", "--", Name}).value_or("");
  return "the scratch server stopped: " + CutHead(TrimSpace(logs), kLogQuote);
}

std::string BinlogPITR::assertion(const Context& ctx, const std::string& image, const backup::Target& at,
                                  const backup::Assertion& a) const {
  // An assertion without a query is treated as holding.
  if (a.Query.empty()) return "";
  // An assertion belongs to this check when its engine is mysql, or when it names no engine and
  // its database is one of the store's. For example, a postgres assertion on app is skipped even
  // though app is a store database.
  const bool mine = a.Engine == "mysql" || (a.Engine.empty() && std::find(at.Databases.begin(), at.Databases.end(),
                                                                          a.Database) != at.Databases.end());
  if (!mine) return "";
  // Falls back to the store's first database, or to none when the store lists no databases.
  const std::string database = !a.Database.empty() ? a.Database : at.Databases.empty() ? "" : at.Databases.front();
  auto out = query(ctx, image, at, database, a.Query);
  // A failing query is a finding, not an error, so the check still returns a verdict.
  if (!out) return "assertion failed: " + out.error().Text();
  // Without a minimum, a successful query is all the assertion asks for.
  if (!a.Min) return "";
  const std::optional<std::int64_t> n = assertionCount(*out);
  if (!n) return fmt::format("assertion {}: {} is not a number", a.Kind, Quote(*out));
  // Example: output "2" with Min 3 gives "assertion rows on app: 2 is below min 3".
  if (*n < *a.Min) return fmt::format("assertion {} on {}: {} is below min {}", a.Kind, database, *n, *a.Min);
  return "";
}

Result<backup::PITRResult> VerifyBinlogPITR(const Context& ctx, const BinlogPITR& c) {
  // Everything up to the Cleanup guard only validates input and reads the repository. An empty
  // TargetTime means no target, so the whole chain is replayed.
  TAVRIN_ASSIGN(const std::optional<TimePoint> target, parseTarget(c.TargetTime));
  // removeScratch force-removes the container and volume of this name, so only drpitr- names are
  // accepted, and CheckName must also accept the name.
  if (!c.Name.starts_with("drpitr-") || !dockercli::CheckName("PITR container", c.Name)) {
    return Fail("a PITR container is named drpitr-…");
  }
  // Must be absolute because it is removed with RemoveAll and mounted as /out for restic.
  if (c.WorkDir.empty() || c.WorkDir.front() != '/') {
    return Fail("a binlog PITR needs a work directory on the agent's disk");
  }
  const std::string& store = c.Store.Spec.Name;
  TAVRIN_TRY(backup::checkSnapshotID(c.BaseID));
  TAVRIN_ASSIGN(const backup::resticSnapshot base, c.Restic.baseFor(ctx, c.BaseID, store));
  // A target earlier than the base is a verdict, not an error: this base cannot bring the data
  // back to that time.
  if (target && *target < base.Time) {
    return failed(fmt::format("targetTime {} is before base {} ({}): pick an older base", c.TargetTime, c.BaseID,
                              FormatRFC3339(base.Time)));
  }
  // Lists the ships of this pairing and store, limited to the base's epoch tag (see
  // binlogShipTags).
  TAVRIN_ASSIGN(const std::vector<backup::resticSnapshot> ships, binlogShips(ctx, c.Restic, c.PairingID, store, base));

  // Declared only after validation, so the refusals above leave everything alone. Every return
  // below, including those inside TAVRIN_ASSIGN and TAVRIN_TRY, runs removeScratch through this
  // destructor.
  struct Cleanup {
    const BinlogPITR& c;
    ~Cleanup() { removeScratch(c); }
  } cleanup{c};

  // Restore time covers the restic restores, the binlog fetch, the server start and the base load.
  const Clock::time_point restoreStart = Clock::now();
  // Clears files left from an earlier run; accountDir then sets the directory up for the account
  // the image's tools run as.
  Discard(fs::RemoveAll(c.WorkDir), "a directory that stays is made again below, or that fails");
  TAVRIN_ASSIGN(const backup::ToolAccount tools, backup::imageAccount(ctx, c.Docker, c.Store.Image));
  TAVRIN_TRY(backup::accountDir(c.WorkDir, tools));
  // Only the store's dump under /snap/<store> is restored, into the work directory mounted as
  // /out.
  if (auto r = c.Restic.execFlags(ctx, {}, {{c.WorkDir, "/out"}},
                                  {"restore", c.BaseID, "--target", "/out", "--include", "/snap/" + store});
      !r.ok()) {
    return failed("restore base: " + r.status.error().Text());
  }
  // The base's metadata gives the binlog file and position the dump was taken at, and the server
  // version.
  auto meta = readBaseMeta(c.WorkDir, store);
  if (!meta) return failed(meta.error().Text());
  // No last ship is given, so walChain starts the chain at the base's time and ends it at the
  // target.
  auto copies = fetchCopies(ctx, c.Restic, backup::walChain(ships, base.Time, "", target), c.WorkDir);
  if (!copies) return failed(copies.error().Text());
  // Collects the commits planReplay passes to its callback; its text becomes RecoveredTo. In the
  // test, a target of t+5.8 s yields the commit at t.
  recoveryPoint reached(target);
  // Replay starts at the position recorded with the base, since the dump already holds everything
  // before it.
  auto plan = planReplay(*copies, {meta->BinlogFile, meta->BinlogPos}, [&](const binlogCommit& c) { reached.add(c); });
  if (!plan) return failed(plan.error().Text());

  // The replay tools come from an image matched to the base's server version. The server itself
  // prefers the image of the store's live server and uses the replay image only when none is
  // found.
  const std::string replayImg = replayImage(c.Store.Image, {meta->ServerVersion});
  std::string serverImg = wal::storeServerImage(ctx, c.Docker, c.Project, c.Store).Image;
  if (serverImg.empty()) serverImg = replayImg;
  TAVRIN_ASSIGN(const std::string password, randomPassword());
  // MariaDB images read the first name, older MySQL-derived ones the second.
  const std::map<std::string, std::string> env = {{"MARIADB_ROOT_PASSWORD", password},
                                                  {"MYSQL_ROOT_PASSWORD", password}};

  TAVRIN_TRY(backup::freshScratchVolume(ctx, c.Docker, c.Name, kBinlogPITRLabel));
  std::vector<std::string> run = {"run",       "-d",  "--name", c.Name, "--label", std::string(kBinlogPITRLabel),
                                  "--network", "none"};
  // Only the variable names go on the command line; runDocker receives the values through env, so
  // the password appears in no argument.
  for (const auto& [name, value] : env) run.insert(run.end(), {"-e", name});
  run.insert(run.end(), {"-v", c.Name + ":/var/lib/mysql", serverImg});
  TAVRIN_TRY(backup::runDocker(ctx, c.Docker, run, env));

  const backup::Target at = c.target(password);
  // Client queries use the replay image, the same one that later loads and replays.
  if (std::string reason = c.waitReady(ctx, replayImg, at); !reason.empty()) return failed(std::move(reason));
  TAVRIN_ASSIGN(const backup::Commands loads, backup::mysqlDriverInstance().Restore(at, "snap/" + store));
  const toolbox::Toolbox box = c.toolbox(replayImg);
  // Load commands run in order, and the first failure ends the check as a verdict.
  for (const toolbox::Command& load : loads) {
    if (auto r = box.Output(ctx, load); !r.ok()) return failed("load the base: " + r.status.error().Text());
  }
  // RestoreSeconds is fixed here; ReplaySeconds stays zero unless the replay below succeeds.
  backup::PITRResult res{.RestoreSeconds = secondsSince(restoreStart)};

  const Clock::time_point replayStart = Clock::now();
  // With no binlog file to replay, the loaded base is already the result.
  if (!plan->Files.empty()) {
    // Without a target the stop argument is empty, so replay runs to the end of the fetched files.
    const toolCommand replay =
        replayCommand(plan->argv(target ? stopDatetime(*target) : ""), "", "",
                      {.Host = at.Host, .Port = at.Port, .User = at.User, .Password = at.Password});
    const toolbox::Command cmd{.Argv = replay.Argv, .Env = replay.Env, .Desc = replay.Desc};
    if (auto r = box.Output(ctx, cmd); !r.ok()) {
      // A failed or cancelled replay keeps the restore time so far, and RecoveredTo stays unset.
      return failed("replay the binlogs: " + r.status.error().Text(), res.RestoreSeconds);
    }
  }
  res.ReplaySeconds = secondsSince(replayStart);
  res.RecoveredTo = reached.text();

  // Assertions run in order, and the first failing one decides the reason. res still carries both
  // timings and RecoveredTo.
  for (const backup::Assertion& a : c.Assertions) {
    if (std::string reason = c.assertion(ctx, replayImg, at, a); !reason.empty()) {
      res.Reason = std::move(reason);
      return res;
    }
  }
  // OK only when every applicable assertion held.
  res.OK = true;
  return res;
}

}  // namespace tavrin::binlog
