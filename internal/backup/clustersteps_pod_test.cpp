// The cluster step lists run by a stand-in pod runner on this machine, against
// a real restic repository and real PostgreSQL and Redis servers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "internal/backup/clustersteps.h"
#include "internal/backup/podrunner_test.h"
#include "internal/base/files.h"
#include "internal/base/process.h"
#include "internal/base/strings.h"

namespace tavrin::backup::cluster_pod_test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;
using Strings = std::vector<std::string>;

bool haveRestic() { return !proc::LookPath("restic").empty(); }

// A pod runner with a local repository that the steps reach by its path (the
// repository "address" of the steps) and the host runner through /repo.
class PodFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!haveRestic()) GTEST_SKIP() << "restic is not installed";
    ASSERT_TRUE(pod.ok());
    repoDir = fs::Join(pod.dir(), "repo");
    ASSERT_TRUE(fs::MkdirAll(repoDir, 0700));
    plan.Restic.Password = "cluster-repo-pw";
    plan.Restic.RepoURL = repoDir;
    plan.Tags = {"pairing-p1", "epoch-3"};
  }

  // The same repository as a compose host reaches it.
  Restic hostRepo() const {
    Restic r;
    r.Password = plan.Restic.Password;
    r.RepoDir = repoDir;
    return r;
  }

  // The paths of a snapshot, sorted.
  Strings snapshotPaths(const std::string& id) const {
    TextResult res = hostRepo().Call(Context::Background(), {"ls", id});
    EXPECT_TRUE(res.ok()) << res.status.error().Text();
    Strings paths;
    for (const std::string& line : Split(res.text, "\n")) {
      if (line.starts_with("/")) paths.push_back(line);
    }
    std::sort(paths.begin(), paths.end());
    return paths;
  }

  Strings snapshotTags(const std::string& id) const {
    auto snap = hostRepo().snapshotInfo(Context::Background(), id);
    EXPECT_TRUE(snap) << snap.error().Text();
    return snap ? snap->Tags : Strings{};
  }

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
  testkit::PodRunner pod;
  ASSERT_TRUE(pod.ok());
  ASSERT_TRUE(fs::WriteFile(pod.ClaimDir("pvc-in") + "/given", "from the claim", 0644));
  const std::vector<Step> steps = {
      {.Name = "write", .Image = "busybox",
       .Argv = {"sh", "-c", R"(printf %s "$GREETING" > /work/a && cat > /work/b && echo wrote)"},
       .Env = {{"GREETING", "hello there"}}, .Stdin = "piped in"},
      {.Name = "read", .Image = "busybox",
       .Argv = {"sh", "-c", "cat /snap/a /snap/b /files/in/given; touch /rw/made"},
       .Claims = {{"pvc-in", "/files/in"}, {"pvc-rw", "/rw"}}},
      {.Name = "ro", .Image = "busybox", .Argv = {"sh", "-c", "echo trying; touch /files/in/x"},
       .Claims = {{"pvc-in", "/files/in"}}},
      {.Name = "never", .Image = "busybox", .Argv = {"sh", "-c", "touch /work/never"}},
  };
  auto logs = pod.Run(Context::Background(), steps);
  ASSERT_FALSE(logs);
  EXPECT_THAT(logs.error().Text(), StartsWith(R"(dr step "ro" failed: exit status 1: trying)"));
  EXPECT_THAT(logs.error().Text(), HasSubstr("Read-only file system"));
  EXPECT_THAT(pod.Started(), ElementsAre("write", "read", "ro"));
  EXPECT_EQ(*fs::ReadFile(pod.WorkDir() + "/a"), "hello there");
  EXPECT_EQ(*fs::ReadFile(pod.WorkDir() + "/b"), "piped in");
  EXPECT_FALSE(fs::Exists(pod.WorkDir() + "/never"));
  EXPECT_FALSE(fs::Exists(pod.ClaimDir("pvc-in") + "/x"));
  EXPECT_TRUE(fs::Exists(pod.ClaimDir("pvc-rw") + "/made"));

  auto ok = pod.Run(Context::Background(), {steps[0], steps[1]});
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(ok->at("write"), "wrote\n");
  EXPECT_EQ(ok->at("read"), "hello therepiped infrom the claim");
  EXPECT_FALSE(pod.Run(Context::Background(), {}));
}

// ---- repository and recipients ----

