// The warm standby's container lookup, its readings and its waits against
// recorded answers of the fake docker: the branches a real engine rarely
// takes (a daemon that does not answer, an odd inspect answer, a PGDATA
// that must not reach a script). Real servers are in standby_server_test.cpp.
#include "internal/backup/wal/standby.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/backup/wal/slot.h"
#include "internal/base/strings.h"
#include "testing/fakedocker/fakedocker.h"

namespace tavrin::wal {
namespace {

using fakedocker::Out;
using fakedocker::Prefix;
using ::testing::IsEmpty;

// The inspect format the lookup asks docker for: id, running state, image and the environment as
// JSON, joined by bars. Every fake answer below has this shape, and the expected inspect lines
// embed it, so a change here changes those lines too.
constexpr std::string_view kInspect = "{{.Id}}|{{.State.Running}}|{{.Config.Image}}|{{json .Config.Env}}";

// A fixture over a fake docker that answers from per-case rules and records each call; no real
// engine runs, and SetUp fails the test at once if the fake did not come up.
class Recorded : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(fake.ok()); }

  // A standby whose docker calls all go to the fake. Its host "db", user and password "pw" are
  // what ReplayReading expects to see in the recorded psql call and its environment.
  WarmStandby standby(const std::string& project = "sproj") const {
    WarmStandby w;
    w.PairingID = "p-1";
    w.Epoch = 1;
    w.Project = project;
    w.Store.Spec.Name = "db";
    w.Store.Spec.Engine = "postgres";
    w.Store.Target = {.Host = "db", .Port = 5432, .User = "postgres", .Password = "pw"};
    w.Store.Image = "postgres:15";
    w.Store.Net = std::string(toolbox::kNetCompose);
    w.Store.Network = "sproj_default";
    w.Docker = fake.Func();
    // Sleep returns at once, true while the context is live, so a wait costs only its polls and
    // never real time.
    w.Sleep = [](const Context& ctx, Duration) { return !ctx.Done(); };
    return w;
  }

  // The recorded calls, one line of arguments each and in call order, for comparing against a
  // case's expected calls.
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    for (const auto& c : fake.Calls()) out.push_back(c.Line());
    return out;
  }

  fakedocker::FakeDocker fake;
};

