// What the end-to-end tests of a cluster's DR operations share: the built
// agent with the Kubernetes runtime, as it runs in a pod of the real test
// cluster, applying an installation through the stand-in operator and
// carrying out the operations the fake platform lists, in DR pods against
// database servers running as pods of the installation's namespace and a
// restic REST server the pods reach on the pod gateway.
//
//   class MyE2E : public e2ekit::AgentOnCluster {
//     void SetUp() override { ASSERT_NO_FATAL_FAILURE(setUpCluster("my", "tavrin-my-e2e-")); ... }
//   };
//   start(backupJSON); waitApplied(); list({opOf("op-1", "SNAPSHOT", dr)}); messageOf("op-1");
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "bundle/bundle.h"
#include "internal/backup/restic.h"
#include "internal/base/encoding.h"
#include "internal/base/files.h"
#include "internal/base/process.h"
#include "internal/base/strings.h"
#include "internal/base/time.h"
#include "internal/revision/revision.h"
#include "testing/agentproc/agent_process.h"
#include "testing/bundlezip/bundlezip.h"
#include "testing/fakeplatform/fake_platform.h"
#include "testing/k8skit/cluster_kit.h"
#include "testing/k8skit/dr_cluster.h"
#include "testing/kubecluster/kubecluster.h"
#include "testing/signer/signer.h"
#include "testing/standinoperator/standin_operator.h"
#include "testing/testutil/process.h"

extern char** environ;

namespace tavrin::ops::cluster::e2ekit {

using namespace std::chrono_literals;
using json = nlohmann::json;
using k8s::drtest::rule;

inline constexpr const char* kRepoPassword = "e2e-repo-pw-0815";
inline constexpr const char* kPairing = "pair-k8s";
// The selector of the DR pods and Secrets that are not a shipper's, as
// drLeft narrows it.
inline constexpr const char* kNotShipper = ",platform.tavrin.io%2Fdr-role%21%3Dshipper";
// The repository's name below the REST server's root.
inline constexpr const char* kRepoName = "shop";

// restic's REST server on this machine, listening where the pods reach it;
// stopped with the object.
class RestServer {
 public:
  RestServer(const std::string& listen, const std::string& dataDir) {
    const std::string bin = binary();
    if (bin.empty()) {
      error_ = "no rest-server in /var/cache/tavrin-test/docker/bin (testing/dockerkit/setup.sh builds it)";
      return;
    }
    std::vector<std::string> args = {bin, "--path", dataDir, "--listen", listen, "--no-auth"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, bin.c_str(), nullptr, nullptr, argv.data(), environ) != 0) {
      pid_ = -1;
      error_ = "rest-server did not start";
    }
  }
  ~RestServer() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
  RestServer(const RestServer&) = delete;
  RestServer& operator=(const RestServer&) = delete;
  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }

 private:
  static std::string binary() {
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/var/cache/tavrin-test/docker/bin", ec)) {
      const std::string name = e.path().filename().string();
      if (name.starts_with("rest-server-") && name.find(".tmp") == std::string::npos) return e.path().string();
    }
    return "";
  }
  pid_t pid_ = -1;
  std::string error_;
};

// What the agent of this build reads and writes in the cluster: the objects
// of an installation, and DR step pods with their Secrets and logs.
inline json agentRules() {
  return json::array({
      rule({""}, {"nodes", "services"}, {"get", "list"}),
      rule({"storage.k8s.io"}, {"storageclasses"}, {"list"}),
      rule({"snapshot.storage.k8s.io"}, {"volumesnapshotclasses"}, {"list"}),
      rule({"networking.k8s.io"}, {"ingressclasses"}, {"list"}),
      rule({"gateway.networking.k8s.io"}, {"gatewayclasses"}, {"list"}),
      rule({"platform.tavrin.io"}, {"installations", "links"}, {"get", "list", "create", "patch"}),
      rule({""}, {"namespaces"}, {"get", "create", "patch"}),
      rule({""}, {"secrets"}, {"get", "list", "create", "patch", "delete"}),
      rule({""}, {"pods"}, {"get", "list", "create", "patch", "delete"}),
      rule({""}, {"pods/log"}, {"get"}),
      rule({""}, {"persistentvolumeclaims"}, {"get"}),
  });
}

