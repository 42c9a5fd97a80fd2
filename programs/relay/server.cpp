// The relay's network side on Boost.Beast: accepting, the TLS and upgrade
// handshakes with the admission checks, and one Session per connection that
// reads messages into its room and writes the counterpart's messages out.
#include "server.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <ctime>
#include <deque>
#include <iostream>
#include <map>
#include <memory>
#include <optional>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <openssl/err.h>
#include <openssl/sha.h>

#include "rooms.h"

namespace orvalis::relay {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using beast::error_code;

constexpr std::string_view kPath = "/direct/v1";
constexpr std::size_t kMaxMessage = 8'192;
constexpr std::size_t kMaxRequestHeader = 8'192;

void log(const std::string& line) {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &utc);
  std::cout << (std::string(stamp) + " " + line + "\n") << std::flush;
}

// A room is named in the log by a short hash of its token, never the token.
std::string roomName(const std::string& token) {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(token.data()), token.size(), digest.data());
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 4; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 15];
  }
  return out;
}

bool isToken(std::string_view text) {
  return text.size() == 64 && std::ranges::all_of(text, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::string_view view(beast::string_view text) { return {text.data(), text.size()}; }

std::string_view roleName(Role role) { return role == Role::host ? "host" : "viewer"; }

// Open connections in total and per client address. Shared with the sessions,
// which may outlive the server when the io_context drops them at exit.
struct Tally {
  std::size_t total = 0;
  std::map<std::string, std::size_t> perAddress;

  void release(const std::string& ip) {
    --total;
    if (--perAddress[ip] == 0) perAddress.erase(ip);
  }
};

class Server;

class Session final : public Peer, public std::enable_shared_from_this<Session> {
 public:
  Session(Server& server, std::shared_ptr<Tally> tally, tcp::socket socket, std::string ip, std::string address);
  ~Session() override;
  void start();

  void deliver(const Message& message) override;
  void paired() override;
  void closeNow(int status, const std::string& reason) override;
  void finish() override;

 private:
  void onTls(const error_code& ec);
  void onRequest(const error_code& ec);
  void refuse(http::status status, const std::string& why);
  void onUpgrade(const error_code& ec);
  void waitForHost();
  void readNext();
  void onRead(const error_code& ec);
  void writeNext();
  void onWrite(const error_code& ec);
  void startClose(int status, const std::string& reason);
  void dropSocket();
  void end(const std::string& reason);
  std::string who() const;

  Server& server_;
  std::shared_ptr<Tally> tally_;
  websocket::stream<ssl::stream<tcp::socket>> ws_;
  asio::steady_timer timer_;  // the handshake bound, then a viewer's wait for its host
  std::string ip_;
  std::string address_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::empty_body>> parser_;
  http::response<http::string_body> refusal_;
  std::string token_;
  Role role_ = Role::host;
  bool upgraded_ = false;
  bool joined_ = false;
  bool ended_ = false;
  std::string dropReason_;
  std::deque<Message> queue_;
  bool writing_ = false;
  bool finishing_ = false;
  bool closing_ = false;
  std::optional<std::pair<int, std::string>> closeAfterWrite_;
};

class Server {
 public:
  Server(asio::io_context& ioc, ssl::context& tls, const Limits& limits)
      : ioc(ioc), tls(tls), limits(limits), rooms(limits.maxPending), acceptor_(ioc) {}

  error_code listen(const tcp::endpoint& endpoint) {
    error_code ec;
    acceptor_.open(endpoint.protocol(), ec);
    if (!ec) acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor_.bind(endpoint, ec);
    if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    return ec;
  }
  tcp::endpoint local() const { return acceptor_.local_endpoint(); }
  void stop() {
    error_code ignored;
    acceptor_.close(ignored);
  }

  void acceptNext() {
    acceptor_.async_accept([this](const error_code& ec, tcp::socket socket) {
      if (ec == asio::error::operation_aborted || !acceptor_.is_open()) return;
      if (!ec) admit(std::move(socket));
      acceptNext();
    });
  }

  asio::io_context& ioc;
  ssl::context& tls;
  const Limits limits;
  Rooms rooms;

 private:
  void admit(tcp::socket socket) {
    error_code ec;
    const auto remote = socket.remote_endpoint(ec);
    if (ec) return;
    const std::string ip = remote.address().to_string();
    const std::string address = (remote.address().is_v6() ? "[" + ip + "]" : ip) + ":" + std::to_string(remote.port());
    const auto known = tally_->perAddress.find(ip);
    if (tally_->total >= limits.maxConnections ||
        (known != tally_->perAddress.end() && known->second >= limits.maxPerAddress)) {
      log(address + " refused: too many connections");
      return;  // the socket closes as it goes out of scope
    }
    ++tally_->total;
    ++tally_->perAddress[ip];
    socket.set_option(tcp::no_delay(true), ec);  // forwarded messages go out at once
    std::make_shared<Session>(*this, tally_, std::move(socket), ip, address)->start();
  }

  tcp::acceptor acceptor_;
  std::shared_ptr<Tally> tally_ = std::make_shared<Tally>();
};

Session::Session(Server& server, std::shared_ptr<Tally> tally, tcp::socket socket, std::string ip, std::string address)
    : server_(server), tally_(std::move(tally)), ws_(std::move(socket), server.tls), timer_(server.ioc), ip_(std::move(ip)), address_(std::move(address)) {}

Session::~Session() { tally_->release(ip_); }

std::string Session::who() const {
  if (token_.empty()) return address_;
  return address_ + " " + std::string(roleName(role_)) + " room " + roomName(token_);
}

void Session::start() {
  log(address_ + " connected");
  timer_.expires_after(server_.limits.handshakeTimeout);
  timer_.async_wait([weak = weak_from_this()](const error_code& ec) {
    auto self = weak.lock();
    if (ec || !self || self->upgraded_) return;
    self->dropReason_ = "handshake timed out";
    self->dropSocket();
  });
  ws_.next_layer().async_handshake(ssl::stream_base::server,
                                   [self = shared_from_this()](const error_code& ec) { self->onTls(ec); });
}

void Session::onTls(const error_code& ec) {
  if (ec) return end("tls: " + ec.message());
  parser_.emplace();
  parser_->header_limit(kMaxRequestHeader);
  parser_->body_limit(0);
  http::async_read(ws_.next_layer(), buffer_, *parser_,
                   [self = shared_from_this()](const error_code& ec, std::size_t) { self->onRequest(ec); });
}

void Session::onRequest(const error_code& ec) {
  if (ec) return end("request: " + ec.message());
  const auto& request = parser_->get();
  if (view(request.target()) != kPath) return refuse(http::status::not_found, "path");
  if (!websocket::is_upgrade(request)) return refuse(http::status::upgrade_required, "not an upgrade");
  const std::string_view authorization = view(request[http::field::authorization]);
  constexpr std::string_view kBearer = "Bearer ";
  if (!authorization.starts_with(kBearer) || !isToken(authorization.substr(kBearer.size())))
    return refuse(http::status::unauthorized, "token");
  const std::string_view role = view(request["X-Orvalis-Role"]);
  if (role == "host") role_ = Role::host;
  else if (role == "viewer") role_ = Role::viewer;
  else return refuse(http::status::bad_request, "role");
  token_ = authorization.substr(kBearer.size());
  if (!server_.rooms.admits(token_, role_)) return refuse(http::status::conflict, "a viewer is already there");

  ws_.read_message_max(kMaxMessage);
  ws_.auto_fragment(false);
  websocket::stream_base::timeout timeouts{};
  timeouts.handshake_timeout = server_.limits.handshakeTimeout;
  timeouts.idle_timeout = server_.limits.idleTimeout;
  timeouts.keep_alive_pings = true;
  ws_.set_option(timeouts);
  ws_.set_option(websocket::stream_base::decorator(
      [](websocket::response_type& response) { response.set(http::field::server, "orvalis-relay"); }));
  ws_.async_accept(request, [self = shared_from_this()](const error_code& ec) { self->onUpgrade(ec); });
}

void Session::refuse(http::status status, const std::string& why) {
  log(who() + " refused: " + std::to_string(static_cast<int>(status)) + " (" + why + ")");
  refusal_ = {status, 11};
  refusal_.set(http::field::server, "orvalis-relay");
  refusal_.set(http::field::connection, "close");
  refusal_.body() = std::string(http::obsolete_reason(status)) + "\n";
  refusal_.prepare_payload();
  token_.clear();
  http::async_write(ws_.next_layer(), refusal_, [self = shared_from_this()](const error_code&, std::size_t) {
    self->ws_.next_layer().async_shutdown([self](const error_code&) { self->end("refused"); });
  });
}

void Session::onUpgrade(const error_code& ec) {
  if (ec) return end("upgrade: " + ec.message());
  upgraded_ = true;
  timer_.cancel();
  buffer_.clear();
  // Another viewer may have come in during the upgrade.
  if (!server_.rooms.admits(token_, role_)) {
    log(who() + " refused: a viewer is already there");
    closeNow(kCloseTryAgain, "a viewer is already there");
    return readNext();
  }
  log(who() + " joined");
  joined_ = server_.rooms.join(token_, role_, shared_from_this());
  if (role_ == Role::viewer && !server_.rooms.isPaired(token_, role_, *this)) waitForHost();
  readNext();
}

void Session::waitForHost() {
  timer_.expires_after(server_.limits.viewerWait);
  timer_.async_wait([weak = weak_from_this()](const error_code& ec) {
    auto self = weak.lock();
    if (ec || !self || !self->joined_ || self->server_.rooms.isPaired(self->token_, self->role_, *self)) return;
    log(self->who() + " gave up waiting for a host");
    self->closeNow(kCloseTryAgain, "no host");
  });
}

void Session::paired() {
  timer_.cancel();
  log(who() + " paired");
}

void Session::readNext() {
  ws_.async_read(buffer_, [self = shared_from_this()](const error_code& ec, std::size_t) { self->onRead(ec); });
}

void Session::onRead(const error_code& ec) {
  if (ec) return end(ec == websocket::error::closed ? "closed" : ec.message());
  Message message{ws_.got_binary(), std::make_shared<const std::string>(beast::buffers_to_string(buffer_.cdata()))};
  buffer_.clear();
  if (joined_ && !closing_) server_.rooms.forward(token_, role_, *this, std::move(message));
  readNext();
}

void Session::deliver(const Message& message) {
  if (closing_ || finishing_ || ended_) return;
  if (queue_.size() >= server_.limits.maxQueue) return closeNow(kClosePolicy, "send queue full");
  queue_.push_back(message);
  if (!writing_) writeNext();
}

void Session::writeNext() {
  writing_ = true;
  ws_.binary(queue_.front().binary);
  ws_.async_write(asio::buffer(*queue_.front().data),
                  [self = shared_from_this()](const error_code& ec, std::size_t) { self->onWrite(ec); });
}

void Session::onWrite(const error_code& ec) {
  writing_ = false;
  if (ec) return dropSocket();
  queue_.pop_front();
  if (closeAfterWrite_) {
    auto [status, reason] = *closeAfterWrite_;
    closeAfterWrite_.reset();
    return startClose(status, reason);
  }
  if (closing_) return;
  if (!queue_.empty()) return writeNext();
  if (finishing_) {
    closing_ = true;
    startClose(kCloseNormal, "peer left");
  }
}

void Session::closeNow(int status, const std::string& reason) {
  if (closing_ || ended_) return;
  closing_ = true;
  if (writing_) {
    queue_.erase(queue_.begin() + 1, queue_.end());  // the message being written must stay until it is done
    closeAfterWrite_.emplace(status, reason);
    return;
  }
  queue_.clear();
  startClose(status, reason);
}

void Session::finish() {
  joined_ = false;  // the room has already let go of this side
  if (closing_ || ended_) return;
  finishing_ = true;
  if (!writing_ && queue_.empty()) {
    closing_ = true;
    startClose(kCloseNormal, "peer left");
  }
}

void Session::startClose(int status, const std::string& reason) {
  // The read in progress ends when the peer answers the close, or when the
  // closing handshake times out.
  ws_.async_close(websocket::close_reason(static_cast<websocket::close_code>(status), reason),
                  [self = shared_from_this()](const error_code& ec) {
                    if (ec) self->dropSocket();
                  });
}

void Session::dropSocket() {
  error_code ignored;
  beast::get_lowest_layer(ws_).close(ignored);
}

void Session::end(const std::string& reason) {
  if (ended_) return;
  ended_ = true;
  timer_.cancel();
  if (joined_) server_.rooms.leave(token_, role_, *this);
  joined_ = false;
  log(who() + " disconnected: " + (dropReason_.empty() ? reason : dropReason_));
  // A write in progress still owns the front of the queue; it fails now.
  dropSocket();
}

std::optional<tcp::endpoint> parseListen(const std::string& text) {
  const auto colon = text.rfind(':');
  if (colon == std::string::npos) return std::nullopt;
  std::string host = text.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  unsigned port = 0;
  const std::string_view digits = std::string_view(text).substr(colon + 1);
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
  if (ec != std::errc{} || end != digits.data() + digits.size() || port > 65535) return std::nullopt;
  error_code bad;
  const auto address = asio::ip::make_address(host, bad);
  if (!bad) return tcp::endpoint(address, static_cast<std::uint16_t>(port));
  // A name such as localhost: its first address.
  asio::io_context lookup;
  tcp::resolver resolver(lookup);
  const auto found = resolver.resolve(host, std::string(digits), bad);
  if (bad || found.empty()) return std::nullopt;
  return found.begin()->endpoint();
}

// OpenSSL's own text says more than the category's generic one.
std::string describeTls(const error_code& ec) {
  if (ec.category() != asio::error::get_ssl_category()) return ec.message();
  char text[256];
  ERR_error_string_n(static_cast<unsigned long>(ec.value()), text, sizeof text);
  return text;
}

}  // namespace

int serve(const Options& options) {
  const auto endpoint = parseListen(options.listen);
  if (!endpoint) {
    std::cerr << "orvalis-relay: --listen wants ADDRESS:PORT (an address or a name that resolves), e.g. 127.0.0.1:8443\n";
    return 2;
  }
  ssl::context tls(ssl::context::tls_server);
  error_code ec;
  tls.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                      ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1 | ssl::context::single_dh_use,
                  ec);
  if (!ec) tls.use_certificate_chain_file(options.cert, ec);
  if (ec) {
    std::cerr << "orvalis-relay: certificate " << options.cert << ": " << describeTls(ec) << "\n";
    return 1;
  }
  tls.use_private_key_file(options.key, ssl::context::pem, ec);
  if (ec) {
    std::cerr << "orvalis-relay: key " << options.key << ": " << describeTls(ec) << "\n";
    return 1;
  }

  // The server goes before the io_context, and the sessions that the context
  // still holds go with it: they use only the tally then.
  asio::io_context ioc(1);
  Server server(ioc, tls, options.limits);
  if (auto failed = server.listen(*endpoint)) {
    std::cerr << "orvalis-relay: listen on " << options.listen << ": " << failed.message() << "\n";
    return 1;
  }
  const auto local = server.local();
  const std::string shown = local.address().is_v6() ? "[" + local.address().to_string() + "]" : local.address().to_string();
  log("listening on " + shown + ":" + std::to_string(local.port()));
  server.acceptNext();

  asio::signal_set signals(ioc, SIGINT, SIGTERM);
  signals.async_wait([&](const error_code&, int) {
    log("stopping");
    server.stop();
    ioc.stop();
  });
  ioc.run();
  return 0;
}

}  // namespace orvalis::relay
