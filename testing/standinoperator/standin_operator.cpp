/*
 * Stands in for the platform operator in a test cluster. A background task repeatedly lists
 * Installation and Link resources and reconciles each. For an installation, it reads a workloads
 * file from the bundle, applies Deployments or StatefulSets scaled by action and standby, and
 * writes a status with phase, per-workload readiness and a Routed condition. Links only get a
 * phase. Tests inject failures and unrouted hosts, pause rounds and wait with Settle; mu_ guards
 * those tables, paused_, rounds_ and lastError_.
 */
#include "testing/standinoperator/standin_operator.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>

#include "internal/base/files.h"
#include "internal/base/strings.h"
#include "internal/base/task.h"

namespace tavrin::testkit {

namespace {

using nlohmann::json;

// Field manager for every apply patch, so the operator's writes are owned by one name.
constexpr const char* kManager = "tavrin-standin-operator";
// Label that ties each workload's selector to its pod template.
constexpr const char* kWorkloadLabel = "tavrin.test/workload";

std::string applyQuery() { return fmt::format("?fieldManager={}&force=true", kManager); }

// One entry of the workloads file; a missing kind means Deployment and a missing mountPath means
// /data.
struct Workload {
  std::string name;
  std::string kind;  // "Deployment" or "StatefulSet"
  // Name of the volume claim to mount; empty means no volume.
  std::string claim;
  // A real server in place of the sleeping busybox: the container's fields
  // (image, args, env, ...) over the default ones, where the claim is
  // mounted, and whether the pod shares the node's network (the test
  // cluster routes no Service address, so a server that restarts keeps a
  // fixed address this way).
  json container;
  std::string mountPath;
  bool hostNetwork = false;
};

// The workloads the bundle names; none without the file.
Result<std::vector<Workload>> workloadsOf(const std::string& bundleRoot, const std::string& path) {
  // Reads at most 1 << 20 = 1048576 bytes from a path kept inside bundleRoot. A missing file
  // yields an empty list, so the installation is reconciled with no workloads.
  auto text = fs::ReadFileInside(bundleRoot, path + "/" + kStandInWorkloadsFile, 1 << 20);
  if (!text) {
    if (Is(text.error(), ErrNotExist)) return std::vector<Workload>{};
    return Fail(text.error());
  }
  // Parsing without exceptions turns bad JSON into a discarded value, which fails the array check
  // below.
  auto doc = json::parse(*text, nullptr, false);
  if (!doc.is_array()) return Fail(fmt::format("{}/{}: not a list", path, kStandInWorkloadsFile));
  std::vector<Workload> out;
  for (const json& w : doc) {
    Workload x{w.value("name", ""),          w.value("kind", "Deployment"), w.value("claim", ""),
               w.value("container", json()), w.value("mountPath", "/data"), w.value("hostNetwork", false)};
    // An absent container is null and means the default sleeping busybox.
    if (!x.container.is_null() && !x.container.is_object()) return Fail(x.name + ": container is not an object");
    if (x.kind != "Deployment" && x.kind != "StatefulSet") return Fail("unknown workload kind " + x.kind);
    out.push_back(std::move(x));
  }
  return out;
}

// For example, ns "shop" and kind "StatefulSet" give "/apis/apps/v1/namespaces/shop/statefulsets".
std::string collection(const std::string& ns, const std::string& kind) {
  return fmt::format("/apis/apps/v1/namespaces/{}/{}s", ns, AsciiLower(kind));
}

json workloadBody(const KubeCluster& cluster, const std::string& inst, const std::string& ns, const Workload& w,
                  int replicas, const json& spec) {
  // The default container only sleeps. With pull policy Never, the kubelet does not pull, so the
  // image must already be on the node.
  json container = {{"name", "main"},
                    {"image", cluster.BusyboxImage()},
                    {"imagePullPolicy", "Never"},
                    {"command", {"sleep", "3600"}}};
  // update() replaces top-level keys, so a given command, image or args override the defaults, and
  // a given command comes back after the erase.
  if (w.container.is_object()) {
    // The image's own entry point runs the given arguments.
    container.erase("command");
    container.update(w.container);
  }
  // optional: true lets the pod start even while the referenced secret is absent.
  if (auto name = spec.value("/secretRef/name"_json_pointer, std::string()); !name.empty()) {
    container["envFrom"] = json::array({{{"secretRef", {{"name", name}, {"optional", true}}}}});
  }
  // A real server gets 10 s to shut down; the sleeper is killed at once.
  json pod = {{"terminationGracePeriodSeconds", w.container.is_object() ? 10 : 0},
              {"containers", json::array({container})}};
  if (w.hostNetwork) pod["hostNetwork"] = true;
  if (auto pull = spec.value("/registry/pullSecretRef/name"_json_pointer, std::string()); !pull.empty()) {
    pod["imagePullSecrets"] = json::array({{{"name", pull}}});
  }
  // The claim is mounted as volume "data" at mountPath in the single container.
  if (!w.claim.empty()) {
    pod["volumes"] = json::array({{{"name", "data"}, {"persistentVolumeClaim", {{"claimName", w.claim}}}}});
    pod["containers"][0]["volumeMounts"] = json::array({{{"name", "data"}, {"mountPath", w.mountPath}}});
  }
  // Selector and template carry the same label value, as apps/v1 requires.
  json wspec = {{"replicas", replicas},
                {"selector", {{"matchLabels", {{kWorkloadLabel, w.name}}}}},
                {"template", {{"metadata", {{"labels", {{kWorkloadLabel, w.name}}}}}, {"spec", pod}}}};
  // StatefulSets need a serviceName; the workload name is used, and no Service is created here.
  if (w.kind == "StatefulSet") wspec["serviceName"] = w.name;
  // The installation label on the workload's metadata records which installation owns it.
  return {{"apiVersion", "apps/v1"},
          {"kind", w.kind},
          {"metadata", {{"name", w.name}, {"namespace", ns}, {"labels", {{kStandInInstallationLabel, inst}}}}},
          {"spec", wspec}};
}

}  // namespace

// Each pass reads paused_ under the lock but runs round() outside it, so test calls never wait on
// cluster requests. rounds_ grows even while paused, so Settle still returns then.
StandInOperator::StandInOperator(const KubeCluster& cluster, Options opts) : cluster_(cluster), opts_(std::move(opts)) {
  task_ = StartTask(Context::Background(), [this](const Context& ctx) {
    while (!ctx.Done()) {
      bool paused;
      {
        std::lock_guard lk(mu_);
        paused = paused_;
      }
      if (!paused) round();
      {
        std::lock_guard lk(mu_);
        ++rounds_;
      }
      (void)ctx.Sleep(opts_.interval);
    }
  });
}

StandInOperator::~StandInOperator() = default;

// The injected phase and reason replace the computed phase for this installation from the next
// round on.
void StandInOperator::FailInstallation(const std::string& name, const std::string& phase, const std::string& reason) {
  std::lock_guard lk(mu_);
  failed_[name] = {phase, reason};
}

// Keyed by installation, then host; a host named in the spec's domains makes Routed False with
// "host: reason".
void StandInOperator::Unroute(const std::string& installation, const std::string& host, const std::string& reason) {
  std::lock_guard lk(mu_);
  unrouted_[installation][host] = reason;
}

void StandInOperator::FailLink(const std::string& name, const std::string& reason) {
  std::lock_guard lk(mu_);
  failedLinks_[name] = reason;
}

void StandInOperator::Pause(bool paused) {
  std::lock_guard lk(mu_);
  paused_ = paused;
}

// The first error of the latest round, or empty if that round had none.
std::string StandInOperator::LastError() const {
  std::lock_guard lk(mu_);
  return lastError_;
}

// Example: rounds_ is 7 at the call and round 8 may have begun earlier, so this waits for 9. Polls
// every 20 ms up to limit.
Status StandInOperator::Settle(Duration limit) {
  uint64_t from;
  {
    std::lock_guard lk(mu_);
    from = rounds_;
  }
  // The round under way may have begun before the call: two more end one
  // that began after it.
  TAVRIN_ASSIGN(bool done, PollUntil(Context::Background(), std::chrono::milliseconds(20), limit, [&] {
                  std::lock_guard lk(mu_);
                  return rounds_ >= from + 2;
                }));
  if (!done) return Fail("the stand-in operator did not finish a round in time");
  return {};
}

// Errors from one resource do not stop the others; note keeps only the first. With no serves
// filter, every resource is served.
void StandInOperator::round() {
  std::string err;
  auto note = [&](const Status& st) {
    if (!st && err.empty()) err = st.error().Text();
  };
  auto served = [&](const json& item) {
    return !opts_.serves || opts_.serves(item.value("/metadata/name"_json_pointer, std::string()));
  };
  if (auto list = cluster_.Call("GET", std::string(k8sapi::kInstallationsPath)); list) {
    for (const json& inst : list->value("items", json::array())) {
      if (served(inst)) note(installation(inst));
    }
  } else {
    // A failed installation list is recorded, and links are still processed.
    note(Fail(list.error()));
  }
  if (auto list = cluster_.Call("GET", std::string(k8sapi::kLinksPath)); list) {
    for (const json& lnk : list->value("items", json::array())) {
      if (served(lnk)) note(link(lnk));
    }
  } else {
    note(Fail(list.error()));
  }
  // Overwritten each round, so a clean round clears an earlier error.
  std::lock_guard lk(mu_);
  lastError_ = err;
}

Status StandInOperator::installation(const json& inst) {
  const std::string name = inst.value("/metadata/name"_json_pointer, std::string());
  const int64_t generation = inst.value("/metadata/generation"_json_pointer, int64_t{0});
  const json spec = inst.value("spec", json::object());
  // The namespace defaults to the installation's own name, and the action defaults to APPLY.
  std::string ns = spec.value("namespace", "");
  if (ns.empty()) ns = name;
  const std::string action = spec.value("action", "APPLY");
  // A workloads file that cannot be read stops this installation before anything is applied.
  TAVRIN_ASSIGN(std::vector<Workload> workloads,
                workloadsOf(opts_.bundleRoot, spec.value("/package/contentRef/path"_json_pointer, std::string())));

  // Deletes the workloads, then their claims when removeData is set, then the Installation itself.
  // The first failure returns, and the remaining deletes are tried again in a later round.
  if (action == "REMOVE") {
    for (const Workload& w : workloads) {
      auto r = cluster_.Request("DELETE", collection(ns, w.kind) + "/" + w.name);
      if (!r) return Fail(r.error());
      if (spec.value("removeData", false) && !w.claim.empty()) {
        auto c =
            cluster_.Request("DELETE", fmt::format("/api/v1/namespaces/{}/persistentvolumeclaims/{}", ns, w.claim));
        if (!c) return Fail(c.error());
      }
    }
    auto gone = cluster_.Request("DELETE", std::string(k8sapi::kInstallationsPath) + "/" + name);
    if (!gone) return Fail(gone.error());
    return {};
  }

  // Any standby member, even an empty one, counts as standby. Then SUSPEND stops everything,
  // standby runs only the kept names, and anything else runs all.
  const bool standby = spec.contains("standby");
  std::vector<std::string> keep;
  if (standby) keep = spec["standby"].value("keepWorkloads", std::vector<std::string>{});
  auto runs = [&](const Workload& w) {
    if (action == "SUSPEND") return false;
    if (standby) return std::find(keep.begin(), keep.end(), w.name) != keep.end();
    return true;
  };

  json entries = json::array();
  bool allThere = true;  // every workload is as it should be
  for (const Workload& w : workloads) {
    const int replicas = runs(w) ? 1 : 0;
    const std::string path = collection(ns, w.kind) + "/" + w.name;
    // Applies the workload, then reads it back; absent readyReplicas or replicas count as 0.
    TAVRIN_TRY(cluster_.Call("PATCH", path + applyQuery(), workloadBody(cluster_, name, ns, w, replicas, spec)));
    TAVRIN_ASSIGN(json got, cluster_.Call("GET", path));
    const int64_t ready = got.value("/status/readyReplicas"_json_pointer, int64_t{0});
    const int64_t pods = got.value("/status/replicas"_json_pointer, int64_t{0});
    // A workload that should run is ready only once readyReplicas reaches 1.
    json e = {{"name", w.name}, {"ready", replicas > 0 && ready >= replicas}};
    // A stopped workload counts as in place only when its replica count has reached 0. For
    // example, under SUSPEND with status.replicas still 1, the phase is Suspending until a later
    // round sees 0 and writes Suspended.
    if (replicas == 0) {
      e["message"] = "stopped";
      allThere = allThere && pods == 0;
    } else if (!e["ready"].get<bool>()) {
      e["message"] = "waiting for pods";
      allThere = false;
    }
    entries.push_back(std::move(e));
  }

  json status = {{"observedGeneration", generation}, {"workloads", entries}};
  // The injected state is copied under the lock and used after it is released.
  std::map<std::string, std::string> unrouted;
  std::optional<std::pair<std::string, std::string>> failure;
  {
    std::lock_guard lk(mu_);
    if (auto it = unrouted_.find(name); it != unrouted_.end()) unrouted = it->second;
    if (auto it = failed_.find(name); it != failed_.end()) failure = it->second;
  }
  // An injected failure overrides only the phase; workloads and conditions are still computed.
  if (failure) {
    status["phase"] = failure->first;
    status["failureReason"] = failure->second;
  } else if (action == "SUSPEND") {
    status["phase"] = allThere ? "Suspended" : "Suspending";
  } else if (standby) {
    status["phase"] = allThere ? "Standby" : "Progressing";
  } else {
    status["phase"] = allThere ? "Ready" : "Progressing";
  }
  std::vector<std::string> reasons;
  // Only hosts listed in the spec's domains are considered; reasons are joined with "; ".
  for (const json& d : spec.value("domains", json::array())) {
    auto it = unrouted.find(d.value("host", ""));
    if (it != unrouted.end()) reasons.push_back(it->first + ": " + it->second);
  }
  status["conditions"] = json::array({{{"type", "Routed"},
                                       {"status", reasons.empty() ? "True" : "False"},
                                       {"message", Join(reasons, "; ")},
                                       {"observedGeneration", generation}}});
  // Skips the write when the computed status equals the stored one, so a steady resource is not
  // patched every round.
  if (inst.value("status", json::object()) == status) return {};
  TAVRIN_TRY(cluster_.Call("PATCH", std::string(k8sapi::kInstallationsPath) + "/" + name + "/status" + applyQuery(),
                           {{"apiVersion", k8sapi::kPlatformAPIVersion},
                            {"kind", "Installation"},
                            {"metadata", {{"name", name}}},
                            {"status", status}}));
  return {};
}

// An injected failure gives Failed with its reason. Otherwise the phase is Removing for REMOVE and
// Ready for anything else; the Link itself is not deleted here.
Status StandInOperator::link(const json& lnk) {
  const std::string name = lnk.value("/metadata/name"_json_pointer, std::string());
  json status;
  {
    std::lock_guard lk(mu_);
    if (auto it = failedLinks_.find(name); it != failedLinks_.end()) {
      status = {{"phase", "Failed"}, {"failureReason", it->second}};
    }
  }
  if (status.is_null()) {
    status = {
        {"phase", lnk.value("/spec/action"_json_pointer, std::string("APPLY")) == "REMOVE" ? "Removing" : "Ready"}};
  }
  // Same skip as for installations when nothing changed.
  if (lnk.value("status", json::object()) == status) return {};
  TAVRIN_TRY(cluster_.Call("PATCH", std::string(k8sapi::kLinksPath) + "/" + name + "/status" + applyQuery(),
                           {{"apiVersion", k8sapi::kPlatformAPIVersion},
                            {"kind", "Link"},
                            {"metadata", {{"name", name}}},
                            {"status", status}}));
  return {};
}

}  // namespace tavrin::testkit
