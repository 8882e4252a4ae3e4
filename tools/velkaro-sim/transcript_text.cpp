#include "transcript_text.h"

#include <array>
#include <cstddef>

namespace velkaro::simrunner {

namespace {
constexpr std::array<char, 16> kHexDigits = {'0', '1', '2', '3', '4', '5', '6', '7',
                                             '8', '9', 'A', 'B', 'C', 'D', 'E', 'F'};

}  // namespace

std::string HexByte(std::uint8_t byte) {
    return {kHexDigits[static_cast<std::size_t>(byte >> 4U)],
            kHexDigits[static_cast<std::size_t>(byte & 0xFU)]};
}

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

// Between bars, so blank lines and trailing blanks stay visible. Control characters
// (a NUL left in a path, a stray line break) would be invisible or break the
// one-record-per-line layout, so they become <XX>.
std::string Quoted(std::string_view text) {
    std::string shown = "|";
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) {
            shown += "<" + HexByte(byte) + ">";
        } else {
            shown += c;
        }
    }
    return shown + "|";
}

// Raw bytes, not text: anything outside printable ASCII becomes <XX>.
std::string QuotedBytes(const std::vector<std::uint8_t>& bytes) {
    std::string shown = "|";
    for (const auto byte : bytes) {
        if (byte < 0x20 || byte >= 0x7F) {
            shown += "<" + HexByte(byte) + ">";
        } else {
            shown += static_cast<char>(byte);
        }
    }
    return shown + "|";
}

std::string HexBytes(const std::vector<std::uint8_t>& bytes) {
    if (bytes.empty()) {
        return "(none)";
    }
    std::string shown;
    for (const auto byte : bytes) {
        if (!shown.empty()) {
            shown += ' ';
        }
        shown += HexByte(byte);
    }
    return shown;
}

}  // namespace velkaro::simrunner
