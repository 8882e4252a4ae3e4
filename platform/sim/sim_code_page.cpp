/*
 * Converts between the simulated ANSI code page and UTF-8. Each Latin-1 byte maps to the code
 * point of the same number, so the conversion to UTF-8 never fails. The conversion back decodes
 * UTF-8 sequences and replaces what Latin-1 cannot hold with '?'.
 */
#include "platform/sim/sim_code_page.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace velkaro::sim {

std::string LatinOneToUtf8(std::string_view ansi) {
    // Device paths are ASCII, which both encodings write alike.
    if (std::all_of(ansi.begin(), ansi.end(),
                    [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
        return std::string(ansi);
    }
    std::string text;
    text.reserve(ansi.size());
    for (const char c : ansi) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x80) {
            text.push_back(c);
        } else {
            // A byte from 0x80 to 0xFF becomes two UTF-8 bytes. For example 0xE9 gives 0xC0|3 =
            // 0xC3, then 0x80|0x29 = 0xA9.
            text.push_back(static_cast<char>(0xC0 | (byte >> 6)));
            text.push_back(static_cast<char>(0x80 | (byte & 0x3F)));
        }
    }
    return text;
}

std::string Utf8ToLatinOne(std::string_view text) {
    std::string ansi;
    ansi.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
        std::size_t length = 0;
        std::uint32_t codePoint = 0;
        if (lead < 0x80) {
            length = 1;
            codePoint = lead;
        } else if ((lead & 0xE0) == 0xC0) {
            length = 2;
            codePoint = lead & 0x1Fu;
        } else if ((lead & 0xF0) == 0xE0) {
            length = 3;
            codePoint = lead & 0x0Fu;
        } else if ((lead & 0xF8) == 0xF0) {
            length = 4;
            codePoint = lead & 0x07u;
        }
        // A byte that starts no sequence (a stray continuation byte or 0xF8 and above) leaves
        // length 0. A sequence cut off by the end of the text, or a wrong continuation byte, also
        // fails the check. Each such case yields one '?' and moves on by a single byte.
        bool valid = length > 0 && i + length <= text.size();
        for (std::size_t k = 1; valid && k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            valid = (next & 0xC0) == 0x80;
            codePoint = (codePoint << 6) | (next & 0x3Fu);
        }
        if (!valid) {
            ansi.push_back('?');
            ++i;
            continue;
        }
        // A well-formed sequence above U+00FF, for example the three bytes of U+20AC, becomes a
        // single '?'.
        ansi.push_back(codePoint <= 0xFF ? static_cast<char>(codePoint) : '?');
        i += length;
    }
    return ansi;
}

}  // namespace velkaro::sim
