// The relay's bounds on its own, with made-up times: admission of half-open
// and established connections, the throttled log, and the bytes kept for
// waiting sides per address.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "relay/connection_gate.h"
#include "relay/log_throttle.h"
#include "relay/rooms.h"

namespace orvalis::relay {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const Clock::time_point kStart{};

// A gate whose shed connections are recorded by ticket.
struct Gate {
  explicit Gate(const GateLimits& limits) : gate(limits) {}
  std::optional<ConnectionGate::Ticket> admit(const std::string& group, Clock::time_point now = kStart) {
    const auto decision = gate.admit(group, now);
    if (!decision.ticket) {
      refusal = decision.refusal;
      return std::nullopt;
    }
    const auto ticket = *decision.ticket;
    gate.onShed(ticket, [this, ticket] { shed.push_back(ticket); });
    return ticket;
  }
  ConnectionGate gate;
  std::vector<ConnectionGate::Ticket> shed;
  Refusal refusal{};
};

TEST(ConnectionGateTest, HoldsHalfOpenConnectionsOfAnAddressBelowItsEstablishedOnes) {
  Gate g({.total = 100, .perAddress = 4, .halfOpenPerAddress = 2, .reserve = 10, .pressure = 100});
  const auto a = g.admit("a");
  const auto b = g.admit("a");
  ASSERT_TRUE(a && b);
  EXPECT_FALSE(g.admit("a"));
  EXPECT_EQ(g.refusal, Refusal::halfOpen);
  EXPECT_TRUE(g.admit("b")) << "another address has bounds of its own";

  // Upgraded connections make room for more handshakes, up to the address's bound.
  g.gate.upgraded(*a);
  g.gate.upgraded(*b);
  const auto c = g.admit("a");
  ASSERT_TRUE(c && g.admit("a"));
  EXPECT_FALSE(g.admit("a"));
  EXPECT_EQ(g.refusal, Refusal::address);

  g.gate.release(*c);
  EXPECT_TRUE(g.admit("a"));
  EXPECT_TRUE(g.shed.empty());
}

TEST(ConnectionGateTest, ShedsTheOldestHalfOpenToKeepTheReserveForUpgrades) {
  // Six slots for half-open connections, two more for upgraded ones only.
  Gate g({.total = 8, .perAddress = 100, .halfOpenPerAddress = 100, .reserve = 2, .pressure = 100});
  std::vector<ConnectionGate::Ticket> silent;
  for (int i = 0; i < 6; ++i) silent.push_back(*g.admit("flood"));
  EXPECT_TRUE(g.shed.empty());

  // A new connection takes the place of the oldest handshake, not a reserved slot.
  const auto host = g.admit("host");
  ASSERT_TRUE(host);
  EXPECT_EQ(g.shed, (std::vector{silent[0]}));
  EXPECT_EQ(g.gate.halfOpen(), 6u);
  g.gate.upgraded(*host);

  // With one handshake fewer than they may hold, the next takes a free slot.
  const auto second = g.admit("host");
  ASSERT_TRUE(second);
  g.gate.upgraded(*second);
  EXPECT_EQ(g.shed, (std::vector{silent[0]}));
  EXPECT_EQ(g.gate.total(), 7u);

  // A connection that was shed and then ends is not counted off twice.
  g.gate.release(silent[0]);
  EXPECT_EQ(g.gate.total(), 7u);

  // Upgraded connections may take every slot, shedding the handshakes left.
  while (g.gate.halfOpen() > 0 || g.gate.total() < 8) {
    const auto ticket = g.admit("host");
    ASSERT_TRUE(ticket);
    g.gate.upgraded(*ticket);
  }
  EXPECT_EQ(g.gate.total(), 8u);
  EXPECT_FALSE(g.admit("late"));
  EXPECT_EQ(g.refusal, Refusal::full);
}

TEST(ConnectionGateTest, ShortensTheHandshakeBoundUnderPressure) {
  Gate g({.total = 100, .perAddress = 100, .halfOpenPerAddress = 100, .reserve = 10, .pressure = 2,
          .handshake = 10s, .pressedHandshake = 2s});
  EXPECT_EQ(g.gate.handshakeTimeout(), 10s);
  const auto first = g.admit("a", kStart);
  const auto second = g.admit("a", kStart);
  EXPECT_EQ(g.gate.handshakeTimeout(), 10s);
  const auto third = g.admit("a", kStart + 500ms);
  EXPECT_TRUE(g.gate.pressed());
  EXPECT_EQ(g.gate.handshakeTimeout(), 2s);

  // Not yet past the shorter bound: nothing goes.
  g.admit("a", kStart + 1900ms);
  EXPECT_TRUE(g.shed.empty());
  // Past it, the oldest go as long as the pressure lasts, the rest wait for their own bound.
  g.admit("a", kStart + 2100ms);
  EXPECT_EQ(g.shed, (std::vector{*first, *second}));
  EXPECT_EQ(g.gate.halfOpen(), 3u);
  EXPECT_TRUE(third);
}

TEST(LogThrottleTest, LogsTheFirstOfEachKindAndSummarizesTheRestOncePerPeriod) {
  LogThrottle throttle(60s);
  EXPECT_TRUE(throttle.single("refused", kStart));
  EXPECT_TRUE(throttle.single("timed out", kStart + 1s));
  for (int i = 0; i < 500; ++i) EXPECT_FALSE(throttle.single("refused", kStart + 2s));
  EXPECT_FALSE(throttle.single("timed out", kStart + 3s));
  EXPECT_FALSE(throttle.summary(kStart + 59s));
  const auto summary = throttle.summary(kStart + 60s);
  ASSERT_TRUE(summary);
  EXPECT_EQ(*summary, "in the last 60 s, not logged one by one: 500 refused, 1 timed out");

  // A fresh period: the first one is logged again; a period with nothing to count says nothing.
  EXPECT_TRUE(throttle.single("refused", kStart + 61s));
  EXPECT_FALSE(throttle.summary(kStart + 200s));
  EXPECT_FALSE(throttle.active());
}

TEST(LogThrottleTest, KeepsAFloodToAFewLinesAMinute) {
  LogThrottle throttle(60s);
  const std::vector<std::string> kinds = {"refused", "shed", "timed out"};
  std::size_t lines = 0;
  // Ten minutes of a thousand events a second, summaries looked for every 5 s.
  for (auto now = kStart; now < kStart + 10min; now += 1ms) {
    if (throttle.single(kinds[static_cast<std::size_t>(now.time_since_epoch().count()) % kinds.size()], now)) ++lines;
    if (now.time_since_epoch() % 5s == 0ms && throttle.summary(now)) ++lines;
  }
  EXPECT_LE(lines, 10u * (kinds.size() + 1));
}

// A side of a room that records what it is told.
class RecordingPeer final : public Peer {
 public:
  explicit RecordingPeer(std::string group) : group_(std::move(group)) {}
  void schedule(std::function<void()> task) override { task(); }
  void deliver(const Message& message) override { delivered.push_back(*message.data); }
  void paired(std::shared_ptr<const Pairing>) override {}
  void closeNow(int status, const std::string&) override { closed = status; }
  void finish(int status, const std::string&) override { closed = status; }
  std::string_view addressGroup() const override { return group_; }

