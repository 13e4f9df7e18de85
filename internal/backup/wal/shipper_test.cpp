// The shipper's docker calls and their failures, against the fake docker's
// recorded answers: the branches a real database and a real docker engine
// rarely take (a daemon error, a slot that stays busy, a restic run that
// saves part of a snapshot). What a real server does is in server_test.cpp.
#include "internal/backup/shipper.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/backup/continuous.h"
#include "internal/backup/wal/base.h"
#include "internal/backup/wal/ship.h"
#include "internal/backup/wal/shipper.h"
#include "internal/base/files.h"
#include "internal/base/strings.h"
#include "testing/fakedocker/fakedocker.h"

namespace tavrin::wal {
namespace {

using fakedocker::Answer;
using fakedocker::Out;
using fakedocker::Regex;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using Strings = std::vector<std::string>;

// The daemon's answer for a missing container: reconcileShipper then runs a fresh receiver, Drop
// counts the container as gone, and findEndpoint reports it.
constexpr std::string_view kNoSuch = "Error: No such container: x\n";

// A state directory of the test, with the fake docker first on PATH.
class Recorded : public ::testing::Test {
 protected:
  // Each test gets its own state directory, so every ShipDir below it starts absent.
  void SetUp() override {
    ASSERT_TRUE(fake.ok());
    auto d = fs::MakeTempDir("tavrin-wal-state-");
    ASSERT_TRUE(d.has_value());
    state = *d;
  }
  void TearDown() override { (void)fs::RemoveAll(state); }

  // A shipper that passes checkNames: its WalMount is its own directory below the test's state.
  // The password holds a colon to exercise the pass file's escaping, and port 5433 shows up in
  // PGPORT instead of the default.
  Shipper shipper(const std::string& pairing = "p-1", const std::string& store = "db") const {
    Shipper s;
    s.PairingID = pairing;
    s.Project = "proj";
    s.Store.Spec.Name = store;
    s.Store.Spec.Engine = "postgres";
    s.Store.Target = {.Host = "127.0.0.1", .Port = 5433, .User = "admin", .Password = "pw:1"};
    s.Store.Image = "postgres:15";
    s.Store.Net = std::string(toolbox::kNetHost);
    s.WalMount = ShipDir(state, pairing, store) + "/wal";
    return s;
  }

  // The first argument of each docker call, with the program of a `run`
  // ("run:psql", "run:sh", "run:restic" ...), in order.
  Strings calls() const {
    // Each call's first argument; for a run, the first program of the list found among its
    // arguments is appended, checked in the list's order.
    Strings out;
    for (const auto& c : fake.Calls()) {
      std::string what = c.args.empty() ? "" : c.args[0];
      if (what == "run") {
        for (const char* prog : {"psql", "pg_receivewal", "find", "restic", "rm", "sh"}) {
          if (c.HasArg(prog)) {
            what += std::string(":") + prog;
            break;
          }
        }
      }
      out.push_back(what);
    }
    return out;
  }