// Runs `docker` with `args` (and `in` on its standard input).
[[nodiscard]] inline Status runDocker(std::vector<std::string> args, std::optional<std::string> in = std::nullopt) {
  args.insert(args.begin(), "docker");
  auto out = proc::Run(Context::Background(), {.argv = args, .stdin_data = std::move(in)});
  if (!out) return Fail(Join(args, " ") + ": " + out.error().Text());
  return {};
}

// An image made from the Debian test image without a build.
struct DerivedImage {
  std::string ref{};
  // Runs as root in a container of the Debian image, with `input` on its
  // standard input and the files of the directory `copyIn` (when set)
  // below /tmp/in.
  std::string script{};
  std::optional<std::string> input{};
  std::string copyIn{};
  // Dockerfile instructions the commit applies.
  std::vector<std::string> changes{};
  // Further names of the image in the cluster.
  std::vector<std::string> aliases{};
};

// Makes the image, saves it under `dir` and imports it into the cluster.
[[nodiscard]] inline Status deriveDebianImage(const testkit::KubeCluster& cluster, const std::string& dir,
                                              const DerivedImage& want) {
  const std::string name = "tavrin-derive-" + std::to_string(getpid());
  Discard(runDocker({"rm", "-f", name}), "a container left by an earlier run, if any");
  TAVRIN_TRY(runDocker({"create", "-i", "--name", name, "--user", "0", "--entrypoint", "sh", "--network", "none",
                        "tavrin-test/debian:latest", "-c", want.script}));
  Status made;
  if (!want.copyIn.empty()) made = runDocker({"cp", want.copyIn + "/.", name + ":/tmp/in"});
  if (made) made = runDocker({"start", "-a", "-i", name}, want.input);
  std::vector<std::string> commit = {"commit"};
  for (const std::string& c : want.changes) commit.insert(commit.end(), {"--change", c});
  commit.insert(commit.end(), {name, want.ref});
  if (made) made = runDocker(commit);
  Discard(runDocker({"rm", "-f", name}), "the container has served");
  TAVRIN_TRY(made);
  const std::string archive = fs::Join(dir, "derived-image.tar");
  TAVRIN_TRY(runDocker({"save", "-o", archive, want.ref}));
  TAVRIN_TRY(cluster.ImportImage(archive));
  Discard(fs::Remove(archive), "the image is in the cluster");
  const std::string ctr = "--address=" + cluster.Dir() + "/containerd/containerd.sock";
  for (const std::string& alias : want.aliases) {
    auto tagged =
        proc::Run(Context::Background(),
                  {.argv = {"ctr", ctr, "-n", "k8s.io", "images", "tag", "--force", "docker.io/" + want.ref, alias}});
    if (!tagged) return Fail("tag the image " + want.ref + " as " + alias + ": " + tagged.error().Text());
  }
  return {};
}

// The image the agent runs restic in ("restic/restic:0.17.3") in the
// cluster: the Debian test image, whose restic (0.14) lacks the option
// --retry-lock that the agent passes since 0.16, with a restic first on its
// PATH that drops that option, as the fake docker does for the host tests.
[[nodiscard]] inline Status importResticImage(const testkit::KubeCluster& cluster, const std::string& dir) {
  const std::string wrapper =
      "#!/bin/sh\n"
      "skip=0\n"
      "for a do\n"
      "  shift\n"
      "  if [ \"$skip\" = 1 ]; then skip=0; continue; fi\n"
      "  case \"$a\" in --retry-lock) skip=1; continue ;; --retry-lock=*) continue ;; esac\n"
      "  set -- \"$@\" \"$a\"\n"
      "done\n"
      "exec /usr/bin/restic \"$@\"\n";
  return deriveDebianImage(cluster, dir,
                           {.ref = "tavrin-test/cdr-restic:1",
                            .script = "cat > /usr/local/bin/restic && chmod 0755 /usr/local/bin/restic",
                            .input = wrapper,
                            .aliases = {"docker.io/restic/restic:0.17.3"}});
}

