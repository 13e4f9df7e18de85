// The cluster step lists of PostgreSQL stream stores run by the stand-in pod
// runner on this machine: the test binary's PostgreSQL 15 primary (made by
// initdb, its pg_hba.conf inside the data directory), the real pg_receivewal
// feeding the shipper's claim, and real restic against a repository of the
// test's own. The fixture sets up the shipper, writes and receives WAL,
// ships it, takes bases and reads the pairing's catalog, each through the
// steps the builders make.
#pragma once

#include <sys/stat.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "internal/backup/wal/cluster_base.h"
#include "internal/backup/wal/cluster_catalog.h"
#include "internal/backup/wal/cluster_shipper.h"
#include "internal/backup/wal/slot.h"
#include "internal/base/files.h"
#include "internal/base/process.h"
#include "internal/base/strings.h"
#include "testing/backupkit/podrunner.h"
#include "testing/backupkit/servertarget.h"
#include "testing/dbserver/postgres.h"
#include "testing/fakedocker/fakedocker.h"
#include "testing/testutil/skip.h"

namespace tavrin::wal::testkit {

using Strings = std::vector<std::string>;

inline backup::Store storeSpec(std::string name, std::string engine) {
  backup::Store s;
  s.Name = std::move(name);
  s.Engine = std::move(engine);
  return s;
}

// The pod's work volume as an emptyDir gives it: open to every user, so the
// scratch server's own account reaches its data below it.
inline backup::Step emptyDirStep() {
  return backup::Step{.Name = "emptydir", .Image = "busybox", .Argv = {"chmod", "0777", "/work"}};
}

class ClusterPod : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto started = tavrin::testkit::SharedPostgres();
    if (started) pg_ = *started;
  }

  void SetUp() override {
    if (proc::LookPath("restic").empty() || proc::LookPath("pg_receivewal").empty()) {
      TAVRIN_SKIP_WITHOUT("restic or pg_receivewal is not installed");
    }
    ASSERT_NE(pg_, nullptr) << "the test's PostgreSQL server did not start";
    ASSERT_TRUE(pod.ok());
    auto bin = tavrin::testkit::PostgresBinDir();
    ASSERT_TRUE(bin) << bin.error().Text();
    binDir = *bin;
    // The steps' images would bring postgres on PATH; this machine's is here.
    path.emplace(fakedocker::ScopedPath::Prepended(binDir));
    // The stand-in claims lie below the runner's directory.
    ASSERT_EQ(::chmod(pod.dir().c_str(), 0755), 0);
    repoDir = fs::Join(pod.dir(), "repo");
    ASSERT_TRUE(fs::MkdirAll(repoDir, 0700));
    plan.Restic.Password = "cluster-pg-repo-pw";
    plan.Restic.RepoURL = repoDir;
    plan.Tags = {"pairing-" + pairing, "epoch-2"};
    hbaFile = sql("SHOW hba_file");
    auto text = fs::ReadFile(hbaFile);
    ASSERT_TRUE(text);
    originalHba = *text;
  }

  void TearDown() override {
    if (pg_ == nullptr || hbaFile.empty()) return;
    Discard(fs::WriteFile(hbaFile, originalHba, 0600), "the next test writes its own");
    Discard(pg_->Psql("postgres", "SELECT pg_reload_conf();" + DropSlotSQL(SlotName(pairing))),
            "the next test makes its own");
  }

  std::string sql(const std::string& q, const std::string& db = "postgres") { return sqlOn(*pg_, q, db); }

  static std::string sqlOn(const tavrin::testkit::Postgres& server, const std::string& q,
                           const std::string& db = "postgres") {
    auto out = server.Psql(db, q);
    EXPECT_TRUE(out) << q << ": " << out.error().Text();
    return out ? TrimSpaceCopy(*out) : "";
  }

  void writeHba(const std::string& text) {
    ASSERT_TRUE(fs::WriteFile(hbaFile, text, 0600));
    sql("SELECT pg_reload_conf()");
  }

  ClusterShipper shipper() const {
    ClusterShipper s;
    s.PairingID = pairing;
    s.Store.Spec = storeSpec("db", "postgres");
    s.Store.Target = backup::testkit::targetOf(*pg_, {"app"});
    s.Store.Image = "postgres:15";
    s.Claim = "walclaim";
    s.KeepSizeMB = 128;
    return s;
  }

  Result<backup::StepLogs> run(const std::vector<backup::Step>& steps) { return pod.Run(Context::Background(), steps); }

  // Received WAL up to the primary's current position, as the shipper pod's
  // receiver leaves it on the claim.
  void receive() {
    const std::string lsn = sql("SELECT pg_current_wal_lsn()");
    // The receiver stops on the first WAL past its end position: a flushed
    // commit spares it waiting for the server's next record of its own.
    sql("SET synchronous_commit = on; SELECT txid_current()");
    proc::Spec spec{
        .argv = {"pg_receivewal", "-D", pod.ClaimDir("walclaim"), "--slot", SlotName(pairing), "--endpos", lsn,
                 "--no-loop", "-h", pg_->Host(), "-p", std::to_string(pg_->Port()), "-U", pg_->Superuser(), "-w"},
        .env = proc::EnvironWith({"PGPASSWORD=" + pg_->Password()}),
        .combined = true};
    proc::Output printed;
    auto out = proc::Run(Context::Background(), spec, &printed);
    ASSERT_TRUE(out) << out.error().Text() << ": " << printed.out;
  }

  // Some committed rows and two segment switches.
  void writeWal(int n) {
    sql(fmt::format("INSERT INTO t(n) VALUES ({}); SELECT pg_switch_wal(); INSERT INTO t(n) VALUES ({});"
                    "SELECT pg_switch_wal();",
                    n, n),
        "app");
  }

  Strings claimNames() {
    auto names = fs::ReadDir(pod.ClaimDir("walclaim"));
    Strings out = names ? *names : Strings{};
    std::sort(out.begin(), out.end());
    return out;
  }

  backup::Restic hostRepo() const {
    backup::Restic r;
    r.Password = plan.Restic.Password;
    r.RepoDir = repoDir;
    return r;
  }

  // Takes a snapshot out of the repository, as a retention run would.
  void forget(const std::string& id) {
    proc::Output printed;
    auto out = proc::Run(Context::Background(),
                         proc::Spec{.argv = {"restic", "-r", repoDir, "forget", id},
                                    .env = proc::EnvironWith({"RESTIC_PASSWORD=" + plan.Restic.Password,
                                                              "XDG_CACHE_HOME=" + fs::Join(pod.dir(), "cache")}),
                                    .combined = true},
                         &printed);
    ASSERT_TRUE(out) << out.error().Text() << ": " << printed.out;
  }

  // Slot, ships, base: the shipper set up and the app database in place.
  void setUpShipper() {
    sql("SELECT 'CREATE DATABASE app' WHERE NOT EXISTS (SELECT 1 FROM pg_database WHERE datname = 'app') \\gexec");
    sql("DROP TABLE IF EXISTS t; CREATE TABLE t (n int)", "app");
    // A new slot holds WAL from the last checkpoint's redo position on. The
    // tests switch segments far faster than a server checkpoints, so without
    // a fresh one the slot would start past its size limit, and the next
    // checkpoint (a base's) would give its WAL up before the stop-and-go
    // receiver here has confirmed any.
    sql("CHECKPOINT");
    auto ensure = shipper().EnsureSteps(false);
    ASSERT_TRUE(ensure);
    auto logs = run(*ensure);
    ASSERT_TRUE(logs) << logs.error().Text();
  }

  Result<backup::LogSegment> ship() {
    auto steps = shipper().ShipSteps(plan);
    if (!steps) return Fail(steps.error());
    auto logs = run(*steps);
    if (!logs) {
      const auto* failure = As<backup::StepFailure>(logs.error());
      return shipper().ShipResult(failure ? failure->Logs : backup::StepLogs{}, Status(Fail(logs.error())));
    }
    return shipper().ShipResult(*logs, {});
  }

  Result<clusterBaseOutcome> base() {
    plan.Stores = {shipper().Store};
    auto steps = ClusterBaseSteps({shipper()}, {}, plan);
    if (!steps) return Fail(steps.error());
    std::vector<backup::Step> all = {emptyDirStep()};
    all.insert(all.end(), steps->begin(), steps->end());
    TAVRIN_ASSIGN(backup::StepLogs logs, run(all));
    return ClusterBaseResult({shipper()}, {}, logs);
  }

  Result<Catalog> catalog() {
    TAVRIN_ASSIGN(const std::vector<backup::Step> steps, CatalogSteps(pairing, {"db"}, plan.Restic));
    TAVRIN_ASSIGN(const backup::StepLogs logs, run(steps));
    return ParseCatalog(logs, {"db"});
  }

  static inline tavrin::testkit::Postgres* pg_ = nullptr;
  backup::testkit::PodRunner pod;
  std::optional<fakedocker::ScopedPath> path;
  std::string binDir;
  std::string repoDir;
  std::string hbaFile;
  std::string originalHba;
  std::string pairing = "Pair-0001";
  backup::Plan plan;
};

}  // namespace tavrin::wal::testkit
