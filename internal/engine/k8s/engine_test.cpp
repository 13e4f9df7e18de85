// The engine's operations that need no cluster: directories and the applied
// marker, bundle staging and the environment.
#include "internal/engine/k8s/engine.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/crypto.h"
#include "internal/base/files.h"
#include "internal/engine/k8s/parts.h"
#include "testing/bundlezip/bundlezip.h"
#include "testing/signer/signer.h"

namespace tavrin::k8s {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

const Context bg = Context::Background();

// Serves one archive per app@version, as the platform would; counts calls.
class StubFetcher final : public BundleFetcher {
 public:
  Result<Bytes> GetBundleZip(const Context&, std::string_view app, std::string_view version) override {
    ++calls;
    auto it = archives.find(std::string(app) + "@" + std::string(version));
    if (it == archives.end()) return Fail("bundle not found");
    return it->second;
  }
  std::map<std::string, Bytes> archives;
  int calls = 0;
};

class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::MakeTempDir("tavrin-k8s-").value();
    encKey_ = crypto::X25519GenerateKey().value();
    fetcher_ = std::make_shared<StubFetcher>();
  }
  void TearDown() override { (void)fs::RemoveAll(dir_); }

  Options options(bool withFetcher = true) const {
    Options o;
    o.StateDir = fs::Join(dir_, "state");
    o.BundleRoot = fs::Join(dir_, "bundles");
    o.ReleasePub = signer_.PublicKey();
    o.EncKey = encKey_;
    if (withFetcher) o.Fetch = fetcher_;
    return o;
  }
  revision::Revision rev(std::string digest = "") const {
    revision::Revision r;
    r.RevisionID = "rev-1";
    r.InstallationID = "inst-1";
    r.App = "shop";
    r.Version = "1.0.0";
    r.Package.K8s = revision::K8sPackage{"", "", std::move(digest)};
    return r;
  }
  // A signed bundle whose one file holds `content`, and its digest.
  std::pair<Bytes, std::string> bundleWith(const std::string& content) const {
    testkit::BundleBuilder b("shop", "1.0.0");
    b.AddFile("k8s/app.yaml", content);
    return {b.Build(signer_.PrivateKey()).value(), bundle::Digest(b.ManifestFiles())};
  }
  std::string sealed(const std::map<std::string, std::string>& secrets) const {
    return testkit::SealSecrets(secrets, crypto::X25519PublicKey(encKey_).value()).value();
  }

  std::string dir_;
  Bytes encKey_;
  testkit::Signer signer_ = testkit::Signer::Generate();
  std::shared_ptr<StubFetcher> fetcher_;
};

TEST_F(EngineTest, DirectoriesAndTheAppliedMarker) {
  auto parts = std::make_shared<detail::Parts>(options());
  Engine e(parts);
  const revision::Revision r = rev();
  EXPECT_EQ(e.BundleDir(r), fs::Join({dir_, "bundles", "shop", "1.0.0"}));
  EXPECT_EQ(e.InstallDir(r), fs::Join({dir_, "state", "installations", "inst-1"}));
  EXPECT_EQ(e.StateRoot(), fs::Join(dir_, "state"));
  EXPECT_EQ(e.EngineKind(), engine::Kind::K8s);
  // Nothing there yet: no marker, no installations, and no error.
  EXPECT_FALSE(e.HasApplied(r));
  EXPECT_THAT(e.KnownInstallations(), IsEmpty());

  ASSERT_TRUE(parts->installs.markApplied(r));
  EXPECT_TRUE(e.HasApplied(r));
  const std::string marker = fs::Join(e.InstallDir(r), ".tavrin-applied");
  EXPECT_EQ(fs::ReadFile(marker).value(), "rev-1");
  EXPECT_EQ(fs::Mode(marker).value(), 0600u);
  EXPECT_EQ(fs::Mode(e.InstallDir(r)).value(), 0700u);
  // Whatever revision the marker names, the installation has been applied.
  revision::Revision later = r;
  later.RevisionID = "rev-9";
  EXPECT_TRUE(e.HasApplied(later));
  ASSERT_TRUE(parts->installs.markApplied(later));
  EXPECT_EQ(fs::ReadFile(marker).value(), "rev-9");

  revision::Revision other = r;
  other.InstallationID = "inst-0";
  ASSERT_TRUE(parts->installs.markApplied(other));
  ASSERT_TRUE(fs::WriteFile(fs::Join({dir_, "state", "installations", "stray-file"}), "x", 0600));
  EXPECT_THAT(e.KnownInstallations(), ElementsAre("inst-0", "inst-1"));

  // An installation id that would lead out of the state directory.
  revision::Revision bad = r;
  bad.InstallationID = "..";
  EXPECT_FALSE(e.HasApplied(bad));
  auto st = parts->installs.markApplied(bad);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "invalid installation id \"..\": must be a single path element");
}

