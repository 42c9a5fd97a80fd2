#include "core/queue.h"

#include <gtest/gtest.h>

#include <thread>

namespace orvalis {
namespace {

using namespace std::chrono_literals;

TEST(BoundedQueue, FullQueueRefusesWithoutWaiting) {
  BoundedQueue<int> queue(2);
  EXPECT_TRUE(queue.tryPush(1));
  EXPECT_TRUE(queue.tryPush(2));
  EXPECT_FALSE(queue.tryPush(3));
  EXPECT_EQ(queue.tryPop(), 1);
  EXPECT_TRUE(queue.tryPush(3));
  EXPECT_EQ(queue.tryPop(), 2);
  EXPECT_EQ(queue.tryPop(), 3);
  EXPECT_EQ(queue.tryPop(), std::nullopt);
}

TEST(BoundedQueue, PopEndsOnItemScopeOrDeadline) {
  BoundedQueue<int> queue(1);
  auto scope = Scope::root();
  auto timed = queue.pop(*scope, BoundedQueue<int>::Clock::now() + 10ms);
  EXPECT_EQ(timed.end, WaitEnd::timedOut);

  std::thread producer([&] { queue.tryPush(7); });
  auto got = queue.pop(*scope);
  producer.join();
  EXPECT_EQ(got.end, WaitEnd::item);
  EXPECT_EQ(got.item, 7);

  std::thread canceller([&] { scope->cancel(); });
  EXPECT_EQ(queue.pop(*scope).end, WaitEnd::scopeEnded);
  canceller.join();
}

TEST(BoundedQueue, QueuedItemIsStillTakenAfterTheScopeEnded) {
  BoundedQueue<int> queue(1);
  auto scope = Scope::root();
  queue.tryPush(5);
  scope->cancel();
  EXPECT_EQ(queue.pop(*scope).item, 5);
  EXPECT_EQ(queue.pop(*scope).end, WaitEnd::scopeEnded);
}

}  // namespace
}  // namespace orvalis
