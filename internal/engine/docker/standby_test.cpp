/*
 * Drives the docker engine's standby, fence and promote paths against a fake docker binary. A
 * signed bundle is staged into the revision's bundle directory, and the fake answers compose ps
 * with a chosen listing. Each test then checks the recorded compose commands, the events sent to a
 * recording sink and the applied record. Apply takes the standby path because SetUp sets
 * TAVRIN_STANDBY on the revision, while the fence, promote and start/stop entry points are called
 * directly. SetUp already builds the engine to find the bundle directory, so a test that changes
 * the options must call Reopen before the change is seen.
 */
#include <gtest/gtest.h>

#include "internal/base/crypto.h"
#include "internal/base/files.h"
#include "internal/base/strings.h"
#include "internal/engine/docker/engine.h"
#include "internal/engine/docker/testutil_test.h"
#include "testing/bundlezip/bundlezip.h"
#include "testing/fakedocker/fakedocker.h"
#include "testing/signer/signer.h"

namespace tavrin::docker {
namespace {

using testutil::BaseRevision;
using testutil::FakeClock;
using testutil::J;
using testutil::PsLines;
using testutil::RecordingSink;
using testutil::TempDir;
using Strings = std::vector<std::string>;

// Two stores name a compose service (db and cache) and the third names none. The store tier these
// tests expect is therefore db and cache, because entries without a service are skipped.
const std::string kBackupSpec = R"({"version":1,"stores":[
  {"name":"main","engine":"postgres","service":"db","dataClass":"db","databases":["app"]},
  {"name":"cache","engine":"redis","service":"cache","dataClass":"db"},
  {"name":"files","engine":"minio","dataClass":"files","bucket":"uploads"}]})";

// Serves one archive and counts the downloads.
class StaticFetcher final : public BundleFetcher {
 public:
  explicit StaticFetcher(Bytes zip) : zip_(std::move(zip)) {}
  Result<Bytes> GetBundleZip(const Context&, std::string_view app, std::string_view version) override {
    calls.push_back(std::string(app) + "@" + std::string(version));
    return zip_;
  }
  // One entry per download, as app@version, so a test can check both how many fetches happened and
  // what each one asked for.
  Strings calls;

 private:
  Bytes zip_;
};

