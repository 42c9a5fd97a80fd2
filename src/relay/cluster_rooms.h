#pragma once
// The room space shared by every relay node on one NATS cluster. Each node
// keeps its own rooms (Rooms); a side whose counterpart is on another node
// pairs with a stand-in for it, whose messages travel over NATS.
//
// Every message between nodes is sealed under the cluster key (see
// cluster_message.h); one that fails its check is dropped and counted. On NATS
// a room is only a keyed hash of its token (clusterRoomName), written NAME:
//   orvalis.relay.room.NAME.host    the node of the room's host answers here:
//                                   may a viewer come (ask), a viewer's node
//                                   joins (join), a newer host elsewhere takes
//                                   over (claim)
//   orvalis.relay.room.NAME.viewer  the node of a viewer answers here: whether
//                                   one is there (present), and hears that a
//                                   host has come (hosted)
//   orvalis.relay.node.ID.link.L    one direction of a pairing across nodes:
//                                   the sealed messages as they are, then an
//                                   end with the close status
//   orvalis.relay.node.ID.reply.N   replies to this node's requests
// No request without an answer: no responders means nobody there.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/io_context.hpp>

#include "relay/cluster_message.h"
#include "relay/log.h"
#include "relay/nats_bus.h"
#include "relay/rooms.h"

namespace orvalis::relay {

class ClusterRooms final : public RoomSpace {
 public:
  // Starts connecting to the cluster, with the cluster key and the NATS
  // user's password (when there is a user) read from their files; nullptr
  // and `error` when the options or the files are wrong.
  static std::unique_ptr<ClusterRooms> open(boost::asio::io_context& ioc, Log& log, std::size_t maxPending,
                                            std::size_t maxPendingBytes,
                                            BusOptions options, const std::string& keyFile,
                                            const std::string& passwordFile, std::string& error);
  ~ClusterRooms() override;

  void admit(const std::string& token, Role role, std::function<void(Admission)> answer) override;
  bool admits(const std::string& token, Role role) const override;
  bool join(const std::string& token, Role role, const std::shared_ptr<Peer>& peer) override;
  void forward(const std::string& token, Role role, const Peer& from, Message message) override;
  bool isPaired(const std::string& token, Role role, const Peer& peer) const override;
  void leave(const std::string& token, Role role, const Peer& peer) override;
  void overflowed(const std::string& token, Role role, const Peer& peer, const std::string& reason) override;

 private:
  struct Link;
  class Proxy;
  struct Room {
    std::uint64_t hostSubscription = 0;    // while a host of this node is in the room
    std::uint64_t viewerSubscription = 0;  // while a viewer of this node is in the room
    std::shared_ptr<Link> link;            // the pairing with another node, if any
  };

  ClusterRooms(boost::asio::io_context& ioc, Log& log, std::size_t maxPending, std::size_t maxPendingBytes,
               const ClusterKey& key);

  // What comes from NATS, read and checked; what fails is dropped and counted.
  std::optional<ClusterMessage> accept(const BusMessage& message);
  void dropped(const std::string& why);
  std::uint64_t subscribe(const std::string& subject, std::function<void(const ClusterMessage&, const BusMessage&)> handler);
  // `bulk`: a pairing's message, the first to be refused when NATS lags.
  bool publish(const std::string& subject, const ClusterMessage& message, const std::string& reply = {},
               bool bulk = false);
  // A request whose answer, when there is one, passed its check.
  void request(const std::string& subject, const ClusterMessage& message,
               std::function<void(NatsBus::Reply, const ClusterMessage&)> done);

  Room& roomOf(const std::string& token);
  void tidy(const std::string& token);
  // The local host, when it is a connection of this node (not a stand-in).
  std::shared_ptr<Peer> localHost(const std::string& token) const;
  bool isStandIn(const std::string& token, const Peer& peer) const;

  void onHostSubject(const std::string& token, const ClusterMessage& message, const BusMessage& raw);
  void onViewerSubject(const std::string& token, const ClusterMessage& message, const BusMessage& raw);
  void onLink(const ClusterMessage& message, const BusMessage& raw);
  void onEvent(const std::string& event);

  void joinRemoteHost(const std::string& token, bool again = true);
  void acceptRemoteViewer(const std::string& token, const ClusterMessage& request, const BusMessage& raw);
  // Whether the viewer slot of the room is taken, after dropping a stand-in
  // whose node has gone.
  void viewerThere(const std::string& token, std::function<void(bool)> answer);
  void checkAlive(const std::shared_ptr<Link>& link, std::function<void(bool)> answer);

  void send(Link& link, const Message& message);
  // False when NATS refused it (the node holds too much for NATS already).
  bool sendMessage(Link& link, std::uint64_t seq, const Message& message);
  // Asks the other node for what came after the last message passed on.
  void askAgain(Link& link);
  // Sends again what the other node has not had, from sequence number `from`.
  void sendAgain(Link& link, std::uint64_t from);
  void sendEnd(Link& link);
  // These take the pairing by value: a caller's may be the very pointer held
  // in links_, which dropping the pairing erases.
  // Ends the pairing on both nodes.
  void endBoth(std::shared_ptr<Link> link, int status, const std::string& reason);
  // The local room has let go of the stand-in: the other node hears of it.
  void linkEnded(std::shared_ptr<Link> link, int status, const std::string& reason);
  // The other node ended the pairing: the local side is closed after its queue.
  void endFromRemote(std::shared_ptr<Link> link, int status, const std::string& reason);
  void dropLink(std::shared_ptr<Link> link);
  void reply(const BusMessage& request, const ClusterMessage& answer);

  std::string hostSubject(const std::string& token) const;
  std::string viewerSubject(const std::string& token) const;
  std::string linkSubject(const std::string& node, const std::string& link) const;

  boost::asio::io_context& ioc_;
  Log& log_;
  Rooms local_;
  ClusterKey key_;
  std::unique_ptr<NatsBus> bus_;
  std::string node_;
  ClusterReplayGuard replays_;
  std::size_t droppedSinceReport_ = 0;
  std::optional<std::chrono::steady_clock::time_point> lastDropReport_;
  std::map<std::string, Room> rooms_;                    // by token: rooms with something of this node
  std::map<std::string, std::shared_ptr<Link>> links_;  // by link id
  bool connected_ = false;
  bool stallLogged_ = false;  // the server's stall is logged once per connection
};

}  // namespace orvalis::relay
