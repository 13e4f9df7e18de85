#include "testing/fakeplatform/fake_platform.h"

#include <httplib.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>

#include "internal/base/crypto.h"
#include "internal/base/encoding.h"
#include "internal/base/jsonrec.h"
#include "internal/base/strings.h"
#include "testing/signer/signer.h"

namespace tavrin::testkit {

namespace {

// Routes are compared against api_path, the request path with the mount prefix removed, so these
// constants never include the prefix.
constexpr std::string_view kEnrollPath = "/agent/v1/enroll";
constexpr std::string_view kHeartbeatPath = "/agent/v1/heartbeat";
constexpr std::string_view kDesiredStatePath = "/agent/v1/desired-state";
constexpr std::string_view kBundlesRoot = "/agent/v1/bundles/";
// Used to build the maintenance, dr and agent-updates paths, and it makes any other POST under it
// succeed by default.
constexpr std::string_view kAPIRoot = "/agent/v1/";

// Strips trailing slashes and adds a leading one, so "api/" becomes "/api" and "///" becomes "",
// which means the server is mounted at the root.
std::string normalisePrefix(std::string p) {
  while (!p.empty() && p.back() == '/') p.pop_back();
  if (!p.empty() && p.front() != '/') p.insert(p.begin(), '/');
  return p;
}

// An empty string is rejected and only ASCII digits pass, so "-5" and "+5" fail before std::stoll
// ever sees them.
bool allDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

// The match ignores case and the first match wins. An absent header also returns "", so use
// HasHeader to tell absent from empty.
std::string RecordedRequest::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (EqualFoldAscii(k, name)) return v;
  }
  return {};
}

bool RecordedRequest::HasHeader(std::string_view name) const {
  return std::any_of(headers.begin(), headers.end(), [&](const auto& kv) { return EqualFoldAscii(kv.first, name); });
}

Answer Answer::Ok(std::string data_json) {
  Answer a;
  a.data_json = std::move(data_json);
  return a;
}

// Body() still emits the envelope, with success false and data null.
Answer Answer::Refuse(int status, std::string message) {
  Answer a;
  a.status = status;
  a.success = false;
  a.message = std::move(message);
  return a;
}

// raw_body makes Body() send the bytes as they are, without the JSON envelope.
Answer Answer::Raw(int status, std::string body, std::string content_type) {
  Answer a;
  a.status = status;
  a.raw_body = std::move(body);
  a.content_type = std::move(content_type);
  return a;
}

// handle sends no body for status 204 unless cut_after is set.
Answer Answer::NoContent() { return Raw(204, "", "text/plain"); }

// data_json is inserted verbatim and never validated, while message is escaped through json::dump.
// For example, Refuse(404, "not found") yields {"success":false,"message":"not
// found","data":null}.
std::string Answer::Body() const {
  if (raw_body) return *raw_body;
  std::string out = "{\"success\":";
  out += success ? "true" : "false";
  out += ",\"message\":";
  out += nlohmann::json(message).dump();
  out += ",\"data\":";
  out += data_json.empty() ? "null" : data_json;
  out += "}";
  return out;
}

struct FakePlatform::Impl {
  // The prefix is normalised once, so handle and BaseURL agree on it. server_id and release_key
  // are copied out of opts so the setters can change them later.
  explicit Impl(FakePlatformOptions o) : opts(std::move(o)) {
    opts.prefix = normalisePrefix(opts.prefix);
    server_id = opts.server_id;
    release_key = opts.release_public_key;
  }

  FakePlatformOptions opts;
  httplib::Server svr;
  std::thread thread;
  // Stays 0 until Start binds.
  int port = 0;
  // Read and written only by Start and Stop, never under mu.
  bool started = false;

  mutable std::mutex mu;
  mutable std::condition_variable cv;  // signalled on every recorded request and on stop
  bool stopping = false;
  std::string server_id;
  // Holds the raw 32-byte Ed25519 key. While it is empty, every non-enrolment request fails
  // verification.
  std::string agent_pub;
  std::string agent_enc;  // the X25519 public key secrets are sealed to
  std::string release_key;
  // nullopt accepts any enrolment body.
  std::optional<std::string> enroll_token;
  std::string desired_state = R"({"revisionHash":"","installations":[]})";
  std::string heartbeat = R"({"serverStatus":"ONLINE"})";
  std::string pending_maintenance;  // empty: the desired state as set
  std::string agent_update;         // empty: the desired state as set
  // Keyed by (app, version) and holds the zip bytes.
  std::map<std::pair<std::string, std::string>, std::string> bundles;
  // Keyed by (method, api_path).
  std::map<std::pair<std::string, std::string>, std::vector<Answer>> scripts;
  std::vector<RecordedRequest> requests;

