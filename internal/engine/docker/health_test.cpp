/*
 * Tests the docker engine's health wait and its helpers: parsing `compose ps` output in its array
 * and line forms, the health and readiness derived from each entry, the tail and byte cut of
 * output sent as progress events, and the choice of the wait's bound. The WaitHealthy fixture runs
 * the real waiter against a fake docker binary and a fake clock, so poll counts, soak messages and
 * time-outs can be checked exactly. Each scripted sequence keeps repeating its last answer once
 * used up, which is why a two-answer script can give five polls.
 */
#include <gtest/gtest.h>

#include "internal/base/files.h"
#include "internal/base/strings.h"
#include "internal/engine/docker/engine.h"
#include "internal/engine/docker/testutil_test.h"
#include "testing/fakedocker/fakedocker.h"

namespace tavrin::docker {
namespace {

using testutil::BaseRevision;
using testutil::FakeClock;
using testutil::PsLines;
using testutil::RecordingSink;
using testutil::TempDir;

// The extra Name key, a null or missing Health and a missing ExitCode must read as an empty string
// or zero. In the line form, leading and trailing white space, CRLF endings and blank lines are
// skipped.
TEST(ParsePs, ArrayAndLineFormsGiveTheSameList) {
  const std::vector<PsEntry> want = {
      {"db", "running", "healthy", 0}, {"migrate", "exited", "", 0}, {"web", "running", "", 0}};
  struct Case {
    std::string name;
    std::string in;
  };
  const std::vector<Case> cases = {
      {"array",
       R"([{"Service":"db","State":"running","Health":"healthy","ExitCode":0,"Name":"x"},
           {"Service":"migrate","State":"exited","Health":"","ExitCode":0},
           {"Service":"web","State":"running"}])"},
      {"lines with blanks and padding",
       "\n  {\"Service\":\"db\",\"State\":\"running\",\"Health\":\"healthy\"}  \n\n"
       "{\"Service\":\"migrate\",\"State\":\"exited\",\"ExitCode\":0}\r\n"
       "\t{\"Service\":\"web\",\"State\":\"running\",\"Health\":null}\n"},
  };
  for (const auto& c : cases) {
    auto got = ParsePs(c.in);
    ASSERT_TRUE(got) << c.name << ": " << got.error().Text();
    EXPECT_EQ(*got, want) << c.name;
  }
}

TEST(ParsePs, EmptyOutputAndFailures) {
  // Output holding only white space is an empty listing, not an error.
  for (std::string in : {"", "  \n\t\n"}) {
    auto got = ParsePs(in);
    ASSERT_TRUE(got);
    EXPECT_TRUE(got->empty());
  }
  EXPECT_EQ(ParsePs("[]").value().size(), 0u);
  // A single object with no array around it is read as a one-line listing, and its absent State
  // and Health come back empty.
  EXPECT_EQ(ParsePs(R"({"Service":"a","ExitCode":3})").value(), (std::vector<PsEntry>{{"a", "", "", 3}}));
  // Each bad input fails the whole parse: a non-JSON line after a good one, an unclosed array,
  // array elements that are not objects, a bare string, and non-JSON that follows more than a
  // mebibyte of padding.
  for (const std::string& bad :
       std::vector<std::string>{"{\"Service\":\"a\"}\nnot json\n", "[{\"Service\":\"a\"}", "[1,2]", "\"text\"",
                                "{\"Service\":\"a\"}\n" + std::string((1 << 20) + 1, ' ') + "x"}) {
    EXPECT_FALSE(ParsePs(bad)) << bad.substr(0, 40);
  }
  // Nesting that would take the parser's stack is refused, in both forms.
  const std::string deep = R"({"Service":"a","x":)" + std::string(100000, '[') + std::string(100000, ']') + "}";
  // The deep value is tried as a lone line, inside an array and as a second line, so each parse
  // path keeps the depth limit.
  for (const std::string& in : {deep, "[" + deep + "]", "{\"Service\":\"b\"}\n" + deep}) {
    auto got = ParsePs(in);
    ASSERT_FALSE(got);
    EXPECT_NE(got.error().Text().find("JSON nested deeper than 256 levels"), std::string::npos) << got.error().Text();
  }
}

TEST(ServiceHealth, DerivedAndReady) {
  struct Case {
    PsEntry e;
    std::string health;
    bool ready;
  };
  // Health is the check's verdict when one is set, "complete" for an exited service with code 0,
  // and otherwise the state. Only running, healthy and complete count as ready, so exited 1,
  // created, starting, unhealthy and an empty state do not.
  const std::vector<Case> cases = {
      {{"a", "running", "", 0}, "running", true},           {{"a", "running", "healthy", 0}, "healthy", true},
      {{"a", "running", "starting", 0}, "starting", false}, {{"a", "running", "unhealthy", 0}, "unhealthy", false},
      {{"a", "exited", "", 0}, "complete", true},           {{"a", "exited", "", 1}, "exited", false},
      {{"a", "created", "", 0}, "created", false},          {{"a", "", "", 0}, "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.e.health(), c.health) << c.e.State << "/" << c.e.Health;
    EXPECT_EQ(Ready(c.e.condition()), c.ready) << c.e.State << "/" << c.e.Health;
  }
}

TEST(TailLines, LastLinesWithoutBlanks) {
  std::string hundred;
  for (int i = 1; i <= 100; i++) hundred += "line " + std::to_string(i) + "\n";
  // From 100 lines with a limit of 40, the kept lines start at 100 - 40 + 1 = 61.
  auto got = detail::tailLines(hundred, 40);
  ASSERT_EQ(got.size(), 40u);
  EXPECT_EQ(got.front(), "line 61");
  EXPECT_EQ(got.back(), "line 100");

  // Carriage returns are stripped, and lines holding only spaces count as blank and are dropped.
  EXPECT_EQ(detail::tailLines("a\r\n\n  \nb\r\n\n\n", 40), (std::vector<std::string>{"a", "b"}));
  // Blank lines among the last ones leave fewer.
  EXPECT_EQ(detail::tailLines("x\ny\n\nz", 3), (std::vector<std::string>{"y", "z"}));
  // Input made only of newlines yields no lines at all.
  EXPECT_TRUE(detail::tailLines("\n\n", 40).empty());
}

TEST(HealthWaitFor, SettingThenDeployJsonThenDefault) {
  struct Case {
    std::string name;
    Duration setting;
    std::optional<std::string> deployJson;
    Duration want;
  };
  using std::chrono::seconds;
  // The bound is the setting when it is nonzero, else a positive integer healthWaitSeconds from
  // deploy.json, else 120 s. A zero, negative, string, fractional, malformed, non-object or
  // over-deep value falls back to the default rather than failing.
  const std::vector<Case> cases = {
      {"no file", Duration::zero(), std::nullopt, seconds(120)},
      {"600 s", Duration::zero(), R"({"healthWaitSeconds":600,"other":1})", seconds(600)},
      {"zero", Duration::zero(), R"({"healthWaitSeconds":0})", seconds(120)},
      {"negative", Duration::zero(), R"({"healthWaitSeconds":-5})", seconds(120)},
      {"not an integer", Duration::zero(), R"({"healthWaitSeconds":"600"})", seconds(120)},
      {"fraction", Duration::zero(), R"({"healthWaitSeconds":1.5})", seconds(120)},
      {"malformed", Duration::zero(), "{not json", seconds(120)},
      {"not an object", Duration::zero(), "[600]", seconds(120)},
      {"nested too deep", Duration::zero(),
       R"({"healthWaitSeconds":600,"x":)" + std::string(100000, '[') + std::string(100000, ']') + "}", seconds(120)},
      {"setting wins", seconds(30), R"({"healthWaitSeconds":600})", seconds(30)},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    if (c.deployJson) {
      ASSERT_TRUE(fs::WriteFile(fs::Join(tmp.path(), "deploy.json"), *c.deployJson, 0644));
    }
    const Options o{.HealthWait = c.setting};
    EXPECT_EQ(detail::HealthWaiter(o).healthWaitFor(tmp.path()), c.want) << c.name;
  }
}

TEST(Emit, RedactsCutsAndToleratesNoSink) {
  const auto rev = BaseRevision();
  const Options none;
  // A session without a progress sink must accept both calls and do nothing.
  const detail::Session quiet(none, rev, Redactor());
  quiet.emit(engine::Phase::Pull, "", engine::Level::Info, "nothing happens");
  quiet.emitTail(engine::Phase::Pull, engine::Level::Info, "a\nb");

  auto sink = std::make_shared<RecordingSink>();
  const Options o{.Progress = sink};
  const detail::Session plain(o, rev, Redactor());
  const detail::Session withSecret(o, rev, Redactor({"topsecret"}));
  // Even a redactor with no secrets masks the ADMIN_TOKEN value, and the message of more than 3000
  // bytes is cut to 2000 bytes.
  plain.emit(engine::Phase::Error, "web", engine::Level::Error, "failed: ADMIN_TOKEN=abc " + std::string(3000, 'y'));
  auto ev = sink->Events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].installation, rev.InstallationID);
  EXPECT_EQ(ev[0].service, "web");
  EXPECT_EQ(ev[0].message.size(), 2000u);
  EXPECT_TRUE(ev[0].message.starts_with("failed: ADMIN_TOKEN=*** yyy"));