// A staged bundle (compose file, backup spec, the file of an external db)
// and the fake `docker`.
class Standby : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fake.ok());
    // compose.yaml holds only web. byo-db.yaml is an extra file that puts db under a profile, and
    // deploy.json carries a health wait in seconds.
    builder.AddFile("compose.yaml", "services:\n  web:\n    image: shop\n")
        .AddFile("byo-db.yaml", "services:\n  db:\n    profiles: [off]\n")
        .AddFile("deploy.json", R"({"healthWaitSeconds":30})");
    encKey = crypto::X25519GenerateKey().value();
    opts.StateDir = state.path();
    opts.ReleasePub = signer.PublicKey();
    opts.EncKey = encKey;
    opts.Progress = sink;
    // Waits in these tests are counted in clock.sleeps instead of taking real time.
    clock.Install(opts);
    rev = BaseRevision();
    rev.Values["TAVRIN_STANDBY"] = J("\"true\"");
    // Every staged file, the .env and the compose paths that Compose() builds lie under this
    // directory.
    dir = E().BundleDir(rev);
  }

  // The engine built from the options, built anew after Reopen (the options
  // are fixed for an engine's life).
  Engine& E() {
    // Built lazily and kept until Reopen. SetUp's call here means options changed later in a test
    // reach the engine only after Reopen.
    if (!engine) engine = std::make_unique<Engine>(opts);
    return *engine;
  }
  void Reopen() { engine.reset(); }

  engine::ApplyResult WaitStoreTier(const std::vector<std::string>& stores) {
    // Runs the store-tier wait alone, with a waiter and session built from the current opts and
    // rev. A change to opts takes effect here without Reopen, and nothing is started first.
    return detail::HealthWaiter(opts).waitStoreTier(Context::Background(), detail::Session(opts, rev, Redactor()), dir,
                                                    stores);
  }

  void Stage(bool withBackupSpec = true) {
    // Copying the builder keeps the fixture's file set free of backup.json for later calls. The
    // directory is signed with the key whose public half is opts.ReleasePub.
    auto b = builder;
    if (withBackupSpec) b.AddFile("backup.json", kBackupSpec);
    ASSERT_TRUE(b.WriteDir(dir, signer.PrivateKey()));
  }

  // `compose ps` answers with this listing; everything else succeeds.
  void Listing(const std::vector<PsEntry>& entries) {
    // Replaces the whole scenario, so earlier rules such as a failing command are dropped. Only
    // the container listing gets an answer; other commands succeed with no output.
    fake.SetScenario({.rules = {fakedocker::Regex(R"(ps -a --format json$)", fakedocker::Out(PsLines(entries)))}});
  }

  Strings Compose(const Strings& extra) const {
    // Every compose call starts with this prefix: project, the bundle's .env and the base compose
    // file. Override files come right after it, so they appear at the start of Commands() entries.
    Strings args = {"compose", "-p", "tavrin-3f2a9c1b", "--env-file", dir + "/.env", "-f", dir + "/compose.yaml"};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }

  // The compose calls, each without the common prefix.
  Strings Commands() const {
    Strings out;
    const size_t prefix = Compose({}).size();
    for (const auto& c : fake.Calls()) {
      // A compose call is recognised by its first argument and by --env-file at index 3. Anything
      // else, such as the edge's network disconnect, is kept as its full line.
      if (c.args.size() >= prefix && c.args[0] == "compose" && c.args[3] == "--env-file") {
        Strings rest(c.args.begin() + static_cast<ptrdiff_t>(prefix), c.args.end());
        out.push_back(Join(rest, " "));
      } else {
        out.push_back(c.Line());
      }
    }
    return out;
  }

  // Empty when no record was written, so a comparison fails with a readable diff instead of
  // throwing.
  std::string Applied() { return fs::ReadFile(E().InstallDir(rev) + "/applied.json").value_or(""); }

  fakedocker::FakeDocker fake;
  testkit::Signer signer = testkit::Signer::Generate();
  testkit::BundleBuilder builder{"shop", "1.0.0"};
  TempDir state;
  Bytes encKey;
  Options opts;
  std::unique_ptr<Engine> engine;
  FakeClock clock;
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  revision::Revision rev;
  std::string dir;
};

TEST_F(Standby, UpStartsTheStoreTierAndStopsTheAppTier) {
  Stage();
  // db and cache are the stores. web runs and is stopped. worker and migrate have exited and are
  // left alone, whatever their exit code.
  Listing({{"db", "running", "healthy", 0},
           {"cache", "running", "", 0},
           {"web", "running", "", 0},
           {"worker", "exited", "", 1},
           {"migrate", "exited", "", 0}});
  rev.SecretsRef = revision::SecretsRef{
      testkit::SealSecrets({{"DB_PASSWORD", "pg-secret-123"}}, crypto::X25519PublicKey(encKey).value()).value()};

  auto r = E().Apply(Context::Background(), rev);
  ASSERT_FALSE(r.Err) << r.Err->Text();
  // Only the stores are reported: healthy where a health check answers, running otherwise.
  EXPECT_EQ(r.Services, (Engine::Services{{"db", "healthy"}, {"cache", "running"}}));
  // Start the stores alone, stop what else runs (not what already ended),
  // then one poll of the store tier.
  EXPECT_EQ(Commands(),
            (Strings{"up -d --no-deps db cache", "ps -a --format json", "stop web", "ps -a --format json"}));
  EXPECT_EQ(Applied(), R"({"revision":"rev-1","hash":"hash-1"})");
  // The sealed secret is opened with encKey and written into the bundle's .env before compose
  // runs.
  EXPECT_NE(fs::ReadFile(dir + "/.env").value().find("DB_PASSWORD=pg-secret-123\n"), std::string::npos);
  EXPECT_EQ(sink->Phases(), (Strings{"PULL", "STOP", "READY"}));
  EXPECT_EQ(sink->Messages("PULL"), Strings{"standby: starting store tier only (db, cache)"});
  EXPECT_EQ(sink->Messages("STOP"), Strings{"standby: stopping app tier (web)"});
  EXPECT_EQ(sink->Messages("READY"), Strings{"standby store tier up; app tier suspended"});
  // Standby events concern the installation as a whole, so none of them names a service.
  for (const auto& ev : sink->Events()) EXPECT_EQ(ev.service, "");
}

