/*
 * Tests the compose engine against a fake `docker` on PATH and a fake platform that serves a
 * signed bundle, plus a few direct checks of project names, the installation listing and the state
 * files. The ComposeEngine fixture builds and signs a one-service bundle and registers it with the
 * platform. It wires a transport client in as the bundle fetcher and seals one secret to a fresh
 * X25519 key, so every test starts from an apply that would succeed. Each test then changes the
 * options (and rebuilds the engine with Reopen, since options are fixed for an engine's life), the
 * revision or the fake docker's scenario. It then checks the recorded docker calls, progress
 * events, log records, downloads and the files left on disk.
 */
#include "internal/engine/docker/engine.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>

#include "bundle/bundle.h"
#include "internal/base/crypto.h"
#include "internal/base/files.h"
#include "internal/base/strings.h"
#include "internal/engine/docker/testutil_test.h"
#include "internal/telemetry/telemetry.h"
#include "internal/transport/client.h"
#include "testing/bundlezip/bundlezip.h"
#include "testing/fakedocker/fakedocker.h"
#include "testing/fakeplatform/fake_platform.h"
#include "testing/otlpsink/otlp_sink.h"
#include "testing/signer/signer.h"

namespace tavrin::docker {
namespace {

using testutil::BaseRevision;
using testutil::FakeClock;
using testutil::J;
using testutil::PsLines;
using testutil::RecordingHandler;
using testutil::RecordingSink;
using testutil::TempDir;

// Records what the engine asks of the link manager.
class RecordingLinks final : public LinkTeardown {
 public:
  // Records the installation id and only whether DB_PASSWORD arrived, so a test can tell that
  // opened secrets were passed without the secret value ever entering the call list.
  void TeardownFor(const Context&, const revision::Revision& rev, const EnvTable& env) override {
    calls.push_back("teardown " + rev.InstallationID +
                    " DB_PASSWORD=" + (env.contains("DB_PASSWORD") ? "set" : "unset"));
  }
  // Records the project and the number of infra entries, then fails with provisionError when one
  // is set, else hands back `additions`, which the engine merges into `.env`.
  Result<EnvTable> ProvisionExternal(const Context&, const std::string& project,
                                     const std::vector<revision::ExternalInfra>& infra, const EnvTable&) override {
    calls.push_back("provision " + project + " " + std::to_string(infra.size()));
    if (provisionError) return Fail(*provisionError);
    return additions;
  }
  // "drop" or "keep" follows the flag; the removal test with RemoveData set expects "drop".
  void DeprovisionExternal(const Context&, const std::string& project, const std::vector<revision::ExternalInfra>&,
                           const EnvTable&, bool drop) override {
    calls.push_back("deprovision " + project + (drop ? " drop" : " keep"));
  }
  // Only the number of entries is recorded, which is all the removal tests compare.
  void ReleasePeers(const Context&, const std::vector<revision::ExternalInfra>& infra) override {
    calls.push_back("release " + std::to_string(infra.size()));
  }
  // Every call in the order the engine made it; the removal tests compare the whole list, so order
  // matters.
  std::vector<std::string> calls;
  EnvTable additions;
  // When set, the next ProvisionExternal fails with exactly this error, which lets a test check
  // that scrubbing keeps the error's identity.
  std::optional<Error> provisionError;
};

// Bundles from the fake platform, fetched the way the agent fetches them.
class ClientFetcher final : public BundleFetcher {
 public:
  // Holds the client by reference. The fixture declares `client` before `opts`, so the fetcher
  // inside `opts` is destroyed before the client it borrows.
  explicit ClientFetcher(const transport::Client& c) : c_(c) {}
  Result<Bytes> GetBundleZip(const Context& ctx, std::string_view app, std::string_view version) override {
    return c_.GetBundleZip(ctx, app, version);
  }

 private:
  const transport::Client& c_;
};

// Only Key and Kind are filled; every other field keeps its default.
revision::ExternalInfra infra(std::string key, std::string kind) {
  revision::ExternalInfra x;
  x.Key = std::move(key);
  x.Kind = std::move(kind);
  return x;
}

// Only LinkID is filled; the removal tests need one link present, not its contents.
revision::Link link(std::string id) {
  revision::Link l;
  l.LinkID = std::move(id);
  return l;
}

// The project is "tavrin-" plus the id lowercased, with dashes dropped and cut to eight
// characters. For example, "--a-b-c-d-e-f-g-h-i--" loses its dashes to "abcdefghi" and is cut to
// "abcdefgh". An empty id still gives the bare prefix.
TEST(Project, NameFromTheInstallationID) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"3F2A9C1B-77D0-4E0A-9C4B-0F1E2D3C4B5A", "tavrin-3f2a9c1b"},
      {"ab-cd", "tavrin-abcd"},
      {"--a-b-c-d-e-f-g-h-i--", "tavrin-abcdefgh"},
      {"", "tavrin-"},
  };
  for (const auto& [id, want] : cases) EXPECT_EQ(Project(id), want) << id;
}

