// Stops unexpectedly in the way its first argument names, after setting up what the
// program sets up: a record of the run in the file its second argument names, and
// the end of unexpected stops with its exit code and last line.
//
// usage: velkaro_unexpected_stop_probe abort|terminate|throw|access-violation|stack FILE
#include <windows.h>

#include <cstdint>
#include <cstdlib>
#include <exception>
#include <stdexcept>
#include <string>

#include "app/run_record.h"
#include "platform/win32/text_convert.h"
#include "platform/win32/unexpected_stop.h"
#include "platform/win32/win32_host_services.h"

namespace {

// Writes past the end of a local array, which the stack protector finds when the
// function returns; volatile, so that the compiler neither sees nor removes it.
__attribute__((noinline)) void OverrunTheStack(std::size_t count) {
    char buffer[8];
    volatile char* write = buffer;
    for (std::size_t i = 0; i < count; ++i) {
        write[i] = 'A';
    }
}

}  // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
    if (__argc != 3) {
        return 2;
    }
    const std::string mode = velkaro::win32::WideToUtf8(__wargv[1]);
    velkaro::win32::Win32HostServices host;
    velkaro::RunRecord record;
    if (record.Create(host, velkaro::win32::WideToUtf8(__wargv[2])).systemError != 0 ||
        !record.IsOpen()) {
        return 2;
    }
    velkaro::win32::EndUnexpectedStopsWith(
        static_cast<std::uint32_t>(velkaro::ExitCode::UnexpectedStop),
        [&record] { record.StopWith(velkaro::ExitCode::UnexpectedStop); });
    record.AddLine("about to stop: " + mode);
    if (mode == "abort") {
        std::abort();
    } else if (mode == "terminate") {
        std::terminate();
    } else if (mode == "throw") {
        throw std::runtime_error("nobody catches this");
    } else if (mode == "access-violation") {
        *static_cast<volatile int*>(nullptr) = 1;
    } else if (mode == "stack") {
        OverrunTheStack(64);
    }
    return 2;
}
