// A whole failover drill of a compose host, through the built agent, the fake
// platform and this machine's real Docker engine with the images of
// testing/dockerkit: a primary installation with a PostgreSQL store shipped
// by WAL (from an image whose default user is the postgres account), a
// MariaDB store shipped by binlog, a PostgreSQL store kept by dumps and a
// file volume; a standby installation on the same engine hydrated from them;
// point-in-time checks to a time between two writes and to the latest; and
// the promote of the standby, as an operator would run them. On the way the
// primary's databases restart between two ships, the standby's database is
// killed during a hydrate and the agent is killed during the promote.
//
// The repository is restic's REST server in a container of the engine's
// default bridge, where the agent's restic containers reach it; its address
// carries a user and password, which stand in no command line.
#include <sys/stat.h>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <memory>
#include <regex>

#include "cmd/agent/engine_e2e_test.h"
#include "internal/base/files.h"
#include "internal/base/strings.h"
#include "internal/base/time.h"
#include "internal/engine/docker/engine.h"
#include "testing/dockerkit/dockerkit.h"

namespace tavrin::cmd {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;
using ::testing::StartsWith;

constexpr const char* kPairing = "drill";
constexpr const char* kResticAlias = "restic/restic:0.17.3";

// The compose services of both installations. "db" is the PostgreSQL store
// shipped by WAL, from the image whose default user is postgres; "mdb" the
// MariaDB store shipped by binlog; "reports" a PostgreSQL store kept by
// dumps; "web" the app tier, with the file volume "uploads". With `dbOnly`,
// "db" alone. Each health check is a process started in its container
// (through runc, and a server connection for pg_isready): run every second
// for every database of both installations, the checks of this file and
// realdocker_e2e_test.cpp took about a fifth of the processor time of the
// suite's short-lived processes, so they run every three seconds.
std::string drillServices(const std::string& label, bool dbOnly = false) {
  const std::string db = R"(  db:
    image: tavrin-test/postgres-user:latest
    command: ["postgres"]
    init: true
    stop_signal: SIGINT
    environment:
      POSTGRES_PASSWORD: ${DB_PASSWORD}
    volumes:
      - pgdata:/var/lib/postgresql/data
    healthcheck:
      test: ["CMD", "pg_isready", "-h", "127.0.0.1", "-U", "postgres"]
      interval: 3s
      timeout: 5s
      retries: 120
    labels:
      - LABEL
)";
  std::string text = "services:\n" + db;
  if (!dbOnly)
    text += R"(  mdb:
    image: tavrin-test/mariadb:latest
    command: ["mariadbd", "--log-bin=mysql-bin", "--binlog-format=ROW", "--server-id=1", "--innodb-log-file-size=8M"]
    init: true
    environment:
      MARIADB_ROOT_PASSWORD: ${MDB_PASSWORD}
      MARIADB_DATABASE: shop
    volumes:
      - mdbdata:/var/lib/mysql
    healthcheck:
      test: ["CMD", "mariadb-admin", "-h127.0.0.1", "ping"]
      interval: 3s
      timeout: 5s
      retries: 120
    labels:
      - LABEL
  reports:
    image: tavrin-test/debian:latest
    command: ["postgres"]
    init: true
    stop_signal: SIGINT
    environment:
      POSTGRES_PASSWORD: ${DB_PASSWORD}
      POSTGRES_DB: reports
    volumes:
      - reportsdata:/var/lib/postgresql/data
    healthcheck:
      test: ["CMD", "pg_isready", "-h", "127.0.0.1", "-U", "postgres"]
      interval: 3s
      timeout: 5s
      retries: 120
    labels:
      - LABEL
  web:
    image: tavrin-test/busybox:latest
    init: true
    command: ["sh", "-c", "exec httpd -f -p 8080 -h /www"]
    volumes:
      - uploads:/www
    labels:
      - LABEL
)";
  text += "volumes:\n";
  for (const char* v : {"pgdata", "mdbdata", "reportsdata", "uploads"}) {
    text += fmt::format("  {}:\n    labels:\n      - LABEL\n", v);
    if (dbOnly) break;
  }
  text += "networks:\n  default:\n    labels:\n      - LABEL\n";
  for (size_t at; (at = text.find("LABEL")) != std::string::npos;) text.replace(at, 5, label);
  return text;
}

