/*
 * Records the toolkit calls the program makes. CreateAndLoad builds list-box state from the
 * layout's ListBox controls, logs creation and runs the form's Load handler, catching the
 * ProgramTerminated that Terminate throws. Each placement or visibility change appends a
 * WindowEvent snapshot. A scripted close fires on a chosen zero-based ProcessMessages call or
 * message box and goes through MaybeClose, which asks the Unload handler and, unless it cancels,
 * hides the window and terminates the run.
 */
#include "platform/sim/sim_window.h"

#include <algorithm>
#include <stdexcept>

#include "platform/sim/sim_devices.h"

namespace velkaro::sim {

RecordingWindow::RecordingWindow(const SimDevices* devices) : devices_(devices) {}

void RecordingWindow::CreateAndLoad(const platform::FormLayout& layout,
                                    platform::FormEvents& events) {
    layout_ = layout;
    events_ = &events;
    // Earlier list boxes are dropped and each ListBox control gets an empty state; any other name
    // later makes Find throw.
    lists_.clear();
    for (const auto& control : layout.controls) {
        if (control.kind == platform::ControlKind::ListBox) {
            lists_[control.name] = ListBoxState{};
        }
    }
    created_ = true;
    // Recorded before Load runs, so any placement or Show calls that Load makes appear after it.
    windowEvents_.push_back({"created", top_, left_, visible_});
    // A Terminate from the program, or from a scripted close inside ProcessMessages or a message
    // box, unwinds through the program's code to here; any other exception passes on.
    try {
        events.Load();
    } catch (const ProgramTerminated&) {
        terminated_ = true;
    }
}

void RecordingWindow::SetTop(int twips) {
    top_ = twips;
    windowEvents_.push_back({"top", top_, left_, visible_});
}

void RecordingWindow::SetLeft(int twips) {
    left_ = twips;
    windowEvents_.push_back({"left", top_, left_, visible_});
}

void RecordingWindow::Show() {
    visible_ = true;
    windowEvents_.push_back({"show", top_, left_, visible_});
}

void RecordingWindow::ProcessMessages() {
    windowEvents_.push_back({"process-messages", top_, left_, visible_});
    // The post-increment makes the count zero-based: CloseDuringProcessMessages(0) closes on the
    // first call, after that call's event is recorded.
    const int call = processCalls_++;
    if (closeDuringProcess_ && *closeDuringProcess_ == call) {
        MaybeClose();
    }
}

static ListBoxState& Find(std::map<std::string, ListBoxState, std::less<>>& lists,
                          platform::ListBoxId list) {
    const auto it = lists.find(list);
    if (it == lists.end()) {
        throw std::logic_error("no list box named " + std::string(list));
    }
    return it->second;
}

void RecordingWindow::ListClear(platform::ListBoxId list) {
    auto& box = Find(lists_, list);
    box.lines.clear();
    box.selected = -1;
}

void RecordingWindow::ListAdd(platform::ListBoxId list, std::string_view text) {
    Find(lists_, list).lines.emplace_back(text);
}

void RecordingWindow::ListInsert(platform::ListBoxId list, std::string_view text, int index) {
    auto& box = Find(lists_, list);
    // LB_INSERTSTRING refuses an index beyond the end (LB_ERR). The program never
    // asks for one, so a request like that is a bug to stop at, not to imitate.
    if (index < -1 || index > static_cast<int>(box.lines.size())) {
        throw std::logic_error("insert beyond the end of " + std::string(list));
    }
    // Index -1 and an index equal to the line count both append; on three lines, index 3 adds a
    // fourth line at the end.
    const auto at = index == -1 ? box.lines.end() : box.lines.begin() + index;
    box.lines.emplace(at, text);
}

int RecordingWindow::ListCount(platform::ListBoxId list) {
    return static_cast<int>(Find(lists_, list).lines.size());
}

void RecordingWindow::ListSetSelected(platform::ListBoxId list, int index) {
    auto& box = Find(lists_, list);
    // Like LB_SETCURSEL: an index outside the list selects nothing.
    box.selected = (index >= 0 && index < static_cast<int>(box.lines.size())) ? index : -1;
}

void RecordingWindow::ListRefresh(platform::ListBoxId list) {
    ++Find(lists_, list).refreshes;
    windowEvents_.push_back({"refresh:" + std::string(list), top_, left_, visible_});
}

void RecordingWindow::ShowMessageBox(std::string_view text) {
    const int index = static_cast<int>(messageBoxes_.size());
    messageBoxes_.push_back(
        {std::string(text), layout_.appTitle, "OK", "none", devices_ ? devices_->NowMs() : 0});
    if (closeDuringMessageBox_ && *closeDuringMessageBox_ == index) {
        MaybeClose();
    }
}

void RecordingWindow::SetExitCode(std::uint32_t code) { exitCode_ = code; }

void RecordingWindow::Terminate() {
    // Set before the throw, so Terminated() reports it even though CreateAndLoad swallows the
    // exception.
    terminated_ = true;
    throw ProgramTerminated{};
}

void RecordingWindow::CloseDuringProcessMessages(int n) { closeDuringProcess_ = n; }
void RecordingWindow::CloseDuringMessageBox(int n) { closeDuringMessageBox_ = n; }

void RecordingWindow::MaybeClose() {
    // Only the first completed close takes effect, and none can happen before CreateAndLoad has
    // stored the events.
    if (closed_ || events_ == nullptr) {
        return;
    }
    std::int16_t cancel = 0;
    // Counted before the handler runs, so a cancelled close still shows in UnloadCount.
    ++unloads_;
    events_->Unload(cancel);
    if (cancel != 0) {
        return;
    }
    closed_ = true;
    visible_ = false;
    windowEvents_.push_back({"closed", top_, left_, visible_});
    // The window is gone; the run ends here.
    Terminate();
}

const platform::FormLayout& RecordingWindow::Layout() const { return layout_; }
const ListBoxState& RecordingWindow::List(std::string_view name) const {
    const auto it = lists_.find(name);
    if (it == lists_.end()) {
        throw std::logic_error("no list box named " + std::string(name));
    }
    return it->second;
}
const std::vector<MessageBoxRecord>& RecordingWindow::MessageBoxes() const { return messageBoxes_; }
const std::vector<WindowEvent>& RecordingWindow::Events() const { return windowEvents_; }
bool RecordingWindow::Created() const { return created_; }
bool RecordingWindow::Visible() const { return visible_; }
// Each event carries the visibility at its moment, so a window that was shown and then closed
// still counts, which Visible() alone would miss.
bool RecordingWindow::EverShown() const {
    return std::any_of(windowEvents_.begin(), windowEvents_.end(),
                       [](const WindowEvent& event) { return event.visible; });
}
std::uint32_t RecordingWindow::ExitCode() const { return exitCode_; }
int RecordingWindow::TopTwips() const { return top_; }
int RecordingWindow::LeftTwips() const { return left_; }
bool RecordingWindow::Terminated() const { return terminated_; }
int RecordingWindow::UnloadCount() const { return unloads_; }
bool RecordingWindow::Closed() const { return closed_; }

}  // namespace velkaro::sim
