// The world reader on hostile input: whatever the bytes, it either returns a world
// or throws JsonError with the JSON path and a message of its own.
#include "world/world_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace velkaro::worlds {
namespace {

// Parses the text and returns the JsonError's what(), so a case can compare the full message; an
// exception of any other type escapes and errors the test instead of matching.
std::string ErrorOf(const std::string& text) {
    try {
        ParseWorld(text);
    } catch (const JsonError& error) {
        return error.what();
    }
    // Returned only when ParseWorld accepts the text; no expected message equals it, so an
    // accepted hostile world fails with this readable value printed beside the wanted message.
    return "(no error)";
}

// Wraps inner in depth opening and depth closing brackets: Nested(3) is "[[[]]]" and Nested(2,
// "x") is "[[x]]".
std::string Nested(std::size_t depth, const std::string& inner = "") {
    return std::string(depth, '[') + inner + std::string(depth, ']');
}

// One refused input. what becomes the generated test's name through the lambda at the end of the
// instantiation, so it must be unique and hold only letters, digits and underscores.
struct RefusedCase {
    const char* what;
    std::string text;
    std::string message;  // the whole message
};

class RefusedWorldTest : public ::testing::TestWithParam<RefusedCase> {};

// EXPECT_EQ on the whole string fixes the path, the position and the wording together, so changing
// any of them in the reader means changing the case here.
TEST_P(RefusedWorldTest, EndsInTheReadersOwnMessage) {
    EXPECT_EQ(ErrorOf(GetParam().text), GetParam().message);
}

// 401 nines make an integer with no exponent that still overflows; the expected message echoes
// only its first 40 characters, then "... (401 characters)", so a long number is not copied whole
// into the error.
const std::string kLongNumber(401, '9');

// The texts are built by concatenation at run time, so a case can hold a reply of 1048577 bytes or
// 100000 brackets without any file.
INSTANTIATE_TEST_SUITE_P(
    Hostile, RefusedWorldTest,
    ::testing::Values(
        RefusedCase{"huge_number", R"({"interfaces":[{"path":"a","flags":1e999}]})",
                    "$.interfaces[0].flags: the number 1e999 (line 1, column 36) is out of "
                    "range; no value of a world needs more than 20 digits"},
        RefusedCase{"huge_negative_number", R"({"interfaces":[],"create_event_failures":-1e999})",
                    "$.create_event_failures: the number -1e999 (line 1, column 42) is out of "
                    "range; no value of a world needs more than 20 digits"},
        RefusedCase{"integer_of_401_digits",
                    R"({"interfaces":[{"path":"a","flags":)" + kLongNumber + "}]}",
                    "$.interfaces[0].flags: the number " + kLongNumber.substr(0, 40) +
                        "... (401 characters) (line 1, column 36) is out of range; no value "
                        "of a world needs more than 20 digits"},
        RefusedCase{"deep_nesting_where_an_interface_belongs",
                    R"({"interfaces":)" + Nested(30000) + "}",
                    "$.interfaces" +
                        [] {
                            // The top object is level 1 and the interfaces array is level 2, so 63
                            // "[0]" reach level 65, the first past the limit; the path stops there
                            // although the input nests 30000 arrays.
                            std::string path;
                            for (int i = 0; i < 63; ++i) path += "[0]";
                            return path;
                        }() +
                        ": nested deeper than 64 levels; a world has at most six"},
        RefusedCase{"deep_nesting_at_the_top", Nested(100000),
                    [] {
                        // Here "$" is itself the outer array at level 1, so 64 "[0]" again name
                        // level 65, the first value deeper than 64.
                        std::string path = "$";
                        for (int i = 0; i < 64; ++i) path += "[0]";
                        return path;
                    }() +
                        ": nested deeper than 64 levels; a world has at most six"},
        RefusedCase{"invalid_utf8", "{\"interfaces\":[{\"path\":\"a\xff\xfe\"}]}",
                    "$.interfaces[0].path: not valid JSON at line 1, column 26: the text is not "
                    "valid UTF-8"},
        RefusedCase{
            "control_characters_are_not_echoed",
            R"({"interfaces":[{"path":"a","detail":"\u001b[2Jx"}]})",
            "$.interfaces[0].detail: unknown detail behaviour \"\\x1B[2Jx\" (known: normal, "
            "size-query-reports-nothing, reports-size, fetch-reports-other-size, "
            "fetch-writes-no-path)"},
        RefusedCase{
            "key_given_twice_deep_inside",
            R"({"interfaces":[{"path":"a"},{"path":"b","printer":{"replies":[{"hex":"01","hex":"02"}]}}]})",
            "$.interfaces[1].printer.replies[0].hex: key appears twice in the same object"},
        RefusedCase{"trailing_comma", "{\n  \"interfaces\": [],\n}",
                    "$: not valid JSON at line 3, column 1: found '}' where a key in double "
                    "quotes belongs"},
        RefusedCase{"unterminated_string", R"({"interfaces":["abc)",
                    "$.interfaces[0]: not valid JSON at line 1, column 19: a string has no "
                    "closing quote"},
        RefusedCase{"text_cut_short", R"({"interfaces":[)",
                    "$.interfaces[0]: not valid JSON at line 1, column 15: the text ends before "
                    "the JSON value is complete"},
        RefusedCase{"half_a_surrogate_pair", R"({"interfaces":["\ud800"]})",
                    "$.interfaces[0]: not valid JSON at line 1, column 23: a string holds an "
                    "invalid escape sequence"},
        RefusedCase{"text_after_the_world", R"({"interfaces":[]} x)",
                    "$: not valid JSON at line 1, column 19: more text follows the JSON value"},
        RefusedCase{"unknown_word", R"({"interfaces":[tru]})",
                    "$.interfaces[0]: not valid JSON at line 1, column 19: an unknown word; a "
                    "JSON value is an object, an array, a string, a number, true, false or null"},
        RefusedCase{"empty", "", "the file is empty; a world is one JSON object"},
        RefusedCase{"failing_write_listed_twice",
                    R"({"interfaces":[{"path":"a","printer":{"failing_writes":[1,2,1]}}]})",
                    "$.interfaces[0].printer.failing_writes[2]: write 1 is listed twice"},
        RefusedCase{"failing_open_listed_twice",
                    R"({"interfaces":[{"path":"a","printer":{"failing_opens":[2,2]}}]})",
                    "$.interfaces[0].printer.failing_opens[1]: open 2 is listed twice"},
        RefusedCase{"failing_opens_not_a_list",
                    R"({"interfaces":[{"path":"a","printer":{"failing_opens":2}}]})",
                    "$.interfaces[0].printer.failing_opens: expected an array, found number 2"},
        RefusedCase{"reply_larger_than_a_reply_may_be",
                    R"({"interfaces":[{"path":"a","printer":{"replies":[{"count":1048577}]}}]})",
                    "$.interfaces[0].printer.replies[0].count: value 1048577 is too large (at "
                    "most 1048576)"},
        RefusedCase{"reply_text_larger_than_a_reply_may_be",
                    R"({"interfaces":[{"path":"a","printer":{"replies":[{"text":")" +
                        std::string(1048577, 'x') + "\"}]}}]}",
                    "$.interfaces[0].printer.replies[0]: the reply has 1048577 bytes; a reply "
                    "has at most 1048576"},
        RefusedCase{
            "setting_name_with_a_blank",
            R"({"interfaces":[{"path":"a","printer":{"settings":{"a b":"x"}}}]})",
            "$.interfaces[0].printer.settings[\"a b\"]: a setting's name is printable ASCII "
            "without blanks, '\"', '|' or '='"},
        RefusedCase{"setting_value_with_a_quote",
                    R"({"interfaces":[{"path":"a","printer":{"settings":{"a":"x\"y"}}}]})",
                    "$.interfaces[0].printer.settings.a: a setting's value cannot hold a double "
                    "quote"},
        RefusedCase{"setting_value_not_a_string",
                    R"({"interfaces":[{"path":"a","printer":{"settings":{"a":1}}}]})",
                    "$.interfaces[0].printer.settings.a: expected a string, found number 1"},
        RefusedCase{"flag_not_a_boolean",
                    R"({"interfaces":[{"path":"a","printer":{"ignores_setvar":"yes"}}]})",
                    "$.interfaces[0].printer.ignores_setvar: expected true or false, found "
                    "string \"yes\""},
        RefusedCase{
            "answer_split_without_a_first_piece",
            R"({"interfaces":[{"path":"a","printer":{"answer_split":{"bytes":0,"gap_ms":1}}}]})",
            "$.interfaces[0].printer.answer_split.bytes: the first piece has at least "
            "one byte"},
        RefusedCase{"answer_split_without_its_gap",
                    R"({"interfaces":[{"path":"a","printer":{"answer_split":{"bytes":2}}}]})",
                    "$.interfaces[0].printer.answer_split.gap_ms: missing"},
        RefusedCase{"waiting_output_with_a_delay",
                    R"({"interfaces":[{"path":"a","printer":{"waiting_output":)"
                    R"({"text":"x","delay_ms":5}}}]})",
                    "$.interfaces[0].printer.waiting_output.delay_ms: output waiting from "
                    "before the run has only bytes: give hex or text, and count and fill"},
        RefusedCase{"interactive_session_as_a_string",
                    R"({"interactive_session":"no","interfaces":[]})",
                    "$.interactive_session: expected true or false, found string \"no\""},
        RefusedCase{"restart_without_its_time_away",
                    R"({"interfaces":[{"path":"a","printer":{"restart":{}}}]})",
                    "$.interfaces[0].printer.restart.away_ms: missing: how long the printer is "
                    "away, or \"never\""},
        RefusedCase{"restart_away_for_a_word_other_than_never",
                    R"({"interfaces":[{"path":"a","printer":{"restart":{"away_ms":"long"}}}]})",
                    "$.interfaces[0].printer.restart.away_ms: expected a number of milliseconds "
                    "or \"never\", found string \"long\""},
        RefusedCase{"restart_away_for_a_fraction",
                    R"({"interfaces":[{"path":"a","printer":{"restart":{"away_ms":1.5}}}]})",
                    "$.interfaces[0].printer.restart.away_ms: expected a non-negative integer, "
                    "found number 1.5"},
        RefusedCase{
            "restart_keeping_settings_as_a_word",
            R"({"interfaces":[{"path":"a","printer":{"restart":{"away_ms":1,"keeps_settings":"no"}}}]})",
            "$.interfaces[0].printer.restart.keeps_settings: expected true or false, found "
            "string \"no\""},
        RefusedCase{"run_lock_saying_nothing", R"({"interfaces":[],"run_lock":{}})",
                    "$.run_lock: give held_until_ms or fails"},
        RefusedCase{"run_lock_held_and_unmakeable",
                    R"({"interfaces":[],"run_lock":{"held_until_ms":1,"fails":{"call":"A"}}})",
                    "$.run_lock.fails: a lock that cannot be made is held by no other run either"},
        RefusedCase{"run_lock_held_for_a_word_other_than_never",
                    R"({"interfaces":[],"run_lock":{"held_until_ms":"long"}})",
                    "$.run_lock.held_until_ms: expected a number of milliseconds or \"never\", "
                    "found string \"long\""},
        RefusedCase{"run_lock_failing_without_its_call",
                    R"({"interfaces":[],"run_lock":{"fails":{"error":5}}})",
                    "$.run_lock.fails.call: missing: the name of the call that fails"},
        RefusedCase{"run_lock_failing_in_a_call_that_is_no_name",
                    R"({"interfaces":[],"run_lock":{"fails":{"call":"Create Mutex"}}})",
                    "$.run_lock.fails.call: expected the name of a Windows call, letters and "
                    "digits"}),
    [](const auto& param_info) { return std::string(param_info.param.what); });

