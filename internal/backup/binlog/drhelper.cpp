/*
 * Runs the two steps of a standby's replay, chosen by RunDrHelper from its first argument.
 * binlog-walk lists the binlogs received in a directory, writes their names to a list file and
 * prints #files, #newest and #end lines. binlog-plan gathers the binlogs of the restored ships in
 * replay order, plans the replay from a cursor position towards an optional target time, writes
 * the replay arguments and the cursor SQL files under an output prefix, and prints #plan lines.
 * ParseHelperPlan reads those lines back, so the printed keys and the parser must agree.
 */
#include "internal/backup/binlog/drhelper.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <optional>

#include "internal/backup/binlog/cursor.h"
#include "internal/backup/binlog/names.h"
#include "internal/base/files.h"
#include "internal/base/flags.h"
#include "internal/base/strings.h"
#include "internal/base/time.h"

namespace tavrin::binlog {

namespace {

// The files binlog-plan writes, after the output prefix.
constexpr std::string_view kArgsFile = ".args";
constexpr std::string_view kBeginFile = ".begin.sql";
constexpr std::string_view kEndFile = ".end.sql";
constexpr std::string_view kCursorFile = ".cursor.sql";
// Output files are readable by all and writable by the owner only.
constexpr mode_t kOutputMode = 0644;

// Writes a file of the pod's work volume whole: a reader sees the old file or
// the new one. The volume ends with the pod, so nothing is flushed to disk,
// and the temporary name needs no randomness: the steps of a pod run one
// after another.
Status writeWhole(const std::string& path, std::string_view data) {
  // A fixed temporary name beside the target keeps the rename inside one directory, where it
  // replaces the old file in one step.
  const std::string tmp = path + ".tmp";
  TAVRIN_TRY(fs::WriteFile(tmp, data, kOutputMode));
  if (auto st = fs::Rename(tmp, path); !st) {
    // The remove's own error is dropped so that the rename's error is the one returned.
    Discard(fs::Remove(tmp), "the rename failed; that error is the one to report");
    return st;
  }
  return {};
}

void print(std::FILE* out, const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), out);
  // Each text is flushed at once, so it is out before the helper goes on.
  std::fflush(out);
}

Result<std::int64_t> parseInt64(std::string_view text) {
  std::string_view digits = text;
  // from_chars takes no leading plus, so one is stripped first: +7 reads as 7, while a lone +, 4x
  // or an overflowing number fail.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  std::int64_t n = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) return Fail("parse error");
  return n;
}

// An integer flag on top of the flag set's string flags, failing the way the
// set's own flags do: the message, then the usage on standard error.
Result<std::int64_t> intFlag(const flags::FlagSet& set, std::string_view name, const std::string& value) {
  auto n = parseInt64(value);
  if (n) return n;
  // The message names the flag with one dash, as in its usage.
  const std::string msg = fmt::format("invalid value {} for flag -{}: parse error", Quote(value), name);
  const std::string text = msg + "\n" + set.Usage();
  std::fwrite(text.data(), 1, text.size(), stderr);
  return Fail(msg);
}

Status helperWalk(const std::vector<std::string>& args, std::FILE* out) {
  std::string dir = "/binlog";
  std::string list = "/work/binlog.list";
  flags::FlagSet set("binlog-walk");
  set.String("dir", &dir, "directory that holds the received binlogs");
  set.String("list", &list, "list file to write");
  TAVRIN_TRY(set.Parse(args));

  TAVRIN_ASSIGN(localListing received, localFiles(dir));
  // A directory with no binlog is an error, not an empty list.
  if (received.Files.empty()) return Fail("the binlog shipper has received nothing yet");
  const std::string& newest = received.Files.back().Name;
  // Only the newest file is read, for its #end offset; the older ones are only listed.
  TAVRIN_ASSIGN(const std::int64_t end, completeEnd(fs::Join(dir, newest)));
  std::vector<std::string> names;
  std::string listed;
  for (const localBinlog& f : received.Files) {
    names.push_back(f.Name);
    listed += f.Name + "\n";
  }
  // The list file is written before anything is printed, so a #files line means the list exists.
  TAVRIN_TRY(writeWhole(list, listed));
  print(out, fmt::format("#files {}\n#newest {}\n#end {}\n", Join(names, ","), newest, end));
  return {};
}

