// WAL shipping against a real primary: the test binary's PostgreSQL server,
// known to the fake docker as the running container of the compose service
// "db" of project "proj" (image postgres:15); the fake runs every container
// of the shipper on this machine (pg_receivewal detached and tracked, psql,
// pg_basebackup, sh) with its mounts bound, and restic against a real
// repository. The image's entry point runs a server as the "postgres"
// account on 127.0.0.1:5432 of the container's network, as the official
// image does, and any other command as given.
#pragma once

#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "internal/backup/wal/shipper.h"
#include "internal/base/files.h"
#include "internal/base/process.h"
#include "internal/base/strings.h"
#include "internal/base/time.h"
#include "testing/backupkit/realrepo.h"
#include "testing/dbserver/postgres.h"
#include "testing/fakedocker/fakedocker.h"
#include "testing/testutil/skip.h"

namespace tavrin::wal::testkit {

inline constexpr std::string_view kProject = "proj";
inline constexpr std::string_view kDbContainer = "proj-db-1";
inline constexpr std::string_view kImage = "postgres:15";

class WalServer : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!backup::testkit::RealRepo::HaveRestic()) TAVRIN_SKIP_WITHOUT("restic is not installed");
    if (proc::LookPath("pg_receivewal").empty()) TAVRIN_SKIP_WITHOUT("pg_receivewal is not installed");
    auto started = tavrin::testkit::SharedPostgres();
    ASSERT_TRUE(started.has_value()) << started.error().Text();
    pg = *started;
    ASSERT_TRUE(repo.ok());
    state = repo.NewDir("state");
    auto entrypoint = tavrin::testkit::PostgresImageEntrypoint();
    ASSERT_TRUE(entrypoint.has_value()) << entrypoint.error().Text();
    fake().WriteTool("postgres-image-entrypoint", *entrypoint);
    fakedocker::Scenario s = fake().scenario();
    s.track_containers = true;
    s.exec_entrypoints["postgres"] = fake().bin_dir() + "/postgres-image-entrypoint";
    fake().SetScenario(s);
    sql("SELECT 'CREATE DATABASE app' WHERE NOT EXISTS (SELECT 1 FROM pg_database WHERE datname = 'app') \\gexec");
    sql("CREATE TABLE IF NOT EXISTS t (n int, at timestamptz NOT NULL DEFAULT clock_timestamp())", "app");
    dbID = fake().AddContainer(
        {.name = std::string(kDbContainer),
         .image = std::string(kImage),
         .cmd = {"postgres", "-c", "shared_preload_libraries=pg_stat_statements"},
         .labels = {{"com.docker.compose.project", std::string(kProject)}, {"com.docker.compose.service", "db"}}});
  }

  fakedocker::FakeDocker& fake() { return repo.fake(); }

  // The shipper of store "db", the compose service of the same name.
  Shipper shipper(const std::string& pairing, std::int64_t keepMB = 0) const {
    Shipper s;
    s.PairingID = pairing;
    s.Project = std::string(kProject);
    s.Store.Spec.Name = "db";
    s.Store.Spec.Engine = "postgres";
    s.Store.Target = {
        .Host = "db", .Port = pg->Port(), .User = pg->Superuser(), .Password = pg->Password(), .Databases = {"app"}};
    s.Store.Image = std::string(kImage);
    s.Store.Net = std::string(toolbox::kNetCompose);
    s.Store.Network = "proj_default";
    s.WalMount = ShipDir(state, pairing, "db") + "/wal";
    s.KeepSizeMB = keepMB;
    return s;
  }

  backup::Plan plan(const std::string& pairing, std::vector<backup::StorePlan> stores = {}) const {
    backup::Plan p;
    p.Restic = repo.repo;
    p.Tags = {"pairing-" + pairing, "epoch-1"};
    p.Stores = std::move(stores);
    return p;
  }

  // What psql prints for a script on the primary's database.
  std::string sql(const std::string& script, const std::string& database = "postgres") const {
    auto out = pg->Psql(database, script);
    EXPECT_TRUE(out.has_value()) << script << ": " << (out ? "" : out.error().Text());
    return out ? TrimSpaceCopy(*out) : "";
  }

  // Waits until the receiver of the slot has flushed all the WAL the primary
  // has written so far.
  void waitReceived(const std::string& slot) const {
    const std::string target = sql("SELECT pg_current_wal_lsn()");
    auto done = PollUntil(Context::Background(), std::chrono::milliseconds(50), std::chrono::seconds(60), [&] {
      return sql("SELECT COALESCE(restart_lsn >= '" + target +
                 "', false) FROM pg_replication_slots WHERE slot_name = '" + slot + "'") == "t";
    });
    ASSERT_TRUE(done.has_value() && *done)
        << "the receiver of " << slot << " did not reach " << target << ": " << receiverLog(slot);
  }

  // Writes rows into app.t and finishes the WAL segment they are in.
  void writeSegment(int rows) const {
    sql("INSERT INTO t SELECT generate_series(1, " + std::to_string(rows) + ")", "app");
    sql("SELECT pg_switch_wal()");
  }

  // The known container of this name, if any.
  std::optional<fakedocker::Container> container(std::string_view name) {
    for (fakedocker::Container& c : fake().Containers()) {
      if (c.name == name) return c;
    }
    return std::nullopt;
  }

  std::string receiverLog(const std::string& slot) const {
    return sql(
        "SELECT slot_name || ' active=' || active || ' restart=' || COALESCE(restart_lsn::text, '-') FROM "
        "pg_replication_slots WHERE slot_name = '" +
        slot + "'");
  }

  // The names in a directory, sorted.
  static std::vector<std::string> names(const std::string& dir) {
    return fs::ReadDir(dir).value_or(std::vector<std::string>{});
  }

  tavrin::testkit::Postgres* pg = nullptr;
  backup::testkit::RealRepo repo;
  std::string state;
  std::string dbID;
};

}  // namespace tavrin::wal::testkit
