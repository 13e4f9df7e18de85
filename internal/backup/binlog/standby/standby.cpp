/*
 * Keeps a standby server in step with a primary by loading a base dump and replaying shipped
 * binlogs into it, recording progress in a cursor row on the standby itself. HydrateBinlogStandby
 * prepares the work directory and reads the cursor. It seeds from the base when the row is
 * missing, dirty or from another epoch or pairing, then catches up on the ships after the cursor;
 * a binlog gap triggers at most one re-seed per run. PromoteBinlogStandby does a final catch-up
 * that re-reads the last ship, checks the position reached against an optional target, calls
 * BeforePromote and drops the cursor row. Both remove the work directory on return through
 * workDirGuard.
 */
#include "internal/backup/binlog/standby/standby.h"

#include <fmt/format.h>

#include <fstream>

#include "internal/backup/binlog/basemeta.h"
#include "internal/backup/binlog/standby/ships.h"
#include "internal/backup/driver.h"
#include "internal/backup/shipper.h"
#include "internal/base/files.h"
#include "internal/base/strings.h"

namespace tavrin::binlog {

namespace {

// Reduces a target to the fields the client command takes.
clientTarget clientOf(const backup::Target& t) {
  return {.Host = t.Host, .Port = t.Port, .User = t.User, .Password = t.Password};
}

// The schemas a server makes for itself, and the agent's own bookkeeping:
// a re-seed keeps them.
bool keptSchema(std::string_view name) {
  return name == "mysql" || name == "information_schema" || name == "performance_schema" || name == "sys" ||
         name == "tavrin_dr";
}

// Wraps the name in backquotes and doubles any backquote inside it: a`b becomes `a``b`.
std::string quoteIdent(std::string_view name) {
  std::string out = "`";
  for (char c : name) {
    if (c == '`') out += '`';
    out += c;
  }
  return out + "`";
}

// The backquoted name after CREATE DATABASE in a line of a dump, with its
// doubled backquotes undone; none when the line creates no database.
std::optional<std::string> createdDatabase(std::string_view line) {
  constexpr std::string_view kCreate = "CREATE DATABASE ";
  // Text between the prefix and the first backquote is skipped, so any clause before the name
  // still matches.
  if (!line.starts_with(kCreate)) return std::nullopt;
  const size_t open = line.find('`');
  if (open == std::string_view::npos) return std::nullopt;
  std::string name;
  // Two backquotes in a row stand for one inside the name, and a single one ends it: "CREATE
  // DATABASE `a``b`;" yields a`b.
  for (size_t i = open + 1; i < line.size(); ++i) {
    if (line[i] != '`') {
      name += line[i];
    } else if (i + 1 < line.size() && line[i + 1] == '`') {
      name += '`';
      ++i;
    } else {
      return name;
    }
  }
  // A name whose backquote never closes yields none.
  return std::nullopt;
}

// Removes the work directory when the operation returns, whichever way.
struct workDirGuard {
  // Holds a reference, so the string must outlive the guard, as the standby's WorkDir does in both
  // callers.
  const std::string& dir;
  ~workDirGuard() { Discard(fs::RemoveAll(dir), "restored files left behind do no harm to the standby"); }
};

}  // namespace

// Unlike the PITR check, tools join the store's own network settings, so they reach the standby at
// its configured target.
toolbox::Toolbox BinlogStandby::toolbox(const std::string& image) const {
  return toolbox::Toolbox{.Image = image,
                          .WorkDir = WorkDir,
                          .Net = Store.Net,
                          .Network = Store.Network,
                          .Runner = backup::shipperDocker(Docker)};
}

Result<std::string> BinlogStandby::sql(const Context& ctx, const std::string& image, const std::string& script,
                                       const std::string& what) const {
  const toolbox::Command cmd{.Argv = mysqlClientArgv(clientOf(Store.Target)),
                             .Env = mysqlEnv(Store.Target.Password),
                             .Stdin = script,
                             .Desc = what + " " + Store.Spec.Name};
  auto out = toolbox(image).Output(ctx, cmd).AsResult();
  // Failures pass through cursorPrivilegeError together with the target's user.
  if (!out) return Fail(cursorPrivilegeError(out.error(), Store.Target.User));
  return TrimSpaceCopy(*out);
}

Result<cursorRead> BinlogStandby::readCursor(const Context& ctx) const {
  auto out = sql(ctx, Store.Image, cursorReadSQL(Store.Spec.Name), "read the binlog cursor of");
  if (!out) return FailWrap(out.error(), "read the standby's binlog cursor");
  return parseBinlogCursor(*out);
}

Status BinlogStandby::prepare(const Context& ctx) const {
  // Must be absolute because it is emptied with RemoveAll and mounted as /out.
  if (WorkDir.empty() || WorkDir.front() != '/')
    return Fail("a binlog standby needs a work directory on the agent's disk");
  Discard(fs::RemoveAll(WorkDir), "a directory that stays is made again below, or that fails");
  TAVRIN_ASSIGN(const backup::ToolAccount tools, backup::imageAccount(ctx, Docker, Store.Image));
  return backup::accountDir(WorkDir, tools);
}

Result<BinlogStandby::seeded> BinlogStandby::seed(const Context& ctx, const std::string& baseID,
                                                  const std::string& version) const {
  const std::string& store = Store.Spec.Name;
  TAVRIN_TRY(backup::checkSnapshotID(baseID));
  if (auto r = Restic.execFlags(ctx, {}, {{WorkDir, "/out"}},
                                {"restore", baseID, "--target", "/out", "--include", "/snap/" + store});
      !r.ok()) {
    return Fail(Wrap(r.status.error(), fmt::format("restore base {}", baseID)));
  }
  TAVRIN_ASSIGN(const binlogBaseMeta meta, readBaseMeta(WorkDir, store));
  // The replay image is matched to both the base's server version and the running standby's
  // version.
  const std::string image = replayImage(Store.Image, {meta.ServerVersion, version});
  // Dirty is written before anything is dropped or loaded. A seed that stops part way therefore
  // leaves Dirty true, and binlogNeedsSeed forces a fresh seed on the next run.
  binlogCursor cursor{.PairingID = PairingID,
                      .Epoch = Epoch,
                      .Base = baseID,
                      .Pos = {meta.BinlogFile, meta.BinlogPos},
                      .LastShip = "",
                      .Dirty = true};
  TAVRIN_TRY(sql(ctx, image, cursorSQL(store, cursor), "mark the binlog cursor of"));

  // What the server holds of the base's databases goes first: a table made
  // after an earlier base would otherwise survive the load and break the
  // replay of its own creation on every later hydrate.
  const std::string dumpFile =
      meta.File.empty() ? (Store.Target.Databases.empty() ? "instance.sql" : "databases.sql") : meta.File;
  TAVRIN_ASSIGN(const std::vector<std::string> databases, dumpDatabases(fs::Join({WorkDir, "snap", store, dumpFile})));
  if (!databases.empty()) {
    std::string drop;
    // Only the databases the dump creates are dropped; dumpDatabases leaves out the system schemas
    // and tavrin_dr.
    for (const std::string& db : databases) drop += "DROP DATABASE IF EXISTS " + quoteIdent(db) + ";\n";
    if (auto r = sql(ctx, image, drop, "drop the base's databases on"); !r) {
      return Fail(Wrap(r.error(), fmt::format("load base {}", baseID)));
    }
  }

  TAVRIN_ASSIGN(const backup::Commands loads, backup::mysqlDriverInstance().Restore(Store.Target, "snap/" + store));
  const toolbox::Toolbox box = toolbox(image);
  for (const toolbox::Command& load : loads) {
    if (auto r = box.Output(ctx, load); !r.ok()) {
      return Fail(Wrap(r.status.error(), fmt::format("load base {}", baseID)));
    }
  }
  // The cursor is marked clean at the base's position only after every load succeeded.
  cursor.Dirty = false;
  TAVRIN_TRY(sql(ctx, image, cursorSQL(store, cursor), "set the binlog cursor of"));
  return seeded{.Cursor = cursor, .Image = image};
}

Result<BinlogStandby::caughtUp> BinlogStandby::catchUp(const Context& ctx, binlogCursor& cursor,
                                                       const std::string& image, const backup::resticSnapshot& fallback,
                                                       bool final) const {
  const std::string& store = Store.Spec.Name;
  // The cursor's own base decides the epoch of the ships when the repository still has it; a
  // failed lookup falls back without an error.
  backup::resticSnapshot base = fallback;
  if (!cursor.Base.empty()) {
    if (auto own = Restic.baseFor(ctx, cursor.Base, store); own) base = *own;
  }
  TAVRIN_ASSIGN(const std::vector<backup::resticSnapshot> ships, binlogShips(ctx, Restic, PairingID, store, base));

  // Takes the ships after the last replayed one, from the base's time on, with no time limit.
  std::vector<backup::resticSnapshot> chain = backup::walChain(ships, base.Time, cursor.LastShip, std::nullopt);
  if (final && !cursor.LastShip.empty()) {
    // The last ship replayed may have grown since: its files are read again
    // from the cursor on.
    for (const backup::resticSnapshot& s : ships) {
      if (s.ShortID == cursor.LastShip) {
        // Put first so its files are read again from the cursor's position.
        chain.insert(chain.begin(), s);
        break;
      }
    }
  }
  // Nothing to replay: zero files, and the cursor is left unchanged.
  if (chain.empty()) return caughtUp{};

  TAVRIN_ASSIGN(std::vector<binlogCopy> copies, fetchCopies(ctx, Restic, chain, WorkDir));
  auto plan = planReplay(copies, cursor.Pos);
  // Retried once with the chain from the base, only when a ship had been replayed before. A second
  // failure is returned as it is.
  if (!plan && Is(plan.error(), ErrCursorBinlogNotShipped) && !cursor.LastShip.empty()) {
    // The cursor's file came in a ship before the last one replayed (a ship
    // that was pruned and shipped again, say): the whole chain from the base
    // holds it.
    chain = backup::walChain(ships, base.Time, "", std::nullopt);
    if (chain.empty()) return caughtUp{};
    TAVRIN_ASSIGN(copies, fetchCopies(ctx, Restic, chain, WorkDir));
    plan = planReplay(copies, cursor.Pos);
  }
  if (!plan) return Fail(plan.error());

  // The new cursor takes planReplay's next position and the chain's last ship, and is marked
  // clean.
  binlogCursor next = cursor;
  next.Pos = plan->Next;
  next.LastShip = chain.back().ShortID;
  next.Dirty = false;
  if (!plan->Files.empty()) {
    // The cursor write runs in the same replay command after beginSQL and the binlogs, so the
    // standby's cursor moves with what was applied.
    const toolCommand replay =
        replayCommand(plan->argv(""), beginSQL(store), cursorSQL(store, next), clientOf(Store.Target));
    const toolbox::Command cmd{.Argv = replay.Argv, .Env = replay.Env, .Desc = replay.Desc};
    if (auto r = toolbox(image).Output(ctx, cmd); !r.ok()) {
      return Fail(Wrap(cursorPrivilegeError(r.status.error(), Store.Target.User),
                       fmt::format("replay the binlogs from {}", cursor.Pos.String())));
    }
  } else if (next != cursor) {
    // No files, but the last ship or the position changed, so the cursor is written on its own.
    TAVRIN_TRY(sql(ctx, image, cursorSQL(store, next), "set the binlog cursor of"));
  }
  // The caller's cursor changes only after the replay or the write succeeded.
  cursor = next;
  const int files = static_cast<int>(plan->Files.size());
  return caughtUp{.Plan = std::move(*plan), .Files = files};
}

bool binlogNeedsSeed(const std::optional<binlogCursor>& row, const BinlogStandby& standby) {
  // Seeds when there is no row, when the row is dirty, or when it belongs to another epoch or
  // pairing.
  return !row || row->Dirty || row->Epoch != standby.Epoch || row->PairingID != standby.PairingID;
}

backup::resticSnapshot epochBase(std::int64_t epoch) {
  // A snapshot carrying only the epoch tag, so binlogShipTags limits the listing to that epoch
  // when no real base is at hand.
  return backup::resticSnapshot{.Tags = {fmt::format("epoch-{}", epoch)}};
}

Result<std::vector<std::string>> dumpDatabases(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail(MakeSysError("open", path, errno));
  std::vector<std::string> out;
  std::string line;
  while (std::getline(in, line)) {
    auto db = createdDatabase(line);
    if (!db || keptSchema(*db)) continue;
    // Duplicates collapse to their first occurrence, so the DROP statements follow the dump's
    // order.
    if (std::find(out.begin(), out.end(), *db) == out.end()) out.push_back(*db);
  }
  // getline stopping at end of file is normal; only a stream error counts as a read failure.
  if (in.bad()) return Fail(MakeSysError("read", path, errno));
  return out;
}

Result<BinlogHydrated> HydrateBinlogStandby(const Context& ctx, const std::string& baseID,
                                            const BinlogStandby& standby) {
  const std::string& store = standby.Store.Spec.Name;
  // Looked up before prepare, so an unknown base fails with the work directory untouched.
  TAVRIN_ASSIGN(const backup::resticSnapshot base, standby.Restic.baseFor(ctx, baseID, store));
  TAVRIN_TRY(standby.prepare(ctx));
  const workDirGuard guard{standby.WorkDir};

  TAVRIN_ASSIGN(const cursorRead read, standby.readCursor(ctx));
  // Version is the running server's, read with the cursor. A seed replaces this image with one
  // matched to the base as well.
  std::string image = replayImage(standby.Store.Image, {read.Version});
  BinlogHydrated out;
  binlogCursor cursor = read.Cursor.value_or(binlogCursor{});
  if (binlogNeedsSeed(read.Cursor, standby)) {
    TAVRIN_ASSIGN(BinlogStandby::seeded s, standby.seed(ctx, baseID, read.Version));
    cursor = s.Cursor;
    image = s.Image;
    out.Seeded = true;
  }
  auto caught = standby.catchUp(ctx, cursor, image, base, false);
  // A gap is healed by one re-seed, only when this run has not seeded already. A failing re-seed
  // reports both errors.
  if (!caught && Is(caught.error(), ErrBinlogGap) && !out.Seeded) {
    auto again = standby.seed(ctx, baseID, read.Version);
    if (!again) {
      return Fail(
          Error(fmt::format("{} (re-seeding after: {})", again.error().Text(), caught.error().Text()), again.error()));
    }
    cursor = again->Cursor;
    image = again->Image;
    out.Seeded = true;
    caught = standby.catchUp(ctx, cursor, image, base, false);
  }
  // Set before the error check so a failure's record still carries the position reached.
  out.AppliedTo = cursor.Pos.String();
  if (!caught) return Fail(Error::WithRecord(caught.error().Text(), out, caught.error()));
  out.Files = caught->Files;
  return out;
}

Result<BinlogPromoted> PromoteBinlogStandby(const Context& ctx, const std::string& targetText,
                                            const BinlogStandby& standby) {
  std::optional<binlogPos> target;
  if (!targetText.empty()) {
    // An empty target text means promoting at whatever position the final catch-up reaches.
    TAVRIN_ASSIGN(binlogPos t, parseBinlogPos(targetText));
    target = std::move(t);
  }
  TAVRIN_TRY(standby.prepare(ctx));
  const workDirGuard guard{standby.WorkDir};

  TAVRIN_ASSIGN(const cursorRead read, standby.readCursor(ctx));
  // Not an error: the standby was never seeded, so it is passed over.
  if (!read.Cursor) return BinlogPromoted{.PassedOver = "no binlog cursor row: not a seeded standby"};
  binlogCursor cursor = *read.Cursor;
  // A dirty cursor means a seed or replay stopped part way, so the data cannot be promoted.
  if (cursor.Dirty) {
    return Fail(
        fmt::format("the standby's last binlog replay did not finish (cursor {}); hydrate it again before promoting",
                    cursor.Pos.String()));
  }
  const std::string image = replayImage(standby.Store.Image, {read.Version});
  // final=true re-reads the last replayed ship. epochBase supplies the epoch tag when the cursor's
  // own base cannot be found.
  auto caught = standby.catchUp(ctx, cursor, image, epochBase(cursor.Epoch), true);
  // catchUp moves the cursor only when it succeeded, so this is the position actually applied.
  BinlogPromoted out{.Position = cursor.Pos.String()};
  auto failed = [&](std::string text, std::optional<Error> cause) {
    return Fail(cause ? Error::WithRecord(std::move(text), out, *cause) : Error::WithRecord(std::move(text), out));
  };
  if (target) {
    // binlogReached weighs the cursor, the plan's vouched position and whether catch-up succeeded
    // against the target.
    const binlogPos vouched = caught && caught->Plan ? caught->Plan->Vouched : binlogPos{};
    if (!binlogReached(cursor.Pos, vouched, *target, caught.has_value())) {
      // Falling short of the target fails even after a successful catch-up; a catch-up error is
      // appended when there was one.
      std::string text =
          fmt::format("replay reached {}, short of the last shipped position {}", out.Position, target->String());
      if (!caught) return failed(text + " (catch-up: " + caught.error().Text() + ")", caught.error());
      return failed(std::move(text), std::nullopt);
    }
  } else if (!caught) {
    // Without a target, any catch-up failure blocks promotion.
    return failed("final catch-up: " + caught.error().Text(), caught.error());
  }
  // Called with the final position before the cursor row is dropped.
  if (standby.BeforePromote) standby.BeforePromote(out.Position);
  // Dropping the cursor row ends binlog tracking on the standby; if the drop fails, Promoted stays
  // false.
  if (auto dropped = standby.sql(ctx, image, cursorDropSQL(), "drop the binlog cursor of"); !dropped) {
    return failed(dropped.error().Text(), dropped.error());
  }
  out.Promoted = true;
  return out;
}

}  // namespace tavrin::binlog
