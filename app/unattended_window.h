// The window as an unattended run sees it: every line added to a list box and
// every message box text also goes to the run record, and in quiet mode the
// window is never shown. In quiet mode, and in a session where nobody could see
// it, a message box is taken as answered with OK the moment it would appear,
// since nobody is there to answer it.
#pragma once

#include "app/run_record.h"
#include "platform/window_toolkit.h"

namespace velkaro {

// Whether somebody could see and answer a message box in `session`. Every run
// shows none on a window station without the visible flag. A run with arguments
// (`unattended`), which a deployment tool starts and nobody may watch, also shows
// none where the station's flags cannot be read (a restricted token or job), in
// session 0 and in a session nobody is connected to: a box there would hold the
// run for ever.
bool BoxCanBeAnswered(const platform::SessionView& session, bool unattended);

class UnattendedWindow final : public platform::WindowToolkit {
  public:
    UnattendedWindow(platform::WindowToolkit& window, RunRecord& record, bool quiet,
                     bool unattended)
        : window_(window), record_(record), quiet_(quiet), unattended_(unattended) {}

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
    platform::SessionView Session() override { return window_.Session(); }
    void SetExitCode(std::uint32_t code) override;
    [[noreturn]] void Terminate() override;

  private:
    void RecordListLine(platform::ListBoxId list, std::string_view text);

    platform::WindowToolkit& window_;
    RunRecord& record_;
    bool quiet_;
    bool unattended_;
};

}  // namespace velkaro
