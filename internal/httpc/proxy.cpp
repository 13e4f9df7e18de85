/*
 * Decides whether a transfer goes through an HTTP proxy, reading the environment variables that
 * libcurl-style clients use. ProxyFor first checks no_proxy, whose entries NoProxyMatches tests
 * against the target one by one, then picks the proxy variable for the scheme and hands its value
 * to ParseProxy. Host and port splitting is shared by proxy addresses and no_proxy entries.
 * Entries are compared as address ranges when the target is an IP literal, and as domain suffixes
 * otherwise.
 */
#include "internal/httpc/proxy.h"

#include <arpa/inet.h>

#include <fmt/format.h>

#include <array>
#include <cstring>

#include "internal/base/encoding.h"
#include "internal/base/strings.h"

namespace tavrin::httpc::detail {

namespace {

constexpr uint16_t kDefaultProxyPort = 1080;

bool isBlank(char c) { return c == ' ' || c == '\t'; }

std::optional<uint16_t> parsePort(std::string_view s) {
  // More than five characters is never a valid port; "65536" passes this check and is caught by
  // the range test below.
  if (s.empty() || s.size() > 5) return std::nullopt;
  auto n = ParseInt<int>(s);
  if (!n || *n < 0 || *n > 65535) return std::nullopt;
  return static_cast<uint16_t>(*n);
}

// A host and an optional port: "name", "name:80", "[v6]", "[v6]:80", and a
// bare IPv6 address (more than one colon) without port.
struct HostPort {
  std::string_view host;
  std::optional<std::string_view> port;
  // False when a bracket is unclosed or is followed by something other than a colon.
  bool ok = true;
};

HostPort splitHostPort(std::string_view s) {
  HostPort hp;
  if (s.starts_with('[')) {
    size_t close = s.find(']');
    if (close == std::string_view::npos) return HostPort{.host = s, .port = std::nullopt, .ok = false};
    hp.host = s.substr(1, close - 1);
    std::string_view rest = s.substr(close + 1);
    if (!rest.empty()) {
      if (rest[0] != ':') return HostPort{.host = hp.host, .port = std::nullopt, .ok = false};
      // "[::1]:" gives an empty port, which ParseProxy treats as the default port and entryMatches
      // as a mismatch.
      hp.port = rest.substr(1);
    }
    return hp;
  }
  size_t colon = s.find(':');
  // Exactly one colon splits host and port; with two or more, as in "fe80::1", the whole text is
  // the host.
  if (colon != std::string_view::npos && s.find(':', colon + 1) == std::string_view::npos) {
    hp.host = s.substr(0, colon);
    hp.port = s.substr(colon + 1);
    return hp;
  }
  hp.host = s;
  return hp;
}

// Whether `addr` lies in `network`/`bits` (both of `family`); no prefix
// length (or 0) means the address itself, as libcurl reads it.
bool cidrMatch(int family, std::string_view addr, std::string_view network, std::optional<int> bits) {
  std::array<unsigned char, 16> a{};
  std::array<unsigned char, 16> n{};
  const int width = family == AF_INET ? 32 : 128;
  if (::inet_pton(family, std::string(addr).c_str(), a.data()) != 1) return false;
  if (::inet_pton(family, std::string(network).c_str(), n.data()) != 1) return false;
  int prefix = bits.value_or(0);
  if (prefix < 0 || prefix > width) return false;
  if (prefix == 0) prefix = width;
  const int whole = prefix / 8;
  if (std::memcmp(a.data(), n.data(), static_cast<size_t>(whole)) != 0) return false;
  const int rest = prefix % 8;
  if (rest == 0) return true;
  const auto mask = static_cast<unsigned char>(0xff << (8 - rest));
  return ((a[static_cast<size_t>(whole)] ^ n[static_cast<size_t>(whole)]) & mask) == 0;
}

bool entryMatches(std::string_view entry, std::string_view host, int family, uint16_t port) {
  HostPort hp = splitHostPort(entry);
  if (!hp.ok) return false;
  // An entry that names a port matches only that port; one without a port matches any.
  if (hp.port) {
    auto p = parsePort(*hp.port);
    if (!p || *p != port) return false;
  }
  std::string_view name = hp.host;
  // The target is an IP literal, so each entry is read as an address with an optional /bits; a
  // name entry fails inet_pton and does not match.
  if (family != AF_UNSPEC) {
    std::optional<int> bits;
    size_t slash = name.find('/');
    if (slash != std::string_view::npos) {
      auto b = ParseInt<int>(name.substr(slash + 1));
      if (!b) return false;
      bits = b;
      name = name.substr(0, slash);
    }
    return cidrMatch(family, host, name, bits);
  }
  // One leading and one trailing dot are ignored, so "example.com", ".example.com" and
  // "example.com." all match example.com and api.example.com, but not badexample.com, where the
  // character before the suffix is not a dot.
  if (name.ends_with('.')) name.remove_suffix(1);
  if (name.starts_with('.')) name.remove_prefix(1);
  if (name.empty()) return false;
  if (name.size() == host.size()) return EqualFoldAscii(name, host);
  if (name.size() < host.size()) {
    return host[host.size() - name.size() - 1] == '.' && EqualFoldAscii(name, host.substr(host.size() - name.size()));
  }
  return false;
}

}  // namespace

std::string Proxy::Authorization() const {
  // No header is sent when there is no user, even if a password was given.
  if (user.empty()) return {};
  return "Basic " + Base64Encode(user + ":" + password);
}

std::string Proxy::Address() const {
  // A host containing a colon is taken as IPv6 and bracketed so the port stays separate.
  if (host.find(':') != std::string::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

Result<Proxy> ParseProxy(std::string_view text) {
  std::string_view rest = TrimSpace(text);
  // An address without a scheme is read as http.
  if (size_t sep = rest.find("://"); sep != std::string_view::npos) {
    std::string scheme = AsciiLower(rest.substr(0, sep));
    if (scheme != "http") return Fail(fmt::format("unsupported proxy scheme {}", Quote(scheme)));
    rest.remove_prefix(sep + 3);
  }
  // Whatever follows the authority (a "/" and more) means nothing to a proxy.
  if (size_t end = rest.find_first_of("/?#"); end != std::string_view::npos) rest = rest.substr(0, end);
  Proxy p;
  // The last '@' ends the userinfo, so an unencoded '@' in a password stays part of it; the user
  // name stops at the first colon.
  if (size_t at = rest.rfind('@'); at != std::string_view::npos) {
    std::string_view userinfo = rest.substr(0, at);
    rest.remove_prefix(at + 1);
    size_t colon = userinfo.find(':');
    p.user = PercentDecode(userinfo.substr(0, colon));
    if (colon != std::string_view::npos) p.password = PercentDecode(userinfo.substr(colon + 1));
  }
  HostPort hp = splitHostPort(rest);
  if (!hp.ok || hp.host.empty()) return Fail(fmt::format("invalid proxy address {}", Quote(rest)));
  p.host = std::string(hp.host);
  p.port = kDefaultProxyPort;
  // "host:" keeps the default port, and port 0 is rejected although parsePort accepts it.
  if (hp.port && !hp.port->empty()) {
    auto port = parsePort(*hp.port);
    if (!port || *port == 0) return Fail(fmt::format("invalid proxy port {}", Quote(*hp.port)));
    p.port = *port;
  }
  return p;
}

bool NoProxyMatches(std::string_view no_proxy, std::string_view host, uint16_t port) {
  if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
  if (host.empty() || no_proxy.empty()) return false;
  // Only a whole value of "*" turns proxying off; a "*" among other entries is compared as a plain
  // name.
  if (no_proxy == "*") return true;
  std::array<unsigned char, 16> scratch{};
  const std::string h(host);
  int family = AF_UNSPEC;
  if (::inet_pton(AF_INET, h.c_str(), scratch.data()) == 1) {
    family = AF_INET;
  } else if (::inet_pton(AF_INET6, h.c_str(), scratch.data()) == 1) {
    family = AF_INET6;
  } else if (host.ends_with('.')) {
    host.remove_suffix(1);
  }
  size_t i = 0;
  while (i < no_proxy.size()) {
    while (i < no_proxy.size() && (isBlank(no_proxy[i]) || no_proxy[i] == ',')) ++i;
    size_t start = i;
    while (i < no_proxy.size() && !isBlank(no_proxy[i]) && no_proxy[i] != ',') ++i;
    if (i > start && entryMatches(no_proxy.substr(start, i - start), host, family, port)) return true;
  }
  return false;
}

Result<std::optional<Proxy>> ProxyFor(std::string_view scheme, std::string_view host, uint16_t port,
                                      const Getenv& getenv) {
  const char* no_proxy = getenv("no_proxy");
  // A set lowercase no_proxy wins even when empty; the uppercase one is read only when the
  // lowercase one is unset.
  if (no_proxy == nullptr) no_proxy = getenv("NO_PROXY");
  if (no_proxy != nullptr && NoProxyMatches(no_proxy, host, port)) return std::nullopt;
  const char* value = nullptr;
  const char* name = nullptr;
  // Never HTTP_PROXY: in a CGI-like environment a request's "Proxy:" header
  // would set it.
  if (scheme == "http") {
    name = "http_proxy";
    value = getenv(name);
  } else if (scheme == "https") {
    name = "https_proxy";
    value = getenv(name);
    if (value == nullptr) {
      name = "HTTPS_PROXY";
      value = getenv(name);
    }
  }
  // Other schemes, and a scheme whose own variable is unset, fall back to all_proxy and then
  // ALL_PROXY.
  if (value == nullptr) {
    name = "all_proxy";
    value = getenv(name);
  }
  if (value == nullptr) {
    name = "ALL_PROXY";
    value = getenv(name);
  }
  // A variable set to an empty string ends the search with no proxy rather than falling back to
  // the next name.
  if (value == nullptr || *value == '\0') return std::nullopt;
  auto p = ParseProxy(value);
  // The error names the variable that held the bad value.
  if (!p) return FailWrap(p.error(), name);
  return *p;
}

}  // namespace tavrin::httpc::detail
