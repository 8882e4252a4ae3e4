// Conversions between the core's UTF-8, the system's UTF-16 and the ANSI code page.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>

namespace velkaro::win32 {

// Every byte of the input is converted, embedded NULs included.
std::wstring ToWide(std::string_view text, UINT codePage);
std::string FromWide(std::wstring_view text, UINT codePage);

inline std::wstring Utf8ToWide(std::string_view text) { return ToWide(text, CP_UTF8); }
inline std::string WideToUtf8(std::wstring_view text) { return FromWide(text, CP_UTF8); }

}  // namespace velkaro::win32
