// The point-in-time check's ways out against recorded answers (a repository
// that fails, a scratch server that stops or never promotes), and the
// recovery preparation script run for real on a scratch volume.
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/backup/shipper.h"
#include "internal/backup/wal/pitr.h"
#include "internal/base/files.h"
#include "internal/base/process.h"
#include "internal/base/strings.h"
#include "testing/fakedocker/fakedocker.h"
#include "testing/testutil/skip.h"

namespace tavrin::wal {
namespace {

using fakedocker::Answer;
using fakedocker::Out;
using fakedocker::Regex;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using Strings = std::vector<std::string>;

// restic's JSON line of one snapshot.
std::string snapshotJSON(const std::string& id, const std::string& time, const Strings& tags, const std::string& path) {
  // The tag list is built quoted and comma-joined, so tags {"base","store-db"} give
  // "\"base\",\"store-db\"". The full id is the short id padded with eight zeros: "bbbb1111" gives
  // id "bbbb111100000000" and short_id "bbbb1111".
  std::string t;
  for (const std::string& tag : tags) t += (t.empty() ? "\"" : ",\"") + tag + "\"";
  return R"({"id":")" + id + R"(00000000","short_id":")" + id + R"(","time":")" + time + R"(","tags":[)" + t +
         R"(],"paths":[")" + path + R"("]})";
}

// The fake docker with the answers of a check that goes well, and a
// repository that holds a base and two ships around it.
struct CheckRig {
  // Construction replaces whatever scenario the fake held with just the rules of a check that goes
  // well.
  CheckRig() {
    fakedocker::Scenario s;
    s.rules = kRules();
    fake.SetScenario(s);
  }

  // The Config.Image answer is "image|command as JSON", which becomes the scratch server's image
  // and arguments. The "d0" from ps is the live container that inspect then reads. "f" from
  // pg_is_in_recovery means the server has promoted, and the replay timestamp is the value
  // reported as RecoveredTo.
  static std::vector<fakedocker::Rule> kRules() {
    return {
        Regex("^inspect .*State.Running", Out("true\n")),
        Regex("^inspect .*Config.Image", Out("postgres:15|[\"postgres\",\"-c\",\"shared_preload_libraries=x\"]\n")),
        Regex("^ps ", Out("d0\n")),
        Regex("pg_is_in_recovery", Out("f\n")),
        Regex("pg_last_xact_replay_timestamp", Out("2024-06-10 12:00:05.5+00\n")),
    };
  }

  // Rules tried before the ones of a check that goes well.
  void first(std::vector<fakedocker::Rule> rules) {
    // This starts from the current scenario rather than from kRules(), so calls stack: the rules
    // of a later call come ahead of those of an earlier one.
    fakedocker::Scenario s = fake.scenario();
    s.rules.insert(s.rules.begin(), rules.begin(), rules.end());
    fake.SetScenario(s);
  }

  // The name must start with "drpitr-", and the base id must match the snapshot the restic answer
  // describes with the tag store-db. Port 5433 belongs to the live store only; the scratch server
  // is probed on its own port.
  PITR check() {
    PITR c;
    c.Name = "drpitr-op-db";
    c.Project = "proj";
    c.PairingID = "p";
    c.Store.Spec.Name = "db";
    c.Store.Spec.Engine = "postgres";
    c.Store.Target = {.Host = "db", .Port = 5433, .User = "u", .Password = "pw", .Databases = {"app"}};
    c.Store.Image = "postgres:15";
    c.Store.Net = std::string(toolbox::kNetCompose);
    c.BaseID = "bbbb1111";
    c.Restic = backup::Restic{
        .Password = "rp", .RepoDir = "/r", .Runner = [this](const Context&, const dockercli::Call& call) {
          resticArgs.push_back(call.Args);
          return restic(call.Args);
        }};
    // Sleep reports whether waiting may go on: it returns false once the context is done. The
    // count shows how often the check polled.
    c.Sleep = [this](const Context& ctx, Duration) {
      ++waits;
      return !ctx.Done();
    };
    return c;
  }

