#include "cluster_rooms.h"

#include <array>
#include <charconv>
#include <deque>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <openssl/rand.h>
#include <openssl/sha.h>

namespace orvalis::relay {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kPrefix = "orvalis.relay";
// How long a node waits for another node's answer before it takes the
// cluster as out of reach for that join.
constexpr std::chrono::milliseconds kAnswerWait = 2s;
// When a viewer's node tries once more to find a host that was not there.
constexpr std::chrono::milliseconds kJoinAgain = 250ms;

constexpr const char* kOp = "Orvalis-Op";
constexpr const char* kNode = "Orvalis-Node";
constexpr const char* kLink = "Orvalis-Link";
constexpr const char* kAnswer = "Orvalis-Answer";
constexpr const char* kClose = "Orvalis-Close";
constexpr const char* kSeq = "Orvalis-Seq";
constexpr const char* kFrom = "Orvalis-From";

// What a node keeps of what it sent on a pairing, to send again what the
// other node missed while one of them moved to another NATS server.
constexpr std::size_t kKeptMessages = 64;
constexpr int kCloseLost = 1011;
// How long a pairing ended here stays to send again what the other node missed.
constexpr std::chrono::milliseconds kKeptAfterEnd = 10s;

std::uint64_t number(const std::string& text) {
  std::uint64_t out = 0;
  std::from_chars(text.data(), text.data() + text.size(), out);
  return out;
}

std::string hex(const unsigned char* data, std::size_t size) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < size; ++i) {
    out += kHex[data[i] >> 4];
    out += kHex[data[i] & 15];
  }
  return out;
}

// The room's name on NATS: the hash of its token, never the token.
std::string hashOf(const std::string& token) {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(token.data()), token.size(), digest.data());
  return hex(digest.data(), digest.size());
}

std::string randomId() {
  std::array<unsigned char, 12> bytes{};
  RAND_bytes(bytes.data(), static_cast<int>(bytes.size()));
  return hex(bytes.data(), bytes.size());
}

std::string header(const BusMessage& message, const char* name) {
  const auto it = message.headers.find(name);
  return it == message.headers.end() ? std::string() : it->second;
}

std::string closeText(int status, const std::string& reason) { return std::to_string(status) + " " + reason; }

std::pair<int, std::string> parseClose(const std::string& text) {
  int status = kCloseNormal;
  const auto space = text.find(' ');
  std::from_chars(text.data(), text.data() + (space == std::string::npos ? text.size() : space), status);
  if (status < 1000 || status > 4999) status = kCloseNormal;
  return {status, space == std::string::npos ? std::string("peer left") : text.substr(space + 1)};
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
  std::string endText;            // once this side has ended it: the close sent
  std::uint64_t endSeq = 0;       // the end's place after the last message, either way
  std::string endFromOther;       // the other side's end, held until the gap before it is filled
};

// The other node's side as this node's rooms see it.
class ClusterRooms::Proxy final : public Peer {
 public:
  Proxy(ClusterRooms& owner, std::weak_ptr<Link> link) : owner_(owner), link_(std::move(link)) {}

  bool deliver(const Message& message) override {
    // The other node bounds what waits for its side, and drops it when full.
    if (auto link = link_.lock()) owner_.send(*link, message);
    return true;
  }
  void paired() override {}
  void closeNow(int status, const std::string& reason) override { ended(status, reason); }
  void finish(int status, const std::string& reason) override { ended(status, reason); }

 private:
  void ended(int status, const std::string& reason) {
    if (auto link = link_.lock()) owner_.linkEnded(link, status, reason);
  }
  ClusterRooms& owner_;
  std::weak_ptr<Link> link_;
};

ClusterRooms::ClusterRooms(boost::asio::io_context& ioc, Log& log, std::size_t maxPending)
    : ioc_(ioc), log_(log), local_(maxPending), node_(randomId()) {}

