#include "relay/cluster_rooms.h"

#include <array>
#include <deque>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <openssl/rand.h>

#include "core/bytes.h"

namespace orvalis::relay {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kPrefix = "orvalis.relay";
// How long a node waits for another node's answer before it takes the
// cluster as out of reach for that join.
constexpr std::chrono::milliseconds kAnswerWait = 2s;
// When a viewer's node tries once more to find a host that was not there.
constexpr std::chrono::milliseconds kJoinAgain = 250ms;

// What a node keeps of what it sent on a pairing, to send again what the
// other node missed while one of them moved to another NATS server.
constexpr std::size_t kKeptMessages = 64;
constexpr int kCloseLost = 1011;
// How long a pairing ended here stays to send again what the other node missed.
constexpr std::chrono::milliseconds kKeptAfterEnd = 10s;
// Messages that fail their check are logged as a count, at most once this often.
constexpr std::chrono::seconds kDropReport = 60s;
constexpr std::size_t kMaxPassword = 1024;
constexpr const char* kOverloadedReason = "the link between relay nodes is overloaded";

std::string randomId() {
  std::array<unsigned char, kClusterIdSize / 2> bytes{};
  RAND_bytes(bytes.data(), static_cast<int>(bytes.size()));
  return hexLower(bytes);
}

std::int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

ClusterMessage withOp(ClusterOp op, std::string node = {}, std::string link = {}, std::uint64_t seq = 0) {
  ClusterMessage out;
  out.op = op;
  out.node = std::move(node);
  out.link = std::move(link);
  out.seq = seq;
  return out;
}

ClusterMessage answerOf(std::string text, std::string node = {}) {
  ClusterMessage out = withOp(ClusterOp::answer, std::move(node));
  out.answer = std::move(text);
  return out;
}

ClusterMessage endOf(int status, std::string reason, std::uint64_t seq = 0) {
  ClusterMessage out = withOp(ClusterOp::end, {}, {}, seq);
  out.closeStatus = status;
  out.closeReason = std::move(reason);
  return out;
}

}  // namespace

// A pairing whose other side is on another node.
struct ClusterRooms::Link {
  std::string id;
  std::string token;
  Role remoteRole = Role::host;  // the side that is on the other node
  std::string remoteNode;        // empty while the join is under way
  std::shared_ptr<Proxy> standIn;
  std::uint64_t sent = 0;      // the sequence number of the last message sent
  std::uint64_t received = 0;  // and of the last one passed on here
  std::uint64_t asked = 0;     // asked to send again from here
  std::deque<std::pair<std::uint64_t, Message>> kept;  // the last ones sent
  std::optional<std::pair<int, std::string>> endSent;   // once this side has ended it: the close sent
  std::uint64_t endSeq = 0;  // the end's place after the last message, either way
  std::optional<std::pair<int, std::string>> endFromOther;  // held until the gap before it is filled
  bool overloaded = false;  // NATS refused a message of it: it is being ended
};

// The other node's side as this node's rooms see it.
class ClusterRooms::Proxy final : public Peer {
 public:
  Proxy(ClusterRooms& owner, std::weak_ptr<Link> link) : owner_(owner), link_(std::move(link)) {}

  void schedule(std::function<void()> task) override { boost::asio::post(owner_.ioc_, std::move(task)); }
  void deliver(const Message& message) override {
    // The other node bounds what waits for its side, and drops it when full.
    if (auto link = link_.lock()) owner_.send(*link, message);
  }
  void paired(std::shared_ptr<const Pairing>) override {}
  void closeNow(int status, const std::string& reason) override { ended(status, reason); }
  void finish(int status, const std::string& reason) override { ended(status, reason); }

 private:
  void ended(int status, const std::string& reason) {
    if (auto link = link_.lock()) owner_.linkEnded(link, status, reason);
  }
  ClusterRooms& owner_;
  std::weak_ptr<Link> link_;
};

ClusterRooms::ClusterRooms(boost::asio::io_context& ioc, Log& log, std::size_t maxPending,
                           std::size_t maxPendingBytes, const ClusterKey& key)
    : ioc_(ioc), log_(log), local_(maxPending, maxPendingBytes), key_(key), node_(randomId()) {}