  // The query by id is matched first. Otherwise the id query would also be tested against the tag
  // branch. The tag query answers two WAL ships: one at 11:00, before the 12:00 base, and one at
  // 13:00, after it. Any other call, such as a restore, gets a default Outcome, which the check
  // takes as success.
  std::function<dockercli::Outcome(const Strings&)> restic = [](const Strings& args) {
    dockercli::Outcome o;
    const std::string line = Join(args, " ");
    if (line.find("snapshots --json bbbb1111") != std::string::npos) {
      o.Printed.Out =
          "[" + snapshotJSON("bbbb1111", "2024-06-10T12:00:00Z", {"base", "store-db", "epoch-1"}, "/snap") + "]\n";
    } else if (line.find("snapshots --json --tag") != std::string::npos) {
      o.Printed.Out = "[" + snapshotJSON("aaaa0001", "2024-06-10T11:00:00Z", {"wal"}, "/wal") + "," +
                      snapshotJSON("aaaa0002", "2024-06-10T13:00:00Z", {"wal"}, "/wal") + "]\n";
    }
    return o;
  };

  fakedocker::FakeDocker fake;
  // Every restic argument list, in call order.
  std::vector<Strings> resticArgs;
  int waits = 0;
};

class RecordedCheck : public ::testing::Test, public CheckRig {
 protected:
  // A fake docker that failed to start would make every expectation below meaningless.
  void SetUp() override { ASSERT_TRUE(fake.ok()); }
};

TEST_F(RecordedCheck, ChecksThatCannotBeSetUp) {
  // Each case makes one change that must be refused before anything is created.
  struct Case {
    std::string what;
    std::function<void(PITR&)> change;
    std::string err;
  };
  // The cases cover a target with a space instead of "T", names without the drpitr- prefix or with
  // a space, and an id that starts with "--". They also cover a store name other than the base's
  // store-db tag. That last refusal needs restic, which does not count as a docker call.
  for (const Case& c : std::vector<Case>{
           {"a target that is not RFC 3339", [](PITR& p) { p.TargetTime = "2024-06-10 12:00"; },
            "targetTime \"2024-06-10 12:00\" is not RFC 3339"},
           {"a name of another kind", [](PITR& p) { p.Name = "pitr-op-db"; }, "a PITR container is named drpitr-…"},
           {"a name docker would not take", [](PITR& p) { p.Name = "drpitr-op db"; },
            "a PITR container is named drpitr-…"},
           {"a base id read as an option", [](PITR& p) { p.BaseID = "--help"; }, "snapshot id \"--help\" is not valid"},
           {"a snapshot that is no base of the store", [](PITR& p) { p.Store.Spec.Name = "other"; },
            "snapshot bbbb1111 is not a physical base of store \"other\""},
       }) {
    PITR p = check();
    c.change(p);
    // Clearing here means IsEmpty judges only this case's calls, not those of earlier iterations.
    fake.ClearCalls();
    auto r = VerifyPITR(Context::Background(), p);
    ASSERT_FALSE(r.has_value()) << c.what;
    EXPECT_EQ(r.error().Text(), c.err) << c.what;
    EXPECT_THAT(fake.Calls(), IsEmpty()) << c.what << ": nothing made, nothing to remove";
  }
}

TEST_F(RecordedCheck, TheWholeCheckInOrder) {
  PITR p = check();
  // 14:00+02:00 is 12:00 UTC, the base's own time. The preparation script is handed "2024-06-10
  // 12:00:00+00". aaaa0001 (11:00) is restored as the ship older than the base. aaaa0002 (13:00)
  // is restored as the first ship at or after the target.
  p.TargetTime = "2024-06-10T14:00:00+02:00";
  auto r = VerifyPITR(Context::Background(), p);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_TRUE(r->OK) << r->Reason;
  EXPECT_EQ(r->RecoveredTo, "2024-06-10 12:00:05.5+00");

  // The ship older than the base and the first at or after the target.
  Strings restores;
  for (const Strings& a : resticArgs) {
    if (std::find(a.begin(), a.end(), "restore") != a.end()) {
      // Only the words from "restore" onward are kept, so restic's global options before the
      // subcommand don't enter the comparison.
      restores.push_back(Join(Strings(std::find(a.begin(), a.end(), "restore"), a.end()), " "));
    }
  }
  EXPECT_THAT(restores, ElementsAre("restore bbbb1111 --target /out --include /snap/db",
                                    "restore aaaa0001 --target /out/in", "restore aaaa0002 --target /out/in"));
  const auto all = fake.Calls();
  Strings seen;
  // For "run", the second argument is kept so that the preparation and psql runs (--rm) can be
  // told apart from the detached server (-d).
  for (const auto& c : all) seen.push_back(c.args[0] + (c.args[0] == "run" ? " " + c.args[1] : ""));
  // The order is: clear an old scratch, create the volume, find and inspect the live database,
  // prepare, start the server, probe recovery, read the replay time, then remove the container and
  // the volume.
  ASSERT_EQ(seen, (Strings{"rm", "volume", "volume", "ps", "inspect", "run --rm", "run -d", "run --rm", "run --rm",
                           "rm", "volume"}));
  // A scratch of an earlier run goes before the volume is made.
  EXPECT_EQ(all[0].args, (Strings{"rm", "-f", "-v", "--", "drpitr-op-db"}));
  EXPECT_EQ(all[1].args, (Strings{"volume", "rm", "-f", "--", "drpitr-op-db"}));
  // The role label marks the volume as a PITR scratch.
  EXPECT_EQ(all[2].args, (Strings{"volume", "create", "--label", "tavrin.dr.role=pitr", "drpitr-op-db"}));
  // The preparation runs as root through sh. The script gets "pitr" as $0, then the store name and
  // the target in UTC.
  EXPECT_EQ(all[5].args,
            (Strings{"run", "--rm", "--user", "0", "-v", "drpitr-op-db:/out", "--entrypoint", "sh", "postgres:15", "-c",
                     std::string(kRecoveryPrepScript), "pitr", "db", "2024-06-10 12:00:00+00"}));
  // The scratch server has no network. Its data directory is inside the volume, and its image and
  // command come from the live container's inspect answer.
  EXPECT_EQ(all[6].args, (Strings{"run", "-d", "--name", "drpitr-op-db", "--label", "tavrin.dr.role=pitr", "--network",
                                  "none", "-v", "drpitr-op-db:/out", "-e", "PGDATA=/out/pgdata", "postgres:15", "-c",
                                  "shared_preload_libraries=x"}));
  // The probe joins the scratch server's network namespace. Its environment is passed by name
  // only, so the password never appears among the arguments.
  EXPECT_EQ(all[7].args, (Strings{"run",
                                  "--rm",
                                  "--network",
                                  "container:drpitr-op-db",
                                  "-e",
                                  "PGHOST",
                                  "-e",
                                  "PGPASSWORD",
                                  "-e",
                                  "PGPORT",
                                  "-e",
                                  "PGUSER",
                                  "postgres:15",
                                  "psql",
                                  "-X",
                                  "-q",
                                  "-v",
                                  "ON_ERROR_STOP=1",
                                  "-d",
                                  "postgres",
                                  "-tA",
                                  "-c",
                                  "SELECT pg_is_in_recovery()"}));
  EXPECT_EQ(all[7].env, (std::map<std::string, std::string>{
                            {"PGHOST", "127.0.0.1"}, {"PGPASSWORD", "pw"}, {"PGPORT", "5432"}, {"PGUSER", "u"}}));
  EXPECT_EQ(all[9].args, (Strings{"rm", "-f", "-v", "--", "drpitr-op-db"}));
  EXPECT_EQ(all[10].args, (Strings{"volume", "rm", "-f", "--", "drpitr-op-db"}));
  // The first probe already answers "f", so the check never sleeps.
  EXPECT_EQ(waits, 0);
}

// This is a plain TEST so that each case builds a fresh CheckRig. Rules put first by one case
// would otherwise stay ahead of the next case's.
TEST(PITRFailures, ChecksThatFail) {
  // The log is longer than the 2000 characters a reason keeps. In the expected reason, "LOG: a\n"
  // (7 characters) plus 1993 'l's fill the 2000, then "…" follows, so the trailing newline is cut.
  const std::string longLog = std::string(2100, 'l');
  struct Case {
    std::string what;
    std::function<void(CheckRig&, PITR&)> setup;
    std::string reason;
  };
  // The returned setup wraps the restic answer current at that moment, captured by value so the
  // new lambda does not call itself. Any call whose joined arguments contain the needle exits with
  // status 1; every other call gets the old answer.
  auto failRestic = [](std::string needle) {
    return [needle](CheckRig& t, PITR&) {
      t.restic = [answer = t.restic, needle](const Strings& args) {
        if (Join(args, " ").find(needle) == std::string::npos) return answer(args);
        dockercli::Outcome o;
        o.Exit = Fail("exit status 1");
        return o;
      };
    };
  };
  for (const Case& c : std::vector<Case>{
           {"the base cannot be restored", failRestic("restore bbbb1111"), "restore base: exit status 1"},
           {"a ship cannot be restored", failRestic("restore aaaa0002"), "restore WAL aaaa0002: exit status 1"},
           {"the preparation fails",
            [](CheckRig& t, PITR&) {
              // The rule matches the preparation's "--entrypoint sh" run. The reason names the
              // step, the exit status and the trimmed stderr.
              t.first(
                  {Regex("--entrypoint sh", fakedocker::Fail(3, "tablespace archive 16384.tar is not supported\n"))});
            },
            "prepare the recovery: docker run: exit status 3: tablespace archive 16384.tar is not supported"},
           {"the server stops",
            [longLog](CheckRig& t, PITR&) {
              // The probe fails, inspect then says the server is not running, and the last log
              // lines become the reason.
              t.first({Regex("pg_is_in_recovery", fakedocker::Fail(2, "psql: error: connection refused")),
                       Regex("^inspect .*State.Running", Out("false\n")),
                       Regex("^logs --tail 15", Answer{.writes = {{.text = "LOG: a\n"}, {true, longLog + "\n"}}})});
            },
            "recovery stopped: LOG: a\n" + longLog.substr(0, 2000 - 7) + "…"},
           {"the server stays in recovery",
            [](CheckRig& t, PITR& p) {
              t.first({Regex("pg_is_in_recovery", Out("t\n"))});
              // Each call to Now advances a shared clock by 20 minutes, so the deadline passes
              // after a few polls with no real waiting. The shared_ptr keeps copies of the lambda
              // on one clock.
              auto at = std::make_shared<TimePoint>(SystemNow());
              p.Now = [at] { return *at += std::chrono::minutes(20); };
            },
            "recovery did not finish in time"},
           {"an assertion fails",
            [](CheckRig& t, PITR& p) {
              // The rule matches the run that carries the assertion, and its stderr is passed into
              // the reason.
              p.Assertions = {{.Kind = "rows", .Query = "SELECT count(*) FROM t", .Min = 5}};
              t.first({Regex("assertion", fakedocker::Fail(3, "ERROR:  assertion rows below min 5"))});
            },
            "assertion failed: docker run: exit status 3: ERROR:  assertion rows below min 5"},
       }) {
    CheckRig t;
    ASSERT_TRUE(t.fake.ok());
    PITR p = t.check();
    c.setup(t, p);
    auto r = VerifyPITR(Context::Background(), p);
    // These failures come back as a result with OK false, not as an error.
    ASSERT_TRUE(r.has_value()) << c.what << ": " << r.error().Text();
    EXPECT_FALSE(r->OK) << c.what;
    EXPECT_EQ(r->Reason, c.reason) << c.what;
    const auto all = t.fake.Calls();
    // The size is checked first so that the indexing below stays in range. Whatever failed, the
    // last two calls must be the container removal and the volume removal.
    ASSERT_GE(all.size(), 2u) << c.what;
    EXPECT_EQ(all[all.size() - 2].args, (Strings{"rm", "-f", "-v", "--", "drpitr-op-db"})) << c.what;
    EXPECT_EQ(all.back().args, (Strings{"volume", "rm", "-f", "--", "drpitr-op-db"})) << c.what;
  }
}

TEST_F(RecordedCheck, AScratchVolumeInUseIsRefusedNotReused) {
  // Only the removal of this exact volume fails, as a daemon reports a volume still mounted.
  first({Regex("^volume rm -f -- drpitr-op-db$",
               fakedocker::Fail(1, "Error response from daemon: remove drpitr-op-db: volume is in use - [4f2a]"))});
  auto r = VerifyPITR(Context::Background(), check());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(),
            "remove the scratch volume \"drpitr-op-db\" left by an earlier check: docker volume: exit status 1: Error "
            "response from daemon: remove drpitr-op-db: volume is in use - [4f2a]");
  // No "volume create" may follow: the check must stop instead of reusing a volume that another
  // container holds.
  for (const auto& c : fake.Calls()) {
    EXPECT_NE(c.args.front() + " " + c.args[1], "volume create") << "the volume in use was taken";
  }
}

TEST_F(RecordedCheck, AScratchServerThatCannotStart) {
  // A failing detached start comes back as the error itself. The volume is still removed last.
  first({Regex("^run -d", fakedocker::Fail(125, "docker: Error response from daemon: Conflict."))});
  auto r = VerifyPITR(Context::Background(), check());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "docker run: exit status 125: docker: Error response from daemon: Conflict.");
  EXPECT_EQ(fake.Calls().back().args, (Strings{"volume", "rm", "-f", "--", "drpitr-op-db"}));
}

