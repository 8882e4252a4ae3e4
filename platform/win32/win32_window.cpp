#include "platform/win32/win32_window.h"

#include <commctrl.h>
#include <wtsapi32.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <string>

#include "platform/win32/entry_points.h"
#include "platform/win32/preserve_last_error.h"
#include "platform/win32/text_convert.h"

namespace velkaro::win32 {

namespace {

constexpr int kTwipsPerInch = 1440;
constexpr DWORD kWindowStyle = WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU;
constexpr DWORD kWindowExStyle = 0;
// The list boxes keep lines in insertion order (no LBS_SORT) with one selected line
// (neither LBS_MULTIPLESEL nor LBS_EXTENDEDSEL), and are exactly as high as laid out
// (LBS_NOINTEGRALHEIGHT) rather than rounded down to whole lines.
constexpr DWORD kListBoxStyle =
    WS_CHILD | WS_VISIBLE | WS_TABSTOP | WS_VSCROLL | WS_BORDER | LBS_NOTIFY | LBS_NOINTEGRALHEIGHT;
// Labels never take the focus, so they carry no WS_TABSTOP.
constexpr DWORD kLabelStyle = WS_CHILD | WS_VISIBLE | SS_LEFT;
constexpr int kFirstControlId = 1;

UINT SystemDpi() {
    const HDC screen = ::GetDC(nullptr);
    if (screen == nullptr) {
        return Win32Window::kDefaultDpi;
    }
    const int dpi = ::GetDeviceCaps(screen, LOGPIXELSY);
    ::ReleaseDC(nullptr, screen);
    return dpi > 0 ? static_cast<UINT>(dpi) : Win32Window::kDefaultDpi;
}

}  // namespace

DpiFunctions DpiFunctions::Load() {
    const HMODULE user32 = ::GetModuleHandleW(L"user32.dll");
    DpiFunctions functions;
    functions.getDpiForWindow = LookUp<GetDpiForWindowFn>(user32, "GetDpiForWindow");
    functions.adjustWindowRectExForDpi =
        LookUp<AdjustWindowRectExForDpiFn>(user32, "AdjustWindowRectExForDpi");
    functions.systemParametersInfoForDpi =
        LookUp<SystemParametersInfoForDpiFn>(user32, "SystemParametersInfoForDpi");
    return functions;
}

Win32Window::Win32Window(HINSTANCE instance, bool endAtOnce)
    : instance_(instance), dpiFunctions_(DpiFunctions::Load()), endAtOnce_(endAtOnce) {}

Win32Window::~Win32Window() {
    if (window_ != nullptr) {
        ::DestroyWindow(window_);
    }
    if (font_ != nullptr) {
        ::DeleteObject(font_);
    }
}

void Win32Window::CreateAndLoad(const platform::FormLayout& layout, platform::FormEvents& events) {
    layout_ = layout;
    events_ = &events;

    // Loads comctl32 version 6 (the manifest asks for it), whose themed versions of
    // the standard controls the class names then resolve to.
    INITCOMMONCONTROLSEX commonControls{};
    commonControls.dwSize = sizeof commonControls;
    commonControls.dwICC = ICC_STANDARD_CLASSES;
    ::InitCommonControlsEx(&commonControls);

    RegisterWindowClass();
    DWORD style = kWindowStyle;
    if (layout_.minButton) {
        style |= WS_MINIMIZEBOX;
    }
    if (layout_.maxButton) {
        style |= WS_MAXIMIZEBOX;
    }
    // Created without WS_VISIBLE: the window stays hidden until the run shows it.
    // Its size depends on the DPI of the monitor it lands on, so it is set below.
    // WM_NCCREATE already stored the handle; a creation that fails later must not
    // leave it behind.
    window_ = ::CreateWindowExW(kWindowExStyle, kWindowClassName,
                                Utf8ToWide(layout_.caption).c_str(), style, CW_USEDEFAULT,
                                CW_USEDEFAULT, 0, 0, nullptr, nullptr, instance_, this);
    if (window_ != nullptr) {
        CreateControls();
        ApplyLayout(WindowDpi());
    }

    events.Load();
}

bool Win32Window::RegisterWindowClass() {
    WNDCLASSEXW windowClass{};
    windowClass.cbSize = sizeof windowClass;
    windowClass.lpfnWndProc = &Win32Window::WindowProc;
    windowClass.hInstance = instance_;
    windowClass.hCursor = ::LoadCursorW(nullptr, IDC_ARROW);
    windowClass.hIcon = ::LoadIconW(nullptr, IDI_APPLICATION);
    // The face colour of dialogs, which the labels' default background matches.
    windowClass.hbrBackground = ::GetSysColorBrush(COLOR_BTNFACE);
    windowClass.lpszClassName = kWindowClassName;
    return ::RegisterClassExW(&windowClass) != 0;
}

void Win32Window::CreateControls() {
    controls_.clear();
    for (const platform::ControlLayout& control : layout_.controls) {
        controls_.push_back(Control{control, nullptr});
    }
    // Sibling order is creation order, and the dialog manager moves the focus in
    // sibling order: creating the controls by tab index gives the tab order.
    std::stable_sort(controls_.begin(), controls_.end(), [](const Control& a, const Control& b) {
        return a.layout.tabIndex < b.layout.tabIndex;
    });

    int id = kFirstControlId;
    for (Control& control : controls_) {
        const bool isList = control.layout.kind == platform::ControlKind::ListBox;
        control.handle = ::CreateWindowExW(
            0, isList ? WC_LISTBOXW : WC_STATICW,
            isList ? L"" : Utf8ToWide(control.layout.text).c_str(),
            isList ? kListBoxStyle : kLabelStyle, 0, 0, 0, 0, window_,
            reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)), instance_, nullptr);
        ++id;
    }
}

