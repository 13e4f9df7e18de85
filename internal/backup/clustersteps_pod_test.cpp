// The cluster step lists run by a stand-in pod runner on this machine, against
// a real restic repository and real PostgreSQL and Redis servers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "internal/backup/clustersteps.h"
#include "internal/backup/hostdr.h"
#include "internal/backup/shopdb_test.h"
#include "internal/base/files.h"
#include "internal/base/process.h"
#include "internal/base/strings.h"
#include "testing/backupkit/podrunner.h"
#include "testing/backupkit/servertarget.h"
#include "testing/dbserver/mariadb.h"
#include "testing/dbserver/postgres.h"
#include "testing/dbserver/redis.h"
#include "testing/testutil/skip.h"

namespace tavrin::backup::cluster_pod_test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using Strings = std::vector<std::string>;

// A binary that LookPath cannot find on PATH gives an empty path, and every pod fixture below
// skips its tests in that case.
bool haveRestic() { return !proc::LookPath("restic").empty(); }

// A pod runner with a local repository that the steps reach by its path (the
// repository "address" of the steps) and the host runner through /repo.
class PodFixture : public ::testing::Test {
 protected:
  // The plan's repository is a plain directory inside the pod runner's own directory. Steps reach
  // it through RepoURL, and hostRepo reaches it through RepoDir. The two tags are set here so each
  // snapshot test can check that they reach the snapshot unchanged.
  void SetUp() override {
    if (!haveRestic()) TAVRIN_SKIP_WITHOUT("restic is not installed");
    ASSERT_TRUE(pod.ok());
    repoDir = fs::Join(pod.dir(), "repo");
    ASSERT_TRUE(fs::MkdirAll(repoDir, 0700));
    // One password serves plan.Restic and hostRepo alike, so a repository that the steps create
    // opens from the host side too.
    plan.Restic.Password = "cluster-repo-pw";
    plan.Restic.RepoURL = repoDir;
    plan.Tags = {"pairing-p1", "epoch-3"};
  }

  // The same repository as a compose host reaches it.
  Restic hostRepo() const {
    // Only the password and RepoDir are copied, not RepoURL or recipients, so calls made through
    // this object go to the directory the way a compose host's do.
    Restic r;
    r.Password = plan.Restic.Password;
    r.RepoDir = repoDir;
    return r;
  }

  // The paths of a snapshot, sorted.
  Strings snapshotPaths(const std::string& id) const {
    // restic ls prints header text before the paths. Only lines starting with "/" are kept, and
    // sorting makes the comparison with a want list independent of listing order.
    toolbox::TextResult res = hostRepo().Call(Context::Background(), {"ls", id});
    EXPECT_TRUE(res.ok()) << res.status.error().Text();
    Strings paths;
    for (const std::string& line : Split(res.text, "\n")) {
      if (line.starts_with("/")) paths.push_back(line);
    }
    std::sort(paths.begin(), paths.end());
    return paths;
  }

  Strings snapshotTags(const std::string& id) const {
    // On failure the error is recorded and an empty list is returned, so the caller's own
    // expectation fails without a crash.
    auto snap = hostRepo().snapshotInfo(Context::Background(), id);
    EXPECT_TRUE(snap) << snap.error().Text();
    return snap ? snap->Tags : Strings{};
  }

  // The parent of each relative path is made first; for example "sub/b.txt" creates dir/sub before
  // the file is written.
  void writeFiles(const std::string& dir, const std::map<std::string, std::string>& files) {
    for (const auto& [rel, content] : files) {
      const std::string path = fs::Join(dir, rel);
      ASSERT_TRUE(fs::MkdirAll(fs::Dir(path), 0755));
      ASSERT_TRUE(fs::WriteFile(path, content, 0644));
    }
  }

  testkit::PodRunner pod;
  std::string repoDir;
  Plan plan;
};

// ---- the runner itself ----

