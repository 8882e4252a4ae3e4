#include "platform/win32/unexpected_stop.h"

#include <windows.h>

#include <csignal>
#include <cstdlib>
#include <exception>
#include <utility>

namespace velkaro::win32 {

namespace {

struct Ending {
    std::function<void()> lastWords;
    UINT exitCode = 0;
    volatile LONG started = 0;
};

// Set once, before any stop can happen, and never freed: the process ends with it.
Ending* ending = nullptr;

// How long the last word may take: a log on a share that stopped answering must
// not hold the end.
constexpr DWORD kLastWordsMs = 5000;

DWORD WINAPI SayLastWords(LPVOID) {
    ending->lastWords();
    return 0;
}

// On a thread of its own, so that a damaged stack or a lock the stopping thread
// holds cannot keep the process from ending.
[[noreturn]] void EndNow() {
    if (::InterlockedExchange(&ending->started, 1) == 0 && ending->lastWords) {
        const HANDLE thread = ::CreateThread(nullptr, 0, &SayLastWords, nullptr, 0, nullptr);
        if (thread != nullptr) {
            ::WaitForSingleObject(thread, kLastWordsMs);
        }
    }
    ::TerminateProcess(::GetCurrentProcess(), ending->exitCode);
    // TerminateProcess does not return for the calling process.
    std::_Exit(static_cast<int>(ending->exitCode));
}

void OnAbortSignal(int /*signal*/) { EndNow(); }
void OnTerminate() { EndNow(); }
LONG WINAPI OnUnhandledException(EXCEPTION_POINTERS* /*exception*/) { EndNow(); }

}  // namespace

void EndUnexpectedStopsWith(std::uint32_t exitCode, std::function<void()> lastWords) {
    ending = new Ending{std::move(lastWords), exitCode};
    // msvcrt's abort() shows "abnormal program termination" in a box in a program
    // with a window, before it raises SIGABRT; to standard error it shows nothing.
    _set_error_mode(_OUT_TO_STDERR);
    std::signal(SIGABRT, &OnAbortSignal);
    std::set_terminate(&OnTerminate);
    ::SetUnhandledExceptionFilter(&OnUnhandledException);
    // Should an exception still reach Windows' error reporting, no box waits.
    ::SetErrorMode(::GetErrorMode() | SEM_NOGPFAULTERRORBOX);
}

}  // namespace velkaro::win32
