/*
 * Drives tavrin::link::Docker through a fake docker client and checks three things: the exact
 * docker argument list each operation runs, which failing answers an operation treats as already
 * done, and the error text of the rest. Each test builds a FakeDocker, checks that it came up,
 * scripts its answers and then reads back the recorded calls. Names that fail validation are
 * expected to be rejected before any docker command runs.
 */
#include "internal/link/docker.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/fakedocker/fakedocker.h"

namespace tavrin::link {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using Strings = std::vector<std::string>;

// The real docker client path, answered by the fake client on PATH.
TEST(LinkDocker, CommandsAndTheAnswersThatCountAsDone) {
  // One row per docker answer: op runs the operation, args is the single command line it must
  // produce, and answer is what the fake prints, or the exit code and output it fails with.
  struct Case {
    std::string name;
    std::function<Status(const Docker&, const Context&)> op;
    Strings args;
    fakedocker::Answer answer;
    std::string wantError;  // empty: success
  };
  // Five thousand characters, to show that a failure's output is quoted whole in the error and not
  // shortened.
  const std::string longOutput(5000, 'x');
  auto ensure = [](const Docker& d, const Context& c) { return d.EnsureNetwork(c, "tavrin-link-a"); };
  auto attach = [](const Docker& d, const Context& c) { return d.Attach(c, "tavrin-link-a", "proj-db-1", "db-a"); };
  auto attachBare = [](const Docker& d, const Context& c) { return d.Attach(c, "tavrin-link-a", "proj-web-1", ""); };
  auto detach = [](const Docker& d, const Context& c) { return d.Detach(c, "tavrin-link-a", "proj-db-1"); };
  auto remove = [](const Docker& d, const Context& c) { return d.RemoveNetwork(c, "tavrin-link-a"); };
  const Strings create = {"network", "create", "--driver", "bridge", "tavrin-link-a"};
  const Strings connect = {"network", "connect", "--alias", "db-a", "tavrin-link-a", "proj-db-1"};
  const Strings connectBare = {"network", "connect", "tavrin-link-a", "proj-web-1"};
  const Strings disconnect = {"network", "disconnect", "tavrin-link-a", "proj-db-1"};
  const Strings rm = {"network", "rm", "tavrin-link-a"};
  // Expected prefix when network creation fails for lack of address space; the client's own output
  // follows the trailing colon and space, as in the three pool rows below.
  const std::string pools =
      "this server has no address space left for another network: docker's default pools are fully subnetted. "
      "Each installation uses one network and each connection adds another, so a stock daemon runs out at about "
      "32. Widen default-address-pools in /etc/docker/daemon.json and restart docker: docker network: exit status "
      "1: ";
  // Each operation has failures that count as success: create of an existing network, a second
  // attach, detach from something already gone, and remove of a missing network. Real failures
  // read "docker network: exit status N: " plus the client's output. Upper-case output such as "NO
  // AVAILABLE NETWORK" or "IS ALREADY ATTACHED" is expected to be recognized too.
  const std::vector<Case> cases = {
      {"create", ensure, create, fakedocker::Out("f00d\n"), ""},
      {"create of an existing network", ensure, create,
       fakedocker::Fail(1, "Error response from daemon: network with name tavrin-link-a already exists"), ""},
      {"create refused", ensure, create, fakedocker::Fail(1, "permission denied"),
       "docker network: exit status 1: permission denied"},
      {"pools exhausted", ensure, create,
       fakedocker::Fail(1, "Error response from daemon: all Predefined Address Pools have been fully subnetted"),
       pools + "Error response from daemon: all Predefined Address Pools have been fully subnetted"},
      {"no available network", ensure, create, fakedocker::Fail(1, "NO AVAILABLE NETWORK"),
       pools + "NO AVAILABLE NETWORK"},
      {"pools exhausted, as newer engines say it", ensure, create,
       fakedocker::Fail(1,
                        "Error response from daemon: could not find an available, non-overlapping IPv4 address pool "
                        "among the defaults to assign to the network"),
       pools + "Error response from daemon: could not find an available, non-overlapping IPv4 address pool among the "
               "defaults to assign to the network"},
      {"whole output quoted", ensure, create, fakedocker::Fail(1, longOutput),
       "docker network: exit status 1: " + longOutput},
      {"attach with alias", attach, connect, fakedocker::Out(""), ""},
      {"attach without alias", attachBare, connectBare, fakedocker::Out(""), ""},
      {"attach twice", attach, connect,
       fakedocker::Fail(1,
                        "Error response from daemon: endpoint with name proj-db-1 already exists in network "
                        "tavrin-link-a"),
       ""},
      {"attach of an attached container", attach, connect, fakedocker::Fail(1, "container IS ALREADY ATTACHED"), ""},
      {"attach of a missing container", attach, connect, fakedocker::Fail(1, "No such container: proj-db-1"),
       "docker network: exit status 1: No such container: proj-db-1"},
      {"detach", detach, disconnect, fakedocker::Out(""), ""},
      {"detach of a container not connected", detach, disconnect,
       fakedocker::Fail(1, "container proj-db-1 is not connected to network tavrin-link-a"), ""},
      {"detach from a network gone", detach, disconnect, fakedocker::Fail(1, "Error: No Such Network: x"), ""},
      {"detach of a container gone", detach, disconnect, fakedocker::Fail(1, "container proj-db-1 not found"), ""},
      {"detach refused", detach, disconnect, fakedocker::Fail(1, "permission denied"),
       "docker network: exit status 1: permission denied"},
      {"remove", remove, rm, fakedocker::Out("tavrin-link-a\n"), ""},
      {"remove of a network gone", remove, rm,
       fakedocker::Fail(1, "Error response from daemon: No such network: tavrin-link-a"), ""},
      {"remove of a network in use", remove, rm,
       fakedocker::Fail(1, "Error response from daemon: error while removing network: network has active endpoints"),
       "docker network: exit status 1: Error response from daemon: error while removing network: network has "
       "active endpoints"},
  };
  // One fake serves the whole table; each row replaces its scenario and clears the call log, so
  // calls holds only that row's command.
  fakedocker::FakeDocker fake;
  ASSERT_TRUE(fake.ok());
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    fakedocker::Scenario scenario;
    scenario.rules = {fakedocker::Prefix({"network"}, tc.answer)};
    fake.SetScenario(scenario);
    fake.ClearCalls();
    // A fresh Docker and a background context per row, so no row depends on an earlier one.
    Status st = tc.op(Docker{}, Context::Background());
    auto calls = fake.Calls();
    // Exactly one docker run per operation, even when the answer is a failure that counts as done.
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].args, tc.args);
    // An empty wantError means the operation must succeed; the error text is printed only to
    // explain a failed expectation.
    if (tc.wantError.empty()) {
      EXPECT_TRUE(st) << st.error().Text();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Text(), tc.wantError);
    }
  }
}

