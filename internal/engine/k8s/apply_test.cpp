// What the engine writes for an installation and reads back, without a
// cluster: the Installation's status and its staleness, the action and values
// it carries, route reasons and link states, the outside infrastructure's
// bindings, connection values and toolbox bodies, and the standby layout.
#include "internal/engine/k8s/apply.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/crypto.h"
#include "internal/base/files.h"
#include "internal/engine/k8s/engine.h"
#include "internal/engine/k8s/fake_api_test.h"
#include "internal/engine/k8s/layout.h"
#include "internal/engine/k8s/parts.h"
#include "internal/engine/k8s/toolbox_pods.h"
#include "testing/bundlezip/bundlezip.h"
#include "testing/signer/signer.h"

namespace tavrin::k8s {
namespace {

using json = nlohmann::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::Pair;
using ::testing::StartsWith;
using ::testing::UnorderedElementsAre;

// (The package's tests build as one unit: names differ from the other files'.)
const Context background = Context::Background();

// Decodes an Installation whose metadata generation is 4 while its status reports
// observedGeneration 3, so the operator has not yet acted on the latest spec and stale() holds;
// the name passed in ("shop") is used only in error texts.
TEST(InstallationStatus, DecodeStalenessReasonAndServices) {
  auto st = decodeInstallationStatus(R"({"metadata":{"generation":4},"status":{"observedGeneration":3,
      "phase":"Degraded","conditions":[{"type":"Routed","status":"False","message":"a: x","observedGeneration":3}],
      "workloads":[{"name":"web","ready":true},{"name":"db","ready":false},
                   {"name":"cache","ready":false,"message":"crash looping"}]}})",
                                     "shop");
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(st->Generation, 4);
  EXPECT_TRUE(st->stale());
  ASSERT_EQ(st->Conditions.size(), 1u);
  EXPECT_EQ(st->Conditions[0].Message, "a: x");
  // The first unready workload that says why: db says nothing.
  EXPECT_EQ(st->reason(), "cache: crash looping");
  // services() keeps the decoded workload order and maps ready to "healthy" and not ready to
  // "unhealthy"; a workload's message plays no part here.
  EXPECT_EQ(st->services(),
            (std::vector<transport::ServiceStatus>{{"web", "healthy"}, {"db", "unhealthy"}, {"cache", "unhealthy"}}));

  // One generation pair and the staleness expected for it; for example {5, 4} is stale because 4
  // is non-zero and below 5.
  struct Case {
    int64_t generation, observed;
    bool stale;
  };
  // 0 is taken at face value; only a lower non-zero generation is behind.
  for (const Case& c : std::vector<Case>{{5, 0, false}, {5, 4, true}, {5, 5, false}, {5, 6, false}, {0, 0, false}}) {
    installationStatus s;
    s.Generation = c.generation;
    s.ObservedGeneration = c.observed;
    EXPECT_EQ(s.stale(), c.stale) << c.generation << "/" << c.observed;
  }
  // A set FailureReason wins over any workload message: the unready web's "waiting" is not used.
  installationStatus failed;
  failed.FailureReason = "image pull backoff";
  failed.Workloads = {{"web", false, "waiting"}};
  EXPECT_EQ(failed.reason(), "image pull backoff");
  // With no failure reason, web is skipped because it is ready (its "fine" is ignored) and db is
  // skipped because its message is empty, so reason() falls back to its fixed text.
  failed.FailureReason.clear();
  failed.Workloads = {{"web", true, "fine"}, {"db", false, ""}};
  EXPECT_EQ(failed.reason(), "no reason reported");

  // An object without a status section is not an error: it decodes to no workloads and an empty
  // phase.
  auto empty = decodeInstallationStatus(R"({"metadata":{"name":"x"}})", "x");
  ASSERT_TRUE(empty);
  EXPECT_THAT(empty->Workloads, IsEmpty());
  EXPECT_EQ(empty->Phase, "");

  // A field of the wrong type fails the whole decode, and the text gives the installation name and
  // the JSON path down to the array index.
  auto bad = decodeInstallationStatus(R"({"status":{"workloads":[{"name":"web","ready":"yes"}]}})", "shop");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "decode installation shop: status.workloads[0].ready: expected boolean, got string");
  // Invalid JSON fails too; with an empty name the prefix carries no name at all.
  auto notJSON = decodeInstallationStatus("{", "");
  ASSERT_FALSE(notJSON);
  EXPECT_THAT(notJSON.error().Text(), StartsWith("decode installation: "));
}

// Values are given as JSON source text, so a string value needs its own quotes (R"("true")"),
// while 5 or true are a number and a boolean.
revision::Revision valued(std::map<std::string, std::string> values, std::string action = "") {
  revision::Revision r;
  for (auto& [k, v] : values) r.Values[k] = revision::RawJSON{v};
  r.Action = std::move(action);
  return r;
}

