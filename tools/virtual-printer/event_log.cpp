/*
 * Writes a timestamped event log. Open truncates the file and sets the zero point, each Line
 * writes the milliseconds since then and flushes, and the destructor closes the file.
 */
#include "event_log.h"

namespace virtual_printer {

namespace {

// Role::None and any value outside the enum print as "-".
const char* RoleName(Role role) {
    switch (role) {
        case Role::Read:
            return "read";
        case Role::Write:
            return "write";
        case Role::None:
            break;
    }
    return "-";
}

}  // namespace

EventLog::~EventLog() {
    if (file_) std::fclose(file_);
}

bool EventLog::Open(const std::wstring& path) {
    file_ = _wfopen(path.c_str(), L"wb");
    start_ = GetTickCount64();
    return file_ != nullptr;
}

void EventLog::Line(const std::string& serial, Role role, const std::string& event,
                    const std::string& argument) {
    // Events are dropped until Open has succeeded.
    if (!file_) return;
    const auto ms = static_cast<unsigned long long>(GetTickCount64() - start_);
    std::fprintf(file_, "%llu %s %s %s%s%s\n", ms, serial.c_str(), RoleName(role), event.c_str(),
                 argument.empty() ? "" : " ", argument.c_str());
    std::fflush(file_);
}

}  // namespace virtual_printer
