/*
 * Turns each APIClient call into HTTP exchanges against BaseURL plus a path. call, or DoForm on
 * its own, builds the request, and send performs it and follows redirects under one time limit.
 * The answer must be 2xx before decodeInto parses its body as JSON. Do and DoCapturingCookies go
 * through jsonCall and then call, and DoRaw goes through call directly, so they share header
 * canonicalization and the "METHOD path: cause" error form. The only state kept between calls is
 * the lazily built default client, which is used when HTTP is null.
 */
#include "internal/link/apiclient.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <optional>
#include <utility>

#include "internal/base/encoding.h"
#include "internal/base/jsonrec.h"
#include "internal/base/strings.h"

namespace tavrin::link {

namespace {

using nlohmann::json;

// Reports whether c is one of the token characters that HTTP allows in a header name: letters,
// digits and the listed symbols.
bool isTokenByte(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// "Get", "Post": the operation of a transport error.
std::string opName(std::string_view method) {
  // An empty method is named as a GET. Otherwise the first byte is kept and the rest lowercased,
  // so "POST" gives "Post".
  if (method.empty()) return "Get";
  return std::string(1, method[0]) + AsciiLower(method.substr(1));
}

// "http://host:port" of an absolute URL, or empty.
std::string originOf(std::string_view url) {
  size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return {};
  size_t path_start = url.find_first_of("/?#", scheme_end + 3);
  return std::string(url.substr(0, path_start == std::string_view::npos ? url.size() : path_start));
}

// Names are matched exactly, not case-blind, so callers pass them in canonical form. An existing
// entry keeps its place and takes the new value.
void setHeader(httpc::Headers& headers, const std::string& name, const std::string& value) {
  for (auto& [k, v] : headers) {
    if (k == name) {
      v = value;
      return;
    }
  }
  headers.emplace_back(name, value);
}

// Unlike setHeader, this removes every entry whose name matches in any letter case.
void dropHeader(httpc::Headers& headers, std::string_view name) {
  std::erase_if(headers, [&](const auto& kv) { return EqualFoldAscii(kv.first, name); });
}

const httpc::Client& defaultHTTP() {
  // Built once, on first use, and shared by every APIClient whose HTTP is null. C++ makes this
  // static initialization thread-safe.
  static const httpc::Client client(httpc::Options{.timeout = kAPITimeout, .ca_pem = {}, .tls12_min = false});
  return client;
}

// Sends the request (its headers under canonical names, each once) and
// follows redirects the way browsers and most HTTP libraries do: 301, 302
// and 303 turn a request other than GET or HEAD into a GET without body; 307
// and 308 repeat it as it was. The caller's headers stay behind when a
// redirect leaves the origin.
Result<httpc::Response> send(const Context& ctx, const APIClient& c, httpc::Request ex) {
  Context bound = ctx;
  CancelFunc cancel;
  // The limit wraps the whole redirect loop, so all hops share one Timeout.
  if (c.Timeout > Duration::zero()) std::tie(bound, cancel) = WithTimeout(ctx, c.Timeout);
  // Calls cancel on every way out of send, including the early returns of TAVRIN_ASSIGN. With no
  // Timeout, cancel stays empty and nothing is called.
  struct canceller {
    CancelFunc& f;
    ~canceller() {
      if (f) f();
    }
  } guard{cancel};

  const httpc::Client& http = c.HTTP ? *c.HTTP : defaultHTTP();
  for (int hops = 0;; ++hops) {
    TAVRIN_ASSIGN(httpc::Response resp, http.Do(bound, ex, kMaxAnswerBytes));
    const int st = resp.status;
    const bool keepsMethod = st == 307 || st == 308;
    // Any other status, including 304, ends the loop and goes back to the caller unchanged.
    if (!(st == 301 || st == 302 || st == 303 || keepsMethod)) return resp;
    const std::string location = resp.Header("Location");
    if (location.empty()) return resp;
    const std::string target = detail::resolveReference(ex.url, location);
    if (target.empty()) {
      return Fail(
          fmt::format("{} {}: failed to parse Location header {}", opName(ex.method), Quote(ex.url), Quote(location)));
    }
    // The first request has hops 0, so ten redirects are followed and the eleventh fails. For
    // /hops/11 the error names /hops/0, a target that is never fetched.
    if (hops + 1 > kMaxRedirects) {
      return Fail(fmt::format("{} {}: stopped after {} redirects", opName(ex.method), Quote(target), kMaxRedirects));
    }
    // This runs before the origin check, so a 303 that also leaves the origin has already lost its
    // Content-Type and arrives with no caller header.
    if (!keepsMethod && ex.method != "GET" && ex.method != "HEAD") {
      ex.method = "GET";
      ex.body.clear();
      dropHeader(ex.headers, "Content-Type");
    }
    // The comparison is with the URL just fetched, so headers dropped at one crossing stay dropped
    // even if a later hop comes back.
    if (originOf(target) != originOf(ex.url)) {
      // Every header a handler sets carries the credential of the service it
      // calls (a bearer token, a session cookie, Metabase's session header):
      // none of them goes on to another origin. Only the body's type stays.
      std::erase_if(ex.headers, [](const auto& kv) { return !EqualFoldAscii(kv.first, "Content-Type"); });
    }
    ex.url = target;
  }
}

// Gives the status text, then at most kQuotedBodyBytes of the body. The tests show a 401-byte body
// quoted as 400 bytes followed by "…".
std::string refusal(const httpc::Response& resp) {
  return fmt::format("{}: {}", httpc::StatusText(resp.status), CutHead(resp.body, kQuotedBodyBytes));
}

Status decodeInto(const std::string& body, json* out, std::string_view what) {
  // Returns success without touching *out, so a 204 leaves the caller's prior value in place.
  if (out == nullptr || body.empty()) return {};
  try {
    *out = jsonrec::Parse<json>(body);
  } catch (const std::exception& e) {
    return Fail(Wrap(Error(jsonrec::ErrorText(e)), fmt::format("decode {}", what)));
  }
  return {};
}

// The answer of a call, or the error that Do gives for it: the caller's
// headers go after the content type and replace one of the same name.
Result<httpc::Response> call(const Context& ctx, const APIClient& c, std::string_view method, std::string_view path,
                             std::string_view contentType, std::string body, const HeaderTable& headers) {
  const std::string what = fmt::format("{} {}", method, path);
  httpc::Request ex;
  ex.method = std::string(method);
  ex.url = c.BaseURL + std::string(path);
  ex.body = std::move(body);
  // The content type goes in first, so a caller's header of the same name overwrites it once
  // canonicalized.
  if (!contentType.empty()) setHeader(ex.headers, "Content-Type", std::string(contentType));
  // HeaderTable is ordered by bytes, so of two names differing only in case the later one wins:
  // "content-type" sorts after "Content-Type".
  for (const auto& [k, v] : headers) setHeader(ex.headers, detail::canonicalHeaderName(k), v);
  auto resp = send(ctx, c, std::move(ex));
  // Transport, timeout and redirect errors are wrapped with "METHOD path". The deadline test still
  // finds the cause through Is.
  if (!resp) return FailWrap(resp.error(), what);
  if (resp->status < 200 || resp->status > 299) return Fail(fmt::format("{}: {}", what, refusal(*resp)));
  return resp;
}

// A call with `in`, when given, as its JSON body.
Result<httpc::Response> jsonCall(const Context& ctx, const APIClient& c, std::string_view method, std::string_view path,
                                 const HeaderTable& headers, const json* in) {
  // No input means the request carries neither a body nor a Content-Type.
  if (in == nullptr) return call(ctx, c, method, path, {}, {}, headers);
  std::string body;
  try {
    // nlohmann's dump throws on a string that is not valid UTF-8, and the call then fails before
    // anything is sent.
    body = in->dump();
  } catch (const std::exception& e) {
    return Fail(Wrap(Error(jsonrec::ErrorText(e)), fmt::format("encode {} {}", method, path)));
  }
  return call(ctx, c, method, path, "application/json", std::move(body), headers);
}

}  // namespace

namespace detail {

std::string canonicalHeaderName(std::string_view name) {
  for (char ch : name) {
    // Any byte outside the token set, such as a space, returns the name as given. An empty name
    // comes back empty.
    if (!isTokenByte(static_cast<unsigned char>(ch))) return std::string(name);
  }
  std::string out(name);
  bool upper = true;
  for (char& ch : out) {
    if (upper && ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
    if (!upper && ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    // Only the first byte and a letter right after '-' are raised. Any other byte, digits
    // included, lowers the next one: "x-2FA" gives "X-2fa".
    upper = ch == '-';
  }
  return out;
}

std::string encodeForm(const FormFields& form) {
  std::string out;
  // Fields come out in ascending byte order of name, and each value in vector order. A field with
  // no values adds nothing.
  for (const auto& [name, values] : form) {
    for (const std::string& v : values) {
      if (!out.empty()) out += '&';
      out += QueryEscape(name);
      out += '=';
      out += QueryEscape(v);
    }
  }
  return out;
}

std::string resolveReference(std::string_view base, std::string_view location) {
  // The fragment is cut before trimming. A Location that is only a fragment or whitespace gives
  // empty, and send then fails.
  std::string_view loc = location.substr(0, location.find('#'));
  loc = TrimSpace(loc);
  if (loc.empty()) return {};
  // An absolute reference: a scheme, then ":".
  size_t colon = loc.find(':');
  size_t firstSep = loc.find_first_of("/?#");
  // A colon before any '/', '?' or '#' marks a scheme, so "c?x=1:2" still counts as relative.
  if (colon != std::string_view::npos && colon > 0 && (firstSep == std::string_view::npos || colon < firstSep)) {
    return std::string(loc);
  }
  const std::string origin = originOf(base);
  if (origin.empty()) return {};
  if (loc.starts_with("//")) return std::string(base.substr(0, base.find("://") + 1)) + std::string(loc);
  if (loc.front() == '/') return origin + std::string(loc);
  std::string_view path = base.substr(origin.size());
  path = path.substr(0, path.find_first_of("?#"));
  if (loc.front() == '?') return origin + std::string(path) + std::string(loc);
  size_t slash = path.rfind('/');
  std::string dir = slash == std::string_view::npos ? "/" : std::string(path.substr(0, slash + 1));
  return origin + dir + std::string(loc);
}

}  // namespace detail

APIClient APIClient::ForEdgePort(std::int64_t port) {
  APIClient c;
  c.BaseURL = fmt::format("http://127.0.0.1:{}", port);
  // Each client made here owns a fresh httpc::Client, and its copies share it through the
  // shared_ptr.
  c.HTTP =
      std::make_shared<const httpc::Client>(httpc::Options{.timeout = kAPITimeout, .ca_pem = {}, .tls12_min = false});
  c.Timeout = kAPITimeout;
  return c;
}

Status APIClient::Do(const Context& ctx, std::string_view method, std::string_view path, const HeaderTable& headers,
                     const json* in, json* out) const {
  TAVRIN_ASSIGN(httpc::Response resp, jsonCall(ctx, *this, method, path, headers, in));
  return decodeInto(resp.body, out, fmt::format("{} {}", method, path));
}

Result<CookieTable> APIClient::DoCapturingCookies(const Context& ctx, std::string_view method, std::string_view path,
                                                  const HeaderTable& headers, const json* in, json* out) const {
  TAVRIN_ASSIGN(httpc::Response resp, jsonCall(ctx, *this, method, path, headers, in));
  CookieTable cookies;
  // Only the final answer's headers are read, because send discards redirecting answers along with
  // the cookies they set.
  for (const auto& [name, value] : resp.headers) {
    if (!EqualFoldAscii(name, "Set-Cookie")) continue;
    std::string_view pair(value);
    // Only the part before the first ';' is kept. Attributes such as Expires are dropped, and
    // values are not percent-decoded.
    pair = TrimSpace(pair.substr(0, pair.find(';')));
    size_t eq = pair.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view k = TrimSpace(pair.substr(0, eq));
    // Entries with no '=' or an empty name are skipped. A later cookie of the same name replaces
    // an earlier one, so sid=first then sid=second gives "second".
    if (k.empty()) continue;
    std::string_view v = TrimSpace(pair.substr(eq + 1));
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
    cookies[std::string(k)] = std::string(v);
  }
  // A decode failure makes the whole call fail, and the cookies already collected are not
  // returned.
  TAVRIN_TRY(decodeInto(resp.body, out, fmt::format("{} {}", method, path)));
  return cookies;
}

Status APIClient::DoRaw(const Context& ctx, std::string_view method, std::string_view path,
                        std::string_view contentType, std::string_view body, const HeaderTable& headers) const {
  TAVRIN_TRY(call(ctx, *this, method, path, contentType, std::string(body), headers));
  return {};
}

Status APIClient::DoForm(const Context& ctx, std::string_view path, const FormFields& form, json* out) const {
  // Builds its own request instead of going through call. It takes no caller headers, and a
  // refusal names only path and status line, never the answer's body.
  const std::string what = fmt::format("POST {}", path);
  httpc::Request ex;
  ex.method = "POST";
  ex.url = BaseURL + std::string(path);
  ex.body = detail::encodeForm(form);
  setHeader(ex.headers, "Content-Type", "application/x-www-form-urlencoded");
  auto resp = send(ctx, *this, std::move(ex));
  if (!resp) return FailWrap(resp.error(), what);
  if (resp->status < 200 || resp->status > 299) {
    return Fail(fmt::format("{}: {}", what, httpc::StatusText(resp->status)));
  }
  return decodeInto(resp->body, out, what);
}

}  // namespace tavrin::link
