// The checks that run only when a bundle's prechecks.json declares them with
// params.
#include <fmt/format.h>

#include <map>

#include "internal/base/strings.h"
#include "pkg/checks/builtin.h"

namespace tavrin::checks::detail {

namespace {

// Remediation given whenever a declared param is missing, of the wrong type or empty, because only
// a re-signed bundle can change params.
constexpr const char* kParamRemedy = "Fix prechecks.json in the bundle and re-sign it.";
// Given when the agent reports zero disk or memory, which these checks read as capacity not known
// rather than as no capacity.
constexpr const char* kCapacityRemedy = "Retry once the agent can read host capacity.";

}  // namespace

// Reads minFrom before looking at FromVersion, so a malformed declaration fails even on a first
// install. Versions are compared segment by segment as numbers: with minFrom 2.1, the version
// 2.0.9 fails, while 2.1.0 and 2.10 both pass.
CheckResult minFromVersionCheck(const base& b, const Context&, const CheckInput& in) {
  auto minFrom = paramString(in.Params.get(), "minFrom");
  if (!minFrom) return b.fail(minFrom.error().Text(), kParamRemedy);
  // A first install has no source version to order against minFrom, so the guard passes here
  // instead of failing.
  if (in.FromVersion.empty()) return b.ok("no previous version (first install); upgrade-path guard not applicable");
  auto order = compareVersions(in.FromVersion, *minFrom);
  // Either side may be unparsable, and both texts are quoted in the message so the user can tell
  // which one broke.
  if (!order) {
    return b.fail(fmt::format("cannot compare {} with minFrom {}: {}", Quote(in.FromVersion), Quote(*minFrom),
                              order.error().Text()),
                  "Use dot-separated numeric versions in prechecks.json.");
  }
  // Only a strictly older version fails; an equal version such as 2.1.0 against 2.1 compares as 0
  // and passes.
  if (*order < 0) {
    return b.fail(
        fmt::format("installed version {} is older than the minimum upgrade source {}", in.FromVersion, *minFrom),
        fmt::format("Upgrade to {} first, then to {}.", *minFrom, in.ToVersion));
  }
  return b.ok(fmt::format("installed version {} satisfies the minimum upgrade source {}", in.FromVersion, *minFrom));
}

// Steps run in a fixed order: params, then the runtime pointer, then one ServiceHealth query, then
// a lookup of each wanted name. Every absent name is reported before any unready one, so a missing
// db hides a worker that is still starting.
CheckResult servicePreconditionsCheck(const base& b, const Context& ctx, const CheckInput& in) {
  auto wanted = paramStrings(in.Params.get(), "services");
  if (!wanted) return b.fail(wanted.error().Text(), kParamRemedy);
  if (!in.Runtime) {
    return b.fail("no container client available; cannot verify service preconditions",
                  "This is an agent wiring fault, not a host problem.");
  }
  auto states = in.Runtime->ServiceHealth(ctx);
  // A failed query carries no remediation; the runtime's error text is the only hint the user
  // gets.
  if (!states) return b.fail("could not query services: " + states.error().Text());
  std::map<std::string, ServiceState> byName;
  // Keyed by name, so when the runtime reports a name twice, the later state replaces the earlier
  // one.
  for (const ServiceState& s : *states) byName[s.Name] = s;
  std::vector<std::string> missing;
  std::vector<std::string> notReady;
  for (const std::string& name : *wanted) {
    auto it = byName.find(name);
    if (it == byName.end()) {
      missing.push_back(name);
    } else if (!ready(it->second)) {
      // A precondition service must be up; one that exited is not, cleanly
      // or not.
      notReady.push_back(fmt::format("{} ({})", name, condition(it->second)));
    }
  }
  // Missing names are joined in the order the params list them, for example "db, cache".
  if (!missing.empty()) {
    return b.fail("service(s) not present in this installation: " + Join(missing, ", "),
                  "Check the service names in prechecks.json match compose.yaml.");
  }
  if (!notReady.empty()) {
    return b.fail("service(s) not ready: " + Join(notReady, ", "),
                  "Bring the installation to a healthy state, then retry the operation.");
  }
  // Counts the requested names with repeats included, so services db, web, db report 3.
  return b.ok(fmt::format("{} required service(s) ready", wanted->size()));
}

// Both floors are parsed before either is judged, so a bad minMemMiB is reported even when the
// disk reading is zero. The disk floor is judged first and returns on failure. Memory is judged
// only after the disk floor passes, and each passing floor adds a note; the notes are joined with
// "; ".
CheckResult resourceFloorCheck(const base& b, const Context&, const CheckInput& in) {
  auto minFree = paramFloat(in.Params.get(), "minFreeGiB");
  if (!minFree) return b.fail(minFree.error().Text(), kParamRemedy);
  auto minMem = paramFloat(in.Params.get(), "minMemMiB");
  if (!minMem) return b.fail(minMem.error().Text(), kParamRemedy);
  // An absent param parses successfully with present false; a check that set neither floor would
  // pass vacuously, so it fails instead.
  if (!minFree->present && !minMem->present) {
    return b.fail("neither minFreeGiB nor minMemMiB set; the check would assert nothing",
                  "Set at least one floor in prechecks.json, or drop the entry.");
  }
  std::vector<std::string> notes;
  if (minFree->present) {
    const uint64_t free = in.Caps.DiskBytes;
    // Zero counts as an unread value, so even a floor of 0 fails here rather than passing on an
    // unknown disk.
    if (free == 0)
      return b.fail("could not determine free disk space; cannot assert the declared floor", kCapacityRemedy);
    // A floor that is negative or not a number is taken as no floor at all
    // rather than as an arbitrary one.
    const uint64_t need = BytesOf(minFree->value, kGiB);
    // Compared in exact bytes: 10 GiB less one byte fails, although both sides print as 10.0 GiB.
    if (free < need) {
      return b.fail(fmt::format("{} free; this app requires {}", humanBytes(free), humanBytes(need)),
                    "Free space or resize the disk, then retry.");
    }
    notes.push_back(fmt::format("{} free (needs {})", humanBytes(free), humanBytes(need)));
  }
  if (minMem->present) {
    const uint64_t host = in.Caps.MemoryBytes;
    if (host == 0) return b.fail("could not determine host memory; cannot assert the declared floor", kCapacityRemedy);
    // Fractions survive the conversion: 1536.5 MiB needs half a MiB more than 1536 MiB, so a host
    // with exactly 1536 MiB fails.
    const uint64_t need = BytesOf(minMem->value, kMiB);
    if (host < need) {
      return b.fail(fmt::format("host has {} of memory; this app requires {}", humanBytes(host), humanBytes(need)),
                    "Move the installation to a larger server, then retry.");
    }
    notes.push_back(fmt::format("{} memory (needs {})", humanBytes(host), humanBytes(need)));
  }
  return b.ok(Join(notes, "; "));
}

}  // namespace tavrin::checks::detail
