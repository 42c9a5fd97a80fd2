#include "core/scope.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace orvalis {
namespace {

using namespace std::chrono_literals;

TEST(Scope, CancelEndsTheScopeAndEveryDescendantOnce) {
  auto root = Scope::root();
  auto child = root->child();
  auto grandchild = child->child();
  int calls = 0;
  auto sub = grandchild->onEnd([&] { ++calls; });
  child->cancel();
  child->cancel();
  EXPECT_FALSE(root->ended());
  EXPECT_TRUE(child->ended());
  EXPECT_TRUE(grandchild->ended());
  EXPECT_EQ(grandchild->error(), kCancelled);
  EXPECT_EQ(calls, 1);
}

TEST(Scope, ChildMadeFromAnEndedScopeIsEndedAtOnce) {
  auto root = Scope::root();
  root->cancel();
  EXPECT_TRUE(root->child()->ended());
}

TEST(Scope, DeadlineEndsWithDeadlineErrorAndChildrenInheritIt) {
  auto root = Scope::root();
  auto limited = root->childWithTimeout(20ms);
  auto below = limited->child();
  below->wait();
  EXPECT_EQ(limited->error(), kDeadlineExceeded);
  EXPECT_EQ(below->error(), kDeadlineExceeded);
  EXPECT_FALSE(root->ended());
}

TEST(Scope, ParentCancellationBeatsALaterDeadline) {
  auto root = Scope::root();
  auto limited = root->childWithTimeout(10s);
  root->cancel();
  EXPECT_TRUE(limited->ended());
  EXPECT_EQ(limited->error(), kCancelled);
}

TEST(Scope, SleepReturnsEarlyWhenTheScopeEnds) {
  auto root = Scope::root();
  EXPECT_TRUE(root->sleepFor(1ms));
  std::thread canceller([&] { root->cancel(); });
  EXPECT_FALSE(root->sleepFor(60s));
  canceller.join();
}

TEST(Scope, DroppedSubscriptionIsNotCalled) {
  auto root = Scope::root();
  std::atomic<int> calls = 0;
  { auto sub = root->onEnd([&] { ++calls; }); }
  root->cancel();
  EXPECT_EQ(calls, 0);
}

}  // namespace
}  // namespace orvalis
