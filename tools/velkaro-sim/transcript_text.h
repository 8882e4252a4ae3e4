// How transcripts write values: hexadecimal numbers and bytes, and text between
// bars with its control characters made visible. Shared by every engine's
// transcript, so that equal runs give equal lines.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace velkaro::simrunner {

std::string HexByte(std::uint8_t byte);
// "0x1F"; "0x0" for zero.
std::string Hex(std::uint64_t value);
// Between bars, control characters (0x00-0x1F, 0x7F) as <XX>.
std::string Quoted(std::string_view text);
// Between bars, every byte outside printable ASCII as <XX>.
std::string QuotedBytes(const std::vector<std::uint8_t>& bytes);
// "0A 21 ..."; "(none)" for no byte.
std::string HexBytes(const std::vector<std::uint8_t>& bytes);

}  // namespace velkaro::simrunner
