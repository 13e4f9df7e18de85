// What the tests of databases outside the compose project share: real
// PostgreSQL and MariaDB servers on loopback standing for the customer's
// servers, and a fake docker that runs every tool container's command on
// this machine, with the compose network's gateway at loopback.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/agentloop/ops/dr_plan.h"
#include "internal/backup/plan.h"
#include "internal/base/strings.h"
#include "internal/dockercli/dockercli.h"
#include "internal/transport/records.h"
#include "testing/dbserver/mariadb.h"
#include "testing/dbserver/postgres.h"
#include "testing/fakedocker/fakedocker.h"

namespace tavrin::ops {

// The compose network the customer's databases are reached from.
inline constexpr std::string_view kAppNetwork = "tavrin-app_default";

// Tool containers executed here; `docker network inspect` names loopback as
// the network's gateway. The host gateway name resolves to nothing here, so
// a probe of it fails as it does where the runtime does not map it.
struct execDocker {
  execDocker() {
    fakedocker::Scenario s;
    s.exec_run = true;
    s.rules.push_back(fakedocker::Prefix({"network", "inspect"}, fakedocker::Out("127.0.0.1 127.0.0.0/8\n")));
    fake.SetScenario(s);
  }
  // The argument lists of the tool containers run so far.
  std::vector<std::string> runs() const {
    std::vector<std::string> out;
    for (const auto& c : fake.Calls()) {
      if (!c.args.empty() && c.args.front() == "run") out.push_back(c.Line());
    }
    return out;
  }
  fakedocker::FakeDocker fake;
};

// A store the customer runs: external, on the app's network, no host given
// unless `host` is.
inline transport::DrStoreTarget externalTarget(std::string name, std::string engine, int64_t port, std::string user,
                                               std::string password, std::string host = "") {
  transport::DrStoreTarget t;
  t.Name = std::move(name);
  t.Engine = std::move(engine);
  t.Net = "external";
  t.Network = std::string(kAppNetwork);
  t.Host = std::move(host);
  t.Port = port;
  t.User = std::move(user);
  t.Password = std::move(password);
  return t;
}

inline transport::DrParams paramsOf(std::vector<transport::DrStoreTarget> targets) {
  transport::DrParams p;
  p.PairingID = "pair-1";
  p.Epoch = 3;
  p.Stores = std::move(targets);
  return p;
}

// The DR plan of the targets, without sealed credentials.
inline backup::Plan planOf(const std::vector<transport::DrStoreTarget>& targets) {
  auto plan = planFromDrParams(paramsOf(targets), "", nullptr);
  EXPECT_TRUE(plan) << plan.error().Text();
  return plan.value_or(backup::Plan{});
}
inline backup::StorePlan planEntry(const transport::DrStoreTarget& t) {
  const backup::Plan plan = planOf({t});
  return plan.Stores.empty() ? backup::StorePlan{} : plan.Stores.front();
}

// The shared PostgreSQL and MariaDB servers, and tool containers executed
// here.
class realServersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto pg = testkit::SharedPostgres();
    ASSERT_TRUE(pg) << pg.error().Text();
    pg_ = *pg;
    auto my = testkit::SharedMariaDB();
    ASSERT_TRUE(my) << my.error().Text();
    my_ = *my;
    ASSERT_TRUE(docker.fake.ok());
  }

  testkit::Postgres* pg_ = nullptr;
  testkit::MariaDB* my_ = nullptr;
  execDocker docker;
  // Tool containers on the docker command line: the fake's.
  const dockercli::Func dockerClient{};
};

// Runs SQL as the server's administrator; a failure fails the test.
inline void adminSQL(const testkit::MariaDB& db, const std::string& sql) {
  auto r = db.SQL(sql);
  ASSERT_TRUE(r) << r.error().Text();
}
inline void adminPsql(const testkit::Postgres& pg, const std::string& sql) {
  auto r = pg.Psql("postgres", sql);
  ASSERT_TRUE(r) << r.error().Text();
}

}  // namespace tavrin::ops
