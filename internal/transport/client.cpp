/*
 * Sends the agent's requests to the platform API under /agent/v1/ and reads the JSON answers. Each
 * JSON call encodes a body and goes through doJSON, which optionally signs the request, sends it
 * with a 1 MiB answer cap, and reads the {success, message, data} envelope. Any data is handed to
 * an AnswerSink that decodes it into the caller's result. Bundle downloads skip the envelope and
 * allow 256 MiB. Every call except Enroll is signed, so it needs the identity that SetIdentity
 * stores.
 */
#include "internal/transport/client.h"

#include <fmt/format.h>

#include <functional>
#include <utility>

#include "internal/base/crypto.h"
#include "internal/base/jsonrec.h"
#include "internal/base/strings.h"
#include "internal/transport/json.h"

namespace tavrin::transport {

// The named errors that refusal wraps for 401 and 403, so callers can still match them.
const Error ErrUnauthorized("unauthorized");
const Error ErrAgentBlocked("agent blocked by platform");

// E.g. status 500 with message "x" reads "platform returned 500: x".
std::string APIError::Text() const { return fmt::format("platform returned {}: {}", StatusCode, Message); }

// Keeps doJSON non-template: each typed call captures its own output variable in `decode`.
struct Client::AnswerSink {
  std::function<Status(const Json&)> decode;
};

namespace {

constexpr size_t kMaxJSONAnswer = size_t{1} << 20;      // 1 MiB
constexpr size_t kMaxBundleAnswer = size_t{256} << 20;  // 256 MiB
// Every endpoint path starts with this root, and the signature covers it too.
constexpr std::string_view kAPIRoot = "/agent/v1/";

// The answer envelope. A body that is not a JSON object leaves it empty:
// success false, no message, no data.
struct Envelope {
  bool success = false;
  std::string message;
  std::optional<Json> data;  // absent when missing or null
  // Set when the body nests deeper than any answer may: the answer cannot be
  // read at all, which is worth saying rather than passing for a refusal.
  std::string tooDeep;
};

// Never fails: a parse error, a non-object body or wrongly typed fields leave the defaults. Only a
// too-deep parse error is recorded, with its byte offset.
Envelope parseEnvelope(std::string_view body) {
  Envelope env;
  Json j;
  try {
    j = jsonrec::Parse<Json>(body);
  } catch (const nlohmann::json::parse_error& e) {
    if (jsonrec::IsTooDeep(e)) env.tooDeep = fmt::format("{} at byte {}", jsonrec::kTooDeepText, e.byte);
    return env;
  } catch (const nlohmann::json::exception&) {
    return env;
  }
  if (!j.is_object()) return env;
  // Wrong types are ignored; "success": "true" as a string leaves success false.
  if (auto it = j.find("success"); it != j.end() && it->is_boolean()) env.success = it->get<bool>();
  if (auto it = j.find("message"); it != j.end() && it->is_string()) env.message = it->get<std::string>();
  // A null data counts as absent, so no decode is attempted for it.
  if (auto it = j.find("data"); it != j.end() && !it->is_null()) env.data = std::move(*it);
  return env;
}

// The error of a refused request: 401 and 403 keep their named errors
// recognisable; everything else is an APIError.
Error refusal(int status, const std::string& message) {
  // The message is the envelope's, and it is empty when the body was no readable envelope.
  if (status == 401) return Wrap(ErrUnauthorized, message);
  if (status == 403) return Wrap(ErrAgentBlocked, message);
  // The record is attached so callers can read StatusCode and Message, not only the text.
  APIError rec{status, message};
  std::string text = rec.Text();
  return Error::WithRecord(std::move(text), std::move(rec));
}

// Returns an optional so the result fits doJSON's body parameter directly; encode failures get the
// "encode request" prefix.
template <class T>
Result<std::optional<std::string>> encodeBody(const T& v) {
  auto text = EncodeJSON(v);
  if (!text) return FailWrap(text.error(), "encode request");
  return std::optional<std::string>(std::move(*text));
}

// Overload for bodies built as Json; exceptions from Dump become an error instead of escaping.
Result<std::optional<std::string>> encodeBody(const Json& j) {
  try {
    return std::optional<std::string>(Dump(j));
  } catch (const std::exception& e) {
    return FailWrap(Error(JSONErrorText(e)), "encode request");
  }
}

// Assigns only on success, so a failed decode leaves `out` unchanged.
template <class T>
Status decodeInto(const Json& data, T& out) {
  auto r = FromJSON<T>(data);
  if (!r) return Fail(std::move(r).error());
  out = std::move(*r);
  return {};
}

// The id is checked before formatting, so "../x" fails instead of changing the path; "i1" with
// "status" gives /agent/v1/installations/i1/status.
Result<std::string> installationPath(std::string_view installation_id, std::string_view last) {
  TAVRIN_TRY(CheckPathElement("installation id", installation_id));
  return fmt::format("{}installations/{}/{}", kAPIRoot, installation_id, last);
}

Json checksArray(const std::vector<CheckResult>& checks) {
  Json arr = Json::array();
  for (const auto& c : checks) arr.push_back(c);
  return arr;
}

}  // namespace

// The body enters only as its SHA-256 hex digest, so the signed text stays short; an empty body
// hashes as zero bytes.
std::string CanonicalString(std::string_view method, std::string_view path, std::string_view timestamp,
                            std::string_view body) {
  return fmt::format("{}\n{}\n{}\n{}", method, path, timestamp, crypto::Sha256Hex(body));
}

// The signature is base64-encoded so it can travel in a header.
Result<std::string> Sign(std::string_view priv, std::string_view message) {
  TAVRIN_ASSIGN(Bytes sig, crypto::Ed25519Sign(priv, message));
  return Base64Encode(sig);
}

// Rejects empty, "." and "..", plus any byte up to space, DEL, '/', '?', '#' or '%'. This stops a
// value from adding a segment, starting a query or fragment, or carrying a percent escape. Bytes
// above 0x7f pass.
Status CheckPathElement(std::string_view what, std::string_view value) {
  bool ok = !value.empty() && value != "." && value != "..";
  for (char ch : value) {
    const auto c = static_cast<unsigned char>(ch);
    if (c <= 0x20 || c == 0x7f || c == '/' || c == '?' || c == '#' || c == '%') {
      ok = false;
      break;
    }
  }
  if (ok) return {};
  return Fail(fmt::format("invalid {} {}: not a single safe path element", what, Quote(value)));
}

// Trailing slashes are stripped because every path begins with '/', so a base ending in "/"
// produces the same URLs.
Client::Client(std::string base_url, ClientOptions opts)
    : base_url_(std::move(base_url)), now_(opts.now ? std::move(opts.now) : NowFunc(SystemNow)) {
  while (!base_url_.empty() && base_url_.back() == '/') base_url_.pop_back();
  httpc::Options ho;
  ho.timeout = opts.timeout;
  http_ = std::make_unique<httpc::Client>(ho);
}

Client::~Client() = default;
Client::Client(Client&&) noexcept = default;
Client& Client::operator=(Client&&) noexcept = default;

Client New(std::string base_url) { return Client(std::move(base_url)); }

// Must come before any signed call; signRequest fails while either value is empty.
void Client::SetIdentity(std::string server_id, Bytes priv) {
  agent_id_ = std::move(server_id);
  priv_ = std::move(priv);
}

Status Client::signRequest(httpc::Request& req, std::string_view method, std::string_view path,
                           std::string_view body) const {
  if (agent_id_.empty() || priv_.empty()) return Fail("client has no identity for signed request");
  // Whole Unix seconds from the injected clock; the same string goes into the header and into the
  // signed text.
  const std::string ts = std::to_string(UnixSeconds(now_()));
  auto sig = Sign(priv_, CanonicalString(method, path, ts, body));
  if (!sig) return FailWrap(sig.error(), "sign request");
  req.headers.emplace_back("X-Agent-Id", agent_id_);
  req.headers.emplace_back("X-Agent-Timestamp", ts);
  req.headers.emplace_back("X-Agent-Signature", std::move(*sig));
  return {};
}

Status Client::doJSON(const Context& ctx, std::string_view method, std::string_view path,
                      const std::optional<std::string>& body, const AnswerSink* answer, bool sign) const {
  httpc::Request req;
  req.method = std::string(method);
  req.url = base_url_ + std::string(path);
  if (body) {
    // The very bytes that are hashed for the signature go on the wire.
    req.body = *body;
    req.headers.emplace_back("Content-Type", "application/json");
  }
  // The signature covers `path` without the base URL, and an empty body when there is none.
  if (sign) TAVRIN_TRY(signRequest(req, method, path, req.body));

  TAVRIN_ASSIGN(httpc::Response resp, http_->Do(ctx, req, kMaxJSONAnswer));
  // A 204 has no body to read, so it counts as success without an envelope.
  if (resp.status == 204) return {};

  Envelope env = parseEnvelope(resp.body);
  // Any non-2xx status is a refusal carrying whatever message the body had, even when the body was
  // too deep to read.
  if (resp.status == 401 || resp.status == 403 || resp.status < 200 || resp.status > 299) {
    return Fail(refusal(resp.status, env.message));
  }
  // A 2xx body too deep to parse is a decode failure, not a refusal.
  if (!env.tooDeep.empty()) return FailWrap(Error(env.tooDeep), "decode response");
  // A 2xx answer whose success is false or unreadable is still a refusal; e.g. 200 becomes
  // "platform returned 200: …".
  if (!env.success) return Fail(refusal(resp.status, env.message));
  // Missing or null data is no error, and the output keeps its default value.
  if (answer != nullptr && env.data) {
    auto st = answer->decode(*env.data);
    if (!st) return FailWrap(st.error(), "decode response data");
  }
  return {};
}

Result<EnrollResponse> Client::Enroll(const Context& ctx, const EnrollRequest& req) const {
  TAVRIN_ASSIGN(auto body, encodeBody(req));
  EnrollResponse out;
  AnswerSink sink{[&out](const Json& d) { return decodeInto(d, out); }};
  // Unsigned, as it is the one call that works before SetIdentity.
  TAVRIN_TRY(doJSON(ctx, "POST", "/agent/v1/enroll", body, &sink, false));
  return out;
}

Result<HeartbeatResponse> Client::Heartbeat(const Context& ctx, const HeartbeatRequest& req) const {
  TAVRIN_ASSIGN(auto body, encodeBody(req));
  HeartbeatResponse out;
  AnswerSink sink{[&out](const Json& d) { return decodeInto(d, out); }};
  TAVRIN_TRY(doJSON(ctx, "POST", "/agent/v1/heartbeat", body, &sink, true));
  return out;
}

Result<DesiredState> Client::DesiredState(const Context& ctx) const {
  // Qualified because the member function's own name hides the type inside the class.
  transport::DesiredState out;
  AnswerSink sink{[&out](const Json& d) { return decodeInto(d, out); }};
  TAVRIN_TRY(doJSON(ctx, "GET", "/agent/v1/desired-state", std::nullopt, &sink, true));
  return out;
}

Result<Bytes> Client::GetBundleZip(const Context& ctx, std::string_view app, std::string_view version) const {
  TAVRIN_TRY(CheckPathElement("bundle app", app));
  TAVRIN_TRY(CheckPathElement("bundle version", version));
  const std::string path = fmt::format("{}bundles/{}/{}", kAPIRoot, app, version);
  httpc::Request req;
  req.method = "GET";
  req.url = base_url_ + path;
  TAVRIN_TRY(signRequest(req, "GET", path, ""));

  // The larger cap applies here, and a 200 body is returned raw as the archive, not read as an
  // envelope.
  TAVRIN_ASSIGN(httpc::Response resp, http_->Do(ctx, req, kMaxBundleAnswer));
  if (resp.status == 200) return std::move(resp.body);
  // Anything else, 2xx included, is not a bundle.
  return Fail(refusal(resp.status, parseEnvelope(resp.body).message));
}

Status Client::PostInstallationStatus(const Context& ctx, std::string_view installation_id,
                                      const InstallationStatus& status) const {
  TAVRIN_ASSIGN(std::string path, installationPath(installation_id, "status"));
  TAVRIN_ASSIGN(auto body, encodeBody(status));
  return doJSON(ctx, "POST", path, body, nullptr, true);
}

Status Client::PostProgress(const Context& ctx, std::string_view installation_id,
                            const std::vector<ProgressEvent>& events) const {
  TAVRIN_ASSIGN(std::string path, installationPath(installation_id, "progress"));
  // Builds {"events": [...]} by hand; an empty list still sends an empty array.
  Json obj = Json::object();
  obj["events"] = Json::array();
  for (const auto& e : events) obj["events"].push_back(e);
  TAVRIN_ASSIGN(auto body, encodeBody(obj));
  return doJSON(ctx, "POST", path, body, nullptr, true);
}

Status Client::PostInstallationPrecheck(const Context& ctx, std::string_view installation_id,
                                        const std::vector<CheckResult>& checks) const {
  TAVRIN_ASSIGN(std::string path, installationPath(installation_id, "precheck"));
  Json obj = Json::object();
  obj["checks"] = checksArray(checks);
  TAVRIN_ASSIGN(auto body, encodeBody(obj));
  return doJSON(ctx, "POST", path, body, nullptr, true);
}

Status Client::PostLinkStatus(const Context& ctx, std::string_view link_id, std::string_view report_json) const {
  TAVRIN_TRY(CheckPathElement("link id", link_id));
  // The report is sent as given, only checked by Json::accept, so exactly the caller's bytes are
  // signed and sent.
  if (!Json::accept(report_json)) return Fail("encode request: link status report is not valid JSON");
  const std::string path = fmt::format("{}links/{}/status", kAPIRoot, link_id);
  return doJSON(ctx, "POST", path, std::string(report_json), nullptr, true);
}

Status Client::PostMaintenancePrecheck(const Context& ctx, std::string_view op_id,
                                       const std::vector<CheckResult>& checks) const {
  TAVRIN_TRY(CheckPathElement("op id", op_id));
  const std::string path = fmt::format("{}maintenance/{}/precheck", kAPIRoot, op_id);
  Json obj = Json::object();
  obj["checks"] = checksArray(checks);
  TAVRIN_ASSIGN(auto body, encodeBody(obj));
  return doJSON(ctx, "POST", path, body, nullptr, true);
}

Status Client::PostMaintenanceResult(const Context& ctx, std::string_view op_id, std::string_view state,
                                     std::string_view message, const std::vector<CheckResult>& checks) const {
  // Checks are always present here, so an empty vector is sent as [] rather than null.
  return PostMaintenanceOutcome(ctx, op_id, state, message, checks);
}

Status Client::PostMaintenanceOutcome(const Context& ctx, std::string_view op_id, std::string_view state,
                                      std::string_view message,
                                      const std::optional<std::vector<CheckResult>>& checks) const {
  TAVRIN_TRY(CheckPathElement("op id", op_id));
  const std::string path = fmt::format("{}maintenance/{}/result", kAPIRoot, op_id);
  // Keys in sorted order, as the platform's table-built bodies have them.
  Json obj = Json::object();
  // Absent checks are sent as null, which differs from an empty array.
  obj["checks"] = checks ? checksArray(*checks) : Json(nullptr);
  obj["message"] = std::string(message);
  obj["state"] = std::string(state);
  TAVRIN_ASSIGN(auto body, encodeBody(obj));
  return doJSON(ctx, "POST", path, body, nullptr, true);
}

Status Client::PostAgentUpdateResult(const Context& ctx, std::string_view op_id,
                                     const AgentUpdateResult& result) const {
  TAVRIN_TRY(CheckPathElement("op id", op_id));
  const std::string path = fmt::format("{}agent-updates/{}/result", kAPIRoot, op_id);
  TAVRIN_ASSIGN(auto body, encodeBody(result));
  return doJSON(ctx, "POST", path, body, nullptr, true);
}

Status Client::PostBreakGlassPromoted(const Context& ctx, const BreakGlassPromotedReport& report) const {
  TAVRIN_ASSIGN(auto body, encodeBody(report));
  return doJSON(ctx, "POST", "/agent/v1/dr/break-glass/promoted", body, nullptr, true);
}

Status Client::PostDrArtifact(const Context& ctx, const DrArtifactReport& report) const {
  TAVRIN_ASSIGN(auto body, encodeBody(report));
  return doJSON(ctx, "POST", "/agent/v1/dr/artifacts", body, nullptr, true);
}

Status Client::PostDrProbe(const Context& ctx, const DrProbeReport& report) const {
  TAVRIN_ASSIGN(auto body, encodeBody(report));
  return doJSON(ctx, "POST", "/agent/v1/dr/probes", body, nullptr, true);
}

}  // namespace tavrin::transport