Status helperPlan(const std::vector<std::string>& args, std::FILE* out) {
  std::string work = "/work";
  std::string ships;
  std::string fromText;
  std::string targetText;
  std::string prefix;
  std::string store;
  std::string pairing;
  std::string epochText = "0";
  std::string base;
  bool tolerant = false;
  flags::FlagSet set("binlog-plan");
  set.String("work", &work, "work directory: ships restored under \"ships\", the pull-failed marker");
  set.String("ships", &ships, "short ids of the restored ships, comma-separated, in replay order");
  set.String("from", &fromText, "cursor position, file:offset");
  set.String("target", &targetText, "target time, RFC 3339; empty means none");
  set.String("out", &prefix, "output prefix (required)");
  set.String("store", &store, "store name for the cursor row; empty means no SQL files");
  set.String("pairing", &pairing, "pairing id for the cursor row");
  set.String("epoch", &epochText, "epoch for the cursor row");
  set.String("base", &base, "base snapshot id for the cursor row");
  set.Bool("tolerant", &tolerant, "report a refused plan but go on as if nothing were to be replayed");
  TAVRIN_TRY(set.Parse(args));
  // epoch arrives as a string flag and is turned into a number after parsing, so a bad value fails
  // with the message and the usage.
  TAVRIN_ASSIGN(const std::int64_t epoch, intFlag(set, "epoch", epochText));

  TAVRIN_ASSIGN(const binlogPos from, parseBinlogPos(fromText));
  if (prefix.empty()) return Fail("binlog-plan: --out is required");
  TAVRIN_ASSIGN(const std::optional<TimePoint> target, parseTarget(targetText));
  std::vector<std::string> ids;
  // An empty --ships gives no ids, and then no cursor SQL is written below.
  if (!ships.empty()) ids = Split(ships, ",");
  // A ship id names a directory below the work directory and nothing else.
  for (const std::string& id : ids) {
    if (!fs::IsSinglePathElement(id))
      return Fail(fmt::format("binlog-plan: ship id {} is not a snapshot id", Quote(id)));
  }

  // After any run only the files of that run exist: one of an earlier run
  // that stays could replay from a stale cursor.
  for (std::string_view suffix : {kArgsFile, kBeginFile, kEndFile, kCursorFile}) {
    // A file already missing is fine; any other remove failure stops the step before anything is
    // written.
    if (auto st = fs::Remove(prefix + std::string(suffix)); !st && !Is(st.error(), ErrNotExist)) {
      return FailWrap(st.error(), "binlog-plan");
    }
  }
  // pulled is 1 unless a pull-failed marker sits in the work directory.
  bool pulled = !fs::Exists(fs::Join(work, "pull-failed"));

  // reached gets each commit planReplay reports through the callback, for the #recoveredTo line.
  recoveryPoint reached(target);
  // A failure of shipCopies or of planReplay ends up in plan alike.
  auto plan = [&]() -> Result<binlogPlan> {
    TAVRIN_ASSIGN(std::vector<binlogCopy> copies, shipCopies(work, ids));
    return planReplay(copies, from, [&](const binlogCommit& c) { reached.add(c); });
  }();
  if (!plan) {
    std::string text = plan.error().Text();
    // Line ends become spaces so the error stays on the one #plan-error line ParseHelperPlan
    // reads.
    std::ranges::replace(text, '\n', ' ');
    print(out, "#plan-error " + text + "\n");
    if (Is(plan.error(), ErrBinlogGap)) print(out, "#plan-gap\n");
    // Without --tolerant the step fails with the error carried as a PlanError.
    if (!tolerant) return Fail(MakePlanError(plan.error()));
    // Nothing is replayed, so the commits the refused plan read were not
    // reached.
    plan = binlogPlan{.Next = from, .Vouched = from};
    reached = recoveryPoint(target);
    pulled = false;
  }

  std::string argsText;
  if (!plan->Files.empty()) {
    // With a target, argv gets the stop time from stopDatetime; without one, an empty string.
    for (const std::string& a : plan->argv(target ? stopDatetime(*target) : "")) argsText += a + "\n";
  }
  TAVRIN_TRY(writeWhole(prefix + std::string(kArgsFile), argsText));
  if (!store.empty() && !ids.empty()) {
    // LastShip is the last ship id given, and the row is written clean.
    const binlogCursor next{pairing, epoch, base, plan->Next, ids.back(), false};
    // With files to replay, begin marks the row dirty before the events and end writes the clean
    // new row after them; with none, the cursor file writes the row at once.
    if (!plan->Files.empty()) {
      TAVRIN_TRY(writeWhole(prefix + std::string(kBeginFile), beginSQL(store)));
      TAVRIN_TRY(writeWhole(prefix + std::string(kEndFile), cursorSQL(store, next)));
    } else {
      TAVRIN_TRY(writeWhole(prefix + std::string(kCursorFile), cursorSQL(store, next)));
    }
  }

  // ParseHelperPlan takes files, next, vouched and pulled from this line; start and stop are only
  // printed.
  print(out, fmt::format("#plan files={} start={} stop={} next={} vouched={} pulled={}\n", plan->Files.size(),
                         plan->Start, plan->Stop, plan->Next.String(), plan->Vouched.String(), pulled ? 1 : 0));
  if (const std::string to = reached.text(); !to.empty()) print(out, "#recoveredTo " + to + "\n");
  return {};
}

}  // namespace

