// The WebSocket client of the relay connection, on Boost.Beast over OpenSSL.
// Each connection owns an io_context that runs on the calling thread only while
// one of its operations is in progress; an ending scope posts a close of the
// socket to it, which ends the operation.
#ifndef _WIN32
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#endif

#include <charconv>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "core/bytes.h"
#include "core/guard.h"
#include "core/host_lookup.h"
#include "rendezvous/trusted_roots.h"
#include "core/random.h"
#include "rendezvous/relay_url.h"
#include "rendezvous/server_verification.h"
#include "rendezvous/websocket.h"

namespace orvalis {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;

const Error kConnectionClosed{"use of closed network connection"};
const Error kMessageTooBig{"websocket: read limit exceeded"};
// The text of a certificate that the handshake itself refused.
const Error kUntrustedServer{"tls: certificate verify failed (SSL routines)"};

Error describe(std::string_view stage, const error_code& ec) { return Error{std::string(stage) + ": " + ec.message()}; }

// Server certificates must chain to a trusted root (see trusted_roots.h).
ssl::context clientContext() {
  ssl::context tls(ssl::context::tls_client);
  error_code ignored;
  loadTrustedRoots(tls.native_handle());
  tls.set_verify_mode(ssl::verify_peer, ignored);
  SSL_CTX_set_min_proto_version(tls.native_handle(), TLS1_2_VERSION);
  return tls;
}

websocket::stream_base::timeout noTimeouts() {
  return {websocket::stream_base::none(), websocket::stream_base::none(), false};
}

// Everything of one connection that an ending scope may reach from another
// thread: it only posts to the io_context, which is thread-safe.
class Io : public std::enable_shared_from_this<Io> {
 public:
  Io() : tls(clientContext()), ws(ioc, tls) {}

  // Runs one asynchronous operation to its end on this thread. If `scope` ends
  // first, the socket is closed, which ends the operation with an error.
  template <class Initiate>
  error_code await(const ScopePtr& scope, Initiate&& initiate) {
    if (scope->ended()) return asio::error::operation_aborted;
    const std::uint64_t id = ++operation_;
    auto watch = scope->onEnd([weak = weak_from_this(), id] {
      if (auto io = weak.lock()) asio::post(io->ioc, [raw = io.get(), id] {
          if (raw->operation_ == id) raw->abort();
        });
    });
    bool done = false;
    error_code result;
    initiate([&done, &result](const error_code& ec, auto&&...) {
      result = ec;
      done = true;
    });
    ioc.restart();
    while (!done && ioc.run_one() > 0) {
    }
    ++operation_;  // a close posted from now on belongs to no operation
    if (!done) return asio::error::operation_aborted;
    return result;
  }

  void abort() {
    error_code ignored;
    socket().close(ignored);
  }

  tcp::socket& socket() { return ws.next_layer().next_layer(); }

  // Declared in the order of construction; the stream goes before the context
  // and the verification its handshake calls back into.
  asio::io_context ioc;
  ssl::context tls;
  ServerVerification verification{systemChainCheck()};
  websocket::stream<ssl::stream<tcp::socket>> ws;

 private:
  std::uint64_t operation_ = 0;
};

class WebSocketConnection final : public RelayConnection {
 public:
  WebSocketConnection(std::shared_ptr<Io> io, std::size_t readLimit, std::chrono::milliseconds silenceLimit)
      : io_(std::move(io)), readLimit_(readLimit), silenceLimit_(silenceLimit) {}
  ~WebSocketConnection() override { closeNow(); }

  // Reads piece by piece so that a message over the limit is noticed at its
  // limit; the connection then ends with status 1009 (message too big).
  Result<Message> read(const ScopePtr& scope) override {
    if (closed_) return fail(kConnectionClosed);
    // While a read waits, the server must be heard from (a message, a ping,
    // or the answer to a ping of ours sent at half the limit); otherwise the
    // read fails. Between reads nothing is expected of it.
    if (silenceLimit_.count() > 0) {
      io_->ws.set_option(websocket::stream_base::timeout{websocket::stream_base::none(), silenceLimit_, true});
    }
    ScopeExit unbounded([this] { io_->ws.set_option(noTimeouts()); });
    beast::flat_buffer buffer;
    do {
      const std::size_t room = readLimit_ + 1 - buffer.size();
      const auto ec = io_->await(scope, [&](auto handler) { io_->ws.async_read_some(buffer, room, std::move(handler)); });
      if (ec) return failAndClose(scope, ec);
      if (buffer.size() > readLimit_) {
        closeTooBig(scope);
        return fail(kMessageTooBig);
      }
    } while (!io_->ws.is_message_done());
    const auto data = buffer.cdata();
    const auto* begin = static_cast<const std::uint8_t*>(data.data());
    return Message{io_->ws.got_binary(), Bytes(begin, begin + data.size())};
  }

