#include "platform/win32/win32_host_services.h"

#include <windows.h>
// aclapi.h needs the types of windows.h first.
#include <aclapi.h>
#include <sddl.h>

#include <algorithm>
#include <array>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/win32/text_convert.h"

namespace velkaro::win32 {

namespace {

class Win32OutputFile final : public platform::OutputFile {
  public:
    Win32OutputFile(HANDLE file, bool volumeKeepsOwners)
        : file_(file), volumeKeepsOwners_(volumeKeepsOwners) {}
    ~Win32OutputFile() override { ::CloseHandle(file_); }
    Win32OutputFile(const Win32OutputFile&) = delete;
    Win32OutputFile& operator=(const Win32OutputFile&) = delete;

    // WriteFile on a handle without FILE_FLAG_NO_BUFFERING puts the bytes in the
    // system's cache, where they outlive the process however it ends.
    bool Write(std::string_view bytes) override {
        while (!bytes.empty()) {
            DWORD written = 0;
            const auto chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1U << 20U));
            if (::WriteFile(file_, bytes.data(), chunk, &written, nullptr) == FALSE ||
                written == 0) {
                return false;
            }
            bytes.remove_prefix(written);
        }
        return true;
    }

    bool Flush() override { return ::FlushFileBuffers(file_) != FALSE; }
    bool VolumeKeepsOwners() const override { return volumeKeepsOwners_; }

  private:
    HANDLE file_;
    bool volumeKeepsOwners_;
};

std::int64_t Ticks(const SYSTEMTIME& time) {
    FILETIME file{};
    ::SystemTimeToFileTime(&time, &file);
    return static_cast<std::int64_t>((static_cast<std::uint64_t>(file.dwHighDateTime) << 32U) |
                                     file.dwLowDateTime);
}

// A text the system fills in, asked again with the size it says it needs.
template <typename Fill>
std::optional<std::wstring> SystemText(Fill fill) {
    std::wstring text(MAX_PATH, L'\0');
    while (true) {
        const DWORD length = fill(text.data(), static_cast<DWORD>(text.size()));
        if (length == 0) {
            return std::nullopt;
        }
        if (length < text.size()) {
            text.resize(length);
            return text;
        }
        text.resize(length);
    }
}

// Relative names, "." and "..", trailing dots and blanks resolved; device names
// such as NUL or COM1 become \\.\NUL and \\.\COM1.
std::optional<std::wstring> FullPathName(const std::wstring& name) {
    return SystemText([&name](wchar_t* buffer, DWORD size) {
        return ::GetFullPathNameW(name.c_str(), size, buffer, nullptr);
    });
}

bool IsDriveRoot(std::wstring_view path) {
    return path.size() >= 3 &&
           ((path[0] >= L'A' && path[0] <= L'Z') || (path[0] >= L'a' && path[0] <= L'z')) &&
           path[1] == L':' && path[2] == L'\\';
}

// The length of "server\share\" at the start of path.
std::optional<std::size_t> ShareRootLength(std::wstring_view path) {
    const std::size_t server = path.find(L'\\');
    if (server == 0 || server == std::wstring_view::npos) {
        return std::nullopt;
    }
    const std::size_t share = path.find(L'\\', server + 1);
    if (share == server + 1 || share == std::wstring_view::npos) {
        return std::nullopt;
    }
    return share + 1;
}

bool EqualIgnoringCase(std::wstring_view a, std::wstring_view b) {
    return ::CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(),
                                  static_cast<int>(b.size()), TRUE) == CSTR_EQUAL;
}

constexpr std::wstring_view kLongPrefix = L"\\\\?\\";
constexpr std::wstring_view kLongUncPrefix = L"\\\\?\\UNC\\";

// The length of the root of a full path ("C:\", "\\server\share\", or either
// behind "\\?\"), or nothing when the path names no file on a drive or a share:
// "\\.\" names (devices, pipes) and the system's other namespaces.
std::optional<std::size_t> RootLength(std::wstring_view path) {
    if (IsDriveRoot(path)) {
        return 3;
    }
    if (path.substr(0, kLongPrefix.size()) == kLongPrefix) {
        const std::wstring_view rest = path.substr(kLongPrefix.size());
        if (IsDriveRoot(rest)) {
            return kLongPrefix.size() + 3;
        }
        if (EqualIgnoringCase(path.substr(0, kLongUncPrefix.size()), kLongUncPrefix)) {
            if (const auto share = ShareRootLength(path.substr(kLongUncPrefix.size()))) {
                return kLongUncPrefix.size() + *share;
            }
        }
        return std::nullopt;
    }
    if (path.substr(0, 2) == L"\\\\" && path.substr(0, 4) != L"\\\\.\\") {
        if (const auto share = ShareRootLength(path.substr(2))) {
            return 2 + *share;
        }
    }
    return std::nullopt;
}