TEST(PodRunner, SharedWorkVolumeEnvironmentStdinReadOnlyFilesAndFirstFailure) {
  // Checks the runner against each promise listed in clustersteps.h: /work and /snap share one
  // volume, the environment and standard input reach the program, claims below /files/ are
  // read-only, and the first failing step ends the run under its name.
  testkit::PodRunner pod;
  ASSERT_TRUE(pod.ok());
  ASSERT_TRUE(fs::WriteFile(pod.ClaimDir("pvc-in") + "/given", "from the claim", 0644));
  // The steps do this: "write" fills /work from the environment and stdin. "read" reads those
  // files back through /snap and from a claim. "ro" tries to write below /files/ and must fail.
  // "never" must not start at all.
  const std::vector<Step> steps = {
      {.Name = "write",
       .Image = "busybox",
       .Argv = {"sh", "-c", R"(printf %s "$GREETING" > /work/a && cat > /work/b && echo wrote)"},
       .Env = {{"GREETING", "hello there"}},
       .Stdin = "piped in"},
      {.Name = "read",
       .Image = "busybox",
       .Argv = {"sh", "-c", "cat /snap/a /snap/b /files/in/given; touch /rw/made"},
       .Claims = {{"pvc-in", "/files/in"}, {"pvc-rw", "/rw"}}},
      {.Name = "ro",
       .Image = "busybox",
       .Argv = {"sh", "-c", "echo trying; touch /files/in/x"},
       .Claims = {{"pvc-in", "/files/in"}}},
      {.Name = "never", .Image = "busybox", .Argv = {"sh", "-c", "touch /work/never"}},
  };
  auto logs = pod.Run(Context::Background(), steps);
  ASSERT_FALSE(logs);
  // The error text begins with the failing step's name and exit status, followed by the step's own
  // output.
  EXPECT_THAT(logs.error().Text(), StartsWith(R"(dr step "ro" failed: exit status 1: trying)"));
  EXPECT_THAT(logs.error().Text(), HasSubstr("Read-only file system"));
  // "never" is missing from this list because the run stopped at "ro".
  EXPECT_THAT(pod.Started(), ElementsAre("write", "read", "ro"));
  EXPECT_EQ(*fs::ReadFile(pod.WorkDir() + "/a"), "hello there");
  EXPECT_EQ(*fs::ReadFile(pod.WorkDir() + "/b"), "piped in");
  EXPECT_FALSE(fs::Exists(pod.WorkDir() + "/never"));
  // The claim mounted below /files/ was left unchanged, while pvc-rw, mounted at /rw, outside
  // /files/, took the write.
  EXPECT_FALSE(fs::Exists(pod.ClaimDir("pvc-in") + "/x"));
  EXPECT_TRUE(fs::Exists(pod.ClaimDir("pvc-rw") + "/made"));

  // With the failing steps left out, the run succeeds and returns each step's log under its name.
  // "read" ends with no newline because cat copies the files' bytes and touch prints nothing.
  auto ok = pod.Run(Context::Background(), {steps[0], steps[1]});
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(ok->at("write"), "wrote\n");
  EXPECT_EQ(ok->at("read"), "hello therepiped infrom the claim");
  // An empty list is an error rather than a run that trivially succeeds.
  EXPECT_FALSE(pod.Run(Context::Background(), {}));
}

// ---- repository and recipients ----

TEST_F(PodFixture, RepoStepCreatesTheRepositoryAndAddsEachNamedRecipientOnce) {
  // repoStep skips the unnamed recipient. The named one's password holds quotes and a dollar sign,
  // which only comes through intact because it travels through the environment and a file, never
  // through the script text.
  plan.Restic.Recipients = {{.Name = "", .Password = "nobody-pw"},
                            {.Name = "ops team", .Password = "ops pw with 'quotes' and $HOME"}};
  // The second round finds the repository and the key already present: cat config succeeds, and
  // grep finds the user in key list, so nothing is added.
  for (int round = 0; round < 2; ++round) {
    auto logs = pod.Run(Context::Background(), {repoStep(plan.Restic)});
    ASSERT_TRUE(logs) << "round " << round << ": " << logs.error().Text();
  }
  toolbox::TextResult keys = hostRepo().Call(Context::Background(), {"key", "list"});
  ASSERT_TRUE(keys.ok()) << keys.status.error().Text();
  const std::set<std::string> users = parseKeyUsers(keys.text);
  // keyUserName turns "ops team" into "ops_team".
  EXPECT_TRUE(users.contains("ops_team")) << keys.text;
  // One key per named recipient (the unnamed one gets none), after two runs.
  size_t keyLines = 0;
  // Each key added by repoStep carries the host "recipient", so counting lines that hold "
  // recipient " counts recipient keys.
  for (const std::string& line : Split(keys.text, "\n")) {
    if (line.find(" recipient ") != std::string::npos) ++keyLines;
  }
  EXPECT_EQ(keyLines, 1u) << keys.text;

  // The recipient opens the repository with its own password, which the
  // script handed on byte for byte.
  Restic ops = hostRepo();
  ops.Password = "ops pw with 'quotes' and $HOME";
  EXPECT_TRUE(ops.Call(Context::Background(), {"cat", "config"}).ok());
}