// How a MariaDB server pod is made.
struct MariaPod {
  std::string name = "maria";
  // The server's options after "mariadbd".
  std::vector<std::string> options{};
  // Restarted in place when its server stops, its data kept on an emptyDir
  // volume; otherwise the pod ends with its server.
  bool restarts = false;
};

// A server pod of the Debian test image, `container` running `args`, with
// `env`; its data on an emptyDir at `dataDir` and the pod restarted in place
// when `restarts`; further volumes and their mounts.
inline json serverPod(const std::string& name, const std::string& container, const std::string& image,
                      const std::vector<std::string>& args, const json& env, bool restarts, const std::string& dataDir,
                      json volumes = json::array(), json mounts = json::array()) {
  if (restarts) {
    volumes.push_back({{"name", "data"}, {"emptyDir", json::object()}});
    mounts.push_back({{"name", "data"}, {"mountPath", dataDir}});
  }
  json c = {{"name", container}, {"image", image}, {"imagePullPolicy", "Never"}, {"args", args}, {"env", env}};
  if (!mounts.empty()) c["volumeMounts"] = mounts;
  json spec = {{"restartPolicy", restarts ? "Always" : "Never"},
               {"terminationGracePeriodSeconds", 2},
               {"containers", json::array({c})}};
  if (!volumes.empty()) spec["volumes"] = volumes;
  return {{"apiVersion", "v1"},
          {"kind", "Pod"},
          {"metadata", {{"name", name}, {"labels", {{"app", name}}}}},
          {"spec", spec}};
}

// Waits until the server of a pod's container has logged `ready` in its
// current run; the pod's address.
[[nodiscard]] inline Result<std::string> awaitServer(const testkit::KubeCluster& cluster, const std::string& ns,
                                                     const std::string& pod, const std::string& container,
                                                     const std::string& ready) {
  TAVRIN_ASSIGN(bool up, PollUntil(Context::Background(), 250ms, 180s, [&] {
                  auto log = cluster.PodLog(ns, pod, container);
                  return log && log->find(ready) != std::string::npos;
                }));
  if (!up) return Fail(fmt::format("the server in pod {}/{} never logged \"{}\"", ns, pod, ready));
  TAVRIN_ASSIGN(json got, cluster.Call("GET", "/api/v1/namespaces/" + ns + "/pods/" + pod));
  return got.value("/status/podIP"_json_pointer, std::string());
}

// The phrase MariaDB logs once the server that stays listens (the server of
// the initialisation listens on no port).
inline constexpr const char* kMariaReady = "port: 3306";

// A MariaDB server in a pod of the Debian test image, its root account behind
// `password` and the database "shop"; its address once it listens.
[[nodiscard]] inline Result<std::string> startMariaDB(const testkit::KubeCluster& cluster, const std::string& ns,
                                                      const std::string& image, const std::string& password,
                                                      const MariaPod& how = {}) {
  std::vector<std::string> args = {"mariadbd"};
  args.insert(args.end(), how.options.begin(), how.options.end());
  const json pod = serverPod(how.name, "mariadb", image, args,
                             json::array({{{"name", "MARIADB_ROOT_PASSWORD"}, {"value", password}},
                                          {{"name", "MARIADB_DATABASE"}, {"value", "shop"}}}),
                             how.restarts, "/var/lib/mysql");
  TAVRIN_TRY(k8s::drtest::startPod(cluster, ns, pod, "Running"));
  return awaitServer(cluster, ns, how.name, "mariadb", kMariaReady);
}

// The phrase PostgreSQL logs once it accepts connections.
inline constexpr const char* kPostgresReady = "database system is ready to accept connections";

