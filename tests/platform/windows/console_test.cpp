#include <windows.h>
// After windows.h.
#include <fcntl.h>
#include <io.h>
#include <knownfolders.h>
#include <shlobj.h>

#include <cstdio>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "core/bytes.h"
#include "platform/windows/config_root.h"
#include "platform/windows/console_input.h"
#include "platform/windows/console_output.h"
#include "platform/windows/console_stop.h"
#include "store/files.h"
#include "store/store.h"
#include "support/temp_dir.h"

namespace orvalis::platform {
namespace {

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;

struct Pipe {
  Pipe() { EXPECT_TRUE(::CreatePipe(&read, &write, nullptr, 0)); }
  ~Pipe() {
    closeWrite();
    if (read != nullptr) ::CloseHandle(read);
  }
  void send(std::string_view bytes) {
    DWORD written = 0;
    ASSERT_TRUE(::WriteFile(write, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr));
    ASSERT_EQ(written, bytes.size());
  }
  void closeWrite() {
    if (write != nullptr) ::CloseHandle(std::exchange(write, nullptr));
  }
  HANDLE read = nullptr;
  HANDLE write = nullptr;
};

// Restores an environment variable at the end of a test.
class SavedVariable {
 public:
  explicit SavedVariable(const wchar_t* name) : name_(name) {
    wchar_t value[32'768];
    const DWORD length = ::GetEnvironmentVariableW(name, value, 32'768);
    if (length > 0) value_ = std::wstring(value, length);
  }
  ~SavedVariable() { ::SetEnvironmentVariableW(name_, value_ ? value_->c_str() : nullptr); }

 private:
  const wchar_t* name_;
  std::optional<std::wstring> value_;
};

fs::path roamingFolder() {
  PWSTR path = nullptr;
  if (FAILED(::SHGetKnownFolderPath(FOLDERID_RoamingAppData, 0, nullptr, &path))) return {};
  fs::path result(path);
  ::CoTaskMemFree(path);
  return result;
}

TEST(ConfigRoot, IsTheRoamingApplicationDataFolder) {
  const fs::path roaming = roamingFolder();
  ASSERT_FALSE(roaming.empty());
  EXPECT_EQ(configRoot(), roaming);

  SavedVariable saved(L"AppData");
  struct Case {
    const wchar_t* value;
    fs::path root;
  } cases[] = {
      {L"D:\\Profiles\\Zo\u00eb\\Roaming", fs::path(L"D:\\Profiles\\Zo\u00eb\\Roaming")},
      {L"Roaming", {}},
      {L"", {}},
      {nullptr, {}},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(::SetEnvironmentVariableW(L"AppData", c.value) || c.value == nullptr);
    EXPECT_EQ(configRoot(), c.root) << (c.value ? fs::path(c.value).u8string().size() : 0);
  }
}

// The real folder of this user: only where no host has saved devices, and
// left as it was found.
TEST(ConfigRoot, HoldsTheDeviceFile) {
  const fs::path dir = storeDirectory(configRoot());
  if (fs::exists(dir)) GTEST_SKIP() << "a device folder exists already";
  struct Plain : DataProtection {
    Result<SecretBytes> protect(std::span<const std::uint8_t> data) const override { return SecretBytes(data.begin(), data.end()); }
    Result<SecretBytes> unprotect(std::span<const std::uint8_t> data) const override { return SecretBytes(data.begin(), data.end()); }
  };
  const std::vector<Device> devices{{"iPad", SecretBytes(32, 9)}};
  {
    auto store = load(configRoot(), std::make_shared<Plain>());
    ASSERT_TRUE(store) << store.error().text;
    EXPECT_EQ(store->Path(), roamingFolder() / "Orvalis" / "devices.v1");
    EXPECT_TRUE(store->write(devices));
  }
  auto again = load(configRoot(), std::make_shared<Plain>());
  ASSERT_TRUE(again) << again.error().text;
  EXPECT_EQ(again->Devices(), devices);
  again = fail("closed");
  std::error_code ignored;
  fs::remove_all(dir, ignored);
}

TEST(ConsoleKind, OnlyACharacterDeviceCounts) {
  Pipe pipe;
  EXPECT_FALSE(isCharacterDevice(pipe.read));
  HANDLE nul = ::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(nul, INVALID_HANDLE_VALUE);
  EXPECT_TRUE(isCharacterDevice(nul));
  ::CloseHandle(nul);

  orvalis::testing::TempDir temp;
  HANDLE file = ::CreateFileW((temp.path() / "input.txt").c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                              CREATE_NEW, 0, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  EXPECT_FALSE(isCharacterDevice(file));
  ::CloseHandle(file);
  EXPECT_FALSE(isCharacterDevice(INVALID_HANDLE_VALUE));
}

TEST(ConsoleReader, ReadsLinesOfUtf8BytesFromAPipe) {
  struct Case {
    std::vector<std::string> writes;
    Lines lines;
  } cases[] = {
      {{"pair\r\ndevices\r\n", "remove 1\r\nquit"}, {"pair", "devices", "remove 1", "quit"}},
      // A character and a line end split between two writes.
      {{"Zo\xC3", "\xA9 \xF0\x9F\x98", "\x80\r", "\nnext\n"}, {"Zo\xC3\xA9 \xF0\x9F\x98\x80", "next"}},
      {{}, {}},
      {{std::string(LineBuffer::kMaxLine - 1, 'x') + "y\r\nquit\r\n"}, {}},
  };
  for (const auto& c : cases) {
    Pipe pipe;
    ConsoleReader reader(pipe.read);
    // Large writes need a reader on the other side, so they come from a thread.
    std::thread writer([&] {
      for (const auto& bytes : c.writes) pipe.send(bytes);
      pipe.closeWrite();
    });
    Lines lines;
    while (auto line = reader.next()) lines.push_back(*line);
    EXPECT_EQ(reader.next(), std::nullopt);
    writer.join();
    EXPECT_EQ(lines, c.lines);
  }
}

TEST(ConsoleReader, AStopEndsReadingMidLineWithTheInputStillOpen) {
  Pipe pipe;
  std::promise<void> stopped;
  {
    ConsoleReader reader(pipe.read);
    pipe.send("devices\r\nhalf a li");
    EXPECT_EQ(reader.next(), "devices");
    auto next = std::async(std::launch::async, [&] { return reader.next(); });
    reader.stop();
    EXPECT_EQ(next.get(), std::nullopt);
    pipe.send("ne\r\nquit\r\n");
    EXPECT_EQ(reader.next(), std::nullopt);
    // The reader's thread may sit in a read of the open pipe: its end must
    // not wait for the input to close.
  }
}

// A run that ends before its command loop (the input is no console) reads nothing.
TEST(ConsoleReader, ReadsNothingBeforeTheFirstLineIsAskedFor) {
  Pipe pipe;
  pipe.send("quit\r\n");
  { ConsoleReader unused(pipe.read); }
  {
    ConsoleReader stoppedFirst(pipe.read);
    stoppedFirst.stop();
    EXPECT_EQ(stoppedFirst.next(), std::nullopt);
  }
  pipe.closeWrite();
  ConsoleReader reader(pipe.read);
  EXPECT_EQ(reader.next(), "quit");
  EXPECT_EQ(reader.next(), std::nullopt);
}

// Types `text` into the console `input` as key presses.
void type(HANDLE input, std::wstring_view text) {
  std::vector<INPUT_RECORD> records;
  for (const wchar_t unit : text) {
    for (const BOOL down : {TRUE, FALSE}) {
      INPUT_RECORD record{};
      record.EventType = KEY_EVENT;
      record.Event.KeyEvent.bKeyDown = down;
      record.Event.KeyEvent.wRepeatCount = 1;
      record.Event.KeyEvent.wVirtualKeyCode = unit == L'\r' ? VK_RETURN : 0;
      record.Event.KeyEvent.uChar.UnicodeChar = unit;
      records.push_back(record);
    }
  }
  DWORD written = 0;
  ASSERT_TRUE(::WriteConsoleInputW(input, records.data(), static_cast<DWORD>(records.size()), &written));
  ASSERT_EQ(written, records.size());
}

// Typed text arrives as UTF-16 and is read as UTF-8; Ctrl+Z at the start of a
// line ends the input, as it does for every console program.
TEST(ConsoleReader, ReadsWhatIsTypedIntoAConsoleAsUtf8) {
  // A console of its own, whatever this program was started with.
  ::FreeConsole();
  if (!::AllocConsole()) GTEST_SKIP() << "no console: error " << ::GetLastError();
  HANDLE input = ::CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                               OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(input, INVALID_HANDLE_VALUE);
  EXPECT_TRUE(isCharacterDevice(input));
  {
    ConsoleReader reader(input);
    type(input, L"pair Zo\u00eb \U0001F600\r");
    EXPECT_EQ(reader.next(), "pair Zo\xC3\xAB \xF0\x9F\x98\x80");
    type(input, L"devices\r\x1a\r");
    EXPECT_EQ(reader.next(), "devices");
    EXPECT_EQ(reader.next(), std::nullopt);
  }
  ::CloseHandle(input);
  ::FreeConsole();
}

// The whole path: Windows calls the installed handler for a Ctrl+C typed into
// the console, and the command loop's wait for a line ends.
TEST(ConsoleStop, ACtrlCInTheConsoleEndsTheWaitForALine) {
  ::FreeConsole();
  if (!::AllocConsole()) GTEST_SKIP() << "no console: error " << ::GetLastError();
  HANDLE input = ::CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                               OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(input, INVALID_HANDLE_VALUE);
  // A console may be set to ignore Ctrl+C by whoever started this program.
  ::SetConsoleCtrlHandler(nullptr, FALSE);
  {
    ConsoleReader reader(input);
    auto stop = ConsoleStop::install([&reader] { reader.stop(); });
    ASSERT_TRUE(stop) << stop.error().text;
    type(input, L"half a li");
    auto next = std::async(std::launch::async, [&] { return reader.next(); });
    ASSERT_TRUE(::GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0));
    EXPECT_EQ(next.get(), std::nullopt);
    // Lets the read under way end on its own too, were its cancel not to work here.
    type(input, L"\r\x1a\r");
  }
  ::CloseHandle(input);
  ::FreeConsole();
}

// The console shows UTF-8 while the program runs, and its own page again
// after; a line feed goes out as one byte.
TEST(ConsoleOutput, Utf8WhileItLastsAndThePageFoundAfter) {
  ::FreeConsole();
  if (!::AllocConsole()) GTEST_SKIP() << "no console: error " << ::GetLastError();
  ASSERT_TRUE(::SetConsoleOutputCP(850));
  {
    const ConsoleOutput output;
    EXPECT_EQ(::GetConsoleOutputCP(), static_cast<UINT>(CP_UTF8));
    EXPECT_EQ(::_setmode(::_fileno(stdout), _O_BINARY), _O_BINARY);
  }
  EXPECT_EQ(::GetConsoleOutputCP(), 850u);
  ::FreeConsole();
}

TEST(ConsoleStop, EndsTheRunOnceAndLetsASecondInterruptThrough) {
  int stops = 0;
  auto installed = ConsoleStop::install([&] { ++stops; });
  ASSERT_TRUE(installed) << installed.error().text;
  ConsoleStop& stop = **installed;
  EXPECT_FALSE(ConsoleStop::install([] {}));

  EXPECT_FALSE(stop.handle(99));
  EXPECT_EQ(stops, 0);
  EXPECT_TRUE(stop.handle(CTRL_C_EVENT));
  EXPECT_EQ(stops, 1);
  // Windows' default for the next one: the process ends at once.
  EXPECT_FALSE(stop.handle(CTRL_C_EVENT));
  EXPECT_FALSE(stop.handle(CTRL_BREAK_EVENT));
  EXPECT_EQ(stops, 1);
}

// Windows ends the process when the handler of a close returns: it must not
// return before the orderly end is over.
TEST(ConsoleStop, AClosedWindowWaitsForTheOrderlyEnd) {
  for (const DWORD event : {CTRL_BREAK_EVENT, CTRL_CLOSE_EVENT, CTRL_LOGOFF_EVENT, CTRL_SHUTDOWN_EVENT}) {
    // A promise, not std::latch: MinGW's latch waits in the library's own
    // emulation of atomic waits, the one wait here not made of a mutex and a
    // condition variable; the test once hung under Wine.
    std::promise<void> asked;
    auto installed = ConsoleStop::install([&] { asked.set_value(); });
    ASSERT_TRUE(installed);
    ConsoleStop& stop = **installed;
    auto handled = std::async(std::launch::async, [&] { return stop.handle(event); });
    asked.get_future().wait();
    if (event != CTRL_BREAK_EVENT) {
      EXPECT_EQ(handled.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout) << event;
    }
    stop.finished();
    EXPECT_TRUE(handled.get()) << event;
  }
}

}  // namespace
}  // namespace orvalis::platform