  Status write(const ScopePtr& scope, std::span<const std::uint8_t> message) override {
    if (closed_) return fail(kConnectionClosed);
    io_->ws.binary(true);
    const auto ec = io_->await(scope, [&](auto handler) {
      io_->ws.async_write(asio::buffer(message.data(), message.size()), std::move(handler));
    });
    if (ec) return failAndClose(scope, ec);
    return {};
  }

  void closeNow() override {
    if (closed_) return;
    closed_ = true;
    io_->abort();
  }

 private:
  std::unexpected<Error> failAndClose(const ScopePtr& scope, const error_code& ec) {
    Error error = scope->ended() ? scope->error() : describe("websocket", ec);
    closeNow();
    return fail(std::move(error));
  }

  // Sends a close frame with status 1009 and drops the connection without
  // waiting for the rest of the message or the peer's close.
  void closeTooBig(const ScopePtr& scope) {
    std::array<std::uint8_t, 4> mask{};
    (void)randomBytes(mask);
    constexpr std::uint16_t kTooBig = 1009;
    const std::array<std::uint8_t, 8> frame{
        0x88, 0x82, mask[0], mask[1], mask[2], mask[3],
        static_cast<std::uint8_t>((kTooBig >> 8) ^ mask[0]), static_cast<std::uint8_t>((kTooBig & 0xff) ^ mask[1]),
    };
    io_->await(scope, [&](auto handler) { asio::async_write(io_->ws.next_layer(), asio::buffer(frame), std::move(handler)); });
    closeNow();
  }

