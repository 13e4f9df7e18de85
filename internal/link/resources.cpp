/*
 * Registers a link's API key with the resources service, rotates a key already held under the
 * link's alias, retires the alias's other live keys after a credential change, then checks the new
 * key. Every exchange goes through call, which runs curl in the request's toolbox with the link
 * secret and the tenant header when one is set. call returns the status with the reply's "message"
 * and its re-serialized "data", and each caller judges the status itself. Apply runs register or
 * rotate, then retire, then verify, and only then builds exports; Revoke deletes the alias and
 * ignores the answer.
 */
#include "internal/link/resources.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/base/jsonrec.h"
#include "internal/base/strings.h"
#include "internal/link/toolcurl.h"
#include "internal/link/toolkit.h"

namespace tavrin::link {

namespace detail::resources {

namespace {

constexpr int kDefaultPort = 8093;
// Apply treats a credential password shorter than this as no credential at all.
constexpr size_t kMinKeyBytes = 24;
constexpr size_t kKeyPrefixBytes = 12;
constexpr std::string_view kLinkKeys = "/api/v1/resources/internal/link-keys";
constexpr std::string_view kProduct = "Tavrin Brevant Resources";

// Empty text and text that fails to parse both give a JSON null, so callers need only an is_object
// or is_array test.
nlohmann::json parsed(const std::string& text) {
  if (text.empty()) return nullptr;
  auto j = jsonrec::TryParse<nlohmann::json>(text);
  return j ? *j : nlohmann::json();
}

// A body that is not a JSON object yields an empty reply; "data" of any JSON type is kept as
// dumped text and parsed again by code() and the callers.
resourcesReply decodeReply(const std::string& body) {
  resourcesReply r;
  const nlohmann::json j = parsed(body);
  if (!j.is_object()) return r;
  if (auto m = j.find("message"); m != j.end() && m->is_string()) r.Message = m->get<std::string>();
  if (auto d = j.find("data"); d != j.end()) r.Data = d->dump();
  return r;
}

// The alias is the link id lower-cased, e.g. "Lnk-1" gives "lnk-1"; Apply and Revoke both derive
// it here, so both reach the same keys.
std::string aliasOf(const Request& req) { return AsciiLower(req.LinkID); }

std::string aliasPath(const std::string& alias) {
  return fmt::format("{}/{}", kLinkKeys, toolcurl::pathSegment(alias));
}

// "Inventory" for "inventory": the first byte upper-cased.
std::string moduleTitle(std::string lower) {
  if (!lower.empty() && lower[0] >= 'a' && lower[0] <= 'z') lower[0] = static_cast<char>(lower[0] - 'a' + 'A');
  return lower;
}

}  // namespace

// Parses Data again on every call; a "data" that is not an object, or a "code" that is missing or
// not a string, gives an empty code.
std::string resourcesReply::code() const {
  const nlohmann::json d = parsed(Data);
  if (!d.is_object()) return {};
  auto c = d.find("code");
  return c != d.end() && c->is_string() ? c->get<std::string>() : std::string();
}

std::string resourcesReply::message() const {
  const std::string c = code();
  return c.empty() ? Message : c + " " + Message;
}

std::string tenant(const Request& req) { return textOf(req.Params, "tenantSlug"); }

int port(const Request& req) { return req.Endpoint.Port >= 1 ? static_cast<int>(req.Endpoint.Port) : kDefaultPort; }

// Headers go out in a fixed order: Accept, the link secret, the tenant when set, the extras in
// their order, then Content-Type only with a body. A header the config refuses fails the call,
// with the method and path as context. req.Toolbox is dereferenced without a check, so callers
// must first make sure it is set, as Apply and Revoke do.
Result<answer> call(const Context& ctx, std::string_view method, const std::string& path, const std::string& body,
                    const std::vector<std::pair<std::string, std::string>>& headers, const Request& req) {
  const std::string what = fmt::format("{} {}", method, path);
  toolcurl::Config cfg;
  cfg.Set("url", fmt::format("http://{}:{}{}", connectHost(req), port(req), path));
  cfg.Set("request", method);
  auto header = [&](const std::string& name, const std::string& value) -> Status {
    if (auto st = cfg.Header(name, value); !st) return FailWrap(st.error(), what);
    return {};
  };
  TAVRIN_TRY(header("Accept", "application/json"));
  TAVRIN_TRY(header("X-Link-Secret", req.Admin.Password));
  if (const std::string t = tenant(req); !t.empty()) TAVRIN_TRY(header("X-Tenant-Slug", t));
  for (const auto& [name, value] : headers) TAVRIN_TRY(header(name, value));
  if (!body.empty()) {
    TAVRIN_TRY(header("Content-Type", "application/json"));
    cfg.Set("data", body);
  }
  TAVRIN_ASSIGN(toolcurl::Reply reply, toolcurl::Exchange(ctx, *req.Toolbox, cfg.Finish(), what));
  // Every HTTP status, 4xx and 5xx included, comes back as an answer; only a failed exchange is an
  // error.
  return answer{reply.status, decodeReply(reply.body)};
}

// Lists the alias's keys and deletes each one that is live and is not the key in use. The first
// failed listing or deletion stops the walk, and keys already deleted stay deleted.
Status retireOthers(const Context& ctx, const std::string& alias, const std::string& key, const Request& req) {
  TAVRIN_ASSIGN(answer list, call(ctx, "GET", aliasPath(alias), "", {}, req));
  if (list.Status != 200) return Fail(fmt::format("list link keys: {} {}", list.Status, list.Reply.message()));
  const nlohmann::json keys = parsed(list.Reply.Data);
  // A listing whose data is not an array has nothing to retire and counts as success.
  if (!keys.is_array()) return {};
  for (const nlohmann::json& k : keys) {
    if (!k.is_object()) continue;
    if (auto revoked = k.find("revokedAt"); revoked != k.end() && !revoked->is_null()) continue;
    auto prefix = k.find("prefix");
    // A 12-byte prefix that equals the start of the current key marks the key in use, e.g. prefix
    // "abcdefghijkl" for a key beginning "abcdefghijkl"; a prefix of any other length never
    // matches.
    if (prefix != k.end() && prefix->is_string() && prefix->get<std::string>().size() == kKeyPrefixBytes &&
        key.starts_with(prefix->get<std::string>())) {
      continue;  // the key now in use
    }
    // Without an id there is no key to name; an empty segment would name
    // another resource.
    auto id = k.find("id");
    if (id == k.end() || !id->is_string() || id->get<std::string>().empty()) continue;
    const std::string path = aliasPath(alias) + "/keys/" + toolcurl::pathSegment(id->get<std::string>());
    TAVRIN_ASSIGN(answer del, call(ctx, "DELETE", path, "", {}, req));
    // A 404 means the key is already gone, and it counts as retired.
    if (del.Status != 200 && del.Status != 404) {
      return Fail(fmt::format("retire previous link key: {} {}", del.Status, del.Reply.message()));
    }
  }
  return {};
}

// Pings with the new key as X-API-Key, sent with the link secret, and fails on any status but 200.
// Each scope, lower-cased, must then be true in the modules of at least one listed workspace; the
// first scope that is off everywhere fails the check.
Status verify(const Context& ctx, const std::string& key, const std::vector<std::string>& scopes, const Request& req) {
  TAVRIN_ASSIGN(answer ping, call(ctx, "GET", "/api/v1/resources/integrations/ping", "", {{"X-API-Key", key}}, req));
  if (ping.Status != 200) {
    return Fail(fmt::format("{} rejected the new link key: {} {}", kProduct, ping.Status, ping.Reply.message()));
  }
  const nlohmann::json data = parsed(ping.Reply.Data);
  const nlohmann::json workspaces = data.is_object() && data.contains("workspaces") ? data["workspaces"] : nullptr;
  // Without a non-empty workspaces array there is nothing to check modules against, so the ping
  // alone decides.
  if (!workspaces.is_array() || workspaces.empty()) return {};
  for (const std::string& scope : scopes) {
    const std::string name = AsciiLower(scope);
    bool on = false;
    for (const nlohmann::json& w : workspaces) {
      if (!w.is_object() || !w.contains("modules") || !w["modules"].is_object()) continue;
      auto m = w["modules"].find(name);
      // E.g. scope "Inventory" looks up "inventory": workspaces with modules {inventory:false} and
      // {inventory:true} give on; a non-boolean value counts as off.
      on = on || (m != w["modules"].end() && m->is_boolean() && m->get<bool>());
    }
    if (!on) {
      return Fail(
          fmt::format("the {} module is off in every linked {} workspace; turn it on in Resources settings, then retry",
                      moduleTitle(name), kProduct));
    }
  }
  return {};
}

}  // namespace detail::resources

Result<ApplyResult> tavrinResourcesAPIKey::Apply(const Context& ctx, const Request& req) const {
  namespace rs = detail::resources;
  if (!req.Toolbox) return Fail(fmt::format("{} requires a toolbox on the link network", kName));
  if (req.Admin.Password.empty()) {
    return Fail(fmt::format("{}: the provider has no link secret (RESOURCES_LINK_SECRET)", kName));
  }
  const std::string& key = req.Credential.Password;
  // A key of 23 bytes or fewer is reported as missing, not as short.
  if (key.size() < rs::kMinKeyBytes) return Fail(fmt::format("{}: no link credential", kName));
  const std::vector<std::string> scopes = detail::stringsOf(req.Params, "scopes");
  if (scopes.empty()) return Fail(fmt::format("{}: capability names no scope", kName));
  const std::string alias = rs::aliasOf(req);

  nlohmann::ordered_json reg = {{"alias", alias}, {"key", key}, {"scopes", scopes}};
  TAVRIN_ASSIGN(rs::answer ans,
                rs::call(ctx, "POST", std::string(rs::kLinkKeys), detail::toolcurl::JSONBody(reg), {}, req));
  // Only a 409 with code LINK_KEY_EXISTS switches to rotation, and any other 409 falls through to
  // the failure below; the rotation's answer replaces the first one, so its status decides.
  if (ans.Status == 409 && ans.Reply.code() == "LINK_KEY_EXISTS") {
    nlohmann::ordered_json rot = {{"key", key}};
    TAVRIN_ASSIGN(ans,
                  rs::call(ctx, "POST", rs::aliasPath(alias) + "/rotate", detail::toolcurl::JSONBody(rot), {}, req));
  }
  if (ans.Status != 200 && ans.Status != 201) {
    return Fail(fmt::format("{} refused the link key: {} {}", rs::kProduct, ans.Status, ans.Reply.message()));
  }
  // Retirement runs only when an earlier non-empty credential differs from the key, so a first
  // apply or an unchanged key leaves other live keys under the alias alone.
  if (req.PreviousCredential && !req.PreviousCredential->Password.empty() && req.PreviousCredential->Password != key) {
    TAVRIN_TRY(rs::retireOthers(ctx, alias, key, req));
  }
  // Verification runs after registration and retirement, so a failing check fails Apply with the
  // key already registered.
  TAVRIN_TRY(rs::verify(ctx, key, scopes, req));

  ApplyResult out;
  out.Exports = {
      {"baseUrl", fmt::format("http://{}:{}/api/v1/resources", detail::connectHost(req), rs::port(req))},
      {"tenantSlug", rs::tenant(req)},
      {"scopes", Join(scopes, ",")},
  };
  out.Secrets = {{"apiKey", key}};
  return out;
}

Status tavrinResourcesAPIKey::Revoke(const Context& ctx, const Request& req) const {
  namespace rs = detail::resources;
  // A missing toolbox, link secret or link id makes Revoke a successful no-op; an empty link id
  // would leave the alias segment empty.
  if (!req.Toolbox || req.Admin.Password.empty() || req.LinkID.empty()) return {};
  Discard(rs::call(ctx, "DELETE", rs::aliasPath(rs::aliasOf(req)), "", {}, req),
          "whatever the service answers, the link is gone on this side");
  return {};
}

}  // namespace tavrin::link