TEST_F(PodFixture, RepoStepFailsOnARepositoryOfAnotherPassword) {
  // The repository is created first with the real password. The step's init therefore fails
  // because the repository exists, and its case statement reports the error from cat config
  // instead.
  ASSERT_TRUE(hostRepo().EnsureRepo(Context::Background()));
  plan.Restic.Password = "not-the-password";
  plan.Restic.Recipients = {{.Name = "ops", .Password = "ops-pw"}};
  auto logs = pod.Run(Context::Background(), {repoStep(plan.Restic)});
  ASSERT_FALSE(logs);
  EXPECT_THAT(logs.error().Text(), StartsWith(R"(dr step "repo" failed: )"));
  // The recipient's password travels in the step's environment and must not leak into the error
  // text.
  EXPECT_THAT(logs.error().Text(), Not(HasSubstr("ops-pw")));
  // The reason is the password, not a repository that init finds there.
  EXPECT_THAT(logs.error().Text(), HasSubstr("wrong password"));
  EXPECT_THAT(logs.error().Text(), Not(HasSubstr("already exists")));
}

// ---- file volumes ----

TEST_F(PodFixture, FilesBackedUpAndRestoredByLabelWithTheHostLayout) {
  // Two claims with files in them; the label "/" covers a whole volume.
  writeFiles(pod.ClaimDir("pvc-uploads"), {{"a.txt", "alpha"}, {"sub/b.txt", "beta"}});
  writeFiles(pod.ClaimDir("pvc-root"), {{"top.txt", "top"}});
  const std::vector<FileVolume> vols = {{.Label = "uploads", .Source = "pvc-uploads"},
                                        {.Label = "/", .Source = "pvc-root"}};
  // SyncFilesSteps mounts each claim at /files/ plus its mount label. The want list below shows
  // that "/" becomes "root".
  auto steps = SyncFilesSteps(vols, plan);
  ASSERT_TRUE(steps) << steps.error().Text();
  auto logs = pod.Run(Context::Background(), *steps);
  ASSERT_TRUE(logs) << logs.error().Text();
  auto id = ParseSnapshotID(logs->at("backup"));
  ASSERT_TRUE(id) << id.error().Text();

  const Strings want = {"/files",
                        "/files/root",
                        "/files/root/top.txt",
                        "/files/uploads",
                        "/files/uploads/a.txt",
                        "/files/uploads/sub",
                        "/files/uploads/sub/b.txt"};
  EXPECT_EQ(snapshotPaths(*id), want);
  EXPECT_THAT(snapshotTags(*id), ElementsAre("pairing-p1", "epoch-3"));

  // A compose host's files snapshot of the same data has the same paths.
  const std::vector<FileVolume> hostVols = {{.Label = "uploads", .Source = pod.ClaimDir("pvc-uploads")},
                                            {.Label = "/", .Source = pod.ClaimDir("pvc-root")}};
  // The same data read from the claim directories by the host path has to produce the same
  // snapshot paths.
  auto hostSnap = SnapshotVolumes(Context::Background(), hostVols, plan.Tags, hostRepo());
  ASSERT_TRUE(hostSnap) << hostSnap.error().Text();
  EXPECT_EQ(snapshotPaths(hostSnap->ID), want);

  // Restored by label into other claims: each tree lands in its own volume.
  const std::vector<FileVolume> into = {{.Label = "uploads", .Source = "pvc-uploads-new"},
                                        {.Label = "/", .Source = "pvc-root-new"}};
  writeFiles(pod.ClaimDir("pvc-uploads-new"), {{"a.txt", "changed since"}});
  auto restore = FilesRestoreSteps(*id, into, plan);
  ASSERT_TRUE(restore) << restore.error().Text();
  auto rlogs = pod.Run(Context::Background(), *restore);
  ASSERT_TRUE(rlogs) << rlogs.error().Text();
  EXPECT_EQ(*fs::ReadFile(pod.ClaimDir("pvc-uploads-new") + "/a.txt"), "alpha");
  EXPECT_EQ(*fs::ReadFile(pod.ClaimDir("pvc-uploads-new") + "/sub/b.txt"), "beta");
  EXPECT_EQ(*fs::ReadFile(pod.ClaimDir("pvc-root-new") + "/top.txt"), "top");
  // Each claim is mounted at /out/files/<label>, so the root volume receives only the root tree.
  EXPECT_FALSE(fs::Exists(pod.ClaimDir("pvc-root-new") + "/a.txt"));
}