constexpr const char* kBackupJSON =
    R"({"version":1,"stores":[)"
    R"({"name":"db","engine":"postgres","service":"db","dataClass":"db","databases":["app"]},)"
    R"({"name":"mdb","engine":"mysql","service":"mdb","dataClass":"db","databases":["shop"]},)"
    R"({"name":"reports","engine":"postgres","service":"reports","dataClass":"db","databases":["reports"]}],)"
    R"("continuous":[{"store":"db","mode":"wal"},{"store":"mdb","mode":"binlog"}]})";

constexpr const char* kDbOnlyBackupJSON =
    R"({"version":1,"stores":[)"
    R"({"name":"db","engine":"postgres","service":"db","dataClass":"db","databases":["app"]}],)"
    R"("continuous":[{"store":"db","mode":"wal"}]})";

class Drill : public EngineE2E {
 protected:
  void SetUp() override {
    EngineE2E::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(testkit::AliasImage(testkit::kResticImage, kResticAlias));
    // The binlog tools run the official image of the primary's MariaDB
    // release.
    ASSERT_TRUE(testkit::AliasImage(testkit::kMariaDBImage, "mariadb:10.11"));
    repoServer = scope->Name("repo");
    ASSERT_TRUE(scope->TrackContainer(repoServer));
    ASSERT_TRUE(
        testkit::Docker({"run", "-d", "--name", repoServer, "--label", scope->Label(), testkit::kRestServerImage}));
    auto address = testkit::Docker({"inspect", "-f", "{{.NetworkSettings.IPAddress}}", repoServer});
    ASSERT_TRUE(address) << address.error().Text();
    // As an address behind a REST server's authentication; the kit's server
    // asks for none and takes any.
    repoURLPassword = "url-" + scope->ID();
    repoURL = "rest:http://drill:" + repoURLPassword + "@" + *address + ":8000/";
    repoPassword = "repo-" + scope->ID();
    dbPassword = "db-" + scope->ID() + "-x";
    mdbPassword = "mdb-" + scope->ID() + "-y";
  }

  // A revision of the drill's bundle for installation `id`, a standby's
  // when `standby`.
  revision::Revision drillRevision(const std::string& id, const std::string& revID, bool standby, bool dbOnly = false) {
    testkit::BundleBuilder b("shop", "1.0.0");
    b.AddFile("compose.yaml", drillServices(scope->Label(), dbOnly))
        .AddFile("deploy.json", R"({"healthWaitSeconds":120})")
        .AddFile("backup.json", dbOnly ? kDbOnlyBackupJSON : kBackupJSON);
    revision::Revision r = revisionOf(id, revID, b, "shop", "1.0.0");
    // The shippers the agent starts beside the project's containers.
    for (const char* store : {"db", "mdb"})
      EXPECT_TRUE(scope->TrackContainer(docker::Project(id) + "-drship-" + store));
    if (standby) r.Values["TAVRIN_STANDBY"] = revision::RawJSON{R"("true")"};
    r.SecretsRef = revision::SecretsRef{sealed({{"DB_PASSWORD", dbPassword}, {"MDB_PASSWORD", mdbPassword}})};
    return r;
  }

