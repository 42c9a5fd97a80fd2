#pragma once
// The relay's connection to a NATS cluster (the C client), as the relay's one
// thread sees it: every message and connection event is handed to that thread
// through the io_context, in the order the connection received them (one
// delivery thread for all subscriptions), and requests wait for their reply
// there without blocking, with a bound of their own.
//
// Nothing here blocks the relay's thread on NATS: what goes out (publishing,
// subscribing) waits in a bounded queue that a thread of the bus's own
// writes to the client. A server that stops reading holds only that thread,
// whose writes have a deadline; the client's pings find the connection stale
// and it moves to another server.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "relay/bus_message.h"

struct __natsConnection;
struct __natsSubscription;

namespace orvalis::relay {

// How to reach the cluster: URLs (nats:// or tls://, without a user or
// password), and optionally an authority for the servers' certificates, a
// credentials file (a user JWT and its seed), or a user and password.
struct BusOptions {
  std::vector<std::string> servers;
  std::string ca;
  std::string credentials;
  std::string user;
  std::string password;
  std::string name;  // shown in the servers' connection lists
  // Bytes of messages that may wait to be written to NATS; a bulk message
  // beyond it is refused, any other beyond twice it.
  std::size_t sendBuffer = kDefaultSendBuffer;
  static constexpr std::size_t kDefaultSendBuffer = 16 * 1024 * 1024;
};

class NatsBus {
 public:
  using Handler = std::function<void(BusMessage)>;
  enum class Reply { answered, noResponders, timedOut, unreachable };
  using ReplyHandler = std::function<void(Reply, BusMessage)>;
  using Headers = BusHeaders;

  // Connects in the background: the bus is usable at once and keeps trying
  // every server, for as long as it lives. `onEvent` hears of losing and
  // regaining the cluster ("connected", "disconnected"), why a connection
  // failed ("failed: WHY"), and of a message whose handler failed
  // ("unhandled"), why a connection was lost ("disconnected: WHY"), and that
  // the server stopped taking what is written to it ("stalled: WHY"), on the
  // relay's thread. `inbox` is a subject prefix under
  // which this node takes the replies to its requests, those that
  // `acceptReply` takes.
  static std::unique_ptr<NatsBus> open(boost::asio::io_context& ioc, const BusOptions& options, std::string inbox,
                                       std::function<void(const std::string&)> onEvent,
                                       std::function<bool(const BusMessage&)> acceptReply, std::string& error);
  ~NatsBus();

  // Whether a server of the cluster is connected now.
  bool connected() const;
  // Subscribes (in the order of what is published); the handler runs on the
  // relay's thread.
  std::uint64_t subscribe(const std::string& subject, Handler handler);
  void unsubscribe(std::uint64_t id);
  // Queues a message to publish (kept by the client while it reconnects).
  // False when the queue holds too much already: a `bulk` message (what a
  // pairing carries) when it holds the send buffer, any other at twice it.
  bool publish(const BusMessage& message, bool bulk = false);
  // A request, made by `make` for the reply subject it is given: the one
  // reply, or why there is none, within `limit`. A reply that `accept` refuses
  // is dropped and the request waits on.
  using MakeRequest = std::function<BusMessage(const std::string& reply)>;
  void request(const MakeRequest& make, std::chrono::milliseconds limit, ReplyHandler done);

  NatsBus(const NatsBus&) = delete;
  NatsBus& operator=(const NatsBus&) = delete;

  struct Core;

 private:
  explicit NatsBus(boost::asio::io_context& ioc);
  void onInbox(BusMessage message);
  // A message of subscription `id`, on the relay's thread.
  void deliver(std::uint64_t id, BusMessage message);

  boost::asio::io_context& ioc_;
  std::shared_ptr<Core> core_;
  std::map<std::uint64_t, Handler> subscriptions_;  // by the bus's own number
  std::uint64_t nextSubscription_ = 1;
  std::string inbox_;
  std::function<bool(const BusMessage&)> acceptReply_;
  struct Pending {
    std::unique_ptr<boost::asio::steady_timer> timer;
    ReplyHandler done;
  };
  std::map<std::uint64_t, Pending> pending_;
  std::uint64_t nextRequest_ = 1;
};

}  // namespace orvalis::relay
