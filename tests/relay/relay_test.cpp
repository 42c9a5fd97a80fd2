// orvalis-relay as hosts and viewers see it: rooms, pairing, limits, refusals.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "link/route.h"
#include "rendezvous/relay_socket.h"
#include "support/relay_admission.h"
#include "support/relay_process.h"
#include "support/websocket_peers.h"

namespace orvalis {
namespace {

using testing::ClientAddresses;
using testing::RelayLaunch;
using testing::RelayProcess;
using testing::TestWebSocketClient;
using namespace std::chrono_literals;

using testing::headersFor;
using testing::Headers;
using testing::kKeyA;
using testing::kKeyB;

Bytes keyOf(int i) { return Bytes(32, static_cast<std::uint8_t>(i)); }

// A TCP connection to the relay on 127.0.0.1 that never starts TLS.
class PlainConnection {
 public:
  explicit PlainConnection(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval timeout{10, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~PlainConnection() { close(fd_); }
  PlainConnection(const PlainConnection&) = delete;
  PlainConnection& operator=(const PlainConnection&) = delete;

  bool connected() const { return connected_; }
  int fd() const { return fd_; }

 private:
  int fd_;
  bool connected_ = false;
};

std::vector<std::unique_ptr<PlainConnection>> openPlain(std::uint16_t port, int count) {
  std::vector<std::unique_ptr<PlainConnection>> connections;
  for (int i = 0; i < count; ++i) connections.push_back(std::make_unique<PlainConnection>(port));
  return connections;
}

class RelayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!RelayProcess::available()) GTEST_SKIP() << "orvalis-relay is not built";
  }
  void start(const std::vector<std::string>& options = {}) { start(RelayLaunch{.options = options}); }
  void start(const RelayLaunch& launch) {
    relay_ = std::make_unique<RelayProcess>(launch);
    route_.URL = relay_->url();
    route_.STUN = false;
  }
  std::unique_ptr<RelayConnection> join(const Bytes& key, const std::string& role) {
    auto connection = route_.socket(scope, key, role);
    EXPECT_TRUE(connection) << connection.error().text;
    return connection ? std::move(*connection) : nullptr;
  }
  // A client that can send text and see close statuses.
  std::unique_ptr<TestWebSocketClient> client(const Bytes& key, const std::string& role) {
    auto client = std::make_unique<TestWebSocketClient>();
    EXPECT_EQ(client->open(relay_->port(), "/direct/v1", headersFor(key, role)), 101);
    return client;
  }
  std::unique_ptr<TestWebSocketClient> viewer(const Bytes& key) { return client(key, "viewer"); }

  // The host sends whole messages until the relay gives up on a viewer that
  // reads nothing: its socket buffers fill, then its queue at the relay.
  // Returns how many the host sent.
  int floodUntilTheViewerIsDropped(TestWebSocketClient& host, const Bytes& message) {
    const auto limit = std::chrono::steady_clock::now() + 30s;
    int sent = 0;
    while (!relay_->waitForLine(kDropped, 0ms) && std::chrono::steady_clock::now() < limit && host.send(true, message))
      ++sent;
    return sent;
  }
  static constexpr const char* kDropped = "closing: 1008 (send queue full)";

  ScopePtr scope = Scope::root();
  std::unique_ptr<RelayProcess> relay_;
  Route route_;
};

TEST_F(RelayTest, PassesMessagesAsBinaryBetweenTheHostAndViewerOfOneRoomOnly) {
  start();
  auto hostA = join(kKeyA, "host");
  auto hostB = join(kKeyB, "host");
  ASSERT_TRUE(relay_->waitForLine("joined"));
  auto viewerA = join(kKeyA, "viewer");
  auto viewerB = viewer(kKeyB);
  ASSERT_TRUE(hostA && hostB && viewerA);

  const Bytes offer(kMaxRelayMessage, 0x5a);
  ASSERT_TRUE(viewerA->write(scope, offer));
  ASSERT_TRUE(viewerB->send(false, Bytes{'b'}));
  auto toA = hostA->read(scope);
  auto toB = hostB->read(scope);
  ASSERT_TRUE(toA && toB);
  EXPECT_TRUE(toA->binary);
  EXPECT_EQ(toA->data, offer);
  EXPECT_TRUE(toB->binary);  // sent as text, delivered as binary all the same
  EXPECT_EQ(toB->data, Bytes{'b'});

  ASSERT_TRUE(hostA->write(scope, Bytes{1, 2, 3}));
  auto answer = viewerA->read(scope);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->data, (Bytes{1, 2, 3}));

