// The ERPNext handlers, both signed in with a session cookie: the
// "erpnext-social-login" handler keeps the one Social Login Key document
// "tavrin-sso" that lets users sign in through an OpenID Connect provider,
// and "erpnext-email-account" keeps the one Email Account "Tavrin Relay"
// that sends ERPNext's mail through a relay.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <string>
#include <string_view>

#include "internal/link/handlers.h"

namespace tavrin::link {

class erpnextSocialLogin final : public Handler {
 public:
  static constexpr std::string_view kName = "erpnext-social-login";

  Result<ApplyResult> Apply(const Context& ctx, const Request& req) const override;
  std::string Kind() const override { return "identity/oidc"; }
  std::string Name() const override { return std::string(kName); }
  Status Revoke(const Context& ctx, const Request& req) const override;
  std::string Role() const override { return std::string(kRoleConsumer); }

  // The session id of the request's administrator; its errors name this
  // handler whichever handler signs in.
  static Result<std::string> login(const Context& ctx, const Request& req);
  Result<bool> exists(const Context& ctx, const std::string& sessionID, const Request& req) const;
  static nlohmann::json documentBody(const Request& req);
};

class erpnextEmailAccount final : public Handler {
 public:
  static constexpr std::string_view kName = "erpnext-email-account";

  Result<ApplyResult> Apply(const Context& ctx, const Request& req) const override;
  std::string Kind() const override { return "mail/smtp"; }
  std::string Name() const override { return std::string(kName); }
  Status Revoke(const Context& ctx, const Request& req) const override;
  std::string Role() const override { return std::string(kRoleConsumer); }

  Result<bool> exists(const Context& ctx, const std::string& sessionID, const Request& req) const;
  static nlohmann::json accountBody(const Request& req);
};

}  // namespace tavrin::link
