// A session in video mode over a real peer link: the viewer's offer asks for
// VP8, the host's encoder feeds the track, the viewer decodes what it shows,
// and input still goes over the data channel while the rate is cut.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>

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

// What a test waits for: long bounds that only a broken build reaches.
constexpr auto kPatience = 60s;

// A 320 × 240 screen of one colour, moving (never unchanged); input recorded.
class ColourDesktop : public Desktop {
 public:
  Result<Bytes> Frame() override { return Bytes(100, 0xD8); }
  Result<ScreenPicture> Picture() override {
    pixels_.resize(4 * 320 * 240);
    for (std::size_t i = 0; i < pixels_.size(); i += 4) {
      pixels_[i] = 200, pixels_[i + 1] = 40, pixels_[i + 2] = 90, pixels_[i + 3] = 255;
    }
    return ScreenPicture{.rgba = pixels_, .width = 320, .height = 240};
  }
  void Input(const Event& event) override {
    std::lock_guard lock(mutex_);
    inputs_.push_back(event);
    changed_.notify_all();
  }
  void Release() override {}
  bool waitForInputs(std::size_t count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kPatience, [&] { return inputs_.size() >= count; });
  }

 private:
  std::vector<std::uint8_t> pixels_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Event> inputs_;
};

// The viewer's side of the picture: how many came, and the last one's size
// and middle pixel.
class PictureCount {
 public:
  void add(const DecodedPicture& picture) {
    std::lock_guard lock(mutex_);
    ++count_;
    width_ = picture.width, height_ = picture.height;
    const auto middle = static_cast<std::size_t>(4 * ((picture.height / 2) * picture.width + picture.width / 2));
    middle_.assign(picture.rgba.begin() + static_cast<std::ptrdiff_t>(middle),
                   picture.rgba.begin() + static_cast<std::ptrdiff_t>(middle + 3));
    changed_.notify_all();
  }
  // Waits until `more` pictures beyond what has come so far have arrived.
  bool waitForMore(int more) {
    std::unique_lock lock(mutex_);
    const int target = count_ + more;
    return changed_.wait_for(lock, kPatience, [&] { return count_ >= target; });
  }
  std::tuple<std::int64_t, std::int64_t, std::vector<std::uint8_t>> last() {
    std::lock_guard lock(mutex_);
    return {width_, height_, middle_};
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int count_ = 0;
  std::int64_t width_ = 0, height_ = 0;
  std::vector<std::uint8_t> middle_;
};

// The real track, with receiver reports that the test can turn to heavy loss:
// the path's capacity dropping, as the rate controller sees it.
class LossyReports : public VideoTrack {
 public:
  explicit LossyReports(std::shared_ptr<VideoTrack> real) : owned_(std::move(real)), real_(*owned_) {}
  Status push(std::span<const std::uint8_t> rgba, std::int64_t w, std::int64_t h) override {
    return real_.push(rgba, w, h);
  }
  void setRate(const VideoRate& rate) override {
    std::lock_guard lock(mutex_);
    rates_.push_back(rate.bitsPerSecond);
    real_.setRate(rate);
  }
  std::optional<VideoFeedback> feedback() override {
    auto report = real_.feedback();
    if (lossy_.load()) return VideoFeedback{.fractionLost = 0.6, .roundTripMs = 1};
    return report;
  }
  std::uint64_t bytesSent() override { return real_.bytesSent(); }
  void drop() { lossy_ = true; }
  std::vector<std::int64_t> rates() {
    std::lock_guard lock(mutex_);
    return rates_;
  }

