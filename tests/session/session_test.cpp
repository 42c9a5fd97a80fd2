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

std::string jsonOf(const Bytes& message) { return std::string(message.begin() + 1, message.end()); }

// Records what the session asks of the screen; `onInput` lets a test act on
// an event on the session's own task.
class FakeDesktop : public Desktop {
 public:
  explicit FakeDesktop(const std::shared_ptr<MemoryChannel>& channel) : channel_(channel) {}

  Result<Bytes> Frame() override {
    ++frameCalls;
    return frame();
  }
  void Input(const Event& event) override {
    inputs.push_back(event);
    if (onInput) onInput(event);
  }
  void Release() override {
    ++releaseCalls;
    releasedBeforeClose = releasedBeforeClose && !channel_->closed();
  }
  void Idle() override {
    ++idleCalls;
    idleAfterRelease = idleAfterRelease && releaseCalls > 0;
  }

  std::function<Result<Bytes>()> frame = [] { return Bytes(10, 0xD8); };
  std::function<void(const Event&)> onInput;
  int frameCalls = 0;
  int releaseCalls = 0;
  int idleCalls = 0;
  bool idleAfterRelease = true;
  bool releasedBeforeClose = true;
  std::vector<Event> inputs;

 private:
  const std::shared_ptr<MemoryChannel>& channel_;
};

struct SaveCall {
  std::string name;
  SecretBytes key;
  std::size_t sentBefore;
};

// One session on an in-memory channel and on the test's clock; the test plays
// the viewer by queueing messages before `share`, or from events it sets on
// the clock.
class SessionTest : public ::testing::Test {
 protected:
  void open(SessionTiming timing) {
    timing.clock = &clock;
    link = std::make_unique<Link>(channel, Scope::root()->child(), timing);
  }
  void viewerSays(std::string_view json) { link->receive(true, eventMessage(json)); }
  Status share(bool pairing = false, std::string hostName = "Host") {
    return Share(*link, hostName, pairing, save, desktop);
  }
  // The message that ends the test's sessions: its Input ends the link, as a
  // viewer closing the channel would.
  void endLinkOnBye() {
    desktop.onInput = [this](const Event& event) {
      if (event.Kind == "bye") link->stop();
    };
  }
  std::vector<Bytes> chunksSent() const {
    auto sent = channel->sent();
    std::vector<Bytes> chunks;
    std::copy_if(sent.begin(), sent.end(), std::back_inserter(chunks), [](const Bytes& m) { return m[0] != 0; });
    return chunks;
  }

  std::shared_ptr<MemoryChannel> channel = std::make_shared<MemoryChannel>();
  FakeDesktop desktop{channel};
  std::vector<SaveCall> saves;
  Status saveResult;
  SaveCallback save = [this](const std::string& name, std::span<const std::uint8_t> key) {
    saves.push_back({name, SecretBytes(key.begin(), key.end()), channel->sent().size()});
    return saveResult;
  };
  SteppedSessionClock clock;
  std::unique_ptr<Link> link;
};

// Handshake tests never see a tick.
constexpr SessionTiming kNoTicks{.nextWait = 20ms, .tick = 600s, .ackDeadline = 600s};