TEST(KnownInstallations, DirectoriesOnly) {
  TempDir tmp;
  Engine e(Options{.StateDir = tmp.path()});
  // Before the installations directory exists the listing is empty rather than an error.
  EXPECT_TRUE(e.KnownInstallations().empty());
  ASSERT_TRUE(fs::MkdirAll(fs::Join(tmp.path(), "installations/b"), 0700));
  ASSERT_TRUE(fs::MkdirAll(fs::Join(tmp.path(), "installations/a"), 0700));
  ASSERT_TRUE(fs::WriteFile(fs::Join(tmp.path(), "installations/stray"), "", 0600));
  // "b" was created before "a", yet the listing is sorted, and the regular file "stray" is left
  // out.
  EXPECT_EQ(e.KnownInstallations(), (std::vector<std::string>{"a", "b"}));
}

// A link planted at a state file's name, or at the temporary name the old
// in-place writes would have used, never carries the write to its target.
TEST(StateFiles, LinksPlantedAtTheirNamesAreReplacedNotWrittenThrough) {
  TempDir tmp;
  Engine e(Options{.StateDir = tmp.path()});
  const auto rev = BaseRevision();
  const std::string installDir = e.InstallDir(rev);
  const std::string bundleDir = e.BundleDir(rev);
  ASSERT_TRUE(fs::MkdirAll(bundleDir, 0700));
  const std::string target = fs::Join(tmp.path(), "target");

  struct Case {
    std::string name;
    std::string path;
    std::function<Status()> write;
    std::string want;
  } cases[] = {
      {".env", fs::Join(bundleDir, ".env"),
       [&] { return detail::writeEnvFile(fs::Join(bundleDir, ".env"), {{"PW", "s3cret"}}); }, "PW=s3cret\n"},
      {"applied.json", fs::Join(installDir, "applied.json"), [&] { return detail::writeApplied(installDir, rev); },
       R"({"revision":"rev-1","hash":"hash-1"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(fs::WriteFile(target, "untouched", 0644));
    // Both the final name and its ".tmp" name are planted as links to the same target, so the
    // write must neither follow the final link nor write through a temporary file of that name.
    for (const std::string& link : {c.path, c.path + ".tmp"}) {
      (void)fs::Remove(link);
      ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0) << link;
    }
    ASSERT_TRUE(c.write());
    // The target keeping "untouched", while the name now holds a regular 0600 file with the
    // expected text, shows the link was replaced rather than followed.
    EXPECT_EQ(fs::ReadFile(target).value(), "untouched");
    struct stat st{};
    ASSERT_EQ(::lstat(c.path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(fs::ReadFile(c.path).value(), c.want);
  }
}

TEST(StateFiles, TheAppliedRecordIsReadOnlyInsideTheInstallation) {
  TempDir tmp;
  Engine e(Options{.StateDir = tmp.path()});
  const auto rev = BaseRevision();
  const std::string installDir = e.InstallDir(rev);
  const std::string path = fs::Join(installDir, "applied.json");
  ASSERT_TRUE(fs::MkdirAll(installDir, 0700));
  const std::string outside = fs::Join(tmp.path(), "outside.json");
  ASSERT_TRUE(fs::WriteFile(outside, R"({"revision":"rev-1","hash":"hash-1"})", 0600));
  ASSERT_EQ(::symlink(outside.c_str(), path.c_str()), 0);
  // The record is a link to a file outside the installation directory, so the read refuses it even
  // though the file holds a matching record.
  auto viaLink = detail::readApplied(installDir);
  ASSERT_FALSE(viaLink);
  EXPECT_NE(viaLink.error().Text().find("leads outside"), std::string::npos) << viaLink.error().Text();
  EXPECT_FALSE(e.HasApplied(rev));

  ASSERT_TRUE(fs::Remove(path));
  // The JSON is 12 bytes of `{"revision":` followed by 100000 open brackets.
  ASSERT_TRUE(fs::WriteFile(path, R"({"revision":)" + std::string(100000, '[') + std::string(100000, ']') + "}", 0600));
  auto deep = detail::readApplied(installDir);
  ASSERT_FALSE(deep);
  // The 12 prefix bytes plus 256 allowed levels end at offset 267, so the 257th bracket at offset
  // 268 is the first one refused.
  EXPECT_EQ(deep.error().Text(), "read applied record: parse error at byte 268: JSON nested deeper than 256 levels");
  EXPECT_FALSE(e.HasApplied(rev));

  // Writing the record afresh makes HasApplied true, which shows the earlier false results came
  // from the refused reads and not from the revision.
  ASSERT_TRUE(detail::writeApplied(installDir, rev));
  EXPECT_TRUE(e.HasApplied(rev));
}

// The engine against a fake platform serving a signed bundle and a fake
// `docker` on PATH.
class ComposeEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fake.ok());
    // One service and one image; deploy.json sets a 30-second health bound, which the timeout test
    // relies on.
    builder.AddFile("compose.yaml", "services:\n  web:\n    image: nginx\n")
        .AddFile("deploy.json", R"({"healthWaitSeconds":30})")
        .Image("nginx:1.27");
    auto zip = builder.Build(signer.PrivateKey());
    ASSERT_TRUE(zip) << zip.error().Text();

    // The platform checks the engine's download requests against this key; the first test asserts
    // the request verified.
    auto agentKey = crypto::Ed25519GenerateKey().value();
    platform.SetAgentPublicKey(crypto::Ed25519PublicKey(agentKey));
    std::string err;
    ASSERT_TRUE(platform.Start(&err)) << err;
    platform.AddBundle("shop", "1.0.0", *zip);
    client = std::make_unique<transport::Client>(platform.BaseURL());
    client->SetIdentity(platform.ServerID(), agentKey);

    encKey = crypto::X25519GenerateKey().value();
    opts.StateDir = state.path();
    opts.ReleasePub = signer.PublicKey();
    opts.EncKey = encKey;
    opts.Fetch = std::make_shared<ClientFetcher>(*client);
    opts.Progress = sink;
    opts.Log = log::Logger(logs);
    clock.Install(opts);

    rev = BaseRevision();
    // The pin is computed from the same manifest files the bundle is built from, so the default
    // apply passes the pin check.
    rev.Package.Compose->Digest = bundle::Digest(builder.ManifestFiles());
    rev.Values["siteName"] = J("\"Shop\"");
    // Sealed to the public half of `encKey`, so only an engine whose EncKey is that key can open
    // DB_PASSWORD; one removal test breaks this on purpose.
    rev.SecretsRef = revision::SecretsRef{
        testkit::SealSecrets({{"DB_PASSWORD", "pg-secret-123"}}, crypto::X25519PublicKey(encKey).value()).value()};
    // Calling E() here builds the engine from the options as they stand, so a test that changes
    // `opts` afterwards must call Reopen.
    dir = E().BundleDir(rev);

    Healthy();
  }

  // The engine built from the options, built anew after Reopen (the options
  // are fixed for an engine's life).
  Engine& E() {
    // Built lazily from the current options; after Reopen the next call builds a fresh engine.
    if (!engine) engine = std::make_unique<Engine>(opts);
    return *engine;
  }
  void Reopen() { engine.reset(); }

  void Healthy() {
    // The listing shows web running with no health status, which counts as ready. The up prints
    // one line, which reappears as a PULL event message.
    fake.SetScenario(
        {.rules = {
             fakedocker::Regex(R"(ps -a --format json$)", fakedocker::Out(PsLines({{"web", "running", "", 0}}))),
             fakedocker::Regex(R"( up -d --remove-orphans)",
                               fakedocker::Out("Container tavrin-3f2a9c1b-web-1  Started\n")),
         }});
  }

  // Counts bundle downloads as the platform saw them, which tells whether a bundle was reused or
  // fetched again.
  size_t Downloads() const { return platform.RequestsTo("GET", "/agent/v1/bundles/shop/1.0.0").size(); }

  // Matches an argument anywhere in a call, so "up" finds the compose up whatever files precede
  // it.
  std::vector<fakedocker::Call> CallsWith(std::string_view arg) const {
    std::vector<fakedocker::Call> out;
    for (const auto& c : fake.Calls()) {
      if (c.HasArg(arg)) out.push_back(c);
    }
    return out;
  }

  std::vector<std::string> ComposeFiles() const {
    // The arguments every bundle-based compose call starts with; the network overlay joins them
    // only when the revision shares a network.
    return {"compose", "-p", "tavrin-3f2a9c1b", "--env-file", dir + "/.env", "-f", dir + "/compose.yaml"};
  }

  fakedocker::FakeDocker fake;
  testkit::Signer signer = testkit::Signer::Generate();
  testkit::BundleBuilder builder{"shop", "1.0.0"};
  testkit::FakePlatform platform;
  std::unique_ptr<transport::Client> client;
  TempDir state;
  Bytes encKey;
  Options opts;
  std::unique_ptr<Engine> engine;
  FakeClock clock;
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  std::shared_ptr<RecordingHandler> logs = std::make_shared<RecordingHandler>();
  revision::Revision rev;
  std::string dir;
};