  std::vector<std::string> delivered;
  int closed = 0;

 private:
  std::string group_;
};

Message bytes(std::size_t size) { return {std::make_shared<const std::string>(size, 'm')}; }

std::string token(char c) { return std::string(64, c); }

TEST(RoomsTest, BoundsTheBytesKeptForWaitingViewersOfOneAddress) {
  Rooms rooms(/*maxPending=*/16, /*maxPendingBytes=*/10'000);
  std::vector<std::shared_ptr<RecordingPeer>> viewers;
  const auto wait = [&](char room, const std::string& group) {
    viewers.push_back(std::make_shared<RecordingPeer>(group));
    EXPECT_TRUE(rooms.join(token(room), Role::viewer, viewers.back()));
    return viewers.back();
  };
  auto first = wait('1', "a");
  auto second = wait('2', "a");
  auto elsewhere = wait('3', "b");
  rooms.forward(token('1'), Role::viewer, *first, bytes(6'000));
  rooms.forward(token('2'), Role::viewer, *second, bytes(6'000));
  rooms.forward(token('3'), Role::viewer, *elsewhere, bytes(6'000));
  EXPECT_EQ(first->closed, 0);
  EXPECT_EQ(second->closed, kCloseTryAgain) << "over its address's budget";
  EXPECT_EQ(elsewhere->closed, 0) << "another address has a budget of its own";

  // What was kept goes to the host, and leaves the budget with it.
  auto host = std::make_shared<RecordingPeer>("h");
  ASSERT_TRUE(rooms.join(token('1'), Role::host, host));
  EXPECT_EQ(host->delivered.size(), 1u);
  rooms.leave(token('2'), Role::viewer, *second);
  auto third = wait('4', "a");
  rooms.forward(token('4'), Role::viewer, *third, bytes(6'000));
  EXPECT_EQ(third->closed, 0);

  // So does what a viewer that leaves had kept.
  rooms.leave(token('4'), Role::viewer, *third);
  auto fourth = wait('5', "a");
  rooms.forward(token('5'), Role::viewer, *fourth, bytes(9'000));
  EXPECT_EQ(fourth->closed, 0);
}

TEST(RoomsTest, StillBoundsTheMessagesKeptPerSide) {
  Rooms rooms(/*maxPending=*/2, /*maxPendingBytes=*/1'000'000);
  auto viewer = std::make_shared<RecordingPeer>("a");
  ASSERT_TRUE(rooms.join(token('1'), Role::viewer, viewer));
  for (int i = 0; i < 3; ++i) rooms.forward(token('1'), Role::viewer, *viewer, bytes(10));
  EXPECT_EQ(viewer->closed, kClosePolicy);
}

}  // namespace
}  // namespace orvalis::relay
