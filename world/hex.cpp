/*
 * Formats numbers and bytes as upper-case hexadecimal for transcripts and reads single digits of
 * either case; all the formatters draw their digits from the one table.
 */
#include "world/hex.h"

#include <array>
#include <cstddef>

namespace velkaro::worlds {

namespace {

constexpr std::array<char, 16> kHexDigits = {'0', '1', '2', '3', '4', '5', '6', '7',
                                             '8', '9', 'A', 'B', 'C', 'D', 'E', 'F'};

}  // namespace

int HexDigitValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

std::string HexByte(std::uint8_t byte) {
    return {kHexDigits[static_cast<std::size_t>(byte >> 4U)],
            kHexDigits[static_cast<std::size_t>(byte & 0xFU)]};
}

// Digits are produced from the lowest nibble up and each is inserted at the front: 0x1F gives "F",
// then "1F". No leading zeros come out, hence the separate case for zero.
std::string Hex(std::uint64_t value) {
    if (value == 0) {
        return "0x0";
    }
    std::string digits;
    while (value != 0) {
        digits.insert(digits.begin(), kHexDigits[static_cast<std::size_t>(value & 0xFU)]);
        value >>= 4U;
    }
    return "0x" + digits;
}

// The separator goes only between bytes, so one byte gives just its two digits.
std::string HexPairs(std::span<const std::uint8_t> bytes, std::string_view separator) {
    std::string shown;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i > 0) {
            shown += separator;
        }
        shown += HexByte(bytes[i]);
    }
    return shown;
}

std::string HexBytes(const std::vector<std::uint8_t>& bytes) {
    return bytes.empty() ? "(none)" : HexPairs(bytes, " ");
}

}  // namespace velkaro::worlds
