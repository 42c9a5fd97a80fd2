// Relay nodes that share one room space through a real three-server NATS
// cluster: whichever node each side lands on, the room behaves as on one relay.
#include <gtest/gtest.h>

#include <nats/nats.h>
#include <openssl/sha.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <stdexcept>
#include <thread>

extern char** environ;

#include "link/route.h"
#include "relay/cluster_message.h"
#include "relay/nats_message.h"
#include "rendezvous/relay_socket.h"
#include "support/nats_cluster.h"
#include "support/relay_admission.h"
#include "support/relay_process.h"
#include "support/temp_dir.h"
#include "support/test_certs.h"
#include "support/websocket_peers.h"

namespace orvalis {
namespace {

using relay::ClusterKey;
using relay::ClusterMessage;
using relay::ClusterOp;
using testing::NatsCluster;
using testing::RelayProcess;
using testing::TempDir;
using testing::TestWebSocketClient;
using namespace std::chrono_literals;

constexpr ClusterKey kClusterKey = {0x3c, 0x11, 0x9e, 0x42, 0x07, 0xd5, 0x6a, 0xb8, 0x21, 0xfe, 0x90, 0x5d, 0x33, 0x4e, 0x71, 0x0a,
                                    0xc4, 0x28, 0x8f, 0x16, 0xe3, 0x5b, 0x72, 0x09, 0xaa, 0x61, 0xd0, 0x3f, 0x84, 0x17, 0xbe, 0x55};

std::string hexOf(const ClusterKey& key) {
  std::string out;
  for (unsigned char byte : key) {
    static constexpr char kHex[] = "0123456789abcdef";
    out += kHex[byte >> 4];
    out += kHex[byte & 15];
  }
  return out;
}

// A file with `text`, of `mode`.
std::string writeFile(const TempDir& dir, const std::string& name, const std::string& text, mode_t mode = 0600) {
  const auto path = (dir.path() / name).string();
  std::ofstream(path) << text;
  chmod(path.c_str(), mode);
  return path;
}

std::int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::string roomSubject(const Bytes& key, const std::string& side) {
  return "orvalis.relay.room." + relay::clusterRoomName(kClusterKey, roomToken(key)) + "." + side;
}

void publishRaw(natsConnection* connection, const relay::BusMessage& message) {
  natsMsg* msg = nullptr;
  natsMsg_Create(&msg, message.subject.c_str(), message.reply.empty() ? nullptr : message.reply.c_str(),
                 message.payload.data(), static_cast<int>(message.payload.size()));
  for (const auto& [name, value] : message.headers) natsMsgHeader_Set(msg, name.c_str(), value.c_str());
  natsConnection_PublishMsg(connection, msg);
  natsMsg_Destroy(msg);
  natsConnection_Flush(connection);
}

// A request sealed as a node seals it: its answer, when one came and passed its check.
std::optional<ClusterMessage> askAsANode(natsConnection* connection, const std::string& subject, ClusterOp op,
                                         std::chrono::milliseconds limit) {
  static int next = 0;
  const std::string inbox = "orvalis.relay.node.test.reply." + std::to_string(++next);
  natsSubscription* sub = nullptr;
  if (natsConnection_SubscribeSync(&sub, connection, inbox.c_str()) != NATS_OK) return std::nullopt;
  ClusterMessage request;
  request.op = op;
  publishRaw(connection, relay::sealClusterMessage(request, subject, inbox, kClusterKey, unixNow(), "ab" + std::to_string(next)));
  std::optional<ClusterMessage> answer;
  natsMsg* msg = nullptr;
  if (natsSubscription_NextMsg(&msg, sub, static_cast<std::int64_t>(limit.count())) == NATS_OK) {
    const auto reply = relay::busMessageOf(msg);
    natsMsg_Destroy(msg);
    if (auto read = relay::readClusterMessage(reply, kClusterKey, unixNow()); read && !reply.noResponders) answer = *read;
  }
  natsSubscription_Destroy(sub);
  return answer;
}

using testing::headersFor;
using testing::Headers;
using testing::kKeyA;
using testing::kKeyB;

std::string sha256Hex(const std::string& text) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  std::string out;
  for (unsigned char byte : digest) {
    static constexpr char kHex[] = "0123456789abcdef";
    out += kHex[byte >> 4];
    out += kHex[byte & 15];
  }
  return out;
}

// Everything published on the cluster, as a node's peer on NATS sees it.
class NatsSpy {
 public:
  explicit NatsSpy(const std::string& url) {
    EXPECT_EQ(natsConnection_ConnectTo(&connection_, url.c_str()), NATS_OK);
    EXPECT_EQ(natsConnection_SubscribeSync(&subscription_, connection_, ">"), NATS_OK);
    EXPECT_EQ(natsConnection_Flush(connection_), NATS_OK);
  }
  ~NatsSpy() {
    natsSubscription_Destroy(subscription_);
    natsConnection_Destroy(connection_);
  }
  natsConnection* connection() const { return connection_; }
  // Asks like a node, until the node of the room's host answers.
  bool ask(const std::string& subject) {
    for (int i = 0; i < 100; ++i)
      if (askAsANode(connection_, subject, ClusterOp::ask, 200ms)) return true;
    return false;
  }
  // The messages seen until nothing more comes for a while.
  std::vector<relay::BusMessage> messages() {
    std::vector<relay::BusMessage> seen;
    natsMsg* msg = nullptr;
    while (natsSubscription_NextMsg(&msg, subscription_, 1000) == NATS_OK) {
      seen.push_back(relay::busMessageOf(msg));
      natsMsg_Destroy(msg);
    }
    return seen;
  }
  // Their subjects, header values and payloads.
  std::vector<std::string> drain() {
    std::vector<std::string> seen;
    for (const auto& message : messages()) {
      seen.push_back(message.subject);
      seen.push_back(message.payload);
      for (const auto& [name, value] : message.headers) seen.push_back(value);
    }
    return seen;
  }

