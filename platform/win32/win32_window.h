// The window toolkit on the real system: frmMain as a plain Win32 window with
// STATIC labels and LISTBOX controls, placed in twips at the display's DPI, and
// message boxes, message processing and termination through user32 and kernel32.
#pragma once

#include <windows.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/window_toolkit.h"

namespace velkaro::win32 {

// The optional user32 entry points of newer Windows releases, looked up at run
// time so the program still starts on a system without them.
struct DpiFunctions {
    using GetDpiForWindowFn = UINT(WINAPI*)(HWND);
    using AdjustWindowRectExForDpiFn = BOOL(WINAPI*)(LPRECT, DWORD, BOOL, DWORD, UINT);
    using SystemParametersInfoForDpiFn = BOOL(WINAPI*)(UINT, UINT, PVOID, UINT, UINT);

    GetDpiForWindowFn getDpiForWindow = nullptr;
    AdjustWindowRectExForDpiFn adjustWindowRectExForDpi = nullptr;
    SystemParametersInfoForDpiFn systemParametersInfoForDpi = nullptr;

    static DpiFunctions Load();
};

class Win32Window final : public platform::WindowToolkit {
  public:
    // The class name of the main window, which tools outside the program look for.
    static constexpr const wchar_t* kWindowClassName = L"VelkaroMainWindow";
    // The DPI at which one pixel is 15 twips.
    static constexpr UINT kDefaultDpi = 96;

    // `endAtOnce`: the program ends without running any DLL's shutdown code (a run
    // with arguments, whose end is bounded).
    explicit Win32Window(HINSTANCE instance, bool endAtOnce = false);
    ~Win32Window() override;
    Win32Window(const Win32Window&) = delete;
    Win32Window& operator=(const Win32Window&) = delete;

    void CreateAndLoad(const platform::FormLayout& layout, platform::FormEvents& events) override;
    void SetTop(int twips) override;
    void SetLeft(int twips) override;
    void Show() override;
    void ProcessMessages() override;
    void ListClear(platform::ListBoxId list) override;
    void ListAdd(platform::ListBoxId list, std::string_view text) override;
    void ListInsert(platform::ListBoxId list, std::string_view text, int index) override;
    int ListCount(platform::ListBoxId list) override;
    void ListSetSelected(platform::ListBoxId list, int index) override;
    void ListRefresh(platform::ListBoxId list) override;
    void ShowMessageBox(std::string_view text) override;
    // The window station's visible flag (WSF_VISIBLE), the session's number and
    // whether a user is connected to it (WTSActive).
    platform::SessionView Session() override;
    void SetExitCode(std::uint32_t code) override;
    [[noreturn]] void Terminate() override;

  private:
    struct Control {
        platform::ControlLayout layout;
        HWND handle = nullptr;
    };

    static LRESULT CALLBACK WindowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
    LRESULT HandleMessage(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);

    static std::optional<bool> SessionConnected();
    [[noreturn]] void EndProcess();
    bool RegisterWindowClass();
    void CreateControls();
    // Sizes the window and places every control for the given DPI.
    void ApplyLayout(UINT dpi);
    void ReplaceFont(UINT dpi);
    UINT WindowDpi() const;
    int TwipsToPixels(int twips) const;
    void MoveWindowTo(int left, int top);
    HWND FindList(platform::ListBoxId list) const;
    HWND FirstTabStop() const;

    HINSTANCE instance_;
    DpiFunctions dpiFunctions_;
    platform::FormLayout layout_{};
    platform::FormEvents* events_ = nullptr;
    HWND window_ = nullptr;
    HFONT font_ = nullptr;
    UINT dpi_ = kDefaultDpi;
    // In tab order, which is also their creation (and so sibling) order.
    std::vector<Control> controls_;
    HWND focusBeforeDeactivation_ = nullptr;
    UINT exitCode_ = 0;
    bool endAtOnce_;
};

}  // namespace velkaro::win32