TEST_F(PodFixture, FilesRestoreOfAnUnknownSnapshotFailsAtItsStep) {
  ASSERT_TRUE(hostRepo().EnsureRepo(Context::Background()));
  // The id is well-formed, so checkSnapshotID lets the list be built. With the repository present,
  // the only thing that can fail is the run itself, at the restore step.
  auto restore = FilesRestoreSteps("0123456789abcdef", {{.Label = "u", .Source = "pvc-u"}}, plan);
  ASSERT_TRUE(restore) << restore.error().Text();
  auto logs = pod.Run(Context::Background(), *restore);
  ASSERT_FALSE(logs);
  EXPECT_THAT(logs.error().Text(), StartsWith(R"(dr step "restore-files" failed: )"));
}

// ---- stores on real servers ----

// A pod runner and repository beside the binary's PostgreSQL and Redis
// servers.
class PodStoresFixture : public PodFixture, protected testkit::ShopDatabases {
 protected:
  // A skip or fatal failure in the base SetUp returns only from that function, so this one checks
  // for it and stops before starting any server. The PostgreSQL and Redis servers are shared
  // across tests.
  void SetUp() override {
    PodFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    if (!tavrin::testkit::PostgresBinDir()) TAVRIN_SKIP_WITHOUT("PostgreSQL server binaries are not installed");
    if (proc::LookPath("redis-server").empty()) TAVRIN_SKIP_WITHOUT("redis-server is not installed");
    auto p = tavrin::testkit::SharedPostgres();
    ASSERT_TRUE(p) << p.error().Text();
    pg = *p;
    auto r = tavrin::testkit::SharedRedis();
    ASSERT_TRUE(r) << r.error().Text();
    redis = *r;
  }

  StorePlan pgStore(const std::string& name, const Strings& databases) const {
    StorePlan sp;
    sp.Spec.Name = name;
    sp.Spec.Engine = "postgres";
    sp.Image = "postgres:16-alpine";
    // targetOf points the store at the shared server and lists the databases to dump.
    sp.Target = testkit::targetOf(*pg, databases);
    return sp;
  }
  static StorePlan mysqlStore(const std::string& name, const Strings& databases, const tavrin::testkit::MariaDB& db) {
    StorePlan sp;
    sp.Spec.Name = name;
    sp.Spec.Engine = "mysql";
    sp.Image = "mariadb:10.11.7";
    sp.Target = testkit::targetOf(db, databases);
    return sp;
  }
  StorePlan redisCache(const std::string& name) const {
    StorePlan sp;
    sp.Spec.Name = name;
    sp.Spec.Engine = "redis";
    // The cache role makes this store one that SnapshotSteps dumps but the hydrate and verify
    // lists leave out, as the Started lists of the last test show.
    sp.Spec.RedisRole = "cache";
    sp.Image = "redis:7";
    sp.Target = testkit::targetOf(*redis);
    return sp;
  }

  // Runs a snapshot list and gives the id from the log of its last step.
  std::string snapshotByPod() {
    // Every failure path returns "", which callers reject with ASSERT_FALSE(id.empty()).
    auto steps = SnapshotSteps(plan);
    EXPECT_TRUE(steps) << steps.error().Text();
    if (!steps) return "";
    auto logs = pod.Run(Context::Background(), *steps);
    EXPECT_TRUE(logs) << logs.error().Text();
    if (!logs) return "";
    // The id is parsed from the log of "backup", which must have been the last step started.
    EXPECT_EQ(pod.Started().back(), "backup");
    auto id = ParseSnapshotID(logs->at("backup"));
    EXPECT_TRUE(id) << id.error().Text();
    return id.value_or("");
  }

  tavrin::testkit::Redis* redis = nullptr;
};