TEST(InstallationSpec, ActionStandbyAndValues) {
  struct Case {
    std::string action;
    std::string standbyValue;  // JSON text; empty: absent
    std::string want;
    bool standby;
  };
  // actionFor is case-sensitive and knows only SUSPEND and REMOVE besides APPLY: empty, "remove"
  // and "DELETE" all resolve to APPLY. Standby needs the JSON string "true" exactly and an action
  // that resolves to APPLY.
  const std::vector<Case> cases = {
      {"APPLY", "", "APPLY", false},
      {"", "", "APPLY", false},
      {"remove", "", "APPLY", false},
      {"DELETE", "", "APPLY", false},
      {"SUSPEND", "", "SUSPEND", false},
      {"REMOVE", "", "REMOVE", false},
      {"APPLY", R"("true")", "APPLY", true},
      {"", R"("true")", "APPLY", true},
      // Only the text counts, and only for APPLY.
      {"APPLY", "true", "APPLY", false},
      {"APPLY", R"("TRUE")", "APPLY", false},
      {"SUSPEND", R"("true")", "SUSPEND", false},
      {"REMOVE", R"("true")", "REMOVE", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.action + " " + c.standbyValue);
    std::map<std::string, std::string> values;
    // An empty standbyValue leaves the key out entirely rather than setting it to empty text.
    if (!c.standbyValue.empty()) values["TAVRIN_STANDBY"] = c.standbyValue;
    const revision::Revision r = valued(values, c.action);
    EXPECT_EQ(actionFor(r), c.want);
    EXPECT_EQ(appliedAsStandby(r), c.standby);
  }

  // appValues parses each value and drops the standby marker: "Shop" becomes a JSON string and 5 a
  // number.
  const revision::Revision r = valued({{"TAVRIN_STANDBY", R"("true")"}, {"SITE", R"("Shop")"}, {"n", "5"}});
  EXPECT_THAT(appValues(r.Values), UnorderedElementsAre(Pair("SITE", json("Shop")), Pair("n", json(5))));
  // appValues works on the map it is given; the revision's own Values still hold the marker.
  EXPECT_TRUE(r.Values.contains("TAVRIN_STANDBY"));

  // Fence and promote apply a copy; the caller's revision stays as it was.
  const revision::Revision susp = valued({{"SITE", R"("Shop")"}}, "SUSPEND");
  // Fencing a SUSPEND revision turns it into an APPLY with the marker added, so Values grow from
  // SITE alone to 2 entries.
  const revision::Revision fenced = withStandby(susp, true);
  EXPECT_EQ(fenced.Action, "APPLY");
  EXPECT_TRUE(fenced.Standby());
  EXPECT_EQ(fenced.Values.size(), 2u);
  EXPECT_EQ(susp.Action, "SUSPEND");
  EXPECT_FALSE(susp.Values.contains("TAVRIN_STANDBY"));
  // Promoting the fenced copy drops the marker again.
  const revision::Revision promoted = withStandby(fenced, false);
  EXPECT_FALSE(promoted.Values.contains("TAVRIN_STANDBY"));
  // withStandby also works on an empty revision, whose action resolves to APPLY.
  EXPECT_TRUE(withStandby(revision::Revision{}, true).Standby());
}

TEST(InstallationSpec, RegistryPrefix) {
  // registryPrefix reads TAVRIN_REGISTRY: a JSON string is trimmed of surrounding spaces and one
  // trailing slash, so "registry.example//" keeps one slash; a number, boolean or null gives an
  // empty prefix.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"("  registry.example/team/ ")", "registry.example/team"},
      {R"("registry.example//")", "registry.example/"},
      {R"("registry.example")", "registry.example"},
      {"5", ""},
      {"true", ""},
      {"null", ""},
  };
  for (const auto& [value, want] : cases) {
    EXPECT_EQ(registryPrefix(valued({{"TAVRIN_REGISTRY", value}})), want) << value;
  }
  // An absent key also gives an empty prefix.
  EXPECT_EQ(registryPrefix(revision::Revision{}), "");
}

TEST(StatusRead, RouteReasonsAndLinkStates) {
  // The message is split on "; " and each part at its first ": " into host and reason; "stray" has
  // no separator and is dropped, and a repeated host keeps its last reason, so "dns pending"
  // replaces "no certificate".
  EXPECT_THAT(routeReasons("a.example: no certificate; b.example: no gateway; stray; a.example: dns pending"),
              UnorderedElementsAre(Pair("a.example", "dns pending"), Pair("b.example", "no gateway")));
  EXPECT_THAT(routeReasons(""), IsEmpty());
  // Only the first ": " separates, so the reason "port: 80" keeps its own colon.
  EXPECT_THAT(routeReasons("a.example: port: 80"), ElementsAre(Pair("a.example", "port: 80")));

  struct Case {
    std::string phase, reason, state, message;
  };
  // Ready maps to ESTABLISHED and drops the reason, Failed to FAILED carrying the reason as
  // message, Removing to REVOKED, and an empty or any other phase such as Pending to ESTABLISHING
  // without message.
  for (const Case& c : std::vector<Case>{{"Ready", "ignored", "ESTABLISHED", ""},
                                         {"Failed", "password rejected", "FAILED", "password rejected"},
                                         {"Removing", "", "REVOKED", ""},
                                         {"", "", "ESTABLISHING", ""},
                                         {"Pending", "x", "ESTABLISHING", ""}}) {
    EXPECT_EQ(linkState(c.phase, c.reason), std::pair(c.state, c.message)) << c.phase;
  }
}

// ---- Outside infrastructure ----

revision::ExternalInfra entry(std::string key, std::string kind) {
  // Every entry starts at db.example:5432, so each test changes only the fields its case needs.
  revision::ExternalInfra e;
  e.Key = std::move(key);
  e.Kind = std::move(kind);
  e.Host = "db.example";
  e.Port = 5432;
  return e;
}

TEST(External, BindingsAndClusterAddresses) {
  revision::Revision r;
  revision::ExternalInfra pg = entry("main", "database/postgres");
  revision::ExternalInfra lent = entry("files", "storage/s3");
  lent.Port = 9000;
  lent.Peer = revision::Peer{"", "", "minio", "storage-ns"};
  revision::ExternalInfra noNs = entry("cache", "database/mysql");
  noNs.Peer = revision::Peer{"net", "proj", "mariadb", ""};
  revision::ExternalInfra mail = entry("mail", "mail/smtp");
  revision::ExternalInfra noPort = entry("docs", "database/mongodb");
  noPort.Port = 0;
  // Seven entries of which four come back as bindings: the smtp, oidc and openai entries produce
  // none.
  r.ExternalInfra = {pg, lent, noNs, mail, entry("sso", "identity/oidc"), entry("ai", "llm/openai"), noPort};
  // The lent store's peer has a namespace, so its host becomes the service's cluster DNS name and
  // the peer fields are added; the cache peer has no namespace and keeps the registered host; a
  // port of 0 is passed through as it is.
  EXPECT_EQ(json(externalBindings(r)), json::parse(R"([
      {"key":"main","host":"db.example","port":5432},
      {"key":"files","host":"minio.storage-ns.svc.cluster.local","port":9000,
       "peerNamespace":"storage-ns","peerService":"minio"},
      {"key":"cache","host":"db.example","port":5432},
      {"key":"docs","host":"db.example","port":0}])"));
  EXPECT_THAT(externalBindings(revision::Revision{}), IsEmpty());

  // clusterEntry returns the rewritten entry with the address it chose; the entry also gets a
  // BaseURL built as http, host and port 9000.
  auto reached = clusterEntry(lent);
  ASSERT_TRUE(reached);
  EXPECT_EQ(reached->second, "minio.storage-ns.svc.cluster.local");
  EXPECT_EQ(reached->first.Host, "minio.storage-ns.svc.cluster.local");
  EXPECT_EQ(reached->first.BaseURL, "http://minio.storage-ns.svc.cluster.local:9000");
  // A peer without a namespace leaves the entry unchanged.
  reached = clusterEntry(noNs);
  ASSERT_TRUE(reached);
  EXPECT_EQ(reached->first, noNs);
  revision::ExternalInfra nowhere = entry("x", "database/postgres");
  nowhere.Host.clear();
  // With neither host nor BaseURL the entry is refused, naming its kind.
  auto refused = clusterEntry(nowhere);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(),
            "no address registered for database/postgres; on Kubernetes it must be one the cluster can reach");
  // A BaseURL alone is enough for the entry to pass.
  nowhere.BaseURL = "https://api.example";
  EXPECT_TRUE(clusterEntry(nowhere));

  // A storage entry counts as owned only once it names an owner username key, while a postgres
  // entry counts without one and the mail relay never does.
  revision::ExternalInfra s3 = entry("files", "storage/s3");
  EXPECT_FALSE(ownedEntry(s3));
  s3.OwnerUsernameKey = "S3_USER";
  EXPECT_TRUE(ownedEntry(s3));
  EXPECT_TRUE(ownedEntry(pg));
  EXPECT_FALSE(ownedEntry(mail));
}

