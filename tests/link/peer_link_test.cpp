// The host's set-up of the peer link against a real offering peer, with the
// relay room in memory. Needs the test network namespace (libnice gathers no
// candidates on loopback alone).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <thread>

#include "core/random.h"
#include "core/task.h"
#include "link/frame_assembler.h"
#include "link/peer_connection.h"
#include "link/route.h"
#include "rendezvous/signal.h"
#include "link/viewer_link.h"
#include "support/detached_call.h"
#include "support/fingerprint_tamper.h"
#include "support/relay_room.h"
#include "support/set_up_bound.h"
#include "support/silent_names.h"
#include "support/test_network.h"

namespace orvalis {
namespace {

using namespace std::chrono_literals;
using testing::kGenerousSetUp;
using testing::RoomEnd;

using testing::inTestNetwork;

Bytes key(std::uint8_t fill) { return Bytes(32, fill); }

// One viewer dialing into one host `connect`, each over its end of a memory relay.
struct Meeting {
  Route route;
  ScopePtr root = Scope::root();
  std::shared_ptr<RoomEnd> hostEnd, viewerEnd;
  std::optional<Result<std::shared_ptr<ViewerLink>>> viewer;
  TaskGroup tasks;

  explicit Meeting(bool stun = false) {
    route.STUN = stun;
    route.timing.connectLimit = kGenerousSetUp;
    if (const char* host = std::getenv("ORVALIS_TEST_STUN_HOST")) route.STUNHost = host;
    std::tie(hostEnd, viewerEnd) = RoomEnd::pair();
  }
  ~Meeting() {
    root->cancel();
    tasks.waitAll();
  }

  void dial(Bytes viewerKey = key(1)) {
    tasks.spawn([this, viewerKey] {
      auto options = peerOptions(root, route.STUN, route.STUNHost);
      viewer = ViewerLink::Dial(root, *viewerEnd, viewerKey, options.value_or(PeerOptions{}), kGenerousSetUp);
    });
  }

  // Waits for the viewer's offer; a dial that failed before sending one ends
  // the wait at a generous bound instead of hanging the test.
  Result<std::shared_ptr<Link>> answer(Bytes hostKey = key(1)) {
    auto offer = readSignal(root->childWithTimeout(120s), *hostEnd, hostKey, "offer");
    if (!offer) return fail(offer.error());
    return route.connect(root, *hostEnd, hostKey, *offer);
  }

  std::shared_ptr<ViewerLink> viewerLink() {
    tasks.waitAll();
    EXPECT_TRUE(viewer && viewer->has_value()) << (viewer ? viewer->error().text : "no viewer");
    return viewer && *viewer ? **viewer : nullptr;
  }
};

class PeerLink : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (!inTestNetwork()) GTEST_SKIP() << "needs the test network namespace";
    if (GetParam() && !std::getenv("ORVALIS_TEST_STUN_HOST")) GTEST_SKIP() << "needs the test STUN server";
  }
};

TEST_P(PeerLink, ConnectOpensTheLinkAndCarriesEventsAndFramesBothWays) {
  Meeting meeting(GetParam());
  meeting.dial();
  auto link = meeting.answer();
  ASSERT_TRUE(link.has_value()) << link.error().text;
  auto viewer = meeting.viewerLink();
  ASSERT_TRUE(viewer);

  ASSERT_TRUE(viewer->Send({.Kind = "hello", .Name = "Kitchen iPad"}).has_value());
  auto hello = (*link)->next();
  ASSERT_TRUE(hello.has_value()) << hello.error().text;
  EXPECT_EQ(hello->Kind, "hello");
  EXPECT_EQ(hello->Name, "Kitchen iPad");

  ASSERT_TRUE((*link)->Send({.Kind = "ready"}).has_value());
  auto ready = viewer->receive(5s);
  ASSERT_TRUE(ready.has_value()) << ready.error().text;
  EXPECT_EQ(decode(*ready)->Kind, "ready");

  // A frame of the 2 MiB maximum, in 147 chunks, arrives whole.
  Bytes frame(kMaxFrame);
  ASSERT_TRUE(randomBytes(frame).has_value());
  for (std::size_t at = 0; at < frame.size(); at += kChunkSize) {
    std::size_t size = std::min(kChunkSize, frame.size() - at);
    Bytes message(size + 1);
    message[0] = at + size < frame.size() ? kTagChunk : kTagLastChunk;
    std::copy_n(frame.begin() + static_cast<std::ptrdiff_t>(at), size, message.begin() + 1);
    ASSERT_TRUE((*link)->send(message).has_value());
  }
  FrameAssembler assembler;
  std::optional<Bytes> rebuilt;
  while (!rebuilt) {
    auto chunk = viewer->receive(5s);
    ASSERT_TRUE(chunk.has_value()) << chunk.error().text;
    auto added = assembler.add(*chunk);
    ASSERT_TRUE(added.has_value()) << added.error().text;
    rebuilt = *added;
  }
  EXPECT_EQ(*rebuilt, frame);
  (*link)->Close();
  viewer->Done()->wait();
}

