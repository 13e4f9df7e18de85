// Which DR pods the sweep takes.
#include "internal/engine/k8s/sweep.h"

#include <gtest/gtest.h>

#include "internal/engine/k8s/drpods.h"

namespace tavrin::k8s::sweep_test {
namespace {

using namespace std::chrono_literals;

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
      {"running here", 600s, "inst-1", "Running", false},
      {"unknown here", 600s, "inst-1", "Unknown", false},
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

}  // namespace
}  // namespace tavrin::k8s::sweep_test
