// The deployment docs held against the program they describe: the patterns the
// recipes pick outcome lines with, run against the lines a simulated run writes into
// its log; the exit-code tables against the program's own; and the recipes' common
// part and log names, which every recipe must share or keep to itself.
#include <gtest/gtest.h>

#include <cctype>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "app/exit_code.h"
#include "app/run_record.h"
#include "sim_run.h"
#include "test_support.h"

namespace velkaro::testing {
namespace {

const std::string kDocs = VELKARO_DOCS_DIR;

std::string ReadDoc(const std::string& name) {
    std::ifstream file(kDocs + "/" + name, std::ios::binary);
    EXPECT_TRUE(file) << "cannot read " << kDocs << "/" << name;
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

Lines SplitLines(const std::string& text) {
    Lines lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        lines.push_back(line);
    }
    return lines;
}

struct Block {
    std::string section;  // the "## " heading it is under
    std::string text;
};

// The ```powershell blocks of a Markdown text.
std::vector<Block> PowerShellBlocks(const std::string& markdown) {
    std::vector<Block> blocks;
    std::string section;
    bool inBlock = false;
    bool powershell = false;
    std::string text;
    for (const std::string& line : SplitLines(markdown)) {
        if (!inBlock && line.rfind("## ", 0) == 0) {
            section = line.substr(3);
        }
        if (line.rfind("```", 0) == 0) {
            if (inBlock) {
                if (powershell) {
                    blocks.push_back({section, text});
                }
                inBlock = false;
            } else {
                inBlock = true;
                powershell = line == "```powershell";
                text.clear();
            }
            continue;
        }
        if (inBlock) {
            text += line + "\n";
        }
    }
    return blocks;
}

// Every single-quoted operand of `op` in the blocks (PowerShell's '' is a quote).
std::vector<std::string> Operands(const std::vector<Block>& blocks, const std::string& op) {
    std::vector<std::string> found;
    const std::regex operand(op + R"(\s+'((?:[^']|'')*)')", std::regex::icase);
    for (const Block& block : blocks) {
        for (std::sregex_iterator it(block.text.begin(), block.text.end(), operand), end; it != end;
             ++it) {
            found.push_back(std::regex_replace((*it)[1].str(), std::regex("''"), "'"));
        }
    }
    return found;
}

char Lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

// PowerShell's -like: the whole text, any letter case; * and ? as wildcards. Character
// ranges and escapes are not needed by the recipes, and a pattern with them fails.
bool Like(std::string_view text, std::string_view pattern) {
    if (pattern.empty()) {
        return text.empty();
    }
    if (pattern[0] == '*') {
        for (std::size_t skip = 0; skip <= text.size(); ++skip) {
            if (Like(text.substr(skip), pattern.substr(1))) {
                return true;
            }
        }
        return false;
    }
    return !text.empty() && (pattern[0] == '?' || Lower(pattern[0]) == Lower(text[0])) &&
           Like(text.substr(1), pattern.substr(1));
}

// The log of a simulated `/check /quiet /log` run whose printers give one outcome of
// each kind: zpl, another value with bytes that must be shown safely, no answer, and
// not asked (a printer that cannot be opened); and last a value that reads like an
// outcome line, which the status log then shows too.
Lines CheckRunLog() {
    auto holding = [](const std::string& serial, const std::string& value) {
        worlds::InterfaceSetup device = PrinterInterface(serial);
        device.printer->settings = {{std::string(kPnpOptionName), value}};
        return device;
    };
    worlds::InterfaceSetup gone;
    gone.path = PrinterPath("gone");
    sim::RunSetup setup;
    setup.world = WorldOf({holding("zpl", "zpl"), holding("other", "e<p\x01\x1f\x7f\xc3\xa9 l"),
                           ScriptedPrinter("silent"), gone,
                           holding("mimic", "outcome: Printer  9: holds zpl")});
    setup.args = std::vector<std::string>{"/check", "/quiet", "/log", "run.log"};
    const auto run = sim::RunProgram(std::move(setup));
    EXPECT_FALSE(run->abortedBy) << run->abortedBy.value_or("");
    EXPECT_EQ(run->host.Files().size(), 1u);
    if (run->host.Files().empty()) {
        return {};
    }
    return SplitLines(run->host.Files().front().bytes);
}

// Outcome lines of every kind: those of the simulated run, and the program's own text
// for values that no printer can send whole (a double quote inside) and for printers
// further down a long list.
struct OutcomeLines {
    Lines outcomes;
    Lines others;  // every other line of the run's log
};

OutcomeLines AllOutcomeLines() {
    OutcomeLines lines;
    for (const std::string& line : CheckRunLog()) {
        (line.rfind(kRecordOutcomeMark, 0) == 0 ? lines.outcomes : lines.others).push_back(line);
    }
    const std::string mark(kRecordOutcomeMark);
    SettingAnswer quoted{SettingAnswer::Kind::Value, "say \"zpl\" <now>\r\n\t\x80"};
    lines.outcomes.push_back(mark + PrinterOutcome(12, quoted));
    lines.outcomes.push_back(mark + PrinterOutcome(123, {SettingAnswer::Kind::Value, "zpl"}));
    lines.outcomes.push_back(mark + PrinterOutcome(4096, {SettingAnswer::Kind::NoAnswer, ""}));
    lines.outcomes.push_back(mark + PrinterOutcome(7, {SettingAnswer::Kind::NotAsked, ""}));
    // With /restart.
    lines.outcomes.push_back(mark + PrinterOutcome(5, {SettingAnswer::Kind::Value, "zpl"}, true));
    lines.outcomes.push_back(mark + PrinterOutcome(6, quoted, true));
    lines.outcomes.push_back(mark + PrinterOutcome(8, "did not come back within 60 seconds"));
    lines.outcomes.push_back(mark + PrinterOutcome(9, kOutcomeRestartNotTaken));
    return lines;
}

TEST(DeploymentDocs, TheSimulatedRunWritesAnOutcomeLineOfEveryKind) {
    const Lines outcomes = AllOutcomeLines().outcomes;
    ASSERT_GE(outcomes.size(), 5u);
    EXPECT_EQ(Lines(outcomes.begin(), outcomes.begin() + 5),
              (Lines{"outcome: Printer  0: holds zpl",
                     "outcome: Printer  1: holds \"e<3C>p<01><1F><7F><C3><A9> l\"",
                     "outcome: Printer  2: no answer", "outcome: Printer  3: not asked",
                     "outcome: Printer  4: holds \"outcome: Printer  9: holds zpl\""}));
}

// The operands of `op` in the docs' PowerShell blocks that are about outcome lines,
// each with where it was found.
std::vector<std::pair<std::string, std::string>> OutcomePatterns(const std::string& op) {
    std::vector<std::pair<std::string, std::string>> found;
    for (const char* doc : {"fleet-recipes.md", "deploying.md"}) {
        for (const std::string& pattern : Operands(PowerShellBlocks(ReadDoc(doc)), op)) {
            if (pattern.find("outcome") != std::string::npos) {
                found.emplace_back(std::string(doc) + ": " + op + " '" + pattern + "'", pattern);
            }
        }
    }
    return found;
}

TEST(DeploymentDocs, TheRecipesWildcardPicksEveryOutcomeLineAndNothingElse) {
    const OutcomeLines lines = AllOutcomeLines();
    const auto patterns = OutcomePatterns("-like");
    EXPECT_FALSE(patterns.empty()) << "the recipes pick outcome lines with -like";
    for (const auto& [where, pattern] : patterns) {
        SCOPED_TRACE(where);
        ASSERT_EQ(pattern.find_first_of("[]`"), std::string::npos) << "not understood here";
        for (const std::string& line : lines.outcomes) {
            EXPECT_TRUE(Like(line, pattern)) << line;
        }
        for (const std::string& line : lines.others) {
            EXPECT_FALSE(Like(line, pattern)) << line;
        }
    }
}

TEST(DeploymentDocs, TheRecipesRegexSplitsEveryOutcomeLineIntoPrinterAndOutcome) {
    const OutcomeLines lines = AllOutcomeLines();
    const std::regex printer(R"(^outcome: (Printer  \d+): (.*)$)");
    const auto patterns = OutcomePatterns("-match");
    EXPECT_FALSE(patterns.empty()) << "the remoting recipe splits outcome lines with -match";
    for (const auto& [where, pattern] : patterns) {
        SCOPED_TRACE(where);
        // PowerShell's -match ignores letter case.
        const std::regex regex(pattern, std::regex::ECMAScript | std::regex::icase);
        for (const std::string& line : lines.outcomes) {
            std::smatch expected;
            ASSERT_TRUE(std::regex_match(line, expected, printer)) << line;
            std::smatch found;
            ASSERT_TRUE(std::regex_search(line, found, regex)) << line;
            ASSERT_EQ(found.size(), 3u);
            EXPECT_EQ(found[1].str(), expected[1].str()) << line;
            EXPECT_EQ(found[2].str(), expected[2].str()) << line;
        }
        for (const std::string& line : lines.others) {
            EXPECT_FALSE(std::regex_search(line, regex)) << line;
        }
    }
}

// "| 0 | text | text |" -> {"0", "text", "text"}, backticks removed.
Lines Cells(const std::string& row) {
    Lines cells;
    std::string cell;
    for (std::size_t i = 1; i < row.size(); ++i) {
        if (row[i] == '|') {
            const auto first = cell.find_first_not_of(' ');
            const auto last = cell.find_last_not_of(' ');
            cells.push_back(first == std::string::npos ? "" : cell.substr(first, last - first + 1));
            cell.clear();
        } else if (row[i] != '`') {
            cell += row[i];
        }
    }
    return cells;
}

struct ExitCodeTable {
    Lines header;
    std::vector<Lines> rows;
};

std::vector<ExitCodeTable> ExitCodeTables(const std::string& markdown) {
    std::vector<ExitCodeTable> tables;
    const Lines lines = SplitLines(markdown);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].rfind("| Code |", 0) != 0) {
            continue;
        }
        ExitCodeTable table{Cells(lines[i]), {}};
        for (i += 2; i < lines.size() && lines[i].rfind('|', 0) == 0; ++i) {
            table.rows.push_back(Cells(lines[i]));
        }
        tables.push_back(table);
    }
    return tables;
}

