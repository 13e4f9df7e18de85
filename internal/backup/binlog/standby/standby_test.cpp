// The binlog standby against real servers: a standby seeded from the base
// of the real base dump and fed the real ships of a primary, its cursor row
// read back from the standby itself.
#include "internal/backup/binlog/standby/standby.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/backup/binlog/standby/fixture_test.h"
#include "internal/backup/binlog/standby/ships.h"

namespace tavrin::binlog {
namespace {

using ::testing::HasSubstr;

// A ship's id becomes a directory below the work directory: one that names
// the directory itself or its parent is refused before restic runs.
TEST(FetchCopies, AShipIdThatIsNoPathElementIsRefused) {
  // Each restic call is recorded here, with its arguments joined by spaces, in place of running
  // it.
  std::vector<std::string> ran;
  backup::Restic r;
  r.Runner = [&](const Context&, const dockercli::Call& c) {
    ran.push_back(fmt::format("{}", fmt::join(c.Args, " ")));
    return dockercli::Outcome{};
  };
  // All five ids are expected to fail with the same text; each is checked separately under its own
  // trace.
  for (const std::string id : {".", "..", "a/b", "-x", ""}) {
    SCOPED_TRACE(id);
    backup::resticSnapshot ship;
    ship.ShortID = id;
    auto got = fetchCopies(Context::Background(), r, {ship}, "/var/lib/agent/work");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Text(), fmt::format("restore binlog ship {}: not a snapshot id", id));
  }
  // An empty record across all five ids shows that every refusal came before restic was invoked at
  // all.
  EXPECT_TRUE(ran.empty()) << ::testing::PrintToString(ran);
}

class Standby : public testkit::BinlogRepo {
 protected:
  void SetUp() override {
    BinlogRepo::SetUp();
    // When the repository fixture skipped or failed fatally, no standby server is taken and the
    // rest of the setup is not run.
    if (IsSkipped() || HasFatalFailure()) return;
    auto s = tavrin::testkit::SharedMariaDB("standby", {});
    ASSERT_TRUE(s.has_value()) << s.error().Text();
    standbyDB = *s;
    // Dropping the cursor database and `app` gives each test a standby with no cursor row and no
    // application data, so its first hydrate always seeds.
    ASSERT_TRUE(standbyDB->SQL("DROP DATABASE IF EXISTS tavrin_dr; DROP DATABASE IF EXISTS app;").has_value());
    // Every client run on a script leaves what it was fed in a log.
    fake().WriteTool("mariadb", "t=$(mktemp)\ncat > \"$t\"\n{ cat \"$t\"; printf '\\n====\\n'; } >> " + clientLog() +
                                    "\nexec " + proc::LookPath("mariadb") + " \"$@\" < \"$t\"\n");
    // The shipper is ensured once here so that the tests' `ship()` calls have something to run
    // against.
    auto ensured = shipper().ensure(Context::Background());
    ASSERT_TRUE(ensured.has_value()) << ensured.error().Text();
  }

  // Built fresh on each call, but always with the same work directory under the repository
  // directory; the tests check through `standby().WorkDir` that an operation removed it.
  BinlogStandby standby() {
    BinlogStandby b;
    b.PairingID = pairing;
    b.Epoch = epoch;
    b.Store.Spec.Name = std::string(testkit::kStore);
    b.Store.Spec.Engine = "mysql";
    // Only `app` is named as a database of the store; it is the schema the tests write into and
    // compare by checksums.
    b.Store.Target = {.Host = standbyDB->Host(),
                      .Port = standbyDB->Port(),
                      .User = standbyDB->Admin(),
                      .Password = standbyDB->Password(),
                      .Databases = {"app"}};
    b.Store.Image = image;
    // The tool containers use the host network, so the standby's host and port reach it as they do
    // from the test.
    b.Store.Net = std::string(toolbox::kNetHost);
    b.Restic = repo.repo;
    b.WorkDir = fs::Join(repo.dir(), "standby-work");
    return b;
  }