// With a project, the lookup lists containers by the compose project and service labels and
// inspects the first id. With no project, or no labelled container, it inspects the service name
// itself.
TEST_F(Recorded, ContainerLookup) {
  const std::string psLine =
      "ps -a -q --no-trunc --filter label=com.docker.compose.project=sproj --filter "
      "label=com.docker.compose.service=db";
  auto inspectOf = [](const std::string& name) {
    return std::vector<std::string>{"inspect", "--type", "container", "-f", std::string(kInspect), name};
  };
  struct Case {
    std::string name;
    std::string project;
    std::vector<fakedocker::Rule> rules;
    // Compared with the result formatted as four space-separated fields, or with the error text
    // when the lookup fails.
    std::string want;  // the container as "id running image pgdata", or the error
    std::vector<std::string> calls;
  };
  // The inspect calls as the fake records them, for the expected call lists.
  const std::string inspectDb = "inspect --type container -f " + std::string(kInspect) + " db";
  const std::string inspectAbc = "inspect --type container -f " + std::string(kInspect) + " abc";
  // From the cases, the first id of ps wins (abc, not xyz). A later empty PGDATA does not replace
  // /data/pg/, and its trailing slash is dropped. No PGDATA, a null or a non-list environment
  // gives /var/lib/postgresql/data. A PGDATA with a space, a "..", or naming the root is refused.
  // Fewer than four fields is refused, and a ps failure stops before any inspect.
  const std::vector<Case> cases = {
      {"the first container of the service's labels, stopped ones too",
       "sproj",
       {Prefix({"ps"}, Out("abc\nxyz\n")),
        fakedocker::Exact(inspectOf("abc"), Out(R"(abc|false|postgres:15-alpine|["PGDATA=/data/pg/","PGDATA="])"))},
       "abc false postgres:15-alpine /data/pg",
       {psLine, inspectAbc}},
      {"no labelled container: the service's name",
       "sproj",
       {Prefix({"ps"}, Out("")), fakedocker::Exact(inspectOf("db"), Out(R"(db1|true|pg|["A=b"])"))},
       "db1 true pg /var/lib/postgresql/data",
       {psLine, inspectDb}},
      {"no project: the service's name alone",
       "",
       {fakedocker::Exact(inspectOf("db"), Out(R"(db1|true|pg|null)"))},
       "db1 true pg /var/lib/postgresql/data",
       {inspectDb}},
      {"an environment that is no list keeps the default",
       "",
       {fakedocker::Exact(inspectOf("db"), Out(R"(db1|true|pg|{"PGDATA":"/x"})"))},
       "db1 true pg /var/lib/postgresql/data",
       {inspectDb}},
      {"a bar inside the environment stays in it",
       "",
       {fakedocker::Exact(inspectOf("db"), Out(R"(db1|true|pg|["X=a|b","PGDATA=/pg"])"))},
       "db1 true pg /pg",
       {inspectDb}},
      {"a PGDATA with a space",
       "",
       {fakedocker::Exact(inspectOf("db"), Out(R"(db1|true|pg|["PGDATA=/data/my pg"])"))},
       R"(unsupported PGDATA "/data/my pg")",
       {inspectDb}},
      {"a PGDATA that climbs out",
       "",
       {fakedocker::Exact(inspectOf("db"), Out(R"(db1|true|pg|["PGDATA=/data/../etc"])"))},
       R"(unsupported PGDATA "/data/../etc")",
       {inspectDb}},
      {"a PGDATA of the root",
       "",
       {fakedocker::Exact(inspectOf("db"), Out(R"(db1|true|pg|["PGDATA=/."])"))},
       R"(unsupported PGDATA "/.")",
       {inspectDb}},
      {"three fields",
       "",
       {fakedocker::Exact(inspectOf("db"), Out("db1|true|pg"))},
       R"(unexpected inspect answer for "db": db1|true|pg)",
       {inspectDb}},
      {"no such container",
       "",
       {fakedocker::Exact(inspectOf("db"), fakedocker::Fail(1, "Error: No such container: db\n"))},
       R"(find the standby database container "db": docker inspect: exit status 1: Error: No such container: db)",
       {inspectDb}},
      {"the daemon does not answer ps",
       "sproj",
       {Prefix({"ps"}, fakedocker::Fail(1, "Cannot connect to the Docker daemon at unix:///var/run/docker.sock.\n"))},
       "docker ps: exit status 1: Cannot connect to the Docker daemon at unix:///var/run/docker.sock.",
       {psLine}},
  };
  // Each case swaps the whole scenario and clears the calls. The fallback fails with exit 99, so
  // any call the rules do not expect shows up in the text or the call list.
  for (const Case& c : cases) {
    fake.SetScenario({.rules = c.rules, .fallback = fakedocker::Fail(99, "unexpected call\n")});
    fake.ClearCalls();
    auto got = standby(c.project).container(Context::Background());
    const std::string text =
        got ? fmt::format("{} {} {} {}", got->ID, got->Running, got->Image, got->PGData) : got.error().Text();
    EXPECT_EQ(text, c.want) << c.name;
    EXPECT_EQ(lines(), c.calls) << c.name;
  }

  // A store on the host network is refused before docker is called at all.
  WarmStandby onHost = standby();
  onHost.Store.Net = std::string(toolbox::kNetHost);
  fake.ClearCalls();
  auto refused = onHost.container(Context::Background());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Text(), "a warm standby needs its postgres in a compose container");
  EXPECT_THAT(fake.Calls(), IsEmpty());
}