  // The DR parameters of the pairing as the platform sends them to the
  // installation `id`.
  // With `dbOnly`, the store "db" alone.
  json params(const std::string& id, bool dbOnly = false) const {
    const std::string network = docker::Project(id) + "_default";
    auto store = [&](const char* name, const char* engine, const char* image, int port) {
      return json{{"name", name},       {"engine", engine}, {"image", image}, {"net", "compose"},
                  {"network", network}, {"host", name},     {"port", port}};
    };
    json db = store("db", "postgres", testkit::kPostgresUserImage, 5432);
    db["databases"] = {"app"};
    json mdb = store("mdb", "mysql", testkit::kMariaDBImage, 3306);
    mdb["databases"] = {"shop"};
    json reports = store("reports", "postgres", testkit::kDebianImage, 5432);
    reports["databases"] = {"reports"};
    auto creds = testkit::SealSecrets({{"db.user", "postgres"},
                                       {"db.password", dbPassword},
                                       {"reports.user", "postgres"},
                                       {"reports.password", dbPassword},
                                       {"mdb.user", "root"},
                                       {"mdb.password", mdbPassword}},
                                      ident.EncryptionPublic);
    EXPECT_TRUE(creds) << creds.error().Text();
    return {{"pairingId", kPairing},
            {"epoch", 1},
            {"repo", {{"url", repoURL}, {"password", repoPassword}}},
            {"stores", dbOnly ? json::array({db}) : json::array({db, mdb, reports})},
            {"sealedCreds", creds.value_or("")}};
  }
  // Lists one more operation (the earlier ones stay listed, as the platform
  // keeps them until their results are in).
  void list(const std::string& opId, const std::string& inst, const std::string& type, const json& dr) {
    pending.push_back(
        {{"opId", opId}, {"installationId", inst}, {"type", type}, {"phase", "EXECUTE"}, {"params", {{"dr", dr}}}});
    platform.SetPendingMaintenance(pending.dump());
  }
  std::vector<json> resultsOf(const std::string& opId) const {
    std::vector<json> out;
    for (const auto& r : platform.RequestsTo("POST", "/agent/v1/maintenance/" + opId + "/result")) {
      out.push_back(json::parse(r.body));
    }
    return out;
  }
  std::string waitResult(const std::string& opId, Duration limit = 600s) const {
    std::string out;
    eventually(
        [&] {
          auto rs = resultsOf(opId);
          if (rs.empty()) return false;
          out = rs.front().value("state", "") + " " + rs.front().value("message", "");
          return true;
        },
        limit);
    return out.empty() ? "no result for " + opId : out;
  }
  std::string run(const std::string& opId, const std::string& inst, const std::string& type, const json& dr) {
    list(opId, inst, type, dr);
    return waitResult(opId);
  }

  // One statement in a store's container, through its own client; the
  // output, trimmed, or the error's text.
  std::string psql(const std::string& inst, const std::string& service, const std::string& database,
                   const std::string& sql) const {
    auto out = testkit::Docker({"exec", docker::Project(inst) + "-" + service + "-1", "psql", "-X", "-tAq", "-U",
                                "postgres", "-d", database, "-v", "ON_ERROR_STOP=1", "-c", sql},
                               {}, std::nullopt);
    return out ? *out : "error: " + out.error().Text();
  }
  std::string mariadb(const std::string& inst, const std::string& sql) const {
    auto out = testkit::Docker({"exec", "-e", "MYSQL_PWD", docker::Project(inst) + "-mdb-1", "mariadb", "-uroot",
                                "-h127.0.0.1", "-N", "-B", "-e", sql},
                               {"MYSQL_PWD=" + mdbPassword});
    return out ? *out : "error: " + out.error().Text();
  }
  // Writes row `n` to both stream stores.
  void write(const std::string& inst, int n) {
    ASSERT_EQ(psql(inst, "db", "app", fmt::format("INSERT INTO rows VALUES ({})", n)), "");
    ASSERT_EQ(mariadb(inst, fmt::format("INSERT INTO shop.orders VALUES ({})", n)), "");
  }
  std::string pgRows(const std::string& inst) const {
    return psql(inst, "db", "app", "SELECT string_agg(n::text, ',' ORDER BY n) FROM rows");
  }
  std::string myRows(const std::string& inst) const {
    return mariadb(inst, "SELECT GROUP_CONCAT(n ORDER BY n) FROM shop.orders");
  }
  // Closes the open WAL segment and binlog, so the next ship holds every
  // write so far, and waits until the WAL receiver has it.
  void closeLogs(const std::string& inst) {
    const std::string lsn = psql(inst, "db", "app", "SELECT pg_switch_wal() IS NOT NULL; SELECT pg_current_wal_lsn()");
    ASSERT_THAT(lsn, MatchesRegex("t\n[0-9A-F]+/[0-9A-F]+")) << lsn;
    const std::string target = Split(lsn, "\n").back();
    ASSERT_EQ(mariadb(inst, "FLUSH BINARY LOGS"), "");
    const std::string query = "SELECT COALESCE(bool_and(restart_lsn >= '" + target +
                              "'), false) FROM pg_replication_slots WHERE slot_name LIKE '%drill%'";
    ASSERT_TRUE(eventually([&] { return psql(inst, "db", "app", query) == "t"; }, 120s))
        << "the WAL receiver did not reach " << target << "\n"
        << log();
  }
  // Waits until the clock has passed the next whole second; gives it.
  static TimePoint waitPastSecond() {
    const auto next = std::chrono::ceil<std::chrono::seconds>(SystemNow() + 1ms);
    waitPast(next);
    return next;
  }
  static void waitPast(TimePoint t) {
    ASSERT_TRUE(eventually([&] { return SystemNow() > t; }, 5s));
  }
  // Ships both logs; the message.
  std::string ship(const std::string& opId, const std::string& inst) {
    return run(opId, inst, "SHIP_LOG", params(inst));
  }
  // Lists a ship of `inst` while the repository server is paused, and reads
  // back the agent's first restic container, which waits on it: the
  // repository's address is in the container's environment, and in no
  // argument of it (`docker inspect`) or of any process of this machine,
  // the docker client that runs it among them.
  void shipReadingRestic(const std::string& opId, const std::string& inst) {
    ASSERT_TRUE(testkit::Docker({"pause", repoServer}));
    struct unpause {
      const std::string& name;
      ~unpause() { EXPECT_TRUE(testkit::Docker({"unpause", name})); }
    } resume{repoServer};
    list(opId, inst, "SHIP_LOG", params(inst));
    json waiting;
    ASSERT_TRUE(eventually(
        [&] {
          auto ids = testkit::Docker({"ps", "-q", "--filter", std::string("ancestor=") + kResticAlias});
          for (const std::string& id : Fields(ids.value_or(""))) {
            const json c = inspect(id);
            for (const json& e : c.value("/Config/Env"_json_pointer, json::array())) {
              if (e == "RESTIC_REPOSITORY=" + repoURL) waiting = c;
            }
          }
          return !waiting.is_null();
        },
        120s))
        << "no restic container of this repository came up\n"
        << log();
    for (const char* field : {"/Path", "/Args", "/Config/Cmd", "/Config/Entrypoint"}) {
      EXPECT_THAT(waiting.value(json::json_pointer(field), json()).dump(), Not(HasSubstr(repoURLPassword))) << field;
    }
    int read = 0;
    for (const std::string& pid : fs::ReadDir("/proc").value_or(std::vector<std::string>{})) {
      if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
      auto line = fs::ReadFile("/proc/" + pid + "/cmdline");
      if (!line) continue;  // ended meanwhile
      ++read;
      std::replace(line->begin(), line->end(), '\0', ' ');
      EXPECT_THAT(*line, Not(HasSubstr(repoURLPassword))) << "process " << pid;
    }
    EXPECT_GT(read, 0);
  }

