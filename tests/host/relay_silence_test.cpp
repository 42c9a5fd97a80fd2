// A device listener at the real relay (orvalis-relay) when the relay goes
// silent without closing the connection.
#include <gtest/gtest.h>

#include "host/console_fixture.h"
#include "link/route.h"
#include "support/relay_process.h"

namespace orvalis {
namespace {

using namespace orvalis::testing;
using namespace std::chrono_literals;

class RelaySilenceListenerTest : public ConsoleTest {
 protected:
  void SetUp() override {
    if (!RelayProcess::available()) GTEST_SKIP() << "orvalis-relay is not built";
    relay = std::make_unique<RelayProcess>();
    route.URL = relay->url();
    route.STUN = false;
    // Long enough for a connection to the relay just thawed, which first
    // works through the attempts that queued up while it was frozen.
    route.timing.socketAttempt = 10s;
    route.timing.relaySilence = 3s;
    // No viewer comes: every call ends in an error, after which the listener
    // starts its next cycle.
    services_.accept = [this](const ScopePtr& scope, std::span<const std::uint8_t> key,
                              const ReadyCallback& ready) -> Result<std::shared_ptr<Viewer>> {
      ++accepts;
      auto link = route.Accept(scope, key, [&](bool open) {
        ++(open ? joined : left);
        ready(open);
      });
      if (!link) return fail(link.error());
      (*link)->Close();
      return fail("unexpected viewer");
    };
  }

  // The listeners use the members below, so the console ends first.
  void TearDown() override {
    if (!relay) return;
    type("quit\n");
    join();
  }

  std::unique_ptr<RelayProcess> relay;
  Route route;
  std::atomic<int> accepts{0}, joined{0}, left{0};
};

TEST_F(RelaySilenceListenerTest, IsNoticedAndTheListenerWaitsAgainOnceTheRelayIsBack) {
  saveDevices({{"A", deviceKey(1)}});
  start();
  ASSERT_TRUE(eventually([&] { return joined == 1; }));

  relay->freeze();
  // Neither the relay's pings nor answers to the host's own: the wait ends.
  ASSERT_TRUE(eventually([&] { return left == 1; })) << "the listener still waits at a frozen relay";
  EXPECT_EQ(joined, 1);

  const int before = accepts;
  relay->thaw();
  ASSERT_TRUE(eventually([&] { return joined == 2; }));
  // The cycle under way when the relay came back, or the next one.
  EXPECT_LE(accepts - before, 1);
  EXPECT_EQ(count("Session ended"), 0);
}

}  // namespace
}  // namespace orvalis