std::unique_ptr<ClusterRooms> ClusterRooms::open(boost::asio::io_context& ioc, Log& log, std::size_t maxPending,
                                                 const BusOptions& options, std::string& error) {
  std::unique_ptr<ClusterRooms> rooms(new ClusterRooms(ioc, log, maxPending));
  ClusterRooms* self = rooms.get();
  BusOptions named = options;
  if (named.name.empty()) named.name = "orvalis-relay " + self->node_;
  const std::string nodeSubject = std::string(kPrefix) + ".node." + self->node_;
  self->bus_ = NatsBus::open(ioc, named, nodeSubject + ".reply", [self](const std::string& event) { self->onEvent(event); },
                             error);
  if (!self->bus_) return nullptr;
  if (!self->bus_->subscribe(nodeSubject + ".link.>", [self](BusMessage m) { self->onLink(std::move(m)); })) {
    error = "cannot subscribe";
    return nullptr;
  }
  return rooms;
}

ClusterRooms::~ClusterRooms() = default;

void ClusterRooms::onEvent(const std::string& event) {
  const bool now = event == "connected";
  if (now == connected_) return;
  connected_ = now;
  if (now) {
    // What came for this node while it had no server is lost: each pairing
    // asks for it again, and sends again what it sent lately, in case that
    // went down with the server.
    std::vector<std::shared_ptr<Link>> links;
    for (const auto& [id, link] : links_) links.push_back(link);
    for (const auto& link : links) {
      if (link->remoteNode.empty()) continue;
      if (link->endText.empty()) askAgain(*link);
      sendAgain(*link, link->kept.empty() ? link->sent + 1 : link->kept.front().first);
    }
  }
  log_(now ? "cluster: connected as node " + node_ : "cluster: out of reach; rooms with both sides here go on, joins across nodes wait");
}

