#pragma once
// Which web pages may open the relay's WebSocket route. A browser names the
// page that opens a WebSocket in the Origin header, and no page can change it;
// programs (hosts, native viewers) send none. A request that names a page is
// let in only when that page is the relay's own (where it is reached, and so
// where the page it serves runs) or one the operator named, so that no other
// site can use its visitors' browsers to hold the relay's slots.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvalis::relay {

// An origin as a browser sends it: "https://relay.example" or
// "http://localhost:8080", scheme and host in lower case, the scheme's default
// port left out; nothing when `text` is no such origin ("null", a path, a user).
// A single "/" at the end is taken, as an operator may write one.
std::optional<std::string> canonicalOrigin(std::string_view text);

class OriginCheck {
 public:
  OriginCheck() = default;
  // `own`: where the relay itself is reached; `others`: pages served elsewhere
  // that may open the route. Both canonical.
  OriginCheck(std::vector<std::string> own, std::vector<std::string> others);

  // `origin` is the request's Origin header, or nothing when it has none.
  bool allows(std::optional<std::string_view> origin) const;

  // The relay's own origins as WebSocket origins ("wss://relay.example"): where
  // the page it serves may connect to.
  std::vector<std::string> sockets() const;
  // Every origin let in, own first, for the log.
  std::vector<std::string> all() const;

 private:
  std::vector<std::string> own_;
  std::vector<std::string> others_;
};

// The relay's own origin is the one configured (`publicOrigin`, canonical);
// without one, https://localhost:PORT of the port it listens on, which is
// enough for a relay tried out on one machine. It is never taken from a
// request's Host header: a page on another name that resolves to the relay
// (and is covered by its certificate, say a wildcard) would pass as the relay.
OriginCheck originsFor(const std::string& publicOrigin, std::vector<std::string> webOrigins, std::uint16_t port);

}  // namespace orvalis::relay
