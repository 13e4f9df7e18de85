// A local restic repository driven through the fake docker client: every
// `docker run ... restic/restic ...` line that the code under test builds runs
// this machine's restic, with the container paths (/repo, /snap, /out,
// /keys, /files/...) bind-mounted in a private mount namespace.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "internal/backup/restic.h"
#include "internal/base/files.h"
#include "internal/base/process.h"
#include "testing/fakedocker/fakedocker.h"

namespace tavrin::backup::testkit {

class RealRepo {
 public:
  RealRepo() {
    if (!fake_.ok()) return;
    auto d = fs::MakeTempDir("tavrin-realrepo-");
    if (!d) return;
    dir_ = *d;
    // Snapshot times given to --time are read in UTC, and restic's cache
    // lives and dies with the fixture, as it would in a throw-away container.
    tz_.emplace("TZ", "UTC");
    cache_.emplace("XDG_CACHE_HOME", dir_ + "/cache");
    fake_.SetScenario(fakedocker::ResticExec());
    repo.Password = "repo-password-1";
    repo.RepoDir = dir_ + "/repo";
    ok_ = fs::MkdirAll(repo.RepoDir, 0700).has_value();
  }
  ~RealRepo() {
    if (!dir_.empty()) (void)fs::RemoveAll(dir_);
  }
  RealRepo(const RealRepo&) = delete;
  RealRepo& operator=(const RealRepo&) = delete;

  static bool HaveRestic() { return !proc::LookPath("restic").empty(); }

  bool ok() const { return ok_; }
  fakedocker::FakeDocker& fake() { return fake_; }
  const std::string& dir() const { return dir_; }

  // A fresh directory below the fixture's, with files name -> content.
  std::string NewDir(const std::string& name, const std::map<std::string, std::string>& files = {}) {
    const std::string d = fs::Join(dir_, name);
    EXPECT_TRUE(fs::MkdirAll(d, 0755).has_value()) << d;
    for (const auto& [rel, content] : files) {
      const std::string path = fs::Join(d, rel);
      EXPECT_TRUE(fs::MkdirAll(fs::Dir(path), 0755).has_value()) << path;
      EXPECT_TRUE(fs::WriteFile(path, content, 0644).has_value()) << path;
    }
    return d;
  }

  // A snapshot of `src` as the backup path `path` (/snap, /wal, /files ...),
  // host "agent", taken at `when` ("2024-06-10 12:00:00", UTC).
  Result<std::string> SnapshotAt(const std::string& when, const std::string& src, const std::string& path,
                                 const std::vector<std::string>& tags) const {
    std::vector<std::string> args = {"backup", "--host", "agent", "--time", when, path};
    for (const auto& t : tags) args.insert(args.end(), {"--tag", t});
    toolbox::TextResult res = repo.execFlags(Context::Background(), {}, {{src, path}}, args);
    if (!res.ok()) return Fail(res.status.error());
    return ParseSnapshotID(res.text);
  }

  // The docker calls whose arguments hold `word`.
  std::vector<fakedocker::Call> CallsWith(const std::string& word) {
    std::vector<fakedocker::Call> out;
    for (auto& c : fake_.Calls()) {
      if (c.HasArg(word)) out.push_back(std::move(c));
    }
    return out;
  }

  Restic repo;

 private:
  fakedocker::FakeDocker fake_;
  std::optional<fakedocker::ScopedEnv> tz_;
  std::optional<fakedocker::ScopedEnv> cache_;
  std::string dir_;
  bool ok_ = false;
};

// A test against a RealRepo of its own: it fails at once when restic is
// missing or the repository's directory could not be made.
class RealRepoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(RealRepo::HaveRestic()) << "restic is not installed (scripts/deps.sh installs it)";
    ASSERT_TRUE(real.ok());
  }

  RealRepo real;
};

}  // namespace tavrin::backup::testkit
