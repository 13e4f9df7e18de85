// A stand-in for the API server, for the engine's unit tests: objects kept as
// JSON under their paths, applies merged in (a new object gets a uid, a
// creation time and, for a pod, the phase "Pending"), deletions, lists of a
// namespace's collection or of every namespace's pods filtered by label and
// field selectors, container logs, and every request recorded. A test steers
// it by changing the objects between the engine's polls, and through a hook
// that may answer a request itself. What the real API server makes of the
// engine's requests is in the cluster tests.
#pragma once

#include <httplib.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/strings.h"
#include "internal/base/time.h"
#include "internal/engine/k8s/drpods.h"
#include "internal/engine/k8s/engine.h"
#include "internal/engine/k8s/names.h"
#include "internal/k8sapi/k8sapi.h"
#include "testing/testutil/server.h"

namespace tavrin::k8s::fakeapi {

using json = nlohmann::json;

// One request as the server saw it.
struct Request {
  std::string method;
  std::string path;  // decoded, without the query
  std::map<std::string, std::string> query;
  std::string Line() const { return method + " " + path; }
  std::string Param(const std::string& key) const {
    auto it = query.find(key);
    return it == query.end() ? std::string() : it->second;
  }
};

// An answer a hook gives in the server's place.
struct Answer {
  int status = 200;
  json body = json::object();
};

class FakeAPI {
 public:
  FakeAPI() {
    auto handle = [this](const httplib::Request& r, httplib::Response& res) { serve(r, res); };
    svr_.Get(".*", handle);
    svr_.Patch(".*", handle);
    svr_.Delete(".*", handle);
    if (!served_.Start(svr_)) ADD_FAILURE() << "the fake API server could not bind a loopback port";
  }
  FakeAPI(const FakeAPI&) = delete;
  FakeAPI& operator=(const FakeAPI&) = delete;

  // A client of this server that believes it runs in "agent-ns". Plain
  // HTTP: the client's TLS is the client's tests' matter.
  std::shared_ptr<const k8sapi::Client> Client() const {
    return std::make_shared<const k8sapi::Client>("http://127.0.0.1:" + std::to_string(served_.port()), "token",
                                                  "agent-ns", "");
  }

  // Stores the object under its path as it stands.
  void Put(const std::string& path, json object) {
    std::lock_guard lk(mu_);
    objects_[path] = std::move(object);
  }
  // A merge patch of a stored object; false when there is none.
  bool Patch(const std::string& path, const json& patch) {
    std::lock_guard lk(mu_);
    auto it = objects_.find(path);
    if (it == objects_.end()) return false;
    it->second.merge_patch(patch);
    return true;
  }
  void Remove(const std::string& path) {
    std::lock_guard lk(mu_);
    objects_.erase(path);
  }
  std::optional<json> Object(const std::string& path) const {
    std::lock_guard lk(mu_);
    auto it = objects_.find(path);
    if (it == objects_.end()) return std::nullopt;
    return it->second;
  }
  // The paths of the stored objects that start with `prefix`, in order.
  std::vector<std::string> Paths(const std::string& prefix) const {
    std::lock_guard lk(mu_);
    std::vector<std::string> out;
    for (const auto& [path, object] : objects_) {
      if (path.starts_with(prefix)) out.push_back(path);
    }
    return out;
  }
  // Every request so far, and the lines of those of one method.
  std::vector<Request> Requests() const {
    std::lock_guard lk(mu_);
    return seen_;
  }
  std::vector<std::string> Lines(const std::string& method) const {
    std::vector<std::string> out;
    for (const Request& r : Requests()) {
      if (r.method == method) out.push_back(r.Line());
    }
    return out;
  }
  // Called before each request is served; an answer it gives is sent
  // instead.
  void Hook(std::function<std::optional<Answer>(const Request&)> fn) {
    std::lock_guard lk(mu_);
    hook_ = std::move(fn);
  }
  // The creation time of the objects applied from now on.
  void CreatedAt(std::string rfc3339) {
    std::lock_guard lk(mu_);
    createdAt_ = std::move(rfc3339);
  }
  // The log of a pod's container.
  void Log(const std::string& podPath, const std::string& container, std::string text) {
    std::lock_guard lk(mu_);
    logs_[podPath + "/" + container] = std::move(text);
  }

 private:
  // "a=b,c!=d" against the labels, or against the fields of the object
  // named by dotted paths.
  static bool selects(const json& object, const std::string& selector, bool fields) {
    for (const std::string& term : Split(selector, ",")) {
      if (term.empty()) continue;
      const size_t ne = term.find("!=");
      const size_t eq = ne != std::string::npos ? ne : term.find('=');
      const std::string key = term.substr(0, eq);
      const std::string want = term.substr(eq + (ne != std::string::npos ? 2 : 1));
      json::json_pointer at(fields ? "/" + Join(Split(key, "."), "/") : "/metadata/labels");
      std::optional<std::string> have;
      if (fields && object.contains(at) && object[at].is_string()) have = object[at].get<std::string>();
      if (!fields && object.contains(at) && object[at].contains(key)) have = object[at][key].get<std::string>();
      if (ne != std::string::npos ? have == want : have != want) return false;
    }
    return true;
  }

  // "/api/v1/pods", or "/api/v1/namespaces/<ns>/<kind>": the namespace
  // ("" for every one) and the kind.
  static std::optional<std::pair<std::string, std::string>> collection(const std::string& path) {
    if (path == "/api/v1/pods") return std::pair<std::string, std::string>{"", "pods"};
    const std::vector<std::string> parts = Split(path, "/");
    if (parts.size() == 6 && parts[1] == "api" && parts[3] == "namespaces") return std::pair{parts[4], parts[5]};
    return std::nullopt;
  }

