// What the host leaves behind on its ways out, seen from outside: a process
// started as the host starts (orvalis-exit-probe.exe, beside this program).
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

namespace orvalis::platform {
namespace {

namespace fs = std::filesystem;

fs::path probePath() {
  wchar_t self[MAX_PATH];
  const DWORD length = ::GetModuleFileNameW(nullptr, self, MAX_PATH);
  return fs::path(std::wstring(self, length)).parent_path() / L"orvalis-exit-probe.exe";
}

// Runs the probe in this process's console and returns its exit code; none
// when it could not be started or did not end within the bound.
std::optional<DWORD> runProbe(const std::wstring& way) {
  std::wstring command = L"\"" + probePath().wstring() + L"\" " + way;
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (!::CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process))
    return std::nullopt;
  ::CloseHandle(process.hThread);
  // A bound against a probe that hangs, far beyond its few seconds' work.
  const bool ended = ::WaitForSingleObject(process.hProcess, 60'000) == WAIT_OBJECT_0;
  DWORD code = 0;
  if (!ended) ::TerminateProcess(process.hProcess, 1);
  const bool read = ::GetExitCodeProcess(process.hProcess, &code);
  ::CloseHandle(process.hProcess);
  if (!ended || !read) return std::nullopt;
  return code;
}

// This process's error mode while it lasts, which its children inherit.
class ErrorModeForChildren {
 public:
  explicit ErrorModeForChildren(UINT mode) : saved_(::SetErrorMode(mode)) {}
  ~ErrorModeForChildren() { ::SetErrorMode(saved_); }

 private:
  UINT saved_;
};

// The Go runtime's start switches off crash reports and the system's error
// boxes; the host's error mode after its start is the one it started with.
TEST(HostStart, LeavesTheErrorModeAsItStarted) {
  ASSERT_TRUE(fs::exists(probePath()));
  for (const UINT mode : {0u, static_cast<UINT>(SEM_FAILCRITICALERRORS), static_cast<UINT>(SEM_NOOPENFILEERRORBOX)}) {
    ErrorModeForChildren given(mode);
    const auto code = runProbe(L"error-mode");
    ASSERT_TRUE(code) << mode;
    const DWORD started = *code >> 16, after = *code & 0xffff;
    EXPECT_EQ(after, started) << mode;
    // Where the parent's mode is inherited, that is the one it started with.
    if (started != 0 || mode == 0) {
      EXPECT_EQ(started, mode);
    }
  }
}

// Each way out that Windows or the C runtime has a handler for puts the
// console's code page back, as the orderly end does.
TEST(HostExit, PutsTheConsolePageBackOnEveryWayOut) {
  ASSERT_TRUE(fs::exists(probePath()));
  ::FreeConsole();
  if (!::AllocConsole()) GTEST_SKIP() << "no console: error " << ::GetLastError();
  // The probe's Ctrl+C reaches every process of the console, this one too.
  const auto swallow = [](DWORD event) -> BOOL { return event == CTRL_C_EVENT ? TRUE : FALSE; };
  ASSERT_TRUE(::SetConsoleCtrlHandler(swallow, TRUE));
  for (const wchar_t* way : {L"crash", L"abort", L"exit", L"interrupt"}) {
    ASSERT_TRUE(::SetConsoleOutputCP(850));
    const auto code = runProbe(way);
    ASSERT_TRUE(code) << fs::path(way).string();
    EXPECT_NE(*code, 98u) << fs::path(way).string() << ": the probe did not start as the host does";
    EXPECT_NE(*code, 99u) << fs::path(way).string() << ": that way did not end the probe";
    EXPECT_EQ(::GetConsoleOutputCP(), 850u) << fs::path(way).string();
  }
  ::SetConsoleCtrlHandler(swallow, FALSE);
  ::FreeConsole();
}

}  // namespace
}  // namespace orvalis::platform