TEST_F(ComposeEngine, UpStagesVerifiesAndBringsTheBundleUp) {
  testkit::OtlpSink collector;
  auto meter = telemetry::New(collector.URL(), {});
  opts.Meter = meter;
  Reopen();
  auto root = meter->StartSpan("installation.apply");
  auto ctx = telemetry::ContextWithSpan(Context::Background(), root);
  // One share of network shop-net with service web makes the engine write the overlay, which then
  // appears as the last `-f` of the up.
  rev.Shares = {{"shop-net", {"web"}, ""}};

  auto r = E().Apply(ctx, rev);
  ASSERT_FALSE(r.Err) << r.Err->Text();
  EXPECT_EQ(r.Services, (Engine::Services{{"web", "running"}}));

  // Downloaded once, over a signed request, and unpacked.
  auto gets = platform.RequestsTo("GET", "/agent/v1/bundles/shop/1.0.0");
  ASSERT_EQ(gets.size(), 1u);
  EXPECT_TRUE(gets[0].verified) << gets[0].verify_error;
  EXPECT_TRUE(bundle::VerifyDir(dir, signer.PublicKey())) << "bundle directory must verify with .env and overlay";
  EXPECT_EQ(dir, state.path() + "/installations/" + rev.InstallationID + "/1.0.0");

  // .env carries values and secrets, sorted.
  auto env = fs::ReadFile(dir + "/.env").value();
  EXPECT_NE(env.find("DB_PASSWORD=pg-secret-123\n"), std::string::npos);
  EXPECT_NE(env.find("SITE_NAME=Shop\n"), std::string::npos);
  EXPECT_EQ(fs::Mode(dir + "/.env").value(), 0600u);

  // The up: project, env file, compose files, overlay, then the up itself,
  // recreating because the bundle is fresh.
  auto ups = CallsWith("up");
  ASSERT_EQ(ups.size(), 1u);
  auto want = ComposeFiles();
  want.insert(want.end(), {"-f", dir + "/tavrin-networks.yaml", "up", "-d", "--remove-orphans", "--force-recreate"});
  EXPECT_EQ(ups[0].args, want);

  // Two PULL events (the start message and the one output line of the up), then START and
  // HEALTH_WAIT. Four SOAK events follow, one per poll of the four readies in a row the health
  // wait needs, then READY.
  EXPECT_EQ(sink->Phases(), (std::vector<std::string>{"PULL", "PULL", "START", "HEALTH_WAIT", "SOAK", "SOAK", "SOAK",
                                                      "SOAK", "READY"}));
  EXPECT_EQ(sink->Messages("PULL"), (std::vector<std::string>{"pulling images and starting bundle",
                                                              "Container tavrin-3f2a9c1b-web-1  Started"}));
  EXPECT_EQ(sink->Messages("READY"), std::vector<std::string>{"all services healthy"});
  for (const auto& ev : sink->Events()) EXPECT_EQ(ev.installation, rev.InstallationID);

  auto applied = state.path() + "/installations/" + rev.InstallationID + "/applied.json";
  EXPECT_EQ(fs::ReadFile(applied).value(), R"({"revision":"rev-1","hash":"hash-1"})");
  EXPECT_EQ(fs::Mode(applied).value(), 0600u);
  EXPECT_TRUE(E().HasApplied(rev));

  // Spans are children of the caller's span; the pull counter counts.
  root->End();
  ASSERT_TRUE(meter->Flush(Context::Background()));
  std::map<std::string, std::string> parents;
  for (const auto& body : collector.Traces()) {
    auto doc = nlohmann::json::parse(body);
    for (const auto& rs : doc["resourceSpans"]) {
      for (const auto& ss : rs["scopeSpans"]) {
        for (const auto& sp : ss["spans"]) parents[sp["name"]] = sp.value("parentSpanId", "");
      }
    }
  }
  // Both spans hang under the caller's span because the apply received a context carrying it.
  EXPECT_EQ(parents["compose.up"], root->SpanID());
  EXPECT_EQ(parents["health.wait"], root->SpanID());
  bool pulled = false;
  for (const auto& body : collector.Metrics())
    pulled = pulled || body.find("tavrin_image_pull_total") != std::string::npos;
  EXPECT_TRUE(pulled);
  // Close the meter's connection before the collector stops.
  Reopen();
  opts.Meter.reset();
  meter.reset();
}

