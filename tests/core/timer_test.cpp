#include "core/timer.h"

#ifndef _WIN32
#include <sys/wait.h>
#endif

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

namespace orvalis {
namespace {

using namespace std::chrono_literals;

// What the timer callbacks of one test did, in order.
class Record {
 public:
  std::function<void()> mark(std::string what) {
    return [this, what = std::move(what)] {
      std::lock_guard lock(mutex_);
      marks_.push_back(what);
      changed_.notify_all();
    };
  }
  // Waits (with a generous limit) until `count` callbacks have run.
  std::vector<std::string> await(std::size_t count) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, 60s, [&] { return marks_.size() >= count; });
    return marks_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> marks_;
};

// The times lie well after the calls that add them, so that the order tested
// is the timer's and not that of the calls.
TEST(Timer, RunsEntriesOfEachClockInTimeOrderAndNeverACancelledOne) {
  Record record;
  const auto steadyNow = Timer::Clock::now();
  const auto bootNow = BootClock::now();
  std::vector<Timer::Handle> handles;
  handles.push_back(Timer::at(steadyNow + 400ms, record.mark("steady 400")));
  handles.push_back(Timer::at(steadyNow + 300ms, record.mark("steady 300")));
  Timer::at(steadyNow + 350ms, record.mark("cancelled")).reset();
  handles.push_back(Timer::at(bootNow + 300ms, record.mark("boot 300")));
  handles.push_back(Timer::at(bootNow - 1s, record.mark("boot past")));
  const auto marks = record.await(4);
  ASSERT_EQ(marks.size(), 4u);
  const auto position = [&](const std::string& mark) { return std::find(marks.begin(), marks.end(), mark); };
  EXPECT_LT(position("steady 300"), position("steady 400"));
  EXPECT_LT(position("boot past"), position("boot 300"));
  // "steady 400" ran after the cancelled entry's time on the same thread.
  EXPECT_EQ(position("cancelled"), marks.end());
}

#ifndef _WIN32
// The boot clock goes on while the machine sleeps. A time namespace whose boot
// clock is a day ahead of its monotonic clock stands in for a day of sleep: a
// wait measured on the wrong clock would end a day late.
TEST(Timer, BootClockWaitsEndOnTheBootClock) {
  if (!std::getenv("ORVALIS_IN_TIME_NAMESPACE")) {
    if (std::system("unshare --time --boottime 86400 true >/dev/null 2>&1") != 0) {
      GTEST_SKIP() << "time namespaces are not available here";
    }
    const std::string self = std::filesystem::read_symlink("/proc/self/exe");
    const std::string again = "ORVALIS_IN_TIME_NAMESPACE=1 unshare --time --boottime 86400 '" + self +
                              "' --gtest_filter=Timer.BootClockWaitsEndOnTheBootClock";
    const int status = std::system(again.c_str());
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    return;
  }
  ASSERT_GT(BootClock::now().time_since_epoch(), Timer::Clock::now().time_since_epoch() + 23h);
  Record record;
  auto handle = Timer::after<BootClock>(20ms, record.mark("fired"));
  EXPECT_EQ(record.await(1).size(), 1u);
}
#endif

}  // namespace
}  // namespace orvalis