// Each test gets a fresh X25519 key; sealed() seals credentials to its public key, and built()
// makes Parts that hold the key (unless told not to), poll every millisecond and record each pause
// instead of waiting.
class ExternalEnv : public ::testing::Test {
 protected:
  void SetUp() override { key_ = crypto::X25519GenerateKey().value(); }
  std::string sealed(const std::map<std::string, std::string>& m) const {
    return testkit::SealSecrets(m, crypto::X25519PublicKey(key_).value()).value();
  }
  detail::Parts built(bool withKey = true) {
    Options o;
    if (withKey) o.EncKey = key_;
    o.PollInterval = std::chrono::milliseconds(1);
    o.Sleep = [this](const Context&, Duration d) {
      slept_.push_back(d);
      return true;
    };
    return detail::Parts(o);
  }
  // A postgres entry that names one database, maps host, username and password to environment
  // names, points at owner credentials in the installation's environment and carries an admin
  // credential sealed to the fixture key.
  revision::ExternalInfra owned() const {
    revision::ExternalInfra e = entry("main", "database/postgres");
    e.Databases = {"app"};
    e.Env = {{"host", {"DB_HOST"}}, {"username", {"DB_USER"}}, {"password", {"DB_PASSWORD"}}};
    e.OwnerUsernameKey = "OWNER_USER";
    e.OwnerPasswordKey = "OWNER_PASSWORD";
    e.AdminSealed = sealed({{"username", "postgres"}, {"password", "admin-secret"}});
    return e;
  }

  // The private key that built() hands to Parts and whose public half sealed() uses.
  Bytes key_;
  // Every pause requested through the Sleep option, in order.
  std::vector<Duration> slept_;
};

// The environment pass: connection values of every entry and nothing run,
// but the credentials it needs must be there.
TEST_F(ExternalEnv, ConnectionValuesWithoutRunningAnything) {
  revision::Revision r;
  revision::ExternalInfra mail = entry("mail", "mail/smtp");
  mail.Env = {{"host", {"SMTP_HOST"}}, {"username", {"SMTP_USER"}}, {"password", {"SMTP_PASSWORD"}}};
  // A second relay that maps only username and password and carries its own sealed admin
  // credential.
  revision::ExternalInfra mailSealed = mail;
  mailSealed.Key = "mail2";
  mailSealed.Env = {{"username", {"SMTP2_USER"}}, {"password", {"SMTP2_PASSWORD"}}};
  mailSealed.AdminSealed = sealed({{"username", "relay"}, {"password", "relay-secret"}});
  revision::ExternalInfra lent = entry("files", "storage/s3");
  lent.Peer = revision::Peer{"", "", "minio", "storage-ns"};
  lent.Port = 9000;
  lent.Env = {{"baseUrl", {"S3_URL"}}, {"username", {"S3_USER"}}};
  r.ExternalInfra = {owned(), mail, mailSealed, lent};
  const EnvTable env = {{"OWNER_USER", "shop_owner"}, {"OWNER_PASSWORD", "owner-secret"}};
  detail::Parts parts = built();
  // The owned postgres entry takes user and password from the owner keys in the environment table,
  // not from its admin credential; the plain relay has no credential and gets only its host; the
  // sealed relay gets the unsealed relay credentials; the lent store gets its cluster URL, and its
  // username, with nothing to fill it, is left out.
  auto values = parts.toolbox.resolveExternal(background, r, "", env, false);
  ASSERT_TRUE(values) << values.error().Text();
  EXPECT_EQ(*values, (EnvTable{{"DB_HOST", "db.example"},
                               {"DB_USER", "shop_owner"},
                               {"DB_PASSWORD", "owner-secret"},
                               {"SMTP_HOST", "db.example"},
                               {"SMTP2_USER", "relay"},
                               {"SMTP2_PASSWORD", "relay-secret"},
                               {"S3_URL", "http://minio.storage-ns.svc.cluster.local:9000"}}));

  struct Case {
    std::string name;
    std::function<void(revision::ExternalInfra&)> change;
    EnvTable env;
    bool withKey;
    std::string want;
  };
  // Each case breaks one thing on the owned entry named "main". A missing owner user and a missing
  // owner password give the same text, and "not sealed for us" seals to a new key the agent does
  // not hold.
  const std::vector<Case> cases = {
      {"no owner user",
       [](auto&) {},
       {{"OWNER_PASSWORD", "p"}},
       true,
       "external main: no owner credential sealed for this installation"},
      {"no owner password",
       [](auto&) {},
       {{"OWNER_USER", "u"}},
       true,
       "external main: no owner credential sealed for this installation"},
      {"no admin", [](auto& x) { x.AdminSealed.clear(); }, env, true,
       "external main: no admin credential sealed for this provider"},
      {"no key", [](auto&) {}, env, false, "external main: agent has no encryption key"},
      {"not sealed for us",
       [&](auto& x) {
         x.AdminSealed = testkit::SealSecrets({{"username", "u"}},
                                              crypto::X25519PublicKey(crypto::X25519GenerateKey().value()).value())
                             .value();
       },
       env, true, "external main: unseal admin credential: "},
      {"no address", [](auto& x) { x.Host.clear(); }, env, true,
       "external main: no address registered for database/postgres; on Kubernetes it must be one the cluster can "
       "reach"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    revision::Revision one;
    one.ExternalInfra = {owned()};
    c.change(one.ExternalInfra[0]);
    // A later entry is never reached.
    one.ExternalInfra.push_back(entry("later", "database/postgres"));
    // Only a prefix is compared, so the unseal case does not depend on the text the crypto layer
    // adds.
    auto got = built(c.withKey).toolbox.resolveExternal(background, one, "", c.env, false);
    ASSERT_FALSE(got);
    EXPECT_THAT(got.error().Text(), StartsWith(c.want));
  }
  // A mail relay with a sealed credential that does not open fails too.
  revision::Revision broken;
  broken.ExternalInfra = {mailSealed};
  // An AdminSealed value that does not unseal with the fixture key.
  broken.ExternalInfra[0].AdminSealed = "bm90IHNlYWxlZA==";
  auto got = parts.toolbox.resolveExternal(background, broken, "", env, false);
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().Text(), StartsWith("external mail2: unseal admin credential: "));
}

