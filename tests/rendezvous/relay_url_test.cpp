// Parsing the relay's URL and choosing whether to go through a proxy.
#include <gtest/gtest.h>

#include <cstdlib>

#include "rendezvous/relay_url.h"

namespace orvalis {
namespace {

TEST(RelayUrl, SplitsHostPortAndTarget) {
  struct Case {
    std::string text, host, port, target, authority;
  };
  const std::vector<Case> cases = {
      {"wss://relay.example/direct/v1", "relay.example", "443", "/direct/v1", "relay.example:443"},
      {"wss://localhost:8443/direct/v1", "localhost", "8443", "/direct/v1", "localhost:8443"},
      {"wss://[::1]:9/direct/v1", "::1", "9", "/direct/v1", "[::1]:9"},
      {"http://user:pw@proxy:3128", "proxy", "3128", "/", "proxy:3128"},
      {"proxy.lan:8080", "proxy.lan", "8080", "/", "proxy.lan:8080"},
  };
  for (const auto& test : cases) {
    auto url = parseUrl(test.text, "http");
    ASSERT_TRUE(url) << test.text;
    EXPECT_EQ(url->host, test.host) << test.text;
    EXPECT_EQ(url->port, test.port) << test.text;
    EXPECT_EQ(url->target, test.target) << test.text;
    EXPECT_EQ(url->authority(), test.authority) << test.text;
  }
  for (const char* bad : {"wss:///direct/v1", "wss://host:99999/", "wss://host:8x/", "wss://[::1/", "wss://h?x/",
                          "wss://a]:9/", "wss://x[::1]:9/", "wss://[a[b]:9/"})
    EXPECT_FALSE(parseUrl(bad, "wss")) << bad;
}

TEST(RelayUrl, NoProxyMatchesNamesSubdomainsPortsAndStar) {
  struct Case {
    std::string noProxy, host, port;
    bool matches;
  };
  const std::vector<Case> cases = {
      {"example.com", "example.com", "443", true},
      {"example.com", "relay.example.com", "443", true},
      {"example.com", "badexample.com", "443", false},
      {".example.com", "relay.example.com", "443", true},
      {"*.example.com", "relay.example.com", "443", true},
      {"other, Example.COM", "relay.example.com", "443", true},
      {"example.com:8443", "example.com", "443", false},
      {"example.com:8443", "example.com", "8443", true},
      {"127.0.0.1", "127.0.0.1", "443", true},
      {"[::1]", "::1", "443", true},
      {"*", "anything", "1", true},
      {"", "example.com", "443", false},
  };
  for (const auto& test : cases)
    EXPECT_EQ(noProxyMatches(test.noProxy, test.host, test.port), test.matches) << test.noProxy << " / " << test.host;
}

// Sets, or with nullptr removes, a variable of this process's environment.
void setEnvironment(const char* name, const char* value) {
#ifdef _WIN32
  _putenv_s(name, value ? value : "");  // an empty value removes it
#else
  value ? setenv(name, value, 1) : unsetenv(name);
#endif
}

TEST(RelayUrl, ProxyComesFromTheEnvironment) {
  setEnvironment("HTTPS_PROXY", "http://proxy.test:3128");
  setEnvironment("NO_PROXY", "localhost");
  auto proxied = proxyFor("relay.test", "443");
  auto direct = proxyFor("localhost", "8443");
  setEnvironment("HTTPS_PROXY", "socks5://proxy.test:1080");
  auto unsupported = proxyFor("relay.test", "443");
  setEnvironment("HTTPS_PROXY", nullptr);
  setEnvironment("NO_PROXY", nullptr);
  auto none = proxyFor("relay.test", "443");
  ASSERT_TRUE(proxied && *proxied);
  EXPECT_EQ((*proxied)->authority(), "proxy.test:3128");
  ASSERT_TRUE(direct);
  EXPECT_FALSE(*direct);
  EXPECT_FALSE(unsupported);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

}  // namespace
}  // namespace orvalis
