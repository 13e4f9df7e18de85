// What the engine's DR work tests on the real test cluster share: an engine
// whose client holds a service account's token, volumes on this machine's
// disk for claims, plain pods, and a PostgreSQL server in a pod of the Debian
// test image.
#pragma once

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/files.h"
#include "internal/base/jsonrec.h"
#include "internal/base/strings.h"
#include "internal/base/time.h"
#include "internal/engine/k8s/names.h"
#include "internal/engine/k8s/options.h"
#include "internal/k8sapi/builders.h"
#include "internal/k8sapi/k8sapi.h"
#include "testing/kubecluster/kubecluster.h"
#include "testing/standinoperator/standin_operator.h"
#include "testing/testutil/skip.h"

namespace tavrin::k8s::drtest {

using json = nlohmann::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using namespace std::chrono_literals;

inline const Context bg = Context::Background();

// An RBAC rule.
inline json rule(std::vector<std::string> groups, std::vector<std::string> resources, std::vector<std::string> verbs) {
  return {{"apiGroups", groups}, {"resources", resources}, {"verbs", verbs}};
}

// What the engine's DR work does.
inline json drRules() {
  return json::array({
      rule({""}, {"pods"}, {"get", "list", "create", "patch", "delete"}),
      rule({""}, {"pods/log"}, {"get"}),
      rule({""}, {"secrets"}, {"get", "list", "create", "patch", "delete"}),
      rule({""}, {"persistentvolumeclaims"}, {"get", "create", "patch", "delete"}),
      rule({""}, {"events"}, {"list"}),
      rule({""}, {"services"}, {"get"}),
      rule({""}, {"nodes"}, {"get", "list"}),
      rule({std::string(k8sapi::kPlatformGroup)}, {"installations"}, {"get"}),
  });
}

// A client of the cluster with a fresh service account of `ns`; the client
// believes it runs in `agentNs` (default: `ns`).
inline std::shared_ptr<const k8sapi::Client> clientFor(const testkit::KubeCluster& cluster, const std::string& ns,
                                                       const std::string& account, const json& rules, bool clusterWide,
                                                       const std::string& agentNs = "") {
  auto token = cluster.ServiceAccountToken(ns, account, {.rules = rules, .clusterWide = clusterWide});
  EXPECT_TRUE(token) << token.error().Text();
  if (!token) return nullptr;
  return std::make_shared<const k8sapi::Client>(cluster.Server(), *token, agentNs.empty() ? ns : agentNs,
                                                cluster.CaPem());
}

// An installation living in `ns`, its id taken from the namespace so that
// tests running side by side never share an installation.
inline revision::Revision revIn(const std::string& ns) {
  revision::Revision r;
  r.InstallationID = "Inst_" + ns;
  r.App = "shop";
  r.Namespace = ns;
  return r;
}

// Engine options for the tests: short polls, a state directory of its own.
inline Options drOptions(std::shared_ptr<const k8sapi::Client> api, const std::string& stateDir) {
  Options o;
  o.API = std::move(api);
  o.StateDir = stateDir;
  o.PollInterval = std::chrono::milliseconds(250);
  return o;
}

// The object as the admin reads it; nothing when it is not there.
inline std::optional<json> readObject(const testkit::KubeCluster& cluster, const std::string& path) {
  auto got = cluster.Call("GET", path);
  if (!got) return std::nullopt;
  return *got;
}

// Waits, as the admin, until the object is gone.
[[nodiscard]] inline Status waitObjectGone(const testkit::KubeCluster& cluster, const std::string& path,
                                           Duration limit = std::chrono::seconds(90)) {
  TAVRIN_ASSIGN(bool gone, PollUntil(bg, std::chrono::milliseconds(250), limit, [&] {
                  auto got = cluster.Request("GET", path);
                  return got && got->status == 404;
                }));
  if (!gone) return Fail(path + " is still there");
  return {};
}

// A hostPath PersistentVolume bound in advance to claim `claim` of `ns`,
// whose data lives in a directory of this machine; the claim itself is made
// too unless `makeClaim` is false (the engine makes it). The volume and its
// directory go with the object.
class HostVolume {
 public:
  HostVolume(const testkit::KubeCluster& cluster, const std::string& ns, const std::string& claim,
             const std::string& size = "3Gi", bool makeClaim = true,
             const std::vector<std::string>& modes = {"ReadWriteOnce"})
      : cluster_(cluster), pv_("pv-" + ns + "-" + claim) {
    auto dir = fs::MakeTempDir("tavrin-pv-");
    if (!dir) {
      error_ = dir.error().Text();
      return;
    }
    dir_ = *dir;
    (void)fs::Chmod(dir_, 0777);
    json pv = {{"apiVersion", "v1"},
               {"kind", "PersistentVolume"},
               {"metadata", {{"name", pv_}}},
               {"spec",
                {{"capacity", {{"storage", size}}},
                 {"accessModes", modes},
                 {"persistentVolumeReclaimPolicy", "Retain"},
                 {"hostPath", {{"path", dir_}}},
                 {"claimRef", {{"namespace", ns}, {"name", claim}}}}}};
    if (auto made = cluster.Call("POST", "/api/v1/persistentvolumes", pv); !made) {
      error_ = made.error().Text();
      return;
    }
    if (!makeClaim) return;
    json pvc = {{"apiVersion", "v1"},
                {"kind", "PersistentVolumeClaim"},
                {"metadata", {{"name", claim}}},
                {"spec", {{"accessModes", modes}, {"resources", {{"requests", {{"storage", size}}}}}}}};
    if (auto made = cluster.Call("POST", "/api/v1/namespaces/" + ns + "/persistentvolumeclaims", pvc); !made) {
      error_ = made.error().Text();
    }
  }
  ~HostVolume() {
    (void)cluster_.Request("DELETE", "/api/v1/persistentvolumes/" + pv_);
    if (!dir_.empty()) (void)fs::RemoveAll(dir_);
  }
  HostVolume(const HostVolume&) = delete;
  HostVolume& operator=(const HostVolume&) = delete;
  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  // The directory behind the volume.
  const std::string& Dir() const { return dir_; }