TEST(DeploymentDocs, EveryExitCodeTableHoldsTheProgramsCodesWithTheirMeanings) {
    // Which of the program's texts a column's cells begin with.
    const std::map<std::string, std::vector<RunMode>> columns = {
        {"Meaning", {RunMode::Send, RunMode::Verify, RunMode::Check}},
        {"/check", {RunMode::Check}},
        {"/verify", {RunMode::Verify}},
    };
    for (const char* doc : {"deploying.md", "fleet-recipes.md"}) {
        SCOPED_TRACE(doc);
        const auto tables = ExitCodeTables(ReadDoc(doc));
        EXPECT_FALSE(tables.empty()) << "no table of exit codes";
        for (const ExitCodeTable& table : tables) {
            Lines codes;
            for (const Lines& row : table.rows) {
                codes.push_back(row.empty() ? "" : row[0]);
            }
            Lines expected;
            for (const ExitCode code : kExitCodes) {
                expected.push_back(std::to_string(static_cast<std::uint32_t>(code)));
            }
            ASSERT_EQ(codes, expected) << "the codes, in the program's order";
            for (std::size_t r = 0; r < table.rows.size(); ++r) {
                const Lines& row = table.rows[r];
                ASSERT_EQ(row.size(), table.header.size()) << "row of code " << row[0];
                for (std::size_t c = 1; c < row.size(); ++c) {
                    const auto modes = columns.find(table.header[c]);
                    ASSERT_NE(modes, columns.end()) << "column " << table.header[c];
                    bool begins = false;
                    for (const RunMode mode : modes->second) {
                        begins |= row[c].rfind(ExitCodeMeaning(kExitCodes[r], mode), 0) == 0;
                    }
                    EXPECT_TRUE(begins)
                        << "code " << row[0] << ", column " << table.header[c] << ": " << row[c];
                }
            }
        }
    }
}

