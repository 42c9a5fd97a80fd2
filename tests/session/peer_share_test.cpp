// A whole pairing session over a real peer link: the host's connect and Share
// against the viewer's side, with a desktop of fixed frames.
#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>
#include <thread>

#include "core/random.h"
#include "core/task.h"
#include "link/frame_assembler.h"
#include "link/route.h"
#include "link/viewer_link.h"
#include "rendezvous/signal.h"
#include "session/session.h"
#include "support/relay_room.h"
#include "support/set_up_bound.h"

namespace orvalis {
namespace {

using namespace std::chrono_literals;
using testing::kGenerousSetUp;

class FixedDesktop : public Desktop {
 public:
  explicit FixedDesktop(Bytes frame) : frame_(std::move(frame)) {}
  Result<Bytes> Frame() override { return frame_; }
  void Input(const Event& event) override {
    std::lock_guard lock(mutex_);
    inputs_.push_back(event);
  }
  void Release() override {}
  std::vector<Event> inputs() {
    std::lock_guard lock(mutex_);
    return inputs_;
  }

 private:
  Bytes frame_;
  std::mutex mutex_;
  std::vector<Event> inputs_;
};

TEST(PeerShare, PairsStreamsAckedFramesAndTakesInputOverTheRealLink) {
  if (!std::getenv("ORVALIS_TEST_NETNS")) GTEST_SKIP() << "needs the test network namespace";
  Bytes pairingKey(32, 5);
  auto root = Scope::root();
  auto [hostEnd, viewerEnd] = testing::RoomEnd::pair();
  Bytes frame(300'000);
  ASSERT_TRUE(randomBytes(frame).has_value());
  FixedDesktop desktop(frame);

  std::string savedName;
  SecretBytes savedKey;
  Status shared;
  TaskGroup host;
  host.spawn([&, hostEnd = hostEnd] {
    auto offer = readSignal(root, *hostEnd, pairingKey, "offer");
    if (!offer) return;
    Route route;
    route.STUN = false;
    route.timing.connectLimit = kGenerousSetUp;
    auto link = route.connect(root, *hostEnd, pairingKey, *offer);
    hostEnd->closeNow();
    if (!link) return;
    shared = Share(**link, "Test\tHost", true, [&](const std::string& name, std::span<const std::uint8_t> key) {
      savedName = name;
      savedKey.assign(key.begin(), key.end());
      return Status{};
    }, desktop);
  });

  auto viewer = ViewerLink::Dial(root, *viewerEnd, pairingKey, {}, kGenerousSetUp);
  ASSERT_TRUE(viewer.has_value()) << viewer.error().text;
  auto& link = **viewer;
  auto nextEvent = [&] {
    auto message = link.receive(5s);
    EXPECT_TRUE(message.has_value());
    return message ? decode(*message).value_or(Event{}) : Event{};
  };

  ASSERT_TRUE(link.Send({.Kind = "hello", .Name = "Kitchen\u200b iPad"}).has_value());
  auto welcome = nextEvent();
  EXPECT_EQ(welcome.Kind, "welcome");
  EXPECT_EQ(welcome.Name, "TestHost");
  ASSERT_EQ(welcome.Key.size(), 32u);
  ASSERT_TRUE(link.Send({.Kind = "saved"}).has_value());
  EXPECT_EQ(nextEvent().Kind, "ready");

  ASSERT_TRUE(link.Send({.Kind = "move", .X = 0.25, .Y = 0.5}).has_value());
  FrameAssembler assembler;
  for (int received = 0; received < 3;) {
    auto message = link.receive(5s);
    ASSERT_TRUE(message.has_value()) << message.error().text;
    auto added = assembler.add(*message);
    ASSERT_TRUE(added.has_value()) << added.error().text;
    if (!*added) continue;
    EXPECT_EQ(**added, frame);
    ++received;
    ASSERT_TRUE(link.Send({.Kind = "ack"}).has_value());
  }
  link.Close();
  host.waitAll();
  EXPECT_TRUE(shared.has_value()) << shared.error().text;
  // Read only now: the save ran on the host's task before ready was sent.
  EXPECT_EQ(savedName, "Kitchen iPad");
  EXPECT_EQ(savedKey, welcome.Key);
  ASSERT_EQ(desktop.inputs().size(), 1u);
  EXPECT_EQ(desktop.inputs()[0].Kind, "move");
}

}  // namespace
}  // namespace orvalis
