/*
 * Tests for ParseEnvelope's checks of signature, key and document, for the Revision query helpers,
 * and for the TLS secret helpers. Every document is signed by one process-wide test signer, whose
 * public key goes in as the pinned key, so a test reaches decoding unless it breaks the signature
 * or the key on purpose. mustParse turns a failed parse into a non-fatal test failure and an empty
 * Revision. Most tests are case tables. An expected error ending in "*" is matched as a prefix,
 * and any other expected error must match in full.
 */
#include "internal/revision/revision.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/encoding.h"
#include "internal/revision/json.h"
#include "testing/signer/signer.h"
#include "testing/testutil/deepjson.h"
#include "testing/testutil/matchers.h"

namespace tavrin::revision {
namespace {

using tavrin::testkit::Envelope;
using tavrin::testkit::NestedArrays;
using tavrin::testkit::NestedObjects;
using tavrin::testkit::Signer;
using tavrin::testkit::TextOrPrefix;

// Generated once per process through a function-local static, so the key that signs and the key
// that is pinned always match. Failures creates a second Signer only to get a valid signature from
// a key that is not pinned.
const Signer& releaseKey() {
  static const Signer s = Signer::Generate();
  return s;
}

// Signs the raw document text and passes the envelope's base64 document and signature with the
// signer's public key. Any error here therefore comes from decoding, not from verification.
Result<Revision> parseSigned(std::string_view document) {
  Envelope env = releaseKey().SignDocument(document);
  return ParseEnvelope(env.Document, env.Signature, releaseKey().PublicKey());
}

// On failure it records the error text and returns a default Revision, so the caller keeps running
// and fails on its later field checks instead.
Revision mustParse(std::string_view document) {
  auto r = parseSigned(document);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().Text());
  return r.value_or(Revision{});
}

// Holds just the three fields that the VerifiedDocuments cases show must be present and non-empty.
constexpr std::string_view kMinimal = R"({"revision":"r1","hash":"h1","installationId":"i1"})";

TEST(ParseEnvelopeTest, Failures) {
  const Bytes pinned = releaseKey().PublicKey();
  const Envelope good = releaseKey().SignDocument(kMinimal);
  const Envelope byOther = Signer::Generate().SignDocument(kMinimal);

  // Flips the low bit of decoded byte 10, which lies inside kMinimal's text, and re-encodes it.
  // The base64 stays valid, so the rejection can only come from verifying against the unchanged
  // signature.
  Bytes altered = *Base64Decode(good.Document);
  altered[10] ^= 0x01;
  // Drops the last of the 64 signature bytes. The 63 bytes still decode as base64, and the case
  // expects a failed verification rather than a decoding error.
  Bytes shortSig = *Base64Decode(good.Signature);
  shortSig.pop_back();

  struct Case {
    std::string name;
    std::string document;
    std::string signature;
    Bytes key;
    std::string want;  // the whole message, or its start when it ends with "*"
  };
  // The "no pinned key" case pairs a missing key with input that is not base64 at all, yet it
  // expects the key error. So the key check runs before either value is decoded, and a 31-byte key
  // counts the same as none. "-_-_" uses only URL-safe characters, which standard base64 does not
  // accept.
  const Case cases[] = {
      {"signed by another key", byOther.Document, byOther.Signature, pinned, "revision signature verification failed"},
      {"one byte altered after signing", Base64Encode(altered), good.Signature, pinned,
       "revision signature verification failed"},
      {"63-byte signature", good.Document, Base64Encode(shortSig), pinned, "revision signature verification failed"},
      {"empty signature", good.Document, "", pinned, "revision signature verification failed"},
      {"no pinned key, not even base64", "%%%not base64%%%", "???", "",
       "no pinned platform release key; cannot verify revision"},
      {"pinned key of 31 bytes", good.Document, good.Signature, pinned.substr(0, 31),
       "no pinned platform release key; cannot verify revision"},
      {"document not base64", "abc$", good.Signature, pinned, "decode revision document: *"},
      {"URL-safe document", "-_-_", good.Signature, pinned, "decode revision document: *"},
      {"signature not base64", good.Document, "abc$", pinned, "decode revision signature: *"},
  };
  for (const auto& c : cases) {
    auto r = ParseEnvelope(c.document, c.signature, c.key);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_THAT(r.error().Text(), TextOrPrefix(c.want)) << c.name;
    // Prefix cases must produce a longer text than the prefix, so the wrapped cause after ": " is
    // not dropped.
    if (c.want.ends_with('*')) {
      EXPECT_GT(r.error().Text().size(), c.want.size()) << c.name << ": the cause is kept";
    }
  }
}

// The document that withValue fills: the value lands in "values"."v", and withValue closes both
// objects with "}}". For example, withValue("1") gives ...,"values":{"v":1}}.
constexpr std::string_view kValuePrefix = R"({"revision":"r1","hash":"h","installationId":"i1","values":{"v":)";
// The offset of the value's first byte in withValue's document.
constexpr size_t kValueAt = kValuePrefix.size();
std::string withValue(const std::string& value) { return std::string(kValuePrefix) + value + "}}"; }

// Every document here carries a valid signature, so each outcome shows a rule of decoding alone.
TEST(ParseEnvelopeTest, VerifiedDocuments) {
  struct Case {
    std::string name;
    std::string document;
    std::string want;  // error text, or its start when it ends with "*"; empty for success
  };
  // "null" decodes but fails the required-field check, while "[]" fails as a parse error. Type
  // errors name a path such as "links[0].generation". For the depth cases, the outer object and
  // "values" are levels 1 and 2, so 254 arrays reach exactly level 256. With 255 arrays, the last
  // '[' sits at kValueAt + 254, and the reported position is kValueAt + 255.
  const Case cases[] = {
      {"missing hash", R"({"revision":"r1","installationId":"i1"})", "revision document missing required fields"},
      {"empty revision", R"({"revision":"","hash":"h","installationId":"i1"})",
       "revision document missing required fields"},
      {"missing installation", R"({"revision":"r1","hash":"h"})", "revision document missing required fields"},
      {"null document", "null", "revision document missing required fields"},
      {"not JSON", "revision r1", "parse revision document: *"},
      {"JSON array", "[]", "parse revision document: *"},
      {"wrong type", R"({"revision":"r1","hash":5,"installationId":"i1"})", "parse revision document: hash: *"},
      {"wrong nested type", R"({"revision":"r1","hash":"h","installationId":"i1","links":[{"generation":"2"}]})",
       "parse revision document: links[0].generation: *"},
      {"values not an object", R"({"revision":"r1","hash":"h","installationId":"i1","values":[1]})",
       "parse revision document: values: *"},
      {"unknown keys are ignored", R"({"revision":"r1","hash":"h","installationId":"i1","future":{"x":1}})", ""},
      {"null leaves fields empty", R"({"revision":"r1","hash":"h","installationId":"i1","links":null,"app":null})", ""},
      // The document's own object and "values" take two of the 256 levels.
      {"a value nested to the limit", withValue(NestedArrays(254)), ""},
      {"a value nested one past the limit", withValue(NestedArrays(255)),
       "parse revision document: parse error at byte " + std::to_string(kValueAt + 255) +
           ": JSON nested deeper than 256 levels"},
      {"a value nested 100000 deep", withValue(NestedArrays(100000)), "parse revision document: *"},
      {"objects nested 100000 deep in an unknown key",
       R"({"revision":"r1","hash":"h","installationId":"i1","future":)" + NestedObjects(100000) + "}",
       "parse revision document: *"},
  };
  // An empty want means the document must decode; the error text is printed only when it does not.
  for (const auto& c : cases) {
    auto r = parseSigned(c.document);
    if (c.want.empty()) {
      EXPECT_TRUE(r.has_value()) << c.name << ": " << (r ? "" : r.error().Text());
      continue;
    }
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_THAT(r.error().Text(), TextOrPrefix(c.want)) << c.name;
  }
}

// An absent "action" and an empty "action" both come back as "APPLY". A given value such as
// "REMOVE" is kept as written.
TEST(ParseEnvelopeTest, Action) {
  EXPECT_EQ(mustParse(kMinimal).Action, "APPLY");
  EXPECT_EQ(mustParse(R"({"revision":"r1","hash":"h1","installationId":"i1","action":""})").Action, "APPLY");
  EXPECT_EQ(
      mustParse(R"({"revision":"r1","hash":"h1","installationId":"i1","action":"REMOVE","removeData":true})").Action,
      "REMOVE");
}

// Sets every field to a non-default value, so EveryPart and the round trip cover all of them.
// "values" mixes a string, an integer, a float, an object, a boolean map and null, and "helm"
// holds nested JSON that is carried as text.
constexpr std::string_view kFull = R"({
  "revision": "rev-7", "hash": "sha256:abc", "installationId": "inst-1", "installationName": "Shop",
  "app": "shop", "version": "1.2.3",
  "package": {"compose": {"bundle": "shop-1.2.3", "manifestPublicKey": "pk", "digest": "sha256:0011"},
              "helm": {"chart": "x", "values": [1, 2]}},
  "values": {"TAVRIN_STANDBY": "true", "replicas": 3, "ratio": 2.5, "modules": {"ai": true},
             "external": {"smtp": true, "cache": true, "db": false}, "nothing": null},
  "namespace": "ns",
  "domains": [{"host": "shop.example.org", "role": "web", "tls": "ACME"},
              {"host": "api.example.org", "role": "gateway", "tls": "BYO",
               "gateway": {"name": "gw", "namespace": "infra", "sectionName": "https"}}],
  "publicBaseUrl": "https://api.example.org",
  "secretsRef": {"sealed": "c2VhbGVk"},
  "registryAuth": {"registry": "registry.example.org", "username": "bot"},
  "links": [{"linkId": "l-1", "role": "PROVIDER", "kind": "oidc", "transport": "network", "capabilityId": "cap",
             "consumesId": "c", "handler": "keycloak-oidc", "generation": 4, "revoke": true, "alias": "idp",
             "network": "tavrin-link-l1", "attach": ["web"],
             "endpoint": {"service": "keycloak", "port": 8080, "scheme": "http", "publicUrl": "https://id", "host": "h"},
             "peer": {"installationId": "inst-2", "installationName": "CRM", "app": "crm", "version": "2",
                      "project": "tavrin-inst2", "network": "net", "edgePort": 8443},
             "params": {"realm": "main", "models": ["a", "b"], "sempPort": 8080},
             "credentialRef": {"usernameKey": "U", "passwordKey": "P"},
             "previousCredentialRef": {"usernameKey": "U0", "passwordKey": "P0"},
             "adminRef": {"userLiteral": "admin", "userValue": "ADMIN_USER", "passwordSecret": "ADMIN_PW"},
             "bind": {"a": "b"}, "redirectUris": ["https://cb"], "peerRemote": true,
             "exports": {"URL": "https://x"}, "adminSealed": "YWRt"}],
  "externalInfra": [{"key": "db", "kind": "database/postgres", "host": "pg", "port": 5432, "baseUrl": "u",
                     "databases": ["app"], "authDatabase": "admin", "buckets": ["b"],
                     "env": {"host": ["DB_HOST", "PGHOST"]}, "settings": {"sslmode": "require"},
                     "ownerUsernameKey": "OU", "ownerPasswordKey": "OP", "adminSealed": "YQ==",
                     "peer": {"network": "n", "project": "tavrin-abc", "service": "postgres", "namespace": "x"}}],
  "shares": [{"network": "shared", "services": ["web"], "alias": "shop"}],
  "valueEnv": {"dbName": {"DATABASE_URL": "postgres://{value}", "DB": ""}},
  "action": "SUSPEND"
})";

