// The URL parser of the relay and proxy settings, and the NO_PROXY rules.
//
// Input: a URL text, two NO_PROXY values and a port, taken one after another.
//
// Properties: a parsed URL has a host, a decimal port of at most 65535 and a
// target from "/", and written out again it parses to the same parts; NO_PROXY
// ignores letter case, a list matches when one of its parts does, every name
// excludes itself and its subdomains, and "*" excludes everything; proxyFor
// follows the settings it finds in the environment.
#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include <fuzzer/FuzzedDataProvider.h>

#include "check.h"
#include "rendezvous/relay_url.h"

namespace {

using namespace orvalis;

std::string upper(std::string text) {
  std::ranges::transform(text, text.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return text;
}

bool sameUrl(const ParsedUrl& a, const ParsedUrl& b) {
  return a.scheme == b.scheme && a.userinfo == b.userinfo && a.host == b.host && a.port == b.port &&
         a.target == b.target;
}

std::string written(const ParsedUrl& url) {
  return url.scheme + "://" + (url.userinfo.empty() ? "" : url.userinfo + "@") + url.authority() + url.target;
}

// A plain DNS name: letters, digits, dots and dashes, not starting with a dot.
bool plainName(const std::string& host) {
  return !host.empty() && host.front() != '.' &&
         std::ranges::all_of(host, [](unsigned char c) { return std::isalnum(c) || c == '.' || c == '-'; });
}

void checkUrl(const std::string& text, const std::string& defaultScheme) {
  const auto url = parseUrl(text, defaultScheme);
  if (!url) return;
  FUZZ_CHECK(!url->host.empty());
  FUZZ_CHECK(!url->port.empty() && url->port.size() <= 5 &&
             std::ranges::all_of(url->port, [](char c) { return c >= '0' && c <= '9'; }) &&
             std::stoi(url->port) <= 65535);
  FUZZ_CHECK(url->target.starts_with('/'));
  const auto again = parseUrl(written(*url), "other");
  FUZZ_CHECK(again.has_value() && sameUrl(*again, *url));
}

void checkNoProxy(const std::string& a, const std::string& b, const std::string& host, const std::string& port) {
  const bool matchesA = noProxyMatches(a, host, port);
  FUZZ_CHECK(noProxyMatches(upper(a), upper(host), port) == matchesA);
  FUZZ_CHECK(noProxyMatches(a + "," + b, host, port) == (matchesA || noProxyMatches(b, host, port)));
  FUZZ_CHECK(noProxyMatches(b + " *", host, port));
  if (plainName(host)) {
    FUZZ_CHECK(noProxyMatches(host, host, port));
    FUZZ_CHECK(noProxyMatches("." + host, "relay." + host, port));
    FUZZ_CHECK(!noProxyMatches(host, "x" + host, port));
  }
}

void checkProxyFor(const std::string& proxy, const std::string& noProxy, const std::string& host,
                   const std::string& port) {
  ::setenv("HTTPS_PROXY", proxy.c_str(), 1);
  ::setenv("NO_PROXY", noProxy.c_str(), 1);
  const auto chosen = proxyFor(host, port);
  ::unsetenv("HTTPS_PROXY");
  ::unsetenv("NO_PROXY");
  if (proxy.empty() || (!noProxy.empty() && noProxyMatches(noProxy, host, port))) {
    FUZZ_CHECK(chosen.has_value() && !chosen->has_value());
    return;
  }
  const auto url = parseUrl(proxy, "http");
  if (!url || url->scheme != "http") {
    FUZZ_CHECK(!chosen.has_value());
    return;
  }
  FUZZ_CHECK(chosen.has_value() && chosen->has_value() && sameUrl(**chosen, *url));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The lower-case names stand in when the upper-case ones are empty.
  ::unsetenv("https_proxy");
  ::unsetenv("no_proxy");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  // Environment values end at a NUL byte; the rest are written with none.
  const std::string text = input.ConsumeRandomLengthString(512);
  const std::string a = input.ConsumeRandomLengthString(256);
  const std::string b = input.ConsumeRandomLengthString(256);
  const std::string port = input.ConsumeRandomLengthString(8);

  checkUrl(text, "http");
  checkUrl(text, "wss");
  const auto url = parseUrl(text, "wss");
  const std::string host = url ? url->host : text;
  checkNoProxy(a, b, host, port);
  if (text.find('\0') == std::string::npos && a.find('\0') == std::string::npos)
    checkProxyFor(text, a, host, url ? url->port : port);
  return 0;
}