  // Checks the identity headers the way the platform does. Called with `mu`
  // held. Empty when the request verifies.
  std::string verifyLocked(const RecordedRequest& r) const {
    // Header returns "" for an absent header, so presence is checked separately below.
    const std::string id = r.Header("X-Agent-Id");
    const std::string ts = r.Header("X-Agent-Timestamp");
    const std::string sig64 = r.Header("X-Agent-Signature");
    if (!r.HasHeader("X-Agent-Id")) return "missing X-Agent-Id header";
    if (!r.HasHeader("X-Agent-Timestamp")) return "missing X-Agent-Timestamp header";
    if (!r.HasHeader("X-Agent-Signature")) return "missing X-Agent-Signature header";
    if (id != server_id) return "unknown agent id \"" + id + "\"";
    if (agent_pub.empty()) return "no public key known for the agent";
    if (!allDigits(ts)) return "timestamp is not whole seconds: \"" + ts + "\"";
    // A skew of zero or less turns the check off. With now=1000, sent=990 and a skew of 5s, |10| >
    // 5 and the request is refused.
    if (opts.max_clock_skew.count() > 0) {
      const auto now =
          std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
      const long long sent = std::stoll(ts);
      if (std::llabs(now - sent) > opts.max_clock_skew.count()) return "timestamp outside the allowed skew";
    }
    auto sig = Base64Decode(sig64);
    if (!sig) return "signature is not base64: " + sig.error().Text();
    // Rebuilt from what arrived: method, bare API path, timestamp, body digest.
    const std::string canonical = r.method + "\n" + r.api_path + "\n" + ts + "\n" + crypto::Sha256Hex(r.body);
    if (!crypto::Ed25519Verify(agent_pub, canonical, *sig)) return "signature does not verify";
    return {};
  }

  // The scripted answer, consuming it unless it is the last; none when the
  // route has no script. Called with `mu` held.
  std::optional<Answer> takeScriptLocked(const std::string& method, const std::string& api_path) {
    // An empty vector counts as no script.
    auto it = scripts.find({method, api_path});
    if (it == scripts.end() || it->second.empty()) return std::nullopt;
    Answer a = it->second.front();
    // The last answer stays and repeats, so the script [503, 200] gives 503 once and then 200 on
    // every later request.
    if (it->second.size() > 1) it->second.erase(it->second.begin());
    return a;
  }

  // The desired state with the pending maintenance list and the agent update
  // put in. Called with `mu` held.
  std::string desiredStateLocked() const {
    // When neither override is set, the stored text is returned untouched, even if it is not valid
    // JSON.
    if (pending_maintenance.empty() && agent_update.empty()) return desired_state;
    // Parsing runs with exceptions off. A desired state that is invalid or not an object is
    // returned unchanged.
    auto j = nlohmann::ordered_json::parse(desired_state, nullptr, false);
    if (!j.is_object()) return desired_state;
    for (const auto& [key, text] :
         {std::pair{"pendingMaintenance", &pending_maintenance}, std::pair{"agentUpdate", &agent_update}}) {
      if (text->empty()) continue;
      auto value = nlohmann::ordered_json::parse(*text, nullptr, false);
      // An override that fails to parse is skipped. A valid one replaces any key of the same name
      // already in the desired state.
      if (!value.is_discarded()) j[key] = std::move(value);
    }
    return j.dump();
  }

