/*
 * An HTTP/1.1 client on Asio and Beast whose URL checks, error texts and way of writing URLs
 * follow libcurl's. Client::Do checks the method, scheme and headers, turns the URL into a Target,
 * takes a proxy from the environment and builds the request. It then runs one Transfer on an
 * io_context of its own. The Transfer connects (through a lookup for names), opens a CONNECT
 * tunnel for https through a proxy, does the TLS handshake, and reads the answer through
 * ResponseParser up to a body cap. A deadline timer or the context's cancellation aborts the
 * transfer; why it stopped, and whether headers had arrived, decide the error. ParseURL parses,
 * resolves and renders URLs by the same rules.
 */
#include "internal/httpc/httpc.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/parse_path.hpp>
#include <boost/url/parse_query.hpp>
#include <boost/url/url.hpp>
#include <fmt/format.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <map>
#include <mutex>
#include <new>
#include <optional>

#include "internal/base/encoding.h"
#include "internal/base/strings.h"
#include "internal/httpc/lookup.h"
#include "internal/httpc/proxy.h"

namespace tavrin::httpc {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
namespace urls = boost::urls;
using tcp = asio::ip::tcp;

// Bytes asked of the socket per read of the answer. The read buffer is given
// this capacity up front: one that starts empty and is drained by every read
// of the body never grows, and each read would then take 512 bytes.
constexpr size_t kReadChunk = size_t{64} * 1024;
// The largest header block of an answer taken: libcurl's limit of one line.
constexpr uint32_t kHeaderLimit = 100 * 1024;

// Completion token that returns the error code as a tuple element instead of throwing, so each
// await checks its own error.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

bool isTokenChar(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  // strchr also finds the terminating NUL, so c == 0 has to be excluded separately.
  return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != 0;
}

bool isToken(std::string_view s) {
  // An empty string is no token, so an empty header name is rejected.
  return !s.empty() &&
         std::all_of(s.begin(), s.end(), [](char c) { return isTokenChar(static_cast<unsigned char>(c)); });
}

bool validHeaderValue(std::string_view v) {
  // CR, LF or NUL in a value would end or split the header line on the wire.
  return std::none_of(v.begin(), v.end(), [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

// "Get", "Post", ...: the method with only its first letter upper case, as
// the operation of a transport error.
std::string opName(std::string_view method) {
  // "POST" becomes "Post", and "delete" becomes "Delete".
  if (method.empty()) return "Get";
  std::string op(1, method[0]);
  op += AsciiLower(method.substr(1));
  return op;
}

// The URL as it may appear in an error: a password in the user information
// is replaced by "***".
std::string redactURL(std::string_view url) {
  size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::string(url);
  size_t auth_begin = scheme_end + 3;
  size_t auth_end = url.find_first_of("/?#", auth_begin);
  if (auth_end == std::string_view::npos) auth_end = url.size();
  std::string_view authority = url.substr(auth_begin, auth_end - auth_begin);
  // The last '@' ends the user information, so an '@' inside a password is still covered.
  size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  size_t colon = authority.substr(0, at).find(':');
  if (colon == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, auth_begin + colon + 1));
  out += "***";
  out += url.substr(auth_begin + at);
  return out;
}

// The scheme of `url` when it is neither http nor https (Go's
// "unsupported protocol scheme").
std::optional<std::string> unsupportedScheme(std::string_view url) {
  size_t colon = url.find("://");
  std::string scheme = colon == std::string_view::npos ? std::string() : AsciiLower(url.substr(0, colon));
  if (scheme == "http" || scheme == "https") return std::nullopt;
  if (colon == std::string_view::npos) {
    size_t c = url.find(':');
    scheme = c == std::string_view::npos ? std::string() : std::string(url.substr(0, c));
  }
  return scheme;
}

// Lower-cases the first letter of a library message ("Connection refused"
// -> "connection refused") but leaves names alone ("SSL ...").
std::string lowerFirst(std::string s) {
  // "Connection refused" stops its lower-case run at the space (i = 10) and is lowered; "SSL
  // error" stops at i = 1 and stays as it is.
  if (s.size() < 2 || s[0] < 'A' || s[0] > 'Z') return s;
  size_t i = 1;
  while (i < s.size() && s[i] >= 'a' && s[i] <= 'z') ++i;
  if (i == 1 || (i < s.size() && s[i] != ' ' && s[i] != '\'')) return s;
  s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

std::string describe(const boost::system::error_code& ec) { return lowerFirst(ec.message()); }

// ---------------------------------------------------------------- URLs

bool isSchemeChar(char c, bool first) {
  // RFC 3986 scheme characters: a letter first, then letters, digits, '+', '-' or '.'.
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return !first && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.');
}

// Why a URL (or, with `relative`, a reference) does not parse, in the words
// libcurl's URL parser used.
std::string urlFault(std::string_view s, bool relative, const boost::system::error_code& ec) {
  // Checks one part at a time, in URL order, and names the first that fails; when every part
  // passes alone, the parser's own message is used.
  std::string_view rest = s;
  size_t colon = s.find(':');
  // The colon counts as a scheme end only when it comes before any '/', '?' or '#'; find_first_of
  // gives npos when there is none, which is larger than any colon.
  bool has_scheme = colon != std::string_view::npos && colon > 0 && s.find_first_of("/?#") > colon;
  for (size_t i = 0; has_scheme && i < colon; ++i) has_scheme = isSchemeChar(s[i], i == 0);
  if (has_scheme) {
    rest.remove_prefix(colon + 1);
  } else if (!relative) {
    return "bad scheme";
  }
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    size_t end = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    if (!urls::parse_authority(authority)) {
      std::string_view hostport =
          authority.substr(authority.rfind('@') == std::string_view::npos ? 0 : authority.rfind('@') + 1);
      size_t close = hostport.rfind(']');
      size_t pcolon = hostport.rfind(':');
      // A colon only counts as a port separator after the ']' of an IPv6 literal: "[::1]:8a" is a
      // port fault, while "[::1]" is a bad hostname.
      if (pcolon != std::string_view::npos && (close == std::string_view::npos || pcolon > close)) {
        std::string_view port = hostport.substr(pcolon + 1);
        if (!std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
          return "port number was not a decimal number between 0 and 65535";
        }
      }
      return "bad hostname";
    }
  }
  size_t hash = rest.find('#');
  std::string_view fragment = hash == std::string_view::npos ? std::string_view() : rest.substr(hash + 1);
  rest = rest.substr(0, hash);
  size_t q = rest.find('?');
  std::string_view query = q == std::string_view::npos ? std::string_view() : rest.substr(q + 1);
  std::string_view path = rest.substr(0, q);
  if (!urls::parse_path(path)) return "bad path";
  if (!urls::parse_query(query)) return "bad query";
  // A fragment is checked by parsing it as the reference "#fragment".
  if (!fragment.empty() && !urls::parse_uri_reference(fmt::format("#{}", fragment))) return "bad fragment";
  return describe(ec);
}

// RFC 3986's remove_dot_segments of an absolute path: "/a/../b/./c" ->
// "/b/c", and ".." above the root stays at the root.
std::string removeDotSegments(std::string_view path) {
  // The loop starts after the leading '/', and i <= size makes a trailing '/' yield one last empty
  // segment, so "/a/b/" keeps its slash. Trace "/a/../b/./c": a is pushed, ".." pops it, b is
  // pushed, "." is skipped, c is pushed, giving "/b/c". "/a/.." ends empty with trailing set and
  // gives "/".
  std::vector<std::string_view> out;
  size_t i = 1;
  bool trailing = false;
  while (i <= path.size()) {
    size_t end = path.find('/', i);
    if (end == std::string_view::npos) end = path.size();
    std::string_view seg = path.substr(i, end - i);
    trailing = false;
    if (seg == "..") {
      if (!out.empty()) out.pop_back();
      trailing = true;
    } else if (seg == ".") {
      trailing = true;
    } else {
      out.push_back(seg);
    }
    i = end + 1;
  }
  std::string result;
  for (std::string_view seg : out) {
    result += '/';
    result += seg;
  }
  if (trailing || result.empty()) result += '/';
  return result;
}

// The checks libcurl made beyond the grammar, and its way of writing a URL:
// scheme in lower case, "/" for an empty path, no empty port, dot segments
// removed.
Result<urls::url> finishURL(urls::url u) {
  // Lower-cases the scheme.
  u.normalize_scheme();
  if (u.has_port()) {
    if (u.port().empty()) {
      u.remove_port();
    } else if (u.port().size() > 5 || std::stoul(std::string(u.port())) > 65535) {
      return Fail("port number was not a decimal number between 0 and 65535");
    }
  }
  const bool web = u.scheme() == "http" || u.scheme() == "https";
  // Only http and https need a host; other schemes may lack an authority.
  if (web && (!u.has_authority() || u.encoded_host().empty())) return Fail("no host part in the URL");
  if (u.host_type() == urls::host_type::ipvfuture) return Fail("bad hostname");
  return u;
}

// The path as libcurl sent and wrote it: "/" for none, dot segments removed.
std::string pathOf(const urls::url& u) {
  std::string_view path = u.encoded_path();
  // No path gives "/" under an authority and "" otherwise; a path that is not absolute is kept as
  // it is.
  if (path.empty()) return u.has_authority() ? "/" : "";
  return path.starts_with('/') ? removeDotSegments(path) : std::string(path);
}

// The path goes through pathOf, so the rendered URL shows the path as it would be sent; user
// information stays within the authority.
std::string render(const urls::url& u) {
  std::string out = fmt::format("{}:", u.scheme());
  if (u.has_authority()) out += fmt::format("//{}", std::string_view(u.encoded_authority()));
  out += pathOf(u);
  if (u.has_query()) out += fmt::format("?{}", std::string_view(u.encoded_query()));
  if (u.has_fragment()) out += fmt::format("#{}", std::string_view(u.encoded_fragment()));
  return out;
}

Result<urls::url> parseAbsolute(std::string_view s) {
  auto v = urls::parse_uri(s);
  if (!v) return Fail(urlFault(s, false, v.error()));
  return finishURL(urls::url(*v));
}

// The reference is resolved against the base by RFC 3986 and then gets the same checks as an
// absolute URL.
Result<urls::url> parseResolved(std::string_view ref, const urls::url& base) {
  auto v = urls::parse_uri_reference(ref);
  if (!v) return Fail(urlFault(ref, true, v.error()));
  urls::url out = base;
  if (auto r = out.resolve(*v); !r) return Fail(describe(r.error()));
  return finishURL(std::move(out));
}

// Where a request goes and what it says of its target.
struct Target {
  bool https = false;
  std::string host;  // to connect to and verify; an IPv6 address without brackets
  // Chooses verification against an IP address instead of SNI and a host name.
  bool is_ip = false;
  uint16_t port = 0;
  std::string host_header;  // the host, and the port when it is not the scheme's
  std::string origin;       // path and query
  std::string absolute;     // scheme, host, port, path and query, for a proxy
  std::string user;         // from the URL, percent-decoded
  std::string password;
  // Set only when the user information has a non-empty user.
  bool has_user = false;
};

Result<Target> targetOf(std::string_view text) {
  TAVRIN_ASSIGN(urls::url u, parseAbsolute(text));
  Target t;
  t.https = u.scheme() == "https";
  const uint16_t default_port = t.https ? 443 : 80;
  t.port = u.has_port() ? u.port_number() : default_port;
  switch (u.host_type()) {
    case urls::host_type::ipv4:
      t.host = u.host_ipv4_address().to_string();
      t.is_ip = true;
      break;
    case urls::host_type::ipv6:
      t.host = u.host_ipv6_address().to_string();
      t.is_ip = true;
      break;
    default:
      t.host = u.host();
      break;
  }
  // The encoded host keeps an IPv6 address's brackets and any percent escapes, as the Host header
  // needs.
  std::string host = std::string(u.encoded_host());
  // The port is written only when it differs from the scheme's default, even if the URL spelled it
  // out.
  t.host_header = t.port == default_port ? host : fmt::format("{}:{}", host, t.port);
  t.origin = pathOf(u);
  if (u.has_query()) t.origin += "?" + std::string(u.encoded_query());
  t.absolute = fmt::format("{}://{}{}", u.scheme(), t.host_header, t.origin);
  t.has_user = u.has_userinfo() && !u.user().empty();
  if (t.has_user) {
    t.user = u.user();
    t.password = u.password();
  }
  return t;
}

// ---------------------------------------------------------------- TLS

Result<std::shared_ptr<ssl::context>> makeTLS(const Options& o) {
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  boost::system::error_code ec;
  // With tls12_min, a handshake below TLS 1.2 is refused.
  if (o.tls12_min && SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION) != 1) {
    return Fail("cannot require TLS 1.2");
  }
  if (o.ca_pem.empty()) {
    // The system's roots by the hashed names of OpenSSL's certificate
    // folder (/etc/ssl/certs, or SSL_CERT_DIR), each read when a chain needs
    // it. Loading the whole bundle (ca-certificates.crt) instead costs a
    // parse of every root per client, and keeps them all in memory.
    const char* dir = std::getenv(X509_get_default_cert_dir_env());
    // An unset or empty variable falls back to OpenSSL's built-in directory.
    if (dir == nullptr || *dir == '\0') dir = X509_get_default_cert_dir();
    ctx->add_verify_path(dir, ec);
    if (ec) return Fail(fmt::format("cannot use the trusted certificates of {}: {}", dir, describe(ec)));
  } else {
    ctx->add_certificate_authority(asio::buffer(o.ca_pem), ec);
    if (ec) return Fail("error adding trust anchors from PEM: " + describe(ec));
  }
  // The handshake then fails on any chain that does not verify against these roots.
  ctx->set_verify_mode(ssl::verify_peer);
  return ctx;
}

// Why the handshake failed, with libcurl's words for a certificate that did
// not verify (callers look for them).
std::string tlsFault(SSL* ssl, const std::string& host, const boost::system::error_code& ec) {
  // The verify result separates a name or IP mismatch from other certificate failures; with
  // X509_V_OK the failure lay in the handshake itself.
  const long vr = SSL_get_verify_result(ssl);
  if (vr == X509_V_ERR_HOSTNAME_MISMATCH || vr == X509_V_ERR_IP_ADDRESS_MISMATCH) {
    return fmt::format("SSL: no alternative certificate subject name matches target host name '{}'", host);
  }
  if (vr != X509_V_OK) return fmt::format("SSL certificate problem: {}", X509_verify_cert_error_string(vr));
  return "SSL connect error: " + describe(ec);
}

// ---------------------------------------------------------------- transfer

// Reads one answer straight into a Response: Beast's own header container
// holds no field value past 64 KiB, which an answer may well carry. Body
// bytes past the cap are dropped.
class ResponseParser : public http::basic_parser<false> {
 public:
  ResponseParser(Response& resp, size_t max_body) : resp_(resp), max_body_(max_body) {}

  // Whether body bytes were dropped at the cap.
  bool cut() const { return cut_; }
  // Once the body reaches the cap, exchange stops reading.
  bool full() const { return resp_.body.size() >= max_body_; }

 private:
  void on_request_impl(http::verb /*method*/, beast::string_view /*method_str*/, beast::string_view /*target*/,
                       int /*version*/, beast::error_code& /*ec*/) override {}
  void on_response_impl(int code, beast::string_view /*reason*/, int /*version*/, beast::error_code& /*ec*/) override {
    resp_.status = code;
  }
  void on_field_impl(http::field /*name*/, beast::string_view name, beast::string_view value,
                     beast::error_code& /*ec*/) override {
    // Headers are kept in the order they arrive, duplicates included.
    resp_.headers.emplace_back(std::string(name), std::string(value));
  }
  void on_header_impl(beast::error_code& /*ec*/) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>& length, beast::error_code& /*ec*/) override {
    // The reservation never exceeds the cap, whatever Content-Length claims.
    if (length) resp_.body.reserve(static_cast<size_t>(std::min<uint64_t>(*length, max_body_)));
  }
  size_t on_body_impl(beast::string_view body, beast::error_code& /*ec*/) override {
    // Example: cap 10 with 8 bytes held and a 5-byte piece leaves room 2, so 2 bytes are appended
    // and cut is set. The full size is returned, so the parser counts the dropped bytes as
    // consumed.
    const size_t room = max_body_ - std::min(max_body_, resp_.body.size());
    if (body.size() > room) cut_ = true;
    resp_.body.append(body.data(), std::min(room, body.size()));
    return body.size();
  }
  void on_chunk_header_impl(std::uint64_t /*size*/, beast::string_view /*extensions*/,
                            beast::error_code& /*ec*/) override {}
  size_t on_chunk_body_impl(std::uint64_t /*remain*/, beast::string_view body, beast::error_code& ec) override {
    // Chunked bodies take the same capped path.
    return on_body_impl(body, ec);
  }
  void on_finish_impl(beast::error_code& /*ec*/) override {}

  Response& resp_;
  size_t max_body_;
  bool cut_ = false;
};

// Why a transfer was aborted: Context for the caller's cancellation, Timeout for the deadline
// timer firing while the context was not done.
enum class Stop { None, Context, Timeout };

using Outcome = std::expected<Response, std::string>;

// One request on a connection of its own, run by the io_context of the
// calling thread. Everything but the constructor runs on that thread.
class Transfer {
 public:
  // The socket and timer belong to ioc, so the Transfer must not outlive it.
  Transfer(asio::io_context& ioc, Target target, std::optional<detail::Proxy> proxy, std::shared_ptr<ssl::context> tls,
           http::request<http::string_body> req, size_t max_body)
      : ioc_(ioc),
        sock_(ioc),
        wake_(ioc),
        target_(std::move(target)),
        proxy_(std::move(proxy)),
        tls_(std::move(tls)),
        req_(std::move(req)),
        max_body_(max_body) {}