  // The standby's own row, as the standby reads it.
  std::optional<binlogCursor> row() {
    // The row is read straight from the standby server with the cursor's own read query and
    // parser, independent of the agent's view.
    auto out = standbyDB->SQL(cursorReadSQL(std::string(testkit::kStore)));
    EXPECT_TRUE(out.has_value()) << (out ? "" : out.error().Text());
    auto read = parseBinlogCursor(out.value_or(""));
    EXPECT_TRUE(read.has_value()) << (read ? "" : read.error().Text());
    // A failed read or parse is recorded as a non-fatal failure and returns no row, which is the
    // same as a server without a row.
    return read ? read->Cursor : std::nullopt;
  }

  void write(int from, int rows) {
    std::string values;
    // For example, `write(100, 2)` inserts `(100, REPEAT('x', 150)),(101, REPEAT('x', 150))`; only
    // the first tuple has no leading comma.
    for (int i = 0; i < rows; ++i) values += fmt::format("{}({}, REPEAT('x', 150))", i == 0 ? "" : ",", from + i);
    sql("INSERT INTO app.t VALUES " + values + ";");
  }

  // The replays that hydrate ran: the mariadb-binlog file arguments of the
  // replay containers since the last clear.
  std::vector<std::string> replayedFiles() {
    // Only containers whose arguments include "binlog-replay" are counted, and from them only the
    // arguments below `/work/ships/`, which are the files handed to mariadb-binlog.
    std::vector<std::string> out;
    for (const auto& c : fake().Calls()) {
      if (!c.HasArg("binlog-replay")) continue;
      for (const std::string& a : c.args) {
        if (a.starts_with("/work/ships/")) out.push_back(a);
      }
    }
    return out;
  }

  // The fake client appends every script it is fed here, each one followed by a "\n====\n"
  // separator that the seed-order check splits on.
  std::string clientLog() const { return fs::Join(repo.dir(), "client.log"); }