 private:
  natsConnection* connection_ = nullptr;
  natsSubscription* subscription_ = nullptr;
};

class ClusterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!RelayProcess::available()) GTEST_SKIP() << "orvalis-relay is not built";
    if (!NatsCluster::available()) GTEST_SKIP() << "nats-server is not installed";
    nats_ = std::make_unique<NatsCluster>(3);
    keyFile_ = writeFile(dir_, "cluster.key", hexOf(kClusterKey) + "\n");
  }
  // Every node that the test did not end itself is still running at its end.
  void TearDown() override {
    if (HasFailure())
      for (const auto& node : nodes_)
        for (const auto& line : node->lines()) std::fprintf(stderr, "node %d: %s\n", node->pid(), line.c_str());
    for (const auto& node : nodes_) {
      if (killed_.contains(node->pid())) continue;
      int status = 0;
      EXPECT_EQ(waitpid(node->pid(), &status, WNOHANG), 0) << "a relay node ended with status " << status;
    }
  }
  // Node i prefers NATS server i.
  std::shared_ptr<RelayProcess> node(int i, const std::vector<std::string>& extra = {}) {
    std::vector<std::string> options = {"--cluster", nats_->urls(i), "--cluster-key", keyFile_};
    options.insert(options.end(), extra.begin(), extra.end());
    auto relay = std::make_shared<RelayProcess>(options);
    EXPECT_TRUE(relay->waitForLine("cluster: connected"));
    nodes_.push_back(relay);
    return relay;
  }
  void kill(const RelayProcess& node) {
    killed_.insert(node.pid());
    ::kill(node.pid(), SIGKILL);
  }
  std::unique_ptr<RelayConnection> join(const RelayProcess& node, const Bytes& key, const std::string& role) {
    Route route;
    route.URL = node.url();
    route.STUN = false;
    auto connection = route.socket(scope, key, role);
    EXPECT_TRUE(connection) << connection.error().text;
    return connection ? std::move(*connection) : nullptr;
  }
  std::unique_ptr<TestWebSocketClient> client(const RelayProcess& node, const Bytes& key, const std::string& role,
                                              int status = 101) {
    auto client = std::make_unique<TestWebSocketClient>();
    EXPECT_EQ(client->open(node.port(), "/direct/v1", headersFor(key, role)), status);
    return client;
  }

  // NATS passes a subscription on to the other servers of the cluster a
  // moment after a node makes it. Waits until the node that holds the room's
  // host (or viewer) answers for it through NATS server `server`, as a node
  // of that server would ask.
  bool known(int server, const Bytes& key, const std::string& side) {
    const std::string subject = roomSubject(key, side);
    natsConnection* connection = nullptr;
    if (natsConnection_ConnectTo(&connection, nats_->url(server).c_str()) != NATS_OK) return false;
    bool answered = false;
    for (int i = 0; i < 200 && !answered; ++i) {
      const auto answer = askAsANode(connection, subject, side == "host" ? ClusterOp::ask : ClusterOp::present, 200ms);
      answered = answer && answer->answer != "none";
      if (!answer) std::this_thread::sleep_for(10ms);
    }
    natsConnection_Destroy(connection);
    return answered;
  }

  // Reads give up in the end, so that a lost message fails the test rather than hangs it.
  ScopePtr scope = Scope::root()->childWithTimeout(std::chrono::minutes(2));
  TempDir dir_;
  std::string keyFile_;
  std::unique_ptr<NatsCluster> nats_;
  std::vector<std::shared_ptr<RelayProcess>> nodes_;
  std::set<int> killed_;
};

