#include "internal/httpc/proxy.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "internal/base/encoding.h"

namespace tavrin::httpc::detail {
namespace {

TEST(ParseProxy, ReadsTheFormsLibcurlTakes) {
  struct Case {
    std::string text;
    std::string want_address;  // empty: an error
    std::string want_user;
    std::string want_password;
  };
  const std::vector<Case> cases = {
      {"http://proxy.example.test:3128", "proxy.example.test:3128", "", ""},
      {"http://proxy.example.test:3128/", "proxy.example.test:3128", "", ""},
      {"HTTP://proxy.example.test", "proxy.example.test:1080", "", ""},
      {"proxy.example.test:8080", "proxy.example.test:8080", "", ""},
      {"http://alice:s%40cret@10.0.0.1:3128", "10.0.0.1:3128", "alice", "s@cret"},
      {"http://alice@10.0.0.1:3128", "10.0.0.1:3128", "alice", ""},
      {"http://[::1]:3128", "[::1]:3128", "", ""},
      {"socks5://10.0.0.1:1080", "", "", ""},
      {"https://10.0.0.1:3128", "", "", ""},
      {"http://10.0.0.1:99999", "", "", ""},
      {"http://:3128", "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto p = ParseProxy(c.text);
    if (c.want_address.empty()) {
      EXPECT_FALSE(p.has_value());
      continue;
    }
    ASSERT_TRUE(p.has_value()) << p.error().Text();
    EXPECT_EQ(p->Address(), c.want_address);
    EXPECT_EQ(p->user, c.want_user);
    EXPECT_EQ(p->password, c.want_password);
    EXPECT_EQ(p->Authorization(),
              c.want_user.empty() ? "" : "Basic " + Base64Encode(c.want_user + ":" + c.want_password));
  }
  EXPECT_EQ(ParseProxy("socks5://10.0.0.1").error().Text(), "unsupported proxy scheme \"socks5\"");
}

TEST(NoProxyMatches, NamesDomainsAddressesAndPorts) {
  struct Case {
    std::string list;
    std::string host;
    uint16_t port;
    bool want;
  };
  const std::vector<Case> cases = {
      {"", "example.com", 80, false},
      {"*", "example.com", 80, true},
      {"*", "10.0.0.1", 80, true},
      {"*,other", "example.com", 80, false},  // "*" exempts all only alone
      {"example.com", "example.com", 80, true},
      {"example.com", "EXAMPLE.com", 80, true},
      {"example.com", "www.example.com", 80, true},
      {"example.com", "nonexample.com", 80, false},
      {"www.example.com", "example.com", 80, false},
      {".example.com", "example.com", 80, true},
      {".example.com", "api.example.com", 80, true},
      {"example.com.", "example.com", 80, true},
      {"example.com", "example.com.", 80, true},
      {"a.test, b.test,,c.test", "x.c.test", 80, true},
      {"a.test b.test", "b.test", 80, true},
      {"a.test", "b.test", 80, false},
      {"10.0.0.1", "10.0.0.1", 80, true},
      {"10.0.0.1", "10.0.0.2", 80, false},
      {"10.0.0.0/8", "10.20.30.40", 80, true},
      {"10.0.0.0/8", "11.0.0.1", 80, false},
      {"192.168.1.0/24", "192.168.1.77", 80, true},
      {"10.0.0.0/33", "10.0.0.0", 80, false},
      {"::1", "::1", 80, true},
      {"::1", "[::1]", 80, true},
      {"fd00::/8", "fd12::5", 80, true},
      {"fd00::/8", "fe80::1", 80, false},
      {"10.0.0.1", "10.0.0.1.example", 80, false},
      {"example.com:8080", "example.com", 8080, true},
      {"example.com:8080", "example.com", 80, false},
      {"10.0.0.1:443", "10.0.0.1", 443, true},
      {"[::1]:443", "::1", 443, true},
      {"[::1]:443", "::1", 80, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(NoProxyMatches(c.list, c.host, c.port), c.want)
        << "list " << c.list << " host " << c.host << " port " << c.port;
  }
}

TEST(ProxyFor, PicksTheVariableLibcurlWould) {
  using Env = std::map<std::string, std::string>;
  struct Case {
    std::string name;
    Env env;
    std::string scheme;
    std::string host;
    std::string want;  // the proxy's address, "" for direct, "error" for a failure
  };
  const std::vector<Case> cases = {
      {"nothing set", {}, "https", "api.example.com", ""},
      {"http_proxy for http", {{"http_proxy", "p1:1"}}, "http", "api.example.com", "p1:1"},
      {"never HTTP_PROXY", {{"HTTP_PROXY", "p1:1"}}, "http", "api.example.com", ""},
      {"http_proxy not for https", {{"http_proxy", "p1:1"}}, "https", "api.example.com", ""},
      {"https_proxy first", {{"https_proxy", "p1:1"}, {"HTTPS_PROXY", "p2:2"}}, "https", "api.example.com", "p1:1"},
      {"HTTPS_PROXY", {{"HTTPS_PROXY", "p2:2"}}, "https", "api.example.com", "p2:2"},
      {"HTTPS_PROXY not for http", {{"HTTPS_PROXY", "p2:2"}}, "http", "api.example.com", ""},
      {"all_proxy", {{"all_proxy", "p3:3"}, {"ALL_PROXY", "p4:4"}}, "http", "api.example.com", "p3:3"},
      {"ALL_PROXY", {{"ALL_PROXY", "p4:4"}}, "https", "api.example.com", "p4:4"},
      {"scheme's own before all", {{"https_proxy", "p1:1"}, {"ALL_PROXY", "p4:4"}}, "https", "a.example.com", "p1:1"},
      {"empty scheme's own means direct", {{"https_proxy", ""}, {"ALL_PROXY", "p4:4"}}, "https", "a.example.com", ""},
      {"no_proxy exempts", {{"https_proxy", "p1:1"}, {"no_proxy", ".example.com"}}, "https", "a.example.com", ""},
      {"NO_PROXY exempts", {{"https_proxy", "p1:1"}, {"NO_PROXY", "example.com"}}, "https", "a.example.com", ""},
      {"no_proxy before NO_PROXY",
       {{"https_proxy", "p1:1"}, {"no_proxy", "other.test"}, {"NO_PROXY", "example.com"}},
       "https",
       "a.example.com",
       "p1:1"},
      {"no_proxy elsewhere", {{"https_proxy", "p1:1"}, {"no_proxy", "other.test"}}, "https", "a.example.com", "p1:1"},
      {"unsupported proxy", {{"https_proxy", "socks5://p1:1"}}, "https", "a.example.com", "error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Getenv getenv = [&c](const char* name) -> const char* {
      auto it = c.env.find(name);
      return it == c.env.end() ? nullptr : it->second.c_str();
    };
    auto got = ProxyFor(c.scheme, c.host, 443, getenv);
    if (c.want == "error") {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Text(), "https_proxy: unsupported proxy scheme \"socks5\"");
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    EXPECT_EQ(got->has_value() ? (*got)->Address() : "", c.want);
  }
}

}  // namespace
}  // namespace tavrin::httpc::detail
