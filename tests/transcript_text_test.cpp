// How transcripts show text: between bars, with each control character as <XX>
// wherever it stands, and every other byte (UTF-8 included) as it is.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "world/transcript_text.h"

namespace velkaro::worlds {
namespace {

TEST(TranscriptText, QuotedShowsOnlyControlCharacters) {
    struct Case {
        std::string text;
        std::string shown;
    };
    const std::vector<Case> cases = {
        {"", "||"},
        {"plain", "|plain|"},
        {"eight by", "|eight by|"},
        {" ~ printable edges ~ ", "| ~ printable edges ~ |"},
        {"caf\xC3\xA9 \x80\xFF", "|caf\xC3\xA9 \x80\xFF|"},
        {std::string("a\0b", 3), "|a<00>b|"},
        {"line\r\n", "|line<0D><0A>|"},
        {"\x1F\x7F", "|<1F><7F>|"},
        {"a path of more than eight bytes\x7F", "|a path of more than eight bytes<7F>|"},
        {"\ttab first, then a long plain run and one more\x01",
         "|<09>tab first, then a long "
         "plain run and one more<01>|"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Quoted(c.text), c.shown) << c.shown;
    }
}

// A control character is found wherever it stands in a text, and a byte next to
// it is never taken for one, least of all the bytes just beside the control ranges.
TEST(TranscriptText, QuotedFindsAControlCharacterAtEveryPlace) {
    const std::vector<std::pair<char, std::string>> hidden = {
        {'\0', "<00>"}, {'\n', "<0A>"}, {'\x1F', "<1F>"}, {'\x7F', "<7F>"}};
    const std::vector<char> neighbours = {' ', '!', '~', '\x80', '\xFF'};
    for (std::size_t length = 1; length <= 19; ++length) {
        for (std::size_t at = 0; at < length; ++at) {
            for (const auto& [byte, shown] : hidden) {
                for (const char neighbour : neighbours) {
                    std::string text(length, neighbour);
                    text[at] = byte;
                    const std::string expected = "|" + std::string(at, neighbour) + shown +
                                                 std::string(length - at - 1, neighbour) + "|";
                    ASSERT_EQ(Quoted(text), expected) << "length " << length << ", at " << at;
                }
            }
        }
    }
}

TEST(TranscriptText, QuotedBytesShowsEverythingOutsidePrintableAscii) {
    const std::vector<std::uint8_t> bytes = {'A', 0x7F, 0x80, 0x00, ' ', '~', 0xFF};
    EXPECT_EQ(QuotedBytes(bytes), "|A<7F><80><00> ~<FF>|");
}

}  // namespace
}  // namespace velkaro::worlds
