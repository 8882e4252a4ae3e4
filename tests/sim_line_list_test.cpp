// A list box's lines: each line comes back as it was added or inserted, wherever
// it went in and however long the list grows, and empty lines keep their place.
#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "platform/sim/sim_line_list.h"

namespace velkaro::sim {
namespace {

using Lines = std::vector<std::string>;

TEST(SimLineList, KeepsEachLineWhereItWasPut) {
    struct Step {
        std::size_t index;  // where to insert; kAppend adds at the end
        std::string_view line;
    };
    constexpr std::size_t kAppend = static_cast<std::size_t>(-1);
    const std::vector<Step> steps = {
        {kAppend, "second"}, {kAppend, ""},      {0, "first"},   {2, "third"},
        {4, "last"},         {kAppend, "after"}, {5, "between"}, {1, ""},
    };
    const Lines expected = {"first", "", "second", "third", "", "last", "between", "after"};

    LineList list;
    for (const auto& step : steps) {
        if (step.index == kAppend) {
            list.Add(step.line);
        } else {
            list.Insert(step.index, step.line);
        }
    }
    ASSERT_EQ(list.size(), expected.size());
    EXPECT_EQ(list.Copy(), expected);
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(list[i], expected[i]) << "line " << i;
    }

    list.Clear();
    EXPECT_TRUE(list.empty());
    list.Add("again");
    EXPECT_EQ(list.Copy(), Lines{"again"});
}

// A large list moves on from its first block into larger ones, and a line longer
// than any block gets one of its own; no line is cut or moved on the way.
TEST(SimLineList, KeepsLinesAcrossBlocks) {
    Lines expected;
    for (std::size_t i = 0; i < 40000; ++i) {
        expected.push_back("line " + std::to_string(i) + std::string(i % 97, 'x'));
    }
    expected.insert(expected.begin() + 20000, std::string((std::size_t{5} << 20U) + 3, 'L'));

    LineList list;
    for (const auto& line : expected) {
        list.Add(line);
    }
    ASSERT_EQ(list.size(), expected.size());
    EXPECT_EQ(list.Copy(), expected);

    list.Clear();
    list.Add("again");
    EXPECT_EQ(list.Copy(), Lines{"again"});
}

}  // namespace
}  // namespace velkaro::sim
