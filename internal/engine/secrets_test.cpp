/*
 * Tests Secrets in each of its outcomes and BuildEnv under cluster-like and host-like rules. Every
 * test seals a table with a freshly generated X25519 key pair. It then opens the table with the
 * matching key, no key, or another pair's key. The tests check what each accessor yields or how it
 * fails.
 */
#include "internal/engine/secrets.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/crypto.h"
#include "testing/signer/signer.h"

namespace tavrin::engine {
namespace {

using ::testing::IsEmpty;
using ::testing::StartsWith;
using ::testing::UnorderedElementsAre;

// Each instance generates its own pair, so two instances give a private key that cannot open the
// other's box.
struct Keys {
  Bytes priv = crypto::X25519GenerateKey().value();
  Bytes pub = crypto::X25519PublicKey(priv).value();
  revision::Revision sealed(const std::map<std::string, std::string>& secrets) const {
    revision::Revision rev;
    rev.SecretsRef = revision::SecretsRef{testkit::SealSecrets(secrets, pub).value()};
    return rev;
  }
};

// One entry for each way a secret is sorted. There is a plain secret and a certificate and key
// pair for one role. There is also a TLS-prefixed name that forms no pair, and the registry
// password.
const std::map<std::string, std::string> kTable = {
    {"dbPassword", "s3cret-value"},
    {"TAVRIN_TLS_API_CRT", "CERT"},
    {"TAVRIN_TLS_API_KEY", "KEY"},
    {"TAVRIN_TLS_NOTE", "kept"},
    {"TAVRIN_REGISTRY_PASSWORD", "pull-password"},
};

TEST(Secrets, OpenedSortsEachSecretByUse) {
  const Keys keys;
  const Secrets s = Secrets::Open(keys.sealed(kTable), keys.priv);
  EXPECT_TRUE(s.Sealed());
  EXPECT_TRUE(s.Tried());
  // Redaction covers every value, certificates and registry password included.
  EXPECT_THAT(s.RedactValues(), UnorderedElementsAre("s3cret-value", "CERT", "KEY", "kept", "pull-password"));
  auto pairs = s.TLSPairs();
  ASSERT_TRUE(pairs) << pairs.error().Text();
  // The CRT and KEY entries combine into one pair under role "api"; TAVRIN_TLS_NOTE forms none.
  EXPECT_EQ(*pairs, (std::map<std::string, revision::TLSCertificate>{{"api", {"CERT", "KEY"}}}));
  EXPECT_EQ(s.RegistryPassword().value(), "pull-password");
  // Without the flag, the certificate pair and the registry password are dropped, while
  // TAVRIN_TLS_NOTE stays.
  EXPECT_EQ(s.EnvValues(false).value(),
            (std::map<std::string, std::string>{{"dbPassword", "s3cret-value"}, {"TAVRIN_TLS_NOTE", "kept"}}));
  EXPECT_EQ(
      s.EnvValues(true).value(),
      (std::map<std::string, std::string>{
          {"dbPassword", "s3cret-value"}, {"TAVRIN_REGISTRY_PASSWORD", "pull-password"}, {"TAVRIN_TLS_NOTE", "kept"}}));
}

TEST(Secrets, NoneSealedGivesNothingAndNeedsNoKey) {
  // Two revisions without a box: no SecretsRef at all, and one whose sealed text is empty; both
  // leave the state None.
  for (const revision::Revision& rev : {revision::Revision{}, [] {
                                          revision::Revision r;
                                          r.SecretsRef = revision::SecretsRef{""};
                                          return r;
                                        }()}) {
    const Secrets s = Secrets::Open(rev, "");
    EXPECT_FALSE(s.Sealed());
    EXPECT_FALSE(s.Tried());
    EXPECT_THAT(s.RedactValues(), IsEmpty());
    EXPECT_THAT(s.TLSPairs().value(), IsEmpty());
    EXPECT_EQ(s.RegistryPassword().value(), "");
    EXPECT_THAT(s.EnvValues(true).value(), IsEmpty());
  }
}

TEST(Secrets, WithoutAKeyOnlyTheEnvironmentFails) {
  const Keys keys;
  // An empty key gives NoKey: the box is never tried, so Tried is false.
  const Secrets s = Secrets::Open(keys.sealed(kTable), "");
  EXPECT_TRUE(s.Sealed());
  EXPECT_FALSE(s.Tried());
  EXPECT_THAT(s.RedactValues(), IsEmpty());
  EXPECT_THAT(s.TLSPairs().value(), IsEmpty());
  EXPECT_EQ(s.RegistryPassword().value(), "");
  auto env = s.EnvValues(false);
  ASSERT_FALSE(env);
  EXPECT_EQ(env.error().Text(), "revision carries sealed secrets but agent has no encryption key");
}

TEST(Secrets, TheWrongKeyFailsEveryUseButRedaction) {
  const Keys keys;
  const Keys other;
  const Secrets s = Secrets::Open(keys.sealed(kTable), other.priv);
  EXPECT_TRUE(s.Sealed());
  EXPECT_TRUE(s.Tried());
  // Redaction gives nothing but does not fail, since the table was never filled.
  EXPECT_THAT(s.RedactValues(), IsEmpty());
  auto pairs = s.TLSPairs();
  ASSERT_FALSE(pairs);
  EXPECT_THAT(pairs.error().Text(), StartsWith("unseal secrets: "));
  auto password = s.RegistryPassword();
  ASSERT_FALSE(password);
  EXPECT_THAT(password.error().Text(), StartsWith("unseal secrets: "));
  auto env = s.EnvValues(true);
  ASSERT_FALSE(env);
  EXPECT_THAT(env.error().Text(), StartsWith("unseal secrets: "));
}

TEST(BuildEnv, ValuesThenSecretsThenTheDerivedURL) {
  const Keys keys;
  revision::Revision rev = keys.sealed({{"dbPassword", "s3cret"},
                                        {"siteName", "from secret"},
                                        {"TAVRIN_TLS_API_CRT", "CERT"},
                                        {"TAVRIN_TLS_API_KEY", "KEY"},
                                        {"TAVRIN_REGISTRY_PASSWORD", "pull"}});
  // A quoted string, a number, an object and a list. ScalarJSON rejects the object and the list,
  // so modules and tags give no entries.
  rev.Values = {{"TAVRIN_STANDBY", {"\"true\""}},
                {"replicas", {"2"}},
                {"siteName", {"\"My Shop\""}},
                {"modules", {"{\"ai\":true}"}},
                {"tags", {"[1,2]"}}};
  // valueEnv adds SITE_TITLE for siteName through a template that wraps the value in brackets.
  rev.ValueEnv = {{"siteName", {{"SITE_TITLE", "[{value}]"}}}};
  const Secrets s = Secrets::Open(rev, keys.priv);

  // Cluster rules: TAVRIN_STANDBY gives no entry, the registry password stays out, and the
  // fallback URL applies.
  auto cluster = BuildEnv(rev, s, {.EngineValues = {"TAVRIN_STANDBY"}, .PublicBaseURL = "https://gw.example"});
  ASSERT_TRUE(cluster) << cluster.error().Text();
  // Each key appears under its own name and an upper-snake name: replicas gives REPLICAS, and
  // dbPassword gives DB_PASSWORD. TAVRIN_PUBLIC_TLS "true" is derived from the https URL.
  EXPECT_EQ(*cluster, (EnvTable{{"replicas", "2"},
                                {"REPLICAS", "2"},
                                // The secret replaces the value of the same name.
                                {"siteName", "from secret"},
                                {"SITE_NAME", "from secret"},
                                {"SITE_TITLE", "[from secret]"},
                                {"dbPassword", "s3cret"},
                                {"DB_PASSWORD", "s3cret"},
                                {"PUBLIC_API_BASE_URL", "https://gw.example"},
                                {"TAVRIN_PUBLIC_TLS", "true"}}));

  // Host rules: with no engine values TAVRIN_STANDBY is an entry, its quotes stripped. The
  // registry password is in, and no URL is set.
  auto host = BuildEnv(rev, s, {.RegistryPasswordInEnv = true});
  ASSERT_TRUE(host) << host.error().Text();
  EXPECT_EQ(host->at("TAVRIN_STANDBY"), "true");
  EXPECT_EQ(host->at("TAVRIN_REGISTRY_PASSWORD"), "pull");
  EXPECT_FALSE(host->contains("PUBLIC_API_BASE_URL"));
  EXPECT_FALSE(host->contains("TAVRIN_TLS_API_CRT"));

  // A URL among the values wins over the engine's.
  rev.Values["PUBLIC_API_BASE_URL"] = {"\"http://api.x\""};
  auto given = BuildEnv(rev, s, {.PublicBaseURL = "https://gw.example"});
  ASSERT_TRUE(given);
  EXPECT_EQ(given->at("PUBLIC_API_BASE_URL"), "http://api.x");
  // The derived flag follows the scheme: http gives "false".
  EXPECT_EQ(given->at("TAVRIN_PUBLIC_TLS"), "false");
}

TEST(BuildEnv, FailsOnSecretsThatCannotBeOpened) {
  const Keys keys;
  const revision::Revision rev = keys.sealed({{"A", "b"}});
  // Empty rules with a NoKey Secrets fail with the same text EnvValues gives.
  auto env = BuildEnv(rev, Secrets::Open(rev, ""), {});
  ASSERT_FALSE(env);
  EXPECT_EQ(env.error().Text(), "revision carries sealed secrets but agent has no encryption key");
  // A default Secrets and a revision with no values give an empty environment.
  EXPECT_THAT(BuildEnv(revision::Revision{}, Secrets(), {}).value(), IsEmpty());
}

}  // namespace
}  // namespace tavrin::engine
