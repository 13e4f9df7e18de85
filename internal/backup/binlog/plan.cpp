#include "internal/backup/binlog/plan.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <ctime>
#include <functional>
#include <optional>
#include <utility>

#include "internal/backup/binlog/names.h"
#include "internal/base/strings.h"

namespace tavrin::binlog {

const Error ErrBinlogGap("the shipped binlogs do not continue the cursor");
// Always a gap: it wraps ErrBinlogGap, so a test for either finds it.
const Error ErrCursorBinlogNotShipped("the binlog the cursor is in is not in the shipped copies", ErrBinlogGap);

namespace {

Error gapError(std::string text) { return Error(std::move(text), ErrBinlogGap); }

constexpr std::int64_t kDefaultPort = 3306;

// The replay script: host, port and user come first, the mariadb-binlog
// command after them. The failure marker lives in a directory of its own, so
// that neither a marker left by an earlier replay nor one of a replay running
// beside it is taken for this one's.
constexpr std::string_view kReplayScript = R"(set -eu
host="$1"; port="$2"; user="$3"; shift 3
marks=$(mktemp -d)
trap 'rm -rf "$marks"' EXIT
client() {
  if [ -n "$user" ]; then
    mariadb --protocol=TCP -h "$host" -P "$port" -u "$user" --binary-mode
  else
    mariadb --protocol=TCP -h "$host" -P "$port" --binary-mode
  fi
}
rc=0
{
  printf '%s\n' "${TAVRIN_BEGIN:-}"
  if "$@"; then printf '%s\n' "${TAVRIN_END:-}"; else : > "$marks/failed"; fi
} | client || rc=$?
if [ -e "$marks/failed" ]; then
  echo "mariadb-binlog failed" >&2
  exit 1
fi
exit "$rc"
)";

std::string port(const clientTarget& t) { return std::to_string(t.Port == 0 ? kDefaultPort : t.Port); }

// The copies of one binlog in the order they are tried: the largest first,
// of equal sizes the one that came later.
std::vector<const binlogCopy*> copiesOf(const std::vector<binlogCopy>& copies, std::string_view name) {
  std::vector<const binlogCopy*> out;
  for (const binlogCopy& c : copies) {
    if (c.Name == name) out.insert(out.begin(), &c);
  }
  std::ranges::stable_sort(out, [](const binlogCopy* a, const binlogCopy* b) { return a->Size > b->Size; });
  return out;
}

// How a copy of a file ends against the binlog state the next file begins
// with. That file's GTID list names, of each domain and server id, the last
// GTID the server had logged, which need not be the highest: without strict
// GTID mode a client may log a lower sequence number after a higher one (a
// replay of mariadb-binlog output into a primary does). A copy that lost
// nothing ends, of each, on exactly that GTID, in its own GTID list or in a
// whole transaction, and logged no transaction of one the list leaves out.
class loggedState {
 public:
  explicit loggedState(std::vector<gtid> named) : named_(std::move(named)), last_(named_.size()) {
    std::ranges::sort(named_, std::less<>(), key);
  }
  // What the copy's own GTID list names as logged before it.
  void listed(const gtid& g) {
    if (const auto i = find(g)) last_[*i] = g.Seq;
  }
  // A whole transaction of the copy.
  void committed(const gtid& g) {
    if (const auto i = find(g)) {
      last_[*i] = g.Seq;
    } else if (!unnamed_ || key(*unnamed_) == key(g)) {
      unnamed_ = g;
    }
  }
  // The first named GTID the copy does not end on in its domain and server
  // id: it ends on another one, or holds none of them.
  std::optional<gtid> missed() const {
    for (size_t i = 0; i < named_.size(); ++i) {
      if (last_[i] != named_[i].Seq) return named_[i];
    }
    return std::nullopt;
  }
  // The copy's last GTID of the first domain and server id it logged a
  // transaction of that the list leaves out. Only the first is followed:
  // a copy of many server ids makes no list of them.
  const std::optional<gtid>& unnamed() const { return unnamed_; }