  // The platform ends an agent update once it has accepted the operation's
  // final result: the command is not offered again. Called with `mu` held.
  void endAgentUpdateLocked(const RecordedRequest& r, const Answer& answer) {
    if (agent_update.empty() || r.method != "POST") return;
    // A Raw 2xx answer other than 204 does not count as accepted, because only the envelope
    // carries success.
    const bool accepted =
        answer.status == 204 || (answer.status >= 200 && answer.status <= 299 && !answer.raw_body && answer.success);
    if (!accepted) return;
    auto envelope = jsonrec::TryParse(agent_update).value_or(nlohmann::json());
    if (!envelope.is_object() || !envelope.contains("opId") || !envelope["opId"].is_string()) return;
    // Only the result path for the current envelope's opId ends the update. Results for other
    // operations leave it offered.
    if (r.api_path != std::string(kAPIRoot) + "agent-updates/" + envelope["opId"].get<std::string>() + "/result")
      return;
    auto body = jsonrec::TryParse(r.body).value_or(nlohmann::json());
    const std::string state =
        body.is_object() && body.contains("state") && body["state"].is_string() ? body["state"].get<std::string>() : "";
    // Any other state, or none, keeps the update in every later desired state.
    if (state == "SUCCEEDED" || state == "FAILED" || state == "ROLLED_BACK") agent_update.clear();
  }

  // The bodies of the POSTs to /agent/v1/maintenance/{op}/{what}. Called
  // with `mu` held.
  std::vector<std::string> maintenancePostsLocked(std::string_view op, std::string_view what) const {
    return postsLocked(std::string(kAPIRoot) + "maintenance/" + std::string(op) + "/" + std::string(what));
  }

  // The built-in behaviour of each route. Called with `mu` held.
  Answer defaultAnswerLocked(const RecordedRequest& r) {
    const std::string& p = r.api_path;
    // When a token is expected, the request is refused with 401 unless the body's enrollmentToken
    // string equals it.
    if (r.method == "POST" && p == kEnrollPath) {
      if (enroll_token) {
        auto body = jsonrec::TryParse(r.body).value_or(nlohmann::json());
        std::string token;
        if (body.is_object() && body.contains("enrollmentToken") && body["enrollmentToken"].is_string()) {
          token = body["enrollmentToken"].get<std::string>();
        }
        if (token != *enroll_token) return Answer::Refuse(401, "invalid enrollment token");
      }
      nlohmann::ordered_json data;
      data["serverId"] = server_id;
      data["platformReleasePublicKey"] = release_key;
      return Answer::Ok(data.dump());
    }
    if (r.method == "POST" && p == kHeartbeatPath) return Answer::Ok(heartbeat);
    if (r.method == "GET" && p == kDesiredStatePath) return Answer::Ok(desiredStateLocked());
    // The path is /agent/v1/bundles/{app}/{version}. The version is everything after the first
    // slash, and a path with no slash gets 404.
    if (r.method == "GET" && p.starts_with(kBundlesRoot)) {
      std::string_view rest = std::string_view(p).substr(kBundlesRoot.size());
      size_t slash = rest.find('/');
      if (slash != std::string_view::npos) {
        auto it = bundles.find({std::string(rest.substr(0, slash)), std::string(rest.substr(slash + 1))});
        if (it != bundles.end()) return Answer::Raw(200, it->second, "application/zip");
      }
      return Answer::Refuse(404, "bundle not found");
    }
    // Gives an envelope with data null, which is how maintenance, dr and agent-update result POSTs
    // succeed without a script. A GET on any other path gets 404.
    if (r.method == "POST" && p.starts_with(kAPIRoot)) return Answer::Ok();
    return Answer::Refuse(404, "not found");
  }

  // Remembers the agent's signing and encryption keys from a successful
  // enrolment.
  void learnKeyLocked(const RecordedRequest& r) {
    // Each key is kept only if it decodes to exactly 32 bytes, so a missing or bad field leaves
    // the earlier value in place.
    auto body = jsonrec::TryParse(r.body).value_or(nlohmann::json());
    if (!body.is_object()) return;
    const auto key = [&](const char* name) -> std::optional<std::string> {
      if (!body.contains(name) || !body[name].is_string()) return std::nullopt;
      auto raw = Base64Decode(body[name].get<std::string>());
      if (!raw || raw->size() != 32) return std::nullopt;
      return *raw;
    };
    if (auto pub = key("publicKey")) agent_pub = *pub;
    if (auto enc = key("encryptionPublicKey")) agent_enc = *enc;
  }

