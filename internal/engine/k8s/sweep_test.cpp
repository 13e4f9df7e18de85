// Which DR pods the sweep takes, and the removal of one operation's DR pods,
// against a stand-in for the API server.
#include "internal/engine/k8s/sweep.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>

#include "internal/engine/k8s/drpods.h"
#include "internal/engine/k8s/engine.h"
#include "internal/engine/k8s/fake_api_test.h"
#include "internal/engine/k8s/parts.h"

namespace tavrin::k8s::sweep_test {
namespace {

using namespace std::chrono_literals;
using fakeapi::Answer;
using fakeapi::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

TEST(Sweep, Selector) {
  EXPECT_EQ(drSweepSelector(), "platform.tavrin.io/dr=true,platform.tavrin.io/dr-role!=shipper");
}

TEST(Sweep, OldOrEndedHere) {
  const TimePoint now = ParseRFC3339("2024-05-01T12:00:00Z").value();
  struct Case {
    std::string name;
    Duration age;  // zero: no creation time
    std::string installation, phase;
    bool swept;
  };
  const std::vector<Case> cases = {
      {"exactly 2h30m, running, other installation", 9000s, "other", "Running", false},
      {"a second older", 9001s, "other", "Running", true},
      {"older, ours, pending", 9001s, "inst-1", "Pending", true},
      {"no creation time is never old", Duration::zero(), "other", "Running", false},
      {"ended elsewhere, 10 minutes old", 600s, "other", "Succeeded", false},
      {"succeeded here", 600s, "inst-1", "Succeeded", true},
      {"failed here", 600s, "inst-1", "Failed", true},
      // No run of an installation outlives the agent that started it.
      {"running here", 600s, "inst-1", "Running", true},
      {"unknown here", 600s, "inst-1", "Unknown", true},
      {"young, no creation time, here", Duration::zero(), "inst-1", "Running", true},
      {"no installation label, ended", 600s, "", "Failed", false},
  };
  for (const Case& k : cases) {
    k8sapi::Pod p;
    if (k.age != Duration::zero()) p.Metadata.CreationTimestamp = now - k.age;
    if (!k.installation.empty()) p.Metadata.Labels[kInstallationLabel] = k.installation;
    p.Status.Phase = k.phase;
    EXPECT_EQ(sweepable(p, now, "inst-1"), k.swept) << k.name;
  }
}

// Creation times centuries away from the clock: an age beyond what a
// Duration holds stops at its end instead of wrapping.
TEST(Sweep, AgesThatWouldWrap) {
  const TimePoint now = ParseRFC3339("2026-05-01T12:00:00Z").value();
  k8sapi::Pod p;
  p.Metadata.Labels[kInstallationLabel] = "other";
  p.Status.Phase = "Running";
  p.Metadata.CreationTimestamp = ParseRFC3339("1700-01-01T00:00:00Z").value();
  EXPECT_TRUE(sweepable(p, now, "inst-1"));
  k8sapi::Secret s;
  s.Metadata.CreationTimestamp = p.Metadata.CreationTimestamp;
  EXPECT_TRUE(orphanSweepable(s, now, "inst-1"));
  p.Metadata.CreationTimestamp = ParseRFC3339("2250-01-01T00:00:00Z").value();
  EXPECT_FALSE(sweepable(p, now, "inst-1"));

  EXPECT_EQ(ageAt(now, now - 1h), Duration(1h));
  EXPECT_EQ(ageAt(TimePoint::max(), TimePoint::min()), Duration::max());
  EXPECT_EQ(ageAt(TimePoint::min(), TimePoint::max()), Duration::min());
}

TEST(Sweep, LoneSecretsOursOrOld) {
  const TimePoint now = ParseRFC3339("2024-05-01T12:00:00Z").value();
  struct Case {
    std::string name;
    Duration age;  // zero: no creation time
    std::string installation;
    bool swept;
  };
  const std::vector<Case> cases = {
      {"ours, a minute old", 60s, "inst-1", true},
      {"ours, no creation time", Duration::zero(), "inst-1", true},
      {"another installation's, exactly 2h30m", 9000s, "other", false},
      {"another installation's, a second older", 9001s, "other", true},
      {"no installation label, young", 60s, "", false},
      {"no installation label, no creation time", Duration::zero(), "", false},
  };
  for (const Case& k : cases) {
    k8sapi::Secret s;
    if (k.age != Duration::zero()) s.Metadata.CreationTimestamp = now - k.age;
    if (!k.installation.empty()) s.Metadata.Labels[kInstallationLabel] = k.installation;
    EXPECT_EQ(orphanSweepable(s, now, "inst-1"), k.swept) << k.name;
  }
}

class OnCluster : public fakeapi::FakeClusterTest {
 protected:
  // DELETE answers: refused, or accepted while the object stays.
  void deletes(std::map<std::string, Answer> answers, std::vector<std::string> kept) {
    api.Hook(
        [answers = std::move(answers), kept = std::move(kept)](const fakeapi::Request& r) -> std::optional<Answer> {
          if (r.method != "DELETE") return std::nullopt;
          if (auto it = answers.find(r.path); it != answers.end()) return it->second;
          if (std::find(kept.begin(), kept.end(), r.path) != kept.end()) return Answer{};
          return std::nullopt;
        });
  }
  bool there(const std::string& path) const { return api.Object(path).has_value(); }
};

// Every pod of the operation goes with its Secret, running or ended, and so
// does a Secret whose pod is gone already; other operations' pods, other
// installations' and shippers stay. What cannot be removed is named with the
// reason, the rest goes all the same.
TEST_F(OnCluster, AnOperationsPodsAreRemoved) {
  revision::Revision other = rev;
  other.InstallationID = "Inst_2";
  pod("a-running", opLabels(rev, "op-cut"), "Running");
  pod("b-done", opLabels(rev, "op-cut"), "Succeeded");
  lone("c-lone", opLabels(rev, "op-cut"));
  pod("d-other-op", opLabels(rev, "op-other"), "Running");
  pod("e-shipper", opLabels(rev, "op-cut", kDrRoleShipper), "Running");
  pod("f-other-installation", opLabels(other, "op-cut"), "Running");
  pod("g-refused", opLabels(rev, "op-cut"), "Running");
  pod("h-stuck", opLabels(rev, "op-cut"), "Running");
  // Names no object carries, as a broken answer might list them: a DELETE
  // built from them would reach other objects.
  pod("../../secrets/victim", opLabels(rev, "op-cut"), "Running", false, "2024-05-01T11:50:00Z", std::string(kNs),
      "x-bad");
  lone("../pods/d-other-op", opLabels(rev, "op-cut"), "y-bad");
  lone("victim", {});
  deletes({{podPath("g-refused"), Answer{403, "forbidden"}}}, {podPath("h-stuck")});

  auto removal = Engine(opts).DrPort()->RemoveOperationPods(bg, rev, "op-cut");
  ASSERT_TRUE(removal) << removal.error().Text();
  EXPECT_THAT(removal->Removed, ElementsAre("a-running", "b-done", "c-lone"));
  EXPECT_THAT(
      removal->Failed,
      ElementsAre("\"../../secrets/victim\": the cluster listed a pod \"../../secrets/victim\" in namespace "
                  "\"shop-1\": no object name, not deleted",
                  "g-refused: delete g-refused: 403 Forbidden: forbidden", "h-stuck: h-stuck is still there after 2m0s",
                  "\"../pods/d-other-op\": the cluster listed a secret \"../pods/d-other-op\" in namespace "
                  "\"shop-1\": no object name, not deleted"));
  for (const char* gone : {"a-running", "b-done"}) {
    EXPECT_FALSE(there(podPath(gone))) << gone;
    EXPECT_FALSE(there(secretPath(gone))) << gone;
  }
  EXPECT_FALSE(there(secretPath("c-lone")));
  for (const char* stays : {"d-other-op", "e-shipper", "f-other-installation"}) {
    EXPECT_TRUE(there(podPath(stays))) << stays;
    EXPECT_TRUE(there(secretPath(stays))) << stays;
  }
  // The refused pod stays; its Secret goes all the same.
  EXPECT_TRUE(there(podPath("g-refused")));
  EXPECT_FALSE(there(secretPath("g-refused")));
  EXPECT_TRUE(there(secretPath("victim")));
  for (const std::string& line : api.Lines("DELETE")) {
    EXPECT_THAT(line, Not(HasSubstr("victim")));
    EXPECT_THAT(line, Not(HasSubstr("d-other-op")));
  }
  // Ids that fold alike are told apart.
  EXPECT_THAT(Engine(opts).DrPort()->RemoveOperationPods(bg, rev, "op_cut").value().Removed, IsEmpty());
}

// What cannot be listed fails the removal before anything is deleted.
TEST_F(OnCluster, AnOperationsPodsThatCannotBeListed) {
  pod("a-running", opLabels(rev, "op-cut"), "Running");
  for (const std::string& refused : {podsPath(kNs), k8sapi::EnvSecretPath(kNs)}) {
    SCOPED_TRACE(refused);
    api.Hook([refused](const fakeapi::Request& r) -> std::optional<Answer> {
      if (r.method == "GET" && r.path == refused) return Answer{403, "no"};
      return std::nullopt;
    });
    auto removal = Engine(opts).DrPort()->RemoveOperationPods(bg, rev, "op-cut");
    ASSERT_FALSE(removal);
    EXPECT_EQ(removal.error().Text(), "list " + refused + ": 403 Forbidden: no");
    EXPECT_THAT(api.Lines("DELETE"), IsEmpty());
  }
  auto noClient = Engine(Options{}).DrPort()->RemoveOperationPods(bg, rev, "op-cut");
  ASSERT_FALSE(noClient);
  EXPECT_EQ(noClient.error().Text(), "remove operation pods: no cluster client");
}

// The sweep before an operation's pods: every DR pod of the installation that
// no run of this engine uses goes, running or ended, and one that ran is
// waited out; other installations' pods go when old. A run under way keeps
// its Secret and its pod, from before the pod is made to its end.
TEST_F(OnCluster, TheSweepSparesOnlyThisEnginesRuns) {
  revision::Revision other = rev;
  other.InstallationID = "Inst_2";
  pod("a-ours-running", opLabels(rev, "op-killed"), "Running");
  pod("b-ours-stuck", opLabels(rev, "op-killed"), "Running");
  pod("c-ours-ended-stuck", opLabels(rev, "op-killed"), "Succeeded");
  pod("d-other-young", opLabels(other, "op-x"), "Running", true, "2024-05-01T11:00:00Z", "elsewhere");
  pod("e-other-old", opLabels(other, "op-x"), "Running", true, "2024-05-01T09:29:59Z", "elsewhere");
  pod("f-ours-shipper", opLabels(rev, "op-killed", kDrRoleShipper), "Running");
  pod("../secrets/victim", opLabels(rev, "op-killed"), "Failed", false, "2024-05-01T11:50:00Z", std::string(kNs),
      "x-bad");
  lone("g-ours-lone", opLabels(rev, "op-killed"));
  lone("h-other-lone", opLabels(other, "op-x"));
  lone("../pods/f-ours-shipper", opLabels(rev, "op-killed"), "y-bad");
  lone("victim", {});

  Engine e(opts);
  // The first sweep comes as the run applies its pod, its Secret made; the
  // second at the run's first pause, its pod made and pending.
  std::optional<Status> atApply;
  std::atomic<int> sweeps{0};
  std::string runPod;
  api.Hook([&](const fakeapi::Request& r) -> std::optional<Answer> {
    const bool runsPod = r.method == "PATCH" && r.path.starts_with(podPath("tavrin-dr-op-now-"));
    if (runsPod && sweeps == 0) {
      runPod = r.path.substr(r.path.rfind('/') + 1);
      atApply = e.DrPort()->SweepDrPods(bg, rev);
      EXPECT_TRUE(there(secretPath(runPod)));
      sweeps = 1;
    }
    if (r.method == "DELETE" && (r.path == podPath("b-ours-stuck") || r.path == podPath("c-ours-ended-stuck"))) {
      return Answer{};
    }
    return std::nullopt;
  });
  onPause = [&] {
    if (sweeps != 1) return;
    sweeps = 2;
    Discard(e.DrPort()->SweepDrPods(bg, rev), "what it could not delete is the first sweep's");
    EXPECT_TRUE(there(podPath(runPod)));
    EXPECT_TRUE(there(secretPath(runPod)));
    ASSERT_TRUE(api.Patch(podPath(runPod), {{"status", {{"phase", "Succeeded"}}}}));
  };
  const Duration before = elapsed();
  auto logs = e.DrPort()->RunDrStepsLogs(bg, rev, "op-now", {{.Name = "only", .Image = "i", .Argv = {"true"}}}, {});
  ASSERT_TRUE(logs) << logs.error().Text();
  EXPECT_EQ(logs->at("only"), "");

  ASSERT_EQ(sweeps, 2);
  ASSERT_TRUE(atApply);
  ASSERT_FALSE(*atApply);
  EXPECT_EQ(atApply->error().Text(),
            "the cluster listed a pod \"../secrets/victim\" in namespace \"shop-1\": no object name, not deleted\n"
            "b-ours-stuck is still there after 2m0s\n"
            "the cluster listed a secret \"../pods/f-ours-shipper\" in namespace \"shop-1\": no object name, not "
            "deleted");
  EXPECT_TRUE(Is(atApply->error(), ErrEarlierDrPodsLeft));
  // The pod that ran was waited for; the ended one was not.
  EXPECT_GE(elapsed() - before, Duration(kGoneTimeout));
  for (const char* gone : {"a-ours-running"}) {
    EXPECT_FALSE(there(podPath(gone))) << gone;
    EXPECT_FALSE(there(secretPath(gone))) << gone;
  }
  EXPECT_FALSE(there(podPath("e-other-old", "elsewhere")));
  EXPECT_FALSE(there(secretPath("e-other-old", "elsewhere")));
  EXPECT_TRUE(there(podPath("d-other-young", "elsewhere")));
  EXPECT_TRUE(there(podPath("f-ours-shipper")));
  EXPECT_TRUE(there(secretPath("f-ours-shipper")));
  EXPECT_FALSE(there(secretPath("g-ours-lone")));
  EXPECT_TRUE(there(secretPath("h-other-lone")));
  EXPECT_TRUE(there(secretPath("victim")));
  for (const std::string& line : api.Lines("DELETE")) {
    EXPECT_THAT(line, Not(HasSubstr("victim")));
    EXPECT_THAT(line, Not(HasSubstr("f-ours-shipper")));
  }

  // Once its run is done, a pod of that name is one left behind.
  pod(runPod, opLabels(rev, "op-now"), "Running");
  api.Hook(nullptr);
  api.Remove(podPath("x-bad"));
  api.Remove(secretPath("y-bad"));
  EXPECT_TRUE(e.DrPort()->SweepDrPods(bg, rev));
  EXPECT_FALSE(there(podPath(runPod)));
  EXPECT_FALSE(there(secretPath(runPod)));
}

// Only what may leave a pod of this installation on its claims says so: an
// old pod of another installation that will not go, or a Secret, lone or of
// a pod that went, is the next sweep's; a list that fails may hide one of
// ours, and so may a pod that outlives the wait. Every failure is reported.
TEST_F(OnCluster, WhatTheSweepLeavesOfThisInstallation) {
  revision::Revision other = rev;
  other.InstallationID = "Inst_2";
  struct row {
    std::string name;
    std::function<void()> setup;
    bool ours;
    std::string says;
  };
  const std::vector<row> rows = {
      {"another installation's old pod refused",
       [&] {
         pod("a-other-old", opLabels(other, "op-x"), "Running", true, "2024-05-01T09:29:59Z", "elsewhere");
         deletes({{podPath("a-other-old", "elsewhere"), Answer{403, "forbidden"}}}, {});
       },
       false, "delete a-other-old: 403 Forbidden: forbidden"},
      {"a lone Secret refused",
       [&] {
         lone("b-ours-lone", opLabels(rev, "op-killed"));
         deletes({{secretPath("b-ours-lone"), Answer{403, "forbidden"}}}, {});
       },
       false, "delete b-ours-lone: 403 Forbidden: forbidden"},
      {"our pod refused",
       [&] {
         pod("c-ours", opLabels(rev, "op-killed"), "Failed");
         deletes({{podPath("c-ours"), Answer{403, "forbidden"}}}, {});
       },
       true, "delete c-ours: 403 Forbidden: forbidden"},
      {"our pod deleted, its Secret refused",
       [&] {
         pod("d-ours-secret", opLabels(rev, "op-killed"), "Running");
         deletes({{secretPath("d-ours-secret"), Answer{403, "forbidden"}}}, {});
       },
       false, "delete d-ours-secret: 403 Forbidden: forbidden"},
      {"our pod deleted, still there after the wait",
       [&] {
         pod("e-ours-stays", opLabels(rev, "op-killed"), "Running");
         deletes({}, {podPath("e-ours-stays")});
       },
       true, "e-ours-stays is still there after 2m0s"},
      {"our pod deleted, its Secret refused, the pod still there after the wait",
       [&] {
         pod("f-ours-both", opLabels(rev, "op-killed"), "Running");
         deletes({{secretPath("f-ours-both"), Answer{403, "forbidden"}}}, {podPath("f-ours-both")});
       },
       true, "f-ours-both is still there after 2m0s"},
      {"the list refused",
       [&] {
         api.Hook([](const fakeapi::Request& r) -> std::optional<Answer> {
           if (r.method == "GET" && r.path == kAllPodsPath) return Answer{403, "no"};
           return std::nullopt;
         });
       },
       true, "list /api/v1/pods: 403 Forbidden: no"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    api.Hook(nullptr);
    for (const char* stale : {"a-other-old", "b-ours-lone", "c-ours", "d-ours-secret", "e-ours-stays", "f-ours-both"}) {
      api.Remove(podPath(stale, "elsewhere"));
      api.Remove(secretPath(stale, "elsewhere"));
      api.Remove(podPath(stale));
      api.Remove(secretPath(stale));
    }
    r.setup();
    const Status st = Engine(opts).DrPort()->SweepDrPods(bg, rev);
    ASSERT_FALSE(st);
    EXPECT_EQ(Is(st.error(), ErrEarlierDrPodsLeft), r.ours) << st.error().Text();
    EXPECT_THAT(st.error().Text(), HasSubstr(r.says));
  }
}
}  // namespace
}  // namespace tavrin::k8s::sweep_test