  fakedocker::FakeDocker fake;
  std::string state;
};

// ---- the docker runner and the endpoint ----

TEST_F(Recorded, DockerFailuresQuoteStandardErrorCut) {
  // 2000 characters are quoted whole; the cut applies only beyond that length.
  const std::string exact(2000, 'e');
  // Leading blanks and the trailing line feed are trimmed before the length is judged, so this
  // quotes exactly the 2000 e's.
  fake.On(Regex("^ps", fakedocker::Fail(1, "  " + exact + "\n")));
  fake.On(Regex("^inspect", fakedocker::Fail(2, exact + "f")));
  auto whole = backup::runDocker(Context::Background(), {}, {"ps"});
  ASSERT_FALSE(whole.has_value());
  EXPECT_EQ(whole.error().Text(), "docker ps: exit status 1: " + exact);
  auto cut = backup::runDocker(Context::Background(), {}, {"inspect", "x"});
  ASSERT_FALSE(cut.has_value());
  // 2001 characters keep the first 2000 and gain an ellipsis.
  EXPECT_EQ(cut.error().Text(), "docker inspect: exit status 2: " + exact + "…");
}

TEST_F(Recorded, EndpointOfTheStore) {
  backup::StorePlan host{.Image = "img", .Net = std::string(toolbox::kNetHost)};
  auto h = backup::findEndpoint(Context::Background(), {}, "proj", host);
  ASSERT_TRUE(h.has_value());
  EXPECT_EQ(*h, (dbEndpoint{.Kind = "host", .Host = "127.0.0.1"}));
  host.Target.Host = "10.0.0.7";
  EXPECT_EQ(backup::findEndpoint(Context::Background(), {}, "proj", host)->Host, "10.0.0.7");
  EXPECT_THAT(calls(), IsEmpty()) << "no docker call for a database on the host's network";

  backup::StorePlan compose{.Target = {.Host = "db"}, .Image = "img", .Net = std::string(toolbox::kNetCompose)};
  fake.On(fakedocker::Exact({"ps", "-q", "--no-trunc", "--filter", "label=com.docker.compose.project=proj", "--filter",
                             "label=com.docker.compose.service=db"},
                            Out("c0ffee\nbeef\n")));
  fake.On(fakedocker::Exact(
      {"inspect", "--type", "container", "-f", "{{.Id}}|{{.State.Running}}|{{.State.StartedAt}}", "--", "c0ffee"},
      Out("c0ffee00|true|2024-05-01T10:00:00.5Z\n")));
  auto c = backup::findEndpoint(Context::Background(), {}, "proj", compose);
  ASSERT_TRUE(c.has_value()) << c.error().Text();
  EXPECT_EQ(c->Kind, "container");
  EXPECT_EQ(c->ID, "c0ffee00");
  EXPECT_EQ(c->Host, "127.0.0.1");
  ASSERT_TRUE(c->StartedAt.has_value());
  // The start time keeps its fraction of a second.
  EXPECT_EQ(FormatRFC3339Nano(*c->StartedAt), "2024-05-01T10:00:00.5Z");

  struct Case {
    std::string what, project;
    Answer ps, inspect;
    std::string err;
  };
  // Each case installs a fresh scenario: ps answers every ps, and the inspect answer applies only
  // to an inspect ending in the service name "db".
  for (const Case& k : std::vector<Case>{
           {"no container under the project: the service's name", "proj", Out(""),
            fakedocker::Fail(1, std::string(kNoSuch)),
            "find the database container \"db\": docker inspect: exit status 1: Error: No such container: x"},
           {"no project: the service's name", "", Out("ignored"), Out("id|false|0001-01-01T00:00:00Z"),
            "the database container \"db\" is not running"},
           {"an odd answer", "", Out(""), Out("id|true"), "unexpected inspect answer for \"db\": id|true"},
           {"ps fails", "proj", fakedocker::Fail(1, "daemon down"), Out(""), "docker ps: exit status 1: daemon down"},
       }) {
    fakedocker::Scenario s;
    s.rules = {Regex("^ps ", k.ps), Regex("^inspect .* db$", k.inspect)};
    fake.SetScenario(s);
    fake.ClearCalls();
    auto r = backup::findEndpoint(Context::Background(), {}, k.project, compose);
    ASSERT_FALSE(r.has_value()) << k.what;
    EXPECT_EQ(r.error().Text(), k.err) << k.what;
    // Without a project the ps step is skipped and the service name is inspected directly.
    if (k.project.empty()) {
      EXPECT_THAT(calls(), ElementsAre("inspect")) << k.what;
    }
  }
}

TEST_F(Recorded, LoopbackToolboxOfTheStore) {
  backup::StorePlan host{.Image = "pg:16", .Net = std::string(toolbox::kNetHost)};
  auto h = backup::LoopbackToolbox(Context::Background(), {}, "proj", host);
  ASSERT_TRUE(h.has_value());
  EXPECT_EQ(h->Host, "127.0.0.1");
  // Host network: the toolbox runs its tools with --network host.
  EXPECT_EQ(h->Box.dockerArgs({.Argv = {"psql"}}), (Strings{"run", "--rm", "--network", "host", "pg:16", "psql"}));

  fake.On(Regex("^inspect", Out("f00d|true|2024-05-01T10:00:00Z")));
  backup::StorePlan compose{.Target = {.Host = "db"}, .Image = "pg:16", .Net = std::string(toolbox::kNetCompose)};
  // A compose store's tools join the database container's network, here the inspected id f00d.
  auto c = backup::LoopbackToolbox(Context::Background(), fake.Func(), "", compose);
  ASSERT_TRUE(c.has_value()) << c.error().Text();
  EXPECT_EQ(c->Host, "127.0.0.1");
  EXPECT_EQ(c->Box.dockerArgs({.Argv = {"psql"}}),
            (Strings{"run", "--rm", "--network", "container:f00d", "pg:16", "psql"}));
  // The docker func given to LoopbackToolbox also runs the toolbox's own commands, so the psql run
  // reaches the fake.
  ASSERT_TRUE(c->Box.Runner) << "the given runner runs the tools too";
  fake.ClearCalls();
  ASSERT_TRUE(c->Box.Output(Context::Background(), {.Argv = {"psql"}}).ok());
  EXPECT_THAT(calls(), ElementsAre("run:psql"));

  // The new failing inspect rule is moved ahead of the earlier one so that it answers the next
  // inspect.
  fake.On(Regex("^inspect", fakedocker::Fail(1, std::string(kNoSuch))));
  auto s = fake.scenario();
  std::rotate(s.rules.begin(), s.rules.end() - 1, s.rules.end());
  fake.SetScenario(s);
  EXPECT_THAT(backup::LoopbackToolbox(Context::Background(), {}, "", compose).error().Text(),
              StartsWith("find the database container \"db\": "));
}

// ---- the receiver container ----

TEST_F(Recorded, ReceiverRunLine) {
  // The expected spec is written out: -e flags in the environment map's key order, then the pass
  // file and WAL mounts and the pg_receivewal command. Its hash must match the spec label.
  Shipper s = shipper();
  const dbEndpoint host{.Kind = "host", .Host = "127.0.0.1"};
  Shipper::runLine line = s.receiverArgs(host);
  const std::string dir = ShipDir(state, "p-1", "db");
  const Strings spec = {"--network",    "host",
                        "-e",           "PGHOST",
                        "-e",           "PGPASSFILE",
                        "-e",           "PGPORT",
                        "-e",           "PGUSER",
                        "-v",           dir + "/pgpass:/run/tavrin/pgpass:ro",
                        "-v",           dir + "/wal:/wal",
                        "postgres:15",  "pg_receivewal",
                        "-w",           "-D",
                        "/wal",         "--slot",
                        "tavrin_dr_p1", "--synchronous"};
  // The hash covers these assignments; PGPASSWORD is not among them.
  const Strings env = {"PGHOST=127.0.0.1", "PGPASSFILE=/run/tavrin/pgpass", "PGPORT=5433", "PGUSER=admin"};
  Strings want = {"run",       "-d",
                  "--name",    "proj-drship-db",
                  "--restart", "unless-stopped",
                  "--label",   "tavrin.dr.role=shipper",
                  "--label",   "tavrin.dr.pairing=p-1",
                  "--label",   "tavrin.dr.store=db",
                  "--label",   "tavrin.dr.spec=" + backup::specHash(spec, env)};
  want.insert(want.end(), spec.begin(), spec.end());
  EXPECT_EQ(line.Args, want);
  EXPECT_EQ(
      line.Env,
      (std::map<std::string, std::string>{
          {"PGHOST", "127.0.0.1"}, {"PGPASSFILE", "/run/tavrin/pgpass"}, {"PGPORT", "5433"}, {"PGUSER", "admin"}}))
      << "the password reaches the receiver through the pass file alone";

  const Shipper::runLine inDb = s.receiverArgs({.Kind = "container", .ID = "f00d", .Host = "127.0.0.1"});
  EXPECT_THAT(inDb.Args, ::testing::Contains("container:f00d"));
  // Args[13] is the spec label's value: it follows run, -d, the name, the restart policy and three
  // other labels.
  EXPECT_NE(inDb.Args[13], line.Args[13]) << "another network, another spec";
  // No user drops PGUSER from both the environment and the flags, and port 0 gives 5432; either
  // change alters the hash.
  s.Store.Target.User.clear();
  s.Store.Target.Port = 0;
  const Shipper::runLine anonymous = s.receiverArgs(host);
  EXPECT_THAT(anonymous.Args, ::testing::Not(::testing::Contains("PGUSER")));
  EXPECT_EQ(anonymous.Env.count("PGUSER"), 0u);
  EXPECT_EQ(anonymous.Env.at("PGPORT"), "5432");
  EXPECT_NE(anonymous.Args[13], line.Args[13]);
  s.Store.Target.Password = "changed";
  // The pass file's path does not depend on the password, so nothing in the spec moves.
  EXPECT_EQ(s.receiverArgs(host).Args, anonymous.Args) << "a new password alone keeps the container";
}

TEST_F(Recorded, ReconcileOfTheReceiver) {
  // A run line whose spec label is abc; each inspect answer reads running|started at|spec label.
  const Strings run = {"run", "-d", "--name", "n", "--label", "tavrin.dr.spec=abc", "img"};
  const dbEndpoint host{.Kind = "host", .Host = "127.0.0.1"};
  // The database container started at 10:00. A receiver started before that, at 09:00, predates a
  // database restart; one started after, at 11:00, does not.
  const dbEndpoint db{.Kind = "container", .ID = "d", .StartedAt = ParseRFC3339("2024-05-01T10:00:00Z").value()};
  struct Case {
    std::string what;
    dbEndpoint at;
    Answer inspect;
    Answer rm;
    Strings calls;
    std::string err;
  };
  const std::string before = "2024-05-01T09:00:00.123Z";
  const std::string after = "2024-05-01T11:00:00Z";
  for (const Case& c : std::vector<Case>{
           {"missing: run", host, fakedocker::Fail(1, std::string(kNoSuch)), {}, {"inspect", "run"}, ""},
           {"running, same spec: left alone", db, Out("true|" + after + "|abc"), {}, {"inspect"}, ""},
           {"stopped, same spec: started", db, Out("false|" + after + "|abc"), {}, {"inspect", "start"}, ""},
           {"another spec: replaced", host, Out("true|" + after + "|abd"), {}, {"inspect", "rm", "run"}, ""},
           {"no spec label: replaced", host, Out("true|" + after + "|<no value>"), {}, {"inspect", "rm", "run"}, ""},
           {"database restarted since: replaced", db, Out("true|" + before + "|abc"), {}, {"inspect", "rm", "run"}, ""},
           {"on the host's network a start time plays no part",
            host,
            Out("true|" + before + "|abc"),
            {},
            {"inspect"},
            ""},
           {"never started: replaced", db, Out("false|0001-01-01T00:00:00Z|abc"), {}, {"inspect", "rm", "run"}, ""},
           {"gone before the removal: run",
            db,
            Out("true|" + before + "|abc"),
            fakedocker::Fail(1, std::string(kNoSuch)),
            {"inspect", "rm", "run"},
            ""},
           {"removal fails: nothing is run",
            db,
            Out("true|" + before + "|abc"),
            fakedocker::Fail(1, "busy"),
            {"inspect", "rm"},
            "docker rm: exit status 1: busy"},
           {"inspect fails",
            db,
            fakedocker::Fail(1, "daemon down"),
            {},
            {"inspect"},
            "docker inspect: exit status 1: daemon down"},
           {"an odd answer", db, Out("true|x"), {}, {"inspect"}, "unexpected inspect answer for n: true|x"},
       }) {
    // Each case gets only its own inspect and rm answers. A removal that fails leaves nothing run,
    // while a container gone before its removal is simply run anew.
    fakedocker::Scenario s;
    s.rules = {Regex("^inspect", c.inspect), Regex("^rm", c.rm)};
    fake.SetScenario(s);
    fake.ClearCalls();
    // The environment holds PGHOST, but the run line names no variable with -e, so the recorded
    // run must carry none.
    Status st = backup::reconcileShipper(Context::Background(), {}, "n", run, {{"PGHOST", "h"}}, c.at);
    EXPECT_EQ(st.has_value() ? "" : st.error().Text(), c.err) << c.what;
    EXPECT_EQ(calls(), c.calls) << c.what;
    auto all = fake.Calls();
    if (!all.empty() && all.back().args[0] == "run") {
      EXPECT_EQ(all.back().args, run) << c.what;
      EXPECT_EQ(all.back().env, (std::map<std::string, std::string>{})) << "run names no variable with -e here";
    }
  }
}

TEST_F(Recorded, NamesAreCheckedBeforeAnythingIsMade) {
  // Each broken name must fail both ensure and Drop before any docker call and before ShipDir is
  // made.
  struct Case {
    std::string what;
    std::function<void(Shipper&)> change;
    std::string err;
  };
  for (const Case& c : std::vector<Case>{
           {"empty pairing id", [](Shipper& s) { s.PairingID.clear(); }, "a log shipper needs a pairing id"},
           {"pairing id with a slash", [](Shipper& s) { s.PairingID = "a/b"; },
            "pairing id \"a/b\" is not a safe name"},
           {"store name ..", [](Shipper& s) { s.Store.Spec.Name = ".."; }, "store name \"..\" is not a safe name"},
           {"a WAL directory of another", [](Shipper& s) { s.WalMount = "/var/lib/postgresql/data"; },
            "the WAL directory \"/var/lib/postgresql/data\" is not the shipper's own (<state "
            "directory>/dr/ship/p-1/db/wal)"},
           {"the root", [](Shipper& s) { s.WalMount = "/"; }, ""},
           {"an image read as an option", [](Shipper& s) { s.Store.Image = "--privileged"; },
            "store \"db\" has no usable tool image \"--privileged\""},
       }) {
    Shipper s = shipper();
    c.change(s);
    fake.ClearCalls();
    auto ensured = s.ensure(Context::Background());
    ASSERT_FALSE(ensured.has_value()) << c.what;
    // An empty expected text, as for the root directory, checks the failure alone.
    if (!c.err.empty()) {
      EXPECT_EQ(ensured.error().Text(), c.err) << c.what;
    }
    Status dropped = s.Drop(Context::Background());
    EXPECT_FALSE(dropped.has_value()) << c.what;
    EXPECT_THAT(calls(), IsEmpty()) << c.what;
    EXPECT_FALSE(fs::Exists(ShipDir(state, "p-1", "db"))) << c.what;
  }
}

// The colon of "pw:1" is escaped. The file is owner-only, and so are the shipper's directory and
// <state>/dr above it.
TEST_F(Recorded, PassFile) {
  Shipper s = shipper();
  ASSERT_TRUE(s.writePassFile().has_value());
  const std::string dir = ShipDir(state, "p-1", "db");
  EXPECT_EQ(s.passFile(), dir + "/pgpass");
  EXPECT_EQ(fs::ReadFile(dir + "/pgpass").value_or(""), "*:*:*:admin:pw\\:1\n");
  EXPECT_EQ(fs::Mode(dir + "/pgpass").value_or(0), 0600u);
  EXPECT_EQ(fs::Mode(dir).value_or(0), 0700u);
  EXPECT_EQ(fs::Mode(fs::Join(state, "dr")).value_or(0), 0700u);
  s.PassFile = state + "/elsewhere/pass";
  EXPECT_EQ(s.passFile(), state + "/elsewhere/pass");
  s.PassFile.clear();
  // A relative WAL directory gives no default pass file, so writing one fails.
  s.WalMount = "relative/wal";
  EXPECT_EQ(s.passFile(), "");
  EXPECT_EQ(s.writePassFile().error().Text(), "the WAL shipper needs a password file on the agent's disk");
}

// ---- drop ----

class Drop : public Recorded {
 protected:
  // Every Drop test starts with the WAL directory and the pass file on disk. Sleep records each
  // wait and returns false once the context is done, without waiting at all.
  void SetUp() override {
    Recorded::SetUp();
    s = shipper();
    ASSERT_TRUE(fs::MkdirAll(s.WalMount, 0700).has_value());
    ASSERT_TRUE(s.writePassFile().has_value());
    s.Sleep = [this](const Context& ctx, Duration d) {
      waits.push_back(d);
      return !ctx.Done();
    };
  }
  Shipper s;
  std::vector<Duration> waits;
};

// A container that cannot be removed stops the drop at once: no slot drop is tried, and the
// directory and pass file stay.
TEST_F(Drop, AContainerThatCannotBeRemovedKeepsEverything) {
  fake.On(Regex("^rm", fakedocker::Fail(1, "Error response from daemon: device or resource busy")));
  Status st = s.Drop(Context::Background());
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(), "docker rm: exit status 1: Error response from daemon: device or resource busy");
  EXPECT_THAT(calls(), ElementsAre("rm"));
  EXPECT_TRUE(fs::IsDir(s.WalMount));
  EXPECT_TRUE(fs::Exists(s.passFile()));
}

// A missing container counts as removed and an empty psql answer as a dropped slot. The WAL is
// then emptied inside the store image with find -delete, and the directory and pass file go.
TEST_F(Drop, MissingContainerAndSlotAreNoFailure) {
  fake.On(Regex("^rm", fakedocker::Fail(1, std::string(kNoSuch))));
  Status st = s.Drop(Context::Background());
  ASSERT_TRUE(st.has_value()) << st.error().Text();
  EXPECT_THAT(calls(), ElementsAre("rm", "run:psql", "run:find"));
  const auto all = fake.Calls();
  // rm forces the removal and takes the container's anonymous volumes (-v) with it.
  EXPECT_EQ(all[0].args, (Strings{"rm", "-f", "-v", "--", "proj-drship-db"}));
  // The slot drop script reaches psql on standard input.
  EXPECT_EQ(all[1].stdin_data, DropSlotScript("tavrin_dr_p1"));
  EXPECT_EQ(all[2].args, (Strings{"run", "--rm", "-v", s.WalMount + ":/wal", "postgres:15", "find", "/wal", "-mindepth",
                                  "1", "-delete"}));
  EXPECT_FALSE(fs::Exists(s.WalMount));
  EXPECT_FALSE(fs::Exists(s.passFile()));
  EXPECT_TRUE(fs::IsDir(ShipDir(state, "p-1", "db"))) << "the directories above stay";
}

// The slot cannot be dropped while the database container is stopped, yet the WAL directory and
// pass file still go, and the error names the slot.
TEST_F(Drop, StoppedDatabaseStillLosesTheLocalFiles) {
  s.Store.Net = std::string(toolbox::kNetCompose);
  s.Store.Target.Host = "db";
  fake.On(Regex("^ps", Out("d0\n")));
  fake.On(Regex("^inspect", Out("d0|false|2024-05-01T10:00:00Z")));
  Status st = s.Drop(Context::Background());
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(), "drop replication slot tavrin_dr_p1: the database container \"db\" is not running");
  EXPECT_FALSE(fs::Exists(s.WalMount));
  EXPECT_FALSE(fs::Exists(s.passFile()));
}