TEST_F(PodFixture, RepoStepCreatesTheRepositoryAndAddsEachNamedRecipientOnce) {
  plan.Restic.Recipients = {{.Name = "", .Password = "nobody-pw"},
                            {.Name = "ops team", .Password = "ops pw with 'quotes' and $HOME"}};
  for (int round = 0; round < 2; ++round) {
    auto logs = pod.Run(Context::Background(), {repoStep(plan.Restic)});
    ASSERT_TRUE(logs) << "round " << round << ": " << logs.error().Text();
  }
  TextResult keys = hostRepo().Call(Context::Background(), {"key", "list"});
  ASSERT_TRUE(keys.ok()) << keys.status.error().Text();
  const std::set<std::string> users = parseKeyUsers(keys.text);
  EXPECT_TRUE(users.contains("ops_team")) << keys.text;
  // One key per named recipient, after two runs.
  size_t keyLines = 0;
  for (const std::string& line : Split(keys.text, "\n")) {
    if (line.find(" recipient ") != std::string::npos) ++keyLines;
  }
  EXPECT_EQ(keyLines, 1u) << keys.text;

  // The recipient opens the repository with its own password, which the
  // script handed on byte for byte.
  Restic ops = hostRepo();
  ops.Password = "ops pw with 'quotes' and $HOME";
  EXPECT_TRUE(ops.Call(Context::Background(), {"cat", "config"}).ok());
  Restic nobody = hostRepo();
  nobody.Password = "nobody-pw";
  EXPECT_FALSE(nobody.Call(Context::Background(), {"cat", "config"}).ok());
}

TEST_F(PodFixture, RepoStepFailsOnARepositoryOfAnotherPassword) {
  ASSERT_TRUE(hostRepo().EnsureRepo(Context::Background()));
  plan.Restic.Password = "not-the-password";
  plan.Restic.Recipients = {{.Name = "ops", .Password = "ops-pw"}};
  auto logs = pod.Run(Context::Background(), {repoStep(plan.Restic)});
  ASSERT_FALSE(logs);
  EXPECT_THAT(logs.error().Text(), StartsWith(R"(dr step "repo" failed: )"));
  EXPECT_THAT(logs.error().Text(), Not(HasSubstr("ops-pw")));
}

// ---- file volumes ----

TEST_F(PodFixture, FilesBackedUpAndRestoredByLabelWithTheHostLayout) {
  writeFiles(pod.ClaimDir("pvc-uploads"), {{"a.txt", "alpha"}, {"sub/b.txt", "beta"}});
  writeFiles(pod.ClaimDir("pvc-root"), {{"top.txt", "top"}});
  const std::vector<FileVolume> vols = {{.Label = "uploads", .Source = "pvc-uploads"},
                                        {.Label = "/", .Source = "pvc-root"}};
  auto steps = SyncFilesSteps(vols, plan);
  ASSERT_TRUE(steps) << steps.error().Text();
  auto logs = pod.Run(Context::Background(), *steps);
  ASSERT_TRUE(logs) << logs.error().Text();
  auto id = ParseSnapshotID(logs->at("backup"));
  ASSERT_TRUE(id) << id.error().Text();

  const Strings want = {"/files",        "/files/root", "/files/root/top.txt", "/files/uploads",
                        "/files/uploads/a.txt", "/files/uploads/sub", "/files/uploads/sub/b.txt"};
  EXPECT_EQ(snapshotPaths(*id), want);
  EXPECT_THAT(snapshotTags(*id), ElementsAre("pairing-p1", "epoch-3"));

  // A compose host's files snapshot of the same data has the same paths.
  const std::vector<FileVolume> hostVols = {{.Label = "uploads", .Source = pod.ClaimDir("pvc-uploads")},
                                            {.Label = "/", .Source = pod.ClaimDir("pvc-root")}};
  auto hostID = hostRepo().backupVolumes(Context::Background(), hostVols, plan.Tags);
  ASSERT_TRUE(hostID) << hostID.error().Text();
  EXPECT_EQ(snapshotPaths(*hostID), want);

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
  EXPECT_FALSE(fs::Exists(pod.ClaimDir("pvc-root-new") + "/a.txt"));
}

TEST_F(PodFixture, FilesRestoreOfAnUnknownSnapshotFailsAtItsStep) {
  ASSERT_TRUE(hostRepo().EnsureRepo(Context::Background()));
  auto restore = FilesRestoreSteps("0123456789abcdef", {{.Label = "u", .Source = "pvc-u"}}, plan);
  ASSERT_TRUE(restore) << restore.error().Text();
  auto logs = pod.Run(Context::Background(), *restore);
  ASSERT_FALSE(logs);
  EXPECT_THAT(logs.error().Text(), StartsWith(R"(dr step "restore-files" failed: )"));
}

}  // namespace
}  // namespace tavrin::backup::cluster_pod_test
