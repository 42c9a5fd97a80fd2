// orvalis-relay on several I/O threads: rooms whose sides run on different
// threads, bounds that stay exact whichever thread counts, and sides that
// cannot keep up shed rather than queued without bound.
#include <gtest/gtest.h>

#include <sched.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "support/relay_admission.h"
#include "support/relay_process.h"
#include "support/websocket_peers.h"

namespace orvalis {
namespace {

using testing::RelayProcess;
using testing::TestWebSocketClient;
using namespace std::chrono_literals;

Bytes roomKey(int room) { return Bytes(32, static_cast<std::uint8_t>(0x40 + room)); }

// Message `index` of `room`, from the host or the viewer: sizes from 4 bytes
// to the largest the relay passes on, the number and sender in front.
Bytes numbered(int room, int index, bool fromHost) {
  Bytes message(4 + static_cast<std::size_t>(index * 997 % (kMaxRelayMessage - 4)), static_cast<std::uint8_t>(room));
  message[0] = static_cast<std::uint8_t>(index);
  message[1] = static_cast<std::uint8_t>(index >> 8);
  message[2] = static_cast<std::uint8_t>(room);
  message[3] = fromHost ? 'h' : 'v';
  return message;
}

class RelayThreadsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!RelayProcess::available()) GTEST_SKIP() << "orvalis-relay is not built";
  }
  std::unique_ptr<TestWebSocketClient> open(const Bytes& key, const std::string& role) {
    auto client = std::make_unique<TestWebSocketClient>();
    if (client->open(relay_->port(), "/direct/v1", testing::headersFor(key, role)) != 101) return nullptr;
    return client;
  }

  std::unique_ptr<RelayProcess> relay_;
};

// Connections go to the threads in turn, so the host and the viewer of each
// room run on different threads; every room passes its messages both ways at
// once with the others, each in order and whole.
TEST_F(RelayThreadsTest, RoomsAcrossThreadsPassEveryMessageInOrder) {
  relay_ = std::make_unique<RelayProcess>(
      std::vector<std::string>{"--threads", "4", "--max-half-open-per-address", "100", "--handshake-timeout", "120"});
  ASSERT_TRUE(relay_->waitForLine("4 I/O threads"));
  constexpr int kRooms = 12, kBatches = 8, kBatch = 16;
  std::atomic<int> wrong{0};
  std::vector<std::thread> rooms;
  for (int room = 0; room < kRooms; ++room) {
    rooms.emplace_back([&, room] {
      auto host = open(roomKey(room), "host");
      auto viewer = open(roomKey(room), "viewer");
      if (!host || !viewer) {
        ++wrong;
        return;
      }
      for (int batch = 0; batch < kBatches; ++batch) {
        const int first = batch * kBatch;
        for (int i = first; i < first + kBatch; ++i) {
          if (!host->send(true, numbered(room, i, true)) || !viewer->send(true, numbered(room, i, false))) ++wrong;
        }
        for (int i = first; i < first + kBatch; ++i) {
          const auto toViewer = viewer->read();
          const auto toHost = host->read();
          if (!toViewer || toViewer->data != numbered(room, i, true)) ++wrong;
          if (!toHost || toHost->data != numbered(room, i, false)) ++wrong;
        }
      }
    });
  }
  for (auto& room : rooms) room.join();
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(relay_->count("closing"), 0u);
}

// Clients from one address connect all at once, to every thread: exactly
// the bound gets in, and once they have left, exactly the bound again.
TEST_F(RelayThreadsTest, CountsConnectionsPerAddressExactlyAcrossThreads) {
  constexpr int kBound = 12, kClients = 8, kEach = 4;
  relay_ = std::make_unique<RelayProcess>(std::vector<std::string>{
      "--threads", "4", "--max-per-address", std::to_string(kBound), "--max-half-open-per-address", "100",
      "--handshake-timeout", "120"});
  for (int round = 0; round < 2; ++round) {
    std::atomic<int> upgraded{0};
    std::vector<std::unique_ptr<TestWebSocketClient>> held(kClients * kEach);
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
      clients.emplace_back([&, c] {
        for (int i = 0; i < kEach; ++i) {
          const int n = c * kEach + i;
          if ((held[n] = open(roomKey(n), "host"))) ++upgraded;
        }
      });
    }
    for (auto& client : clients) client.join();
    EXPECT_EQ(upgraded, kBound) << "round " << round;
    const auto left = relay_->count("disconnected") + static_cast<std::size_t>(upgraded.load());
    held.clear();
    ASSERT_TRUE(relay_->waitForLine("disconnected", 30s, left)) << "round " << round;
  }
}

TEST_F(RelayThreadsTest, RunsOneThreadPerProcessorItMayUseByDefault) {
  cpu_set_t set;
  CPU_ZERO(&set);
  ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);  // the relay inherits this process's
  const int processors = CPU_COUNT(&set);
  relay_ = std::make_unique<RelayProcess>();
  EXPECT_TRUE(relay_->waitForLine(" " + std::to_string(processors) + (processors == 1 ? " I/O thread" : " I/O threads")));
}

// A viewer that reads nothing while its host sends on: once what waits for
// it passes a bound (its bytes, or the time the oldest has waited) it is
// closed with 1008 and its host with 4000, not queued for as long as the
// host sends. Many such closes make one line a minute, and a count.
TEST_F(RelayThreadsTest, ShedsASideThatCannotKeepUpAndLogsItOnceAMinute) {
  struct Case {
    std::vector<std::string> bounds;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {{"--max-queue-bytes", "65536", "--max-queue-wait", "600"}, "send queue over its byte bound"},
      {{"--max-queue-bytes", "1000000000", "--max-queue-wait", "0.5"}, "messages waited too long to be sent"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> options = {"--threads", "2", "--max-queue", "1000000"};
    options.insert(options.end(), c.bounds.begin(), c.bounds.end());
    relay_ = std::make_unique<RelayProcess>(options);
    const std::string line = "closing: 1008 (" + c.reason + ")";
    for (int room = 0; room < 2; ++room) {
      auto host = open(roomKey(room), "host");
      auto stalled = open(roomKey(room), "viewer");  // reads nothing until the relay has given up on it
      ASSERT_TRUE(host && stalled) << c.reason;
      ASSERT_TRUE(relay_->waitForLine("paired", 10s, 2 * (room + 1)));
      const Bytes message(kMaxRelayMessage, 0x42);
      const auto limit = std::chrono::steady_clock::now() + 60s;
      // Until the relay closes the host: its close is all the host is sent.
      while (!host->hasInput() && std::chrono::steady_clock::now() < limit && host->send(true, message)) {
      }
      EXPECT_FALSE(host->read()) << c.reason;
      EXPECT_EQ(host->closeCode(), 4000) << c.reason;
      while (stalled->read()) {
      }
      EXPECT_EQ(stalled->closeCode(), 1008) << c.reason;
    }
    EXPECT_EQ(relay_->count(line), 1u) << "the second close of its kind within the minute is only counted";
  }
}

}  // namespace
}  // namespace orvalis