TEST_F(Standby, UpRemovesTheRoutes) {
  Stage();
  Listing({{"db", "running", "", 0}, {"cache", "running", "", 0}});
  edge::Options o;
  o.StateDir = state.path();
  o.Name = "tavrin-edge";
  o.DockerBin = "docker";
  opts.Edge = std::make_shared<edge::Edge>(o);
  // Needed because SetUp already built the engine without an edge.
  Reopen();
  const std::string routes = state.path() + "/edge/dynamic/" + rev.InstallationID + ".yml";
  ASSERT_TRUE(fs::MkdirAll(state.path() + "/edge/dynamic", 0755));
  ASSERT_TRUE(fs::WriteFile(routes, "http:\n  routers:\n    r-x: {}\n", 0644));

  ASSERT_FALSE(E().Apply(Context::Background(), rev).Err);
  // The routes file is rewritten rather than deleted, and the edge container is disconnected from
  // the project's default network.
  EXPECT_EQ(fs::ReadFile(routes).value(), "# routes removed\n");
  auto cmds = Commands();
  EXPECT_NE(std::find(cmds.begin(), cmds.end(), "network disconnect tavrin-3f2a9c1b_default tavrin-edge"), cmds.end());
}

// Without backup.json there are no store services. With no external infrastructure either, the
// standby fails before any docker call and writes no record.
TEST_F(Standby, NoStoreServicesAndNoExternalInfrastructureFails) {
  Stage(/*withBackupSpec=*/false);
  Listing({{"web", "running", "", 0}});
  auto r = E().Apply(Context::Background(), rev);
  ASSERT_TRUE(r.Err);
  EXPECT_EQ(r.Err->Text(), "standby: backup.json declares no store services to start");
  EXPECT_TRUE(fake.Calls().empty());
  EXPECT_FALSE(E().HasApplied(rev));
}

// An external database on the revision makes an empty store list acceptable. Nothing is started;
// only the running app services are stopped, and the exited migrate is left alone.
TEST_F(Standby, EveryStoreOutsideTheProjectSuspendsTheAppTier) {
  Stage(/*withBackupSpec=*/false);
  Listing({{"web", "running", "", 0}, {"worker", "running", "", 0}, {"migrate", "exited", "", 0}});
  revision::ExternalInfra db;
  db.Key = "db";
  db.Kind = "database/postgres";
  rev.ExternalInfra = {db};

  auto r = E().Apply(Context::Background(), rev);
  ASSERT_FALSE(r.Err) << r.Err->Text();
  EXPECT_TRUE(r.Services.empty());
  EXPECT_EQ(Commands(), (Strings{"ps -a --format json", "stop web worker"}));
  EXPECT_EQ(Applied(), R"({"revision":"rev-1","hash":"hash-1"})");
  EXPECT_EQ(sink->Messages("READY"), Strings{"standby: every store is on a database you manage; app tier suspended"});
}

