/*
 * Exercises the compose side of the docker engine: rendering and writing the `.env` file,
 * assembling compose arguments, building the environment from values, sealed secrets and the
 * gateway's TLS, registry login, how runner errors quote tool output, and the manifest check. Pure
 * functions are driven by tables of cases. Tests that reach the docker client use the
 * ComposeDocker fixture, which runs a fake docker binary and builds an engine holding a fresh
 * private key and a recording progress sink. Secrets are sealed with the matching public key, so
 * that `Secrets::Open` inside the engine can unseal them.
 */
#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include "internal/base/crypto.h"
#include "internal/base/files.h"
#include "internal/base/strings.h"
#include "internal/engine/docker/engine.h"
#include "internal/engine/docker/testutil_test.h"
#include "testing/fakedocker/fakedocker.h"
#include "testing/signer/signer.h"

namespace tavrin::docker {
namespace {

using testutil::BaseRevision;
using testutil::J;
using testutil::RecordingSink;
using testutil::TempDir;

// A fresh X25519 pair for each test. The private half goes into `Options.EncKey`; the public half
// seals secret maps, so a sealed text opens only in an engine built from the same pair.
struct Keys {
  Bytes priv, pub;
  static Keys Make() {
    Keys k;
    k.priv = crypto::X25519GenerateKey().value();
    k.pub = crypto::X25519PublicKey(k.priv).value();
    return k;
  }
  // The result goes into `revision::SecretsRef`. An engine holding another private key fails to
  // unseal it, as BuildEnv.FailsOnlyOnSealedSecrets shows.
  std::string Seal(const std::map<std::string, std::string>& secrets) const {
    return testkit::SealSecrets(secrets, pub).value();
  }
};

// `renderEnvFile` walks a `std::map`, so lines follow byte order rather than locale. For example
// "B" (0x42) sorts before "_" (0x5F), which sorts before "b" (0x62), giving "B=2\n_=3\nb=1\n".
TEST(EnvFile, RendersSortedLinesQuotedAsComposeNeedsOrRefuses) {
  struct Case {
    std::string name;
    EnvTable env;
    // When `want` is empty, `err` must match the refusal text exactly.
    std::optional<std::string> want;  // none: refused
    std::string err = "";
  };
  // Tracing the single-quote case through `envFileValue`: `it's "$1" \n` holds a single quote, so
  // it goes in double quotes. Each `"` and `\` gets a backslash and `$` is doubled, which yields
  // `"it's \"$$1\" \\n"`. By contrast `pa$s` holds no single quote and is simply wrapped in single
  // quotes. `a b=c/d`e`` has no special byte and no blank at either end, so it stays bare.
  const std::vector<Case> cases = {
      {"sorted, values unchanged", {{"B", "2"}, {"A", "x=y"}}, "A=x=y\nB=2\n"},
      {"byte order, not locale", {{"b", "1"}, {"B", "2"}, {"_", "3"}}, "B=2\n_=3\nb=1\n"},
      // Values compose would change unquoted are quoted so that it reads
      // them back as they are (checked against the real compose in
      // cmd/agent/realdocker_e2e_test.cpp).
      {"plain values stay unquoted", {{"A", "a b=c/d`e`"}, {"E", ""}}, "A=a b=c/d`e`\nE=\n"},
      {"dollar, hash, quote, backslash or blank at an end: single quotes",
       {{"A", "pa$s"}, {"B", "a #b"}, {"C", "\"q\" x"}, {"D", " lead"}, {"E", "trail\t"}, {"F", "c:\\x"}},
       "A='pa$s'\nB='a #b'\nC='\"q\" x'\nD=' lead'\nE='trail\t'\nF='c:\\x'\n"},
      {"with a single quote: double quotes and escapes", {{"Q", "it's \"$1\" \\n"}}, "Q=\"it's \\\"$$1\\\" \\\\n\"\n"},
      {"empty table", {}, ""},
      {"value with a line feed",
       {{"A", "ok"}, {"MULTI", "a\nb"}},
       std::nullopt,
       "environment entry \"MULTI\" not representable in env file"},
      {"name with =", {{"A=B", "x"}}, std::nullopt, "environment entry \"A=B\" not representable in env file"},
      {"name with a line feed",
       {{"A\nB", "x"}},
       std::nullopt,
       "environment entry \"A\\nB\" not representable in env file"},
      {"empty name", {{"", "x"}}, std::nullopt, "environment entry \"\" not representable in env file"},
  };
  // An ASSERT inside the loop ends the whole test at the first failing case; the case name in each
  // message tells which case it was.
  for (const auto& c : cases) {
    auto got = detail::renderEnvFile(c.env);
    if (c.want) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().Text();
      EXPECT_EQ(*got, *c.want) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().Text(), c.err) << c.name;
    }
  }
}

