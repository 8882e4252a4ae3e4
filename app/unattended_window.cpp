#include "app/unattended_window.h"

#include <cstdlib>

#include "app/frm_main.h"
#include "statuslog/status_log.h"

namespace velkaro {

bool BoxCanBeAnswered(const platform::SessionView& session, bool unattended) {
    if (!unattended) {
        // Where the flags cannot be read, a desktop is the likely place.
        return session.stationVisible.value_or(true);
    }
    // What the system does not tell does not count against a box, except the
    // station's flags: every Windows tells them to a process that may read them.
    return session.stationVisible.value_or(false) && session.sessionId != 0u &&
           session.sessionActive != false;
}

void UnattendedWindow::CreateAndLoad(const platform::FormLayout& layout,
                                     platform::FormEvents& events) {
    window_.CreateAndLoad(layout, events);
}

void UnattendedWindow::SetTop(int twips) { window_.SetTop(twips); }
void UnattendedWindow::SetLeft(int twips) { window_.SetLeft(twips); }

void UnattendedWindow::Show() {
    if (!quiet_) {
        window_.Show();
    }
}

void UnattendedWindow::ProcessMessages() { window_.ProcessMessages(); }
void UnattendedWindow::ListClear(platform::ListBoxId list) { window_.ListClear(list); }

void UnattendedWindow::ListAdd(platform::ListBoxId list, std::string_view text) {
    RecordListLine(list, text);
    window_.ListAdd(list, text);
}

void UnattendedWindow::ListInsert(platform::ListBoxId list, std::string_view text, int index) {
    RecordListLine(list, text);
    window_.ListInsert(list, text, index);
}

int UnattendedWindow::ListCount(platform::ListBoxId list) { return window_.ListCount(list); }

void UnattendedWindow::ListSetSelected(platform::ListBoxId list, int index) {
    window_.ListSetSelected(list, index);
}

void UnattendedWindow::ListRefresh(platform::ListBoxId list) { window_.ListRefresh(list); }

void UnattendedWindow::ShowMessageBox(std::string_view text) {
    // Recorded before the box opens: a run ended while the box waits still
    // leaves its text behind.
    record_.Add(kRecordMessageBoxMark, text);
    if (!quiet_ && BoxCanBeAnswered(window_.Session(), unattended_)) {
        window_.ShowMessageBox(text);
    }
}

void UnattendedWindow::SetExitCode(std::uint32_t code) { window_.SetExitCode(code); }
void UnattendedWindow::Terminate() {
    window_.Terminate();
    // The compiler cannot see through the virtual call that it never comes back.
    std::abort();
}

void UnattendedWindow::RecordListLine(platform::ListBoxId list, std::string_view text) {
    record_.Add(list == kPrinterList ? kRecordPrinterListMark : kRecordStatusLogMark, text);
}

}  // namespace velkaro
