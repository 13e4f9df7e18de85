/*
 * Writes a relay's mail exports into DHIS2 as six system settings and deletes them again on
 * revoke. settings maps the request's exports to setting keys in a fixed order. Apply posts each
 * non-empty value as plain text with HTTP Basic credentials and stops at the first refusal,
 * masking the error before returning it. Revoke sends a DELETE for every key and ignores each
 * answer.
 */
#include "internal/link/dhis2.h"

#include <fmt/format.h>

#include "internal/base/encoding.h"
#include "internal/link/apiclient.h"
#include "internal/link/httpkit.h"

namespace tavrin::link {

namespace {

// The key is escaped as one path segment, so keyEmailTls gives /api/systemSettings/keyEmailTls.
std::string settingPath(std::string_view key) { return "/api/systemSettings/" + detail::pathSegment(key); }

// The user and password as HTTP Basic credentials.
std::string basicCredentials(const Request& req) { return Base64Encode(req.Admin.Username + ":" + req.Admin.Password); }

HeaderTable basicAuth(const Request& req) { return {{"Authorization", "Basic " + basicCredentials(req)}}; }

}  // namespace

std::vector<std::pair<std::string, std::string>> dhis2SystemMail::settings(const Request& req) {
  // Only the exact export value none turns TLS off; an absent or empty value, or a differently
  // cased one such as NONE, yields true.
  return {
      {"keyEmailHostName", detail::exportOf(req, "host")},
      {"keyEmailPort", detail::exportOf(req, "port")},
      {"keyEmailUsername", detail::exportOf(req, "username")},
      {"keyEmailPassword", detail::exportOf(req, "password")},
      {"keyEmailSender", detail::exportOf(req, "fromAddress")},
      {"keyEmailTls", detail::exportOf(req, "security") == "none" ? "false" : "true"},
  };
}

Result<ApplyResult> dhis2SystemMail::Apply(const Context& ctx, const Request& req) const {
  if (!req.API) return Fail(detail::noAPIError(kName));
  const HeaderTable auth = basicAuth(req);
  for (const auto& [key, value] : settings(req)) {
    // Empty values are skipped, so a relay without sign-in leaves any stored username and password
    // untouched.
    if (value.empty()) continue;
    if (auto st = req.API->DoRaw(ctx, "POST", settingPath(key), "text/plain", value, auth); !st) {
      // The mask is built only on failure, and the encoded credentials are added because a refusal
      // may echo the Authorization value.
      detail::secretMask mask(req);
      mask.Add(basicCredentials(req));
      return Fail(mask.Mask(Wrap(st.error(), fmt::format("{}: set {}", kName, key))));
    }
  }
  ApplyResult out;
  out.Message = "email settings written";
  return out;
}

Status dhis2SystemMail::Revoke(const Context& ctx, const Request& req) const {
  // Unlike Apply, a missing API client is not an error here: there is nothing that could be
  // deleted.
  if (!req.API) return {};
  const HeaderTable auth = basicAuth(req);
  // Every setting goes, whatever the exports say now.
  for (const auto& [key, value] : settings(req)) {
    // Every failure, including a 404 for a setting already gone, is discarded, so Revoke always
    // returns success.
    Discard(req.API->DoRaw(ctx, "DELETE", settingPath(key), "", "", auth),
            "a setting left behind names a relay that no longer answers");
  }
  return {};
}

}  // namespace tavrin::link
