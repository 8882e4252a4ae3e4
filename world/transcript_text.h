// What every engine's transcript shares, so that equal runs give equal lines: how
// values are written (hexadecimal numbers and bytes, text between bars with its
// control characters made visible) and the lines that restate the world.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "world/hex.h"
#include "world/world.h"

namespace velkaro::worlds {

// Between bars, control characters (0x00-0x1F, 0x7F) as <XX>.
std::string Quoted(std::string_view text);
// Between bars, every byte outside printable ASCII as <XX>.
std::string QuotedBytes(std::span<const std::uint8_t> bytes);
std::string QuotedBytes(std::string_view bytes);
// The lines that restate a world: its settings and its interfaces. Every engine
// writes them from the world file it was given, so two transcripts of one world
// start alike.
void WriteWorldLines(std::ostream& out, const World& world);

// One line per setting a printer holds: "PREFIX setting NAME value=|VALUE|".
void WriteSettings(std::ostream& out, const std::string& prefix,
                   const std::map<std::string, std::string>& settings);

}  // namespace velkaro::worlds
