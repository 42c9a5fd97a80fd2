// The relay connection against small TLS servers that answer as the test says.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <thread>

#include "core/host_lookup.h"
#include "pairing/keys.h"
#include "link/route.h"
#include "rendezvous/relay_socket.h"
#include "support/detached_call.h"
#include "support/silent_names.h"
#include "support/test_certs.h"
#include "support/websocket_peers.h"

namespace orvalis {
namespace {

using testing::ScriptedConnection;
using testing::ScriptedServer;

const Bytes kKey(32, 0x42);

Route routeTo(const std::string& url, std::chrono::milliseconds attempt = std::chrono::milliseconds(5'000)) {
  Route route;
  route.URL = url;
  route.STUN = false;
  route.timing.socketAttempt = attempt;
  return route;
}

// Upgrades, reads until the connection ends and reports the close status it
// got (0 when the client dropped the connection without one).
ScriptedServer::Script upgradeAndReportCloseCode(std::promise<int>& closeCode) {
  return [&closeCode](ScriptedConnection& c) {
    if (!c.handshake() || !c.readRequest() || !c.accept()) return;
    while (c.read()) {
    }
    closeCode.set_value(c.closeCode());
  };
}

using testing::upgradeAndEcho;

class SocketTest : public ::testing::Test {
 protected:
  void SetUp() override { testing::testCertDir(); }
  ScopePtr scope = Scope::root();
};

TEST_F(SocketTest, RefusesKeysThatAreNot32BytesWithoutConnecting) {
  ScriptedServer server(upgradeAndEcho);
  const auto route = routeTo(server.url());
  for (std::size_t size : {0, 31, 33}) {
    auto relay = route.socket(scope, Bytes(size, 1), "host");
    ASSERT_FALSE(relay);
    EXPECT_EQ(relay.error().text, "missing key") << size;
  }
  EXPECT_EQ(server.accepted(), 0);
}

TEST(RoomToken, IsTheRoomSubkeyInLowerCaseHex) {
  const Bytes other(32, 0x43);
  const auto token = roomToken(kKey);
  EXPECT_EQ(token, hexLower(derive(kKey, "room")));
  EXPECT_EQ(token.size(), 64u);
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(roomToken(kKey), token);
  EXPECT_NE(roomToken(other), token);
}

TEST_F(SocketTest, SendsTheTokenAndRoleAndNothingElseOfItsOwn) {
  std::promise<testing::HttpRequest> seen;
  ScriptedServer server([&](ScriptedConnection& c) {
    if (!c.handshake()) return;
    auto request = c.readRequest();
    if (!request || !c.accept()) return;
    seen.set_value(*request);
    c.waitForClose();
  });
  auto relay = routeTo(server.url()).socket(scope, kKey, "host");
  ASSERT_TRUE(relay) << relay.error().text;
  const auto request = seen.get_future().get();
  EXPECT_EQ(request.target, "/direct/v1");
  EXPECT_EQ(request.headers.at("authorization"), "Bearer " + roomToken(kKey));
  EXPECT_EQ(request.headers.at("x-orvalis-role"), "host");
  EXPECT_EQ(request.headers.at("host"), "localhost:" + std::to_string(server.port()));
  EXPECT_FALSE(request.headers.contains("sec-websocket-protocol"));
  EXPECT_FALSE(request.headers.contains("sec-websocket-extensions"));
  (*relay)->closeNow();
}

struct RetryCase {
  std::vector<int> answers;  // HTTP status per attempt; 101 upgrades
  bool opens;
  int attempts;
  std::string errorHas;
};

TEST_F(SocketTest, RetriesOnceAfterServerErrorsOnly) {
  const std::vector<RetryCase> cases = {
      {{503, 101}, true, 2, ""},
      {{500, 101}, true, 2, ""},
      {{503, 503, 101}, false, 2, "HTTP 503"},
      {{502, 404, 101}, false, 2, "HTTP 404"},
      {{401, 101}, false, 1, "HTTP 401"},
      {{403, 101}, false, 1, "HTTP 403"},
      {{404, 101}, false, 1, "HTTP 404"},
      {{200, 101}, false, 1, "HTTP 200"},
  };
  for (const auto& test : cases) {
    std::atomic<int> next{0};
    ScriptedServer server([&](ScriptedConnection& c) {
      const int status = test.answers.at(next++);
      if (!c.handshake() || !c.readRequest()) return;
      if (status != 101) return c.respond(status);
      if (c.accept()) c.waitForClose();
    });
    auto relay = routeTo(server.url()).socket(scope, kKey, "host");
    const std::string label = std::to_string(test.answers[0]) + " then " + std::to_string(test.answers[1]);
    EXPECT_EQ(bool(relay), test.opens) << label;
    if (!relay) {
      EXPECT_NE(relay.error().text.find(test.errorHas), std::string::npos) << relay.error().text;
    }
    EXPECT_EQ(next.load(), test.attempts) << label;
    if (relay) (*relay)->closeNow();
  }
}

TEST_F(SocketTest, GivesUpEachSilentAttemptAtItsBound) {
  ScriptedServer server([](ScriptedConnection& c) { c.waitForClose(); });
  // Each attempt has to look up the name and connect within its bound before
  // the silence runs it out: ample for that on a busy machine.
  auto relay = routeTo(server.url(), std::chrono::seconds(2)).socket(scope, kKey, "host");
  ASSERT_FALSE(relay);
  EXPECT_EQ(relay.error(), kDeadlineExceeded);
  EXPECT_TRUE(server.waitForAccepted(2));
  EXPECT_EQ(server.accepted(), 2);
}

TEST_F(SocketTest, NoSecondAttemptOnceTheCallersScopeEnded) {
  std::promise<void> arrived;
  ScriptedServer server([&](ScriptedConnection& c) {
    arrived.set_value();
    c.waitForClose();
  });
  std::thread canceller([&] {
    arrived.get_future().wait();
    scope->cancel();
  });
  auto relay = routeTo(server.url()).socket(scope, kKey, "host");
  canceller.join();
  ASSERT_FALSE(relay);
  EXPECT_EQ(relay.error(), kCancelled);
  EXPECT_EQ(server.accepted(), 1);
}

TEST_F(SocketTest, GivesUpEachAttemptAtItsBoundWhenTheNameServerIsSilent) {
  if (!testing::silentNamesAvailable()) GTEST_SKIP() << "needs the name server of the test namespace";
  const auto name = testing::silentName("relay");
  // A lookup of the name already waits at the name server, which would keep
  // it waiting for minutes; each attempt joins it. Started here rather than by
  // the attempts, so that a busy machine cannot end both attempts before
  // their lookup goes out.
  auto patient = Scope::root();
  auto stuck = testing::callDetached([patient, name] { return lookUpHost(patient, name); });
  ASSERT_TRUE(testing::silentNameQueried(name));
  const auto route = routeTo("wss://" + name + ":443/direct/v1", std::chrono::milliseconds(100));
  auto opened = testing::callDetached([route, scope = scope] { return route.socket(scope, kKey, "host"); });
  ASSERT_EQ(opened.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "the attempts waited for the lookup";
  auto relay = opened.get();
  ASSERT_FALSE(relay);
  EXPECT_EQ(relay.error(), kDeadlineExceeded);
  patient->cancel();
  stuck.wait();
}

TEST_F(SocketTest, FailsFastWhenNothingListens) {
  std::uint16_t port;
  {
    ScriptedServer closed([](ScriptedConnection&) {});
    port = closed.port();
  }
  auto relay = routeTo("wss://127.0.0.1:" + std::to_string(port) + "/direct/v1").socket(scope, kKey, "host");
  ASSERT_FALSE(relay);
  EXPECT_NE(relay.error().text.find("dial"), std::string::npos) << relay.error().text;
}

struct CertificateCase {
  std::string cert;
  std::string host;
  bool opens;
};

TEST_F(SocketTest, VerifiesTheCertificateAgainstTrustedRootsAndTheHostName) {
  const std::vector<CertificateCase> cases = {
      {"server", "localhost", true},
      {"server", "127.0.0.1", true},
      {"rogue", "localhost", false},
      {"otherhost", "localhost", false},
      {"otherhost", "127.0.0.1", false},
  };
  for (const auto& test : cases) {
    std::atomic<int> handshakes{0};
    ScriptedServer server(
        [&](ScriptedConnection& c) {
          if (!c.handshake()) return;
          ++handshakes;
          if (c.readRequest() && c.accept()) c.waitForClose();
        },
        test.cert);
    auto relay = routeTo(server.url(test.host)).socket(scope, kKey, "host");
    EXPECT_EQ(bool(relay), test.opens) << test.cert << " at " << test.host;
    if (relay) {
      (*relay)->closeNow();
    } else {
      EXPECT_EQ(handshakes.load(), 0) << test.cert << " at " << test.host;
      EXPECT_NE(relay.error().text.find("tls"), std::string::npos) << relay.error().text;
    }
  }
}

TEST_F(SocketTest, ReadsMessagesUpToTheLimitAndClosesWith1009Beyond) {
  std::promise<int> closeCode;
  ScriptedServer server([&](ScriptedConnection& c) {
    if (!c.handshake() || !c.readRequest() || !c.accept()) return;
    c.send(true, Bytes(kMaxRelayMessage, 7));
    c.send(false, Bytes{'h', 'i'});
    c.send(true, Bytes(kMaxRelayMessage + 1, 8));
    while (c.read()) {
    }
    closeCode.set_value(c.closeCode());
  });
  auto relay = routeTo(server.url()).socket(scope, kKey, "host");
  ASSERT_TRUE(relay) << relay.error().text;
  auto full = (*relay)->read(scope);
  ASSERT_TRUE(full) << full.error().text;
  EXPECT_TRUE(full->binary);
  EXPECT_EQ(full->data, Bytes(kMaxRelayMessage, 7));
  auto text = (*relay)->read(scope);
  ASSERT_TRUE(text);
  EXPECT_FALSE(text->binary);
  auto oversized = (*relay)->read(scope);
  ASSERT_FALSE(oversized);
  EXPECT_NE(oversized.error().text.find("limit"), std::string::npos) << oversized.error().text;
  EXPECT_EQ(closeCode.get_future().get(), 1009);
  EXPECT_FALSE((*relay)->read(scope));
}

TEST_F(SocketTest, WritesWholeBinaryMessages) {
  ScriptedServer server(upgradeAndEcho);
  auto relay = routeTo(server.url()).socket(scope, kKey, "host");
  ASSERT_TRUE(relay) << relay.error().text;
  const Bytes message(kMaxRelayMessage, 9);
  ASSERT_TRUE((*relay)->write(scope, message));
  auto echoed = (*relay)->read(scope);
  ASSERT_TRUE(echoed) << echoed.error().text;
  EXPECT_TRUE(echoed->binary);
  EXPECT_EQ(echoed->data, message);
}

TEST_F(SocketTest, AnswersPingsWhileAReadWaits) {
  std::promise<int> pongs;
  ScriptedServer server([&](ScriptedConnection& c) {
    if (!c.handshake() || !c.readRequest() || !c.accept()) return;
    c.ping();
    c.send(true, Bytes{1});
    c.read();  // the pong comes before the client's message
    pongs.set_value(c.pongs());
    c.waitForClose();
  });
  auto relay = routeTo(server.url()).socket(scope, kKey, "host");
  ASSERT_TRUE(relay) << relay.error().text;
  ASSERT_TRUE((*relay)->read(scope));
  ASSERT_TRUE((*relay)->write(scope, Bytes{2}));
  EXPECT_EQ(pongs.get_future().get(), 1);
  (*relay)->closeNow();
}

TEST_F(SocketTest, EndingTheScopeEndsAWaitingReadAndDropsTheConnection) {
  std::promise<int> closeCode;
  ScriptedServer server(upgradeAndReportCloseCode(closeCode));
  auto relay = routeTo(server.url()).socket(scope, kKey, "host");
  ASSERT_TRUE(relay) << relay.error().text;
  auto reading = scope->child();
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    reading->cancel();
  });
  auto message = (*relay)->read(reading);
  canceller.join();
  ASSERT_FALSE(message);
  EXPECT_EQ(message.error(), kCancelled);
  EXPECT_EQ(closeCode.get_future().get(), 0);  // dropped, no closing handshake
  EXPECT_FALSE((*relay)->write(scope, Bytes{1}));
}

TEST_F(SocketTest, AWriteUnderAnEndedScopeFailsAndDropsTheConnection) {
  ScriptedServer server(upgradeAndEcho);
  auto relay = routeTo(server.url()).socket(scope, kKey, "host");
  ASSERT_TRUE(relay) << relay.error().text;
  auto ended = scope->childWithTimeout(std::chrono::milliseconds(0));
  ended->wait();
  auto written = (*relay)->write(ended, Bytes{1});
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), kDeadlineExceeded);
  EXPECT_FALSE((*relay)->read(scope));
}