TEST_F(EngineTest, ImagesAreTheClustersBusiness) {
  Engine e(options());
  EXPECT_TRUE(e.PullImage(bg, "registry.example/never:pulled"));
  EXPECT_TRUE(e.RegistryLogin(bg, rev()));
  EXPECT_EQ(Engine(Options{.AgentImage = "reg/agent:1"}).DrPort()->HelperImage(), "reg/agent:1");
}

// Staging: a verified copy is reused while it meets the pin; otherwise the
// platform's archive replaces it, and it must meet the pin itself.
TEST_F(EngineTest, StageReusesDownloadsAndChecksThePin) {
  auto [first, firstDigest] = bundleWith("first");
  auto [second, secondDigest] = bundleWith("second");
  auto parts = std::make_shared<detail::Parts>(options());
  Engine e(parts);
  const std::string dir = e.BundleDir(rev());
  const std::string file = fs::Join(dir, "k8s/app.yaml");

  // Nothing staged: downloaded and verified.
  fetcher_->archives["shop@1.0.0"] = first;
  auto staged = parts->installs.stage(bg, rev());
  ASSERT_TRUE(staged) << staged.error().Text();
  EXPECT_EQ(staged->first, dir);
  EXPECT_EQ(bundle::Digest(staged->second.Files), firstDigest);
  EXPECT_EQ(fetcher_->calls, 1);

  // Verified and no pin: reused, even though the platform now serves other
  // content for that version.
  fetcher_->archives["shop@1.0.0"] = second;
  ASSERT_TRUE(parts->installs.stage(bg, rev()));
  EXPECT_EQ(fetcher_->calls, 1);
  EXPECT_EQ(fs::ReadFile(file).value(), "first");
  // Verified and meeting the pin: reused.
  ASSERT_TRUE(parts->installs.stage(bg, rev(firstDigest)));
  EXPECT_EQ(fetcher_->calls, 1);

  // A pin the copy does not meet: removed, downloaded and extracted anew.
  auto repinned = e.StageBundle(bg, rev(secondDigest));
  ASSERT_TRUE(repinned) << repinned.error().Text();
  EXPECT_EQ(*repinned, dir);
  EXPECT_EQ(fetcher_->calls, 2);
  EXPECT_EQ(fs::ReadFile(file).value(), "second");

  // A download that does not meet the pin either is refused and not put
  // where the operator would deploy it: the running copy stays.
  auto refused = parts->installs.stage(bg, rev(firstDigest));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "bundle shop@1.0.0 content does not match the digest the revision pins: want " +
                                        firstDigest + ", served " + secondDigest);
  EXPECT_EQ(fs::ReadFile(file).value(), "second");
  EXPECT_THAT(fs::ReadDir(fs::Dir(dir)).value(), ElementsAre("1.0.0"));
}

