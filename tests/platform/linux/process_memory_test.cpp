#include "platform/linux/process_memory.h"

#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace orvalis {
namespace {

// In a child process, so that the test program itself stays as it was.
TEST(ProcessMemory, TheProcessBecomesNonDumpable) {
  if (::prctl(PR_GET_DUMPABLE) != 1) GTEST_SKIP() << "the test program is not dumpable to begin with";
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const bool done = platform::protectProcessMemory().has_value();
    ::_exit(done && ::prctl(PR_GET_DUMPABLE) == 0 ? 0 : 1);
  }
  int status = -1;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
}  // namespace orvalis
