/*
 * Starts or attaches to a throwaway Kubernetes cluster and drives it as admin over HTTPS.
 * KubeCluster::Start either loads a running cluster's directory named by the environment variable
 * and checks /readyz, or runs the cluster script to start one that it owns and stops when
 * destroyed. load fills every field from cluster.env and builds the HTTP client; Request and Call
 * sit on that client, and every other method goes through them. ServiceAccountToken applies the
 * account, binds its rules through bind, which waits until the authorizer agrees, and only then
 * asks for a token. TestNamespace makes a namespace with a random suffix and deletes it on
 * destruction, together with the cluster-scoped RBAC objects labelled with its name.
 */
#include "testing/kubecluster/kubecluster.h"

#include <unistd.h>

#include <fmt/format.h>

#include <cstdlib>
#include <map>

#include "internal/base/crypto.h"
#include "internal/base/encoding.h"
#include "internal/base/files.h"
#include "internal/base/process.h"
#include "internal/base/strings.h"
#include "testing/dbserver/scratch.h"

namespace tavrin::testkit {

namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// The cluster's control script; runScript calls it with a subcommand ("start", "stop" or "import")
// and its arguments.
constexpr const char* kScript = TAVRIN_KUBECLUSTER_SCRIPT;
// Field manager for the server-side apply PATCHes; with force=true a repeated apply takes over the
// fields instead of failing on a conflict.
constexpr const char* kFieldManager = "tavrin-testkit";
// Cluster-wide objects made for a namespace carry its name here, so that
// deleting the namespace finds them.
constexpr const char* kNamespaceLabel = "tavrin.test/namespace";
// Poll interval for DeleteNamespace and WaitPodDone.
constexpr Duration kPoll = 200ms;

// Error text for a failed answer: the status, then the body shortened by CutTail at 2000 and
// trimmed, e.g. "403: {...}".
std::string quoteBody(const httpc::Response& r) {
  return fmt::format("{}: {}", r.status, TrimSpace(CutTail(r.body, 2000)));
}

// Parses KEY=VALUE lines, splitting at the first '=', so "A=b=c" gives A -> "b=c". Lines without
// '=' are skipped, a later duplicate key wins, and quotes are kept as they are.
Result<std::map<std::string, std::string>> readEnvFile(const std::string& path) {
  TAVRIN_ASSIGN(std::string text, fs::ReadFile(path));
  std::map<std::string, std::string> out;
  for (const std::string& line : Split(text, "\n")) {
    auto eq = line.find('=');
    if (eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return out;
}

std::string scriptEnvPath() { return "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"; }

// Runs the script with `args` after it, giving ClientEnv the fixed PATH above so that the script
// finds its system tools. Returns what the script printed.
Result<std::string> runScript(std::vector<std::string> args, std::string_view what) {
  proc::Spec spec;
  spec.argv = {kScript};
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  spec.env = ClientEnv({"PATH="}, {scriptEnvPath()});
  return RunCaptured(spec, what);
}

// A DNS label from a test's prefix: lower case, letters, digits and "-".
std::string labelFrom(std::string_view prefix) {
  // Example: "My_Test" maps to "my-test", and "--Foo!" to "--foo-", then "foo" once the dashes are
  // trimmed.
  std::string out;
  for (char c : prefix) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    out.push_back(ok ? c : '-');
  }
  while (!out.empty() && out.front() == '-') out.erase(out.begin());
  // The cut comes before the trailing dashes are trimmed, so a cut that lands on a '-' still
  // leaves no trailing dash. With "-" and 8 hex digits added, a name stays at 49 characters or
  // fewer.
  if (out.size() > 40) out.resize(40);
  while (!out.empty() && out.back() == '-') out.pop_back();
  // A prefix with no usable characters still gives a valid label.
  return out.empty() ? "t" : out;
}

// The namespace key is set only for namespaced objects, so a cluster-scoped ClusterRole carries
// just its name.
json metaFor(const std::string& name, const std::string& ns) {
  json m = {{"name", name}};
  if (!ns.empty()) m["namespace"] = ns;
  return m;
}

}  // namespace

// A non-empty environment variable means a cluster is already running, so the local tools are not
// checked. Otherwise the reason the tools are missing, if any, is returned.
std::optional<std::string> KubeClusterUnavailable() {
  const char* dir = std::getenv(kKubeClusterEnv);
  if (dir != nullptr && *dir != '\0') return std::nullopt;
  return KubeClusterToolsMissing();
}

std::optional<std::string> KubeClusterToolsMissing() {
  if (::geteuid() != 0) return "the test cluster needs root (its kubelet and containerd do)";
  if (!fs::Exists("/usr/local/go/bin/go") && proc::LookPath("go").empty()) {
    return "no Go toolchain to build the test cluster's programs (/usr/local/go/bin/go or go on PATH)";
  }
  std::vector<std::string> missing;
  // Every missing tool and file is collected, so one message names them all.
  for (const char* tool : {"etcd", "containerd", "containerd-shim-runc-v2", "runc", "ctr", "openssl", "curl", "python3",
                           "gcc", "ip", "iptables"}) {
    if (proc::LookPath(tool).empty()) missing.push_back(tool);
  }
  for (const char* file : {"/usr/lib/cni/bridge", "/usr/lib/cni/host-local", "/usr/lib/cni/loopback", "/bin/busybox"}) {
    if (!fs::Exists(file)) missing.push_back(file);
  }
  if (missing.empty()) return std::nullopt;
  return fmt::format("the test cluster needs {} (scripts/deps.sh installs them)", Join(missing, ", "));
}

Result<std::unique_ptr<KubeCluster>> KubeCluster::Start() {
  std::unique_ptr<KubeCluster> c(new KubeCluster());
  const char* named = std::getenv(kKubeClusterEnv);
  if (named != nullptr && *named != '\0') {
    // An attached cluster is not owned (owned_ stays false), so its destructor never stops it.
    TAVRIN_TRY(c->load(named));
    TAVRIN_ASSIGN(httpc::Response ready, c->Request("GET", "/readyz"));
    if (ready.status != 200) {
      return Fail(fmt::format("the cluster in {} ({}) is not ready: {}", named, kKubeClusterEnv, quoteBody(ready)));
    }
    return c;
  }
  // --watch-pid ties the cluster to this process. The script prints the cluster's directory, which
  // is trimmed before it is loaded.
  TAVRIN_ASSIGN(std::string out,
                runScript({"start", "--watch-pid", std::to_string(::getpid())}, "start the test cluster"));
  const std::string dir = TrimSpaceCopy(out);
  // owned_ is set before load so a later failure can stop the cluster. It is reset after that
  // explicit stop so the destructor of `c` does not stop the cluster a second time.
  c->owned_ = true;
  auto loaded = c->load(dir);
  if (!loaded) {
    (void)runScript({"stop", dir}, "stop the test cluster");
    c->owned_ = false;
    return Fail(loaded.error());
  }
  return c;
}

// Every key must be present and non-empty, or loading fails at the first missing one. A
// non-numeric port becomes 0 through atoi.
Status KubeCluster::load(const std::string& dir) {
  dir_ = dir;
  TAVRIN_ASSIGN(auto env, readEnvFile(fs::Join(dir, "cluster.env")));
  auto get = [&](const char* key) -> Result<std::string> {
    auto it = env.find(key);
    if (it == env.end() || it->second.empty()) return Fail(fmt::format("{}/cluster.env lacks {}", dir, key));
    return it->second;
  };
  TAVRIN_ASSIGN(server_, get("TAVRIN_KUBE_SERVER"));
  TAVRIN_ASSIGN(host_, get("TAVRIN_KUBE_HOST"));
  TAVRIN_ASSIGN(std::string port, get("TAVRIN_KUBE_PORT"));
  port_ = std::atoi(port.c_str());
  TAVRIN_ASSIGN(caFile_, get("TAVRIN_KUBE_CA"));
  TAVRIN_ASSIGN(node_, get("TAVRIN_KUBE_NODE"));
  TAVRIN_ASSIGN(busybox_, get("TAVRIN_KUBE_BUSYBOX"));
  TAVRIN_ASSIGN(podGateway_, get("TAVRIN_KUBE_POD_GATEWAY"));
  TAVRIN_ASSIGN(auditLog_, get("TAVRIN_KUBE_AUDIT_LOG"));
  TAVRIN_ASSIGN(std::string tokenFile, get("TAVRIN_KUBE_TOKEN_FILE"));
  TAVRIN_ASSIGN(caPem_, fs::ReadFile(caFile_));
  TAVRIN_ASSIGN(std::string token, fs::ReadFile(tokenFile));
  // The admin token is trimmed of whitespace such as a trailing newline before it goes into the
  // Bearer header.
  adminToken_ = TrimSpaceCopy(token);
  http_ = std::make_unique<httpc::Client>(httpc::Options{.timeout = 30s, .ca_pem = caPem_, .tls12_min = true});
  return {};
}

// Only a cluster this object started is stopped; a failure is printed rather than thrown.
KubeCluster::~KubeCluster() {
  if (!owned_) return;
  auto stopped = runScript({"stop", dir_}, "stop the test cluster");
  if (!stopped) fmt::print(stderr, "{}\n", stopped.error().Text());
}

// An empty `token` means the admin token is used. A status outside 2xx is not an error here:
// callers check r.status themselves.
Result<httpc::Response> KubeCluster::Request(std::string_view method, std::string_view path, std::string_view body,
                                             std::string_view contentType, std::string_view token) const {
  httpc::Request req;
  req.method = std::string(method);
  req.url = server_ + std::string(path);
  req.headers = {{"Authorization", "Bearer " + std::string(token.empty() ? adminToken_ : token)},
                 {"Accept", "application/json"}};
  // Content-Type is sent only with a body.
  if (!body.empty()) req.headers.emplace_back("Content-Type", std::string(contentType));
  req.body = std::string(body);
  // The answer is capped at 64 << 20 bytes, which is 64 MiB.
  return http_->Do(Context::Background(), req, 64 << 20);
}

// A null body sends no body at all. A non-2xx answer or a body that is not JSON fails, and an
// empty answer gives a null json.
Result<json> KubeCluster::Call(std::string_view method, std::string_view path, const json& body) const {
  std::string text;
  std::string_view type = "application/json";
  if (!body.is_null()) text = body.dump();
  // Every PATCH through Call is a server-side apply, so the body must be a whole object with
  // apiVersion and kind.
  if (method == "PATCH") type = "application/apply-patch+yaml";  // JSON is YAML, and no bare y/n turns boolean
  TAVRIN_ASSIGN(httpc::Response r, Request(method, path, text, type));
  if (r.status < 200 || r.status > 299) return Fail(fmt::format("{} {}: {}", method, path, quoteBody(r)));
  if (TrimSpace(r.body).empty()) return json();
  auto parsed = json::parse(r.body, nullptr, false);
  if (parsed.is_discarded()) return Fail(fmt::format("{} {}: the answer is not JSON: {}", method, path, r.body));
  return parsed;
}

Result<std::string> KubeCluster::CreateNamespace(std::string_view prefix) const {
  TAVRIN_ASSIGN(Bytes random, crypto::RandomBytes(4));
  // 4 random bytes give 8 hex digits, e.g. "dr-1a2b3c4d".
  const std::string name = labelFrom(prefix) + "-" + HexEncode(random);
  TAVRIN_TRY(Call("POST", "/api/v1/namespaces", {{"metadata", {{"name", name}}}}));
  return name;
}

Status KubeCluster::DeleteNamespace(const std::string& name, bool wait, Duration limit) const {
  const std::string path = "/api/v1/namespaces/" + name;
  TAVRIN_ASSIGN(httpc::Response r, Request("DELETE", path));
  // A 404 counts as success, so deleting a namespace twice is harmless.
  if (r.status != 404 && (r.status < 200 || r.status > 299)) {
    return Fail(fmt::format("delete namespace {}: {}", name, quoteBody(r)));
  }
  // Cluster-scoped RBAC objects do not go with the namespace, so bind labels them and they are
  // removed here by selector.
  const std::string selector = "?labelSelector=" + PercentEncode(std::string(kNamespaceLabel) + "=" + name);
  for (const char* kind : {"clusterrolebindings", "clusterroles"}) {
    TAVRIN_TRY(Call("DELETE", fmt::format("/apis/rbac.authorization.k8s.io/v1/{}{}", kind, selector)));
  }
  // Without `wait`, the call returns once the deletions are requested. This is how TestNamespace's
  // destructor uses it.
  if (!wait) return {};
  int last = 0;
  TAVRIN_ASSIGN(bool gone, PollUntil(Context::Background(), kPoll, limit, [&] {
                  auto got = Request("GET", path);
                  // `last` is 0 when the request itself failed, so the failure message separates
                  // "no answer" from a status.
                  last = got ? got->status : 0;
                  return last == 404;
                }));
  if (!gone)
    return Fail(fmt::format("namespace {} still there after {} (last answer {})", name, FormatDuration(limit), last));
  return {};
}

Status KubeCluster::bind(const std::string& ns, const std::string& account, const Grant& grant) const {
  const std::string rbac = "/apis/rbac.authorization.k8s.io/v1";
  // Cluster-scoped names must be unique across namespaces, so they include ns, e.g.
  // "tavrin-test-dr-1a2b3c4d-agent". A namespaced Role only needs the account. The role and its
  // binding share the name.
  const std::string role =
      grant.clusterWide ? fmt::format("tavrin-test-{}-{}", ns, account) : fmt::format("tavrin-test-{}", account);
  const std::string roleNs = grant.clusterWide ? "" : ns;
  json meta = metaFor(role, roleNs);
  if (grant.clusterWide) meta["labels"] = {{kNamespaceLabel, ns}};
  const std::string roleKind = grant.clusterWide ? "ClusterRole" : "Role";
  const std::string roles = grant.clusterWide ? rbac + "/clusterroles" : rbac + "/namespaces/" + ns + "/roles";
  const std::string bindings =
      grant.clusterWide ? rbac + "/clusterrolebindings" : rbac + "/namespaces/" + ns + "/rolebindings";
  const std::string query = fmt::format("?fieldManager={}&force=true", kFieldManager);
  TAVRIN_TRY(Call("PATCH", roles + "/" + role + query,
                  {{"apiVersion", "rbac.authorization.k8s.io/v1"},
                   {"kind", roleKind},
                   {"metadata", meta},
                   {"rules", grant.rules}}));
  TAVRIN_TRY(Call("PATCH", bindings + "/" + role + query,
                  {{"apiVersion", "rbac.authorization.k8s.io/v1"},
                   {"kind", roleKind + "Binding"},
                   {"metadata", meta},
                   {"roleRef", {{"apiGroup", "rbac.authorization.k8s.io"}, {"kind", roleKind}, {"name", role}}},
                   {"subjects", json::array({{{"kind", "ServiceAccount"}, {"name", account}, {"namespace", ns}}})}}));

  // The authorizer learns of bindings from a watch: until it has, the
  // token would be refused what it was just granted.
  if (grant.rules.empty()) return {};
  // Only the first rule is probed, using its first verb, group and resource. For example,
  // {apiGroups:[""], resources:["pods"], verbs:["get"]} checks "get pods" in the core group.
  const json& rule = grant.rules.at(0);
  auto first = [&](const char* key) -> std::string {
    auto it = rule.find(key);
    return it != rule.end() && it->is_array() && !it->empty() && it->at(0).is_string() ? it->at(0).get<std::string>()
                                                                                       : "";
  };
  json attrs = {{"verb", first("verbs")}, {"group", first("apiGroups")}, {"resource", first("resources")}};
  // Namespaced grants are checked within ns; cluster-wide grants are checked with no namespace.
  if (!grant.clusterWide) attrs["namespace"] = ns;
  // "*" covers every verb, so "get" stands for it. An empty or "*" resource cannot be probed, and
  // the check is skipped.
  if (attrs["verb"] == "*") attrs["verb"] = "get";
  if (attrs["resource"] == "" || attrs["resource"] == "*") return {};
  const json review = {{"apiVersion", "authorization.k8s.io/v1"},
                       {"kind", "SubjectAccessReview"},
                       {"spec",
                        {{"user", fmt::format("system:serviceaccount:{}:{}", ns, account)},
                         {"groups", {"system:serviceaccounts", "system:serviceaccounts:" + ns, "system:authenticated"}},
                         {"resourceAttributes", attrs}}}};
  std::string lastAnswer;
  // Polls every 50ms for up to 20s. lastAnswer holds the last review or error for the failure
  // message.
  TAVRIN_ASSIGN(bool allowed, PollUntil(Context::Background(), 50ms, 20s, [&] {
                  auto r = Call("POST", "/apis/authorization.k8s.io/v1/subjectaccessreviews", review);
                  lastAnswer = r ? r->dump() : r.error().Text();
                  return r && r->value("/status/allowed"_json_pointer, false);
                }));
  if (!allowed) return Fail(fmt::format("the grant to {}/{} never took effect: {}", ns, account, lastAnswer));
  return {};
}

// The order matters: the account must exist before the binding and the token request, and bind
// waits until the grant is visible, so the returned token is usable at once. Re-applying an
// existing account or grant replaces its rules.
Result<std::string> KubeCluster::ServiceAccountToken(const std::string& ns, const std::string& account,
                                                     const Grant& grant, std::chrono::seconds expiry) const {
  const std::string accounts = "/api/v1/namespaces/" + ns + "/serviceaccounts";
  TAVRIN_TRY(Call("PATCH", fmt::format("{}/{}?fieldManager={}&force=true", accounts, account, kFieldManager),
                  {{"apiVersion", "v1"}, {"kind", "ServiceAccount"}, {"metadata", metaFor(account, ns)}}));
  TAVRIN_TRY(bind(ns, account, grant));
  TAVRIN_ASSIGN(json answer, Call("POST", fmt::format("{}/{}/token", accounts, account),
                                  {{"apiVersion", "authentication.k8s.io/v1"},
                                   {"kind", "TokenRequest"},
                                   {"spec", {{"expirationSeconds", expiry.count()}}}}));
  std::string token = answer.value("/status/token"_json_pointer, std::string());
  if (token.empty()) return Fail(fmt::format("token request for {}/{} gave no token", ns, account));
  return token;
}

Status KubeCluster::ImportImage(const std::string& archive) const {
  TAVRIN_TRY(runScript({"import", dir_, archive}, "import " + archive));
  return {};
}

// Errors from the API are recorded and polling goes on. The pod is done once its phase is
// Succeeded or Failed, and the last object read is returned.
Result<json> KubeCluster::WaitPodDone(const std::string& ns, const std::string& pod, Duration limit) const {
  const std::string path = fmt::format("/api/v1/namespaces/{}/pods/{}", ns, pod);
  json last;
  std::string failure;
  TAVRIN_ASSIGN(bool done, PollUntil(Context::Background(), kPoll, limit, [&] {
                  auto got = Call("GET", path);
                  if (!got) {
                    failure = got.error().Text();
                    return false;
                  }
                  last = *got;
                  const std::string phase = last.value("/status/phase"_json_pointer, std::string());
                  return phase == "Succeeded" || phase == "Failed";
                }));
  if (!done) {
    // On timeout, the message shows the pod's last status, or the last error if the pod was never
    // read.
    return Fail(fmt::format("pod {}/{} not done after {}: {}", ns, pod, FormatDuration(limit),
                            last.is_null() ? failure : last.value("status", json::object()).dump()));
  }
  return last;
}

Result<std::string> KubeCluster::PodLog(const std::string& ns, const std::string& pod,
                                        const std::string& container) const {
  // The container name is percent-encoded into the query. Only a 200 answer is accepted, and the
  // log is returned as raw text.
  const std::string path =
      fmt::format("/api/v1/namespaces/{}/pods/{}/log?container={}", ns, pod, PercentEncode(container));
  TAVRIN_ASSIGN(httpc::Response r, Request("GET", path));
  if (r.status != 200) return Fail(fmt::format("log of {}/{}: {}", ns, pod, quoteBody(r)));
  return r.body;
}

Result<KubeCluster*> SharedKubeCluster() { return SharedServer<KubeCluster>(); }

// A failure to create leaves name_ empty and keeps the reason in error_; callers check ok().
TestNamespace::TestNamespace(const KubeCluster& cluster, std::string_view prefix) : cluster_(cluster) {
  auto made = cluster.CreateNamespace(prefix);
  if (made) {
    name_ = *made;
  } else {
    error_ = made.error().Text();
  }
}

// Deletion does not wait for the namespace to go. A failure is only printed.
TestNamespace::~TestNamespace() {
  if (name_.empty()) return;
  auto deleted = cluster_.DeleteNamespace(name_, false);
  if (!deleted) fmt::print(stderr, "{}\n", deleted.error().Text());
}

// Writes the token, ca.crt and namespace files that an in-cluster client reads, with the directory
// at 0700 and the files at 0600. It returns the KUBERNETES_SERVICE_HOST and PORT variables that
// point such a client at this cluster.
Result<ServiceAccountDir> WriteServiceAccountDir(const KubeCluster& cluster, const std::string& dir,
                                                 const std::string& token, const std::string& ns) {
  TAVRIN_TRY(fs::MkdirAll(dir, 0700));
  TAVRIN_TRY(fs::WriteFileAtomic(fs::Join(dir, "token"), token, 0600));
  TAVRIN_TRY(fs::WriteFileAtomic(fs::Join(dir, "ca.crt"), cluster.CaPem(), 0600));
  TAVRIN_TRY(fs::WriteFileAtomic(fs::Join(dir, "namespace"), ns, 0600));
  return ServiceAccountDir{
      .path = dir,
      .env = {"KUBERNETES_SERVICE_HOST=" + cluster.Host(), "KUBERNETES_SERVICE_PORT=" + std::to_string(cluster.Port())},
  };
}

}  // namespace tavrin::testkit