// The slot's and the WAL's failures come back joined by a line feed. The WAL directory stays
// because find failed, while the pass file is still removed.
TEST_F(Drop, WalThatCannotBeDeletedStaysAndBothFailuresAreReported) {
  fake.On(Regex("psql", fakedocker::Fail(2, "psql: error: connection refused")));
  fake.On(Regex("find /wal", fakedocker::Fail(1, "find: cannot delete")));
  Status st = s.Drop(Context::Background());
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(),
            "drop replication slot tavrin_dr_p1: docker run: exit status 2: psql: error: connection refused\n"
            "docker run: exit status 1: find: cannot delete");
  EXPECT_TRUE(fs::IsDir(s.WalMount));
  EXPECT_FALSE(fs::Exists(s.passFile()));
}

// Two busy answers, then success: three psql runs with one kDropSlotWait before each retry.
TEST_F(Drop, ABusySlotIsDroppedAgainAfterAWait) {
  const Answer busy = fakedocker::Fail(3, "ERROR:  replication slot \"tavrin_dr_p1\" is active for PID 4242");
  fake.On(fakedocker::Sequence(Regex("psql", {}), {busy, busy, Out("")}));
  Status st = s.Drop(Context::Background());
  ASSERT_TRUE(st.has_value()) << st.error().Text();
  EXPECT_THAT(calls(), ElementsAre("rm", "run:psql", "run:psql", "run:psql", "run:find"));
  EXPECT_EQ(waits, (std::vector<Duration>{kDropSlotWait, kDropSlotWait}));
}

