// The Installation apply, the wait for the operator's phase, the states read
// back, promote and fence, against the real test cluster: the engine's writes
// are read back from the cluster and from the apiserver's audit log, and a
// stand-in for the platform's operator answers as the operator's contract
// says.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "bundle/bundle.h"
#include "internal/base/crypto.h"
#include "internal/engine/k8s/apply.h"
#include "internal/engine/k8s/engine.h"
#include "internal/engine/k8s/parts.h"
#include "internal/k8sapi/builders.h"
#include "testing/bundlezip/bundlezip.h"
#include "testing/k8skit/cluster_kit.h"
#include "testing/signer/signer.h"
#include "testing/standinoperator/standin_operator.h"

namespace tavrin::transport {
// A service as gtest shows it in a failure.
inline void PrintTo(const ServiceStatus& s, std::ostream* os) { *os << s.Name << ":" << s.Health; }
}  // namespace tavrin::transport

namespace tavrin::k8s {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;
using clusterkit::rule;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// What apply, the status reads, promote and fence need of the cluster.
json agentRules() {
  return json::array({
      rule({"platform.tavrin.io"}, {"installations", "links"}, {"get", "list", "create", "patch"}),
      rule({""}, {"namespaces"}, {"get", "create", "patch"}),
      rule({""}, {"secrets"}, {"get", "create", "patch"}),
      rule({"apps"}, {"deployments", "statefulsets"}, {"get", "patch"}),
  });
}

// The stand-in deploys these; the backup spec makes db and cache the data
// tier, web and worker the app tier.
constexpr const char* kWorkloads = R"([{"name":"web","kind":"Deployment"},{"name":"worker","kind":"StatefulSet"},
  {"name":"db","kind":"StatefulSet"},{"name":"cache","kind":"Deployment"}])";
constexpr const char* kBackupSpec = R"({"version":1,"stores":[
  {"name":"main","engine":"postgres","service":"db","dataClass":"db","databases":["app"]},
  {"name":"sessions","engine":"redis","service":"cache","dataClass":"db"}]})";

std::vector<transport::ServiceStatus> services(std::vector<std::pair<std::string, bool>> ready) {
  std::vector<transport::ServiceStatus> out;
  for (auto& [n, ok] : ready) out.push_back({n, ok ? "healthy" : "unhealthy"});
  return out;
}

class ApplyCluster : public ::testing::Test {
 protected:
  void SetUp() override {
    TAVRIN_SHARED_KUBECLUSTER(cluster);
    cluster_ = &cluster;
    ASSERT_TRUE(testkit::InstallPlatformCRDs(cluster));
    ns_ = std::make_unique<testkit::TestNamespace>(cluster, "apply");
    ASSERT_TRUE(ns_->ok()) << ns_->error();
    dir_ = fs::MakeTempDir("tavrin-k8s-apply-").value();
    encKey_ = crypto::X25519GenerateKey().value();
    api_ = clusterkit::clientFor(cluster, ns(), "agent", agentRules(), true);
    ASSERT_TRUE(api_);
    testkit::BundleBuilder b("shop", "1.0.0");
    b.AddFile(testkit::kStandInWorkloadsFile, kWorkloads).AddFile("backup.json", kBackupSpec);
    fetcher_->archives["shop@1.0.0"] = b.Build(signer_.PrivateKey()).value();
    digest_ = bundle::Digest(b.ManifestFiles());
    op_ = std::make_unique<testkit::StandInOperator>(
        cluster,
        testkit::StandInOperator::Options{.bundleRoot = fs::Join(dir_, "bundles"),
                                          .interval = 100ms,
                                          .serves = [n = ns()](const std::string& name) { return name.ends_with(n); }});
  }
  void TearDown() override {
    op_.reset();
    if (cluster_ != nullptr) {
      (void)cluster_->Request("DELETE", std::string(k8sapi::kInstallationsPath) + "/" + name());
      for (const std::string& l : {orders(), revoked()}) {
        (void)cluster_->Request("DELETE", std::string(k8sapi::kLinksPath) + "/" + l);
      }
    }
    ns_.reset();
    if (!dir_.empty()) (void)fs::RemoveAll(dir_);
  }