TEST_F(ClusterTest, PassesMessagesWholeAndInOrderBetweenSidesOnTwoNodes) {
  auto a = node(0);
  auto b = node(1);
  // On the viewer's server, and a subscriber to everything, so that a request
  // to a room nobody holds yet goes unanswered instead of finding no responders.
  NatsSpy spy(nats_->url(1));
  auto host = join(*a, kKeyA, "host");
  // The room is known on NATS by a keyed hash of its token.
  ASSERT_TRUE(spy.ask(roomSubject(kKeyA, "host")));
  auto viewer = client(*b, kKeyA, "viewer");
  ASSERT_TRUE(b->waitForLine("paired"));

  std::vector<Bytes> sent;
  for (int i = 0; i < 40; ++i) sent.push_back(Bytes(static_cast<std::size_t>(1 + i * 200), static_cast<std::uint8_t>(i)));
  sent.push_back(Bytes(kMaxRelayMessage, 0x5a));
  for (std::size_t i = 0; i < sent.size(); ++i) ASSERT_TRUE(viewer->send(i % 2 == 0, sent[i]));  // text too
  for (std::size_t i = 0; i < sent.size(); ++i) {
    auto message = host->read(scope);
    ASSERT_TRUE(message) << i << ": " << message.error().text;
    EXPECT_TRUE(message->binary);
    ASSERT_EQ(message->data, sent[i]) << i;
  }
  ASSERT_TRUE(host->write(scope, Bytes{1, 2, 3}));
  auto answer = viewer->read();
  ASSERT_TRUE(answer);
  EXPECT_TRUE(answer->binary);
  EXPECT_EQ(answer->data, (Bytes{1, 2, 3}));

  // NATS carried the messages as they are, and the room only as a keyed
  // hash: neither the token nor the hash that names the room in the log.
  const auto seen = spy.drain();
  const std::string token = roomToken(kKeyA);
  const std::string logged = sha256Hex(token).substr(0, 8);
  const std::string last(sent.back().begin(), sent.back().end());
  EXPECT_NE(std::ranges::find(seen, last), seen.end());
  for (const auto& item : seen) {
    EXPECT_EQ(item.find(token), std::string::npos) << item;
    EXPECT_EQ(item.find(logged), std::string::npos) << item;
  }
}

TEST_F(ClusterTest, AViewerThatCameFirstIsServedWhenItsHostArrivesOnAnotherNode) {
  auto a = node(0);
  auto b = node(1);
  auto viewer = client(*b, kKeyA, "viewer");
  for (std::uint8_t i = 1; i <= 3; ++i) ASSERT_TRUE(viewer->send(true, Bytes(100, i)));
  ASSERT_TRUE(known(0, kKeyA, "viewer"));
  auto host = join(*a, kKeyA, "host");
  for (std::uint8_t i = 1; i <= 3; ++i) {
    auto offer = host->read(scope);
    ASSERT_TRUE(offer) << offer.error().text;
    EXPECT_EQ(offer->data, Bytes(100, i));
  }
  ASSERT_TRUE(host->write(scope, Bytes{9}));
  auto answer = viewer->read();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->data, Bytes{9});
}

TEST_F(ClusterTest, ANewerHostOnAnotherNodeReplacesTheOlder) {
  auto a = node(0);
  auto b = node(1);
  auto c = node(2);
  auto older = join(*a, kKeyA, "host");
  ASSERT_TRUE(known(2, kKeyA, "host"));
  auto newer = join(*c, kKeyA, "host");
  ASSERT_TRUE(older && newer);
  EXPECT_FALSE(older->read(scope));  // closed by its node
  EXPECT_TRUE(a->waitForLine("replaced by a newer host"));
  ASSERT_TRUE(known(1, kKeyA, "host"));

  auto viewer = join(*b, kKeyA, "viewer");
  ASSERT_TRUE(viewer && viewer->write(scope, Bytes{7}));
  auto message = newer->read(scope);
  ASSERT_TRUE(message) << message.error().text;
  EXPECT_EQ(message->data, Bytes{7});
}

TEST_F(ClusterTest, ASecondViewerOnAnotherNodeIsRefused) {
  auto a = node(0);
  auto b = node(1);
  auto c = node(2);
  // Waiting for a host that is nowhere yet, then paired with one on A.
  auto first = client(*b, kKeyA, "viewer");
  ASSERT_TRUE(known(2, kKeyA, "viewer") && known(0, kKeyA, "viewer"));
  client(*c, kKeyA, "viewer", 409);
  auto host = join(*a, kKeyA, "host");
  ASSERT_TRUE(b->waitForLine("paired"));
  ASSERT_TRUE(known(2, kKeyA, "host"));
  client(*c, kKeyA, "viewer", 409);
  client(*a, kKeyA, "viewer", 409);
  // Another room is not affected.
  client(*c, kKeyB, "viewer", 101);
}

TEST_F(ClusterTest, WhenOneSideLeavesTheOtherGetsItsQueueThenTheClose) {
  auto a = node(0);
  auto b = node(1);
  auto host = join(*a, kKeyA, "host");
  ASSERT_TRUE(known(1, kKeyA, "host"));
  auto leaving = client(*b, kKeyA, "viewer");
  ASSERT_TRUE(b->waitForLine("paired"));
  for (std::uint8_t i = 1; i <= 3; ++i) ASSERT_TRUE(leaving->send(true, Bytes(1000, i)));
  leaving->close();
  for (std::uint8_t i = 1; i <= 3; ++i) {
    auto message = host->read(scope);
    ASSERT_TRUE(message) << int(i) << ": " << message.error().text;
    EXPECT_EQ(message->data, Bytes(1000, i));
  }
  EXPECT_FALSE(host->read(scope));
  EXPECT_TRUE(a->waitForLine("disconnected"));
}