// \\server\pipe\name is a named pipe on another computer, not a share.
bool NamesPipeShare(std::wstring_view path, std::size_t rootLength) {
    const std::wstring_view root = path.substr(0, rootLength - 1);
    const std::size_t share = root.rfind(L'\\');
    return root.substr(0, 2) == L"\\\\" && EqualIgnoringCase(root.substr(share + 1), L"pipe");
}

// Whether a folder of the path, or the file itself, is a link or a mount point.
bool LinkOnTheWay(const std::wstring& path, std::size_t rootLength) {
    std::size_t end = rootLength;
    while (end < path.size()) {
        end = path.find(L'\\', end + 1);
        if (end == std::wstring::npos) {
            end = path.size();
        }
        const DWORD attributes = ::GetFileAttributesW(path.substr(0, end).c_str());
        if (attributes == INVALID_FILE_ATTRIBUTES) {
            // Nothing further exists; opening the file says why.
            return false;
        }
        if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
            return true;
        }
    }
    return false;
}

// The path by which the system reached an open file or folder, as "C:\..." or
// "\\server\share\...".
std::optional<std::wstring> FinalPath(HANDLE handle) {
    std::optional<std::wstring> path = SystemText([handle](wchar_t* buffer, DWORD size) {
        return ::GetFinalPathNameByHandleW(handle, buffer, size,
                                           FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    });
    if (!path) {
        return std::nullopt;
    }
    if (EqualIgnoringCase(std::wstring_view(*path).substr(0, kLongUncPrefix.size()),
                          kLongUncPrefix)) {
        path->replace(0, kLongUncPrefix.size(), L"\\\\");
    } else if (std::wstring_view(*path).substr(0, kLongPrefix.size()) == kLongPrefix) {
        path->erase(0, kLongPrefix.size());
    }
    return path;
}

// Where the file named by full path must be when no link or mount point led
// elsewhere: the place of its root (a drive letter may stand for a share or a
// folder), then its folders and name in their long form.
std::optional<std::wstring> ExpectedFinalPath(const std::wstring& full, std::size_t rootLength) {
    const HANDLE root = ::CreateFileW(full.substr(0, rootLength).c_str(), 0,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (root == INVALID_HANDLE_VALUE) {
        return std::nullopt;
    }
    std::optional<std::wstring> expected = FinalPath(root);
    ::CloseHandle(root);
    if (!expected) {
        return std::nullopt;
    }
    if (expected->empty() || expected->back() != L'\\') {
        *expected += L'\\';
    }
    // Short (8.3) names become long ones; where a folder may not be listed, the
    // name stays as given.
    const std::wstring name = SystemText([&full](wchar_t* buffer, DWORD size) {
                                  return ::GetLongPathNameW(full.c_str(), buffer, size);
                              }).value_or(full);
    const std::optional<std::size_t> nameRoot = RootLength(name);
    *expected += name.substr(nameRoot.value_or(rootLength));
    return expected;
}

// Whether the owner of an existing file is the account the program runs as,
// Administrators or SYSTEM: another account could have made the file in advance,
// to read the record or to change it under the program. A descriptor without an
// owner has nothing to check.
bool OwnedByUsOrTheSystem(HANDLE file, platform::FileOpenFailure& failure) {
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    const DWORD error = ::GetSecurityInfo(file, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner,
                                          nullptr, nullptr, nullptr, &descriptor);
    if (error != ERROR_SUCCESS) {
        failure.systemError = error;
        return false;
    }
    bool ours = owner == nullptr || ::IsWellKnownSid(owner, WinBuiltinAdministratorsSid) ||
                ::IsWellKnownSid(owner, WinLocalSystemSid);
    HANDLE token = nullptr;
    if (!ours && ::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) {
        std::array<std::uint8_t, sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE> user{};
        DWORD size = 0;
        if (::GetTokenInformation(token, TokenUser, user.data(), static_cast<DWORD>(user.size()),
                                  &size)) {
            ours = ::EqualSid(owner, reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid) != FALSE;
        }
        ::CloseHandle(token);
    }
    ::LocalFree(descriptor);
    return ours;
}

// Whether the file's volume keeps owners and access lists: FAT and exFAT do not,
// and Windows then names Everyone as every file's owner. When that cannot be told,
// the volume counts as one that keeps them, and the owner is checked.
bool VolumeKeepsOwners(HANDLE file) {
    DWORD flags = 0;
    if (::GetVolumeInformationByHandleW(file, nullptr, 0, nullptr, nullptr, &flags, nullptr, 0) ==
        FALSE) {
        return true;
    }
    return (flags & FILE_PERSISTENT_ACLS) != 0;
}

// The checks an opened log file must pass before anything is written to it.
platform::FileOpenFailure CheckOpenedFile(HANDLE file, const std::wstring& full,
                                          std::size_t rootLength, bool created, bool keepsOwners) {
    platform::FileOpenFailure failure;
    if (::GetFileType(file) != FILE_TYPE_DISK) {
        failure.refusal = platform::FileRefusal::NotADiskFile;
        return failure;
    }
    BY_HANDLE_FILE_INFORMATION info{};
    if (::GetFileInformationByHandle(file, &info) == FALSE) {
        failure.systemError = ::GetLastError();
        return failure;
    }
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        failure.refusal = platform::FileRefusal::ThroughLink;
        return failure;
    }
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        failure.refusal = platform::FileRefusal::NotADiskFile;
        return failure;
    }
    if (info.nNumberOfLinks > 1) {
        failure.refusal = platform::FileRefusal::SeveralNames;
        return failure;
    }
    // The place the system really opened must be the one named: a link or mount
    // point anywhere on the way, even one put there since the names were looked
    // at, shows as another path. Not on a share: there the server resolves the
    // path, and a namespace (DFS) leads a path to another server by design.
    // Nor is the owner checked there: the server maps accounts its own way.
    if (::GetDriveTypeW(full.substr(0, rootLength).c_str()) == DRIVE_REMOTE) {
        return failure;
    }
    // On a volume without owners every file is open to every account that reaches
    // the volume, the one the run would create too: an existing one is no worse.
    if (!created && keepsOwners && !OwnedByUsOrTheSystem(file, failure)) {
        if (failure.systemError == 0) {
            failure.refusal = platform::FileRefusal::OtherOwner;
        }
        return failure;
    }
    const std::optional<std::wstring> actual = FinalPath(file);
    const std::optional<std::wstring> expected = ExpectedFinalPath(full, rootLength);
    if (!actual || !expected) {
        failure.systemError = ::GetLastError();
        return failure;
    }
    if (!EqualIgnoringCase(*actual, *expected)) {
        failure.refusal = platform::FileRefusal::ThroughLink;
    }
    return failure;
}

