// The proxy of a request, from the environment as libcurl reads it, so that
// a host configured for the agent's earlier HTTP client behaves the same.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace tavrin::httpc::detail {

// An http:// proxy: requests for http URLs go to it in absolute form, https
// URLs through a CONNECT tunnel.
struct Proxy {
  std::string host;  // as in the proxy URL; an IPv6 address without brackets
  uint16_t port = 0;
  std::string user;  // percent-decoded
  std::string password;
  // "Basic <base64 of user:password>", or empty without a user.
  std::string Authorization() const;
  // "host:port", brackets around an IPv6 address: what errors name.
  std::string Address() const;
};

// A proxy URL of an environment variable: "http://[user[:password]@]host[:port][/]"
// or the same without the scheme. The port defaults to 1080 as in libcurl.
// Other schemes (socks5://, https://) are refused.
[[nodiscard]] Result<Proxy> ParseProxy(std::string_view text);

// Whether the host (and port) is exempt from proxying by a NO_PROXY list:
// "*" alone exempts every host; otherwise the comma or blank separated entries
// match a host name exactly or as a domain suffix on a label boundary (a
// leading dot changes nothing), an IP address exactly or by CIDR prefix
// ("10.0.0.0/8"). An entry may name a port ("example.com:8080"), and then
// matches only requests to that port. Names compare case-insensitively and a
// trailing dot is ignored.
bool NoProxyMatches(std::string_view no_proxy, std::string_view host, uint16_t port);

// The value of a variable of the environment, or nullptr when unset.
using Getenv = std::function<const char*(const char*)>;

// The proxy for a URL of that scheme ("http" or "https"), host and port, as
// libcurl 7.88 picks it: no_proxy (else NO_PROXY) first; then for http only
// the lower-case http_proxy, for https https_proxy, else HTTPS_PROXY; then
// all_proxy, else ALL_PROXY. The first variable that is set decides, an
// empty one meaning no proxy. None when the request goes direct.
[[nodiscard]] Result<std::optional<Proxy>> ProxyFor(std::string_view scheme, std::string_view host, uint16_t port,
                                                    const Getenv& getenv);

}  // namespace tavrin::httpc::detail
