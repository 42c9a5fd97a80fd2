#include "core/guard.h"

#include <gtest/gtest.h>

#include <string>

#include "core/task.h"

namespace orvalis {
namespace {

TEST(CleanupStack, RunsStepsInReverseOrderOnEveryWayOut) {
  std::string order;
  auto work = [&](bool early) {
    CleanupStack cleanup;
    cleanup.add([&] { order += 'a'; });
    if (early) return;
    cleanup.add([&] { order += 'b'; });
  };
  work(false);
  EXPECT_EQ(order, "ba");
  order.clear();
  work(true);
  EXPECT_EQ(order, "a");
}

TEST(ScopeExit, DismissedStepDoesNotRun) {
  int runs = 0;
  {
    ScopeExit onFailure([&] { ++runs; });
    onFailure.dismiss();
  }
  { ScopeExit onFailure([&] { ++runs; }); }
  EXPECT_EQ(runs, 1);
}

TEST(TaskGroup, WaitAllReturnsOnceEveryTaskHasFinished) {
  TaskGroup tasks;
  std::atomic<int> done = 0;
  for (int i = 0; i < 8; ++i) tasks.spawn([&] { ++done; });
  tasks.waitAll();
  EXPECT_EQ(done, 8);
  EXPECT_EQ(tasks.running(), 0u);
}

}  // namespace
}  // namespace orvalis
