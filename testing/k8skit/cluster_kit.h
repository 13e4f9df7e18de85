// What the engine's tests against the real test cluster share: service
// accounts that hold only what a case needs, the writes an account made as
// the apiserver's audit log recorded them, bundles served as the platform
// would, and the images the pods run.
#pragma once

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/encoding.h"
#include "internal/base/files.h"
#include "internal/base/process.h"
#include "internal/base/strings.h"
#include "internal/engine/engine.h"
#include "internal/k8sapi/k8sapi.h"
#include "testing/kubecluster/kubecluster.h"

namespace tavrin::k8s::clusterkit {

using json = nlohmann::json;

inline json rule(std::vector<std::string> groups, std::vector<std::string> resources, std::vector<std::string> verbs) {
  return {{"apiGroups", groups}, {"resources", resources}, {"verbs", verbs}};
}

// A cluster client with the token of a fresh service account of `ns`.
inline std::shared_ptr<const k8sapi::Client> clientFor(const testkit::KubeCluster& cluster, const std::string& ns,
                                                       const std::string& account, json rules, bool clusterWide) {
  auto token = cluster.ServiceAccountToken(ns, account, {.rules = std::move(rules), .clusterWide = clusterWide});
  EXPECT_TRUE(token) << token.error().Text();
  if (!token) return nullptr;
  return std::make_shared<const k8sapi::Client>(cluster.Server(), *token, ns, cluster.CaPem());
}

// One write of an account, as the audit log holds it.
struct Write {
  std::string verb;         // "patch", "create", "delete", ...
  std::string resource;     // "secrets", "installations", ...
  std::string subresource;  // "status", or empty
  std::string ns;
  std::string name;
  json body;  // the request's object
  std::string Key() const { return resource + "/" + name; }
};

// Every write of the service account `account` of `ns`, in order.
inline std::vector<Write> writesOf(const testkit::KubeCluster& cluster, const std::string& ns,
                                   const std::string& account) {
  const std::string user = "system:serviceaccount:" + ns + ":" + account;
  std::vector<Write> out;
  auto text = fs::ReadFile(cluster.AuditLog());
  EXPECT_TRUE(text) << text.error().Text();
  if (!text) return out;
  for (const std::string& line : Split(*text, "\n")) {
    if (line.empty() || line.find(user) == std::string::npos) continue;
    const json ev = json::parse(line, nullptr, false);
    if (ev.is_discarded() || ev.value("stage", "") != "ResponseComplete") continue;
    if (ev.value("/user/username"_json_pointer, std::string()) != user) continue;
    const std::string verb = ev.value("verb", "");
    if (verb == "get" || verb == "list" || verb == "watch") continue;
    const json ref = ev.value("objectRef", json::object());
    out.push_back({verb, ref.value("resource", ""), ref.value("subresource", ""), ref.value("namespace", ""),
                   ref.value("name", ""), ev.value("requestObject", json())});
  }
  return out;
}

// Serves one archive per app@version, as the platform would.
class ArchiveFetcher final : public engine::BundleFetcher {
 public:
  Result<Bytes> GetBundleZip(const Context&, std::string_view app, std::string_view version) override {
    auto it = archives.find(std::string(app) + "@" + std::string(version));
    if (it == archives.end()) return Fail("bundle not found");
    return it->second;
  }
  std::map<std::string, Bytes> archives;
};

// The Debian test image (PostgreSQL 15 and its client) in the cluster, also
// under the names the engine's toolbox pods ask for, so that they run
// without a registry. Gives the image's own name.
inline Result<std::string> importDebian(const testkit::KubeCluster& cluster, const std::vector<std::string>& aliases) {
  const std::string archive = "/var/cache/tavrin-test/docker/images/debian.tar";
  if (!fs::Exists(archive)) return Fail(archive + " is missing: testing/dockerkit/setup.sh makes it");
  // The archive's own name for the image (its tag changes with its content).
  auto manifest = proc::Run(Context::Background(), {.argv = {"tar", "-xOf", archive, "manifest.json"}});
  if (!manifest) return Fail("read " + archive + ": " + manifest.error().Text());
  const json doc = json::parse(manifest->out, nullptr, false);
  const json::json_pointer at("/0/RepoTags/0");
  const std::string tag = doc.contains(at) && doc[at].is_string() ? doc[at].get<std::string>() : "";
  if (tag.empty()) return Fail(archive + " names no image");
  const std::string image = "docker.io/" + tag;
  const std::string ctr = "--address=" + cluster.Dir() + "/containerd/containerd.sock";
  auto listed = proc::Run(Context::Background(), {.argv = {"ctr", ctr, "-n", "k8s.io", "images", "ls", "-q"}});
  if (!listed || listed->out.find(image) == std::string::npos) TAVRIN_TRY(cluster.ImportImage(archive));
  for (const std::string& alias : aliases) {
    // Another test may have made the name already: then it is there.
    (void)proc::Run(Context::Background(), {.argv = {"ctr", ctr, "-n", "k8s.io", "images", "tag", image, alias}});
  }
  return image;
}

}  // namespace tavrin::k8s::clusterkit