  // The first stage of the drill: the primary installation up with its
  // stores and a file, both logs shipping, a physical base and the file
  // volume synced, and one more write shipped. Fills primary, p1, baseID and
  // filesID.
  void primaryShipped() {
    primary = scope->NewInstallationID();
    p1 = drillRevision(primary, "rev-p1", false);
    serve("h1", {p1});
    startAgent();
    ASSERT_TRUE(waitStatus(primary, "rev-p1", "READY")) << log();
    ASSERT_EQ(psql(primary, "db", "postgres", "CREATE DATABASE app"), "");
    ASSERT_EQ(psql(primary, "db", "app", "CREATE TABLE rows (n int PRIMARY KEY)"), "");
    ASSERT_EQ(mariadb(primary, "CREATE TABLE shop.orders (n INT PRIMARY KEY)"), "");
    ASSERT_EQ(psql(primary, "reports", "reports", "CREATE TABLE kept (n int); INSERT INTO kept VALUES (1), (2)"), "");
    ASSERT_TRUE(testkit::Docker(
        {"exec", docker::Project(primary) + "-web-1", "sh", "-c", "echo drill-upload > /www/index.html"}));
    reached("the primary up");

    // Shipping starts, then a physical base and the file volume.
    ASSERT_NO_FATAL_FAILURE(shipReadingRestic("op-ship-0", primary));
    const std::string shipped0 = waitResult("op-ship-0");
    ASSERT_THAT(shipped0, StartsWith("COMPLETED shipped log to db=")) << log();
    ASSERT_NO_FATAL_FAILURE(write(primary, 1));
    ASSERT_NO_FATAL_FAILURE(write(primary, 2));
    json base = params(primary);
    base["baseMode"] = "PHYSICAL";
    const std::string snap = run("op-base", primary, "SNAPSHOT", base);
    ASSERT_THAT(snap, StartsWith("COMPLETED snapshotId=")) << log();
    baseID = snap.substr(std::string("COMPLETED snapshotId=").size());
    json files = params(primary);
    files["files"] = {"uploads"};
    const std::string synced = run("op-files", primary, "SYNC_FILES", files);
    ASSERT_THAT(synced, StartsWith("COMPLETED filesSnapshotId=")) << log();
    filesID = synced.substr(std::string("COMPLETED filesSnapshotId=").size());

    ASSERT_NO_FATAL_FAILURE(write(primary, 3));
    ASSERT_NO_FATAL_FAILURE(closeLogs(primary));
    const std::string shipped1 = ship("op-ship-1", primary);
    ASSERT_THAT(shipped1,
                MatchesRegex("COMPLETED shipped log to db=[0-9A-F]+/[0-9A-F]+, mdb=mysql-bin\\.[0-9]+:[0-9]+"))
        << log();
    EXPECT_EQ(pgRows(primary), "1,2,3");
    EXPECT_EQ(myRows(primary), "1,2,3");
    reached("shipping, the base and the files");
  }

