// The host's dump snapshot, files snapshots, verify and hydrate: their order
// of work and failures with recorded runs, and their results on a real restic
// repository and real PostgreSQL, MariaDB and Redis servers, the tool
// containers run on this machine by the fake docker.
#include "internal/backup/hostdr.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "internal/backup/shopdb_test.h"
#include "internal/backup/staging.h"
#include "internal/base/files.h"
#include "internal/base/strings.h"
#include "testing/backupkit/realrepo.h"
#include "testing/backupkit/servertarget.h"
#include "testing/dbserver/mariadb.h"
#include "testing/dbserver/postgres.h"
#include "testing/dbserver/redis.h"
#include "testing/fakedocker/fakedocker.h"
#include "testing/testutil/tempdir.h"

namespace tavrin::backup::hostdr_test {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using Strings = std::vector<std::string>;
using ::tavrin::testkit::TempDir;

// The restic arguments of a docker argument list: what follows the image.
Strings resticArgs(const Strings& args) {
  // Finds the first argument equal to the restic image and returns everything after it, so tool
  // container runs, which never carry that image, give an empty list; for example {"run", ...,
  // image, "backup", "--host", "agent"} gives {"backup", "--host", "agent"}.
  auto it = std::find(args.begin(), args.end(), std::string(kDefaultResticImage));
  return it == args.end() ? Strings{} : Strings(it + 1, args.end());
}

// Tool containers and restic runs, recorded in one log in the order they
// ran, each answered by a replaceable function.
struct Recorder {
  // One entry per docker call, whichever runner made it. The restic flag tells apart calls made
  // through Repo's runner from those made through a store's ToolRunner.
  struct Run {
    bool restic = false;
    Strings args;  // the docker arguments
    Strings env;
    // Filled only for tool containers. Restic runs are recorded with an empty stdin, so step()
    // finds SQL there only for tool runs.
    std::string stdin_data;
  };
  std::vector<Run> runs;
  // The default lets every tool container succeed. Tests swap it for a function that fails one
  // chosen run, picked by its image or by step().
  std::function<Status(const Run& run)> tool = [](const Run&) { return Status{}; };
  // The default answer prints a backup line holding the short id 0a1b2c3d, so a successful
  // Snapshot reports that id. Every other restic call, including cat, succeeds with no output, so
  // no init follows.
  std::function<toolbox::TextResult(const Strings& restic_args)> restic = [](const Strings& a) {
    if (!a.empty() && a[0] == "backup") return toolbox::TextResult{.text = "snapshot 0a1b2c3d saved\n"};
    return toolbox::TextResult{};
  };

  DockerFunc ToolRunner() {
    return [this](const Context&, const dockercli::Call& call) {
      // The run is logged before tool is asked, so a failing call still appears in the log. tool
      // receives runs.back(), which is this same call, with the env as NAME=value assignments.
      runs.push_back({false, call.Args, dockercli::EnvAssignments(call.Env), call.Stdin.value_or("")});
      return dockercli::Outcome{.Exit = tool(runs.back())};
    };
  }
  Restic Repo() {
    Restic r{.Password = "repo-pw", .RepoDir = "/var/dr/repo"};
    // Logs the call, then answers from the restic function with only the arguments after the
    // image. The answer's text becomes the printed output and its status becomes the exit.
    r.Runner = [this](const Context&, const dockercli::Call& call) {
      runs.push_back({true, call.Args, dockercli::EnvAssignments(call.Env), ""});
      toolbox::TextResult res = restic(resticArgs(call.Args));
      return dockercli::Outcome{.Printed = {.Out = res.text}, .Exit = res.status};
    };
    return r;
  }
  // The first word of each restic run ("cat", "init", "backup" ...) and
  // "tool" for each tool container, in order.
  Strings Kinds() const {
    Strings out;
    // at(0) throws for a restic run with nothing after the image. Tool containers appear only as
    // "tool", so their own order has to be read from args.
    for (const auto& r : runs) out.push_back(r.restic ? resticArgs(r.args).at(0) : "tool");
    return out;
  }
};

// A store on compose networking, app_default network, image tool:1. The runner is replaced only
// when a recorder is given; without one the StorePlan keeps its default, as the real-server tests
// need.
StorePlan store(std::string name, std::string engine, Recorder* rec = nullptr) {
  StorePlan sp;
  sp.Spec.Name = std::move(name);
  sp.Spec.Engine = std::move(engine);
  sp.Image = "tool:1";
  sp.Net = std::string(toolbox::kNetCompose);
  sp.Network = "app_default";
  if (rec != nullptr) sp.Runner = rec->ToolRunner();
  return sp;
}

StorePlan redisCache(std::string name, Recorder* rec = nullptr) {
  // Engine "redis" with role "cache" spelled exactly so. isRedisCache, tested below, is
  // case-sensitive on both.
  StorePlan sp = store(std::move(name), "redis", rec);
  sp.Spec.RedisRole = "cache";
  return sp;
}

// ---- swapCommands, with drivers of the test's own ----

class swapDriver final : public Driver, public Swapper, public PatternSwapper {
 public:
  // Toggles for the driver's optional faces and errors for each builder. An empty error string
  // lets that builder succeed.
  bool swapper = true;
  bool patterns = false;
  std::string swapError;
  std::string patternError;

  Result<Commands> Dump(Target, const std::string&) const override { return Commands{}; }
  std::string Engine() const override { return "fake"; }
  Result<Commands> Restore(Target, const std::string&) const override { return Commands{}; }
  // Returning nullptr when swapper is off is what swapCommands reports as no swap for the engine.
  const Swapper* AsSwapper() const override { return swapper ? this : nullptr; }
  const PatternSwapper* AsPatternSwapper() const override { return patterns ? this : nullptr; }

  // Emits one command per target database, with the prefix in its description. The test can then
  // check both the count and the order (app before audit).
  Result<Commands> Swap(Target target, const std::string& prefix) const override {
    if (!swapError.empty()) return Fail(swapError);
    Commands out;
    for (const auto& db : target.Databases) out.push_back({.Desc = "swap " + prefix + " " + db});
    return out;
  }
  // A single command whose description carries the dir it was given. The cases expect "snap/db",
  // so swapCommands passes snap/<store name>, the restored dump's place relative to /work.
  Result<Commands> PatternSwap(Target, const std::string& dir, const std::string& prefix) const override {
    if (!patternError.empty()) return Fail(patternError);
    return Commands{{.Desc = "pattern swap " + prefix + " " + dir}};
  }
};

// swapCommands lists the Swap commands first, then the PatternSwap command when that face exists.
// An error from either builder comes back with its text unchanged, and no partial list is
// returned.
TEST(SwapCommands, SwapThenPatternSwapOrTheBuildersError) {
  struct Case {
    std::string name;
    std::function<void(swapDriver&)> set;
    Strings want;      // descriptions
    std::string fail;  // the error instead
  };
  const std::vector<Case> cases = {
      {"swap alone, one command per database", [](swapDriver&) {}, {"swap h1_op2 app", "swap h1_op2 audit"}, ""},
      {"the pattern swap follows, reading the restored dump",
       [](swapDriver& d) { d.patterns = true; },
       {"swap h1_op2 app", "swap h1_op2 audit", "pattern swap h1_op2 snap/db"},
       ""},
      {"no swapper face", [](swapDriver& d) { d.swapper = false; }, {}, R"(no swap for engine "fake")"},
      {"the swap builder's error, unchanged",
       [](swapDriver& d) {
         d.patterns = true;
         d.swapError = "postgres swap requires explicit databases";
       },
       {},
       "postgres swap requires explicit databases"},
      {"the pattern builder's error, unchanged; no partial list",
       [](swapDriver& d) {
         d.patterns = true;
         d.patternError = "pattern refused";
       },
       {},
       "pattern refused"},
  };
  // Each case gets a fresh driver, the store db with databases app and audit, and prefix h1_op2. A
  // case's toggles never leak into the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    swapDriver d;
    c.set(d);
    StorePlan sp = store("db", "fake");
    sp.Target.Databases = {"app", "audit"};
    auto cmds = swapCommands(d, "h1_op2", sp);
    // A failing case checks the error text and skips the list checks with continue.
    if (!c.fail.empty()) {
      ASSERT_FALSE(cmds);
      EXPECT_EQ(cmds.error().Text(), c.fail);
      continue;
    }
    ASSERT_TRUE(cmds) << cmds.error().Text();
    Strings descs;
    for (const auto& cmd : *cmds) descs.push_back(cmd.Desc);
    EXPECT_THAT(descs, ElementsAreArray(c.want));
  }
}