// `writeEnvFile` renders the text before touching the disk, so a refused entry returns before
// `WriteFileAtomic`. The earlier file, with "A=1" and mode 0600, survives untouched.
TEST(EnvFile, RefusedEntryLeavesTheOldFile) {
  TempDir tmp;
  std::string path = fs::Join(tmp.path(), ".env");
  ASSERT_TRUE(detail::writeEnvFile(path, {{"A", "1"}}));
  EXPECT_EQ(fs::Mode(path).value(), 0600u);
  // The value of B holds a line feed, which `renderEnvFile` refuses.
  EXPECT_FALSE(detail::writeEnvFile(path, {{"A", "2"}, {"B", "x\ny"}}));
  EXPECT_EQ(fs::ReadFile(path).value(), "A=1\n");
}

// Empty files are enough here, because `composeArgs` only tests that each byo file exists. "mail"
// is set to false, adds no `-f` and needs no file. The ai module adds the `--profile ai` pair
// right after the project name.
TEST(ComposeArgs, ProjectProfileEnvFileComposeFilesOverlayThenExtra) {
  TempDir tmp;
  const std::string dir = tmp.path();
  for (auto f : {"compose.yaml", "byo-db.yaml", "byo-cache.yaml"})
    ASSERT_TRUE(fs::WriteFile(fs::Join(dir, f), "", 0644));
  auto rev = BaseRevision();
  rev.Values["external"] = J(R"({"db":true,"cache":true,"mail":false})");
  rev.Values["modules"] = J(R"({"ai":true})");

  auto args = detail::composeArgs(rev, dir, {"up", "-d"});
  ASSERT_TRUE(args) << args.error().Text();
  // The project name comes from `Project` applied to BaseRevision's installation id.
  EXPECT_EQ(*args, (std::vector<std::string>{"compose", "-p", "tavrin-3f2a9c1b", "--profile", "ai", "--env-file",
                                             dir + "/.env", "-f", dir + "/compose.yaml", "-f", dir + "/byo-cache.yaml",
                                             "-f", dir + "/byo-db.yaml", "up", "-d"}));

  // The overlay joins the list only while it exists, after the override files.
  ASSERT_TRUE(fs::WriteFile(fs::Join(dir, "tavrin-networks.yaml"), "", 0600));
  // Without the ai module the profile pair disappears. The overlay, which exists from this point
  // on, lands after the byo files and before the extra arguments.
  rev.Values.erase("modules");
  args = detail::composeArgs(rev, dir, {"ps"});
  ASSERT_TRUE(args);
  EXPECT_EQ(*args, (std::vector<std::string>{"compose", "-p", "tavrin-3f2a9c1b", "--env-file", dir + "/.env", "-f",
                                             dir + "/compose.yaml", "-f", dir + "/byo-cache.yaml", "-f",
                                             dir + "/byo-db.yaml", "-f", dir + "/tavrin-networks.yaml", "ps"}));
}

// In the first case db is declared but byo-db.yaml is missing, and the error names the bundle as
// app@version. In the second, `CheckName` refuses the name before any path is joined, so nothing
// outside the directory is ever probed.
TEST(ComposeArgs, RefusesMissingOrUnsafeExternalService) {
  TempDir tmp;
  auto rev = BaseRevision();
  rev.Values["external"] = J(R"({"db":true})");
  auto args = detail::composeArgs(rev, tmp.path(), {});
  ASSERT_FALSE(args);
  EXPECT_EQ(args.error().Text(), "bundle shop@1.0.0 declares no external support for \"db\" (byo-db.yaml missing)");

  rev.Values["external"] = J(R"({"../../etc/x":true})");
  args = detail::composeArgs(rev, tmp.path(), {});
  ASSERT_FALSE(args);
  EXPECT_NE(args.error().Text().find("invalid external service name"), std::string::npos);
}