// Only docker's own "no such container" or a volume without standby.signal
// means that a store has no standby, and the promote says which: any other
// failure to find it fails a promote and an end of recovery, and no
// container runs but the probe of the volume.
TEST_F(Recorded, PromoteAndEndOfRecoveryWithoutAStandbyContainer) {
  // A promote reports either an error or a reason for passing the store over, never both. End of
  // recovery shares the error and otherwise reports false.
  struct Case {
    std::string name;
    fakedocker::Rule rule;
    std::string err;         // empty: nothing to do, no error
    std::string passedOver;  // why the promote passed the store over
  };
  const std::vector<Case> cases = {
      {"no such container", Prefix({"inspect"}, fakedocker::Fail(1, "Error: No such container: db\n")), "",
       "no container of the standby was found"},
      {"the daemon is down",
       Prefix({"ps"}, fakedocker::Fail(1, "Cannot connect to the Docker daemon at unix:///var/run/docker.sock.\n")),
       "docker ps: exit status 1: Cannot connect to the Docker daemon at unix:///var/run/docker.sock.", ""},
      {"inspect fails otherwise", Prefix({"inspect"}, fakedocker::Fail(1, "permission denied\n")),
       R"(find the standby database container "db": docker inspect: exit status 1: permission denied)", ""},
      // The probe prints no "standby" line: the volume has no standby.signal.
      {"no standby.signal", Prefix({"inspect"}, Out(R"(db1|true|postgres:15|null)")), "",
       "no standby.signal in PGDATA"},
  };
  for (const Case& c : cases) {
    // The case's rule comes first. ps answers empty, so the lookup falls back to inspecting "db",
    // and run answers a blank line, so the volume probe finds no standby.signal. The daemon-down
    // case only fails because its own ps rule is met before the empty one.
    fake.SetScenario({.rules = {c.rule, Prefix({"ps"}, Out("")), Prefix({"run"}, Out("\n"))},
                      .fallback = fakedocker::Fail(99, "unexpected\n")});
    fake.ClearCalls();
    // The target position is never reached in these cases, so the outcome's LSN stays empty.
    PromoteOutcome p = PromoteStandby(Context::Background(), "0/3000000", standby());
    EXPECT_FALSE(p.Promoted) << c.name;
    EXPECT_EQ(p.LSN, "") << c.name;
    EXPECT_EQ(p.Err ? "" : p.Err.error().Text(), c.err) << c.name;
    EXPECT_EQ(p.PassedOver, c.passedOver) << c.name;
    auto ended = EndRecovery(Context::Background(), standby());
    EXPECT_EQ(ended ? "" : ended.error().Text(), c.err) << c.name;
    if (ended) {
      EXPECT_FALSE(*ended) << c.name;
    }
    // A run call is allowed only as the probe, recognised by "probe" as its second-to-last
    // argument; nothing else may start a container.
    for (const auto& call : fake.Calls()) {
      const bool probe = call.args.size() > 2 && call.args[call.args.size() - 2] == "probe";
      EXPECT_TRUE(call.args.front() != "run" || probe) << c.name << ": " << call.Line();
    }
  }

  // A database outside a compose container was never made a standby.
  WarmStandby onHost = standby();
  // On the host network, a promote passes the store over without an error, and end of recovery
  // answers false. Neither asks docker anything.
  onHost.Store.Net = std::string(toolbox::kNetHost);
  fake.ClearCalls();
  PromoteOutcome p = PromoteStandby(Context::Background(), "0/3000000", onHost);
  EXPECT_FALSE(p.Promoted);
  EXPECT_TRUE(p.Err.has_value()) << p.Err.error().Text();
  EXPECT_EQ(p.PassedOver, "not in a compose container");
  auto ended = EndRecovery(Context::Background(), onHost);
  ASSERT_TRUE(ended.has_value()) << ended.error().Text();
  EXPECT_FALSE(*ended);
  EXPECT_THAT(fake.Calls(), IsEmpty());
}