  const std::string& ns() const { return ns_->Name(); }
  std::string name() const { return "shop-" + ns(); }
  std::string orders() const { return "orders-" + ns(); }
  std::string revoked() const { return "old-" + ns(); }

  Options options() const {
    Options o;
    o.StateDir = fs::Join(dir_, "state");
    o.BundleRoot = fs::Join(dir_, "bundles");
    o.ReleasePub = signer_.PublicKey();
    o.EncKey = encKey_;
    o.BundlePVC = "bundles";
    o.Fetch = fetcher_;
    o.API = api_;
    o.PollInterval = 200ms;
    o.RolloutTimeout = 90s;
    return o;
  }
  std::string sealed(const std::map<std::string, std::string>& m) const {
    return testkit::SealSecrets(m, crypto::X25519PublicKey(encKey_).value()).value();
  }
  revision::Link link(std::string id, std::string role, bool remote = false, bool revoke = false) const {
    revision::Link l;
    l.LinkID = std::move(id);
    l.Role = std::move(role);
    l.CapabilityID = "cap-orders";
    l.ConsumesID = "orders-ro";
    l.Generation = 3;
    l.Peer.InstallationID = "Peer_Install";
    l.PeerRemote = remote;
    l.Revoke = revoke;
    return l;
  }
  // The installation with everything the apply publishes.
  revision::Revision rev(std::string id, std::string action = "APPLY") const {
    revision::Revision r;
    r.Hash = "hash-" + id;
    r.RevisionID = std::move(id);
    r.InstallationID = name();
    r.App = "shop";
    r.Version = "1.0.0";
    r.Namespace = ns();
    r.Package.K8s = revision::K8sPackage{};
    r.Action = std::move(action);
    r.Values = {{"SITE", {R"("Shop")"}}, {"TAVRIN_REGISTRY", {R"(" registry.example/team/ ")"}}};
    r.SecretsRef = revision::SecretsRef{sealed({{"DB_PASSWORD", "db-secret"},
                                                {"TAVRIN_TLS_API_CRT", "CERT PEM"},
                                                {"TAVRIN_TLS_API_KEY", "KEY PEM"},
                                                {"TAVRIN_REGISTRY_PASSWORD", "registry-secret"}})};
    r.RegistryAuth = revision::RegistryAuth{"registry.example", "bot"};
    r.Domains = {{"a.example", "gateway", "NONE", std::nullopt},
                 {"b.example", "web", "ACME", revision::GatewayRef{"edge", "gateways", "https"}}};
    r.Links = {link(orders(), "PROVIDER"), link("consumed-" + ns(), "CONSUMER"),
               link("remote-" + ns(), "PROVIDER", true), link(revoked(), "PROVIDER", false, true)};
    return r;
  }
  json get(const std::string& path) const {
    auto got = cluster_->Call("GET", path);
    EXPECT_TRUE(got) << got.error().Text();
    return got ? *got : json();
  }
  int status(const std::string& path) const { return cluster_->Request("GET", path).value().status; }
  std::string secretsPath() const { return k8sapi::EnvSecretPath(ns()); }
  json installation() const { return get(std::string(k8sapi::kInstallationsPath) + "/" + name()); }
  // The keys of the agent's writes since `from`.
  std::vector<std::string> writesSince(size_t from) const {
    std::vector<std::string> keys;
    auto all = clusterkit::writesOf(*cluster_, ns(), "agent");
    for (size_t i = from; i < all.size(); ++i) {
      EXPECT_EQ(all[i].verb, "patch") << all[i].Key();
      keys.push_back(all[i].Key());
    }
    return keys;
  }
  size_t writesSoFar() const { return clusterkit::writesOf(*cluster_, ns(), "agent").size(); }

  testkit::KubeCluster* cluster_ = nullptr;
  std::unique_ptr<testkit::TestNamespace> ns_;
  std::string dir_;
  Bytes encKey_;
  testkit::Signer signer_ = testkit::Signer::Generate();
  std::shared_ptr<clusterkit::ArchiveFetcher> fetcher_ = std::make_shared<clusterkit::ArchiveFetcher>();
  std::string digest_;
  std::shared_ptr<const k8sapi::Client> api_;
  std::unique_ptr<testkit::StandInOperator> op_;
};