UINT Win32Window::WindowDpi() const {
    if (dpiFunctions_.getDpiForWindow != nullptr && window_ != nullptr) {
        const UINT dpi = dpiFunctions_.getDpiForWindow(window_);
        if (dpi != 0) {
            return dpi;
        }
    }
    return SystemDpi();
}

int Win32Window::TwipsToPixels(int twips) const {
    return ::MulDiv(twips, static_cast<int>(dpi_), kTwipsPerInch);
}

void Win32Window::ReplaceFont(UINT dpi) {
    NONCLIENTMETRICSW metrics{};
    metrics.cbSize = sizeof metrics;
    bool found = false;
    if (dpiFunctions_.systemParametersInfoForDpi != nullptr) {
        found = dpiFunctions_.systemParametersInfoForDpi(SPI_GETNONCLIENTMETRICS, sizeof metrics,
                                                         &metrics, 0, dpi) != FALSE;
    }
    if (!found) {
        // The metrics come in the system DPI here; scale the height to this one.
        found =
            ::SystemParametersInfoW(SPI_GETNONCLIENTMETRICS, sizeof metrics, &metrics, 0) != FALSE;
        metrics.lfMessageFont.lfHeight = ::MulDiv(
            metrics.lfMessageFont.lfHeight, static_cast<int>(dpi), static_cast<int>(SystemDpi()));
    }
    const HFONT font = found ? ::CreateFontIndirectW(&metrics.lfMessageFont) : nullptr;
    for (const Control& control : controls_) {
        ::SendMessageW(control.handle, WM_SETFONT, reinterpret_cast<WPARAM>(font), FALSE);
    }
    if (font_ != nullptr) {
        ::DeleteObject(font_);
    }
    font_ = font;
}

