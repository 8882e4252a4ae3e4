#include "platform/win32/unexpected_stop.h"

#include <windows.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <exception>
#include <utility>

#include "platform/win32/entry_points.h"

namespace velkaro::win32 {

namespace {

// Set up once, before any stop can happen, and never freed: the process ends with it.
struct StopState {
    HANDLE signal = nullptr;
    // The thread that caught stops first, the program's main thread.
    HANDLE mainThread = nullptr;
    HANDLE wordsThread = nullptr;
    DWORD wordsThreadId = 0;
    std::atomic<platform::Ending*> ending{nullptr};
    std::atomic<LONG> stopping{0};
    // The code the process ends with: the stop's own until a claim says otherwise.
    std::atomic<UINT> exitCode{0};
};

StopState* state = nullptr;

// How long the last words may take: a log on a share that stopped answering must
// not hold the end. A claim that came first gets as long again to end the process
// with its own code.
constexpr DWORD kLastWordsMs = 5000;
// What the handler of a stack overflow has of the thread's stack: the exception's
// dispatch and the handler itself, which only signals and waits.
constexpr ULONG kStackReserveBytes = 64 * 1024;

[[noreturn]] void EndProcess() {
    ::TerminateProcess(::GetCurrentProcess(), state->exitCode.load());
    // TerminateProcess does not return for the calling process.
    std::_Exit(static_cast<int>(state->exitCode.load()));
}

// Started at start-up, while every stack is whole and no lock is held: the thread
// that stops may have no stack left to start a thread, or hold a lock the words need.
// A main thread that ends while the process goes on is a stop too: Wine ends a
// thread whose stack overflows into its last page instead of raising the overflow,
// and the process would then wait for ever with only this thread left.
DWORD WINAPI SayLastWords(LPVOID) {
    const HANDLE waits[] = {state->signal, state->mainThread};
    ::WaitForMultipleObjects(state->mainThread != nullptr ? 2 : 1, waits, FALSE, INFINITE);
    state->stopping = 1;
    if (const platform::Ending* ending = state->ending.load()) {
        const platform::EndClaim claim = ending->claim();
        state->exitCode = claim.exitCode;
        ending->lastWords(claim.own);
        if (!claim.own) {
            // The run's end or its time limit came first and ends the process.
            ::Sleep(kLastWordsMs);
        }
    }
    EndProcess();
}

// On the thread that stops, with as little of its stack as can be.
[[noreturn]] void EndNow() {
    if (state->stopping.exchange(1) != 0) {
        // A second stop: in the words themselves the end comes at once; on another
        // thread the first stop's end is already on its way.
        if (::GetCurrentThreadId() != state->wordsThreadId && state->wordsThread != nullptr) {
            ::Sleep(INFINITE);
        }
        EndProcess();
    }
    if (state->wordsThread != nullptr) {
        ::SetEvent(state->signal);
        ::WaitForSingleObject(state->wordsThread, 2 * kLastWordsMs);
    }
    EndProcess();
}

void OnAbortSignal(int /*signal*/) { EndNow(); }
void OnTerminate() { EndNow(); }
LONG WINAPI OnUnhandledException(EXCEPTION_POINTERS* /*exception*/) { EndNow(); }

}  // namespace

void CatchUnexpectedStops(std::uint32_t exitCode) {
    // No box of the system's own: a drive without its disk (a /log on an empty
    // card reader), a fault's error report, a file the loader cannot open. Bits a
    // parent set stay.
    ::SetErrorMode(::GetErrorMode() | SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX |
                   SEM_NOOPENFILEERRORBOX);
    // Windows Error Reporting has a box of its own for a fault that reaches it;
    // the call is there from Vista on.
    using WerSetFlagsFn = HRESULT(WINAPI*)(DWORD);
    constexpr DWORD kWerFaultReportingNoUi = 0x20;
    if (const auto werSetFlags =
            LookUp<WerSetFlagsFn>(::GetModuleHandleW(L"kernel32.dll"), "WerSetFlags")) {
        werSetFlags(kWerFaultReportingNoUi);
    }
    state = new StopState;
    state->exitCode = exitCode;
    // msvcrt's abort() shows "abnormal program termination" in a box in a program
    // with a window, before it raises SIGABRT; to standard error it shows nothing.
    _set_error_mode(_OUT_TO_STDERR);
    std::signal(SIGABRT, &OnAbortSignal);
    std::set_terminate(&OnTerminate);
    ::SetUnhandledExceptionFilter(&OnUnhandledException);
    ULONG reserve = kStackReserveBytes;
    ::SetThreadStackGuarantee(&reserve);
    state->signal = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    state->mainThread = ::OpenThread(SYNCHRONIZE, FALSE, ::GetCurrentThreadId());
    if (state->signal != nullptr) {
        // A small stack is enough for the words, and leaves the address space alone.
        state->wordsThread =
            ::CreateThread(nullptr, 64 * 1024, &SayLastWords, nullptr,
                           STACK_SIZE_PARAM_IS_A_RESERVATION, &state->wordsThreadId);
    }
}

void EndUnexpectedStopsBy(platform::Ending ending) {
    state->ending = new platform::Ending(std::move(ending));
}

}  // namespace velkaro::win32
