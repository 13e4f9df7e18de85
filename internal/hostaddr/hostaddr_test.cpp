/*
 * Checks the probe argv of each database kind, the order in which Resolve tries candidates, and
 * its refusals before any container starts, against a fake docker that records every call. The
 * last test runs the mysql tool chooser for real on an isolated PATH.
 */
#include "internal/hostaddr/hostaddr.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/files.h"
#include "testing/fakedocker/fakedocker.h"

namespace tavrin::hostaddr {
namespace {

using fakedocker::Answer;
using fakedocker::FakeDocker;
using ::testing::ElementsAreArray;
using Strings = std::vector<std::string>;

TEST(HostAddr, ProbeCommands) {
  struct Case {
    std::string kind;
    Strings argv;
    std::string desc;
  };
  // The shell program that wraps the mysql probe: it tries $1, falls back to $2 when $1 is not on
  // PATH, drops both and execs the chosen tool; "mysql-tool" fills $0.
  const std::string chooser = "c=\"$1\"; command -v \"$c\" >/dev/null 2>&1 || c=\"$2\"; shift 2; exec \"$c\" \"$@\"";
  const std::vector<Case> cases = {
      {"database/postgres", {"pg_isready", "-h", "10.0.0.5", "-p", "5433"}, "probe postgres at 10.0.0.5"},
      {"database/mongodb",
       {"mongosh", "--host", "10.0.0.5", "--port", "5433", "--quiet", "--eval", "db.runCommand({ping:1})"},
       "probe mongodb at 10.0.0.5"},
      {"database/mysql",
       {"sh", "-c", chooser, "mysql-tool", "mariadb-admin", "mysqladmin", "--protocol=TCP", "-h", "10.0.0.5", "-P",
        "5433", "--connect-timeout=5", "ping"},
       "probe mysql at 10.0.0.5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    auto cmd = Command(c.kind, "10.0.0.5", 5433);
    ASSERT_TRUE(cmd.has_value());
    EXPECT_THAT(cmd->Argv, ElementsAreArray(c.argv));
    EXPECT_EQ(cmd->Desc, c.desc);
    EXPECT_TRUE(cmd->Env.empty());
    EXPECT_TRUE(cmd->Stdin.empty());
  }
  // An unknown kind gets no probe, and neither does a known kind spelled in another case.
  EXPECT_FALSE(Command("storage/s3", "h", 1).has_value());
  EXPECT_FALSE(Command("database/Postgres", "h", 1).has_value());
}

// A lookup that always succeeds with a fixed gateway and subnet.
GatewayLookup gatewayOf(std::string addr, std::string subnet) {
  return [=](const Context&) -> Result<Gateway> { return Gateway{addr, subnet}; };
}

// Each case lists the hosts whose probe answers, the hosts expected to be probed in order, and
// either the address Resolve returns or its full error text.
TEST(HostAddr, ResolveTriesCandidatesInOrder) {
  const GatewayLookup failing = [](const Context&) -> Result<Gateway> { return Fail("no such network"); };
  // The middle of every failure text, between the list of tried addresses and the subnet or bridge
  // that gets named.
  const std::string tail = "; it is most likely listening on 127.0.0.1 only, or a firewall is blocking ";
  struct Case {
    std::string name;
    std::string host;
    GatewayLookup lookup;
    Strings answering;  // hosts whose probe succeeds
    Strings want_probed;
    std::string want_addr;
    std::string want_error;
  };
  const std::vector<Case> cases = {
      {"given host alone",
       "db.internal",
       gatewayOf("172.18.0.1", "172.18.0.0/16"),
       {},
       {"db.internal"},
       "",
       "could not reach the database on port 5432 from a container (tried db.internal)" + tail +
           "the docker bridge — let it listen beyond localhost and allow the docker bridge on port 5432"},
      {"gateway second, subnet named twice",
       "",
       gatewayOf("172.18.0.1", "172.18.0.0/16"),
       {},
       {"host.docker.internal", "172.18.0.1"},
       "",
       "could not reach the database on port 5432 from a container (tried host.docker.internal, 172.18.0.1)" + tail +
           "172.18.0.0/16 — let it listen beyond localhost and allow 172.18.0.0/16 on port 5432"},
      {"no lookup: host gateway only",
       "",
       nullptr,
       {},
       {"host.docker.internal"},
       "",
       "could not reach the database on port 5432 from a container (tried host.docker.internal)" + tail +
           "the docker bridge — let it listen beyond localhost and allow the docker bridge on port 5432"},
      {"failing lookup adds nothing",
       "",
       failing,
       {},
       {"host.docker.internal"},
       "",
       "could not reach the database on port 5432 from a container (tried host.docker.internal)" + tail +
           "the docker bridge — let it listen beyond localhost and allow the docker bridge on port 5432"},
      {"empty gateway adds nothing",
       "",
       gatewayOf("", "10.0.0.0/8"),
       {},
       {"host.docker.internal"},
       "",
       "could not reach the database on port 5432 from a container (tried host.docker.internal)" + tail +
           "the docker bridge — let it listen beyond localhost and allow the docker bridge on port 5432"},
      {"first answering wins, later not probed",
       "",
       gatewayOf("172.18.0.1", "172.18.0.0/16"),
       {"host.docker.internal", "172.18.0.1"},
       {"host.docker.internal"},
       "host.docker.internal",
       ""},
      {"gateway answers",
       "",
       gatewayOf("172.18.0.1", "172.18.0.0/16"),
       {"172.18.0.1"},
       {"host.docker.internal", "172.18.0.1"},
       "172.18.0.1",
       ""},
      {"given host answers", "10.1.2.3", nullptr, {"10.1.2.3"}, {"10.1.2.3"}, "10.1.2.3", ""},
  };

  FakeDocker fake;
  ASSERT_TRUE(fake.ok());
  const toolbox::Toolbox tb{.Image = "postgres:16-alpine", .Net = "compose", .Network = "proj_default"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fakedocker::Scenario s;
    // A rule matches " -h <host> " in a call's arguments, so only the probes of the answering
    // hosts succeed; every other call gets the fallback failure with exit 2.
    for (const auto& h : c.answering) s.rules.push_back(fakedocker::Regex(" -h " + h + " ", Answer{}));
    s.fallback = fakedocker::Fail(2, "no response\n");
    fake.SetScenario(s);
    // The recorded calls are cleared so that each case sees only its own probes.
    fake.ClearCalls();

    auto got = Resolve(Context::Background(), "database/postgres", 5432, c.host, tb, c.lookup);
    if (c.want_error.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().Text();
      EXPECT_EQ(*got, c.want_addr);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Text(), c.want_error);
    }
    Strings probed;
    for (const auto& call : fake.Calls()) {
      // The toolbox is used unchanged for every probe.
      ASSERT_GE(call.args.size(), 10u);
      EXPECT_THAT(Strings(call.args.begin(), call.args.begin() + 5),
                  ElementsAreArray(Strings{"run", "--rm", "--network", "proj_default", "postgres:16-alpine"}));
      probed.push_back(call.args[7]);
    }
    EXPECT_THAT(probed, ElementsAreArray(c.want_probed));
  }
}

// Neither refusal may run a container, which the empty call record checks.
TEST(HostAddr, ResolveRefusesBeforeStartingAnything) {
  FakeDocker fake;
  ASSERT_TRUE(fake.ok());
  int lookups = 0;
  const GatewayLookup lookup = [&](const Context&) -> Result<Gateway> {
    ++lookups;
    return Gateway{"172.18.0.1", "172.18.0.0/16"};
  };
  auto got = Resolve(Context::Background(), "storage/s3", 9000, "", toolbox::Toolbox{.Image = "minio/mc"}, lookup);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Text(), "kind \"storage/s3\" has no reachability probe");