// -0 must read as the integer 0 even though flags refuses negatives; -1 gets the same
// "non-negative integer" message as any other bad flags value.
TEST(WorldReader, MinusZeroIsZero) {
    const World world = ParseWorld(R"({"interfaces":[{"path":"a","flags":-0}]})");
    // ASSERT rather than EXPECT, because indexing interfaces[0] on an empty vector would be
    // undefined.
    ASSERT_EQ(world.simulated.interfaces.size(), 1u);
    EXPECT_EQ(world.simulated.interfaces[0].flags, 0u);
    EXPECT_EQ(ErrorOf(R"({"interfaces":[{"path":"a","flags":-1}]})"),
              "$.interfaces[0].flags: expected a non-negative integer, found number -1");
}

// away_ms is either a count of milliseconds or the word "never", which is read as an empty
// optional; keeps_settings is true when absent; a printer without a restart key leaves restart
// empty.
TEST(WorldReader, ARestartIsAwayForItsTimeOrForEverAndKeepsItsSettingsUnlessTold) {
    const World world = ParseWorld(
        R"({"interfaces":[{"path":"a","printer":{"restart":{"away_ms":8000}}},)"
        R"({"path":"b","printer":{"restart":{"away_ms":"never","keeps_settings":false}}},)"
        R"({"path":"c","printer":{}}]})");
    const auto& interfaces = world.simulated.interfaces;
    ASSERT_EQ(interfaces.size(), 3u);
    // restart is an optional, so its presence is asserted before it is dereferenced.
    ASSERT_TRUE(interfaces[0].printer->restart);
    EXPECT_EQ(interfaces[0].printer->restart->awayMs, 8000u);
    EXPECT_TRUE(interfaces[0].printer->restart->keepsSettings);
    ASSERT_TRUE(interfaces[1].printer->restart);
    EXPECT_EQ(interfaces[1].printer->restart->awayMs, std::nullopt);
    EXPECT_FALSE(interfaces[1].printer->restart->keepsSettings);
    // Interface c has a printer object but no restart key.
    EXPECT_FALSE(interfaces[2].printer->restart);
}