TEST_F(SocketTest, CloseNowDropsWithoutTheClosingHandshake) {
  std::promise<int> closeCode;
  ScriptedServer server(upgradeAndReportCloseCode(closeCode));
  auto relay = routeTo(server.url()).socket(scope, kKey, "host");
  ASSERT_TRUE(relay) << relay.error().text;
  (*relay)->closeNow();
  (*relay)->closeNow();
  EXPECT_EQ(closeCode.get_future().get(), 0);
  EXPECT_FALSE((*relay)->read(scope));
}

// The process's own end of a TCP connection to `port` on this machine.
int clientSocketTo(std::uint16_t port) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(entry.path().filename().string());
    sockaddr_storage peer{};
    socklen_t size = sizeof peer;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &size) != 0 || peer.ss_family != AF_INET) continue;
    if (ntohs(reinterpret_cast<const sockaddr_in&>(peer).sin_port) == port) return fd;
  }
  return -1;
}

int socketOption(int fd, int level, int name) {
  int value = -1;
  socklen_t size = sizeof value;
  getsockopt(fd, level, name, &value, &size);
  return value;
}

class RelaySilenceTest : public SocketTest {
 protected:
  Result<std::unique_ptr<RelayConnection>> open(const std::string& url, std::chrono::milliseconds silence) {
    auto route = routeTo(url);
    route.timing.relaySilence = silence;
    return route.socket(scope, kKey, "host");
  }
};