 private:
  static std::pair<std::uint32_t, std::uint32_t> key(const gtid& g) { return {g.Domain, g.Server}; }
  std::optional<size_t> find(const gtid& g) const {
    auto it = std::ranges::lower_bound(named_, key(g), std::less<>(), key);
    if (it == named_.end() || key(*it) != key(g)) return std::nullopt;
    return static_cast<size_t>(it - named_.begin());
  }
  std::vector<gtid> named_;
  std::vector<std::optional<std::uint64_t>> last_;
  std::optional<gtid> unnamed_;
};

// Why the copy at `path`, read from its start, is not all its server had
// logged when it began `next`, whose GTID list is `logged`; none when it is.
Result<std::optional<std::string>> lostTail(binlogScanner& scanner, const std::string& path,
                                            const std::vector<gtid>& logged, std::string_view next) {
  loggedState state(logged);
  TAVRIN_ASSIGN(const fileStart head, scanner.start(path));
  for (const gtid& g : head.Logged.value_or(std::vector<gtid>{})) state.listed(g);
  TAVRIN_TRY(scanner.scan(path, kMagicLen, [&](const binlogCommit& c) { state.committed(c.Group); }));
  if (const auto g = state.missed()) {
    return fmt::format(", short of GTID {}, which {} names as logged before it", g->String(), next);
  }
  if (const auto& g = state.unnamed()) {
    return fmt::format(", and {}'s GTID list names nothing of domain {} and server {}, whose GTID {} the copy logged",
                       next, g->Domain, g->Server, g->String());
  }
  return std::optional<std::string>();
}

// A middle file's copy as far as replay may go on past it into `next`.
struct middleFile {
  bool final = false;
  // It has no end event: the server died, and replay goes on in `next`
  // past whatever transaction the crash cut.
  bool crashed = false;
  std::string why{};  // when not final
};

middleFile judgeMiddle(binlogScanner& scanner, const binlogCopy& f, const binlogScan& scan, const binlogCopy& next) {
  if (scan.CorruptAt >= 0) {
    return {.why = fmt::format("binlog {} is corrupt at offset {}: the event's checksum does not match", f.Name,
                               scan.CorruptAt)};
  }
  if (scan.Complete) return {.final = true};
  const std::string cut = fmt::format("no shipped copy of {} is complete, yet {} follows it", f.Name, next.Name);
  if (scan.ScannedEnd < scan.Size) {
    return {.why = fmt::format("{}: its event at offset {} is cut short", cut, scan.ScannedEnd)};
  }
  // Whole, but without an end event: what a server leaves when it dies, and
  // also what a copy that lost its tail at an event boundary looks like.
  // Only a server's start begins a file with its creation time set; a
  // rotation leaves it 0. So the next file tells the two apart.
  const std::string noEnd =
      fmt::format("{}: it ends at offset {} without a rotate or stop event", cut, scan.ScannedEnd);
  auto head = scanner.start(next.Path);
  if (!head || head->Format.Corrupt || head->Format.Created == 0) {
    return {.why = fmt::format("{}, and {} was not begun by a server's start", noEnd, next.Name)};
  }
  // A clean stop begins the next file with its creation time set too, and a
  // copy that lost the stop event with transactions before it looks the
  // same. The next file's GTID list names the last transaction the server
  // had logged before it, of each domain and server id: a copy that ends on
  // each of them, and logged nothing the list leaves out, lost nothing.
  if (!head->Logged) {
    return {.why = fmt::format("{}, and {} holds no GTID list to show what was logged before it", noEnd, next.Name)};
  }
  auto lost = lostTail(scanner, f.Path, *head->Logged, next.Name);
  if (!lost) return {.why = fmt::format("{}: {}", noEnd, lost.error().Text())};
  if (*lost) return {.why = noEnd + **lost};
  return {.final = true, .crashed = true};
}

// A copy of a middle file that stands in for its largest copy.
struct standIn {
  const binlogCopy* copy = nullptr;
  binlogScan scan{};
  middleFile middle{};
};

// Another copy of a middle file whose largest copy is not whole: one that
// is, and that holds every event a copy read before it holds whole (a
// shorter one would end the file before transactions a larger copy shows).
// Copies are read without handing on their transaction ends; the one
// chosen is read again to hand on those past `handed`, the end of the
// largest copy's last transaction.
Result<std::optional<standIn>> findStandIn(binlogScanner& scanner, const std::vector<binlogCopy>& copies,
                                           const binlogCopy& largest, const binlogScan& largestScan, std::int64_t from,
                                           const binlogCopy& next, const commitSink& onCommit) {
  std::int64_t whole = largestScan.ScannedEnd;
  for (const binlogCopy* other : copiesOf(copies, largest.Name)) {
    if (other->Path == largest.Path) continue;
    auto scan = scanner.scan(other->Path, from, {});
    if (!scan || from > scan->Size) continue;
    const bool holdsAll = scan->ScannedEnd >= whole;
    whole = std::max(whole, scan->ScannedEnd);
    if (!holdsAll) continue;
    middleFile m = judgeMiddle(scanner, *other, *scan, next);
    if (!m.final) continue;
    if (onCommit) {
      const std::int64_t handed = largestScan.SafeEnd;
      TAVRIN_TRY(scanner.scan(other->Path, from, [&](const binlogCommit& c) {
        if (c.End > handed) onCommit(c);
      }));
    }
    return standIn{other, *std::move(scan), std::move(m)};
  }
  return std::nullopt;
}

}  // namespace