TEST_F(Standby, AStoreThatTheCustomerProvidesIsNeitherStartedNorAwaited) {
  Stage();
  // The external value brings in the byo-db.yaml override. config --services then lists no db, so
  // db leaves the store tier: it is not started, and its dead container does not fail the wait.
  rev.Values["external"] = J(R"({"db":true})");
  fake.SetScenario(
      {.rules = {
           fakedocker::Regex(R"(config --services$)", fakedocker::Out("cache\nweb\n")),
           // The db container is left from before and has died.
           fakedocker::Regex(R"(ps -a --format json$)",
                             fakedocker::Out(PsLines({{"db", "exited", "", 1}, {"cache", "running", "", 0}}))),
       }});
  auto r = E().Apply(Context::Background(), rev);
  ASSERT_FALSE(r.Err) << r.Err->Text();
  EXPECT_EQ(r.Services, (Engine::Services{{"cache", "running"}}));
  auto calls = fake.Calls();
  ASSERT_FALSE(calls.empty());
  // Every command carries the customer's override file.
  EXPECT_TRUE(calls[0].HasArg(dir + "/byo-db.yaml"));
  EXPECT_EQ(Commands()[0], "-f " + dir + "/byo-db.yaml config --services");
  EXPECT_EQ(Commands()[1], "-f " + dir + "/byo-db.yaml up -d --no-deps cache");
}

TEST_F(Standby, TheStoreTierWait) {
  // Each case waits on stores db and cache. A store passes when running, healthy, or exited with 0
  // (reported as complete). A store missing from the listing is not required, but a listing with
  // no store never passes. Services outside the store list are not reported.
  struct Case {
    std::string name;
    std::vector<PsEntry> listing;
    bool ready;
    Engine::Services want;
  };
  const std::vector<Case> cases = {
      {"running and healthy",
       {{"db", "running", "healthy", 0}, {"cache", "running", "", 0}},
       true,
       {{"db", "healthy"}, {"cache", "running"}}},
      {"a store that exited with 0 is complete",
       {{"db", "exited", "", 0}, {"web", "running", "starting", 0}},
       true,
       {{"db", "complete"}}},
      {"a store that exited with 1 is not ready", {{"db", "exited", "", 1}}, false, {{"db", "exited"}}},
      {"a store still starting is not ready", {{"db", "running", "starting", 0}}, false, {{"db", "starting"}}},
      {"no store listed is never ready", {{"web", "running", "", 0}}, false, {}},
  };
  Stage();
  // Set without Reopen, because WaitStoreTier reads opts directly.
  opts.HealthWait = std::chrono::seconds(10);
  for (const auto& c : cases) {
    Listing(c.listing);
    clock.sleeps = 0;
    auto r = WaitStoreTier({"db", "cache"});
    EXPECT_EQ(r.Services, c.want) << c.name;
    if (c.ready) {
      EXPECT_FALSE(r.Err) << c.name;
      EXPECT_EQ(clock.sleeps, 0) << c.name << ": one good poll is enough";
    } else {
      ASSERT_TRUE(r.Err) << c.name;
      EXPECT_EQ(r.Err->Text(), "standby store tier did not become healthy") << c.name;
      // Polls at 0, 2, ..., 12 s: the first poll past the 10 s bound ends it.
      EXPECT_EQ(clock.sleeps, 6) << c.name;
    }
  }

  // A failing ps ends the wait at once.
  fake.SetScenario({.rules = {fakedocker::Regex(R"(ps -a)", fakedocker::Fail(1, "daemon down"))}});
  clock.sleeps = 0;
  auto r = WaitStoreTier({"db"});
  // The ps error ends the wait with no sleep at all, and its text is wrapped as a compose ps
  // failure.
  ASSERT_TRUE(r.Err);
  EXPECT_EQ(r.Err->Text(), "compose ps: exit status 1: daemon down");
  EXPECT_EQ(clock.sleeps, 0);
}

TEST_F(Standby, AStoreTierThatDoesNotStartIsReported) {
  Stage();
  // The failure output below contains this secret, so the masking of the error and of the events
  // can be checked.
  rev.SecretsRef = revision::SecretsRef{
      testkit::SealSecrets({{"DB_PASSWORD", "pg-secret-123"}}, crypto::X25519PublicKey(encKey).value()).value()};
  fake.SetScenario({.rules = {fakedocker::Regex(" up -d --no-deps",
                                                fakedocker::Fail(1, "pulling db\nauth failed for pg-secret-123\n"))}});
  auto r = E().Apply(Context::Background(), rev);
  ASSERT_TRUE(r.Err);
  // The returned error and the ERROR events both show the secret masked. The events give the
  // output one line per event after the summary, and no record is written.
  EXPECT_EQ(r.Err->Text(), "standby up: exit status 1: pulling db\nauth failed for ***");
  EXPECT_EQ(sink->Messages("ERROR"),
            (Strings{"standby store tier failed to start", "exit status 1: pulling db", "auth failed for ***"}));
  for (const auto& ev : sink->Events()) {
    if (ev.phase == "ERROR") {
      EXPECT_EQ(ev.level, "ERROR");
    }
  }
  EXPECT_FALSE(E().HasApplied(rev));
}