void Win32Window::ApplyLayout(UINT dpi) {
    dpi_ = dpi;
    ReplaceFont(dpi);
    for (const Control& control : controls_) {
        ::SetWindowPos(control.handle, nullptr, TwipsToPixels(control.layout.left),
                       TwipsToPixels(control.layout.top), TwipsToPixels(control.layout.width),
                       TwipsToPixels(control.layout.height), SWP_NOZORDER | SWP_NOACTIVATE);
    }

    // The laid-out size is the client area's; the frame and caption come on top.
    RECT frame{0, 0, TwipsToPixels(layout_.clientWidth), TwipsToPixels(layout_.clientHeight)};
    const auto style = static_cast<DWORD>(::GetWindowLongPtrW(window_, GWL_STYLE));
    const auto exStyle = static_cast<DWORD>(::GetWindowLongPtrW(window_, GWL_EXSTYLE));
    if (dpiFunctions_.adjustWindowRectExForDpi != nullptr) {
        dpiFunctions_.adjustWindowRectExForDpi(&frame, style, FALSE, exStyle, dpi);
    } else {
        ::AdjustWindowRectEx(&frame, style, FALSE, exStyle);
    }
    ::SetWindowPos(window_, nullptr, 0, 0, frame.right - frame.left, frame.bottom - frame.top,
                   SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
}

void Win32Window::MoveWindowTo(int left, int top) {
    ::SetWindowPos(window_, nullptr, left, top, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
}

void Win32Window::SetTop(int twips) {
    const PreserveLastError keep;
    RECT current{};
    ::GetWindowRect(window_, &current);
    MoveWindowTo(current.left, TwipsToPixels(twips));
}

void Win32Window::SetLeft(int twips) {
    const PreserveLastError keep;
    RECT current{};
    ::GetWindowRect(window_, &current);
    MoveWindowTo(TwipsToPixels(twips), current.top);
}

void Win32Window::Show() {
    const PreserveLastError keep;
    ::ShowWindow(window_, SW_SHOWNORMAL);
}

void Win32Window::ProcessMessages() {
    const PreserveLastError keep;
    MSG message;
    while (::PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE) != FALSE) {
        // Tab and the arrow keys move the focus between the list boxes as in a dialog.
        if (window_ != nullptr && ::IsDialogMessageW(window_, &message) != FALSE) {
            continue;
        }
        ::TranslateMessage(&message);
        ::DispatchMessageW(&message);
    }
}

HWND Win32Window::FindList(platform::ListBoxId list) const {
    for (const Control& control : controls_) {
        if (control.layout.kind == platform::ControlKind::ListBox && control.layout.name == list) {
            return control.handle;
        }
    }
    return nullptr;
}

HWND Win32Window::FirstTabStop() const {
    for (const Control& control : controls_) {
        if (control.layout.kind == platform::ControlKind::ListBox) {
            return control.handle;
        }
    }
    return nullptr;
}

void Win32Window::ListClear(platform::ListBoxId list) {
    const PreserveLastError keep;
    ::SendMessageW(FindList(list), LB_RESETCONTENT, 0, 0);
}

void Win32Window::ListAdd(platform::ListBoxId list, std::string_view text) {
    const PreserveLastError keep;
    const std::wstring line = Utf8ToWide(text);
    ::SendMessageW(FindList(list), LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(line.c_str()));
}

void Win32Window::ListInsert(platform::ListBoxId list, std::string_view text, int index) {
    const PreserveLastError keep;
    const std::wstring line = Utf8ToWide(text);
    ::SendMessageW(FindList(list), LB_INSERTSTRING, static_cast<WPARAM>(index),
                   reinterpret_cast<LPARAM>(line.c_str()));
}

int Win32Window::ListCount(platform::ListBoxId list) {
    const PreserveLastError keep;
    const LRESULT count = ::SendMessageW(FindList(list), LB_GETCOUNT, 0, 0);
    return count > 0 ? static_cast<int>(count) : 0;
}

void Win32Window::ListSetSelected(platform::ListBoxId list, int index) {
    const PreserveLastError keep;
    // LB_SETCURSEL scrolls the line into view; -1 (as a WPARAM) removes the selection.
    ::SendMessageW(FindList(list), LB_SETCURSEL, static_cast<WPARAM>(index), 0);
}

void Win32Window::ListRefresh(platform::ListBoxId list) {
    const PreserveLastError keep;
    // Paints now, with the frame and scroll bar, instead of waiting for a message
    // loop that the run does not enter.
    ::RedrawWindow(FindList(list), nullptr, nullptr,
                   RDW_INVALIDATE | RDW_ERASE | RDW_FRAME | RDW_UPDATENOW);
}

void Win32Window::ShowMessageBox(std::string_view text) {
    const PreserveLastError keep;
    const std::wstring message = Utf8ToWide(text);
    const std::wstring caption = Utf8ToWide(layout_.appTitle);
    ::MessageBoxW(window_, message.c_str(), caption.c_str(), MB_OK);
}

platform::SessionView Win32Window::Session() {
    const PreserveLastError keep;
    platform::SessionView session;
    USEROBJECTFLAGS flags{};
    const HWINSTA station = ::GetProcessWindowStation();
    if (station == nullptr ||
        ::GetUserObjectInformationW(station, UOI_FLAGS, &flags, sizeof flags, nullptr) == FALSE) {
        session.stationVisible.reset();
    } else {
        session.stationVisible = (flags.dwFlags & WSF_VISIBLE) != 0;
    }
    DWORD id = 0;
    if (::ProcessIdToSessionId(::GetCurrentProcessId(), &id) != FALSE) {
        session.sessionId = id;
    } else {
        session.sessionId.reset();
    }
    session.sessionActive = SessionConnected();
    return session;
}

std::optional<bool> Win32Window::SessionConnected() {
    // wtsapi32 is loaded only here, from the system folder, and only for a box.
    using QueryFn = BOOL(WINAPI*)(HANDLE, DWORD, WTS_INFO_CLASS, LPWSTR*, DWORD*);
    using FreeFn = void(WINAPI*)(PVOID);
    std::array<wchar_t, MAX_PATH> path{};
    const UINT length = ::GetSystemDirectoryW(path.data(), static_cast<UINT>(path.size()));
    if (length == 0 || length >= path.size() - 16) {
        return std::nullopt;
    }
    std::wstring name(path.data(), length);
    name += L"\\wtsapi32.dll";
    const HMODULE wtsapi = ::LoadLibraryW(name.c_str());
    const auto query = LookUp<QueryFn>(wtsapi, "WTSQuerySessionInformationW");
    const auto release = LookUp<FreeFn>(wtsapi, "WTSFreeMemory");
    std::optional<bool> connected;
    LPWSTR buffer = nullptr;
    DWORD bytes = 0;
    if (query != nullptr && release != nullptr &&
        query(WTS_CURRENT_SERVER_HANDLE, WTS_CURRENT_SESSION, WTSConnectState, &buffer, &bytes) !=
            FALSE) {
        if (buffer != nullptr && bytes >= sizeof(WTS_CONNECTSTATE_CLASS)) {
            WTS_CONNECTSTATE_CLASS state{};
            std::memcpy(&state, buffer, sizeof state);
            connected = state == WTSActive;
        }
        release(buffer);
    }
    return connected;
}

void Win32Window::SetExitCode(std::uint32_t code) { exitCode_ = code; }

void Win32Window::Terminate() { EndProcess(); }

void Win32Window::EndProcess() {
    if (endAtOnce_) {
        // The log is on the disk: nothing is left that a DLL's shutdown code could
        // add, and such code (security software's hooks among it) could hold the
        // run without any limit.
        ::TerminateProcess(::GetCurrentProcess(), exitCode_);
    }
    ::ExitProcess(exitCode_);
}

LRESULT CALLBACK Win32Window::WindowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_NCCREATE) {
        const auto* create = reinterpret_cast<const CREATESTRUCTW*>(lParam);
        auto* self = static_cast<Win32Window*>(create->lpCreateParams);
        self->window_ = hwnd;
        ::SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
    }
    auto* self = reinterpret_cast<Win32Window*>(::GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (self == nullptr) {
        return ::DefWindowProcW(hwnd, message, wParam, lParam);
    }
    return self->HandleMessage(hwnd, message, wParam, lParam);
}

