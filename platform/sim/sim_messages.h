// The message table behind the simulated FormatMessageA.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace velkaro::sim {

// The English system text for a message code exactly as FormatMessageA would
// store it (line breaks and insert sequences included), or nothing when the
// system has no text for the code.
std::optional<std::string_view> SystemMessageText(std::uint32_t code);

}  // namespace velkaro::sim