TEST(CleanName, DropsControlAndFormatCharactersOnly) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"Pad", "Pad"},
      {"My\tPad\n", "MyPad"},
      {std::string("a\0b\x1f\x7f", 5), "ab"},
      {"a\xC2\x85\xC2\x9F" "b", "ab"},                      // C1 controls
      {"a\xC2\xAD" "b", "ab"},                              // soft hyphen
      {"\xE2\x80\x8B" "a\xE2\x80\x8F", "a"},                // zero width space, right-to-left mark
      {"\xE2\x80\xAE" "a\xE2\x81\xA6", "a"},                // bidirectional controls
      {"\xEF\xBB\xBF" "a", "a"},                            // byte order mark
      {"a\xF3\xA0\x80\x81", "a"},                           // language tag
      {"a\xE2\x80\xA8\xE2\x80\xA9", "a\xE2\x80\xA8\xE2\x80\xA9"},  // line and paragraph separators
      {"\xEE\x80\x80", "\xEE\x80\x80"},                     // private use
      {"a\xE0\xA2\x90", "a\xE0\xA2\x90"},                   // U+0890: format only since Unicode 14
      {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
      {"Caf\xC3\xA9 \xF0\x9F\x98\x80", "Caf\xC3\xA9 \xF0\x9F\x98\x80"},
      {"", "Orvalis"},
      {"\t\xE2\x80\x8B\n", "Orvalis"},
      {std::string(128, 'n'), std::string(128, 'n')},
      {std::string(129, 'n'), "Orvalis"},
      {std::string(128, 'n') + "\t\xE2\x80\x8B", std::string(128, 'n')},
      {std::string(127, 'n') + "\xC3\xA9", "Orvalis"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cleanName(c.in), c.out) << c.in;
  }
}

TEST_F(SessionTest, HandshakeWithoutPairing) {
  open(kNoTicks);
  endLinkOnBye();
  viewerSays(R"({"kind":"hello","name":"Ignored"})");
  viewerSays(R"({"kind":"saved"})");
  viewerSays(R"({"kind":"bye"})");

  EXPECT_TRUE(share(false, "My\tHost"));
  auto sent = channel->sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(jsonOf(sent[0]), R"({"kind":"welcome","name":"MyHost"})");
  EXPECT_EQ(jsonOf(sent[1]), R"({"kind":"ready"})");
  EXPECT_TRUE(saves.empty());
  EXPECT_EQ(desktop.releaseCalls, 1);
  EXPECT_TRUE(desktop.releasedBeforeClose);
  // The session's end leaves the desktop idle, after the button is let go.
  EXPECT_EQ(desktop.idleCalls, 1);
  EXPECT_TRUE(desktop.idleAfterRelease);
  EXPECT_EQ(channel->closeCalls(), 1);
}

TEST_F(SessionTest, PairingSavesTheCleanedNameWithTheKeyOfTheWelcome) {
  struct Case {
    std::string hello;
    std::string savedName;
  } cases[] = {
      {R"({"kind":"hello","name":"i\u200bPad\t"})", "iPad"},
      {R"({"kind":"hello"})", "Orvalis"},
      {R"({"kind":"hello","name":")" + std::string(129, 'x') + "\"}", "Orvalis"},
  };
  SecretBytes previousKey;
  for (const auto& c : cases) {
    channel = std::make_shared<MemoryChannel>();
    saves.clear();
    open(kNoTicks);
    endLinkOnBye();
    viewerSays(c.hello);
    viewerSays(R"({"kind":"saved"})");
    viewerSays(R"({"kind":"bye"})");

    EXPECT_TRUE(share(true));
    auto sent = channel->sent();
    ASSERT_EQ(sent.size(), 2u);
    auto welcome = decode(sent[0]);
    ASSERT_TRUE(welcome);
    EXPECT_EQ(welcome->Kind, "welcome");
    EXPECT_EQ(welcome->Name, "Host");
    EXPECT_EQ(welcome->Key.size(), 32u);
    EXPECT_NE(welcome->Key, previousKey);
    previousKey = welcome->Key;
    ASSERT_EQ(saves.size(), 1u);
    EXPECT_EQ(saves[0].name, c.savedName);
    EXPECT_EQ(saves[0].key, welcome->Key);
    EXPECT_EQ(saves[0].sentBefore, 1u) << "saved before ready";
    EXPECT_EQ(jsonOf(sent[1]), R"({"kind":"ready"})");
  }
}