std::string binlogPos::String() const { return File + ":" + std::to_string(Pos); }

Result<int> binlogPos::cmp(const binlogPos& other) const {
  if (binlogBase(File) != binlogBase(other.File)) {
    return Fail(fmt::format("binlog positions {} and {} name different binlogs", String(), other.String()));
  }
  const std::int64_t a = binlogSeq(File);
  const std::int64_t b = binlogSeq(other.File);
  if (a != b) return a < b ? -1 : 1;
  if (Pos != other.Pos) return Pos < other.Pos ? -1 : 1;
  return 0;
}

bool binlogReached(const binlogPos& cursor, const binlogPos& vouched, const binlogPos& target, bool caughtUp) {
  if (auto c = cursor.cmp(target); c && *c >= 0) return true;
  if (!caughtUp || vouched.File.empty()) return false;
  auto v = vouched.cmp(target);
  return v && *v >= 0;
}

bool validBinlogPos(const binlogPos& p) { return isBinlogName(p.File) && p.Pos >= 0 && p.Pos <= kMaxBinlogPos; }

Result<binlogPos> parseBinlogPos(std::string_view text) {
  auto bad = [&] { return Fail("not a binlog position: " + Quote(text)); };
  const size_t colon = text.find(':');
  if (colon == std::string_view::npos) return bad();
  const std::string_view file = text.substr(0, colon);
  std::string_view offset = text.substr(colon + 1);
  if (!offset.empty() && offset.front() == '+') offset.remove_prefix(1);
  std::int64_t pos = 0;
  auto [end, ec] = std::from_chars(offset.data(), offset.data() + offset.size(), pos);
  if (offset.empty() || ec != std::errc() || end != offset.data() + offset.size()) return bad();
  binlogPos out{std::string(file), pos};
  if (!validBinlogPos(out)) return bad();
  return out;
}

std::string nextBinlog(std::string_view name) {
  const size_t dot = name.rfind('.');
  const size_t width = dot == std::string_view::npos ? name.size() : name.size() - dot - 1;
  // Binlog names stop at kMaxBinlogSeq; unsigned, one past any other
  // number still does not wrap.
  return fmt::format("{}.{:0{}}", binlogBase(name), static_cast<std::uint64_t>(binlogSeq(name)) + 1, width);
}

std::string binlogCopy::relPath() const { return "ships/" + Ship + "/binlog/" + Name; }

std::vector<binlogCopy> largestCopies(const std::vector<binlogCopy>& copies) {
  std::map<std::string, const binlogCopy*> best;
  for (const binlogCopy& c : copies) {
    auto [it, fresh] = best.try_emplace(c.Name, &c);
    if (!fresh && c.Size >= it->second->Size) it->second = &c;
  }
  std::vector<binlogCopy> out;
  out.reserve(best.size());
  for (const auto& [name, c] : best) out.push_back(*c);
  std::ranges::sort(out, [](const binlogCopy& a, const binlogCopy& b) { return binlogBefore(a.Name, b.Name); });
  return out;
}

Result<std::vector<binlogCopy>> replayFiles(const std::vector<binlogCopy>& ordered, const binlogPos& cursor) {
  const std::string_view base = binlogBase(cursor.File);
  const std::int64_t seq = binlogSeq(cursor.File);
  std::vector<binlogCopy> run;
  for (const binlogCopy& c : ordered) {
    if (binlogBase(c.Name) != base) {
      return Fail(gapError(fmt::format("shipped binlog {} does not continue {}: a new binlog basename needs a new base",
                                       c.Name, cursor.File)));
    }
    if (binlogSeq(c.Name) < seq) continue;
    if (run.empty() && c.Name != cursor.File) {
      return Fail(
          Error(fmt::format("{} ({})", ErrCursorBinlogNotShipped.Text(), cursor.File), ErrCursorBinlogNotShipped));
    }
    if (!run.empty()) {
      const std::string want = nextBinlog(run.back().Name);
      if (c.Name != want) return Fail(gapError(fmt::format("binlog {} is missing from the shipped copies", want)));
    }
    run.push_back(c);
  }
  return run;
}