// kDropSlotRuns is 21: 21 runs with a wait between each pair give 20 waits, and then the last
// failure comes back.
TEST_F(Drop, ASlotThatStaysBusyEndsAfterTwentyOneRuns) {
  fake.On(Regex("psql", fakedocker::Fail(3, "ERROR:  replication slot \"tavrin_dr_p1\" is active for PID 4242")));
  Status st = s.dropSlot(Context::Background());
  ASSERT_FALSE(st.has_value());
  EXPECT_THAT(st.error().Text(), StartsWith("drop replication slot tavrin_dr_p1: docker run: exit status 3: "));
  EXPECT_EQ(calls().size(), 21u);
  EXPECT_EQ(waits.size(), 20u);
}

// Cancelling inside the first wait makes Sleep return false, so the drop ends with ErrCanceled
// after the single psql run.
TEST_F(Drop, CancelledWhileWaitingForTheSlot) {
  fake.On(Regex("psql", fakedocker::Fail(3, "ERROR:  replication slot \"tavrin_dr_p1\" is active for PID 4242")));
  auto [ctx, cancel] = WithCancel(Context::Background());
  s.Sleep = [&cancel](const Context& c, Duration) {
    cancel();
    return !c.Done();
  };
  Status st = s.dropSlot(ctx);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(Is(st.error(), ErrCanceled)) << st.error().Text();
  EXPECT_EQ(calls().size(), 1u);
}

