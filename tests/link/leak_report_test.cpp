// The leak checker reports what our code loses through GLib and GStreamer: a
// run of this program that drops an element on purpose, under the options and
// suppressions of the test script, must end with a leak report that names it.
// Only in the AddressSanitizer build.
#include <gst/gst.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace orvalis {
namespace {

#if defined(__SANITIZE_ADDRESS__)

// Runs this program on one test of its own; its exit status and all it printed.
std::pair<int, std::string> runSelf(const std::string& test) {
  std::array<char, 4096> path{};
  const ssize_t length = readlink("/proc/self/exe", path.data(), path.size() - 1);
  if (length <= 0) return {-1, "no path"};
  const std::string command = std::string(path.data(), static_cast<std::size_t>(length)) +
                              " --gtest_also_run_disabled_tests --gtest_filter=" + test + " 2>&1";
  std::string output;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return {-1, "no pipe"};
  std::array<char, 4096> buffer{};
  while (std::fgets(buffer.data(), buffer.size(), pipe)) output += buffer.data();
  const int status = pclose(pipe);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
}

TEST(LeakReport, AnElementLostByOurCodeIsReported) {
  if (!std::getenv("LSAN_OPTIONS")) GTEST_SKIP() << "needs the test script's leak checker settings";
  auto [status, output] = runSelf("LeakReportChild.DISABLED_LosesAnElement");
  EXPECT_NE(status, 0) << output;
  EXPECT_NE(output.find("detected memory leaks"), std::string::npos) << output;
  EXPECT_NE(output.find("LosesAnElement"), std::string::npos) << output;
}

TEST(LeakReportChild, DISABLED_LosesAnElement) {
  gst_init(nullptr, nullptr);
  GstElement* element = gst_element_factory_make("fakesink", nullptr);
  ASSERT_NE(element, nullptr);
  gst_object_ref_sink(element);
}

#endif

}  // namespace
}  // namespace orvalis