  // The bodies of the POSTs to one API path. Called with `mu` held.
  std::vector<std::string> postsLocked(std::string_view api_path) const {
    // Bodies come back in arrival order.
    std::vector<std::string> out;
    for (const auto& r : requests) {
      if (r.method == "POST" && r.api_path == api_path) out.push_back(r.body);
    }
    return out;
  }

  void handle(const httplib::Request& req, httplib::Response& res) {
    RecordedRequest r;
    r.method = req.method;
    r.path = req.path;
    // req.path excludes the query, so it is taken from target.
    if (size_t q = req.target.find('?'); q != std::string::npos) r.query = req.target.substr(q + 1);
    for (const auto& [k, v] : req.headers) r.headers.emplace_back(k, v);
    r.body = req.body;
    r.at = std::chrono::system_clock::now();
    // True if any one of the three headers is present, even when verification later fails.
    r.signed_request =
        r.HasHeader("X-Agent-Id") || r.HasHeader("X-Agent-Timestamp") || r.HasHeader("X-Agent-Signature");

    bool mounted = false;
    // With prefix "/api", "/api/agent/v1/heartbeat" maps to "/agent/v1/heartbeat", while "/api"
    // and "/apix/..." are not mounted and get 404.
    if (opts.prefix.empty()) {
      r.api_path = r.path;
      mounted = true;
    } else if (r.path.starts_with(opts.prefix) && r.path.size() > opts.prefix.size() &&
               r.path[opts.prefix.size()] == '/') {
      r.api_path = r.path.substr(opts.prefix.size());
      mounted = true;
    }
    const bool enroll = r.method == "POST" && r.api_path == kEnrollPath;

    Answer answer;
    {
      std::lock_guard<std::mutex> lk(mu);
      // Enrolment skips verification because the agent's key is learnt from it.
      if (mounted && !enroll) {
        r.verify_error = verifyLocked(r);
        r.verified = r.verify_error.empty();
      }
      if (!mounted) {
        answer = Answer::Refuse(404, "not found");
      } else if (!enroll && !r.verified && opts.reject_unverified) {
        answer = Answer::Refuse(401, "request signature rejected: " + r.verify_error);
      } else if (auto scripted = takeScriptLocked(r.method, r.api_path)) {
        answer = std::move(*scripted);
      } else {
        answer = defaultAnswerLocked(r);
      }
      // The key is learnt from any 2xx answer, scripted or not. It happens under the same lock
      // before recording, so a test woken by the enrolment request already sees it.
      if (enroll && answer.status >= 200 && answer.status <= 299) learnKeyLocked(r);
      endAgentUpdateLocked(r, answer);
      // Every request is recorded, refused ones included.
      requests.push_back(r);
    }
    cv.notify_all();

    // The wait releases mu, so other requests and waiters go on, and Stop setting stopping cuts
    // the delay short.
    if (answer.delay.count() > 0) {
      std::unique_lock<std::mutex> lk(mu);
      cv.wait_for(lk, answer.delay, [this] { return stopping; });
    }

    res.status = answer.status;
    std::string body = answer.Body();
    // The header announces the full length but the provider writes at most keep bytes. For a
    // 100-byte body with cut_after 40, the client is told 100 and receives 40.
    if (answer.cut_after) {
      const size_t keep = std::min(*answer.cut_after, body.size());
      // The shared_ptr keeps the body alive in the provider after handle returns.
      auto shared = std::make_shared<std::string>(std::move(body));
      res.set_content_provider(shared->size(), answer.content_type,
                               [shared, keep](size_t offset, size_t, httplib::DataSink& sink) {
                                 if (offset < keep) sink.write(shared->data() + offset, keep - offset);
                                 // Refusing the rest drops the connection mid-body.
                                 return false;
                               });
    } else if (answer.status != 204) {
      res.set_content(body, answer.content_type);
    }
  }
};

FakePlatform::FakePlatform(FakePlatformOptions opts) : impl_(std::make_unique<Impl>(std::move(opts))) {}

// Stop copes with a server that never started.
FakePlatform::~FakePlatform() { Stop(); }

