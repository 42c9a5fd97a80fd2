#include "core/host_lookup.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "support/detached_call.h"
#include "support/silent_names.h"

namespace orvalis {
namespace {

using namespace std::chrono_literals;
using testing::callDetached;
using testing::silentName;
using testing::silentNameQueried;

// Far below the name server's give-up time (150 s in the test namespace).
constexpr auto kPromptly = 20s;

TEST(HostLookup, AddressLiteralsAndTheHostsFileNeedNoNameServer) {
  struct Case {
    std::string host;
    std::string address;
    bool ipv6;
  };
  const std::vector<Case> cases = {
      {"127.0.0.1", "127.0.0.1", false},
      {"::1", "::1", true},
      {"localhost", "127.0.0.1", false},
  };
  for (const auto& test : cases) {
    auto found = lookUpHost(Scope::root(), test.host);
    ASSERT_TRUE(found) << test.host << ": " << found.error().text;
    const auto match = std::ranges::find(*found, test.address, &HostAddress::numeric);
    ASSERT_NE(match, found->end()) << test.host;
    EXPECT_EQ(match->ipv6, test.ipv6) << test.host;
  }
}

class SilentHostLookup : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::silentNamesAvailable()) GTEST_SKIP() << "needs the name server of the test namespace";
  }
};

TEST_F(SilentHostLookup, EndsAtOnceWhenItsScopeIsCancelled) {
  const auto name = silentName("cancelled");
  auto scope = Scope::root();
  auto found = callDetached([scope, name] { return lookUpHost(scope, name); });
  ASSERT_TRUE(silentNameQueried(name));
  scope->cancel();
  ASSERT_EQ(found.wait_for(kPromptly), std::future_status::ready) << "the lookup waited for the name server";
  auto result = found.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), kCancelled);
}

// Two waiters of one lookup in flight: each ends with its own scope.
TEST_F(SilentHostLookup, EachWaiterEndsWithItsOwnScope) {
  const auto name = silentName("shared");
  auto patient = Scope::root();
  auto first = callDetached([patient, name] { return lookUpHost(patient, name); });
  ASSERT_TRUE(silentNameQueried(name));
  auto hasty = Scope::root()->childWithTimeout(50ms);
  auto second = callDetached([hasty, name] { return lookUpHost(hasty, name); });
  ASSERT_EQ(second.wait_for(kPromptly), std::future_status::ready) << "the lookup outlived its deadline";
  auto ended = second.get();
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error(), kDeadlineExceeded);

  EXPECT_FALSE(patient->ended());
  EXPECT_EQ(first.wait_for(0s), std::future_status::timeout);
  patient->cancel();
  ASSERT_EQ(first.wait_for(kPromptly), std::future_status::ready);
  EXPECT_EQ(first.get().error(), kCancelled);
}

}  // namespace
}  // namespace orvalis