  tavrin::testkit::MariaDB* standbyDB = nullptr;
};

TEST_F(Standby, SeedThenCatchUpOnlyOnTheNewShips) {
  // Rows 0–19 go into the base; rows 100–119 and 200–219 come after it, on either side of a binlog
  // rotation, so the first ship holds two binlog files and the seed replays `Files == 2`.
  write(0, 20);
  const std::string baseID = takeBase();
  write(100, 20);
  sql("FLUSH BINARY LOGS;");
  write(200, 20);
  const std::string ship1 = ship();
  const std::string at1 = primaryPosition();
  const std::string sums1 = checksums(*primary);

  auto first = HydrateBinlogStandby(Context::Background(), baseID, standby());
  ASSERT_TRUE(first.has_value()) << first.error().Text();
  EXPECT_TRUE(first->Seeded);
  EXPECT_EQ(first->Files, 2);
  EXPECT_EQ(first->AppliedTo, at1);
  // The row must name this pairing and epoch, the base, the primary's position at the ship and
  // that ship, and it must be clean.
  EXPECT_EQ(row(), (binlogCursor{pairing, epoch, baseID, parseBinlogPos(at1).value(), ship1, false}));
  EXPECT_EQ(checksums(*standbyDB), sums1);
  EXPECT_FALSE(fs::Exists(standby().WorkDir)) << "the work directory goes with the operation";
  // The seed went through a dirty row: the load ran after the mark.
  std::vector<std::string> order;
  for (const std::string& fed : Split(fs::ReadFile(clientLog()).value_or(""), "\n====\n")) {
    // This test comes first: a script that sets the row dirty inside a replay is classed as the
    // replay even when it also writes the row.
    if (fed.find("SET dirty = 1") != std::string::npos) {
      order.push_back("replay");
    } else if (fed.find("REPLACE INTO tavrin_dr.binlog_cursor") != std::string::npos) {
      // A REPLACE that ends in ", 1);" writes the dirty flag as 1 and counts as the mark; any
      // other REPLACE is the clean row.
      order.push_back(fed.find(", 1);\n") != std::string::npos ? "mark" : "clean");
    } else if (fed.find("DROP DATABASE IF EXISTS `app`") != std::string::npos) {
      order.push_back("drop");
    } else if (fed.find("CREATE TABLE `t`") != std::string::npos) {
      order.push_back("load");
    }
  }
  // The mark must come before the drop and the load, and the clean row after them; otherwise a
  // stopped load would leave a clean row over half a load.
  EXPECT_EQ(order, (std::vector<std::string>{"mark", "drop", "load", "clean", "replay"}));

  write(300, 20);
  const std::string ship2 = ship();
  const std::string at2 = primaryPosition();
  // The calls are cleared so that `replayedFiles` sees only the replays of the next hydrate.
  fake().ClearCalls();
  auto second = HydrateBinlogStandby(Context::Background(), baseID, standby());
  ASSERT_TRUE(second.has_value()) << second.error().Text();
  EXPECT_FALSE(second->Seeded);
  EXPECT_EQ(second->Files, 1);
  EXPECT_EQ(second->AppliedTo, at2);
  // Every replayed path must lie in the new ship's directory, so nothing already applied from the
  // first ship is replayed again.
  for (const std::string& f : replayedFiles()) EXPECT_THAT(f, HasSubstr("/" + ship2 + "/")) << "only the new ship";
  EXPECT_EQ(row(), (binlogCursor{pairing, epoch, baseID, parseBinlogPos(at2).value(), ship2, false}));
  EXPECT_EQ(checksums(*standbyDB), checksums(*primary));

  // Nothing new: no replay, the row as it was.
  fake().ClearCalls();
  auto third = HydrateBinlogStandby(Context::Background(), baseID, standby());
  ASSERT_TRUE(third.has_value()) << third.error().Text();
  EXPECT_FALSE(third->Seeded);
  EXPECT_EQ(third->Files, 0);
  EXPECT_EQ(third->AppliedTo, at2);
  EXPECT_TRUE(replayedFiles().empty());

  // The promote to the last shipped position drops the bookkeeping; the
  // caller hears the position while the row is still there.
  BinlogStandby told = standby();
  std::string toldPosition;
  bool rowWhenTold = false;
  // `row()` runs inside the callback, so `rowWhenTold` records whether the cursor row still
  // existed at the moment the position was handed over.
  told.BeforePromote = [&](const std::string& position) {
    toldPosition = position;
    rowWhenTold = row().has_value();
  };
  auto promoted = PromoteBinlogStandby(Context::Background(), at2, told);
  ASSERT_TRUE(promoted.has_value()) << promoted.error().Text();
  EXPECT_TRUE(promoted->Promoted);
  EXPECT_EQ(promoted->Position, at2);
  EXPECT_EQ(toldPosition, at2);
  EXPECT_TRUE(rowWhenTold);
  // After the promote both the row and the whole `tavrin_dr` schema are gone.
  EXPECT_EQ(row(), std::nullopt);
  EXPECT_EQ(TrimSpace(standbyDB
                          ->SQL("SELECT COUNT(*) FROM information_schema.SCHEMATA WHERE SCHEMA_NAME = "
                                "'tavrin_dr';")
                          .value_or("")),
            "0");
  // No longer a standby: nothing to promote.
  auto again = PromoteBinlogStandby(Context::Background(), at2, standby());
  ASSERT_TRUE(again.has_value()) << again.error().Text();
  EXPECT_FALSE(again->Promoted);
  EXPECT_EQ(again->Position, "");
  EXPECT_EQ(again->PassedOver, "no binlog cursor row: not a seeded standby");
}

TEST_F(Standby, ABrokenReplayLeavesTheRowDirtyAndThePromoteRefuses) {
  write(0, 10);
  const std::string baseID = takeBase();
  // `app.late` is created after the base was taken, so a later reseed has to load over a table
  // that the base does not hold.
  sql("CREATE TABLE app.late (id INT PRIMARY KEY);");
  write(100, 10);
  ship();
  auto seeded = HydrateBinlogStandby(Context::Background(), baseID, standby());
  ASSERT_TRUE(seeded.has_value()) << seeded.error().Text();
  const binlogCursor before = row().value();

  write(200, 10);
  const std::string at = primaryPosition();
  ship();
  // The last restored copy is gone by the time mariadb-binlog reads it.
  fake().WriteTool("mariadb-binlog", "for a; do last=\"$a\"; done\nrm -f \"$last\"\nexec " +
                                         proc::LookPath("mariadb-binlog") + " \"$@\"\n");
  auto broken = HydrateBinlogStandby(Context::Background(), baseID, standby());
  ASSERT_FALSE(broken.has_value());
  // The error names the position the replay started from, which is the clean row's position before
  // the failure.
  EXPECT_THAT(broken.error().Text(), HasSubstr("replay the binlogs from " + before.Pos.String() + ": "));
  EXPECT_THAT(broken.error().Text(), HasSubstr("mariadb-binlog failed"));
  // The failed hydrate still carries its record: no seed, and the applied position left at the old
  // cursor.
  const BinlogHydrated* partial = As<BinlogHydrated>(broken.error());
  ASSERT_NE(partial, nullptr);
  EXPECT_FALSE(partial->Seeded);
  EXPECT_EQ(partial->AppliedTo, before.Pos.String());
  // The expected row is the old one with only the dirty flag set.
  binlogCursor dirty = before;
  dirty.Dirty = true;
  EXPECT_EQ(row(), dirty);

  auto refused = PromoteBinlogStandby(Context::Background(), at, standby());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Text(), "the standby's last binlog replay did not finish (cursor " + before.Pos.String() +
                                        "); hydrate it again before promoting");