TEST_F(ComposeEngine, UnchangedRevisionTakesTheShortCut) {
  rev.Shares = {{"shop-net", {"web"}, ""}};
  auto first = E().Apply(Context::Background(), rev);
  ASSERT_FALSE(first.Err) << first.Err->Text();
  ASSERT_TRUE(fs::Exists(dir + "/tavrin-networks.yaml"));
  // `.env` is overwritten with a marker, so the test can see that the short cut does not rewrite
  // it.
  ASSERT_TRUE(fs::WriteFile(dir + "/.env", "MARKER=1\n", 0600));
  fake.ClearCalls();
  sink->Clear();

  auto again = E().Apply(Context::Background(), rev);
  ASSERT_FALSE(again.Err) << again.Err->Text();
  EXPECT_EQ(again.Services, (Engine::Services{{"web", "running"}}));
  EXPECT_EQ(Downloads(), 1u);
  EXPECT_EQ(fs::ReadFile(dir + "/.env").value(), "MARKER=1\n");
  auto calls = fake.Calls();
  // The short cut only lists the services: no download, no up, no `.env` write and no progress
  // events.
  ASSERT_EQ(calls.size(), 1u);  // one compose ps
  EXPECT_TRUE(calls[0].HasArg("ps"));
  EXPECT_TRUE(sink->Events().empty());
}

TEST_F(ComposeEngine, UnchangedHashWithAServiceStartingRunsTheFullUpWithoutRecreate) {
  ASSERT_FALSE(E().Apply(Context::Background(), rev).Err);
  fake.ClearCalls();
  // The first listing says "starting", so the short cut is refused and the full up runs. The
  // second says "healthy", so the wait ends.
  fake.SetScenario({.rules = {
                        fakedocker::Sequence(fakedocker::Regex(R"(ps -a --format json$)", {}),
                                             {fakedocker::Out(PsLines({{"web", "running", "starting", 0}})),
                                              fakedocker::Out(PsLines({{"web", "running", "healthy", 0}}))}),
                    }});
  auto r = E().Apply(Context::Background(), rev);
  ASSERT_FALSE(r.Err) << r.Err->Text();
  EXPECT_EQ(Downloads(), 1u);
  auto ups = CallsWith("up");
  ASSERT_EQ(ups.size(), 1u);
  // The bundle is already staged from the first apply, so this up does not recreate the
  // containers.
  EXPECT_FALSE(ups[0].HasArg("--force-recreate"));
}