TEST_F(SessionTest, HandshakeFailuresCloseTheLinkWithoutRelease) {
  struct Case {
    const char* what;
    bool pairing;
    std::vector<Bytes> viewer;
    bool endLink;
    std::string error;
    std::size_t sent;
  } cases[] = {
      {"nothing", true, {}, false, "missing hello", 0},
      {"link over", true, {}, true, "missing hello", 0},
      {"capital Hello", true, {eventMessage(R"({"kind":"Hello"})")}, false, "missing hello", 0},
      {"saved first", false, {eventMessage(R"({"kind":"saved"})")}, false, "missing hello", 0},
      {"frame chunk", true, {Bytes{1, 0xff}}, false, "missing hello", 0},
      {"bad json", true, {eventMessage(R"({"kind":)")}, false, "missing hello", 0},
      {"no saved", true, {eventMessage(R"({"kind":"hello"})")}, false, "viewer did not save", 1},
      {"no saved, not pairing", false, {eventMessage(R"({"kind":"hello"})")}, false, "viewer did not save", 1},
      {"capital Saved",
       true,
       {eventMessage(R"({"kind":"hello"})"), eventMessage(R"({"kind":"Saved"})")},
       false,
       "viewer did not save",
       1},
      {"second hello",
       false,
       {eventMessage(R"({"kind":"hello"})"), eventMessage(R"({"kind":"hello"})")},
       false,
       "viewer did not save",
       1},
  };
  for (const auto& c : cases) {
    channel = std::make_shared<MemoryChannel>();
    desktop.releaseCalls = 0;
    open(kNoTicks);
    for (const auto& message : c.viewer) link->receive(true, message);
    if (c.endLink) link->stop();

    auto result = share(c.pairing);
    ASSERT_FALSE(result) << c.what;
    EXPECT_EQ(result.error().text, c.error) << c.what;
    EXPECT_EQ(channel->sent().size(), c.sent) << c.what;
    EXPECT_EQ(channel->closeCalls(), 1) << c.what;
    EXPECT_EQ(desktop.releaseCalls, 0) << c.what;
    EXPECT_EQ(desktop.idleCalls, 0) << c.what;
    EXPECT_TRUE(saves.empty()) << c.what;
  }
}

TEST_F(SessionTest, RefusedSaveMeansNoReady) {
  open(kNoTicks);
  viewerSays(R"({"kind":"hello","name":"Pad"})");
  viewerSays(R"({"kind":"saved"})");
  saveResult = fail("disk full");

  EXPECT_EQ(share(true).error().text, "disk full");
  EXPECT_EQ(saves.size(), 1u);
  EXPECT_EQ(channel->sent().size(), 1u);
  EXPECT_EQ(desktop.releaseCalls, 0);
  EXPECT_EQ(channel->closeCalls(), 1);
}

TEST_F(SessionTest, SendErrorsEndTheHandshake) {
  open(kNoTicks);
  viewerSays(R"({"kind":"hello"})");
  channel->close();
  EXPECT_EQ(share().error().text, "channel closed");

  channel = std::make_shared<MemoryChannel>();
  open(kNoTicks);
  viewerSays(R"({"kind":"hello"})");
  viewerSays(R"({"kind":"saved"})");
  save = [this](const std::string&, std::span<const std::uint8_t>) -> Status {
    channel->close();
    return {};
  };
  EXPECT_EQ(share(true).error().text, "channel closed");
  EXPECT_EQ(desktop.releaseCalls, 0);
}

TEST_F(SessionTest, StreamingHandsEventsToTheDesktop) {
  open(kNoTicks);
  endLinkOnBye();
  viewerSays(R"({"kind":"hello"})");
  viewerSays(R"({"kind":"saved"})");
  viewerSays(R"({"kind":"move","x":0.5,"y":0.25})");
  viewerSays(R"({"kind":"release"})");
  viewerSays(R"({"kind":"ack"})");
  viewerSays(R"({"kind":"hello","name":"again"})");
  viewerSays(R"({"kind":"whatever"})");
  viewerSays(R"({"kind":"bye"})");

  EXPECT_TRUE(share());
  std::vector<std::string> kinds;
  for (const auto& event : desktop.inputs) kinds.push_back(event.Kind);
  EXPECT_EQ(kinds, (std::vector<std::string>{"move", "hello", "whatever", "bye"}));
  EXPECT_EQ(desktop.inputs[0], (Event{.Kind = "move", .X = 0.5, .Y = 0.25}));
  EXPECT_EQ(desktop.releaseCalls, 2);  // the event's and the session's end
  EXPECT_EQ(desktop.frameCalls, 0);
}