  // The token never appears in the relay's output.
  for (const auto& line : relay_->lines()) {
    EXPECT_EQ(line.find(roomToken(kKeyA)), std::string::npos) << line;
    EXPECT_EQ(line.find(roomToken(kKeyB)), std::string::npos) << line;
  }
}

TEST_F(RelayTest, KeepsAnEarlyViewersMessagesForTheHost) {
  start();
  auto early = join(kKeyA, "viewer");
  ASSERT_TRUE(early);
  ASSERT_TRUE(early->write(scope, Bytes{'o', 'f', 'f', 'e', 'r'}));
  ASSERT_TRUE(relay_->waitForLine("viewer room"));
  auto host = join(kKeyA, "host");
  ASSERT_TRUE(host);
  auto offer = host->read(scope);
  ASSERT_TRUE(offer) << offer.error().text;
  EXPECT_EQ(offer->data, (Bytes{'o', 'f', 'f', 'e', 'r'}));
}

TEST_F(RelayTest, ClosesAnEarlySenderThatKeepsTooMuchWaiting) {
  start({"--max-pending", "2"});
  auto early = viewer(kKeyA);
  for (std::uint8_t i = 0; i < 3; ++i) ASSERT_TRUE(early->send(true, Bytes{i}));
  EXPECT_FALSE(early->read());
  EXPECT_EQ(early->closeCode(), 1008);
}

TEST_F(RelayTest, ANewHostReplacesTheOlderOne) {
  start();
  auto older = join(kKeyA, "host");
  ASSERT_TRUE(relay_->waitForLine("joined"));
  auto newer = join(kKeyA, "host");
  ASSERT_TRUE(older && newer);
  EXPECT_FALSE(older->read(scope));
  auto viewerA = join(kKeyA, "viewer");
  ASSERT_TRUE(viewerA->write(scope, Bytes{7}));
  auto message = newer->read(scope);
  ASSERT_TRUE(message);
  EXPECT_EQ(message->data, Bytes{7});
}

TEST_F(RelayTest, AViewerWaitsForItsHostOnlySoLong) {
  start({"--viewer-wait", "0.2"});
  auto waiting = viewer(kKeyA);
  EXPECT_FALSE(waiting->read());
  EXPECT_EQ(waiting->closeCode(), 1013);
  EXPECT_TRUE(relay_->waitForLine("gave up waiting for a host"));
}

TEST_F(RelayTest, RefusesASecondViewerWhileOneIsThere) {
  start();
  auto first = viewer(kKeyA);
  TestWebSocketClient second;
  EXPECT_EQ(second.open(relay_->port(), "/direct/v1", headersFor(kKeyA, "viewer")), 409);
  TestWebSocketClient otherRoom;
  EXPECT_EQ(otherRoom.open(relay_->port(), "/direct/v1", headersFor(kKeyB, "viewer")), 101);
}

TEST_F(RelayTest, ClosesTheSenderOfAnOversizedMessageAndEndsThePairing) {
  start();
  auto host = join(kKeyA, "host");
  ASSERT_TRUE(relay_->waitForLine("joined"));
  auto sender = viewer(kKeyA);
  // The limit holds for the whole message: here its second frame crosses it.
  ASSERT_TRUE(sender->sendInTwoFrames(Bytes(kMaxRelayMessage + 1, 1), kMaxRelayMessage));
  EXPECT_FALSE(sender->read());
  EXPECT_EQ(sender->closeCode(), 1009);
  EXPECT_FALSE(host->read(scope));
}

TEST_F(RelayTest, DeliversWhatWasQueuedBeforeClosingTheOtherSide) {
  start();
  auto host = join(kKeyA, "host");
  ASSERT_TRUE(relay_->waitForLine("joined"));
  auto leaving = viewer(kKeyA);
  for (std::uint8_t i = 1; i <= 3; ++i) ASSERT_TRUE(leaving->send(true, Bytes(1000, i)));
  leaving->close();
  for (std::uint8_t i = 1; i <= 3; ++i) {
    auto message = host->read(scope);
    ASSERT_TRUE(message) << int(i) << ": " << message.error().text;
    EXPECT_EQ(message->data, Bytes(1000, i));
  }
  EXPECT_FALSE(host->read(scope));
}

