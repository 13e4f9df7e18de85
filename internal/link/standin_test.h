// The common part of the loopback stand-ins for the applications that the
// HTTP link handlers configure (Keycloak, Metabase, LiteLLM, ERPNext,
// DHIS2): a cpp-httplib server on 127.0.0.1, port 0, that records every
// request and can be told to answer the next matching requests otherwise
// (a refusal, a body that is not JSON, a redirect to a login page). Each
// product's stand-in adds its routes and state; one of each is started
// lazily per test binary and reset by every test.
#pragma once

#include <httplib.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/strings.h"
#include "internal/link/apiclient.h"
#include "testing/testutil/server.h"

namespace tavrin::link::testutil {

// What a stand-in saw of one request.
struct SeenRequest {
  std::string Method;
  std::string Target;                          // path and query as sent, escapes included
  std::string Path;                            // the path with escapes decoded
  std::map<std::string, std::string> Headers;  // canonical names as sent
  std::string Body;

  std::string Header(const std::string& name) const {
    for (const auto& [k, v] : Headers) {
      if (AsciiLower(k) == AsciiLower(name)) return v;
    }
    return {};
  }
  // The body as JSON; null when it is not JSON.
  nlohmann::json JSON() const {
    try {
      return nlohmann::json::parse(Body);
    } catch (const std::exception&) {
      return nullptr;
    }
  }
  std::string Line() const { return Method + " " + Target; }
};

// An answer given instead of the product's own.
struct Override {
  std::string Method;      // empty: any
  std::string PathPrefix;  // of the decoded path
  int Status = 500;
  std::string Body{};
  std::string ContentType = "application/json";
  std::string Location{};    // for a redirect
  bool EchoRequest = false;  // the body is the request's body
  int Times = 1;             // how many requests it answers; -1: all
};

class StandIn {
 public:
  StandIn(const StandIn&) = delete;
  StandIn& operator=(const StandIn&) = delete;

  virtual ~StandIn() = default;

  APIClient Client() const { return APIClient::ForEdgePort(served_.port()); }
  int Port() const { return served_.port(); }

  // Forgets the recorded requests and overrides, and resets the product.
  void Reset() {
    std::lock_guard<std::mutex> lk(mu_);
    seen_.clear();
    overrides_.clear();
    ResetLocked();
  }
  void Answer(Override o) {
    std::lock_guard<std::mutex> lk(mu_);
    overrides_.push_back(std::move(o));
  }
  // Sends every matching request to the login page.
  void RedirectToLogin(std::string method, std::string prefix) {
    Answer({.Method = std::move(method),
            .PathPrefix = std::move(prefix),
            .Status = 302,
            .Body = {},
            .ContentType = "text/html",
            .Location = "/login?next=%2Fapi",
            .EchoRequest = false,
            .Times = -1});
  }
  std::vector<SeenRequest> Requests() const {
    std::lock_guard<std::mutex> lk(mu_);
    return seen_;
  }
  // "METHOD target" of each request, in order.
  std::vector<std::string> Lines() const {
    std::vector<std::string> out;
    for (const auto& r : Requests()) out.push_back(r.Line());
    return out;
  }
  void ClearRequests() {
    std::lock_guard<std::mutex> lk(mu_);
    seen_.clear();
  }
  // The last request whose "METHOD target" starts with `line`.
  std::optional<SeenRequest> Last(const std::string& line) const {
    const auto all = Requests();
    for (auto it = all.rbegin(); it != all.rend(); ++it) {
      if (it->Line().starts_with(line)) return *it;
    }
    return std::nullopt;
  }

 protected:
  StandIn() {
    // Where a product without a valid sign-in sends a browser.
    Route("GET", "/login", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("<!DOCTYPE html><html><body><form>Sign in</form></body></html>", "text/html");
    });
  }

  // Serves `pattern` (a regular expression over the decoded path) for one
  // method; the request is recorded and any override matching it answers
  // instead of `handler`, which takes mu_ itself.
  void Route(const std::string& method, const std::string& pattern, httplib::Server::Handler handler) {
    auto wrapped = [this, handler = std::move(handler)](const httplib::Request& req, httplib::Response& res) {
      if (recordAndOverride(req, res)) return;
      handler(req, res);
    };
    if (method == "GET") svr_.Get(pattern, wrapped);
    if (method == "POST") svr_.Post(pattern, wrapped);
    if (method == "PUT") svr_.Put(pattern, wrapped);
    if (method == "DELETE") svr_.Delete(pattern, wrapped);
    if (method == "PATCH") svr_.Patch(pattern, wrapped);
  }

  // Binds and serves; the routes must be in place.
  void Start() {
    for (const char* method : {"GET", "POST", "PUT", "DELETE"}) {
      Route(method, ".*",
            [](const httplib::Request&, httplib::Response& res) { JSONAnswer(res, 404, {{"detail", "Not Found"}}); });
    }
    EXPECT_TRUE(served_.Start(svr_));
  }

  // Product state back to a fresh installation; mu_ is held.
  virtual void ResetLocked() = 0;

  static SeenRequest SeenOf(const httplib::Request& req) {
    SeenRequest s;
    s.Method = req.method;
    s.Target = req.target.empty() ? req.path : req.target;
    s.Path = req.path;
    for (const auto& [k, v] : req.headers) s.Headers[k] = v;
    s.Body = req.body;
    return s;
  }
  static void JSONAnswer(httplib::Response& res, int status, const nlohmann::json& body) {
    res.status = status;
    res.set_content(body.dump(), "application/json");
  }

  httplib::Server svr_;
  // Guards the records and the product's state: the server answers on
  // several threads.
  mutable std::mutex mu_;

 private:
  // True when an override answered.
  bool recordAndOverride(const httplib::Request& req, httplib::Response& res) {
    std::lock_guard<std::mutex> lk(mu_);
    seen_.push_back(SeenOf(req));
    for (auto it = overrides_.begin(); it != overrides_.end(); ++it) {
      if (!it->Method.empty() && it->Method != req.method) continue;
      if (!req.path.starts_with(it->PathPrefix)) continue;
      res.status = it->Status;
      if (!it->Location.empty()) res.set_header("Location", it->Location);
      const std::string body = it->EchoRequest ? req.body : it->Body;
      if (!body.empty()) res.set_content(body, it->ContentType.c_str());
      if (it->Times > 0 && --it->Times == 0) overrides_.erase(it);
      return true;
    }
    return false;
  }

  std::vector<SeenRequest> seen_;
  std::vector<Override> overrides_;
  testkit::ServerThread served_;
};

// The test binary's one stand-in of type S, started on first use.
template <class S>
S& Shared() {
  static S s;
  return s;
}

// A test against the shared stand-in of type S, reset before each test.
template <class S>
class StandInTest : public ::testing::Test {
 protected:
  void SetUp() override { standIn.Reset(); }

  S& standIn = Shared<S>();
  const Context ctx = Context::Background();
};

// The keys of a JSON object, sorted.
inline std::vector<std::string> KeysOf(const nlohmann::json& j) {
  std::vector<std::string> out;
  if (!j.is_object()) return out;
  for (const auto& [k, v] : j.items()) out.push_back(k);
  return out;
}

}  // namespace tavrin::link::testutil