  sink->Clear();
  std::string out;
  for (int i = 1; i <= 100; i++) out += "pull " + std::to_string(i) + "\n";
  // emitTail sends one event per line and keeps only the last 40 of the 100 lines.
  withSecret.emitTail(engine::Phase::Pull, engine::Level::Info, out);
  EXPECT_EQ(sink->Events().size(), 40u);
  sink->Clear();
  // The redactor's secret is masked within each line of the tail, and each line keeps the level it
  // was sent with.
  withSecret.emitTail(engine::Phase::Error, engine::Level::Error, "one\ntopsecret two\n");
  EXPECT_EQ(sink->Messages("ERROR"), (std::vector<std::string>{"one", "*** two"}));
}

// The health wait against a fake `docker` whose `compose ps` answers follow
// a script, with a clock that moves only when the wait pauses.
class WaitHealthy : public ::testing::Test {
 protected:
  // The sink and the fake clock are wired into opts here, so every Wait in a test reports to the
  // same sink and pauses on the same clock.
  void SetUp() override {
    ASSERT_TRUE(fake.ok());
    opts.Progress = sink;
    clock.Install(opts);
  }
  void Script(const std::vector<fakedocker::Answer>& answers) {
    // Only calls ending in `ps -a --format json` are scripted. Sequence gives the answers in turn
    // and then repeats the last one.
    fake.SetScenario({.rules = {fakedocker::Sequence(fakedocker::Regex(R"(ps -a --format json$)", {}), answers)}});
  }
  static fakedocker::Answer Ps(const std::vector<PsEntry>& entries) { return fakedocker::Out(PsLines(entries)); }
  engine::ApplyResult Wait(const Context& ctx = Context::Background()) {
    // A fresh waiter and session are built on each call, so a test may change opts.HealthWait or
    // opts.Sleep between waits.
    return detail::HealthWaiter(opts).waitHealthy(ctx, detail::Session(opts, rev, Redactor()), tmp.path());
  }
  // Counts every call the fake has received; tests that wait more than once clear the calls first.
  size_t Polls() const { return fake.Calls().size(); }

