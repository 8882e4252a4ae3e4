// The program's entry point: it catches unexpected stops, reads the command line
// and creates the main window, whose Load event carries out the whole run and ends
// the process itself.
#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

#include "app/command_line.h"
#include "app/exit_code.h"
#include "app/frm_main.h"
#include "platform/win32/entry_points.h"
#include "platform/win32/text_convert.h"
#include "platform/win32/unexpected_stop.h"
#include "platform/win32/win32_device_services.h"
#include "platform/win32/win32_host_services.h"
#include "platform/win32/win32_window.h"

namespace {

// The C runtime has already split the command line by the rules every Windows
// program follows (quotes, backslashes); the first entry is the program itself.
std::vector<std::string> Arguments() {
    std::vector<std::string> args;
    for (int i = 1; i < __argc; ++i) {
        args.push_back(velkaro::win32::WideToUtf8(__wargv[i]));
    }
    return args;
}

}  // namespace

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE /*previous*/, PWSTR /*commandLine*/,
                    int /*showCommand*/) {
    // Before anything else: even reading the arguments can stop.
    velkaro::win32::CatchUnexpectedStops(
        static_cast<std::uint32_t>(velkaro::ExitCode::UnexpectedStop));
    // Before anything else can load a DLL.
    velkaro::win32::LoadDllsOnlyFromSystemFolder();
    velkaro::CommandLine commandLine = velkaro::ParseCommandLine(Arguments());
    // A run with arguments ends the moment its log is on the disk, without waiting
    // for any DLL's shutdown code; it is also the run that knows no box can wait
    // where its session cannot be told.
    const bool unattended = commandLine.reportsOutcome;
    velkaro::win32::Win32DeviceServices devices;
    velkaro::win32::Win32HostServices host;
    velkaro::win32::Win32Window window(instance, unattended);
    velkaro::FrmMain form(window, devices, host, std::move(commandLine));
    velkaro::win32::EndUnexpectedStopsBy(form.UnexpectedStopEnding());
    form.Run();
    return 0;
}