std::unique_ptr<ClusterRooms> ClusterRooms::open(boost::asio::io_context& ioc, Log& log, std::size_t maxPending,
                                                 std::size_t maxPendingBytes,
                                                 BusOptions options, const std::string& keyFile,
                                                 const std::string& passwordFile, std::string& error) {
  const auto key = readClusterKey(keyFile);
  if (!key) {
    error = "--cluster-key: " + key.error();
    return nullptr;
  }
  if (!passwordFile.empty()) {
    auto password = readPrivateFile(passwordFile, kMaxPassword);
    if (!password || password->empty()) {
      error = "--cluster-password-file: " + (password ? std::string("empty") : password.error());
      return nullptr;
    }
    options.password = std::move(*password);
  }
  std::unique_ptr<ClusterRooms> rooms(new ClusterRooms(ioc, log, maxPending, maxPendingBytes, *key));
  ClusterRooms* self = rooms.get();
  BusOptions named = std::move(options);
  if (named.name.empty()) named.name = "orvalis-relay " + self->node_;
  const std::string nodeSubject = std::string(kPrefix) + ".node." + self->node_;
  // A reply goes to a subject of its own, once: it needs no guard against replays.
  const auto acceptReply = [self](const BusMessage& m) {
    if (readClusterMessage(m, self->key_, unixNow())) return true;
    self->dropped("unauthenticated or malformed");
    return false;
  };
  self->bus_ = NatsBus::open(ioc, named, nodeSubject + ".reply", [self](const std::string& event) { self->onEvent(event); },
                             acceptReply, error);
  if (!self->bus_) {
    error = "--cluster: " + error;
    return nullptr;
  }
  if (!self->subscribe(nodeSubject + ".link.>", [self](const ClusterMessage& m, const BusMessage& raw) { self->onLink(m, raw); })) {
    error = "--cluster: cannot subscribe";
    return nullptr;
  }
  return rooms;
}

ClusterRooms::~ClusterRooms() = default;

void ClusterRooms::onEvent(const std::string& event) {
  if (event == "unhandled") return dropped("could not be handled");
  if (event.starts_with("failed: ")) return log_("cluster: cannot connect yet (" + event.substr(8) + "); trying again");
  if (event.starts_with("stalled: ")) {
    // Told again each time the writer tries: once per connection is enough.
    if (stallLogged_) return;
    stallLogged_ = true;
    return log_("cluster: the NATS server is not taking messages (" + event.substr(9) +
                "); messages between nodes wait until it does or another server is reached");
  }
  const bool now = event == "connected";
  if (now == connected_) return;
  connected_ = now;
  stallLogged_ = false;
  if (now) {
    // What came for this node while it had no server is lost: each pairing
    // asks for it again, and sends again what it sent lately, in case that
    // went down with the server.
    std::vector<std::shared_ptr<Link>> links;
    for (const auto& [id, link] : links_) links.push_back(link);
    for (const auto& link : links) {
      if (link->remoteNode.empty()) continue;
      if (!link->endSent) askAgain(*link);
      sendAgain(*link, link->kept.empty() ? link->sent + 1 : link->kept.front().first);
    }
    return log_("cluster: connected as node " + node_);
  }
  const std::string why = event.starts_with("disconnected: ") ? event.substr(14) : "connection lost";
  log_("cluster: out of reach (" + why + "); rooms with both sides here go on, joins across nodes wait");
}

void ClusterRooms::dropped(const std::string& why) {
  ++droppedSinceReport_;
  const auto now = std::chrono::steady_clock::now();
  if (lastDropReport_ && now - *lastDropReport_ < kDropReport) return;
  log_("cluster: dropped " + std::to_string(droppedSinceReport_) + " message(s) between nodes that failed their check (last: " +
       why + ")");
  droppedSinceReport_ = 0;
  lastDropReport_ = now;
}

std::optional<ClusterMessage> ClusterRooms::accept(const BusMessage& message) {
  const std::int64_t now = unixNow();
  auto read = readClusterMessage(message, key_, now);
  if (!read) {
    static constexpr const char* kWhy[] = {"malformed", "unauthenticated", "stale"};
    dropped(kWhy[static_cast<int>(read.error())]);
    return std::nullopt;
  }
  // This node never hears its own messages (no echo): one that names it as
  // the sender was published again by someone else.
  if (read->node == node_ && read->op != ClusterOp::answer) {
    dropped("repeated");
    return std::nullopt;
  }
  if (!replays_.firstTime(read->mac, now)) {
    dropped("repeated");
    return std::nullopt;
  }
  return std::move(*read);
}