  // The next hydrate seeds again, over a table the base does not know.
  fake().RemoveTool("mariadb-binlog");
  auto healed = HydrateBinlogStandby(Context::Background(), baseID, standby());
  ASSERT_TRUE(healed.has_value()) << healed.error().Text();
  EXPECT_TRUE(healed->Seeded);
  EXPECT_EQ(healed->AppliedTo, at);
  EXPECT_FALSE(row().value().Dirty);
  EXPECT_EQ(checksums(*standbyDB), checksums(*primary));
}

TEST_F(Standby, AGapReseedsOverTablesMadeAfterTheBase) {
  write(0, 10);
  const std::string baseID = takeBase();
  sql("CREATE TABLE app.late (id INT PRIMARY KEY); INSERT INTO app.late VALUES (1);");
  const std::string ship1 = ship();
  auto seeded = HydrateBinlogStandby(Context::Background(), baseID, standby());
  ASSERT_TRUE(seeded.has_value()) << seeded.error().Text();

  // A clean row whose binlog no ship holds: the shipped binlogs do not
  // continue it.
  binlogCursor lost = row().value();
  // The row is rewritten clean with a binlog file that no ship holds; its pairing and epoch still
  // match, yet the hydrate below is expected to seed.
  lost.Pos = {"mysql-bin.000000", 4};
  ASSERT_TRUE(standbyDB->SQL(cursorSQL(std::string(testkit::kStore), lost)).has_value());
  write(100, 10);
  const std::string ship2 = ship();
  const std::string at = primaryPosition();

  auto reseeded = HydrateBinlogStandby(Context::Background(), baseID, standby());
  ASSERT_TRUE(reseeded.has_value()) << reseeded.error().Text();
  EXPECT_TRUE(reseeded->Seeded);
  EXPECT_EQ(reseeded->AppliedTo, at);
  // After the reseed, the row names the last ship and the primary's current position.
  EXPECT_EQ(row(), (binlogCursor{pairing, epoch, baseID, parseBinlogPos(at).value(), ship2, false}));
  EXPECT_EQ(checksums(*standbyDB), checksums(*primary));
}