TEST_F(ComposeEngine, APinThatDiffersFromTheServedBundleFailsEveryApply) {
  // A pin the served bundle cannot meet.
  const std::string pin = "sha256:" + std::string(64, '0');
  rev.Package.Compose->Digest = pin;
  const std::string want = "bundle shop@1.0.0 content does not match the digest the revision pins: want " + pin +
                           ", served " + bundle::Digest(builder.ManifestFiles());
  for (int i = 1; i <= 2; i++) {
    auto r = E().Apply(Context::Background(), rev);
    ASSERT_TRUE(r.Err);
    EXPECT_EQ(r.Err->Text(), want);
    // Each apply downloads again (one download per round), so a bundle that missed its pin is not
    // kept for the next apply.
    EXPECT_EQ(Downloads(), size_t(i));
  }
  EXPECT_TRUE(CallsWith("up").empty());
  EXPECT_FALSE(E().HasApplied(rev));
}

TEST_F(ComposeEngine, WithoutAPinAnyVerifiedBundleIsAccepted) {
  // An empty digest means no pin: any bundle that verifies is accepted.
  rev.Package.Compose->Digest.clear();
  ASSERT_FALSE(E().Apply(Context::Background(), rev).Err);
}

TEST_F(ComposeEngine, WithoutAReleaseKeyNothingVerifies) {
  opts.ReleasePub.clear();
  Reopen();
  auto r = E().Apply(Context::Background(), rev);
  ASSERT_TRUE(r.Err);
  EXPECT_TRUE(r.Err->Text().starts_with("bundle shop@1.0.0 rejected: ")) << r.Err->Text();
  // Without a release key the bundle is rejected and no bundle directory is left behind.
  EXPECT_FALSE(fs::Exists(dir));
}

TEST_F(ComposeEngine, ComposeUpFailureIsReportedScrubbed) {
  fake.SetScenario({.rules = {fakedocker::Regex(
                        " up -d", fakedocker::Fail(1, "pulling web\nerror: DB_PASSWORD=pg-secret-123 rejected\n"))}});
  auto r = E().Apply(Context::Background(), rev);
  ASSERT_TRUE(r.Err);
  // The NAME=value form loses its value, and the trailing newline of the tool's output is dropped
  // from the error text.
  EXPECT_EQ(r.Err->Text(), "compose up: exit status 1: pulling web\nerror: DB_PASSWORD=*** rejected");
  // The ERROR events are the summary followed by the output's lines one event each, all scrubbed.
  EXPECT_EQ(sink->Messages("ERROR"), (std::vector<std::string>{"compose up failed", "exit status 1: pulling web",
                                                               "error: DB_PASSWORD=*** rejected"}));
  EXPECT_FALSE(E().HasApplied(rev));
}

TEST_F(ComposeEngine, SecretValuesNeverReachEventsOrErrors) {
  // The tool repeats the password without any telling name around it.
  fake.SetScenario({.rules = {fakedocker::Regex(
                        " up -d", fakedocker::Fail(1, "connect postgres://app:pg-secret-123@db failed\n"))}});
  auto r = E().Apply(Context::Background(), rev);
  ASSERT_TRUE(r.Err);
  EXPECT_EQ(r.Err->Text().find("pg-secret-123"), std::string::npos) << r.Err->Text();
  for (const auto& ev : sink->Events()) EXPECT_EQ(ev.message.find("pg-secret-123"), std::string::npos) << ev.message;
}

TEST_F(ComposeEngine, HealthTimeOutReturnsTheLastListing) {
  fake.SetScenario({.rules = {fakedocker::Regex(R"(ps -a --format json$)",
                                                fakedocker::Out(PsLines({{"web", "running", "unhealthy", 0}})))}});
  // With the listing always unhealthy, the wait runs until the 30-second bound from deploy.json.
  auto r = E().Apply(Context::Background(), rev);
  ASSERT_TRUE(r.Err);
  EXPECT_EQ(r.Err->Text(), "timed out waiting for services to become healthy");
  // On a timeout the result still carries the last listing, so the caller sees which service was
  // not ready.
  EXPECT_EQ(r.Services, (Engine::Services{{"web", "unhealthy"}}));
  EXPECT_EQ(
      sink->Messages("ERROR"),
      std::vector<std::string>{"services did not become healthy: timed out waiting for services to become healthy"});
  EXPECT_FALSE(E().HasApplied(rev));
}