// Raw values keep their compact JSON text: "3", "2.5", "null", and arrays without spaces. A string
// value needs ScalarJSON or Decode to drop its quotes, as with "realm" becoming "main".
TEST(RevisionDecodeTest, EveryPart) {
  const Revision r = mustParse(kFull);
  EXPECT_EQ(r.RevisionID, "rev-7");
  EXPECT_EQ(r.Hash, "sha256:abc");
  EXPECT_EQ(r.InstallationName, "Shop");
  ASSERT_TRUE(r.Package.Compose);
  EXPECT_EQ(r.Package.Compose->Digest, "sha256:0011");
  EXPECT_FALSE(r.Package.K8s);
  ASSERT_TRUE(r.Package.Helm);
  EXPECT_EQ(r.Package.Helm->Text, R"({"chart":"x","values":[1,2]})");
  EXPECT_EQ(r.Values.at("replicas").Text, "3");
  EXPECT_EQ(r.Values.at("ratio").Text, "2.5");
  EXPECT_EQ(r.Values.at("nothing").Text, "null");
  EXPECT_EQ(valueenv::ScalarJSON(r.Values.at("TAVRIN_STANDBY").Text), "true");
  ASSERT_EQ(r.Domains.size(), 2u);
  ASSERT_TRUE(r.Domains[1].Gateway);
  EXPECT_EQ(r.Domains[1].Gateway->SectionName, "https");
  EXPECT_EQ(r.SecretsRef->Sealed, "c2VhbGVk");
  EXPECT_EQ(r.RegistryAuth->Username, "bot");

  ASSERT_EQ(r.Links.size(), 1u);
  const Link& l = r.Links[0];
  EXPECT_EQ(l.Generation, 4);
  EXPECT_TRUE(l.Revoke);
  EXPECT_EQ(l.Endpoint.Port, 8080);
  EXPECT_EQ(l.Endpoint.PublicURL, "https://id");
  EXPECT_EQ(l.Peer.EdgePort, 8443);
  EXPECT_EQ(l.Params.at("models").Text, R"(["a","b"])");
  EXPECT_EQ(Decode(l.Params.at("realm")), "main");
  EXPECT_EQ(l.PreviousCredentialRef->PasswordKey, "P0");
  EXPECT_EQ(l.AdminRef->UserValue, "ADMIN_USER");
  EXPECT_EQ(l.RedirectURIs, std::vector<std::string>{"https://cb"});
  EXPECT_TRUE(l.PeerRemote);
  EXPECT_EQ(l.Exports.at("URL"), "https://x");

  ASSERT_EQ(r.ExternalInfra.size(), 1u);
  const ExternalInfra& x = r.ExternalInfra[0];
  EXPECT_EQ(x.Port, 5432);
  EXPECT_EQ(x.Env.at("host"), (std::vector<std::string>{"DB_HOST", "PGHOST"}));
  EXPECT_EQ(x.Settings.at("sslmode"), "require");
  ASSERT_TRUE(x.Peer);
  // Container joins project, service and "-1" with dashes: "tavrin-abc" and "postgres" give
  // "tavrin-abc-postgres-1".
  EXPECT_EQ(x.Peer->Container(), "tavrin-abc-postgres-1");

  EXPECT_EQ(r.Shares.at(0).Alias, "shop");
  EXPECT_EQ(r.ValueEnv.at("dbName").at("DATABASE_URL"), "postgres://{value}");
  EXPECT_EQ(r.Action, "SUSPEND");
}