TEST_F(PodStoresFixture, SnapshotOfAPostgresStoreAndARedisCacheHasTheHostLayout) {
  freshShop("cs_shop", {"pen", "ink"});
  ASSERT_TRUE(redis->Cli({"SET", "cs:greeting", "hello"}));
  plan.Stores = {pgStore("db", {"cs_shop"}), redisCache("cache")};

  const std::string id = snapshotByPod();
  ASSERT_FALSE(id.empty());
  // The PostgreSQL driver gives two dump commands for the store, and the Redis cache gives one;
  // "prepare" comes first and "repo" comes just before "backup".
  EXPECT_THAT(pod.Started(), ElementsAre("prepare", "dump-db-0", "dump-db-1", "dump-cache-0", "repo", "backup"));
  EXPECT_THAT(snapshotTags(id), ElementsAre("pairing-p1", "epoch-3"));
  const Strings paths = snapshotPaths(id);
  EXPECT_THAT(paths, ::testing::IsSupersetOf({"/snap", "/snap/db", "/snap/db/globals.sql", "/snap/db/cs_shop",
                                              "/snap/db/cs_shop/toc.dat", "/snap/cache", "/snap/cache/dump.rdb"}));
  // No path lies outside /snap and the two store directories.
  for (const std::string& path : paths) {
    EXPECT_TRUE(path == "/snap" || path.starts_with("/snap/db") || path.starts_with("/snap/cache")) << path;
  }

  // A compose host's dump snapshot of the same data, into the same
  // repository: the same paths.
  Plan host = plan;
  host.Restic = hostRepo();
  // Snapshot runs the host dump into a data directory under the pod dir while sharing the pod's
  // repository, so the path lists can be compared directly.
  auto hostSnap = Snapshot(Context::Background(), fs::Join(pod.dir(), "host/data"), host);
  ASSERT_TRUE(hostSnap) << hostSnap.error().Text();
  EXPECT_EQ(snapshotPaths(hostSnap->ID), paths);
  EXPECT_EQ(snapshotTags(hostSnap->ID), snapshotTags(id));
}

TEST_F(PodStoresFixture, AnUnknownEngineInTheSecondStoreBuildsNoListAndLeavesNoSnapshot) {
  // The second store's engine is changed after it is built. SnapshotSteps builds the first store's
  // dumps and then fails on the second, so it returns no list at all.
  plan.Stores = {pgStore("db", {"cs_shop"}), pgStore("queue", {})};
  plan.Stores[1].Spec.Engine = "rabbitmq";
  auto steps = SnapshotSteps(plan);
  ASSERT_FALSE(steps);
  EXPECT_EQ(steps.error().Text(), R"(no DR driver for engine "rabbitmq")");
  // No config file in the repository shows that not even the repo step ran.
  EXPECT_FALSE(fs::Exists(fs::Join(repoDir, "config"))) << "nothing ran";
}