// The release tries every owned entry and names each failure; the commands
// of an entry that can run are retried with growing pauses.
TEST_F(ExternalEnv, ReleaseCollectsEveryEntrysFailure) {
  revision::Revision r;
  revision::ExternalInfra noOwner = owned();
  noOwner.Key = "orders";
  noOwner.OwnerUsernameKey = "ORDERS_USER";
  revision::ExternalInfra noAdmin = owned();
  noAdmin.Key = "stock";
  noAdmin.AdminSealed.clear();
  // The mail relay is not owned and is passed over without error; orders names ORDERS_USER, which
  // the environment lacks; stock has no admin credential; main has everything but Parts has no
  // cluster API, so running its command fails.
  r.ExternalInfra = {entry("mail", "mail/smtp"), noOwner, noAdmin, owned()};
  detail::Parts parts = built();
  auto st =
      parts.toolbox.deprovisionExternal(background, r, "ns1", {{"OWNER_USER", "shop_owner"}, {"OWNER_PASSWORD", "pw"}});
  ASSERT_FALSE(st);
  // Failures are joined with "; " in entry order under one prefix, so an early failure does not
  // hide a later one.
  EXPECT_EQ(st.error().Text(),
            "release external stores: orders: no owner credential recorded; stock: no admin credential sealed for "
            "this provider; main: disable owner role: toolbox pod: no cluster client");
  // Six attempts, each followed by a pause one interval longer.
  using std::chrono::milliseconds;
  // With a 1 ms poll interval the pauses grow by one interval each, from 1 ms to 6 ms.
  EXPECT_THAT(slept_, ElementsAre(milliseconds(1), milliseconds(2), milliseconds(3), milliseconds(4), milliseconds(5),
                                  milliseconds(6)));
}

TEST(ToolboxBodies, SecretAndPod) {
  toolbox::Command cmd;
  cmd.Argv = {"psql", "-h", "db", "-f", "-"};
  cmd.Env = {{"PGPASSWORD", "admin-secret"}, {"PGAPPNAME", "tavrin"}};
  cmd.Stdin = "CREATE ROLE x;";
  // The secret carries the pod's name and the provision role label, holds standard input under
  // "stdin" and each variable under "env-" plus its name, so secret values live only here.
  EXPECT_EQ(toolboxSecret("ns1", "tavrin-provision-0123456789", cmd), json::parse(R"({
      "apiVersion":"v1","kind":"Secret",
      "metadata":{"name":"tavrin-provision-0123456789","namespace":"ns1","labels":{"io.tavrin.edge.role":"provision"}},
      "stringData":{"stdin":"CREATE ROLE x;","env-PGPASSWORD":"admin-secret","env-PGAPPNAME":"tavrin"}})"));
  // The container runs sh -c, which execs its arguments with standard input read from the mounted
  // secret file; the "sh" after the script fills $0 so that "$@" is exactly the command's argv.
  // Variables come out in name order (PGAPPNAME before PGPASSWORD), each a reference into the
  // secret, and the pod never restarts, mounts no service account token and gets no service links.
  const json pod = toolboxPod("ns1", "tavrin-provision-0123456789", "postgres:16-alpine", cmd);
  EXPECT_EQ(pod, json::parse(R"({
      "apiVersion":"v1","kind":"Pod",
      "metadata":{"name":"tavrin-provision-0123456789","namespace":"ns1","labels":{"io.tavrin.edge.role":"provision"}},
      "spec":{"restartPolicy":"Never","automountServiceAccountToken":false,"enableServiceLinks":false,
        "containers":[{"name":"toolbox","image":"postgres:16-alpine",
          "command":["sh","-c","exec \"$@\" < /tavrin-stdin/stdin","sh","psql","-h","db","-f","-"],
          "env":[{"name":"PGAPPNAME","valueFrom":{"secretKeyRef":{"name":"tavrin-provision-0123456789","key":"env-PGAPPNAME"}}},
                 {"name":"PGPASSWORD","valueFrom":{"secretKeyRef":{"name":"tavrin-provision-0123456789","key":"env-PGPASSWORD"}}}],
          "volumeMounts":[{"name":"stdin","mountPath":"/tavrin-stdin","readOnly":true}]}],
        "volumes":[{"name":"stdin","secret":{"secretName":"tavrin-provision-0123456789",
                                             "items":[{"key":"stdin","path":"stdin"}]}}]}})"));
  // No secret value anywhere in the pod body.
  EXPECT_THAT(pod.dump(), ::testing::Not(HasSubstr("admin-secret")));

  // Without environment or standard input: the key and the file are there.
  toolbox::Command bare;
  bare.Argv = {"true"};
  // A command without input still gets an empty "stdin" key, so the mounted file exists for the
  // redirect.
  EXPECT_EQ(toolboxSecret("ns1", "p", bare)["stringData"], json::parse(R"({"stdin":""})"));
  EXPECT_TRUE(toolboxPod("ns1", "p", "i", bare)["spec"]["containers"][0].contains("env"));
  // With no variables the env key is present but null, not an empty array.
  EXPECT_TRUE(toolboxPod("ns1", "p", "i", bare)["spec"]["containers"][0]["env"].is_null());

  // The name is "tavrin-provision-" plus the first 10 hex digits of SHA-256 over namespace,
  // space-joined argv, index and the last argument, concatenated with no separators: "ns1" + "psql
  // -h db -f -" + "0" + "t1".
  const std::string name = toolboxPodName("ns1", cmd, 0, "t1");
  EXPECT_THAT(name, StartsWith("tavrin-provision-"));
  EXPECT_EQ(name.size(), std::string("tavrin-provision-").size() + 10);
  EXPECT_EQ(name, "tavrin-provision-" + crypto::Sha256Hex("ns1psql -h db -f -0t1").substr(0, 10));
  // A different last argument or index gives a different pod name for the same command.
  EXPECT_NE(name, toolboxPodName("ns1", cmd, 0, "t2"));
  EXPECT_NE(name, toolboxPodName("ns1", cmd, 1, "t1"));
}

