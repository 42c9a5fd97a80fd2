#pragma once
// The parts of the relay's URL and of a proxy URL that the WebSocket client
// needs, and the choice of proxy from HTTPS_PROXY and NO_PROXY.
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace orvalis {

struct ParsedUrl {
  std::string scheme;    // lower case; empty when the text had none
  std::string userinfo;  // before '@', as written
  std::string host;      // without the brackets of an IPv6 literal
  std::string port;      // the default port of the scheme when none was given
  std::string target;    // path and query, "/" at least
  // HOST[:PORT] as the Host header and a CONNECT request write it.
  std::string authority() const;
};

// Accepts SCHEME://[USERINFO@]HOST[:PORT][/PATH]; `defaultScheme` applies to
// text without "://" (proxy settings are often written as HOST:PORT).
Result<ParsedUrl> parseUrl(std::string_view text, std::string_view defaultScheme);

// Whether `host` (port `port`) is excluded from the proxy by a NO_PROXY value:
// comma- or space-separated names, each matching the name itself and its
// subdomains (a leading dot or "*." is ignored), an optional ":PORT", or "*".
bool noProxyMatches(std::string_view noProxy, std::string_view host, std::string_view port);

// The HTTP proxy to reach `host` through, from HTTPS_PROXY / https_proxy and
// NO_PROXY / no_proxy; none when unset or excluded. Only http:// proxies are
// supported; another scheme is an error.
Result<std::optional<ParsedUrl>> proxyFor(std::string_view host, std::string_view port);

}  // namespace orvalis