TEST(DeploymentDocs, EveryRecipeRunsTheSameCommonPart) {
    std::set<std::string> copies;
    std::size_t count = 0;
    for (const char* doc : {"fleet-recipes.md", "deploying.md"}) {
        for (const Block& block : PowerShellBlocks(ReadDoc(doc))) {
            const Lines lines = SplitLines(block.text);
            for (std::size_t i = 0; i < lines.size(); ++i) {
                const auto at = lines[i].find("function Invoke-Velkaro");
                if (at == std::string::npos) {
                    continue;
                }
                // From the comment above it to its closing brace, without its indent.
                std::size_t first = i;
                while (first > 0 && lines[first - 1].find('#') != std::string::npos) {
                    --first;
                }
                const std::string indent = lines[i].substr(0, at);
                std::string copy;
                for (std::size_t j = first; j < lines.size(); ++j) {
                    copy += lines[j].substr(std::min(indent.size(), lines[j].size())) + "\n";
                    if (lines[j] == indent + "}") {
                        break;
                    }
                }
                copies.insert(copy);
                ++count;
            }
        }
    }
    EXPECT_GE(count, 7u) << "one in each script of the recipes and of the manual run";
    EXPECT_EQ(copies.size(), 1u) << "every copy of Invoke-Velkaro is the same";
}