 private:
  const testkit::KubeCluster& cluster_;
  std::string pv_;
  std::string dir_;
  std::string error_;
};

// A busybox pod running `script`, with extra labels and claims (claim ->
// mount path); it ends at once on SIGTERM.
inline json busyboxPod(const testkit::KubeCluster& cluster, const std::string& name, const std::string& script,
                       const std::map<std::string, std::string>& labels = {},
                       const std::map<std::string, std::string>& claims = {}) {
  json c = {{"name", "main"},
            {"image", cluster.BusyboxImage()},
            {"imagePullPolicy", "Never"},
            {"command", {"sh", "-c", "trap 'exit 0' TERM; " + script}}};
  json volumes = json::array();
  json mounts = json::array();
  for (const auto& [claim, path] : claims) {
    volumes.push_back({{"name", claim}, {"persistentVolumeClaim", {{"claimName", claim}}}});
    mounts.push_back({{"name", claim}, {"mountPath", path}});
  }
  c["volumeMounts"] = mounts;
  json meta = {{"name", name}};
  if (!labels.empty()) meta["labels"] = labels;
  return {{"apiVersion", "v1"},
          {"kind", "Pod"},
          {"metadata", meta},
          {"spec",
           {{"restartPolicy", "Never"},
            {"terminationGracePeriodSeconds", 2},
            {"containers", json::array({c})},
            {"volumes", volumes}}}};
}

// Creates the pod as the admin and waits until its phase is `phase`.
[[nodiscard]] inline Status startPod(const testkit::KubeCluster& cluster, const std::string& ns, const json& pod,
                                     const std::string& phase) {
  const std::string path = "/api/v1/namespaces/" + ns + "/pods";
  TAVRIN_TRY(cluster.Call("POST", path, pod));
  const std::string name = pod["metadata"]["name"];
  std::string last;
  TAVRIN_ASSIGN(bool reached, PollUntil(bg, std::chrono::milliseconds(250), std::chrono::seconds(90), [&] {
                  auto got = cluster.Call("GET", path + "/" + name);
                  last = got ? got->value("/status/phase"_json_pointer, std::string()) : "";
                  return last == phase;
                }));
  if (!reached) return Fail(fmt::format("pod {} never reached {} (last {})", name, phase, last));
  return {};
}

// The Debian test image (PostgreSQL 15, its clients, restic) in the
// cluster's containerd; its reference. The archive is saved under its
// content tag, which the link to the current archive names.
inline Result<std::string> debianImage(const testkit::KubeCluster& cluster) {
  const char* cache = std::getenv("TAVRIN_DOCKERKIT_CACHE");
  const std::string link =
      fs::Join({cache != nullptr && *cache != '\0' ? cache : "/var/cache/tavrin-test/docker", "images", "debian.tar"});
  std::error_code ec;
  const std::filesystem::path target = std::filesystem::read_symlink(link, ec);
  if (ec)
    return Fail(fmt::format("no Debian test image ({}: {}); testing/dockerkit/setup.sh makes it", link, ec.message()));
  const std::string file = target.filename().string();  // debian-<hash>.tar
  if (!file.starts_with("debian-") || !file.ends_with(".tar")) return Fail("unexpected Debian image archive " + file);
  static Status imported = cluster.ImportImage(link);
  TAVRIN_TRY(imported);
  return "tavrin-test/debian:" + file.substr(7, file.size() - 11);
}

// A PostgreSQL 15 server in a pod of the Debian image, with the database
// "shop", replication allowed by password from anywhere; its address on the
// pod network once it accepts connections.
inline Result<std::string> startPostgres(const testkit::KubeCluster& cluster, const std::string& ns,
                                         const std::string& password) {
  TAVRIN_ASSIGN(const std::string image, debianImage(cluster));
  const std::string nsPath = "/api/v1/namespaces/" + ns;
  TAVRIN_TRY(cluster.Call("POST", nsPath + "/configmaps",
                          {{"apiVersion", "v1"},
                           {"kind", "ConfigMap"},
                           {"metadata", {{"name", "pg-hba"}}},
                           {"data",
                            {{"pg_hba.conf",
                              "local all all trust\nhost all all all scram-sha-256\n"
                              "host replication all all scram-sha-256\n"}}}}));
  json pod = {
      {"apiVersion", "v1"},
      {"kind", "Pod"},
      {"metadata", {{"name", "pg"}, {"labels", {{"app", "pg"}}}}},
      {"spec",
       {{"restartPolicy", "Never"},
        {"terminationGracePeriodSeconds", 2},
        {"containers",
         json::array({{{"name", "postgres"},
                       {"image", image},
                       {"imagePullPolicy", "Never"},
                       {"args", {"postgres", "-c", "hba_file=/etc/tavrin-pg/pg_hba.conf"}},
                       {"env", json::array({{{"name", "POSTGRES_PASSWORD"}, {"value", password}},
                                            {{"name", "POSTGRES_DB"}, {"value", "shop"}}})},
                       {"volumeMounts", json::array({{{"name", "hba"}, {"mountPath", "/etc/tavrin-pg"}}})}}})},
        {"volumes", json::array({{{"name", "hba"}, {"configMap", {{"name", "pg-hba"}, {"defaultMode", 0644}}}}})}}}};
  TAVRIN_TRY(startPod(cluster, ns, pod, "Running"));
  TAVRIN_ASSIGN(bool ready, PollUntil(bg, std::chrono::milliseconds(250), std::chrono::seconds(90), [&] {
                  auto log = cluster.PodLog(ns, "pg", "postgres");
                  return log && log->find("database system is ready to accept connections") != std::string::npos;
                }));
  if (!ready) return Fail("postgres in pod " + ns + "/pg never accepted connections");
  TAVRIN_ASSIGN(json got, cluster.Call("GET", nsPath + "/pods/pg"));
  return got.value("/status/podIP"_json_pointer, std::string());
}

// Where the apiserver's audit log ends now.
inline std::streamoff auditEnd(const testkit::KubeCluster& cluster) {
  std::ifstream in(cluster.AuditLog(), std::ios::binary | std::ios::ate);
  return in ? static_cast<std::streamoff>(in.tellg()) : 0;
}

// The apiserver's audit records written after `from` of `verb` requests that
// the service account `account` of `ns` made in `ns`, oldest first.
inline std::vector<json> auditedRequests(const testkit::KubeCluster& cluster, std::streamoff from,
                                         const std::string& ns, const std::string& account, const std::string& verb) {
  std::vector<json> out;
  std::ifstream in(cluster.AuditLog(), std::ios::binary);
  if (!in) return out;
  in.seekg(from);
  const std::string user = fmt::format("system:serviceaccount:{}:{}", ns, account);
  for (std::string line; std::getline(in, line);) {
    if (line.find(user) == std::string::npos) continue;
    auto rec = jsonrec::TryParse(line);
    if (!rec || rec->value("verb", "") != verb) continue;
    if (rec->value("/user/username"_json_pointer, std::string()) != user) continue;
    if (rec->value("/objectRef/namespace"_json_pointer, std::string()) != ns) continue;
    out.push_back(std::move(*rec));
  }
  return out;
}

// The same as "<resource>/<name>".
inline std::vector<std::string> auditedCalls(const testkit::KubeCluster& cluster, std::streamoff from,
                                             const std::string& ns, const std::string& account,
                                             const std::string& verb) {
  std::vector<std::string> out;
  for (const json& rec : auditedRequests(cluster, from, ns, account, verb)) {
    out.push_back(rec.value("/objectRef/resource"_json_pointer, std::string()) + "/" +
                  rec.value("/objectRef/name"_json_pointer, std::string()));
  }
  return out;
}

// A test on the shared cluster: a namespace of its own, the DR-capable
// client of a fresh service account, a state directory and an installation.
class ClusterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = testkit::KubeClusterUnavailable()) TAVRIN_SKIP_WITHOUT(*why);
    auto c = testkit::SharedKubeCluster();
    ASSERT_TRUE(c) << c.error().Text();
    cluster = *c;
    // Installations resolve their namespace through the platform's resource.
    ASSERT_TRUE(testkit::InstallPlatformCRDs(*cluster));
    ns = std::make_unique<testkit::TestNamespace>(*cluster, "dr");
    ASSERT_TRUE(ns->ok()) << ns->error();
    state = fs::MakeTempDir("tavrin-drk8s-").value();
    api = clientFor(*cluster, ns->Name(), "agent", drRules(), true);
    ASSERT_TRUE(api);
    rev = revIn(ns->Name());
  }
  void TearDown() override {
    if (!state.empty()) (void)fs::RemoveAll(state);
  }

  // Neither the pod nor the Secret of that name is left.
  void expectGone(const std::string& name) {
    EXPECT_TRUE(waitObjectGone(*cluster, podsPath(ns->Name()) + "/" + name)) << name;
    EXPECT_FALSE(readObject(*cluster, k8sapi::EnvSecretPath(ns->Name()) + "/" + name)) << name;
  }

  testkit::KubeCluster* cluster = nullptr;
  std::unique_ptr<testkit::TestNamespace> ns;
  std::string state;
  std::shared_ptr<const k8sapi::Client> api;
  revision::Revision rev;
};

}  // namespace tavrin::k8s::drtest