TEST_F(RelayTest, RefusesBadPathsTokensAndRoles) {
  start();
  const std::string token = roomToken(kKeyA);
  std::string upper = token;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    std::string target;
    Headers headers;
    int status;
  };
  const std::vector<Case> cases = {
      {"/direct/v1", headersFor(kKeyA, "host"), 101},
      {"/", headersFor(kKeyA, "host"), 404},
      {"/direct/v2", headersFor(kKeyA, "host"), 404},
      {"/direct/v1?x=1", headersFor(kKeyA, "host"), 404},
      {"/direct/v1", {{"X-Orvalis-Role", "host"}}, 401},
      {"/direct/v1", {{"Authorization", "Bearer " + token.substr(1)}, {"X-Orvalis-Role", "host"}}, 401},
      {"/direct/v1", {{"Authorization", "Bearer " + token + "0"}, {"X-Orvalis-Role", "host"}}, 401},
      {"/direct/v1", {{"Authorization", "Bearer " + upper}, {"X-Orvalis-Role", "host"}}, 401},
      {"/direct/v1", {{"Authorization", "bearer " + token}, {"X-Orvalis-Role", "host"}}, 401},
      {"/direct/v1", {{"Authorization", "Bearer " + token}}, 400},
      {"/direct/v1", {{"Authorization", "Bearer " + token}, {"X-Orvalis-Role", "Host"}}, 400},
      {"/direct/v1", {{"Authorization", "Bearer " + token}, {"X-Orvalis-Role", "admin"}}, 400},
  };
  for (const auto& test : cases) {
    TestWebSocketClient client;
    EXPECT_EQ(client.open(relay_->port(), test.target, test.headers), test.status) << test.target;
  }
}

TEST_F(RelayTest, DropsAConnectionThatStopsAnsweringPings) {
  // The answering host must answer each ping within this bound, however busy the machine.
  start({"--idle-timeout", "3"});
  TestWebSocketClient silent;  // connected, but reads nothing, so pings go unanswered
  ASSERT_EQ(silent.open(relay_->port(), "/direct/v1", headersFor(kKeyA, "host")), 101);
  // Another host answers pings within its read, so it outlives the silent one.
  auto answering = join(kKeyB, "host");
  Result<RelayConnection::Message> message = fail("not read");
  std::thread reader([&] { message = answering->read(scope); });
  EXPECT_TRUE(relay_->waitForLine("disconnected"));
  EXPECT_FALSE(silent.read());
  std::this_thread::sleep_for(std::chrono::milliseconds(3500));  // past the idle bound
  auto viewerB = join(kKeyB, "viewer");
  if (!viewerB || !viewerB->write(scope, Bytes{5})) scope->cancel();
  reader.join();
  ASSERT_TRUE(message) << message.error().text;
  EXPECT_EQ(message->data, Bytes{5});
}

TEST_F(RelayTest, ClosesASenderThatLeavesAMessageUnfinished) {
  start({"--message-timeout", "0.5"});
  auto host = client(kKeyA, "host");
  auto viewer = this->viewer(kKeyA);
  ASSERT_TRUE(relay_->waitForLine("paired"));
  // A whole message in two frames is passed on...
  ASSERT_TRUE(host->sendInTwoFrames(Bytes(300, 7), 100));
  auto whole = viewer->read();
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->data, Bytes(300, 7));
  // ...one whose second frame never comes ends its sender's connection (the
  // read's own guard is 10 s, far beyond the bound), and the pairing.
  ASSERT_TRUE(host->sendFirstFrame(Bytes(100, 1)));
  EXPECT_FALSE(host->read());
  EXPECT_EQ(host->closeCode(), 1008);
  EXPECT_TRUE(relay_->waitForLine("closing: 1008 (message not completed in time)"));
  EXPECT_FALSE(viewer->read());
}

TEST_F(RelayTest, BoundsConnectionsPerAddress) {
  // The handshakes here must not run into the handshake bound, however slow the machine.
  start({"--max-per-address", "2", "--handshake-timeout", "120"});
  TestWebSocketClient first, second, third;
  EXPECT_EQ(first.open(relay_->port(), "/direct/v1", headersFor(kKeyA, "host")), 101);
  EXPECT_EQ(second.open(relay_->port(), "/direct/v1", headersFor(kKeyB, "host")), 101);
  EXPECT_EQ(third.open(relay_->port(), "/direct/v1", headersFor(kKeyB, "viewer")), 0);
  EXPECT_TRUE(relay_->waitForLine("too many connections"));
  first.close();
  second.close();
  ASSERT_TRUE(relay_->waitForLine("disconnected"));
}