TEST(DeploymentDocs, EveryRecipeHasLogsOfItsOwnWhichTheSetUpRemoves) {
    // The log names each section uses: Invoke-Velkaro's second argument, and files
    // named in the log folder.
    const std::regex logName(R"((?:Invoke-Velkaro\s+'/\w+'\s+'|Logs\\)([\w.-]+\.(?:log|txt)))");
    std::map<std::string, std::set<std::string>> sectionsOf;
    for (const char* doc : {"fleet-recipes.md", "deploying.md"}) {
        for (const Block& block : PowerShellBlocks(ReadDoc(doc))) {
            for (std::sregex_iterator it(block.text.begin(), block.text.end(), logName), end;
                 it != end; ++it) {
                sectionsOf[(*it)[1].str()].insert(std::string(doc) + ": " + block.section);
            }
        }
    }
    ASSERT_GE(sectionsOf.size(), 9u);
    // The set-up script's list of the names it removes.
    const std::string deploying = ReadDoc("deploying.md");
    const auto listAt = deploying.find("$logNames = ");
    ASSERT_NE(listAt, std::string::npos);
    const std::string list = deploying.substr(listAt, deploying.find("\n\n", listAt) - listAt);
    for (const auto& [name, sections] : sectionsOf) {
        SCOPED_TRACE(name);
        // The set-up section names every log, and one recipe uses it.
        std::set<std::string> users = sections;
        users.erase("deploying.md: Setting up a PC without the package");
        EXPECT_EQ(users.size(), 1u) << "used by more than one recipe";
        EXPECT_NE(list.find("'" + name + "'"), std::string::npos) << "not removed by the set-up";
    }
}

TEST(DeploymentDocs, EveryInstallLineWritesWindowsInstallersLog) {
    // An install or uninstall that takes a command line, in the text or in a script.
    const std::regex install(R"(msiexec(\.exe)?\s+(-ArgumentList\s+)?'?/[ix]\b)",
                             std::regex::icase);
    std::size_t count = 0;
    for (const char* doc : {"deploying.md", "fleet-recipes.md"}) {
        for (const std::string& line : SplitLines(ReadDoc(doc))) {
            if (std::regex_search(line, install)) {
                ++count;
                EXPECT_NE(line.find("/l*v"), std::string::npos) << doc << ": " << line;
            }
        }
    }
    EXPECT_GE(count, 6u) << "the package's lines, Intune's, Configuration Manager's, remoting's";
}

TEST(DeploymentDocs, TheFoldersAreToldBySidAndNeverByName) {
    for (const char* doc : {"fleet-recipes.md", "deploying.md"}) {
        SCOPED_TRACE(doc);
        bool checked = false;
        for (const Block& block : PowerShellBlocks(ReadDoc(doc))) {
            // Get-Acl's Owner is a name, which differs with the language of Windows.
            EXPECT_EQ(block.text.find(").Owner"), std::string::npos) << block.section;
            if (block.text.find("function Invoke-Velkaro") != std::string::npos) {
                for (const char* needed : {"'S-1-5-18'", "'S-1-5-32-544'", "ReparsePoint",
                                           "GetOwner([Security.Principal.SecurityIdentifier])",
                                           "(Join-Path $data 'Logs')"}) {
                    EXPECT_NE(block.text.find(needed), std::string::npos)
                        << block.section << ": the common part lacks " << needed;
                }
                checked = true;
            }
        }
        EXPECT_TRUE(checked) << "no copy of the common part";
    }
}

}  // namespace
}  // namespace velkaro::testing
