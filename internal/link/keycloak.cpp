/*
 * Configures Keycloak through its admin REST API for two link handlers. Each operation first logs
 * in as the configured administrator through the master realm's password grant. The bearer token
 * it gets is added to the call's secretMask. keycloak-oidc-client finds a confidential OIDC client
 * by clientId, creates or updates it, takes its secret and exports the realm's OIDC endpoint URLs.
 * keycloak-realm-mail reads the whole realm, replaces its smtpServer block with one built from the
 * mail relay's exports and writes the realm back. Both return early without req.API, with an error
 * from Apply and success from Revoke.
 */
#include "internal/link/keycloak.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>

#include "internal/base/encoding.h"
#include "internal/base/strings.h"
#include "internal/link/toolkit.h"

namespace tavrin::link {

namespace {

using nlohmann::json;

// The admin login always goes to the master realm, whichever realm the client lives in.
constexpr std::string_view kTokenPath = "/realms/master/protocol/openid-connect/token";

// The realm is escaped as one path segment, so a realm name holding "/" cannot reach another path.
std::string realmPath(const std::string& realm) { return "/admin/realms/" + detail::pathSegment(realm); }

std::string clientsPath(const std::string& realm) { return realmPath(realm) + "/clients"; }

HeaderTable bearer(const std::string& token) { return {{"Authorization", "Bearer " + token}}; }

// A scheme is a letter first, then letters, digits, "+", "-" or ".".
bool schemeByte(char c, bool first) {
  const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  if (first) return letter;
  return letter || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

// Whether the host part (after any user info) is a host with an optional
// decimal port.
bool validHostPort(std::string_view hostport) {
  for (char c : hostport) {
    // Space, control bytes and DEL anywhere reject the authority.
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return false;
  }
  std::string_view host = hostport;
  std::string_view port;
  // A bracketed IPv6 host runs through "]" and only ":port" may follow, e.g. "[::1]:8080" gives
  // host "[::1]" and port "8080".
  if (hostport.starts_with('[')) {
    const size_t close = hostport.find(']');
    if (close == std::string_view::npos) return false;
    host = hostport.substr(0, close + 1);
    std::string_view rest = hostport.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return false;
      port = rest.substr(1);
    }
  } else if (const size_t colon = hostport.rfind(':'); colon != std::string_view::npos) {
    host = hostport.substr(0, colon);
    port = hostport.substr(colon + 1);
  }
  if (host.empty()) return false;
  return std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

namespace detail {

std::string keycloakRealm(const Request& req) {
  std::string realm = textOf(req.Params, "realm");
  // An absent or empty "realm" parameter means the master realm.
  return realm.empty() ? std::string("master") : realm;
}

std::string clientPath(const std::string& realm, const std::string& id) {
  return clientsPath(realm) + "/" + pathSegment(id);
}

std::string originOf(std::string_view uri) {
  size_t i = 0;
  while (i < uri.size() && schemeByte(uri[i], i == 0)) ++i;
  if (i == 0 || i >= uri.size() || uri[i] != ':') return {};
  const std::string scheme = AsciiLower(uri.substr(0, i));
  std::string_view rest = uri.substr(i + 1);
  if (!rest.starts_with("//")) return {};
  rest.remove_prefix(2);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  // The last "@" ends the user info, so an "@" inside it cannot be taken for the host.
  if (const size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  if (!validHostPort(authority)) return {};
  return scheme + "://" + std::string(authority);
}

}  // namespace detail

Result<std::string> keycloakAdminToken(const Context& ctx, const Request& req) {
  // Dereferences req.API, so callers check it first. The admin credentials go as a form to
  // admin-cli, and an answer without access_token fails.
  const FormFields form = {{"grant_type", {"password"}},
                           {"client_id", {"admin-cli"}},
                           {"username", {req.Admin.Username}},
                           {"password", {req.Admin.Password}}};
  json out;
  if (auto st = req.API->DoForm(ctx, kTokenPath, form, &out); !st) {
    return FailWrap(st.error(), "keycloak admin login");
  }
  std::string token = detail::textAt(out, "access_token");
  if (token.empty()) return Fail("keycloak admin login returned no token");
  return token;
}

// ---- keycloak-oidc-client ----

std::string keycloakOIDCClient::clientID(const Request& req) {
  std::string id = detail::textOf(req.Params, "clientId");
  // Without a "clientId" parameter the client is named after the link, e.g.
  // "tavrin-link-3f2a9c71".
  return id.empty() ? detail::linkObjectName(req.LinkID) : id;
}

json keycloakOIDCClient::clientBody(const std::string& clientID, const Request& req) {
  json origins = json::array();
  // Only URIs that give an origin add to webOrigins. A rejected URI still goes into redirectUris
  // unchanged.
  for (const std::string& uri : req.RedirectURIs) {
    if (std::string o = detail::originOf(uri); !o.empty()) origins.push_back(std::move(o));
  }
  json body = {
      {"clientId", clientID},
      {"enabled", true},
      {"protocol", "openid-connect"},
      {"publicClient", false},
      {"standardFlowEnabled", true},
      {"directAccessGrantsEnabled", false},
      {"serviceAccountsEnabled", false},
      {"redirectUris", req.RedirectURIs},
      {"webOrigins", std::move(origins)},
  };
  // With an empty link password no secret is sent, and Apply reads the client's secret back
  // instead.
  if (!req.Credential.Password.empty()) body["secret"] = req.Credential.Password;
  return body;
}

Result<std::string> keycloakOIDCClient::findClient(const Context& ctx, const HeaderTable& headers,
                                                   const std::string& realm, const std::string& clientID,
                                                   const Request& req) const {
  json out;
  // The clientId is escaped as a query value. The first match's "id" is the result, and an empty
  // list gives empty text, meaning no such client.
  const std::string path = clientsPath(realm) + "?clientId=" + QueryEscape(clientID);
  if (auto st = req.API->Do(ctx, "GET", path, headers, nullptr, &out); !st) {
    return FailWrap(st.error(), "find client");
  }
  if (!out.is_array()) return Fail(fmt::format("find client: GET {}: answer is not a list", path));
  if (out.empty()) return std::string();
  return detail::textAt(out.front(), "id");
}

Result<std::string> keycloakOIDCClient::clientSecret(const Context& ctx, const HeaderTable& headers,
                                                     const std::string& realm, const std::string& id,
                                                     const Request& req) const {
  json out;
  if (auto st = req.API->Do(ctx, "GET", detail::clientPath(realm, id) + "/client-secret", headers, nullptr, &out);
      !st) {
    return FailWrap(st.error(), "read client secret");
  }
  std::string secret = detail::textAt(out, "value");
  if (secret.empty()) return Fail(fmt::format("client {} has no secret; is it configured as confidential?", id));
  return secret;
}

Result<ApplyResult> keycloakOIDCClient::Apply(const Context& ctx, const Request& req) const {
  if (!req.API) return Fail(detail::noAPIError(kName));
  if (req.Endpoint.PublicURL.empty()) {
    return Fail(fmt::format("{}: installation has no public URL yet; attach a domain first", kName));
  }
  // Keycloak takes a client without redirect URIs as one that may send its
  // codes anywhere; such a client is never made.
  if (req.RedirectURIs.empty()) {
    return Fail(fmt::format("{}: link {} has no redirect URIs; refusing to create a client that would accept any",
                            kName, req.LinkID));
  }
  // Built before any call, so every error returned below passes through it.
  detail::secretMask mask(req);
  const std::string realm = detail::keycloakRealm(req);
  const std::string id = clientID(req);

  TAVRIN_ASSIGN(const std::string token, detail::masked(mask, keycloakAdminToken(ctx, req)));
  // From here on the token is masked, so errors of later calls cannot show it.
  mask.Add(token);
  const HeaderTable headers = bearer(token);
  const json body = clientBody(id, req);

  // internal is Keycloak's own id for the client, used in paths, not the clientId.
  TAVRIN_ASSIGN(std::string internal, detail::masked(mask, findClient(ctx, headers, realm, id, req)));
  // An answer is always decoded, so that a login page in place of the API
  // fails the call instead of passing for success.
  json answer;
  // An existing client is overwritten with the full body, so running again with the same request
  // leaves the same client.
  if (!internal.empty()) {
    if (auto st = req.API->Do(ctx, "PUT", detail::clientPath(realm, internal), headers, &body, &answer); !st) {
      return Fail(mask.Mask(Wrap(st.error(), "update client")));
    }
  } else {
    if (auto st = req.API->Do(ctx, "POST", clientsPath(realm), headers, &body, &answer); !st) {
      return Fail(mask.Mask(Wrap(st.error(), "create client")));
    }
    // The new client's internal id comes from a second lookup, not from the POST answer. If that
    // lookup fails, its cause is dropped from the error.
    auto found = findClient(ctx, headers, realm, id, req);
    if (!found || found->empty()) return Fail(fmt::format("client {} was not created", id));
    internal = *found;
  }

  // A link password is already the client secret; only without one is the secret read back from
  // Keycloak.
  std::string secret = req.Credential.Password;
  if (secret.empty()) {
    TAVRIN_ASSIGN(secret, detail::masked(mask, clientSecret(ctx, headers, realm, internal, req)));
  }

  std::string base = req.Endpoint.PublicURL;
  while (base.ends_with('/')) base.pop_back();
  const std::string issuer = base + "/realms/" + realm;
  ApplyResult out;
  out.Exports = {
      {"issuer", issuer},
      {"authorizationUrl", issuer + "/protocol/openid-connect/auth"},
      {"tokenUrl", issuer + "/protocol/openid-connect/token"},
      {"userinfoUrl", issuer + "/protocol/openid-connect/userinfo"},
      {"jwksUrl", issuer + "/protocol/openid-connect/certs"},
      {"endSessionUrl", issuer + "/protocol/openid-connect/logout"},
      {"clientId", id},
  };
  // The secret goes only in Secrets, never among the reported Exports.
  out.Secrets = {{"clientSecret", secret}};
  return out;
}

Status keycloakOIDCClient::Revoke(const Context& ctx, const Request& req) const {
  if (!req.API) return {};
  auto token = keycloakAdminToken(ctx, req);
  // If the admin login fails, Revoke reports success and leaves the client in place.
  if (!token) return {};
  detail::secretMask mask(req);
  mask.Add(*token);
  const HeaderTable headers = bearer(*token);
  const std::string realm = detail::keycloakRealm(req);
  auto internal = findClient(ctx, headers, realm, clientID(req), req);
  // A failed lookup or a client that is already gone counts as revoked.
  if (!internal || internal->empty()) return {};
  json answer;
  if (auto st = req.API->Do(ctx, "DELETE", detail::clientPath(realm, *internal), headers, nullptr, &answer); !st) {
    return Fail(mask.Mask(st.error()));
  }
  return {};
}

// ---- keycloak-realm-mail ----

json keycloakRealmMail::smtpFrom(const Request& req) {
  // Exports are copied as text, and a missing one becomes an empty string, port included.
  json smtp = {
      {"host", detail::exportOf(req, "host")},
      {"port", detail::exportOf(req, "port")},
      {"from", detail::exportOf(req, "fromAddress")},
  };
  // Auth is turned on only when there is a username. The password export goes with it even if it
  // is empty.
  if (const std::string user = detail::exportOf(req, "username"); !user.empty()) {
    smtp["auth"] = "true";
    smtp["user"] = user;
    smtp["password"] = detail::exportOf(req, "password");
  }
  auto security = req.Exports.find("security");
  // A missing or empty security value, "tls" or "starttls" sets starttls, and "ssl" sets ssl. Any
  // other value sets neither.
  if (security == req.Exports.end() || security->second.empty() || security->second == "tls" ||
      security->second == "starttls") {
    smtp["starttls"] = "true";
  } else if (security->second == "ssl") {
    smtp["ssl"] = "true";
  }
  return smtp;
}

Status keycloakRealmMail::writeSmtp(const Context& ctx, const json& smtp, const Request& req,
                                    detail::secretMask& mask) const {
  // Logs in again for each write. The mask is passed by reference, so the caller's Mask also hides
  // this token.
  TAVRIN_ASSIGN(const std::string token, keycloakAdminToken(ctx, req));
  mask.Add(token);
  const HeaderTable headers = bearer(token);
  const std::string path = realmPath(detail::keycloakRealm(req));
  json realm;
  if (auto st = req.API->Do(ctx, "GET", path, headers, nullptr, &realm); !st) {
    return FailWrap(st.error(), fmt::format("{}: read realm", kName));
  }
  // A null answer is taken as an empty realm; any other non-object fails.
  if (realm.is_null()) realm = json::object();
  if (!realm.is_object()) return Fail(fmt::format("{}: read realm: GET {}: answer is not an object", kName, path));
  // Only smtpServer changes, and the rest of the realm goes back as it was read. A change made
  // between the GET and the PUT is overwritten.
  realm["smtpServer"] = smtp;
  json answer;
  if (auto st = req.API->Do(ctx, "PUT", path, headers, &realm, &answer); !st) {
    return FailWrap(st.error(), fmt::format("{}: update realm", kName));
  }
  return {};
}

Result<ApplyResult> keycloakRealmMail::Apply(const Context& ctx, const Request& req) const {
  if (!req.API) return Fail(detail::noAPIError(kName));
  detail::secretMask mask(req);
  // Masking here covers the relay password from the exports and the token that writeSmtp added.
  if (auto st = writeSmtp(ctx, smtpFrom(req), req, mask); !st) return Fail(mask.Mask(st.error()));
  ApplyResult out;
  out.Message = "realm email configured";
  return out;
}

Status keycloakRealmMail::Revoke(const Context& ctx, const Request& req) const {
  if (!req.API) return {};
  detail::secretMask mask(req);
  // Revoke writes an empty smtpServer object. Its failure is discarded, so a teardown always
  // reports success.
  Discard(writeSmtp(ctx, json::object(), req, mask),
          "a relay left configured only sends mail nobody wants; a teardown goes on");
  return {};
}

}  // namespace tavrin::link
