/*
 * Checks the retention rules that decide which backup snapshots are removed, and the Prune run
 * that applies them. Retention turns its windows into restic forget flags and also applies its own
 * rules to dumps, bases and WAL ships. Prune is driven through a scripted call function that
 * records each restic invocation. That function replays a dry-run plan and canned results for
 * forget, the survivor listing and compaction. A final test repeats the decision against a real
 * repository and checks the exact kept and removed sets.
 */
#include "internal/backup/prune.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/base/strings.h"
#include "testing/backupkit/realrepo.h"

namespace tavrin::backup::prune_test {
namespace {

using namespace std::chrono_literals;
using std::chrono::days;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAreArray;
using Strings = std::vector<std::string>;

// Assumes the text parses; the result is dereferenced without a check, so a malformed literal
// breaks the test rather than failing an expectation.
TimePoint at(std::string_view rfc3339) { return *ParseRFC3339(rfc3339); }

// Fills only the fields the rules read. The zone is an offset in seconds: 7200 puts
// 2024-06-07T23:30Z on June 8 at 01:30 local time, which decides its calendar day.
resticSnapshot snap(std::string shortID, std::string_view time, Strings tags = {}, int zone = 0) {
  resticSnapshot s;
  s.ShortID = std::move(shortID);
  s.Time = at(time);
  s.ZoneOffset = zone;
  s.Tags = std::move(tags);
  return s;
}

// Keeps the input order, so ElementsAre checks the order the rules return as well as the
// membership.
Strings ids(const std::vector<resticSnapshot>& list) {
  Strings out;
  for (const auto& s : list) out.push_back(s.ShortID);
  return out;
}

// Replaces the shared clock with one frozen at a given instant and puts the previous function back
// on scope exit. Each test's fixed "now" therefore ends with the test.
class ScopedClock {
 public:
  explicit ScopedClock(TimePoint now) : old_(clock) {
    clock = [now] { return now; };
  }
  ~ScopedClock() { clock = old_; }