// Unlike restart, "never" here becomes RunLockSetup::kForEver rather than an empty optional, while
// a world with no run_lock leaves heldUntilMs empty.
TEST(WorldReader, TheRunLockIsHeldUntilAMomentOrForEverOrCannotBeMade) {
    EXPECT_FALSE(ParseWorld(R"({"interfaces":[]})").runLock.heldUntilMs);
    EXPECT_EQ(
        ParseWorld(R"({"interfaces":[],"run_lock":{"held_until_ms":30000}})").runLock.heldUntilMs,
        30000u);
    EXPECT_EQ(
        ParseWorld(R"({"interfaces":[],"run_lock":{"held_until_ms":"never"}})").runLock.heldUntilMs,
        RunLockSetup::kForEver);
    // The error may be given by its Windows name: ERROR_ACCESS_DENIED is read as 5.
    const World failing = ParseWorld(
        R"({"interfaces":[],"run_lock":{"fails":{"call":"CreateMutexW","error":"ERROR_ACCESS_DENIED"}}})");
    ASSERT_TRUE(failing.runLock.fails);
    EXPECT_EQ(failing.runLock.fails->call, "CreateMutexW");
    EXPECT_EQ(failing.runLock.fails->error, 5u);
    // A lock that cannot be made is not also held, which matches the refused
    // run_lock_held_and_unmakeable case.
    EXPECT_FALSE(failing.runLock.heldUntilMs);
    // Without an error key, the failing call carries error 0.
    EXPECT_EQ(
        ParseWorld(R"({"interfaces":[],"run_lock":{"fails":{"call":"X"}}})").runLock.fails->error,
        0u)
        << "a call that fails without saying why";
}