TEST_F(Standby, SeedRuleAndReach) {
  BinlogStandby s;
  s.PairingID = "p";
  s.Epoch = 2;
  const binlogCursor clean{"p", 2, "b1", {"mysql-bin.000003", 100}, "s1", false};
  struct Case {
    std::string name;
    std::optional<binlogCursor> row;
    bool seed;
  };
  // Copies the clean row and applies one change to it, so each case differs from `clean` in a
  // single field.
  auto with = [&](auto change) {
    binlogCursor c = clean;
    change(c);
    return std::optional<binlogCursor>(c);
  };
  // A different base id alone does not force a seed; no row, a dirty row, or another epoch or
  // pairing does.
  const std::vector<Case> cases = {
      {"no row", std::nullopt, true},
      {"clean row of this pairing and epoch", clean, false},
      {"another base id", with([](binlogCursor& c) { c.Base = "other"; }), false},
      {"dirty", with([](binlogCursor& c) { c.Dirty = true; }), true},
      {"another epoch", with([](binlogCursor& c) { c.Epoch = 1; }), true},
      {"another pairing", with([](binlogCursor& c) { c.PairingID = "P"; }), true},
  };
  for (const Case& c : cases) EXPECT_EQ(binlogNeedsSeed(c.row, s), c.seed) << c.name;

  struct Reach {
    std::string cursor, vouched, target;
    bool caughtUp, want;
  };
  // Rows in order: the cursor sits at the target; the cursor is in a later file; the cursor is
  // short of the target but a caught-up vouched 120 passes it; the same without caught-up; no
  // vouched position; vouched 99 still short of 100; and positions in another file series, which
  // never reach it.
  const std::vector<Reach> reaches = {
      {"mysql-bin.000003:100", "", "mysql-bin.000003:100", false, true},
      {"mysql-bin.000004:4", "", "mysql-bin.000003:900", false, true},
      {"mysql-bin.000003:99", "mysql-bin.000003:120", "mysql-bin.000003:100", true, true},
      {"mysql-bin.000003:99", "mysql-bin.000003:120", "mysql-bin.000003:100", false, false},
      {"mysql-bin.000003:99", "", "mysql-bin.000003:100", true, false},
      {"mysql-bin.000003:99", "mysql-bin.000003:99", "mysql-bin.000003:100", true, false},
      {"other-bin.000009:100", "other-bin.000009:100", "mysql-bin.000003:100", true, false},
  };
  for (const Reach& r : reaches) {
    // An empty vouched string stands for a default-constructed position.
    const binlogPos vouched = r.vouched.empty() ? binlogPos{} : parseBinlogPos(r.vouched).value();
    EXPECT_EQ(binlogReached(parseBinlogPos(r.cursor).value(), vouched, parseBinlogPos(r.target).value(), r.caughtUp),
              r.want)
        << r.cursor << " " << r.vouched << " " << r.target;
  }
  // The epoch base carries only the tag "epoch-7" and has an empty snapshot id.
  EXPECT_EQ(epochBase(7).Tags, std::vector<std::string>{"epoch-7"});
  EXPECT_EQ(epochBase(7).ID, "");
}

TEST_F(Standby, RefusalsBeforeAnythingRuns) {
  BinlogStandby s = standby();
  // A relative work directory is refused, with the text expected below.
  s.WorkDir = "relative/dir";
  fake().ClearCalls();
  auto rel = PromoteBinlogStandby(Context::Background(), "", s);
  ASSERT_FALSE(rel.has_value());
  EXPECT_EQ(rel.error().Text(), "a binlog standby needs a work directory on the agent's disk");
  // "mysql-bin:12" is refused as a target position, with the text expected below.
  auto bad = PromoteBinlogStandby(Context::Background(), "mysql-bin:12", standby());
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Text(), "not a binlog position: \"mysql-bin:12\"");
  // Neither refusal made the work directory or ran any container: both are checked before anything
  // runs.
  EXPECT_FALSE(fs::Exists(standby().WorkDir));
  EXPECT_TRUE(fake().Calls().empty());
  // A server that never was a standby: nothing to promote, nothing made.
  auto none = PromoteBinlogStandby(Context::Background(), "", standby());
  ASSERT_TRUE(none.has_value()) << none.error().Text();
  EXPECT_FALSE(none->Promoted);
  EXPECT_EQ(none->PassedOver, "no binlog cursor row: not a seeded standby");
  EXPECT_EQ(TrimSpace(standbyDB
                          ->SQL("SELECT COUNT(*) FROM information_schema.SCHEMATA WHERE SCHEMA_NAME = "
                                "'tavrin_dr';")
                          .value_or("")),
            "0");
}

}  // namespace
}  // namespace tavrin::binlog