// The full up, not the short cut: the services came up healthy, then the edge
// could not be wired. The revision must not count as applied, or the next
// apply would take the short cut over a half-done up.
TEST_F(ComposeEngine, EdgeWiringFailureAfterAHealthyUpIsNotRecordedAsApplied) {
  opts.Edge = testutil::TestEdge(state.path());
  Reopen();
  testkit::BundleBuilder routed{"shop", "1.1.0"};
  // The labels are written as list items, the only form the wiring scan reads, and they give web
  // the gateway role on port 8080.
  routed
      .AddFile("compose.yaml",
               "services:\n  web:\n    image: nginx\n    labels:\n      - io.tavrin.edge.role=gateway\n"
               "      - io.tavrin.edge.port=8080\n")
      .AddFile("deploy.json", R"({"healthWaitSeconds":30})")
      .Image("nginx:1.27");
  auto zip = routed.Build(signer.PrivateKey());
  ASSERT_TRUE(zip) << zip.error().Text();
  platform.AddBundle("shop", "1.1.0", *zip);
  rev.Version = "1.1.0";
  rev.Package.Compose->Digest = bundle::Digest(routed.ManifestFiles());
  // One domain whose role matches web's label, with TLS "NONE", so a route is wanted and the edge
  // must be attached.
  rev.Domains = {revision::Domain{.Host = "shop.example", .Role = "gateway", .TLS = "NONE", .Gateway = std::nullopt}};
  // The failure output holds the secret value, which must come back scrubbed in both the error and
  // the event.
  fake.On(fakedocker::Prefix({"network", "connect"}, fakedocker::Fail(1, "edge refused pg-secret-123")));

  auto r = E().Apply(Context::Background(), rev);
  ASSERT_TRUE(r.Err);
  EXPECT_EQ(CallsWith("up").size(), 1u) << "the full up ran";
  EXPECT_EQ(r.Err->Text(), "connect edge network: exit status 1: edge refused ***");
  // The services came up before the wiring failed, so the result still lists them alongside the
  // error.
  EXPECT_EQ(r.Services, (Engine::Services{{"web", "running"}}));
  EXPECT_EQ(sink->Messages("ERROR"),
            std::vector<std::string>{"edge routing failed: connect edge network: exit status 1: edge refused ***"});
  EXPECT_TRUE(sink->Messages("READY").empty());
  EXPECT_FALSE(E().HasApplied(rev));
  EXPECT_FALSE(fs::Exists(E().InstallDir(rev) + "/applied.json"));
}

TEST_F(ComposeEngine, ExternalInfrastructureIsProvisionedBeforeTheUp) {
  auto links = std::make_shared<RecordingLinks>();
  links->additions = {{"DB_HOST", "10.0.0.5"}};
  opts.Links = links;
  Reopen();
  rev.ExternalInfra = {infra("db", "database/postgres")};
  auto r = E().Apply(Context::Background(), rev);
  ASSERT_FALSE(r.Err) << r.Err->Text();
  EXPECT_EQ(links->calls, std::vector<std::string>{"provision tavrin-3f2a9c1b 1"});
  EXPECT_NE(fs::ReadFile(dir + "/.env").value().find("DB_HOST=10.0.0.5\n"), std::string::npos);
  auto lines = std::vector<std::string>();
  for (const auto& c : fake.Calls()) lines.push_back(c.args.back());
  // Some docker call whose last argument is "create" must come before the up, whose last argument
  // is --force-recreate.
  auto create = std::find(lines.begin(), lines.end(), "create");
  auto up = std::find(lines.begin(), lines.end(), "--force-recreate");
  ASSERT_NE(create, lines.end());
  EXPECT_LT(create, up);
  EXPECT_EQ(sink->Messages("PROVISION"), std::vector<std::string>{"preparing existing infrastructure"});

  const Error refused("psql: password pg-secret-123 refused for owner");
  links->provisionError = refused;
  // A new hash keeps the second apply off the short cut; with the same hash provisioning would not
  // run at all.
  rev.Hash = "hash-2";
  r = E().Apply(Context::Background(), rev);
  ASSERT_TRUE(r.Err);
  EXPECT_EQ(r.Err->Text(), "psql: password *** refused for owner");
  // The scrubbed error still matches the original by Is, so callers can test for it while its text
  // hides the password.
  EXPECT_TRUE(Is(*r.Err, refused));
  EXPECT_EQ(sink->Messages("ERROR"), std::vector<std::string>{"psql: password *** refused for owner"});
}

TEST_F(ComposeEngine, BadNamesFailBeforeAnythingHappens) {
  struct Case {
    std::string name;
    std::function<void(revision::Revision&)> setup;
    std::string prefix;
  };
  const std::vector<Case> cases = {
      {"id with a slash", [](auto& r) { r.InstallationID = "../../etc"; }, "invalid installation id \"../../etc\""},
      {"id with a dash first", [](auto& r) { r.InstallationID = "-rf"; }, "invalid installation id \"-rf\""},
      {"id giving a bad project", [](auto& r) { r.InstallationID = "AB:CD"; }, "invalid installation id \"AB:CD\""},
      {"version", [](auto& r) { r.Version = ".."; }, "invalid bundle version \"..\""},
      {"empty version", [](auto& r) { r.Version = ""; }, "invalid bundle version \"\""},
      {"registry", [](auto& r) { r.RegistryAuth = revision::RegistryAuth{"-H tcp://x", "u"}; },
       "invalid registry host"},
  };
  for (const auto& c : cases) {
    // Each case changes a copy of the good revision, so only the named field is bad.
    auto bad = rev;
    c.setup(bad);
    fake.ClearCalls();
    auto r = E().Apply(Context::Background(), bad);
    ASSERT_TRUE(r.Err) << c.name;
    EXPECT_TRUE(r.Err->Text().starts_with(c.prefix)) << c.name << ": " << r.Err->Text();
    // Every refusal comes before any up or registry login reaches docker.
    EXPECT_TRUE(CallsWith("up").empty()) << c.name;
    EXPECT_TRUE(CallsWith("login").empty()) << c.name;
  }
  // The "../../etc" id must not have created anything outside the state directory.
  EXPECT_FALSE(fs::Exists(state.path() + "/etc"));
}