Result<binlogPlan> planReplay(const std::vector<binlogCopy>& copies, const binlogPos& cursor,
                              const commitSink& onCommit) {
  TAVRIN_ASSIGN(std::vector<binlogCopy> run, replayFiles(largestCopies(copies), cursor));
  binlogPlan plan{.Start = cursor.Pos, .Next = cursor, .Vouched = cursor};
  binlogScanner scanner;
  for (size_t i = 0; i < run.size(); ++i) {
    const binlogCopy* f = &run[i];
    const std::int64_t from = i == 0 ? cursor.Pos : kMagicLen;
    // The largest copy's transaction ends are handed on as it is read: a
    // copy that stands in for it holds them too.
    TAVRIN_ASSIGN(binlogScan scan, scanner.scan(f->Path, from, onCommit));
    if (i == 0 && cursor.Pos > scan.Size) {
      // The copies vouch for none of what the cursor claims was applied.
      return Fail(Error(fmt::format("{} ({}: the cursor at {} lies past the end of every copy, {} bytes)",
                                    ErrCursorBinlogNotShipped.Text(), f->Name, cursor.Pos, scan.Size),
                        ErrCursorBinlogNotShipped));
    }
    const bool last = i + 1 == run.size();
    middleFile middle;
    if (!last) middle = judgeMiddle(scanner, *f, scan, run[i + 1]);
    if (!last && !middle.final) {
      TAVRIN_ASSIGN(std::optional<standIn> other, findStandIn(scanner, copies, *f, scan, from, run[i + 1], onCommit));
      if (!other) return Fail(middle.why);
      f = other->copy;
      scan = other->scan;
      middle = std::move(other->middle);
    }
    plan.Files.push_back(*f);
    plan.Stop = scan.SafeEnd;
    plan.Next = {f->Name, scan.SafeEnd};
    plan.Vouched = {f->Name, scan.ScannedEnd};
    if (scan.Complete && scan.SafeEnd == scan.ScannedEnd) plan.Next = {nextBinlog(f->Name), kMagicLen};
    if (!middle.crashed) continue;
    // The server died with this file and began the next one when it came
    // back. What it wrote is all there is; a transaction cut at its end was
    // rolled back by the server's recovery, so replay goes on in the next
    // file. mariadb-binlog reads a middle file whole, though: past a cut
    // transaction the plan ends here, and the next plan starts with the
    // next file.
    plan.Next = {nextBinlog(f->Name), kMagicLen};
    if (scan.SafeEnd < scan.ScannedEnd) break;
  }
  if (plan.Files.size() == 1 && plan.Start >= plan.Stop) plan.Files.clear();
  return plan;
}

std::vector<std::string> binlogPlan::argv(std::string_view stop) const {
  std::vector<std::string> out = {"mariadb-binlog", fmt::format("--start-position={}", Start),
                                  fmt::format("--stop-position={}", Stop)};
  if (!stop.empty()) out.push_back(fmt::format("--stop-datetime={}", stop));
  for (const binlogCopy& f : Files) out.push_back("/work/" + f.relPath());
  return out;
}

recoveryPoint::recoveryPoint(std::optional<TimePoint> target) {
  if (target) cut_ = FromUnixSeconds(UnixSeconds(*target));
}

void recoveryPoint::add(const binlogCommit& c) {
  if (passed_) return;
  if (cut_ && c.When >= *cut_) {
    passed_ = true;
    return;
  }
  last_ = c.When;
}

std::string recoveryPoint::text() const { return last_ ? FormatRFC3339(*last_) : std::string(); }

Result<std::optional<TimePoint>> parseTarget(std::string_view text) {
  if (text.empty()) return std::optional<TimePoint>();
  auto t = ParseRFC3339(text);
  if (!t) return Fail(fmt::format("targetTime {} is not RFC 3339", Quote(text)));
  return std::optional<TimePoint>(*t);
}

std::string stopDatetime(TimePoint target) {
  const std::time_t secs = UnixSeconds(target);
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                     tm.tm_min, tm.tm_sec);
}

toolCommand replayCommand(const std::vector<std::string>& binlogArgs, const std::string& beginSQL,
                          const std::string& endSQL, const clientTarget& target) {
  toolCommand cmd;
  cmd.Argv = {"sh", "-c", std::string(kReplayScript), "binlog-replay", target.Host, port(target), target.User};
  cmd.Argv.insert(cmd.Argv.end(), binlogArgs.begin(), binlogArgs.end());
  cmd.Env["TZ"] = "UTC";
  if (!target.Password.empty()) cmd.Env["MYSQL_PWD"] = target.Password;
  if (!beginSQL.empty()) cmd.Env["TAVRIN_BEGIN"] = beginSQL;
  if (!endSQL.empty()) cmd.Env["TAVRIN_END"] = endSQL;
  cmd.Desc = "binlog replay";
  return cmd;
}

std::vector<std::string> mysqlClientArgv(const clientTarget& target) {
  std::vector<std::string> out = {"mariadb", "--protocol=TCP", "-h", target.Host, "-P", port(target)};
  if (!target.User.empty()) {
    out.push_back("-u");
    out.push_back(target.User);
  }
  out.push_back("-N");
  out.push_back("-B");
  return out;
}

}  // namespace tavrin::binlog
