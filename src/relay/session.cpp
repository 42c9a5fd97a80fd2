#include "relay/session.h"

#include <algorithm>
#include <array>

#include <boost/asio/post.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/websocket.hpp>
#include <openssl/sha.h>

#include "relay/viewer_subprotocol.h"

namespace orvalis::relay {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;

constexpr std::string_view kPath = "/direct/v1";
constexpr std::size_t kMaxRequestHeader = 8'192;
// Beast makes room in the read buffer before any byte has come. A message is
// read in pieces: a small first one, so that a connection waiting for its next
// message holds next to nothing, then larger ones.
constexpr std::size_t kFirstPiece = 64;
constexpr std::size_t kLaterPieces = 2'048;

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

// Why a side that cannot take what is sent to it is dropped. The first is
// also logged line by line; the others happen in numbers under overload,
// and are logged once a minute with a count.
constexpr const char* kQueueFull = "send queue full";
constexpr const char* kQueueOverBytes = "send queue over its byte bound";
constexpr const char* kWaitedTooLong = "messages waited too long to be sent";

}  // namespace

Session::Session(ServerState& server, std::shared_ptr<ConnectionGate> gate, ConnectionGate::Ticket ticket,
                 asio::ip::tcp::socket socket, ClientAddress client)
    : server_(server),
      gate_(std::move(gate)),
      ticket_(ticket),
      ws_(std::move(socket), server.tls),
      executor_(ws_.get_executor()),
      timer_(executor_),
      messageTimer_(executor_),
      queueTimer_(executor_),
      client_(std::move(client)) {}

Session::~Session() { gate_->release(ticket_); }

std::string Session::who() const {
  if (token_.empty()) return client_.shown;
  return client_.shown + " " + std::string(roleName(role_)) + " room " + roomName(token_);
}

void Session::start() {
  // Nothing is logged of a connection until its request: a client can open
  // connections at will, and those that end before are only counted.
  timer_.expires_after(gate_->handshakeTimeout());
  timer_.async_wait([weak = weak_from_this()](const error_code& ec) {
    auto self = weak.lock();
    if (ec || !self || self->upgraded_) return;
    self->dropReason_ = "handshake timed out";
    self->dropSocket();
  });
  ws_.next_layer().async_handshake([self = shared_from_this()](const error_code& ec) { self->onTls(ec); });
}

void Session::shed() {
  if (upgraded_ || ended_) return;
  dropReason_ = "shed to make room";
  dropSocket();
}

void Session::onTls(const error_code& ec) {
  if (ec) return end("tls: " + ec.message());
  parser_ = std::make_unique<http::request_parser<http::empty_body>>();
  parser_->header_limit(kMaxRequestHeader);
  parser_->body_limit(0);
  http::async_read(ws_.next_layer(), buffer_, *parser_,
                   [self = shared_from_this()](const error_code& ec, std::size_t) { self->onRequest(ec); });
}

void Session::onRequest(const error_code& ec) {
  if (ec) return end("request: " + ec.message());
  requested_ = true;
  const auto& request = parser_->get();
  if (view(request.target()) != kPath) {
    if (server_.web && !websocket::is_upgrade(request)) {
      if (auto file = server_.web->answer(request)) return respond(std::make_unique<WebFiles::Response>(std::move(*file)));
    }
    return refuse(http::status::not_found, "path");
  }
  if (!websocket::is_upgrade(request)) return refuse(http::status::upgrade_required, "not an upgrade");
  if (const auto origin = request.find(http::field::origin); origin != request.end()) {
    const std::string_view page = view(origin->value());
    if (!server_.origins.allows(page)) return refuse(http::status::forbidden, "origin " + printable(page.substr(0, 100)));
  }
  const std::string_view authorization = view(request[http::field::authorization]);
  const std::string_view offered = view(request[http::field::sec_websocket_protocol]);
  if (authorization.empty() && !offered.empty()) {
    // A browser's form, for viewers only.
    const auto admission = readSubprotocols(offered);
    if (!admission.versioned || !isToken(admission.token)) return refuse(http::status::unauthorized, "token");
    if (admission.role != "viewer") return refuse(http::status::bad_request, "role");
    role_ = Role::viewer;
    token_ = admission.token;
    subprotocol_ = true;
  } else {
    constexpr std::string_view kBearer = "Bearer ";
    if (!authorization.starts_with(kBearer) || !isToken(authorization.substr(kBearer.size())))
      return refuse(http::status::unauthorized, "token");
    const std::string_view role = view(request["X-Orvalis-Role"]);
    if (role == "host") role_ = Role::host;
    else if (role == "viewer") role_ = Role::viewer;
    else return refuse(http::status::bad_request, "role");
    token_ = authorization.substr(kBearer.size());
  }
  server_.rooms.admit(token_, role_, [self = shared_from_this()](Admission admission) { self->onAdmission(admission); });
}