TEST_F(ComposeEngine, StandbyIsSelectedOnlyByTheTextTrue) {
  // A JSON boolean does not select standby; only the JSON string "true" does.
  rev.Values["TAVRIN_STANDBY"] = J("true");  // a boolean: the normal up
  ASSERT_FALSE(E().Apply(Context::Background(), rev).Err);
  EXPECT_EQ(CallsWith("up").size(), 1u);

  rev.Values["TAVRIN_STANDBY"] = J("\"true\"");
  // A new hash keeps the apply off the short cut, so the standby path really runs; in this bundle
  // it fails before any up.
  rev.Hash = "hash-2";
  fake.ClearCalls();
  auto r = E().Apply(Context::Background(), rev);
  ASSERT_TRUE(r.Err);
  EXPECT_TRUE(CallsWith("up").empty());
}

TEST_F(ComposeEngine, SuspendNeverStagedStopsByProjectName) {
  rev.Action = "SUSPEND";
  auto r = E().Apply(Context::Background(), rev);
  ASSERT_FALSE(r.Err) << r.Err->Text();
  EXPECT_TRUE(r.Services.empty());
  ASSERT_EQ(fake.Calls().size(), 1u);
  // Without a staged bundle the stop uses the project name alone, and nothing is downloaded.
  EXPECT_EQ(fake.Calls()[0].args, (std::vector<std::string>{"compose", "-p", "tavrin-3f2a9c1b", "stop"}));
  // The suspend counts as applied even though no bundle was ever staged.
  EXPECT_TRUE(E().HasApplied(rev));
  EXPECT_EQ(Downloads(), 0u);

  fake.SetScenario({.rules = {fakedocker::Prefix({"compose"}, fakedocker::Fail(1, "daemon down"))}});
  // The same revision again still runs the stop rather than the short cut, so a docker failure
  // surfaces.
  r = E().Apply(Context::Background(), rev);
  ASSERT_TRUE(r.Err);
  EXPECT_EQ(r.Err->Text(), "compose stop: exit status 1: daemon down");
}

// The stop is what counts: an applied record that cannot be written is
// logged with its path, and the suspend still succeeds.
TEST_F(ComposeEngine, SuspendNeverStagedWhoseRecordCannotBeWrittenStillSucceeds) {
  rev.Action = "SUSPEND";
  const std::string installDir = E().InstallDir(rev);
  ASSERT_TRUE(fs::MkdirAll(fs::Dir(installDir), 0700));
  // A regular file sits where the installation directory belongs, so writing the applied record
  // must fail.
  ASSERT_TRUE(fs::WriteFile(installDir, "", 0600));
  auto r = E().Apply(Context::Background(), rev);
  ASSERT_FALSE(r.Err) << r.Err->Text();
  EXPECT_TRUE(r.Services.empty());
  ASSERT_EQ(fake.Calls().size(), 1u);
  EXPECT_EQ(fake.Calls()[0].args, (std::vector<std::string>{"compose", "-p", "tavrin-3f2a9c1b", "stop"}));
  auto recs = logs->Records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].message, "applied record not written");
  EXPECT_EQ(recs[0].attrs["path"], installDir + "/applied.json");
  // The single log record names the record's path and the failing mkdir, and the suspend result
  // stays successful.
  EXPECT_EQ(recs[0].attrs["error"], "mkdir " + installDir + ": not a directory");
}

TEST_F(ComposeEngine, SuspendOfAStagedBundleStopsWithItsFiles) {
  ASSERT_FALSE(E().Apply(Context::Background(), rev).Err);
  fake.ClearCalls();
  auto suspend = rev;
  suspend.Action = "SUSPEND";
  suspend.Hash = "hash-suspend";
  // A new hash and the SUSPEND action on an already staged revision.
  auto r = E().Apply(Context::Background(), suspend);
  ASSERT_FALSE(r.Err) << r.Err->Text();
  auto want = ComposeFiles();
  want.push_back("stop");
  // With a staged bundle the stop carries the bundle's files.
  EXPECT_EQ(fake.Calls()[0].args, want);
  // The suspend result still carries the service listing.
  EXPECT_EQ(r.Services, (Engine::Services{{"web", "running"}}));
  // The applied record now holds the suspend's hash.
  EXPECT_EQ(detail::readApplied(E().InstallDir(rev)).value().second, "hash-suspend");
}

