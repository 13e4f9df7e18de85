/*
 * Keeps two ERPNext documents in step with a link request through ERPNext's REST resource API: a
 * Social Login Key for OpenID Connect sign-in and an Email Account for an outgoing mail relay.
 * Both Apply paths sign in with the administrator's user name and password to get a sid cookie,
 * look the document up by name, then POST a new one or PUT over the existing one. The request's
 * secrets and the session id are masked out of any error Apply returns. Revoke reports success
 * when there is no API or the sign-in fails, and switches a document off where it cannot or does
 * not delete it.
 */
#include "internal/link/erpnext.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/base/encoding.h"
#include "internal/link/apiclient.h"
#include "internal/link/httpkit.h"

namespace tavrin::link {

namespace {

using nlohmann::json;

// Each handler manages exactly one document of its doctype, always looked up and written under
// this name.
constexpr std::string_view kSocialDoctype = "Social Login Key";
constexpr std::string_view kSocialName = "tavrin-sso";
constexpr std::string_view kEmailDoctype = "Email Account";
constexpr std::string_view kEmailName = "Tavrin Relay";

// The doctype is one escaped path segment, so a space becomes %20: "Social Login Key" gives
// /api/resource/Social%20Login%20Key.
std::string doctypePath(std::string_view doctype) { return "/api/resource/" + detail::pathSegment(doctype); }

std::string documentPath(std::string_view doctype, std::string_view name) {
  return doctypePath(doctype) + "/" + detail::pathSegment(name);
}

// The sid returned by login, sent as the only cookie on every resource call.
HeaderTable sessionCookie(const std::string& sid) { return {{"Cookie", "sid=" + sid}}; }

// Whether the document of that name exists: the search by name answers
// {"data": [{"name": ...}, ...]}.
Status findDocument(const Context& ctx, const std::string& sid, std::string_view doctype, std::string_view name,
                    const Request& req, bool& found) {
  // The filter [["name","=",name]] as compact JSON, then query-escaped, where a space becomes +
  // rather than %20.
  const std::string filter = json::array({json::array({"name", "=", name})}).dump();
  const std::string path = doctypePath(doctype) + "?filters=" + QueryEscape(filter);
  json out;
  TAVRIN_TRY(req.API->Do(ctx, "GET", path, sessionCookie(sid), nullptr, &out));
  const json* data = nullptr;
  // A non-object answer, a missing "data" and a null "data" all count as not found rather than as
  // failures.
  if (out.is_object()) {
    if (auto it = out.find("data"); it != out.end() && !it->is_null()) data = &*it;
  }
  // Any other non-list value under "data", such as {"data":"none"}, is an error quoting the path.
  if (data != nullptr && !data->is_array()) return Fail(fmt::format("GET {}: \"data\" is not a list", path));
  // Any entry at all means found; what the entries hold is not checked.
  found = data != nullptr && !data->empty();
  return {};
}

// Creates the document, or updates it when it is there; the message names
// which.
Result<ApplyResult> writeDocument(const Context& ctx, const std::string& sid, std::string_view doctype,
                                  std::string_view name, const json& body, bool exists, std::string_view what,
                                  const Request& req) {
  // The answer is always decoded, so that a login page in place of the API
  // fails the call instead of passing for success.
  json answer;
  // Only Message is set; Exports and Secrets stay empty.
  ApplyResult out;
  if (exists) {
    // An update goes to the document's own path and a create to the doctype's path; which one runs
    // depends only on the earlier lookup.
    TAVRIN_TRY(req.API->Do(ctx, "PUT", documentPath(doctype, name), sessionCookie(sid), &body, &answer));
    out.Message = fmt::format("updated {}", what);
  } else {
    TAVRIN_TRY(req.API->Do(ctx, "POST", doctypePath(doctype), sessionCookie(sid), &body, &answer));
    out.Message = fmt::format("created {}", what);
  }
  return out;
}

}  // namespace

// ---- erpnext-social-login ----

Result<std::string> erpnextSocialLogin::login(const Context& ctx, const Request& req) {
  // ERPNext's login method takes the user as usr and the password as pwd; the answer is decoded,
  // but only its cookies are used.
  const json body = {{"usr", req.Admin.Username}, {"pwd", req.Admin.Password}};
  json answer;
  auto cookies = req.API->DoCapturingCookies(ctx, "POST", "/api/method/login", {}, &body, &answer);
  if (!cookies) return FailWrap(cookies.error(), fmt::format("{}: sign in", kName));
  auto sid = cookies->find("sid");
  // A missing sid cookie and an empty one both count as no session.
  if (sid == cookies->end() || sid->second.empty()) return Fail(fmt::format("{}: sign in returned no session", kName));
  return sid->second;
}

Result<bool> erpnextSocialLogin::exists(const Context& ctx, const std::string& sessionID, const Request& req) const {
  bool found = false;
  if (auto st = findDocument(ctx, sessionID, kSocialDoctype, kSocialName, req, found); !st) {
    return FailWrap(st.error(), fmt::format("{}: look up the sign-in provider", kName));
  }
  return found;
}

json erpnextSocialLogin::documentBody(const Request& req) {
  return {
      {"name", kSocialName},
      {"social_login_provider", "Custom"},
      {"provider_name", "Tavrin SSO"},
      {"enable_social_login", 1},
      {"sign_ups", "Allow"},
      {"base_url", detail::exportOf(req, "issuer")},
      {"authorize_url", detail::exportOf(req, "authorizationUrl")},
      {"access_token_url", detail::exportOf(req, "tokenUrl")},
      {"api_endpoint", detail::exportOf(req, "userinfoUrl")},
      {"client_id", detail::exportOf(req, "clientId")},
      {"client_secret", detail::exportOf(req, "clientSecret")},
  };
}

Result<ApplyResult> erpnextSocialLogin::Apply(const Context& ctx, const Request& req) const {
  // Without an API client Apply fails, whereas Revoke treats the same case as done.
  if (!req.API) return Fail(detail::noAPIError(kName));
  // The mask starts from the request's secrets and gains the session id once known, so an error
  // out of run() has both replaced.
  detail::secretMask mask(req);
  auto run = [&]() -> Result<ApplyResult> {
    TAVRIN_ASSIGN(const std::string sid, login(ctx, req));
    mask.Add(sid);
    TAVRIN_ASSIGN(const bool found, exists(ctx, sid, req));
    return writeDocument(ctx, sid, kSocialDoctype, kSocialName, documentBody(req), found, "the sign-in provider", req);
  };
  return detail::masked(mask, run());
}

Status erpnextSocialLogin::Revoke(const Context& ctx, const Request& req) const {
  // No API and a failed sign-in both return success, so Revoke fails only when neither the delete
  // nor the switch-off goes through.
  if (!req.API) return {};
  auto sid = login(ctx, req);
  if (!sid) return {};
  json answer;
  // A successful delete ends Revoke; nothing else is sent.
  if (req.API->Do(ctx, "DELETE", documentPath(kSocialDoctype, kSocialName), sessionCookie(*sid), nullptr, &answer)) {
    return {};
  }
  // ERPNext may refuse to delete a document that others refer to; switched
  // off, it signs nobody in.
  const json off = {{"enable_social_login", 0}};
  if (auto st = req.API->Do(ctx, "PUT", documentPath(kSocialDoctype, kSocialName), sessionCookie(*sid), &off, &answer);
      !st) {
    // Only the switch-off's error is returned, with the session id masked; the DELETE's error is
    // dropped.
    detail::secretMask mask(req);
    mask.Add(*sid);
    return Fail(mask.Mask(st.error()));
  }
  return {};
}

// ---- erpnext-email-account ----

Result<bool> erpnextEmailAccount::exists(const Context& ctx, const std::string& sessionID, const Request& req) const {
  bool found = false;
  if (auto st = findDocument(ctx, sessionID, kEmailDoctype, kEmailName, req, found); !st) {
    return FailWrap(st.error(), fmt::format("{}: look up the mail relay", kName));
  }
  return found;
}

json erpnextEmailAccount::accountBody(const Request& req) {
  // One host fills both email_server and smtp_server, and every export goes in as its string, so
  // the port stays "587", not a number; a missing export becomes an empty string.
  const std::string host = detail::exportOf(req, "host");
  json body = {
      {"name", kEmailName},
      {"email_account_name", kEmailName},
      {"email_id", detail::exportOf(req, "fromAddress")},
      {"email_server", host},
      {"smtp_server", host},
      {"smtp_port", detail::exportOf(req, "port")},
      {"login_id", detail::exportOf(req, "username")},
      {"password", detail::exportOf(req, "password")},
      {"enable_outgoing", 1},
      {"default_outgoing", 1},
  };
  // Only the exact value "ssl" selects SSL; any other value, a missing export or "SSL" in capitals
  // selects TLS.
  if (detail::exportOf(req, "security") == "ssl") {
    body["use_ssl_for_outgoing"] = 1;
  } else {
    body["use_tls"] = 1;
  }
  return body;
}

Result<ApplyResult> erpnextEmailAccount::Apply(const Context& ctx, const Request& req) const {
  if (!req.API) return Fail(detail::noAPIError(kName));
  detail::secretMask mask(req);
  auto run = [&]() -> Result<ApplyResult> {
    TAVRIN_ASSIGN(const std::string sid, erpnextSocialLogin::login(ctx, req));
    mask.Add(sid);
    TAVRIN_ASSIGN(const bool found, exists(ctx, sid, req));
    return writeDocument(ctx, sid, kEmailDoctype, kEmailName, accountBody(req), found, "the mail relay", req);
  };
  return detail::masked(mask, run());
}

Status erpnextEmailAccount::Revoke(const Context& ctx, const Request& req) const {
  if (!req.API) return {};
  auto sid = erpnextSocialLogin::login(ctx, req);
  if (!sid) return {};
  // The account stays, with nothing sent through it.
  const json off = {{"enable_outgoing", 0}};
  json answer;
  // The PUT's outcome is ignored, so Revoke succeeds once signed in, even when the account does
  // not exist.
  Discard(req.API->Do(ctx, "PUT", documentPath(kEmailDoctype, kEmailName), sessionCookie(*sid), &off, &answer),
          "whatever the answer, a teardown goes on");
  return {};
}

}  // namespace tavrin::link