LRESULT Win32Window::HandleMessage(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
        case WM_CLOSE: {
            // Only reachable while the run processes messages; it ends the run there.
            std::int16_t cancel = 0;
            if (events_ != nullptr) {
                events_->Unload(cancel);
            }
            if (cancel == 0) {
                ::DestroyWindow(hwnd);
                EndProcess();
            }
            return 0;
        }
        case WM_ACTIVATE:
            if (LOWORD(wParam) == WA_INACTIVE) {
                const HWND focus = ::GetFocus();
                if (focus != nullptr && ::IsChild(hwnd, focus) != FALSE) {
                    focusBeforeDeactivation_ = focus;
                }
            }
            break;
        case WM_SETFOCUS: {
            // The window itself takes no input: the focus goes back to the list box
            // that had it, or to the first in tab order.
            const HWND target =
                focusBeforeDeactivation_ != nullptr ? focusBeforeDeactivation_ : FirstTabStop();
            if (target != nullptr) {
                ::SetFocus(target);
            }
            return 0;
        }
        case WM_DPICHANGED: {
            const auto* suggested = reinterpret_cast<const RECT*>(lParam);
            ApplyLayout(HIWORD(wParam));
            MoveWindowTo(suggested->left, suggested->top);
            return 0;
        }
        default:
            break;
    }
    return ::DefWindowProcW(hwnd, message, wParam, lParam);
}

}  // namespace velkaro::win32
