/*
 * Table tests for version parsing and ordering, and for the three checks driven by declared
 * params. Each check case builds a CheckInput from JSON text through withParams, sets the
 * versions, runtime or capacities, and runs the registered check by id through RunBuiltin. It then
 * compares status, message and remediation as one Verdict. Messages and remediations are matched
 * word for word, so any change to a check's text must be mirrored here.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "pkg/checks/builtin.h"
#include "pkg/checks/fixtures_test.h"

namespace tavrin::checks {
namespace {

using testutil::FailingRuntime;
using testutil::FakeRuntime;
using testutil::ParamsOf;
using testutil::RunBuiltin;
using testutil::RuntimeWith;
using testutil::Svc;
using testutil::Verdict;
using testutil::VerdictOf;

// Same text as the checks' param remediation; every case where a param fails to parse expects it.
constexpr const char* kFixSpec = "Fix prechecks.json in the bundle and re-sign it.";

// Fixes the parser's edges: surrounding spaces are trimmed, empty segments between dots are
// skipped, and a leading sign is accepted. A number beyond the int64 range is rejected as not
// numeric, and a text with no numeric segment at all is an error. The hyphen cases fix exactly
// which part of a segment is kept.
TEST(Versions, Segments) {
  struct Case {
    std::string text;
    std::vector<int64_t> want;
    std::string err;
  };
  const Case cases[] = {
      {"2.1.0", {2, 1, 0}, ""},
      {" 1.10 ", {1, 10}, ""},
      {"3-rc1.2", {3, 2}, ""},
      {"release-7", {7}, ""},
      {"2.0.0-beta.1", {2, 0, 0, 1}, ""},
      {"1..2", {1, 2}, ""},
      {"-3-rc", {-3}, ""},
      {"+4", {4}, ""},
      {"1.-", {1}, ""},
      {"v2.0", {}, "segment \"v2\" is not numeric"},
      {"2.x", {}, "segment \"x\" is not numeric"},
      {"1.a-b", {}, "segment \"b\" is not numeric"},
      {"99999999999999999999", {}, "segment \"99999999999999999999\" is not numeric"},
      {"...", {}, "no numeric segments in \"...\""},
      {"", {}, "no numeric segments in \"\""},
      {" ", {}, "no numeric segments in \" \""},
  };
  // Error texts are compared in full because they reach users inside the min-from-version message.
  for (const Case& c : cases) {
    auto got = detail::versionSegments(c.text);
    if (c.err.empty()) {
      ASSERT_TRUE(got) << c.text << ": " << got.error().Text();
      EXPECT_EQ(*got, c.want) << c.text;
    } else {
      ASSERT_FALSE(got) << c.text;
      EXPECT_EQ(got.error().Text(), c.err);
    }
  }
}

TEST(Versions, Compare) {
  struct Case {
    std::string a, b;
    int want;
  };
  const Case cases[] = {
      {"1.0", "1", 0},         {"1.10", "1.9", 1}, {"1.9", "1.10", -1},          {"2.0.9", "2.1", -1},
      {"2.1.0", "2.1", 0},     {"2.10", "2.1", 1}, {"2.0.0-beta.1", "2.0.0", 1}, {"3-rc1", "3", 0},
      {"0.0.1", "0.0.0.9", 1},
  };
  for (const Case& c : cases) {
    auto got = detail::compareVersions(c.a, c.b);
    ASSERT_TRUE(got) << c.a << " " << c.b;
    EXPECT_EQ(*got, c.want) << c.a << " vs " << c.b;
  }
  // An unparsable side makes the comparison fail, and the segment error passes through unchanged.
  auto bad = detail::compareVersions("1.0", "x");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "segment \"x\" is not numeric");
}

// ParamsOf stores each JSON value's dump, so the string "2.1" and the number 2.1 stay distinct for
// the checks' type tests.
CheckInput withParams(const std::string& params) {
  CheckInput in;
  in.Params = ParamsOf(params);
  return in;
}

TEST(DeclaredChecks, MinFromVersion) {
  struct Case {
    std::string params, from, to;
    Verdict want;
  };
  // Covers older, equal and newer sources, the first-install shortcut, each param error and an
  // unparsable version on either side. The empty-params case with no FromVersion shows that params
  // are read before the shortcut.
  const std::vector<Case> cases = {
      {R"({"minFrom": "2.1"})",
       "2.0.9",
       "3.0",
       {"FAILED", "installed version 2.0.9 is older than the minimum upgrade source 2.1",
        "Upgrade to 2.1 first, then to 3.0."}},
      {R"({"minFrom": "2.1"})",
       "2.1.0",
       "3.0",
       {"SUCCESS", "installed version 2.1.0 satisfies the minimum upgrade source 2.1", ""}},
      {R"({"minFrom": "2.1"})",
       "2.10",
       "3.0",
       {"SUCCESS", "installed version 2.10 satisfies the minimum upgrade source 2.1", ""}},
      {R"({"minFrom": "2.1"})",
       "",
       "3.0",
       {"SUCCESS", "no previous version (first install); upgrade-path guard not applicable", ""}},
      {R"({})", "", "3.0", {"FAILED", "param \"minFrom\": required but not set", kFixSpec}},
      {R"({"minFrom": 2.1})", "2.0", "3.0", {"FAILED", "param \"minFrom\": expected a string, got number", kFixSpec}},
      {R"({"minFrom": ""})", "2.0", "3.0", {"FAILED", "param \"minFrom\": must not be empty", kFixSpec}},
      {R"({"minFrom": "2.1"})",
       "v2.0",
       "3.0",
       {"FAILED", "cannot compare \"v2.0\" with minFrom \"2.1\": segment \"v2\" is not numeric",
        "Use dot-separated numeric versions in prechecks.json."}},
      {R"({"minFrom": "latest"})",
       "2.0",
       "3.0",
       {"FAILED", "cannot compare \"2.0\" with minFrom \"latest\": segment \"latest\" is not numeric",
        "Use dot-separated numeric versions in prechecks.json."}},
  };
  for (const Case& c : cases) {
    CheckInput in = withParams(c.params);
    in.FromVersion = c.from;
    in.ToVersion = c.to;
    EXPECT_EQ(VerdictOf(RunBuiltin("min-from-version", in)), c.want) << c.params << " " << c.from;
  }
  // A built-in run as itself has no params at all.
  CheckInput bare;
  // Params stays null here, and the result must match that of an absent minFrom.
  bare.FromVersion = "1.0";
  EXPECT_EQ(VerdictOf(RunBuiltin("min-from-version", bare)),
            (Verdict{"FAILED", "param \"minFrom\": required but not set", kFixSpec}));
}

// Each case isolates one step of the check's order: an empty list is caught before the runtime is
// needed, and a null runtime before any query. Further cases cover a failing query, missing names
// beating unready ones, a later runtime entry overriding an earlier one, and repeated requested
// names.
TEST(DeclaredChecks, ServicePreconditions) {
  const std::string present = "Check the service names in prechecks.json match compose.yaml.";
  const std::string healthy = "Bring the installation to a healthy state, then retry the operation.";
  struct Case {
    std::string name, params;
    std::shared_ptr<FakeRuntime> runtime;
    Verdict want;
  };
  const std::vector<Case> cases = {
      {"params first", R"({"services": []})", nullptr, {"FAILED", "param \"services\": must not be empty", kFixSpec}},
      {"no runtime",
       R"({"services": ["db"]})",
       nullptr,
       {"FAILED", "no container client available; cannot verify service preconditions",
        "This is an agent wiring fault, not a host problem."}},
      {"query fails",
       R"({"services": ["db"]})",
       FailingRuntime("compose ps: exit status 1"),
       {"FAILED", "could not query services: compose ps: exit status 1", ""}},
      {"missing beats not ready",
       R"({"services": ["db", "worker"]})",
       RuntimeWith({Svc("worker", "running", "starting")}),
       {"FAILED", "service(s) not present in this installation: db", present}},
      {"all missing listed",
       R"({"services": ["db", "web", "cache"]})",
       RuntimeWith({Svc("web", "running")}),
       {"FAILED", "service(s) not present in this installation: db, cache", present}},
      {"exited cleanly is not ready",
       R"({"services": ["migrate", "web", "db"]})",
       RuntimeWith({Svc("migrate", "exited", "", 0), Svc("web", "running"), Svc("db", "running", "unhealthy")}),
       {"FAILED", "service(s) not ready: migrate (exited), db (running/unhealthy)", healthy}},
      {"later state of a name wins",
       R"({"services": ["db"]})",
       RuntimeWith({Svc("db", "exited", "", 1), Svc("db", "running", "healthy")}),
       {"SUCCESS", "1 required service(s) ready", ""}},
      {"repeats counted",
       R"({"services": ["db", "web", "db"]})",
       RuntimeWith({Svc("db", "running", "healthy"), Svc("web", "running"), Svc("extra", "exited", "", 1)}),
       {"SUCCESS", "3 required service(s) ready", ""}},
  };
  for (const Case& c : cases) {
    CheckInput in = withParams(c.params);
    // A null runtime pointer stands for an agent with no container client.
    in.Runtime = c.runtime;
    EXPECT_EQ(VerdictOf(RunBuiltin("service-preconditions", in)), c.want) << c.name;
  }
}

// Capacities are set in bytes and floors in GiB or MiB through params. humanBytes prints one
// decimal, so some passing and failing cases show the same figures and differ only in exact bytes.
TEST(DeclaredChecks, ResourceFloor) {
  const std::string capacity = "Retry once the agent can read host capacity.";
  const std::string disk = "Free space or resize the disk, then retry.";
  const std::string memory = "Move the installation to a larger server, then retry.";
  struct Case {
    std::string params;
    uint64_t free, mem;
    Verdict want;
  };
  // A numeric string such as "10" is accepted as a floor. A 1e300 floor becomes the largest 64-bit
  // count, printed as 17179869184.0 GiB, so only a disk reporting exactly UINT64_MAX free passes
  // it.
  const std::vector<Case> cases = {
      {R"({})",
       8 * kGiB,
       8 * kGiB,
       {"FAILED", "neither minFreeGiB nor minMemMiB set; the check would assert nothing",
        "Set at least one floor in prechecks.json, or drop the entry."}},
      {R"({"minFreeGiB": "ten"})",
       8 * kGiB,
       8 * kGiB,
       {"FAILED", "param \"minFreeGiB\": expected a number, got \"ten\"", kFixSpec}},
      // Both params are read before anything is judged.
      {R"({"minFreeGiB": 1, "minMemMiB": true})",
       0,
       0,
       {"FAILED", "param \"minMemMiB\": expected a number, got boolean", kFixSpec}},
      {R"({"minMemMiB": 512})", 0, kGiB, {"SUCCESS", "1.0 GiB memory (needs 512 MiB)", ""}},
      {R"({"minFreeGiB": "10"})", 10 * kGiB, 0, {"SUCCESS", "10.0 GiB free (needs 10.0 GiB)", ""}},
      {R"({"minFreeGiB": 10})", 10 * kGiB - 1, 0, {"FAILED", "10.0 GiB free; this app requires 10.0 GiB", disk}},
      {R"({"minFreeGiB": 0})", 1, 0, {"SUCCESS", "1 B free (needs 0 B)", ""}},
      {R"({"minFreeGiB": 0})",
       0,
       8 * kGiB,
       {"FAILED", "could not determine free disk space; cannot assert the declared floor", capacity}},
      {R"({"minMemMiB": 512})",
       8 * kGiB,
       0,
       {"FAILED", "could not determine host memory; cannot assert the declared floor", capacity}},
      {R"({"minMemMiB": 1536.5})",
       0,
       1536 * kMiB,
       {"FAILED", "host has 1.5 GiB of memory; this app requires 1.5 GiB", memory}},
      {R"({"minMemMiB": 1536.5})", 0, 1536 * kMiB + kMiB / 2, {"SUCCESS", "1.5 GiB memory (needs 1.5 GiB)", ""}},
      // The disk floor decides first; memory is judged only when it passed.
      {R"({"minMemMiB": 512, "minFreeGiB": 2})", kGiB, 0, {"FAILED", "1.0 GiB free; this app requires 2.0 GiB", disk}},
      {R"({"minMemMiB": 512, "minFreeGiB": 2})",
       4 * kGiB,
       2 * kGiB,
       {"SUCCESS", "4.0 GiB free (needs 2.0 GiB); 2.0 GiB memory (needs 512 MiB)", ""}},
      // Floors that name no byte count: below zero is none, beyond every
      // count is unreachable.
      {R"({"minFreeGiB": -5})", 1, 0, {"SUCCESS", "1 B free (needs 0 B)", ""}},
      {R"({"minFreeGiB": 1e300})", UINT64_MAX, 0, {"SUCCESS", "17179869184.0 GiB free (needs 17179869184.0 GiB)", ""}},
      {R"({"minFreeGiB": 1e300})",
       UINT64_MAX - 1,
       0,
       {"FAILED", "17179869184.0 GiB free; this app requires 17179869184.0 GiB", disk}},
  };
  // The capacity not under test is often 0; that is harmless only because a floor that is absent
  // never reads its capacity.
  for (const Case& c : cases) {
    CheckInput in = withParams(c.params);
    in.Caps.DiskBytes = c.free;
    in.Caps.MemoryBytes = c.mem;
    EXPECT_EQ(VerdictOf(RunBuiltin("resource-floor", in)), c.want) << c.params << " " << c.free << " " << c.mem;
  }
}

}  // namespace
}  // namespace tavrin::checks