  asio::awaitable<Outcome> Run();

  // Ends the transfer at whatever it is doing.
  void Abort(Stop why) {
    // Only the first reason is kept.
    if (stop_ != Stop::None) return;
    stop_ = why;
    lookup_.reset();
    // Cancelling the timer wakes connect's wait loop; closing the socket makes any pending
    // connect, read or write complete with an error.
    wake_.cancel();
    boost::system::error_code ignored;
    sock_.close(ignored);
  }

  Stop stopped() const { return stop_; }
  bool headersSeen() const { return headers_seen_; }

 private:
  asio::awaitable<Outcome> connect();
  asio::awaitable<Outcome> tunnel();
  template <class Stream>
  asio::awaitable<Outcome> exchange(Stream& s);

  static Outcome fail(std::string reason) { return std::unexpected(std::move(reason)); }

  asio::io_context& ioc_;
  tcp::socket sock_;
  asio::steady_timer wake_;  // woken when the lookup ends
  std::unique_ptr<detail::Lookup> lookup_;
  // Empty until the lookup's result has been posted back to this thread.
  std::optional<Result<detail::Endpoints>> found_;
  Target target_;
  std::optional<detail::Proxy> proxy_;
  std::shared_ptr<ssl::context> tls_;
  http::request<http::string_body> req_;
  size_t max_body_;
  Stop stop_ = Stop::None;
  bool headers_seen_ = false;
};

asio::awaitable<Outcome> Transfer::connect() {
  // With a proxy, the connection goes to the proxy and never to the target.
  const std::string& host = proxy_ ? proxy_->host : target_.host;
  const uint16_t port = proxy_ ? proxy_->port : target_.port;
  detail::Endpoints endpoints;
  boost::system::error_code ec;
  auto addr = asio::ip::make_address(host, ec);
  // A literal address needs no lookup.
  if (!ec) {
    endpoints.emplace_back(addr, port);
  } else {
    // The callback only posts, so found_ and wake_ are touched only on the io_context's thread.
    lookup_ = std::make_unique<detail::Lookup>(host, port, [this](Result<detail::Endpoints> r) {
      asio::post(ioc_, [this, r = std::move(r)]() mutable {
        found_ = std::move(r);
        wake_.cancel();
      });
    });
    // Never expiring, the timer wakes only when cancelled, by the posted result or by Abort.
    wake_.expires_at(asio::steady_timer::time_point::max());
    while (!found_ && stop_ == Stop::None) {
      auto [wait_ec] = co_await wake_.async_wait(kTuple);
      Discard(wait_ec, "woken by the lookup or the abort, both seen in the state");
    }
    lookup_.reset();
    if (stop_ != Stop::None) co_return fail("aborted");
    if (!*found_) co_return fail(fmt::format("could not resolve {}: {}", proxy_ ? "proxy" : "host", host));
    endpoints = std::move(**found_);
  }
  // Endpoints are tried in order, and the socket is closed after each failure so that the next
  // attempt starts fresh; ec keeps the last error for the message.
  for (const tcp::endpoint& ep : endpoints) {
    if (stop_ != Stop::None) co_return fail("aborted");
    auto [cec] = co_await sock_.async_connect(ep, kTuple);
    // An empty Response here only means success; the real answer comes from exchange.
    if (!cec) co_return Response{};
    ec = cec;
    boost::system::error_code ignored;
    sock_.close(ignored);
  }
  co_return fail(fmt::format("failed to connect to {} port {}: {}", host, port, describe(ec)));
}

asio::awaitable<Outcome> Transfer::tunnel() {
  // The CONNECT target needs a port, which host_header leaves out for the default. The search
  // starts after the last ']' so that IPv6 colons don't count: "[::1]" becomes "[::1]:443", and
  // "h:8443" stays as it is.
  const std::string authority = target_.host_header.find(':', target_.host_header.rfind(']') + 1) == std::string::npos
                                    ? fmt::format("{}:{}", target_.host_header, target_.port)
                                    : target_.host_header;
  http::request<http::empty_body> req{http::verb::connect, authority, 11};
  req.set(http::field::host, authority);
  if (std::string auth = proxy_->Authorization(); !auth.empty()) req.set(http::field::proxy_authorization, auth);
  auto [wec, wn] = co_await http::async_write(sock_, req, kTuple);
  if (wec) co_return fail("send failure: " + describe(wec));
  beast::flat_buffer buf;
  http::response_parser<http::empty_body> p;
  // A CONNECT answer has no body to read; what follows the header belongs to the tunnel.
  p.skip(true);
  auto [rec, rn] = co_await http::async_read_header(sock_, buf, p, kTuple);
  if (rec) co_return fail("proxy CONNECT aborted: " + describe(rec));
  const int status = p.get().result_int();
  // Any 2xx opens the tunnel.
  if (status / 100 != 2) co_return fail(fmt::format("CONNECT tunnel failed, response {}", status));
  co_return Response{};
}

template <class Stream>
asio::awaitable<Outcome> Transfer::exchange(Stream& s) {
  auto [wec, wn] = co_await http::async_write(s, req_, kTuple);
  if (wec) co_return fail("send failure: " + describe(wec));
  beast::flat_buffer buf;
  buf.reserve(kReadChunk);
  Response resp;
  std::optional<ResponseParser> p;
  for (;;) {
    // Each 1xx answer gets a fresh Response and parser, so that its status and headers don't mix
    // with the final answer's.
    resp = Response{};
    p.emplace(resp, max_body_);
    p->header_limit(kHeaderLimit);
    p->body_limit(boost::none);
    // An answer to HEAD has no body, even when it states a Content-Length.
    if (req_.method() == http::verb::head) p->skip(true);
    auto [ec, n] = co_await http::async_read_header(s, buf, *p, kTuple);
    if (ec == http::error::header_limit) co_return fail("response header too large");
    if (ec == http::error::end_of_stream) co_return fail("empty reply from server");
    if (ec) co_return fail("recv failure: " + describe(ec));
    // Informational answers (100 Continue) come before the final one.
    if (resp.status >= 100 && resp.status < 200 && resp.status != 101) continue;
    break;
  }
  // Do uses this to tell a timeout while awaiting headers from one while reading the body.
  headers_seen_ = true;
  // Past the cap the rest is refused: the body is cut there and the
  // connection dropped with it.
  while (!p->is_done() && !p->full()) {
    auto [ec, n] = co_await http::async_read_some(s, buf, *p, kTuple);
    if (!ec) continue;
    if (p->cut()) break;
    // A body that ends with the connection: a TLS peer may close without
    // saying so first.
    if (ec == ssl::error::stream_truncated && p->need_eof()) break;
    if (ec == http::error::partial_message) co_return fail("transfer closed with outstanding read data remaining");
    co_return fail("recv failure: " + describe(ec));
  }
  co_return resp;
}

// Connect, then a tunnel only for https through a proxy (plain http sends the absolute URL to the
// proxy instead), then TLS for https, then one exchange.
asio::awaitable<Outcome> Transfer::Run() {
  Outcome c = co_await connect();
  if (!c) co_return c;
  if (proxy_ && target_.https) {
    Outcome t = co_await tunnel();
    if (!t) co_return t;
  }
  if (!target_.https) co_return co_await exchange(sock_);
  // The stream borrows sock_, so Abort closing the socket also ends TLS operations.
  ssl::stream<tcp::socket&> tls(sock_, *tls_);
  SSL* h = tls.native_handle();
  if (target_.is_ip) {
    // An IP target is verified against the certificate's IP addresses.
    if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(h), target_.host.c_str()) != 1) co_return fail("bad IP address");
  } else {
    // No name goes out for an address: SNI carries host names only.
    if (SSL_set_tlsext_host_name(h, target_.host.c_str()) != 1 || SSL_set1_host(h, target_.host.c_str()) != 1) {
      co_return fail("cannot set the TLS host name");
    }
    // A wildcard must fill a whole label, so "f*.example.com" matches nothing.
    SSL_set_hostflags(h, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  }
  auto [hec] = co_await tls.async_handshake(ssl::stream_base::client, kTuple);
  if (hec) co_return fail(tlsFault(h, target_.host, hec));
  co_return co_await exchange(tls);
}

}  // namespace