  std::shared_ptr<Io> io_;
  std::size_t readLimit_;
  std::chrono::milliseconds silenceLimit_;
  bool closed_ = false;
};

// The name lookup is abandoned, not waited for, once the scope ends: the
// system's resolver cannot be interrupted.
Result<std::vector<tcp::endpoint>> resolve(const ScopePtr& scope, const ParsedUrl& url) {
  std::uint16_t port = 0;
  const char* end = url.port.data() + url.port.size();
  if (auto [at, ec] = std::from_chars(url.port.data(), end, port); ec != std::errc() || at != end)
    return fail("invalid port " + url.port);
  auto addresses = lookUpHost(scope, url.host);
  if (!addresses) return fail(addresses.error());
  std::vector<tcp::endpoint> endpoints;
  for (const auto& address : *addresses) {
    error_code ec;
    auto ip = asio::ip::make_address(address.numeric, ec);
    if (!ec) endpoints.emplace_back(ip, port);
  }
  if (endpoints.empty()) return fail("lookup " + url.host + ": no address");
  return endpoints;
}

// The kernel probes a connection that has been quiet for a while, so that a
// relay whose network path is gone is noticed within about half a minute,
// whether or not its pings are due.
void keepAlive(tcp::socket& socket) {
#ifdef _WIN32
  // Windows 10 (1709) and later set these per socket; MinGW's headers do not
  // name them yet, so the values are Windows' own (ws2ipdef.h).
  constexpr int kTcpKeepIdle = 3, kTcpKeepCount = 16, kTcpKeepInterval = 17;
#else
  constexpr int kTcpKeepIdle = TCP_KEEPIDLE, kTcpKeepCount = TCP_KEEPCNT, kTcpKeepInterval = TCP_KEEPINTVL;
#endif
  constexpr int kOn = 1, kIdleSeconds = 15, kProbeSeconds = 5, kProbes = 3;
  const auto fd = socket.native_handle();
  // Windows takes the option's value as a char pointer, POSIX as a void one.
  const auto set = [fd](int level, int name, const int& value) {
    setsockopt(fd, level, name, reinterpret_cast<const char*>(&value), sizeof value);
  };
  set(SOL_SOCKET, SO_KEEPALIVE, kOn);
  set(IPPROTO_TCP, kTcpKeepIdle, kIdleSeconds);
  set(IPPROTO_TCP, kTcpKeepInterval, kProbeSeconds);
  set(IPPROTO_TCP, kTcpKeepCount, kProbes);
}

// Asks an HTTP proxy to open a tunnel to the relay.
std::expected<void, OpenFailure> tunnel(Io& io, const ScopePtr& scope, const ParsedUrl& proxy,
                                        const ParsedUrl& relay) {
  http::request<http::empty_body> request{http::verb::connect, relay.authority(), 11};
  request.set(http::field::host, relay.authority());
  if (!proxy.userinfo.empty()) request.set(http::field::proxy_authorization, "Basic " + base64Encode(asBytes(proxy.userinfo)));
  if (auto ec = io.await(scope, [&](auto handler) { http::async_write(io.socket(), request, std::move(handler)); }))
    return std::unexpected(OpenFailure{describe("proxy", ec)});
  beast::flat_buffer buffer;
  http::response_parser<http::empty_body> response;
  response.skip(true);  // a response to CONNECT has no body
  if (auto ec = io.await(scope, [&](auto handler) { http::async_read(io.socket(), buffer, response, std::move(handler)); }))
    return std::unexpected(OpenFailure{describe("proxy", ec)});
  const int status = response.get().result_int();
  if (status / 100 != 2) return std::unexpected(OpenFailure{Error{"proxy: HTTP " + std::to_string(status)}, status});
  if (buffer.size() != 0) return std::unexpected(OpenFailure{Error{"proxy: unexpected data after its response"}});
  return {};
}

std::expected<void, OpenFailure> open(Io& io, const ScopePtr& scope, const WebSocketRequest& request) {
  auto relay = parseUrl(request.url, "wss");
  if (!relay || relay->scheme != "wss") return std::unexpected(OpenFailure{Error{"invalid relay URL"}});
  auto proxy = proxyFor(relay->host, relay->port);
  if (!proxy) return std::unexpected(OpenFailure{proxy.error()});
  const ParsedUrl& first = *proxy ? **proxy : *relay;

  auto endpoints = resolve(scope, first);
  if (!endpoints) return std::unexpected(OpenFailure{endpoints.error()});
  if (auto ec = io.await(scope, [&](auto handler) { asio::async_connect(io.socket(), *endpoints, std::move(handler)); }))
    return std::unexpected(OpenFailure{describe("dial", ec)});
  // Small messages go out at once rather than wait for an acknowledgement.
  error_code ignored;
  io.socket().set_option(tcp::no_delay(true), ignored);
  keepAlive(io.socket());
  if (*proxy) {
    if (auto tunneled = tunnel(io, scope, **proxy, *relay); !tunneled) return tunneled;
  }

  // The certificate must also name the URL's host (see server_verification.h).
  SSL* tls = io.ws.next_layer().native_handle();
  io.verification.attach(tls, relay->host);
  if (auto ec = io.await(scope, [&](auto handler) { io.ws.next_layer().async_handshake(ssl::stream_base::client, std::move(handler)); }))
    return std::unexpected(OpenFailure{describe("tls", ec)});
  if (!io.verification.trusted(tls)) return std::unexpected(OpenFailure{kUntrustedServer});

  // Whole messages in one frame each; no time limits of the stream's own, the
  // caller's scopes bound every operation (and the server's silence a read).
  io.ws.auto_fragment(false);
  io.ws.set_option(noTimeouts());
  io.ws.set_option(websocket::stream_base::decorator([&request](websocket::request_type& upgrade) {
    upgrade.set(http::field::user_agent, "orvalis-host");
    for (const auto& [name, value] : request.headers) upgrade.set(name, value);
  }));
  const bool defaultPort = relay->port == "443";
  const std::string hostHeader = defaultPort ? relay->authority().substr(0, relay->authority().rfind(':')) : relay->authority();
  websocket::response_type response;
  if (auto ec = io.await(scope, [&](auto handler) { io.ws.async_handshake(response, hostHeader, relay->target, std::move(handler)); })) {
    // An error of the WebSocket category means a whole HTTP response arrived.
    if (ec.category() == websocket::make_error_code(websocket::error::upgrade_declined).category()) {
      const int status = response.result_int();
      if (status != 101)
        return std::unexpected(OpenFailure{Error{"websocket: bad handshake (HTTP " + std::to_string(status) + ")"}, status});
      return std::unexpected(OpenFailure{describe("websocket", ec), status});
    }
    return std::unexpected(OpenFailure{describe("websocket", ec)});
  }
  io.ws.read_message_max(0);  // the connection enforces the limit itself
  return {};
}

}  // namespace

std::expected<std::unique_ptr<RelayConnection>, OpenFailure> openWebSocket(const ScopePtr& scope,
                                                                           const WebSocketRequest& request) {
  std::shared_ptr<Io> io;
  try {
    io = std::make_shared<Io>();
  } catch (const boost::system::system_error& e) {
    return std::unexpected(OpenFailure{Error{std::string("tls: ") + e.what()}});
  }
  auto opened = open(*io, scope, request);
  if (!opened) {
    io->abort();
    if (scope->ended()) return std::unexpected(OpenFailure{scope->error(), opened.error().httpStatus});
    return std::unexpected(std::move(opened.error()));
  }
  return std::make_unique<WebSocketConnection>(std::move(io), request.readLimit, request.silenceLimit);
}

}  // namespace orvalis
