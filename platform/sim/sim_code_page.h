// The system's ANSI code page in the simulation: Latin-1, where every byte is the
// code point of the same number.
#pragma once

#include <string>
#include <string_view>

namespace velkaro::sim {

std::string LatinOneToUtf8(std::string_view ansi);

// Characters the code page cannot hold become '?', as WideCharToMultiByte's
// default character; so do bytes that are not valid UTF-8.
std::string Utf8ToLatinOne(std::string_view text);

}  // namespace velkaro::sim