// ---- a ship's failures ----

class Ship : public Recorded {
 protected:
  void SetUp() override {
    Recorded::SetUp();
    fakedocker::Scenario sc;
    // The fake's answers for a whole ship: the slot status query, other psql scripts, a missing
    // receiver that is therefore run, and the listing. The repository's config read and the prune
    // are answered too.
    sc.rules = {
        Regex("psql .* -c SELECT COALESCE", Out("0/3000148|reserved|t|0/3000148|0\n")),
        Regex("psql", Out("")),
        Regex("^inspect", fakedocker::Fail(1, std::string(kNoSuch))),
        Regex("^run -d", Out("c0ffee\n")),
        Regex("ls -1 /wal", Out(std::string(kSegments) + "#kib 2048\n")),
        Regex("restic/restic\\S* cat config", Out("{}")),
        Regex("^run --rm -v \\S+:/wal postgres:15 rm -f --", Out("")),
    };
    fake.SetScenario(sc);
    // These tags follow "wal" in each backup's tag list, before the store and timeline tags.
    plan.Tags = {"pairing-p-1", "epoch-1"};
    plan.Restic = backup::Restic{.Password = "repo-pw", .RepoDir = state + "/repo"};
  }

  // Two complete segments and a .partial one, all on timeline 1. The listing line "#kib 2048"
  // means 2048 KiB, or 2097152 bytes.
  static constexpr std::string_view kSegments =
      "000000010000000000000001\n000000010000000000000002\n000000010000000000000003.partial\n";
  backup::Plan plan;
};

