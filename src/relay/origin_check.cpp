#include "relay/origin_check.h"

#include <algorithm>
#include <charconv>
#include <iterator>
#include <cstdint>

namespace orvalis::relay {
namespace {

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool isNameChar(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.'; }
bool isAddressChar(char c) { return (c >= 'a' && c <= 'f') || (c >= '0' && c <= '9') || c == ':' || c == '.'; }

}  // namespace

std::optional<std::string> canonicalOrigin(std::string_view text) {
  std::string origin;
  origin.reserve(text.size());
  std::ranges::transform(text, std::back_inserter(origin), lower);
  if (origin.ends_with('/')) origin.pop_back();
  std::string_view rest = origin;
  std::string_view defaultPort;
  if (rest.starts_with("https://")) {
    defaultPort = "443";
    rest.remove_prefix(8);
  } else if (rest.starts_with("http://")) {
    defaultPort = "80";
    rest.remove_prefix(7);
  } else {
    return std::nullopt;
  }
  const std::size_t scheme = origin.size() - rest.size();
  std::string_view host = rest;
  std::string_view port;
  if (rest.starts_with('[')) {
    const auto close = rest.find(']');
    if (close == std::string_view::npos || close < 3) return std::nullopt;
    if (!std::ranges::all_of(rest.substr(1, close - 1), isAddressChar)) return std::nullopt;
    host = rest.substr(0, close + 1);
    rest.remove_prefix(close + 1);
    if (!rest.empty() && !rest.starts_with(':')) return std::nullopt;
    if (!rest.empty()) port = rest.substr(1);
  } else {
    const auto colon = rest.find(':');
    host = rest.substr(0, colon);
    if (colon != std::string_view::npos) port = rest.substr(colon + 1);
    if (host.empty() || host.front() == '.' || host.front() == '-' || !std::ranges::all_of(host, isNameChar))
      return std::nullopt;
  }
  std::string canonical = origin.substr(0, scheme) + std::string(host);
  if (port.data() != nullptr) {
    std::uint16_t number = 0;
    const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), number);
    if (port.empty() || port.front() == '0' || ec != std::errc{} || end != port.data() + port.size() || number == 0)
      return std::nullopt;
    if (port != defaultPort) canonical += ":" + std::string(port);
  }
  return canonical;
}

OriginCheck::OriginCheck(std::vector<std::string> own, std::vector<std::string> others)
    : own_(std::move(own)), others_(std::move(others)) {}

bool OriginCheck::allows(std::optional<std::string_view> origin) const {
  if (!origin) return true;
  const auto canonical = canonicalOrigin(*origin);
  if (!canonical) return false;
  return std::ranges::find(own_, *canonical) != own_.end() || std::ranges::find(others_, *canonical) != others_.end();
}

std::vector<std::string> OriginCheck::sockets() const {
  std::vector<std::string> out;
  for (const auto& origin : own_)
    out.push_back(origin.starts_with("https:") ? "wss:" + origin.substr(6) : "ws:" + origin.substr(5));
  return out;
}

std::vector<std::string> OriginCheck::all() const {
  std::vector<std::string> out = own_;
  out.insert(out.end(), others_.begin(), others_.end());
  return out;
}

OriginCheck originsFor(const std::string& publicOrigin, std::vector<std::string> webOrigins, std::uint16_t port) {
  std::string own = publicOrigin;
  if (own.empty()) own = port == 443 ? "https://localhost" : "https://localhost:" + std::to_string(port);
  return OriginCheck({std::move(own)}, std::move(webOrigins));
}

}  // namespace orvalis::relay