TEST_F(RecordedCheck, AssertionsThatCannotBeBuiltComeWithTheResult) {
  PITR p = check();
  // With no database on the store and none on the assertion, the assertion cannot be built. That
  // happens only after recovery, so the error carries the gathered PITRResult with the recovery
  // time and a restore duration above zero.
  p.Store.Target.Databases.clear();
  p.Assertions = {{.Kind = "rows", .Query = "SELECT 1"}};
  auto r = VerifyPITR(Context::Background(), p);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "assertion \"rows\" has no database and the store declares none");
  const backup::PITRResult* gathered = As<backup::PITRResult>(r.error());
  ASSERT_NE(gathered, nullptr);
  EXPECT_FALSE(gathered->OK);
  EXPECT_EQ(gathered->RecoveredTo, "2024-06-10 12:00:05.5+00");
  EXPECT_GT(gathered->RestoreSeconds, 0);
}

TEST_F(RecordedCheck, ServerImageOfTheLiveDatabase) {
  backup::StorePlan compose{.Target = {.Host = "db"}, .Image = "tool", .Net = std::string(toolbox::kNetCompose)};
  // On the compose network, the live container is found by the compose project and service labels.
  // Its id, "d0", is what inspect is asked about.
  serverImage got = storeServerImage(Context::Background(), {}, "proj", compose);
  EXPECT_EQ(got.Image, "postgres:15");
  EXPECT_THAT(got.Cmd, ElementsAre("postgres", "-c", "shared_preload_libraries=x"));
  EXPECT_EQ(fake.Calls().at(0).args,
            (Strings{"ps", "-a", "-q", "--no-trunc", "--filter", "label=com.docker.compose.project=proj", "--filter",
                     "label=com.docker.compose.service=db"}));
  EXPECT_EQ(fake.Calls().at(1).args.back(), "d0");

  struct Case {
    std::string what;
    Answer inspect;
    std::string image;
    Strings cmd;
  };
  // An inspect answer is split at "|". A command of null or one that is not all strings gives no
  // command. With no separator the whole answer is the image, and a failing inspect gives neither
  // image nor command.
  for (const Case& c : std::vector<Case>{
           {"no command", Out("pg:16|null"), "pg:16", {}},
           {"a command that does not read", Out("pg:16|[1,2]"), "pg:16", {}},
           {"no separator", Out("pg:16"), "pg:16", {}},
           {"no image", Out("|[\"postgres\"]"), "", {}},
           {"inspect fails", fakedocker::Fail(1, "Error: No such container: db"), "", {}},
       }) {
    fakedocker::Scenario s;
    // Each case replaces the scenario with this single inspect rule.
    s.rules = {Regex("^inspect", c.inspect)};
    fake.SetScenario(s);
    serverImage r = storeServerImage(Context::Background(), {}, "", compose);
    EXPECT_EQ(r.Image, c.image) << c.what;
    EXPECT_EQ(r.Cmd, c.cmd) << c.what;
  }
  fake.ClearCalls();
  backup::StorePlan host = compose;
  // On the host network there is no compose container to read, so no docker call is made and the
  // image is empty.
  host.Net = std::string(toolbox::kNetHost);
  EXPECT_EQ(storeServerImage(Context::Background(), {}, "proj", host).Image, "");
  EXPECT_THAT(fake.Calls(), IsEmpty());
}