// ---- The standby layout ----

podContainer container(std::string name, std::vector<podVolumeMount> mounts, std::vector<podEnvVar> env = {}) {
  // Every test container uses the postgres:15 image; only name, mounts and environment vary.
  return podContainer{std::move(name), "postgres:15", std::move(env), std::move(mounts)};
}

TEST(StandbyLayoutRules, PGDataMountClaimAndValidation) {
  // The PGDATA found, the name and path of the mount that holds it, and whether PGDATA was set in
  // the environment rather than defaulted.
  struct Case {
    std::string name;
    podContainer c;
    std::string pgdata, mount, path;
    bool isExplicit;
  };
  // Without PGDATA the default /var/lib/postgresql/data is used; trailing slashes are dropped from
  // PGDATA and mount paths; the holding mount is the longest one equal to PGDATA or a prefix of it
  // ending at a slash. In the last case "/pg/" trims to "/pg", both mounts tie at 3 characters and
  // "a" is kept.
  const std::vector<Case> cases = {
      {"default PGDATA, trailing slash on the mount", container("pg", {{"data", "/var/lib/postgresql/data/", ""}}),
       "/var/lib/postgresql/data", "data", "/var/lib/postgresql/data", false},
      {"the longer of two matching mounts",
       container("pg", {{"outer", "/var/lib/postgresql", ""}, {"inner", "/var/lib/postgresql/data", ""}},
                 {{"PGDATA", "/var/lib/postgresql/data/pgdata/"}}),
       "/var/lib/postgresql/data/pgdata", "inner", "/var/lib/postgresql/data", true},
      {"a prefix must end at a slash", container("pg", {{"other", "/var/lib/postgresql/data2", ""}}),
       "/var/lib/postgresql/data", "", "", false},
      {"the root mount never counts", container("pg", {{"root", "/", ""}}), "/var/lib/postgresql/data", "", "", false},
      {"the later PGDATA wins; references are skipped",
       container("pg", {{"d", "/pg", ""}}, {{"PGDATA", "/elsewhere"}, {"PGDATA", "/pg/data"}, {"PGDATA", ""}}),
       "/pg/data", "d", "/pg", true},
      {"equal lengths: the first", container("pg", {{"a", "/pg", ""}, {"b", "/pg/", ""}}, {{"PGDATA", "/pg"}}), "/pg",
       "a", "/pg", true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const pgdataMount m = containerPGDataMount(k.c);
    EXPECT_EQ(m.pgdata, k.pgdata);
    EXPECT_EQ(m.mount, k.mount);
    EXPECT_EQ(m.path, k.path);
    EXPECT_EQ(m.isExplicit, k.isExplicit);
  }

  const podContainer implicitPG = container("first", {{"data", "/var/lib/postgresql/data", ""}});
  const podContainer explicitPG = container("second", {{"d2", "/pg", ""}}, {{"PGDATA", "/pg/data"}});
  const podContainer none = container("sidecar", {{"logs", "/logs", ""}});
  // A container with an explicit PGDATA is chosen over one relying on the default, and the
  // sidecar, whose mount holds no PGDATA, is passed over.
  EXPECT_EQ(choosePGDataMount({none, implicitPG, explicitPG})->container, "second");
  // Between two containers without PGDATA, "first" is chosen over "third", which comes later and
  // mounts only the parent directory.
  EXPECT_EQ(choosePGDataMount({implicitPG, container("third", {{"data", "/var/lib/postgresql", ""}})})->container,
            "first");
  // No container with a mount holding PGDATA gives no choice at all.
  EXPECT_FALSE(choosePGDataMount({none}));

  const std::vector<podVolume> volumes = {{"data", podClaimRef{"pg-claim"}}, {"scratch", std::nullopt}};
  const std::vector<claimTemplate> templates = {{"data"}};
  // A StatefulSet whose claim template shares the volume's name uses the first replica's claim,
  // template-workload-0, here data-pg-0; a Deployment, or a StatefulSet without such a template,
  // uses the volume's own claimName.
  EXPECT_EQ(pgdataClaim("StatefulSet", "pg", volumes, templates, "data"), "data-pg-0");
  EXPECT_EQ(pgdataClaim("Deployment", "pg", volumes, templates, "data"), "pg-claim");
  EXPECT_EQ(pgdataClaim("StatefulSet", "pg", volumes, {}, "data"), "pg-claim");
  // A volume without a claim gives no claim name.
  EXPECT_EQ(pgdataClaim("Deployment", "pg", volumes, {}, "scratch"), "");

  PGLayout l{
      "StatefulSet", "pg", "pg", "postgres:15", "/var/lib/postgresql/data", "data-pg-0", "/var/lib/postgresql/data"};
  // A layout with every field filled passes.
  EXPECT_TRUE(l.Validate());
  // Clearing any one of claim, mount path, PGDATA or image gives the same error.
  for (auto change : std::vector<std::function<void(PGLayout&)>>{
           [](PGLayout& x) { x.Claim.clear(); }, [](PGLayout& x) { x.MountPath.clear(); },
           [](PGLayout& x) { x.PGData.clear(); }, [](PGLayout& x) { x.Image.clear(); }}) {
    PGLayout bad = l;
    change(bad);
    EXPECT_EQ(bad.Validate().error().Text(), "no postgres layout");
  }
  PGLayout spaced = l;
  spaced.PGData = "/var/lib/postgresql/my data";
  // A space in PGDATA is refused, and the text quotes PGDATA.
  EXPECT_EQ(spaced.Validate().error().Text(), "unsupported PGDATA \"/var/lib/postgresql/my data\"");
  PGLayout relative = l;
  relative.MountPath = "data";
  // A relative mount path is refused too, but the text still quotes PGDATA, not the mount path.
  EXPECT_EQ(relative.Validate().error().Text(), "unsupported PGDATA \"/var/lib/postgresql/data\"");

  // A path the wipe and seed scripts empty: as strict as on a compose host,
  // for PGDATA and for the mount that holds it.
  struct pathCase {
    std::string path;
    bool ok;
  };
  // A path must be absolute, with no empty segment, no trailing slash and no "." or ".." segment;
  // "..x" passes because it is not exactly "..". A space, "$" or a newline is refused.
  const std::vector<pathCase> paths = {
      {"/d", true},
      {"/var/lib/postgresql/data", true},
      {"/a.b/c-d_e/..x", true},
      {"/", false},
      {"//", false},
      {"/var//data", false},
      {"/var/data/", false},
      {"/./data", false},
      {"/data/.", false},
      {"/data/..", false},
      {"/var/../etc", false},
      {"data", false},
      {"/a b", false},
      {"/a$b", false},
      {"/a\nb", false},
  };
  // Folds a Status into "ok" or its error text, so one comparison checks both outcomes.
  auto outcome = [](const Status& st) { return st ? std::string("ok") : st.error().Text(); };
  for (const pathCase& c : paths) {
    SCOPED_TRACE(c.path);
    // PGDATA and mount set to the same path: the error quotes that path.
    PGLayout data = l;
    data.PGData = c.path;
    data.MountPath = c.path;
    EXPECT_EQ(outcome(data.Validate()), c.ok ? "ok" : "unsupported PGDATA " + Quote(c.path));
    // Only the mount changes: PGDATA stays the default, which the error quotes.
    PGLayout mount = l;
    mount.MountPath = c.path;
    EXPECT_EQ(outcome(mount.Validate()), c.ok ? "ok" : "unsupported PGDATA \"/var/lib/postgresql/data\"");
    // backup::PlainDataPath accepts and refuses exactly the same paths.
    EXPECT_EQ(backup::PlainDataPath(c.path), c.ok);
  }

  // The decode keeps both env entries (the valueFrom one included), the mount's subPath, both
  // volumes with a claim only on the first, and the claim template's metadata name.
  auto doc = decodeStandbyWorkload(R"({"spec":{"template":{"spec":{"containers":[{"name":"pg","image":"pg:15",
      "env":[{"name":"PGDATA","value":"/d"},{"name":"X","valueFrom":{"secretKeyRef":{"name":"s","key":"k"}}}],
      "volumeMounts":[{"name":"data","mountPath":"/d","subPath":"sub"}]}],
      "volumes":[{"name":"data","persistentVolumeClaim":{"claimName":"c"}},{"name":"e","emptyDir":{}}]}},
      "volumeClaimTemplates":[{"metadata":{"name":"t"}}]}})",
                                   "StatefulSet");
  ASSERT_TRUE(doc) << doc.error().Text();
  ASSERT_EQ(doc->Containers.size(), 1u);
  EXPECT_EQ(doc->Containers[0].Env.size(), 2u);
  EXPECT_EQ(doc->Containers[0].VolumeMounts[0].SubPath, "sub");
  ASSERT_EQ(doc->Volumes.size(), 2u);
  EXPECT_EQ(doc->Volumes[0].PersistentVolumeClaim->ClaimName, "c");
  EXPECT_FALSE(doc->Volumes[1].PersistentVolumeClaim);
  EXPECT_EQ(doc->ClaimTemplates[0].Name, "t");
  // A wrong type fails with the JSON path and both types, without any workload name.
  auto bad = decodeStandbyWorkload(R"({"spec":{"template":{"spec":{"containers":{}}}}})", "Deployment");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "spec.template.spec.containers: expected array, got object");
}

