/*
 * Tests the post-change checks services-healthy, migration-complete and version-assertion. The
 * first two are tables given to RunStatesCases: a check id, a phase, and cases that each pair a
 * runtime with the expected status, message and remedy. The runtime is either none, one whose
 * query fails, or one returning fixed service states built with Svc. The DeployedBundle fixture
 * writes two signed bundles into a fresh temporary directory before each test and removes it
 * afterwards, so version-assertion reads real manifests: a target at 2.0.0 and a current one at
 * 1.9.0.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "internal/base/files.h"
#include "pkg/checks/fixtures_test.h"
#include "testing/bundlezip/bundlezip.h"
#include "testing/signer/signer.h"

namespace tavrin::checks {
namespace {

using testutil::FailingRuntime;
using testutil::RunBuiltin;
using testutil::RunStatesCases;
using testutil::RuntimeWith;
using testutil::Svc;
using testutil::Verdict;
using testutil::VerdictOf;

TEST(PostChecks, ServicesHealthy) {
  // Only the case with an unready service expects this remedy; the setup failures expect an empty
  // one.
  const std::string rollback = "Services did not stay healthy; the operation will roll back.";
  // "one-shot beside healthy" shows a job that exited with code 0 counting toward the total of 2.
  // "crashed" shows that exit code 137 is not settled and that a state reported without health
  // prints on its own.
  RunStatesCases("services-healthy", "POST",
                 {
                     {"no runtime", nullptr, {"FAILED", "no container client available to confirm health", ""}},
                     {"query fails",
                      FailingRuntime("no such project"),
                      {"FAILED", "could not read service health: no such project", ""}},
                     {"nothing running", RuntimeWith({}), {"FAILED", "no services running after the change", ""}},
                     {"one-shot beside healthy",
                      RuntimeWith({Svc("web", "running", "healthy"), Svc("init-db", "exited", "", 0)}),
                      {"SUCCESS", "all 2 services healthy through the soak window", ""}},
                     {"starting",
                      RuntimeWith({Svc("web", "running", "healthy"), Svc("api", "running", "starting")}),
                      {"FAILED", "service \"api\" is running/starting after the change", rollback}},
                     {"crashed",
                      RuntimeWith({Svc("web", "exited", "", 137)}),
                      {"FAILED", "service \"web\" is exited after the change", rollback}},
                 });
}

TEST(PostChecks, MigrationComplete) {
  // Expected only where a migration exited with a nonzero code; every other non-success case is a
  // warning without a remedy.
  const std::string rollback = "The schema migration failed; the operation will roll back.";
  // In "all settled" both "db-migrate" and "init-db" match the migration names while "web" is
  // ignored, giving a count of 2. "no migration service" shows a non-migration service exiting
  // with code 3 being ignored entirely.
  RunStatesCases(
      "migration-complete", "POST",
      {
          {"no runtime", nullptr, {"WARN", "no container client available to check migrations", ""}},
          {"query fails", FailingRuntime("boom"), {"FAILED", "could not query migration job: boom", ""}},
          {"no migration service",
           RuntimeWith({Svc("web", "running"), Svc("db", "exited", "", 3)}),
           {"WARN", "no migration job found; skipped", ""}},
          {"all settled",
           RuntimeWith({Svc("db-migrate", "exited", "", 0), Svc("web", "running"), Svc("init-db", "exited", "", 0)}),
           {"SUCCESS", "2 migration job(s) completed successfully", ""}},
          {"still running",
           RuntimeWith({Svc("db-migrate", "exited", "", 0), Svc("schema-init", "running")}),
           {"WARN", "migration \"schema-init\" is still running", ""}},
          {"still running with health",
           RuntimeWith({Svc("db-migrate", "exited", "", 0), Svc("schema-init", "running", "healthy")}),
           {"WARN", "migration \"schema-init\" is still running/healthy", ""}},
          {"failed decides whatever follows",
           RuntimeWith({Svc("db-migrate", "exited", "", 2), Svc("schema-init", "running")}),
           {"FAILED", "migration \"db-migrate\" exited 2", rollback}},
          // What a cluster reports: never exited.
          {"cluster pending",
           RuntimeWith({Svc("app-migrate", "pending", "unhealthy")}),
           {"WARN", "migration \"app-migrate\" is still pending/unhealthy", ""}},
      });
}

// Gives version-assertion two real signed bundle directories so each case only varies which
// directory and expected version it passes.
class DeployedBundle : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = fs::MakeTempDir("deployed");
    ASSERT_TRUE(dir);
    root_ = *dir;
    target_ = fs::Join(root_, "target");
    current_ = fs::Join(root_, "current");
    // Both bundles are signed with signer_, whose public key run() pins, so reading either
    // manifest succeeds until a case re-signs one.
    auto a =
        testkit::BundleBuilder("app", "2.0.0").AddFile("compose.yaml", "a").WriteDir(target_, signer_.PrivateKey());
    ASSERT_TRUE(a) << a.error().Text();
    auto b =
        testkit::BundleBuilder("app", "1.9.0").AddFile("compose.yaml", "b").WriteDir(current_, signer_.PrivateKey());
    ASSERT_TRUE(b) << b.error().Text();
  }
  // Removes the whole temporary root, including both bundle directories.
  void TearDown() override { EXPECT_TRUE(fs::RemoveAll(root_)); }

  // Sets only the two directories, the expected version and the pinned key, then runs the check by
  // its id.
  CheckResult run(std::string toBundle, std::string compose, std::string toVersion) {
    CheckInput in;
    in.ToBundleDir = std::move(toBundle);
    in.ComposeDir = std::move(compose);
    in.ToVersion = std::move(toVersion);
    in.ReleasePub = signer_.PublicKey();
    return RunBuiltin("version-assertion", in);
  }

  // Each fixture instance generates its own key pair, so no test depends on a key from another.
  testkit::Signer signer_ = testkit::Signer::Generate();
  std::string root_, target_, current_;
};

TEST_F(DeployedBundle, VersionAssertion) {
  const std::string read = "Verify the running services report the expected build.";
  const std::string rollback = "The running revision is not the target version; the operation will roll back.";
  // With both directories set, the target bundle is read, so its 2.0.0 matches.
  EXPECT_EQ(VerdictOf(run(target_, current_, "2.0.0")),
            (Verdict{"SUCCESS", "deployed bundle reports the expected version \"2.0.0\"", ""}));
  // Without a staged target, the deployed bundle is read.
  EXPECT_EQ(VerdictOf(run("", current_, "2.0.0")),
            (Verdict{"FAILED", "deployed bundle reports version \"1.9.0\", expected \"2.0.0\"", rollback}));
  // An empty expected version passes with whatever the deployed manifest says.
  EXPECT_EQ(VerdictOf(run("", current_, "")),
            (Verdict{"SUCCESS", "deployed bundle reports the expected version \"1.9.0\"", ""}));
  // Only the target is given here, and its "2.0.0" is not textually equal to "2.0".
  EXPECT_EQ(VerdictOf(run(target_, "", "2.0")),
            (Verdict{"FAILED", "deployed bundle reports version \"2.0.0\", expected \"2.0\"", rollback}));
  // With neither directory set the check warns before reading anything.
  EXPECT_EQ(VerdictOf(run("", "", "2.0.0")),
            (Verdict{"WARN", "could not read deployed bundle version: no bundle directory", read}));

  // Only the manifest counts: a changed file does not matter here, a
  // manifest signed by another key only warns.
  ASSERT_TRUE(fs::WriteFile(fs::Join(target_, "compose.yaml"), "changed", 0600));
  EXPECT_EQ(run(target_, "", "2.0.0").Status, "SUCCESS");
  // Overwrites the target with a manifest signed by a freshly generated key that the fixture never
  // pins.
  ASSERT_TRUE(testkit::BundleBuilder("app", "2.0.0")
                  .AddFile("compose.yaml", "a")
                  .WriteDir(target_, testkit::Signer::Generate().PrivateKey()));
  EXPECT_EQ(VerdictOf(run(target_, "", "2.0.0")),
            (Verdict{"WARN", "could not read deployed bundle version: manifest signature verification failed", read}));
  // A directory that does not exist also only warns; the reason after the fixed prefix is not
  // pinned down.
  const CheckResult missing = run(fs::Join(root_, "nope"), "", "2.0.0");
  EXPECT_EQ(missing.Status, "WARN");
  EXPECT_THAT(missing.Message, ::testing::StartsWith("could not read deployed bundle version: read manifest: "));
}

}  // namespace
}  // namespace tavrin::checks
