// The agent's answer when the real Docker engine has no network address
// range left. Filling the engine's pools breaks every other test that makes
// a network, so this binary runs alone before the others that use the
// engine (a ctest fixture they require), never waiting behind them.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cmd/agent/engine_e2e_test.h"
#include "internal/base/context.h"
#include "internal/link/docker.h"
#include "testing/dockerkit/dockerkit.h"

namespace tavrin::cmd {
namespace {

using ::testing::HasSubstr;

// Takes every network address pool of the engine for a moment, so it holds
// the engine alone.
class RealDockerWholeEngine : public EngineE2E {
 protected:
  void SetUp() override { SetUpScope(testkit::EngineLock::Mode::Exclusive); }
};

TEST_F(RealDockerWholeEngine, ExhaustedAddressPoolsAreExplained) {
  // Networks of the scope until the engine has no address range left.
  constexpr int kLimit = 256;
  testkit::DockerOutcome refused;
  int made = 0;
  for (; made < kLimit; ++made) {
    const std::string name = scope->Name(fmt::format("fill{}", made));
    refused = testkit::DockerTry({"network", "create", "--label", scope->Label(), name});
    if (!refused.ok()) break;
  }
  ASSERT_LT(made, kLimit) << "the engine never ran out of address pools";
  EXPECT_THAT(refused.Text(), HasSubstr("could not find an available, non-overlapping IPv4 address pool among the "
                                        "defaults to assign to the network"));

  const std::string net = scope->Name("link");
  ASSERT_TRUE(scope->TrackNetwork(net));
  Status st = link::Docker{}.EnsureNetwork(Context::Background(), net);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Text(),
              HasSubstr("this server has no address space left for another network: docker's default pools are fully "
                        "subnetted. Each installation uses one network and each connection adds another, so a stock "
                        "daemon runs out at about 32. Widen default-address-pools in /etc/docker/daemon.json and "
                        "restart docker: "));
  EXPECT_THAT(st.error().Text(), HasSubstr("non-overlapping IPv4 address pool"));

  // Once a range is free again, the same call makes the network.
  scope->Cleanup();
  Status again = link::Docker{}.EnsureNetwork(Context::Background(), net);
  EXPECT_TRUE(again) << again.error().Text();
}

}  // namespace
}  // namespace tavrin::cmd