// Writes each decoded Revision with MarshalRevision, signs and parses the text again, and expects
// an equal value. The exact minimal text shows which keys are always written (app, version,
// package, values, domains, action) even when they are empty.
TEST(RevisionDecodeTest, WrittenDocumentReadsBackEqual) {
  const Revision full = mustParse(kFull);
  EXPECT_EQ(mustParse(MarshalRevision(full)), full);

  Revision minimal = mustParse(kMinimal);
  EXPECT_EQ(mustParse(MarshalRevision(minimal)), minimal);
  // Optional keys stay out of a written minimal document.
  EXPECT_EQ(MarshalRevision(minimal),
            R"({"revision":"r1","hash":"h1","installationId":"i1","app":"","version":"","package":{},)"
            R"("values":{},"domains":[],"action":"APPLY"})");
}

// Wraps a "values" object in a signed document with the required fields filled in.
Revision withValues(std::string_view valuesJSON) {
  return mustParse(R"({"revision":"r","hash":"h","installationId":"i","values":)" + std::string(valuesJSON) + "}");
}

// Standby needs the exact string "true", and AIEnabled needs a boolean true under an object
// "modules". ExternalServices keeps only keys whose value is boolean true and sorts them by byte,
// so uppercase comes first: "Beta", "Zeta", "alpha".
TEST(RevisionQueryTest, ValueQueries) {
  struct Case {
    std::string values;
    bool standby;
    bool ai;
    std::vector<std::string> external;
  };
  const Case cases[] = {
      {"{}", false, false, {}},
      {R"({"TAVRIN_STANDBY":"true"})", true, false, {}},
      {R"({"TAVRIN_STANDBY":true})", false, false, {}},
      {R"({"TAVRIN_STANDBY":"TRUE"})", false, false, {}},
      {R"({"modules":{"ai":true}})", false, true, {}},
      {R"({"modules":{"ai":"true"}})", false, false, {}},
      {R"({"modules":{"ai":false}})", false, false, {}},
      {R"({"modules":["ai"]})", false, false, {}},
      {R"({"external":{"smtp":true,"cache":true,"db":false}})", false, false, {"cache", "smtp"}},
      {R"({"external":{"smtp":"true","s3":1}})", false, false, {}},
      {R"({"external":["smtp"]})", false, false, {}},
      {R"({"external":{"Zeta":true,"alpha":true,"Beta":true}})", false, false, {"Beta", "Zeta", "alpha"}},
  };
  for (const auto& c : cases) {
    const Revision r = withValues(c.values);
    EXPECT_EQ(r.Standby(), c.standby) << c.values;
    EXPECT_EQ(r.AIEnabled(), c.ai) << c.values;
    EXPECT_EQ(r.ExternalServices(), c.external) << c.values;
  }
}