TEST_P(PeerLink, TheStunSettingReachesThePeerConnection) {
  Route route;
  route.STUN = GetParam();
  route.STUNHost = GetParam() ? std::getenv("ORVALIS_TEST_STUN_HOST") : "localhost";
  auto options = peerOptions(Scope::root(), route.STUN, route.STUNHost);
  ASSERT_TRUE(options.has_value());
  auto peer = PeerConnection::create(*options);
  ASSERT_TRUE(peer.has_value());
  EXPECT_EQ((*peer)->stunServer(), GetParam() ? "stun://127.0.0.1:3478" : "");
}

INSTANTIATE_TEST_SUITE_P(Stun, PeerLink, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "WithStun" : "WithoutStun"; });

class PeerLinkSetup : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!inTestNetwork()) GTEST_SKIP() << "needs the test network namespace";
  }
};

TEST_F(PeerLinkSetup, StunHostNamesAreResolvedAndUnknownNamesMeanNoServer) {
  const auto scope = Scope::root();
  EXPECT_EQ(peerOptions(scope, true, "localhost")->stunServer, "stun://127.0.0.1:3478");
  EXPECT_EQ(peerOptions(scope, true, "::1")->stunServer, "stun://[::1]:3478");
  EXPECT_EQ(peerOptions(scope, true, "no-such-host.invalid")->stunServer, "");
  EXPECT_EQ(peerOptions(scope, false, "127.0.0.1")->stunServer, "");
}

// Seals a hand-made offer into the host's end of the room.
void sendOffer(Meeting& meeting, const Bytes& sealingKey, SdpType type) {
  auto peer = PeerConnection::create({});
  ASSERT_TRUE(peer.has_value());
  ASSERT_TRUE((*peer)->createChannel().has_value());
  auto offer = (*peer)->createOffer(meeting.root);
  ASSERT_TRUE(offer.has_value());
  signal sealed{.Challenge = {}, .Description = {.type = type, .sdp = offer->sdp}};
  ASSERT_TRUE(writeSignal(meeting.root, *meeting.viewerEnd, sealingKey, "offer", sealed).has_value());
}

TEST_F(PeerLinkSetup, AnOfferOfAnotherTypeIsRefusedWithoutAnAnswer) {
  Meeting meeting;
  sendOffer(meeting, key(1), SdpType::answer);
  auto link = meeting.answer();
  ASSERT_FALSE(link.has_value());
  EXPECT_EQ(link.error().text, "expected offer");
  EXPECT_EQ(meeting.hostEnd->writes, 0);
}

TEST_F(PeerLinkSetup, AnOfferSealedUnderAnotherKeyIsRefused) {
  Meeting meeting;
  sendOffer(meeting, key(2), SdpType::offer);
  auto link = meeting.answer(key(1));
  ASSERT_FALSE(link.has_value());
  EXPECT_EQ(meeting.hostEnd->writes, 0);
}

TEST_F(PeerLinkSetup, AChannelThatNeverOpensEndsAtTheTimeLimit) {
  Meeting meeting;
  // Long enough for the answer to go out on a loaded machine under a sanitizer.
  meeting.route.timing.connectLimit = 10s;
  // The viewer offers but never applies the answer.
  sendOffer(meeting, key(1), SdpType::offer);
  auto link = meeting.answer();
  ASSERT_FALSE(link.has_value());
  EXPECT_EQ(link.error(), kDeadlineExceeded);
  EXPECT_EQ(meeting.hostEnd->writes, 1);
}

TEST_F(PeerLinkSetup, EndingTheCallersScopeEndsTheSetUp) {
  Meeting meeting;
  sendOffer(meeting, key(1), SdpType::offer);
  std::jthread canceller([&] {
    std::this_thread::sleep_for(300ms);
    meeting.root->cancel();
  });
  auto link = meeting.answer();
  ASSERT_FALSE(link.has_value());
  EXPECT_EQ(link.error(), kCancelled);
}