TEST_F(ClusterTest, AViewerDroppedForAFullQueueOnItsNodeClosesTheHostOnAnotherWith4000) {
  auto a = node(0);
  auto b = node(1, {"--max-queue", "4"});
  auto host = client(*a, kKeyA, "host");
  ASSERT_TRUE(known(1, kKeyA, "host"));
  auto stalled = client(*b, kKeyA, "viewer");  // reads nothing
  ASSERT_TRUE(b->waitForLine("paired"));
  const Bytes message(kMaxRelayMessage, 0x42);
  const auto limit = std::chrono::steady_clock::now() + 30s;
  while (!b->waitForLine("send queue full", 0ms) && std::chrono::steady_clock::now() < limit && host->send(true, message)) {
  }
  ASSERT_TRUE(b->waitForLine("send queue full"));
  EXPECT_FALSE(host->read());
  EXPECT_EQ(host->closeCode(), 4000);
}

// ---- failures ----

TEST_F(ClusterTest, AfterANodeDiesItsRoomsComeBackOnAnother) {
  auto a = node(0);
  auto b = node(1);
  auto c = node(2);
  auto host = join(*a, kKeyA, "host");
  ASSERT_TRUE(known(1, kKeyA, "host"));
  auto viewer = client(*b, kKeyA, "viewer");
  ASSERT_TRUE(b->waitForLine("paired"));
  kill(*a);
  EXPECT_FALSE(host->read(scope));

  // The host comes back on C: the viewer left behind on B, paired with a host
  // that is gone, is let go, and the next viewer finds the new host.
  auto again = join(*c, kKeyA, "host");
  ASSERT_TRUE(again);
  EXPECT_FALSE(viewer->read());
  ASSERT_TRUE(known(1, kKeyA, "host"));
  auto next = join(*b, kKeyA, "viewer");
  ASSERT_TRUE(next && next->write(scope, Bytes{3}));
  auto message = again->read(scope);
  ASSERT_TRUE(message) << message.error().text;
  EXPECT_EQ(message->data, Bytes{3});
}

TEST_F(ClusterTest, ASessionGoesOnWhileANatsServerDies) {
  auto a = node(0);
  auto b = node(1);
  auto host = join(*a, kKeyA, "host");
  ASSERT_TRUE(known(1, kKeyA, "host"));
  auto viewer = join(*b, kKeyA, "viewer");
  ASSERT_TRUE(viewer->write(scope, Bytes{1}));
  auto first = host->read(scope);
  ASSERT_TRUE(first);
  nats_->kill(0);  // node A's server
  for (std::uint8_t i = 2; i < 20; ++i) {
    ASSERT_TRUE(viewer->write(scope, Bytes{i}));
    auto got = host->read(scope);
    ASSERT_TRUE(got) << int(i) << ": " << got.error().text;
    EXPECT_EQ(got->data, Bytes{i});
    ASSERT_TRUE(host->write(scope, Bytes{i, i}));
    auto back = viewer->read(scope);
    ASSERT_TRUE(back) << int(i) << ": " << back.error().text;
    EXPECT_EQ(back->data, (Bytes{i, i}));
  }
  // Then the viewer's node loses its server while the viewer sends its last
  // messages and leaves: the host still gets them all, then the close.
  nats_->kill(1);
  for (std::uint8_t i = 100; i < 105; ++i) ASSERT_TRUE(viewer->write(scope, Bytes{i}));
  viewer->closeNow();
  for (std::uint8_t i = 100; i < 105; ++i) {
    auto got = host->read(scope);
    ASSERT_TRUE(got) << int(i) << ": " << got.error().text;
    EXPECT_EQ(got->data, Bytes{i});
  }
  EXPECT_FALSE(host->read(scope));
}

// ---- NATS servers that stop reading ----

const Bytes kKeyC(32, 0xc3);

// Sends messages of the largest size from `client`, on a thread of its own,
// until `count` are sent or its connection fails: far more than the sockets
// to a NATS server that reads nothing can hold.
class Flood {
 public:
  // Stops early once `enough` says so: a client that writes on after the relay
  // began to close it never reads the close, and the relay, which drops the
  // connection when its closing time is up, would reset it under the close.
  Flood(TestWebSocketClient& client, int count, std::function<bool()> enough = [] { return false; })
      : thread_([this, &client, count, enough = std::move(enough)] {
          for (int i = 0; i < count && !enough() && client.send(true, Bytes(kMaxRelayMessage, static_cast<std::uint8_t>(i)));
               ++i) {
          }
          done_ = true;
        }) {}
  ~Flood() { thread_.join(); }
  // Whether it ended within `limit` (a guard: a relay that stops reading its
  // clients holds it for as long as NATS reads nothing).
  bool ended(std::chrono::milliseconds limit) const {
    for (auto until = std::chrono::steady_clock::now() + limit; !done_ && std::chrono::steady_clock::now() < until;)
      std::this_thread::sleep_for(20ms);
    return done_;
  }

 private:
  std::atomic<bool> done_{false};
  std::thread thread_;
};

// Stops NATS servers and lets them go on when it goes.
class Frozen {
 public:
  Frozen(NatsCluster& nats, std::vector<int> servers) : nats_(nats), servers_(std::move(servers)) {
    for (int server : servers_) nats_.freeze(server);
  }
  ~Frozen() { thaw(); }
  void thaw() {
    for (int server : servers_) nats_.thaw(server);
    servers_.clear();
  }