// Returns true at once when already started.
bool FakePlatform::Start(std::string* err) {
  if (impl_->started) return true;
  auto& svr = impl_->svr;
  svr.new_task_queue = [] { return new httplib::ThreadPool(32); };
  // One request per connection: an idle kept-alive connection would hold
  // Stop() for the whole keep-alive wait.
  svr.set_keep_alive_max_count(1);
  svr.set_keep_alive_timeout(1);
  // Request bodies may be up to 64 MiB.
  svr.set_payload_max_length(size_t{64} << 20);
  auto h = [this](const httplib::Request& req, httplib::Response& res) { impl_->handle(req, res); };
  // Only these five methods are registered, each with a pattern that matches every path.
  svr.Get(".*", h);
  svr.Post(".*", h);
  svr.Put(".*", h);
  svr.Patch(".*", h);
  svr.Delete(".*", h);
  // Binds an ephemeral loopback port.
  const int port = svr.bind_to_any_port("127.0.0.1");
  if (port <= 0) {
    if (err) *err = "fake platform: cannot bind 127.0.0.1";
    return false;
  }
  impl_->port = port;
  impl_->thread = std::thread([this] { impl_->svr.listen_after_bind(); });
  // stop() only works once the server runs; wait for that before handing out
  // the address.
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Polls every 1 ms for up to 10 s. On timeout the listen thread stays behind with started false,
  // and Stop's not-started branch stops and joins it.
  while (!svr.is_running()) {
    if (std::chrono::steady_clock::now() > limit) {
      if (err) *err = "fake platform: server did not start";
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  impl_->started = true;
  return true;
}

// The not-started branch covers a Start that spawned the thread but timed out.
void FakePlatform::Stop() {
  if (!impl_->started) {
    if (impl_->thread.joinable()) {
      impl_->svr.stop();
      impl_->thread.join();
    }
    return;
  }
  {
    std::lock_guard<std::mutex> lk(impl_->mu);
    // stopping is set before svr.stop so that delayed handlers return promptly instead of serving
    // out their delay.
    impl_->stopping = true;
  }
  impl_->cv.notify_all();
  impl_->svr.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
  impl_->started = false;
}

int FakePlatform::Port() const { return impl_->port; }

std::string FakePlatform::BaseURL() const {
  return "http://127.0.0.1:" + std::to_string(impl_->port) + impl_->opts.prefix;
}

std::string FakePlatform::ServerID() const {
  std::lock_guard<std::mutex> lk(impl_->mu);
  return impl_->server_id;
}

void FakePlatform::SetServerID(std::string id) {
  std::lock_guard<std::mutex> lk(impl_->mu);
  impl_->server_id = std::move(id);
}

// Takes raw key bytes, not the base64 that enrolment sends, and does not check the length.
void FakePlatform::SetAgentPublicKey(std::string pub32) {
  std::lock_guard<std::mutex> lk(impl_->mu);
  impl_->agent_pub = std::move(pub32);
}

std::string FakePlatform::AgentPublicKey() const {
  std::lock_guard<std::mutex> lk(impl_->mu);
  return impl_->agent_pub;
}

void FakePlatform::SetAgentEncryptionKey(std::string pub32) {
  std::lock_guard<std::mutex> lk(impl_->mu);
  impl_->agent_enc = std::move(pub32);
}

std::string FakePlatform::AgentEncryptionKey() const {
  std::lock_guard<std::mutex> lk(impl_->mu);
  return impl_->agent_enc;
}

// Returns nullopt until an encryption key is known, from enrolment or the setter, and also when
// sealing fails.
std::optional<std::string> FakePlatform::SealForAgent(const std::map<std::string, std::string>& secrets) const {
  const std::string key = AgentEncryptionKey();
  if (key.empty()) return std::nullopt;
  auto sealed = SealSecrets(secrets, key);
  if (!sealed) return std::nullopt;
  return *sealed;
}

// Sent back in the enrolment response exactly as given.
void FakePlatform::SetReleasePublicKey(std::string base64) {
  std::lock_guard<std::mutex> lk(impl_->mu);
  impl_->release_key = std::move(base64);
}

void FakePlatform::ExpectEnrollToken(std::string token) {
  std::lock_guard<std::mutex> lk(impl_->mu);
  impl_->enroll_token = std::move(token);
}

// Stored verbatim. Pending maintenance and agent update are merged in at each GET.
void FakePlatform::SetDesiredState(std::string json) {
  std::lock_guard<std::mutex> lk(impl_->mu);
  impl_->desired_state = std::move(json);
}

void FakePlatform::SetHeartbeatResponse(std::string json) {
  std::lock_guard<std::mutex> lk(impl_->mu);
  impl_->heartbeat = std::move(json);
}

void FakePlatform::AddBundle(std::string app, std::string version, std::string zip) {
  std::lock_guard<std::mutex> lk(impl_->mu);
  impl_->bundles[{std::move(app), std::move(version)}] = std::move(zip);
}

// An empty string turns the override off.
void FakePlatform::SetPendingMaintenance(std::string json_array) {
  std::lock_guard<std::mutex> lk(impl_->mu);
  impl_->pending_maintenance = std::move(json_array);
}

// Cleared on its own once a terminal result for its opId is accepted.
void FakePlatform::SetAgentUpdate(std::string envelope_json) {
  std::lock_guard<std::mutex> lk(impl_->mu);
  impl_->agent_update = std::move(envelope_json);
}

// Collects the POSTs to maintenance/{op_id}/precheck.
std::vector<std::string> FakePlatform::MaintenancePrechecks(std::string_view op_id) const {
  std::lock_guard<std::mutex> lk(impl_->mu);
  return impl_->maintenancePostsLocked(op_id, "precheck");
}

std::vector<std::string> FakePlatform::MaintenanceResults(std::string_view op_id) const {
  std::lock_guard<std::mutex> lk(impl_->mu);
  return impl_->maintenancePostsLocked(op_id, "result");
}

std::vector<std::string> FakePlatform::DrArtifacts() const {
  std::lock_guard<std::mutex> lk(impl_->mu);
  return impl_->postsLocked(std::string(kAPIRoot) + "dr/artifacts");
}

std::vector<std::string> FakePlatform::DrProbes() const {
  std::lock_guard<std::mutex> lk(impl_->mu);
  return impl_->postsLocked(std::string(kAPIRoot) + "dr/probes");
}

// Replaces any earlier queue for the route. api_path is given without the mount prefix.
void FakePlatform::Script(std::string method, std::string api_path, std::vector<Answer> answers) {
  std::lock_guard<std::mutex> lk(impl_->mu);
  impl_->scripts[{std::move(method), std::move(api_path)}] = std::move(answers);
}

void FakePlatform::ClearScripts() {
  std::lock_guard<std::mutex> lk(impl_->mu);
  impl_->scripts.clear();
}

std::vector<RecordedRequest> FakePlatform::Requests() const {
  std::lock_guard<std::mutex> lk(impl_->mu);
  return impl_->requests;
}

std::vector<RecordedRequest> FakePlatform::RequestsTo(std::string_view method, std::string_view api_path) const {
  std::lock_guard<std::mutex> lk(impl_->mu);
  std::vector<RecordedRequest> out;
  for (const auto& r : impl_->requests) {
    if (r.method == method && r.api_path == api_path) out.push_back(r);
  }
  return out;
}

size_t FakePlatform::RequestCount() const {
  std::lock_guard<std::mutex> lk(impl_->mu);
  return impl_->requests.size();
}

void FakePlatform::ClearRequests() {
  std::lock_guard<std::mutex> lk(impl_->mu);
  impl_->requests.clear();
}

// nth counts from 1 among the requests still recorded, so nth 0 never matches and the call returns
// nullopt after the timeout. A match already recorded returns at once.
std::optional<RecordedRequest> FakePlatform::WaitForRequest(std::string_view method, std::string_view api_path,
                                                            std::chrono::milliseconds timeout, size_t nth) const {
  std::optional<RecordedRequest> found;
  auto match = [&] {
    size_t seen = 0;
    for (const auto& r : impl_->requests) {
      if (r.method == method && r.api_path == api_path && ++seen == nth) {
        found = r;
        return true;
      }
    }
    return false;
  };
  std::unique_lock<std::mutex> lk(impl_->mu);
  impl_->cv.wait_for(lk, timeout, match);
  return found;
}

// pred runs with mu held, so calling any locking FakePlatform method from it deadlocks.
bool FakePlatform::WaitUntil(const std::function<bool(const std::vector<RecordedRequest>&)>& pred,
                             std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lk(impl_->mu);
  return impl_->cv.wait_for(lk, timeout, [&] { return pred(impl_->requests); });
}

}  // namespace tavrin::testkit