// Keys come out in name order with compact spacing, so "b" before "a" in the input is written as
// "a" then "b". An empty Values gives "{}".
TEST(RevisionQueryTest, ValuesJSON) {
  EXPECT_EQ(withValues(R"({"b":[1,{"x":null}],"a":"s"})").ValuesJSON(), R"({"a":"s","b":[1,{"x":null}]})");
  EXPECT_EQ(Revision{}.ValuesJSON(), "{}");
}

// Values put together in code rather than decoded from a document: a text
// nested beyond the limit reads as an unreadable value.
TEST(RevisionQueryTest, DeepValueTextsReadAsNull) {
  // Texts set directly never pass the parser's depth check. The queries read the 100000-deep texts
  // as unreadable, so both flags stay false, and ValuesJSON writes them as null while the 200-deep
  // array comes through whole. Decode throws on such a text.
  Revision r;
  r.Values["TAVRIN_STANDBY"] = RawJSON{NestedArrays(100000)};
  r.Values["modules"] = RawJSON{"{\"ai\":" + NestedObjects(100000) + "}"};
  r.Values["ok"] = RawJSON{NestedArrays(200)};
  EXPECT_FALSE(r.Standby());
  EXPECT_FALSE(r.AIEnabled());
  EXPECT_EQ(r.ValuesJSON(), R"({"TAVRIN_STANDBY":null,"modules":null,"ok":)" + NestedArrays(200) + "}");
  EXPECT_ANY_THROW((void)Decode(RawJSON{NestedArrays(100000)}));
}