TEST_F(ComposeEngine, RemoveRetriesByProjectNameAndDeletesTheInstallation) {
  ASSERT_FALSE(E().Apply(Context::Background(), rev).Err);
  auto links = std::make_shared<RecordingLinks>();
  opts.Links = links;
  Reopen();
  auto remove = rev;
  remove.Action = "REMOVE";
  remove.RemoveData = true;
  remove.Links = {link("l1")};
  remove.ExternalInfra = {infra("db", "database/postgres")};
  fake.SetScenario(
      {.rules = {
           fakedocker::Regex(R"(compose\.yaml down -v$)", fakedocker::Fail(1, "service web: image missing")),
           fakedocker::Exact({"compose", "-p", "tavrin-3f2a9c1b", "down", "-v"}, fakedocker::Out("")),
       }});
  fake.ClearCalls();

  auto r = E().Apply(Context::Background(), remove);
  ASSERT_FALSE(r.Err) << r.Err->Text();
  auto calls = fake.Calls();
  ASSERT_EQ(calls.size(), 2u);
  auto first = ComposeFiles();
  first.insert(first.end(), {"down", "-v"});
  EXPECT_EQ(calls[0].args, first);
  EXPECT_EQ(calls[1].args, (std::vector<std::string>{"compose", "-p", "tavrin-3f2a9c1b", "down", "-v"}));
  EXPECT_FALSE(fs::Exists(E().InstallDir(rev)));
  // Link teardown runs with the opened secrets, then the outside credentials are dropped because
  // RemoveData is set, then the one lending peer is released.
  EXPECT_EQ(links->calls, (std::vector<std::string>{"teardown " + rev.InstallationID + " DB_PASSWORD=set",
                                                    "deprovision tavrin-3f2a9c1b drop", "release 1"}));
  auto recs = logs->Records();
  ASSERT_EQ(recs.size(), 1u);
  // The failed first down is logged once as a retry, not returned as an error.
  EXPECT_EQ(recs[0].message, "compose down from the bundle failed; retrying by project name");
  EXPECT_EQ(recs[0].attrs["error"], "exit status 1: service web: image missing");
}

TEST_F(ComposeEngine, RemoveThatFailsTwiceKeepsTheInstallation) {
  ASSERT_FALSE(E().Apply(Context::Background(), rev).Err);
  auto remove = rev;
  remove.Action = "REMOVE";
  // RemoveData is unset, so there is no "-v" and both the bundle-based down and the retry by
  // project name end in "down" and fail.
  fake.SetScenario({.rules = {fakedocker::Regex(" down$", fakedocker::Fail(1, "daemon down"))}});
  auto r = E().Apply(Context::Background(), remove);
  ASSERT_TRUE(r.Err);
  EXPECT_EQ(r.Err->Text(), "compose down: exit status 1: daemon down");
  // Both downs failed, so the installation directory and its applied record stay.
  EXPECT_TRUE(E().HasApplied(rev));
}

TEST_F(ComposeEngine, RemoveWithoutUsableSecretsWarnsAndGoesOn) {
  auto links = std::make_shared<RecordingLinks>();
  opts.Links = links;
  // A different key cannot open the secrets sealed to `encKey`, so no environment can be built for
  // the removal.
  opts.EncKey = crypto::X25519GenerateKey().value();  // cannot open the secrets
  Reopen();
  auto remove = rev;
  remove.Action = "REMOVE";
  remove.Links = {link("l1")};
  remove.ExternalInfra = {infra("db", "database/postgres")};
  ASSERT_TRUE(fs::MkdirAll(E().InstallDir(rev), 0700));

  auto r = E().Apply(Context::Background(), remove);
  ASSERT_FALSE(r.Err) << r.Err->Text();
  // Teardown and deprovisioning need the environment and are skipped, while releasing peers runs
  // without it.
  EXPECT_EQ(links->calls, std::vector<std::string>{"release 1"});
  EXPECT_EQ(logs->Messages(),
            (std::vector<std::string>{"link teardown skipped: no env", "external credentials left enabled: no env"}));
  EXPECT_EQ(logs->Records()[0].attrs["installation"], rev.InstallationID);
  // The installation directory is still deleted despite the skipped steps.
  EXPECT_FALSE(fs::Exists(E().InstallDir(rev)));

  // Without a link manager no link step runs and nothing is logged.
  opts.Links.reset();
  Reopen();
  ASSERT_TRUE(fs::MkdirAll(E().InstallDir(rev), 0700));
  ASSERT_FALSE(E().Apply(Context::Background(), remove).Err);
  // Without a link manager no link step runs, so the count stays at the two earlier messages.
  EXPECT_EQ(logs->Messages().size(), 2u);
}

TEST_F(ComposeEngine, StageBundleForChecksKeepsAVerifiedDirectory) {
  auto staged = E().StageBundle(Context::Background(), rev);
  ASSERT_TRUE(staged) << staged.error().Text();
  // StageBundle gives back the bundle directory the engine applies from.
  EXPECT_EQ(*staged, dir);
  // A pin that the bundle does not meet does not matter here.
  rev.Package.Compose->Digest = "sha256:" + std::string(64, '1');
  ASSERT_TRUE(E().StageBundle(Context::Background(), rev));
  // Pin mismatch does not matter to StageBundle, and the verified directory is reused without a
  // second download.
  EXPECT_EQ(Downloads(), 1u);

  // An engine with no fetcher, asked for a version that is not staged, has no way to download it.
  Engine noFetch(Options{.StateDir = state.path(), .ReleasePub = signer.PublicKey()});
  rev.Version = "2.0.0";
  auto missing = noFetch.StageBundle(Context::Background(), rev);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "download bundle shop@2.0.0: no bundle fetcher configured");
}

}  // namespace
}  // namespace tavrin::docker