TEST(LinkDocker, GatewayOfANetwork) {
  fakedocker::FakeDocker fake;
  ASSERT_TRUE(fake.ok());
  // Sequence hands out the four answers in order, one per inspect call, so the four GatewayOf
  // calls below see a full answer, a gateway with no subnet, blank output and a failure.
  fake.On(fakedocker::Sequence(fakedocker::Prefix({"network", "inspect"}, {}),
                               {fakedocker::Out("172.18.0.1 172.18.0.0/16\n"), fakedocker::Out("10.1.0.1\n"),
                                fakedocker::Out("  \n"), fakedocker::Fail(1, "Error: No such network: n")}));
  Docker d;
  auto gw = d.GatewayOf(Context::Background(), "tavrin-n");
  ASSERT_TRUE(gw) << gw.error().Text();
  EXPECT_EQ(gw->address, "172.18.0.1");
  EXPECT_EQ(gw->subnet, "172.18.0.0/16");
  EXPECT_EQ(fake.Calls()[0].args,
            (Strings{"network", "inspect", "-f", "{{range .IPAM.Config}}{{.Gateway}} {{.Subnet}}{{end}}", "tavrin-n"}));
  auto noSubnet = d.GatewayOf(Context::Background(), "tavrin-n");
  ASSERT_TRUE(noSubnet);
  EXPECT_EQ(noSubnet->address, "10.1.0.1");
  EXPECT_EQ(noSubnet->subnet, "");
  // Whitespace-only output is an error naming the network, not an empty address.
  auto blank = d.GatewayOf(Context::Background(), "tavrin-n");
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().Text(), "network tavrin-n reports no gateway");
  // A failed inspect keeps the same "docker network: exit status" format as the other commands.
  auto missing = d.GatewayOf(Context::Background(), "tavrin-n");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "docker network: exit status 1: Error: No such network: n");
}

TEST(LinkDocker, NamesThatCannotReachDocker) {
  fakedocker::FakeDocker fake;
  ASSERT_TRUE(fake.ok());
  Docker d;
  const Context ctx = Context::Background();
  // Rejected names: empty, a leading dash that would read as an option, a leading dot, a space, a
  // slash, a newline and a non-ASCII letter.
  for (const std::string& bad : {std::string(""), std::string("-d"), std::string("--rm"), std::string(".net"),
                                 std::string("a b"), std::string("a/b"), std::string("a\nb"), std::string("ä")}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(d.EnsureNetwork(ctx, bad));
    EXPECT_FALSE(d.RemoveNetwork(ctx, bad));
    EXPECT_FALSE(d.GatewayOf(ctx, bad));
    EXPECT_FALSE(d.Attach(ctx, bad, "c-1", ""));
    EXPECT_FALSE(d.Attach(ctx, "n", bad, ""));
    EXPECT_FALSE(d.Detach(ctx, "n", bad));
    // An empty alias means no alias, as attachBare shows, so it is tested as a bad alias only when
    // non-empty.
    if (!bad.empty()) {
      EXPECT_FALSE(d.Attach(ctx, "n", "c-1", bad));
    }
  }
  // Validation runs before any docker call: none of the rejected names produced a command.
  EXPECT_THAT(fake.Calls(), IsEmpty());
  auto st = d.EnsureNetwork(ctx, "-d");
  EXPECT_EQ(st.error().Text(),
            "invalid network name \"-d\": only letters, digits, \".\", \"_\" and \"-\" are allowed, and it must "
            "begin with a letter, a digit or \"_\"");
  // A leading underscore with a dot and a dash inside passes validation.
  EXPECT_TRUE(d.EnsureNetwork(ctx, "_ok.name-1"));
}

}  // namespace
}  // namespace tavrin::link
