#pragma once
// Windows speaks UTF-16; the rest of the program UTF-8.
#include <windows.h>

#include <string>
#include <string_view>

namespace orvalis::platform {

// Unpaired surrogates become U+FFFD.
std::string utf8(std::wstring_view text);

// The system's text for an error code (GetLastError), without its line end;
// "winapi error #N" when the system has none.
std::string systemErrorText(DWORD code);

}  // namespace orvalis::platform
