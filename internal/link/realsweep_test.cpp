// Sweeps with the real PostgreSQL handler: probes against a real server, and
// what a failing grant's output may carry to the platform, the log and
// telemetry.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/link/manager.h"
#include "internal/link/testutil_test.h"
#include "internal/link/toolkit.h"
#include "internal/telemetry/telemetry.h"
#include "testing/dbserver/postgres.h"
#include "testing/fakedocker/fakedocker.h"
#include "testing/otlpsink/otlp_sink.h"

namespace tavrin::link {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using testutil::CapturingLog;
using testutil::RecordingReporter;
using testutil::TempDir;

revision::Link realProvider(int port) {
  revision::Link l = testkit::ProviderLink("lnk-real");
  l.Handler = "postgres-readonly-role";
  l.Generation = 6;
  l.Alias = "127.0.0.1";  // where the toolbox's psql finds the server here
  l.Network = "tavrin-link-real";
  l.Endpoint.Port = port;
  l.Peer.Project = "tavrin-cons";
  l.Params = {{"database", testutil::raw("\"probe_db\"")}};
  l.PreviousCredentialRef = revision::LinkCredentialRef{"PREV_USER", "PREV_PASSWORD"};
  l.AdminRef = revision::LinkAdminRef{"postgres", "", "PG_ADMIN_PASSWORD"};
  return l;
}

revision::Link realConsumer() {
  revision::Link l = testkit::ConsumerLink("lnk-real");
  l.Generation = 2;
  l.Network = "tavrin-link-real";
  l.Peer.Project = "tavrin-prov";
  return l;
}

// Fixture for sweeps that run the real link toolbox; the directory, reporter, log capture,
// passwords and clock live here, so they persist across the separate Manager objects each sweep
// builds.
class RealSweep : public testutil::ToolsRunHere {
 protected:
  // Each call builds a new Manager over the same state directory, reporter and log, so only the
  // marker files and the clock carry state from one sweep to the next. The admin password is
  // captured by value.
  Manager manager(const std::string& adminPassword) {
    Manager m;
    m.StateDir = dir.path();
    m.Reporter = reporter;
    m.Log = log::Logger(logs);
    // Only "inst-p" gets credentials; the consumer installation receives an empty table. PREV_USER
    // and PREV_PASSWORD, the keys named by the provider's PreviousCredentialRef, are filled only
    // once a test sets previousPassword.
    m.EnvFor = [this, adminPassword](const std::string& id) -> Result<Table> {
      if (id != "inst-p") return Table{};
      Table env = {
          {"LINK_USER", "probe_reader"}, {"LINK_PASSWORD", linkPassword}, {"PG_ADMIN_PASSWORD", adminPassword}};
      if (!previousPassword.empty()) {
        env["PREV_USER"] = "probe_reader_old";
        env["PREV_PASSWORD"] = previousPassword;
      }
      return env;
    };
    // Reads the fixture's clock through this, so a test moves time for the next sweep just by
    // assigning clock.
    m.Now = [this] { return clock; };
    return m;
  }
  std::map<std::string, revision::Revision> revisions(int port) {
    revision::Revision p, c;
    p.InstallationID = "inst-p";
    c.InstallationID = "inst-c";
    p.Action = c.Action = "APPLY";
    p.Links = {realProvider(port)};
    c.Links = {realConsumer()};
    return {{"inst-p", p}, {"inst-c", c}};
  }
  // The manager keeps its markers in a "links" directory under StateDir, which the second test
  // also reads directly as lnk-real.json.
  std::optional<detail::marker> marker() const { return detail::readMarker(fs::Join(dir.path(), "links"), "lnk-real"); }
  // Walks the reports from newest to oldest and returns the latest probe. It returns nullopt when
  // no report since the last Clear carries one.
  std::optional<ProbeReport> lastProbe() const {
    for (auto it = reporter->sent.rbegin(); it != reporter->sent.rend(); ++it) {
      if (it->Status.Probe) return it->Status.Probe;
    }
    return std::nullopt;
  }

