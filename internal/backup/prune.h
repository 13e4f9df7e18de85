// Retention and prune of one pairing's snapshots. Restic's own time-window
// policy decides for plain dump and file snapshots; the agent's rules decide
// for the dumps of continuously protected installations, for physical bases
// and for log ships, keeping the ships that lead forward from every kept
// base. A store under object lock may refuse deletions: such refusals make a
// partial prune, not a failure.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include "internal/backup/catalog.h"
#include "internal/backup/restic.h"
#include "internal/base/time.h"

namespace tavrin::backup {

struct Retention {
  // Keep every dump and file snapshot within this window.
  Duration KeepAll{};
  // Keep the newest dump of each calendar day within this window; 0 or less:
  // no daily rule.
  Duration KeepDaily{};
  // The repository's object-lock period; every window is at least this long.
  Duration LockFloor{};
  // The store has object lock: access-denied errors are lock refusals.
  bool ObjectLock = false;
  // Keep physical bases and log ships within this window; 0 or less: 7 days.
  Duration WalKeep{};

  // restic's policy for `forget`: --group-by host,paths and the windows.
  std::vector<std::string> forgetPolicy() const;

  struct Split {
    std::vector<resticSnapshot> Kept{};
    std::vector<resticSnapshot> Removed{};
  };
  // Dumps of a group that holds a physical base, measured from the newest dump.
  Split dumpRule(const std::vector<resticSnapshot>& dumps) const;
  // Each store keeps its newest base, and every base inside the window.
  Split baseRule(const std::vector<resticSnapshot>& bases, TimePoint now) const;
  // The short ids of the log ships that no kept base needs and that lie
  // outside the window.
  std::vector<std::string> walRule(const std::vector<resticSnapshot>& ships,
                                   const std::vector<resticSnapshot>& keptBases, TimePoint now) const;
  // Whether a failed deletion was refused by the store's object lock (and not,
  // say, by another restic process holding the repository lock).
  bool lockRefused(const Error& err) const;
};

struct PruneResult {
  std::vector<std::string> Removed{};  // short ids forgotten
  std::vector<std::string> Locked{};   // short ids the store refused to forget
  int Kept = 0;                        // the pairing's snapshots that remain
  bool Compacted = false;
  bool Partial = false;  // part of the work was refused or failed
  std::string Note{};

  // "removed=a,b; locked=; kept=12; compacted=true[; partial=true][; note=...]"
  std::string Message() const;
};

// The clock Prune reads once per run; tests replace it.
extern NowFunc clock;

// Forgets the snapshots of the pairing tag that no rule keeps, then, when
// `compact` is set, runs `prune`. Every restic call goes through `call`.
[[nodiscard]] Result<PruneResult> Prune(const Context& ctx, const CallFunc& call, const Retention& r, bool compact,
                                        const std::string& pairingTag);

// Whole hours of a duration as restic reads them: "48h".
std::string resticHours(Duration d);
// Store tag -> time of the earliest base carrying it.
std::map<std::string, TimePoint> oldestBaseByStore(const std::vector<resticSnapshot>& bases);
// The short ids of the snapshots carrying the tag.
[[nodiscard]] Result<std::set<std::string>> listSnapshots(const Context& ctx, const CallFunc& call,
                                                          const std::string& tag);

}  // namespace tavrin::backup