// APPLY, SUSPEND, a standby and REMOVE, each writing what it must in its
// order, and waiting for the phase its action asks for.
TEST_F(ApplyCluster, EachActionWritesItsObjectsInOrder) {
  auto parts = std::make_shared<detail::Parts>(options());
  Engine e(parts);
  const std::vector<std::string> published = {
      "namespaces/" + ns(),      "secrets/shop-env",  "secrets/tavrin-tls-api", "secrets/tavrin-registry-auth",
      "installations/" + name(), "links/" + orders(), "links/" + revoked()};

  // APPLY.
  size_t from = writesSoFar();
  engine::ApplyResult applied = e.Apply(Context::Background(), rev("rev-1"));
  ASSERT_FALSE(applied.Err) << applied.Err->Text() << " " << op_->LastError();
  EXPECT_EQ(applied.Services, services({{"web", true}, {"worker", true}, {"db", true}, {"cache", true}}));
  EXPECT_EQ(writesSince(from), published);
  EXPECT_EQ(fs::ReadFile(fs::Join(e.InstallDir(rev("rev-1")), ".tavrin-applied")).value(), "rev-1");

  EXPECT_EQ(get("/api/v1/namespaces/" + ns())["metadata"]["labels"]["app.kubernetes.io/managed-by"], "tavrin-agent");
  const json env = get(secretsPath() + "/shop-env");
  std::map<std::string, std::string> vars;
  for (const auto& [k, v] : env["data"].items()) vars[k] = Base64Decode(v.get<std::string>()).value();
  EXPECT_EQ(vars, (std::map<std::string, std::string>{{"DB_PASSWORD", "db-secret"},
                                                      {"PUBLIC_API_BASE_URL", "http://a.example"},
                                                      {"SITE", "Shop"},
                                                      {"TAVRIN_PUBLIC_TLS", "false"},
                                                      {"TAVRIN_REGISTRY", " registry.example/team/ "}}));
  const json tls = get(secretsPath() + "/tavrin-tls-api");
  EXPECT_EQ(tls["type"], "kubernetes.io/tls");
  EXPECT_EQ(Base64Decode(tls["data"]["tls.key"].get<std::string>()).value(), "KEY PEM");
  const json pull = get(secretsPath() + "/tavrin-registry-auth");
  EXPECT_EQ(pull["type"], "kubernetes.io/dockerconfigjson");
  const json auths = json::parse(Base64Decode(pull["data"][".dockerconfigjson"].get<std::string>()).value());
  EXPECT_EQ(auths["auths"]["registry.example"]["password"], "registry-secret");

  json spec = installation()["spec"];
  EXPECT_EQ(spec["namespace"], ns());
  EXPECT_EQ(spec["package"], json::parse(R"({"app":"shop","version":"1.0.0","digest":")" + digest_ +
                                         R"(","contentRef":{"pvc":"bundles","path":"shop/1.0.0"}})"));
  EXPECT_EQ(spec["action"], "APPLY");
  EXPECT_EQ(spec["secretRef"]["name"], "shop-env");
  EXPECT_EQ(spec["registry"], json::parse(R"({"prefix":"registry.example/team",
                                              "pullSecretRef":{"name":"tavrin-registry-auth"}})"));
  EXPECT_EQ(spec["values"], json::parse(R"({"SITE":"Shop","TAVRIN_REGISTRY":" registry.example/team/ "})"));
  EXPECT_EQ(spec["domains"].size(), 2u);
  EXPECT_EQ(spec["domains"][1]["gatewayRef"], json::parse(R"({"name":"edge","namespace":"gateways",
                                                              "sectionName":"https"})"));
  EXPECT_FALSE(spec.contains("standby"));
  const json provided = get(std::string(k8sapi::kLinksPath) + "/" + orders());
  EXPECT_EQ(provided["spec"], json::parse(R"({"provider":{"installation":")" + name() +
                                          R"(","capability":"cap-orders"},
      "consumer":{"installation":"peer-install","capability":"orders-ro"},"action":"APPLY"})"));
  EXPECT_EQ(get(std::string(k8sapi::kLinksPath) + "/" + revoked())["spec"]["action"], "REMOVE");
  // The consumer's side and a remote peer's are not written from here.
  EXPECT_EQ(status(std::string(k8sapi::kLinksPath) + "/consumed-" + ns()), 404);
  EXPECT_EQ(status(std::string(k8sapi::kLinksPath) + "/remote-" + ns()), 404);

  // SUSPEND: the same objects again; the operator stops every workload.
  from = writesSoFar();
  applied = e.Apply(Context::Background(), rev("rev-2", "SUSPEND"));
  ASSERT_FALSE(applied.Err) << applied.Err->Text();
  EXPECT_EQ(applied.Services, services({{"web", false}, {"worker", false}, {"db", false}, {"cache", false}}));
  EXPECT_EQ(writesSince(from), published);
  EXPECT_EQ(installation()["spec"]["action"], "SUSPEND");

  // A standby of the data tier, less the workload the hold file holds.
  revision::Revision standby = rev("rev-3");
  standby.Values["TAVRIN_STANDBY"] = revision::RawJSON{R"("true")"};
  ASSERT_TRUE(parts->holds.writeHolds(standby, {"cache"}));
  from = writesSoFar();
  applied = e.Apply(Context::Background(), standby);
  ASSERT_FALSE(applied.Err) << applied.Err->Text();
  EXPECT_EQ(applied.Services, services({{"web", false}, {"worker", false}, {"db", true}, {"cache", false}}));
  EXPECT_EQ(writesSince(from), published);
  spec = installation()["spec"];
  EXPECT_EQ(spec["standby"], json::parse(R"({"keepWorkloads":["db"]})"));
  EXPECT_FALSE(spec.contains("domains"));
  EXPECT_FALSE(spec["values"].contains("TAVRIN_STANDBY"));
  EXPECT_TRUE(standby.Values.contains("TAVRIN_STANDBY"));

  // REMOVE: the Installation and the Links only, and no wait: the operator
  // has not even looked yet.
  op_->Pause(true);
  ASSERT_TRUE(op_->Settle());
  revision::Revision remove = rev("rev-4", "REMOVE");
  remove.RemoveData = true;
  from = writesSoFar();
  applied = e.Apply(Context::Background(), remove);
  ASSERT_FALSE(applied.Err) << applied.Err->Text();
  EXPECT_THAT(applied.Services, IsEmpty());
  EXPECT_EQ(writesSince(from),
            (std::vector<std::string>{"installations/" + name(), "links/" + orders(), "links/" + revoked()}));
  spec = installation()["spec"];
  EXPECT_EQ(spec["action"], "REMOVE");
  EXPECT_EQ(spec["removeData"], true);
  EXPECT_EQ(fs::ReadFile(fs::Join(e.InstallDir(remove), ".tavrin-applied")).value(), "rev-4");
  op_->Pause(false);
}

