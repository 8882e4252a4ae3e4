// The system message texts behind the simulated FormatMessageA: an English
// Windows message table, and what FormatMessageA does with it.
//
// Only a system message stored into the caller's buffer is modelled, in the
// system's default language: the program never asks for another language, a
// buffer allocated for it, or a message from elsewhere.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/sim/sim_thread.h"

namespace velkaro::sim {

// Codes with bit 29 set are the simulation's own ("customer" codes never clash
// with system ones); they exist only to drive the status log's edge cases.
inline constexpr std::uint32_t kSimCodeNoText = 0x20000001;
inline constexpr std::uint32_t kSimCodeOneByte = 0x20000002;     // "\n"
inline constexpr std::uint32_t kSimCodeTwoBytes = 0x20000003;    // "\r\n"
inline constexpr std::uint32_t kSimCodeTooLong = 0x20000004;     // 140 bytes with CR LF
inline constexpr std::uint32_t kSimCodeThreeBytes = 0x20000005;  // "X\r\n"

// The English system text for a message code exactly as FormatMessageA would
// store it (line breaks and insert sequences included), or nothing when the
// system has no text for the code.
std::optional<std::string_view> SystemMessageText(std::uint32_t code);

class MessageTexts {
  public:
    explicit MessageTexts(CallerThread& thread) : thread_(thread) {}

    // FormatMessageA: stores the whole text and its NUL or nothing, and returns
    // the number of characters stored.
    std::uint32_t Format(std::uint32_t flags, std::uint32_t messageId, std::uint32_t languageId,
                         char* buffer, std::uint32_t size);

  private:
    CallerThread& thread_;
};

}  // namespace velkaro::sim
