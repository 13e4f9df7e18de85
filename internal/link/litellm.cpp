#include "internal/link/litellm.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/base/strings.h"
#include "internal/link/httpkit.h"
#include "internal/link/toolkit.h"

namespace tavrin::link {

namespace {

using nlohmann::json;

constexpr std::int64_t kDefaultPort = 4000;

HeaderTable masterKey(const Request& req) { return {{"Authorization", "Bearer " + req.Admin.Password}}; }

// LiteLLM refuses to generate a key whose value or alias another key
// already holds.
bool refusedAsExisting(const Error& err) {
  const std::string text = AsciiLower(err.Text());
  return text.find("already exists") != std::string::npos || text.find("unique constraint") != std::string::npos;
}

// The call `what` ("POST /key/delete") was refused because its key is not
// there (any more). The status is looked for where the refusal states it:
// a failure without an answer names the URL, whose port may hold "404".
bool keyGone(const Error& err, std::string_view what) {
  const std::string& text = err.Text();
  return text.starts_with(fmt::format("{}: 404 ", what)) || text.find("No keys found") != std::string::npos;
}

// A rotation: the link used another key before this one.
bool rotated(const Request& req) {
  return req.PreviousCredential && !req.PreviousCredential->Password.empty() &&
         req.PreviousCredential->Password != req.Credential.Password;
}

// Deletes one key; a key that is already gone counts as deleted.
Status deleteKey(const Context& ctx, const Request& req, const std::string& key) {
  const json body = {{"keys", json::array({key})}};
  json answer;
  auto st = req.API->Do(ctx, "POST", "/key/delete", masterKey(req), &body, &answer);
  if (!st && !keyGone(st.error(), "POST /key/delete")) return st;
  return {};
}

// After a rotation the previous key must stop working.
Status retirePrevious(const Context& ctx, const Request& req) {
  if (!rotated(req)) return {};
  if (auto st = deleteKey(ctx, req, req.PreviousCredential->Password); !st) {
    return FailWrap(st.error(), "delete previous virtual key");
  }
  return {};
}

Status registerKey(const Context& ctx, const Request& req, const std::vector<std::string>& models) {
  const json body = {
      {"key", req.Credential.Password},
      {"key_alias", detail::linkObjectName(req.LinkID)},
      {"models", models},
  };
  json answer;
  auto generated = req.API->Do(ctx, "POST", "/key/generate", masterKey(req), &body, &answer);
  if (generated) return retirePrevious(ctx, req);
  if (!refusedAsExisting(generated.error())) return FailWrap(generated.error(), "generate virtual key");

  // The key is there from an earlier run: bring its models and alias up to
  // date.
  auto updated = req.API->Do(ctx, "POST", "/key/update", masterKey(req), &body, &answer);
  if (updated) return retirePrevious(ctx, req);
  if (!keyGone(updated.error(), "POST /key/update")) return FailWrap(updated.error(), "update virtual key");

  // Another key holds the alias; after a rotation that is the previous one,
  // which has to go before its successor can take the alias.
  if (!rotated(req)) return FailWrap(generated.error(), "generate virtual key");
  TAVRIN_TRY(retirePrevious(ctx, req));
  if (auto st = req.API->Do(ctx, "POST", "/key/generate", masterKey(req), &body, &answer); !st) {
    return FailWrap(st.error(), "generate virtual key");
  }
  return {};
}

}  // namespace

std::vector<std::string> litellmVirtualKey::models(const Request& req) {
  std::vector<std::string> names = detail::stringsOf(req.Params, "models");
  if (!names.empty()) return names;
  if (std::string one = detail::textOf(req.Params, "model"); !one.empty()) names.push_back(std::move(one));
  return names;
}

Result<ApplyResult> litellmVirtualKey::Apply(const Context& ctx, const Request& req) const {
  if (!req.API) return Fail(detail::noAPIError(kName));
  if (req.Credential.Password.empty()) return Fail(fmt::format("{}: no link credential", kName));
  const std::vector<std::string> names = models(req);
  if (names.empty()) return Fail(fmt::format("{}: capability names no model", kName));

  if (auto st = registerKey(ctx, req, names); !st) return Fail(detail::secretMask(req).Mask(st.error()));

  const std::string host = req.Alias.empty() ? req.Endpoint.Service : req.Alias;
  const std::int64_t port = req.Endpoint.Port == 0 ? kDefaultPort : req.Endpoint.Port;
  ApplyResult out;
  out.Exports = {{"baseUrl", fmt::format("http://{}:{}", host, port)}, {"model", names.front()}};
  out.Secrets = {{"apiKey", req.Credential.Password}};
  return out;
}

Status litellmVirtualKey::Revoke(const Context& ctx, const Request& req) const {
  if (!req.API || req.Credential.Password.empty()) return {};
  if (auto st = deleteKey(ctx, req, req.Credential.Password); !st) {
    return Fail(detail::secretMask(req).Mask(st.error()));
  }
  return {};
}

}  // namespace tavrin::link
