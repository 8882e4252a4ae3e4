// Finding and reading the program's windows from another process, as a person sees
// them: its main window and message box by title and class, their texts and
// styles, and the DPI they are drawn at.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>

namespace velkaro::inspector {

// The program's windows are found by their caption; its message box is a dialog.
inline constexpr std::wstring_view kTitle = L"Velkaro";
inline constexpr std::wstring_view kDialogClass = L"#32770";
// How often the waits look again.
inline constexpr DWORD kPollMs = 50;

std::string Narrow(std::wstring_view text);
std::wstring WindowText(HWND hwnd);
std::wstring ClassName(HWND hwnd);
bool SameIgnoringCase(std::wstring_view a, std::wstring_view b);
DWORD Style(HWND hwnd);
// Sends with a time-out, so that a hung program cannot hang the inspector.
LRESULT Send(HWND hwnd, UINT message, WPARAM wParam = 0, LPARAM lParam = 0);

struct Windows {
    HWND main = nullptr;
    HWND messageBox = nullptr;
};
Windows FindVelkaro();
HWND FindOkButton(HWND messageBox);
// Polls until the main window (visible, unless hiddenMainToo) has its message box open.
Windows WaitForMessageBox(DWORD timeoutMs, bool hiddenMainToo);
bool WaitUntilGone(HWND hwnd, DWORD timeoutMs);

// The DPI of the monitor the window is on, which is the DPI of a per-monitor aware
// window.
UINT DpiOf(HWND hwnd);
// DPI_AWARENESS of the window's context: 0 unaware, 1 system, 2 per monitor; -1 when
// the system cannot tell.
int DpiAwarenessOf(HWND hwnd);
// Reads every place in physical pixels, whatever the DPI.
void BecomeDpiAware();
// The height of one line of the system's message font at this DPI.
int MessageFontLineHeight(UINT dpi);

}  // namespace velkaro::inspector