Error MakePlanError(Error err) {
  std::string text = err.Text();
  // The text stays the same; the error carries a PlanError record holding err, and err as its
  // cause.
  return Error::WithRecord(std::move(text), PlanError{err}, err);
}

Status RunDrHelper(const std::vector<std::string>& args, std::FILE* out) {
  if (args.empty()) return Fail("binlog-walk or binlog-plan");
  // The command's own flags follow it: binlog-plan --out x hands --out x to helperPlan.
  const std::vector<std::string> rest(args.begin() + 1, args.end());
  if (args[0] == "binlog-walk") return helperWalk(rest, out);
  if (args[0] == "binlog-plan") return helperPlan(rest, out);
  return Fail(fmt::format("unknown command {}", Quote(args[0])));
}

Result<std::vector<binlogCopy>> shipCopies(const std::string& work, const std::vector<std::string>& ships) {
  std::vector<binlogCopy> copies;
  for (const std::string& id : ships) {
    // Each ship's binlogs sit in work/ships/<id>/binlog; copies keep the ships' order, then each
    // listing's.
    const std::string dir = fs::Join({work, "ships", id, "binlog"});
    TAVRIN_ASSIGN(localListing listed, binlogFiles(dir));
    for (const localBinlog& f : listed.Files) copies.push_back({id, f.Name, f.Size, fs::Join(dir, f.Name)});
  }
  return copies;
}

std::pair<HelperPlan, bool> ParseHelperPlan(std::string_view output) {
  HelperPlan plan;
  // found becomes true only on a #plan line, so output without one reports no plan.
  bool found = false;
  auto rest = [](std::string_view line, std::string_view key) -> std::optional<std::string> {
    // A line counts only when it starts with key; what follows the key is the value.
    if (line.substr(0, key.size()) != key) return std::nullopt;
    return std::string(line.substr(key.size()));
  };
  for (const std::string& raw : Split(output, "\n")) {
    const std::string_view line = TrimSpace(raw);
    if (auto v = rest(line, "#plan-error ")) {
      plan.Error = *v;
    } else if (line == "#plan-gap") {
      plan.Gap = true;
    } else if (auto v = rest(line, "#recoveredTo ")) {
      // The time goes into results whole: only a time is taken, written
      // the one way the helper writes it.
      if (auto t = ParseRFC3339(*v)) {
        plan.RecoveredTo = FormatRFC3339(*t);
      } else if (plan.Unreadable.empty()) {
        plan.Unreadable =
            fmt::format("step output line {}: not an RFC 3339 time", Quote(CutHead(std::string(line), 200)));
      }
    } else if (auto v = rest(line, "#plan ")) {
      found = true;
      // Fields are whitespace-separated key=value pairs; a field without = has an empty value, and
      // a later #plan line overwrites earlier values.
      for (const std::string& field : Fields(*v)) {
        const size_t eq = field.find('=');
        const std::string key = field.substr(0, eq);
        const std::string value = eq == std::string::npos ? "" : field.substr(eq + 1);
        if (key == "files") {
          auto n = parseInt64(value);
          // A count that does not parse or falls outside int reads as 0.
          plan.Files = n && *n >= INT32_MIN && *n <= INT32_MAX ? static_cast<int>(*n) : 0;
        } else if (key == "next") {
          plan.Next = value;
        } else if (key == "vouched") {
          plan.Vouched = value;
        } else if (key == "pulled") {
          // Only the value 1 means pulled.
          plan.Pulled = value == "1";
        }
      }
    }
  }
  return {plan, found};
}

}  // namespace tavrin::binlog