TEST_F(RelayTest, DropsAClientThatNeverStartsTlsAfterTheHandshakeTime) {
  // Nothing has to finish within this short bound: the client sends nothing at all.
  start({"--handshake-timeout", "0.2"});
  PlainConnection silent(relay_->port());
  ASSERT_TRUE(silent.connected());
  char byte;
  EXPECT_EQ(recv(silent.fd(), &byte, 1, 0), 0);  // closed by the relay, well within the 10 s receive bound
  EXPECT_TRUE(relay_->waitForLine("handshake timed out"));
}

TEST_F(RelayTest, DropsAViewerWhoseQueueFillsAndTellsItsHost) {
  start({"--max-queue", "4"});
  auto host = client(kKeyA, "host");
  ASSERT_TRUE(relay_->waitForLine("joined"));
  auto stalled = viewer(kKeyA);  // reads nothing until the relay has given up on it
  ASSERT_TRUE(relay_->waitForLine("paired"));
  const Bytes message(kMaxRelayMessage, 0x42);
  const int sent = floodUntilTheViewerIsDropped(*host, message);
  ASSERT_TRUE(relay_->waitForLine(kDropped));

  // The host is told that its peer was dropped, not that it left.
  EXPECT_FALSE(host->read());
  EXPECT_EQ(host->closeCode(), 4000);
  // The viewer finds whole messages and then the close, right behind the one
  // that was on its way when its queue filled.
  int received = 0;
  while (auto got = stalled->read()) {
    ASSERT_EQ(got->data, message) << received;
    ++received;
  }
  EXPECT_EQ(stalled->closeCode(), 1008);
  EXPECT_LT(received, sent);
}

TEST_F(RelayTest, DropsAClientThatReadsNothingOnceItsCloseIsDue) {
  // The closing bound is the handshake bound: short, but ample for the handshakes here.
  start({"--max-queue", "4", "--handshake-timeout", "3"});
  auto host = client(kKeyA, "host");
  ASSERT_TRUE(relay_->waitForLine("joined"));
  auto stalled = viewer(kKeyA);
  ASSERT_TRUE(relay_->waitForLine("paired"));
  floodUntilTheViewerIsDropped(*host, Bytes(kMaxRelayMessage, 0x42));
  ASSERT_TRUE(relay_->waitForLine(kDropped));
  // Its close cannot get past the write it never reads: the relay lets it go
  // after the closing bound rather than at the idle time-out (60 s).
  EXPECT_TRUE(relay_->waitForLine("disconnected: closing timed out", 30s));
}

TEST_F(RelayTest, KeepsServingWhileNobodyReadsItsLog) {
  start({"--max-per-address", "10000", "--max-half-open-per-address", "10000"});
  relay_->holdOutput(true);
  // Each of these logs two lines (a connection that ends before its request
  // is only counted): together far more than the pipe and the relay's own log
  // buffer hold. Several at once, as each takes a TLS handshake.
  std::vector<std::thread> clients;
  std::atomic<int> answered{0};
  for (int t = 0; t < 8; ++t) {
    clients.emplace_back([&] {
      for (int i = 0; i < 190; ++i) {
        TestWebSocketClient refused;
        if (refused.open(relay_->port(), "/nowhere", {}) == 404) ++answered;
      }
    });
  }
  for (auto& client : clients) client.join();
  ASSERT_EQ(answered, 8 * 190);
  // The relay works through all of those first; a slow machine may take a while.
  route_.timing.socketAttempt = std::chrono::minutes(1);
  auto host = join(kKeyA, "host");
  auto viewerA = join(kKeyA, "viewer");
  ASSERT_TRUE(host && viewerA);
  ASSERT_TRUE(viewerA->write(scope, Bytes{1}));
  auto message = host->read(scope);
  ASSERT_TRUE(message) << message.error().text;
  EXPECT_EQ(message->data, Bytes{1});

  relay_->holdOutput(false);
  EXPECT_TRUE(relay_->waitForLine("log lines dropped"));
}

