/*
 * Tests the helpers behind the pre-change checks, then each pre-change check run by its id. The
 * helper tests cover byte formatting, sizing profile lookup, number and need formatting, service
 * name matching and readiness, and directory sizing on a real temporary tree. Each check test is a
 * table of CheckInput fields with the expected status, message and remedy, run through RunBuiltin
 * or RunStatesCases, with values chosen at the integer edges of each threshold. The StagedBundle
 * fixture writes one signed bundle with three images and one with none, sharing a FakeRuntime that
 * records pulls and logins.
 */
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/files.h"
#include "pkg/checks/builtin.h"
#include "pkg/checks/fixtures_test.h"
#include "testing/bundlezip/bundlezip.h"
#include "testing/signer/signer.h"

namespace tavrin::checks {
namespace {

using ::testing::ElementsAre;
using testutil::FailingRuntime;
using testutil::FakeRuntime;
using testutil::RunBuiltin;
using testutil::RunStatesCases;
using testutil::RuntimeWith;
using testutil::Svc;
using testutil::Verdict;
using testutil::VerdictOf;

// Must match the remedy text in the check code, since verdicts are compared as whole strings.
constexpr const char* kResize = "Move to a larger server or a smaller sizing profile.";
constexpr const char* kFit = "Choose a smaller sizing or a larger server.";

// Sizes below 1 MiB print in bytes. Below 1 GiB they print as whole MiB, rounding ties to even:
// 1.5 MiB gives 2 and 2.5 MiB also gives 2. So kGiB − 1 prints as 1024 MiB. From 1 GiB on, one
// decimal of GiB is printed, and the largest uint64 still formats.
TEST(Helpers, HumanBytes) {
  const std::pair<uint64_t, std::string> cases[] = {
      {0, "0 B"},
      {1048575, "1048575 B"},
      {1048576, "1 MiB"},
      {kMiB + kMiB / 2, "2 MiB"},
      {2 * kMiB + kMiB / 2, "2 MiB"},  // an exact half goes to the even neighbour
      {kGiB - 1, "1024 MiB"},
      {kGiB, "1.0 GiB"},
      {kGiB + kGiB / 2, "1.5 GiB"},
      {std::numeric_limits<uint64_t>::max(), "17179869184.0 GiB"},
  };
  for (const auto& [n, want] : cases) EXPECT_EQ(detail::humanBytes(n), want) << n;
}

// Lookup ignores case and surrounding whitespace, but not an inner space. Sizes checked: small 2
// GiB, medium 4 GiB with 4 cores, large 8 cores, xlarge 16 GiB with 8 cores.
TEST(Helpers, ProfileFor) {
  auto medium = detail::profileFor(" Medium\t");
  ASSERT_TRUE(medium);
  EXPECT_EQ(medium->ramBytes, 4 * kGiB);
  EXPECT_EQ(medium->cpuCores, 4);
  auto xl = detail::profileFor("XLARGE");
  ASSERT_TRUE(xl);
  EXPECT_EQ(xl->ramBytes, 16 * kGiB);
  EXPECT_EQ(xl->cpuCores, 8);
  EXPECT_EQ(detail::profileFor("small")->ramBytes, 2 * kGiB);
  EXPECT_EQ(detail::profileFor("large")->cpuCores, 8);
  EXPECT_FALSE(detail::profileFor(""));
  EXPECT_FALSE(detail::profileFor("huge"));
  EXPECT_FALSE(detail::profileFor("med ium"));
}

TEST(Helpers, NumbersAndNeeds) {
  // formatG prints the shortest digits that read back as the same double, so 0.1 + 0.2 keeps all
  // 17 digits. It switches to exponent form at 1e6 and below 1e-4.
  const std::pair<double, std::string> g[] = {
      {2, "2"},       {0.5, "0.5"},       {1.5, "1.5"},       {123456, "123456"},
      {1e6, "1e+06"}, {0.0001, "0.0001"}, {0.00001, "1e-05"}, {0.1 + 0.2, "0.30000000000000004"},
  };
  for (const auto& [v, want] : g) EXPECT_EQ(detail::formatG(v), want) << v;
  // describeNeed prints only nonzero cores and memory, joined by " / ". The fourth field never
  // appears, and an empty requirement prints nothing.
  EXPECT_EQ(detail::describeNeed({"", 2, 4 * kGiB, 0}), "2 cores / 4.0 GiB");
  EXPECT_EQ(detail::describeNeed({"", 0, 512 * kMiB, 9 * kGiB}), "512 MiB");
  EXPECT_EQ(detail::describeNeed({"", 1.5, 0, 0}), "1.5 cores");
  EXPECT_EQ(detail::describeNeed({}), "");
}

TEST(Helpers, ServiceNamesAndReadiness) {
  // Database names match regardless of case and anywhere in the name, so "app-db" and
  // "Redis-Cache" count, but "d-b" does not.
  for (const char* name : {"postgres", "app-db", "Redis-Cache", "MySQL", "mariadb", "mongo-1", "DB"}) {
    EXPECT_TRUE(detail::looksLikeDB(name)) << name;
  }
  for (const char* name : {"web", "worker", "d-b", ""}) EXPECT_FALSE(detail::looksLikeDB(name)) << name;
  // "init-db" and "app-init" count as migrations while "initdb" does not, so the match depends on
  // more than the letters present.
  for (const char* name : {"db-migrate", "Flyway", "liquibase", "app-init", "init-db", "SCHEMA-sync"}) {
    EXPECT_TRUE(detail::looksLikeMigration(name)) << name;
  }
  for (const char* name : {"initdb", "web", "migra"}) EXPECT_FALSE(detail::looksLikeMigration(name)) << name;

  struct Case {
    ServiceState s;
    bool ready, settled;
    std::string condition;
  };
  // A "healthy" report makes even a restarting service ready. A running service marked "unhealthy"
  // or "starting" is not ready. States are matched case-sensitively, so "Running" is not ready.
  // Only exit code 0 makes an exited service a settled one-shot.
  const Case cases[] = {
      {Svc("a", "running"), true, false, "running"},
      {Svc("a", "running", "healthy"), true, false, "running/healthy"},
      {Svc("a", "running", "unhealthy"), false, false, "running/unhealthy"},
      {Svc("a", "running", "starting"), false, false, "running/starting"},
      {Svc("a", "restarting", "healthy"), true, false, "restarting/healthy"},
      {Svc("a", "exited", "", 0), false, true, "exited"},
      {Svc("a", "exited", "", 1), false, false, "exited"},
      {Svc("a", "created"), false, false, "created"},
      {Svc("a", "Running"), false, false, "Running"},
  };
  // condition prints the state alone, or state and health joined by "/".
  for (const Case& c : cases) {
    EXPECT_EQ(detail::ready(c.s), c.ready) << c.condition;
    EXPECT_EQ(detail::settledOneShot(c.s), c.settled) << c.condition;
    EXPECT_EQ(detail::condition(c.s), c.condition);
  }
}

TEST(Helpers, DirSize) {
  auto root = fs::MakeTempDir("dirsize");
  ASSERT_TRUE(root) << root.error().Text();
  // Builds a tree with files at three depths plus an empty file, so recursion and zero-length
  // files are both exercised.
  ASSERT_TRUE(fs::MkdirAll(fs::Join(*root, "a/b/c"), 0700));
  ASSERT_TRUE(fs::WriteFile(fs::Join(*root, "top"), std::string(1000, 'x'), 0600));
  ASSERT_TRUE(fs::WriteFile(fs::Join(*root, "a/one"), std::string(20, 'x'), 0600));
  ASSERT_TRUE(fs::WriteFile(fs::Join(*root, "a/b/c/deep"), std::string(300, 'x'), 0600));
  ASSERT_TRUE(fs::WriteFile(fs::Join(*root, "a/empty"), "", 0600));
  // A link counts as itself (its target text), not as what it points at.
  auto outside = fs::MakeTempDir("dirsize-outside");
  ASSERT_TRUE(outside);
  ASSERT_TRUE(fs::WriteFile(fs::Join(*outside, "big"), std::string(100000, 'x'), 0600));
  const std::string target = fs::Join(*outside, "big");
  // One link points to a file outside the tree and one to a directory; neither target's 100000
  // bytes may be counted.
  ASSERT_EQ(::symlink(target.c_str(), fs::Join(*root, "a/link").c_str()), 0);
  ASSERT_EQ(::symlink(outside->c_str(), fs::Join(*root, "dirlink").c_str()), 0);
  // Each link adds the length of its target path, not the size of what it points to.
  const int64_t want = 1000 + 20 + 300 + int64_t(target.size()) + int64_t(outside->size());
  EXPECT_EQ(detail::dirSize(*root), want);
  // A plain file path returns that file's own size.
  EXPECT_EQ(detail::dirSize(fs::Join(*root, "top")), 1000);
  // A missing path and an empty path both give zero rather than an error.
  EXPECT_EQ(detail::dirSize(fs::Join(*root, "missing")), 0);
  EXPECT_EQ(detail::dirSize(""), 0);
  // An unreadable subtree is skipped (root reads everything anyway).
  if (::geteuid() != 0) {
    // Removing all permissions on a/b hides the 300-byte file below it. The permissions are
    // restored afterwards so the tree can be deleted.
    ASSERT_TRUE(fs::Chmod(fs::Join(*root, "a/b"), 0));
    EXPECT_EQ(detail::dirSize(*root), want - 300);
    ASSERT_TRUE(fs::Chmod(fs::Join(*root, "a/b"), 0700));
  }
  EXPECT_TRUE(fs::RemoveAll(*root));
  EXPECT_TRUE(fs::RemoveAll(*outside));
}

// ---- installation-state, db-reachable ----

TEST(PreChecks, InstallationState) {
  const std::string wait = "Wait for the installation to reach a steady READY state, then retry.";
  // "settled one-shot counts" includes a job that exited with code 0 in the total of 3. "first
  // unready wins" shows that only the first of two unready services is named.
  RunStatesCases(
      "installation-state", "PRE",
      {
          {"no runtime", nullptr, {"FAILED", "cannot inspect installation: no container client available", ""}},
          {"query fails",
           FailingRuntime("compose ps: exit status 1"),
           {"FAILED", "could not query installation state: compose ps: exit status 1",
            "Ensure the installation is running, then retry."}},
          {"no services",
           RuntimeWith({}),
           {"FAILED", "installation has no running services; it is not READY",
            "Bring the installation up before starting a maintenance operation."}},
          {"settled one-shot counts",
           RuntimeWith({Svc("web", "running", "healthy"), Svc("migrate", "exited", "", 0), Svc("db", "running")}),
           {"SUCCESS", "installation READY: 3 services healthy", ""}},
          {"failed one-shot",
           RuntimeWith({Svc("web", "running"), Svc("migrate", "exited", "", 1)}),
           {"FAILED", "installation is not READY: service \"migrate\" is exited; it may be mid-operation", wait}},
          {"first unready wins",
           RuntimeWith({Svc("web", "running", "unhealthy"), Svc("db", "running", "starting")}),
           {"FAILED", "installation is not READY: service \"web\" is running/unhealthy; it may be mid-operation",
            wait}},
      });
}

TEST(PreChecks, DbReachable) {
  const std::string restore = "Restore the database service to a healthy state, then retry.";
  // "names in any case" counts Redis-Cache and app-db while ignoring a crashed web. "exited
  // cleanly is down" fails even with exit code 0, unlike the one-shot rule elsewhere.
  RunStatesCases(
      "db-reachable", "PRE",
      {
          {"no runtime", nullptr, {"WARN", "no container client available; skipped database reachability", ""}},
          {"query fails", FailingRuntime("boom"), {"FAILED", "could not query database services: boom", ""}},
          {"no database",
           RuntimeWith({Svc("web", "running"), Svc("worker", "exited", "", 1)}),
           {"WARN", "no database service identified; skipped", ""}},
          {"names in any case",
           RuntimeWith(
               {Svc("Redis-Cache", "running"), Svc("web", "exited", "", 1), Svc("app-db", "running", "healthy")}),
           {"SUCCESS", "2 database service(s) reachable", ""}},
          {"exited cleanly is down",
           RuntimeWith({Svc("db", "exited", "", 0)}),
           {"FAILED", "database service \"db\" is exited", restore}},
          {"unhealthy",
           RuntimeWith({Svc("postgres", "running", "healthy"), Svc("redis", "running", "unhealthy")}),
           {"FAILED", "database service \"redis\" is running/unhealthy", restore}},
      });
}

// ---- disk-space ----

TEST(PreChecks, DiskSpace) {
  auto dir = fs::MakeTempDir("disk");
  ASSERT_TRUE(dir);
  // A 1 MiB installation whose size the check doubles, putting 2 MiB above the surge in the last
  // two cases.
  ASSERT_TRUE(fs::WriteFile(fs::Join(*dir, "data"), std::string(kMiB, 'x'), 0600));
  const std::string freeRemedy = "Free space or resize the disk, then retry.";
  const std::string tightRemedy = "Consider freeing space; the operation can proceed.";
  struct Case {
    std::string op, installDir;
    uint64_t free;
    Verdict want;
  };
  const uint64_t g6 = 6 * kGiB;
  // 6 GiB − 1 prints as "6.0 GiB" yet still fails, so messages alone cannot show the boundary. An
  // empty or lower-case Op gets the 2 GiB surge, and a nonexistent install directory adds nothing.
  const std::vector<Case> cases = {
      {"UPGRADE", "", 0, {"WARN", "could not determine free disk space", ""}},
      {"UPGRADE",
       "",
       5 * kGiB,
       {"FAILED", "5.0 GiB free; ~6.0 GiB required incl. the upgrade surge (old+new coexisting)", freeRemedy}},
      {"UPGRADE",
       "",
       g6 - 1,
       {"FAILED", "6.0 GiB free; ~6.0 GiB required incl. the upgrade surge (old+new coexisting)", freeRemedy}},
      {"UPGRADE", "", g6, {"WARN", "6.0 GiB free; ~6.0 GiB required — tight but sufficient", tightRemedy}},
      {"UPGRADE", "", 7 * kGiB, {"WARN", "7.0 GiB free; ~6.0 GiB required — tight but sufficient", tightRemedy}},
      {"UPGRADE", "", 8 * kGiB - 1, {"WARN", "8.0 GiB free; ~6.0 GiB required — tight but sufficient", tightRemedy}},
      {"UPGRADE", "", 8 * kGiB, {"SUCCESS", "8.0 GiB free; ~6.0 GiB required incl. surge", ""}},
      {"UPGRADE", "/nonexistent/install", 8 * kGiB, {"SUCCESS", "8.0 GiB free; ~6.0 GiB required incl. surge", ""}},
      {"SCALE", "", 3 * kGiB, {"WARN", "3.0 GiB free; ~2.0 GiB required — tight but sufficient", tightRemedy}},
      {"SCALE", "", 4 * kGiB, {"SUCCESS", "4.0 GiB free; ~2.0 GiB required incl. surge", ""}},
      {"",
       "",
       2 * kGiB - 1,
       {"FAILED", "2.0 GiB free; ~2.0 GiB required incl. the upgrade surge (old+new coexisting)", freeRemedy}},
      {"upgrade", "", 4 * kGiB, {"SUCCESS", "4.0 GiB free; ~2.0 GiB required incl. surge", ""}},
      // Twice what the installation holds, on top of the surge.
      {"UPGRADE",
       *dir,
       g6 + 2 * kMiB - 1,
       {"FAILED", "6.0 GiB free; ~6.0 GiB required incl. the upgrade surge (old+new coexisting)", freeRemedy}},
      {"UPGRADE", *dir, g6 + 2 * kMiB, {"WARN", "6.0 GiB free; ~6.0 GiB required — tight but sufficient", tightRemedy}},
  };
  for (const Case& c : cases) {
    // Only Op, InstallDir and DiskBytes are set; every other input stays default.
    CheckInput in;
    in.Op = c.op;
    in.InstallDir = c.installDir;
    in.Caps.DiskBytes = c.free;
    EXPECT_EQ(VerdictOf(RunBuiltin("disk-space", in)), c.want) << c.op << " " << c.free;
  }
  EXPECT_TRUE(fs::RemoveAll(*dir));
}

// ---- memory ----

TEST(PreChecks, Memory) {
  // to and from become ToSizing and FromSizing, and req is the optional declared requirement.
  struct Case {
    std::string name;
    std::string to, from;
    std::optional<Requirements> req;
    uint64_t host;
    Verdict want;
  };
  const uint64_t need5 = 5 * kGiB;
  // Key boundaries: 5 GiB passes the fail test but warns, and 6710886400 is the first host that
  // passes medium's 5 GiB need. A declared need exactly equal to the host warns instead of
  // failing. A declared memory need overrides an unknown profile name, and a CPU-only requirement
  // still uses the profile.
  const std::vector<Case> cases = {
      {"not measured", "medium", "", std::nullopt, 0, {"WARN", "could not determine total memory", ""}},
      {"not measured beats declared",
       "",
       "",
       Requirements{"x", 0, kGiB, 0},
       0,
       {"WARN", "could not determine total memory", ""}},
      {"name printed as given",
       " Medium",
       "",
       std::nullopt,
       need5,
       {"WARN", " Medium sizing needs ~5.0 GiB; host has 5.0 GiB — tight headroom", ""}},
      {"below the need",
       "medium",
       "",
       std::nullopt,
       need5 - 1,
       {"FAILED", "medium sizing needs ~5.0 GiB (incl. surge); host has 5.0 GiB", kResize}},
      {"headroom boundary",
       "medium",
       "",
       std::nullopt,
       6710886399,
       {"WARN", "medium sizing needs ~5.0 GiB; host has 6.2 GiB — tight headroom", ""}},
      {"enough",
       "medium",
       "",
       std::nullopt,
       6710886400,
       {"SUCCESS", "medium sizing needs ~5.0 GiB; host has 6.2 GiB", ""}},
      {"falls back to the current sizing",
       "",
       "small",
       std::nullopt,
       16 * kGiB,
       {"SUCCESS", "small sizing needs ~2.5 GiB; host has 16.0 GiB", ""}},
      {"xlarge",
       "xlarge",
       "small",
       std::nullopt,
       16 * kGiB,
       {"FAILED", "xlarge sizing needs ~20.0 GiB (incl. surge); host has 16.0 GiB", kResize}},
      {"unknown",
       "huge",
       "",
       std::nullopt,
       16 * kGiB,
       {"WARN", "unknown sizing profile \"huge\"; cannot assess memory headroom", ""}},
      {"none at all",
       "",
       "",
       std::nullopt,
       16 * kGiB,
       {"WARN", "unknown sizing profile \"\"; cannot assess memory headroom", ""}},
      {"cpu-only requirement uses the profile",
       "large",
       "",
       Requirements{"big", 4, 0, 0},
       16 * kGiB,
       {"SUCCESS", "large sizing needs ~10.0 GiB; host has 16.0 GiB", ""}},
      {"declared below",
       "medium",
       "",
       Requirements{"custom", 0, 4 * kGiB, 0},
       3 * kGiB,
       {"FAILED", "custom sizing needs 4.0 GiB (declared by the version); host has 3.0 GiB", kResize}},
      {"declared tight",
       "medium",
       "",
       Requirements{"custom", 0, 4 * kGiB, 0},
       5153960755,
       {"WARN", "custom sizing needs 4.0 GiB (declared by the version); host has 4.8 GiB — tight headroom", ""}},
      {"declared enough",
       "medium",
       "",
       Requirements{"custom", 0, 4 * kGiB, 0},
       5153960756,
       {"SUCCESS", "custom sizing needs 4.0 GiB (declared by the version); host has 4.8 GiB", ""}},
      {"declared exact need",
       "",
       "",
       Requirements{"", 0, 4 * kGiB, 0},
       4 * kGiB,
       {"WARN", "target sizing needs 4.0 GiB (declared by the version); host has 4.0 GiB — tight headroom", ""}},
      {"declared label from sizing",
       "",
       "small",
       Requirements{"", 0, kGiB, 0},
       8 * kGiB,
       {"SUCCESS", "small sizing needs 1.0 GiB (declared by the version); host has 8.0 GiB", ""}},
      // An unknown profile does not matter when the version declares its need.
      {"declared beats the profile",
       "huge",
       "",
       Requirements{"", 0, kGiB, 0},
       8 * kGiB,
       {"SUCCESS", "huge sizing needs 1.0 GiB (declared by the version); host has 8.0 GiB", ""}},
  };
  for (const Case& c : cases) {
    CheckInput in;
    in.ToSizing = c.to;
    in.FromSizing = c.from;
    in.ToRequirements = c.req;
    in.Caps.MemoryBytes = c.host;
    // Each case is labelled by name so a failing row is identifiable.
    EXPECT_EQ(VerdictOf(RunBuiltin("memory", in)), c.want) << c.name;
  }
}

// ---- sizing-fits-server ----

TEST(PreChecks, SizingFitsServer) {
  // Shared by every case where cores or memory is zero, on both the declared and profile paths.
  const std::string unknownCaps = "could not determine server capabilities; cannot assess fit";
  struct Case {
    std::string name, to;
    std::optional<Requirements> req;
    int64_t cores;
    uint64_t mem;
    Verdict want;
  };
  // "unknown profile first" shows the lookup precedes the capability check. "xlarge equal" exactly
  // matches 16 GiB and warns rather than failing. " Small" is printed untrimmed. "declared fits"
  // takes its label from ToSizing because the declared name is empty.
  const std::vector<Case> cases = {
      {"not measured", "medium", std::nullopt, 0, 0, {"WARN", unknownCaps, ""}},
      {"memory not measured", "medium", std::nullopt, 8, 0, {"WARN", unknownCaps, ""}},
      {"unknown profile first", "", std::nullopt, 0, 0, {"WARN", "unknown target sizing \"\"; cannot assess fit", ""}},
      {"never the current sizing",
       "Huge",
       std::nullopt,
       8,
       8 * kGiB,
       {"WARN", "unknown target sizing \"Huge\"; cannot assess fit", ""}},
      {"xlarge equal",
       "xlarge",
       std::nullopt,
       8,
       16 * kGiB,
       {"WARN", "xlarge sizing needs 16.0 GiB of 16.0 GiB — little headroom left", ""}},
      {"xlarge roomy",
       "xlarge",
       std::nullopt,
       16,
       32 * kGiB,
       {"SUCCESS", "xlarge sizing fits: 16 cores / 32.0 GiB available", ""}},
      {"too few cores",
       "xlarge",
       std::nullopt,
       4,
       64 * kGiB,
       {"FAILED", "xlarge sizing needs 8 cores / 16.0 GiB; server has 4 cores / 64.0 GiB", kFit}},
      {"too little memory",
       " Small",
       std::nullopt,
       4,
       2 * kGiB - 1,
       {"FAILED", " Small sizing needs 2 cores / 2.0 GiB; server has 4 cores / 2.0 GiB", kFit}},
      {"headroom boundary",
       "small",
       std::nullopt,
       2,
       2684354560,
       {"SUCCESS", "small sizing fits: 2 cores / 2.5 GiB available", ""}},
      {"below headroom",
       "small",
       std::nullopt,
       2,
       2684354559,
       {"WARN", "small sizing needs 2.0 GiB of 2.5 GiB — little headroom left", ""}},
      {"disk-only requirement uses the profile",
       "medium",
       Requirements{"custom", 0, 0, 100 * kGiB},
       4,
       8 * kGiB,
       {"SUCCESS", "medium sizing fits: 4 cores / 8.0 GiB available", ""}},
      {"declared fits",
       "medium",
       Requirements{"", 2, 4 * kGiB, 0},
       4,
       8 * kGiB,
       {"SUCCESS", "medium sizing fits: needs 2 cores / 4.0 GiB, 4 cores / 8.0 GiB available", ""}},
      {"declared tight cores",
       "medium",
       Requirements{"", 2, 4 * kGiB, 0},
       2,
       8 * kGiB,
       {"WARN", "medium sizing needs 2 cores / 4.0 GiB of 2 cores / 8.0 GiB — little headroom left", ""}},
      {"declared fractional cores",
       "",
       Requirements{"", 2.5, 0, 0},
       2,
       8 * kGiB,
       {"FAILED", "target sizing needs 2.5 cores (declared by the version); server has 2 cores / 8.0 GiB", kFit}},
      {"declared memory",
       "x",
       Requirements{"custom", 0, 4 * kGiB, 0},
       64,
       4 * kGiB - 1,
       {"FAILED", "custom sizing needs 4.0 GiB (declared by the version); server has 64 cores / 4.0 GiB", kFit}},
      {"declared tight memory",
       "x",
       Requirements{"custom", 0, 4 * kGiB, 0},
       64,
       4 * kGiB,
       {"WARN", "custom sizing needs 4.0 GiB of 64 cores / 4.0 GiB — little headroom left", ""}},
      {"declared not measured", "medium", Requirements{"", 2, 0, 0}, 0, 8 * kGiB, {"WARN", unknownCaps, ""}},
  };
  for (const Case& c : cases) {
    CheckInput in;
    // The current sizing is always small, so the cases would pass if it were wrongly used in place
    // of an unknown target.
    in.FromSizing = "small";
    in.ToSizing = c.to;
    in.ToRequirements = c.req;
    in.Caps.CPUCores = c.cores;
    in.Caps.MemoryBytes = c.mem;
    EXPECT_EQ(VerdictOf(RunBuiltin("sizing-fits-server", in)), c.want) << c.name;
  }
}

// What the detection reports on a host where nothing was measured.
TEST(PreChecks, UnmeasuredHostOnlyWarns) {
  // Capabilities stay zero and no runtime is set. ToSizing resolves to a known profile, so the
  // warnings come from the unmeasured host and not from an unknown name.
  CheckInput in;
  in.Op = "UPGRADE";
  in.ToSizing = "medium";
  for (const char* id : {"disk-space", "memory", "sizing-fits-server"}) {
    EXPECT_EQ(RunBuiltin(id, in).Status, "WARN") << id;
  }
}

// ---- registry-auth ----

TEST(PreChecks, RegistryAuth) {
  CheckInput in;
  // Whitespace alone means no registry, and the later check on Logins shows no login was
  // attempted.
  in.RegistryHost = " \t";
  auto rt = std::make_shared<FakeRuntime>();
  in.Runtime = rt;
  EXPECT_EQ(VerdictOf(RunBuiltin("registry-auth", in)),
            (Verdict{"SUCCESS", "no private image registry configured; nothing to authenticate", ""}));
  EXPECT_TRUE(rt->Logins().empty());

  // The leading space is kept in both the login call and the message, which therefore shows two
  // spaces.
  in.RegistryHost = " reg.example.com";
  in.RegistryUser = "bob";
  EXPECT_EQ(VerdictOf(RunBuiltin("registry-auth", in)),
            (Verdict{"SUCCESS", "authenticated to  reg.example.com as bob", ""}));
  EXPECT_THAT(rt->Logins(), ElementsAre(std::make_pair(std::string(" reg.example.com"), std::string("bob"))));

  // The runtime's login error text is appended after the host and user.
  rt->SetLoginError("unauthorized: bad credentials");
  in.RegistryHost = "reg.example.com";
  EXPECT_EQ(VerdictOf(RunBuiltin("registry-auth", in)),
            (Verdict{"FAILED", "registry login failed for reg.example.com as bob: unauthorized: bad credentials",
                     "Check the registry URL and credentials, then retry."}));

  // With a registry set, a missing client now fails instead of being skipped.
  in.Runtime = nullptr;
  EXPECT_EQ(VerdictOf(RunBuiltin("registry-auth", in)),
            (Verdict{"FAILED", "cannot verify registry auth: no container client available", ""}));
}

// ---- image-pullable, bundle-signature ----

class StagedBundle : public ::testing::Test {
 protected:
  // The good bundle lists three images in a fixed order and two files, signed with signer_ like
  // the imageless bundle.
  void SetUp() override {
    auto dir = fs::MakeTempDir("bundle");
    ASSERT_TRUE(dir);
    root_ = *dir;
    good_ = write("good", testkit::BundleBuilder("app", "2.0.0")
                              .Image("registry.example.com/app:2")
                              .Image("registry.example.com/worker:2")
                              .Image("redis:7")
                              .AddFile("compose.yaml", "services: {}\n")
                              .AddFile("prechecks.json", R"({"version": 1})"));
    noImages_ = write("no-images", testkit::BundleBuilder("app", "2.0.0").AddFile("compose.yaml", "x"));
  }
  void TearDown() override { EXPECT_TRUE(fs::RemoveAll(root_)); }