// BundleDigest reads only the compose package, so a K8s digest alone still gives "". Gateway
// returns the first domain whose role is exactly "gateway": "Gateway" does not match, and of two
// matches the earlier one with TLS "NONE" is returned. HasRegistryAuth also needs a non-empty
// registry.
TEST(RevisionQueryTest, PackageGatewayRegistryAndLinks) {
  Revision r;
  EXPECT_EQ(r.BundleDigest(), "");
  r.Package.K8s = K8sPackage{"b", "", "sha256:k8s"};
  EXPECT_EQ(r.BundleDigest(), "");
  r.Package.Compose = ComposePackage{"b", "", "sha256:compose"};
  EXPECT_EQ(r.BundleDigest(), "sha256:compose");

  r.Domains = {{"web.example.org", "web", "ACME", {}}, {"x.example.org", "Gateway", "ACME", {}}};
  EXPECT_FALSE(r.Gateway());
  EXPECT_EQ(r.GatewayHost(), "");
  r.Domains.push_back({"api.example.org", "gateway", "NONE", {}});
  r.Domains.push_back({"api2.example.org", "gateway", "ACME", {}});
  ASSERT_TRUE(r.Gateway());
  EXPECT_EQ(r.Gateway()->TLS, "NONE");
  EXPECT_EQ(r.GatewayHost(), "api.example.org");

  EXPECT_FALSE(r.HasRegistryAuth());
  r.RegistryAuth = RegistryAuth{"", "bot"};
  EXPECT_FALSE(r.HasRegistryAuth());
  r.RegistryAuth->Registry = "registry.example.org";
  EXPECT_TRUE(r.HasRegistryAuth());

  EXPECT_FALSE(r.HasLinks());
  r.Links.emplace_back();
  EXPECT_TRUE(r.HasLinks());
}

// "database/redis" shares the "database/" prefix yet is not a database here. An empty kind still
// counts as replacing a bundled service, because only the three kinds marked false in this table
// add a service instead.
TEST(RevisionQueryTest, ExternalInfraKinds) {
  struct Case {
    std::string kind;
    bool database;
    bool objectStore;
    bool replaces;
  };
  const Case cases[] = {
      {"database/postgres", true, false, true},
      {"database/mysql", true, false, true},
      {"database/mongodb", true, false, true},
      {"database/redis", false, false, true},
      {"storage/s3", false, true, true},
      {"mail/smtp", false, false, false},
      {"identity/oidc", false, false, false},
      {"llm/openai", false, false, false},
      {"", false, false, true},
  };
  for (const auto& c : cases) {
    ExternalInfra x;
    x.Kind = c.kind;
    EXPECT_EQ(x.IsDatabase(), c.database) << c.kind;
    EXPECT_EQ(x.IsObjectStore(), c.objectStore) << c.kind;
    EXPECT_EQ(x.ReplacesBundledService(), c.replaces) << c.kind;
  }
}

