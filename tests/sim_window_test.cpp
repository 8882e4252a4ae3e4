// The recording window's list boxes: each line comes back where it was added or
// inserted, and empty lines keep their place.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/sim/sim_window.h"

namespace velkaro::sim {
namespace {

using Lines = std::vector<std::string>;

constexpr std::string_view kList = "List1";

struct NoEvents : platform::FormEvents {
    void Load() override {}
    void Unload(std::int16_t& /*cancel*/) override {}
};

TEST(SimWindow, AListBoxKeepsEachLineWhereItWasPut) {
    struct Step {
        int index;  // where to insert; kAppend adds at the end
        std::string_view line;
    };
    constexpr int kAppend = -2;
    const std::vector<Step> steps = {
        {kAppend, "second"}, {kAppend, ""},  {0, "first"}, {2, "third"},       {4, "last"},
        {kAppend, "after"},  {5, "between"}, {1, ""},      {-1, "at the end"},
    };
    const Lines expected = {"first", "",        "second", "third",     "",
                            "last",  "between", "after",  "at the end"};

    platform::FormLayout layout{};
    layout.controls.push_back(
        {std::string(kList), platform::ControlKind::ListBox, "", 0, 0, 0, 0, 0});
    NoEvents events;
    RecordingWindow window;
    window.CreateAndLoad(layout, events);
    for (const auto& step : steps) {
        if (step.index == kAppend) {
            window.ListAdd(kList, step.line);
        } else {
            window.ListInsert(kList, step.line, step.index);
        }
    }
    EXPECT_EQ(window.List(kList).lines, expected);
    EXPECT_EQ(window.ListCount(kList), static_cast<int>(expected.size()));

    window.ListClear(kList);
    window.ListAdd(kList, "again");
    EXPECT_EQ(window.List(kList).lines, Lines{"again"});
}

}  // namespace
}  // namespace velkaro::sim
