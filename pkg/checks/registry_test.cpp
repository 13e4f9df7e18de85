/*
 * Tests the registry. Default must hold the built-in checks with the right names, phases and ops
 * in run order. Select, SelectIDs and SelectSpec must choose checks by phase, op, id and
 * prechecks.json entries, and SelectDeclared must combine them. DeclaredSelection parses one spec
 * shared by the declared-check tests, and its entries also run through a runner to show each keeps
 * its own id and params. The last tests pin the error texts of the param readers paramString,
 * paramStrings and paramFloat.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pkg/checks/builtin.h"
#include "pkg/checks/checks.h"
#include "pkg/checks/fixtures_test.h"
#include "pkg/checks/runner.h"

namespace tavrin::checks {
namespace {

using ::testing::ElementsAre;
using testutil::ParamsOf;

// Reduces a selection to its ids so cases compare against plain lists, order included.
std::vector<std::string> idsOf(const std::vector<CheckPtr>& checks) {
  std::vector<std::string> out;
  for (const CheckPtr& c : checks) out.push_back(c->ID());
  return out;
}

// The ops the tests probe. Applicability is read off by asking AppliesTo for each in turn.
const std::vector<std::string> kLifecycleOps = {"UPGRADE", "SCALE", "RECONFIGURE", "RETRY"};

// Each built-in check: id, name, phase, and the lifecycle ops it applies to.
TEST(Registry, DefaultHoldsTheBuiltinsInRunOrder) {
  struct Row {
    std::string id, name, phase;
    std::vector<std::string> ops;
  };
  const std::vector<std::string> all = kLifecycleOps;
  // Run order as in kBuiltins. An empty ops list marks checks that Select picks for none of these
  // ops; prechecks.json entries bind them with their own ops.
  const std::vector<Row> want = {
      {"installation-state", "Installation state", "PRE", all},
      {"disk-space", "Disk space", "PRE", all},
      {"memory", "Memory headroom", "PRE", all},
      {"db-reachable", "Database reachable", "PRE", all},
      {"registry-auth", "Registry authentication", "PRE", all},
      {"min-from-version", "Upgrade path", "PRE", {}},
      {"service-preconditions", "Service preconditions", "PRE", {}},
      {"resource-floor", "Resource floor", "PRE", {}},
      {"image-pullable", "Target images pullable", "PRE", {"UPGRADE"}},
      {"bundle-signature", "Bundle signature", "PRE", {"UPGRADE"}},
      {"sizing-fits-server", "Sizing fits server", "PRE", {"SCALE"}},
      {"services-healthy", "Services healthy", "POST", all},
      {"gateway-smoke", "Gateway smoke test", "POST", all},
      {"version-assertion", "Version assertion", "POST", {"UPGRADE"}},
      {"migration-complete", "Migration complete", "POST", {"UPGRADE"}},
  };
  const Registry reg = Default();
  ASSERT_EQ(reg.Checks().size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    const CheckPtr& c = reg.Checks()[i];
    EXPECT_EQ(c->ID(), want[i].id) << i;
    EXPECT_EQ(c->Name(), want[i].name) << i;
    EXPECT_EQ(c->Phase(), want[i].phase) << i;
    // Rebuilds the check's op set from AppliesTo answers, since the registry exposes no ops list.
    // The order follows kLifecycleOps.
    std::vector<std::string> applies;
    for (const std::string& op : kLifecycleOps) {
      if (c->AppliesTo(op)) applies.push_back(op);
    }
    EXPECT_EQ(applies, want[i].ops) << want[i].id;
  }
}

TEST(Registry, SelectByPhaseAndOp) {
  // The five PRE built-ins whose ops are "*", which every op selects.
  const std::vector<std::string> pre = {"installation-state", "disk-space", "memory", "db-reachable", "registry-auth"};
  // Appends op-specific checks after pre, since Select keeps kBuiltins order and those rows come
  // later.
  auto with = [&](std::vector<std::string> more) {
    std::vector<std::string> out = pre;
    out.insert(out.end(), more.begin(), more.end());
    return out;
  };
  const std::vector<std::string> post = {"services-healthy", "gateway-smoke"};
  struct Case {
    std::string phase, op;
    std::vector<std::string> want;
  };
  // The final "post" case shows phase is compared exactly too, selecting nothing.
  const Case cases[] = {
      {"PRE", "RETRY", pre},
      {"PRE", "RECONFIGURE", pre},
      {"PRE", "UPGRADE", with({"image-pullable", "bundle-signature"})},
      {"PRE", "SCALE", with({"sizing-fits-server"})},
      // The install precheck has no op: only the checks of every op.
      {"PRE", "", pre},
      // Op types compare exactly.
      {"PRE", "upgrade", pre},
      {"POST", "UPGRADE", {"services-healthy", "gateway-smoke", "version-assertion", "migration-complete"}},
      {"POST", "SCALE", post},
      {"POST", "RETRY", post},
      {"POST", "RECONFIGURE", post},
      {"post", "UPGRADE", {}},
  };
  const Registry reg = Default();
  for (const Case& c : cases) EXPECT_EQ(idsOf(reg.Select(c.phase, c.op)), c.want) << c.phase << " " << c.op;
}

TEST(Registry, SelectIDs) {
  const Registry reg = Default();
  // registry-auth is a PRE check, so asking for it in POST yields nothing rather than an error.
  EXPECT_THAT(idsOf(reg.SelectIDs("PRE", {"registry-auth"})), ElementsAre("registry-auth"));
  EXPECT_THAT(idsOf(reg.SelectIDs("POST", {"registry-auth"})), ElementsAre());
  EXPECT_THAT(idsOf(reg.SelectIDs("PRE", {"no-such-check"})), ElementsAre());
  // Registry order; the list's order and repeats do not matter.
  EXPECT_THAT(idsOf(reg.SelectIDs("PRE", {"registry-auth", "memory", "registry-auth", "services-healthy"})),
              ElementsAre("memory", "registry-auth"));
}

TEST(Registry, DefaultIsFreshOnEveryCall) {
  const Registry a = Default();
  const Registry b = Default();
  ASSERT_EQ(a.Checks().size(), b.Checks().size());
  // Compares object addresses: the ids and order match, but the two registries share no check.
  for (size_t i = 0; i < a.Checks().size(); ++i) EXPECT_NE(a.Checks()[i].get(), b.Checks()[i].get());
  // NewRegistry starts empty; only Default fills in the built-ins.
  EXPECT_TRUE(NewRegistry().Checks().empty());
}

TEST(Registry, BaseAppliesTo) {
  // Empty ops match no op, not even the empty one that "*" accepts.
  detail::base b{"x", "X", "PRE", {}};
  EXPECT_FALSE(b.AppliesTo("UPGRADE"));
  EXPECT_FALSE(b.AppliesTo(""));
  b.ops = {"*"};
  EXPECT_TRUE(b.AppliesTo("UPGRADE"));
  EXPECT_TRUE(b.AppliesTo(""));
  b.ops = {"UPGRADE"};
  EXPECT_TRUE(b.AppliesTo("UPGRADE"));
  EXPECT_FALSE(b.AppliesTo("Upgrade"));
  EXPECT_FALSE(b.AppliesTo("SCALE"));
}

TEST(Registry, Passed) {
  // Only Status is set; Passed looks at nothing else.
  auto result = [](std::string status) {
    CheckResult r;
    r.Status = std::move(status);
    return r;
  };
  EXPECT_TRUE(Passed({}));
  EXPECT_TRUE(Passed({result("SUCCESS"), result("WARN")}));
  // One FAILED among passing results is enough to fail the run.
  EXPECT_FALSE(Passed({result("SUCCESS"), result("FAILED"), result("WARN")}));
}

class DeclaredSelection : public ::testing::Test {
 protected:
  void SetUp() override {
    // Six entries: two bound to min-from-version with different minFrom, one with no ops, one
    // bound to a built-in that is already selectable, and one bound to a postcheck.
    auto spec = ParseBytes(R"({"version": 1, "checks": [
      {"id": "path", "check": "min-from-version", "ops": ["UPGRADE"], "params": {"minFrom": "2.1"}},
      {"id": "svc", "check": "service-preconditions", "ops": ["SCALE"], "params": {"services": ["db"]}},
      {"id": "floor", "check": "resource-floor", "params": {"minMemMiB": 512}},
      {"id": "disk", "check": "disk-space", "ops": ["*"]},
      {"id": "after", "check": "services-healthy"},
      {"id": "path-3", "check": "min-from-version", "ops": ["UPGRADE"], "params": {"minFrom": "3.0"}}
    ]})");
    ASSERT_TRUE(spec) << spec.error().Text();
    spec_ = *spec;
  }
  Spec spec_;
  Registry reg_ = Default();
};

TEST_F(DeclaredSelection, EntriesApplyByTheirOwnOps) {
  struct Case {
    std::string phase, op;
    std::vector<std::string> want;
  };
  // floor and after list no ops, yet every case selects them. path and path-3 appear only for
  // UPGRADE and svc only for SCALE, by their own ops.
  const Case cases[] = {
      {"PRE", "UPGRADE", {"path", "floor", "disk", "path-3"}},
      {"PRE", "SCALE", {"svc", "floor", "disk"}},
      {"PRE", "RETRY", {"floor", "disk"}},
      // Bound to a post check: chosen only after the change.
      {"POST", "UPGRADE", {"after"}},
      {"POST", "RETRY", {"after"}},
  };
  for (const Case& c : cases) {
    auto got = reg_.SelectSpec(&spec_, c.phase, c.op);
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(idsOf(*got), c.want) << c.phase << " " << c.op;
  }
  // A null spec selects nothing and is not an error.
  auto none = reg_.SelectSpec(nullptr, "PRE", "UPGRADE");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST_F(DeclaredSelection, BuiltinsFirstThenEntriesRepeatsKept) {
  // UPGRADE brings in image-pullable and bundle-signature from the registry before the entries.
  // Both disk-space and the entry disk appear.
  auto got = reg_.SelectDeclared(&spec_, "PRE", "UPGRADE");
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_THAT(idsOf(*got), ElementsAre("installation-state", "disk-space", "memory", "db-reachable", "registry-auth",
                                       "image-pullable", "bundle-signature", "path", "floor", "disk", "path-3"));
  // The entry takes its name and phase from the built-in it binds.
  const CheckPtr& disk = got->at(9);
  // Index 9 counts seven built-ins, then path, floor and disk.
  EXPECT_EQ(disk->Name(), "Disk space");
  EXPECT_EQ(disk->Phase(), "PRE");
  // Without a spec, SelectDeclared gives the same as Select.
  auto plain = reg_.SelectDeclared(nullptr, "POST", "SCALE");
  ASSERT_TRUE(plain);
  EXPECT_THAT(idsOf(*plain), ElementsAre("services-healthy", "gateway-smoke"));
}

TEST_F(DeclaredSelection, EachEntryRunsWithItsOwnParams) {
  // Selection order is path, floor, disk, path-3, so at(0) and at(3) are the two min-from-version
  // entries.
  auto got = reg_.SelectSpec(&spec_, "PRE", "UPGRADE");
  ASSERT_TRUE(got);
  CheckInput in;
  // From 2.5 to 4.0: path's minFrom 2.1 is met, path-3's 3.0 is not.
  in.FromVersion = "2.5";
  in.ToVersion = "4.0";
  // Bound checks answer as the built-in; the runner puts in the entry's id.
  const CheckResult direct = got->at(0)->Run(Context::Background(), in);
  EXPECT_EQ(direct.ID, "min-from-version");
  EXPECT_EQ(direct.Status, "SUCCESS");
  const std::vector<CheckResult> results =
      NewRunner(reg_, std::chrono::seconds(5)).RunSelected(Context::Background(), {got->at(0), got->at(3)}, in);
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0].ID, "path");
  EXPECT_EQ(results[0].Status, "SUCCESS");
  EXPECT_EQ(results[1].ID, "path-3");
  EXPECT_EQ(results[1].Status, "FAILED");
  // The message and remediation come from min-from-version, filled from path-3's params and the
  // input's versions.
  EXPECT_EQ(results[1].Message, "installed version 2.5 is older than the minimum upgrade source 3.0");
  EXPECT_EQ(results[1].Remediation, "Upgrade to 3.0 first, then to 4.0.");
}

TEST_F(DeclaredSelection, UnknownCheckFailsEverySelection) {
  // The added entry lists only SCALE, yet every phase and op fails, because each entry is resolved
  // before filtering.
  spec_.Checks.push_back(SpecEntry{"later", "no-such-check", {"SCALE"}, {}});
  // Names the file and quotes the unknown check's name.
  const std::string want =
      "prechecks.json declares check \"no-such-check\", which this agent version does not implement";
  for (const std::string phase : {"PRE", "POST"}) {
    for (const std::string& op : kLifecycleOps) {
      auto got = reg_.SelectSpec(&spec_, phase, op);
      ASSERT_FALSE(got) << phase << " " << op;
      EXPECT_EQ(got.error().Text(), want);
      // SelectDeclared fails with the same error rather than falling back to the built-ins alone.
      auto all = reg_.SelectDeclared(&spec_, phase, op);
      ASSERT_FALSE(all);
      EXPECT_EQ(all.error().Text(), want);
    }
  }
}

// ---- Param readers ----

TEST(Params, StringReader) {
  struct Case {
    std::string params;
    std::string want;  // the value, or the error text
    bool ok;
  };
  // A present null is a wrong type, not an absent key. An empty string is refused only once the
  // type is right.
  const Case cases[] = {
      {R"({"k": "2.1"})", "2.1", true},
      {R"({})", "param \"k\": required but not set", false},
      {R"({"k": null})", "param \"k\": expected a string, got null", false},
      {R"({"k": 2})", "param \"k\": expected a string, got number", false},
      {R"({"k": true})", "param \"k\": expected a string, got boolean", false},
      {R"({"k": ["a"]})", "param \"k\": expected a string, got array", false},
      {R"({"k": ""})", "param \"k\": must not be empty", false},
  };
  for (const Case& c : cases) {
    auto got = detail::paramString(ParamsOf(c.params).get(), "k");
    EXPECT_EQ(got.has_value(), c.ok) << c.params;
    EXPECT_EQ(got ? *got : got.error().Text(), c.want) << c.params;
  }
  // A null map counts as a missing key. The error is a paramErr whose key and why make up the
  // text.
  auto absent = detail::paramString(nullptr, "k");
  ASSERT_FALSE(absent);
  const auto* rec = As<detail::paramErr>(absent.error());
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(rec->key, "k");
  EXPECT_EQ(rec->why, "required but not set");
}

TEST(Params, StringsReader) {
  struct Case {
    std::string params;
    std::vector<std::string> want;
    std::string err;
  };
  // Repeated values are kept, and bad entries are reported by zero-based index, the first one
  // winning. In [3, ""], the 3 at index 0 is reported before the empty string at index 1.
  const Case cases[] = {
      {R"({"k": ["db", "worker", "db"]})", {"db", "worker", "db"}, ""},
      {R"({})", {}, "param \"k\": required but not set"},
      {R"({"k": "db"})", {}, "param \"k\": expected a list, got string"},
      {R"({"k": {"a": 1}})", {}, "param \"k\": expected a list, got object"},
      {R"({"k": []})", {}, "param \"k\": must not be empty"},
      {R"({"k": ["db", ""]})", {}, "param \"k\": entry 1 must be a non-empty string"},
      {R"({"k": [3, ""]})", {}, "param \"k\": entry 0 must be a non-empty string"},
  };
  for (const Case& c : cases) {
    auto got = detail::paramStrings(ParamsOf(c.params).get(), "k");
    if (c.err.empty()) {
      ASSERT_TRUE(got) << got.error().Text();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got) << c.params;
      EXPECT_EQ(got.error().Text(), c.err);
    }
  }
}

TEST(Params, FloatReader) {
  struct Case {
    std::string params;
    double value;
    bool present;
    std::string err;
  };
  // Numbers and numeric strings both read as values, with sign and exponent allowed, but a leading
  // space is not. A missing key is not an error: present is false and value is 0.
  const Case cases[] = {
      {R"({"k": 2.5})", 2.5, true, ""},
      {R"({"k": 10})", 10, true, ""},
      {R"({"k": "2.5"})", 2.5, true, ""},
      {R"({"k": "-1e3"})", -1000, true, ""},
      {R"({"k": "+4"})", 4, true, ""},
      {R"({})", 0, false, ""},
      {R"({"k": "ten"})", 0, false, "param \"k\": expected a number, got \"ten\""},
      {R"({"k": " 10"})", 0, false, "param \"k\": expected a number, got \" 10\""},
      {R"({"k": ""})", 0, false, "param \"k\": expected a number, got \"\""},
      {R"({"k": true})", 0, false, "param \"k\": expected a number, got boolean"},
      {R"({"k": null})", 0, false, "param \"k\": expected a number, got null"},
      {R"({"k": [1]})", 0, false, "param \"k\": expected a number, got array"},
      {R"({"k": {}})", 0, false, "param \"k\": expected a number, got object"},
  };
  for (const Case& c : cases) {
    auto got = detail::paramFloat(ParamsOf(c.params).get(), "k");
    if (c.err.empty()) {
      ASSERT_TRUE(got) << got.error().Text();
      EXPECT_EQ(got->value, c.value) << c.params;
      EXPECT_EQ(got->present, c.present) << c.params;
    } else {
      ASSERT_FALSE(got) << c.params;
      EXPECT_EQ(got.error().Text(), c.err);
    }
  }
}

}  // namespace
}  // namespace tavrin::checks
