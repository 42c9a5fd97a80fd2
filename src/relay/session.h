#pragma once
// One client connection of the relay: the TLS and upgrade handshakes with the
// admission checks, then the messages it sends read into its room, and the
// messages of its counterpart written out to it from a bounded queue.
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "relay/client_address.h"
#include "relay/connection_gate.h"
#include "relay/log.h"
#include "relay/origin_check.h"
#include "relay/room_space.h"
#include "relay/server.h"
#include "relay/tls_stream.h"
#include "relay/web_files.h"

namespace orvalis::relay {

// What the sessions share with the server that accepted them, whichever
// thread they run on: set up before the first session, read-only after,
// but for the rooms and the log, which take their own locks.
struct ServerState {
  SSL_CTX* tls;
  Limits limits;
  RoomSpace& rooms;
  Log& log;
  const WebFiles* web = nullptr;  // the browser viewer's files, when there are any
  OriginCheck origins{};          // the pages that may open the WebSocket route
};

class Session final : public Peer, public std::enable_shared_from_this<Session> {
 public:
  Session(ServerState& server, std::shared_ptr<ConnectionGate> gate, ConnectionGate::Ticket ticket,
          boost::asio::ip::tcp::socket socket, ClientAddress client);
  ~Session() override;
  void start();
  // Ends a connection still in its handshake, to make room for a newer one.
  void shed();

  void schedule(std::function<void()> task) override;
  void deliver(const Message& message) override;
  void paired(std::shared_ptr<const Pairing> pairing) override;
  void closeNow(int status, const std::string& reason) override;
  void finish(int status, const std::string& reason) override;
  std::string_view addressGroup() const override { return client_.group; }

 private:
  using error_code = boost::system::error_code;
  using Close = std::pair<int, std::string>;

  void onTls(const error_code& ec);
  void onRequest(const error_code& ec);
  void onAdmission(Admission admission);
  void refuse(boost::beast::http::status status, const std::string& why);
  void respond(std::unique_ptr<WebFiles::Response> response);
  void writeAndClose(const char* reason);  // the response in refusal_, then the end
  void onUpgrade(const error_code& ec);
  void waitForHost();
  void readNext();
  void onRead(const error_code& ec);
  void forward(Message message);
  // What waits for this side: whether it may take `message` too, and why not.
  const char* cannotTake(const Message& message) const;
  void overflow(const char* reason);
  void limitMessageTime();
  void writeNext();
  // Sheds this side once the message at the front of its queue has waited
  // too long, also when nothing more comes for it.
  void watchQueue();
  void onWrite(const error_code& ec);
  void startClose(const Close& close);
  void limitClosingTime();
  void dropSocket();
  void end(const std::string& reason);
  std::string who() const;

  ServerState& server_;
  std::shared_ptr<ConnectionGate> gate_;
  ConnectionGate::Ticket ticket_;
  boost::beast::websocket::stream<TlsStream, false> ws_;  // no permessage-deflate
  const boost::asio::ip::tcp::socket::executor_type executor_;  // the I/O thread it runs on
  // The handshake bound, then a viewer's wait for its host, then the bound of closing.
  boost::asio::steady_timer timer_;
  // The bound of the message being read, from its first bytes: a client that
  // trickles a message would otherwise hold its connection for as long as it
  // likes, each byte keeping it from being idle.
  boost::asio::steady_timer messageTimer_;
  bool messageStarted_ = false;
  boost::asio::steady_timer queueTimer_;
  bool queueWatched_ = false;
  ClientAddress client_;
  // The request while it is read, then each message; emptied between messages
  // so that an idle connection holds no buffer.
  boost::beast::flat_buffer buffer_;
  std::unique_ptr<boost::beast::http::request_parser<boost::beast::http::empty_body>> parser_;
  std::unique_ptr<boost::beast::http::response<boost::beast::http::string_body>> refusal_;
  std::string token_;
  Role role_ = Role::host;
  bool subprotocol_ = false;  // admitted through the subprotocol list, which is answered
  bool requested_ = false;  // its request was read: what follows is logged line by line
  bool upgraded_ = false;
  bool turnedAway_ = false;  // upgraded only to be closed with kCloseViewerThere
  bool joined_ = false;
  bool ended_ = false;
  std::string dropReason_;
  std::vector<Message> queue_;  // short (--max-queue); a deque costs half a KiB even when empty
  std::size_t queueBytes_ = 0;
  std::shared_ptr<const Pairing> pairing_;  // the counterpart's, to send to it straight
  bool writing_ = false;
  bool closing_ = false;
  std::optional<Close> finishWith_;       // close like this once the queue is sent
  std::optional<Close> closeAfterWrite_;  // close like this once the write in progress is done
};

}  // namespace orvalis::relay