// An open the program no longer wants: one it created is removed again.
void Discard(HANDLE file, bool created) {
    if (created) {
        FILE_DISPOSITION_INFO remove{};
        remove.DeleteFile = TRUE;
        ::SetFileInformationByHandle(file, FileDispositionInfo, &remove, sizeof remove);
    }
    ::CloseHandle(file);
}

// What opening the log found: an open handle that passed the checks, or why not.
struct OpenResult {
    HANDLE file = INVALID_HANDLE_VALUE;
    bool created = false;
    bool keepsOwners = true;
    platform::FileOpenFailure failure;
};

// Opens the file named by full path and checks it, without emptying an existing
// file: a handle only comes back once it passed every check.
OpenResult OpenAndCheck(const std::wstring& full, std::size_t rootLength) {
    OpenResult result;
    // Before anything is opened: on Windows a link or mount point on the way shows
    // in the attributes of the name itself.
    if (LinkOnTheWay(full, rootLength)) {
        result.failure.refusal = platform::FileRefusal::ThroughLink;
        return result;
    }
    // An existing file is opened without emptying it, and a missing one is created
    // with the right to remove it again: either is kept only once it passed the
    // checks. The link flag opens a link itself instead of its target; the quality
    // of service flags keep a pipe server that the name reaches after all from
    // acting with this program's rights.
    constexpr DWORD kFlags = FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT |
                             SECURITY_SQOS_PRESENT | SECURITY_ANONYMOUS;
    HANDLE file = ::CreateFileW(full.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                OPEN_EXISTING, kFlags, nullptr);
    if (file == INVALID_HANDLE_VALUE && ::GetLastError() == ERROR_FILE_NOT_FOUND) {
        file = ::CreateFileW(full.c_str(), GENERIC_WRITE | DELETE, FILE_SHARE_READ, nullptr,
                             CREATE_NEW, kFlags, nullptr);
        result.created = file != INVALID_HANDLE_VALUE;
    }
    if (file == INVALID_HANDLE_VALUE) {
        result.failure.systemError = ::GetLastError();
        return result;
    }
    result.keepsOwners = VolumeKeepsOwners(file);
    result.failure = CheckOpenedFile(file, full, rootLength, result.created, result.keepsOwners);
    if (result.failure.refusal != platform::FileRefusal::None || result.failure.systemError != 0) {
        Discard(file, result.created);
        return result;
    }
    result.file = file;
    return result;
}

