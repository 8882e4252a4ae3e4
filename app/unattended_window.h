// The window as an unattended run sees it: every line added to a list box and
// every message box text also goes to the run record, and in quiet mode the
// window is never shown. In quiet mode, and in a session where nobody could see
// it, a message box is taken as answered with OK the moment it would appear,
// since nobody is there to answer it.
#pragma once

#include "app/run_record.h"
#include "platform/window_toolkit.h"

namespace velkaro {

class UnattendedWindow final : public platform::WindowToolkit {
  public:
    UnattendedWindow(platform::WindowToolkit& window, RunRecord& record, bool quiet)
        : window_(window), record_(record), quiet_(quiet) {}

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
    bool InteractiveSession() override { return window_.InteractiveSession(); }
    void SetExitCode(std::uint32_t code) override;
    [[noreturn]] void Terminate() override;

  private:
    void RecordListLine(platform::ListBoxId list, std::string_view text);

    platform::WindowToolkit& window_;
    RunRecord& record_;
    bool quiet_;
};

}  // namespace velkaro