std::uint64_t ClusterRooms::subscribe(const std::string& subject,
                                      std::function<void(const ClusterMessage&, const BusMessage&)> handler) {
  return bus_->subscribe(subject, [this, handler = std::move(handler)](BusMessage raw) {
    if (const auto message = accept(raw)) handler(*message, raw);
  });
}

bool ClusterRooms::publish(const std::string& subject, const ClusterMessage& message, const std::string& reply,
                           bool bulk) {
  return bus_->publish(sealClusterMessage(message, subject, reply, key_, unixNow(), randomId()), bulk);
}

void ClusterRooms::request(const std::string& subject, const ClusterMessage& message,
                           std::function<void(NatsBus::Reply, const ClusterMessage&)> done) {
  bus_->request([this, subject, message](const std::string& reply) {
                  return sealClusterMessage(message, subject, reply, key_, unixNow(), randomId());
                },
                kAnswerWait, [this, done = std::move(done)](NatsBus::Reply result, BusMessage raw) {
                  ClusterMessage read;
                  if (result == NatsBus::Reply::answered) {
                    auto checked = readClusterMessage(raw, key_, unixNow());
                    if (!checked || checked->op != ClusterOp::answer) result = NatsBus::Reply::timedOut;
                    else read = std::move(*checked);
                  }
                  done(result, read);
                });
}

std::string ClusterRooms::hostSubject(const std::string& token) const {
  return std::string(kPrefix) + ".room." + clusterRoomName(key_, token) + ".host";
}
std::string ClusterRooms::viewerSubject(const std::string& token) const {
  return std::string(kPrefix) + ".room." + clusterRoomName(key_, token) + ".viewer";
}
std::string ClusterRooms::linkSubject(const std::string& node, const std::string& link) const {
  return std::string(kPrefix) + ".node." + node + ".link." + link;
}

ClusterRooms::Room& ClusterRooms::roomOf(const std::string& token) {
  return rooms_[token];
}

void ClusterRooms::tidy(const std::string& token) {
  const auto it = rooms_.find(token);
  if (it == rooms_.end()) return;
  Room& room = it->second;
  if (room.hostSubscription && !localHost(token)) {
    bus_->unsubscribe(room.hostSubscription);
    room.hostSubscription = 0;
  }
  if (room.viewerSubscription && !local_.at(token, Role::viewer)) {
    bus_->unsubscribe(room.viewerSubscription);
    room.viewerSubscription = 0;
  }
  if (!room.hostSubscription && !room.viewerSubscription && !room.link && !local_.at(token, Role::host) &&
      !local_.at(token, Role::viewer)) {
    rooms_.erase(it);
  }
}

bool ClusterRooms::isStandIn(const std::string& token, const Peer& peer) const {
  const auto it = rooms_.find(token);
  return it != rooms_.end() && it->second.link && it->second.link->standIn.get() == &peer;
}

std::shared_ptr<Peer> ClusterRooms::localHost(const std::string& token) const {
  auto host = local_.at(token, Role::host);
  return host && !isStandIn(token, *host) ? host : nullptr;
}

void ClusterRooms::reply(const BusMessage& request, const ClusterMessage& answer) {
  if (!request.reply.empty()) publish(request.reply, answer);
}

// ---- admission and joining ----

void ClusterRooms::admit(const std::string& token, Role role, std::function<void(Admission)> answer) {
  if (role == Role::host) return answer(Admission::admitted);
  if (local_.at(token, Role::viewer)) return answer(Admission::busy);
  if (local_.at(token, Role::host)) return answer(Admission::admitted);
  if (!bus_->connected()) return answer(Admission::unavailable);
  request(hostSubject(token), withOp(ClusterOp::ask),
          [this, token, answer = std::move(answer)](NatsBus::Reply result, const ClusterMessage& message) {
            using enum NatsBus::Reply;
            if (result == answered) return answer(message.answer == "busy" ? Admission::busy : Admission::admitted);
            if (result != noResponders) return answer(Admission::unavailable);
            // No host anywhere: a viewer may be waiting for it on another node.
            request(viewerSubject(token), withOp(ClusterOp::present), [answer](NatsBus::Reply result, const ClusterMessage&) {
              if (result == answered) return answer(Admission::busy);
              answer(result == noResponders ? Admission::admitted : Admission::unavailable);
            });
          });
}