// The open's state between the run's thread and the thread that opens.
constexpr LONG kOpenRunning = 0;
constexpr LONG kOpenDone = 1;
constexpr LONG kOpenAbandoned = 2;
// How long a cancelled open may take to end before it is left behind.
constexpr DWORD kCancelledOpenWaitMs = 2000;

struct OpenWork {
    std::wstring full;
    std::size_t rootLength;
    OpenResult result{};
    volatile LONG state = kOpenRunning;
};

DWORD WINAPI OpenInThread(LPVOID parameter) {
    auto* work = static_cast<OpenWork*>(parameter);
    work->result = OpenAndCheck(work->full, work->rootLength);
    if (::InterlockedCompareExchange(&work->state, kOpenDone, kOpenRunning) == kOpenAbandoned) {
        // The run gave up on this open: nobody takes the file, and a file it created
        // goes again.
        if (work->result.file != INVALID_HANDLE_VALUE) {
            Discard(work->result.file, work->result.created);
        }
        delete work;
    }
    return 0;
}

// The time limit's state, alive until the process ends: the thread that waits for
// the limit is never stopped.
struct TimeLimit {
    DWORD milliseconds;
    platform::Ending ending;
    bool own = false;
};

// How long the limit's last words may take before the process ends regardless: a
// log on a share that stopped answering must not hold the end. A claim that came
// first gets as long again to end the process itself.
constexpr DWORD kLastWordsMs = 5000;

DWORD WINAPI SayLastWords(LPVOID parameter) {
    auto* limit = static_cast<TimeLimit*>(parameter);
    limit->ending.lastWords(limit->own);
    return 0;
}

DWORD WINAPI WaitForTimeLimit(LPVOID parameter) {
    auto* limit = static_cast<TimeLimit*>(parameter);
    ::Sleep(limit->milliseconds);
    // The claim needs no lock: it is made here even while the run's thread is
    // stuck in the middle of a line.
    const platform::EndClaim claim = limit->ending.claim();
    limit->own = claim.own;
    // A thread of its own for the words: should they fail, the stop's end finds
    // the claim made, and this thread still ends the process with its code.
    const HANDLE words = ::CreateThread(nullptr, 0, &SayLastWords, limit, 0, nullptr);
    if (words != nullptr) {
        ::WaitForSingleObject(words, kLastWordsMs);
    }
    if (!claim.own) {
        ::Sleep(kLastWordsMs);
    }
    ::TerminateProcess(::GetCurrentProcess(), claim.exitCode);
    return 0;
}

// Only SYSTEM and Administrators may open the namespace and the mutex in it. The
// owner is left to the creator's token (SYSTEM or an administrator either way): naming
// one could only add a way for the making to fail.
constexpr wchar_t kRunLockSddl[] = L"D:P(A;;GA;;;SY)(A;;GA;;;BA)";
constexpr wchar_t kNamespaceName[] = L"Velkaro";
constexpr wchar_t kRunLockName[] = L"Velkaro\\RunLock";