// Without a cluster client every operation that needs one says so.
TEST(NoCluster, EveryClusterOperationSaysSo) {
  // Default Options carry no cluster client; each operation names itself before "no cluster
  // client", and Apply reports it through the result's Err.
  Engine e{Options{}};
  revision::Revision r;
  r.InstallationID = "inst-1";
  // A domain and a PROVIDER link give RouteStates and LinkStates something to look for.
  r.Domains = {{"a.example", "web", "NONE", std::nullopt}};
  revision::Link provider;
  provider.LinkID = "l1";
  provider.Role = "PROVIDER";
  r.Links = {provider};
  auto applied = e.Apply(background, r);
  ASSERT_TRUE(applied.Err);
  EXPECT_EQ(applied.Err->Text(), "apply: no cluster client");
  auto states = e.ServiceStates(background, r, "");
  EXPECT_EQ(states.error().Text(), "service states: no cluster client");
  auto routes = e.RouteStates(background, r);
  EXPECT_EQ(routes.error().Text(), "route states: no cluster client");
  auto links = e.LinkStates(background, r);
  EXPECT_EQ(links.error().Text(), "link states: no cluster client");
  // A revision without domains reads nothing and has nothing to say.
  r.Domains.clear();
  // Success with an empty inner optional: no route states at all.
  auto none = e.RouteStates(background, r);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  // The engine serves both the routes and the operator link interfaces itself.
  EXPECT_EQ(e.Routes(), &e);
  EXPECT_EQ(e.OperatorLinks(), &e);
}