bool ClusterRooms::admits(const std::string& token, Role role) const { return local_.admits(token, role); }

bool ClusterRooms::join(const std::string& token, Role role, const std::shared_ptr<Peer>& peer) {
  if (!local_.join(token, role, peer)) return false;
  Room& room = roomOf(token);
  if (role == Role::host) {
    if (!room.hostSubscription) {
      // Subscribed before the claim goes out, so that a viewer's node that
      // hears of this host finds it.
      room.hostSubscription = subscribe(hostSubject(token), [this, token](const ClusterMessage& m, const BusMessage& raw) {
        onHostSubject(token, m, raw);
      });
      publish(hostSubject(token), withOp(ClusterOp::claim, node_));
    }
    if (!local_.at(token, Role::viewer)) publish(viewerSubject(token), withOp(ClusterOp::hosted, node_));
    return true;
  }
  if (!room.viewerSubscription)
    room.viewerSubscription = subscribe(viewerSubject(token), [this, token](const ClusterMessage& m, const BusMessage& raw) {
      onViewerSubject(token, m, raw);
    });
  if (!local_.isPaired(token, role, *peer)) joinRemoteHost(token);
  return true;
}

void ClusterRooms::joinRemoteHost(const std::string& token, bool again) {
  Room& room = roomOf(token);
  if (room.link || !bus_->connected()) return;
  auto link = std::make_shared<Link>();
  link->id = randomId();
  link->token = token;
  link->remoteRole = Role::host;
  links_[link->id] = link;
  room.link = link;
  request(hostSubject(token), withOp(ClusterOp::join, node_, link->id),
          [this, link, again](NatsBus::Reply result, const ClusterMessage& message) {
            const auto it = rooms_.find(link->token);
            if (it == rooms_.end() || it->second.link != link) return;
            const std::string& answer = message.answer;
            auto viewer = local_.at(link->token, Role::viewer);
            if (result == NatsBus::Reply::answered && answer == "ok" && !message.node.empty()) {
              link->remoteNode = message.node;
              if (!viewer || local_.isPaired(link->token, Role::viewer, *viewer))
                return linkEnded(link, kCloseNormal, "peer left");
              link->standIn = std::make_shared<Proxy>(*this, link);
              local_.join(link->token, Role::host, link->standIn);
              return;
            }
            dropLink(link);
            if (result == NatsBus::Reply::answered && answer == "busy" && viewer)
              viewer->closeNow(kCloseTryAgain, "a viewer is already there");
            // Otherwise no host yet: the viewer waits to hear of one. A
            // host that has just come to another node may not be known
            // to this node's server yet, nor this viewer to the host's
            // server when it said so: one more try a little later.
            const bool unanswered = result == NatsBus::Reply::noResponders ||
                                    (result == NatsBus::Reply::answered && answer == "none");
            if (again && unanswered && viewer) {
              auto timer = std::make_shared<boost::asio::steady_timer>(ioc_, kJoinAgain);
              timer->async_wait([this, timer, token = link->token](const boost::system::error_code& ec) {
                if (ec) return;
                auto viewer = local_.at(token, Role::viewer);
                if (viewer && !local_.isPaired(token, Role::viewer, *viewer)) joinRemoteHost(token, false);
              });
            }
            tidy(link->token);
          });
}

// ---- requests to this node ----

void ClusterRooms::onHostSubject(const std::string& token, const ClusterMessage& message, const BusMessage& raw) {
  if (!rooms_.contains(token)) return reply(raw, answerOf("none"));
  auto host = localHost(token);
  if (message.op == ClusterOp::claim) {
    if (host) {
      log_("a newer host of the room came to another node");
      host->closeNow(kCloseNormal, "replaced by a newer host");
    }
    Room& room = roomOf(token);
    if (room.hostSubscription) bus_->unsubscribe(room.hostSubscription);
    room.hostSubscription = 0;
    return tidy(token);
  }
  if (!host) return reply(raw, answerOf("none"));
  if (message.op == ClusterOp::ask)
    return viewerThere(token, [this, raw](bool there) { reply(raw, answerOf(there ? "busy" : "ok")); });
  if (message.op == ClusterOp::join)
    return viewerThere(token, [this, token, message, raw](bool there) {
      if (there) return reply(raw, answerOf("busy"));
      acceptRemoteViewer(token, message, raw);
    });
}

