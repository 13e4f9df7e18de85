// The signed client of the platform's control plane: every request but the
// enrolment carries the agent's identity and an ed25519 signature over the
// method, the API path, a timestamp and the body's digest.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/encoding.h"
#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/httpc/httpc.h"
#include "internal/transport/records.h"

namespace tavrin::transport {

// "unauthorized": the platform answered 401.
extern const Error ErrUnauthorized;
// "agent blocked by platform": the platform answered 403.
extern const Error ErrAgentBlocked;

// A refusal by the platform: any other non-2xx answer, or "success" false.
// Reachable with As<APIError>(err).
struct APIError {
  int StatusCode = 0;
  std::string Message;
  // "platform returned <status>: <message>"
  std::string Text() const;
};

// The four lines the signature covers: method, API path, timestamp text and
// the lower-case hex SHA-256 of the body bytes (of zero bytes without a body).
std::string CanonicalString(std::string_view method, std::string_view path, std::string_view timestamp,
                            std::string_view body);

// Standard base64 of the ed25519 signature of `message` with the 64-byte
// private key.
Result<std::string> Sign(std::string_view priv, std::string_view message);

// Identifiers placed into an API path (installation, link and operation ids,
// bundle app and version) must be one harmless path element: not empty, not
// "." or "..", and free of "/", "?", "#", "%", white space and control
// characters. `what` names the identifier in the error.
Status CheckPathElement(std::string_view what, std::string_view value);

struct ClientOptions {
  // Overall limit of one request: connection, headers and body together.
  Duration timeout = std::chrono::seconds(30);
  // The clock behind the signature timestamp.
  NowFunc now = SystemNow;
};

class Client {
 public:
  // `base_url` is the platform's base URL; trailing "/" are dropped. A path
  // of its own goes in front of every request path but is never signed.
  explicit Client(std::string base_url, ClientOptions opts = {});
  ~Client();
  Client(Client&&) noexcept;
  Client& operator=(Client&&) noexcept;

  // Called once, before the first signed call; not safe to call while other
  // tasks use the client.
  void SetIdentity(std::string server_id, Bytes priv);

  const std::string& BaseURL() const { return base_url_; }

  // POST /agent/v1/enroll, the only unsigned call.
  Result<EnrollResponse> Enroll(const Context& ctx, const EnrollRequest& req) const;
  Result<HeartbeatResponse> Heartbeat(const Context& ctx, const HeartbeatRequest& req) const;
  Result<::tavrin::transport::DesiredState> DesiredState(const Context& ctx) const;
  // The zip archive of a bundle; only a 200 answer is a bundle.
  Result<Bytes> GetBundleZip(const Context& ctx, std::string_view app, std::string_view version) const;

  Status PostInstallationStatus(const Context& ctx, std::string_view installation_id,
                                const InstallationStatus& status) const;
  // Body {"events": [...]}.
  Status PostProgress(const Context& ctx, std::string_view installation_id,
                      const std::vector<ProgressEvent>& events) const;
  // Body {"checks": [...]}.
  Status PostInstallationPrecheck(const Context& ctx, std::string_view installation_id,
                                  const std::vector<CheckResult>& checks) const;
  // `report_json` is the link status report, already encoded as JSON by the
  // link package; it is sent unchanged (it must be valid JSON).
  Status PostLinkStatus(const Context& ctx, std::string_view link_id, std::string_view report_json) const;
  // Body {"checks": [...]}.
  Status PostMaintenancePrecheck(const Context& ctx, std::string_view op_id,
                                 const std::vector<CheckResult>& checks) const;
  // Body {"checks": [...], "message": ..., "state": ...}.
  Status PostMaintenanceResult(const Context& ctx, std::string_view op_id, std::string_view state,
                               std::string_view message, const std::vector<CheckResult>& checks) const;
  // The same report with checks that may be absent: none is sent as null,
  // as an outcome without check results is recorded.
  Status PostMaintenanceOutcome(const Context& ctx, std::string_view op_id, std::string_view state,
                                std::string_view message, const std::optional<std::vector<CheckResult>>& checks) const;
  Status PostAgentUpdateResult(const Context& ctx, std::string_view op_id, const AgentUpdateResult& result) const;
  Status PostBreakGlassPromoted(const Context& ctx, const BreakGlassPromotedReport& report) const;
  Status PostDrArtifact(const Context& ctx, const DrArtifactReport& report) const;
  Status PostDrProbe(const Context& ctx, const DrProbeReport& report) const;

 private:
  // Decodes the answer's "data"; defined where the JSON library is at hand.
  struct AnswerSink;

  // The one generic call: sends `body` (already encoded; none for no body),
  // signed when asked, and hands a non-null "data" of a successful envelope
  // to `answer` when given.
  Status doJSON(const Context& ctx, std::string_view method, std::string_view path,
                const std::optional<std::string>& body, const AnswerSink* answer, bool sign) const;
  // Sets the three identity headers for a request of that method, path and
  // body.
  Status signRequest(httpc::Request& req, std::string_view method, std::string_view path, std::string_view body) const;

  std::string base_url_;
  std::unique_ptr<httpc::Client> http_;
  std::string agent_id_;
  Bytes priv_;
  NowFunc now_;
};

// A client with the 30 s request limit and the wall clock, no identity.
Client New(std::string base_url);

}  // namespace tavrin::transport