// The answer is "recovery flag|replay LSN", with an optional third field: the retry interval in
// milliseconds. An empty LSN and a trailing newline are accepted. A non-numeric, empty or negative
// third field, or a fourth field, is an error. RetryMillis is 5000 only when given, else 0.
TEST_F(Recorded, ReplayReading) {
  struct Case {
    std::string answer;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"t|", "recovery ''"},
      {"f|0/3000060", "primary '0/3000060'"},
      {"t|0/3000060\n", "recovery '0/3000060'"},
      {"t", "unexpected replay status: t"},
      {"t|0/1|x", "unexpected replay status: t|0/1|x"},
      {"t|0/1|5000", "recovery '0/1'"},
      {"t|0/1|", "unexpected replay status: t|0/1|"},
      {"t|0/1|-1", "unexpected replay status: t|0/1|-1"},
      {"t|0/1|5000|7", "unexpected replay status: t|0/1|5000|7"},
  };
  for (const Case& c : cases) {
    fake.SetScenario({.rules = {Prefix({"run"}, Out(c.answer))}});
    fake.ClearCalls();
    auto got = standby().replay(Context::Background());
    const std::string text =
        got ? fmt::format("{} '{}'", got->InRecovery ? "recovery" : "primary", got->LSN) : got.error().Text();
    EXPECT_EQ(text, c.want) << c.answer;
    if (got) EXPECT_EQ(got->RetryMillis, c.answer.ends_with("|5000") ? 5000 : 0) << c.answer;
  }
  // Calls are cleared per case, so the one left is the last case's run. It fixes the exact query
  // and shows the connection passed only by -e names, the password never on the command line.
  const auto calls = fake.Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].Line(),
            "run --rm --network sproj_default -e PGHOST -e PGPASSWORD -e PGPORT -e PGUSER postgres:15 psql -X -q -v "
            "ON_ERROR_STOP=1 -d postgres -tA -c SELECT pg_is_in_recovery(), "
            "COALESCE(pg_last_wal_replay_lsn()::text, ''), (SELECT setting FROM pg_settings WHERE name = "
            "'wal_retrieve_retry_interval')");
  EXPECT_EQ(calls[0].env.at("PGPASSWORD"), "pw") << "the password travels in the environment alone";
}

// A reading out of recovery ends the wait with an error on the first poll instead of polling
// again.
TEST_F(Recorded, WaitConsistentFailsAtOnceOnAServerOutOfRecovery) {
  fake.SetScenario({.rules = {Prefix({"run"}, Out("f|0/3000000"))}});
  auto got = standby().waitConsistent(Context::Background());
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Text(), "the standby is not in recovery");
  EXPECT_EQ(fake.Calls().size(), 1u);
}