void ClusterRooms::acceptRemoteViewer(const std::string& token, const ClusterMessage& request, const BusMessage& raw) {
  const std::string& id = request.link;
  const std::string& node = request.node;
  if (id.empty() || node.empty() || links_.contains(id) || !localHost(token)) return reply(raw, answerOf("none"));
  Room& room = roomOf(token);
  if (room.link) return reply(raw, answerOf("busy"));
  auto link = std::make_shared<Link>();
  link->id = id;
  link->token = token;
  link->remoteRole = Role::viewer;
  link->remoteNode = node;
  link->standIn = std::make_shared<Proxy>(*this, link);
  links_[id] = link;
  room.link = link;
  // The answer goes out before what the host already sent, on the same connection.
  reply(raw, answerOf("ok", node_));
  local_.join(token, Role::viewer, link->standIn);
}

void ClusterRooms::onViewerSubject(const std::string& token, const ClusterMessage& message, const BusMessage& raw) {
  if (!rooms_.contains(token) || !local_.at(token, Role::viewer)) return;
  if (message.op == ClusterOp::present) return reply(raw, answerOf("here"));
  if (message.op != ClusterOp::hosted) return;
  const auto& room = rooms_.at(token);
  if (!room.link) return joinRemoteHost(token);
  // Paired with a host on a node that has gone: this newer host replaces it.
  if (room.link->remoteNode != message.node && !room.link->remoteNode.empty())
    checkAlive(room.link, [this, link = room.link, token](bool alive) {
      if (alive) return;
      endFromRemote(link, kCloseNormal, "peer left");
    });
}

void ClusterRooms::viewerThere(const std::string& token, std::function<void(bool)> answer) {
  auto viewer = local_.at(token, Role::viewer);
  if (!viewer) return answer(false);
  const auto& room = rooms_.at(token);
  if (!room.link || room.link->standIn != viewer) return answer(true);
  checkAlive(room.link, [this, link = room.link, answer](bool alive) {
    if (!alive) endFromRemote(link, kCloseNormal, "peer left");
    answer(alive);
  });
}

void ClusterRooms::checkAlive(const std::shared_ptr<Link>& link, std::function<void(bool)> answer) {
  request(linkSubject(link->remoteNode, link->id), withOp(ClusterOp::alive),
          [answer](NatsBus::Reply result, const ClusterMessage& message) {
            // Only a node that has gone, or that forgot the pairing, says no.
            answer(!(result == NatsBus::Reply::noResponders ||
                     (result == NatsBus::Reply::answered && message.answer != "here")));
          });
}

// ---- pairings across nodes ----

void ClusterRooms::onLink(const ClusterMessage& message, const BusMessage& raw) {
  const std::string& subject = raw.subject;
  const std::string id = subject.substr(subject.rfind('.') + 1);
  const auto it = links_.find(id);
  if (message.op == ClusterOp::alive) return reply(raw, answerOf(it == links_.end() ? "none" : "here"));
  if (it == links_.end()) return;
  auto link = it->second;
  if (message.op == ClusterOp::resend) return sendAgain(*link, message.seq);
  if (link->endSent) return;  // ended here, kept a while only to send again
  if (message.op == ClusterOp::end) {
    // An end that overtook messages lost on the way waits for them.
    if (message.seq > link->received + 1) {
      link->endFromOther.emplace(message.closeStatus, message.closeReason);
      link->endSeq = message.seq;
      if (link->asked != link->received + 1) askAgain(*link);
      return;
    }
    return endFromRemote(link, message.closeStatus, message.closeReason);
  }
  if (message.op != ClusterOp::message || !link->standIn) return;
  // A message that came again is dropped; one that came past a gap asks for
  // the missing ones, which come again in order, this one with them.
  if (message.seq <= link->received) return;
  if (message.seq > link->received + 1) {
    if (link->asked != link->received + 1) askAgain(*link);
    return;
  }
  link->received = message.seq;
  local_.forward(link->token, link->remoteRole, *link->standIn,
                 Message{std::make_shared<const std::string>(message.payload)});
  if (link->endFromOther && link->endSeq == link->received + 1) {
    const auto [status, reason] = *link->endFromOther;
    endFromRemote(link, status, reason);
  }
}