  void serve(const httplib::Request& r, httplib::Response& res) {
    Request req{r.method, r.path, {}};
    for (const auto& [k, v] : r.params) req.query[k] = v;
    std::function<std::optional<Answer>(const Request&)> hook;
    {
      std::lock_guard lk(mu_);
      seen_.push_back(req);
      hook = hook_;
    }
    const std::optional<Answer> given = hook ? hook(req) : std::nullopt;
    const Answer a = given ? *given : answer(req, r.body);
    res.status = a.status;
    res.set_content(a.body.is_string() ? a.body.get<std::string>() : a.body.dump(), "application/json");
  }

  Answer answer(const Request& req, const std::string& body) {
    std::lock_guard lk(mu_);
    const Answer notFound{404, {{"kind", "Status"}, {"reason", "NotFound"}}};
    const std::string& path = req.path;
    if (req.method == "DELETE") return objects_.erase(path) > 0 ? Answer{} : notFound;
    if (req.method == "PATCH") {
      json& object = objects_[path];
      if (object.is_null()) {
        const std::vector<std::string> parts = Split(path, "/");
        object = {{"metadata",
                   {{"name", parts.back()},
                    {"namespace", parts.size() > 4 ? parts[4] : ""},
                    {"uid", "uid-" + std::to_string(++made_)},
                    {"creationTimestamp", createdAt_}}}};
        if (parts.size() > 5 && parts[5] == "pods") object["status"] = {{"phase", "Pending"}};
      }
      object.merge_patch(json::parse(body));
      return {200, object};
    }
    if (path.ends_with("/log")) {
      auto it = logs_.find(path.substr(0, path.size() - 4) + "/" + req.Param("container"));
      return {200, it == logs_.end() ? "" : it->second};
    }
    if (auto it = objects_.find(path); it != objects_.end()) return {200, it->second};
    const auto coll = collection(path);
    if (!coll) return notFound;
    json items = json::array();
    for (const auto& [p, object] : objects_) {
      const std::vector<std::string> parts = Split(p, "/");
      if (parts.size() != 7 || parts[5] != coll->second || (!coll->first.empty() && parts[4] != coll->first)) {
        continue;
      }
      if (selects(object, req.Param("labelSelector"), false) && selects(object, req.Param("fieldSelector"), true)) {
        items.push_back(object);
      }
    }
    return {200, {{"kind", "List"}, {"items", items}}};
  }

  httplib::Server svr_;
  mutable std::mutex mu_;
  std::map<std::string, json> objects_;
  std::map<std::string, std::string> logs_;
  std::vector<Request> seen_;
  std::function<std::optional<Answer>(const Request&)> hook_;
  std::string createdAt_ = "2024-05-01T12:00:00Z";
  int made_ = 0;
  // Last: it stops serving before what the handlers use goes.
  testkit::ServerThread served_;
};

// An engine on the fake API server, for an installation in "shop-1", with a
// clock that only the engine's pauses move (by the pause asked for).
class FakeClusterTest : public ::testing::Test {
 protected:
  FakeClusterTest() {
    rev.InstallationID = "Inst_1";
    rev.App = "shop";
    rev.Namespace = std::string(kNs);
    opts.API = api.Client();
    opts.PollInterval = std::chrono::seconds(5);
    opts.Now = [this] { return now(); };
    opts.Sleep = [this](const Context& ctx, Duration d) {
      clock_ += d.count();
      if (onPause) onPause();
      return !ctx.Done();
    };
  }

  static constexpr std::string_view kNs = "shop-1";
  static std::string podPath(std::string_view name, std::string_view ns = kNs) {
    return podsPath(ns) + "/" + std::string(name);
  }
  static std::string secretPath(std::string_view name, std::string_view ns = kNs) {
    return k8sapi::EnvSecretPath(ns) + "/" + std::string(name);
  }
  TimePoint now() const { return TimePoint(Duration(clock_.load())); }
  Duration elapsed() const { return now() - kStart; }

  // The DR labels of a pod that operation `op` of `r` started.
  static LabelMap opLabels(const revision::Revision& r, std::string_view op, std::string_view role = kDrRoleOp) {
    LabelMap l = DrLabels(r, "p1", "", role);
    l[kDrOpLabel] = drOpLabelValue(op);
    return l;
  }
  // A pod of the cluster stored under `stored` (default: its name), and its
  // Secret of the same name beside it unless `secret` is false.
  void pod(const std::string& name, const LabelMap& labels, const std::string& phase, bool secret = true,
           const std::string& created = "2024-05-01T11:50:00Z", const std::string& ns = std::string(kNs),
           const std::string& stored = "") {
    const json meta = {{"name", name}, {"namespace", ns}, {"labels", labels}, {"creationTimestamp", created}};
    api.Put(podPath(stored.empty() ? name : stored, ns), {{"metadata", meta}, {"status", {{"phase", phase}}}});
    if (secret) api.Put(secretPath(name, ns), {{"metadata", meta}});
  }
  void lone(const std::string& name, const LabelMap& labels, const std::string& stored = "") {
    api.Put(secretPath(stored.empty() ? name : stored),
            {{"metadata", {{"name", name}, {"namespace", kNs}, {"labels", labels}}}});
  }

  inline static const TimePoint kStart = ParseRFC3339("2024-05-01T12:00:00Z").value();
  const Context bg = Context::Background();
  FakeAPI api;
  revision::Revision rev;
  Options opts;
  // Called after each pause, on the pausing task.
  std::function<void()> onPause;

 private:
  std::atomic<int64_t> clock_{kStart.time_since_epoch().count()};
};

}  // namespace tavrin::k8s::fakeapi
