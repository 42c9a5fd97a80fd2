#pragma once
// The system DLLs that the desktop and the data protection call, loaded from
// the Windows system directory only, on first use, and kept for the process's
// life. Loading from the system directory alone keeps a DLL of the same name
// beside the program or in the current directory from being loaded instead.
// Procedures are looked up by name; a missing library or procedure is a null
// pointer, which each caller turns into its own failure.
#include <windows.h>

#include <mutex>
#include <string>
#include <utility>

namespace orvalis::platform {

class SystemLibrary {
 public:
  explicit SystemLibrary(std::wstring name) : name_(std::move(name)) {}
  SystemLibrary(const SystemLibrary&) = delete;
  SystemLibrary& operator=(const SystemLibrary&) = delete;

  // Null when the library cannot be loaded or has no such procedure.
  template <class Function>
  Function* procedure(const char* name) {
    // Through void(*)(), which converts to any function pointer type.
    return reinterpret_cast<Function*>(reinterpret_cast<void (*)()>(lookUp(name)));
  }

  // The loaded module, or null when it could not be loaded.
  HMODULE module();

 private:
  FARPROC lookUp(const char* name);

  const std::wstring name_;
  std::once_flag loaded_;
  HMODULE module_ = nullptr;
};

// Makes every later load of a DLL by name in this process, and of the DLLs
// that a loaded one imports, look in the system directory alone: not beside
// the program, in the current directory or along PATH. The program's own
// imports are found before any of its code runs, so only system DLLs that
// Windows always takes from the system directory may be among them
// (scripts/check-windows-imports.sh). False when Windows refused.
bool loadLibrariesFromSystemDirectoryOnly();

SystemLibrary& user32();
SystemLibrary& gdi32();
SystemLibrary& crypt32();
SystemLibrary& kernel32();

}  // namespace orvalis::platform
