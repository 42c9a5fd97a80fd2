// The session in video mode, on an in-memory channel, a recording video track
// and the test's clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "session/session.h"
#include "support/event_message.h"
#include "support/memory_channel.h"
#include "support/stepped_session_clock.h"

namespace orvalis {
namespace {

using namespace std::chrono_literals;
using testing::eventMessage;
using testing::MemoryChannel;
using testing::SteppedSessionClock;

// A screen of 4 × 2 pixels whose colour the test sets; `still` marks each
// picture after the first as unchanged.
class PictureDesktop : public Desktop {
 public:
  Result<Bytes> Frame() override {
    ++frameCalls;
    return Bytes(10, 0xD8);
  }
  Result<ScreenPicture> Picture() override {
    ++pictureCalls;
    if (failPictures) return fail("broken");
    pixels.assign(4 * 4 * 2, shade);
    return ScreenPicture{.rgba = pixels, .width = 4, .height = 2, .unchanged = still && pictureCalls > 1};
  }
  void Input(const Event& event) override {
    inputs.push_back(event);
    if (onInput) onInput(event);
  }
  void Release() override { ++releaseCalls; }

  std::uint8_t shade = 7;
  bool still = false;
  bool failPictures = false;
  int frameCalls = 0;
  int pictureCalls = 0;
  int releaseCalls = 0;
  std::vector<std::uint8_t> pixels;
  std::vector<Event> inputs;
  std::function<void(const Event&)> onInput;
};

// Records what the session hands the encoder, at which time on the clock.
class RecordingTrack : public VideoTrack {
 public:
  explicit RecordingTrack(SessionClock& clock) : clock_(clock) {}
  Status push(std::span<const std::uint8_t> rgba, std::int64_t width, std::int64_t height) override {
    pushes.push_back(clock_.now());
    lastSize = {width, height};
    lastFirstByte = rgba.empty() ? 0 : rgba[0];
    if (onPush) return onPush();
    return {};
  }
  void setRate(const VideoRate& rate) override { rates.push_back(rate.bitsPerSecond); }
  std::optional<VideoFeedback> feedback() override {
    ++feedbackCalls;
    return report;
  }
  std::uint64_t bytesSent() override { return 0; }

  std::vector<SessionClock::time_point> pushes;
  std::pair<std::int64_t, std::int64_t> lastSize;
  std::uint8_t lastFirstByte = 0;
  std::vector<std::int64_t> rates;
  std::optional<VideoFeedback> report;
  int feedbackCalls = 0;
  std::function<Status()> onPush;

 private:
  SessionClock& clock_;
};

class VideoSessionTest : public ::testing::Test {
 protected:
  void open(bool withTrack = true) {
    SessionTiming timing;
    timing.clock = &clock;
    link = std::make_unique<Link>(channel, Scope::root()->child(), timing);
    if (withTrack) link->setVideo(track);
  }
  void viewerSays(std::string_view json) { link->receive(true, eventMessage(json)); }
  // The viewer's hello and saved, then acks every second until `seconds` have
  // passed on the clock, when it leaves.
  Status runFor(std::string_view hello, std::chrono::seconds seconds) {
    viewerSays(hello);
    viewerSays(R"({"kind":"saved"})");
    const auto start = clock.now();
    for (auto t = 1s; t < seconds; t += 1s) clock.at(start + t, [this] { viewerSays(R"({"kind":"ack"})"); });
    clock.at(start + seconds, [this] { link->stop(); });
    return Share(*link, "Host", false, {}, desktop);
  }
  std::size_t chunksSent() const {
    auto sent = channel->sent();
    return static_cast<std::size_t>(std::ranges::count_if(sent, [](const Bytes& m) { return m[0] != 0; }));
  }
  std::size_t pushesBetween(std::chrono::seconds from, std::chrono::seconds to) const {
    return static_cast<std::size_t>(std::ranges::count_if(track->pushes, [&](auto t) {
      return t >= start_ + from && t < start_ + to;
    }));
  }