TEST_F(EngineTest, StageFailures) {
  auto [good, digest] = bundleWith("content");
  {
    // Without a fetcher a verified copy still serves.
    detail::Parts withFetcherParts(options());
    fetcher_->archives["shop@1.0.0"] = good;
    ASSERT_TRUE(withFetcherParts.installs.stage(bg, rev()));
    auto withoutParts = std::make_shared<detail::Parts>(options(false));
    Engine without(withoutParts);
    EXPECT_TRUE(withoutParts->installs.stage(bg, rev(digest)));
    // An unverified one does not.
    ASSERT_TRUE(fs::WriteFile(fs::Join(without.BundleDir(rev()), "extra.txt"), "planted", 0644));
    auto st = withoutParts->installs.stage(bg, rev());
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), "stage bundle shop@1.0.0: no fetcher configured");
  }
  // A new version is needed (the pin moved) but cannot be had: the copy a
  // running installation uses stays whole, and nothing is left beside it.
  auto parts = std::make_shared<detail::Parts>(options());
  Engine e(parts);
  const std::string file = fs::Join(e.BundleDir(rev()), "k8s/app.yaml");
  const std::string otherPin(64, 'f');
  fetcher_->archives.clear();
  auto missing = parts->installs.stage(bg, rev(otherPin));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "download bundle shop@1.0.0: bundle not found");
  EXPECT_EQ(fs::ReadFile(file).value(), "content");

  // Signed by another key: rejected, and the staged copy stays.
  testkit::BundleBuilder stranger("shop", "1.0.0");
  stranger.AddFile("k8s/app.yaml", "x");
  fetcher_->archives["shop@1.0.0"] = stranger.Build(testkit::Signer::Generate().PrivateKey()).value();
  auto rejected = parts->installs.stage(bg, rev(otherPin));
  ASSERT_FALSE(rejected);
  EXPECT_EQ(rejected.error().Text(), "bundle shop@1.0.0 rejected: manifest signature verification failed");
  EXPECT_EQ(fs::ReadFile(file).value(), "content");
  EXPECT_THAT(fs::ReadDir(fs::Dir(e.BundleDir(rev()))).value(), ElementsAre("1.0.0"));
  // Nothing staged before: nothing is left after a rejection either.
  revision::Revision fresh = rev();
  fresh.Version = "2.0.0";
  fetcher_->archives["shop@2.0.0"] = fetcher_->archives["shop@1.0.0"];
  ASSERT_FALSE(parts->installs.stage(bg, fresh));
  EXPECT_FALSE(fs::Exists(e.BundleDir(fresh)));

  for (auto [app, version] : std::vector<std::pair<std::string, std::string>>{{"..", "1.0.0"}, {"shop", "a/b"}}) {
    revision::Revision r = rev();
    r.App = app;
    r.Version = version;
    auto bad = parts->installs.stage(bg, r);
    ASSERT_FALSE(bad);
    EXPECT_THAT(bad.error().Text(), StartsWith("invalid "));
  }
}