// The STUN server's name is looked up during the set-up; a name server that
// never answers must not hold it once the caller's scope has ended.
TEST_F(PeerLinkSetup, EndingTheCallersScopeEndsTheStunServersLookup) {
  if (!testing::silentNamesAvailable()) GTEST_SKIP() << "needs the name server of the test namespace";
  Meeting meeting;
  meeting.route.STUN = true;
  meeting.route.STUNHost = testing::silentName("stun");
  sendOffer(meeting, key(1), SdpType::offer);
  auto answered = testing::callDetached([route = meeting.route, root = meeting.root, host = meeting.hostEnd] {
    auto offer = readSignal(root, *host, key(1), "offer");
    if (!offer) return Result<std::shared_ptr<Link>>(fail(offer.error()));
    return route.connect(root, *host, key(1), *offer);
  });
  ASSERT_TRUE(testing::silentNameQueried(meeting.route.STUNHost));
  meeting.root->cancel();
  ASSERT_EQ(answered.wait_for(20s), std::future_status::ready) << "the set-up waited for the name server";
  auto link = answered.get();
  ASSERT_FALSE(link.has_value());
  EXPECT_EQ(link.error(), kCancelled);
  EXPECT_EQ(meeting.hostEnd->writes, 0);
}

// A STUN server that takes requests and never answers: bound to a loopback
// address of its own, which the test network routes back to this namespace.
class SilentStunServer {
 public:
  static constexpr const char* kAddress = "127.0.0.2";

  SilentStunServer() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address{.sin_family = AF_INET, .sin_port = htons(kStunPort), .sin_addr = {}, .sin_zero = {}};
    inet_pton(AF_INET, kAddress, &address.sin_addr);
    bound_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    timeval wait{.tv_sec = 10, .tv_usec = 0};
    if (bound_) setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  }
  ~SilentStunServer() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool bound() const { return bound_; }
  // Whether a request has come (or comes within ten seconds).
  bool asked() const {
    char datagram[1500];
    return ::recv(fd_, datagram, sizeof datagram, 0) > 0;
  }

 private:
  int fd_ = -1;
  bool bound_ = false;
};

// Both ends ask a STUN server that never answers, and the stack waits
// 10 minutes before its first retry, so gathering alone would outlast every
// bound here: each end sends its description once its host candidates have
// settled, and the link opens over them.
TEST_F(PeerLinkSetup, AStunServerThatNeverAnswersHoldsNeitherOfferNorAnswer) {
  static constexpr std::chrono::milliseconds kFirstRetry = std::chrono::minutes(10);
  SilentStunServer stun;
  ASSERT_TRUE(stun.bound());
  Meeting meeting;
  meeting.route.STUN = true;
  meeting.route.STUNHost = SilentStunServer::kAddress;
  meeting.route.timing.stunRetransmission = kFirstRetry;
  meeting.tasks.spawn([&meeting] {
    auto options = peerOptions(meeting.root, true, SilentStunServer::kAddress);
    if (!options) return;
    options->stunRetransmission = kFirstRetry;
    meeting.viewer = ViewerLink::Dial(meeting.root, *meeting.viewerEnd, key(1), *options, kGenerousSetUp);
  });
  // An offer held back by gathering must not hold the test: the wait for it is bounded too.
  auto bounded = meeting.root->childWithTimeout(kGenerousSetUp);
  auto offer = readSignal(bounded, *meeting.hostEnd, key(1), "offer");
  ASSERT_TRUE(offer.has_value()) << offer.error().text;
  auto link = meeting.route.connect(bounded, *meeting.hostEnd, key(1), *offer);
  ASSERT_TRUE(link.has_value()) << link.error().text;
  auto viewer = meeting.viewerLink();
  ASSERT_TRUE(viewer);
  EXPECT_TRUE(stun.asked());
  ASSERT_TRUE(viewer->Send({.Kind = "hello"}).has_value());
  auto hello = (*link)->next();
  ASSERT_TRUE(hello.has_value()) << hello.error().text;
  EXPECT_EQ(hello->Kind, "hello");
}

TEST_F(PeerLinkSetup, ALinkHandedOutLateOutlivesTheTimeLimit) {
  Meeting meeting;
  // Long enough for the set-up itself on a loaded machine under a sanitizer.
  meeting.route.timing.connectLimit = 10s;
  meeting.dial();
  auto link = meeting.answer();
  ASSERT_TRUE(link.has_value()) << link.error().text;
  auto viewer = meeting.viewerLink();
  std::this_thread::sleep_for(10500ms);
  EXPECT_FALSE((*link)->Done()->ended());
  ASSERT_TRUE(viewer->Send({.Kind = "ack"}).has_value());
  auto ack = (*link)->next();
  ASSERT_TRUE(ack.has_value()) << ack.error().text;
  EXPECT_EQ(ack->Kind, "ack");
}

