// The standby's volume scripts on fixture directories, under dash with this
// machine's tools and under busybox sh with busybox's applets alone (the
// userland of an Alpine-based image). Each run goes through the fake docker
// as the agent's own runs do: a throw-away container whose /work is the
// fixture's work directory, mounted read-only, and whose PGDATA is the
// fixture's data directory at the same path.
#include "internal/backup/wal/standby_scripts.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/files.h"
#include "internal/base/process.h"
#include "internal/base/strings.h"
#include "testing/fakedocker/fakedocker.h"
#include "testing/testutil/skip.h"

namespace tavrin::wal {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using Strings = std::vector<std::string>;

// ---- the seed record and the probe's output ----

TEST(SeedRecord, IsCompactWithItsKeysInOrder) {
  struct Case {
    StandbyState st;
    std::string json;
  };
  // The second case sets every optional field and WalEnd: the optional fields appear in table
  // order, WalEnd does not, so it is cleared before the read-back is compared.
  const std::vector<Case> cases = {
      {{.PairingID = "p-1", .Epoch = 3, .Store = "db", .Base = "a1b2c3d4"},
       R"({"pairingId":"p-1","epoch":3,"store":"db","base":"a1b2c3d4"})"},
      {{.PairingID = "p-1",
        .Epoch = 3,
        .Store = "db",
        .Base = "a1b2c3d4",
        .LastWal = "0f0f0f0f",
        .Timeline = 2,
        .WalEnd = "0000000000000004"},
       R"({"pairingId":"p-1","epoch":3,"store":"db","base":"a1b2c3d4","lastWal":"0f0f0f0f","timeline":2})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(seedJSON(c.st), c.json);
    StandbyState back = c.st;
    back.WalEnd.clear();
    EXPECT_EQ(readSeedJSON(c.json), back) << c.json;
  }
}

TEST(SeedRecord, ATextThatIsNoRecordReadsAsNone) {
  // In turn: no JSON, unfinished JSON, an array, null, and two objects whose known keys carry the
  // wrong type.
  for (const std::string_view text : {"", "{", "[]", "null", R"({"epoch":"three"})", R"({"store":7})"}) {
    EXPECT_EQ(readSeedJSON(text), std::nullopt) << text;
  }
  // Fields missing from the text keep their defaults.
  EXPECT_EQ(readSeedJSON(R"({"store":"db","later":true})"), (StandbyState{.Store = "db"}))
      << "a key of a later agent is passed over";
}

TEST(ParseProbe, ReadsTheFlagTheRecordAndTheWalEnd) {
  const StandbyState rec{.PairingID = "p", .Epoch = 1, .Store = "db", .Base = "b1"};
  StandbyState withEnd = rec;
  withEnd.WalEnd = "0000000000000009";
  struct Case {
    std::string name;
    std::string out;
    standbyProbe want;
  };
  // Traces: a record line is trimmed before it is decoded; a #walend line without a record is
  // dropped; of two #walend lines the later sets WalEnd; a broken { line after a good record
  // leaves that record; standby.signal and not standby are not the whole word, so no flag is set.
  const std::vector<Case> cases = {
      {"nothing", "", {}},
      {"a blank line", "\n", {}},
      {"a fresh seed", "standby\n\n", {.Standby = true}},
      {"fed", "standby\n" + seedJSON(rec) + "\n#walend 0000000000000009\n", {.Standby = true, .Record = withEnd}},
      {"no signal, a record", "  " + seedJSON(rec) + "  \n", {.Record = rec}},
      {"WAL without a record", "standby\n\n#walend 0000000000000009\n", {.Standby = true}},
      {"the last walend counts",
       seedJSON(rec) + "\n#walend 0000000000000001\n#walend 0000000000000009\n",
       {.Record = withEnd}},
      {"a record that does not read", "standby\n{\"epoch\":\n", {.Standby = true}},
      {"a broken line after a good one", seedJSON(rec) + "\n{broken\n", {.Record = rec}},
      {"standby only as a whole line", "standby.signal\nnot standby\n", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(parseProbe(c.out), c.want) << c.name;
}

// ---- the scripts ----

struct Shell {
  std::string name{};
  // The container's entry point and the arguments before "-c".
  std::string entrypoint{};
  // busybox gets sh here so that it runs its shell applet.
  Strings before{};
  // PATH inside the run; empty keeps this machine's.
  bool busyboxOnly = false;
};

// Names each parameter by its shell in gtest's messages.
void PrintTo(const Shell& s, std::ostream* os) { *os << s.name; }

struct ScriptRun {
  // Stays 0 on success; a failing run gets its exit status, or -1 when the failure is no process
  // exit.
  int code = 0;
  std::string out;
  std::string err;
};

class StandbyScripts : public ::testing::TestWithParam<Shell> {
 protected:
  void SetUp() override {
    // A shell missing on this machine skips the suite for that parameter instead of failing it.
    if (proc::LookPath(GetParam().entrypoint).empty()) TAVRIN_SKIP_WITHOUT(GetParam().entrypoint + " is not installed");
    ASSERT_TRUE(fake.ok());
    fakedocker::Scenario s;
    s.exec_run = true;
    s.exec_bind_mounts = true;
    fake.SetScenario(s);
    auto d = fs::MakeTempDir("tavrin-standby-scripts-");
    ASSERT_TRUE(d.has_value());
    root = *d;
    ASSERT_TRUE(fs::Chmod(root, 0755).has_value());
    pgdata = root + "/pgdata";
    work = root + "/work";
    // PGDATA starts at 0750, so the seed script's 0700 is a change the tests can see.
    ASSERT_TRUE(fs::MkdirAll(pgdata, 0750).has_value());
    ASSERT_TRUE(fs::MkdirAll(work + "/snap/db", 0755).has_value());
    if (GetParam().busyboxOnly) {
      const std::string bb = proc::LookPath("busybox");
      ASSERT_TRUE(fs::MkdirAll(root + "/bb", 0755).has_value());
      auto list = proc::Run(Context::Background(), {.argv = {bb, "--list"}});
      ASSERT_TRUE(list.has_value());
      for (const std::string& applet : Fields(list->out)) {
        // Each applet name links to the busybox binary, so a PATH of root/bb offers busybox's
        // applets and none of this machine's tools.
        ASSERT_EQ(::symlink(bb.c_str(), (root + "/bb/" + applet).c_str()), 0) << applet;
      }
    }
    // Another owner than the one who runs the scripts, where that is
    // possible: the scripts must give their files to PGDATA's owner.
    if (::geteuid() == 0) {
      // As root the fixture gives PGDATA to another owner, so a file a script leaves to root shows
      // up in strangers; run as another user, the owner is that user and the check is weaker.
      owner = {4321, 4322};
      ASSERT_EQ(::chown(pgdata.c_str(), owner.first, owner.second), 0);
    } else {
      owner = {::geteuid(), ::getegid()};
    }
  }
  void TearDown() override {
    // root stays empty when SetUp stopped before creating it.
    if (!root.empty()) (void)fs::RemoveAll(root);
  }

  ScriptRun run(std::string_view script, const Strings& args, const std::map<std::string, std::string>& env = {}) {
    const Shell& sh = GetParam();
    // root is mounted at its own path, so PGDATA has the same path inside and out; /work is
    // read-only, which the seed test uses to show the work directory is only read.
    Strings a = {"run", "--rm", "-v", root + ":" + root, "-v", work + ":/work:ro"};
    if (sh.busyboxOnly) a.insert(a.end(), {"-e", "PATH=" + root + "/bb"});
    // Only the variable's name goes on the command line; as with docker's -e NAME, its value comes
    // from the Env passed to the run.
    for (const auto& [name, value] : env) a.insert(a.end(), {"-e", name});
    a.insert(a.end(), {"--entrypoint", sh.entrypoint, "tool:1"});
    a.insert(a.end(), sh.before.begin(), sh.before.end());
    a.insert(a.end(), {"-c", std::string(script)});
    // The shell numbers these from $0: the run's name, then PGDATA, then any argument.
    a.insert(a.end(), args.begin(), args.end());
    dockercli::Outcome o = fake.Func()(Context::Background(), {.Args = a, .Env = env});
    ScriptRun r{.out = o.Printed.Out, .err = o.Printed.Err};
    if (!o.Exit) {
      const auto* exit = As<proc::ExitError>(o.Exit.error());
      r.code = exit != nullptr ? exit->exit_code : -1;
    }
    return r;
  }

  void write(const std::string& rel, const std::string& content, mode_t mode = 0600) {
    const std::string path = root + "/" + rel;
    ASSERT_TRUE(fs::MkdirAll(fs::Dir(path), 0755).has_value()) << path;
    ASSERT_TRUE(fs::WriteFile(path, content, mode).has_value()) << path;
  }
  // A missing file reads as a sentinel instead of failing, so an expectation shows it.
  std::string read(const std::string& rel) const { return fs::ReadFile(root + "/" + rel).value_or("<missing>"); }
  // A missing directory lists as the same sentinel.
  Strings names(const std::string& rel) const { return fs::ReadDir(root + "/" + rel).value_or(Strings{"<missing>"}); }

  // The paths below dir (dir included) whose owner is not PGDATA's.
  Strings strangers(const std::string& rel) const {
    Strings out;
    const std::string top = root + "/" + rel;
    std::vector<std::string> todo = {top};
    while (!todo.empty()) {
      const std::string p = todo.back();
      todo.pop_back();
      struct stat st{};
      // lstat judges a link by its own owner and never follows it; a path that is gone is skipped.
      if (::lstat(p.c_str(), &st) != 0) continue;
      // Both uid and gid must match; paths are reported below root.
      if (st.st_uid != owner.first || st.st_gid != owner.second) out.push_back(p.substr(root.size()));
      if (S_ISDIR(st.st_mode)) {
        for (const std::string& n : fs::ReadDir(p).value_or(Strings{})) todo.push_back(p + "/" + n);
      }
    }
    return out;
  }

  // A base archive of these files, as pg_basebackup -Ft writes one (its
  // "./" entry included, here with another mode than a data directory's).
  void baseTar(const std::string& name, const std::map<std::string, std::string>& files) {
    const std::string src = root + "/tarsrc-" + name;
    ASSERT_TRUE(fs::MkdirAll(src, 0755).has_value());
    for (const auto& [rel, content] : files) {
      ASSERT_TRUE(fs::MkdirAll(fs::Dir(src + "/" + rel), 0755).has_value());
      ASSERT_TRUE(fs::WriteFile(src + "/" + rel, content, 0600).has_value());
    }
    // tar -C src with . writes a ./ entry carrying src's 0755 mode, which the seed script must
    // turn into 0700; the archive lands below work, which runs see as /work/snap/db.
    auto tar = proc::Run(Context::Background(), {.argv = {"tar", "-cf", work + "/snap/db/" + name, "-C", src, "."}});
    ASSERT_TRUE(tar.has_value()) << tar.error().Text();
    ASSERT_TRUE(fs::RemoveAll(src).has_value());
  }

  fakedocker::FakeDocker fake;
  std::string root;
  std::string pgdata;
  std::string work;
  // The uid and gid that every path the scripts write must carry.
  std::pair<uid_t, gid_t> owner;
};

TEST_P(StandbyScripts, ProbeReportsWhatTheVolumeHolds) {
  ScriptRun empty = run(kStandbyProbeScript, {"probe", pgdata});
  EXPECT_EQ(empty.code, 0) << empty.err;
  // On an empty volume only the bare echo prints, so the output is one line break.
  EXPECT_EQ(empty.out, "\n");
  EXPECT_EQ(parseProbe(empty.out), standbyProbe{});

  // WAL without a record yet, and a history file that is no segment.
  write("pgdata/standby.signal", "");
  write("pgdata/tavrin_dr/wal/000000010000000000000003", "x");
  write("pgdata/tavrin_dr/wal/00000002.history", "x");
  ScriptRun seeded = run(kStandbyProbeScript, {"probe", pgdata});
  EXPECT_EQ(seeded.code, 0) << seeded.err;
  // The history file fails the 24-digit grep, so the walend comes from segment 3.
  EXPECT_EQ(seeded.out, "standby\n\n#walend 0000000000000003\n");
  EXPECT_EQ(parseProbe(seeded.out), standbyProbe{.Standby = true});

  // The newest segment is a partial one of a later timeline: its log and
  // segment digits count, its timeline and suffix do not.
  const StandbyState rec{.PairingID = "p-1", .Epoch = 2, .Store = "db", .Base = "b1", .LastWal = "w1"};
  write("pgdata/tavrin_dr/seed.json", seedJSON(rec));
  write("pgdata/tavrin_dr/wal/000000020000000000000004.partial", "x");
  write("pgdata/tavrin_dr/wal/00000001000000000000000A", "x");
  write("pgdata/tavrin_dr/wal/000000010000000000000005.00000028.backup", "x");
  write("pgdata/tavrin_dr/wal/0000000100000000000000zz", "x");
  ScriptRun fed = run(kStandbyProbeScript, {"probe", pgdata});
  EXPECT_EQ(fed.code, 0) << fed.err;
  // Candidates after cut: 0000000000000004 from the partial of timeline 2, 000000000000000A, and
  // 0000000000000005 from the .backup name, whose first 24 characters match; the zz name fails the
  // grep. In C order A sorts after the digits, so it is last.
  EXPECT_EQ(fed.out, "standby\n" + seedJSON(rec) + "\n#walend 000000000000000A\n");
  StandbyState withEnd = rec;
  withEnd.WalEnd = "000000000000000A";
  EXPECT_EQ(parseProbe(fed.out), (standbyProbe{.Standby = true, .Record = withEnd}));

  // A directory named standby.signal is no signal.
  ASSERT_TRUE(fs::Remove(pgdata + "/standby.signal").has_value());
  ASSERT_TRUE(fs::MkdirAll(pgdata + "/standby.signal", 0700).has_value());
  // -f is false for a directory, so the flag is not set.
  EXPECT_EQ(parseProbe(run(kStandbyProbeScript, {"probe", pgdata}).out).Standby, false);
}

TEST_P(StandbyScripts, FinishMovesTheInboxAndWritesTheRecord) {
  write("pgdata/tavrin_dr/wal/000000010000000000000001", "old-1");
  write("pgdata/tavrin_dr/wal/000000010000000000000002", "stale");
  write("pgdata/tavrin_dr/seed.json", "{\"old\":true}");
  // Segment 02 is in both the store and the inbox, to show that the inbox copy replaces the
  // store's.
  write("pgdata/tavrin_dr/in/wal/000000010000000000000002", "new-2");
  write("pgdata/tavrin_dr/in/wal/000000010000000000000003.partial", "part-3");
  // Not directly inside the inbox, so it is not moved and goes away with the inbox.
  write("pgdata/tavrin_dr/in/wal/sub/000000010000000000000009", "not directly inside");
  const std::string seed = seedJSON({.PairingID = "p-1", .Epoch = 1, .Store = "db", .Base = "b1", .LastWal = "w2"});

  ScriptRun r = run(kStandbyFinishScript, {"finish", pgdata, "0"}, {{"TAVRIN_SEED", seed}});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_THAT(names("pgdata/tavrin_dr"), ElementsAre("seed.json", "wal"));
  EXPECT_THAT(names("pgdata/tavrin_dr/wal"),
              ElementsAre("000000010000000000000001", "000000010000000000000002", "000000010000000000000003.partial"))
      << "with 0 the partial segment stays partial";
  EXPECT_EQ(read("pgdata/tavrin_dr/wal/000000010000000000000002"), "new-2") << "a namesake is replaced";
  EXPECT_EQ(read("pgdata/tavrin_dr/seed.json"), seed) << "written unchanged, without a line break";
  EXPECT_THAT(strangers("pgdata/tavrin_dr"), IsEmpty());
}

TEST_P(StandbyScripts, FinishCompletesOnlyTheNewestPartialSegment) {
  struct Case {
    std::string name;
    Strings wal;
    // The store afterwards: each name with the name it came in under.
    std::vector<std::pair<std::string, std::string>> want;
  };
  const std::string p3 = "000000010000000000000003.partial";
  const std::string s4 = "000000010000000000000004";
  const std::string p4 = s4 + ".partial";
  // Each file's content is its inbox name, so a renamed file shows as a pair of two names, such as
  // s4 holding p4.
  const std::vector<Case> cases = {
      {"the newest partial is renamed", {p3, p4}, {{p3, p3}, {s4, p4}}},
      {"a complete namesake keeps it partial", {s4, p4}, {{s4, s4}, {p4, p4}}},
      {"nothing partial", {s4}, {{s4, s4}}},
      {"an empty store", {}, {}},
  };
  for (const Case& c : cases) {
    // Each case starts from an empty tavrin_dr, so no file carries over from the case before.
    ASSERT_TRUE(fs::RemoveAll(pgdata + "/tavrin_dr").has_value());
    for (const std::string& n : c.wal) write("pgdata/tavrin_dr/in/wal/" + n, n);
    // "{}" is a non-empty seed, enough to pass the script's check.
    ScriptRun r = run(kStandbyFinishScript, {"finish", pgdata, "1"}, {{"TAVRIN_SEED", "{}"}});
    ASSERT_EQ(r.code, 0) << c.name << ": " << r.err;
    std::vector<std::pair<std::string, std::string>> got;
    for (const std::string& n : names("pgdata/tavrin_dr/wal")) got.emplace_back(n, read("pgdata/tavrin_dr/wal/" + n));
    EXPECT_EQ(got, c.want) << c.name;
  }
}

TEST_P(StandbyScripts, FinishRefusesToLoseTheRecord) {
  write("pgdata/tavrin_dr/seed.json", "{\"kept\":true}");
  // Unset and empty TAVRIN_SEED both stop the script before seed.json is replaced.
  for (const auto& env : std::vector<std::map<std::string, std::string>>{{}, {{"TAVRIN_SEED", ""}}}) {
    ScriptRun r = run(kStandbyFinishScript, {"finish", pgdata, "0"}, env);
    EXPECT_NE(r.code, 0);
    EXPECT_THAT(r.err, HasSubstr("no seed record to write"));
    EXPECT_EQ(read("pgdata/tavrin_dr/seed.json"), "{\"kept\":true}");
  }
  // An empty PGDATA fails the guard with status 2 before anything else runs.
  ScriptRun r = run(kStandbyFinishScript, {"finish", "", "0"}, {{"TAVRIN_SEED", "{}"}});
  EXPECT_EQ(r.code, 2);
  EXPECT_THAT(r.err, HasSubstr("unsupported PGDATA"));
}

TEST_P(StandbyScripts, SeedRefusesABaseItCannotUseBeforeTouchingPGDATA) {
  write("pgdata/PG_VERSION", "15\n");
  // PGDATA content that a refused seed must leave in place, the record included.
  write("pgdata/tavrin_dr/seed.json", "{\"kept\":true}");
  struct Case {
    std::string name;
    std::map<std::string, std::map<std::string, std::string>> archives;
    std::string message;
  };
  // pg_wal.tar alone is refused as a tablespace archive, since the archive loop runs before
  // base.tar is looked for.
  const std::vector<Case> cases = {
      {"a tablespace archive",
       {{"base.tar", {{"PG_VERSION", "15\n"}}}, {"16384.tar", {{"x", "y"}}}},
       "tablespace archive 16384.tar: a warm standby needs a base without tablespaces"},
      {"no base archive", {}, "no base.tar for store db in the snapshot"},
      {"another archive alone",
       {{"pg_wal.tar", {{"x", "y"}}}},
       "tablespace archive pg_wal.tar: a warm standby needs a base without tablespaces"},
  };
  for (const Case& c : cases) {
    // The snapshot directory is rebuilt for each case, so no earlier archive stays.
    ASSERT_TRUE(fs::RemoveAll(work + "/snap/db").has_value());
    ASSERT_TRUE(fs::MkdirAll(work + "/snap/db", 0755).has_value());
    for (const auto& [name, files] : c.archives) baseTar(name, files);
    ScriptRun r = run(kStandbySeedScript, {"seed", pgdata, "db"});
    EXPECT_EQ(r.code, 3) << c.name << ": " << r.err;
    EXPECT_EQ(TrimSpaceCopy(r.err), c.message) << c.name;
    EXPECT_THAT(names("pgdata"), ElementsAre("PG_VERSION", "tavrin_dr")) << c.name;
    EXPECT_EQ(read("pgdata/tavrin_dr/seed.json"), "{\"kept\":true}") << c.name;
  }
  ScriptRun r = run(kStandbySeedScript, {"seed", "", "db"});
  EXPECT_EQ(r.code, 2) << "no PGDATA: " << r.err;
}

TEST_P(StandbyScripts, SeedReplacesPGDATAWithTheBase) {
  write("pgdata/PG_VERSION", "14\n");
  write("pgdata/.hidden", "old");
  // .hidden and ..dots need the second and third glob of the emptying rm; old is a directory and
  // is removed whole.
  write("pgdata/..dots", "old");
  write("pgdata/old/file", "old");
  // tavrin_dr is emptied with the rest, so the old seed record is gone too.
  write("pgdata/tavrin_dr/seed.json", "{}");
  baseTar("base.tar",
          {{"PG_VERSION", "15\n"}, {"global/pg_control", "ctl"}, {"postgresql.auto.conf", "work_mem = '8MB'\n"}});
  ScriptRun r = run(kStandbySeedScript, {"seed", pgdata, "db"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_THAT(names("pgdata"),
              ElementsAre("PG_VERSION", "global", "postgresql.auto.conf", "standby.signal", "tavrin_dr"));
  EXPECT_EQ(read("pgdata/PG_VERSION"), "15\n");
  EXPECT_EQ(read("pgdata/standby.signal"), "");
  EXPECT_THAT(names("pgdata/tavrin_dr"), ElementsAre("wal")) << "no seed record before the first finish";
  EXPECT_THAT(names("pgdata/tavrin_dr/wal"), IsEmpty());
  // The restore lines are appended after the base's own settings.
  EXPECT_EQ(read("pgdata/postgresql.auto.conf"), "work_mem = '8MB'\nrestore_command = 'cp " + pgdata +
                                                     "/tavrin_dr/wal/%f %p'\nrecovery_target_timeline = 'latest'\n");
  EXPECT_THAT(strangers("pgdata"), IsEmpty());
  auto mode = fs::Mode(pgdata);
  ASSERT_TRUE(mode.has_value());
  // The base's ./ entry set 0755; the final chmod makes it 0700.
  EXPECT_EQ(*mode, 0700);
  EXPECT_THAT(names("work/snap/db"), ElementsAre("base.tar")) << "the work directory is only read";
}

TEST_P(StandbyScripts, SeedWritesTheRestoreSettingsWhenTheBaseHasNone) {
  baseTar("base.tar", {{"PG_VERSION", "15\n"}});
  ScriptRun r = run(kStandbySeedScript, {"seed", pgdata, "db"});
  ASSERT_EQ(r.code, 0) << r.err;
  // With no postgresql.auto.conf in the base, the append creates the file.
  EXPECT_EQ(read("pgdata/postgresql.auto.conf"),
            "restore_command = 'cp " + pgdata + "/tavrin_dr/wal/%f %p'\nrecovery_target_timeline = 'latest'\n");
  EXPECT_THAT(strangers("pgdata"), IsEmpty());
}

TEST_P(StandbyScripts, ClearRemovesOnlyTheAgentsDirectory) {
  write("pgdata/PG_VERSION", "15\n");
  write("pgdata/tavrin_dr/seed.json", "{}");
  write("pgdata/tavrin_dr/wal/000000010000000000000001", "x");
  ScriptRun r = run(kStandbyClearScript, {"clear", pgdata});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_THAT(names("pgdata"), ElementsAre("PG_VERSION"));
  // rm -rf on an absent path still exits 0.
  EXPECT_EQ(run(kStandbyClearScript, {"clear", pgdata}).code, 0) << "nothing to clear";
}

// Every test runs once under dash with this machine's tools and once under busybox sh limited to
// its applets; each test name carries the shell's name.
INSTANTIATE_TEST_SUITE_P(
    Shells, StandbyScripts,
    ::testing::Values(Shell{.name = "dash", .entrypoint = "dash"},
                      Shell{
                          .name = "busybox", .entrypoint = "/usr/bin/busybox", .before = {"sh"}, .busyboxOnly = true}),
    [](const ::testing::TestParamInfo<Shell>& info) { return info.param.name; });

}  // namespace
}  // namespace tavrin::wal