// Role and transport are compared exactly, so "provider" and "Network" match nothing. A transport
// that is neither value is neither external nor network.
TEST(RevisionQueryTest, LinkSides) {
  struct Case {
    std::string role;
    std::string transport;
    bool provider;
    bool external;
    bool network;
  };
  const Case cases[] = {
      {"PROVIDER", "network", true, false, true},
      {"CONSUMER", "external", false, true, false},
      {"provider", "Network", false, false, false},
      {"", "", false, false, false},
  };
  for (const auto& c : cases) {
    Link l;
    l.Role = c.role;
    l.Transport = c.transport;
    EXPECT_EQ(l.IsProvider(), c.provider) << c.role;
    EXPECT_EQ(l.IsExternal(), c.external) << c.transport;
    EXPECT_EQ(l.NeedsNetwork(), c.network) << c.transport;
  }
}

// The role comes from the text between "TAVRIN_TLS_" and the suffix, lowercased with underscores
// turned to dashes, as in "API_GATEWAY" becoming "api-gateway". A role is returned only when both
// its certificate and its key are present and non-empty.
TEST(TLSCertificatesTest, Pairs) {
  using Table = std::map<std::string, std::string>;
  using Pairs = std::map<std::string, TLSCertificate>;
  struct Case {
    std::string name;
    Table secrets;
    Pairs want;
  };
  const Case cases[] = {
      {"certificate alone", {{"TAVRIN_TLS_WEB_CRT", "C"}}, {}},
      {"pair", {{"TAVRIN_TLS_WEB_CRT", "C"}, {"TAVRIN_TLS_WEB_KEY", "K"}}, {{"web", {"C", "K"}}}},
      {"role with underscores",
       {{"TAVRIN_TLS_API_GATEWAY_CRT", "C"}, {"TAVRIN_TLS_API_GATEWAY_KEY", "K"}},
       {{"api-gateway", {"C", "K"}}}},
      {"empty key drops the role", {{"TAVRIN_TLS_WEB_CRT", "C"}, {"TAVRIN_TLS_WEB_KEY", ""}}, {}},
      {"other secrets ignored",
       {{"DB_PASSWORD", "x"},
        {"TAVRIN_TLS_WEB", "x"},
        {"TLS_WEB_CRT", "x"},
        {"TAVRIN_TLS_A_CRT", "C"},
        {"TAVRIN_TLS_A_KEY", "K"}},
       {{"a", {"C", "K"}}}},
      // Trailing "_CRT" comes off first, then "_KEY": X_KEY_CRT is the certificate of x.
      {"suffix order", {{"TAVRIN_TLS_X_KEY_CRT", "C"}, {"TAVRIN_TLS_X_KEY", "K"}}, {{"x", {"C", "K"}}}},
      {"two roles",
       {{"TAVRIN_TLS_A_CRT", "CA"}, {"TAVRIN_TLS_A_KEY", "KA"}, {"TAVRIN_TLS_B_CRT", "CB"}, {"TAVRIN_TLS_B_KEY", "KB"}},
       {{"a", {"CA", "KA"}}, {"b", {"CB", "KB"}}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TLSCertificates(c.secrets), c.want) << c.name;
  }
}

// The prefix must open the name and the suffix must be the uppercase "_CRT" or "_KEY". A bare
// "TAVRIN_TLS_WEB" and a name with text before the prefix are both rejected.
TEST(TLSCertificatesTest, IsTLSSecretKey) {
  EXPECT_TRUE(IsTLSSecretKey("TAVRIN_TLS_WEB_CRT"));
  EXPECT_TRUE(IsTLSSecretKey("TAVRIN_TLS_WEB_KEY"));
  EXPECT_FALSE(IsTLSSecretKey("TAVRIN_TLS_WEB"));
  EXPECT_FALSE(IsTLSSecretKey("TAVRIN_TLS_WEB_crt"));
  EXPECT_FALSE(IsTLSSecretKey("TAVRIN_REGISTRY_PASSWORD"));
  EXPECT_FALSE(IsTLSSecretKey("X_TAVRIN_TLS_WEB_KEY"));
}

}  // namespace
}  // namespace tavrin::revision