// Each case builds its own engine. If `acmeEmail` is absent there is no edge at all; an empty
// string means an edge with no e-mail. `publicAPIBaseURL` treats these two setups differently.
TEST(BuildEnv, PrecedenceOfValuesSecretsAndPublicURL) {
  const Keys keys = Keys::Make();
  struct Case {
    std::string name;
    std::function<void(revision::Revision&)> setup;
    std::optional<std::string> acmeEmail;                    // none: no edge proxy
    std::map<std::string, std::optional<std::string>> want;  // none: absent
  };
  // Wraps a map sealed to this test's public key as the revision's secrets reference.
  auto sealed = [&](std::map<std::string, std::string> s) { return revision::SecretsRef{keys.Seal(s)}; };
  const std::vector<Case> cases = {
      {"scalars as text",
       [](auto& r) {
         // A scalar value appears under its own name and also under an upper-case name. JSON
         // strings lose their quotes, so siteName becomes SITE_NAME=My Shop.
         r.Values["replicas"] = J("3");
         r.Values["debug"] = J("false");
         r.Values["ratio"] = J("2.5");
         r.Values["siteName"] = J("\"My Shop\"");
       },
       std::nullopt,
       {{"replicas", "3"}, {"REPLICAS", "3"}, {"debug", "false"}, {"ratio", "2.5"}, {"SITE_NAME", "My Shop"}}},
      {"lists, objects and null add nothing",
       [](auto& r) {
         r.Values["list"] = J("[1,2]");
         r.Values["obj"] = J(R"({"a":1})");
         r.Values["nothing"] = J("null");
       },
       std::nullopt,
       {{"list", std::nullopt}, {"LIST", std::nullopt}, {"obj", std::nullopt}, {"nothing", std::nullopt}}},
      {"value mapping applies",
       [](auto& r) {
         r.Values["dbHost"] = J("\"db.internal\"");
         // `ValueEnv` substitutes the value for `{value}` in each mapped template, alongside the
         // usual upper-case name.
         r.ValueEnv["dbHost"] = {{"DATABASE_URL", "postgres://{value}:5432/app"}};
       },
       std::nullopt,
       {{"DATABASE_URL", "postgres://db.internal:5432/app"}, {"DB_HOST", "db.internal"}}},
      {"a secret overrides the value of the same name",
       [&](auto& r) {
         r.Values["adminPassword"] = J("\"from-values\"");
         // The sealed secret replaces the value under both the raw name and the upper-case name.
         r.SecretsRef = sealed({{"adminPassword", "from-secrets"}});
       },
       std::nullopt,
       {{"adminPassword", "from-secrets"}, {"ADMIN_PASSWORD", "from-secrets"}}},
      {"certificates stay out",
       [&](auto& r) {
         // The two TLS certificate secrets are kept out of the environment, while any other
         // secret, such as OTHER, passes through.
         r.SecretsRef = sealed({{"TAVRIN_TLS_API_CRT", "cert"}, {"TAVRIN_TLS_API_KEY", "key"}, {"OTHER", "x"}});
       },
       std::nullopt,
       {{"TAVRIN_TLS_API_CRT", std::nullopt}, {"TAVRIN_TLS_API_KEY", std::nullopt}, {"OTHER", "x"}}},
      {"an explicitly empty base URL stays empty",
       [](auto& r) {
         // A base URL given explicitly as an empty string is kept as is, and no TLS flag is added.
         r.Values["PUBLIC_API_BASE_URL"] = J("\"\"");
         r.Domains = {{"api.example", "gateway", "NONE", std::nullopt}};
       },
       std::nullopt,
       {{"PUBLIC_API_BASE_URL", ""}, {"TAVRIN_PUBLIC_TLS", std::nullopt}}},
      {"ACME gateway on an edge without e-mail is plain HTTP",
       [](auto& r) { r.Domains = {{"api.example", "gateway", "ACME", std::nullopt}}; },
       "",
       {{"PUBLIC_API_BASE_URL", "http://api.example"}, {"TAVRIN_PUBLIC_TLS", "false"}}},
      {"ACME gateway on an edge with e-mail is HTTPS",
       [](auto& r) { r.Domains = {{"api.example", "gateway", "ACME", std::nullopt}}; },
       "ops@example.com",
       {{"PUBLIC_API_BASE_URL", "https://api.example"}, {"TAVRIN_PUBLIC_TLS", "true"}}},
      {"ACME gateway without any edge is HTTPS",
       [](auto& r) { r.Domains = {{"api.example", "gateway", "ACME", std::nullopt}}; },
       std::nullopt,
       {{"PUBLIC_API_BASE_URL", "https://api.example"}, {"TAVRIN_PUBLIC_TLS", "true"}}},
      {"BYO gateway is always HTTPS",
       [](auto& r) { r.Domains = {{"api.example", "gateway", "BYO", std::nullopt}}; },
       "",
       {{"PUBLIC_API_BASE_URL", "https://api.example"}, {"TAVRIN_PUBLIC_TLS", "true"}}},
      {"NONE gateway is HTTP, first gateway wins",
       [](auto& r) {
         // The www domain has the web role, so the first gateway, api.example with NONE, decides
         // the result and the later BYO gateway is ignored.
         r.Domains = {{"www.example", "web", "BYO", std::nullopt},
                      {"api.example", "gateway", "NONE", std::nullopt},
                      {"api2.example", "gateway", "BYO", std::nullopt}};
       },
       std::nullopt,
       {{"PUBLIC_API_BASE_URL", "http://api.example"}, {"TAVRIN_PUBLIC_TLS", "false"}}},
      {"no gateway and no base URL",
       [](auto& r) { r.Domains = {{"www.example", "web", "NONE", std::nullopt}}; },
       std::nullopt,
       {{"PUBLIC_API_BASE_URL", std::nullopt}, {"TAVRIN_PUBLIC_TLS", std::nullopt}}},
      {"the revision's base URL without a gateway",
       [](auto& r) { r.PublicBaseURL = "https://shop.example/api"; },
       std::nullopt,
       {{"PUBLIC_API_BASE_URL", "https://shop.example/api"}, {"TAVRIN_PUBLIC_TLS", "true"}}},
      {"TLS flag follows a base URL given as a value",
       [](auto& r) {
         // The TLS flag is derived from the scheme of the base URL: "http" gives false, overriding
         // the "true" given as a value.
         r.Values["PUBLIC_API_BASE_URL"] = J("\"http://x.example\"");
         r.Values["TAVRIN_PUBLIC_TLS"] = J("\"true\"");
       },
       std::nullopt,
       {{"PUBLIC_API_BASE_URL", "http://x.example"}, {"TAVRIN_PUBLIC_TLS", "false"}}},
  };
  for (const auto& c : cases) {
    Options o{.EncKey = keys.priv};
    // An edge exists only when `acmeEmail` is set. With an edge but an empty e-mail,
    // `acmeDowngraded` turns ACME into NONE, so the origin becomes http.
    if (c.acmeEmail) o.Edge = std::make_shared<edge::Edge>(edge::Options{.AcmeEmail = *c.acmeEmail});
    Engine e(std::move(o));
    auto rev = BaseRevision();
    c.setup(rev);
    auto env = e.Env(rev);
    ASSERT_TRUE(env) << c.name << ": " << env.error().Text();
    // An empty expectation means the name must be absent from the table.
    for (const auto& [name, want] : c.want) {
      auto it = env->find(name);
      if (want) {
        ASSERT_NE(it, env->end()) << c.name << ": missing " << name;
        EXPECT_EQ(it->second, *want) << c.name << ": " << name;
      } else {
        EXPECT_EQ(it, env->end()) << c.name << ": unexpected " << name;
      }
    }
  }
}