  // Uses EXPECT so a write failure is reported without aborting setup; the directory path is
  // returned either way.
  std::string write(const std::string& name, const testkit::BundleBuilder& b) {
    const std::string dir = fs::Join(root_, name);
    auto st = b.WriteDir(dir, signer_.PrivateKey());
    EXPECT_TRUE(st) << st.error().Text();
    return dir;
  }
  // Pins the fixture's public key and attaches the shared runtime, so each call only varies the
  // bundle directory.
  CheckInput input(const std::string& dir) {
    CheckInput in;
    in.ToBundleDir = dir;
    in.ReleasePub = signer_.PublicKey();
    in.Runtime = runtime_;
    return in;
  }

  testkit::Signer signer_ = testkit::Signer::Generate();
  // Records every pull and login for the fixture's lifetime, so checks on Pulled see all earlier
  // calls in the same test.
  std::shared_ptr<FakeRuntime> runtime_ = std::make_shared<FakeRuntime>();
  std::string root_, good_, noImages_;
};

TEST_F(StagedBundle, BundleSignature) {
  const std::string dontProceed =
      "The target bundle failed verification against the pinned release key; do not proceed.";
  EXPECT_EQ(VerdictOf(RunBuiltin("bundle-signature", input(good_))),
            (Verdict{"SUCCESS", "target bundle verifies against the pinned release key", ""}));
  EXPECT_EQ(VerdictOf(RunBuiltin("bundle-signature", input(""))),
            (Verdict{"WARN", "target bundle not staged at pre-check; signature is verified at apply time", ""}));

  CheckInput other = input(good_);
  // A freshly generated key cannot verify a bundle signed by signer_.
  other.ReleasePub = testkit::Signer::Generate().PublicKey();
  EXPECT_EQ(
      VerdictOf(RunBuiltin("bundle-signature", other)),
      (Verdict{"FAILED", "target bundle signature invalid: manifest signature verification failed", dontProceed}));
  other.ReleasePub.clear();
  EXPECT_EQ(VerdictOf(RunBuiltin("bundle-signature", other)),
            (Verdict{"FAILED", "target bundle signature invalid: no valid release key pinned", dontProceed}));

  // Editing a signed file after signing breaks its recorded hash even though the manifest
  // signature itself is intact.
  ASSERT_TRUE(fs::WriteFile(fs::Join(good_, "compose.yaml"), "services: {evil: {}}\n", 0600));
  EXPECT_EQ(VerdictOf(RunBuiltin("bundle-signature", input(good_))),
            (Verdict{"FAILED", "target bundle signature invalid: file hash mismatch for compose.yaml", dontProceed}));
}

TEST_F(StagedBundle, ImagePullable) {
  const std::string retry = "Check registry credentials and connectivity, then retry.";
  // A clean run pulls all three images in manifest order.
  EXPECT_EQ(VerdictOf(RunBuiltin("image-pullable", input(good_))),
            (Verdict{"SUCCESS", "3 target image(s) pullable", ""}));
  EXPECT_THAT(runtime_->Pulled(),
              ElementsAre("registry.example.com/app:2", "registry.example.com/worker:2", "redis:7"));

  // The list stops at the first image that fails.
  auto rt = std::make_shared<FakeRuntime>();
  // Only the second image fails, so the first is pulled, the failure stops the loop, and redis is
  // never attempted.
  rt->SetPullError("registry.example.com/worker:2", "manifest unknown");
  CheckInput in = input(good_);
  in.Runtime = rt;
  EXPECT_EQ(VerdictOf(RunBuiltin("image-pullable", in)),
            (Verdict{"FAILED", "image registry.example.com/worker:2 is not pullable: manifest unknown", retry}));
  EXPECT_THAT(rt->Pulled(), ElementsAre("registry.example.com/app:2", "registry.example.com/worker:2"));

  EXPECT_EQ(VerdictOf(RunBuiltin("image-pullable", input(noImages_))),
            (Verdict{"WARN", "target bundle declares no images to pull", ""}));
  EXPECT_EQ(
      VerdictOf(RunBuiltin("image-pullable", input(""))),
      (Verdict{"WARN", "target bundle not staged at pre-check; image pullability is verified at apply time", ""}));
  // The bundle still verifies, so the missing client is only reported after verification and the
  // image list are checked.
  in.Runtime = nullptr;
  EXPECT_EQ(VerdictOf(RunBuiltin("image-pullable", in)),
            (Verdict{"FAILED", "no container client available to pull images", ""}));

  // A file not listed in the signed manifest makes verification fail before any pull, and this
  // failure has no remedy.
  ASSERT_TRUE(fs::WriteFile(fs::Join(good_, "extra.txt"), "not signed", 0600));
  EXPECT_EQ(VerdictOf(RunBuiltin("image-pullable", input(good_))),
            (Verdict{"FAILED", "cannot read target bundle manifest: unsigned file present in bundle: extra.txt", ""}));
}

}  // namespace
}  // namespace tavrin::checks
