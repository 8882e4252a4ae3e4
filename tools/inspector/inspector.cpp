// velkaro-inspector: examines a running velkaro.exe from another process the way a
// person would see it, and answers its message box.
//
//   velkaro-inspector wait  [--timeout-ms N]
//       Waits until the main window shows a message box; prints the OK button's
//       centre in screen pixels ("ok-button X Y") and the text ("text ...", UTF-8).
//   velkaro-inspector press-ok [--timeout-ms N]
//       Waits for a message box of the main window and presses its OK button. The
//       main window may be hidden: a command-line problem is reported before the
//       window is ever shown.
//   velkaro-inspector check [--timeout-ms N] [--printers N]
//       Checks the window, its controls and the no-printer message box against the
//       layout in twips, prints one line per check, then presses OK and waits for the
//       program to go away. Exit code 0 only when every check passed.
//   velkaro-inspector close [--timeout-ms N]
//       Asks the main window to close (WM_CLOSE), as a task manager does, and waits
//       for it to go away.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <string>
#include <string_view>
#include <vector>

#include "check_report.h"
#include "window_probe.h"

namespace {

using namespace velkaro::inspector;

constexpr std::wstring_view kNoPrinterMessage =
    L"未搜索到打印机，请确认打印机连接好电脑并开机，接好后，请重新运行本软件！";
constexpr int kTwipsPerInch = 1440;
constexpr int kWindowTopTwips = 10;
constexpr int kWindowLeftTwips = 10;
constexpr int kClientWidthTwips = 6120;
constexpr int kClientHeightTwips = 2265;
// The message box shows its text in a static control with this identifier.
constexpr int kMessageBoxTextId = 0xFFFF;

struct ExpectedControl {
    const char* name;
    std::wstring_view className;
    std::wstring_view text;
    int left;
    int top;
    int width;
    int height;
    bool isList;
};

// The controls in tab order, which is the order of the window's children.
constexpr ExpectedControl kControls[] = {
    {"List1", L"ListBox", L"", 120, 480, 2535, 1680, true},
    {"Label1", L"Static", L"Printer:", 120, 120, 1335, 255, false},
    {"lstResults", L"ListBox", L"", 2760, 480, 3255, 1680, true},
    {"Label2", L"Static", L"Status:", 2760, 120, 1335, 255, false},
};

class Report : public velkaro::winecheck::CheckReport {
  public:
    void CheckEqual(long long got, long long expected, const std::string& what) {
        Check(got == expected, what,
              "got " + std::to_string(got) + ", expected " + std::to_string(expected));
    }
    void CheckText(std::wstring_view got, std::wstring_view expected, const std::string& what) {
        Check(got == expected, what,
              "got \"" + Narrow(got) + "\", expected \"" + Narrow(expected) + "\"");
    }
    void CheckFlag(DWORD style, DWORD flag, bool wanted, const std::string& what) {
        const bool present = (style & flag) == flag;
        Check(present == wanted, what + (wanted ? " present" : " absent"),
              present ? "present" : "absent");
    }
};

void CheckMainWindow(Report& report, HWND main, UINT dpi) {
    const auto px = [dpi](int twips) {
        return ::MulDiv(twips, static_cast<int>(dpi), kTwipsPerInch);
    };
    std::printf("info main window %p, class \"%s\", %u DPI\n", static_cast<void*>(main),
                Narrow(ClassName(main)).c_str(), dpi);

    report.CheckText(WindowText(main), kTitle, "main window caption");
    constexpr int kPerMonitorAware = 2;
    report.CheckEqual(DpiAwarenessOf(main), kPerMonitorAware,
                      "main window is per-monitor DPI aware");
    const DWORD style = Style(main);
    report.CheckFlag(style, WS_CAPTION, true, "main window WS_CAPTION");
    report.CheckFlag(style, WS_SYSMENU, true, "main window WS_SYSMENU");
    report.CheckFlag(style, WS_MINIMIZEBOX, false, "main window WS_MINIMIZEBOX");
    report.CheckFlag(style, WS_MAXIMIZEBOX, false, "main window WS_MAXIMIZEBOX");
    report.CheckFlag(style, WS_THICKFRAME, false, "main window WS_THICKFRAME (fixed size)");
    report.Check(::IsWindowVisible(main) != FALSE, "main window visible");
    report.Check(::IsWindowEnabled(main) == FALSE,
                 "main window disabled while its message box is open");

    // 10 twips is a fraction of a pixel: either rounding is fine.
    RECT frame{};
    ::GetWindowRect(main, &frame);
    const int lowTop = kWindowTopTwips * static_cast<int>(dpi) / kTwipsPerInch;
    const int lowLeft = kWindowLeftTwips * static_cast<int>(dpi) / kTwipsPerInch;
    const std::string where = std::to_string(frame.left) + "," + std::to_string(frame.top);
    report.Check(frame.left >= lowLeft && frame.left <= px(kWindowLeftTwips),
                 "main window left at 10 twips (" + std::to_string(lowLeft) + ".." +
                     std::to_string(px(kWindowLeftTwips)) + " px)",
                 "at " + where);
    report.Check(frame.top >= lowTop && frame.top <= px(kWindowTopTwips),
                 "main window top at 10 twips (" + std::to_string(lowTop) + ".." +
                     std::to_string(px(kWindowTopTwips)) + " px)",
                 "at " + where);

    RECT client{};
    ::GetClientRect(main, &client);
    report.CheckEqual(client.right - client.left, px(kClientWidthTwips),
                      "client width 6120 twips in px");
    report.CheckEqual(client.bottom - client.top, px(kClientHeightTwips),
                      "client height 2265 twips in px");
}

void CheckControls(Report& report, HWND main, UINT dpi, int printers) {
    const auto px = [dpi](int twips) {
        return ::MulDiv(twips, static_cast<int>(dpi), kTwipsPerInch);
    };
    std::vector<HWND> children;
    for (HWND child = ::GetWindow(main, GW_CHILD); child != nullptr;
         child = ::GetWindow(child, GW_HWNDNEXT)) {
        children.push_back(child);
    }
    report.CheckEqual(static_cast<long long>(children.size()), std::size(kControls),
                      "main window has four controls");
    if (children.size() != std::size(kControls)) {
        return;
    }

    const int lineHeight = MessageFontLineHeight(dpi);
    for (std::size_t i = 0; i < children.size(); ++i) {
        const ExpectedControl& expected = kControls[i];
        const HWND control = children[i];
        const std::string name = std::string(expected.name) + " (child " + std::to_string(i) + ")";
        const std::wstring className = ClassName(control);
        report.Check(SameIgnoringCase(className, expected.className), name + " class",
                     "got " + Narrow(className));
        if (!expected.isList) {
            report.CheckText(WindowText(control), expected.text, name + " text");
        }

        RECT place{};
        ::GetWindowRect(control, &place);
        ::MapWindowPoints(nullptr, main, reinterpret_cast<POINT*>(&place), 2);
        report.CheckEqual(place.left, px(expected.left), name + " left");
        report.CheckEqual(place.top, px(expected.top), name + " top");
        report.CheckEqual(place.right - place.left, px(expected.width), name + " width");
        report.CheckEqual(place.bottom - place.top, px(expected.height), name + " height");

        const DWORD style = Style(control);
        report.Check(::IsWindowVisible(control) != FALSE, name + " visible");
        if (expected.isList) {
            report.CheckFlag(style, WS_TABSTOP, true, name + " WS_TABSTOP");
            // A list box shows its scroll bar, and so carries WS_VSCROLL, only while
            // its lines overflow; LBS_DISABLENOSCROLL would keep a dead bar instead.
            const LRESULT lines = Send(control, LB_GETCOUNT);
            const LRESULT lineHeightNow = Send(control, LB_GETITEMHEIGHT);
            RECT inside{};
            ::GetClientRect(control, &inside);
            const bool overflows = lines * lineHeightNow > inside.bottom - inside.top;
            report.Check((style & WS_VSCROLL) != 0 || !overflows,
                         name + " vertical scroll bar when the lines overflow",
                         std::to_string(lines) + " line(s), WS_VSCROLL " +
                             ((style & WS_VSCROLL) != 0 ? "present" : "absent"));
            report.CheckFlag(style, LBS_DISABLENOSCROLL, false, name + " LBS_DISABLENOSCROLL");
            report.CheckFlag(style, WS_BORDER, true, name + " WS_BORDER");
            report.CheckFlag(style, LBS_NOTIFY, true, name + " LBS_NOTIFY");
            report.CheckFlag(style, LBS_NOINTEGRALHEIGHT, true, name + " LBS_NOINTEGRALHEIGHT");
            report.CheckFlag(style, LBS_SORT, false, name + " LBS_SORT");
            report.CheckFlag(style, LBS_MULTIPLESEL, false, name + " LBS_MULTIPLESEL");
            report.CheckFlag(style, LBS_EXTENDEDSEL, false, name + " LBS_EXTENDEDSEL");
            report.CheckEqual(Send(control, LB_GETITEMHEIGHT), lineHeight,
                              name + " line height of the system message font");
        } else {
            report.CheckFlag(style, WS_TABSTOP, false, name + " WS_TABSTOP");
        }
    }
    report.CheckEqual(Send(children[0], LB_GETCOUNT), printers, "List1 lines (one per printer)");

    // Tab order: the dialog manager walks the children in order and stops on tab stops.
    std::vector<HWND> tabStops;
    for (const HWND child : children) {
        if ((Style(child) & WS_TABSTOP) != 0) {
            tabStops.push_back(child);
        }
    }
    report.Check(tabStops.size() == 2 && tabStops[0] == children[0] && tabStops[1] == children[2],
                 "tab stops are List1 then lstResults");
    report.Check(::GetNextDlgTabItem(main, children[0], FALSE) == children[2],
                 "Tab from List1 goes to lstResults");
    report.Check(::GetNextDlgTabItem(main, children[2], FALSE) == children[0],
                 "Tab from lstResults goes back to List1");
}

void CheckMessageBox(Report& report, const Windows& windows) {
    const HWND box = windows.messageBox;
    report.CheckText(ClassName(box), kDialogClass, "message box is a dialog");
    report.CheckText(WindowText(box), kTitle, "message box caption");
    report.Check(::GetWindow(box, GW_OWNER) == windows.main,
                 "message box owned by the main window");
    report.CheckText(WindowText(::GetDlgItem(box, kMessageBoxTextId)), kNoPrinterMessage,
                     "message box text");

    int buttons = 0;
    int icons = 0;
    for (HWND child = ::GetWindow(box, GW_CHILD); child != nullptr;
         child = ::GetWindow(child, GW_HWNDNEXT)) {
        if (::IsWindowVisible(child) == FALSE) {
            continue;
        }
        const std::wstring className = ClassName(child);
        if (SameIgnoringCase(className, L"Button")) {
            ++buttons;
        } else if (SameIgnoringCase(className, L"Static") &&
                   (Style(child) & SS_TYPEMASK) == SS_ICON) {
            // The dialog template may keep an empty icon control; only a drawn one counts.
            RECT place{};
            ::GetWindowRect(child, &place);
            if (place.right > place.left && place.bottom > place.top &&
                Send(child, STM_GETICON) != 0) {
                ++icons;
            }
        }
    }
    report.CheckEqual(buttons, 1, "message box has one button");
    const HWND ok = FindOkButton(box);
    report.Check(ok != nullptr && ::IsWindowVisible(ok) != FALSE, "the button is OK (IDOK)");
    report.CheckText(WindowText(ok), L"OK", "OK button text");
    report.CheckEqual(icons, 0, "message box shows no icon");
}

DWORD ParseNumber(const wchar_t* text) {
    return static_cast<DWORD>(std::wcstoul(text, nullptr, 10));
}

int Usage() {
    std::fprintf(stderr,
                 "usage: velkaro-inspector wait|press-ok|check|close [--timeout-ms N] "
                 "[--printers N]\n");
    return 2;
}

bool PressOk(HWND messageBox, DWORD timeoutMs) {
    // BM_CLICK goes through the button's own mouse handling, as a click on OK does.
    Send(FindOkButton(messageBox), BM_CLICK);
    return WaitUntilGone(messageBox, timeoutMs);
}

int Close(DWORD timeoutMs) {
    const ULONGLONG deadline = ::GetTickCount64() + timeoutMs;
    Windows windows = FindVelkaro();
    while (windows.main == nullptr && ::GetTickCount64() < deadline) {
        ::Sleep(kPollMs);
        windows = FindVelkaro();
    }
    if (windows.main == nullptr) {
        std::printf("FAIL no Velkaro main window within %lu ms\n", timeoutMs);
        return 1;
    }
    ::PostMessageW(windows.main, WM_CLOSE, 0, 0);
    const bool gone = WaitUntilGone(windows.main, timeoutMs);
    std::printf("%s main window closed\n", gone ? "ok  " : "FAIL");
    return gone ? 0 : 1;
}

int Check(const Windows& windows, int printers, DWORD timeoutMs) {
    Report report;
    const UINT dpi = DpiOf(windows.main);
    CheckMainWindow(report, windows.main, dpi);
    CheckControls(report, windows.main, dpi, printers);
    CheckMessageBox(report, windows);

    // The run ends once the message box is answered.
    report.Check(PressOk(windows.messageBox, timeoutMs), "message box closed after OK");
    report.Check(WaitUntilGone(windows.main, timeoutMs), "program ended after OK");

    return report.Finish();
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc < 2) {
        return Usage();
    }
    const std::wstring_view mode = argv[1];
    DWORD timeoutMs = 60000;
    int printers = 0;
    for (int i = 2; i + 1 < argc; i += 2) {
        const std::wstring_view option = argv[i];
        if (option == L"--timeout-ms") {
            timeoutMs = ParseNumber(argv[i + 1]);
        } else if (option == L"--printers") {
            printers = static_cast<int>(ParseNumber(argv[i + 1]));
        } else {
            return Usage();
        }
    }
    if (mode != L"wait" && mode != L"press-ok" && mode != L"check" && mode != L"close") {
        return Usage();
    }
    BecomeDpiAware();

    if (mode == L"close") {
        return Close(timeoutMs);
    }

    const Windows windows = WaitForMessageBox(timeoutMs, mode == L"press-ok");
    if (windows.main == nullptr) {
        std::printf("FAIL no Velkaro window with its message box within %lu ms\n", timeoutMs);
        return 1;
    }
    if (mode == L"wait") {
        RECT button{};
        ::GetWindowRect(FindOkButton(windows.messageBox), &button);
        std::printf("ok-button %ld %ld\n", (button.left + button.right) / 2,
                    (button.top + button.bottom) / 2);
        std::printf(
            "text %s\n",
            Narrow(WindowText(::GetDlgItem(windows.messageBox, kMessageBoxTextId))).c_str());
        return 0;
    }
    if (mode == L"press-ok") {
        const bool gone = PressOk(windows.messageBox, timeoutMs);
        std::printf("%s message box answered\n", gone ? "ok  " : "FAIL");
        return gone ? 0 : 1;
    }
    return Check(windows, printers, timeoutMs);
}