// How a PostgreSQL server pod is made.
struct PostgresPod {
  std::string name = "pg";
  // The whole pg_hba.conf, kept outside the data directory in a ConfigMap of
  // the pod's name; empty: the one initdb made in the data directory, with a
  // catch-all host rule by password and no rule for replication from other
  // hosts.
  std::string hba{};
  bool restarts = false;
};

// A PostgreSQL 15 server in a pod of the Debian test image, the superuser
// "postgres" behind `password` and the database "shop"; its address once it
// accepts connections.
[[nodiscard]] inline Result<std::string> startPostgres(const testkit::KubeCluster& cluster, const std::string& ns,
                                                       const std::string& image, const std::string& password,
                                                       const PostgresPod& how) {
  std::vector<std::string> args = {"postgres"};
  json volumes = json::array();
  json mounts = json::array();
  if (!how.hba.empty()) {
    TAVRIN_TRY(cluster.Call("POST", "/api/v1/namespaces/" + ns + "/configmaps",
                            {{"apiVersion", "v1"},
                             {"kind", "ConfigMap"},
                             {"metadata", {{"name", how.name}}},
                             {"data", {{"pg_hba.conf", how.hba}}}}));
    args.insert(args.end(), {"-c", "hba_file=/etc/tavrin-pg/pg_hba.conf"});
    volumes.push_back({{"name", "hba"}, {"configMap", {{"name", how.name}, {"defaultMode", 0644}}}});
    mounts.push_back({{"name", "hba"}, {"mountPath", "/etc/tavrin-pg"}});
  }
  const json pod = serverPod(
      how.name, "postgres", image, args,
      json::array({{{"name", "POSTGRES_PASSWORD"}, {"value", password}}, {{"name", "POSTGRES_DB"}, {"value", "shop"}}}),
      how.restarts, "/var/lib/postgresql/data", volumes, mounts);
  TAVRIN_TRY(k8s::drtest::startPod(cluster, ns, pod, "Running"));
  return awaitServer(cluster, ns, how.name, "postgres", kPostgresReady);
}

// A statement on a PostgreSQL server as "postgres" from this machine; its
// output, or "ERROR " and why.
inline std::string psqlOn(const std::string& host, const std::string& password, const std::string& statement,
                          const std::string& db = "shop", int port = 5432) {
  auto out = proc::Run(Context::Background(),
                       {.argv = {"psql", "-X", "-q", "-t", "-A", "-v", "ON_ERROR_STOP=1", "-c", statement},
                        .env = proc::EnvironWith({"PGHOST=" + host, "PGPORT=" + std::to_string(port), "PGUSER=postgres",
                                                  "PGDATABASE=" + db, "PGPASSWORD=" + password})});
  if (!out) return "ERROR " + out.error().Text();
  return std::string(TrimSpace(out->out));
}

// A statement on a MariaDB server's database "shop" as root from this
// machine; its output, or "ERROR " and why.
inline std::string mariadbOn(const std::string& host, const std::string& password, const std::string& statement,
                             int port = 3306) {
  auto out = proc::Run(Context::Background(), {.argv = {"mariadb", "-h", host, "-P", std::to_string(port), "-u", "root",
                                                        "-N", "-B", "shop", "-e", statement},
                                               .env = proc::EnvironWith({"MYSQL_PWD=" + password})});
  if (!out) return "ERROR " + out.error().Text();
  return std::string(TrimSpace(out->out));
}

