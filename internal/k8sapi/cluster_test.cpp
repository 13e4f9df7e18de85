// The client against the real API server of the test cluster. Requests pass
// a recording TLS proxy, so each test sees the exact URLs, headers and bodies
// on the wire and the server's own answers.
#include <httplib.h>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <mutex>

#include "internal/base/strings.h"
#include "internal/k8sapi/builders.h"
#include "internal/k8sapi/k8sapi.h"
#include "internal/k8sapi/records.h"
#include "testing/kubecluster/kubecluster.h"
#include "testing/standinoperator/standin_operator.h"
#include "testing/testutil/server.h"
#include "testing/testutil/tempdir.h"
#include "testing/tlscert/tlscert.h"

namespace tavrin::k8sapi {
namespace {

using json = nlohmann::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// One exchange through the proxy.
struct Exchange {
  std::string method{};
  std::string target{};
  std::map<std::string, std::string> headers{};
  std::string body{};
  // Status and answer stay 0 and empty when forwarding to the API server failed, because only the
  // success branch fills them. A 502 the proxy made itself therefore shows here as status 0, not
  // 502.
  int status = 0;
  std::string answer{};
};

// A TLS server on loopback (the test PKI's certificate) that forwards every
// request to the API server and records it with the answer.
class RecordingProxy {
 public:
  // The proxy serves with the test PKI's srv.pem and srv.key, so a client given that PKI's ca.pem
  // accepts it. The requests go on to the address from cluster.Server().
  RecordingProxy(const testkit::Pki& pki, const testkit::KubeCluster& cluster)
      : svr_(pki.Path("srv.pem").c_str(), pki.Path("srv.key").c_str()), upstream_(cluster.Server()) {
    // The upstream leg trusts only the cluster's CA and ignores the proxy variables, so a test
    // that sets them still reaches the API server through this proxy.
    httpc::Options o;
    o.timeout = std::chrono::seconds(60);
    o.ca_pem = cluster.CaPem();
    o.no_proxy = true;
    http_ = std::make_unique<httpc::Client>(o);
    // Every incoming header is recorded, but only Authorization, Accept and Content-Type are
    // forwarded, matched without regard to ASCII case. The API server thus judges the client's own
    // token and media types, and the other headers, such as Host, are the upstream client's own.
    auto forward = [this](const httplib::Request& r, httplib::Response& res) {
      Exchange e{r.method, r.target, {}, r.body};
      httpc::Request up;
      up.method = r.method;
      // r.target holds the path and query exactly as sent, so appending it to the upstream base
      // keeps the client's percent-encoding byte for byte.
      up.url = upstream_ + r.target;
      up.body = r.body;
      for (const auto& [k, v] : r.headers) {
        e.headers[k] = v;
        if (EqualFoldAscii(k, "Authorization") || EqualFoldAscii(k, "Accept") || EqualFoldAscii(k, "Content-Type")) {
          up.headers.emplace_back(k, v);
        }
      }
      // The cap of 64 << 20 is 67108864 bytes, above the 32 MiB List cap the client tests show.
      // The proxy never cuts a body before the client does.
      auto got = http_->Do(Context::Background(), up, 64 << 20);
      if (!got) {
        // A failed upstream exchange is answered with 502 and the failure text as body, so the
        // client reports it as an ordinary status error.
        res.status = 502;
        res.set_content(got.error().Text(), "text/plain");
      } else {
        res.status = got->status;
        // The upstream media type is passed on, with text/plain when the API server sent none.
        res.set_content(got->body, got->Header("Content-Type").empty() ? "text/plain" : got->Header("Content-Type"));
        e.status = got->status;
        e.answer = got->body;
      }
      // The record is pushed before the handler returns, and the response is written only after
      // that. By the time a client call returns, its exchange is already in seen_, so Take right
      // after a call sees it.
      std::lock_guard lk(mu_);
      seen_.push_back(std::move(e));
    };
    svr_.Get(".*", forward);
    svr_.Patch(".*", forward);
    svr_.Delete(".*", forward);
    // POST is routed too, so any create sent through the proxy is forwarded and recorded like the
    // other methods.
    svr_.Post(".*", forward);
    if (!served_.Start(svr_)) ADD_FAILURE() << "the test server could not bind a loopback port";
  }
  std::string URL() const { return "https://127.0.0.1:" + std::to_string(served_.port()); }
  // Take hands back everything recorded since the last Take and empties the record. Tests call it
  // to drop earlier exchanges before counting new ones.
  std::vector<Exchange> Take() {
    std::lock_guard lk(mu_);
    return std::exchange(seen_, {});
  }