// The namespace is looked up by its name and its boundary together, and only a
// process whose token holds every SID of the boundary can create it: one bounded
// by Administrators cannot be made by a user who is not one, and a namespace of
// the same name that such a user makes has another boundary, so it is another
// namespace. Its own access list keeps such a user from opening it.
struct PrivateNamespace {
    HANDLE boundary = nullptr;
    HANDLE handle = nullptr;
    platform::RunLockAttempt failure;
};

platform::RunLockAttempt Unavailable(const char* call) {
    return {platform::RunLockAttempt::State::Unavailable, call, ::GetLastError()};
}

PrivateNamespace OpenNamespace(SECURITY_ATTRIBUTES& attributes) {
    PrivateNamespace space;
    // Wine's stub returns nothing and leaves the last error as it was; the calls
    // after it are not in Wine's kernel32 at all, so nothing past a failure is tried.
    ::SetLastError(ERROR_SUCCESS);
    space.boundary = ::CreateBoundaryDescriptorW(kNamespaceName, 0);
    if (space.boundary == nullptr) {
        space.failure = Unavailable("CreateBoundaryDescriptorW");
        return space;
    }
    std::array<std::uint8_t, SECURITY_MAX_SID_SIZE> administrators{};
    auto size = static_cast<DWORD>(administrators.size());
    if (::CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, administrators.data(), &size) ==
        FALSE) {
        space.failure = Unavailable("CreateWellKnownSid");
        return space;
    }
    if (::AddSIDToBoundaryDescriptor(&space.boundary, administrators.data()) == FALSE) {
        space.failure = Unavailable("AddSIDToBoundaryDescriptor");
        return space;
    }
    // The first run makes the namespace, and it lasts while a process holds it
    // open; a run that finds it made opens it. Between the two another run may
    // have ended and taken it away, so the making is tried again.
    for (int attempt = 0; attempt < 3; ++attempt) {
        space.handle = ::CreatePrivateNamespaceW(&attributes, space.boundary, kNamespaceName);
        if (space.handle != nullptr) {
            return space;
        }
        if (::GetLastError() != ERROR_ALREADY_EXISTS) {
            space.failure = Unavailable("CreatePrivateNamespaceW");
            return space;
        }
        space.handle = ::OpenPrivateNamespaceW(space.boundary, kNamespaceName);
        if (space.handle != nullptr) {
            return space;
        }
        space.failure = Unavailable("OpenPrivateNamespaceW");
    }
    return space;
}

}  // namespace

platform::RunLockAttempt Win32HostServices::OpenRunLock() {
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (::ConvertStringSecurityDescriptorToSecurityDescriptorW(kRunLockSddl, SDDL_REVISION_1,
                                                               &descriptor, nullptr) == FALSE) {
        return Unavailable("ConvertStringSecurityDescriptorToSecurityDescriptorW");
    }
    SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor, FALSE};
    PrivateNamespace space = OpenNamespace(attributes);
    platform::RunLockAttempt result = space.failure;
    if (space.handle != nullptr) {
        // Not owned at its making: the wait below takes it, the same way for the
        // run that made it and for one that found it.
        ::SetLastError(ERROR_SUCCESS);
        runLock_ = ::CreateMutexW(&attributes, FALSE, kRunLockName);
        result = runLock_ != nullptr ? platform::RunLockAttempt{} : Unavailable("CreateMutexW");
        // The namespace handle stays open: closing it would let a later run make
        // a new namespace beside the mutex this run holds.
    }
    if (space.boundary != nullptr) {
        ::DeleteBoundaryDescriptor(space.boundary);
    }
    ::LocalFree(descriptor);
    return result;
}

platform::RunLockAttempt Win32HostServices::TakeRunLock(std::uint32_t milliseconds) {
    if (held_) {
        return {};
    }
    if (runLock_ == nullptr) {
        const platform::RunLockAttempt opened = OpenRunLock();
        if (opened.state != platform::RunLockAttempt::State::Held) {
            return opened;
        }
    }
    // An abandoned mutex (a run that ended without letting go, as every run does
    // in the end) is taken as well; the process's end lets go of it.
    switch (::WaitForSingleObject(runLock_, milliseconds)) {
        case WAIT_OBJECT_0:
        case WAIT_ABANDONED:
            held_ = true;
            return {};
        case WAIT_TIMEOUT:
            return platform::RunLockAttempt::Busy();
        default:
            return Unavailable("WaitForSingleObject");
    }
}

