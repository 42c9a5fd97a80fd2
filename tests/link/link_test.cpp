#include "link/link.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "support/event_message.h"
#include "support/memory_channel.h"

namespace orvalis {
namespace {

using namespace std::chrono_literals;
using testing::eventMessage;
using testing::MemoryChannel;

class LinkTest : public ::testing::Test {
 protected:
  std::shared_ptr<MemoryChannel> channel = std::make_shared<MemoryChannel>();
  ScopePtr caller = Scope::root();
  Link link{channel, caller->child(), SessionTiming{.nextWait = 20ms}};
};

TEST_F(LinkTest, MessageHandlerEndsTheLinkOnMessagesOutsideTheLimits) {
  struct Case {
    bool binary;
    std::size_t size;
    bool over;
  } cases[] = {
      {true, 1, false},
      {true, kMaxReceivedMessage, false},
      {true, kMaxReceivedMessage + 1, true},
      {true, 0, true},
      {false, 10, true},
      {false, 0, true},
  };
  for (const auto& c : cases) {
    Link fresh(std::make_shared<MemoryChannel>(), caller->child());
    fresh.receive(c.binary, Bytes(c.size, 1));
    EXPECT_EQ(fresh.Done()->ended(), c.over) << c.binary << " " << c.size;
  }
}

TEST_F(LinkTest, FullQueueEndsTheLinkButKeepsWhatWasQueued) {
  for (std::size_t i = 0; i < kIncomingCapacity; ++i) {
    link.receive(true, eventMessage(R"({"kind":"ack","code":)" + std::to_string(i) + "}"));
  }
  EXPECT_FALSE(link.Done()->ended());
  link.receive(true, eventMessage(R"({"kind":"overflow"})"));
  EXPECT_TRUE(link.Done()->ended());

  for (std::size_t i = 0; i < kIncomingCapacity; ++i) {
    auto event = link.next();
    ASSERT_TRUE(event) << i << ": " << event.error().text;
    EXPECT_EQ(event->Code, static_cast<std::int64_t>(i));
  }
  EXPECT_EQ(link.next().error().text, "closed");
}

TEST_F(LinkTest, MessagesAfterTheEndAreDropped) {
  link.stop();
  link.receive(true, eventMessage(R"({"kind":"late"})"));
  EXPECT_EQ(link.next().error().text, "closed");
}

TEST_F(LinkTest, NextDecodesTimesOutOrReportsTheEnd) {
  link.receive(true, eventMessage(R"({"kind":"hello","name":"Pad"})"));
  link.receive(true, Bytes{1, 'x'});
  EXPECT_EQ(link.next(), (Event{.Kind = "hello", .Name = "Pad"}));
  EXPECT_EQ(link.next().error().text, "invalid message");
  EXPECT_EQ(link.next().error().text, "timed out");
  EXPECT_FALSE(link.Done()->ended());
  link.stop();
  EXPECT_EQ(link.next().error().text, "closed");
}

TEST_F(LinkTest, NextWakesWhenTheLinkEndsElsewhere) {
  Link slow(channel, caller->child(), SessionTiming{.nextWait = 600s});
  std::thread stopper([&] {
    std::this_thread::sleep_for(10ms);
    slow.stop();
  });
  EXPECT_EQ(slow.next().error().text, "closed");
  stopper.join();
}

TEST_F(LinkTest, NextTakesAMessageThatArrivesWhileWaiting) {
  Link slow(channel, caller->child(), SessionTiming{.nextWait = 600s});
  std::thread viewer([&] {
    std::this_thread::sleep_for(10ms);
    slow.receive(true, eventMessage(R"({"kind":"saved"})"));
  });
  EXPECT_EQ(slow.next(), Event{.Kind = "saved"});
  viewer.join();
}

TEST_F(LinkTest, SendFramesEventsWithTagZero) {
  ASSERT_TRUE(link.Send({.Kind = "ready"}));
  const std::string ready = R"({"kind":"ready"})";
  ASSERT_EQ(channel->sent().size(), 1u);
  EXPECT_EQ(channel->sent()[0], eventMessage(ready));
  EXPECT_EQ(channel->sent()[0].size(), 17u);

  // {"kind":"text","text":"…"} is 25 bytes around the text.
  ASSERT_TRUE(link.Send({.Kind = "text", .Text = std::string(kMaxEventJson - 25, 'a')}));
  EXPECT_EQ(channel->sent().back().size(), kMaxEventJson + 1);
  EXPECT_EQ(link.Send({.Kind = "text", .Text = std::string(kMaxEventJson - 24, 'a')}).error().text, "invalid event");
  EXPECT_EQ(channel->sent().size(), 2u);
  EXPECT_FALSE(link.Done()->ended());
}

TEST_F(LinkTest, SendAfterTheEndReportsTheScopeErrorWithoutTouchingTheChannel) {
  Link timed(channel, caller->childWithTimeout(1ms));
  timed.Done()->wait();
  EXPECT_EQ(timed.send(Bytes{2, 1}).error(), kDeadlineExceeded);
  EXPECT_EQ(timed.Send({.Kind = "ready"}).error(), kDeadlineExceeded);

  link.stop();
  EXPECT_EQ(link.send(Bytes{2, 1}).error(), kCancelled);
  EXPECT_TRUE(channel->sent().empty());
  EXPECT_FALSE(channel->closed());
}

TEST_F(LinkTest, ChannelErrorsPassUnchangedAndLeaveTheLinkOpen) {
  channel->close();
  EXPECT_EQ(link.send(Bytes{2, 1}).error().text, "channel closed");
  EXPECT_FALSE(link.Done()->ended());
}

TEST_F(LinkTest, CloseEndsTheLinkAndClosesTheChannelOnce) {
  link.Close();
  EXPECT_TRUE(link.Done()->ended());
  EXPECT_EQ(channel->closeCalls(), 1);
  link.Close();
  EXPECT_EQ(channel->closeCalls(), 1);
}

TEST_F(LinkTest, CallerScopeEndsTheLink) {
  caller->cancel();
  EXPECT_TRUE(link.Done()->ended());
  EXPECT_EQ(link.next().error().text, "closed");
}

TEST(LinkLifetime, AForgottenLinkStillClosesItsChannel) {
  auto channel = std::make_shared<MemoryChannel>();
  { Link link(channel, Scope::root()->child()); }
  EXPECT_EQ(channel->closeCalls(), 1);
}

}  // namespace
}  // namespace orvalis
