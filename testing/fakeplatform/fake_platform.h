// A stand-in for the platform's control plane, for tests: an HTTP server on
// a loopback port that checks every signed request as the platform would,
// answers from a script or with sensible defaults, and records everything.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavrin::testkit {

struct RecordedRequest {
  std::string method;
  std::string path;      // as received, prefix included, without query
  std::string api_path;  // with the mount prefix removed: "/agent/v1/..."
  std::string query;     // raw query text, without "?"
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Whether it carried any of the three identity headers.
  bool signed_request = false;
  // Whether the identity headers were all there and the signature checked
  // out against the agent's key (false for unsigned requests).
  bool verified = false;
  // Why verification failed; empty when it passed or was not attempted.
  std::string verify_error;
  std::chrono::system_clock::time_point at;

  // The first header of that name (case-insensitive), or empty.
  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
};

// One scripted answer.
struct Answer {
  int status = 200;
  // When set, the body is sent exactly as given; otherwise the envelope
  // {"success": success, "message": message, "data": data_json}.
  std::optional<std::string> raw_body;
  bool success = true;
  std::string message;
  std::string data_json = "null";  // the JSON text of "data"
  std::string content_type = "application/json";
  // Held back this long before answering (cut short when the server stops).
  std::chrono::milliseconds delay{0};
  // When set, the full length is announced but only this many bytes of the
  // body are written before the connection is dropped.
  std::optional<size_t> cut_after;

  // 200 {"success": true, "data": data_json}.
  static Answer Ok(std::string data_json = "null");
  // An envelope with success false and the message.
  static Answer Refuse(int status, std::string message);
  // Any status with a body of one's own.
  static Answer Raw(int status, std::string body, std::string content_type = "application/json");
  static Answer NoContent();

  Answer& WithDelay(std::chrono::milliseconds d) {
    delay = d;
    return *this;
  }
  Answer& CutAfter(size_t n) {
    cut_after = n;
    return *this;
  }
  // The body as it goes on the wire.
  std::string Body() const;
};

struct FakePlatformOptions {
  // A path the API is mounted under, such as "/platform"; requests outside
  // it get 404. Empty mounts the API at the root.
  std::string prefix;
  // The server id handed out by enrolment and expected in X-Agent-Id.
  std::string server_id = "srv-test-0001";
  // Standard base64 of the release public key handed out by enrolment
  // (empty: none pinned).
  std::string release_public_key;
  // Signed requests that fail verification are answered 401 (as the platform
  // does) when true; when false they are served normally and only recorded.
  bool reject_unverified = true;
  // When above zero, a timestamp further than this from the server's clock
  // fails verification.
  std::chrono::seconds max_clock_skew{0};
};

class FakePlatform {
 public:
  explicit FakePlatform(FakePlatformOptions opts = {});
  ~FakePlatform();  // stops the server
  FakePlatform(const FakePlatform&) = delete;
  FakePlatform& operator=(const FakePlatform&) = delete;

  // Binds 127.0.0.1 on a port the kernel picks and starts serving. Returns
  // false (with the reason in *err when given) when it cannot.
  bool Start(std::string* err = nullptr);
  // Stops serving and joins the server thread; safe to call twice.
  void Stop();

  int Port() const;
  // "http://127.0.0.1:<port>" followed by the prefix.
  std::string BaseURL() const;

  // ---- Identity ----
  std::string ServerID() const;
  void SetServerID(std::string id);
  // The 32-byte ed25519 key that verifies signatures; normally learned from
  // the enrolment request's "publicKey".
  void SetAgentPublicKey(std::string pub32);
  std::string AgentPublicKey() const;
  // The agent's 32-byte X25519 public key that secrets are sealed to;
  // normally learned from the enrolment request's "encryptionPublicKey".
  void SetAgentEncryptionKey(std::string pub32);
  std::string AgentEncryptionKey() const;
  // A secret table sealed to the agent's encryption key as the platform
  // seals the credentials of DR parameters; none while no key is known.
  std::optional<std::string> SealForAgent(const std::map<std::string, std::string>& secrets) const;
  void SetReleasePublicKey(std::string base64);
  // When set, an enrolment with another token is answered 401.
  void ExpectEnrollToken(std::string token);

  // ---- Default answers ----
  // The "data" of GET /agent/v1/desired-state (a JSON text).
  void SetDesiredState(std::string json);
  // The "data" of POST /agent/v1/heartbeat (a JSON text).
  void SetHeartbeatResponse(std::string json);
  // Served to GET /agent/v1/bundles/{app}/{version} with status 200.
  void AddBundle(std::string app, std::string version, std::string zip);

  // ---- Maintenance operations ----
  // The "pendingMaintenance" list served inside every desired state, replacing
  // whatever the desired state set with SetDesiredState holds under that key;
  // a JSON array text (each operation's "toRevision" a signed envelope).
  // Empty stops the replacing.
  void SetPendingMaintenance(std::string json_array);
  // ---- Agent updates ----
  // The "agentUpdate" envelope (a JSON object text with "opId", "document"
  // and "signature") served inside every desired state, replacing whatever
  // the desired state set with SetDesiredState holds under that key. As the
  // platform does, it is served until a final result (SUCCEEDED, FAILED or
  // ROLLED_BACK) posted to /agent/v1/agent-updates/{opId}/result is accepted,
  // and no longer from that answer on. Empty stops serving it.
  void SetAgentUpdate(std::string envelope_json);

  // The bodies posted to /agent/v1/maintenance/{op_id}/precheck and
  // .../result, in the order they arrived (refused ones included).
  std::vector<std::string> MaintenancePrechecks(std::string_view op_id) const;
  std::vector<std::string> MaintenanceResults(std::string_view op_id) const;

  // ---- Disaster recovery ----
  // The bodies posted to /agent/v1/dr/artifacts and /agent/v1/dr/probes, in
  // the order they arrived (refused ones included).
  std::vector<std::string> DrArtifacts() const;
  std::vector<std::string> DrProbes() const;

  // ---- Scripts ----
  // Answers for `method` and the API path, taken in order, one per request;
  // the last one keeps answering. Replaces an earlier script of that route.
  void Script(std::string method, std::string api_path, std::vector<Answer> answers);
  void ClearScripts();

  // ---- Recorded requests ----
  std::vector<RecordedRequest> Requests() const;
  std::vector<RecordedRequest> RequestsTo(std::string_view method, std::string_view api_path) const;
  size_t RequestCount() const;
  void ClearRequests();
  // Waits until the `nth` (1-based) request to that method and API path has
  // been recorded, up to `timeout`; gives it, or none on time-out.
  std::optional<RecordedRequest> WaitForRequest(std::string_view method, std::string_view api_path,
                                                std::chrono::milliseconds timeout, size_t nth = 1) const;
  // Waits until `pred` holds for the recorded requests, up to `timeout`.
  bool WaitUntil(const std::function<bool(const std::vector<RecordedRequest>&)>& pred,
                 std::chrono::milliseconds timeout) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tavrin::testkit
