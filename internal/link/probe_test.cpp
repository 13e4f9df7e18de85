/*
 * Drives Manager::Reconcile sweeps over one provider and one consumer installation and checks when
 * link probes run and what they leave behind. ProbeFixture builds each Manager with a fake clock
 * and a toolbox runner that records the docker call and moves the clock on 1.5s. A reporter and a
 * meter record what they receive. Between sweeps, state survives only in the marker files under
 * the temp directory and in the fixture's own fields. The tests move the clock around the probe
 * interval, make probes fail or hang, and read markers back, and the last test checks
 * linkProbeCommand's argv and env for each kind.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/link/manager.h"
#include "internal/link/testutil_test.h"

namespace tavrin::link {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testutil::RecordingHandler;
using testutil::RecordingReporter;
using testutil::ScriptedDocker;
using testutil::TempDir;

// Keeps each probe as one "linkID kind result" string plus the last duration, so tests can match
// them with ElementsAre.
class recordingMeter final : public telemetry::LinkRecorder {
 public:
  void RecordLinkApply(const std::string& kind, const std::string& role, const std::string& result) override {
    applies.push_back(kind + " " + role + " " + result);
  }
  void RecordLinkProbe(const std::string& linkID, const std::string& kind, const std::string& result,
                       double seconds) override {
    probes.push_back(linkID + " " + kind + " " + result);
    lastSeconds = seconds;
  }
  std::vector<std::string> applies;
  std::vector<std::string> probes;
  double lastSeconds = -1;
};

revision::Link probeProvider(std::string id, std::string kind = "database/postgres") {
  revision::Link l = testkit::ProviderLink(std::move(id), std::move(kind));
  l.Handler = "rec-provider";
  l.Generation = 4;
  l.Alias = "db-alias";
  l.Network = "tavrin-link-" + l.LinkID;
  l.Peer.Project = "tavrin-cons";
  return l;
}

revision::Link probeConsumer(std::string id) {
  revision::Link l = testkit::ConsumerLink(std::move(id));
  l.Peer.Project = "tavrin-prov";
  return l;
}

class ProbeFixture : public ::testing::Test {
 protected:
  // Each call yields a fresh Manager, so nothing held in memory, including the set of
  // installations probed this sweep, carries over; only marker files do.
  Manager manager() {
    Manager m;
    m.StateDir = dir.path();
    m.Docker.Runner = docker.Func();
    m.Reporter = reporter;
    m.Log = log::Logger();
    m.EnvFor = [](const std::string&) -> Result<Table> {
      return Table{{"LINK_USER", "reader"}, {"LINK_PASSWORD", "link-pass"}};
    };
    m.Handlers = &registry;
    m.Meter = &meter;
    m.Now = [this] { return clock; };
    m.ToolboxRunner = [this](const Context&, const dockercli::Call& call) -> dockercli::Outcome {
      // Args and env assignments are recorded apart, so a test can see that a password shows up
      // only on the env side.
      tools.push_back(Join(call.Args, " ") + " | " + Join(dockercli::EnvAssignments(call.Env), ","));
      clock += 1500ms;  // the probe takes a while
      if (probeFails) {
        return {.Exit = Fail("toolbox probe link at db-alias: exit status 2: password authentication failed")};
      }
      return {};
    };
    return m;
  }

  // Every id becomes a provider link in inst-p and a consumer link in inst-c, so all ids share one
  // provider installation.
  std::map<std::string, revision::Revision> revisions(std::vector<std::string> ids,
                                                      std::string kind = "database/postgres") {
    revision::Revision p, c;
    p.InstallationID = "inst-p";
    c.InstallationID = "inst-c";
    p.Action = c.Action = "APPLY";
    for (const auto& id : ids) {
      p.Links.push_back(probeProvider(id, kind));
      c.Links.push_back(probeConsumer(id));
    }
    return {{"inst-p", p}, {"inst-c", c}};
  }
  std::string markers() const { return fs::Join(dir.path(), "links"); }
  // Only reports carrying a Probe count, which leaves apply reports out.
  std::vector<std::string> probeReports() const {
    std::vector<std::string> out;
    for (const auto& s : reporter->sent) {
      if (s.Status.Probe) out.push_back(s.LinkID + (s.Status.Probe->OK ? " ok" : " failed"));
    }
    return out;
  }
  void sweep(std::map<std::string, revision::Revision> revs) {
    reporter->Clear();
    tools.clear();
    Manager m = manager();
    m.Reconcile(Context::Background(), revs);
  }

  TempDir dir;
  std::shared_ptr<RecordingHandler::Book> book = std::make_shared<RecordingHandler::Book>();
  Registry registry{{std::make_shared<RecordingHandler>("rec-provider", book)}};
  std::shared_ptr<RecordingReporter> reporter = std::make_shared<RecordingReporter>();
  ScriptedDocker docker;
  recordingMeter meter;
  std::vector<std::string> tools;
  bool probeFails = false;
  // A fixed start keeps the marker times exact and comparable.
  TimePoint clock = FromUnixSeconds(1'800'000'000);
};

TEST_F(ProbeFixture, ProbedOneIntervalAfterTheApplyAndEveryIntervalAfter) {
  const TimePoint applied = clock;
  sweep(revisions({"lnk-a"}));
  ASSERT_EQ(book->calls.size(), 1u);
  EXPECT_THAT(meter.applies, ElementsAre("database/postgres PROVIDER ok"));
  // The apply itself stamps LastProbeAt, so the first probe comes one interval after the apply
  // rather than at once.
  EXPECT_EQ(detail::readMarker(markers(), "lnk-a")->LastProbeAt, applied);

  // With the default interval, 300s here, 299s is one second short and nothing runs; at exactly
  // 300s the strict less-than check lets the probe through.
  clock = applied + 299s;
  sweep(revisions({"lnk-a"}));
  EXPECT_THAT(tools, IsEmpty());

  clock = applied + 300s;
  sweep(revisions({"lnk-a"}));
  // The -e names PGPASSWORD without its value, which appears only after the bar; -d is empty
  // because these revisions set no databases.
  EXPECT_THAT(tools, ElementsAre("run --rm --network tavrin-link-lnk-a -e PGPASSWORD postgres:16-alpine psql -h "
                                 "db-alias -p 5432 -U reader -d  -t -c select 1 | PGPASSWORD=link-pass"));
  EXPECT_THAT(probeReports(), ElementsAre("lnk-a ok"));
  ASSERT_EQ(reporter->sent.size(), 1u);
  EXPECT_EQ(reporter->sent[0].Status.State, "ESTABLISHED");
  EXPECT_EQ(reporter->sent[0].Status.Generation, 4);
  EXPECT_TRUE(reporter->sent[0].Status.Exports.empty());
  EXPECT_THAT(meter.probes, ElementsAre("lnk-a database/postgres ok"));
  // The 1.5s is the runner's clock step between the probe's start and end.
  EXPECT_DOUBLE_EQ(meter.lastSeconds, 1.5);
  auto m = detail::readMarker(markers(), "lnk-a");
  // The stored time is the probe's start, not its end at 301.5s.
  EXPECT_EQ(m->LastProbeAt, applied + 300s);
  EXPECT_FALSE(m->AppliedHash.empty());
  EXPECT_EQ(book->calls.size(), 1u);  // no apply

  // A shorter interval of the manager's own.
  clock = applied + 400s;
  reporter->Clear();
  tools.clear();
  Manager quick = manager();
  // Last probe at 300s and now 400s: 100s is at least 60s, so this manager probes where the
  // default would wait until 600s.
  quick.ProbeInterval = 60s;
  quick.Reconcile(Context::Background(), revisions({"lnk-a"}));
  EXPECT_THAT(probeReports(), ElementsAre("lnk-a ok"));
}

TEST_F(ProbeFixture, AFailedProbeReportsAndMakesTheNextSweepApply) {
  sweep(revisions({"lnk-a"}));
  clock += 301s;
  probeFails = true;
  sweep(revisions({"lnk-a"}));
  ASSERT_EQ(reporter->sent.size(), 1u);
  ASSERT_TRUE(reporter->sent[0].Status.Probe);
  EXPECT_FALSE(reporter->sent[0].Status.Probe->OK);
  EXPECT_EQ(reporter->sent[0].Status.Probe->Message,
            "toolbox probe link at db-alias: exit status 2: password authentication failed");
  EXPECT_THAT(meter.probes, ElementsAre("lnk-a database/postgres error"));
  auto m = detail::readMarker(markers(), "lnk-a");
  EXPECT_EQ(m->State, "ESTABLISHED");
  // The cleared hash is what makes the next sweep apply the link again.
  EXPECT_EQ(m->AppliedHash, "");
  EXPECT_EQ(book->calls.size(), 1u);

  probeFails = false;
  sweep(revisions({"lnk-a"}));
  EXPECT_EQ(book->calls.size(), 2u);  // applied again
  EXPECT_FALSE(detail::readMarker(markers(), "lnk-a")->AppliedHash.empty());
  // The reapply stamps LastProbeAt anew, so no probe follows in that sweep.
  EXPECT_THAT(tools, IsEmpty());  // a fresh apply restarts the interval
}

TEST_F(ProbeFixture, AMarkerThatCannotBeWrittenAfterAProbeIsLogged) {
  sweep(revisions({"lnk-a"}));
  clock += 301s;
  reporter->Clear();
  auto logs = std::make_shared<testutil::CapturingLog>();
  Manager m = manager();
  m.Log = log::Logger(logs);
  // The markers directory goes away while the probe runs; a file takes its place.
  m.ToolboxRunner = [this, run = m.ToolboxRunner](const Context& ctx, const dockercli::Call& call) {
    EXPECT_TRUE(fs::RemoveAll(markers()));
    EXPECT_TRUE(fs::WriteFile(markers(), "", 0600));
    return run(ctx, call);
  };
  m.Reconcile(Context::Background(), revisions({"lnk-a"}));
  EXPECT_THAT(probeReports(), ElementsAre("lnk-a ok"));
  EXPECT_THAT(logs->Lines(), ::testing::Contains("WARN link marker write failed link=lnk-a path=" + markers() +
                                                 "/lnk-a.json error=mkdir " + markers() + ": not a directory"));
}

TEST_F(ProbeFixture, OneProbePerProviderInstallationPerSweep) {
  sweep(revisions({"lnk-a", "lnk-b"}));
  clock += 301s;
  sweep(revisions({"lnk-a", "lnk-b"}));
  // Both links sit in inst-p, so lnk-a takes the one probe and lnk-b stays due; next sweep lnk-a
  // was probed 1.5 fake seconds ago, so lnk-b gets the turn, and after that neither is due.
  EXPECT_THAT(probeReports(), ElementsAre("lnk-a ok"));
  sweep(revisions({"lnk-a", "lnk-b"}));
  EXPECT_THAT(probeReports(), ElementsAre("lnk-b ok"));
  sweep(revisions({"lnk-a", "lnk-b"}));
  EXPECT_THAT(probeReports(), IsEmpty());
}

TEST_F(ProbeFixture, MarkersWithoutProbeTimeAreProbedAtOnce) {
  sweep(revisions({"lnk-a"}));
  auto m = detail::readMarker(markers(), "lnk-a");
  // With no probe time, the interval check is skipped and the link counts as due.
  m->LastProbeAt.reset();
  ASSERT_TRUE(detail::writeMarker(markers(), *m));
  sweep(revisions({"lnk-a"}));
  EXPECT_THAT(probeReports(), ElementsAre("lnk-a ok"));
}

TEST_F(ProbeFixture, NeverProbed) {
  // A kind without a probe: its marker is not touched.
  sweep(revisions({"lnk-s"}, "broker/solace"));
  // Marker bytes are compared before and after to show the kind without a probe leaves it
  // untouched.
  auto before = fs::ReadFile(fs::Join(markers(), "lnk-s.json"));
  clock += 3600s;
  sweep(revisions({"lnk-s"}, "broker/solace"));
  EXPECT_THAT(tools, IsEmpty());
  EXPECT_THAT(reporter->sent, IsEmpty());
  EXPECT_EQ(fs::ReadFile(fs::Join(markers(), "lnk-s.json")).value(), before.value());

  // A suspended installation.
  auto revs = revisions({"lnk-a"});
  revs["inst-p"].Action = "SUSPEND";
  sweep(revs);
  clock += 3600s;
  sweep(revs);
  EXPECT_THAT(tools, IsEmpty());
}

TEST_F(ProbeFixture, AProbeThatHangsIsCutOff) {
  sweep(revisions({"lnk-a"}));
  clock += 301s;
  Manager m = manager();
  // A 100ms bound against a 30s sleep; the wall-clock check below only passes if the context cuts
  // the sleep.
  m.ProbeTimeout = 100ms;
  m.ToolboxRunner = [](const Context& ctx, const dockercli::Call&) -> dockercli::Outcome {
    ctx.Sleep(30s);
    return {.Exit = Fail(Wrap(ctx.Err().value_or(Error("exit status 1")), "toolbox probe link at db-alias"))};
  };
  reporter->Clear();
  const auto start = std::chrono::steady_clock::now();
  m.Reconcile(Context::Background(), revisions({"lnk-a"}));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  ASSERT_EQ(reporter->sent.size(), 1u);
  EXPECT_EQ(reporter->sent[0].Status.Probe->Message, "toolbox probe link at db-alias: context deadline exceeded");
}

TEST(LinkProbeCommand, ByKind) {
  // The shell runs $1 if it is on the PATH, else $2, passing the rest on; mysql-tool only fills
  // $0.
  const std::string chooser = "c=\"$1\"; command -v \"$c\" >/dev/null 2>&1 || c=\"$2\"; shift 2; exec \"$c\" \"$@\"";
  Request base;
  base.Alias = "db-alias";
  // The first entry is empty, yet every expected argv below uses app.
  base.Params = {{"databases", testutil::raw("[\"\",\"app\",\"two\"]")}};
  struct Case {
    std::string kind;
    std::int64_t port;
    std::vector<std::string> argv;
    Table env;
  };
  const std::vector<Case> cases = {
      {"database/postgres",
       0,
       {"psql", "-h", "db-alias", "-p", "5432", "-U", "u", "-d", "app", "-t", "-c", "select 1"},
       {{"PGPASSWORD", "p w"}}},
      {"database/postgres",
       6543,
       {"psql", "-h", "db-alias", "-p", "6543", "-U", "u", "-d", "app", "-t", "-c", "select 1"},
       {{"PGPASSWORD", "p w"}}},
      {"database/mysql",
       0,
       {"sh", "-c", chooser, "mysql-tool", "mariadb", "mysql", "-h", "db-alias", "-P", "3306", "-u", "u",
        "--protocol=TCP", "-D", "app", "-e", "select 1"},
       {{"MYSQL_PWD", "p w"}}},
      {"database/mongodb",
       0,
       {"mongosh", "--host", "db-alias", "--port", "27017", "--quiet", "--eval",
        "const target = db.getSiblingDB(\"admin\");\n"
        "target.auth(process.env.TAVRIN_MONGO_LINK_USER, process.env.TAVRIN_MONGO_LINK_PASSWORD);\n"
        "target.runCommand({ping: 1});\n"},
       {{"TAVRIN_MONGO_LINK_USER", "u"}, {"TAVRIN_MONGO_LINK_PASSWORD", "p w"}}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.kind);
    Request req = base;
    // Port 0 takes the kind's default; 6543 is passed through.
    req.Endpoint.Port = tc.port;
    auto cmd = detail::linkProbeCommand(tc.kind, "u", "p w", req);
    ASSERT_TRUE(cmd.has_value());
    EXPECT_THAT(cmd->Argv, ElementsAreArray(tc.argv));
    EXPECT_EQ(cmd->Env, tc.env);
    EXPECT_EQ(cmd->Desc, "probe link at db-alias");
    EXPECT_TRUE(cmd->Stdin.empty());
  }
  Request mongo = base;
  // ConnectHost replaces the alias both as host and in Desc.
  mongo.ConnectHost = "10.0.0.9";
  mongo.Params = {{"authDatabase", testutil::raw("\"a\\\"b\"")}};
  auto m = detail::linkProbeCommand("database/mongodb", "u", "p", mongo);
  // The quote inside the value comes out escaped, so it cannot end the script's string.
  EXPECT_THAT(m->Argv[7], HasSubstr("db.getSiblingDB(\"a\\\"b\");"));
  EXPECT_EQ(m->Desc, "probe link at 10.0.0.9");
  EXPECT_FALSE(detail::linkProbeCommand("broker/solace", "u", "p", base).has_value());
}

}  // namespace
}  // namespace tavrin::link