  // Where the time goes, for the test's budget.
  void reached(const char* stage) const {
    std::cerr << fmt::format("drill: {} at {:.0f} s\n", stage,
                             std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
  }

  std::string repoServer, repoURL, repoURLPassword, repoPassword, dbPassword, mdbPassword;
  json pending = json::array();
  const std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
  std::string primary, baseID, filesID;
  revision::Revision p1;
};

// The directories the agent prepares for a store's tool containers belong to
// the account the store's image runs as, here not root (the kit's PostgreSQL
// image runs as postgres), and to nobody else: the WAL receiver, a container
// of that image, writes its segments into the agent's directory, and a
// container of any other account cannot look into it.
TEST_F(Drill, WalDirectoryBelongsToTheImagesOwnAccountAlone) {
  const std::string primary = scope->NewInstallationID();
  serve("h1", {drillRevision(primary, "rev-p1", false, /*dbOnly=*/true)});
  startAgent();
  ASSERT_TRUE(waitStatus(primary, "rev-p1", "READY")) << log();
  ASSERT_EQ(psql(primary, "db", "postgres", "CREATE DATABASE app"), "");
  const std::string shipped = run("op-ship", primary, "SHIP_LOG", params(primary, /*dbOnly=*/true));
  ASSERT_THAT(shipped, MatchesRegex("COMPLETED shipped log to [0-9A-F]+/[0-9A-F]+")) << log();

  // The image's account, as a container of it sees itself.
  auto ids = testkit::Docker({"run", "--rm", "--network", "none", "--label", scope->Label(), "--entrypoint", "sh",
                              testkit::kPostgresUserImage, "-c", "id -u; id -g"});
  ASSERT_TRUE(ids) << ids.error().Text();
  const std::vector<std::string> account = Fields(*ids);
  ASSERT_EQ(account.size(), 2u) << *ids;
  ASSERT_NE(account[0], "0") << "the kit's PostgreSQL image must not run as root";
  auto owner = [](const std::string& path) {
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0) return fmt::format("{} is missing", path);
    return fmt::format("{} {} {:04o}", st.st_uid, st.st_gid, st.st_mode & 07777);
  };
  const std::string shipDir = fs::Join({state, "dr", "ship", kPairing, "db"});
  const std::string walDir = fs::Join(shipDir, "wal");
  EXPECT_EQ(owner(walDir), fmt::format("{} {} 0700", account[0], account[1]));
  EXPECT_EQ(owner(fs::Join(shipDir, "pgpass")), fmt::format("{} {} 0600", account[0], account[1]));
  // The receiver wrote segments there as that account.
  auto names = fs::ReadDir(walDir);
  ASSERT_TRUE(names) << names.error().Text();
  int segments = 0;
  for (const std::string& name : *names) {
    if (!std::regex_match(name, std::regex("[0-9A-F]{24}(\\.partial)?"))) continue;
    ++segments;
    EXPECT_EQ(owner(fs::Join(walDir, name)).substr(0, account[0].size() + 1), account[0] + " ") << name;
  }
  EXPECT_GT(segments, 0) << "no WAL segment received into " << walDir << "\n" << log();
  // That account writes there; another account cannot even list it.
  const testkit::DockerOutcome writes = testkit::DockerTry(
      {"run", "--rm", "--network", "none", "--label", scope->Label(), "-v", walDir + ":/wal", "--entrypoint", "sh",
       testkit::kPostgresUserImage, "-c", "touch /wal/probe && rm /wal/probe"});
  EXPECT_TRUE(writes.ok()) << writes.Text();
  const testkit::DockerOutcome other =
      testkit::DockerTry({"run", "--rm", "--network", "none", "--label", scope->Label(), "--user", "65534:65534", "-v",
                          walDir + ":/wal:ro", testkit::kBusyboxImage, "ls", "/wal"});
  EXPECT_FALSE(other.ok()) << other.Text();
  EXPECT_THAT(other.Text(), HasSubstr("Permission denied"));
}