  fakedocker::FakeDocker fake;
  TempDir tmp;
  Options opts;
  FakeClock clock;
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  revision::Revision rev = BaseRevision();
  const PsEntry healthy{"db", "running", "healthy", 0};
  const PsEntry running{"web", "running", "", 0};
  const PsEntry starting{"db", "running", "starting", 0};
};

// Poll 1 finds db starting, and polls 2 to 5 find both services ready, so the soak reaches 4/4 on
// poll 5. A pause falls between each pair of polls, giving 5 polls and 4 sleeps.
TEST_F(WaitHealthy, FourReadyPollsInARow) {
  Script({Ps({starting, running}), Ps({healthy, running})});
  auto r = Wait();
  ASSERT_FALSE(r.Err) << r.Err->Text();
  EXPECT_EQ(Polls(), 5u);
  EXPECT_EQ(clock.sleeps, 4);
  EXPECT_EQ(r.Services, (Engine::Services{{"db", "healthy"}, {"web", "running"}}));
  // HEALTH_WAIT reports only changes: web stays running, so it is reported once.
  EXPECT_EQ(sink->Messages("HEALTH_WAIT"), (std::vector<std::string>{"db: starting", "web: running", "db: healthy"}));
  EXPECT_EQ(sink->Messages("SOAK"),
            (std::vector<std::string>{"all services ready; soak 1/4", "all services ready; soak 2/4",
                                      "all services ready; soak 3/4", "all services ready; soak 4/4"}));
  // Each health message must begin with the name of its own service.
  for (const auto& ev : sink->Events()) {
    if (ev.phase == "HEALTH_WAIT") {
      EXPECT_EQ(ev.message.substr(0, ev.service.size()), ev.service);
    }
  }
}

TEST_F(WaitHealthy, ANotReadyPollStartsTheCountAgain) {
  // Three ready polls, one starting, then four ready make 3 + 1 + 4 = 8 polls, and the soak
  // restarts from 1 after the starting poll.
  Script({Ps({healthy}), Ps({healthy}), Ps({healthy}), Ps({starting}), Ps({healthy})});
  auto r = Wait();
  ASSERT_FALSE(r.Err) << r.Err->Text();
  EXPECT_EQ(Polls(), 8u);
  std::vector<std::string> want;
  for (int i : {1, 2, 3, 1, 2, 3, 4}) want.push_back("all services ready; soak " + std::to_string(i) + "/4");
  EXPECT_EQ(sink->Messages("SOAK"), want);
}