TEST_F(Standby, AStoreTierThatNeverBecomesReadyWritesNoRecord) {
  Stage();
  // A 4 s bound with an unhealthy db times the wait out. The last listing still comes back in
  // Services so the caller sees what failed, and Reopen is needed for the engine to see the new
  // bound.
  opts.HealthWait = std::chrono::seconds(4);
  Reopen();
  Listing({{"db", "running", "unhealthy", 0}, {"cache", "running", "", 0}});
  auto r = E().Apply(Context::Background(), rev);
  ASSERT_TRUE(r.Err);
  EXPECT_EQ(r.Err->Text(), "standby store tier did not become healthy");
  EXPECT_EQ(r.Services, (Engine::Services{{"db", "unhealthy"}, {"cache", "running"}}));
  EXPECT_FALSE(E().HasApplied(rev));
}

TEST_F(Standby, ABundleThatDoesNotVerifyIsFetchedAgain) {
  Stage();
  // Overwriting compose.yaml breaks the signature. Apply downloads the bundle once and restages
  // it, which restores the signed content.
  ASSERT_TRUE(fs::WriteFile(dir + "/compose.yaml", "services: {}\n", 0644));  // tampered
  auto b = builder;
  b.AddFile("backup.json", kBackupSpec);
  auto fetcher = std::make_shared<StaticFetcher>(b.Build(signer.PrivateKey()).value());
  opts.Fetch = fetcher;
  Reopen();
  Listing({{"db", "running", "", 0}, {"cache", "running", "", 0}});

  auto r = E().Apply(Context::Background(), rev);
  ASSERT_FALSE(r.Err) << r.Err->Text();
  EXPECT_EQ(fetcher->calls, Strings{"shop@1.0.0"});
  EXPECT_EQ(fs::ReadFile(dir + "/compose.yaml").value(), "services:\n  web:\n    image: shop\n");

  // A verified directory is used whatever the revision pins.
  rev.Package.Compose->Digest = "sha256:" + std::string(64, '0');
  ASSERT_FALSE(E().Apply(Context::Background(), rev).Err);
  // Still the single download from the first Apply.
  EXPECT_EQ(fetcher->calls.size(), 1u);

  // Without a fetcher there is nothing to fetch from.
  opts.Fetch.reset();
  Reopen();
  ASSERT_TRUE(fs::WriteFile(dir + "/compose.yaml", "services: {}\n", 0644));
  // Tampered again with no fetcher configured: the error names the app and version it would have
  // fetched.
  r = E().Apply(Context::Background(), rev);
  ASSERT_TRUE(r.Err);
  EXPECT_EQ(r.Err->Text(), "download bundle shop@1.0.0: no bundle fetcher configured");
}

TEST_F(Standby, ABackupSpecThatDoesNotParseFailsTheStandby) {
  auto b = builder;
  // The bundle verifies, but its backup.json has a version the parser rejects. The error comes
  // back wrapped instead of being taken as a missing spec.
  b.AddFile("backup.json", R"({"version":2})");
  ASSERT_TRUE(b.WriteDir(dir, signer.PrivateKey()));
  auto r = E().Apply(Context::Background(), rev);
  ASSERT_TRUE(r.Err);
  EXPECT_EQ(r.Err->Text(), "standby: read backup spec: unsupported backup.json version 2 (want 1)");
}