// The built agent against the fake platform and the real test cluster, in
// a namespace of its own.
class AgentOnCluster : public ::testing::Test {
 protected:
  // The cluster, a namespace named from `nsPrefix`, a scratch directory
  // named from `dirPrefix`, the images of the DR pods and the REST server.
  void setUpCluster(const std::string& nsPrefix, const std::string& dirPrefix) {
    if (auto why = testkit::KubeClusterUnavailable()) TAVRIN_SKIP_WITHOUT(*why);
    ASSERT_FALSE(proc::LookPath("restic").empty()) << "restic is not installed (scripts/deps.sh installs it)";
    ASSERT_FALSE(proc::LookPath("psql").empty()) << "psql is not installed (scripts/deps.sh installs it)";
    auto c = testkit::SharedKubeCluster();
    ASSERT_TRUE(c) << c.error().Text();
    cluster = *c;
    ASSERT_TRUE(testkit::InstallPlatformCRDs(*cluster));
    ns = std::make_unique<testkit::TestNamespace>(*cluster, nsPrefix);
    ASSERT_TRUE(ns->ok()) << ns->error();
    dir = fs::MakeTempDir(dirPrefix).value();
    state = fs::Join(dir, "state");
    repoRoot = fs::Join(dir, "rest");
    ASSERT_TRUE(fs::MkdirAll(repoRoot, 0700));
    // The image of the store's steps, also under the name of the restic
    // image the agent runs.
    auto img = k8s::clusterkit::importDebian(*cluster, {});
    ASSERT_TRUE(img) << img.error().Text();
    image = *img;
    static const Status resticImage = importResticImage(*cluster, dir);
    ASSERT_TRUE(resticImage) << resticImage.error().Text();
    const int port = testkit::ClosedPort();
    ASSERT_NE(port, 0);
    rest = std::make_unique<RestServer>(fmt::format("{}:{}", cluster->PodGateway(), port), repoRoot);
    ASSERT_TRUE(rest->ok()) << rest->error();
    repoURL = fmt::format("rest:http://{}:{}/{}", cluster->PodGateway(), port, kRepoName);
  }

  void TearDown() override {
    if (agent) {
      agent->Signal(SIGTERM);
      Discard(agent->Wait(20s), "a stuck agent is killed with its object");
    }
    agent.reset();
    op.reset();
    platform.Stop();
    rest.reset();
    ns.reset();
    if (!dir.empty()) Discard(fs::RemoveAll(dir), "a scratch directory left behind harms no later run");
  }

  // The installation of the app "shop": a web workload, and the backup spec
  // `backupJSON`.
  revision::Revision publish(const std::string& backupJSON) {
    testkit::BundleBuilder b("shop", "1.0.0");
    b.AddFile(testkit::kStandInWorkloadsFile, R"([{"name":"web","kind":"Deployment"}])")
        .AddFile("backup.json", backupJSON);
    platform.SetReleasePublicKey(Base64Encode(release.PublicKey()));
    platform.AddBundle("shop", "1.0.0", b.Build(release.PrivateKey()).value());
    revision::Revision r;
    r.Hash = "hash-rev-1";
    r.RevisionID = "rev-1";
    r.InstallationID = inst();
    r.App = "shop";
    r.Version = "1.0.0";
    r.Namespace = ns->Name();
    r.Package.K8s = revision::K8sPackage{"", "", bundle::Digest(b.ManifestFiles())};
    r.Action = "APPLY";
    return r;
  }
  std::string inst() const { return "shop-" + ns->Name(); }