// The path counts array elements from zero, so the second interface is [1].
TEST(WorldReader, ThePathNamesTheElementInItsArray) {
    EXPECT_EQ(ErrorOf(R"({"interfaces":[{"path":"a"},{"path":"b","flags":"1"}]})"),
              "$.interfaces[1].flags: expected a non-negative integer, found string \"1\"");
}

// Each count of 1048576 is exactly the largest one reply may have. Seventeen of them make 17825792
// bytes against a world total of 16777216, which the 17th reply, index 16, is the first to exceed,
// so that reply is named.
TEST(WorldReader, RepliesOfAWorldAreBoundedTogether) {
    // Each reply is within its own limit, but seventeen of 1 MiB are not a world.
    std::string replies;
    for (int i = 0; i < 17; ++i) {
        // A comma goes before every object except the first.
        replies += std::string(i == 0 ? "" : ",") + R"({"count":1048576})";
    }
    EXPECT_EQ(ErrorOf(R"({"interfaces":[{"path":"a","printer":{"replies":[)" + replies + "]}}]}"),
              "$.interfaces[0].printer.replies[16]: the replies of this world come to more than "
              "16777216 bytes, the most a world may have");

    // Three printers with six full replies each make 18 MiB. The total first passes 16 MiB at the
    // third printer's fifth reply, yet the expected message names only $.interfaces[2], not a
    // reply.
    std::string printers;
    for (int i = 0; i < 3; ++i) {
        printers += std::string(i == 0 ? "" : ",") + R"({"path":"p)" + std::to_string(i) +
                    R"(","printer":{"replies":[{"count":1048576},{"count":1048576},)" +
                    R"({"count":1048576},{"count":1048576},{"count":1048576},{"count":1048576}]}})";
    }
    EXPECT_EQ(ErrorOf(R"({"interfaces":[)" + printers + "]}"),
              "$.interfaces[2]: the replies of this world come to more than 16777216 bytes, the "
              "most a world may have");
}

