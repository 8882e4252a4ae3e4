// Message files come from outside the project (captured from some system), so the
// reader names a bad entry by its JSON path without echoing it raw.
#include "message_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "world/world_reader.h"

namespace velkaro::scenario {
namespace {

// Every test in this fixture shares one file name under gtest's temporary directory; TearDown
// deletes it after each test so no case reads another's leftovers.
class MessageFileTest : public ::testing::Test {
  protected:
    std::filesystem::path file_ =
        std::filesystem::path(::testing::TempDir()) / "message_file_test.json";
    void TearDown() override { std::filesystem::remove(file_); }

    void Write(const std::string& text) {
        // Binary mode writes the text byte for byte, so a \r\n inside a message reaches the reader
        // unchanged instead of being translated.
        std::ofstream out(file_, std::ios::binary);
        out << text;
    }
    // Loads the text and returns what() of the JsonError it raises; an exception of any other type
    // escapes and fails the test.
    std::string ErrorOf(const std::string& text) {
        Write(text);
        try {
            LoadMessageFile(file_.string());
        } catch (const worlds::JsonError& error) {
            return error.what();
        }
        // A load that succeeds yields this marker, which then shows up as a mismatch in the
        // comparison rather than passing silently.
        return "(no error)";
    }
};

// The "comment" key is accepted but makes no entry, keys become numeric codes, and an empty text
// is kept as an entry of its own.
TEST_F(MessageFileTest, ReadsEachTextUnderItsCode) {
    Write(R"({"comment": "captured", "messages": {"2": "File not found.\r\n", "0": ""}})");
    const sim::MessageTable table = LoadMessageFile(file_.string());
    ASSERT_EQ(table.size(), 2U);
    EXPECT_EQ(table.at(2), "File not found.\r\n");
    EXPECT_EQ(table.at(0), "");
}

TEST_F(MessageFileTest, NamesABadEntryByItsPathWithControlCharactersEscaped) {
    struct Case {
        const char* text;
        const char* message;
    };
    const Case cases[] = {
        {R"({"messages": {}, "x\u001b[2J": 1})",
         R"($["x\u001b[2J"]: unknown key (allowed here: messages, comment))"},
        {R"({"messages": {"2\u001b[2J": "text"}})",
         R"($.messages["2\u001b[2J"]: the key must be a decimal message code)"},
        {R"({"messages": {"abc": "text"}})",
         "$.messages.abc: the key must be a decimal message code"},
        {R"({"messages": {"4294967296": "text"}})",
         R"($.messages["4294967296"]: the key must be a decimal message code)"},
        {R"({"messages": {"2": 5}})", R"($.messages["2"]: expected the text as a string)"},
        {R"({"messages": []})", "$.messages: expected an object of code -> text"},
        {"[1]", "$: expected an object, found array [1]"},
        {R"({"messages": {"2": "a", "2": "b"}})",
         R"($.messages["2"]: key appears twice in the same object)"},
        {R"({"messages": {"2": "ab)",
         R"($.messages["2"]: not valid JSON at line 1, column 22: a string has no closing quote)"},
        {R"({"comment": 1, "messages": {}})", "$.comment: expected a string, found number 1"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ErrorOf(c.text), c.message) << c.text;
    }
}

}  // namespace
}  // namespace velkaro::scenario