  TempDir dir;
  std::shared_ptr<RecordingReporter> reporter = std::make_shared<RecordingReporter>();
  std::shared_ptr<CapturingLog> logs = std::make_shared<CapturingLog>();
  std::string linkPassword = "Link-Secret-42";
  std::string previousPassword;
  TimePoint clock = FromUnixSeconds(1'800'000'000);
};

TEST_F(RealSweep, ProbesOfARealServer) {
  auto pg = testkit::SharedPostgres();
  ASSERT_TRUE(pg) << pg.error().Text();
  testkit::Postgres& server = **pg;
  ASSERT_TRUE(server.Psql("postgres", "DROP DATABASE IF EXISTS probe_db; CREATE DATABASE probe_db;"));
  const auto revs = revisions(server.Port());
  // Every later sweep time is an offset from this first apply, which establishes both sides and
  // stores the hash.
  const TimePoint applied = clock;
  manager(server.Password()).Reconcile(Context::Background(), revs);
  ASSERT_EQ(marker()->State, "ESTABLISHED") << logs->All();
  const std::string hash = marker()->AppliedHash;
  ASSERT_FALSE(hash.empty());

  // Due: the link's own user logs in.
  clock = applied + 301s;
  reporter->Clear();
  manager(server.Password()).Reconcile(Context::Background(), revs);
  ASSERT_TRUE(lastProbe()) << logs->All();
  EXPECT_TRUE(lastProbe()->OK) << lastProbe()->Message;
  EXPECT_EQ(marker()->LastProbeAt, applied + 301s);
  EXPECT_EQ(marker()->AppliedHash, hash);

  // Someone changed the role's password behind the agent's back.
  ASSERT_TRUE(server.Psql("postgres", "ALTER ROLE probe_reader PASSWORD 'changed-elsewhere';"));
  clock = applied + 602s;
  reporter->Clear();
  manager(server.Password()).Reconcile(Context::Background(), revs);
  ASSERT_TRUE(lastProbe());
  EXPECT_FALSE(lastProbe()->OK);
  EXPECT_THAT(lastProbe()->Message, HasSubstr("toolbox probe link at 127.0.0.1: "));
  EXPECT_THAT(lastProbe()->Message, HasSubstr("password authentication failed"));
  // A failed probe leaves the state at ESTABLISHED but empties AppliedHash, so the next sweep no
  // longer matches the stored hash.
  EXPECT_EQ(marker()->State, "ESTABLISHED");
  EXPECT_EQ(marker()->AppliedHash, "");
  EXPECT_EQ(marker()->LastProbeAt, applied + 602s);

  // The next sweep applies the link again, which sets the password back.
  clock = applied + 603s;
  reporter->Clear();
  manager(server.Password()).Reconcile(Context::Background(), revs);
  EXPECT_THAT(reporter->Lines(), ElementsAre("PROVIDER ESTABLISHED", "CONSUMER ESTABLISHED"));
  EXPECT_EQ(marker()->AppliedHash, hash);
  EXPECT_EQ(marker()->LastProbeAt, applied + 603s);
  // Logging in with the link's own password proves the re-apply restored it on the server.
  auto back = server.PsqlAs("probe_reader", linkPassword, "probe_db", "SELECT 1;");
  EXPECT_TRUE(back) << back.error().Text();

  // The server is down.
  ASSERT_TRUE(server.Stop());
  clock = applied + 904s;
  reporter->Clear();
  manager(server.Password()).Reconcile(Context::Background(), revs);
  // Resume comes before the checks, so a failed expectation cannot leave the shared server stopped
  // for other tests.
  ASSERT_TRUE(server.Resume());
  ASSERT_TRUE(lastProbe());
  EXPECT_FALSE(lastProbe()->OK);
  EXPECT_THAT(lastProbe()->Message, HasSubstr("127.0.0.1"));
  EXPECT_EQ(marker()->AppliedHash, "");
}

// psql quotes a failing statement; whatever it printed reaches the report,
// the marker, the log and telemetry only with the passwords masked.
TEST_F(RealSweep, FailingGrantNeverCarriesAPassword) {
  const std::string admin = "Admin-Secret-7";
  previousPassword = "Prev-Secret-9";
  // Every "run" the tools issue exits with status 3. The output echoes the link password inside a
  // quoted statement and the admin and previous passwords as free text, including a PGPASSWORD
  // line.
  fakedocker::Scenario s;
  s.rules = {fakedocker::Prefix(
      {"run"}, fakedocker::Fail(3,
                                "psql:<stdin>:3: ERROR:  syntax error at or near \"WITH\"\n"
                                "LINE 1: ALTER ROLE \"probe_reader\" WITH LOGIN PASSWORD 'Link-Secret-42';\n"
                                "connected as postgres with Admin-Secret-7, retiring Prev-Secret-9\n"
                                "PGPASSWORD=Admin-Secret-7\n"))};
  fake.SetScenario(s);

  testkit::OtlpSink sink;
  // Log lines pass through the meter's handler into the capture, so the same records reach both
  // logs and the OTLP sink.
  auto meter = telemetry::New(sink.URL(), {{"service.name", "tavrin-agent"}});
  Manager m = manager(admin);
  m.Log = log::Logger(meter->LogHandler(logs));
  m.Meter = meter.get();
  // Port 5432 is never contacted; the fake answers every tool call.
  m.Reconcile(Context::Background(), revisions(5432));

  const std::vector<std::string> secrets = {"Link-Secret-42", "Admin-Secret-7", "Prev-Secret-9"};
  ASSERT_EQ(reporter->sent.size(), 1u);
  const std::string message = reporter->sent[0].Status.Message;
  EXPECT_EQ(reporter->sent[0].Status.State, "FAILED");
  EXPECT_THAT(message, HasSubstr("toolbox grant read-only on probe_db: exit status 3: psql:<stdin>:3: ERROR:"));
  EXPECT_THAT(message, HasSubstr("PASSWORD '***'"));
  // Masking covers passwords in free text, not only inside a PASSWORD '...' literal.
  EXPECT_THAT(message, HasSubstr("connected as postgres with ***, retiring ***"));
  const std::string markerText = fs::ReadFile(fs::Join({dir.path(), "links", "lnk-real.json"})).value();
  const std::string logText = logs->All();
  EXPECT_THAT(logText, HasSubstr("WARN link reconcile failed link=lnk-real error=toolbox grant read-only"));
  // Flushing first ensures the exported log bodies have reached the sink before it is read.
  ASSERT_TRUE(telemetry::Flush(meter.get(), Context::Background()));
  std::string telemetryText;
  for (const auto& body : sink.Logs()) telemetryText += body;
  EXPECT_THAT(telemetryText, HasSubstr("retiring ***"));
  for (const std::string& secret : secrets) {
    EXPECT_THAT(message, Not(HasSubstr(secret)));
    EXPECT_THAT(markerText, Not(HasSubstr(secret)));
    EXPECT_THAT(logText, Not(HasSubstr(secret)));
    EXPECT_THAT(telemetryText, Not(HasSubstr(secret)));
  }
  // The tool got its password through its environment, never its arguments.
  for (const auto& call : fake.Calls()) {
    for (const std::string& secret : secrets) EXPECT_THAT(call.Line(), Not(HasSubstr(secret)));
  }
}

}  // namespace
}  // namespace tavrin::link