 private:
  std::shared_ptr<VideoTrack> owned_;
  VideoTrack& real_;
  std::atomic<bool> lossy_{false};
  std::mutex mutex_;
  std::vector<std::int64_t> rates_;
};

TEST(PeerVideo, AViewerThatAsksGetsDecodablePicturesKeepsInputAndSurvivesARateCut) {
  if (!std::getenv("ORVALIS_TEST_NETNS")) GTEST_SKIP() << "needs the test network namespace";
  Bytes key(32, 9);
  auto root = Scope::root();
  auto [hostEnd, viewerEnd] = testing::RoomEnd::pair();
  ColourDesktop desktop;
  std::shared_ptr<LossyReports> reports;
  std::mutex reportsMutex;
  std::condition_variable reportsReady;

  Status shared;
  bool hadVideo = false;
  TaskGroup host;
  host.spawn([&, hostEnd = hostEnd] {
    auto offer = readSignal(root, *hostEnd, key, "offer");
    if (!offer) return;
    Route route;
    route.STUN = false;
    route.timing.connectLimit = kGenerousSetUp;
    auto link = route.connect(root, *hostEnd, key, *offer);
    hostEnd->closeNow();
    if (!link) return;
    hadVideo = (*link)->video() != nullptr;
    if (hadVideo) {
      std::lock_guard lock(reportsMutex);
      reports = std::make_shared<LossyReports>((*link)->video());
      (*link)->setVideo(reports);
    }
    reportsReady.notify_all();
    shared = Share(**link, "Host", false, {}, desktop);
  });

  PictureCount pictures;
  auto viewer = ViewerLink::Dial(root, *viewerEnd, key, {}, kGenerousSetUp, nullptr,
                                 [&](const DecodedPicture& picture) { pictures.add(picture); });
  ASSERT_TRUE(viewer.has_value()) << viewer.error().text;
  auto& link = **viewer;
  auto nextKind = [&] {
    auto message = link.receive(kPatience);
    return message ? decode(*message).value_or(Event{}).Kind : std::string("none");
  };
  ASSERT_TRUE(link.Send({.Kind = "hello", .Name = "v", .Video = "vp8"}));
  EXPECT_EQ(nextKind(), "welcome");
  ASSERT_TRUE(link.Send({.Kind = "saved"}));
  EXPECT_EQ(nextKind(), "ready");
  {
    std::unique_lock lock(reportsMutex);
    reportsReady.wait_for(lock, kPatience, [&] { return reports != nullptr; });
  }
  ASSERT_TRUE(hadVideo);

  ASSERT_TRUE(pictures.waitForMore(10));
  auto [width, height, middle] = pictures.last();
  EXPECT_EQ(width, 320);
  EXPECT_EQ(height, 240);
  ASSERT_EQ(middle.size(), 3u);
  // The colour survives the 4:2:0 encoding within a few steps.
  EXPECT_NEAR(middle[0], 200, 12);
  EXPECT_NEAR(middle[1], 40, 12);
  EXPECT_NEAR(middle[2], 90, 12);

  ASSERT_TRUE(link.Send({.Kind = "move", .X = 0.5, .Y = 0.5}));
  ASSERT_TRUE(link.Send({.Kind = "ack"}));
  EXPECT_TRUE(desktop.waitForInputs(1));

  // The path's capacity drops: the rate falls to its floor, the pictures go on.
  reports->drop();
  for (int second = 0; second < 20 && (reports->rates().empty() || reports->rates().back() > 300'000); ++second) {
    ASSERT_TRUE(pictures.waitForMore(10));
    ASSERT_TRUE(link.Send({.Kind = "ack"}));
  }
  ASSERT_FALSE(reports->rates().empty());
  EXPECT_EQ(reports->rates().back(), 300'000);
  ASSERT_TRUE(pictures.waitForMore(10));
  ASSERT_TRUE(link.Send({.Kind = "key", .Code = 65}));
  EXPECT_TRUE(desktop.waitForInputs(2));
  // No frame came over the channel the whole time.
  while (auto message = link.receive(0ms)) EXPECT_EQ((*message)[0], kTagEvent);

  link.Close();
  host.waitAll();
  EXPECT_TRUE(shared.has_value()) << shared.error().text;
}

}  // namespace
}  // namespace orvalis