// `Env` fails only when a non-empty sealed text cannot be opened, either because no key is
// configured or because the key is wrong.
TEST(BuildEnv, FailsOnlyOnSealedSecrets) {
  const Keys keys = Keys::Make();
  auto rev = BaseRevision();
  rev.SecretsRef = revision::SecretsRef{keys.Seal({{"A", "b"}})};

  Engine noKey(Options{});
  auto env = noKey.Env(rev);
  ASSERT_FALSE(env);
  EXPECT_EQ(env.error().Text(), "revision carries sealed secrets but agent has no encryption key");

  // A key from a different pair reaches the unseal step, and the unseal error is wrapped with the
  // "unseal secrets: " prefix.
  Engine wrongKey(Options{.EncKey = crypto::X25519GenerateKey().value()});
  env = wrongKey.Env(rev);
  ASSERT_FALSE(env);
  EXPECT_TRUE(env.error().Text().starts_with("unseal secrets: ")) << env.error().Text();

  // An empty sealed text is no secret at all.
  rev.SecretsRef = revision::SecretsRef{""};
  // The same keyless engine succeeds once the sealed text is empty.
  EXPECT_TRUE(noKey.Env(rev));
}

class ComposeDocker : public ::testing::Test {
 protected:
  void SetUp() override {
    // The fake binary must be running before the engine is built, otherwise every call in the test
    // would fail for an unrelated reason.
    ASSERT_TRUE(fake.ok());
    keys = Keys::Make();
    opts.EncKey = keys.priv;
    opts.Progress = sink;
    // `opts` stays a member so that tests can build a Session directly with the same binary and
    // sink.
    e = std::make_unique<Engine>(opts);
  }
  fakedocker::FakeDocker fake;
  Keys keys;
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  Options opts;
  std::unique_ptr<Engine> e;
};

