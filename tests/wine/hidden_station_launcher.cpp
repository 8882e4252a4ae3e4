// Starts a program where nobody can see a box it shows, and ends with the program's
// exit code:
// - hidden: on a window station of its own, one without the visible flag
//   (WSF_VISIBLE), as Windows starts a service or a task of SYSTEM in session 0;
// - unreadable: on the visible station, but once the program is up, its handle of
//   its window station is closed under it, so that the station's flags cannot be
//   read, as under a restricted token or job on Windows. Wine checks no access on a
//   station's handle; a closed handle fails the same call the same way.
//
// usage: velkaro_hidden_station_launcher hidden|unreadable TIMEOUT_MS PROGRAM [ARGUMENT...]
// Exit code: the program's; 258 (WAIT_TIMEOUT) when it had not ended after
// TIMEOUT_MS, and it is ended; 255 when it could not be started, or its station's
// handle was not found.
#include <windows.h>

#include <cwchar>
#include <string>

namespace {

std::wstring Quoted(const wchar_t* argument) {
    std::wstring quoted = L"\"";
    quoted += argument;
    quoted += L"\"";
    return quoted;
}

// The desktop of a window station of its own without the visible flag, or empty.
std::wstring HiddenDesktop() {
    const HWINSTA station =
        ::CreateWindowStationW(L"velkaro-hidden", 0, WINSTA_ALL_ACCESS, nullptr);
    if (station == nullptr) {
        return {};
    }
    // The desktop is created inside the new station, which must be the process's
    // own for the call.
    const HWINSTA own = ::GetProcessWindowStation();
    ::SetProcessWindowStation(station);
    const HDESK desktop = ::CreateDesktopW(L"Default", nullptr, nullptr, 0, GENERIC_ALL, nullptr);
    ::SetProcessWindowStation(own);
    return desktop == nullptr ? std::wstring() : L"velkaro-hidden\\Default";
}

// Closes, in `process`, every handle of a window station among the first handle
// values; returns how many it closed. A test's own reach into another process: the
// child's station handle is found by its type.
int CloseStationHandles(HANDLE process) {
    int closed = 0;
    constexpr ULONG_PTR kHandleValues = 4096;
    for (ULONG_PTR value = 4; value < kHandleValues; value += 4) {
        HANDLE copy = nullptr;
        const auto handle = reinterpret_cast<HANDLE>(value);
        if (::DuplicateHandle(process, handle, ::GetCurrentProcess(), &copy, 0, FALSE,
                              DUPLICATE_SAME_ACCESS) == FALSE) {
            continue;
        }
        wchar_t type[32] = {};
        const bool station = ::GetUserObjectInformationW(copy, UOI_TYPE, type, sizeof type,
                                                         nullptr) != FALSE &&
                             std::wcscmp(type, L"WindowStation") == 0;
        ::CloseHandle(copy);
        if (station && ::DuplicateHandle(process, handle, nullptr, nullptr, 0, FALSE,
                                         DUPLICATE_CLOSE_SOURCE) != FALSE) {
            ++closed;
        }
    }
    return closed;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc < 4) {
        return 255;
    }
    const std::wstring mode = argv[1];
    const bool hidden = mode == L"hidden";
    if (!hidden && mode != L"unreadable") {
        return 255;
    }
    const DWORD timeoutMs = static_cast<DWORD>(std::wcstoul(argv[2], nullptr, 10));
    std::wstring desktopName;
    if (hidden) {
        desktopName = HiddenDesktop();
        if (desktopName.empty()) {
            return 255;
        }
    }
    std::wstring commandLine = Quoted(argv[3]);
    for (int i = 4; i < argc; ++i) {
        commandLine += L" " + Quoted(argv[i]);
    }
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.lpDesktop = hidden ? desktopName.data() : nullptr;
    PROCESS_INFORMATION process{};
    if (::CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                         &startup, &process) == FALSE) {
        return 255;
    }
    if (!hidden) {
        // The program's window station is connected by the time it first waits for
        // input: its window is up, and its first box is a final wait away.
        ::WaitForInputIdle(process.hProcess, timeoutMs);
        if (CloseStationHandles(process.hProcess) == 0) {
            ::TerminateProcess(process.hProcess, 255);
            return 255;
        }
    }
    DWORD code = WAIT_TIMEOUT;
    if (::WaitForSingleObject(process.hProcess, timeoutMs) == WAIT_OBJECT_0) {
        ::GetExitCodeProcess(process.hProcess, &code);
    } else {
        ::TerminateProcess(process.hProcess, WAIT_TIMEOUT);
    }
    return static_cast<int>(code);
}