 private:
  NatsCluster& nats_;
  std::vector<int> servers_;
};

// A message from one side of a room reaches the other (reads give up after 10 s).
bool passes(TestWebSocketClient& from, TestWebSocketClient& to, const Bytes& message) {
  if (!from.send(true, message)) return false;
  auto got = to.read();
  return got && got->data == message;
}

TEST_F(ClusterTest, ANatsServerThatStopsReadingHoldsNoRoomAndTheNodeMovesToAnotherServer) {
  auto a = node(0);
  auto b = node(1);
  auto host = client(*a, kKeyA, "host");
  ASSERT_TRUE(known(1, kKeyA, "host"));
  auto viewer = client(*b, kKeyA, "viewer");
  ASSERT_TRUE(passes(*viewer, *host, Bytes{1}));
  auto localHost = client(*a, kKeyB, "host");
  auto localViewer = client(*a, kKeyB, "viewer");
  ASSERT_TRUE(passes(*localViewer, *localHost, Bytes{2}));

  {
    Frozen frozen(*nats_, {0});  // node A's server
    Flood flood(*host, 8000);
    // The node reads its clients on while NATS takes nothing...
    EXPECT_TRUE(flood.ended(90s)) << "the node stopped reading its clients";
    // ...and a room with both sides on it works as before.
    EXPECT_TRUE(passes(*localViewer, *localHost, Bytes{3}));
    EXPECT_TRUE(passes(*localHost, *localViewer, Bytes{4}));
    // The stall is noticed, and the node moves to the next server.
    EXPECT_TRUE(a->waitForLine("cluster: connected", 60s, 2)) << "the node stayed on the stopped server";
    EXPECT_GE(a->count("cluster: out of reach"), 1u);
    if (HasFailure()) frozen.thaw();  // lets a relay that froze with it go, so that the flood ends
  }
  // Pairings across nodes are made again through the server it moved to.
  auto crossHost = client(*a, kKeyC, "host");
  ASSERT_TRUE(known(1, kKeyC, "host"));
  auto crossViewer = client(*b, kKeyC, "viewer");
  EXPECT_TRUE(passes(*crossViewer, *crossHost, Bytes{5}));
  EXPECT_TRUE(passes(*crossHost, *crossViewer, Bytes{6}));
}

TEST_F(ClusterTest, WhatNatsCannotTakeClosesThePairingsAcrossNodesWith1013AndNothingElse) {
  auto a = node(0, {"--cluster-send-buffer", "1048576"});
  auto b = node(1);
  auto host = client(*a, kKeyA, "host");
  ASSERT_TRUE(known(1, kKeyA, "host"));
  auto viewer = client(*b, kKeyA, "viewer");
  ASSERT_TRUE(passes(*viewer, *host, Bytes{1}));
  auto localHost = client(*a, kKeyB, "host");
  auto localViewer = client(*a, kKeyB, "viewer");
  ASSERT_TRUE(passes(*localViewer, *localHost, Bytes{2}));

  {
    // No server to move to: what waits for NATS reaches its bound.
    Frozen frozen(*nats_, {0, 1, 2});
    Flood flood(*host, 8000, [&] { return a->count("more than NATS takes") > 0; });
    EXPECT_TRUE(flood.ended(90s)) << "the node stopped reading its clients";
    EXPECT_TRUE(passes(*localViewer, *localHost, Bytes{3}));
    if (HasFailure()) frozen.thaw();
  }
  // The pairing that found the queue full was closed, with why.
  while (host->read()) {
  }
  EXPECT_EQ(host->closeCode(), 1013);
  EXPECT_GE(a->count("more than NATS takes"), 1u);
  // Once the servers read again, pairings across nodes work again.
  auto crossHost = client(*a, kKeyC, "host");
  ASSERT_TRUE(known(1, kKeyC, "host"));
  auto crossViewer = client(*b, kKeyC, "viewer");
  EXPECT_TRUE(passes(*crossViewer, *crossHost, Bytes{5}));
  EXPECT_TRUE(passes(*localHost, *localViewer, Bytes{6}));
}

TEST_F(ClusterTest, WithoutNatsANodeServesItsOwnRoomsAndRefusesJoinsAcrossNodesWith503) {
  const auto nowhere = "nats://127.0.0.1:" + std::to_string(NatsCluster::freePort());
  RelayProcess alone({"--cluster", nowhere, "--cluster-key", keyFile_});
  auto host = join(alone, kKeyA, "host");
  ASSERT_TRUE(alone.waitForLine("joined"));
  auto viewer = join(alone, kKeyA, "viewer");
  ASSERT_TRUE(host && viewer && viewer->write(scope, Bytes{4}));
  auto message = host->read(scope);
  ASSERT_TRUE(message) << message.error().text;
  EXPECT_EQ(message->data, Bytes{4});
  // A viewer whose host is not here might find it on another node: not now.
  TestWebSocketClient elsewhere;
  EXPECT_EQ(elsewhere.open(alone.port(), "/direct/v1", headersFor(kKeyB, "viewer")), 503);

  // The same once a running cluster is lost whole.
  auto b = node(1);
  nats_.reset();
  ASSERT_TRUE(b->waitForLine("cluster: out of reach"));
  TestWebSocketClient lost;
  EXPECT_EQ(lost.open(b->port(), "/direct/v1", headersFor(kKeyB, "viewer")), 503);
}