// Real drivers from DriverFor: for each of these four engines swapCommands fails with the quoted
// engine name. Postgres is the engine the recorded tests below do see swapped.
TEST(SwapCommands, OnlyTheVerifiedEnginesSwap) {
  const StorePlan sp = store("db", "mysql");
  for (const std::string engine : {"mysql", "mongo", "redis", "minio"}) {
    auto drv = DriverFor(engine);
    ASSERT_TRUE(drv);
    auto cmds = swapCommands(**drv, "p", sp);
    ASSERT_FALSE(cmds) << engine;
    EXPECT_EQ(cmds.error().Text(), "no swap for engine " + Quote(engine));
  }
}

// Both fields must match exactly: a broker role, an empty role, "Cache" or engine "Redis" all
// count as not a cache.
TEST(IsRedisCache, EngineAndRoleExactly) {
  EXPECT_TRUE(isRedisCache(redisCache("c")));
  StorePlan broker = store("b", "redis");
  broker.Spec.RedisRole = "broker";
  EXPECT_FALSE(isRedisCache(broker));
  EXPECT_FALSE(isRedisCache(store("r", "redis")));
  StorePlan upper = redisCache("c");
  upper.Spec.RedisRole = "Cache";
  EXPECT_FALSE(isRedisCache(upper));
  StorePlan other = store("c", "Redis");
  other.Spec.RedisRole = "cache";
  EXPECT_FALSE(isRedisCache(other));
}

// ---- Snapshot and SnapshotFs: what happens before any dump runs ----