std::string ClusterRooms::hostSubject(const std::string& hash) const {
  return std::string(kPrefix) + ".room." + hash + ".host";
}
std::string ClusterRooms::viewerSubject(const std::string& hash) const {
  return std::string(kPrefix) + ".room." + hash + ".viewer";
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

void ClusterRooms::reply(const BusMessage& request, const Headers& headers) {
  if (!request.reply.empty()) bus_->publish(request.reply, {}, headers);
}

// ---- admission and joining ----

void ClusterRooms::admit(const std::string& token, Role role, std::function<void(Admission)> answer) {
  if (role == Role::host) return answer(Admission::admitted);
  if (local_.at(token, Role::viewer)) return answer(Admission::busy);
  if (local_.at(token, Role::host)) return answer(Admission::admitted);
  if (!bus_->connected()) return answer(Admission::unavailable);
  const std::string hash = hashOf(token);
  bus_->request(hostSubject(hash), {{kOp, "ask"}}, kAnswerWait,
                [this, hash, answer = std::move(answer)](NatsBus::Reply result, BusMessage message) {
                  using enum NatsBus::Reply;
                  if (result == answered) return answer(header(message, kAnswer) == "busy" ? Admission::busy : Admission::admitted);
                  if (result != noResponders) return answer(Admission::unavailable);
                  // No host anywhere: a viewer may be waiting for it on another node.
                  bus_->request(viewerSubject(hash), {{kOp, "present"}}, kAnswerWait,
                                [answer](NatsBus::Reply result, BusMessage) {
                                  if (result == answered) return answer(Admission::busy);
                                  answer(result == noResponders ? Admission::admitted : Admission::unavailable);
                                });
                });
}

bool ClusterRooms::admits(const std::string& token, Role role) const { return local_.admits(token, role); }

bool ClusterRooms::join(const std::string& token, Role role, const std::shared_ptr<Peer>& peer) {
  if (!local_.join(token, role, peer)) return false;
  Room& room = roomOf(token);
  const std::string hash = hashOf(token);
  if (role == Role::host) {
    if (!room.hostSubscription) {
      // Subscribed before the claim goes out, so that a viewer's node that
      // hears of this host finds it.
      room.hostSubscription =
          bus_->subscribe(hostSubject(hash), [this, token](BusMessage m) { onHostSubject(token, std::move(m)); });
      bus_->publish(hostSubject(hash), {}, {{kOp, "claim"}, {kNode, node_}});
    }
    if (!local_.at(token, Role::viewer)) bus_->publish(viewerSubject(hash), {}, {{kOp, "hosted"}, {kNode, node_}});
    return true;
  }
  if (!room.viewerSubscription)
    room.viewerSubscription =
        bus_->subscribe(viewerSubject(hash), [this, token](BusMessage m) { onViewerSubject(token, std::move(m)); });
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
  bus_->request(hostSubject(hashOf(token)), {{kOp, "join"}, {kNode, node_}, {kLink, link->id}}, kAnswerWait,
                [this, link, again](NatsBus::Reply result, BusMessage message) {
                  const auto it = rooms_.find(link->token);
                  if (it == rooms_.end() || it->second.link != link) return;
                  const std::string answer = header(message, kAnswer);
                  auto viewer = local_.at(link->token, Role::viewer);
                  if (result == NatsBus::Reply::answered && answer == "ok") {
                    link->remoteNode = header(message, kNode);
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

void ClusterRooms::onHostSubject(const std::string& token, BusMessage message) {
  if (!rooms_.contains(token)) return reply(message, {{kAnswer, "none"}});
  const std::string op = header(message, kOp);
  auto host = localHost(token);
  if (op == "claim") {
    if (host) {
      log_("a newer host of the room came to another node");
      host->closeNow(kCloseNormal, "replaced by a newer host");
    }
    Room& room = roomOf(token);
    if (room.hostSubscription) bus_->unsubscribe(room.hostSubscription);
    room.hostSubscription = 0;
    return tidy(token);
  }
  if (!host) return reply(message, {{kAnswer, "none"}});
  if (op == "ask")
    return viewerThere(token, [this, message](bool there) { reply(message, {{kAnswer, there ? "busy" : "ok"}}); });
  if (op == "join")
    return viewerThere(token, [this, token, message](bool there) {
      if (there) return reply(message, {{kAnswer, "busy"}});
      acceptRemoteViewer(token, message);
    });
}

void ClusterRooms::acceptRemoteViewer(const std::string& token, const BusMessage& request) {
  const std::string id = header(request, kLink);
  const std::string node = header(request, kNode);
  if (id.empty() || node.empty() || links_.contains(id) || !localHost(token)) return reply(request, {{kAnswer, "none"}});
  Room& room = roomOf(token);
  if (room.link) return reply(request, {{kAnswer, "busy"}});
  auto link = std::make_shared<Link>();
  link->id = id;
  link->token = token;
  link->remoteRole = Role::viewer;
  link->remoteNode = node;
  link->standIn = std::make_shared<Proxy>(*this, link);
  links_[id] = link;
  room.link = link;
  // The answer goes out before what the host already sent, on the same connection.
  reply(request, {{kAnswer, "ok"}, {kNode, node_}});
  local_.join(token, Role::viewer, link->standIn);
}

void ClusterRooms::onViewerSubject(const std::string& token, BusMessage message) {
  if (!rooms_.contains(token) || !local_.at(token, Role::viewer)) return;
  const std::string op = header(message, kOp);
  if (op == "present") return reply(message, {{kAnswer, "here"}});
  if (op != "hosted") return;
  const auto& room = rooms_.at(token);
  if (!room.link) return joinRemoteHost(token);
  // Paired with a host on a node that has gone: this newer host replaces it.
  if (room.link->remoteNode != header(message, kNode) && !room.link->remoteNode.empty())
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
  bus_->request(linkSubject(link->remoteNode, link->id), {{kOp, "alive"}}, kAnswerWait,
                [answer](NatsBus::Reply result, BusMessage message) {
                  // Only a node that has gone, or that forgot the pairing, says no.
                  answer(!(result == NatsBus::Reply::noResponders ||
                           (result == NatsBus::Reply::answered && header(message, kAnswer) != "here")));
                });
}

// ---- pairings across nodes ----

void ClusterRooms::onLink(BusMessage message) {
  const std::string subject = message.subject;
  const std::string id = subject.substr(subject.rfind('.') + 1);
  const auto it = links_.find(id);
  const std::string op = header(message, kOp);
  if (op == "alive") return reply(message, {{kAnswer, it == links_.end() ? "none" : "here"}});
  if (it == links_.end()) return;
  auto link = it->second;
  if (op == "resend") return sendAgain(*link, number(header(message, kFrom)));
  if (!link->endText.empty()) return;  // ended here, kept a while only to send again
  if (op == "end") {
    // An end that overtook messages lost on the way waits for them.
    const std::uint64_t seq = number(header(message, kSeq));
    if (seq > link->received + 1) {
      link->endFromOther = header(message, kClose);
      link->endSeq = seq;
      if (link->asked != link->received + 1) askAgain(*link);
      return;
    }
    const auto [status, reason] = parseClose(header(message, kClose));
    return endFromRemote(link, status, reason);
  }
  if (!op.empty() || !link->standIn) return;
  // A message that came again is dropped; one that came past a gap asks for
  // the missing ones, which come again in order, this one with them.
  const std::uint64_t seq = number(header(message, kSeq));
  if (seq <= link->received) return;
  if (seq > link->received + 1) {
    if (link->asked != link->received + 1) askAgain(*link);
    return;
  }
  link->received = seq;
  local_.forward(link->token, link->remoteRole, *link->standIn,
                 Message{std::make_shared<const std::string>(std::move(message.payload))});
  if (!link->endFromOther.empty() && link->endSeq == link->received + 1) {
    const auto [status, reason] = parseClose(link->endFromOther);
    endFromRemote(link, status, reason);
  }
}

void ClusterRooms::send(Link& link, const Message& message) {
  if (link.remoteNode.empty()) return;
  const std::uint64_t seq = ++link.sent;
  link.kept.emplace_back(seq, message);
  if (link.kept.size() > kKeptMessages) link.kept.pop_front();
  bus_->publish(linkSubject(link.remoteNode, link.id), *message.data, {{kSeq, std::to_string(seq)}});
}

void ClusterRooms::askAgain(Link& link) {
  link.asked = link.received + 1;
  bus_->publish(linkSubject(link.remoteNode, link.id), {}, {{kOp, "resend"}, {kFrom, std::to_string(link.asked)}});
}

void ClusterRooms::sendAgain(Link& link, std::uint64_t from) {
  if (from <= link.sent && (link.kept.empty() || link.kept.front().first > from)) {
    log_("messages between nodes were lost");
    return endBoth(links_.at(link.id), kCloseLost, "messages between nodes were lost");
  }
  for (const auto& [seq, message] : link.kept)
    if (seq >= from) bus_->publish(linkSubject(link.remoteNode, link.id), *message.data, {{kSeq, std::to_string(seq)}});
  if (!link.endText.empty()) sendEnd(link);
}

void ClusterRooms::sendEnd(Link& link) {
  bus_->publish(linkSubject(link.remoteNode, link.id), {},
                {{kOp, "end"}, {kClose, link.endText}, {kSeq, std::to_string(link.endSeq)}});
}

void ClusterRooms::endBoth(const std::shared_ptr<Link>& link, int status, const std::string& reason) {
  if (!link->remoteNode.empty())
    bus_->publish(linkSubject(link->remoteNode, link->id), {}, {{kOp, "end"}, {kClose, closeText(status, reason)}});
  endFromRemote(link, status, reason);
}

void ClusterRooms::linkEnded(const std::shared_ptr<Link>& link, int status, const std::string& reason) {
  if (link->remoteNode.empty()) {
    dropLink(link);
    return tidy(link->token);
  }
  link->endText = closeText(status, reason);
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

void ClusterRooms::endFromRemote(const std::shared_ptr<Link>& link, int status, const std::string& reason) {
  auto standIn = link->standIn;
  dropLink(link);  // first, so that the stand-in's end is not sent back
  if (standIn) local_.leave(link->token, link->remoteRole, *standIn, status, reason);
  tidy(link->token);
}

void ClusterRooms::dropLink(const std::shared_ptr<Link>& link) {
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

}  // namespace orvalis::relay