// Registry authentication without its password stops the apply before the
// Installation is written; what came before it stays.
TEST_F(ApplyCluster, RegistryWithoutPasswordFailsBeforeTheInstallation) {
  Engine e(options());
  revision::Revision r = rev("rev-1");
  r.SecretsRef = revision::SecretsRef{sealed({{"DB_PASSWORD", "db-secret"}})};
  const size_t from = writesSoFar();
  engine::ApplyResult applied = e.Apply(Context::Background(), r);
  ASSERT_TRUE(applied.Err);
  EXPECT_EQ(applied.Err->Text(),
            "registry registry.example needs a pull credential, but sealed secrets carry no TAVRIN_REGISTRY_PASSWORD");
  EXPECT_EQ(writesSince(from), (std::vector<std::string>{"namespaces/" + ns(), "secrets/shop-env"}));
  EXPECT_EQ(status(std::string(k8sapi::kInstallationsPath) + "/" + name()), 404);
  EXPECT_FALSE(e.HasApplied(r));
}

// The wait for the operator's phase, one status at a time: the test writes
// each status as the operator would, and the engine's clock moves only when
// it pauses.
TEST_F(ApplyCluster, TheWaitForThePhase) {
  op_.reset();  // the test is the operator here
  const std::string path = std::string(k8sapi::kInstallationsPath) + "/" + name();
  k8sapi::InstallationParams p;
  p.Name = name();
  p.Namespace = ns();
  auto put = [&](const std::string& version) {
    p.Version = version;
    auto got = cluster_->Call("PATCH", path + "?fieldManager=tavrin-testkit&force=true", k8sapi::BuildInstallation(p));
    EXPECT_TRUE(got) << got.error().Text();
  };
  put("1");
  put("2");  // generation 2
  auto report = [&](const json& status) {
    auto got = cluster_->Call("PATCH", path + "/status?fieldManager=tavrin-testkit&force=true",
                              {{"apiVersion", k8sapi::kPlatformAPIVersion},
                               {"kind", "Installation"},
                               {"metadata", {{"name", name()}}},
                               {"status", status}});
    EXPECT_TRUE(got) << got.error().Text();
  };
  const json ready = json::parse(R"([{"name":"web","ready":true},{"name":"db","ready":true}])");
  const json degraded =
      json::parse(R"([{"name":"web","ready":true},{"name":"db","ready":false,"message":"disk full"}])");
  const json starting = json::parse(R"([{"name":"web","ready":false,"message":"starting"}])");

  struct Case {
    std::string name;
    std::vector<json> statuses;  // the first before the first read, one more at each pause
    bool cancel;
    std::string err;  // prefix; empty: success
    std::vector<transport::ServiceStatus> services;
    int pauses;
  };
  const std::vector<Case> cases = {
      {"a stale status is ignored, even in the wanted phase",
       {{{"observedGeneration", 1}, {"phase", "Ready"}, {"workloads", starting}},
        {{"observedGeneration", 2}, {"phase", "Ready"}, {"workloads", ready}}},
       false,
       "",
       services({{"web", true}, {"db", true}}),
       1},
      {"no observed generation is taken at once",
       {{{"observedGeneration", 0}, {"phase", "Ready"}, {"workloads", ready}}},
       false,
       "",
       services({{"web", true}, {"db", true}}),
       0},
      {"Degraded, with the first unready workload's message",
       {{{"observedGeneration", 2}, {"phase", "Degraded"}, {"workloads", degraded}}},
       false,
       "operator reported Degraded: db: disk full",
       services({{"web", true}, {"db", false}}),
       0},
      {"Failed, with its reason",
       {{{"observedGeneration", 2},
         {"phase", "Failed"},
         {"failureReason", "image pull failed"},
         {"workloads", degraded}}},
       false,
       "operator reported Failed: image pull failed",
       services({{"web", true}, {"db", false}}),
       0},
      {"an operator that never answers this spec",
       {{{"observedGeneration", 1}, {"phase", "Ready"}, {"workloads", ready}}},
       false,
       "timed out after 15m0s waiting for installation " + name() + " to become Ready",
       {},
       181},
      {"a time-out keeps what the last deciding read said",
       {{{"observedGeneration", 2}, {"phase", "Progressing"}, {"workloads", starting}}},
       false,
       "timed out after 15m0s waiting for installation " + name() + " to become Ready",
       services({{"web", false}}),
       181},
      {"the caller's cancellation ends it at once",
       {{{"observedGeneration", 2}, {"phase", "Progressing"}, {"workloads", starting}}},
       true,
       "context canceled",
       services({{"web", false}}),
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    report(c.statuses[0]);
    auto [ctx, cancel] = WithCancel(Context::Background());
    TimePoint clock = SystemNow();
    int pauses = 0;
    Options o = options();
    o.RolloutTimeout = Duration::zero();  // the default, 15 minutes
    o.PollInterval = Duration::zero();    // the default, 5 seconds
    o.Now = [&] { return clock; };
    o.Sleep = [&](const Context&, Duration d) {
      ++pauses;
      if (c.cancel) {
        cancel();
        return false;
      }
      clock += d;
      if (size_t(pauses) < c.statuses.size()) report(c.statuses[size_t(pauses)]);
      return true;
    };
    detail::Parts parts(o);
    engine::ApplyResult got = parts.installs.awaitPhase(ctx, name(), "Ready");
    if (c.err.empty()) {
      EXPECT_FALSE(got.Err) << got.Err->Text();
    } else {
      ASSERT_TRUE(got.Err);
      EXPECT_EQ(got.Err->Text(), c.err);
    }
    EXPECT_EQ(got.Services, c.services);
    EXPECT_EQ(pauses, c.pauses);
    if (c.cancel) {
      EXPECT_TRUE(Is(*got.Err, ErrCanceled));
    }
  }
}

// Service, route and link states from the resources' status; fence to a
// standby and promote back, with the app tier restarted.
TEST_F(ApplyCluster, StatesRoutesLinksFenceAndPromote) {
  auto parts = std::make_shared<detail::Parts>(options());
  Engine e(parts);
  const revision::Revision r = rev("rev-1");
  engine::ApplyResult applied = e.Apply(Context::Background(), r);
  ASSERT_FALSE(applied.Err) << applied.Err->Text() << " " << op_->LastError();

  auto states = e.ServiceStates(Context::Background(), r, "");
  ASSERT_TRUE(states) << states.error().Text();
  EXPECT_EQ(states->size(), 4u);
  EXPECT_EQ((*states)[0], (engine::ServiceInfo{"web", "running", "healthy", 0}));

  // Routes: all routed, then one host with a reason.
  using routeList = std::vector<transport::RouteStatus>;
  auto routes = e.RouteStates(Context::Background(), r);
  ASSERT_TRUE(routes && routes->has_value());
  EXPECT_EQ(**routes, (routeList{{"a.example", true, "", false}, {"b.example", true, "", false}}));
  op_->Unroute(name(), "b.example", "no certificate yet");
  auto unrouted = PollUntil(Context::Background(), 100ms, 30s, [&] {
    routes = e.RouteStates(Context::Background(), r);
    return routes && routes->has_value() && !(**routes)[1].Routed;
  });
  ASSERT_TRUE(unrouted && *unrouted);
  EXPECT_EQ(**routes, (routeList{{"a.example", true, "", false}, {"b.example", false, "no certificate yet", false}}));
  // A condition about an older generation says nothing.
  op_->Pause(true);
  ASSERT_TRUE(op_->Settle());
  ASSERT_TRUE(cluster_->Call("PATCH",
                             std::string(k8sapi::kInstallationsPath) + "/" + name() + "?fieldManager=tavrin-testkit",
                             {{"apiVersion", k8sapi::kPlatformAPIVersion},
                              {"kind", "Installation"},
                              {"metadata", {{"name", name()}}},
                              {"spec", {{"values", {{"EXTRA", "x"}}}}}}));
  routes = e.RouteStates(Context::Background(), r);
  ASSERT_TRUE(routes);
  EXPECT_FALSE(routes->has_value());
  op_->Pause(false);

  // Links: both sides of each provided Link, with the revision's generation.
  auto links = parts->installs.linkReports(Context::Background(), r);
  ASSERT_TRUE(links) << links.error().Text();
  ASSERT_EQ(links->size(), 4u);
  EXPECT_EQ((*links)[0].LinkID, orders());
  EXPECT_EQ((*links)[0].Status, (link::StatusReport{"PROVIDER", "ESTABLISHED", 3, "", {}, std::nullopt}));
  EXPECT_EQ((*links)[1].Status.Role, "CONSUMER");
  EXPECT_EQ((*links)[2].Status, (link::StatusReport{"PROVIDER", "REVOKED", 3, "", {}, std::nullopt}));
  op_->FailLink(orders(), "password rejected");
  auto failed = PollUntil(Context::Background(), 100ms, 30s, [&] {
    links = parts->installs.linkReports(Context::Background(), r);
    return links && !links->empty() && (*links)[0].Status.State == "FAILED";
  });
  ASSERT_TRUE(failed && *failed);
  EXPECT_EQ((*links)[1].Status, (link::StatusReport{"CONSUMER", "FAILED", 3, "password rejected", {}, std::nullopt}));
  auto reports = e.LinkStates(Context::Background(), r);
  ASSERT_TRUE(reports);
  EXPECT_EQ(json::parse((*reports)[0].StatusJSON),
            json::parse(R"({"role":"PROVIDER","state":"FAILED","generation":3,"message":"password rejected"})"));
  // A Link that is not there (yet) is passed over.
  ASSERT_TRUE(cluster_->Request("DELETE", std::string(k8sapi::kLinksPath) + "/" + revoked()));
  ASSERT_TRUE(PollUntil(Context::Background(), 100ms, 30s, [&] {
                return status(std::string(k8sapi::kLinksPath) + "/" + revoked()) == 404;
              }).value());
  links = parts->installs.linkReports(Context::Background(), r);
  ASSERT_TRUE(links);
  EXPECT_EQ(links->size(), 2u);

  // Fence: the app tier stops, the data tier runs less what an unfinished
  // seed holds; the caller's revision stays as it was.
  ASSERT_TRUE(parts->holds.writeHolds(r, {"cache", "db"}));
  ASSERT_TRUE(e.DrPort()->MarkSeeding(r, "db", "base-1"));
  const revision::Revision before = r;
  ASSERT_TRUE(e.FenceAppTier(Context::Background(), r));
  EXPECT_EQ(r, before);
  json spec = installation()["spec"];
  EXPECT_EQ(spec["standby"], json::parse(R"({"keepWorkloads":["cache"]})"));
  EXPECT_FALSE(spec.contains("domains"));
  EXPECT_EQ(installation()["status"]["phase"], "Standby");
  EXPECT_EQ(parts->holds.heldWorkloads(r).value(), std::vector<std::string>{"db"});

  // Promote is refused while the seed is unfinished, and changes nothing.
  const std::string hold = fs::ReadFile(parts->holds.holdPath(r)).value();
  const size_t from = writesSoFar();
  engine::ApplyResult promoted = e.PromoteFull(Context::Background(), r);
  ASSERT_TRUE(promoted.Err);
  EXPECT_THAT(promoted.Err->Text(), StartsWith("promote refused: the seed of db from base base-1 didn't finish"));
  EXPECT_EQ(fs::ReadFile(parts->holds.holdPath(r)).value(), hold);
  EXPECT_EQ(writesSoFar(), from);

  // A hold file that does not decode is no empty hold: fence, a standby
  // apply and promote refuse and write nothing, and the file is kept aside.
  const std::string broken = R"({"workloads":["cache","db"],"seeding":{"db":)";
  ASSERT_TRUE(fs::WriteFile(parts->holds.holdPath(r), broken, 0600));
  Status fenced = e.FenceAppTier(Context::Background(), r);
  ASSERT_FALSE(fenced);
  EXPECT_THAT(fenced.error().Text(),
              StartsWith("fence: drop the standby hold: hold file " + parts->holds.holdPath(r) + " is corrupt ("));
  const std::string asideText = "hold file " + parts->holds.asidePath(r) + " was set aside as corrupt";
  promoted = e.PromoteFull(Context::Background(), r);
  ASSERT_TRUE(promoted.Err);
  EXPECT_THAT(promoted.Err->Text(), StartsWith("promote refused: " + asideText));
  EXPECT_EQ(writesSoFar(), from);
  engine::ApplyResult standbyApply = e.Apply(Context::Background(), withStandby(r, true));
  ASSERT_TRUE(standbyApply.Err);
  EXPECT_EQ(standbyApply.Err->Text(), "apply installation " + InstallationName(r) + ": " + asideText +
                                          "; which database workloads are held down and which seeds are unfinished "
                                          "stays unknown until it is mended and moved back to " +
                                          parts->holds.holdPath(r) + ", or removed");
  EXPECT_EQ(installation()["spec"]["standby"], json::parse(R"({"keepWorkloads":["cache"]})"));
  EXPECT_EQ(fs::ReadFile(parts->holds.asidePath(r)).value(), broken);
  // The operator puts the mended file back.
  ASSERT_TRUE(fs::Remove(parts->holds.asidePath(r)));
  ASSERT_TRUE(fs::WriteFile(parts->holds.holdPath(r), hold, 0600));

  // Once the seed is done, its hold released as a seed releases it (a merge
  // patch of keepWorkloads, which the server files apart from the applies):
  // a full installation again, with no standby section left, with its
  // domains, and the app tier, and only it, restarted with one time stamp.
  ASSERT_TRUE(e.DrPort()->ClearSeeding(r, "db"));
  ASSERT_TRUE(e.DrPort()->ReleaseWorkload(Context::Background(), r, "db"));
  EXPECT_EQ(installation()["spec"]["standby"], json::parse(R"({"keepWorkloads":["cache","db"]})"));
  promoted = e.PromoteFull(Context::Background(), r);
  ASSERT_FALSE(promoted.Err) << promoted.Err->Text();
  EXPECT_EQ(promoted.Services, services({{"web", true}, {"worker", true}, {"db", true}, {"cache", true}}));
  EXPECT_FALSE(fs::Exists(parts->holds.holdPath(r)));
  spec = installation()["spec"];
  EXPECT_FALSE(spec.contains("standby"));
  EXPECT_EQ(spec["domains"].size(), 2u);
  const std::string apps = "/apis/apps/v1/namespaces/" + ns();
  auto stamp = [&](const std::string& kind, const std::string& w) {
    return get(apps + "/" + kind + "/" + w).value("/spec/template/metadata/annotations"_json_pointer, json::object());
  };
  const json web = stamp("deployments", "web");
  ASSERT_TRUE(web.contains(kDrRestartedAtAnnotation)) << web;
  EXPECT_TRUE(ParseRFC3339(web[kDrRestartedAtAnnotation].get<std::string>()));
  EXPECT_EQ(stamp("statefulsets", "worker"), web);
  EXPECT_FALSE(stamp("statefulsets", "db").contains(kDrRestartedAtAnnotation));
  EXPECT_FALSE(stamp("deployments", "cache").contains(kDrRestartedAtAnnotation));
  std::vector<std::string> restarted;
  for (const clusterkit::Write& w : clusterkit::writesOf(*cluster_, ns(), "agent")) {
    if (w.resource == "deployments" || w.resource == "statefulsets") restarted.push_back(w.Key());
  }
  EXPECT_THAT(restarted, ElementsAre("deployments/web", "statefulsets/worker"));

  // The standby revision the promote ran on stays listed; applied again by
  // an engine that starts afresh (the agent restarted), it keeps the
  // installation a primary with its domains and holds nothing down.
  const revision::Revision listed = withStandby(r, true);
  const std::string record = fs::Join(e.InstallDir(r), "promoted");
  EXPECT_EQ(fs::ReadFile(record).value_or(""), "hash-rev-1");
  auto againParts = std::make_shared<detail::Parts>(options());
  Engine again(againParts);
  applied = again.Apply(Context::Background(), listed);
  ASSERT_FALSE(applied.Err) << applied.Err->Text();
  spec = installation()["spec"];
  EXPECT_FALSE(spec.contains("standby")) << spec;
  EXPECT_EQ(spec["domains"].size(), 2u);
  // The apply waited for Ready; the rolling restart the promote began may
  // since have taken the phase back to Progressing, never to Standby.
  EXPECT_NE(installation()["status"]["phase"], "Standby");
  EXPECT_FALSE(fs::Exists(againParts->holds.holdPath(r)));
  // A fence makes it a standby again, whichever revision it runs: the record
  // goes, and the listed revision then applies as the standby it is.
  ASSERT_TRUE(again.FenceAppTier(Context::Background(), listed));
  EXPECT_FALSE(fs::Exists(record));
  applied = again.Apply(Context::Background(), listed);
  ASSERT_FALSE(applied.Err) << applied.Err->Text();
  EXPECT_EQ(installation()["spec"]["standby"], json::parse(R"({"keepWorkloads":["db","cache"]})"));
  EXPECT_EQ(installation()["status"]["phase"], "Standby");
}

}  // namespace
}  // namespace tavrin::k8s