// Cap cases against 2097152 listed bytes: 0 falls back to keepMB and is not exceeded, 1 MiB is
// exceeded, and 2 MiB, equal to the listing, is not.
TEST_F(Ship, AFailedBackupKeepsEverySegment) {
  struct Case {
    std::string what;
    Answer restic;
    std::int64_t capMB;
    std::string err;
  };
  for (const Case& c : std::vector<Case>{
           {"restic fails", fakedocker::Fail(1, "Fatal: wrong password or no key found\n"), 0,
            "restic [backup --host agent /wal --tag wal --tag pairing-p-1 --tag epoch-1 --tag store-db --tag "
            "timeline-1]: exit status 1: Fatal: wrong password or no key found; localWalBytes=2097152"},
           {"some files were not read (exit status 3) even though a snapshot was saved",
            Answer{.out = "Warning: at least one source file could not be read\nsnapshot 1a2b3c4d saved\n",
                   .exit_code = 3},
            1,
            "restic [backup --host agent /wal --tag wal --tag pairing-p-1 --tag epoch-1 --tag store-db --tag "
            "timeline-1]: exit status 3: Warning: at least one source file could not be read\nsnapshot 1a2b3c4d "
            "saved; localWalBytes=2097152; localWalOverCap=true"},
           {"the cap is not exceeded at exactly its size", fakedocker::Fail(1, "x"), 2,
            "restic [backup --host agent /wal --tag wal --tag pairing-p-1 --tag epoch-1 --tag store-db --tag "
            "timeline-1]: exit status 1: x; localWalBytes=2097152"},
       }) {
    // This case's restic answer, taken away again at the end of the loop.
    fake.On(Regex("restic/restic\\S* backup ", c.restic));
    fake.ClearCalls();
    Shipper s = shipper();
    s.LocalCapMB = c.capMB;
    auto seg = shipOne(Context::Background(), plan, s);
    // Exit status 3 with a saved snapshot still counts as a failed backup, so the WAL is kept.
    ASSERT_FALSE(seg.has_value()) << c.what;
    EXPECT_EQ(seg.error().Text(), c.err) << c.what;
    EXPECT_THAT(calls(), ::testing::Not(::testing::Contains("run:rm"))) << c.what << ": nothing is pruned";
    auto scenario = fake.scenario();
    // Drops the last rule, the restic answer this case added, so that the next case's answer is
    // the one that applies.
    scenario.rules.pop_back();
    fake.SetScenario(scenario);
  }
}