TEST_F(WaitHealthy, AFailedPollStartsTheCountAgainAndKeepsTheLastListing) {
  // Two ready polls, a failed ps, then four ready make 2 + 1 + 4 = 7 polls. The failure resets the
  // soak without ending the wait.
  Script({Ps({healthy}), Ps({healthy}), fakedocker::Fail(1, "daemon busy"), Ps({healthy})});
  auto r = Wait();
  ASSERT_FALSE(r.Err);
  EXPECT_EQ(Polls(), 7u);
}

TEST_F(WaitHealthy, OneShotThatExitedZeroIsComplete) {
  Script({Ps({healthy, {"migrate", "exited", "", 0}})});
  auto r = Wait();
  ASSERT_FALSE(r.Err);
  EXPECT_EQ(r.Services, (Engine::Services{{"db", "healthy"}, {"migrate", "complete"}}));
}

TEST_F(WaitHealthy, TimeOutKeepsTheLastListing) {
  struct Case {
    std::string name;
    std::vector<fakedocker::Answer> answers;
    Duration bound;
    size_t polls;
    Engine::Services last;
  };
  using std::chrono::seconds;
  // Each case ends with the timeout error and the last listing that parsed, or an empty one when
  // no poll succeeded. The poll counts follow from the bound and the fake clock.
  const std::vector<Case> cases = {
      {"exited 1",
       {Ps({healthy, {"migrate", "exited", "", 1}})},
       seconds(10),
       7,
       {{"db", "healthy"}, {"migrate", "exited"}}},
      {"no containers", {Ps({})}, seconds(10), 7, {}},
      {"ready from the start but the bound is short", {Ps({healthy})}, seconds(1), 2, {{"db", "healthy"}}},
      {"every poll fails", {fakedocker::Fail(1, "boom")}, seconds(4), 4, {}},
      {"last good listing before failures",
       {Ps({starting}), fakedocker::Fail(1, "boom")},
       seconds(4),
       4,
       {{"db", "starting"}}},
  };
  for (const auto& c : cases) {
    Script(c.answers);
    // Calls are cleared so that Polls counts this case alone.
    fake.ClearCalls();
    opts.HealthWait = c.bound;
    auto r = Wait();
    ASSERT_TRUE(r.Err) << c.name;
    EXPECT_EQ(r.Err->Text(), "timed out waiting for services to become healthy") << c.name;
    EXPECT_EQ(Polls(), c.polls) << c.name;
    EXPECT_EQ(r.Services, c.last) << c.name;
  }
}

TEST_F(WaitHealthy, CancellationEndsTheWait) {
  Script({Ps({starting})});
  auto [ctx, cancel] = WithCancel(Context::Background());
  // This replaces the pause: it cancels the context and reports whether the wait may go on. The
  // first pause therefore ends the wait with ErrCanceled, keeping the one listing seen.
  opts.Sleep = [&](const Context& c, Duration) {
    cancel();
    return !c.Done();
  };
  auto r = Wait(ctx);
  ASSERT_TRUE(r.Err);
  EXPECT_TRUE(Is(*r.Err, ErrCanceled)) << r.Err->Text();
  EXPECT_EQ(r.Services, (Engine::Services{{"db", "starting"}}));
}

TEST_F(WaitHealthy, ServiceStatesCopiesTheListingUnchanged) {
  Script({Ps({{"migrate", "exited", "", 3}, starting})});
  Engine e(opts);
  auto infos = e.ServiceStates(Context::Background(), rev, tmp.path());
  ASSERT_TRUE(infos) << infos.error().Text();
  // State, health and exit code pass through as listed, with no derived "complete".
  EXPECT_EQ(*infos, (std::vector<engine::ServiceInfo>{{"migrate", "exited", "", 3}, {"db", "running", "starting", 0}}));

  // Output that does not parse and a failing ps both come back as errors, and the failure's text
  // is prefixed with the command and exit status.
  Script({fakedocker::Out("garbage")});
  infos = e.ServiceStates(Context::Background(), rev, tmp.path());
  ASSERT_FALSE(infos);
  Script({fakedocker::Fail(1, "no such project")});
  infos = e.ServiceStates(Context::Background(), rev, tmp.path());
  ASSERT_FALSE(infos);
  EXPECT_EQ(infos.error().Text(), "compose ps: exit status 1: no such project");
}

}  // namespace
}  // namespace tavrin::docker
