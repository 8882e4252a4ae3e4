// The system message texts behind the simulated FormatMessageA: an English
// Windows message table, and what FormatMessageA does with it.
//
// Only a system message stored into the caller's buffer is modelled, in the
// system's default language: the program never asks for another language, a
// buffer allocated for it, or a message from elsewhere.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include <utility>

#include "platform/sim/sim_thread.h"
#include "world/world.h"

namespace velkaro::sim {

// System message texts by code, each exactly as FormatMessageA stores it (line
// breaks and insert sequences included). A code that is missing has no text.
using MessageTable = std::map<std::uint32_t, std::string>;

// The texts of an English Windows, and the simulation's own codes.
const MessageTable& EnglishWindowsMessages();

class MessageTexts {
  public:
    MessageTexts(MessageTable texts, CallerThread& thread)
        : texts_(std::move(texts)), thread_(thread) {}

    // FormatMessageA: stores the whole text and its NUL or nothing, and returns
    // the number of characters stored.
    std::uint32_t Format(std::uint32_t flags, std::uint32_t messageId, std::uint32_t languageId,
                         char* buffer, std::uint32_t size);

  private:
    MessageTable texts_;
    CallerThread& thread_;
};

}  // namespace velkaro::sim