TEST_F(Standby, FenceStopsEveryAppServiceWhateverItsState) {
  Stage();
  Listing(
      {{"db", "running", "", 0}, {"web", "running", "", 0}, {"worker", "exited", "", 1}, {"cache", "running", "", 0}});
  ASSERT_TRUE(detail::writeApplied(E().InstallDir(rev), rev));
  auto fenced = rev;
  // A different hash shows that the fence never writes its own revision as applied.
  fenced.Hash = "hash-fence";

  ASSERT_TRUE(E().FenceAppTier(Context::Background(), fenced));
  EXPECT_EQ(Commands(), (Strings{"ps -a --format json", "stop web worker"}));
  EXPECT_EQ(sink->Messages("STOP"), Strings{"fence: stopping app tier"});
  EXPECT_EQ(Applied(), R"({"revision":"rev-1","hash":"hash-1"})") << "the fence writes no record";

  // Only the store tier left: nothing to stop, no event.
  Listing({{"db", "running", "", 0}, {"cache", "running", "", 0}});
  fake.ClearCalls();
  sink->Clear();
  ASSERT_TRUE(E().FenceAppTier(Context::Background(), fenced));
  EXPECT_EQ(Commands(), Strings{"ps -a --format json"});
  EXPECT_TRUE(sink->Events().empty());
}

TEST_F(Standby, FenceWithoutBackupSpecStopsEverything) {
  // Without a backup spec the store list is empty, so the fence stops every service, db included.
  Stage(/*withBackupSpec=*/false);
  Listing({{"db", "running", "", 0}, {"web", "running", "", 0}});
  ASSERT_TRUE(E().FenceAppTier(Context::Background(), rev));
  EXPECT_EQ(Commands(), (Strings{"ps -a --format json", "stop db web"}));

  fake.On(fakedocker::Regex(" stop ", fakedocker::Fail(1, "cannot stop")));
  auto st = E().FenceAppTier(Context::Background(), rev);
  ASSERT_FALSE(st);
  // A failing stop comes back as the compose error itself, with no fence prefix.
  EXPECT_EQ(st.error().Text(), "exit status 1: cannot stop");
}

// The engine that the break-glass command builds: state directory, release
// key, encryption key and logger, nothing else.
TEST_F(Standby, PromoteWorksWithTheReducedEngine) {
  Stage();
  ASSERT_TRUE(fs::WriteFile(dir + "/.env", "DB_PASSWORD=kept\n", 0600));
  ASSERT_TRUE(fs::WriteFile(dir + "/tavrin-networks.yaml", "networks: {}\n", 0600));
  Listing({{"db", "running", "healthy", 0}, {"web", "running", "starting", 0}, {"migrate", "exited", "", 1}});

  // No fetcher, edge, progress sink or fake clock. PromoteFull has to work from the staged
  // directory and the keys alone.
  Engine reduced(Options{.StateDir = state.path(),
                         .ReleasePub = signer.PublicKey(),
                         .EncKey = encKey,
                         .Log = log::Logger(std::make_shared<testutil::RecordingHandler>())});
  auto promote = BaseRevision();
  promote.RevisionID = "rev-promote";
  promote.Hash = "hash-promote";

  auto r = reduced.PromoteFull(Context::Background(), promote);
  ASSERT_FALSE(r.Err) << r.Err->Text();
  // Every listed service is reported, the failed migrate included, because promote takes one
  // listing and does not wait for health.
  EXPECT_EQ(r.Services, (Engine::Services{{"db", "healthy"}, {"web", "starting"}, {"migrate", "exited"}}));
  auto calls = fake.Calls();
  ASSERT_EQ(calls.size(), 2u);
  // The tavrin-networks.yaml already in the directory goes in as an override. Neither it nor .env
  // is rewritten.
  EXPECT_EQ(calls[0].args, Compose({"-f", dir + "/tavrin-networks.yaml", "up", "-d"}));
  EXPECT_EQ(calls[1].args, Compose({"-f", dir + "/tavrin-networks.yaml", "ps", "-a", "--format", "json"}));
  EXPECT_EQ(fs::ReadFile(dir + "/.env").value(), "DB_PASSWORD=kept\n");
  EXPECT_EQ(fs::ReadFile(dir + "/tavrin-networks.yaml").value(), "networks: {}\n");
  EXPECT_EQ(Applied(), R"({"revision":"rev-promote","hash":"hash-promote"})");
}

