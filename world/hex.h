// Hexadecimal numbers and bytes, as the world files give them and every engine's
// transcript writes them.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velkaro::worlds {

// The value of one hexadecimal digit, either case, or -1.
int HexDigitValue(char c);
// Two upper-case digits: "0A".
std::string HexByte(std::uint8_t byte);
// Each byte as two upper-case digits, `separator` between them.
std::string HexPairs(std::span<const std::uint8_t> bytes, std::string_view separator);
// "0x1F"; "0x0" for zero.
std::string Hex(std::uint64_t value);
// "0A 21 ..."; "(none)" for no byte.
std::string HexBytes(const std::vector<std::uint8_t>& bytes);

}  // namespace velkaro::worlds
