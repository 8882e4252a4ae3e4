// What every engine's transcript shares, so that equal runs give equal lines: how
// values are written (hexadecimal numbers and bytes, text between bars with its
// control characters made visible) and the lines that restate the world. The
// hexadecimal helpers serve every tool that writes or reads hex.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "world_file.h"

namespace velkaro::simrunner {

// The value of one hexadecimal digit, either case, or -1.
int HexDigitValue(char c);
// Two upper-case digits: "0A".
std::string HexByte(std::uint8_t byte);
// Each byte as two upper-case digits, `separator` between them.
std::string HexPairs(std::span<const std::uint8_t> bytes, std::string_view separator);
// "0x1F"; "0x0" for zero.
std::string Hex(std::uint64_t value);
// Between bars, control characters (0x00-0x1F, 0x7F) as <XX>.
std::string Quoted(std::string_view text);
// Between bars, every byte outside printable ASCII as <XX>.
std::string QuotedBytes(std::span<const std::uint8_t> bytes);
std::string QuotedBytes(std::string_view bytes);
// "0A 21 ..."; "(none)" for no byte.
std::string HexBytes(const std::vector<std::uint8_t>& bytes);

// The lines that restate a world: its settings and its interfaces. Every engine
// writes them from the world file it was given, so two transcripts of one world
// start alike.
void WriteWorldLines(std::ostream& out, const World& world);

// One line per setting a printer holds: "PREFIX setting NAME value=|VALUE|".
void WriteSettings(std::ostream& out, const std::string& prefix,
                   const std::map<std::string, std::string>& settings);

}  // namespace velkaro::simrunner