  // The stand-in operator, the platform with the installation of
  // `backupJSON`, and the agent with a service account allowed `rbac`.
  void start(const std::string& backupJSON) {
    testkit::StandInOperator::Options o{
        .bundleRoot = fs::Join(dir, "bundles"), .interval = 100ms, .serves = [this](const std::string& name) {
          return name.ends_with(ns->Name());
        }};
    op = std::make_unique<testkit::StandInOperator>(*cluster, o);
    ASSERT_NO_FATAL_FAILURE(startAgent({release.SignRevision(publish(backupJSON))}));
  }
  // The platform with the installations of `revisions` as its desired
  // state, and the agent with a service account allowed `rbac`.
  void startAgent(const std::vector<testkit::Envelope>& revisions) {
    json installations = json::array();
    for (const testkit::Envelope& e : revisions) {
      installations.push_back({{"document", e.Document}, {"signature", e.Signature}});
    }
    platform.SetDesiredState(json{{"revisionHash", "h1"}, {"installations", installations}}.dump());
    platform.SetPendingMaintenance("[]");
    std::string err;
    ASSERT_TRUE(platform.Start(&err)) << err;
    auto token = cluster->ServiceAccountToken(ns->Name(), "tavrin-agent", {.rules = rbac, .clusterWide = true});
    ASSERT_TRUE(token) << token.error().Text();
    auto sa = testkit::WriteServiceAccountDir(*cluster, fs::Join(dir, "sa"), *token, ns->Name());
    ASSERT_TRUE(sa) << sa.error().Text();
    launch(sa->path, sa->env);
  }
  // The agent process, on the state directory of the earlier ones.
  void launch(const std::string& saPath, const std::vector<std::string>& saEnv) {
    saDir = saPath;
    saVars = saEnv;
    std::vector<std::string> env = {"PATH=/usr/bin:/bin", "HOME=/nonexistent-home", "RUNTIME=KUBERNETES",
                                    "BUNDLE_PVC=bundles"};
    env.insert(env.end(), saEnv.begin(), saEnv.end());
    env.insert(env.end(), agentEnv.begin(), agentEnv.end());
    const std::string runDir = fs::Join(dir, "agent-" + std::to_string(++launches));
    ASSERT_TRUE(fs::MkdirAll(runDir, 0700));
    agent = std::make_unique<testkit::AgentProcess>(
        testkit::AgentProcessOptions{
            .args = {"--platform-url", platform.BaseURL(), "--state-dir", state, "--enroll-token", "tok-1",
                     "--heartbeat-interval", "1s", "--poll-interval", "300ms", "--service-account-dir", saPath,
                     "--bundle-root", fs::Join(dir, "bundles")},
            .env = env},
        runDir);
    ASSERT_TRUE(agent->started());
  }
  // The installation applied and reported, and the agent enrolled with its
  // encryption key.
  void waitApplied() {
    ASSERT_TRUE(platform.WaitForRequest("POST", "/agent/v1/installations/" + inst() + "/status", 120s))
        << agent->Stderr() << "\n"
        << op->LastError();
    ASSERT_TRUE(PollUntil(Context::Background(), 250ms, 30s, [&] {
                  return !platform.AgentEncryptionKey().empty();
                }).value_or(false));
  }

  json opOf(const std::string& id, const std::string& type, const std::optional<json>& dr) const {
    json o = {
        {"opId", id}, {"installationId", inst()}, {"type", type}, {"phase", "EXECUTE"}, {"params", json::object()}};
    if (dr) o["params"]["dr"] = *dr;
    return o;
  }
  // Adds the operations to the platform's pending list.
  void list(const std::vector<json>& ops) {
    for (const auto& o : ops) pending.push_back(o);
    platform.SetPendingMaintenance(pending.dump());
  }
  // An operation runs a DR pod or several, each some seconds on a quiet
  // machine and minutes on one the whole suite keeps busy: the limit only
  // catches an operation that never ends.
  json resultOf(const std::string& opId, std::chrono::milliseconds limit = 900s) {
    auto r = platform.WaitForRequest("POST", "/agent/v1/maintenance/" + opId + "/result", limit);
    EXPECT_TRUE(r) << "no result for " << opId << "\n" << agent->Stderr();
    // An empty object, so that the caller's checks fail as checks rather
    // than as an exception that ends the test.
    return r ? json::parse(r->body) : json::object();
  }
  std::string messageOf(const std::string& opId, const std::string& want = "COMPLETED") {
    const json r = resultOf(opId);
    EXPECT_EQ(r.value("state", ""), want) << r.dump();
    return r.value("message", "");
  }
  static std::string after(const std::string& text, const std::string& prefix) {
    EXPECT_TRUE(text.starts_with(prefix)) << text;
    return text.starts_with(prefix) ? text.substr(prefix.size()) : "";
  }