// The whole drill: the primary shipping (its stage reported on the way), a
// standby hydrated from the primary's ships, faults on both sides,
// point-in-time checks and a promote through an agent restart, and the
// secrets kept out of every log the agent wrote. The primary's stage is
// minutes of the drill's time: it runs here once, not again in a case of
// its own.
TEST_F(Drill, StandbysPointInTimeChecksAndPromoteOnTheRealEngine) {
  ASSERT_NO_FATAL_FAILURE(primaryShipped());
  const std::string standby = scope->NewInstallationID();

  // ---- The standby installation: its store tier up, then HYDRATEd from
  // the base, the ships, the dumps and the file volume.
  revision::Revision s1 = drillRevision(standby, "rev-s1", true);
  serve("h2", {p1, s1});
  // A standby reports its store tier alone up.
  ASSERT_TRUE(waitStatus(standby, "rev-s1", "STANDBY_AGENT_DB")) << log();
  json hydrate = params(standby);
  hydrate["snapshotId"] = baseID;
  hydrate["files"] = {"uploads"};
  hydrate["filesSnapshotId"] = filesID;
  const std::string hydrated = run("op-hydrate-1", standby, "HYDRATE", hydrate);
  ASSERT_THAT(hydrated, MatchesRegex("COMPLETED hydrated " + baseID +
                                     "; seeded=db,mdb; walSnapshots=[1-9][0-9]*; replayLsn=[0-9A-F]+/[0-9A-F]+; "
                                     "binlogFiles=[1-9][0-9]*; appliedTo=mysql-bin\\.[0-9]+:[0-9]+"))
      << log();
  EXPECT_EQ(psql(standby, "db", "app", "SELECT pg_is_in_recovery()"), "t");
  EXPECT_EQ(pgRows(standby), "1,2,3");
  EXPECT_EQ(myRows(standby), "1,2,3");
  EXPECT_EQ(psql(standby, "reports", "reports", "SELECT count(*) FROM kept"), "2");
  auto upload = testkit::Docker({"run", "--rm", "-v", docker::Project(standby) + "_uploads:/www:ro", "--label",
                                 scope->Label(), testkit::kBusyboxImage, "cat", "/www/index.html"});
  EXPECT_EQ(upload.value_or(upload.error().Text()), "drill-upload");
  reached("the first hydrate");

  // ---- The primary's databases restart between two ships: shipping
  // resumes, and the binlog the restart closed is shipped and replayed.
  ASSERT_NO_FATAL_FAILURE(write(primary, 4));
  ASSERT_TRUE(testkit::Docker({"restart", docker::Project(primary) + "-db-1", docker::Project(primary) + "-mdb-1"}));
  ASSERT_TRUE(eventually([&] { return psql(primary, "db", "app", "SELECT 1") == "1"; }, 120s));
  ASSERT_TRUE(eventually([&] { return mariadb(primary, "SELECT 1") == "1"; }, 120s));
  // The receivers shared the restarted containers' network: the next ship
  // puts them back, and later writes reach them.
  const std::string resumed = ship("op-ship-resume", primary);
  ASSERT_THAT(resumed, StartsWith("COMPLETED shipped log to db=")) << log();
  ASSERT_NO_FATAL_FAILURE(write(primary, 5));
  // A point in time between writes 5 and 6, a whole second after 5 and
  // before 6: binlog events carry whole seconds.
  const TimePoint mark = waitPastSecond();
  ASSERT_NO_FATAL_FAILURE(waitPast(mark + 1s));
  ASSERT_NO_FATAL_FAILURE(write(primary, 6));
  ASSERT_NO_FATAL_FAILURE(closeLogs(primary));
  const std::string shipped2 = ship("op-ship-2", primary);
  ASSERT_THAT(shipped2, MatchesRegex("COMPLETED shipped log to db=[0-9A-F]+/[0-9A-F]+, mdb=mysql-bin\\.[0-9]+:[0-9]+"))
      << log();
  reached("the restart of the primary's databases");

  // ---- The standby's database is killed during a hydrate (while the
  // shipped WAL is pulled into it); that hydrate or the next one brings it
  // back, without seeding it anew.
  list("op-hydrate-2", standby, "HYDRATE", hydrate);
  const std::string standbyDB = docker::Project(standby) + "-db-1";
  // A helper or restic sharing the database's volume is the hydrate at
  // work on it.
  bool during = false;
  ASSERT_TRUE(eventually(
      [&] {
        auto ids =
            testkit::Docker({"ps", "-q", "--no-trunc", "--filter", "volume=" + docker::Project(standby) + "_pgdata"});
        during = ids && Fields(*ids).size() > 1;
        return during || !resultsOf("op-hydrate-2").empty();
      },
      120s))
      << log();
  ASSERT_TRUE(testkit::Docker({"kill", standbyDB}));
  const std::string afterKill = waitResult("op-hydrate-2");
  std::cerr << "drill: the standby's database killed " << (during ? "during" : "after") << " the hydrate, which gave "
            << afterKill << "\n";
  std::string recovered = afterKill;
  if (!during || !afterKill.starts_with("COMPLETED")) {
    recovered = run("op-hydrate-3", standby, "HYDRATE", hydrate);
  }
  EXPECT_THAT(recovered, MatchesRegex("COMPLETED hydrated " + baseID +
                                      "; seeded=none; walSnapshots=[0-9]+; replayLsn=[0-9A-F]+/[0-9A-F]+; "
                                      "binlogFiles=[0-9]+; appliedTo=mysql-bin\\.[0-9]+:[0-9]+"))
      << afterKill << "\n"
      << log();
  EXPECT_EQ(pgRows(standby), "1,2,3,4,5,6");
  EXPECT_EQ(myRows(standby), "1,2,3,4,5,6");
  reached("the hydrate with the standby killed");

  // ---- VERIFY to the point between writes 5 and 6: the scratch copies
  // hold 5 and not 6; then a DRILL to the latest holds 6. Nothing is left.
  json verify = hydrate;
  verify.erase("files");
  verify.erase("filesSnapshotId");
  verify["targetTime"] = FormatRFC3339(mark);
  auto assertion = [](const char* kind, const char* engine, const char* database, const std::string& query) {
    return json{{"kind", kind}, {"engine", engine}, {"database", database}, {"query", query}, {"min", 1}};
  };
  verify["assertions"] = {
      assertion("pg-through-5", "postgres", "app", "SELECT count(*) - 4 FROM rows WHERE n <= 5"),
      assertion("pg-none-after", "postgres", "app", "SELECT 1 - count(*) FROM rows WHERE n > 5"),
      assertion("my-through-5", "mysql", "shop", "SELECT COUNT(*) - 4 FROM orders WHERE n <= 5"),
      assertion("my-none-after", "mysql", "shop", "SELECT 1 - COUNT(*) FROM orders WHERE n > 5"),
      assertion("reports-kept", "postgres", "reports", "SELECT count(*) - 1 FROM kept"),
  };
  const std::string recoveredTo = "recoveredTo=[0-9-]+ [0-9:.]+\\+00,[0-9-]+T[0-9:]+Z";
  const std::string verified = run("op-verify", standby, "VERIFY", verify);
  EXPECT_THAT(verified, MatchesRegex("COMPLETED verified " + baseID + "; " + recoveredTo)) << log();
  json drill = verify;
  drill.erase("targetTime");
  drill["assertions"] = {
      assertion("pg-all", "postgres", "app", "SELECT count(*) - 5 FROM rows"),
      assertion("my-all", "mysql", "shop", "SELECT COUNT(*) - 5 FROM orders"),
  };
  const std::string drilled = run("op-drill", standby, "DRILL", drill);
  EXPECT_THAT(drilled, MatchesRegex("COMPLETED drill ok; restoreSeconds=[0-9]+; replaySeconds=[0-9]+; " + recoveredTo))
      << log();
  // Nothing of the checks is left: no scratch container, no volume.
  const std::string pitrFilter = "name=drpitr-" + docker::Project(standby);
  auto containersLeft = testkit::Docker({"container", "ls", "-a", "-q", "--filter", pitrFilter});
  EXPECT_EQ(containersLeft.value_or(containersLeft.error().Text()), "");
  auto volumesLeft = testkit::Docker({"volume", "ls", "-q", "--filter", pitrFilter});
  EXPECT_EQ(volumesLeft.value_or(volumesLeft.error().Text()), "");
  reached("the point-in-time checks");

  // ---- PROMOTE after a last write and ship. The agent is killed once the
  // PostgreSQL standby has left recovery, and started again: the promote
  // ends once, completed or failed naming what is promoted.
  ASSERT_NO_FATAL_FAILURE(write(primary, 7));
  ASSERT_NO_FATAL_FAILURE(closeLogs(primary));
  const std::string last = ship("op-ship-3", primary);
  ASSERT_THAT(last, StartsWith("COMPLETED shipped log to db=")) << log();
  json promote = params(standby);
  promote["logPosition"] = last.substr(std::string("COMPLETED shipped log to ").size());
  const auto promoteSent = std::chrono::steady_clock::now();
  list("op-promote", standby, "PROMOTE", promote);
  ASSERT_TRUE(eventually([&] { return psql(standby, "db", "app", "SELECT pg_is_in_recovery()") == "f"; }, 300s))
      << log();
  killAgent();
  startAgent();
  const std::string promoted = waitResult("op-promote");
  const auto promoteDone = std::chrono::steady_clock::now();
  // A run after the restart still says where each standby was promoted.
  EXPECT_THAT(promoted, MatchesRegex("COMPLETED promoted; [0-9]+ services up; replayLsn=[0-9A-F]+/[0-9A-F]+; "
                                     "appliedTo=mysql-bin\\.[0-9]+:[0-9]+|FAILED promote: .*promoted: .*"))
      << log();
  EXPECT_EQ(psql(standby, "db", "app", "SELECT pg_is_in_recovery()"), "f");
  EXPECT_EQ(pgRows(standby), "1,2,3,4,5,6,7");
  EXPECT_EQ(myRows(standby), "1,2,3,4,5,6,7");
  EXPECT_EQ(psql(standby, "db", "app", "INSERT INTO rows VALUES (8)"), "");
  EXPECT_EQ(mariadb(standby, "INSERT INTO shop.orders VALUES (8)"), "");
  // The installation is whole and healthy.
  ASSERT_TRUE(eventually(
      [&] {
        for (const char* service : {"db", "mdb", "reports"}) {
          const json c = inspect(docker::Project(standby) + "-" + service + "-1");
          if (c.is_null() || c["State"]["Health"]["Status"] != "healthy") return false;
        }
        return inspect(docker::Project(standby) + "-web-1")["State"]["Running"] == true;
      },
      120s))
      << log();
  const auto healthy = std::chrono::steady_clock::now();
  // No second result, however many polls went by.
  const size_t polls = platform.RequestsTo("GET", "/agent/v1/desired-state").size();
  EXPECT_TRUE(
      eventually([&] { return platform.RequestsTo("GET", "/agent/v1/desired-state").size() >= polls + 5; }, 60s));
  EXPECT_EQ(resultsOf("op-promote").size(), 1u) << log();
  std::cerr << fmt::format("drill: PROMOTE sent to result {:.1f} s, to every service healthy {:.1f} s\n",
                           std::chrono::duration<double>(promoteDone - promoteSent).count(),
                           std::chrono::duration<double>(healthy - promoteSent).count());
  reached("the promote");

  // The platform's next revision drops the standby flag; the agent takes it
  // as the installation's own.
  revision::Revision s2 = drillRevision(standby, "rev-s2", false);
  const size_t before = statuses(standby).size();
  serve("h3", {p1, s2});
  ASSERT_TRUE(waitStatus(standby, "rev-s2", "READY", 240s, before)) << log();

  stopAgent();
  for (const std::string& secret : {dbPassword, mdbPassword, repoPassword, repoURLPassword}) {
    EXPECT_THAT(log(), Not(HasSubstr(secret)));
  }
}

}  // namespace
}  // namespace tavrin::cmd