TEST_F(RelayTest, RestsWhileOutOfDescriptorsAndServesAgainWhenSomeAreFree) {
  start(RelayLaunch{.options = {"--max-connections", "1000", "--max-per-address", "1000", "--max-half-open-per-address", "1000",
                                "--handshake-timeout", "60"},
                    .openFiles = rlimit{40, 40}});
  // More connections than descriptors: the excess waits in the listen queue.
  auto waiting = openPlain(relay_->port(), 60);
  ASSERT_TRUE(relay_->waitForLine("cannot accept connections"));
  const auto before = relay_->cpuTime();
  std::this_thread::sleep_for(1s);
  // A listener that retried at once would spend the whole second; this bound is generous.
  EXPECT_LT(relay_->cpuTime() - before, 250ms);
  EXPECT_EQ(relay_->count("cannot accept connections"), 1u);

  waiting.clear();
  TestWebSocketClient host;
  EXPECT_EQ(host.open(relay_->port(), "/direct/v1", headersFor(kKeyA, "host")), 101);
  EXPECT_TRUE(relay_->waitForLine("accepting connections again"));
}

TEST_F(RelayTest, TakesTheWholeOpenFileLimitAndBoundsConnectionsBelowIt) {
  struct Case {
    rlimit openFiles;
    int connections;
    bool someShed;  // by the connection bound, before descriptors run out
  };
  // Soft below hard: the relay raises it. A low hard limit: the default bound
  // comes down below it (32 connections, 24 of them in their handshake).
  const std::vector<Case> cases = {{{48, 256}, 100, false}, {{64, 64}, 80, true}};
  for (const auto& test : cases) {
    SCOPED_TRACE(test.openFiles.rlim_max);
    start(RelayLaunch{.options = {"--max-per-address", "1000", "--max-half-open-per-address", "1000", "--handshake-timeout", "120",
                                  "--pressed-handshake-timeout", "120"},
                      .openFiles = test.openFiles});
    auto connections = openPlain(relay_->port(), test.connections);
    // Accepted after all of those, so the relay has dealt with them by its answer.
    TestWebSocketClient host;
    ASSERT_EQ(host.open(relay_->port(), "/direct/v1", headersFor(kKeyA, "host")), 101);
    pollfd oldest{.fd = connections.front()->fd(), .events = POLLIN, .revents = 0};
    // A shed connection is closed before the host's is taken; only its end may still be on the way.
    EXPECT_EQ(poll(&oldest, 1, test.someShed ? 10'000 : 0), test.someShed ? 1 : 0);
    EXPECT_EQ(relay_->count("cannot accept connections"), 0u);
  }
}

TEST_F(RelayTest, CountsAnIPv6ClientByItsSlash64AndAnIPv4ClientByItsAddress) {
  if (!std::getenv("ORVALIS_TEST_NETNS")) GTEST_SKIP() << "needs the IPv6 addresses of the test network namespace";
  start(RelayLaunch{.options = {"--max-per-address", "2"}, .listen = "[::]:0"});
  struct Case {
    ClientAddresses addresses;
    int status;
  };
  const std::vector<Case> cases = {
      {{"::1", "fd00:99::1"}, 101},
      {{"::1", "fd00:99::2"}, 101},
      {{"::1", "fd00:99::3"}, 0},  // a third address of the same /64
      {{"::1", "fd00:99:0:1::1"}, 101},
      // IPv4 clients seen on an IPv6 socket count by their own address.
      {{"127.0.0.1", "127.0.0.1"}, 101},
      {{"127.0.0.1", "127.0.0.2"}, 101},
      {{"127.0.0.1", "127.0.0.3"}, 101},
      {{"127.0.0.1", "127.0.0.3"}, 101},
      {{"127.0.0.1", "127.0.0.3"}, 0},
  };
  std::vector<std::unique_ptr<TestWebSocketClient>> open;
  for (int i = 0; const auto& test : cases) {
    open.push_back(std::make_unique<TestWebSocketClient>());
    EXPECT_EQ(open.back()->open(relay_->port(), "/direct/v1", headersFor(keyOf(++i), "host"), test.addresses), test.status)
        << test.addresses.client;
  }
}

// Connections in their TLS or upgrade handshake cost a client no more than a
// TCP handshake: an address holds fewer of them than of upgraded ones.
TEST_F(RelayTest, BoundsHandshakesPerAddressBelowUpgradedConnections) {
  start({"--max-per-address", "4", "--max-half-open-per-address", "2", "--handshake-timeout", "120"});
  const ClientAddresses upgrading{.server = "127.0.0.1", .client = "127.0.0.3"};
  std::vector<std::unique_ptr<TestWebSocketClient>> hosts;
  for (int i = 1; i <= 5; ++i) {
    hosts.push_back(std::make_unique<TestWebSocketClient>());
    EXPECT_EQ(hosts.back()->open(relay_->port(), "/direct/v1", headersFor(keyOf(i), "host"), upgrading), i <= 4 ? 101 : 0) << i;
  }

  auto silent = openPlain(relay_->port(), 2);
  PlainConnection third(relay_->port());
  char byte;
  EXPECT_EQ(recv(third.fd(), &byte, 1, 0), 0);  // closed at once, not after the handshake bound
  TestWebSocketClient sameAddress, otherAddress;
  EXPECT_EQ(sameAddress.open(relay_->port(), "/direct/v1", headersFor(kKeyA, "host")), 0);
  EXPECT_EQ(otherAddress.open(relay_->port(), "/direct/v1", headersFor(kKeyA, "host"), {.server = "127.0.0.1", .client = "127.0.0.2"}),
            101);
}

// Silent connections fill the slots that connections in their handshake may
// use; hosts still get in, each in the place of the oldest of them.
TEST_F(RelayTest, ShedsTheOldestHandshakesSoThatHostsStillGetIn) {
  // Eight slots, two of them only for upgraded connections.
  start({"--max-connections", "8", "--max-per-address", "100", "--max-half-open-per-address", "100", "--handshake-timeout", "120",
         "--pressed-handshake-timeout", "120"});
  auto silent = openPlain(relay_->port(), 20);
  std::vector<std::unique_ptr<TestWebSocketClient>> hosts;
  for (int i = 1; i <= 8; ++i) {
    hosts.push_back(std::make_unique<TestWebSocketClient>());
    EXPECT_EQ(hosts.back()->open(relay_->port(), "/direct/v1", headersFor(keyOf(i), "host")), 101) << i;
  }
  char byte;
  EXPECT_EQ(recv(silent.front()->fd(), &byte, 1, 0), 0);  // shed long before its handshake bound
  EXPECT_EQ(recv(silent.back()->fd(), &byte, 1, 0), 0);   // and so, by now, the newest too
  // With every slot upgraded nothing is left to shed: the next is refused.
  TestWebSocketClient late;
  EXPECT_EQ(late.open(relay_->port(), "/direct/v1", headersFor(keyOf(99), "host")), 0);
  EXPECT_TRUE(relay_->waitForLine("shed to make room"));
}

TEST_F(RelayTest, LogsConnectionsRefusedByTheBoundsOnlyNowAndThen) {
  start({"--max-per-address", "1", "--handshake-timeout", "120"});
  PlainConnection holder(relay_->port());
  for (int i = 0; i < 50; ++i) {
    PlainConnection refused(relay_->port());
    char byte;
    ASSERT_EQ(recv(refused.fd(), &byte, 1, 0), 0) << i;
  }
  // A line after every refusal: the relay has printed all it would of them.
  TestWebSocketClient host;
  ASSERT_EQ(host.open(relay_->port(), "/direct/v1", headersFor(kKeyA, "host"), {.server = "127.0.0.1", .client = "127.0.0.2"}), 101);
  ASSERT_TRUE(relay_->waitForLine("joined"));
  EXPECT_EQ(relay_->count("too many connections"), 1u);
}

TEST_F(RelayTest, BoundsTheBytesKeptForWaitingViewersOfOneAddress) {
  start({"--max-pending-bytes", "10000"});
  auto first = viewer(keyOf(1));
  ASSERT_TRUE(first->send(true, Bytes(6'000, 1)));
  // The relay reads that message before the next viewer's upgrade is through:
  // it was on its way before that viewer's first packet.
  auto second = viewer(keyOf(2));
  ASSERT_TRUE(second->send(true, Bytes(6'000, 2)));
  EXPECT_FALSE(second->read());
  EXPECT_EQ(second->closeCode(), 1013);
  EXPECT_TRUE(relay_->waitForLine("closing: 1013 (too much kept for waiting peers from its address)"));
  // What was kept within the budget still reaches its host.
  auto host = client(keyOf(1), "host");
  auto kept = host->read();
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->data, Bytes(6'000, 1));
}

}  // namespace
}  // namespace orvalis
