/*
 * Gives a link its own client username on a broker, through the broker's HTTP configuration API,
 * with curl run in the request's toolbox. Apply first creates an ACL profile named for the link
 * that allows connecting but denies publishing and subscribing by default, adds one publish
 * exception per publishTopics entry, then creates the client username bound to that profile, or
 * patches it when it already exists. call makes each exchange with basic auth and returns the HTTP
 * status and the reply's meta.error.status text; create and Apply decide what counts as success.
 * Revoke deletes the username and the ACL profile and ignores both answers.
 */
#include "internal/link/solace.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cmath>

#include "internal/base/jsonrec.h"
#include "internal/base/strings.h"
#include "internal/link/httpkit.h"
#include "internal/link/toolcurl.h"
#include "internal/link/toolkit.h"
#include "internal/revision/json.h"

namespace tavrin::link {

namespace detail::solace {

namespace {

constexpr int kDefaultSEMPPort = 8080;
constexpr int kDefaultSMFPort = 55555;
constexpr std::string_view kAlreadyExists = "ALREADY_EXISTS";

// meta.error.status of a SEMP reply, or empty.
std::string sempStatus(const std::string& body) {
  if (body.empty()) return {};
  auto j = jsonrec::TryParse<nlohmann::json>(body);
  if (!j || !j->is_object()) return {};
  const nlohmann::json* v = &*j;
  // Walks meta, then error, then status; a missing key, a non-object on the way or a non-string
  // leaf gives empty.
  for (const char* key : {"meta", "error", "status"}) {
    if (!v->is_object() || !v->contains(key)) return {};
    v = &(*v)[key];
  }
  return v->is_string() ? v->get<std::string>() : std::string();
}

// An admin without a username signs in as "admin".
std::string adminUser(const Request& req) { return req.Admin.Username.empty() ? "admin" : req.Admin.Username; }

std::string vpnPath(const Request& req) { return "/msgVpns/" + toolcurl::pathSegment(vpn(req)); }

std::string userPath(const Request& req, const std::string& user) {
  return vpnPath(req) + "/clientUsernames/" + toolcurl::pathSegment(user);
}

// The client username's settings; with the name for a POST, without for a
// PATCH.
std::string userBody(const Request& req, bool withName) {
  nlohmann::ordered_json body = {{"aclProfileName", aclName(req)}, {"clientProfileName", "default"}};
  // ordered_json keeps insertion order, so the name, when present, sits between the profile names
  // and "enabled".
  if (withName) body["clientUsername"] = req.Credential.Username;
  body["enabled"] = true;
  body["password"] = req.Credential.Password;
  return toolcurl::JSONBody(body);
}

}  // namespace

std::string vpn(const Request& req) {
  const std::string v = textOf(req.Params, "vpn");
  return v.empty() ? "default" : v;
}

std::string aclName(const Request& req) { return linkObjectName(req.LinkID); }

// Reads the sempPort parameter as raw JSON: an integer, a number truncated toward zero, or a
// string that ParseInt reads, each used only within 1 to 65535. E.g. 8443 gives 8443, 8081.9 gives
// 8081, and 70000 or true gives 8080.
int sempPort(const Request& req) {
  auto it = req.Params.find("sempPort");
  if (it == req.Params.end()) return kDefaultSEMPPort;
  // Any value that names no port keeps the default, a number past the port
  // range included.
  auto inRange = [](double v) { return v >= 1 && v <= 65535; };
  try {
    const nlohmann::ordered_json v = revision::Decode(it->second);
    if (v.is_number_integer()) {
      const auto n = v.get<std::int64_t>();
      // The range is tested on the value as a double before the cast, so a 64-bit value past the
      // int range is rejected before it is narrowed.
      return inRange(static_cast<double>(n)) ? static_cast<int>(n) : kDefaultSEMPPort;
    }
    if (v.is_number()) {
      // E.g. 0.9 truncates to 0 and falls to the default, while 443.7 gives 443.
      const double n = std::trunc(v.get<double>());
      return inRange(n) ? static_cast<int>(n) : kDefaultSEMPPort;
    }
    if (v.is_string()) {
      const std::optional<int> n = ParseInt<int>(v.get<std::string>());
      if (n && inRange(*n)) return *n;
    }
  } catch (const std::exception&) {
    // A value that is not a number falls back to the default port.
    return kDefaultSEMPPort;
  }
  return kDefaultSEMPPort;
}

int smfPort(const Request& req) {
  return req.Endpoint.Port >= 1 ? static_cast<int>(req.Endpoint.Port) : kDefaultSMFPort;
}

// Builds the URL below /SEMP/v2/config and signs in with the admin user and password; every status
// comes back as an answer, and only a failed exchange is an error.
Result<answer> call(const Context& ctx, std::string_view method, const std::string& path, const std::string& body,
                    const Request& req) {
  const std::string what = fmt::format("{} SEMP {}", method, path);
  toolcurl::Config cfg;
  cfg.Set("url", fmt::format("http://{}:{}/SEMP/v2/config{}", connectHost(req), sempPort(req), path));
  cfg.Set("request", method);
  cfg.Set("user", adminUser(req) + ":" + req.Admin.Password);
  if (auto st = cfg.Header("Accept", "application/json"); !st) return FailWrap(st.error(), what);
  if (!body.empty()) {
    if (auto st = cfg.Header("Content-Type", "application/json"); !st) return FailWrap(st.error(), what);
    cfg.Set("data", body);
  }
  TAVRIN_ASSIGN(toolcurl::Reply reply, toolcurl::Exchange(ctx, *req.Toolbox, cfg.Finish(), what));
  return answer{reply.status, sempStatus(reply.body)};
}

Status create(const Context& ctx, const std::string& path, const std::string& body, const Request& req) {
  TAVRIN_ASSIGN(answer ans, call(ctx, "POST", path, body, req));
  // An ALREADY_EXISTS status is accepted whatever the HTTP code, so a second Apply passes over an
  // existing profile or exception; the existing object is left as it is, not updated.
  if (ans.Status == 200 || ans.SEMPStatus == kAlreadyExists) return {};
  return Fail(fmt::format("SEMP POST {}: {} {}", path, ans.Status, ans.SEMPStatus));
}

}  // namespace detail::solace

// Checks toolbox, admin password and link credential before any exchange. Publishing is open only
// to the topics listed as exceptions, so a link without publishTopics can connect but cannot
// publish.
Result<ApplyResult> solaceClientUsername::Apply(const Context& ctx, const Request& req) const {
  namespace so = detail::solace;
  if (!req.Toolbox) return Fail(fmt::format("{} requires a toolbox on the link network", kName));
  if (req.Admin.Password.empty()) return Fail(fmt::format("{}: the provider has no broker admin password", kName));
  if (req.Credential.Username.empty() || req.Credential.Password.empty()) {
    return Fail(fmt::format("{}: no link credential", kName));
  }
  const std::string acl = so::aclName(req);
  const std::string aclPath = so::vpnPath(req) + "/aclProfiles";
  nlohmann::ordered_json profile = {{"aclProfileName", acl},
                                    {"clientConnectDefaultAction", "allow"},
                                    {"publishTopicDefaultAction", "disallow"},
                                    {"subscribeTopicDefaultAction", "disallow"}};
  TAVRIN_TRY(so::create(ctx, aclPath, detail::toolcurl::JSONBody(profile), req));
  for (const std::string& topic : detail::stringsOf(req.Params, "publishTopics")) {
    nlohmann::ordered_json exception = {{"publishTopicException", topic}, {"publishTopicExceptionSyntax", "smf"}};
    TAVRIN_TRY(so::create(ctx, aclPath + "/" + detail::toolcurl::pathSegment(acl) + "/publishTopicExceptions",
                          detail::toolcurl::JSONBody(exception), req));
  }

  TAVRIN_ASSIGN(so::answer ans,
                so::call(ctx, "POST", so::vpnPath(req) + "/clientUsernames", so::userBody(req, true), req));
  // Only an ALREADY_EXISTS refusal turns into a PATCH; the PATCH body omits the name, which the
  // path already carries, and its answer replaces the POST's.
  if (ans.Status != 200 && ans.SEMPStatus == so::kAlreadyExists) {
    TAVRIN_ASSIGN(ans,
                  so::call(ctx, "PATCH", so::userPath(req, req.Credential.Username), so::userBody(req, false), req));
  }
  if (ans.Status != 200) {
    return Fail(fmt::format("the broker refused the client username: {} {}", ans.Status, ans.SEMPStatus));
  }
  if (detail::previousCounts(req)) {
    // Only a failed exchange stops Apply here; the DELETE's status is not checked.
    TAVRIN_TRY(so::call(ctx, "DELETE", so::userPath(req, req.PreviousCredential->Username), "", req));
  }

  ApplyResult out;
  out.Exports = {
      {"enabled", "true"},
      {"url", fmt::format("tcp://{}:{}", detail::connectHost(req), so::smfPort(req))},
      {"vpn", so::vpn(req)},
      {"username", req.Credential.Username},
  };
  out.Secrets = {{"password", req.Credential.Password}};
  return out;
}

Status solaceClientUsername::Revoke(const Context& ctx, const Request& req) const {
  namespace so = detail::solace;
  // Without a toolbox or an admin password nothing is attempted and Revoke succeeds.
  if (!req.Toolbox || req.Admin.Password.empty()) return {};
  // Both calls are made whatever the first answers.
  if (!req.Credential.Username.empty()) {
    Discard(so::call(ctx, "DELETE", so::userPath(req, req.Credential.Username), "", req), "no answer fails Revoke");
  }
  // The ACL profile is deleted even when no username was named.
  Discard(so::call(ctx, "DELETE", so::vpnPath(req) + "/aclProfiles/" + detail::toolcurl::pathSegment(so::aclName(req)),
                   "", req),
          "no answer fails Revoke");
  return {};
}

}  // namespace tavrin::link
