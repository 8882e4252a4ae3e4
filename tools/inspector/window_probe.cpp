/*
 * Finds the top-level windows captioned with kTitle and sorts them into a main window (any class
 * but the dialog class) and a message box (a dialog owned by that main window). It then reads
 * texts, classes, styles and DPI from these windows of another process. FindVelkaro takes a single
 * snapshot. WaitForMessageBox repeats it, and WaitUntilGone repeats an IsWindow check, every
 * kPollMs until a deadline taken from GetTickCount64. Messages go through Send, which gives up on
 * a hung target. The DPI helpers look up user32 and shcore exports at run time, and fall back or
 * answer -1 where those exports are missing.
 */
#include "window_probe.h"

#include <vector>

namespace velkaro::inspector {

namespace {

// Upper bound for one Send; with SMTO_ABORTIFHUNG a target the system already considers hung
// returns sooner.
constexpr UINT kSendTimeoutMs = 5000;

template <typename Fn>
Fn LookUp(const wchar_t* module, const char* name) {
    const HMODULE handle = ::GetModuleHandleW(module);
    if (handle == nullptr) {
        return nullptr;
    }
    return reinterpret_cast<Fn>(reinterpret_cast<void (*)()>(::GetProcAddress(handle, name)));
}

BOOL CALLBACK CollectTopLevel(HWND hwnd, LPARAM param) {
    // EnumWindows callback: param is the vector FindVelkaro passes in. Returning TRUE keeps the
    // enumeration going over every top-level window, and windows whose caption equals kTitle
    // exactly are collected.
    auto* found = reinterpret_cast<std::vector<HWND>*>(param);
    if (WindowText(hwnd) == kTitle) {
        found->push_back(hwnd);
    }
    return TRUE;
}

}  // namespace

std::string Narrow(std::wstring_view text) {
    // Returns early because WideCharToMultiByte fails rather than answering 0 when given an input
    // length of 0.
    if (text.empty()) {
        return {};
    }
    const int inLength = static_cast<int>(text.size());
    // The first call, with no buffer, asks for the UTF-8 byte count, and the second fills a string
    // of exactly that size. Because the input length is explicit, no terminator is counted or
    // written; the 7 characters of kTitle give 7 bytes.
    const int length =
        ::WideCharToMultiByte(CP_UTF8, 0, text.data(), inLength, nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(length), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, text.data(), inLength, out.data(), length, nullptr, nullptr);
    return out;
}

std::wstring WindowText(HWND hwnd) {
    // Longer captions are cut to 511 characters. The zero-filled buffer gives an empty string when
    // the call fails.
    wchar_t buffer[512] = {};
    ::GetWindowTextW(hwnd, buffer, static_cast<int>(std::size(buffer)));
    return buffer;
}

std::wstring ClassName(HWND hwnd) {
    wchar_t buffer[256] = {};
    ::GetClassNameW(hwnd, buffer, static_cast<int>(std::size(buffer)));
    return buffer;
}

bool SameIgnoringCase(std::wstring_view a, std::wstring_view b) {
    // An ordinal comparison with case ignored, so the user's locale plays no part. Different sizes
    // answer false without making the call.
    return a.size() == b.size() &&
           ::CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(),
                                  static_cast<int>(b.size()), TRUE) == CSTR_EQUAL;
}

// Only the low 32 bits of the window long are kept, which is where the WS_ and LBS_ flags lie.
DWORD Style(HWND hwnd) { return static_cast<DWORD>(::GetWindowLongPtrW(hwnd, GWL_STYLE)); }

LRESULT Send(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    // result stays 0 when the send times out or the target is hung, so callers cannot tell that
    // case from a real answer of 0.
    DWORD_PTR result = 0;
    ::SendMessageTimeoutW(hwnd, message, wParam, lParam, SMTO_ABORTIFHUNG, kSendTimeoutMs, &result);
    return static_cast<LRESULT>(result);
}

// If several non-dialog windows carry the title, the last one enumerated becomes main. The second
// pass runs after main is chosen because only a dialog owned by that window counts as its message
// box. When nothing matches, both handles stay null.
Windows FindVelkaro() {
    std::vector<HWND> titled;
    ::EnumWindows(&CollectTopLevel, reinterpret_cast<LPARAM>(&titled));
    Windows windows;
    for (const HWND hwnd : titled) {
        if (ClassName(hwnd) != kDialogClass) {
            windows.main = hwnd;
        }
    }
    for (const HWND hwnd : titled) {
        if (ClassName(hwnd) == kDialogClass && windows.main != nullptr &&
            ::GetWindow(hwnd, GW_OWNER) == windows.main) {
            windows.messageBox = hwnd;
        }
    }
    return windows;
}

HWND FindOkButton(HWND messageBox) {
    for (HWND child = ::GetWindow(messageBox, GW_CHILD); child != nullptr;
         child = ::GetWindow(child, GW_HWNDNEXT)) {
        // Takes the first Button child whose control ID is IDOK, whatever its text.
        if (SameIgnoringCase(ClassName(child), L"Button") && ::GetDlgCtrlID(child) == IDOK) {
            return child;
        }
    }
    return nullptr;
}

Windows WaitForMessageBox(DWORD timeoutMs, bool hiddenMainToo) {
    // The deadline is checked only after each look, so even a timeout of 0 looks once before
    // returning an empty Windows.
    const ULONGLONG deadline = ::GetTickCount64() + timeoutMs;
    for (;;) {
        const Windows windows = FindVelkaro();
        // Also requires the OK button, so a caller given a result can rely on FindOkButton finding
        // it.
        if (windows.main != nullptr && windows.messageBox != nullptr &&
            (hiddenMainToo || ::IsWindowVisible(windows.main) != FALSE) &&
            ::IsWindowVisible(windows.messageBox) != FALSE &&
            FindOkButton(windows.messageBox) != nullptr) {
            return windows;
        }
        if (::GetTickCount64() >= deadline) {
            return {};
        }
        ::Sleep(kPollMs);
    }
}

