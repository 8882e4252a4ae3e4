// Starts a program on a window station of its own, one without the visible flag
// (WSF_VISIBLE), as Windows starts a service or a task of SYSTEM in session 0, and
// ends with the program's exit code. Nothing the program shows there can be seen
// or answered: a message box it shows waits for ever.
//
// usage: velkaro_hidden_station_launcher TIMEOUT_MS PROGRAM [ARGUMENT...]
// Exit code: the program's; 258 (WAIT_TIMEOUT) when it had not ended after
// TIMEOUT_MS, and it is ended; 255 when it could not be started.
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

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc < 3) {
        return 255;
    }
    const DWORD timeoutMs = static_cast<DWORD>(std::wcstoul(argv[1], nullptr, 10));
    const HWINSTA station =
        ::CreateWindowStationW(L"velkaro-hidden", 0, WINSTA_ALL_ACCESS, nullptr);
    if (station == nullptr) {
        return 255;
    }
    // The desktop is created inside the new station, which must be the process's
    // own for the call.
    const HWINSTA own = ::GetProcessWindowStation();
    ::SetProcessWindowStation(station);
    const HDESK desktop = ::CreateDesktopW(L"Default", nullptr, nullptr, 0, GENERIC_ALL, nullptr);
    ::SetProcessWindowStation(own);
    if (desktop == nullptr) {
        return 255;
    }
    std::wstring commandLine = Quoted(argv[2]);
    for (int i = 3; i < argc; ++i) {
        commandLine += L" " + Quoted(argv[i]);
    }
    wchar_t desktopName[] = L"velkaro-hidden\\Default";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.lpDesktop = desktopName;
    PROCESS_INFORMATION process{};
    if (::CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                         &startup, &process) == FALSE) {
        return 255;
    }
    DWORD code = WAIT_TIMEOUT;
    if (::WaitForSingleObject(process.hProcess, timeoutMs) == WAIT_OBJECT_0) {
        ::GetExitCodeProcess(process.hProcess, &code);
    } else {
        ::TerminateProcess(process.hProcess, WAIT_TIMEOUT);
    }
    return static_cast<int>(code);
}