// The password must appear only in `stdin_data`, never in the arguments. The run is also expected
// to make exactly one docker call and a single Pull event.
TEST_F(ComposeDocker, RegistryPasswordTravelsOnStandardInputOnly) {
  auto rev = BaseRevision();
  rev.RegistryAuth = revision::RegistryAuth{"registry.example.com", "bot"};
  rev.SecretsRef = revision::SecretsRef{keys.Seal({{"TAVRIN_REGISTRY_PASSWORD", "pw-very-secret"}})};

  // `RegistryLogin` opens the secrets and builds the environment with `RegistryPasswordInEnv` set.
  // `registryLogin` then reads `TAVRIN_REGISTRY_PASSWORD` from that table and hands it to
  // `runStdin`.
  ASSERT_TRUE(e->RegistryLogin(Context::Background(), rev));
  auto calls = fake.Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].args,
            (std::vector<std::string>{"login", "registry.example.com", "-u", "bot", "--password-stdin"}));
  EXPECT_EQ(calls[0].stdin_data, "pw-very-secret");
  EXPECT_EQ(sink->Messages("PULL"), std::vector<std::string>{"authenticating to registry.example.com as bot"});
}

// The fake echoes the password on standard error. The session's runner redacts with
// `secrets_.RedactValues()`, so the quoted output shows *** in its place.
TEST_F(ComposeDocker, RegistryLoginFailureNeverQuotesThePassword) {
  fake.On(fakedocker::Prefix({"login"},
                             fakedocker::Fail(1, "Error: denied for pw-very-secret (PASSWORD=pw-very-secret)\n")));
  auto rev = BaseRevision();
  rev.RegistryAuth = revision::RegistryAuth{"registry.example.com", "bot"};
  rev.SecretsRef = revision::SecretsRef{keys.Seal({{"TAVRIN_REGISTRY_PASSWORD", "pw-very-secret"}})};

  auto st = e->RegistryLogin(Context::Background(), rev);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(),
            "registry login failed for registry.example.com: exit status 1: Error: denied for *** (PASSWORD=***");
  for (const auto& ev : sink->Events()) EXPECT_EQ(ev.message.find("pw-very-secret"), std::string::npos);
  // The Error event carries only the short message and never the tool's output.
  EXPECT_EQ(sink->Messages("ERROR"), std::vector<std::string>{"registry login failed for registry.example.com"});
}

// All three cases in this test stop before docker is ever run, which the final check on `Calls()`
// confirms. With no sealed password, the failure happens at the env lookup. With an option-like
// host, `checkArgValue` refuses it. With no registry at all, `RegistryLogin` returns at once.
TEST_F(ComposeDocker, RegistryLoginWithoutPasswordOrWithBadHost) {
  auto rev = BaseRevision();
  rev.RegistryAuth = revision::RegistryAuth{"registry.example.com", "bot"};
  auto st = e->RegistryLogin(Context::Background(), rev);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(),
            "registry login failed for registry.example.com: missing sealed TAVRIN_REGISTRY_PASSWORD");
  EXPECT_EQ(sink->Messages("ERROR"),
            std::vector<std::string>{"registry login required but sealed secrets carry no TAVRIN_REGISTRY_PASSWORD"});

  // `registryLogin` checks the host before looking up the password, so this error appears even
  // though a password is sealed.
  rev.RegistryAuth = revision::RegistryAuth{"--config=/tmp/x", "bot"};
  rev.SecretsRef = revision::SecretsRef{keys.Seal({{"TAVRIN_REGISTRY_PASSWORD", "pw"}})};
  st = e->RegistryLogin(Context::Background(), rev);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Text().starts_with("invalid registry host \"--config=/tmp/x\"")) << st.error().Text();

  // No registry: nothing to do, nothing run.
  rev.RegistryAuth.reset();
  EXPECT_TRUE(e->RegistryLogin(Context::Background(), rev));
  EXPECT_TRUE(fake.Calls().empty());
}

