// The window toolkit the core relies on: one main window built from a layout the
// core describes, its list boxes, message boxes, message processing and program
// termination. Texts are UTF-8.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velkaro::platform {

enum class ControlKind { Label, ListBox };

// One control of the main window. Places and sizes are in twips within the
// client area (1440 twips to the inch).
struct ControlLayout {
    std::string name;
    ControlKind kind;
    std::string text;
    int left;
    int top;
    int width;
    int height;
    int tabIndex;
};

struct FormLayout {
    std::string caption;
    std::string appTitle;  // caption of every message box
    int clientWidth;       // twips
    int clientHeight;      // twips
    bool minButton;
    bool maxButton;
    std::vector<ControlLayout> controls;
};

// The window's events, raised by the toolkit.
class FormEvents {
  public:
    virtual ~FormEvents() = default;
    // Raised once, after the window and its controls exist and before it is shown.
    virtual void Load() = 0;
    // Raised when the user closes the window; a non-zero cancel keeps it open.
    virtual void Unload(std::int16_t& cancel) = 0;
};

// What the system says of where the program's window and boxes appear; each is
// none when the system does not tell it.
struct SessionView {
    // The process's window station has the visible flag (WSF_VISIBLE). A service,
    // or a task of SYSTEM, runs on one without it, where a box waits for ever.
    std::optional<bool> stationVisible = true;
    // The number of the session the process runs in: 0 is the services' session,
    // whose desktop nobody sees.
    std::optional<std::uint32_t> sessionId = 1;
    // Whether a user is connected to the session: a disconnected remote session
    // keeps its desktop, but nobody sees it.
    std::optional<bool> sessionActive = true;
};

// Identifies a list box by its control name in the layout.
using ListBoxId = std::string_view;

class WindowToolkit {
  public:
    virtual ~WindowToolkit() = default;

    // Creates the window and its controls hidden, then raises Load. When the user
    // closes the window while messages are processed (ProcessMessages, a message
    // box), the toolkit raises Unload and, unless it was cancelled, terminates the
    // program: the run ends there.
    virtual void CreateAndLoad(const FormLayout& layout, FormEvents& events) = 0;

    virtual void SetTop(int twips) = 0;
    virtual void SetLeft(int twips) = 0;
    virtual void Show() = 0;
    // Handles every window message waiting for the thread, then returns.
    virtual void ProcessMessages() = 0;

    virtual void ListClear(ListBoxId list) = 0;
    virtual void ListAdd(ListBoxId list, std::string_view text) = 0;
    virtual void ListInsert(ListBoxId list, std::string_view text, int index) = 0;
    virtual int ListCount(ListBoxId list) = 0;
    // Selects the line and scrolls it into view; -1 selects nothing.
    virtual void ListSetSelected(ListBoxId list, int index) = 0;
    // Repaints the list box at once.
    virtual void ListRefresh(ListBoxId list) = 0;

    // OK button only, no icon, the application title as caption; returns once the
    // user has dismissed it.
    virtual void ShowMessageBox(std::string_view text) = 0;
    // What the system says of the place where a message box would appear.
    virtual SessionView Session() = 0;

    // The exit code the process ends with, whether Terminate ends it or the user
    // closing the window does; 0 until set.
    virtual void SetExitCode(std::uint32_t code) = 0;
    // Ends the program at once: no further code of the run executes and Unload is
    // not raised.
    [[noreturn]] virtual void Terminate() = 0;
};

}  // namespace velkaro::platform