void Session::onAdmission(Admission admission) {
  if (ended_) return;
  if (admission == Admission::busy) {
    if (!subprotocol_) return refuse(http::status::conflict, "a viewer is already there");
    turnedAway_ = true;
  }
  if (admission == Admission::unavailable) return refuse(http::status::service_unavailable, "the other nodes are out of reach");
  const auto& request = parser_->get();
  ws_.read_message_max(kMaxMessage);
  ws_.auto_fragment(false);
  ws_.binary(true);  // every message goes out as binary, whatever its sender used
  websocket::stream_base::timeout timeouts{};
  timeouts.handshake_timeout = server_.limits.handshakeTimeout;
  timeouts.idle_timeout = server_.limits.idleTimeout;
  timeouts.keep_alive_pings = true;
  ws_.set_option(timeouts);
  ws_.set_option(websocket::stream_base::decorator([subprotocol = subprotocol_](websocket::response_type& response) {
    response.set(http::field::server, "orvalis-relay");
    response.set("Strict-Transport-Security", "max-age=31536000");
    if (subprotocol) response.set(http::field::sec_websocket_protocol, std::string(kSubprotocol));
  }));
  // Counted as established before the client can see its answer: its next
  // connection, on another thread, may come before this one's completion.
  if (!gate_->upgraded(ticket_)) return end("shed to make room");
  ws_.async_accept(request, [self = shared_from_this()](const error_code& ec) { self->onUpgrade(ec); });
}

void Session::refuse(http::status status, const std::string& why) {
  server_.log(who() + " refused: " + std::to_string(static_cast<int>(status)) + " (" + why + ")");
  refusal_ = std::make_unique<http::response<http::string_body>>(status, 11);
  WebFiles::addTransportHeaders(*refusal_);
  refusal_->set(http::field::content_type, "text/plain; charset=utf-8");
  refusal_->set(http::field::connection, "close");
  refusal_->body() = std::string(http::obsolete_reason(status)) + "\n";
  refusal_->prepare_payload();
  token_.clear();
  writeAndClose("refused");
}

void Session::respond(std::unique_ptr<WebFiles::Response> response) {
  server_.log(client_.shown + " served " + printable(view(parser_->get().target())));
  refusal_ = std::move(response);
  refusal_->set(http::field::connection, "close");
  writeAndClose("served");
}

void Session::writeAndClose(const char* reason) {
  http::async_write(ws_.next_layer(), *refusal_, [self = shared_from_this(), reason](const error_code&, std::size_t) {
    self->ws_.next_layer().async_shutdown([self, reason](const error_code&) { self->end(reason); });
  });
}

void Session::onUpgrade(const error_code& ec) {
  if (ec) return end("upgrade: " + ec.message());
  upgraded_ = true;
  timer_.cancel();
  parser_.reset();
  buffer_.clear();
  buffer_.shrink_to_fit();
  // Another viewer may have come in during the upgrade.
  if (turnedAway_ || !server_.rooms.admits(token_, role_)) {
    server_.log(who() + " refused: a viewer is already there");
    closeNow(subprotocol_ ? kCloseViewerThere : kCloseTryAgain, "a viewer is already there");
    return readNext();
  }
  server_.log(who() + " joined");
  joined_ = server_.rooms.join(token_, role_, shared_from_this());
  // Joining may already have closed it: the messages kept for it did not fit its queue.
  if (role_ == Role::viewer && !closing_ && !server_.rooms.isPaired(token_, role_, *this)) waitForHost();
  readNext();
}

