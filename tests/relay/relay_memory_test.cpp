// The relay gives the memory that a burst of load freed back to the system
// once the load has fallen: when to (the policy, the gate's peak count), and
// a real relay process coming back near its idle size after its clients left.
#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "relay/connection_gate.h"
#include "relay/memory_return.h"
#include "support/relay_admission.h"
#include "support/relay_process.h"
#include "support/websocket_peers.h"

namespace orvalis::relay {
namespace {

using testing::RelayProcess;
using testing::TestWebSocketClient;
using namespace std::chrono_literals;

// One look of the policy: the highest and current connection counts, and the
// peak it should report falling from (none: no memory goes back).
struct Look {
  std::size_t highest;
  std::size_t now;
  std::optional<std::size_t> returnsFrom;
};

struct PolicyCase {
  const char* what;
  unsigned belowPercent;
  std::vector<Look> looks;
};

TEST(MemoryReturnPolicyTest, GivesMemoryBackOnlyOnceTheConnectionsFellWellBelowTheirPeak) {
  const std::vector<PolicyCase> cases = {
      {"never loaded: nothing to give back", 50, {{0, 0, {}}, {0, 0, {}}}},
      {"all gone at once", 50, {{4000, 4000, {}}, {4000, 0, 4000}, {0, 0, {}}}},
      {"a burst between two looks still counts", 50, {{0, 0, {}}, {300, 10, 300}}},
      {"a fall that stops above the share waits for more", 50,
       {{2000, 2000, {}}, {2000, 1200, {}}, {1200, 1001, {}}, {1001, 1000, 2000}}},
      {"after giving back, the peak starts from what was left", 50,
       {{2000, 400, 2000}, {400, 300, {}}, {300, 200, 400}}},
      {"a new rise is measured on its own", 50, {{1000, 0, 1000}, {800, 800, {}}, {800, 100, 800}}},
      {"0%: only once every connection has gone", 0, {{500, 1, {}}, {1, 1, {}}, {1, 0, 500}}},
      {"100%: at any fall", 100, {{10, 9, 10}, {9, 9, {}}, {9, 8, 9}}},
  };
  for (const auto& c : cases) {
    MemoryReturnPolicy policy(c.belowPercent);
    for (std::size_t i = 0; i < c.looks.size(); ++i) {
      const auto& look = c.looks[i];
      EXPECT_EQ(policy.due(look.highest, look.now), look.returnsFrom) << c.what << ", look " << i;
    }
  }
}

// The gate counts the peak between two looks, which a timer's look at the
// count alone would miss.
TEST(MemoryReturnPolicyTest, GateReportsTheHighestCountSinceTheLastLook) {
  ConnectionGate gate({.total = 100, .perAddress = 100, .halfOpenPerAddress = 100, .reserve = 10, .pressure = 100});
  std::vector<ConnectionGate::Ticket> tickets;
  for (int i = 0; i < 5; ++i) tickets.push_back(*gate.admit("a", {}).ticket);
  gate.upgraded(tickets[0]);
  for (int i = 1; i < 5; ++i) gate.release(tickets[i]);
  EXPECT_EQ(gate.takeHighest(), 5u);
  EXPECT_EQ(gate.takeHighest(), 1u) << "counted again from those open at the last look";
  gate.release(tickets[0]);
  EXPECT_EQ(gate.takeHighest(), 1u);
  EXPECT_EQ(gate.takeHighest(), 0u);
}

// The resident memory of a process, in KiB; -1 when it cannot be read.
long residentKbOfProcess(int pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  return -1;
}

// Waits up to `bound` for the relay's resident memory to meet `wanted`; the
// last figure read.
template <typename Wanted>
long waitForResident(const RelayProcess& relay, std::chrono::seconds bound, Wanted wanted) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  long kb = residentKbOfProcess(relay.pid());
  while (!wanted(kb) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(200ms);
    kb = residentKbOfProcess(relay.pid());
  }
  return kb;
}

Bytes memoryRoomKey(int room) { return Bytes(32, static_cast<std::uint8_t>(0x10 + room)); }

// Rooms whose viewers read nothing get their hosts' messages queued in the
// relay, well over 100 MB in all; a room that stays open comes after them, so
// that what it holds sits above the freed blocks, as long-lived connections
// do in a relay that keeps serving. Once the loaded rooms have gone, the
// relay comes back within 30 MB of its size before the load.
TEST(RelayMemoryTest, GivesFreedMemoryBackOnceTheLoadHasGone) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer's allocator keeps freed blocks in a quarantine and pools of its own, "
                  "which the C library's trim does not reach";
#endif
  if (!RelayProcess::available()) GTEST_SKIP() << "orvalis-relay is not built";
  constexpr int kRooms = 8, kMessagesPerRoom = 2'600;  // 8 x 2,600 x 8 KiB: 170 MB
  constexpr long kRaise = 100 * 1024, kNearIdle = 30 * 1024;
  RelayProcess relay({"--threads", "2", "--trim-every", "1", "--max-queue", "10000", "--max-queue-bytes",
                      std::to_string(32 << 20), "--max-queue-wait", "600", "--idle-timeout", "600"});
  ASSERT_TRUE(relay.waitForLine("2 I/O threads"));
  const long idleKb = residentKbOfProcess(relay.pid());
  ASSERT_GT(idleKb, 0);

  std::vector<std::unique_ptr<TestWebSocketClient>> hosts, viewers;
  auto open = [&](int room, const std::string& role) {
    auto client = std::make_unique<TestWebSocketClient>();
    if (client->open(relay.port(), "/direct/v1", testing::headersFor(memoryRoomKey(room), role)) != 101) return decltype(client){};
    return client;
  };
  for (int room = 0; room < kRooms; ++room) {
    hosts.push_back(open(room, "host"));
    viewers.push_back(open(room, "viewer"));
    ASSERT_TRUE(hosts.back() && viewers.back()) << "room " << room;
  }
  // The rooms' messages come in turn, so that their blocks lie side by side.
  const Bytes message(kMaxRelayMessage, 0x5a);
  for (int i = 0; i < kMessagesPerRoom; ++i)
    for (auto& host : hosts) ASSERT_TRUE(host->send(true, message)) << "message " << i;
  const long loadedKb = waitForResident(relay, 120s, [&](long kb) { return kb >= idleKb + kRaise; });
  ASSERT_GE(loadedKb, idleKb + kRaise) << "the load did not raise the relay's memory enough to tell";

  auto stays = open(kRooms, "host");
  ASSERT_TRUE(stays);
  hosts.clear();
  viewers.clear();
  const long afterKb = waitForResident(relay, 120s, [&](long kb) { return kb <= idleKb + kNearIdle; });
  EXPECT_LE(afterKb, idleKb + kNearIdle) << "idle " << idleKb / 1024 << " MB, loaded " << loadedKb / 1024
                                         << " MB, after " << afterKb / 1024 << " MB";
}

}  // namespace
}  // namespace orvalis::relay