// ---- what comes from NATS ----

bool isLinkSubject(const std::string& subject) { return subject.find(".link.") != std::string::npos; }

TEST_F(ClusterTest, WhatAClientWithoutTheKeyPublishesIsDroppedAndTheRoomsGoOn) {
  auto a = node(0);
  auto b = node(1);
  NatsSpy spy(nats_->url(1));
  // Reads give up with the test's scope, so that a forgery taken fails the test rather than hangs it.
  auto host = join(*a, kKeyA, "host");
  auto waiting = join(*a, kKeyB, "host");  // a host whose viewer is yet to come
  ASSERT_TRUE(known(1, kKeyA, "host") && known(1, kKeyB, "host"));
  auto viewer = join(*b, kKeyA, "viewer");
  ASSERT_TRUE(host && waiting && viewer);
  ASSERT_TRUE(viewer->write(scope, Bytes{1}));
  ASSERT_TRUE(host->read(scope));
  ASSERT_TRUE(host->write(scope, Bytes{2}));
  ASSERT_TRUE(viewer->read(scope));

  // What any client of NATS sees: room and link subjects, node and link ids.
  const auto seen = spy.messages();
  std::set<std::string> subjects;
  std::string someNode, someLink;
  for (const auto& message : seen) {
    if (message.subject.find(".reply.") == std::string::npos) subjects.insert(message.subject);
    if (auto it = message.headers.find("Orvalis-Node"); it != message.headers.end()) someNode = it->second;
    if (auto it = message.headers.find("Orvalis-Link"); it != message.headers.end()) someLink = it->second;
  }
  ASSERT_TRUE(std::ranges::any_of(subjects, isLinkSubject));
  ASSERT_FALSE(someNode.empty());

  // Each operation, as the nodes say it and with the names that an older
  // node reads, without a MAC and with a MAC taken from a real message.
  const std::string longReason(400, 'x');
  const std::vector<relay::BusHeaders> forgeries = {
      {{"Orvalis-Op", "claim"}, {"Orvalis-Node", "0123456789abcdef01234567"}},
      {{"Orvalis-Op", "join"}, {"Orvalis-Node", "0123456789abcdef01234567"}, {"Orvalis-Link", "76543210fedcba9876543210"}},
      {{"Orvalis-Op", "resend"}, {"Orvalis-Seq", "0"}, {"Orvalis-From", "0"}},
      {{"Orvalis-Op", "resend"}, {"Orvalis-Seq", "1"}, {"Orvalis-From", "1"}},
      {{"Orvalis-Op", "end"}, {"Orvalis-Close", "1005 " + longReason}},
      {{"Orvalis-Op", "hosted"}, {"Orvalis-Node", "0123456789abcdef01234567"}},
      {{"Orvalis-Seq", "3"}},
      {{"Orvalis-Op", "message"}, {"Orvalis-Seq", "3"}},
  };
  const std::string stolenMac = seen.front().headers.contains("Orvalis-Mac") ? seen.front().headers.at("Orvalis-Mac") : "";
  const std::string forgedPayload = "forged";
  const std::string hugePayload(100'000, 'f');
  for (const auto& subject : subjects)
    for (auto headers : forgeries)
      for (const std::string& mac : {std::string(), stolenMac}) {
        if (!mac.empty()) headers["Orvalis-Mac"] = mac;
        headers["Orvalis-Time"] = std::to_string(unixNow());
        headers["Orvalis-Nonce"] = "0a";
        const bool message = !headers.contains("Orvalis-Op") || headers.at("Orvalis-Op") == "message";
        for (const std::string& payload : message ? std::vector<std::string>{forgedPayload, hugePayload}
                                                  : std::vector<std::string>{""})
          publishRaw(spy.connection(), {.subject = subject, .reply = {}, .headers = headers, .payload = payload});
      }
  // And every real message again, as it was.
  for (const auto& message : seen) publishRaw(spy.connection(), message);
  ASSERT_TRUE(a->waitForLine("cluster: dropped"));
  ASSERT_TRUE(b->waitForLine("cluster: dropped"));

  // The pairing goes on, with nothing forged in it.
  ASSERT_TRUE(viewer->write(scope, Bytes{3}));
  auto got = host->read(scope);
  ASSERT_TRUE(got) << got.error().text;
  EXPECT_EQ(got->data, Bytes{3});
  ASSERT_TRUE(host->write(scope, Bytes{4}));
  got = viewer->read(scope);
  ASSERT_TRUE(got) << got.error().text;
  EXPECT_EQ(got->data, Bytes{4});
  // The room whose host waits still takes its viewer, from either node.
  auto late = client(*b, kKeyB, "viewer");
  ASSERT_TRUE(late->send(true, Bytes{5}));
  got = waiting->read(scope);
  ASSERT_TRUE(got) << got.error().text;
  EXPECT_EQ(got->data, Bytes{5});
}

TEST_F(ClusterTest, FieldsOutOfBoundsInAnAuthenticMessageAreCutOrDropped) {
  auto a = node(0);
  auto b = node(1);
  NatsSpy spy(nats_->url(1));
  auto host = client(*a, kKeyA, "host");
  ASSERT_TRUE(known(1, kKeyA, "host"));
  auto viewer = client(*b, kKeyA, "viewer");
  ASSERT_TRUE(b->waitForLine("paired"));
  ASSERT_TRUE(host->send(true, Bytes{1}));
  ASSERT_TRUE(viewer->read());
  std::string toViewer;  // the subject of the pairing towards the viewer's node
  for (const auto& message : spy.messages())
    if (isLinkSubject(message.subject) && message.payload == std::string(1, '\1')) toViewer = message.subject;
  ASSERT_FALSE(toViewer.empty());

  // A message past the relay's largest is dropped; the real second one passes.
  ClusterMessage tooLong;
  tooLong.op = ClusterOp::message;
  tooLong.seq = 2;
  tooLong.payload.assign(kMaxRelayMessage + 1, 'L');
  publishRaw(spy.connection(), relay::sealClusterMessage(tooLong, toViewer, {}, kClusterKey, unixNow(), "01"));
  ASSERT_TRUE(b->waitForLine("cluster: dropped"));
  ASSERT_TRUE(host->send(true, Bytes{2}));
  auto got = viewer->read();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->data, Bytes{2});

  // An end with a status never sent on the wire and a reason longer than a
  // close frame holds, cut within a character: the viewer is closed with
  // 1000, and its node goes on.
  ClusterMessage end;
  end.op = ClusterOp::end;
  end.seq = 3;
  end.closeStatus = 1005;
  for (int i = 0; i < 200; ++i) end.closeReason += "\xc3\xa9";
  publishRaw(spy.connection(), relay::sealClusterMessage(end, toViewer, {}, kClusterKey, unixNow(), "02"));
  // The viewer reads its close, which ends the close handshake; then its node
  // lets it go, before the next client comes.
  EXPECT_FALSE(viewer->read());
  EXPECT_EQ(viewer->closeCode(), 1000);
  ASSERT_TRUE(b->waitForLine("disconnected"));
  auto next = client(*b, kKeyB, "host");
  ASSERT_TRUE(next->send(true, Bytes{7}));
}