std::uint64_t Win32HostServices::NowMs() { return ::GetTickCount64(); }

void Win32HostServices::StartTimeLimit(std::uint32_t milliseconds, platform::Ending ending) {
    auto* limit = new TimeLimit{milliseconds, std::move(ending)};
    const HANDLE thread = ::CreateThread(nullptr, 0, &WaitForTimeLimit, limit, 0, nullptr);
    if (thread == nullptr) {
        // Without its thread the run has no time limit, as a run without arguments.
        delete limit;
        return;
    }
    ::CloseHandle(thread);
}

std::string Win32HostServices::ProgramVersion() const { return VELKARO_VERSION; }

platform::LocalDateTime Win32HostServices::LocalNow() const {
    SYSTEMTIME utc{};
    ::GetSystemTime(&utc);
    SYSTEMTIME local = utc;
    // The zone's rule for this very moment, daylight saving time included; the
    // offset is what the conversion moved the clock by.
    if (::SystemTimeToTzSpecificLocalTime(nullptr, &utc, &local) == FALSE) {
        local = utc;
    }
    constexpr std::int64_t kTicksPerMinute = 60LL * 10'000'000LL;
    return platform::LocalDateTime{local.wYear,
                                   local.wMonth,
                                   local.wDay,
                                   local.wHour,
                                   local.wMinute,
                                   local.wSecond,
                                   static_cast<int>((Ticks(local) - Ticks(utc)) / kTicksPerMinute)};
}

std::string Win32HostServices::ComputerName() const {
    std::array<wchar_t, MAX_COMPUTERNAME_LENGTH + 1> name{};
    auto size = static_cast<DWORD>(name.size());
    if (::GetComputerNameW(name.data(), &size) == FALSE) {
        return {};
    }
    return WideToUtf8(std::wstring_view(name.data(), size));
}

std::unique_ptr<platform::OutputFile> Win32HostServices::CreateOutputFile(
    std::string_view fileName, platform::FileOpenFailure& failure) {
    failure = {};
    const std::optional<std::wstring> full = FullPathName(Utf8ToWide(fileName));
    if (!full) {
        failure.systemError = ::GetLastError();
        return nullptr;
    }
    const std::optional<std::size_t> rootLength = RootLength(*full);
    if (!rootLength || NamesPipeShare(*full, *rootLength)) {
        failure.refusal = platform::FileRefusal::NotADiskFile;
        return nullptr;
    }
    OpenWork* const work = new OpenWork{*full, *rootLength};
    const HANDLE thread = ::CreateThread(nullptr, 0, &OpenInThread, work, 0, nullptr);
    if (thread == nullptr) {
        failure.systemError = ::GetLastError();
        delete work;
        return nullptr;
    }
    // The open runs on a thread of its own, so that one that stalls (an oplock
    // another program holds, a share that stopped answering) can be cancelled and
    // left behind, rather than hold the run until its time limit.
    const bool stalled = ::WaitForSingleObject(thread, platform::kFileOpenLimitMs) != WAIT_OBJECT_0;
    if (stalled) {
        ::CancelSynchronousIo(thread);
        ::WaitForSingleObject(thread, kCancelledOpenWaitMs);
    }
    ::CloseHandle(thread);
    if (::InterlockedCompareExchange(&work->state, kOpenAbandoned, kOpenRunning) == kOpenRunning) {
        // Still under way: the thread closes what it gets, and frees the work.
        failure.refusal = platform::FileRefusal::OpenStalled;
        return nullptr;
    }
    const OpenResult result = work->result;
    delete work;
    if (stalled) {
        // Ended only after the bound, perhaps by the cancel: it counts as stalled
        // whatever it found, and what it opened goes.
        if (result.file != INVALID_HANDLE_VALUE) {
            Discard(result.file, result.created);
        }
        failure.refusal = platform::FileRefusal::OpenStalled;
        return nullptr;
    }
    failure = result.failure;
    if (result.file == INVALID_HANDLE_VALUE) {
        return nullptr;
    }
    if (!result.created && ::SetEndOfFile(result.file) == FALSE) {
        failure.systemError = ::GetLastError();
        ::CloseHandle(result.file);
        return nullptr;
    }
    return std::make_unique<Win32OutputFile>(result.file, result.keepsOwners);
}

}  // namespace velkaro::win32