TEST_F(ComposeDocker, RunnerErrorsQuoteTheScrubbedTailOfTheOutput) {
  // The output is 4 + 5000 + 4 = 5008 bytes. Tail cutting to `kDetailBytes` keeps the last 4000
  // bytes, which are 3996 x's followed by "TAIL", so "HEAD" is dropped.
  const std::string longOut = "HEAD" + std::string(5000, 'x') + "TAIL";
  fake.SetScenario(
      {.rules = {
           fakedocker::Exact({"a"}, fakedocker::Answer{.out = "only stdout\n", .exit_code = 2}),
           fakedocker::Exact({"b"}, fakedocker::Answer{.out = "out", .err = "  err text \n", .exit_code = 1}),
           fakedocker::Exact({"c"}, fakedocker::Answer{.err = longOut, .exit_code = 1}),
           fakedocker::Exact({"d"}, fakedocker::Answer{.out = "  fine \n"}),
       }});
  auto ctx = Context::Background();
  const auto rev = BaseRevision();
  // This Session is built with a default Redactor and no secrets; the runner's shaping is what the
  // test checks.
  const detail::Session session(opts, rev, Redactor());
  auto a = session.run(ctx, {"a"});
  ASSERT_FALSE(a);
  // With no standard error, `ErrElseOut` falls back to standard output.
  EXPECT_EQ(a.error().Text(), "exit status 2: only stdout");
  auto b = session.run(ctx, {"b"});
  ASSERT_FALSE(b);
  // Standard error wins over standard output, and its surrounding blanks and line feed are
  // trimmed.
  EXPECT_EQ(b.error().Text(), "exit status 1: err text");
  auto c = session.run(ctx, {"c"});
  ASSERT_FALSE(c);
  std::string detailText = c.error().Text().substr(std::string("exit status 1: ").size());
  EXPECT_EQ(detailText.size(), 4000u);
  EXPECT_TRUE(detailText.ends_with("TAIL"));
  // On success, the call returns standard output trimmed.
  EXPECT_EQ(session.run(ctx, {"d"}).value(), "fine");

  fake.SetScenario({.fallback = fakedocker::Answer{
                        .exit_code = 1, .writes = {{false, "step 1\n"}, {true, "DB_PASSWORD=abc123 failed\n"}}}});
  auto combined = session.runCombined(ctx, {"compose", "up"});
  ASSERT_FALSE(combined);
  // A combined run quotes both writes in the order they were made. Even with a default Redactor,
  // the value after DB_PASSWORD= comes out masked.
  EXPECT_EQ(combined.error().Text(), "exit status 1: step 1\nDB_PASSWORD=*** failed");
}

// `PullImage` goes through the engine's own runner and asks only for the manifest. The option-like
// reference "--help" is refused by `checkArgValue` before any call, which is why the call count
// stays at 2.
TEST_F(ComposeDocker, PullImageAsksForTheManifestOnly) {
  ASSERT_TRUE(e->PullImage(Context::Background(), "ghcr.io/org/app:1.2"));
  fake.On(fakedocker::Prefix({"manifest"}, fakedocker::Fail(1, "no such manifest")));
  auto st = e->PullImage(Context::Background(), "ghcr.io/org/missing:1");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "exit status 1: no such manifest");
  auto calls = fake.Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].args, (std::vector<std::string>{"manifest", "inspect", "ghcr.io/org/app:1.2"}));

  EXPECT_FALSE(e->PullImage(Context::Background(), "--help"));
  EXPECT_EQ(fake.Calls().size(), 2u);
}

}  // namespace
}  // namespace tavrin::docker
