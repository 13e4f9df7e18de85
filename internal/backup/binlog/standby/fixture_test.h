// A primary with binary logging and its binlog shipper (binlog/host: the
// real mariadb-binlog receiver run by the fake docker, real ships, the base
// of the real mariadb-dump) in a real restic repository, and a standby
// server. Every tool container (mariadb, mariadb-binlog, sh) runs here with
// its mounts bound where the container sees them.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "internal/backup/binlog/host/shipper.h"
#include "internal/backup/binlog/image.h"
#include "internal/backup/binlog/reader.h"
#include "internal/base/files.h"
#include "internal/base/strings.h"
#include "testing/backupkit/realrepo.h"
#include "testing/dbserver/mariadb.h"
#include "testing/fakedocker/fakedocker.h"
#include "testing/testutil/skip.h"

namespace tavrin::binlog::testkit {

inline constexpr std::string_view kProject = "proj";
inline constexpr std::string_view kStore = "db";

// Fixture for binlog shipping tests: SetUp skips the test without restic or mariadb-binlog,
// prepares the shared primary and the repository, and registers a fake container for the store,
// after which shipper(), plan(), takeBase() and ship() all derive from the same pairing, epoch and
// state directory.
class BinlogRepo : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!backup::testkit::RealRepo::HaveRestic()) TAVRIN_SKIP_WITHOUT("restic is not installed");
    if (proc::LookPath("mariadb-binlog").empty()) TAVRIN_SKIP_WITHOUT("mariadb-binlog is not installed");
    // The shared "primary" server, binlogging under the base name mysql-bin in ROW format.
    auto p = tavrin::testkit::SharedMariaDB("primary", {.binlog = "mysql-bin", .binlog_format = "ROW"});
    ASSERT_TRUE(p.has_value()) << p.error().Text();
    primary = *p;
    ASSERT_TRUE(repo.ok());
    ASSERT_TRUE(repo.repo.EnsureRepo(Context::Background()).has_value());
    state = repo.NewDir("state");
    // The scenario is copied, changed and set back, so the fake's other scenario settings stay as
    // they were.
    fakedocker::Scenario s = fake().scenario();
    s.track_containers = true;
    fake().SetScenario(s);
    sql("DROP DATABASE IF EXISTS app; CREATE DATABASE app; CREATE TABLE app.t (n INT PRIMARY KEY, v VARCHAR(200));");
    version = sql("SELECT VERSION();");
    const majorMinorVersion mm = majorMinor(version);
    // The tag keeps only major and minor: if majorMinor gives 10 and 11, the image is
    // mariadb:10.11.
    image = fmt::format("mariadb:{}.{}", mm.Major, mm.Minor);
    // These labels make the container service db of compose project proj, the names kProject and
    // kStore carry and the shipper's Target.Host points at.
    fake().AddContainer(
        {.name = "proj-db-1",
         .image = image,
         .cmd = {"mariadbd"},
         .labels = {{"com.docker.compose.project", std::string(kProject)}, {"com.docker.compose.service", "db"}}});
  }

  fakedocker::FakeDocker& fake() { return repo.fake(); }

  // Built anew on each call from the fixture's fields, so changing pairing or image affects every
  // later call.
  BinlogShipper shipper() const {
    BinlogShipper s;
    s.PairingID = pairing;
    s.Project = std::string(kProject);
    s.Store.Spec.Name = std::string(kStore);
    s.Store.Spec.Engine = "mysql";
    s.Store.Target = {.Host = "db",
                      .Port = primary->Port(),
                      .User = primary->Admin(),
                      .Password = primary->Password(),
                      .Databases = {"app"}};
    s.Store.Image = image;
    s.Store.Net = std::string(toolbox::kNetCompose);
    s.Store.Network = "proj_default";
    s.Dir = BinlogShipDir(state, pairing, std::string(kStore)) + "/binlog";
    return s;
  }

  backup::Plan plan() const {
    backup::Plan p;
    p.Restic = repo.repo;
    // takeBase tags its snapshot with these same pairing and epoch tags, plus "base" and the
    // store, so bases and ships stay grouped together.
    p.Tags = {"pairing-" + pairing, fmt::format("epoch-{}", epoch)};
    return p;
  }

  std::string sql(const std::string& script) const {
    auto out = primary->SQL(script);
    EXPECT_TRUE(out.has_value()) << script << ": " << (out ? "" : out.error().Text());
    // Records a nonfatal failure and returns empty text, so the test goes on to report later
    // checks too.
    return out ? TrimSpaceCopy(*out) : "";
  }

  // The base of the store as a snapshot of the repository.
  std::string takeBase() {
    const BinlogShipper s = shipper();
    // The counter gives each base its own directory: base-1, then base-2.
    const std::string work = repo.NewDir("base-" + std::to_string(++bases));
    // The store's subdirectory must exist before baseDump writes into work.
    EXPECT_TRUE(fs::MkdirAll(fs::Join(work, std::string(kStore)), 0755).has_value());
    auto b = s.baseDump(Context::Background(), work);
    EXPECT_TRUE(b.has_value()) << (b ? "" : b.error().Text());
    auto id = repo.repo.BackupDir(
        Context::Background(), work,
        {"base", "pairing-" + pairing, fmt::format("epoch-{}", epoch), "store-" + std::string(kStore)});
    EXPECT_TRUE(id.has_value()) << (id ? "" : id.error().Text());
    // The snapshot id, or empty text when the backup failed.
    return id.value_or("");
  }

  // Waits until the receiver holds what the primary wrote, then ships it;
  // the ship's short id.
  std::string ship() {
    const BinlogShipper s = shipper();
    // Polls every 50 ms for up to 30 s; the receiver has caught up when its newest local file has
    // the name SHOW MASTER STATUS reports and completeEnd of it equals the position, e.g. status
    // "mysql-bin.000003\t1234" needs that file to end at 1234.
    auto done = PollUntil(Context::Background(), std::chrono::milliseconds(50), std::chrono::seconds(30), [&] {
      auto status = Split(sql("SHOW MASTER STATUS;"), "\t");
      if (status.size() < 2) return false;
      auto local = s.localFiles();
      if (!local || local->Files.empty() || local->Files.back().Name != status[0]) return false;
      auto end = completeEnd(fs::Join(s.Dir, status[0]));
      return end && std::to_string(*end) == status[1];
    });
    EXPECT_TRUE(done.has_value() && *done) << "the receiver did not catch up";
    backup::ShipOutcome shipped = ShipBinlog(Context::Background(), {s}, plan());
    EXPECT_TRUE(shipped.Err.has_value()) << shipped.Err.error().Text();
    // Each call expects exactly one new segment and returns its object key, or empty text if there
    // is none.
    EXPECT_EQ(shipped.Segments.size(), 1u);
    return shipped.Segments.empty() ? "" : shipped.Segments[0].ObjectKey;
  }

  // Where the primary's binlog stands: the file and the end of its last
  // event.
  std::string primaryPosition() const {
    auto status = Split(sql("SHOW MASTER STATUS;"), "\t");
    // For example "mysql-bin.000002:789"; empty when the status has fewer than two fields.
    return status.size() < 2 ? "" : status[0] + ":" + status[1];
  }

  // CHECKSUM TABLE of every table of app, as one text.
  static std::string checksums(const tavrin::testkit::MariaDB& db) {
    auto tables = db.SQL(
        "SELECT CONCAT(table_schema, '.', table_name) FROM information_schema.tables WHERE table_schema = "
        "'app' ORDER BY 1;");
    EXPECT_TRUE(tables.has_value());
    const std::vector<std::string> names = Split(TrimSpace(tables.value_or("")), "\n");
    // Empty text when app has no tables, since splitting empty output leaves a single empty name.
    if (names.empty() || names[0].empty()) return "";
    auto sums = db.SQL("CHECKSUM TABLE " + Join(names, ", ") + " EXTENDED;");
    EXPECT_TRUE(sums.has_value());
    return sums.value_or("");
  }

  tavrin::testkit::MariaDB* primary = nullptr;
  backup::testkit::RealRepo repo;
  std::string pairing = "p-standby";
  // Goes into the epoch tag of both plans and bases.
  std::int64_t epoch = 1;
  std::string state;
  std::string version;
  std::string image;
  // Counts bases taken, for their directory names.
  int bases = 0;
};

}  // namespace tavrin::binlog::testkit