TEST(HostSnapshot, RefusedStoresStopBeforeTheirDirectoryAndRunNothing) {
  struct Case {
    std::string name;
    StorePlan sp;
    std::string want;
    std::string absent;  // a path below the work directory that must not exist
  };
  // absent is joined to the work directory and must not exist afterwards. For "a/b" it is "a", the
  // first element a MkdirAll would create; for "" and "." it is the work directory itself.
  const std::vector<Case> cases = {
      {"unknown engine", store("db", "nosuch"), R"(no DR driver for engine "nosuch")", "db"},
      {"engine matched exactly", store("db", "Postgres"), R"(no DR driver for engine "Postgres")", "db"},
      {"a name that climbs out", store("../db", "mongo"), R"(store name "../db" is not a safe name)", "../db"},
      {"a name with a slash", store("a/b", "mongo"), R"(store name "a/b" is not a safe name)", "a"},
      {"the work directory itself", store(".", "mongo"), R"(store name "." is not a safe name)", "."},
      {"an empty name", store("", "mongo"), R"(store name "" is not a safe name)", "."},
      {"an option", store("-rf", "mongo"), R"(store name "-rf" is not a safe name)", "-rf"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const std::string work = tmp.File("op/data");
    Recorder rec;
    Plan plan{.Stores = {c.sp}, .Restic = rec.Repo(), .Tags = {"pairing-p1", "epoch-1"}};
    // store() was called without a recorder here, so the runner is attached afterwards. Any dump
    // that did start would then show up in rec.runs.
    plan.Stores[0].Runner = rec.ToolRunner();
    auto snap = Snapshot(Context::Background(), work, plan);
    ASSERT_FALSE(snap);
    EXPECT_EQ(snap.error().Text(), c.want);
    // Checked together with the next two lines. The engine lookup and the name check both fail
    // before any directory is made, even the work directory's parent, and before any container or
    // restic call.
    EXPECT_FALSE(fs::Exists(fs::Join(work, c.absent))) << c.absent;
    EXPECT_FALSE(fs::Exists(tmp.File("op"))) << "a directory was made";
    EXPECT_THAT(rec.runs, IsEmpty());
  }
}

// Covers an empty plan and a plan with a postgres store. Both get the same refusal text, no
// directory and no run.
TEST(HostSnapshot, FilesystemSnapshotBaseIsRefusedForEveryPlan) {
  TempDir tmp;
  Recorder rec;
  const std::vector<Plan> plans = {Plan{}, Plan{.Stores = {store("db", "postgres", &rec)}, .Restic = rec.Repo()}};
  for (const Plan& plan : plans) {
    auto snap = SnapshotFs(Context::Background(), tmp.File("data"), plan);
    ASSERT_FALSE(snap);
    EXPECT_EQ(snap.error().Text(), "filesystem-snapshot base (T3) is not yet enabled on this agent build");
  }
  EXPECT_FALSE(fs::Exists(tmp.File("data")));
  EXPECT_THAT(rec.runs, IsEmpty());
}

TEST(HostSnapshot, EmptyPlanEnsuresTheRepositoryAndBacksUpTheDirectory) {
  TempDir tmp;
  Recorder rec;
  // cat failing marks the repository as missing, so init follows. The backup output holds other
  // lines before the id line, and the id is still found.
  rec.restic = [](const Strings& a) {
    if (a[0] == "cat") return toolbox::TextResult{.status = Fail("restic [cat config]: exit status 1: no repository")};
    if (a[0] == "backup") return toolbox::TextResult{.text = "Files: 0 new\nsnapshot 5e6f7a8b saved\n"};
    return toolbox::TextResult{};
  };
  const Plan plan{.Restic = rec.Repo(), .Tags = {"pairing-p1", "epoch-4"}};
  auto snap = Snapshot(Context::Background(), tmp.path(), plan);
  ASSERT_TRUE(snap) << snap.error().Text();
  EXPECT_EQ(snap->ID, "5e6f7a8b");
  EXPECT_THAT(snap->Stores, IsEmpty());
  // With no stores there are no dumps. The repository is checked (cat), made (init), then the work
  // directory is backed up.
  EXPECT_THAT(rec.Kinds(), ElementsAre("cat", "init", "backup"));
  // Expected backup arguments: host name agent, path /snap, then one --tag per plan tag in plan
  // order.
  EXPECT_THAT(resticArgs(rec.runs.back().args),
              ElementsAre("backup", "--host", "agent", "/snap", "--tag", "pairing-p1", "--tag", "epoch-4"));
  // The work directory is bound as /snap inside the restic container, so the snapshot's paths
  // begin with /snap.
  EXPECT_THAT(rec.runs.back().args, testing::Contains(tmp.path() + ":/snap"));
}

TEST(HostSnapshot, RepositoryAndBackupFailures) {
  struct Case {
    std::string name;
    std::function<toolbox::TextResult(const Strings&)> answer;
    std::string want;
    Strings kinds;
  };
  // First case: every non-backup call fails, so cat and init both fail, init's error is wrapped
  // with "restic repo: " and backup never runs. Second case: cat succeeds, so no init runs; the
  // backup output has no id line. Its output is quoted in the error without the trailing newline.
  const std::vector<Case> cases = {
      {"the repository cannot be made",
       [](const Strings& a) {
         if (a[0] == "backup") return toolbox::TextResult{.text = "snapshot 0a1b2c3d saved"};
         return toolbox::TextResult{.status = Fail("restic [" + a[0] + "]: exit status 1: Fatal: permission denied")};
       },
       "restic repo: restic [init]: exit status 1: Fatal: permission denied",
       {"cat", "init"}},
      {"no id in the backup's output",
       [](const Strings& a) {
         if (a[0] == "backup") return toolbox::TextResult{.text = "Files: 3 new\n"};
         return toolbox::TextResult{};
       },
       "restic: no snapshot id in output: Files: 3 new",
       {"cat", "backup"}},
      {"the backup fails",
       [](const Strings& a) {
         // A failing backup's error is returned as is, with no prefix added.
         if (a[0] == "backup") {
           return toolbox::TextResult{.status = Fail("restic [backup]: exit status 3: Fatal: no space")};
         }
         return toolbox::TextResult{};
       },
       "restic [backup]: exit status 3: Fatal: no space",
       {"cat", "backup"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    Recorder rec;
    rec.restic = c.answer;
    auto snap = Snapshot(Context::Background(), tmp.path(), Plan{.Restic = rec.Repo(), .Tags = {"pairing-p1"}});
    ASSERT_FALSE(snap);
    EXPECT_EQ(snap.error().Text(), c.want);
    EXPECT_THAT(rec.Kinds(), ElementsAreArray(c.kinds));
  }
}

// ---- SnapshotVolumes and RestoreVolumes without restic ----

TEST(HostVolumes, PreconditionsComeFirst) {
  const Context ctx = Context::Background();
  const std::vector<FileVolume> vols = {{"/", "/srv/www"}};
  Recorder rec;
  const Restic r = rec.Repo();

  // An empty volume list fails with ErrNoFileVolumes, matched by identity through Is and also by
  // its text, before any restic call.
  auto none = SnapshotVolumes(ctx, {}, {"pairing-p1"}, r);
  ASSERT_FALSE(none);
  EXPECT_TRUE(Is(none.error(), ErrNoFileVolumes));
  EXPECT_EQ(none.error().Text(), "backup spec declares no file volumes");

  Status noneBack = RestoreVolumes(ctx, "", {}, r);  // the empty list wins over the empty id
  EXPECT_TRUE(Is(noneBack, ErrNoFileVolumes));
  // With volumes present, the empty id is the next check. It fails with its own text, and no
  // restic run has happened so far.
  Status noID = RestoreVolumes(ctx, "", vols, r);
  ASSERT_FALSE(noID);
  EXPECT_EQ(noID.error().Text(), "restore files: empty snapshot id");
  EXPECT_THAT(rec.runs, IsEmpty());

  // From here every restic call fails. SnapshotVolumes must first ensure the repository, so the
  // failure shows as init's error wrapped with "restic repo: ".
  rec.restic = [](const Strings&) {
    return toolbox::TextResult{.status = Fail("restic [init]: exit status 1: denied")};
  };
  auto noRepo = SnapshotVolumes(ctx, vols, {}, r);
  ASSERT_FALSE(noRepo);
  EXPECT_EQ(noRepo.error().Text(), "restic repo: restic [init]: exit status 1: denied");
  EXPECT_THAT(rec.Kinds(), ElementsAre("cat", "init"));

  // A restore asks for no repository: it must exist already.
  rec.runs.clear();
  // The restore goes straight to restic restore with no cat or init first. It fails here only
  // because the answer function fails every call.
  EXPECT_FALSE(RestoreVolumes(ctx, "0a1b2c3d", vols, r));
  EXPECT_THAT(rec.Kinds(), ElementsAre("restore"));
}

// ---- Verify and HydrateSwap: what needs no driver to build ----

TEST(HostVerify, EmptySnapshotIDFailsBeforeAnyDirectory) {
  TempDir tmp;
  Recorder rec;
  const Plan plan{.Stores = {store("db", "postgres", &rec)}, .Restic = rec.Repo()};
  using Op =
      Result<Verdict> (*)(const Context&, const std::string&, const std::string&, const std::string&, const Plan&);
  // The same checks run for both operations through one function-pointer type, since Verify and
  // HydrateSwap share a signature.
  for (Op op : {&Verify, &HydrateSwap}) {
    // The empty id is checked before the staging directory op/verify or its parent op is made, and
    // before any container or restic call.
    auto v = op(Context::Background(), "", tmp.File("op/verify"), "v1", plan);
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().Text(), "missing snapshotId");
  }
  EXPECT_FALSE(fs::Exists(tmp.File("op")));
  EXPECT_THAT(rec.runs, IsEmpty());
}

TEST(HostVerify, StagingDirectoryThatCannotBeMade) {
  TempDir tmp;
  // A regular file where the staging directory's parent should be, so making the directory fails.
  // The error names that file, and restic never runs.
  ASSERT_TRUE(fs::WriteFile(tmp.File("file"), "x", 0600));
  Recorder rec;
  const Plan plan{.Stores = {store("db", "postgres", &rec)}, .Restic = rec.Repo()};
  auto v = Verify(Context::Background(), "0a1b2c3d", tmp.File("file/verify"), "v1", plan);
  ASSERT_FALSE(v);
  EXPECT_THAT(v.error().Text(), HasSubstr(tmp.File("file")));
  EXPECT_THAT(rec.runs, IsEmpty());
}

TEST(HostVerify, RestoreFailureIsAVerdictWithoutStore) {
  TempDir tmp;
  Recorder rec;
  // The restore's failure is a failed Verdict with an empty Store and the restic error prefixed
  // "restore snapshot: ", not an error. Nothing was staged, so no teardown run follows.
  rec.restic = [](const Strings&) {
    return toolbox::TextResult{.status =
                                   Fail("restic [restore 0a1b2c3d --target /out]: exit status 1: no matching ID")};
  };
  const Plan plan{.Stores = {store("db", "postgres", &rec)}, .Restic = rec.Repo()};
  using Op =
      Result<Verdict> (*)(const Context&, const std::string&, const std::string&, const std::string&, const Plan&);
  for (Op op : {&Verify, &HydrateSwap}) {
    rec.runs.clear();
    auto v = op(Context::Background(), "0a1b2c3d", tmp.File("verify"), "v1", plan);
    ASSERT_TRUE(v) << v.error().Text();
    EXPECT_EQ(*v, (Verdict{.OK = false,
                           .Store = "",
                           .Reason = "restore snapshot: restic [restore 0a1b2c3d --target /out]: exit status 1: "
                                     "no matching ID"}));
    EXPECT_THAT(rec.Kinds(), ElementsAre("restore")) << "nothing staged, nothing torn down";
  }
}

TEST(HostVerify, RestoresTheIncludedPathsIntoTheStagingDirectory) {
  TempDir tmp;
  Recorder rec;
  // Two runs: no include paths, then two. Each path becomes its own --include pair after "--target
  // /out", in order. The only store is a redis cache, so nothing is staged and the verdict passes
  // after the single restore.
  for (const Strings& include : {Strings{}, Strings{"/snap/cache", "/snap/db"}}) {
    SCOPED_TRACE(Join(include, ","));
    rec.runs.clear();
    const Plan plan{.Stores = {redisCache("cache", &rec)}, .Restic = rec.Repo(), .Include = include};
    auto v = Verify(Context::Background(), "0a1b2c3d", tmp.File("op/verify"), "v1", plan);
    ASSERT_TRUE(v) << v.error().Text();
    EXPECT_TRUE(v->OK);
    ASSERT_EQ(rec.runs.size(), 1u);
    Strings want = {"restore", "0a1b2c3d", "--target", "/out"};
    for (const auto& p : include) want.insert(want.end(), {"--include", p});
    EXPECT_THAT(resticArgs(rec.runs[0].args), ElementsAreArray(want));
    // The staging directory is bound as /out, so the snapshot's /snap/<store> lands at <staging
    // dir>/snap/<store>.
    EXPECT_THAT(rec.runs[0].args, testing::Contains(tmp.File("op/verify") + ":/out"));
  }
  // Made with its parents, for the owner alone.
  EXPECT_EQ(fs::Mode(tmp.File("op")).value_or(0), kDRWorkDirMode);
  EXPECT_EQ(fs::Mode(tmp.File("op/verify")).value_or(0), kDRWorkDirMode);
}

TEST(HostVerify, UnknownEngineAfterTheRestoreIsAnErrorAndNothingIsStaged) {
  TempDir tmp;
  Recorder rec;
  using Op =
      Result<Verdict> (*)(const Context&, const std::string&, const std::string&, const std::string&, const Plan&);
  struct Case {
    StorePlan bad;
    std::string want;
  };
  // One bad engine and one unsafe name, each placed after a good postgres store. Every store is
  // checked after the restore but before any staging command, so the error comes back as an error,
  // not a Verdict.
  const std::vector<Case> cases = {
      {store("x", "nosuch", &rec), R"(no DR driver for engine "nosuch")"},
      {store("../x", "mysql", &rec), R"(store name "../x" is not a safe name)"},
  };
  for (const auto& c : cases) {
    for (Op op : {&Verify, &HydrateSwap}) {
      rec.runs.clear();
      // The redis cache store is skipped before its engine is looked up; the
      // postgres store ahead of the bad one is not staged either.
      StorePlan pg = store("db", "postgres", &rec);
      pg.Target.Databases = {"app"};
      const Plan plan{.Stores = {redisCache("cache", &rec), pg, c.bad}, .Restic = rec.Repo()};
      auto v = op(Context::Background(), "0a1b2c3d", tmp.File("verify"), "v1", plan);
      ASSERT_FALSE(v);
      EXPECT_EQ(v.error().Text(), c.want);
      EXPECT_THAT(rec.Kinds(), ElementsAre("restore"));
    }
  }
}

// ---- the drivers' own command lists, recorded ----

StorePlan pgPlan(std::string name, Strings databases, Recorder* rec) {
  StorePlan sp = store(std::move(name), "postgres", rec);
  sp.Image = "postgres:16-alpine";
  sp.Target = Target{.Host = "db", .User = "postgres", .Password = "pg-pw", .Databases = std::move(databases)};
  return sp;
}

TEST(HostSnapshotRecorded, EveryToolContainerSeesTheWholeWorkDirectory) {
  TempDir tmp;
  const std::string work = tmp.File("op/data");
  Recorder rec;
  // The three stores use the three network modes. Compose mode becomes --network app_default, host
  // mode --network host, and container mode container:<Network>.
  StorePlan pg = pgPlan("db", {"app"}, &rec);
  StorePlan cache = redisCache("cache", &rec);
  cache.Image = "redis:7";
  cache.Net = std::string(toolbox::kNetHost);
  StorePlan my = store("m", "mysql", &rec);
  my.Image = "mariadb:10.11.7";
  my.Net = std::string(toolbox::kNetContainer);
  my.Network = "app-db-1";
  my.Target.Databases = {"shop"};
  const Plan plan{.Stores = {pg, cache, my}, .Restic = rec.Repo(), .Tags = {"pairing-p1", "epoch-1"}};

  auto snap = Snapshot(Context::Background(), work, plan);
  ASSERT_TRUE(snap) << snap.error().Text();
  // The id is the default recorder answer's. Stores lists every dumped store in plan order, the
  // redis cache included.
  EXPECT_EQ(snap->ID, "0a1b2c3d");
  EXPECT_THAT(snap->Stores, ElementsAre("db", "cache", "m"));

  // Store by store in plan order, then the repository and the backup.
  struct Want {
    std::string image;
    Strings network;
  };
  const std::map<std::string, Want> wants = {
      {"db", {"postgres:16-alpine", {"--network", "app_default"}}},
      {"cache", {"redis:7", {"--network", "host"}}},
      {"m", {"mariadb:10.11.7", {"--network", "container:app-db-1"}}},
  };
  Strings order;
  // Each tool run is matched to its store by the image among its arguments. Consecutive runs of
  // one store are folded into one entry, so order shows store order, not command counts.
  for (const auto& run : rec.runs) {
    if (run.restic) {
      order.push_back(resticArgs(run.args).at(0));
      continue;
    }
    std::string name;
    for (const auto& [n, w] : wants) {
      if (std::find(run.args.begin(), run.args.end(), w.image) != run.args.end()) name = n;
    }
    ASSERT_FALSE(name.empty()) << Join(run.args, " ");
    if (order.empty() || order.back() != name) order.push_back(name);
    const std::string line = Join(run.args, " ");
    // The trailing space in the expected mount makes sure the whole work directory is bound as
    // /work, not a store's subdirectory.
    EXPECT_THAT(line, HasSubstr("-v " + work + ":/work ")) << "the whole work directory, not the store's";
    EXPECT_THAT(line, HasSubstr(Join(wants.at(name).network, " ")));
    EXPECT_THAT(line, HasSubstr("/work/" + name + "/")) << "the dump goes below /work/<store>";
  }
  // The dumps come first, then cat and backup. There is no init because the default answer lets
  // cat succeed.
  EXPECT_THAT(order, ElementsAre("db", "cache", "m", "cat", "backup"));
  // Every directory made, down to each store's dump directory, has kDRWorkDirMode.
  for (const std::string d : {"op", "op/data", "op/data/db", "op/data/cache", "op/data/m"}) {
    EXPECT_EQ(fs::Mode(tmp.File(d)).value_or(0), kDRWorkDirMode) << d;
  }
}

TEST(HostSnapshotRecorded, AFailedDumpNamesTheStoreAndTakesNoSnapshot) {
  TempDir tmp;
  Recorder rec;
  StorePlan cache = redisCache("cache", &rec);
  cache.Image = "redis:7";
  // Only the redis image's runs fail, so the postgres store ahead of the cache dumps successfully
  // first.
  rec.tool = [](const Recorder::Run& run) -> Status {
    if (std::find(run.args.begin(), run.args.end(), "redis:7") != run.args.end()) {
      return Fail("toolbox redis-cli --rdb: exit status 1: Could not connect to Redis");
    }
    return {};
  };
  const Plan plan{.Stores = {pgPlan("db", {"app"}, &rec), cache}, .Restic = rec.Repo()};
  auto snap = Snapshot(Context::Background(), tmp.path(), plan);
  ASSERT_FALSE(snap);
  // The error names the failing store and keeps the tool's error text. db's dump directory stays,
  // and no restic call runs, not even cat.
  EXPECT_EQ(snap.error().Text(),
            R"(dump store "cache": toolbox redis-cli --rdb: exit status 1: Could not connect to Redis)");
  EXPECT_TRUE(fs::IsDir(tmp.File("db")));
  for (const auto& run : rec.runs) EXPECT_FALSE(run.restic) << "a restic run after a failed dump";
}

// What one recorded run of verify or hydrate was, for stores a (database
// app), b (database audit) and m (mysql).
std::string step(const Recorder::Run& run) {
  // The classification reads the joined arguments plus stdin, since SQL may travel on either. Any
  // run carrying the mariadb image is the mysql store's direct restore.
  if (run.restic) return "restic " + resticArgs(run.args).at(0);
  const std::string text = Join(run.args, " ") + "\n" + run.stdin_data;
  if (std::find(run.args.begin(), run.args.end(), "mariadb:10.11.7") != run.args.end()) return "restore m";
  // The store is chosen by whether the text mentions database audit (store b); anything else
  // counts as store a.
  const std::string store = text.find("audit") != std::string::npos ? "b" : "a";
  const bool stops = text.find("ON_ERROR_STOP=1") != std::string::npos;
  if (text.find("RENAME TO") != std::string::npos) return "swap " + store;
  if (text.find("pg_restore") != std::string::npos) return "stage " + store;
  // Both staging and teardown drop databases. Only a run that also carries ON_ERROR_STOP=1 counts
  // as staging; one without it counts as teardown.
  if (text.find("DROP DATABASE IF EXISTS") != std::string::npos) return (stops ? "stage " : "teardown ") + store;
  if (text.find("CREATE DATABASE") != std::string::npos) return "stage " + store;
  // Runs that match none of the SQL markers are taken for assertions.
  return "assert " + store;
}

TEST(HostVerifyRecorded, StoreByStoreInPlanOrderAndTheTeardownOfEveryStagedStore) {
  using Op =
      Result<Verdict> (*)(const Context&, const std::string&, const std::string&, const std::string&, const Plan&);
  struct Case {
    std::string name;
    Op op;
    // Every run whose step equals failAt fails with boom. The first such run decides the outcome,
    // since the expected steps stop there or move on to teardown.
    std::string failAt;  // the step whose first command fails
    bool noDatabasesInB = false;
    Verdict want;
    std::string wantError;
    Strings steps;  // consecutive repeats folded
  };
  const std::string boom = "toolbox x: exit status 3: boom";
  // A staging failure yields Verdict "staging restore failed: " and tears down both a and b
  // although b was never staged. A builder error for b's staging restore is an error rather than a
  // Verdict, and only a is torn down. In a passing verify, stage, assert and teardown each run per
  // store in plan order.
  const std::vector<Case> cases = {
      {"verify passes",
       &Verify,
       "",
       false,
       {.OK = true},
       "",
       {"restic restore", "stage a", "stage b", "assert a", "assert b", "teardown a", "teardown b"}},
      {"verify: a staging restore fails; b is not staged but both are torn down",
       &Verify,
       "stage a",
       false,
       {.Store = "a", .Reason = "staging restore failed: " + boom},
       "",
       {"restic restore", "stage a", "teardown a", "teardown b"}},
      {"verify: an assertion on b fails after a's passed",
       &Verify,
       "assert b",
       false,
       {.Store = "b", .Reason = "assertion failed: " + boom},
       "",
       {"restic restore", "stage a", "stage b", "assert a", "assert b", "teardown a", "teardown b"}},
      {"verify: b's staging restore cannot be built; a is torn down",
       &Verify,
       "",
       true,
       {},
       "postgres staging restore requires explicit databases",
       {"restic restore", "stage a", "teardown a"}},
      {"hydrate passes: swaps, then the direct restores, no teardown",
       &HydrateSwap,
       "",
       false,
       {.OK = true},
       "",
       {"restic restore", "stage a", "stage b", "assert a", "assert b", "swap a", "swap b", "restore m"}},
      {"hydrate: a failing assertion tears down and swaps nothing",
       &HydrateSwap,
       "assert a",
       false,
       {.Store = "a", .Reason = "assertion failed: " + boom},
       "",
       {"restic restore", "stage a", "stage b", "assert a", "teardown a", "teardown b"}},
      {"hydrate: b's swap fails; a stays swapped, m is not restored, nothing is torn down",
       &HydrateSwap,
       "swap b",
       false,
       {.Store = "b", .Reason = "swap failed: " + boom},
       "",
       {"restic restore", "stage a", "stage b", "assert a", "assert b", "swap a", "swap b"}},
      {"hydrate: the direct restore fails",
       &HydrateSwap,
       "restore m",
       false,
       {.Store = "m", .Reason = "restore failed: " + boom},
       "",
       {"restic restore", "stage a", "stage b", "assert a", "assert b", "swap a", "swap b", "restore m"}},
      {"hydrate: a builder error tears down",
       &HydrateSwap,
       "",
       true,
       {},
       "postgres staging restore requires explicit databases",
       {"restic restore", "stage a", "teardown a"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    Recorder rec;
    // The lambda captures the case by reference, so step(run) is compared against this case's
    // failAt.
    rec.tool = [&](const Recorder::Run& run) -> Status {
      if (step(run) == c.failAt) return Fail(boom);
      return {};
    };
    StorePlan my = store("m", "mysql", &rec);
    my.Image = "mariadb:10.11.7";
    my.Target.Databases = {"shop"};
    StorePlan cache = redisCache("cache", &rec);
    cache.Image = "redis:7";
    // An empty database list makes b's staging restore builder fail with "postgres staging restore
    // requires explicit databases".
    const StorePlan b = pgPlan("b", c.noDatabasesInB ? Strings{} : Strings{"audit"}, &rec);
    // Plan order is a, cache, m, b, so the folded steps show the staged stores skipping both the
    // cache and the mysql store. The events assertion has no Min.
    const Plan plan{
        .Stores = {pgPlan("a", {"app"}, &rec), cache, my, b},
        .Restic = rec.Repo(),
        .Assertions = {{.Kind = "items", .Database = "app", .Query = "SELECT count(*) FROM items", .Min = 1},
                       {.Kind = "events", .Database = "audit", .Query = "SELECT count(*) FROM events"}},
    };
    auto v = c.op(Context::Background(), "0a1b2c3d", tmp.File("verify"), "v1", plan);
    if (!c.wantError.empty()) {
      ASSERT_FALSE(v);
      EXPECT_EQ(v.error().Text(), c.wantError);
    } else {
      ASSERT_TRUE(v) << v.error().Text();
      EXPECT_EQ(*v, c.want);
    }
    Strings steps;
    for (const auto& run : rec.runs) {
      // No run of either operation may carry the cache's image. Every tool container binds the
      // staging directory as /work.
      EXPECT_EQ(std::find(run.args.begin(), run.args.end(), "redis:7"), run.args.end()) << "the cache was touched";
      if (!run.restic) {
        EXPECT_THAT(Join(run.args, " "), HasSubstr("-v " + tmp.File("verify") + ":/work "));
      }
      const std::string st = step(run);
      // Consecutive equal steps are folded, as the Case's steps field says, so a store's several
      // staging commands count once.
      if (steps.empty() || steps.back() != st) steps.push_back(st);
    }
    EXPECT_THAT(steps, ElementsAreArray(c.steps));
  }
}

// Whether the text names the path itself or something below it.
bool mentionsPath(std::string_view text, const std::string& path) {
  // Tries each occurrence of path in turn. A match counts only when followed by the end, '/', a
  // space or a newline. For path "/work/snap/docs", "/work/snap/docs/x" matches but
  // "/work/snap/docsold" does not.
  for (size_t at = text.find(path); at != std::string_view::npos; at = text.find(path, at + 1)) {
    const size_t end = at + path.size();
    if (end == text.size() || text[end] == '/' || text[end] == ' ' || text[end] == '\n') return true;
  }
  return false;
}

TEST(HostVerifyRecorded, StoresWithoutStagingCopiesAreRestoredDirectlyOnlyByHydrate) {
  Recorder rec;
  std::vector<StorePlan> stores;
  for (const auto& [name, engine] : std::vector<std::pair<std::string, std::string>>{
           {"orders", "mysql"}, {"docs", "mongo"}, {"cache", "redis"}, {"media", "minio"}, {"jobs", "redis"}}) {
    StorePlan sp = store(name, engine, &rec);
    sp.Image = name + ":img";
    // One target filled for every engine (host, databases, bucket, endpoint), so each driver's
    // restore builder has what it asks for.
    sp.Target = Target{.Host = "h", .Databases = {"d"}, .Bucket = "b", .Endpoint = "minio:9000"};
    if (name == "cache") sp.Spec.RedisRole = "cache";
    if (name == "jobs") sp.Spec.RedisRole = "broker";
    stores.push_back(sp);
  }
  // The only assertion has no Database. With none of these stores staged, Verify runs nothing but
  // the restore and passes.
  const Plan plan{.Stores = stores,
                  .Restic = rec.Repo(),
                  .Assertions = {{.Kind = "rows", .Query = "SELECT count(*) FROM t", .Min = 1}}};
  TempDir tmp;

  auto v = Verify(Context::Background(), "0a1b2c3d", tmp.File("verify"), "v1", plan);
  ASSERT_TRUE(v) << v.error().Text();
  EXPECT_EQ(*v, Verdict{.OK = true});
  EXPECT_THAT(rec.Kinds(), ElementsAre("restore")) << "nothing is staged or asserted";

  rec.runs.clear();
  auto h = HydrateSwap(Context::Background(), "0a1b2c3d", tmp.File("restore"), "h1", plan);
  ASSERT_TRUE(h) << h.error().Text();
  EXPECT_EQ(*h, Verdict{.OK = true});
  // Each store's own restore, in plan order, reading its dump from
  // /work/snap/<store>; the cache is left alone.
  Strings order;
  std::set<std::string> readsDump;  // the stores whose arguments name their dump
  for (const auto& run : rec.runs) {
    if (run.restic) {
      order.push_back("restic " + resticArgs(run.args).at(0));
      continue;
    }
    std::string name;
    for (const auto& sp : stores) {
      if (std::find(run.args.begin(), run.args.end(), sp.Image) != run.args.end()) name = sp.Spec.Name;
    }
    // Consecutive runs of one store fold into one entry, as in the snapshot test above.
    if (order.empty() || order.back() != name) order.push_back(name);
    for (const auto& a : run.args) {
      if (mentionsPath(a, "/work/snap/" + name)) readsDump.insert(name);
    }
  }
  EXPECT_THAT(order, ElementsAre("restic restore", "orders", "docs", "media", "jobs"));
  // readsDump is a std::set, so the expected names are in sorted order, not plan order.
  EXPECT_THAT(readsDump, ElementsAre("docs", "jobs", "media", "orders"));
}

// ---- against this machine's restic ----

// The snapshots of a repository as restic lists them.
nlohmann::json snapshotsOf(const Restic& r) {
  // Lists the snapshots as JSON. On failure it records the failed expectation and returns an empty
  // array, so later size checks fail instead of parse throwing on bad text.
  toolbox::TextResult listed = r.Call(Context::Background(), {"snapshots", "--json"});
  EXPECT_TRUE(listed.ok()) << listed.status.error().Text();
  if (!listed.ok()) return nlohmann::json::array();
  return nlohmann::json::parse(listed.text);
}

// The paths a snapshot holds, as `restic ls` prints them.
Strings pathsIn(const Restic& r, const std::string& id) {
  toolbox::TextResult listed = r.Call(Context::Background(), {"ls", id});
  EXPECT_TRUE(listed.ok()) << listed.status.error().Text();
  Strings out;
  for (const auto& line : Split(listed.text, "\n")) {
    // restic ls also prints a header line. Only lines starting with '/' are paths.
    if (line.starts_with("/")) out.push_back(line);
  }
  return out;
}

using HostVolumesReal = testkit::RealRepoTest;

TEST_F(HostVolumesReal, BackedUpAndRestoredByLabel) {
  const Context ctx = Context::Background();

  // An absolute host path labelled "/" and a docker volume labelled
  // "uploads/media" (the fake keeps volumes beside its log).
  const std::string site = real.NewDir("site", {{"index.html", "<html>"}, {"img/logo.png", "png"}});
  // A docker volume named app_media; its files are written where the fake docker keeps volumes.
  const std::string media = real.fake().dir() + "/volumes/app_media";
  ASSERT_TRUE(fs::MkdirAll(media + "/2024", 0755));
  ASSERT_TRUE(fs::WriteFile(media + "/2024/clip.mp4", "mp4", 0644));
  // Label "/" maps to a host path and "uploads/media" to a volume. The expected snapshot paths
  // show them stored at /files/root and /files/uploads_media.
  const std::vector<FileVolume> vols = {{"/", site}, {"uploads/media", "app_media"}};

  // The repository does not exist yet: the snapshot makes it.
  auto snap = SnapshotVolumes(ctx, vols, {"pairing-p1", "epoch-2"}, real.repo);
  ASSERT_TRUE(snap) << snap.error().Text();
  EXPECT_THAT(snap->Labels, ElementsAre("/", "uploads/media"));
  nlohmann::json snaps = snapshotsOf(real.repo);
  ASSERT_EQ(snaps.size(), 1u);
  EXPECT_EQ(snaps[0]["short_id"], snap->ID);
  EXPECT_EQ(snaps[0]["hostname"], "agent");
  // The snapshot holds the single path /files, host agent, and the tags as given in order.
  EXPECT_EQ(snaps[0]["paths"], nlohmann::json::array({"/files"}));
  EXPECT_EQ(snaps[0]["tags"], nlohmann::json::array({"pairing-p1", "epoch-2"}));
  const Strings paths = pathsIn(real.repo, snap->ID);
  EXPECT_THAT(paths, testing::IsSupersetOf(
                         {"/files/root/index.html", "/files/root/img/logo.png", "/files/uploads_media/2024/clip.mp4"}));

  // Changed after the snapshot; the restore brings each tree back into its own volume.
  ASSERT_TRUE(fs::WriteFile(site + "/index.html", "<html>changed", 0644));
  // The media tree is removed outright; the restore must recreate it, not only overwrite files.
  ASSERT_TRUE(fs::RemoveAll(media + "/2024"));
  ASSERT_TRUE(RestoreVolumes(ctx, snap->ID, vols, real.repo));
  EXPECT_EQ(fs::ReadFile(site + "/index.html").value_or(""), "<html>");
  EXPECT_EQ(fs::ReadFile(site + "/img/logo.png").value_or(""), "png");
  EXPECT_EQ(fs::ReadFile(media + "/2024/clip.mp4").value_or(""), "mp4");
  EXPECT_FALSE(fs::Exists(site + "/uploads_media")) << "a tree landed in the wrong volume";

  // Labels pick the trees: a new volume under the media label gets the media files only.
  const std::string fresh = real.NewDir("fresh");
  // A different target under the media label receives only that label's tree, so restores pick
  // trees by label, not by position.
  ASSERT_TRUE(RestoreVolumes(ctx, snap->ID, {{"uploads/media", fresh}}, real.repo));
  EXPECT_EQ(fs::ReadFile(fresh + "/2024/clip.mp4").value_or(""), "mp4");
  EXPECT_FALSE(fs::Exists(fresh + "/index.html"));
}

// ---- real restic, PostgreSQL, MariaDB and Redis ----

// The tool containers (postgres, mariadb and redis images) and restic run on
// this machine with their mounts bound at the container paths; the stores
// point at this binary's throwaway servers on loopback.
class HostDRReal : public testkit::RealRepoTest, protected testkit::ShopDatabases {
 protected:
  // Stops if the repository setup already failed fatally. The shared PostgreSQL server is then
  // kept in pg for pgStore.
  void SetUp() override {
    RealRepoTest::SetUp();
    if (HasFatalFailure()) return;
    auto p = tavrin::testkit::SharedPostgres();
    ASSERT_TRUE(p) << p.error().Text();
    pg = *p;
  }

  // Host networking lets the tool containers reach the servers on loopback. The target comes from
  // the shared PostgreSQL server with the given databases.
  StorePlan pgStore(std::string name, Strings databases) const {
    StorePlan sp = store(std::move(name), "postgres");
    sp.Image = "postgres:16-alpine";
    sp.Net = std::string(toolbox::kNetHost);
    sp.Target = testkit::targetOf(*pg, std::move(databases));
    return sp;
  }
  // The role is passed through. An empty role, as the sessions store uses, is not a cache, and
  // hydrate restores such a store directly.
  static StorePlan redisStore(std::string name, std::string role, const tavrin::testkit::Redis& r) {
    StorePlan sp = store(std::move(name), "redis");
    sp.Spec.RedisRole = std::move(role);
    sp.Image = "redis:7";
    sp.Net = std::string(toolbox::kNetHost);
    sp.Target = testkit::targetOf(r);
    return sp;
  }
  static StorePlan mysqlStore(std::string name, Strings databases, const tavrin::testkit::MariaDB& db) {
    StorePlan sp = store(std::move(name), "mysql");
    sp.Image = "mariadb:10.11.7";
    sp.Net = std::string(toolbox::kNetHost);
    sp.Target = testkit::targetOf(db, std::move(databases));
    return sp;
  }
  // Returns nullptr on failure after a non-fatal expectation, so each caller asserts on the
  // pointer.
  static tavrin::testkit::Redis* sharedRedis() {
    auto r = tavrin::testkit::SharedRedis();
    EXPECT_TRUE(r) << r.error().Text();
    return r ? *r : nullptr;
  }
  Plan planOf(std::vector<StorePlan> stores) const {
    return Plan{.Stores = std::move(stores), .Restic = real.repo, .Tags = {"pairing-p7", "epoch-3"}};
  }
};

TEST_F(HostDRReal, SnapshotOfAPostgresStoreAndARedisCache) {
  tavrin::testkit::Redis* rs = sharedRedis();
  ASSERT_NE(rs, nullptr);
  const Context ctx = Context::Background();
  // freshShop fills an items table with the given names. The redis key gives the cache dump
  // something to hold.
  freshShop("hs_shop", {"pen", "ink"});
  ASSERT_TRUE(rs->Cli({"SET", "hs:greeting", "hello"}));

  const std::string work = real.dir() + "/op/data";
  const Plan plan = planOf({pgStore("db", {"hs_shop"}), redisStore("cache", "cache", *rs)});
  auto snap = Snapshot(ctx, work, plan);
  ASSERT_TRUE(snap) << snap.error().Text();
  EXPECT_THAT(snap->Stores, ElementsAre("db", "cache"));

  // One snapshot of the whole work directory, as /snap, with the plan's tags.
  nlohmann::json snaps = snapshotsOf(real.repo);
  ASSERT_EQ(snaps.size(), 1u);
  EXPECT_EQ(snaps[0]["short_id"], snap->ID);
  EXPECT_EQ(snaps[0]["hostname"], "agent");
  EXPECT_EQ(snaps[0]["paths"], nlohmann::json::array({"/snap"}));
  EXPECT_EQ(snaps[0]["tags"], nlohmann::json::array({"pairing-p7", "epoch-3"}));
  // The postgres dump holds globals.sql plus one directory per database with toc.dat; the redis
  // dump is dump.rdb. Each sits under /snap/<store>.
  EXPECT_THAT(pathsIn(real.repo, snap->ID),
              testing::IsSupersetOf({"/snap/db", "/snap/db/globals.sql", "/snap/db/hs_shop", "/snap/db/hs_shop/toc.dat",
                                     "/snap/cache", "/snap/cache/dump.rdb"}));
  // The dumps stay for the caller, in directories for the owner alone.
  EXPECT_TRUE(fs::IsRegular(work + "/db/hs_shop/toc.dat"));
  EXPECT_TRUE(fs::IsRegular(work + "/cache/dump.rdb"));
  for (const std::string d : {"/op", "/op/data", "/op/data/db", "/op/data/cache"}) {
    EXPECT_EQ(fs::Mode(real.dir() + d).value_or(0), kDRWorkDirMode) << d;
  }

  // An unknown engine in the second store: the first is dumped, no snapshot is taken.
  real.fake().ClearCalls();
  const std::string work2 = real.dir() + "/op2/data";
  auto bad = Snapshot(ctx, work2, planOf({pgStore("db", {"hs_shop"}), store("queue", "rabbitmq")}));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), R"(no DR driver for engine "rabbitmq")");
  EXPECT_TRUE(fs::IsRegular(work2 + "/db/hs_shop/toc.dat"));
  EXPECT_FALSE(fs::Exists(work2 + "/queue"));
  for (const auto& call : real.fake().Calls()) {
    EXPECT_FALSE(call.HasArg(std::string(kDefaultResticImage))) << "restic ran: " << call.Line();
  }
  // The failed run added no snapshot; the repository still holds one.
  EXPECT_EQ(snapshotsOf(real.repo).size(), 1u);
}

TEST_F(HostDRReal, VerifyStagesAssertsAndAlwaysTearsDown) {
  const Context ctx = Context::Background();
  freshShop("hv_shop", {"pen", "ink", "cap"});
  freshShop("hv_audit", {"login"});
  Plan plan = planOf({pgStore("shop", {"hv_shop"}), pgStore("audit", {"hv_audit"})});
  auto snap = Snapshot(ctx, real.dir() + "/op/data", plan);
  ASSERT_TRUE(snap) << snap.error().Text();

  // Without a snapshot id nothing happens, not even the staging directory.
  real.fake().ClearCalls();
  auto noID = Verify(ctx, "", real.dir() + "/op/verify0", "v0", plan);
  ASSERT_FALSE(noID);
  EXPECT_EQ(noID.error().Text(), "missing snapshotId");
  EXPECT_FALSE(fs::Exists(real.dir() + "/op/verify0"));
  EXPECT_THAT(real.fake().Calls(), IsEmpty());

  // The restored copies pass: every staging copy is gone afterwards, the
  // live databases untouched.
  plan.Assertions = {{.Kind = "items", .Database = "hv_shop", .Query = "SELECT count(*) FROM items", .Min = 3},
                     {.Kind = "events", .Database = "hv_audit", .Query = "SELECT count(*) FROM items", .Min = 1}};
  real.fake().ClearCalls();
  auto ok = Verify(ctx, snap->ID, real.dir() + "/op/verify", "v1", plan);
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(*ok, Verdict{.OK = true});
  // Staging copies are named with the prefix and the database, and at least one call mentions
  // s_v1_hv_shop. stagingCopies("v1") being empty means every such copy was dropped afterwards.
  EXPECT_FALSE(real.CallsWith("s_v1_hv_shop").empty()) << "no staging copy was made";
  EXPECT_EQ(stagingCopies("v1"), "");
  EXPECT_EQ(itemsOf("hv_shop"), "cap,ink,pen");
  // The restored dump files stay under the staging directory at snap/<store>; only the database
  // copies are dropped.
  EXPECT_TRUE(fs::IsRegular(real.dir() + "/op/verify/snap/shop/hv_shop/toc.dat")) << "the restored files stay";
  EXPECT_EQ(fs::Mode(real.dir() + "/op/verify").value_or(0), kDRWorkDirMode);

  // The live audit table grew after the snapshot; the snapshot's copy falls
  // short of the new minimum, and both stores' copies are dropped.
  ASSERT_EQ(sql("hv_audit", "INSERT INTO items (name) VALUES ('logout');"), "");
  plan.Assertions[1].Min = 2;
  auto failed = Verify(ctx, snap->ID, real.dir() + "/op/verify2", "v2", plan);
  ASSERT_TRUE(failed) << failed.error().Text();
  EXPECT_FALSE(failed->OK);
  EXPECT_EQ(failed->Store, "audit");
  EXPECT_THAT(failed->Reason, StartsWith("assertion failed: toolbox assert events on hv_audit: exit status 1: "
                                         "ERROR:  assertion events below min 2"));
  EXPECT_EQ(stagingCopies("v2"), "");
  // The live count is still 2, so the failed assertion and the teardown worked only on the copy.
  EXPECT_EQ(sql("hv_audit", "SELECT count(*) FROM items"), "2") << "the live database was touched";
}

TEST_F(HostDRReal, HydrateSwapBringsBackTheSnapshotAndKeepsThePreviousCopy) {
  tavrin::testkit::Redis* rs = sharedRedis();
  ASSERT_NE(rs, nullptr);
  auto md = tavrin::testkit::SharedMariaDB();
  ASSERT_TRUE(md) << md.error().Text();
  const tavrin::testkit::Redis& redis = *rs;
  const tavrin::testkit::MariaDB& maria = **md;
  const Context ctx = Context::Background();

  freshShop("hh_shop", {"pen", "ink"});
  // The previous-copy database is dropped first, so the check after the hydrate sees only what
  // this swap left.
  ASSERT_EQ(sql("postgres", "DROP DATABASE IF EXISTS s_prev_hh_shop;"), "");
  ASSERT_TRUE(
      maria.SQL("DROP DATABASE IF EXISTS hh_orders; CREATE DATABASE hh_orders;"
                "CREATE TABLE hh_orders.orders (id int PRIMARY KEY, what text);"
                "INSERT INTO hh_orders.orders VALUES (1, 'desk');"));
  ASSERT_TRUE(redis.Cli({"FLUSHALL"}));
  ASSERT_TRUE(redis.Cli({"SET", "session:a", "alice"}));
  // session:b gets a one-hour expiry, checked after the restore.
  ASSERT_TRUE(redis.Cli({"SET", "session:b", "bob", "EX", "3600"}));

  // The cache store shares the server, under an image of its own: hydrate
  // must never run it.
  StorePlan cache = redisStore("cache", "cache", redis);
  cache.Image = "redis-cache:7";
  const Plan plan = planOf({pgStore("shop", {"hh_shop"}), cache, mysqlStore("orders", {"hh_orders"}, maria),
                            redisStore("sessions", "", redis)});
  auto snap = Snapshot(ctx, real.dir() + "/op/data", plan);
  ASSERT_TRUE(snap) << snap.error().Text();

  // Live data moves on after the snapshot.
  ASSERT_EQ(sql("hh_shop", "INSERT INTO items (name) VALUES ('late'); DELETE FROM items WHERE name = 'pen';"), "");
  ASSERT_TRUE(
      maria.SQL("INSERT INTO hh_orders.orders VALUES (2, 'chair'); UPDATE hh_orders.orders SET what = 'lamp' "
                "WHERE id = 1;"));
  ASSERT_TRUE(redis.Cli({"SET", "session:a", "mallory"}));
  ASSERT_TRUE(redis.Cli({"SET", "session:new", "n"}));

  real.fake().ClearCalls();
  tavrin::testkit::RestorePortLock portLock;
  ASSERT_TRUE(portLock.ok());
  auto v = HydrateSwap(ctx, snap->ID, real.dir() + "/op/restore", "h1", plan);
  ASSERT_TRUE(v) << v.error().Text();
  ASSERT_EQ(*v, Verdict{.OK = true}) << v->Reason;

  // PostgreSQL: the snapshot's rows live, the replaced database kept as the
  // previous copy, no staging copy left.
  EXPECT_EQ(itemsOf("hh_shop"), "ink,pen");
  EXPECT_EQ(itemsOf("s_prev_hh_shop"), "ink,late");
  EXPECT_EQ(stagingCopies("h1"), "");
  // MariaDB and Redis: restored directly.
  auto orders = maria.SQL("SELECT id, what FROM hh_orders.orders ORDER BY id;");
  ASSERT_TRUE(orders) << orders.error().Text();
  // The mysql store was restored directly: the added row is gone and row 1 has its snapshot value
  // back.
  EXPECT_EQ(TrimSpace(*orders), "1\tdesk");
  // Redis values return to their snapshot state, and the key made after the snapshot is gone.
  EXPECT_EQ(TrimSpace(redis.Cli({"GET", "session:a"}).value_or("?")), "alice");
  EXPECT_EQ(TrimSpace(redis.Cli({"GET", "session:b"}).value_or("?")), "bob");
  EXPECT_EQ(TrimSpace(redis.Cli({"EXISTS", "session:new"}).value_or("?")), "0");
  const std::string ttl(TrimSpace(redis.Cli({"TTL", "session:b"}).value_or("-9")));
  // The restored key keeps an expiry above 3000 of its original 3600 seconds.
  EXPECT_GT(std::stoi(ttl), 3000) << "the time to live was lost";
  for (const auto& call : real.fake().Calls()) {
    EXPECT_FALSE(call.HasArg("redis-cache:7")) << "the cache store was touched: " << call.Line();
  }
}

}  // namespace
}  // namespace tavrin::backup::hostdr_test