TEST_F(PodStoresFixture, VerifyWithTeardownLeavesNoStagingCopyAndHydrateSwapsTheSnapshotIn) {
  if (proc::LookPath("mariadb-install-db").empty()) TAVRIN_SKIP_WITHOUT("the MariaDB server is not installed");
  auto md = tavrin::testkit::SharedMariaDB();
  ASSERT_TRUE(md) << md.error().Text();
  const tavrin::testkit::MariaDB& maria = **md;
  // Returns the orders rows as tab-separated text with outer whitespace trimmed, or "" after
  // recording a failure.
  auto orders = [&maria] {
    auto out = maria.SQL("SELECT id, what FROM cv_orders.orders ORDER BY id;");
    EXPECT_TRUE(out) << out.error().Text();
    return out ? TrimSpaceCopy(*out) : "";
  };

  freshShop("cv_shop", {"pen", "ink", "cap"});
  ASSERT_TRUE(
      maria.SQL("DROP DATABASE IF EXISTS cv_orders; CREATE DATABASE cv_orders;"
                "CREATE TABLE cv_orders.orders (id int PRIMARY KEY, what text);"
                "INSERT INTO cv_orders.orders VALUES (1, 'desk');"));
  // The three stores: "shop" is verifiable, "cache" is left out of hydrate, and "orders" on
  // MariaDB is restored directly, since its Started lists contain no stage step.
  plan.Stores = {pgStore("shop", {"cv_shop"}), redisCache("cache"), mysqlStore("orders", {"cv_orders"}, maria)};
  const std::string id = snapshotByPod();
  ASSERT_FALSE(id.empty());
  const Context ctx = Context::Background();
  // The MySQL store moves on after the snapshot; only a hydrate restores it.
  ASSERT_TRUE(
      maria.SQL("INSERT INTO cv_orders.orders VALUES (2, 'chair'); UPDATE cv_orders.orders SET what = "
                "'lamp' WHERE id = 1;"));

  // A passing verify: the copy was staged and asserted; the teardown that
  // follows every verify run drops it.
  plan.Assertions = {
      {.Kind = "items", .Engine = "", .Database = "cv_shop", .Query = "SELECT count(*) FROM items", .Min = 3}};
  auto verify = VerifySteps(id, "v1", plan);
  ASSERT_TRUE(verify) << verify.error().Text();
  auto logs = pod.Run(ctx, *verify);
  ASSERT_TRUE(logs) << logs.error().Text();
  // VerifySteps keeps only restore, stage and assert, so neither swap-shop nor restore-orders
  // runs.
  EXPECT_THAT(pod.Started(), ElementsAre("restore", "stage-shop-0", "stage-shop-1", "stage-shop-2", "assert-shop-0"));
  EXPECT_TRUE(fs::Exists(pod.WorkDir() + "/snap/shop/cv_shop/toc.dat")) << "the snapshot lands below /work/snap";
  // The staging copy of cv_shop under prefix v1 is named s_v1_cv_shop.
  EXPECT_EQ(stagingCopies("v1"), "s_v1_cv_shop");
  EXPECT_EQ(itemsOf("s_v1_cv_shop"), "cap,ink,pen");
  auto teardown = TeardownSteps("v1", plan);
  ASSERT_TRUE(teardown) << teardown.error().Text();
  auto down = pod.Run(ctx, *teardown);
  ASSERT_TRUE(down) << down.error().Text();
  EXPECT_EQ(stagingCopies("v1"), "");

  // A failing assertion ends the run at its step, which names the store;
  // the teardown still drops the copy, and the live database is untouched.
  ASSERT_EQ(sql("cv_shop", "INSERT INTO items (name) VALUES ('late');"), "");
  plan.Assertions[0].Min = 4;
  verify = VerifySteps(id, "v2", plan);
  ASSERT_TRUE(verify) << verify.error().Text();
  auto failed = pod.Run(ctx, *verify);
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().Text(), StartsWith(R"(dr step "assert-shop-0" failed: exit status )"));
  EXPECT_THAT(failed.error().Text(), HasSubstr("assertion items below min 4"));
  EXPECT_EQ(stagingCopies("v2"), "s_v2_cv_shop");
  teardown = TeardownSteps("v2", plan);
  ASSERT_TRUE(teardown) << teardown.error().Text();
  ASSERT_TRUE(pod.Run(ctx, *teardown));
  EXPECT_EQ(stagingCopies("v2"), "");
  EXPECT_EQ(itemsOf("cv_shop"), "cap,ink,late,pen");
  // The orders still show the changes made after the snapshot, because verify never runs the
  // direct restore.
  EXPECT_EQ(orders(), "1\tlamp\n2\tchair") << "a verify restored the MySQL store";

  // Hydrate: the snapshot's rows go live, the replaced database is kept as
  // the previous copy, no staging copy is left, and the MySQL store is
  // restored directly.
  ASSERT_EQ(sql("postgres", "DROP DATABASE IF EXISTS s_prev_cv_shop;"), "");
  plan.Assertions[0].Min = 3;
  auto hydrate = HydrateSwapSteps(id, "h1", plan);
  ASSERT_TRUE(hydrate) << hydrate.error().Text();
  auto swapped = pod.Run(ctx, *hydrate);
  ASSERT_TRUE(swapped) << swapped.error().Text();
  // The full hydrate order: swap after assert, then the direct restore of the MariaDB store.
  EXPECT_THAT(pod.Started(), ElementsAre("restore", "stage-shop-0", "stage-shop-1", "stage-shop-2", "assert-shop-0",
                                         "swap-shop-0", "restore-orders-0"));
  EXPECT_EQ(itemsOf("cv_shop"), "cap,ink,pen");
  EXPECT_EQ(orders(), "1\tdesk");
  // The copy of the replaced database keeps the live rows it held before the swap, including
  // 'late'.
  EXPECT_EQ(itemsOf("s_prev_cv_shop"), "cap,ink,late,pen");
  EXPECT_EQ(stagingCopies("h1"), "");
}

}  // namespace
}  // namespace tavrin::backup::cluster_pod_test