void ClusterRooms::send(Link& link, const Message& message) {
  if (link.remoteNode.empty() || link.overloaded) return;
  const std::uint64_t seq = ++link.sent;
  link.kept.emplace_back(seq, message);
  if (link.kept.size() > kKeptMessages) link.kept.pop_front();
  if (sendMessage(link, seq, message)) return;
  // What goes to NATS is more than the node may hold: this pairing is ended
  // rather than queued without bound. Not from here, inside the room's
  // forwarding, but as the next thing the relay's thread does.
  link.overloaded = true;
  log_("the messages between relay nodes are more than NATS takes: a pairing across nodes is closed");
  boost::asio::post(ioc_, [this, weak = std::weak_ptr<Link>(links_.at(link.id))] {
    if (auto held = weak.lock(); held && links_.contains(held->id)) endBoth(held, kCloseTryAgain, kOverloadedReason);
  });
}

bool ClusterRooms::sendMessage(Link& link, std::uint64_t seq, const Message& message) {
  ClusterMessage out = withOp(ClusterOp::message, {}, {}, seq);
  out.payload = *message.data;
  return publish(linkSubject(link.remoteNode, link.id), out, {}, true);
}

void ClusterRooms::askAgain(Link& link) {
  link.asked = link.received + 1;
  publish(linkSubject(link.remoteNode, link.id), withOp(ClusterOp::resend, {}, {}, link.asked));
}

void ClusterRooms::sendAgain(Link& link, std::uint64_t from) {
  if (from <= link.sent && (link.kept.empty() || link.kept.front().first > from)) {
    log_("messages between nodes were lost");
    return endBoth(links_.at(link.id), kCloseLost, "messages between nodes were lost");
  }
  for (const auto& [seq, message] : link.kept)
    if (seq >= from) sendMessage(link, seq, message);
  if (link.endSent) sendEnd(link);
}

void ClusterRooms::sendEnd(Link& link) {
  publish(linkSubject(link.remoteNode, link.id), endOf(link.endSent->first, link.endSent->second, link.endSeq));
}

void ClusterRooms::endBoth(std::shared_ptr<Link> link, int status, const std::string& reason) {
  if (!link->remoteNode.empty())
    publish(linkSubject(link->remoteNode, link->id), endOf(status, reason));
  endFromRemote(link, status, reason);
}

void ClusterRooms::linkEnded(std::shared_ptr<Link> link, int status, const std::string& reason) {
  if (link->remoteNode.empty()) {
    dropLink(link);
    return tidy(link->token);
  }
  link->endSent.emplace(sendableCloseStatus(status), sendableCloseReason(reason));
  link->endSeq = link->sent + 1;
  sendEnd(*link);
  // The room lets go of it now; the pairing stays a while to send again
  // what the other node may ask for.
  const auto it = rooms_.find(link->token);
  if (it != rooms_.end() && it->second.link == link) it->second.link.reset();
  link->standIn.reset();
  tidy(link->token);
  auto timer = std::make_shared<boost::asio::steady_timer>(ioc_, kKeptAfterEnd);
  timer->async_wait([this, timer, link](const boost::system::error_code&) { dropLink(link); });
}

void ClusterRooms::endFromRemote(std::shared_ptr<Link> link, int status, const std::string& reason) {
  auto standIn = link->standIn;
  dropLink(link);  // first, so that the stand-in's end is not sent back
  if (standIn) local_.leave(link->token, link->remoteRole, *standIn, status, reason);
  tidy(link->token);
}

void ClusterRooms::dropLink(std::shared_ptr<Link> link) {
  links_.erase(link->id);
  const auto it = rooms_.find(link->token);
  if (it != rooms_.end() && it->second.link == link) it->second.link.reset();
}

// ---- the local rooms ----

void ClusterRooms::forward(const std::string& token, Role role, const Peer& from, Message message) {
  local_.forward(token, role, from, std::move(message));
}

bool ClusterRooms::isPaired(const std::string& token, Role role, const Peer& peer) const {
  return local_.isPaired(token, role, peer);
}

void ClusterRooms::leave(const std::string& token, Role role, const Peer& peer) {
  local_.leave(token, role, peer);
  tidy(token);
}

void ClusterRooms::overflowed(const std::string& token, Role role, const Peer& peer, const std::string& reason) {
  local_.overflowed(token, role, peer, reason);
  tidy(token);
}

}  // namespace orvalis::relay