// lsnAtLeast is a >= b. lsnWithin is a <= b and b - a <= d: 0/100000 to 0/200000 is 1048576 apart,
// so within, while 0/200001 is one byte too far. 0/FFFFFFFF to 1/0 is 1 apart, since the high half
// counts in units of 2^32. An unparsable side makes both false.
TEST(StandbyLSN, WithinAndAtLeast) {
  struct Case {
    std::string a, b;
    std::uint64_t d;
    bool within, atLeast;
  };
  const std::vector<Case> cases = {
      {"0/100000", "0/200000", 1048576, true, false},
      {"0/100000", "0/200001", 1048576, false, false},
      {"0/200001", "0/200000", 1048576, false, true},
      {"0/200000", "0/200000", 0, true, true},
      {"0/FFFFFFFF", "1/0", 1, true, false},
      {"x", "0/0", 1048576, false, false},
      {"0/0", "", 1048576, false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(lsnWithin(c.a, c.b, c.d), c.within) << c.a << " " << c.b;
    EXPECT_EQ(lsnAtLeast(c.a, c.b), c.atLeast) << c.a << " " << c.b;
  }
  // An LSN is two hex halves, high shifted up 32 bits: "1/0" is 2^32 and "0/10" is 16. A low half
  // of nine digits, a missing half, no slash or a non-hex digit is refused, quoting the input.
  EXPECT_EQ(parseLSN("1/0").value_or(0), std::uint64_t{1} << 32);
  EXPECT_EQ(parseLSN("0/10").value_or(0), 16u);
  for (const std::string_view bad : {"1/123456789", "12", "/1", "1/", "0/g"}) {
    auto r = parseLSN(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error().Text(), "not an LSN: " + Quote(bad));
  }
}

// observe returns true when the promote wait may end. A reading at or past the target ends it at
// once. Otherwise a non-empty reading must stay unchanged for `need` further polls, and a move
// restarts the count: for 0/1,0/1,0/2,0/2,0/2 the wait ends at index 4. That stillness ends the
// wait without a target, or when pulled and close: 1 MiB short counts, 2 MiB does not.
TEST(ReplayWatch, WhenThePromoteWaitEnds) {
  struct Case {
    std::string name;
    std::string want;
    bool pulled;
    std::vector<std::string> readings;
    int endsAt;    // index of the reading that ends the wait; -1: none does
    int need = 2;  // the still polls the standby's retry interval asks
  };
  const std::vector<Case> cases = {
      {"the target reached", "0/3000000", false, {"0/1000000", "0/3000000"}, 1},
      {"past the target", "0/3000000", false, {"0/3000100"}, 0},
      {"no target: still for two polls", "", false, {"0/1", "0/1", "0/1"}, 2},
      {"no target: a move resets", "", false, {"0/1", "0/1", "0/2", "0/2", "0/2"}, 4},
      {"no target: empty readings never count", "", false, {"", "", "", ""}, -1},
      {"pulled, still and close", "0/3000000", true, {"0/2F00000", "0/2F00000", "0/2F00000"}, 2},
      {"pulled, still but too far", "0/3000000", true, {"0/2E00000", "0/2E00000", "0/2E00000"}, -1},
      {"a failed catch-up accepts only the target", "0/3000000", false, {"0/2F00000", "0/2F00000", "0/2F00000"}, -1},
      // A standby that retries every 5 s may replay just-pulled WAL only
      // after 4 s of stillness: the wait outlasts the interval.
      {"no target: still for four polls", "", false, {"0/1", "0/1", "0/1", "0/1", "0/1"}, 4, 4},
      {"no target: a move in the fourth poll", "", false, {"0/1", "0/1", "0/1", "0/1", "0/2", "0/2"}, -1, 4},
      {"pulled, close: still for four polls",
       "0/3000000",
       true,
       {"0/2F00000", "0/2F00000", "0/2F00000", "0/2F00000", "0/2F00000"},
       4,
       4},
  };
  for (const Case& c : cases) {
    // A failed catch-up is pulled == false with a target, so only reaching the target ends the
    // wait.
    replayWatch w{.want = c.want, .pulled = c.pulled, .need = c.need};
    int ended = -1;
    for (size_t i = 0; i < c.readings.size() && ended < 0; ++i) {
      if (w.observe(c.readings[i])) ended = static_cast<int>(i);
    }
    EXPECT_EQ(ended, c.endsAt) << c.name;
  }
}

// stillPolls gives whole 2 s polls in the interval plus two: 5000 ms is 2 + 2 = 4, and 1999 ms is
// 0 + 2 = 2. A huge interval is capped at 43202.
TEST(ReplayWatch, StillPollsOutlastTheRetryInterval) {
  // Polls of 2 s: the stillness lasts at least the interval and one poll more.
  const std::vector<std::pair<std::int64_t, int>> cases = {
      {0, 2}, {200, 2}, {1999, 2}, {2000, 3}, {5000, 4}, {60000, 32}, {std::int64_t{1} << 62, 43202}};
  for (const auto& [ms, polls] : cases) EXPECT_EQ(stillPolls(ms), polls) << ms;
}

// timedOut reports the last error if the standby never answered. With a target, it names the last
// reading, or "nothing", as short of it, and returns that reading. Without a target, the last
// reading is returned without an error.
TEST(ReplayWatch, TimedOut) {
  replayWatch never{.want = "0/3000000"};
  never.err = Error("connection refused");
  EXPECT_EQ(never.timedOut().Err.error().Text(), "the standby never answered: connection refused");
  replayWatch shortOf{.want = "0/3000000", .last = "0/2000000"};
  EXPECT_EQ(shortOf.timedOut().Err.error().Text(),
            "replay stopped at 0/2000000, short of the last shipped position 0/3000000");
  EXPECT_EQ(shortOf.timedOut().LSN, "0/2000000");
  replayWatch nothing{.want = "0/3000000"};
  EXPECT_EQ(nothing.timedOut().Err.error().Text(),
            "replay stopped at nothing, short of the last shipped position 0/3000000");
  replayWatch moving{.last = "0/2000000"};
  EXPECT_TRUE(moving.timedOut().Err.has_value()) << "without a target a moving replay is taken as it stands";
  EXPECT_EQ(moving.timedOut().LSN, "0/2000000");
}

}  // namespace
}  // namespace tavrin::wal
