// The message table behind the simulated FormatMessageA.
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace velkaro::sim {

// System message texts by code, each exactly as FormatMessageA stores it (line
// breaks and insert sequences included). A code that is missing has no text.
using MessageTable = std::map<std::uint32_t, std::string>;

// The texts of an English Windows, plus the simulation's own edge-case codes.
const MessageTable& EnglishWindowsMessages();

}  // namespace velkaro::sim