// Answers true as soon as IsWindow reports the handle invalid, including when it was already gone
// on entry. Answers false if the window still exists at the deadline.
bool WaitUntilGone(HWND hwnd, DWORD timeoutMs) {
    const ULONGLONG deadline = ::GetTickCount64() + timeoutMs;
    while (::IsWindow(hwnd) != FALSE) {
        if (::GetTickCount64() >= deadline) {
            return false;
        }
        ::Sleep(kPollMs);
    }
    return true;
}

// The DPI of the monitor the window is on, which is the DPI of a per-monitor aware
// window. GetDpiForWindow would say the same on Windows, but Wine answers 96 for
// windows of other processes.
UINT DpiOf(HWND hwnd) {
    using GetDpiForMonitorFn = HRESULT(WINAPI*)(HMONITOR, int, UINT*, UINT*);
    // When shcore.dll or GetDpiForMonitor is unavailable, when the call fails, or when it answers
    // 0, the screen's LOGPIXELSY below is used instead. Only the vertical DPI is returned.
    const HMODULE shcore = ::LoadLibraryW(L"shcore.dll");
    if (shcore != nullptr) {
        const auto getDpiForMonitor = reinterpret_cast<GetDpiForMonitorFn>(
            reinterpret_cast<void (*)()>(::GetProcAddress(shcore, "GetDpiForMonitor")));
        UINT dpiX = 0;
        UINT dpiY = 0;
        constexpr int kEffectiveDpi = 0;  // MDT_EFFECTIVE_DPI
        // MONITOR_DEFAULTTOPRIMARY gives a monitor even for a window that lies on none, so there
        // is always a monitor to ask about.
        if (getDpiForMonitor != nullptr &&
            SUCCEEDED(getDpiForMonitor(::MonitorFromWindow(hwnd, MONITOR_DEFAULTTOPRIMARY),
                                       kEffectiveDpi, &dpiX, &dpiY)) &&
            dpiY != 0) {
            return dpiY;
        }
    }
    // Fallback: the screen DC's pixels per inch, as this process's own DPI awareness sees them.
    const HDC screen = ::GetDC(nullptr);
    const int dpi = ::GetDeviceCaps(screen, LOGPIXELSY);
    ::ReleaseDC(nullptr, screen);
    return static_cast<UINT>(dpi);
}

// DPI_AWARENESS of the window's context: 0 unaware, 1 system, 2 per monitor; -1 when
// the system cannot tell.
int DpiAwarenessOf(HWND hwnd) {
    using GetContextFn = HANDLE(WINAPI*)(HWND);
    using GetAwarenessFn = int(WINAPI*)(HANDLE);
    // Both exports must exist; otherwise the answer is -1, which never equals the per-monitor
    // value 2 the caller checks for.
    const auto getContext = LookUp<GetContextFn>(L"user32.dll", "GetWindowDpiAwarenessContext");
    const auto getAwareness =
        LookUp<GetAwarenessFn>(L"user32.dll", "GetAwarenessFromDpiAwarenessContext");
    if (getContext == nullptr || getAwareness == nullptr) {
        return -1;
    }
    return getAwareness(getContext(hwnd));
}

// Reads every place in physical pixels, whatever the DPI.
void BecomeDpiAware() {
    using SetContextFn = BOOL(WINAPI*)(HANDLE);
    // Asks for per-monitor v2 first. Where the export is missing or the call refuses,
    // SetProcessDPIAware gives system awareness instead.
    const auto setContext = LookUp<SetContextFn>(L"user32.dll", "SetProcessDpiAwarenessContext");
    // DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2
    const auto perMonitorV2 = reinterpret_cast<HANDLE>(static_cast<INT_PTR>(-4));
    if (setContext == nullptr || setContext(perMonitorV2) == FALSE) {
        ::SetProcessDPIAware();
    }
}

// The height of one line of the system's message font at this DPI.
int MessageFontLineHeight(UINT dpi) {
    using SpiForDpiFn = BOOL(WINAPI*)(UINT, UINT, PVOID, UINT, UINT);
    // Answers -1 when the DPI-specific metrics query is unavailable or fails.
    const auto spiForDpi = LookUp<SpiForDpiFn>(L"user32.dll", "SystemParametersInfoForDpi");
    NONCLIENTMETRICSW metrics{};
    // cbSize must be set before the query, because it tells the system which layout of the
    // structure is being passed.
    metrics.cbSize = sizeof metrics;
    if (spiForDpi == nullptr ||
        spiForDpi(SPI_GETNONCLIENTMETRICS, sizeof metrics, &metrics, 0, dpi) == FALSE) {
        return -1;
    }
    // The font is built from the message LOGFONT and measured on the screen DC. The previous font
    // is selected back before the DC is released, so the font is no longer selected when it is
    // deleted.
    const HFONT font = ::CreateFontIndirectW(&metrics.lfMessageFont);
    const HDC screen = ::GetDC(nullptr);
    const HGDIOBJ previous = ::SelectObject(screen, font);
    TEXTMETRICW textMetrics{};
    ::GetTextMetricsW(screen, &textMetrics);
    ::SelectObject(screen, previous);
    ::ReleaseDC(nullptr, screen);
    ::DeleteObject(font);
    // tmHeight is ascent plus descent, without external leading.
    return static_cast<int>(textMetrics.tmHeight);
}

}  // namespace velkaro::inspector