void Session::waitForHost() {
  timer_.expires_after(server_.limits.viewerWait);
  timer_.async_wait([weak = weak_from_this()](const error_code& ec) {
    auto self = weak.lock();
    if (ec || !self || !self->joined_ || self->server_.rooms.isPaired(self->token_, self->role_, *self)) return;
    self->server_.log(self->who() + " gave up waiting for a host");
    self->closeNow(kCloseTryAgain, "no host");
  });
}

void Session::schedule(std::function<void()> task) { asio::post(executor_, std::move(task)); }

void Session::paired(std::shared_ptr<const Pairing> pairing) {
  if (ended_) return;
  if (!closing_) timer_.cancel();
  if (!closing_ && !finishWith_) pairing_ = std::move(pairing);
  server_.log(who() + " paired");
}

void Session::readNext() {
  ws_.async_read_some(buffer_, buffer_.size() == 0 ? kFirstPiece : kLaterPieces,
                      [self = shared_from_this()](const error_code& ec, std::size_t) { self->onRead(ec); });
}

void Session::onRead(const error_code& ec) {
  if (ec) return end(ec == websocket::error::closed ? "closed" : ec.message());
  if (!ws_.is_message_done()) {
    if (!messageStarted_) limitMessageTime();
    return readNext();
  }
  if (messageStarted_) {
    messageStarted_ = false;
    messageTimer_.cancel();
  }
  Message message{std::make_shared<const std::string>(beast::buffers_to_string(buffer_.cdata()))};
  buffer_.clear();
  buffer_.shrink_to_fit();
  if (joined_ && !closing_) forward(std::move(message));
  readNext();
}

void Session::forward(Message message) {
  // Paired: straight to the counterpart's thread. The room table is for
  // what comes before (kept for a counterpart yet to come) and after.
  if (pairing_ && pairing_->live.load(std::memory_order_acquire)) {
    if (auto to = pairing_->counterpartOf(role_).lock()) {
      onPeerThread(to, [message = std::move(message)](Peer& p) { p.deliver(message); });
      return;
    }
  }
  server_.rooms.forward(token_, role_, *this, std::move(message));
}

void Session::limitMessageTime() {
  messageStarted_ = true;
  messageTimer_.expires_after(server_.limits.messageTimeout);
  messageTimer_.async_wait([weak = weak_from_this()](const error_code& ec) {
    auto self = weak.lock();
    if (ec || !self || self->ended_ || !self->messageStarted_) return;
    self->closeNow(kClosePolicy, "message not completed in time");
  });
}

void Session::deliver(const Message& message) {
  if (closing_ || finishWith_ || ended_) return;  // on its way out: nothing more is sent
  if (const char* why = cannotTake(message)) return overflow(why);
  queueBytes_ += message.data->size();
  queue_.push_back(message);
  if (!writing_) writeNext();
}

const char* Session::cannotTake(const Message& message) const {
  const Limits& limits = server_.limits;
  if (queue_.size() >= limits.maxQueue) return kQueueFull;
  if (queueBytes_ + message.data->size() > limits.maxQueueBytes) return kQueueOverBytes;
  // Late already (the relay's threads are behind), or behind one that has
  // waited too long (the client reads too slowly).
  const auto now = std::chrono::steady_clock::now();
  if (now - message.since > limits.maxQueueWait) return kWaitedTooLong;
  if (!queue_.empty() && now - queue_.front().since > limits.maxQueueWait) return kWaitedTooLong;
  return nullptr;
}

void Session::overflow(const char* reason) {
  // The room closes this side and its counterpart, each on its own thread;
  // a side that the room has let go of already closes itself.
  if (joined_) server_.rooms.overflowed(token_, role_, *this, reason);
  else closeNow(kClosePolicy, reason);
}

