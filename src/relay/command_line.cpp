#include "relay/command_line.h"

#include <charconv>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "relay/origin_check.h"

namespace orvalis::relay {
namespace {

constexpr std::string_view kUsage = R"(usage: orvalis-relay --listen ADDRESS:PORT --cert FILE --key FILE [limits]

A TLS WebSocket relay at the path /direct/v1. Connections present
"Authorization: Bearer TOKEN" (64 lower-case hex characters) and
"X-Orvalis-Role: host" or "viewer"; one host and one viewer of the same token
form a room and receive each other's messages. A newer host replaces an older
one; a second viewer while one is present is refused with HTTP 409.

  --listen ADDRESS:PORT      address (or name) to listen on, e.g. 0.0.0.0:443 or [::]:443
  --cert FILE                PEM certificate chain of the server
  --key FILE                 PEM private key of the server
  --web DIR                  serve the browser viewer's files in DIR at /
                             (default: the folder "web" beside this program,
                             when it holds an index.html); only its plain
                             files are served, no links
  --no-web                   serve no page (it is served from elsewhere)
  --public-origin ORIGIN     where browsers reach the relay, e.g.
                             https://relay.example: the page it serves may
                             open the WebSocket route and connect there
                             (default: https://localhost:PORT)
  --web-origin ORIGIN        a page served elsewhere that may open the WebSocket
                             route, e.g. https://viewer.example (repeatable);
                             a browser's request from any other page gets 403
  --viewer-wait SECONDS      how long a viewer waits for its host (30)
  --handshake-timeout SECONDS  bound of the TLS and upgrade handshakes (10)
  --idle-timeout SECONDS     a connection silent this long is dropped; pings are
                             sent at half of it (60)
  --message-timeout SECONDS  a message whose first bytes have come must be
                             whole within this; its sender is closed with
                             1008 otherwise (10)
  --max-connections N        connections in total (4096, or fewer when the
                             open-file limit allows fewer)
  --max-per-address N        connections per client address, an IPv6 client
                             counted by its /64 (64)
  --max-half-open-per-address N  of those, connections still in their TLS or
                             upgrade handshake (8); a quarter of
                             --max-connections is kept for upgraded ones,
                             and the oldest in their handshake are dropped
                             to make room for new ones
  --pressed-handshake-timeout SECONDS  the handshake bound while more than a
                             quarter of --max-connections are in their
                             handshake (2)
  --max-queue N              messages queued for sending per connection (64)
  --max-queue-bytes N        bytes queued so per connection (524288)
  --max-queue-wait SECONDS   a message not sent this long after it came is not
                             sent late: its receiver is closed with 1008 and
                             its counterpart with 4000 (2)
  --threads N                I/O threads (default: one per processor the
                             relay may run on); with --cluster, one
  --max-pending N            messages kept for a counterpart yet to arrive (16)
  --max-pending-bytes N      bytes kept so for all connections of one client
                             address (131072)
  --trim-every SECONDS       how often the connections are counted to decide
                             whether to give the memory freed since back to
                             the system (5)
  --trim-below PERCENT       give it back once the connections open are at
                             most this share of their peak since the last
                             time (50; 0: only once none is left)
  --cluster nats://[USER@]HOST:PORT[,...]  share the rooms with every relay
                             node on this NATS cluster (tls:// for TLS; never a
                             password in a URL); without it the relay works alone
  --cluster-key FILE         the key that only the relay nodes have, which seals
                             every message between them: 64 hexadecimal
                             characters (openssl rand -hex 32), in a file that
                             only its owner may read; required with --cluster
  --cluster-ca FILE          PEM authority of the NATS servers' certificates
  --cluster-creds FILE       NATS credentials file (user JWT and seed)
  --cluster-password-file FILE  the password of the USER in the --cluster URLs
  --cluster-send-buffer BYTES  what may wait to be written to NATS (16777216);
                             a pairing across nodes whose message finds it
                             full is closed with 1013
  --help                     this text
)";

bool parseNumber(std::string_view text, std::size_t& out) {
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc{} && end == text.data() + text.size() && out > 0;
}

bool parseSeconds(std::string_view text, std::chrono::milliseconds& out) {
  double seconds = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  if (ec != std::errc{} || end != text.data() + text.size() || !(seconds > 0) || seconds > 86'400) return false;
  out = std::chrono::milliseconds(static_cast<long long>(seconds * 1000));
  return out.count() > 0;
}

// A folder next to the program's own file, when it holds the page.
std::string besideProgram(const std::string& name) {
  std::error_code ec;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  const auto folder = self.parent_path() / name;
  return std::filesystem::exists(folder / "index.html", ec) ? folder.string() : std::string();
}

// The NATS URLs, each without its user, which must be the same in all.
// A password in a URL is seen by every user of the machine (ps): refused.
std::optional<std::string> parseServers(std::string_view text, std::vector<std::string>& out, std::string& user) {
  out.clear();
  user.clear();
  bool first = true;
  while (!text.empty()) {
    const auto comma = text.find(',');
    std::string url(text.substr(0, comma));
    const auto scheme = url.find("://");
    if (!url.starts_with("nats://") && !url.starts_with("tls://")) return "invalid value for --cluster";
    const auto at = url.find('@');
    std::string named;
    if (at != std::string::npos) {
      named = url.substr(scheme + 3, at - scheme - 3);
      if (named.find(':') != std::string::npos)
        return "no password in a --cluster URL (every user sees it): use --cluster-password-file";
      url.erase(scheme + 3, at - scheme - 2);
    }
    if (!first && named != user) return "every --cluster URL must name the same user";
    user = named;
    first = false;
    out.push_back(std::move(url));
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
  }
  if (out.empty()) return "invalid value for --cluster";
  return std::nullopt;
}

bool parseOrigin(std::string_view text, std::string& out) {
  auto origin = canonicalOrigin(text);
  if (origin) out = std::move(*origin);
  return origin.has_value();
}

bool parsePercent(std::string_view text, unsigned& out) {
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc{} && end == text.data() + text.size() && out <= 100;
}

std::unexpected<CommandLineExit> usageError(const std::string& why) {
  return std::unexpected(CommandLineExit{2, "orvalis-relay: " + why + "\n" + std::string(kUsage)});
}

}  // namespace

std::expected<Options, CommandLineExit> readCommandLine(std::span<const std::string_view> args) {
  Options options;
  bool noWeb = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    if (arg == "--help" || arg == "-h") return std::unexpected(CommandLineExit{0, std::string(kUsage)});
    if (arg == "--no-web") {
      noWeb = true;
      continue;
    }
    if (i + 1 >= args.size()) return usageError("missing value for " + std::string(arg));
    const std::string_view value = args[++i];
    bool ok = true;
    auto& limits = options.limits;
    if (arg == "--listen") options.listen = value;
    else if (arg == "--cert") options.cert = value;
    else if (arg == "--key") options.key = value;
    else if (arg == "--web") options.web = value;
    else if (arg == "--public-origin") ok = parseOrigin(value, options.publicOrigin);
    else if (arg == "--web-origin") ok = parseOrigin(value, options.webOrigins.emplace_back());
    else if (arg == "--viewer-wait") ok = parseSeconds(value, limits.viewerWait);
    else if (arg == "--handshake-timeout") ok = parseSeconds(value, limits.handshakeTimeout);
    else if (arg == "--idle-timeout") ok = parseSeconds(value, limits.idleTimeout);
    else if (arg == "--message-timeout") ok = parseSeconds(value, limits.messageTimeout);
    else if (arg == "--max-connections") ok = parseNumber(value, limits.maxConnections);
    else if (arg == "--max-per-address") ok = parseNumber(value, limits.maxPerAddress);
    else if (arg == "--max-half-open-per-address") ok = parseNumber(value, limits.maxHalfOpenPerAddress);
    else if (arg == "--pressed-handshake-timeout") ok = parseSeconds(value, limits.pressedHandshakeTimeout);
    else if (arg == "--max-queue") ok = parseNumber(value, limits.maxQueue);
    else if (arg == "--max-queue-bytes") ok = parseNumber(value, limits.maxQueueBytes);
    else if (arg == "--max-queue-wait") ok = parseSeconds(value, limits.maxQueueWait);
    else if (arg == "--threads") ok = parseNumber(value, options.threads) && options.threads <= 1024;
    else if (arg == "--max-pending") ok = parseNumber(value, limits.maxPending);
    else if (arg == "--max-pending-bytes") ok = parseNumber(value, limits.maxPendingBytes);
    else if (arg == "--trim-every") ok = parseSeconds(value, options.memoryReturn.period);
    else if (arg == "--trim-below") ok = parsePercent(value, options.memoryReturn.belowPercent);
    else if (arg == "--cluster") {
      if (const auto why = parseServers(value, options.cluster, options.clusterUser)) return usageError(*why);
    }
    else if (arg == "--cluster-key") options.clusterKey = value;
    else if (arg == "--cluster-ca") options.clusterCa = value;
    else if (arg == "--cluster-creds") options.clusterCredentials = value;
    else if (arg == "--cluster-password-file") options.clusterPasswordFile = value;
    else if (arg == "--cluster-send-buffer") ok = parseNumber(value, options.clusterSendBuffer);
    else return usageError("unknown option " + std::string(arg));
    if (!ok) return usageError("invalid value for " + std::string(arg));
  }
  if (options.listen.empty() || options.cert.empty() || options.key.empty())
    return usageError("--listen, --cert and --key are required");
  if (!options.cluster.empty() && options.clusterKey.empty()) return usageError("--cluster needs --cluster-key");
  if (options.clusterUser.empty() != options.clusterPasswordFile.empty())
    return usageError("--cluster-password-file goes with a user in the --cluster URLs (nats://USER@HOST:PORT)");
  if (!options.cluster.empty() && options.threads > 1) return usageError("--cluster runs on one thread: no --threads above 1");
  if (noWeb && !options.web.empty()) return usageError("--web and --no-web exclude each other");
  if (options.web.empty() && !noWeb) options.web = besideProgram("web");
  return options;
}

}  // namespace orvalis::relay