// ---- setting up the cluster ----

// Runs a program to its end: its exit status and what it wrote to stderr.
std::pair<int, std::string> runToEnd(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  int err[2];
  if (pipe2(err, O_CLOEXEC) != 0) return {-1, {}};
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(err[1], STDERR_FILENO);
    execve(argv[0], argv.data(), environ);
    _exit(127);
  }
  close(err[1]);
  std::string text;
  char chunk[4096];
  for (ssize_t n; (n = read(err[0], chunk, sizeof chunk)) > 0;) text.append(chunk, static_cast<std::size_t>(n));
  close(err[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, text};
}

// One nats-server with options of its own (a user, TLS), for as long as it lives.
class NatsServer {
 public:
  explicit NatsServer(std::vector<std::string> options) : port_(NatsCluster::freePort()) {
    std::vector<std::string> args = {"/usr/sbin/nats-server", "-a", "127.0.0.1", "-p", std::to_string(port_)};
    args.insert(args.end(), options.begin(), options.end());
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      const int null = ::open("/dev/null", O_WRONLY);
      dup2(null, STDOUT_FILENO);
      dup2(null, STDERR_FILENO);
      execve(argv[0], argv.data(), environ);
      _exit(127);
    }
    // Listening once a connection is taken.
    for (int i = 0; i < 500 && !accepts(); ++i) std::this_thread::sleep_for(10ms);
  }
  ~NatsServer() {
    ::kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  std::uint16_t port() const { return port_; }

 private:
  bool accepts() const {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port_);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return ok;
  }
  std::uint16_t port_;
  pid_t pid_ = -1;
};

class ClusterSetUpTest : public ::testing::Test {
 protected:
  // A relay whose NATS server refuses it (a wrong password, a certificate for
  // another name). The NATS client, trying again in the background, now and
  // then gives up at once and closes its connection for good, and the relay
  // then stops at start ("cannot subscribe"): a fault of the client's, which a
  // fresh relay meets again but once in a few tries.
  static std::unique_ptr<RelayProcess> startRefused(const std::vector<std::string>& options) {
    for (int attempt = 0; attempt < 5; ++attempt) {
      try {
        return std::make_unique<RelayProcess>(options);
      } catch (const std::runtime_error&) {
      }
    }
    return nullptr;
  }

  void SetUp() override {
    if (!RelayProcess::available()) GTEST_SKIP() << "orvalis-relay is not built";
    if (!NatsCluster::available()) GTEST_SKIP() << "nats-server is not installed";
    keyFile_ = writeFile(dir_, "cluster.key", hexOf(kClusterKey) + "\n");
  }
  TempDir dir_;
  std::string keyFile_;
};