TEST_F(EngineTest, Environment) {
  Engine e(options());
  auto envOf = [&](const revision::Revision& r) {
    auto env = e.Env(r);
    EXPECT_TRUE(env) << env.error().Text();
    return env ? *env : EnvTable{};
  };

  revision::Revision r = rev();
  r.Values = {{"TAVRIN_STANDBY", {"\"true\""}},
              {"replicas", {"2"}},
              {"siteName", {"\"My Shop\""}},
              {"modules", {"{\"ai\":true}"}},
              {"tags", {"[1,2]"}}};
  r.ValueEnv = {{"siteName", {{"SITE_TITLE", "[{value}]"}}}};
  r.SecretsRef = revision::SecretsRef{sealed({{"dbPassword", "s3cret"},
                                              {"siteName", "from secret"},
                                              {"TAVRIN_TLS_API_CRT", "CERT"},
                                              {"TAVRIN_TLS_API_KEY", "KEY"},
                                              {"TAVRIN_TLS_NOTE", "kept"},
                                              {"TAVRIN_REGISTRY_PASSWORD", "pull"}})};
  EnvTable env = envOf(r);
  EXPECT_EQ(env, (EnvTable{{"replicas", "2"},
                           {"REPLICAS", "2"},
                           // The secret replaces the value of the same name.
                           {"siteName", "from secret"},
                           {"SITE_NAME", "from secret"},
                           {"SITE_TITLE", "[from secret]"},
                           {"dbPassword", "s3cret"},
                           {"DB_PASSWORD", "s3cret"},
                           {"TAVRIN_TLS_NOTE", "kept"}}));

  struct Case {
    std::string name;
    std::function<void(revision::Revision&)> set;
    std::optional<std::string> url;  // none: neither variable
    std::string tls;
  };
  const std::vector<Case> cases = {
      {"a value gives the URL",
       [](revision::Revision& x) { x.Values = {{"PUBLIC_API_BASE_URL", {"\"http://api.x\""}}}; }, "http://api.x",
       "false"},
      {"a gateway without TLS",
       [](revision::Revision& x) { x.Domains = {{"shop.example", "gateway", "NONE", std::nullopt}}; },
       "http://shop.example", "false"},
      {"a gateway with an empty TLS mode",
       [](revision::Revision& x) { x.Domains = {{"shop.example", "gateway", "", std::nullopt}}; },
       "https://shop.example", "true"},
      {"the gateway wins over the public base URL",
       [](revision::Revision& x) {
         x.PublicBaseURL = "https://base.example";
         x.Domains = {{"www.example", "web", "NONE", std::nullopt}, {"gw.example", "gateway", "ACME", std::nullopt}};
       },
       "https://gw.example", "true"},
      {"the public base URL", [](revision::Revision& x) { x.PublicBaseURL = "https://base.example"; },
       "https://base.example", "true"},
      {"nothing", [](revision::Revision&) {}, std::nullopt, ""},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    revision::Revision x = rev();
    k.set(x);
    EnvTable got = envOf(x);
    if (!k.url) {
      EXPECT_FALSE(got.contains("PUBLIC_API_BASE_URL"));
      EXPECT_FALSE(got.contains("TAVRIN_PUBLIC_TLS"));
      continue;
    }
    EXPECT_EQ(got["PUBLIC_API_BASE_URL"], *k.url);
    EXPECT_EQ(got["TAVRIN_PUBLIC_TLS"], k.tls);
  }
}

TEST_F(EngineTest, EnvironmentFailures) {
  revision::Revision r = rev();
  // Even secrets that hold only a TLS pair need the key.
  r.SecretsRef = revision::SecretsRef{sealed({{"TAVRIN_TLS_API_CRT", "C"}, {"TAVRIN_TLS_API_KEY", "K"}})};
  Options noKey = options();
  noKey.EncKey.clear();
  auto env = Engine(noKey).Env(r);
  ASSERT_FALSE(env);
  EXPECT_EQ(env.error().Text(), "revision carries sealed secrets but agent has no encryption key");

  Options otherKey = options();
  otherKey.EncKey = crypto::X25519GenerateKey().value();
  env = Engine(otherKey).Env(r);
  ASSERT_FALSE(env);
  EXPECT_THAT(env.error().Text(), StartsWith("unseal secrets: "));

  // An empty sealed text is no secret at all.
  r.SecretsRef = revision::SecretsRef{""};
  EXPECT_TRUE(Engine(noKey).Env(r));
}

// Without a cluster client every cluster operation says so.
TEST_F(EngineTest, NoClusterClient) {
  detail::Parts parts(options());
  auto ns = parts.core.namespaceFor(bg, rev());
  ASSERT_FALSE(ns);
  EXPECT_EQ(ns.error().Text(), "resolve namespace for inst-1: no cluster client");
  auto gone = parts.core.deleteAndWait(bg, podsPath("ns1"), "p1");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().Text(), "delete p1: no cluster client");
  EXPECT_EQ(parts.core.pollInterval(), std::chrono::seconds(5));
  EXPECT_EQ(detail::Parts(Options{.PollInterval = std::chrono::milliseconds(20)}).core.pollInterval(),
            std::chrono::milliseconds(20));
}

}  // namespace
}  // namespace tavrin::k8s