  // With no toolbox, Resolve fails first, whatever the host is.
  got = Resolve(Context::Background(), "database/postgres", 5432, "db", std::nullopt, lookup);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Text(), "no client image for kind \"database/postgres\", so the database cannot be reached");
  EXPECT_TRUE(fake.Calls().empty());
}

// The mysql probe's chooser program, run for real: it prefers mariadb-admin
// and falls back to mysqladmin, passing the rest of the arguments unchanged.
TEST(HostAddr, MysqlProbePicksTheAdminToolTheImageHas) {
  // Only the tools the test writes are on PATH: a MySQL or MariaDB client of
  // this machine must not stand in for the image's.
  FakeDocker fake(FakeDocker::Options{.isolated_path = true});
  ASSERT_TRUE(fake.ok());
  // With exec_run the fake really executes the probe command, so the chooser script runs on this
  // machine.
  fake.SetScenario({.exec_run = true});
  // The isolated PATH holds only written tools, so sh has to be written too for the chooser to
  // run.
  fake.WriteTool("sh", "exec /bin/sh \"$@\"\n");
  const std::string log = fake.dir() + "/tools.log";
  // Each written tool appends its own name and its arguments to the log, one line per call.
  auto tool = [&](const std::string& name) {
    fake.WriteTool(name, "printf '%s' \"" + name + "\" >> '" + log + "'\nfor a in \"$@\"; do printf ' %s' \"$a\" >> '" +
                             log + "'; done\nprintf '\\n' >> '" + log + "'\n");
  };
  // At first only mysqladmin exists, so the chooser has to fall back to it.
  tool("mysqladmin");
  auto got = Resolve(Context::Background(), "database/mysql", 3306, "db.lan", toolbox::Toolbox{.Image = "mysql:8"}, {});
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  // Once mariadb-admin exists as well, the chooser prefers it.
  tool("mariadb-admin");
  got = Resolve(Context::Background(), "database/mysql", 3306, "db.lan", toolbox::Toolbox{.Image = "mariadb:11"}, {});
  ASSERT_TRUE(got.has_value()) << got.error().Text();

  auto text = fs::ReadFile(log);
  ASSERT_TRUE(text.has_value());
  // One line per probe, in call order, and both lines carry the same arguments.
  EXPECT_EQ(*text,
            "mysqladmin --protocol=TCP -h db.lan -P 3306 --connect-timeout=5 ping\n"
            "mariadb-admin --protocol=TCP -h db.lan -P 3306 --connect-timeout=5 ping\n");
}

}  // namespace
}  // namespace tavrin::hostaddr