TEST_F(Ship, TheSecondOfThreeStoresFails) {
  // The store-b rule is added first so it answers b's backup before the general rule does; "( |$)"
  // keeps it off longer names that start with b.
  fake.On(Regex("restic/restic\\S* backup .* store-b( |$)", fakedocker::Fail(1, "Fatal: unable to save snapshot")));
  fake.On(Regex("restic/restic\\S* backup ", Out("snapshot 0a1b2c3d saved\n")));
  backup::ShipOutcome out =
      ShipLog(Context::Background(), {shipper("p-1", "a"), shipper("p-1", "b"), shipper("p-1", "c")}, plan);
  ASSERT_FALSE(out.Err.has_value());
  EXPECT_THAT(out.Err.error().Text(), StartsWith("store \"b\": restic [backup "));
  // Only store a's segment comes back: b failed and c never ran.
  ASSERT_EQ(out.Segments.size(), 1u);
  // ObjectKey is the saved snapshot's id, Position the restart LSN of the status answer, and
  // Timeline 1 comes from the segment names; LagBytes stays 0.
  EXPECT_EQ(out.Segments[0], (backup::LogSegment{.ObjectKey = "0a1b2c3d",
                                                 .Position = "0/3000148",
                                                 .Store = "a",
                                                 .Slot = "tavrin_dr_p1",
                                                 .Timeline = 1,
                                                 .WalStatus = "reserved",
                                                 .LocalWalBytes = 2097152}));
  for (const auto& call : fake.Calls()) {
    EXPECT_FALSE(call.Line().find("store-c") != std::string::npos || call.Line().find("/c/wal") != std::string::npos)
        << "the third store is not shipped: " << call.Line();
  }
  const Strings made = calls();
  const auto pruned = std::count(made.begin(), made.end(), "run:rm");
  // b failed before its prune, so only a's ship removed anything.
  EXPECT_EQ(pruned, 1) << "only the first store's shipped segment";

  // An empty shipper list fails before the repository is touched.
  EXPECT_EQ(ShipLog(Context::Background(), {}, plan).Err.error().Text(), "no postgres store to ship WAL from");
}

TEST_F(Ship, APruneThatFails) {
  fake.On(Regex("restic/restic\\S* backup ", Out("snapshot 0a1b2c3d saved\n")));
  auto scenario = fake.scenario();
  // Inserted at the front so this failure wins over the setup's prune answer.
  scenario.rules.insert(scenario.rules.begin(), Regex(" rm -f -- ", fakedocker::Fail(1, "rm: read-only file system")));
  fake.SetScenario(scenario);
  auto seg = shipOne(Context::Background(), plan, shipper());
  ASSERT_FALSE(seg.has_value());
  EXPECT_EQ(seg.error().Text(), "prune shipped WAL: docker run: exit status 1: rm: read-only file system");
  const auto all = fake.Calls();
  // Of the three listed names only the older complete segment is pruned: the newest complete one
  // and the .partial one stay.
  EXPECT_EQ(all.back().args, (Strings{"run", "--rm", "-v", shipper().WalMount + ":/wal", "postgres:15", "rm", "-f",
                                      "--", "/wal/000000010000000000000001"}));
}

// ---- the base snapshot of a plan ----

