// The recording window: a stand-in for the window toolkit that keeps both list
// boxes as line lists with their selection, the window's placement and visibility
// over time, every message box, and the run's end. A test can have the user close
// the window while messages are processed.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/window_toolkit.h"

namespace velkaro::sim {

class SimDevices;

// Thrown by Terminate: unwinds the run to RecordingWindow::CreateAndLoad, which
// swallows it, as the real toolkit's process exit would end everything.
struct ProgramTerminated {};

struct MessageBoxRecord {
    std::string text;
    std::string caption;
    std::string buttons;  // "OK"
    std::string icon;     // "none"
    std::uint64_t atMs;   // virtual time when shown (0 without a clock)
};

// One change of the window's placement or visibility, in order.
struct WindowEvent {
    std::string what;  // "created", "top", "left", "show", "process-messages", "refresh:<list>"
    int topTwips;
    int leftTwips;
    bool visible;
};

struct ListBoxState {
    std::vector<std::string> lines;
    int selected = -1;
    int refreshes = 0;
};

class RecordingWindow final : public platform::WindowToolkit {
  public:
    // devices, when given, supplies the virtual time stamped on message boxes.
    explicit RecordingWindow(const SimDevices* devices = nullptr);

    // The session has no visible desktop: a box shown there is still recorded, and
    // would wait for ever on a real system.
    void SetInteractiveSession(bool interactive) { session_.stationVisible = interactive; }
    // What the system tells of the session, the station's visible flag included.
    void SetSession(const platform::SessionView& session) { session_ = session; }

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
    platform::SessionView Session() override { return session_; }
    void SetExitCode(std::uint32_t code) override;
    [[noreturn]] void Terminate() override;

    // The user closes the window during the n-th (zero-based) ProcessMessages call
    // or while the n-th message box is open.
    void CloseDuringProcessMessages(int n);
    void CloseDuringMessageBox(int n);

    // Observation
    const platform::FormLayout& Layout() const;
    const ListBoxState& List(std::string_view name) const;
    const std::vector<MessageBoxRecord>& MessageBoxes() const;
    const std::vector<WindowEvent>& Events() const;
    bool Created() const;
    bool Visible() const;
    // Whether the window was visible at any moment of the run.
    bool EverShown() const;
    std::uint32_t ExitCode() const;
    int TopTwips() const;
    int LeftTwips() const;
    bool Terminated() const;
    int UnloadCount() const;
    bool Closed() const;

  private:
    void MaybeClose();

    const SimDevices* devices_;
    platform::FormLayout layout_{};
    platform::FormEvents* events_ = nullptr;
    std::map<std::string, ListBoxState, std::less<>> lists_;
    std::vector<MessageBoxRecord> messageBoxes_;
    std::vector<WindowEvent> windowEvents_;
    bool created_ = false;
    bool visible_ = false;
    int top_ = 0;
    int left_ = 0;
    bool terminated_ = false;
    std::uint32_t exitCode_ = 0;
    bool closed_ = false;
    platform::SessionView session_;
    int unloads_ = 0;
    int processCalls_ = 0;
    std::optional<int> closeDuringProcess_;
    std::optional<int> closeDuringMessageBox_;
};

}  // namespace velkaro::sim
