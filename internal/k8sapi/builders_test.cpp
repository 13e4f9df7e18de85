// Golden bodies: each builder's output is compared with the exact compact
// JSON the API server receives (members in ascending key order).
#include "internal/k8sapi/builders.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/encoding.h"

namespace tavrin::k8sapi {
namespace {

using ::testing::StartsWith;
using Json = nlohmann::json;

// The labels member as it appears inside every metadata object; it sorts before "name".
const std::string kMeta = R"("labels":{"app.kubernetes.io/managed-by":"tavrin-agent"})";

// Sets only the members that are always written. Digest stays empty, so the golden text shows
// "digest":"".
InstallationParams minimal() {
  InstallationParams p;
  p.Name = "inst-1";
  p.Namespace = "shop-inst1";
  p.App = "shop";
  p.Version = "1.2.0";
  p.BundlePVC = "tavrin-agent-bundles";
  p.BundlePath = "shop/1.2.0";
  return p;
}

// The fixed text up to the opening of spec. Each case adds its spec members, and the closing "}}"
// is added at the comparison.
const std::string kHead = R"({"apiVersion":"platform.tavrin.io/v1","kind":"Installation","metadata":{)" + kMeta +
                          R"(,"name":"inst-1"},"spec":{)";
// Members in key order: app, then contentRef with path before pvc, then digest, then version.
const std::string kPackage =
    R"("package":{"app":"shop","contentRef":{"path":"shop/1.2.0","pvc":"tavrin-agent-bundles"},"digest":"","version":"1.2.0"})";

TEST(BuildInstallation, GoldenBodies) {
  struct Case {
    std::string name;
    // Changes the minimal params before they are built.
    std::function<void(InstallationParams&)> set;
    std::string spec;  // the members of spec
  };
  const std::vector<Case> cases = {
      {"only what is always written, the empty digest included", [](InstallationParams&) {},
       R"("namespace":"shop-inst1",)" + kPackage},
      {"removeData false is never written", [](InstallationParams& p) { p.RemoveData = false; },
       R"("namespace":"shop-inst1",)" + kPackage},
      {"action and removeData",
       [](InstallationParams& p) {
         p.Action = "REMOVE";
         p.RemoveData = true;
         // A non-empty digest changes the text inside package, so this case writes out package in
         // full instead of using kPackage.
         p.Digest = "sha256:ab";
       },
       R"("action":"REMOVE","namespace":"shop-inst1","package":{"app":"shop","contentRef":{"path":"shop/1.2.0","pvc":"tavrin-agent-bundles"},"digest":"sha256:ab","version":"1.2.0"},"removeData":true)"},
      {"standby with nothing kept writes an empty list", [](InstallationParams& p) { p.Standby = true; },
       R"("namespace":"shop-inst1",)" + kPackage + R"(,"standby":{"keepWorkloads":[]})"},
      {"standby keeps the order",
       [](InstallationParams& p) {
         p.Standby = true;
         // The vector's order is kept in keepWorkloads, so "pg" comes before "redis".
         p.KeepWorkloads = {"pg", "redis"};
       },
       R"("namespace":"shop-inst1",)" + kPackage + R"(,"standby":{"keepWorkloads":["pg","redis"]})"},
      {"no standby, no standby member whatever is kept", [](InstallationParams& p) { p.KeepWorkloads = {"pg"}; },
       R"("namespace":"shop-inst1",)" + kPackage},
      {"registry prefix alone", [](InstallationParams& p) { p.RegistryPrefix = "reg.example/team"; },
       R"("namespace":"shop-inst1",)" + kPackage + R"(,"registry":{"prefix":"reg.example/team"})"},
      {"pull secret alone", [](InstallationParams& p) { p.PullSecretName = "tavrin-registry-auth"; },
       R"("namespace":"shop-inst1",)" + kPackage + R"(,"registry":{"pullSecretRef":{"name":"tavrin-registry-auth"}})"},
      {"secret, values, bindings",
       [](InstallationParams& p) {
         p.SecretName = "shop-env";
         // A std::map of JSON values, with a nested object. The output is sorted as modules, name,
         // replicas.
         p.Values = {{"replicas", 2}, {"modules", {{"ai", true}}}, {"name", "x"}};
         // Each binding is written unchanged and in its given order. externalBindings sorts ahead
         // of namespace.
         p.ExternalBindings = {Json{{"key", "db"}, {"kind", "database/postgres"}}, Json{{"key", "s3"}}};
       },
       R"("externalBindings":{"bindings":[{"key":"db","kind":"database/postgres"},{"key":"s3"}]},"namespace":"shop-inst1",)" +
           kPackage + R"(,"secretRef":{"name":"shop-env"},"values":{"modules":{"ai":true},"name":"x","replicas":2})"},
      {"domains, with and without a gateway",
       [](InstallationParams& p) {
         // The second domain checks that empty role, tls and gateway namespace are still written,
         // and that gatewayRef sorts first in its object.
         p.Domains = {Domain{"shop.example", "gateway", "NONE", std::nullopt},
                      Domain{"api.example", "", "", GatewayRef{"gw", "", "https"}}};
       },
       R"("domains":[{"host":"shop.example","role":"gateway","tls":"NONE"},{"gatewayRef":{"name":"gw","namespace":"","sectionName":"https"},"host":"api.example","role":"","tls":""}],"namespace":"shop-inst1",)" +
           kPackage},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // Each case starts from a fresh minimal(), so changes made by one case never carry over into
    // the next.
    InstallationParams p = minimal();
    k.set(p);
    // Compact dump compared byte for byte, which covers key order, escaping and every member left
    // out.
    EXPECT_EQ(BuildInstallation(p).dump(), kHead + k.spec + "}}");
  }
}

TEST(BuildLink, GoldenBodies) {
  // The two sides are fixed; only action and the credential change from call to call.
  auto link = [](std::string action, std::string credName, std::string credNs) {
    LinkParams p;
    p.Name = "lnk-1";
    p.ProviderInstallation = "inst-1";
    p.ProviderCapability = "db";
    p.ConsumerInstallation = "inst-2";
    p.ConsumerCapability = "postgres";
    p.Action = std::move(action);
    p.CredentialName = std::move(credName);
    p.CredentialNamespace = std::move(credNs);
    return BuildLink(p).dump();
  };
  const std::string head =
      R"({"apiVersion":"platform.tavrin.io/v1","kind":"Link","metadata":{)" + kMeta + R"(,"name":"lnk-1"},"spec":{)";
  // consumer sorts before credentialRef, and credentialRef sorts before provider. That is why the
  // expected text places them in that order.
  const std::string consumer = R"("consumer":{"capability":"postgres","installation":"inst-2"},)";
  const std::string provider = R"("provider":{"capability":"db","installation":"inst-1"})";
  // Action and credential both empty: spec holds only the two sides.
  EXPECT_EQ(link("", "", ""), head + consumer + provider + "}}");
  // A namespace without a name gives no credentialRef.
  EXPECT_EQ(link("", "", "ns1"), head + consumer + provider + "}}");
  EXPECT_EQ(link("APPLY", "cred", ""),
            head + R"("action":"APPLY",)" + consumer + R"("credentialRef":{"name":"cred"},)" + provider + "}}");
  // With a name present, the namespace joins the credentialRef.
  EXPECT_EQ(link("REMOVE", "cred", "ns1"), head + R"("action":"REMOVE",)" + consumer +
                                               R"("credentialRef":{"name":"cred","namespace":"ns1"},)" + provider +
                                               "}}");
}

TEST(Builders, NamespaceAndSecrets) {
  // A Namespace's metadata has no namespace member.
  EXPECT_EQ(BuildNamespace("shop-inst1").dump(),
            R"({"apiVersion":"v1","kind":"Namespace","metadata":{)" + kMeta + R"(,"name":"shop-inst1"}})");
  // Entries given as B then A come out as A then B because the map is ordered. The value "x y"
  // stays plain text.
  EXPECT_EQ(BuildEnvSecret("ns1", "shop", {{"B", "2"}, {"A", "x y"}}).dump(),
            R"({"apiVersion":"v1","kind":"Secret","metadata":{)" + kMeta +
                R"(,"name":"shop-env","namespace":"ns1"},"stringData":{"A":"x y","B":"2"},"type":"Opaque"})");
  // The certificate and key go under the tls.crt and tls.key members, unchanged.
  EXPECT_EQ(
      BuildTLSSecret("ns1", "api", "CERT PEM", "KEY PEM").dump(),
      R"({"apiVersion":"v1","kind":"Secret","metadata":{)" + kMeta +
          R"(,"name":"tavrin-tls-api","namespace":"ns1"},"stringData":{"tls.crt":"CERT PEM","tls.key":"KEY PEM"},"type":"kubernetes.io/tls"})");
  EXPECT_EQ(EnvSecretName("shop"), "shop-env");
  EXPECT_EQ(TLSSecretName("api"), "tavrin-tls-api");
}

TEST(BuildRegistryPullSecret, OneRegistry) {
  // The password contains a colon and a quote. This checks that the auth pair keeps the password
  // whole, and that the quote is escaped both in the inner config and again when that config is
  // nested as a string.
  auto body = BuildRegistryPullSecret("ns1", "reg.example:5000", "bot", "p:w\"d");
  ASSERT_TRUE(body) << body.error().Text();
  // The config written out by hand. Json(config).dump() quotes and escapes it just as the body
  // holds it.
  const std::string config = R"({"auths":{"reg.example:5000":{"auth":")" + Base64Encode("bot:p:w\"d") +
                             R"(","password":"p:w\"d","username":"bot"}}})";
  EXPECT_EQ(body->dump(),
            R"({"apiVersion":"v1","kind":"Secret","metadata":{)" + kMeta +
                R"(,"name":"tavrin-registry-auth","namespace":"ns1"},"stringData":{".dockerconfigjson":)" +
                Json(config).dump() + R"(},"type":"kubernetes.io/dockerconfigjson"})");
  // Checks that the auth encoding round-trips through Base64Decode.
  EXPECT_EQ(Base64Decode(Base64Encode("bot:p:w\"d")).value(), "bot:p:w\"d");
}

