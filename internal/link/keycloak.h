// The Keycloak handlers: "keycloak-oidc-client" makes the OpenID Connect
// client that a consuming installation signs its users in with, and
// "keycloak-realm-mail" points a realm's outgoing mail at a relay. Both reach
// Keycloak's admin API with an administrator token of the realm "master"
// fetched for each call.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <string>
#include <string_view>
#include <vector>

#include "internal/link/handlers.h"
#include "internal/link/httpkit.h"

namespace tavrin::link {

class keycloakOIDCClient final : public Handler {
 public:
  static constexpr std::string_view kName = "keycloak-oidc-client";

  Result<ApplyResult> Apply(const Context& ctx, const Request& req) const override;
  std::string Kind() const override { return "identity/oidc"; }
  std::string Name() const override { return std::string(kName); }
  Status Revoke(const Context& ctx, const Request& req) const override;
  std::string Role() const override { return std::string(kRoleProvider); }

  // The internal id of the realm's client with that client id; empty when
  // there is none.
  Result<std::string> findClient(const Context& ctx, const HeaderTable& headers, const std::string& realm,
                                 const std::string& clientID, const Request& req) const;
  Result<std::string> clientSecret(const Context& ctx, const HeaderTable& headers, const std::string& realm,
                                   const std::string& id, const Request& req) const;
  // The client representation sent on create and update.
  static nlohmann::json clientBody(const std::string& clientID, const Request& req);
  // The "clientId" parameter, else "tavrin-link-" and the short link id.
  static std::string clientID(const Request& req);
};

class keycloakRealmMail final : public Handler {
 public:
  static constexpr std::string_view kName = "keycloak-realm-mail";

  Result<ApplyResult> Apply(const Context& ctx, const Request& req) const override;
  std::string Kind() const override { return "mail/smtp"; }
  std::string Name() const override { return std::string(kName); }
  Status Revoke(const Context& ctx, const Request& req) const override;
  std::string Role() const override { return std::string(kRoleConsumer); }

  // The realm's "smtpServer" member made from the relay's exports.
  static nlohmann::json smtpFrom(const Request& req);
  // Reads the realm, replaces its "smtpServer" member and writes it back
  // whole. The token it obtains is added to `mask`.
  Status writeSmtp(const Context& ctx, const nlohmann::json& smtp, const Request& req, detail::secretMask& mask) const;
};

// An access token of an administrator of the realm "master", whatever realm
// the link names.
Result<std::string> keycloakAdminToken(const Context& ctx, const Request& req);

namespace detail {

// The "realm" parameter, else "master".
std::string keycloakRealm(const Request& req);
// "/admin/realms/<realm>/clients/<id>", each escaped as one segment.
std::string clientPath(const std::string& realm, const std::string& id);
// "scheme://host[:port]" of a URI with a scheme and a host, the scheme in
// lower case; empty for any other text.
std::string originOf(std::string_view uri);

}  // namespace detail

}  // namespace tavrin::link