TEST_F(SessionTest, InvalidMessageWhileStreamingEndsWithTheDecodeError) {
  struct Case {
    Bytes message;
    bool invalidMessage;
  } cases[] = {
      {Bytes{1, 0xff}, true},
      {Bytes{0}, true},
      {eventMessage(R"({"kind":"ack")"), false},
      {eventMessage(R"({"kind":3})"), false},
  };
  for (const auto& c : cases) {
    channel = std::make_shared<MemoryChannel>();
    desktop.releaseCalls = 0;
    desktop.idleCalls = 0;
    open(kNoTicks);
    viewerSays(R"({"kind":"hello"})");
    viewerSays(R"({"kind":"saved"})");
    link->receive(true, c.message);

    auto result = share();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error() == Error{"invalid message"}, c.invalidMessage) << result.error().text;
    EXPECT_EQ(desktop.releaseCalls, 1);
    EXPECT_EQ(desktop.idleCalls, 1);
    EXPECT_EQ(channel->closeCalls(), 1);
  }
}

// A viewer that never acks: one frame goes out, then the deadline ends the
// session. The session's own timing: the test's clock makes it instant.
constexpr SessionTiming kOneFrame{};

TEST_F(SessionTest, FramesGoOutInChunks) {
  struct Case {
    std::size_t size;
    std::vector<std::pair<std::uint8_t, std::size_t>> chunks;  // tag, payload size
  } cases[] = {
      {1, {{2, 1}}},
      {14'336, {{2, 14'336}}},
      {14'337, {{1, 14'336}, {2, 1}}},
      {28'672, {{1, 14'336}, {2, 14'336}}},
      {2'097'152, {}},
  };
  cases[4].chunks.assign(146, {1, 14'336});
  cases[4].chunks.push_back({2, 4096});

  for (const auto& c : cases) {
    channel = std::make_shared<MemoryChannel>();
    open(kOneFrame);
    viewerSays(R"({"kind":"hello"})");
    viewerSays(R"({"kind":"saved"})");
    Bytes frame(c.size);
    for (std::size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
    desktop.frame = [&frame] { return frame; };
    desktop.frameCalls = 0;

    EXPECT_EQ(share().error().text, "viewer stopped responding");
    EXPECT_EQ(desktop.frameCalls, 1);
    auto chunks = chunksSent();
    ASSERT_EQ(chunks.size(), c.chunks.size()) << c.size;
    Bytes rebuilt;
    for (std::size_t i = 0; i < chunks.size(); ++i) {
      EXPECT_EQ(chunks[i][0], c.chunks[i].first) << c.size << " chunk " << i;
      EXPECT_EQ(chunks[i].size() - 1, c.chunks[i].second) << c.size << " chunk " << i;
      rebuilt.insert(rebuilt.end(), chunks[i].begin() + 1, chunks[i].end());
    }
    EXPECT_EQ(rebuilt, frame) << c.size;
  }
}

TEST_F(SessionTest, UnusableFramesEndTheSession) {
  const std::function<Result<Bytes>()> frames[] = {
      [] { return Bytes{}; },
      [] { return Bytes(2'097'153, 1); },
      []() -> Result<Bytes> { return fail("no display"); },
  };
  for (const auto& frame : frames) {
    channel = std::make_shared<MemoryChannel>();
    desktop.releaseCalls = 0;
    open(kOneFrame);
    viewerSays(R"({"kind":"hello"})");
    viewerSays(R"({"kind":"saved"})");
    desktop.frame = frame;

    EXPECT_EQ(share().error().text, "desktop capture unavailable");
    EXPECT_TRUE(chunksSent().empty());
    EXPECT_EQ(desktop.releaseCalls, 1);
    EXPECT_EQ(channel->closeCalls(), 1);
  }
}

TEST_F(SessionTest, AnAckWithoutAFrameInFlightDoesNotAllowASecondFrame) {
  open(kOneFrame);
  viewerSays(R"({"kind":"hello"})");
  viewerSays(R"({"kind":"saved"})");
  viewerSays(R"({"kind":"ack"})");

  EXPECT_EQ(share().error().text, "viewer stopped responding");
  EXPECT_EQ(desktop.frameCalls, 1);
  EXPECT_EQ(chunksSent().size(), 1u);
  EXPECT_EQ(desktop.releaseCalls, 1);
}

TEST_F(SessionTest, AFloodOfInputCannotHoldOffTheTicks) {
  constexpr int kMoves = 100;
  // The flood (100 inputs of 2 ms each) must outlast the deadline.
  open(SessionTiming{.nextWait = 1s, .tick = 1ms, .ackDeadline = 30ms});
  viewerSays(R"({"kind":"hello"})");
  viewerSays(R"({"kind":"saved"})");
  for (int i = 0; i < kMoves; ++i) viewerSays(R"({"kind":"move","x":0.5})");
  desktop.onInput = [this](const Event&) { clock.advance(2ms); };

  EXPECT_EQ(share().error().text, "viewer stopped responding");
  EXPECT_EQ(desktop.frameCalls, 1);
  EXPECT_LT(desktop.inputs.size(), static_cast<std::size_t>(kMoves));
}

TEST_F(SessionTest, ChunkSendErrorEndsTheSession) {
  open(kOneFrame);
  viewerSays(R"({"kind":"hello"})");
  viewerSays(R"({"kind":"saved"})");
  desktop.frame = [this]() -> Result<Bytes> {
    channel->close();
    return Bytes(20'000, 3);
  };
  EXPECT_EQ(share().error().text, "channel closed");
  EXPECT_TRUE(chunksSent().empty());
  EXPECT_EQ(desktop.releaseCalls, 1);
}

TEST_F(SessionTest, AViewerLeavingWhileAFrameGoesOutIsNoFailure) {
  open(kOneFrame);
  viewerSays(R"({"kind":"hello"})");
  viewerSays(R"({"kind":"saved"})");
  desktop.frame = [this]() -> Result<Bytes> {
    channel->close();
    link->stop();  // what the channel's close notice does
    return Bytes(20'000, 3);
  };
  EXPECT_TRUE(share().has_value());
  EXPECT_EQ(desktop.releaseCalls, 1);
  EXPECT_EQ(channel->closeCalls(), 2);  // the viewer's close, then the session's own
}

TEST_F(SessionTest, AckedFramesFlowOneAtATimeUntilTheViewerLeaves) {
  // Acks come slower than the deadline would allow for all frames together,
  // so each ack must restart it.
  constexpr int kFrames = 8;
  constexpr auto kAckAfter = 10s;  // many ticks: no second frame may come meanwhile
  open({});
  viewerSays(R"({"kind":"hello"})");
  viewerSays(R"({"kind":"saved"})");

  // The viewer answers each frame a while after its capture, then closes the
  // channel after the last.
  std::size_t sentAfterFrame[kFrames] = {};
  desktop.frame = [&]() -> Result<Bytes> {
    const int frame = desktop.frameCalls - 1;
    if (frame < kFrames) {
      clock.at(clock.now() + kAckAfter, [&, frame] {
        sentAfterFrame[frame] = channel->sent().size();
        if (frame + 1 < kFrames) {
          viewerSays(R"({"kind":"ack"})");
        } else {
          link->stop();
        }
      });
    }
    return Bytes(10, 0xD8);
  };
  auto result = share();

  EXPECT_TRUE(result) << result.error().text;
  // welcome, ready, one chunk each
  for (int frame = 0; frame < kFrames; ++frame) EXPECT_EQ(sentAfterFrame[frame], 3u + frame) << frame;
  EXPECT_EQ(desktop.frameCalls, kFrames);
  EXPECT_EQ(desktop.releaseCalls, 1);
  EXPECT_TRUE(desktop.releasedBeforeClose);
  EXPECT_EQ(channel->closeCalls(), 1);
}

}  // namespace
}  // namespace orvalis
