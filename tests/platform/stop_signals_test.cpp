#include "platform/linux/stop_signals.h"

#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>

namespace orvalis {
namespace {

bool readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 1;
}

TEST(StopSignals, EachSignalIsReportedOnTheDescriptorInsteadOfEndingTheProcess) {
  for (int signal : {SIGHUP, SIGINT, SIGTERM}) {
    struct sigaction before {};
    ::sigaction(signal, nullptr, &before);
    {
      auto stop = platform::StopSignals::install();
      ASSERT_TRUE(stop);
      EXPECT_FALSE(readable((*stop)->fd()));
      ASSERT_EQ(::raise(signal), 0);
      EXPECT_TRUE(readable((*stop)->fd())) << signal;
    }
    struct sigaction after {};
    ::sigaction(signal, nullptr, &after);
    EXPECT_EQ(after.sa_handler, before.sa_handler) << signal;
  }
}

// A second Ctrl-C or SIGTERM ends a shutdown that waits at once; a second
// hang-up does not.
TEST(StopSignalsDeathTest, ASecondInterruptEndsTheProcessAtOnce) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (int signal : {SIGINT, SIGTERM}) {
    EXPECT_EXIT(
        {
          auto stop = platform::StopSignals::install();
          ::raise(signal);
          ::raise(signal);
          std::_Exit(0);
        },
        ::testing::KilledBySignal(signal), "");
  }
  EXPECT_EXIT(
      {
        auto stop = platform::StopSignals::install();
        ::raise(SIGHUP);
        ::raise(SIGHUP);
        std::_Exit(readable((*stop)->fd()) ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace orvalis