void Session::writeNext() {
  if (std::chrono::steady_clock::now() - queue_.front().since > server_.limits.maxQueueWait) return overflow(kWaitedTooLong);
  if (!queueWatched_) watchQueue();
  writing_ = true;
  ws_.async_write(asio::buffer(*queue_.front().data),
                  [self = shared_from_this()](const error_code& ec, std::size_t) { self->onWrite(ec); });
}

void Session::watchQueue() {
  // One wait at a time, set for the front's deadline and set again for the
  // next front's when it fires too early: no timer per message.
  queueWatched_ = true;
  queueTimer_.expires_at(queue_.front().since + server_.limits.maxQueueWait + std::chrono::milliseconds(1));
  queueTimer_.async_wait([weak = weak_from_this()](const error_code& ec) {
    auto self = weak.lock();
    if (!self) return;
    self->queueWatched_ = false;
    if (ec || self->ended_ || self->closing_ || self->queue_.empty()) return;
    if (std::chrono::steady_clock::now() - self->queue_.front().since > self->server_.limits.maxQueueWait)
      return self->overflow(kWaitedTooLong);
    self->watchQueue();
  });
}

void Session::onWrite(const error_code& ec) {
  writing_ = false;
  if (ec) return dropSocket();
  queueBytes_ -= queue_.front().data->size();
  queue_.erase(queue_.begin());
  if (closeAfterWrite_) {
    const Close close = std::move(*closeAfterWrite_);
    closeAfterWrite_.reset();
    return startClose(close);
  }
  if (closing_) return;
  if (!queue_.empty()) return writeNext();
  if (finishWith_) {
    closing_ = true;
    startClose(*finishWith_);
  }
}

void Session::closeNow(int status, const std::string& reason) {
  if (closing_ || ended_) return;
  closing_ = true;
  pairing_.reset();
  const std::string line = who() + " closing: " + std::to_string(status) + " (" + reason + ")";
  if (reason == kQueueOverBytes || reason == kWaitedTooLong) server_.log.throttled("closed: " + reason, line);
  else server_.log(line);
  limitClosingTime();
  if (writing_) {
    // The message being written must stay until it is done; the close follows
    // right behind it, ahead of everything else that was queued.
    queue_.erase(queue_.begin() + 1, queue_.end());
    queueBytes_ = queue_.front().data->size();
    closeAfterWrite_.emplace(status, reason);
    return;
  }
  queue_.clear();
  queueBytes_ = 0;
  startClose({status, reason});
}

void Session::finish(int status, const std::string& reason) {
  joined_ = false;  // the room has already let go of this side
  pairing_.reset();
  if (closing_ || ended_ || finishWith_) return;
  finishWith_.emplace(status, reason);
  if (!writing_ && queue_.empty()) {
    closing_ = true;
    startClose(*finishWith_);
  }
}

void Session::limitClosingTime() {
  // A client that reads nothing more would hold its connection until the idle
  // time-out, its close stuck behind a write that never ends.
  timer_.expires_after(server_.limits.handshakeTimeout);
  timer_.async_wait([weak = weak_from_this()](const error_code& ec) {
    auto self = weak.lock();
    if (ec || !self || self->ended_) return;
    self->dropReason_ = "closing timed out";
    self->dropSocket();
  });
}

void Session::startClose(const Close& close) {
  // The read in progress ends when the peer answers the close, or when the
  // closing handshake times out.
  ws_.async_close(websocket::close_reason(static_cast<websocket::close_code>(close.first), close.second),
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
  messageTimer_.cancel();
  queueTimer_.cancel();
  pairing_.reset();
  if (joined_) server_.rooms.leave(token_, role_, *this);
  joined_ = false;
  const std::string line = who() + " disconnected: " + (dropReason_.empty() ? reason : dropReason_);
  if (requested_) server_.log(line);
  else if (dropReason_.empty()) server_.log.throttled("ended in their handshake: failed or closed", line);
  else server_.log.throttled("ended in their handshake: " + dropReason_, line);
  // A write in progress still owns the front of the queue; it fails now.
  dropSocket();
}

}  // namespace orvalis::relay