 private:
  NowFunc old_;
};

// resticHours truncates to whole hours: 90min gives 1h and 59min gives 0h. In the policy cases a
// lock floor raises every window below it to its own length. With KeepDaily 10 days and LockFloor
// 20 days, both flags become 480h; with KeepDaily 0 the daily flag is omitted.
TEST(Retention, ResticHoursAndPolicy) {
  EXPECT_EQ(resticHours(48h), "48h");
  EXPECT_EQ(resticHours(days(30)), "720h");
  EXPECT_EQ(resticHours(90min), "1h");
  EXPECT_EQ(resticHours(59min), "0h");

  struct Case {
    Retention r;
    Strings want;
  };
  const std::vector<Case> cases = {
      {{.KeepAll = 48h, .KeepDaily = days(30)},
       {"--group-by", "host,paths", "--keep-within", "48h", "--keep-within-daily", "720h"}},
      {{.KeepAll = 48h, .KeepDaily = 0h, .LockFloor = days(30)}, {"--group-by", "host,paths", "--keep-within", "720h"}},
      {{.KeepAll = 48h, .KeepDaily = days(10), .LockFloor = days(20)},
       {"--group-by", "host,paths", "--keep-within", "480h", "--keep-within-daily", "480h"}},
  };
  for (const auto& c : cases) EXPECT_THAT(c.r.forgetPolicy(), ElementsAreArray(c.want));
}

// The longest windows keep everything: no rule wraps them into short ones.
TEST(Retention, TheLongestWindowsKeepEverything) {
  // Snapshots from 1800 are still within reach, so neither the dump, base nor WAL rule removes
  // anything; Kept lists the newest first.
  const Retention r{.KeepAll = Duration::max(),
                    .KeepDaily = Duration::max(),
                    .LockFloor = Duration::max(),
                    .WalKeep = Duration::max()};
  EXPECT_THAT(r.forgetPolicy(),
              ElementsAre("--group-by", "host,paths", "--keep-within", "2562047h", "--keep-within-daily", "2562047h"));
  const std::vector<resticSnapshot> old = {snap("a", "1800-01-01T00:00:00Z", {"base", "store-db"}),
                                           snap("b", "2024-06-01T00:00:00Z", {"base", "store-db"})};
  const TimePoint now = at("2024-06-20T12:00:00Z");
  EXPECT_THAT(ids(r.dumpRule(old).Kept), ElementsAre("b", "a"));
  EXPECT_THAT(ids(r.baseRule(old, now).Removed), IsEmpty());
  EXPECT_THAT(r.walRule({snap("w", "1800-01-01T00:00:00Z", {"wal", "store-x"})}, {}, now), IsEmpty());
  // A lock floor alone does the same for a short keep window.
  EXPECT_THAT(ids(Retention{.KeepAll = 1h, .LockFloor = Duration::max()}.dumpRule(old).Kept), ElementsAre("b", "a"));
}

// Windows end at the newest dump (June 10 12:00). The all-window covers from June 8 12:00, and the
// daily window opens after June 5 12:00, keeping each local day's newest dump.
TEST(Retention, DumpRuleMeasuresFromTheNewestDump) {
  const Retention r{.KeepAll = 48h, .KeepDaily = days(5)};
  const std::vector<resticSnapshot> dumps = {
      snap("d0608b", "2024-06-08T11:00:00Z"),            // an older dump of a kept day
      snap("d0610", "2024-06-10T12:00:00Z"),             // the newest: the windows end here
      snap("d0609", "2024-06-09T13:00:00Z"),             // inside the all-window
      snap("d0608a", "2024-06-08T12:00:00Z"),            // exactly at the all-window's start: kept as its day's newest
      snap("d0607z", "2024-06-07T23:30:00Z", {}, 7200),  // June 8 in its own offset: not its day's newest
      snap("d0607", "2024-06-07T20:00:00Z"),             // the newest of June 7
      snap("d0606", "2024-06-06T09:00:00Z"),
      snap("d0605", "2024-06-05T12:00:00Z"),  // exactly at the daily window's start: outside
      snap("d0601", "2024-06-01T12:00:00Z"),
  };
  // Kept comes back newest first and Removed oldest first, as the two expectations below show.
  Retention::Split got = r.dumpRule(dumps);
  EXPECT_THAT(ids(got.Kept), ElementsAre("d0610", "d0609", "d0608a", "d0607", "d0606"));
  EXPECT_THAT(ids(got.Removed), ElementsAre("d0601", "d0605", "d0607z", "d0608b"));

  // Without a daily rule only the all-window keeps; the lock floor widens it.
  EXPECT_THAT(ids(Retention{.KeepAll = 48h}.dumpRule(dumps).Kept), ElementsAre("d0610", "d0609"));
  // A 4-day floor makes the all-window start at June 6 12:00: every June 7 and June 8 dump is
  // kept, while d0606 at 09:00 falls just outside.
  EXPECT_THAT(ids(Retention{.KeepAll = 48h, .LockFloor = days(4)}.dumpRule(dumps).Kept),
              ElementsAre("d0610", "d0609", "d0608a", "d0608b", "d0607z", "d0607"));
  // An empty list gives two empty sides rather than an error.
  EXPECT_TRUE(r.dumpRule({}).Kept.empty());
  EXPECT_TRUE(r.dumpRule({}).Removed.empty());
}

// One base is kept per store tag, namely the newest carrying it, plus every base at or after the
// cutoff. Bases without any store tag form one group of their own.
TEST(Retention, BaseRuleKeepsEachStoresNewestBase) {
  const TimePoint now = at("2024-06-20T12:00:00Z");  // cutoff with 7 days: June 13 12:00
  const std::vector<resticSnapshot> bases = {
      snap("db-old", "2024-06-01T10:00:00Z", {"base", "store-db"}),
      snap("db-new", "2024-06-05T10:00:00Z", {"base", "store-db"}),
      snap("db-in", "2024-06-13T12:00:00Z", {"base", "store-db"}),  // exactly at the cutoff: inside
      snap("two", "2024-06-02T10:00:00Z", {"base", "store-a", "store-b"}),
      snap("b-new", "2024-06-03T10:00:00Z", {"base", "store-b"}),
      snap("none-old", "2024-06-01T09:00:00Z", {"base"}),
      snap("none-new", "2024-06-02T09:00:00Z", {"base"}),
  };
  // Kept follows the input order; Removed is oldest first.
  Retention::Split got = Retention{.WalKeep = days(7)}.baseRule(bases, now);
  // db-in is newer than db-new, so db-new is no store's newest any more.
  EXPECT_THAT(ids(got.Kept), ElementsAre("db-in", "two", "b-new", "none-new"));
  EXPECT_THAT(ids(got.Removed), ElementsAre("none-old", "db-old", "db-new"));

  // WalKeep 0 means 7 days; a longer lock floor widens the window.
  EXPECT_EQ(ids(Retention{}.baseRule(bases, now).Kept), ids(got.Kept));
  // A 16-day floor moves the cutoff to June 4 12:00, so db-new (June 5) is inside the window and
  // kept.
  EXPECT_THAT(ids(Retention{.LockFloor = days(16)}.baseRule(bases, now).Removed), ElementsAre("none-old", "db-old"));
}

// The WAL rule returns only the short IDs to remove, oldest first.
TEST(Retention, WalRuleKeepsTheShipsOfKeptBases) {
  const TimePoint now = at("2024-06-20T12:00:00Z");
  const Retention r{.WalKeep = days(7)};  // cutoff June 13 12:00
  const Strings db = {"wal", "store-db"};
  const std::vector<resticSnapshot> ships = {
      snap("s1205", "2024-06-01T12:05:00Z", db),
      snap("s1150", "2024-06-01T11:50:00Z", db),
      snap("s1155", "2024-06-01T11:55:00Z", db),
      snap("x1100", "2024-06-01T11:00:00Z", {"wal", "store-x"}),
      snap("x1400", "2024-06-14T11:00:00Z", {"wal", "store-x"}),
      snap("two", "2024-05-01T11:00:00Z", {"wal", "store-db", "store-x"}),
      snap("none", "2024-05-01T11:00:00Z", {"binlog"}),
  };
  // For store-db the base at 12:00 has s1155 as its newest earlier ship. s1155 and everything
  // after it stays, and s1150 goes. Store-x has no kept base, so only x1400 (inside the window)
  // stays.
  const std::vector<resticSnapshot> kept = {snap("b", "2024-06-01T12:00:00Z", {"base", "store-db"})};
  // Ships before the base's predecessor ship go; a store without a kept base
  // keeps only its ships inside the window; ships tied to no single store stay.
  EXPECT_THAT(r.walRule(ships, kept, now), ElementsAre("x1100", "s1150"));
  // Without kept bases every single-store ship before the cutoff goes. "two" (two stores) and
  // "none" (no store tag) stay despite their age.
  EXPECT_THAT(r.walRule(ships, {}, now), ElementsAre("x1100", "s1150", "s1155", "s1205"));

  // A base inside the window: the bound is clamped to the cutoff.
  const std::vector<resticSnapshot> recent = {snap("b2", "2024-06-19T12:00:00Z", {"base", "store-db"})};
  const std::vector<resticSnapshot> late = {
      snap("l1", "2024-06-12T12:00:00Z", db),
      snap("l2", "2024-06-18T12:00:00Z", db),
      snap("l3", "2024-06-19T13:00:00Z", db),
  };
  // The predecessor ship l2 lies after the cutoff, so the bound drops back to June 13 12:00. Only
  // l1 is older than that.
  EXPECT_THAT(r.walRule(late, recent, now), ElementsAre("l1"));

  // Each store tag maps to the oldest time among snapshots carrying it: "a" counts for both
  // stores. "c" carries no store tag and adds nothing, although it is the oldest.
  EXPECT_EQ((oldestBaseByStore({snap("a", "2024-06-02T00:00:00Z", {"store-db", "store-x"}),
                                snap("b", "2024-06-01T00:00:00Z", {"store-db"}), snap("c", "2024-05-01T00:00:00Z")})),
            (std::map<std::string, TimePoint>{{"store-db", at("2024-06-01T00:00:00Z")},
                                              {"store-x", at("2024-06-02T00:00:00Z")}}));
}

// "Access denied" in any case counts only with ObjectLock set. Legal hold, Object Lock, WORM and
// retention period count regardless of it. Text about restic's own repository lock is never a
// refusal, even when such words appear in it.
TEST(Retention, LockRefusals) {
  struct Case {
    std::string text;
    bool object_lock;
    bool want;
  };
  const std::vector<Case> cases = {
      {"AccessDenied: Access Denied", true, true},
      {"accessdenied", false, false},
      {"s3: access denied for key", true, true},
      {"object is under Legal Hold", false, true},
      {"Object Lock configuration prevents deletion", false, true},
      {"ObjectLock", false, true},
      {"WORM storage", false, true},
      {"Retention period active", false, true},
      {"InvalidRequest: Object is WORM protected", false, true},
      {"unable to create lock in backend: repository is already locked by PID 7 (legal hold)", true, false},
      {"Repository Is Already Locked, AccessDenied", true, false},
      {"exit status 1: connection refused", true, false},
  };
  for (const auto& c : cases) {
    // The text is wrapped in an Error, so the check reads the message as restic's failure would
    // carry it.
    EXPECT_EQ(Retention{.ObjectLock = c.object_lock}.lockRefused(Error(c.text)), c.want) << c.text;
  }
}

// The four leading fields always appear. partial and note are added only when set, and each
// semicolon inside the note becomes a comma so that "; " keeps separating the fields.
TEST(PruneResult, Message) {
  struct Case {
    PruneResult r;
    std::string want;
  };
  const std::vector<Case> cases = {
      {{.Removed = {"a1b2c3d4", "e5f6a7b8"}, .Kept = 12, .Compacted = true},
       "removed=a1b2c3d4,e5f6a7b8; locked=; kept=12; compacted=true"},
      {{}, "removed=; locked=; kept=0; compacted=false"},
      {{.Removed = {"a"}, .Locked = {"b", "c"}, .Kept = 3, .Partial = true, .Note = "x; y;z"},
       "removed=a; locked=b,c; kept=3; compacted=false; partial=true; note=x, y,z"},
      {{.Note = "n"}, "removed=; locked=; kept=0; compacted=false; note=n"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.r.Message(), c.want);
}

// A restic stand-in for Prune: answers by the first argument, records every call.
struct Script {
  std::string plan;  // the dry run's output
  toolbox::TextResult forget{};
  toolbox::TextResult listing{};
  toolbox::TextResult compact{};
  toolbox::TextResult dryRunFailure{};
  // Every argument list in call order, so tests can assert the exact sequence of restic
  // invocations.
  std::vector<Strings> calls;

  // The lambda captures this, so the Script must outlive the returned function. A default result
  // counts as success here, which is how the cases passing {} reach the plan.
  CallFunc fn() {
    return [this](const Context&, const Strings& args) -> toolbox::TextResult {
      calls.push_back(args);
      if (args[0] == "forget") {
        if (std::find(args.begin(), args.end(), "--dry-run") != args.end()) {
          if (!dryRunFailure.ok()) return dryRunFailure;
          return {.text = plan};
        }
        return forget;
      }
      if (args[0] == "snapshots") return listing;
      return compact;
    };
  }
};

// The full id is the short id with "ffff" appended; only the short id is compared in the results.
nlohmann::json snapJSON(const std::string& id, const std::string& time, const Strings& tags) {
  return {{"short_id", id}, {"id", id + "ffff"}, {"time", time}, {"tags", tags}, {"hostname", "agent"}};
}

// One group of the dry run: restic's keep and remove lists.
nlohmann::json group(const std::vector<nlohmann::json>& keep, const std::vector<nlohmann::json>& remove) {
  // An empty remove list is written as JSON null rather than an empty array, so decoding must
  // accept both forms.
  return {{"host", "agent"}, {"keep", keep}, {"remove", remove.empty() ? nlohmann::json() : nlohmann::json(remove)}};
}

const Error kExit1("exit status 1");

TEST(Prune, CallsAndClassification) {
  ScopedClock now(at("2024-06-20T12:00:00Z"));  // WalKeep 7 days: cutoff June 13 12:00
  const Strings pair = {"pairing-p", "epoch-1"};
  const Strings base = {"base", "pairing-p", "epoch-1", "store-db"};
  const Strings ship = {"wal", "pairing-p", "epoch-1", "store-db"};
  Script s;
  // A text line precedes the JSON array, so Prune has to find the JSON inside restic's mixed
  // output.
  s.plan = "Applying Policy: keep within 48h\n" +
           nlohmann::json::array(
               {// /snap with a base: the agent's rule for the dumps, restic's ignored for the bases.
                group({snapJSON("d20", "2024-06-20T10:00:00Z", pair), snapJSON("b19", "2024-06-19T10:00:00Z", base),
                       snapJSON("d10", "2024-06-10T10:00:00Z", pair)},
                      {snapJSON("d15", "2024-06-15T10:00:00Z", pair), snapJSON("b01", "2024-06-01T10:00:00Z", base),
                       snapJSON("b05", "2024-06-05T10:00:00Z", base)}),
                // /files: restic decides.
                group({snapJSON("f20", "2024-06-20T09:00:00Z", pair)}, {snapJSON("f01", "2024-06-01T09:00:00Z", pair)}),
                // /wal: restic would keep them all.
                group({snapJSON("w01", "2024-06-01T09:00:00Z", ship), snapJSON("w16", "2024-06-16T09:00:00Z", ship),
                       snapJSON("w19", "2024-06-19T09:00:00Z", ship)},
                      {})})
               .dump() +
           "\n";
  // KeepDaily 7 days becomes --keep-within-daily 168h in the dry run, and the daily window for the
  // agent's dump rule starts after June 13 10:00.
  const Retention r{.KeepAll = 48h, .KeepDaily = days(7), .WalKeep = days(7)};
  auto got = Prune(Context::Background(), s.fn(), r, /*compact=*/true, "pairing-p");
  ASSERT_TRUE(got.has_value()) << got.error().Text();

  // Dumps: d20 (all-window), d15 (newest of its day in the daily window, although
  // restic would remove it); d10 goes although restic would keep it. Bases:
  // b19 (newest); b05 and b01 are past the cutoff. Ships: the bound, w19 (the
  // newest ship older than the oldest kept base b19), is clamped to the
  // cutoff: only w01 goes.
  EXPECT_THAT(got->Removed, ElementsAre("d10", "f01", "b01", "b05", "w01"));
  EXPECT_TRUE(got->Locked.empty());
  // Kept counts every snapshot left across the three groups, whichever rule kept it.
  EXPECT_EQ(got->Kept, 6);  // d20 d15 f20 b19 w16 w19
  EXPECT_TRUE(got->Compacted);
  EXPECT_FALSE(got->Partial);
  EXPECT_EQ(got->Message(), "removed=d10,f01,b01,b05,w01; locked=; kept=6; compacted=true");

  // In order: the dry run, one forget with the removals, then prune because compact was requested.
  ASSERT_EQ(s.calls.size(), 3u);
  EXPECT_THAT(s.calls[0], ElementsAreArray(Strings{"forget", "--retry-lock", "5m", "--dry-run", "--json", "--tag",
                                                   "pairing-p", "--group-by", "host,paths", "--keep-within", "48h",
                                                   "--keep-within-daily", "168h"}));
  // The IDs reach restic in the same order as Removed.
  EXPECT_THAT(s.calls[1], ElementsAreArray(Strings{"forget", "--retry-lock", "5m", "d10", "f01", "b01", "b05", "w01"}));
  EXPECT_THAT(s.calls[2], ElementsAre("prune", "--retry-lock", "5m"));
}

// With nothing to remove and no compaction requested, the dry run is the only call made.
TEST(Prune, NothingToRemoveIssuesNoForget) {
  ScopedClock now(at("2024-06-20T12:00:00Z"));
  Script s;
  s.plan = nlohmann::json::array({group({snapJSON("d1", "2024-06-20T10:00:00Z", {"pairing-p"}),
                                         snapJSON("b1", "2024-06-19T10:00:00Z", {"base", "store-db"}),
                                         snapJSON("w1", "2024-06-19T11:00:00Z", {"wal", "store-db"})},
                                        {})})
               .dump();
  // Every snapshot falls inside some window: d1 is in the all-window, b1 is its store's newest
  // base, and w1 follows the kept base.
  auto got = Prune(Context::Background(), s.fn(), Retention{.KeepAll = 48h, .KeepDaily = days(30)}, false, "pairing-p");
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(got->Message(), "removed=; locked=; kept=3; compacted=false");
  EXPECT_EQ(s.calls.size(), 1u);
}

// A plan that removes three snapshots of restic's own choice.
std::string threeToRemove() {
  return nlohmann::json::array({group({snapJSON("k1", "2024-06-20T10:00:00Z", {"pairing-p"})},
                                      {snapJSON("r1", "2024-06-01T10:00:00Z", {"pairing-p"}),
                                       snapJSON("r2", "2024-06-02T10:00:00Z", {"pairing-p"}),
                                       snapJSON("r3", "2024-06-03T10:00:00Z", {"pairing-p"})})})
      .dump();
}

// Output of the survivor listing; the time is irrelevant because only presence is checked.
std::string survivorsJSON(const Strings& ids) {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& id : ids) list.push_back(snapJSON(id, "2024-06-01T10:00:00Z", {"pairing-p"}));
  return list.dump();
}

// When forget is refused by a lock, Prune lists the survivors: removals still present become
// Locked, and the others count as removed. Kept adds the locked ones to the plan's kept count.
// With survivors r1, r2 and r3, that gives 1 + 3 = 4.
TEST(Prune, ObjectLockRefusals) {
  ScopedClock now(at("2024-06-20T12:00:00Z"));
  const std::string big(3000, 'z');
  struct Case {
    std::string name;
    bool object_lock;
    std::string forget_error;
    std::optional<std::string> survivors;      // absent: the listing fails
    std::optional<std::string> compact_error;  // absent: no compaction asked
    std::string want;                          // the message, or the error text
    bool want_error = false;
  };
  const std::vector<Case> cases = {
      {"access denied under object lock", true, "Fatal: AccessDenied: Access Denied", survivorsJSON({"k1", "r2"}),
       std::nullopt,
       "removed=r1,r3; locked=r2; kept=2; compacted=false; partial=true; note=the store kept points "
       "still under Object Lock"},
      {"access denied without object lock is an error", false, "Fatal: AccessDenied: Access Denied", std::nullopt,
       std::nullopt, "prune forget: Fatal: AccessDenied: Access Denied", true},
      {"legal hold always refuses", false, "remove r1: object under Legal Hold", survivorsJSON({"r1", "r2", "r3"}),
       std::nullopt,
       "removed=; locked=r1,r2,r3; kept=4; compacted=false; partial=true; note=the store kept points "
       "still under Object Lock"},
      {"restic's own lock is a failure", true, "repository is already locked exclusively (AccessDenied)", std::nullopt,
       std::nullopt, "prune forget: repository is already locked exclusively (AccessDenied)", true},
      {"survivors cannot be listed", true, "legal hold", std::nullopt, std::nullopt,
       "prune forget: legal hold (and listing the survivors failed: exit status 1)", true},
      {"compaction refused by the lock replaces the note", true, "legal hold", survivorsJSON({"r1"}),
       "Fatal: AccessDenied deleting pack",
       "removed=r2,r3; locked=r1; kept=2; compacted=false; partial=true; note=the store kept data still under "
       "Object Lock"},
      {"compaction failing otherwise", false, "", std::nullopt, "  " + big + "  ",
       "removed=r1,r2,r3; locked=; kept=1; compacted=false; partial=true; note=compaction failed: " +
           std::string(2000, 'z') + "…"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Script s;
    s.plan = threeToRemove();
    // An empty text leaves forget succeeding.
    if (!c.forget_error.empty()) s.forget = {.status = Fail(Error(c.forget_error))};
    // Without survivors the listing fails with kExit1, which ends up in the combined error text.
    s.listing = c.survivors ? toolbox::TextResult{.text = *c.survivors} : toolbox::TextResult{.status = Fail(kExit1)};
    if (c.compact_error) s.compact = {.status = Fail(Error(*c.compact_error))};
    // Compaction is requested exactly when the case supplies a compaction error.
    auto got = Prune(Context::Background(), s.fn(), Retention{.KeepAll = 48h, .ObjectLock = c.object_lock},
                     c.compact_error.has_value(), "pairing-p");
    if (c.want_error) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Text(), c.want);
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    EXPECT_EQ(got->Message(), c.want);
    // The third call is the survivor listing, restricted to the pairing tag.
    if (c.survivors) {
      ASSERT_GE(s.calls.size(), 3u);
      EXPECT_THAT(s.calls[2], ElementsAre("snapshots", "--retry-lock", "5m", "--json", "--tag", "pairing-p"));
    }
  }
}

// Each failure surfaces before any forget runs. Tag checks produce "prune:" errors, and problems
// with the dry run produce "prune plan:" errors.
TEST(Prune, PlanFailures) {
  struct Case {
    std::string name;
    std::string tag;
    toolbox::TextResult dry_failure;
    std::string plan;
    std::string want;
  };
  // A comma in the tag would make restic read a second tag, so the tag is rejected outright.
  // Decoding errors name the JSON path, such as [0].keep.
  const std::vector<Case> cases = {
      {"missing pairing tag", "", {}, "[]", "prune: missing pairing tag"},
      {"a tag that would add another",
       "pairing-p,base",
       {},
       "[]",
       "prune: snapshot tag \"pairing-p,base\" is not a safe tag"},
      {"dry run fails", "pairing-p", {.status = Fail(kExit1)}, "", "prune plan: exit status 1"},
      {"no JSON",
       "pairing-p",
       {},
       "Fatal: wrong password",
       "prune plan: no JSON in restic output: Fatal: wrong password"},
      {"undecodable JSON", "pairing-p", {}, "[{\"keep\":3}]", "prune plan: [0].keep: expected array, got number"},
  };
  for (const auto& c : cases) {
    Script s;
    s.plan = c.plan;
    s.dryRunFailure = c.dry_failure;
    auto got = Prune(Context::Background(), s.fn(), Retention{.KeepAll = 48h}, true, c.tag);
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(got.error().Text(), c.want) << c.name;
  }
}

using PruneReal = testkit::RealRepoTest;

// Now is June 10 12:00 and WalKeep is 7 days, so the cutoff is June 3 12:00. The oldest kept base
// (June 5 10:00) bounds the ships, and that bound is clamped to the cutoff, so the June 4 ship
// stays.
TEST_F(PruneReal, ExactSetsOverRealSnapshots) {
  const Context ctx = Context::Background();
  const Restic& r = real.repo;
  // The repository must exist before snapshots can be taken with chosen times.
  ASSERT_TRUE(r.EnsureRepo(ctx).has_value());

  const std::string snapDir = real.NewDir("snap", {{"db/dump", "dump"}});
  const std::string walDir = real.NewDir("wal", {{"seg", "wal"}});
  const std::string filesDir = real.NewDir("files", {{"root/index.html", "<html>"}});
  const Strings pair = {"pairing-p", "epoch-1"};
  const Strings base = {"base", "pairing-p", "epoch-1", "store-db", "timeline-1"};
  const Strings ship = {"wal", "pairing-p", "epoch-1", "store-db", "timeline-1"};
  struct Taken {
    std::string name;
    std::string when;
    std::string src;
    std::string path;
    Strings tags;
    bool kept;
  };
  // The /files group has no base, so restic's windows decide it: 48h and 72h back from its newest
  // snapshot. The other pairing is outside the --tag filter and is never touched.
  const std::vector<Taken> plan = {
      {"dump newest", "2024-06-10 11:00:00", snapDir, "/snap", pair, true},
      {"dump within 48h", "2024-06-09 20:00:00", snapDir, "/snap", pair, true},
      {"dump newest of its day", "2024-06-08 10:00:00", snapDir, "/snap", pair, true},
      {"dump older of that day", "2024-06-08 09:00:00", snapDir, "/snap", pair, false},
      {"dump before the daily window", "2024-06-06 10:00:00", snapDir, "/snap", pair, false},
      {"base newest", "2024-06-10 10:00:00", snapDir, "/snap", base, true},
      {"base inside the window", "2024-06-05 10:00:00", snapDir, "/snap", base, true},
      {"base past the cutoff", "2024-06-01 10:00:00", snapDir, "/snap", base, false},
      {"ship past the cutoff", "2024-06-01 11:00:00", walDir, "/wal", ship, false},
      {"ship before the oldest kept base", "2024-06-04 09:00:00", walDir, "/wal", ship, true},
      {"ship right before it", "2024-06-05 09:00:00", walDir, "/wal", ship, true},
      {"ship after it", "2024-06-05 11:00:00", walDir, "/wal", ship, true},
      {"files newest", "2024-06-10 09:00:00", filesDir, "/files", pair, true},
      {"files outside restic's windows", "2024-06-02 09:00:00", filesDir, "/files", pair, false},
      {"another pairing", "2024-01-01 09:00:00", snapDir, "/snap", {"pairing-q", "epoch-1"}, true},
  };
  Strings kept;
  Strings removed;
  for (const auto& t : plan) {
    auto id = real.SnapshotAt(t.when, t.src, t.path, t.tags);
    ASSERT_TRUE(id.has_value()) << t.name << ": " << id.error().Text();
    (t.kept ? kept : removed).push_back(*id);
  }

  // The clock is set only after the snapshots are taken, so it affects only the rules' "now".
  ScopedClock now(at("2024-06-10T12:00:00Z"));  // cutoff June 3 12:00
  const Retention retention{.KeepAll = 48h, .KeepDaily = days(3), .WalKeep = days(7)};
  auto got = Prune(ctx, r.Caller(), retention, /*compact=*/true, "pairing-p");
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_THAT(got->Removed, UnorderedElementsAreArray(removed));
  EXPECT_TRUE(got->Locked.empty());
  // Kept counts only the pairing under prune, hence one less than the kept list.
  EXPECT_EQ(got->Kept, static_cast<int>(kept.size()) - 1);  // the other pairing is not counted
  EXPECT_TRUE(got->Compacted);
  EXPECT_FALSE(got->Partial);
  EXPECT_EQ(got->Message(), "removed=" + Join(got->Removed, ",") +
                                "; locked=; kept=" + std::to_string(kept.size() - 1) + "; compacted=true");

  // What restic holds now is exactly the kept set.
  auto left = r.snapshotList(ctx, {});
  // The listing covers every tag, so snapshots of the other pairing must still be present for the
  // sets to match.
  ASSERT_TRUE(left.has_value()) << left.error().Text();
  EXPECT_THAT(ids(*left), UnorderedElementsAreArray(kept));
}

}  // namespace
}  // namespace tavrin::backup::prune_test
