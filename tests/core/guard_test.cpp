#include "core/guard.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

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

// What a thread does after its task returned (its thread-local objects go, the
// thread library tidies up) is over by the time waitAll returns: a process that
// ends then has no thread of the group still on its way out.
std::atomic<int> threadsEnded = 0;
struct AtThreadEnd {
  bool used = false;
  ~AtThreadEnd() {
    if (!used) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ++threadsEnded;
  }
};
thread_local AtThreadEnd atThreadEnd;

TEST(TaskGroup, WaitAllReturnsOnlyOnceEveryThreadHasEnded) {
  TaskGroup tasks;
  for (int i = 0; i < 8; ++i) tasks.spawn([] { atThreadEnd.used = true; });
  tasks.waitAll();
  EXPECT_EQ(threadsEnded, 8);
}

}  // namespace
}  // namespace orvalis
