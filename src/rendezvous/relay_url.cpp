#include "rendezvous/relay_url.h"

#include <algorithm>
#include <cstdlib>

namespace orvalis {
namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::string_view defaultPort(std::string_view scheme) {
  if (scheme == "https" || scheme == "wss") return "443";
  return "80";
}

const char* environment(const char* upper, const char* lowerName) {
  const char* value = std::getenv(upper);
  if (value == nullptr || *value == '\0') value = std::getenv(lowerName);
  return value != nullptr && *value != '\0' ? value : nullptr;
}

}  // namespace

std::string ParsedUrl::authority() const {
  const bool ipv6 = host.find(':') != std::string::npos;
  return (ipv6 ? "[" + host + "]" : host) + ":" + port;
}

Result<ParsedUrl> parseUrl(std::string_view text, std::string_view defaultScheme) {
  ParsedUrl url;
  if (const auto sep = text.find("://"); sep != std::string_view::npos) {
    url.scheme = lower(text.substr(0, sep));
    text.remove_prefix(sep + 3);
  } else {
    url.scheme = defaultScheme;
  }
  const auto slash = text.find('/');
  std::string_view authority = text.substr(0, slash);
  url.target = slash == std::string_view::npos ? std::string("/") : std::string(text.substr(slash));
  if (authority.find_first_of("?#") != std::string_view::npos) return fail("invalid URL host");
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    url.userinfo = authority.substr(0, at);
    authority.remove_prefix(at + 1);
  }
  std::string_view port;
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return fail("invalid URL host");
    url.host = authority.substr(1, close - 1);
    const auto rest = authority.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return fail("invalid URL host");
      port = rest.substr(1);
    }
  } else if (const auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    url.host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  } else {
    url.host = authority;
  }
  // A bracket is never part of a name; stray ones would make authority()
  // write a text that reads back as another host.
  if (url.host.empty() || url.host.find_first_of("[]") != std::string::npos) return fail("invalid URL host");
  if (!port.empty() && (port.size() > 5 || !std::ranges::all_of(port, [](char c) { return c >= '0' && c <= '9'; }) ||
                        std::atoi(std::string(port).c_str()) > 65535))
    return fail("invalid URL port");
  url.port = port.empty() ? std::string(defaultPort(url.scheme)) : std::string(port);
  return url;
}

bool noProxyMatches(std::string_view noProxy, std::string_view host, std::string_view port) {
  const std::string name = lower(host);
  std::size_t pos = 0;
  while (pos < noProxy.size()) {
    const auto end = std::min(noProxy.find_first_of(", ", pos), noProxy.size());
    std::string entry = lower(noProxy.substr(pos, end - pos));
    pos = end + 1;
    if (entry.empty()) continue;
    if (entry == "*") return true;
    // An entry's port, if any, must match too; IPv6 literals come bracketed.
    std::string entryPort;
    if (entry.front() == '[') {
      const auto close = entry.find(']');
      if (close == std::string::npos) continue;
      if (close + 2 < entry.size() && entry[close + 1] == ':') entryPort = entry.substr(close + 2);
      entry = entry.substr(1, close - 1);
    } else if (const auto colon = entry.rfind(':'); colon != std::string::npos && entry.find(':') == colon) {
      entryPort = entry.substr(colon + 1);
      entry.resize(colon);
    }
    if (!entryPort.empty() && entryPort != port) continue;
    if (entry.starts_with("*.")) entry.erase(0, 1);
    if (entry.starts_with('.')) entry.erase(0, 1);
    if (entry.empty()) continue;
    if (name == entry || (name.size() > entry.size() && name.ends_with(entry) && name[name.size() - entry.size() - 1] == '.'))
      return true;
  }
  return false;
}

Result<std::optional<ParsedUrl>> proxyFor(std::string_view host, std::string_view port) {
  const char* proxy = environment("HTTPS_PROXY", "https_proxy");
  if (proxy == nullptr) return std::optional<ParsedUrl>{};
  if (const char* noProxy = environment("NO_PROXY", "no_proxy"); noProxy != nullptr && noProxyMatches(noProxy, host, port))
    return std::optional<ParsedUrl>{};
  auto url = parseUrl(proxy, "http");
  if (!url) return fail("invalid proxy URL");
  if (url->scheme != "http") return fail("unsupported proxy scheme " + url->scheme);
  return std::optional<ParsedUrl>(std::move(*url));
}

}  // namespace orvalis