  // The DR pods and Secrets left in the namespace (the test's own when
  // none is named); `selector` narrows the DR label's selector further
  // (URL-encoded, with its leading ",").
  std::vector<std::string> drLeft(const std::string& selector = "", std::string nsName = "") const {
    if (nsName.empty()) nsName = ns->Name();
    std::vector<std::string> out;
    for (const char* kind : {"pods", "secrets"}) {
      auto got = cluster->Call("GET", "/api/v1/namespaces/" + nsName + "/" + kind +
                                          "?labelSelector=platform.tavrin.io%2Fdr%3Dtrue" + selector);
      if (!got) {
        out.push_back(got.error().Text());
        continue;
      }
      for (const json& item : (*got)["items"]) {
        out.push_back(std::string(kind) + "/" + item["metadata"]["name"].get<std::string>());
      }
    }
    return out;
  }
  // Waits until no such DR pod or Secret is left (deletions take a moment).
  std::vector<std::string> drLeftSettled(const std::string& selector = "", const std::string& nsName = "") const {
    std::vector<std::string> left;
    Discard(PollUntil(Context::Background(), 250ms, 60s,
                      [&] {
                        left = drLeft(selector, nsName);
                        return left.empty();
                      }),
            "what is left is the answer");
    return left;
  }
  // The DR step pods the agent's service account applied since `from`.
  std::vector<json> podsApplied(std::streamoff from) const {
    std::vector<json> out;
    for (const json& rec : k8s::drtest::auditedRequests(*cluster, from, ns->Name(), "tavrin-agent", "patch")) {
      if (rec.value("/objectRef/resource"_json_pointer, std::string()) != "pods") continue;
      if (!rec.value("/objectRef/name"_json_pointer, std::string()).starts_with("tavrin-dr-")) continue;
      out.push_back(rec.value("requestObject", json()));
    }
    return out;
  }

  // The repository as this machine sees it, behind the REST server.
  std::string repoDir() const { return fs::Join(repoRoot, kRepoName); }
  backup::Restic restic() const { return backup::Restic{.Password = kRepoPassword, .RepoDir = repoDir()}; }
  // restic on the repository with `args`; its standard output.
  std::string resticRun(const std::vector<std::string>& args) const {
    std::vector<std::string> argv = {"restic", "-r", repoDir()};
    argv.insert(argv.end(), args.begin(), args.end());
    auto out = proc::Run(Context::Background(),
                         {.argv = argv,
                          .env = proc::EnvironWith({std::string("RESTIC_PASSWORD=") + kRepoPassword, "TZ=UTC",
                                                    "XDG_CACHE_HOME=" + fs::Join(dir, "cache")})});
    EXPECT_TRUE(out) << Join(args, " ") << ": " << (out ? "" : out.error().Text());
    return out ? out->out : "";
  }
  json snapshots() const {
    const std::string out = resticRun({"snapshots", "--json"});
    const auto at = out.find('[');
    return json::parse(at == std::string::npos ? "[]" : out.substr(at));
  }
  std::set<std::string> snapshotIDs() const {
    std::set<std::string> ids;
    for (const json& s : snapshots()) ids.insert(s["short_id"].get<std::string>());
    return ids;
  }

  testkit::KubeCluster* cluster = nullptr;
  std::unique_ptr<testkit::TestNamespace> ns;
  std::unique_ptr<testkit::StandInOperator> op;
  std::unique_ptr<RestServer> rest;
  testkit::FakePlatform platform;
  testkit::Signer release = testkit::Signer::Generate();
  std::unique_ptr<testkit::AgentProcess> agent;
  std::string dir, state, repoRoot, repoURL, image, saDir;
  std::vector<std::string> saVars;
  // What the agent's service account may do.
  json rbac = agentRules();
  // Added to the agent's environment.
  std::vector<std::string> agentEnv;
  int launches = 0;
  json pending = json::array();
};

}  // namespace tavrin::ops::cluster::e2ekit