  std::shared_ptr<MemoryChannel> channel = std::make_shared<MemoryChannel>();
  SteppedSessionClock clock;
  SessionClock::time_point start_ = clock.now();
  std::shared_ptr<RecordingTrack> track = std::make_shared<RecordingTrack>(clock);
  PictureDesktop desktop;
  std::unique_ptr<Link> link;
};

TEST_F(VideoSessionTest, AHelloAskingForVp8GetsPicturesAtThirtyPerSecondAndNoFrames) {
  open();
  desktop.shade = 0x42;
  auto result = runFor(R"({"kind":"hello","video":"vp8"})", 5s);
  EXPECT_TRUE(result) << result.error().text;
  EXPECT_EQ(desktop.frameCalls, 0);
  EXPECT_EQ(chunksSent(), 0u);
  EXPECT_NEAR(static_cast<double>(pushesBetween(1s, 4s)), 90, 1);
  EXPECT_EQ(track->lastSize, (std::pair<std::int64_t, std::int64_t>{4, 2}));
  EXPECT_EQ(track->lastFirstByte, 0x42);
  ASSERT_FALSE(track->rates.empty());
  EXPECT_EQ(track->rates.front(), 4'000'000);
  EXPECT_EQ(desktop.releaseCalls, 1);
}

TEST_F(VideoSessionTest, EveryOtherHelloOrALinkWithoutTrackGetsFrames) {
  struct Case {
    const char* hello;
    bool track;
  } cases[] = {
      {R"({"kind":"hello"})", true},
      {R"({"kind":"hello","video":"VP8"})", true},
      {R"({"kind":"hello","video":"h264"})", true},
      {R"({"kind":"hello","video":""})", true},
      {R"({"kind":"hello","video":"vp8 "})", true},
      {R"({"kind":"hello","video":"vp8"})", false},
  };
  for (const auto& c : cases) {
    channel = std::make_shared<MemoryChannel>();
    track = std::make_shared<RecordingTrack>(clock);
    desktop = PictureDesktop{};
    open(c.track);
    auto result = runFor(c.hello, 2s);
    EXPECT_TRUE(result) << c.hello;
    EXPECT_GE(desktop.frameCalls, 1) << c.hello;
    EXPECT_GE(chunksSent(), 1u) << c.hello;
    EXPECT_EQ(desktop.pictureCalls, 0) << c.hello;
    EXPECT_TRUE(track->pushes.empty()) << c.hello;
  }
}

TEST_F(VideoSessionTest, AStillScreenSendsOnlyARefreshAboutOnceASecond) {
  open();
  desktop.still = true;
  EXPECT_TRUE(runFor(R"({"kind":"hello","video":"vp8"})", 10s));
  EXPECT_GT(desktop.pictureCalls, 250);  // the screen is still looked at
  EXPECT_GE(track->pushes.size(), 9u);
  EXPECT_LE(track->pushes.size(), 11u);
  for (std::size_t i = 1; i < track->pushes.size(); ++i) EXPECT_GE(track->pushes[i] - track->pushes[i - 1], 1s);
}

TEST_F(VideoSessionTest, HeavyLossLowersTheRateToTheFloorAndTheFrameRateWithIt) {
  open();
  track->report = VideoFeedback{.fractionLost = 0.5, .roundTripMs = 40};
  EXPECT_TRUE(runFor(R"({"kind":"hello","video":"vp8"})", 20s));
  ASSERT_GE(track->rates.size(), 3u);
  EXPECT_TRUE(std::ranges::is_sorted(track->rates, std::greater<>()));
  EXPECT_EQ(track->rates.back(), 300'000);
  // 300 kbit/s at 40 kbit a frame at least: down to the 10 frames a second of the floor.
  EXPECT_NEAR(static_cast<double>(pushesBetween(15s, 19s)), 40, 1);
  EXPECT_GE(track->feedbackCalls, 18);
}

TEST_F(VideoSessionTest, InputStillGoesToTheDesktopInVideoMode) {
  open();
  viewerSays(R"({"kind":"hello","video":"vp8"})");
  viewerSays(R"({"kind":"saved"})");
  viewerSays(R"({"kind":"move","x":0.5,"y":0.25})");
  viewerSays(R"({"kind":"release"})");
  viewerSays(R"({"kind":"key","code":65})");
  desktop.onInput = [this](const Event& event) {
    if (event.Kind == "key") link->stop();
  };
  EXPECT_TRUE(Share(*link, "Host", false, {}, desktop));
  ASSERT_EQ(desktop.inputs.size(), 2u);
  EXPECT_EQ(desktop.inputs[0], (Event{.Kind = "move", .X = 0.5, .Y = 0.25}));
  EXPECT_EQ(desktop.releaseCalls, 2);
}

TEST_F(VideoSessionTest, AViewerThatStopsAckingIsDroppedAfterTheDeadline) {
  open();
  viewerSays(R"({"kind":"hello","video":"vp8"})");
  viewerSays(R"({"kind":"saved"})");
  EXPECT_EQ(Share(*link, "Host", false, {}, desktop).error().text, "viewer stopped responding");
  EXPECT_GE(clock.now() - start_, 12s);
  EXPECT_LT(clock.now() - start_, 13s);
  EXPECT_GT(track->pushes.size(), 300u);
}

TEST_F(VideoSessionTest, FailuresOfCaptureOrEncoderEndTheSession) {
  open();
  desktop.failPictures = true;
  EXPECT_EQ(runFor(R"({"kind":"hello","video":"vp8"})", 2s).error().text, "desktop capture unavailable");

  channel = std::make_shared<MemoryChannel>();
  desktop = PictureDesktop{};
  track->onPush = [] { return Status(fail("video stopped")); };
  open();
  EXPECT_EQ(runFor(R"({"kind":"hello","video":"vp8"})", 2s).error().text, "video stopped");

  // An encoder that stops because the viewer left is no failure.
  channel = std::make_shared<MemoryChannel>();
  track->onPush = [this] {
    link->stop();
    return Status(fail("video stopped"));
  };
  open();
  EXPECT_TRUE(runFor(R"({"kind":"hello","video":"vp8"})", 2s));
}

}  // namespace
}  // namespace orvalis
