/*
 * Picks which snapshots of one pairing to forget, forgets them in one restic call and can then
 * compact the repository. Prune first runs a dry-run `forget` with restic's window policy and
 * sorts what comes back into log ships, physical bases and dumps. Groups holding a base have their
 * dumps decided again by dumpRule. Bases go through baseRule, and ships through walRule against
 * the bases baseRule kept, so baseRule must run first. An object-lock refusal is settled by
 * listing the survivors and gives a partial result rather than a failure.
 */
#include "internal/backup/prune.h"

#include <fmt/format.h>

#include <algorithm>

#include "internal/base/strings.h"

namespace tavrin::backup {

// Prune reads this once, so baseRule and walRule measure their windows from the same instant.
NowFunc clock = SystemNow;

namespace {

using std::chrono::days;
using std::chrono::hours;

// Used when WalKeep is zero or negative; walWindow still raises it to LockFloor.
constexpr Duration kDefaultWalKeep = days(7);

// Every restic call of a prune waits this long for a repository lock held by
// another process (a log ship, a snapshot, another host).
const std::vector<std::string> kRetryLock = {"--retry-lock", "5m"};

// Texts of an object-lock refusal, compared with the lower-cased error text.
constexpr std::string_view kLockWords[] = {"object lock", "objectlock", "worm",
                                           "retention",   "legal hold", "invalidrequest: object is"};

bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

// The calendar day of a snapshot in the zone offset restic printed.
days calendarDay(const resticSnapshot& s) {
  // The offset is added before flooring, so 23:30 UTC with an offset of 3600 seconds falls on the
  // next day.
  return std::chrono::floor<days>(s.Time + std::chrono::seconds(s.ZoneOffset)).time_since_epoch();
}

// The snapshot's tags that begin with "store-", in its own order; empty when it has none.
std::vector<std::string> storeTags(const resticSnapshot& s) {
  std::vector<std::string> out;
  for (const auto& t : s.Tags) {
    if (t.starts_with("store-")) out.push_back(t);
  }
  return out;
}

// WalKeep 0 and LockFloor 10 days give 10 days; WalKeep 3 days and LockFloor 0 give 3 days.
Duration walWindow(const Retention& r) {
  return std::max(r.WalKeep > Duration::zero() ? r.WalKeep : kDefaultWalKeep, r.LockFloor);
}

// Each rule returns Removed in this order, while dumpRule's Kept stays newest first.
void sortByTime(std::vector<resticSnapshot>& v) { std::sort(v.begin(), v.end(), byTime); }

// head is taken by value, so the caller's vector is untouched and the extended copy is returned.
std::vector<std::string> with(std::vector<std::string> head, const std::vector<std::string>& tail) {
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

}  // namespace

// duration_cast truncates, so 90 minutes becomes "1h".
std::string resticHours(Duration d) { return fmt::format("{}h", std::chrono::duration_cast<hours>(d).count()); }

// No window passed to restic is shorter than LockFloor; KeepAll 48h with LockFloor 72h gives
// "--keep-within 72h". The daily flag is added only when KeepDaily is positive.
std::vector<std::string> Retention::forgetPolicy() const {
  std::vector<std::string> args = {"--group-by", "host,paths", "--keep-within",
                                   resticHours(std::max(KeepAll, LockFloor))};
  if (KeepDaily > Duration::zero()) {
    args.insert(args.end(), {"--keep-within-daily", resticHours(std::max(KeepDaily, LockFloor))});
  }
  return args;
}

// Windows run back from the newest dump rather than from now, so a group that stopped dumping
// keeps its last dumps. Sorting newest first makes the first dump seen in a day the one kept;
// `day` changes only for dumps inside the daily window. With KeepAll 0, KeepDaily 2 days and dumps
// at day 5 18:00, day 5 09:00 and day 4 20:00, the first and third are kept and the second
// removed.
Retention::Split Retention::dumpRule(const std::vector<resticSnapshot>& dumps) const {
  Split out;
  if (dumps.empty()) return out;
  std::vector<resticSnapshot> sorted = dumps;
  std::sort(sorted.begin(), sorted.end(),
            [](const resticSnapshot& a, const resticSnapshot& b) { return byTime(b, a); });
  const TimePoint newest = sorted.front().Time;
  const TimePoint allStart = SaturatedSub(newest, std::max(KeepAll, LockFloor));
  const TimePoint dailyStart = SaturatedSub(newest, std::max(KeepDaily, LockFloor));
  std::optional<days> day;
  for (const resticSnapshot& s : sorted) {
    bool keep = s.Time > allStart;
    if (KeepDaily > Duration::zero() && s.Time > dailyStart) {
      const days d = calendarDay(s);
      if (day != d) {
        keep = true;
        day = d;
      }
    }
    (keep ? out.Kept : out.Removed).push_back(s);
  }
  sortByTime(out.Removed);
  return out;
}

// Bases with no store tag share the key "", and a base with several store tags can be the newest
// for each of them. The rest are kept unless strictly older than the cutoff, so a base exactly at
// the cutoff stays.
Retention::Split Retention::baseRule(const std::vector<resticSnapshot>& bases, TimePoint now) const {
  const TimePoint cutoff = SaturatedSub(now, walWindow(*this));
  std::map<std::string, size_t> newest;  // store tag ("" for none) -> index
  for (size_t i = 0; i < bases.size(); ++i) {
    std::vector<std::string> keys = storeTags(bases[i]);
    if (keys.empty()) keys.emplace_back();
    for (const auto& k : keys) {
      auto it = newest.find(k);
      // The comparison is strict, so on equal times the earlier base in the input stays the
      // newest.
      if (it == newest.end() || bases[i].Time > bases[it->second].Time) newest[k] = i;
    }
  }
  std::vector<bool> isNewest(bases.size(), false);
  for (const auto& [k, i] : newest) isNewest[i] = true;

  Split out;
  for (size_t i = 0; i < bases.size(); ++i) {
    const bool keep = isNewest[i] || !(bases[i].Time < cutoff);
    (keep ? out.Kept : out.Removed).push_back(bases[i]);
  }
  sortByTime(out.Removed);
  return out;
}

// Bases without a store tag add nothing to the map.
std::map<std::string, TimePoint> oldestBaseByStore(const std::vector<resticSnapshot>& bases) {
  std::map<std::string, TimePoint> oldest;
  for (const resticSnapshot& b : bases) {
    for (const std::string& tag : storeTags(b)) {
      auto it = oldest.find(tag);
      if (it == oldest.end() || b.Time < it->second) oldest[tag] = b.Time;
    }
  }
  return oldest;
}

// A store with no kept base just uses the cutoff. Example: oldest kept base 10:00, ships 08:00,
// 09:00 and 11:00, cutoff 12:00: the bound becomes 09:00 and only 08:00 is removed. With a cutoff
// of 07:00 nothing is removed.
std::vector<std::string> Retention::walRule(const std::vector<resticSnapshot>& ships,
                                            const std::vector<resticSnapshot>& keptBases, TimePoint now) const {
  const TimePoint cutoff = SaturatedSub(now, walWindow(*this));
  const std::map<std::string, TimePoint> oldest = oldestBaseByStore(keptBases);

  // A ship that names no store, or several, cannot be tied to a base and is
  // never removed.
  std::map<std::string, std::vector<resticSnapshot>> byStore;
  for (const resticSnapshot& s : ships) {
    std::vector<std::string> tags = storeTags(s);
    if (tags.size() == 1) byStore[tags.front()].push_back(s);
  }

  std::vector<resticSnapshot> removed;
  for (auto& [store, group] : byStore) {
    sortByTime(group);
    TimePoint bound = cutoff;
    if (auto it = oldest.find(store); it != oldest.end()) {
      // The newest ship older than the store's oldest kept base is where a
      // replay from that base starts.
      bound = it->second;
      // The group is ascending, so the last assignment is the newest ship before the base.
      for (const resticSnapshot& s : group) {
        if (s.Time < it->second) bound = s.Time;
      }
      bound = std::min(bound, cutoff);
    }
    for (const resticSnapshot& s : group) {
      if (s.Time < bound) removed.push_back(s);
    }
  }
  sortByTime(removed);
  std::vector<std::string> ids;
  ids.reserve(removed.size());
  for (const auto& s : removed) ids.push_back(s.ShortID);
  return ids;
}

// Restic's own lock contention is checked first, so it is never read as an object-lock refusal,
// even when the text also holds a lock word. Access denied counts only when ObjectLock is set.
bool Retention::lockRefused(const Error& err) const {
  const std::string text = AsciiLower(err.Text());
  if (contains(text, "repository is already locked")) return false;
  for (std::string_view w : kLockWords) {
    if (contains(text, w)) return true;
  }
  return ObjectLock && (contains(text, "accessdenied") || contains(text, "access denied"));
}

// Semicolons in Note become commas, so "; " still splits the message cleanly.
std::string PruneResult::Message() const {
  std::vector<std::string> parts = {
      "removed=" + Join(Removed, ","),
      "locked=" + Join(Locked, ","),
      fmt::format("kept={}", Kept),
      fmt::format("compacted={}", Compacted),
  };
  if (Partial) parts.emplace_back("partial=true");
  if (!Note.empty()) {
    std::string note = Note;
    std::replace(note.begin(), note.end(), ';', ',');
    parts.push_back("note=" + note);
  }
  return Join(parts, "; ");
}

// Duplicate short ids collapse in the set.
Result<std::set<std::string>> listSnapshots(const Context& ctx, const CallFunc& call, const std::string& tag) {
  toolbox::TextResult res = call(ctx, with({"snapshots"}, with(kRetryLock, {"--json", "--tag", tag})));
  if (!res.ok()) return Fail(res.status.error());
  std::vector<resticSnapshot> list;
  TAVRIN_TRY(decodeJSONLine(res.text, list));
  std::set<std::string> ids;
  for (const auto& s : list) ids.insert(s.ShortID);
  return ids;
}

Result<PruneResult> Prune(const Context& ctx, const CallFunc& call, const Retention& r, bool compact,
                          const std::string& pairingTag) {
  // An empty tag is rejected before checkTag sees it.
  if (pairingTag.empty()) return Fail("prune: missing pairing tag");
  if (auto st = checkTag(pairingTag); !st) return FailWrap(st.error(), "prune");

  // restic groups the pairing's snapshots by host and path set: dumps and
  // bases (/snap), file snapshots (/files), WAL ships (/wal) and binlog
  // ships (/binlog) fall into separate groups.
  toolbox::TextResult planned = call(
      ctx, with(with({"forget"}, kRetryLock), with({"--dry-run", "--json", "--tag", pairingTag}, r.forgetPolicy())));
  // The dry run only plans; nothing is forgotten until the second forget call.
  if (!planned.ok()) return FailWrap(planned.status.error(), "prune plan");
  std::vector<forgetGroup> groups;
  if (auto st = decodeJSONLine(planned.text, groups); !st) return FailWrap(st.error(), "prune plan");

  PruneResult out;
  std::vector<std::string> removal;
  std::vector<resticSnapshot> ships;
  std::vector<resticSnapshot> bases;
  for (const forgetGroup& g : groups) {
    std::vector<resticSnapshot> keptDumps;
    std::vector<resticSnapshot> removedDumps;
    bool holdsBase = false;
    // A wal or binlog tag wins over base. Ships and bases are collected across all groups, and
    // restic's keep or remove for them is ignored.
    auto classify = [&](const resticSnapshot& s, std::vector<resticSnapshot>& dumps) {
      if (s.HasTag("wal") || s.HasTag("binlog")) {
        ships.push_back(s);
      } else if (s.HasTag("base")) {
        bases.push_back(s);
        holdsBase = true;
      } else {
        dumps.push_back(s);
      }
    };
    for (const auto& s : g.Keep) classify(s, keptDumps);
    for (const auto& s : g.Remove) classify(s, removedDumps);
    if (holdsBase) {
      // A continuously protected installation: its dumps are kept by the
      // agent's own rule rather than restic's.
      std::vector<resticSnapshot> all = keptDumps;
      all.insert(all.end(), removedDumps.begin(), removedDumps.end());
      Retention::Split split = r.dumpRule(all);
      keptDumps = std::move(split.Kept);
      removedDumps = std::move(split.Removed);
    }
    // Only dumps are counted here; bases and ships are added after the loop.
    out.Kept += static_cast<int>(keptDumps.size());
    for (const auto& s : removedDumps) removal.push_back(s.ShortID);
  }

  const TimePoint now = clock();
  Retention::Split baseSplit = r.baseRule(bases, now);
  out.Kept += static_cast<int>(baseSplit.Kept.size());
  for (const auto& s : baseSplit.Removed) removal.push_back(s.ShortID);
  const std::vector<std::string> shipRemoval = r.walRule(ships, baseSplit.Kept, now);
  // Every id in shipRemoval comes from ships, so the difference never goes below zero.
  out.Kept += static_cast<int>(ships.size() - shipRemoval.size());
  removal.insert(removal.end(), shipRemoval.begin(), shipRemoval.end());

  // When nothing is chosen, no forget call runs, but compaction still may.
  if (!removal.empty()) {
    toolbox::TextResult forgot = call(ctx, with(with({"forget"}, kRetryLock), removal));
    if (forgot.ok()) {
      out.Removed = removal;
    } else {
      const Error& ferr = forgot.status.error();
      // Any error other than a lock refusal fails the whole prune and drops the result.
      if (!r.lockRefused(ferr)) return FailWrap(ferr, "prune forget");
      auto survivors = listSnapshots(ctx, call, pairingTag);
      if (!survivors) {
        return Fail(Error(fmt::format("prune forget: {} (and listing the survivors failed: {})", ferr.Text(),
                                      survivors.error().Text()),
                          ferr));
      }
      // Ids still listed count as Locked and as kept; the others were forgotten.
      for (const auto& id : removal) (survivors->contains(id) ? out.Locked : out.Removed).push_back(id);
      out.Kept += static_cast<int>(out.Locked.size());
      out.Partial = true;
      out.Note = "the store kept points still under Object Lock";
    }
  }

  // Compaction runs even after a partial forget. Its failure never fails Prune, but its note
  // replaces the one set by the forget.
  if (compact) {
    toolbox::TextResult pruned = call(ctx, with({"prune"}, kRetryLock));
    if (pruned.ok()) {
      out.Compacted = true;
    } else {
      out.Partial = true;
      const Error& perr = pruned.status.error();
      out.Note = r.lockRefused(perr) ? "the store kept data still under Object Lock"
                                     : "compaction failed: " + toolbox::quoteToolOutput(perr.Text());
    }
  }
  return out;
}

}  // namespace tavrin::backup