TEST_F(ClusterSetUpTest, TheRelayRefusesToStartWithAKeyOrPasswordOthersCouldSee) {
  const auto relay = (std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path() / "programs" /
                      "orvalis-relay").string();
  const auto& certs = testing::testCertDir();
  const std::string url = "nats://127.0.0.1:" + std::to_string(NatsCluster::freePort());
  const std::string userUrl = "nats://relay@127.0.0.1:" + std::to_string(NatsCluster::freePort());
  const auto openKey = writeFile(dir_, "open.key", hexOf(kClusterKey) + "\n", 0644);
  const auto groupKey = writeFile(dir_, "group.key", hexOf(kClusterKey) + "\n", 0640);
  const auto shortKey = writeFile(dir_, "short.key", hexOf(kClusterKey).substr(2) + "\n");
  const auto openPassword = writeFile(dir_, "open.password", "secret\n", 0644);
  std::filesystem::create_symlink(keyFile_, dir_.path() / "linked.key");
  struct Case {
    const char* what;
    std::vector<std::string> options;
    std::string says;
  };
  const std::vector<Case> cases = {
      {"no key", {"--cluster", url}, "--cluster needs --cluster-key"},
      {"key readable by others", {"--cluster", url, "--cluster-key", openKey}, "open to its group or others"},
      {"key readable by the group", {"--cluster", url, "--cluster-key", groupKey}, "open to its group or others"},
      {"key through a link", {"--cluster", url, "--cluster-key", (dir_.path() / "linked.key").string()}, "--cluster-key"},
      {"key too short", {"--cluster", url, "--cluster-key", shortKey}, "not 64 hexadecimal characters"},
      {"password in the URL", {"--cluster", "nats://relay:secret@127.0.0.1:4222", "--cluster-key", keyFile_},
       "use --cluster-password-file"},
      {"user without a password file", {"--cluster", userUrl, "--cluster-key", keyFile_}, "--cluster-password-file"},
      {"password file readable by others",
       {"--cluster", userUrl, "--cluster-key", keyFile_, "--cluster-password-file", openPassword},
       "open to its group or others"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {relay, "--listen", "127.0.0.1:0", "--cert", certs + "/server.pem", "--key",
                                     certs + "/server.key"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    const auto [status, said] = runToEnd(args);
    EXPECT_NE(status, 0) << c.what;
    EXPECT_NE(said.find(c.says), std::string::npos) << c.what << ": " << said;
    EXPECT_EQ(said.find("secret"), std::string::npos) << c.what;
  }
}

TEST_F(ClusterSetUpTest, ThePasswordComesFromAFileAndAWrongOneIsLoggedWithWhy) {
  NatsServer nats({"--user", "relay", "--pass", "right-password"});
  const std::string url = "nats://relay@127.0.0.1:" + std::to_string(nats.port());
  const auto right = writeFile(dir_, "right", "right-password\n");
  const auto wrong = writeFile(dir_, "wrong", "wrong-password\n");
  RelayProcess good({"--cluster", url, "--cluster-key", keyFile_, "--cluster-password-file", right});
  EXPECT_TRUE(good.waitForLine("cluster: connected"));
  const auto refused = startRefused({"--cluster", url, "--cluster-key", keyFile_, "--cluster-password-file", wrong});
  ASSERT_TRUE(refused);
  EXPECT_TRUE(refused->waitForLine("cluster: cannot connect yet (Authorization Violation)"));
  EXPECT_EQ(refused->count("cluster: connected"), 0u);
}

TEST_F(ClusterSetUpTest, ATlsServerWhoseCertificateIsForAnotherNameIsLoggedWithWhy) {
  const auto& certs = testing::testCertDir();
  NatsServer right({"--tls", "--tlscert", certs + "/server.pem", "--tlskey", certs + "/server.key"});
  NatsServer other({"--tls", "--tlscert", certs + "/otherhost.pem", "--tlskey", certs + "/otherhost.key"});
  RelayProcess trusted({"--cluster", "tls://localhost:" + std::to_string(right.port()), "--cluster-key", keyFile_,
                        "--cluster-ca", certs + "/ca.pem"});
  EXPECT_TRUE(trusted.waitForLine("cluster: connected"));
  const auto misnamed = startRefused({"--cluster", "tls://localhost:" + std::to_string(other.port()), "--cluster-key",
                                      keyFile_, "--cluster-ca", certs + "/ca.pem"});
  ASSERT_TRUE(misnamed);
  EXPECT_TRUE(misnamed->waitForLine("cluster: cannot connect yet (SSL handshake error"));
  EXPECT_EQ(misnamed->count("cluster: connected"), 0u);
}

// The NATS client and OpenSSL each free OpenSSL's compression methods at exit:
// once both did, a node on NATS over TLS crashed as it stopped, most times.
TEST_F(ClusterSetUpTest, ANodeOnNatsOverTlsStopsCleanly) {
  const auto& certs = testing::testCertDir();
  NatsServer server({"--tls", "--tlscert", certs + "/server.pem", "--tlskey", certs + "/server.key"});
  for (int run = 0; run < 5; ++run) {
    RelayProcess relay({"--cluster", "tls://localhost:" + std::to_string(server.port()), "--cluster-key", keyFile_,
                        "--cluster-ca", certs + "/ca.pem"});
    ASSERT_TRUE(relay.waitForLine("cluster: connected"));
    const int status = relay.stop();
    ASSERT_TRUE(WIFEXITED(status)) << "run " << run << " ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
}

}  // namespace
}  // namespace orvalis
