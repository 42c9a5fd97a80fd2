#include <gtest/gtest.h>

#include <windows.h>

#include <cctype>
#include <filesystem>
#include <string>

#include "platform/windows/desktop_check.h"
#include "platform/windows/dpi_awareness.h"
#include "platform/windows/host_name.h"
#include "platform/windows/system_library.h"
#include "platform/windows/wide_text.h"

namespace orvalis::platform {
namespace {

std::filesystem::path modulePath(HMODULE module) {
  wchar_t path[MAX_PATH] = {};
  const DWORD length = GetModuleFileNameW(module, path, MAX_PATH);
  return std::filesystem::path(std::wstring(path, length));
}

std::filesystem::path systemDirectory() {
  wchar_t path[MAX_PATH] = {};
  const UINT length = GetSystemDirectoryW(path, MAX_PATH);
  return std::filesystem::path(std::wstring(path, length));
}

std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

TEST(SystemLibrary, LoadsFromTheSystemDirectoryOnlyAndFindsProceduresByName) {
  for (SystemLibrary* library : {&user32(), &gdi32(), &crypt32(), &kernel32()}) {
    HMODULE module = library->module();
    ASSERT_NE(module, nullptr);
    EXPECT_EQ(lower(modulePath(module).parent_path().string()), lower(systemDirectory().string()));
  }
  EXPECT_NE(gdi32().procedure<decltype(::BitBlt)>("BitBlt"), nullptr);
  EXPECT_EQ(gdi32().procedure<decltype(::BitBlt)>("NoSuchProcedure"), nullptr);

  // A library that the system directory does not hold is not looked for
  // anywhere else: the program's own folder holds this one, where the
  // ordinary search finds it.
  SystemLibrary beside(L"orvalis-beside.dll");
  EXPECT_EQ(beside.module(), nullptr);
  EXPECT_EQ(beside.procedure<int()>("orvalisBesideProbe"), nullptr);
  HMODULE found = LoadLibraryW(L"orvalis-beside.dll");
  ASSERT_NE(found, nullptr) << "orvalis-beside.dll is not beside the test program";
  FreeLibrary(found);
}

TEST(SystemLibrary, LoadsByNameFromTheSystemDirectoryOnlyOnceAskedTo) {
  ASSERT_TRUE(loadLibrariesFromSystemDirectoryOnly());
  HMODULE beside = LoadLibraryW(L"orvalis-beside.dll");
  HMODULE system = LoadLibraryW(L"version.dll");
  // The program's folder first again, for the tests that run after this one.
  SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_DEFAULT_DIRS);
  EXPECT_EQ(beside, nullptr) << "orvalis-beside.dll was taken from beside the program";
  EXPECT_NE(system, nullptr);
  if (beside != nullptr) FreeLibrary(beside);
  if (system != nullptr) FreeLibrary(system);
}

TEST(SystemServices, HostNameDpiAwarenessAndDesktopCheck) {
  // The same name as the ANSI form of the call gives, for a plain name.
  char ansi[256] = {};
  DWORD size = sizeof ansi;
  ASSERT_TRUE(GetComputerNameExA(ComputerNamePhysicalDnsHostname, ansi, &size));
  EXPECT_EQ(hostName(), std::string(ansi, size));
  EXPECT_FALSE(hostName().empty());

  makeDpiAware();
  auto* const aware = user32().procedure<BOOL WINAPI()>("IsProcessDPIAware");
  ASSERT_NE(aware, nullptr);
  EXPECT_TRUE(aware());

  EXPECT_TRUE(desktopAvailable());
}

TEST(SystemServices, ErrorTextsAreTheSystemsWithoutLineEnds) {
  const std::string text = systemErrorText(ERROR_FILE_NOT_FOUND);
  EXPECT_FALSE(text.empty());
  EXPECT_NE(text.back(), '\n');
  EXPECT_NE(text.back(), '\r');
  EXPECT_EQ(systemErrorText(0x2FFFFFFF), "winapi error #805306367");
  EXPECT_EQ(utf8(L"caf\u00e9 \U0001F600"), "caf\xC3\xA9 \xF0\x9F\x98\x80");
}

}  // namespace
}  // namespace orvalis::platform