// An app name no object can carry is refused before anything is read or
// written: no namespace, no bundle; a removal still goes ahead.
TEST(AppNameRefusal, NothingIsWritten) {
  const std::string dir = fs::MakeTempDir("tavrin-k8s-app-").value();
  Options o;
  o.BundleRoot = fs::Join(dir, "bundles");
  o.StateDir = fs::Join(dir, "state");
  // Nothing listens there: any call that got through would fail otherwise.
  o.API = std::make_shared<k8sapi::Client>("https://127.0.0.1:1", "token", "agent-ns", "");
  Engine e(o);
  revision::Revision r;
  r.InstallationID = "inst-1";
  // Kubernetes object names take only lowercase letters, digits, "-" and ".", so the underscore
  // and capitals are refused.
  r.App = "My_Shop";
  r.Version = "1.0.0";
  r.Values["greeting"] = revision::RawJSON{"\"hello\""};
  // Both the default action and SUSPEND are refused the same way.
  for (const std::string action : {"", "SUSPEND"}) {
    r.Action = action;
    auto applied = e.Apply(background, r);
    ASSERT_TRUE(applied.Err);
    EXPECT_THAT(applied.Err->Text(), StartsWith("app name \"My_Shop\" cannot name a Kubernetes object"));
  }
  // Neither the bundle root nor the state directory was created.
  EXPECT_FALSE(fs::Exists(o.BundleRoot));
  EXPECT_FALSE(fs::Exists(o.StateDir));
  r.Action = "REMOVE";
  // REMOVE passes the name check and fails later on the unreachable API, so its error carries no
  // app-name text.
  auto removed = e.Apply(background, r);
  ASSERT_TRUE(removed.Err);
  EXPECT_THAT(removed.Err->Text(), Not(HasSubstr("app name")));
  Discard(fs::RemoveAll(dir), "a scratch directory");
}

// Serves one bundle archive, whatever is asked for.
class oneArchive final : public BundleFetcher {
 public:
  // Returns the stored archive for every request, whatever it asks for.
  Result<Bytes> GetBundleZip(const Context&, std::string_view, std::string_view) override { return zip; }
  Bytes zip;
};

// The standby revision that a promote ran on, applied again, on the fake API
// server: an operator stand-in reports an Installation with a standby
// section "Standby", any other `primaryPhase`.
class PromotedStandby : public fakeapi::FakeClusterTest {
 protected:
  void SetUp() override {
    dir = fs::MakeTempDir("tavrin-k8s-promoted-").value();
    // The bundle declares one postgres store served by "db", which the standby section keeps
    // running; it is signed with the key whose public half the options trust.
    testkit::BundleBuilder b("shop", "1.0.0");
    b.AddFile("backup.json",
              R"({"version":1,"stores":[{"name":"main","engine":"postgres","service":"db","dataClass":"db",)"
              R"("databases":["app"]}]})");
    fetch->zip = b.Build(signer.PrivateKey()).value();
    opts.StateDir = fs::Join(dir, "state");
    opts.BundleRoot = fs::Join(dir, "bundles");
    opts.ReleasePub = signer.PublicKey();
    opts.Fetch = fetch;
    // A standby APPLY of the fixture revision with hash "hash-1", a Kubernetes package and one
    // ACME domain.
    listed = rev;
    listed.Hash = "hash-1";
    listed.RevisionID = "rev-1";
    listed.Version = "1.0.0";
    listed.Package.K8s = revision::K8sPackage{};
    listed.Action = "APPLY";
    listed.Domains = {{"shop.example", "web", "ACME", std::nullopt}};
    listed.Values["TAVRIN_STANDBY"] = revision::RawJSON{R"("true")"};
    // Writes of the Installation get refusedWrite when it is set; reads of it get the stored
    // object with a status added, and every other request goes to the server's default handling.
    api.Hook([this](const fakeapi::Request& r) -> std::optional<fakeapi::Answer> {
      if (r.method == "PATCH" && r.path == installationPath() && refusedWrite) return *refusedWrite;
      if (r.method != "GET" || r.path != installationPath()) return std::nullopt;
      auto got = api.Object(r.path);
      if (!got) return std::nullopt;
      // A spec with a standby section reports "Standby"; without one it reports primaryPhase,
      // always with one ready workload.
      const bool standby = got->contains("/spec/standby"_json_pointer);
      (*got)["status"] = {{"phase", standby ? "Standby" : primaryPhase},
                          {"workloads", json::array({{{"name", "web"}, {"ready", true}}})}};
      return fakeapi::Answer{200, *got};
    });
  }
  void TearDown() override { Discard(fs::RemoveAll(dir), "a scratch directory left behind harms nothing"); }

  std::string installationPath() const {
    return std::string(k8sapi::kInstallationsPath) + "/" + InstallationName(listed);
  }
  // The stored spec, or an empty object while no Installation exists.
  json spec() const { return api.Object(installationPath()).value_or(json::object()).value("spec", json::object()); }
  // The promote record sits in the state directory under the installation's ID and holds the hash
  // of the revision promoted.
  std::string record() const { return fs::Join({opts.StateDir, "installations", listed.InstallationID, "promoted"}); }

  std::string dir;
  testkit::Signer signer = testkit::Signer::Generate();
  std::shared_ptr<oneArchive> fetch = std::make_shared<oneArchive>();
  revision::Revision listed;
  // The phase reported for a primary; a test sets "Progressing" so a rollout never finishes.
  std::string primaryPhase = "Ready";
  // The answer to every write of the Installation, when set.
  std::optional<fakeapi::Answer> refusedWrite;
};