// How the viewer leaves, and the host's link must end each time.
struct Departure {
  const char* name;
  // Test names show the case, not its bytes (which hold addresses).
  friend void PrintTo(const Departure& c, std::ostream* os) { *os << c.name; }
  void (*leave)(ViewerLink&);
};

class PeerLinkEnd : public ::testing::TestWithParam<Departure> {
 protected:
  void SetUp() override {
    if (!inTestNetwork()) GTEST_SKIP() << "needs the test network namespace";
  }
};

TEST_P(PeerLinkEnd, TheHostsLinkEndsWhenTheViewerLeaves) {
  Meeting meeting;
  meeting.dial();
  auto link = meeting.answer();
  ASSERT_TRUE(link.has_value()) << link.error().text;
  auto viewer = meeting.viewerLink();
  GetParam().leave(*viewer);
  (*link)->Done()->wait();
  EXPECT_EQ((*link)->next().error().text, "closed");
  EXPECT_FALSE((*link)->Send({.Kind = "ready"}).has_value());
  (*link)->Close();
}

INSTANTIATE_TEST_SUITE_P(
    Ways, PeerLinkEnd,
    ::testing::Values(Departure{"ClosesTheChannel", [](ViewerLink& v) { v.peer().closeChannel(); }},
                      Departure{"ClosesThePeerConnection", [](ViewerLink& v) { v.Close(); }},
                      Departure{"Vanishes", [](ViewerLink& v) { v.peer().abandon(); }},
                      Departure{"SendsAMessageOverTheLimit",
                                [](ViewerLink& v) { (void)v.send(Bytes(16'385, 0)); }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(PeerLinkSetup, AMessageTheChannelRefusesIsAnErrorAndTheLinkGoesOn) {
  Meeting meeting;
  meeting.dial();
  auto link = meeting.answer();
  ASSERT_TRUE(link.has_value()) << link.error().text;
  auto viewer = meeting.viewerLink();
  ASSERT_TRUE(viewer);

  // Over the SCTP transport's message size limit, each way.
  const Bytes tooLarge(1 << 20, kTagChunk);
  EXPECT_FALSE((*link)->send(tooLarge).has_value());
  EXPECT_FALSE(viewer->send(tooLarge).has_value());
  EXPECT_FALSE((*link)->Done()->ended());
  EXPECT_FALSE(viewer->Done()->ended());

  ASSERT_TRUE((*link)->Send({.Kind = "ready"}).has_value());
  auto ready = viewer->receive(5s);
  ASSERT_TRUE(ready.has_value()) << ready.error().text;
  EXPECT_EQ(decode(*ready)->Kind, "ready");
  ASSERT_TRUE(viewer->Send({.Kind = "ack"}).has_value());
  auto ack = (*link)->next();
  ASSERT_TRUE(ack.has_value()) << ack.error().text;
  EXPECT_EQ(ack->Kind, "ack");
  (*link)->Close();
}

// A man in the middle of the DTLS handshake, with the key: he passes the sealed
// signals between the viewer's room and the host's room and changes the
// certificate fingerprint in the offer, the answer or neither.
struct ManInTheMiddle {
  const char* name;
  // Test names show the case, not its bytes (which hold addresses).
  friend void PrintTo(const ManInTheMiddle& c, std::ostream* os) { *os << c.name; }
  bool offer;
  bool answer;
};

class PeerLinkCertificate : public ::testing::TestWithParam<ManInTheMiddle> {
 protected:
  void SetUp() override {
    if (!inTestNetwork()) GTEST_SKIP() << "needs the test network namespace";
  }
};

TEST_P(PeerLinkCertificate, ALinkOpensOnlyWithThePeerTheSealedDescriptionNames) {
  const auto& tamper = GetParam();
  const Bytes roomKey = key(1);
  Route route;
  route.STUN = false;
  route.timing.connectLimit = kGenerousSetUp;
  auto root = Scope::root();
  auto [viewerEnd, middleNearViewer] = RoomEnd::pair();
  auto [middleNearHost, hostEnd] = RoomEnd::pair();
  std::optional<Result<std::shared_ptr<ViewerLink>>> viewer;
  TaskGroup tasks;
  tasks.spawn([&, viewerEnd = viewerEnd] { viewer = ViewerLink::Dial(root, *viewerEnd, roomKey, {}, kGenerousSetUp); });
  tasks.spawn([&, from = middleNearViewer, to = middleNearHost] {
    auto offer = readSignal(root, *from, roomKey, "offer");
    if (!offer) return;
    if (tamper.offer) offer->Description.sdp = testing::withFingerprintChanged(offer->Description.sdp);
    if (!writeSignal(root, *to, roomKey, "offer", *offer)) return;
    auto answer = readSignal(root, *to, roomKey, "answer");
    if (!answer) return;
    if (tamper.answer) answer->Description.sdp = testing::withFingerprintChanged(answer->Description.sdp);
    (void)writeSignal(root, *from, roomKey, "answer", *answer);
  });

  auto offer = readSignal(root, *hostEnd, roomKey, "offer");
  ASSERT_TRUE(offer.has_value()) << offer.error().text;
  auto link = route.connect(root, *hostEnd, roomKey, *offer);
  tasks.waitAll();
  ASSERT_TRUE(viewer.has_value());

  if (tamper.offer) {
    ASSERT_FALSE(link.has_value());
    EXPECT_EQ(link.error().text, "certificate mismatch");
  }
  if (tamper.answer) {
    ASSERT_FALSE(viewer->has_value());
    EXPECT_EQ(viewer->error().text, "certificate mismatch");
  }
  if (!tamper.offer && !tamper.answer) {
    ASSERT_TRUE(link.has_value()) << link.error().text;
    ASSERT_TRUE(viewer->has_value()) << viewer->error().text;
    ASSERT_TRUE((**viewer)->Send({.Kind = "hello"}).has_value());
    auto hello = (*link)->next();
    ASSERT_TRUE(hello.has_value()) << hello.error().text;
    EXPECT_EQ(hello->Kind, "hello");
    (*link)->Close();
    return;
  }
  // The end that was not misled may have seen its channel open for a moment;
  // it ends with nothing received, and nothing it sends arrives anywhere.
  if (link) {
    const auto welcomeKey = key(9);
    (void)(*link)->Send({.Kind = "welcome", .Key = SecretBytes(welcomeKey.begin(), welcomeKey.end())});
    (*link)->Done()->wait();
    EXPECT_EQ((*link)->next().error().text, "closed");
    (*link)->Close();
  }
  if (*viewer) {
    (void)(**viewer)->Send({.Kind = "hello"});
    (**viewer)->Done()->wait();
    EXPECT_EQ((**viewer)->receive(0ms).error().text, "closed");
    (**viewer)->Close();
  }
}

INSTANTIATE_TEST_SUITE_P(Tampered, PeerLinkCertificate,
                         ::testing::Values(ManInTheMiddle{"Neither", false, false},
                                           ManInTheMiddle{"Offer", true, false},
                                           ManInTheMiddle{"Answer", false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// The host ends a session (quit, stop, remove) in the middle of its frames:
// the viewer learns it from the closed channel, long before it could tell the
// host's silence from a slow network.
TEST_F(PeerLinkSetup, TheViewersLinkEndsWhenTheHostClosesWhileSending) {
  Meeting meeting;
  meeting.dial();
  auto link = meeting.answer();
  ASSERT_TRUE(link.has_value()) << link.error().text;
  auto viewer = meeting.viewerLink();
  ASSERT_TRUE(viewer);
  for (int i = 0; i < 4; ++i) ASSERT_TRUE((*link)->send(Bytes(kChunkSize + 1, kTagChunk)).has_value());
  (*link)->Close();
  // The viewer reads what was sent before the close, then the close: not the
  // silence that its 15 s wait for the next message would end in (a bound far
  // above the close's half second, and below the time its ICE checks take to
  // give up).
  auto message = viewer->receive(15s);
  for (int read = 0; message && read < 4; ++read) message = viewer->receive(15s);
  ASSERT_FALSE(message) << "a message after the four chunks";
  EXPECT_EQ(message.error().text, "closed");
  viewer->Close();
}

TEST_F(PeerLinkSetup, CloseReturnsWhileTheLinkIsSendingFlatOut) {
  Meeting meeting;
  meeting.dial();
  auto link = meeting.answer();
  ASSERT_TRUE(link.has_value()) << link.error().text;
  auto viewer = meeting.viewerLink();
  std::atomic<int> sent{0};
  std::jthread sender([&] {
    Bytes chunk(kChunkSize + 1, kTagChunk);
    while ((*link)->send(chunk)) ++sent;
  });
  while (sent < 2'000) std::this_thread::yield();
  (*link)->Close();
  sender.join();
  EXPECT_FALSE((*link)->send(Bytes{0, '{', '}'}).has_value());
}

}  // namespace
}  // namespace orvalis