// The table of an object in docs/worlds.md lists exactly the keys the reader allows in it
// (and "comment"), in the order the reader's messages name them.
TEST(WorldReader, TheWorldFormatDocumentListsTheKeysOfEveryObject) {
    // The document's path comes from the VELKARO_WORLDS_DOC macro; the ASSERT stops the test here,
    // with that path shown, when the file cannot be opened.
    std::ifstream document(VELKARO_WORLDS_DOC);
    ASSERT_TRUE(document) << VELKARO_WORLDS_DOC;
    std::vector<std::string> lines;
    for (std::string line; std::getline(document, line);) {
        lines.push_back(line);
    }
    // DocumentedObjects yields each object's heading and its keys, in the order the reader's
    // messages name them.
    for (const FormatObject& object : DocumentedObjects()) {
        // The heading line must equal "### " plus the heading exactly, with nothing after it.
        const auto heading =
            std::find(lines.begin(), lines.end(), "### " + std::string(object.heading));
        ASSERT_NE(heading, lines.end()) << object.heading;
        std::vector<std::string> documented;
        // Scans from the line after the heading to the next line starting with '#', of any level,
        // or to the end; rfind with position 0 tests whether the line starts with the string.
        for (auto line = heading + 1; line != lines.end() && line->rfind('#', 0) != 0; ++line) {
            // Only table rows whose first cell opens with a backtick count, and the text up to the
            // next backtick is the key: "| `path` | ..." yields "path", while header and separator
            // rows are skipped.
            if (line->rfind("| `", 0) == 0) {
                documented.push_back(line->substr(3, line->find('`', 3) - 3));
            }
        }
        std::vector<std::string> expected(object.keys.begin(), object.keys.end());
        // "comment" is allowed in every object and must be the table's last row, since the two
        // vectors are compared in order.
        expected.emplace_back("comment");
        EXPECT_EQ(documented, expected) << object.heading;
    }
}

// Each test gets a world_reader_test folder under gtest's temporary directory. SetUp makes it and
// TearDown removes it with all its contents, so no file left by one test reaches the next.
class WorldFileTest : public ::testing::Test {
  protected:
    std::filesystem::path dir_ = std::filesystem::path(::testing::TempDir()) / "world_reader_test";
    void SetUp() override { std::filesystem::create_directories(dir_); }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    // Same pattern as ErrorOf, but through LoadWorldFile, which takes a file name; the refusals
    // tested with it carry no JSON path.
    std::string ErrorOfFile(const std::filesystem::path& file) {
        try {
            LoadWorldFile(file.string());
        } catch (const JsonError& error) {
            return error.what();
        }
        return "(no error)";
    }
};

TEST_F(WorldFileTest, ADirectoryIsNotAWorld) {
    // The fixture's directory exists, so the refusal is for what kind of path it is, not for a
    // missing path.
    EXPECT_EQ(ErrorOfFile(dir_), "is a directory, not a world file");
}

// The message gives the limit as 67108864 bytes, 64 MiB; the file gets one 1 MiB block more than
// that, 65 blocks or 68157440 bytes.
TEST_F(WorldFileTest, AFileLargerThanAnyWorldIsRefused) {
    const auto file = dir_ / "large.json";
    {
        // The stream is closed at the end of this block, so all the bytes are in the file before
        // LoadWorldFile opens it.
        std::ofstream out(file, std::ios::binary);
        const std::string block(1 << 20, ' ');
        // i runs from 0 up to and including the limit in MiB, kMaxJsonFileBytes >> 20, which gives
        // the one extra block.
        for (std::size_t i = 0; i <= worlds::kMaxJsonFileBytes >> 20U; ++i) {
            out << block;
        }
    }
    EXPECT_EQ(ErrorOfFile(file), "the file is larger than a world may be (at most 67108864 bytes)");
}

}  // namespace
}  // namespace velkaro::worlds