 private:
  httplib::SSLServer svr_;
  std::string upstream_;
  std::unique_ptr<httpc::Client> http_;
  std::mutex mu_;
  // The handlers run on the server's threads, so seen_ is touched only under mu_.
  std::vector<Exchange> seen_;
  // Last: it stops serving before what the handlers use goes.
  testkit::ServerThread served_;
};

const Context bg = Context::Background();

// A core-API rule is written with the empty group "".
json rule(std::vector<std::string> groups, std::vector<std::string> resources, std::vector<std::string> verbs) {
  return {{"apiGroups", groups}, {"resources", resources}, {"verbs", verbs}};
}

class ClusterClientTest : public ::testing::Test {
 protected:
  // One PKI serves the whole suite; each test makes its own proxy from it.
  static void SetUpTestSuite() {
    pki_ = new testkit::Pki("k8sapi-proxy");
    ASSERT_TRUE(pki_->ok()) << pki_->error();
  }
  static void TearDownTestSuite() {
    delete pki_;
    pki_ = nullptr;
  }
  // Expects exactly one request since the last look, and gives it.
  Exchange one(RecordingProxy& proxy) {
    // An empty record yields a default Exchange, so the expectations that follow fail instead of
    // indexing past the end.
    auto seen = proxy.Take();
    EXPECT_EQ(seen.size(), 1u);
    return seen.empty() ? Exchange{} : seen.back();
  }
  static testkit::Pki* pki_;
};
testkit::Pki* ClusterClientTest::pki_ = nullptr;

// The headers every request carries; Accept on all but log reads.
void expectHeaders(const Exchange& e, const std::string& token, const std::string& contentType, bool acceptJSON) {
  // An absent header compares as the empty string, so passing "" checks that the header was not
  // sent at all.
  EXPECT_EQ(e.headers.count("Authorization") ? e.headers.at("Authorization") : "", "Bearer " + token);
  EXPECT_EQ(e.headers.count("Content-Type") ? e.headers.at("Content-Type") : "", contentType);
  EXPECT_EQ(e.headers.count("Accept") ? e.headers.at("Accept") : "", acceptJSON ? "application/json" : "");
}

json managerEntry(const json& obj, const std::string& manager, const std::string& operation) {
  // value() with an empty array as default means an object without managedFields simply has no
  // entry. The result is null when no entry has both the manager and the operation.
  for (const json& m : obj["metadata"].value("managedFields", json::array())) {
    if (m.value("manager", "") == manager && m.value("operation", "") == operation) return m;
  }
  return nullptr;
}

TEST_F(ClusterClientTest, WritesAndReadsOnTheRealServer) {
  TAVRIN_SHARED_KUBECLUSTER(cluster);
  ASSERT_TRUE(testkit::InstallPlatformCRDs(cluster));
  testkit::TestNamespace ns(cluster, "k8sapi");
  ASSERT_TRUE(ns.ok()) << ns.error();
  // The role covers the platform group's installations, secrets, pods and pods/log. Nodes are left
  // out, which the 403 case below relies on.
  auto token = cluster.ServiceAccountToken(
      ns.Name(), "agent",
      {.rules = json::array(
           {rule({std::string(kPlatformGroup)}, {"installations"}, {"get", "list", "create", "patch", "delete"}),
            rule({""}, {"secrets"}, {"get", "list", "create", "patch", "delete"}),
            rule({""}, {"pods", "pods/log"}, {"get", "list"})}),
       .clusterWide = true});
  ASSERT_TRUE(token) << token.error().Text();
  RecordingProxy proxy(*pki_, cluster);
  // The client is given the proxy's URL and the test PKI's CA, not the cluster's. Every call
  // therefore passes through the recorder.
  Client c(proxy.URL(), *token, ns.Name(), pki_->Read("ca.pem"));

  // ---- Server-side apply, twice, with the field manager and force ----
  const std::string inst = "k8sapi-" + ns.Name();
  InstallationParams p;
  p.Name = inst;
  p.Namespace = ns.Name();
  p.App = "shop";
  p.Version = "1.0.0";
  p.BundlePVC = "bundles";
  p.BundlePath = "shop/1.0.0";
  p.Domains = {Domain{"a.example", "gateway", "NONE", std::nullopt}, Domain{"b.example", "", "", std::nullopt}};
  auto applied = c.Apply(bg, kInstallationsPath, inst, BuildInstallation(p));
  ASSERT_TRUE(applied) << applied.error().Text();
  Exchange e = one(proxy);
  EXPECT_EQ(e.method, "PATCH");
  EXPECT_EQ(e.target, std::string(kInstallationsPath) + "/" + inst + "?fieldManager=tavrin-agent&force=true");
  // The sent body equals the object's compact dump(); in the client test the keys come out sorted
  // by name.
  EXPECT_EQ(e.body, BuildInstallation(p).dump());
  expectHeaders(e, *token, "application/apply-patch+yaml", true);
  // The first apply creates the object, so the server answers 201.
  EXPECT_EQ(e.status, 201);

  // On a failed read the lambda returns a null json, whose lookups then fail the expectations
  // instead of throwing.
  auto read = [&]() -> json {
    auto got = c.Get(bg, kInstallationsPath, inst);
    EXPECT_TRUE(got) << got.error().Text();
    return got ? json::parse(*got) : json();
  };
  json first = read();
  e = one(proxy);
  EXPECT_EQ(e.method, "GET");
  EXPECT_EQ(e.target, std::string(kInstallationsPath) + "/" + inst);
  EXPECT_EQ(e.body, "");
  expectHeaders(e, *token, "", true);
  EXPECT_EQ(first["metadata"]["generation"], 1);
  EXPECT_EQ(first["spec"]["domains"].size(), 2u);
  EXPECT_FALSE(managerEntry(first, "tavrin-agent", "Apply").is_null());

  // The second apply drops a domain: the list is the applied one, and the
  // generation moves.
  p.Domains.pop_back();
  ASSERT_TRUE(c.Apply(bg, kInstallationsPath, inst, BuildInstallation(p)));
  json second = read();
  // Dropping a domain changes the spec, so the generation goes from 1 to 2. Reapplying the same
  // body at 644 leaves it at 2.
  EXPECT_EQ(second["metadata"]["generation"], 2);
  EXPECT_EQ(second["spec"]["domains"], json::parse(R"([{"host":"a.example","role":"gateway","tls":"NONE"}])"));
  // The same body again changes nothing.
  ASSERT_TRUE(c.Apply(bg, kInstallationsPath, inst, BuildInstallation(p)));
  EXPECT_EQ(read()["metadata"]["generation"], 2);
  (void)proxy.Take();

  // ---- Field ownership: another manager conflicts without force; the
  // agent's forced apply takes the field over ----
  json other = {{"apiVersion", kPlatformAPIVersion},
                {"kind", "Installation"},
                {"metadata", {{"name", inst}}},
                {"spec", {{"namespace", "elsewhere"}}}};
  // cluster.Request bypasses the proxy and its recording. Without force, another manager changing
  // spec.namespace, which tavrin-agent owns, gets 409 naming the owner.
  auto conflict = cluster.Request("PATCH", std::string(kInstallationsPath) + "/" + inst + "?fieldManager=someone-else",
                                  other.dump(), "application/apply-patch+yaml");
  ASSERT_TRUE(conflict) << conflict.error().Text();
  EXPECT_EQ(conflict->status, 409);
  EXPECT_THAT(conflict->body, HasSubstr("tavrin-agent"));
  auto taken =
      cluster.Request("PATCH", std::string(kInstallationsPath) + "/" + inst + "?fieldManager=someone-else&force=true",
                      other.dump(), "application/apply-patch+yaml");
  // With force the other manager takes the field over, and since the object exists the answer is
  // 200.
  ASSERT_TRUE(taken && taken->status == 200);
  // The agent's apply carries force=true, so it takes spec.namespace back and restores the test
  // namespace.
  ASSERT_TRUE(c.Apply(bg, kInstallationsPath, inst, BuildInstallation(p)));
  EXPECT_EQ(read()["spec"]["namespace"], ns.Name());
  (void)proxy.Take();

  // ---- Merge patch under the same manager, without force ----
  ASSERT_TRUE(c.MergePatch(bg, kInstallationsPath, inst, json{{"spec", {{"action", "SUSPEND"}}}}));
  e = one(proxy);
  EXPECT_EQ(e.method, "PATCH");
  EXPECT_EQ(e.target, std::string(kInstallationsPath) + "/" + inst + "?fieldManager=tavrin-agent");
  EXPECT_EQ(e.body, R"({"spec":{"action":"SUSPEND"}})");
  expectHeaders(e, *token, "application/merge-patch+json", true);
  json patched = read();
  EXPECT_EQ(patched["spec"]["action"], "SUSPEND");
  // A merge patch is recorded in managedFields as an Update by the same manager, beside its Apply
  // entry.
  EXPECT_FALSE(managerEntry(patched, "tavrin-agent", "Update").is_null());
  auto missingPatch = c.MergePatch(bg, kInstallationsPath, inst + "-gone", json{{"spec", json::object()}});
  ASSERT_FALSE(missingPatch);
  EXPECT_TRUE(Is(missingPatch.error(), ErrNotFound));
  EXPECT_EQ(missingPatch.error().Text(), "patch " + inst + "-gone: not found");
  (void)proxy.Take();

  // ---- A collection by Get with no name ----
  auto all = c.Get(bg, kInstallationsPath, "");
  ASSERT_TRUE(all) << all.error().Text();
  EXPECT_EQ(one(proxy).target, std::string(kInstallationsPath));
  bool listed = false;
  const json allItems = json::parse(*all)["items"];
  for (const json& item : allItems) listed = listed || item["metadata"]["name"] == inst;
  EXPECT_TRUE(listed);

  // ---- List with a label selector ----
  const std::string secrets = EnvSecretPath(ns.Name());
  auto labelled = [&](const std::string& name, json labels) {
    return json{{"apiVersion", "v1"},
                {"kind", "Secret"},
                {"metadata", {{"name", name}, {"namespace", ns.Name()}, {"labels", labels}}},
                {"stringData", {{"k", "v"}}}};
  };
  // The selector "a=b,c" means label a equals b and label c exists. Only with-c matches: without-c
  // lacks c, and other-a has a=z.
  ASSERT_TRUE(c.Apply(bg, secrets, "with-c", labelled("with-c", {{"a", "b"}, {"c", "1"}})));
  ASSERT_TRUE(c.Apply(bg, secrets, "without-c", labelled("without-c", {{"a", "b"}})));
  ASSERT_TRUE(c.Apply(bg, secrets, "other-a", labelled("other-a", {{"a", "z"}, {"c", "1"}})));
  (void)proxy.Take();
  auto list = c.List(bg, secrets, "a=b,c");
  ASSERT_TRUE(list) << list.error().Text();
  e = one(proxy);
  // In the query, '=' goes as %3D and ',' as %2C.
  EXPECT_EQ(e.target, secrets + "?labelSelector=a%3Db%2Cc");
  expectHeaders(e, *token, "", true);
  std::vector<std::string> names;
  const json items = json::parse(*list)["items"];
  for (const json& item : items) names.push_back(item["metadata"]["name"]);
  EXPECT_THAT(names, ElementsAre("with-c"));
  auto everything = c.List(bg, secrets, "");
  ASSERT_TRUE(everything);
  EXPECT_EQ(one(proxy).target, secrets);
  // The three secrets applied above are the only ones the namespace lists.
  EXPECT_EQ(json::parse(*everything)["items"].size(), 3u);

  // ---- Error texts: the server's body quoted, cut at 400 bytes ----
  json bad = labelled("bad", json::object());
  bad["stringData"] = json::object();
  // The twelve keys contain spaces, which the server refuses as Secret keys. Each is named in the
  // 422 body, which makes it longer than kQuotedBodyBytes.
  for (int i = 0; i < 12; ++i) bad["stringData"][fmt::format("not a valid key {}", i)] = "v";
  auto refused = c.Apply(bg, secrets, "bad", bad);
  ASSERT_FALSE(refused);
  e = one(proxy);
  EXPECT_EQ(e.status, 422);
  ASSERT_GT(e.answer.size(), kQuotedBodyBytes);
  EXPECT_EQ(refused.error().Text(), "apply bad: 422 Unprocessable Entity: " + CutHead(e.answer, kQuotedBodyBytes));
  EXPECT_THAT(refused.error().Text(), ::testing::EndsWith("\xE2\x80\xA6"));
  // What the role does not grant: the server's short answer, whole.
  auto forbidden = c.List(bg, "/api/v1/nodes", "");
  ASSERT_FALSE(forbidden);
  e = one(proxy);
  ASSERT_LE(e.answer.size(), kQuotedBodyBytes);
  EXPECT_EQ(forbidden.error().Text(), "list /api/v1/nodes: 403 Forbidden: " + e.answer);

  // ---- Delete, of a present and of a missing object; not found after ----
  ASSERT_TRUE(c.Delete(bg, kInstallationsPath, inst));
  e = one(proxy);
  EXPECT_EQ(e.method, "DELETE");
  EXPECT_EQ(e.target, std::string(kInstallationsPath) + "/" + inst);
  EXPECT_EQ(e.body, "");
  expectHeaders(e, *token, "", true);
  // The second delete finds nothing; the server's 404 still counts as success for Delete.
  ASSERT_TRUE(c.Delete(bg, kInstallationsPath, inst));
  EXPECT_EQ(one(proxy).status, 404);
  auto gone = c.Get(bg, kInstallationsPath, inst);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(Is(gone.error(), ErrNotFound));
  EXPECT_EQ(gone.error().Text(), "get " + inst + ": not found");
}

TEST_F(ClusterClientTest, LogsAndPodsOfARealPod) {
  TAVRIN_SHARED_KUBECLUSTER(cluster);
  testkit::TestNamespace ns(cluster, "k8sapi-logs");
  ASSERT_TRUE(ns.ok()) << ns.error();
  auto token = cluster.ServiceAccountToken(
      ns.Name(), "agent",
      {.rules = json::array({rule({""}, {"pods", "pods/log"}, {"get", "list"}), rule({""}, {"events"}, {"list"})})});
  ASSERT_TRUE(token) << token.error().Text();
  // nodeName pins the pod and imagePullPolicy Never uses the local image, so the pod runs without
  // scheduling or a pull. It prints five lines and exits 3, which leaves its phase Failed.
  const json pod = {
      {"apiVersion", "v1"},
      {"kind", "Pod"},
      {"metadata", {{"name", "talker"}, {"labels", {{"role", "talker"}}}}},
      {"spec",
       {{"restartPolicy", "Never"},
        {"nodeName", cluster.NodeName()},
        {"terminationGracePeriodSeconds", 0},
        {"containers",
         json::array({{{"name", "main"},
                       {"image", cluster.BusyboxImage()},
                       {"imagePullPolicy", "Never"},
                       {"command", {"sh", "-c", "for i in 1 2 3 4 5; do echo line $i; done; exit 3"}}}})}}}};
  ASSERT_TRUE(cluster.Call("POST", "/api/v1/namespaces/" + ns.Name() + "/pods", pod));
  ASSERT_TRUE(cluster.WaitPodDone(ns.Name(), "talker"));

  RecordingProxy proxy(*pki_, cluster);
  Client c(proxy.URL(), *token, ns.Name(), pki_->Read("ca.pem"));
  const std::string logPath = "/api/v1/namespaces/" + ns.Name() + "/pods/talker/log";
  struct Case {
    int64_t tail, limit;
    std::string query, want;
  };
  const std::vector<Case> cases = {
      {0, 0, "?container=main", "line 1\nline 2\nline 3\nline 4\nline 5\n"},
      {2, 0, "?container=main&tailLines=2", "line 4\nline 5\n"},
      {0, 7, "?container=main&limitBytes=7", "line 1\n"},
      {2, 3, "?container=main&limitBytes=3&tailLines=2", "lin"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.query);
    auto log = c.LogsWith(bg, ns.Name(), "talker", "main", k.tail, k.limit);
    ASSERT_TRUE(log) << log.error().Text();
    EXPECT_EQ(*log, k.want);
    Exchange e = one(proxy);
    EXPECT_EQ(e.method, "GET");
    EXPECT_EQ(e.target, logPath + k.query);
    // Log reads go without an Accept header.
    expectHeaders(e, *token, "", false);
  }
  auto noSuch = c.Logs(bg, ns.Name(), "talker", "nope");
  ASSERT_FALSE(noSuch);
  // An unknown container is a 400 whose quoted body is the server's JSON status.
  EXPECT_THAT(noSuch.error().Text(), StartsWith("logs talker/nope: 400 Bad Request: {"));
  (void)proxy.Take();

  // The records read back from the real server.
  auto got = c.Get(bg, "/api/v1/namespaces/" + ns.Name() + "/pods", "talker");
  ASSERT_TRUE(got) << got.error().Text();
  auto decoded = DecodePod(*got);
  ASSERT_TRUE(decoded) << decoded.error().Text();
  EXPECT_EQ(decoded->Metadata.Namespace, ns.Name());
  EXPECT_EQ(decoded->Spec.NodeName, cluster.NodeName());
  EXPECT_EQ(decoded->Status.Phase, "Failed");
  EXPECT_EQ(decoded->Status.FailedContainer(), "main");
  EXPECT_GT(decoded->Metadata.CreationTimestamp.time_since_epoch().count(), 0);
  EXPECT_FALSE(decoded->Metadata.UID.empty());
  // The kubelet's events about the pod, picked by a field selector.
  std::vector<Event> events;
  // Events of the pod may appear after it ends, so the list is retried every 250 ms for up to 30
  // s. A failed List or an empty list retries. An undecodable body stops the loop so its
  // expectation reports it.
  auto listed = PollUntil(bg, std::chrono::milliseconds(250), std::chrono::seconds(30), [&] {
    auto body = c.List(bg, "/api/v1/namespaces/" + ns.Name() + "/events", "",
                       "involvedObject.kind=Pod,involvedObject.name=talker");
    if (!body) return false;
    auto read = DecodeEventList(*body);
    EXPECT_TRUE(read) << read.error().Text();
    if (read) events = std::move(*read);
    return !read || !events.empty();
  });
  // A timeout or an error both count as no event.
  ASSERT_TRUE(listed.value_or(false)) << "no event of the pod";
  for (const Event& e : events) {
    EXPECT_EQ(e.InvolvedObject.Kind, "Pod");
    EXPECT_EQ(e.InvolvedObject.Name, "talker");
    EXPECT_EQ(e.InvolvedObject.UID, decoded->Metadata.UID);
    EXPECT_FALSE(e.Reason.empty());
    EXPECT_GE(e.Occurrences(), 1);
  }
  auto list = c.List(bg, "/api/v1/namespaces/" + ns.Name() + "/pods", "role=talker");
  ASSERT_TRUE(list);
  auto pods = DecodePodList(*list);
  ASSERT_TRUE(pods) << pods.error().Text();
  ASSERT_EQ(pods->size(), 1u);
  EXPECT_EQ((*pods)[0].Metadata.Name, "talker");
  // Nodes are read with the cluster's own rights, since the agent's role has none there.
  auto nodes = cluster.Request("GET", "/api/v1/nodes");
  ASSERT_TRUE(nodes);
  auto decodedNodes = DecodeNodeList(nodes->body);
  ASSERT_TRUE(decodedNodes) << decodedNodes.error().Text();
  ASSERT_FALSE(decodedNodes->empty());
  EXPECT_FALSE((*decodedNodes)[0].Arch().empty());
}

// InCluster with a pod's service-account directory reaches the API server
// directly: its CA alone is trusted, the proxy variables are not followed.
TEST_F(ClusterClientTest, InClusterTrustsTheClusterCAAndNoProxy) {
  TAVRIN_SHARED_KUBECLUSTER(cluster);
  testkit::TestNamespace ns(cluster, "k8sapi-tls");
  ASSERT_TRUE(ns.ok()) << ns.error();
  auto token = cluster.ServiceAccountToken(ns.Name(), "agent",
                                           {.rules = json::array({rule({""}, {"secrets"}, {"get", "list"})})});
  ASSERT_TRUE(token) << token.error().Text();
  testkit::TempDir dir("tavrin-sa-");
  auto sa = testkit::WriteServiceAccountDir(cluster, dir.path(), *token, ns.Name());
  ASSERT_TRUE(sa) << sa.error().Text();
  InClusterSource src;
  src.sa_dir = sa->path;
  // The directory's environment comes as "NAME=value" strings, and a name is found by its "NAME="
  // prefix.
  src.env = [&](const std::string& k) {
    for (const std::string& kv : sa->env) {
      if (kv.starts_with(k + "=")) return kv.substr(k.size() + 1);
    }
    return std::string();
  };
  const std::vector<const char*> proxies = {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"};
  // Port 9 on loopback has no listener. A client that followed these variables would fail instead
  // of reaching the API server.
  for (const char* n : proxies) ::setenv(n, "http://127.0.0.1:9", 1);
  ::unsetenv("NO_PROXY");
  ::unsetenv("no_proxy");
  auto c = InCluster(src);
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ((*c)->Namespace(), ns.Name());
  auto list = (*c)->List(bg, EnvSecretPath(ns.Name()), "");
  // A server certificate of another CA: the exchange fails.
  Client stranger((*c)->BaseURL(), *token, ns.Name(), pki_->Read("ca.pem"));
  auto refused = stranger.List(bg, EnvSecretPath(ns.Name()), "");
  // The variables are unset before any ASSERT, so an early return cannot leave them set for later
  // tests. Both calls above were made while they were set.
  for (const char* n : proxies) ::unsetenv(n);
  ASSERT_TRUE(list) << list.error().Text();
  EXPECT_EQ(json::parse(*list)["kind"], "SecretList");
  ASSERT_FALSE(refused);
  // The stranger trusts the test PKI's CA instead of the cluster's, so the real server's
  // certificate fails the TLS exchange. The text shows the wrapped transport error after the
  // operation.
  EXPECT_THAT(refused.error().Text(), StartsWith("list " + EnvSecretPath(ns.Name()) + ": Get \""));
}

}  // namespace
}  // namespace tavrin::k8sapi
