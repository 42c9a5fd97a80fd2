#include "platform/windows/system_library.h"

namespace orvalis::platform {

HMODULE SystemLibrary::module() {
  std::call_once(loaded_, [this] { module_ = LoadLibraryExW(name_.c_str(), nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32); });
  return module_;
}

FARPROC SystemLibrary::lookUp(const char* name) {
  HMODULE loaded = module();
  return loaded == nullptr ? nullptr : GetProcAddress(loaded, name);
}

bool loadLibrariesFromSystemDirectoryOnly() { return SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32) != 0; }

SystemLibrary& user32() {
  static SystemLibrary library(L"user32.dll");
  return library;
}

SystemLibrary& gdi32() {
  static SystemLibrary library(L"gdi32.dll");
  return library;
}

SystemLibrary& crypt32() {
  static SystemLibrary library(L"crypt32.dll");
  return library;
}

SystemLibrary& kernel32() {
  static SystemLibrary library(L"kernel32.dll");
  return library;
}

}  // namespace orvalis::platform