// ---- the preparation script, for real ----

class Preparation : public ::testing::Test {
 protected:
  void SetUp() override {
    // The script hands the data to the postgres account, which needs both root and that account.
    // Otherwise the test is skipped.
    if (::geteuid() != 0) TAVRIN_SKIP_WITHOUT("the script gives the data to the postgres account, which needs root");
    if (::getpwnam("postgres") == nullptr) TAVRIN_SKIP_WITHOUT("no postgres account on this machine");
    ASSERT_TRUE(fake.ok());
    fakedocker::Scenario s;
    // The fake really runs the commands, with the volume drpitr-x kept at the directory `vol`
    // points to, so the script works on files the test wrote there.
    s.exec_run = true;
    s.exec_bind_mounts = true;
    fake.SetScenario(s);
    vol = fake.dir() + "/volumes/drpitr-x";
    // src holds the files that baseTar packs. It lives outside the volume.
    auto d = fs::MakeTempDir("tavrin-wal-base-");
    ASSERT_TRUE(d.has_value());
    src = *d;
  }
  void TearDown() override {
    // Only src is removed here; `vol` lies inside the fake's own directory.
    if (!src.empty()) (void)fs::RemoveAll(src);
  }

  void file(const std::string& rel, const std::string& content) {
    ASSERT_TRUE(fs::MkdirAll(fs::Dir(vol + "/" + rel), 0755).has_value());
    ASSERT_TRUE(fs::WriteFile(vol + "/" + rel, content, 0644).has_value());
  }
  // A base.tar of a data directory with these files.
  void baseTar(const std::string& store, const std::map<std::string, std::string>& files) {
    // Files are written at mode 0600. tar runs with -C src so entries are relative to the data
    // directory, not absolute.
    for (const auto& [rel, content] : files) ASSERT_TRUE(fs::WriteFile(src + "/" + rel, content, 0600).has_value());
    ASSERT_TRUE(fs::MkdirAll(vol + "/snap/" + store, 0755).has_value());
    ASSERT_TRUE(proc::Run(Context::Background(),
                          proc::Spec{.argv = {"tar", "-cf", vol + "/snap/" + store + "/base.tar", "-C", src, "."}})
                    .has_value());
  }
  Result<std::string> prepare(const std::string& target) {
    // These are the preparation's arguments as the check passes them, minus "--user 0". An empty
    // target asks for recovery to the end of the WAL.
    return backup::runDocker(Context::Background(), {},
                             {"run", "--rm", "-v", "drpitr-x:/out", "--entrypoint", "sh", "img", "-c",
                              std::string(kRecoveryPrepScript), "pitr", "db", target});
  }

