// The admin HTTP client of the link handlers that configure an application
// through its own API (Keycloak, Metabase, LiteLLM, ERPNext, DHIS2): plain
// HTTP to the installation's edge port on the loopback address.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/httpc/httpc.h"

namespace tavrin::link {

// Header name -> value; names are brought into canonical form when sent.
using HeaderTable = std::map<std::string, std::string>;
// Form field -> values.
using FormFields = std::map<std::string, std::vector<std::string>>;
// Cookie name -> value.
using CookieTable = std::map<std::string, std::string>;

// At most this much of an answer body is read.
inline constexpr size_t kMaxAnswerBytes = 1 << 20;
// A refused answer's body is quoted up to this many bytes.
inline constexpr size_t kQuotedBodyBytes = 400;
inline constexpr int kMaxRedirects = 10;
inline constexpr Duration kAPITimeout = std::chrono::seconds(30);

// One client per handler call; it keeps no connection, cookie or token
// beyond the call.
struct APIClient {
  std::string BaseURL{};  // "http://127.0.0.1:<port>", no trailing slash
  std::shared_ptr<const httpc::Client> HTTP{};
  // Limit of one exchange, redirects included; zero or less means none.
  Duration Timeout = kAPITimeout;

  // The client of an edge port on this machine.
  static APIClient ForEdgePort(std::int64_t port);

  // JSON in, JSON out. `in` null: no body and no Content-Type. `out` null or
  // an empty answer body: the answer is not decoded.
  [[nodiscard]] Status Do(const Context& ctx, std::string_view method, std::string_view path,
                          const HeaderTable& headers, const nlohmann::json* in, nlohmann::json* out) const;
  // Do, giving the cookies that the final answer sets.
  [[nodiscard]] Result<CookieTable> DoCapturingCookies(const Context& ctx, std::string_view method,
                                                       std::string_view path, const HeaderTable& headers,
                                                       const nlohmann::json* in, nlohmann::json* out) const;
  // A body of any type; a 2xx answer's body is ignored.
  [[nodiscard]] Status DoRaw(const Context& ctx, std::string_view method, std::string_view path,
                             std::string_view contentType, std::string_view body, const HeaderTable& headers) const;
  // A URL-encoded form POST; a refusal quotes the status line only.
  [[nodiscard]] Status DoForm(const Context& ctx, std::string_view path, const FormFields& form,
                              nlohmann::json* out) const;
};

namespace detail {

// "x-metabase-session" -> "X-Metabase-Session"; a name holding a byte that
// cannot stand in a header name is left as it is.
std::string canonicalHeaderName(std::string_view name);
// Fields in ascending byte order of name, repeated pairs for several values.
std::string encodeForm(const FormFields& form);
// The target of a redirect from `base`, or empty when it cannot be told.
std::string resolveReference(std::string_view base, std::string_view location);

}  // namespace detail

}  // namespace tavrin::link