// A Secret document as the API server returns it: values base64 under data.
std::string secretDoc(std::string type, std::map<std::string, std::string> plain) {
  // Mirrors what the API server returns: values in base64 under data, which is the form
  // registriesOf decodes.
  Json data = Json::object();
  for (const auto& [k, v] : plain) data[k] = Base64Encode(v);
  return Json{{"apiVersion", "v1"}, {"kind", "Secret"}, {"metadata", {{"name", "s"}}}, {"type", type}, {"data", data}}
      .dump();
}

// The registries of the merged body's ".dockerconfigjson".
Json mergedAuths(const Json& body) {
  // Parses the nested config string so that cases can compare registries as JSON and not as text.
  return Json::parse(body["stringData"][".dockerconfigjson"].get<std::string>())["auths"];
}

TEST(BuildMergedPullSecret, MergesInOrder) {
  // The dockerconfigjson type named in most of the cases below.
  const std::string cfgJSON = "kubernetes.io/dockerconfigjson";
  struct Case {
    std::string name;
    std::vector<std::string> docs;
    Json wantAuths;
    int wantSources;
  };
  // Expected Sources: 1 when an Opaque Secret is skipped, 2 when both docs give a.io, 1 for
  // dockercfg, and 0 both without auths and without any source.
  const std::vector<Case> cases = {
      {"an opaque Secret is skipped",
       {secretDoc("Opaque", {{"password", "x"}}),
        secretDoc(cfgJSON, {{".dockerconfigjson", R"({"auths":{"a.io":{"auth":"QQ=="},"b.io":{"auth":"Qg=="}}})"}})},
       Json{{"a.io", {{"auth", "QQ=="}}}, {"b.io", {{"auth", "Qg=="}}}},
       1},
      {"the last Secret naming a registry wins",
       {secretDoc(cfgJSON, {{".dockerconfigjson", R"({"auths":{"a.io":{"auth":"first"}}})"}}),
        secretDoc(cfgJSON, {{".dockerconfigjson", R"({"auths":{"a.io":{"auth":"second","email":"e"}}})"}})},
       Json{{"a.io", {{"auth", "second"}, {"email", "e"}}}},
       2},
      {"a dockercfg Secret gives its top-level members",
       {secretDoc("kubernetes.io/dockercfg", {{".dockercfg", R"({"old.io":{"auth":"T1=="},"x.io":{}})"}})},
       Json{{"old.io", {{"auth", "T1=="}}}, {"x.io", Json::object()}},
       1},
      {"a document without auths gives nothing and does not count",
       {secretDoc(cfgJSON, {{".dockerconfigjson", R"({"credsStore":"x"})"}})},
       Json::object(),
       0},
      {"no source at all", {}, Json::object(), 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // Every case, the empty one included, must give a well-formed body with the requested name and
    // namespace.
    auto merged = BuildMergedPullSecret("agent-ns", "tavrin-dr-pull", k.docs);
    ASSERT_TRUE(merged) << merged.error().Text();
    EXPECT_EQ(merged->Sources, k.wantSources);
    EXPECT_EQ(mergedAuths(merged->Body), k.wantAuths);
    EXPECT_EQ(merged->Body["metadata"]["name"], "tavrin-dr-pull");
    EXPECT_EQ(merged->Body["metadata"]["namespace"], "agent-ns");
    EXPECT_EQ(merged->Body["type"], "kubernetes.io/dockerconfigjson");
    // Labels are compared against kMeta parsed back into JSON.
    EXPECT_EQ(merged->Body["metadata"]["labels"], Json::parse("{" + kMeta + "}")["labels"]);
  }
}

TEST(BuildMergedPullSecret, FailsOnAnySourceThatDoesNotDecode) {
  const std::string cfgJSON = "kubernetes.io/dockerconfigjson";
  // A valid source goes first, so each case shows that one bad later source fails the whole merge.
  const std::string good = secretDoc(cfgJSON, {{".dockerconfigjson", R"({"auths":{"a.io":{}}})"}});
  // Failures come from JSON parsing, from decoding data, from a missing or empty entry (empty text
  // does not parse), from invalid base64, from entry text that is not JSON, and from a dockercfg
  // that is not an object.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"not JSON", "{"},
      {"data not a text map", R"({"type":"Opaque","data":{"a":1}})"},
      {"no .dockerconfigjson entry", secretDoc(cfgJSON, {{"other", "{}"}})},
      {"not base64", R"({"type":"kubernetes.io/dockerconfigjson","data":{".dockerconfigjson":"%%"}})"},
      {"empty entry", secretDoc(cfgJSON, {{".dockerconfigjson", ""}})},
      {"entry not JSON", secretDoc(cfgJSON, {{".dockerconfigjson", "auths"}})},
      {"dockercfg not an object", secretDoc("kubernetes.io/dockercfg", {{".dockercfg", "[1]"}})},
  };
  for (const auto& [name, doc] : cases) {
    SCOPED_TRACE(name);
    auto merged = BuildMergedPullSecret("ns", "n", {good, doc});
    ASSERT_FALSE(merged);
    // Every cause carries the same prefix.
    EXPECT_THAT(merged.error().Text(), StartsWith("decode pull secret: "));
  }
}

}  // namespace
}  // namespace tavrin::k8sapi