  fakedocker::FakeDocker fake;
  std::string vol;
  std::string src;
};

TEST_F(Preparation, RefusesWhatItCannotRecover) {
  baseTar("db", {{"PG_VERSION", "15\n"}});
  // An extra "<oid>.tar" next to base.tar is a tablespace archive, which the script refuses with
  // exit status 3.
  file("snap/db/16384.tar", "");
  auto ts = prepare("");
  ASSERT_FALSE(ts.has_value());
  EXPECT_EQ(ts.error().Text(), "docker run: exit status 3: tablespace archive 16384.tar is not supported");

  ASSERT_TRUE(fs::RemoveAll(vol + "/snap").has_value());
  // A base description without base.tar is refused the same way.
  file("snap/db/tavrin-base.json", "{}");
  auto none = prepare("");
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().Text(), "docker run: exit status 3: no base.tar for store db in the snapshot");
}

TEST_F(Preparation, LaysOutTheDataTheWalAndTheRecoverySettings) {
  // seg1 has a shipped copy and an older copy already in wal/. seg2 has both a complete and a
  // partial form, seg3 only a partial one, and there is a timeline history file.
  const std::string seg1 = "000000010000000000000001";
  const std::string seg2 = "000000010000000000000002";
  const std::string seg3 = "000000010000000000000003";
  baseTar("db", {{"PG_VERSION", "15\n"}, {"standby.signal", ""}, {"postgresql.auto.conf", "max_connections = '9'\n"}});
  file("snap/db/tavrin-base.json", "{}");
  file("in/wal/" + seg1, "one");
  file("in/wal/" + seg2 + ".partial", "two, as received");
  file("in/wal/" + seg2, "two");
  file("in/wal/" + seg3 + ".partial", "three");
  file("in/wal/00000002.history", "h");
  file("wal/" + seg1, "an older copy");

  // The fractional seconds and the "+00" must survive into recovery_target_time unchanged.
  auto ok = prepare("2024-05-01 10:30:00.5+00");
  ASSERT_TRUE(ok.has_value()) << ok.error().Text();
  EXPECT_THAT(fs::ReadDir(vol).value_or(Strings{}), ElementsAre("pgdata", "wal")) << "in/ and snap/ are gone";
  // seg3.partial, the newest partial, becomes seg3. seg2.partial keeps its suffix because seg2 is
  // already taken.
  EXPECT_THAT(fs::ReadDir(vol + "/wal").value_or(Strings{}),
              ElementsAre(seg1, seg2, seg2 + ".partial", seg3, "00000002.history"))
      << "only the newest partial segment takes its complete name, and only when that is free";
  EXPECT_EQ(fs::ReadFile(vol + "/wal/" + seg1).value_or(""), "one") << "the shipped copy replaces";
  EXPECT_EQ(fs::ReadFile(vol + "/wal/" + seg2).value_or(""), "two");
  EXPECT_EQ(fs::ReadFile(vol + "/wal/" + seg3).value_or(""), "three");
  // A standby signal is swapped for a recovery signal so that the server replays to the target and
  // promotes, rather than waiting as a standby.
  EXPECT_FALSE(fs::Exists(vol + "/pgdata/standby.signal"));
  EXPECT_TRUE(fs::IsRegular(vol + "/pgdata/recovery.signal"));
  EXPECT_EQ(fs::ReadFile(vol + "/pgdata/postgresql.auto.conf").value_or(""),
            "max_connections = '9'\n"
            "restore_command = 'cp /out/wal/%f %p'\n"
            "recovery_target_timeline = 'latest'\n"
            "recovery_target_action = 'promote'\n"
            "recovery_target_time = '2024-05-01 10:30:00.5+00'\n");
  // The data directory must be 0700 and owned by postgres for the server to start on it.
  EXPECT_EQ(fs::Mode(vol + "/pgdata").value_or(0), 0700u);
  struct stat st{};
  ASSERT_EQ(::stat((vol + "/wal/" + seg3).c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, ::getpwnam("postgres")->pw_uid);
}

TEST_F(Preparation, NoTargetRecoversAllTheWal) {
  const std::string seg = "000000010000000000000002";
  baseTar("db", {{"PG_VERSION", "15\n"}});
  file("in/wal/" + seg, "complete");
  file("in/wal/" + seg + ".partial", "still being written when shipped");
  // Without a target, recovery_target_time is left out and every segment is replayed.
  auto ok = prepare("");
  ASSERT_TRUE(ok.has_value()) << ok.error().Text();
  EXPECT_EQ(fs::ReadFile(vol + "/pgdata/postgresql.auto.conf").value_or(""),
            "restore_command = 'cp /out/wal/%f %p'\n"
            "recovery_target_timeline = 'latest'\n"
            "recovery_target_action = 'promote'\n");
  // Here the only partial's complete name is taken, so it keeps ".partial".
  EXPECT_THAT(fs::ReadDir(vol + "/wal").value_or(Strings{}), ElementsAre(seg, seg + ".partial"));
  EXPECT_EQ(fs::ReadFile(vol + "/wal/" + seg).value_or(""), "complete") << "a complete segment is never replaced";
}

}  // namespace
}  // namespace tavrin::wal