// The standby revision a promote ran on stays listed until the platform sends
// the next one: applied again (the agent restarted meanwhile), it keeps the
// whole installation up. A standby revision of another hash is the
// platform's new word and makes it a standby again.
TEST_F(Standby, APromotedStandbyRevisionAppliedAgainKeepsTheAppTierUp) {
  Stage();
  Listing({{"db", "running", "healthy", 0}, {"cache", "running", "", 0}, {"web", "running", "", 0}});
  auto promoted = E().PromoteFull(Context::Background(), rev);
  ASSERT_FALSE(promoted.Err) << promoted.Err->Text();
  // Promote leaves a record holding the revision's hash in the install directory. A later standby
  // Apply with that same hash keeps the full stack.
  EXPECT_EQ(fs::ReadFile(E().InstallDir(rev) + "/promoted").value_or(""), "hash-1");
  auto stopped = [&] {
    for (const std::string& c : Commands()) {
      if (c.starts_with("stop ") || c.starts_with("up -d --no-deps")) return true;
    }
    return false;
  };
  struct Case {
    std::string name, hash;
    bool fenced;
  };
  // Every case reopens the engine, so the decision rests on the record on disk. Only a different
  // hash starts the store tier alone and stops the rest.
  for (const Case& c : std::vector<Case>{{"the promoted revision once more", "hash-1", false},
                                         {"after a restart of the agent", "hash-1", false},
                                         {"a new standby revision", "hash-2", true}}) {
    SCOPED_TRACE(c.name);
    Reopen();
    fake.ClearCalls();
    revision::Revision again = rev;
    again.Hash = c.hash;
    auto r = E().Apply(Context::Background(), again);
    ASSERT_FALSE(r.Err) << r.Err->Text();
    EXPECT_EQ(stopped(), c.fenced) << Join(Commands(), "\n");
  }

  // A fence makes it a standby again, and the record goes before anything
  // stops: the revision applied again keeps the app tier down.
  const std::string record = E().InstallDir(rev) + "/promoted";
  fake.ClearCalls();
  ASSERT_TRUE(E().FenceAppTier(Context::Background(), rev));
  // The fence also drops the record, so the next Apply of the same revision runs the standby path
  // again.
  EXPECT_TRUE(stopped());
  EXPECT_FALSE(fs::Exists(record));
  fake.ClearCalls();
  auto again = E().Apply(Context::Background(), rev);
  ASSERT_FALSE(again.Err) << again.Err->Text();
  EXPECT_TRUE(stopped()) << Join(Commands(), "\n");

  // A record that cannot be read is no missing record: the apply and the
  // fence fail before any compose call.
  ASSERT_TRUE(fs::MkdirAll(record + "/x", 0700));
  fake.ClearCalls();
  auto unread = E().Apply(Context::Background(), rev);
  ASSERT_TRUE(unread.Err);
  // A directory where the record should be cannot be read as a file. Apply fails on it before any
  // compose call.
  EXPECT_EQ(unread.Err->Text(), "read the promote record: read " + record + ": not a regular file");
  // The fence fails while removing that directory, before it lists or stops anything.
  Status fenced = E().FenceAppTier(Context::Background(), rev);
  ASSERT_FALSE(fenced);
  EXPECT_TRUE(fenced.error().Text().starts_with("fence: drop the promote record: remove " + record + ": "))
      << fenced.error().Text();
  EXPECT_TRUE(fake.Calls().empty()) << Join(Commands(), "\n");
}

TEST_F(Standby, PromoteReportsItsProgress) {
  Stage();
  Listing({{"db", "running", "", 0}, {"web", "running", "", 0}});
  auto r = E().PromoteFull(Context::Background(), rev);
  ASSERT_FALSE(r.Err) << r.Err->Text();
  EXPECT_EQ(sink->Messages("PULL"), Strings{"promote: starting full stack"});
  // The summary events bracket the promote, with the compose up and the listing between them.
  EXPECT_EQ(sink->Messages("READY"), Strings{"promote: full stack up"});
}