// Known codes get their phrase, as in "404 Not Found"; others give only the number, as in "599".
std::string StatusText(int status) {
  static const std::map<int, std::string_view> kPhrases = {
      {100, "Continue"},
      {101, "Switching Protocols"},
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {203, "Non-Authoritative Information"},
      {204, "No Content"},
      {205, "Reset Content"},
      {206, "Partial Content"},
      {300, "Multiple Choices"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {402, "Payment Required"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {411, "Length Required"},
      {412, "Precondition Failed"},
      {413, "Request Entity Too Large"},
      {414, "Request URI Too Long"},
      {415, "Unsupported Media Type"},
      {416, "Requested Range Not Satisfiable"},
      {417, "Expectation Failed"},
      {418, "I'm a teapot"},
      {421, "Misdirected Request"},
      {422, "Unprocessable Entity"},
      {423, "Locked"},
      {424, "Failed Dependency"},
      {425, "Too Early"},
      {426, "Upgrade Required"},
      {428, "Precondition Required"},
      {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"},
      {507, "Insufficient Storage"},
      {508, "Loop Detected"},
      {511, "Network Authentication Required"},
  };
  auto it = kPhrases.find(status);
  if (it == kPhrases.end()) return std::to_string(status);
  return fmt::format("{} {}", status, it->second);
}

// Names match case-insensitively and the first match wins; an absent header and an empty value
// both give "".
std::string Response::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (EqualFoldAscii(k, name)) return v;
  }
  return {};
}

struct Client::Impl {
  Options opts;
  // Made by the first https request: a client may never send one.
  std::once_flag tls_once;
  std::optional<Result<std::shared_ptr<ssl::context>>> tls;  // written once, under tls_once

  // The result is made once, so a failure is cached and returned for every later https request of
  // this client.
  Result<std::shared_ptr<ssl::context>> TLS() {
    std::call_once(tls_once, [this] { tls = makeTLS(opts); });
    return *tls;
  }
};

Client::Client(Options opts) : impl_(std::make_unique<Impl>()) { impl_->opts = std::move(opts); }

Client::~Client() = default;

// The method, scheme, headers and context are all checked before the URL is parsed or anything
// goes on the network.
Result<Response> Client::Do(const Context& ctx, const Request& req, size_t maxBody) const {
  const std::string method = req.method.empty() ? "GET" : req.method;
  const std::string prefix = fmt::format("{} {}", opName(method), Quote(redactURL(req.url)));
  auto failText = [&](std::string_view reason) { return Fail(fmt::format("{}: {}", prefix, reason)); };

  if (!isToken(method)) return failText(fmt::format("invalid method {}", Quote(method)));
  if (auto scheme = unsupportedScheme(req.url)) {
    return failText(fmt::format("unsupported protocol scheme {}", Quote(*scheme)));
  }
  // Header values are never quoted: they may carry credentials.
  for (const auto& [k, v] : req.headers) {
    if (!isToken(k)) return failText(fmt::format("invalid header field name {}", Quote(k)));
    if (!validHeaderValue(v)) return failText(fmt::format("invalid header field value for {}", Quote(k)));
  }
  // A context that is already done gives its own error, wrapped with the prefix.
  if (auto err = ctx.Err()) return Fail(Wrap(*err, prefix));

  auto target = targetOf(req.url);
  if (!target) return failText("URL rejected: " + target.error().Text());
  const Options& o = impl_->opts;
  std::optional<detail::Proxy> proxy;
  if (!o.no_proxy) {
    // The environment, read through getenv, decides whether this scheme, host and port go through
    // a proxy.
    auto p = detail::ProxyFor(target->https ? "https" : "http", target->host, target->port, ::getenv);
    if (!p) return failText(p.error().Text());
    proxy = std::move(*p);
  }
  std::shared_ptr<ssl::context> tls;
  if (target->https) {
    auto t = impl_->TLS();
    if (!t) return failText(t.error().Text());
    tls = *t;
  }

  auto has = [&](std::string_view name) {
    return std::any_of(req.headers.begin(), req.headers.end(),
                       [&](const auto& h) { return EqualFoldAscii(h.first, name); });
  };
  // POST, PUT and PATCH always send Content-Length, which is 0 for an empty body.
  const bool with_body = !req.body.empty() || method == "POST" || method == "PUT" || method == "PATCH";
  http::request<http::string_body> msg;
  try {
    msg.method_string(method);
    // Plain http through a proxy uses the absolute form; https goes through the tunnel and uses
    // the path.
    msg.target(proxy && !target->https ? target->absolute : target->origin);
    msg.version(11);
    // A Host, Authorization or Proxy-Authorization header given by the caller replaces the derived
    // one.
    if (!has("Host")) msg.set(http::field::host, target->host_header);
    if (target->has_user && !has("Authorization")) {
      msg.set(http::field::authorization, "Basic " + Base64Encode(target->user + ":" + target->password));
    }
    if (proxy && !target->https && !has("Proxy-Authorization")) {
      if (std::string auth = proxy->Authorization(); !auth.empty()) msg.set(http::field::proxy_authorization, auth);
    }
    // The caller's headers are added after the derived ones.
    for (const auto& [k, v] : req.headers) msg.insert(k, v);
    if (with_body && !has("Content-Length")) msg.set(http::field::content_length, std::to_string(req.body.size()));
    msg.body() = req.body;
  } catch (const std::bad_alloc&) {
    return failText("out of memory");
  }

  std::optional<Outcome> outcome;
  Stop stop = Stop::None;
  bool headers_seen = false;
  try {
    // The concurrency hint of 1 fits the single thread that calls run().
    asio::io_context ioc(1);
    Transfer transfer(ioc, std::move(*target), std::move(proxy), std::move(tls), std::move(msg), maxBody);
    // The earlier of the context's deadline and the client's own limit.
    std::optional<std::chrono::steady_clock::time_point> deadline = ctx.Deadline();
    if (o.timeout > Duration::zero()) {
      auto own = std::chrono::steady_clock::now() + o.timeout;
      // Example: a context deadline 10 s away and a 3 s timeout give a deadline 3 s from now.
      if (!deadline || own < *deadline) deadline = own;
    }
    asio::steady_timer timer(ioc);
    if (deadline) {
      timer.expires_at(*deadline);
      timer.async_wait([&](const boost::system::error_code& ec) {
        // A cancelled timer reports an error and aborts nothing; when it fires, a context that is
        // done by then counts as Context.
        if (!ec) transfer.Abort(ctx.Done() ? Stop::Context : Stop::Timeout);
      });
    }
    asio::co_spawn(ioc, transfer.Run(), [&](const std::exception_ptr& e, Outcome r) {
      // Cancelling the timer leaves run() no pending work, so it returns.
      timer.cancel();
      if (!e) {
        outcome = std::move(r);
        return;
      }
      try {
        std::rethrow_exception(e);
      } catch (const std::bad_alloc&) {
        outcome = std::unexpected(std::string("out of memory"));
      } catch (const std::exception& ex) {
        outcome = std::unexpected(std::string(ex.what()));
      }
    });
    {
      // Another thread's cancel reaches the transfer through the io_context.
      Context::Registration reg =
          ctx.OnDone([&ioc, &transfer] { asio::post(ioc, [&transfer] { transfer.Abort(Stop::Context); }); });
      // The registration lives only while run() does, so no cancel is posted into an io_context
      // that is gone.
      ioc.run();
    }
    stop = transfer.stopped();
    headers_seen = transfer.headersSeen();
  } catch (const std::bad_alloc&) {
    return failText("out of memory");
  } catch (const std::exception& ex) {
    return failText(ex.what());
  }
  // The context's cancellation takes precedence: a stop by the context, a timeout with the context
  // also done, or a failure while it is done all report the context's error.
  if (stop == Stop::Context || (stop == Stop::Timeout && ctx.Done()) || (outcome && !*outcome && ctx.Done())) {
    if (auto err = ctx.Err()) return Fail(Wrap(*err, prefix));
  }
  if (stop == Stop::Timeout) {
    // The stage text comes from headersSeen, read after run() has returned.
    const char* stage = headers_seen ? "(client timeout exceeded while reading body)"
                                     : "(client timeout exceeded while awaiting headers)";
    return Fail(Error(fmt::format("{}: {} {}", prefix, ErrDeadlineExceeded.Text(), stage), ErrDeadlineExceeded));
  }
  // run() returned without the completion handler having set an outcome.
  if (!outcome) return failText("transfer aborted");
  if (!*outcome) return failText(outcome->error());
  return std::move(**outcome);
}

// With no base, ref must be absolute; otherwise it is resolved against base, and each error names
// the string that failed to parse.
Result<std::string> ParseURL(const std::string& ref, const std::string* base) {
  try {
    if (base == nullptr) {
      auto u = parseAbsolute(ref);
      if (!u) return Fail(fmt::format("parse {}: {}", Quote(ref), u.error().Text()));
      return render(*u);
    }
    auto b = parseAbsolute(*base);
    if (!b) return Fail(fmt::format("parse {}: {}", Quote(*base), b.error().Text()));
    auto u = parseResolved(ref, *b);
    if (!u) return Fail(fmt::format("parse {}: {}", Quote(ref), u.error().Text()));
    return render(*u);
  } catch (const std::bad_alloc&) {
    return Fail("out of memory");
  }
}

}  // namespace tavrin::httpc