TEST_F(Recorded, BaseSnapshotOfSourcesAndDumps) {
  std::vector<Strings> tools;
  std::vector<Strings> restic;
  // Records each call's arguments and answers a restic backup with a saved snapshot id.
  auto record = [](std::vector<Strings>* into) {
    return [into](const Context&, const dockercli::Call& call) {
      into->push_back(call.Args);
      dockercli::Outcome o;
      if (std::find(call.Args.begin(), call.Args.end(), "backup") != call.Args.end()) {
        o.Printed.Out = "snapshot 5e5e5e5e saved\n";
      }
      return o;
    };
  };
  // A base source whose Take returns the store's Base on the given timeline, or a failure.
  auto source = [&](std::string store, std::int64_t timeline, bool fails = false) {
    return backup::BaseSource{
        .Store = store,
        .Image = "tool:" + store,
        .Docker = record(&tools),
        .Take = [store, timeline, fails](const Context&, const std::string&) -> Result<backup::Base> {
          if (fails) return Fail("pg_basebackup: could not connect");
          return backup::Base{.Store = store, .Slot = "s", .StartLSN = "0/1", .Timeline = timeline};
        }};
  };
  // A plan with one redis store per name, all recorded into tools; which of them are streamed
  // depends on the sources passed alongside.
  auto plan = [&](Strings stores) {
    backup::Plan p;
    p.Tags = {"pairing-p", "epoch-3"};
    p.Restic = backup::Restic{.Password = "pw", .RepoDir = "/r", .Runner = record(&restic)};
    for (const std::string& name : stores) {
      backup::StorePlan sp;
      sp.Spec.Name = name;
      sp.Spec.Engine = "redis";
      sp.Target.Host = "cache";
      sp.Image = "redis:7";
      sp.Runner = record(&tools);
      p.Stores.push_back(sp);
    }
    return p;
  };
  const std::string work = state + "/data";

  // Sources come as a, c, b and the plan as a, cache, b, c. The bases follow the plan, and cache,
  // having no source, gets no base.
  auto ok = backup::SnapshotContinuous(Context::Background(), {source("a", 1), source("c", 2), source("b", 1)},
                                       plan({"a", "cache", "b", "c"}), work);
  ASSERT_TRUE(ok.has_value()) << ok.error().Text();
  EXPECT_EQ(ok->ID, "5e5e5e5e");
  EXPECT_THAT(ok->Stores, ElementsAre("a", "cache", "b", "c"));
  ASSERT_EQ(ok->Bases.size(), 3u);
  EXPECT_EQ(ok->Bases[1].Store, "b") << "bases in plan order";
  const Strings& backup = restic.back();
  const Strings tags(std::find(backup.begin(), backup.end(), "--tag"), backup.end());
  // Store tags for a, b and c in plan order, and each timeline once: a and b share timeline 1.
  EXPECT_EQ(tags, (Strings{"--tag", "base", "--tag", "pairing-p", "--tag", "epoch-3", "--tag", "store-a", "--tag",
                           "store-b", "--tag", "store-c", "--tag", "timeline-1", "--tag", "timeline-2"}));
  EXPECT_TRUE(fs::IsDir(work + "/cache"));
  EXPECT_EQ(fs::Mode(work + "/cache").value_or(0), 0700u);
  ASSERT_GE(tools.size(), 3u);
  // The last three tool calls delete each streamed store's directory below /work, run in the image
  // of the first source.
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(tools[tools.size() - 3 + i], (Strings{"run", "--rm", "-v", work + ":/work", "tool:a", "rm", "-rf", "--",
                                                    "/work/" + Strings{"a", "b", "c"}[i]}))
        << "the streamed stores' directories go, in the first source's image";
  }

  // A volume as work directory: the store directories are made in it.
  tools.clear();
  restic.clear();
  // A work directory that is no path, such as "drwork", is mounted as a volume, and the store
  // directory is made inside it by a shell in the tool image.
  ASSERT_TRUE(backup::SnapshotContinuous(Context::Background(), {source("a", 0)}, plan({"a"}), "drwork").has_value());
  EXPECT_EQ(tools.front(), (Strings{"run", "--rm", "-v", "drwork:/work", "tool:a", "sh", "-c",
                                    R"(mkdir -p "$1" && chmod 0700 "$1")", "prepare", "/work/a"}));

  struct Case {
    std::string what;
    std::vector<backup::BaseSource> sources;
    Strings stores;
    std::string err;
  };
  // Every failing case must stop before restic runs.
  for (const Case& c : std::vector<Case>{
           {"no source at all", {}, {"a"}, "a T2 base needs a postgres or mysql store"},
           {"no source for any plan store",
            {source("x", 1)},
            {"cache"},
            "a T2 base needs a postgres or mysql store in the plan"},
           {"a base that fails",
            {source("a", 1, true)},
            {"cache", "a"},
            "base of store \"a\": pg_basebackup: could not connect"},
           {"a store name that is no path element",
            {source("a", 1)},
            {"a", "../up"},
            "store name \"../up\" is not a safe name"},
       }) {
    restic.clear();
    auto r = backup::SnapshotContinuous(Context::Background(), c.sources, plan(c.stores), work);
    ASSERT_FALSE(r.has_value()) << c.what;
    EXPECT_EQ(r.error().Text(), c.err) << c.what;
    EXPECT_THAT(restic, IsEmpty()) << c.what << ": nothing reaches the repository";
  }

  // The physical variant fails on an empty source list with its own text.
  EXPECT_EQ(SnapshotPhysical(Context::Background(), {}, work, plan({"a"})).error().Text(),
            "a physical base needs a postgres store");
}

}  // namespace
}  // namespace tavrin::wal