TEST_F(PromotedStandby, StaysAPrimaryUntilAFence) {
  {
    Engine e(opts);
    engine::ApplyResult applied = e.Apply(bg, listed);
    ASSERT_FALSE(applied.Err) << applied.Err->Text();
    // The standby apply writes a standby section keeping "db", the service of the bundle's backup
    // store.
    EXPECT_EQ(spec()["standby"], json::parse(R"({"keepWorkloads":["db"]})"));
    // The promote records hash-1, the hash of the revision it ran on.
    engine::ApplyResult promoted = e.PromoteFull(bg, listed);
    ASSERT_FALSE(promoted.Err) << promoted.Err->Text();
    EXPECT_EQ(fs::ReadFile(record()).value_or(""), "hash-1");
  }
  // The agent starts again with the same desired state.
  Engine restarted(opts);
  // The record's hash matches the revision applied, so it is written as a primary: no standby
  // section, and the domain stays.
  engine::ApplyResult again = restarted.Apply(bg, listed);
  ASSERT_FALSE(again.Err) << again.Err->Text();
  EXPECT_FALSE(spec().contains("standby")) << spec();
  EXPECT_EQ(spec()["domains"].size(), 1u);
  // The platform's next standby revision makes it a standby again.
  revision::Revision next = listed;
  // A new hash no longer matches the record, so the same standby values make it a standby again.
  next.Hash = "hash-2";
  again = restarted.Apply(bg, next);
  ASSERT_FALSE(again.Err) << again.Err->Text();
  EXPECT_EQ(spec()["standby"], json::parse(R"({"keepWorkloads":["db"]})"));
  ASSERT_FALSE(restarted.PromoteFull(bg, next).Err);
  // A second promote rewrites the record with the newer hash.
  EXPECT_EQ(fs::ReadFile(record()).value_or(""), "hash-2");

  // A fence takes the record along: the revision it ran on applies as the
  // standby it is.
  ASSERT_TRUE(restarted.FenceAppTier(bg, next));
  EXPECT_FALSE(fs::Exists(record()));
  again = restarted.Apply(bg, next);
  ASSERT_FALSE(again.Err) << again.Err->Text();
  EXPECT_EQ(spec()["standby"], json::parse(R"({"keepWorkloads":["db"]})"));
}

// A promote whose rollout runs out of time has written the Installation as a
// primary, and the operator has taken the databases out of recovery: the
// agent that starts again keeps them primaries.
TEST_F(PromotedStandby, StaysAPrimaryAfterARolloutThatTimedOut) {
  // One minute of rollout budget, which the error text renders as 1m0s.
  opts.RolloutTimeout = std::chrono::minutes(1);
  {
    Engine e(opts);
    ASSERT_FALSE(e.Apply(bg, listed).Err);
    // The Installation will never report Ready after the promote writes it, so the wait runs out.
    primaryPhase = "Progressing";
    engine::ApplyResult promoted = e.PromoteFull(bg, listed);
    ASSERT_TRUE(promoted.Err);
    EXPECT_EQ(promoted.Err->Text(),
              "timed out after 1m0s waiting for installation " + InstallationName(listed) + " to become Ready");
    // The primary spec and the record are already in place when the wait fails.
    EXPECT_FALSE(spec().contains("standby")) << spec();
    EXPECT_EQ(fs::ReadFile(record()).value_or(""), "hash-1");
  }
  // Once the phase reports Ready again, the restarted agent keeps the primary it finds in the
  // record.
  primaryPhase = "Ready";
  Engine restarted(opts);
  engine::ApplyResult again = restarted.Apply(bg, listed);
  ASSERT_FALSE(again.Err) << again.Err->Text();
  EXPECT_FALSE(spec().contains("standby")) << spec();
  EXPECT_EQ(spec()["domains"].size(), 1u);
}

// Only an Installation written as a primary takes the databases out of
// recovery: a promote whose write is refused leaves a standby, and the agent
// that starts again keeps it one.
TEST_F(PromotedStandby, StaysAStandbyWhenThePromoteCouldNotWrite) {
  {
    Engine e(opts);
    ASSERT_FALSE(e.Apply(bg, listed).Err);
    // Every PATCH of the Installation is answered 403 from now on.
    refusedWrite = fakeapi::Answer{403, "forbidden"};
    engine::ApplyResult promoted = e.PromoteFull(bg, listed);
    ASSERT_TRUE(promoted.Err);
    EXPECT_THAT(promoted.Err->Text(), StartsWith("apply installation " + InstallationName(listed) + ": "));
    // The refused write leaves no record and the spec keeps its standby section.
    EXPECT_FALSE(fs::Exists(record()));
    EXPECT_EQ(spec()["standby"], json::parse(R"({"keepWorkloads":["db"]})"));
  }
  // With writes allowed again, the restarted agent has no record and applies a standby.
  refusedWrite.reset();
  Engine restarted(opts);
  engine::ApplyResult again = restarted.Apply(bg, listed);
  ASSERT_FALSE(again.Err) << again.Err->Text();
  EXPECT_EQ(spec()["standby"], json::parse(R"({"keepWorkloads":["db"]})"));
  EXPECT_FALSE(fs::Exists(record()));
}

// A record that cannot be read is no missing record: the apply and the fence
// fail before the Installation is written, and a promote whose record cannot
// be written fails naming it.
TEST_F(PromotedStandby, AnUnreadableRecordStopsTheApplyAndTheFence) {
  Engine e(opts);
  ASSERT_FALSE(e.Apply(bg, listed).Err);
  // A directory with a child at the record path can neither be read as a file nor removed.
  ASSERT_TRUE(fs::MkdirAll(fs::Join(record(), "x"), 0700));
  // Counts the writes made so far, to show that the failing apply and fence add none.
  const size_t patches = api.Lines("PATCH").size();
  engine::ApplyResult applied = e.Apply(bg, listed);
  ASSERT_TRUE(applied.Err);
  EXPECT_EQ(applied.Err->Text(), "read the promote record: read " + record() + ": not a regular file");
  Status fenced = e.FenceAppTier(bg, listed);
  ASSERT_FALSE(fenced);
  // The fence stops on removing the record, before it writes anything.
  EXPECT_THAT(fenced.error().Text(), StartsWith("fence: drop the promote record: remove " + record() + ": "));
  EXPECT_EQ(api.Lines("PATCH").size(), patches);
  engine::ApplyResult promoted = e.PromoteFull(bg, listed);
  ASSERT_TRUE(promoted.Err);
  // The promote fails when it cannot write its record.
  EXPECT_THAT(promoted.Err->Text(), StartsWith("promote: record the promote: "));
  // A primary revision reads no record.
  revision::Revision primary = listed;
  // Without the standby marker the record is never read, so the apply goes ahead.
  primary.Values.erase("TAVRIN_STANDBY");
  EXPECT_FALSE(e.Apply(bg, primary).Err);
}

}  // namespace
}  // namespace tavrin::k8s