// With the path to the relay gone, nothing would ever end the wait for an offer
// but the kernel's probes.
TEST_F(RelaySilenceTest, TheKernelProbesAQuietConnectionWithinAMinute) {
  ScriptedServer server([](ScriptedConnection& c) {
    if (c.handshake() && c.readRequest() && c.accept()) c.waitForClose();
  });
  auto relay = open(server.url("127.0.0.1"), std::chrono::seconds(90));
  ASSERT_TRUE(relay) << relay.error().text;
  const int fd = clientSocketTo(server.port());
  ASSERT_GE(fd, 0);
  EXPECT_EQ(socketOption(fd, SOL_SOCKET, SO_KEEPALIVE), 1);
  const int idle = socketOption(fd, IPPROTO_TCP, TCP_KEEPIDLE);
  const int interval = socketOption(fd, IPPROTO_TCP, TCP_KEEPINTVL);
  const int probes = socketOption(fd, IPPROTO_TCP, TCP_KEEPCNT);
  EXPECT_LE(idle + interval * probes, 60) << idle << " + " << interval << " x " << probes;
  (*relay)->closeNow();
}

// The server upgrades and then neither pings nor answers the client's pings.
TEST_F(RelaySilenceTest, AReadEndsWhenTheServerFallsSilent) {
  ScriptedServer server([](ScriptedConnection& c) {
    if (c.handshake() && c.readRequest() && c.accept()) c.waitForClose();
  });
  auto relay = open(server.url(), std::chrono::milliseconds(200));
  ASSERT_TRUE(relay) << relay.error().text;
  auto read = testing::callDetached([relay = std::shared_ptr<RelayConnection>(std::move(*relay)), scope = scope] {
    return relay->read(scope);
  });
  ASSERT_EQ(read.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "the read still waits";
  auto message = read.get();
  ASSERT_FALSE(message);
  EXPECT_NE(message.error().text.find("timeout"), std::string::npos) << message.error().text;
  EXPECT_FALSE(scope->ended());
}

// A server that keeps pinging keeps the wait going well past the bound.
TEST_F(RelaySilenceTest, PingsFromTheServerKeepAReadWaiting) {
  const Bytes offer = {1, 2, 3};
  ScriptedServer server([&offer](ScriptedConnection& c) {
    if (!c.handshake() || !c.readRequest() || !c.accept()) return;
    for (int i = 0; i < 40; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      if (!c.ping()) return;
    }
    c.send(true, offer);
    c.waitForClose();
  });
  auto relay = open(server.url(), std::chrono::milliseconds(1'500));
  ASSERT_TRUE(relay) << relay.error().text;
  auto message = (*relay)->read(scope);
  ASSERT_TRUE(message) << message.error().text;
  EXPECT_EQ(message->data, offer);
  (*relay)->closeNow();
}

}  // namespace
}  // namespace orvalis