TEST_F(Standby, PromoteFailures) {
  Stage();
  // A failing up returns the bare compose error and emits a summary plus the output as ERROR
  // events.
  fake.SetScenario({.rules = {fakedocker::Regex(" up -d$", fakedocker::Fail(1, "image missing\n"))}});
  auto r = E().PromoteFull(Context::Background(), rev);
  ASSERT_TRUE(r.Err);
  EXPECT_EQ(r.Err->Text(), "exit status 1: image missing");
  EXPECT_EQ(sink->Messages("ERROR"), (Strings{"promote: full stack failed to start", "exit status 1: image missing"}));
  EXPECT_FALSE(E().HasApplied(rev));

  // The up succeeds here, but the listing after it fails. No record is written in either case.
  fake.SetScenario({.rules = {fakedocker::Regex("ps -a", fakedocker::Fail(1, "daemon down"))}});
  r = E().PromoteFull(Context::Background(), rev);
  ASSERT_TRUE(r.Err);
  EXPECT_EQ(r.Err->Text(), "compose ps: exit status 1: daemon down");
  EXPECT_FALSE(E().HasApplied(rev));

  // Files that the release key does not vouch for are never run.
  fake.ClearCalls();
  // A file the signature does not cover stops the promote before docker is called.
  ASSERT_TRUE(fs::WriteFile(dir + "/compose.yaml", "services:\n  evil:\n    image: x\n", 0644));
  r = E().PromoteFull(Context::Background(), rev);
  ASSERT_TRUE(r.Err);
  EXPECT_TRUE(r.Err->Text().starts_with("staged bundle shop@1.0.0 does not verify: ")) << r.Err->Text();
  EXPECT_TRUE(fake.Calls().empty());

  // Nothing staged at all.
  auto other = rev;
  other.Version = "2.0.0";
  // No bundle directory exists for 2.0.0, and that fails verification in the same way.
  r = E().PromoteFull(Context::Background(), other);
  ASSERT_TRUE(r.Err);
  EXPECT_TRUE(r.Err->Text().starts_with("staged bundle shop@2.0.0 does not verify: ")) << r.Err->Text();
}

TEST_F(Standby, StartAndStopServicesCheckTheirNames) {
  Stage();
  // Empty name lists run no command at all.
  ASSERT_TRUE(E().StartServices(Context::Background(), rev, {"db", "cache"}));
  ASSERT_TRUE(E().StopServices(Context::Background(), rev, {"web"}));
  ASSERT_TRUE(E().StartServices(Context::Background(), rev, {}));
  ASSERT_TRUE(E().StopServices(Context::Background(), rev, {}));
  EXPECT_EQ(Commands(), (Strings{"up -d --no-deps db cache", "stop web"}));

  fake.ClearCalls();
  for (const std::string bad : {"--remove-orphans", "a b", "", "db;rm"}) {
    // One bad name fails the whole call before any compose call, even when it follows a valid
    // name.
    auto st = E().StartServices(Context::Background(), rev, {"db", bad});
    ASSERT_FALSE(st) << bad;
    EXPECT_TRUE(st.error().Text().starts_with("invalid service name")) << st.error().Text();
    EXPECT_FALSE(E().StopServices(Context::Background(), rev, {bad})) << bad;
  }
  EXPECT_TRUE(fake.Calls().empty());

  auto badRev = rev;
  // An installation id that would leave its parent directory is refused by the revision check on
  // every entry point, before any docker call.
  badRev.InstallationID = "../x";
  EXPECT_FALSE(E().StopServices(Context::Background(), badRev, {"web"}));
  EXPECT_FALSE(E().FenceAppTier(Context::Background(), badRev));
  EXPECT_TRUE(E().PromoteFull(Context::Background(), badRev).Err);
  EXPECT_TRUE(fake.Calls().empty());
}

}  // namespace
}  // namespace tavrin::docker
