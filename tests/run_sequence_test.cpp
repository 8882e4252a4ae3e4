/*
 * Drives whole program runs through ProgramRun over a simulated world of devices and a recorded
 * window, and checks the main form's layout, what happens when no printer is found, the window's
 * setup order, the order in which printers are listed and opened, the 256-entry cap and a close
 * during painting. Expectations set on run.devices either count calls or snapshot the window and
 * then forward the call to run.sim, so the simulated devices still answer as they would without
 * the mock.
 */
#include "test_support.h"

namespace velkaro::testing {
namespace {

using ::testing::_;
using ::testing::StrEq;

TEST(MainWindow, HasTheCaptionSizeAndFourControlsInTabOrder) {
    const platform::FormLayout layout = MainFormLayout();
    EXPECT_EQ(layout.caption, "Velkaro");
    EXPECT_EQ(layout.appTitle, "Velkaro");
    EXPECT_EQ(layout.clientWidth, 6120);
    EXPECT_EQ(layout.clientHeight, 2265);
    EXPECT_FALSE(layout.minButton);
    EXPECT_FALSE(layout.maxButton);

    using K = platform::ControlKind;
    struct Expected {
        const char* name;
        K kind;
        const char* text;
        int left, top, width, height, tab;
    };
    // Tab indices run 1, 0, 3, 2, so each list comes before its own label in tab order even though
    // the labels are declared first.
    const Expected expected[] = {
        {"Label1", K::Label, "Printer:", 120, 120, 1335, 255, 1},
        {"List1", K::ListBox, "", 120, 480, 2535, 1680, 0},
        {"Label2", K::Label, "Status:", 2760, 120, 1335, 255, 3},
        {"lstResults", K::ListBox, "", 2760, 480, 3255, 1680, 2},
    };
    ASSERT_EQ(layout.controls.size(), std::size(expected));
    for (std::size_t i = 0; i < std::size(expected); ++i) {
        const auto& c = layout.controls[i];
        const auto& e = expected[i];
        SCOPED_TRACE(e.name);
        EXPECT_EQ(c.name, e.name);
        EXPECT_EQ(c.kind, e.kind);
        EXPECT_EQ(c.text, e.text);
        // The four geometry values and the tab index are compared as one array, so a failure shows
        // all five numbers side by side.
        EXPECT_EQ((std::array{c.left, c.top, c.width, c.height, c.tabIndex}),
                  (std::array{e.left, e.top, e.width, e.height, e.tab}));
    }
}

TEST(RunSequence, NoPrinterWaitsThenTellsTheUserAndEnds) {
    // The only interface is not a printer, so discovery ends with an empty list.
    worlds::InterfaceSetup mouse;
    mouse.path = OtherDevicePath("m");
    ProgramRun run(WorldOf({mouse}));
    // The run must sleep once for exactly 2000 ms; on the simulated clock this is what puts the
    // message box at 2000 ms.
    EXPECT_CALL(run.devices, Sleep(2000u));
    run.Run();

    EXPECT_TRUE(run.Printers().empty());
    EXPECT_EQ(run.Status().size(), 8u) << "only discovery's lines";
    ASSERT_EQ(run.window.MessageBoxes().size(), 1u);
    const auto& box = run.window.MessageBoxes()[0];
    EXPECT_EQ(box.text, "未搜索到打印机，请确认打印机连接好电脑并开机，接好后，请重新运行本软件！");
    EXPECT_EQ(box.caption, "Velkaro");
    EXPECT_EQ(box.buttons, "OK");
    EXPECT_EQ(box.icon, "none");
    EXPECT_EQ(box.atMs, 2000u) << "the box comes after the two-second wait";
    EXPECT_TRUE(run.window.Terminated());
    EXPECT_EQ(run.window.UnloadCount(), 0);
}

TEST(RunSequence, WindowIsPlacedAtTheCornerBeforeItIsShownThenPaintedOnce) {
    ProgramRun run(worlds::WorldSetup{});
    // Discovery starts only after the window has been painted.
    Lines paintedAtDiscovery;
    // The first discovery call records every window event so far, then forwards to the simulator
    // so discovery still sees the world's interfaces.
    EXPECT_CALL(run.devices, SetupDiGetClassDevsA)
        .WillOnce([&run, &paintedAtDiscovery](const platform::Guid& guid, std::uint32_t flags) {
            for (const auto& event : run.window.Events()) {
                paintedAtDiscovery.push_back(event.what);
            }
            return run.sim.SetupDiGetClassDevsA(guid, flags);
        });
    run.Run();

    std::vector<std::string> order;
    for (const auto& event : run.window.Events()) {
        order.push_back(event.what);
        if (event.what == "show") {
            EXPECT_EQ(event.topTwips, 10);
            EXPECT_EQ(event.leftTwips, 10);
        }
    }
    EXPECT_EQ(order, (Lines{"created", "top", "left", "show", "process-messages"}));
    // Both sequences must match, so every window event, the paint included, happens before
    // discovery starts and none after it.
    EXPECT_EQ(paintedAtDiscovery, order);
}

TEST(RunSequence, EachPrinterIsListedBeforeItIsServedInIndexOrder) {
    worlds::WorldSetup world;
    world.interfaces = {PrinterInterface("a"), PrinterInterface("b"), PrinterInterface("c")};
    ProgramRun run(world);
    // Each printer's read handle is opened, then its write handle, one printer
    // after the other; at each read open the list shows what it held then.
    std::vector<Lines> listedAtOpen;
    {
        ::testing::InSequence order;
        for (const char* serial : {"a", "b", "c"}) {
            const std::string path = PrinterPath(serial);
            EXPECT_CALL(run.devices,
                        CreateFileA(StrEq(path), _, _, _, platform::kFileFlagOverlapped))
                .WillOnce([&run, &listedAtOpen](const char* fileName, std::uint32_t access,
                                                std::uint32_t share, std::uint32_t disposition,
                                                std::uint32_t flags) {
                    listedAtOpen.push_back(run.window.List(kPrinterList).lines);
                    return run.sim.CreateFileA(fileName, access, share, disposition, flags);
                });
            EXPECT_CALL(run.devices, CreateFileA(StrEq(path), _, _, _, 0u));
        }
    }
    run.Run();

    // At each read open the list already holds that printer, so printer n is listed before its
    // handles are opened.
    EXPECT_EQ(listedAtOpen, (std::vector<Lines>{{"Printer  0"},
                                                {"Printer  0", "Printer  1"},
                                                {"Printer  0", "Printer  1", "Printer  2"}}));
    // One list refresh per printer listed.
    EXPECT_EQ(run.window.List(kPrinterList).refreshes, 3);
    EXPECT_TRUE(run.window.MessageBoxes().empty());
}

TEST(RunSequence, AllTwoHundredFiftySixEntriesAreServedAndNothingBeyond) {
    worlds::WorldSetup world;
    // 300 interfaces, 44 more than the cap, show that the extra entries are neither listed nor
    // opened.
    for (int i = 0; i < 300; ++i) {
        world.interfaces.push_back(PrinterInterface("p" + std::to_string(i)));
    }
    ProgramRun run(world);
    run.Run();

    ASSERT_EQ(run.Printers().size(), 256u);
    EXPECT_EQ(run.Printers().front(), "Printer  0");
    EXPECT_EQ(run.Printers().back(), "Printer  255");
    EXPECT_TRUE(run.window.MessageBoxes().empty());
    const auto& printers = run.sim.Printers();
    for (std::size_t i = 0; i < printers.size(); ++i) {
        // Each served printer is opened twice, once for its read handle and once for its write
        // handle; the rest are never opened.
        EXPECT_EQ(printers[i].opens, i < 256 ? 2u : 0u) << printers[i].path;
    }
    EXPECT_TRUE(run.window.Terminated());
}

TEST(RunSequence, ClosingTheWindowWhileItPaintsCancelsTheEmptyChannelAndEndsTheRun) {
    worlds::WorldSetup world;
    world.interfaces = {PrinterInterface("a")};
    ProgramRun run(world);
    run.window.CloseDuringProcessMessages(0);
    // Nothing of the run may follow the close.
    EXPECT_CALL(run.devices, SetupDiGetClassDevsA).Times(0);
    run.Run();

    EXPECT_EQ(run.window.UnloadCount(), 1);
    EXPECT_TRUE(run.window.Terminated());
    // No printer handle was ever opened, so both cancels report an invalid handle, with the write
    // cancel first and the read cancel after it.
    EXPECT_EQ(run.Status(), Concat({Report("CancelWriteIO", kTextInvalidHandle),
                                    Report("CancelReadIO", kTextInvalidHandle)}));
}

}  // namespace
}  // namespace velkaro::testing
