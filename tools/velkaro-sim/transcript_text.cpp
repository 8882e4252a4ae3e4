#include "transcript_text.h"

#include <array>
#include <cstddef>

namespace velkaro::simrunner {

namespace {
constexpr std::array<char, 16> kHexDigits = {'0', '1', '2', '3', '4', '5', '6', '7',
                                             '8', '9', 'A', 'B', 'C', 'D', 'E', 'F'};

// Appends the text between bars, each byte `hidden` picks written as <XX>. The
// runs in between are copied whole: most lines are long plain paths.
template <typename Hidden>
void AppendQuotedWith(std::string& shown, std::string_view text, Hidden hidden) {
    shown += '|';
    std::size_t plainFrom = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (hidden(byte)) {
            shown.append(text, plainFrom, i - plainFrom);
            shown += '<';
            shown += kHexDigits[static_cast<std::size_t>(byte >> 4U)];
            shown += kHexDigits[static_cast<std::size_t>(byte & 0xFU)];
            shown += '>';
            plainFrom = i + 1;
        }
    }
    shown.append(text, plainFrom);
    shown += '|';
}

template <typename Hidden>
std::string QuotedWith(std::string_view text, Hidden hidden) {
    std::string shown;
    shown.reserve(text.size() + 2);
    AppendQuotedWith(shown, text, hidden);
    return shown;
}

// Control characters (a NUL left in a path, a stray line break) would be
// invisible or break the one-record-per-line layout.
bool IsControl(unsigned char byte) { return byte < 0x20 || byte == 0x7F; }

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

// Between bars, so blank lines and trailing blanks stay visible; control
// characters become <XX>.
std::string Quoted(std::string_view text) { return QuotedWith(text, IsControl); }

void AppendQuoted(std::string& line, std::string_view text) {
    AppendQuotedWith(line, text, IsControl);
}

// Raw bytes, not text: anything outside printable ASCII becomes <XX>.
std::string QuotedBytes(const std::vector<std::uint8_t>& bytes) {
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    return QuotedWith(text, [](unsigned char byte) { return byte < 0x20 || byte >= 0x7F; });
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
