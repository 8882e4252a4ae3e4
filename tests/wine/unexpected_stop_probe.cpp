// Stops unexpectedly in the way its first argument names, after setting up what the
// program sets up, in the order it does: first the catching of unexpected stops,
// then a record of the run in the file its second argument names and the end of
// unexpected stops by the record's claim.
//
// usage: velkaro_unexpected_stop_probe MODE FILE
// MODE: abort, terminate, throw, access-violation, stack (a stack-protector failure)
// or stack-overflow, each with the record set up; throw-at-start, before the record
// exists, as a throw while the arguments are read; limit-work-throws, a time limit
// whose own work throws once it has claimed the outcome.
#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <stdexcept>
#include <string>

#include "app/run_record.h"
#include "platform/win32/entry_points.h"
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

// Far more than any stack holds; volatile, so that the compiler cannot tell the
// recursion never ends.
volatile std::size_t recursionDepth = SIZE_MAX;

// Recurses until the stack is used up; the frame's array and the use after the
// call keep the compiler from turning it into a loop.
__attribute__((noinline)) std::size_t ExhaustTheStack(std::size_t depth) {
    volatile unsigned char frame[512];
    frame[depth % sizeof frame] = static_cast<unsigned char>(depth);
    if (depth == recursionDepth) {
        return 0;
    }
    return ExhaustTheStack(depth + 1) + frame[(depth + 1) % sizeof frame];
}

}  // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
    velkaro::win32::CatchUnexpectedStops(
        static_cast<std::uint32_t>(velkaro::ExitCode::UnexpectedStop));
    velkaro::win32::LoadDllsOnlyFromSystemFolder();
    if (__argc != 3) {
        return 2;
    }
    const std::string mode = velkaro::win32::WideToUtf8(__wargv[1]);
    if (mode == "throw-at-start") {
        throw std::invalid_argument("a throw while the arguments are read");
    }
    velkaro::win32::Win32HostServices host;
    velkaro::RunRecord record;
    if (record.Create(host, velkaro::win32::WideToUtf8(__wargv[2])).systemError != 0 ||
        !record.IsOpen()) {
        return 2;
    }
    velkaro::win32::EndUnexpectedStopsBy(
        record.EndingWith(velkaro::ExitCode::UnexpectedStop,
                          velkaro::RunRecord::ExitLine(velkaro::ExitCode::UnexpectedStop)));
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
    } else if (mode == "stack-overflow") {
        return static_cast<int>(ExhaustTheStack(0));
    } else if (mode == "limit-work-throws") {
        velkaro::platform::Ending limit = record.EndingWith(
            velkaro::ExitCode::TimeLimit, "Run stopped: the time limit has passed");
        limit.lastWords = [](bool) { throw std::runtime_error("the limit's work fails"); };
        host.StartTimeLimit(100, std::move(limit));
        ::Sleep(INFINITE);
    }
    return 2;
}
