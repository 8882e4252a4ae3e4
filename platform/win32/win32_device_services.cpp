/*
 * Implements the device seam over SetupAPI and kernel32. Each method converts the seam's records
 * and handles to the system's by byte copy or pointer cast, makes one system call, and stores
 * GetLastError into savedError_ at once. It then converts results and out-parameters back. The
 * static asserts at the top make those copies and casts valid, so a change to a seam record fails
 * the build rather than the run. A watchdog is started on the thread that will make a blocking
 * call and stopped after it; its own thread cancels that thread's synchronous I/O once time is up,
 * and StopIoWatchdog joins it and reports whether a cancel took.
 */
#include "platform/win32/win32_device_services.h"

#include <windows.h>
// setupapi.h needs the types of windows.h first.
#include <setupapi.h>

#include <cstddef>
#include <cstring>

#include "platform/win32/preserve_last_error.h"
#include "platform/win32/text_convert.h"

namespace velkaro::win32 {

namespace {

using platform::DeviceInterfaceData;
using platform::Guid;
using platform::Handle;
using platform::Overlapped;

// The seam's records are handed to the system as they are (the overlapped record
// even outlives the call that passes it), so their layout must be the system's.
static_assert(sizeof(Handle) == sizeof(HANDLE));
// HDEVINFO is a pointer too, so one Handle type carries device information sets as well as files
// and events.
static_assert(sizeof(Handle) == sizeof(HDEVINFO));

// Field by field as well as in size, since ToSystem copies the bytes of a Guid straight into a
// GUID.
static_assert(sizeof(Guid) == sizeof(GUID));
static_assert(alignof(Guid) == alignof(GUID));
static_assert(offsetof(Guid, Data1) == offsetof(GUID, Data1));
static_assert(offsetof(Guid, Data2) == offsetof(GUID, Data2));
static_assert(offsetof(Guid, Data3) == offsetof(GUID, Data3));
static_assert(offsetof(Guid, Data4) == offsetof(GUID, Data4));

// No alignment check here: this record is copied with memcpy rather than passed in place. Reserved
// is pointer-sized, which is why the size differs by bitness below.
static_assert(sizeof(DeviceInterfaceData) == sizeof(SP_DEVICE_INTERFACE_DATA));
static_assert(offsetof(DeviceInterfaceData, cbSize) == offsetof(SP_DEVICE_INTERFACE_DATA, cbSize));
static_assert(offsetof(DeviceInterfaceData, InterfaceClassGuid) ==
              offsetof(SP_DEVICE_INTERFACE_DATA, InterfaceClassGuid));
static_assert(offsetof(DeviceInterfaceData, Flags) == offsetof(SP_DEVICE_INTERFACE_DATA, Flags));
static_assert(offsetof(DeviceInterfaceData, Reserved) ==
              offsetof(SP_DEVICE_INTERFACE_DATA, Reserved));

// Unlike the other records, this one is passed by pointer cast, not copied, so the system writes
// its status into the caller's own memory while an overlapped read is under way.
static_assert(sizeof(Overlapped) == sizeof(OVERLAPPED));
static_assert(alignof(Overlapped) == alignof(OVERLAPPED));
static_assert(offsetof(Overlapped, Internal) == offsetof(OVERLAPPED, Internal));
static_assert(offsetof(Overlapped, InternalHigh) == offsetof(OVERLAPPED, InternalHigh));
static_assert(offsetof(Overlapped, Offset) == offsetof(OVERLAPPED, Offset));
static_assert(offsetof(Overlapped, OffsetHigh) == offsetof(OVERLAPPED, OffsetHigh));
static_assert(offsetof(Overlapped, hEvent) == offsetof(OVERLAPPED, hEvent));

// The discovery code writes these sizes into the records it passes; a 32-bit
// process must see the values that 32-bit SetupAPI checks against.
#if defined(_WIN64)
static_assert(sizeof(SP_DEVICE_INTERFACE_DATA) == 32);
// The detail header is a DWORD followed by one character of path. 32-bit SetupAPI packs it to 5
// bytes and 64-bit pads it to 8, and cbSize must carry that exact value, not the size of the
// buffer.
static_assert(sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A) == 8);
#else
static_assert(sizeof(SP_DEVICE_INTERFACE_DATA) == 28);
static_assert(sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A) == 5);
#endif
// The path text starts 4 bytes into the caller's buffer on either bitness: of a 100-byte buffer,
// 96 bytes are left for the path.
static_assert(offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_A, DevicePath) == 4);

// Plain casts between same-sized types, so a handle makes the round trip through the seam
// unchanged, INVALID_HANDLE_VALUE included.
HANDLE ToSystem(Handle handle) { return reinterpret_cast<HANDLE>(handle); }
HDEVINFO ToDeviceInfoSet(Handle handle) { return reinterpret_cast<HDEVINFO>(handle); }
Handle FromSystem(HANDLE handle) { return reinterpret_cast<Handle>(handle); }
LPOVERLAPPED ToSystem(Overlapped* overlapped) { return reinterpret_cast<LPOVERLAPPED>(overlapped); }

// memcpy rather than a cast keeps the copy within the language's aliasing rules; the asserts above
// make each field land on its counterpart.
GUID ToSystem(const Guid& guid) {
    GUID out;
    std::memcpy(&out, &guid, sizeof out);
    return out;
}

// The copy includes cbSize as the caller wrote it, so the caller must have set it to
// InterfaceDataSize() before the call.
SP_DEVICE_INTERFACE_DATA ToSystem(const DeviceInterfaceData& data) {
    SP_DEVICE_INTERFACE_DATA out;
    std::memcpy(&out, &data, sizeof out);
    return out;
}

// Copies back even when the call failed, so the caller sees whatever the system left in the
// record.
void FromSystem(const SP_DEVICE_INTERFACE_DATA& data, DeviceInterfaceData& out) {
    std::memcpy(&out, &data, sizeof out);
}

// Out-parameters go through a DWORD that starts with the caller's value, so a call
// that leaves its out-parameter alone leaves the caller's alone too.
DWORD InitialValue(const std::uint32_t* value) { return value != nullptr ? *value : 0; }
// Skipped for a null out-parameter. The system then got null as well, except in
// GetOverlappedResult, which always gets the local.
void CopyBack(std::uint32_t* out, DWORD value) {
    if (out != nullptr) {
        *out = static_cast<std::uint32_t>(value);
    }
}

}  // namespace

// Shared by two threads. The watched thread creates and later frees it; the watchdog thread only
// reads its handles and timeout and writes cancelled. The join in StopIoWatchdog puts the free
// after the watchdog's last access.
struct Win32DeviceServices::Watchdog {
    HANDLE thread = nullptr;
    // Set when the watched call has ended and the watchdog must stop.
    HANDLE stop = nullptr;
    // The thread whose call is watched, with the right to cancel its I/O.
    HANDLE watched = nullptr;
    // Time from the start to the first cancel: 0 cancels at once unless stop is already set, and
    // INFINITE never cancels.
    DWORD milliseconds = 0;
    // Written only by the watchdog thread with an interlocked store, and read only after that
    // thread has ended.
    volatile LONG cancelled = 0;

    // Also runs on the early return in StartIoWatchdog, closing whichever handles were made there.
    ~Watchdog() {
        for (HANDLE handle : {thread, stop, watched}) {
            if (handle != nullptr) {
                ::CloseHandle(handle);
            }
        }
    }

    // The record outlives this thread because StopIoWatchdog waits for the thread before freeing
    // it.
    static DWORD WINAPI Run(LPVOID parameter) {
        auto* self = static_cast<Watchdog*>(parameter);
        // WAIT_OBJECT_0 means the call ended in time; a failed wait also ends the watchdog without
        // a cancel.
        if (::WaitForSingleObject(self->stop, self->milliseconds) != WAIT_TIMEOUT) {
            return 0;
        }
        // A driver may take the cancel only once its request is queued, or not at
        // once: try again every second until the call has ended.
        do {
            // TRUE only when a pending request was found and cancelled, so cancelled records that
            // at least one cancel took. With milliseconds 3000, a read still pending at 3 s is
            // cancelled on the first pass; if the driver does not take it, passes follow at 4 s, 5
            // s and so on until stop is set.
            if (::CancelSynchronousIo(self->watched) != FALSE) {
                ::InterlockedExchange(&self->cancelled, 1);
            }
        } while (::WaitForSingleObject(self->stop, 1000) == WAIT_TIMEOUT);
        return 0;
    }
};

Win32DeviceServices::Win32DeviceServices() = default;
// Joins any running watchdog, so its thread never reads a freed record after the services are
// gone.
Win32DeviceServices::~Win32DeviceServices() { StopIoWatchdog(); }

// Must run on the thread that will make the watched call, because OpenThread takes the current
// thread's id. The guard hands back the last-error value the preceding device call left, undoing
// the set-up calls below.
void Win32DeviceServices::StartIoWatchdog(std::uint32_t milliseconds) {
    const PreserveLastError keep;
    // One watchdog at a time: a previous one is stopped and its cancel result dropped.
    StopIoWatchdog();
    auto watchdog = std::make_unique<Watchdog>();
    watchdog->milliseconds = milliseconds;
    // THREAD_TERMINATE is the access right CancelSynchronousIo needs on the target thread.
    watchdog->watched = ::OpenThread(THREAD_TERMINATE, FALSE, ::GetCurrentThreadId());
    watchdog->stop = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    // On failure the unique_ptr's destructor closes whichever handle was made and watchdog_ stays
    // empty, so the call runs without a limit.
    if (watchdog->watched == nullptr || watchdog->stop == nullptr) {
        return;
    }
    // The raw pointer stays valid after the move below, which moves ownership, not the record.
    watchdog->thread = ::CreateThread(nullptr, 0, &Watchdog::Run, watchdog.get(), 0, nullptr);
    // Without its thread the call simply has no time limit, as in a run without
    // arguments.
    if (watchdog->thread != nullptr) {
        watchdog_ = std::move(watchdog);
    }
}

// Returns false when nothing was running, so after a failed start the caller sees no cancel.
bool Win32DeviceServices::StopIoWatchdog() {
    if (watchdog_ == nullptr) {
        return false;
    }
    // Made after the empty check; SetEvent and the wait below would otherwise change the thread's
    // last error.
    const PreserveLastError keep;
    ::SetEvent(watchdog_->stop);
    ::WaitForSingleObject(watchdog_->thread, INFINITE);
    // Read after the join, when the watchdog thread's last write to cancelled is done.
    const bool cancelled = watchdog_->cancelled != 0;
    // The order is stop, join, free. Freeing first would close the handles Run is still waiting
    // on.
    watchdog_.reset();
    return cancelled;
}

// Called right after each wrapped call, before any conversion or copy that could touch the
// thread's last error.
void Win32DeviceServices::SaveLastError() {
    savedError_ = static_cast<std::uint32_t>(::GetLastError());
}

std::uint32_t Win32DeviceServices::SavedErrorCode() const { return savedError_; }

// Saved as well, so SavedErrorCode reports a code the caller sets by hand the same way as one a
// call left.
void Win32DeviceServices::SetLastError(std::uint32_t code) {
    ::SetLastError(static_cast<DWORD>(code));
    SaveLastError();
}

// The enumerator and parent window are always null; flags pass through unchanged.
Handle Win32DeviceServices::SetupDiGetClassDevsA(const Guid& classGuid, std::uint32_t flags) {
    const GUID guid = ToSystem(classGuid);
    const HDEVINFO set = ::SetupDiGetClassDevsA(&guid, nullptr, nullptr, flags);
    SaveLastError();
    return FromSystem(set);
}

// The device-info filter is always null, so the enumeration walks every member of the set.
// memberIndex counts from 0, and the caller stops at the first failure, ERROR_NO_MORE_ITEMS past
// the last member.
bool Win32DeviceServices::SetupDiEnumDeviceInterfaces(Handle deviceInfoSet,
                                                      const Guid& interfaceClassGuid,
                                                      std::uint32_t memberIndex,
                                                      DeviceInterfaceData& data) {
    const GUID guid = ToSystem(interfaceClassGuid);
    SP_DEVICE_INTERFACE_DATA interfaceData = ToSystem(data);
    const BOOL ok = ::SetupDiEnumDeviceInterfaces(ToDeviceInfoSet(deviceInfoSet), nullptr, &guid,
                                                  memberIndex, &interfaceData);
    SaveLastError();
    FromSystem(interfaceData, data);
    return ok != FALSE;
}

// Usually called twice: first with detail null and detailSize 0 to learn requiredSize, then with a
// buffer of that size whose first DWORD holds DetailDataHeaderSize().
bool Win32DeviceServices::SetupDiGetDeviceInterfaceDetailA(Handle deviceInfoSet,
                                                           const DeviceInterfaceData& data,
                                                           std::uint8_t* detail,
                                                           std::uint32_t detailSize,
                                                           std::uint32_t* requiredSize) {
    SP_DEVICE_INTERFACE_DATA interfaceData = ToSystem(data);
    DWORD required = InitialValue(requiredSize);
    // The caller's buffer starts with the record's size field and is the record.
    const BOOL ok = ::SetupDiGetDeviceInterfaceDetailA(
        ToDeviceInfoSet(deviceInfoSet), &interfaceData,
        reinterpret_cast<PSP_DEVICE_INTERFACE_DETAIL_DATA_A>(detail), detailSize,
        requiredSize != nullptr ? &required : nullptr, nullptr);
    SaveLastError();
    CopyBack(requiredSize, required);
    return ok != FALSE;
}

bool Win32DeviceServices::SetupDiDestroyDeviceInfoList(Handle deviceInfoSet) {
    const BOOL ok = ::SetupDiDestroyDeviceInfoList(ToDeviceInfoSet(deviceInfoSet));
    SaveLastError();
    return ok != FALSE;
}

// No security attributes and no template file: those parameters are always null.
Handle Win32DeviceServices::CreateFileA(const char* fileName, std::uint32_t desiredAccess,
                                        std::uint32_t shareMode, std::uint32_t creationDisposition,
                                        std::uint32_t flagsAndAttributes) {
    const HANDLE handle = ::CreateFileA(fileName, desiredAccess, shareMode, nullptr,
                                        creationDisposition, flagsAndAttributes, nullptr);
    SaveLastError();
    return FromSystem(handle);
}

bool Win32DeviceServices::CloseHandle(Handle handle) {
    const BOOL ok = ::CloseHandle(ToSystem(handle));
    SaveLastError();
    return ok != FALSE;
}

bool Win32DeviceServices::CancelIo(Handle handle) {
    const BOOL ok = ::CancelIo(ToSystem(handle));
    SaveLastError();
    return ok != FALSE;
}

Handle Win32DeviceServices::CreateEventA(bool manualReset, bool initialState, const char* name) {
    const HANDLE event =
        ::CreateEventA(nullptr, manualReset ? TRUE : FALSE, initialState ? TRUE : FALSE, name);
    SaveLastError();
    return FromSystem(event);
}

bool Win32DeviceServices::ResetEvent(Handle event) {
    const BOOL ok = ::ResetEvent(ToSystem(event));
    SaveLastError();
    return ok != FALSE;
}

bool Win32DeviceServices::ReadFile(Handle file, void* buffer, std::uint32_t bytesToRead,
                                   std::uint32_t* bytesRead, Overlapped* overlapped) {
    // The system only writes the count while the call runs; the record and the
    // buffer are the caller's own memory, written until the read has ended.
    DWORD count = InitialValue(bytesRead);
    // A read that goes pending returns false with ERROR_IO_PENDING saved. Its count then comes
    // from GetOverlappedResult, and the buffer must stay alive until that reports the end.
    const BOOL ok = ::ReadFile(ToSystem(file), buffer, bytesToRead,
                               bytesRead != nullptr ? &count : nullptr, ToSystem(overlapped));
    SaveLastError();
    CopyBack(bytesRead, count);
    return ok != FALSE;
}

bool Win32DeviceServices::WriteFile(Handle file, const void* buffer, std::uint32_t bytesToWrite,
                                    std::uint32_t* bytesWritten) {
    DWORD count = InitialValue(bytesWritten);
    // No overlapped record is passed, so the write ends before the call returns, which is the kind
    // of call the watchdog can cancel.
    const BOOL ok = ::WriteFile(ToSystem(file), buffer, bytesToWrite,
                                bytesWritten != nullptr ? &count : nullptr, nullptr);
    SaveLastError();
    CopyBack(bytesWritten, count);
    return ok != FALSE;
}

// Returns the raw wait code (WAIT_OBJECT_0, WAIT_TIMEOUT, WAIT_FAILED and so on) for the caller to
// compare.
std::uint32_t Win32DeviceServices::WaitForSingleObject(Handle handle, std::uint32_t milliseconds) {
    const DWORD result = ::WaitForSingleObject(ToSystem(handle), milliseconds);
    SaveLastError();
    return static_cast<std::uint32_t>(result);
}

bool Win32DeviceServices::GetOverlappedResult(Handle file, Overlapped* overlapped,
                                              std::uint32_t* bytesTransferred, bool wait) {
    DWORD count = InitialValue(bytesTransferred);
    // The count pointer is always passed here, so a null bytesTransferred only skips the copy
    // back.
    const BOOL ok =
        ::GetOverlappedResult(ToSystem(file), ToSystem(overlapped), &count, wait ? TRUE : FALSE);
    SaveLastError();
    CopyBack(bytesTransferred, count);
    return ok != FALSE;
}

// The message source and argument list are always null. The result is the count of characters
// stored, 0 on failure, with the reason saved.
std::uint32_t Win32DeviceServices::FormatMessageA(std::uint32_t flags, std::uint32_t messageId,
                                                  std::uint32_t languageId, char* buffer,
                                                  std::uint32_t size) {
    const DWORD stored =
        ::FormatMessageA(flags, nullptr, messageId, languageId, buffer, size, nullptr);
    SaveLastError();
    return static_cast<std::uint32_t>(stored);
}

// Sleep reports no error, so this saves whatever last error was already in place.
void Win32DeviceServices::Sleep(std::uint32_t milliseconds) {
    ::Sleep(milliseconds);
    SaveLastError();
}

// The system's record sizes as this build sees them, for the caller to write into cbSize.
std::uint32_t Win32DeviceServices::InterfaceDataSize() const {
    return static_cast<std::uint32_t>(sizeof(SP_DEVICE_INTERFACE_DATA));
}

std::uint32_t Win32DeviceServices::DetailDataHeaderSize() const {
    return static_cast<std::uint32_t>(sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A));
}

// Two conversions through UTF-16; an empty input or a failed step gives an empty string. The byte
// 0xE9 in code page 1252 becomes U+00E9 and then the two UTF-8 bytes C3 A9.
std::string Win32DeviceServices::AnsiToText(std::string_view ansi) const {
    return FromWide(ToWide(ansi, CP_ACP), CP_UTF8);
}

// No flags and no default character are passed, so characters the ANSI code page lacks are
// replaced by the system's default character rather than failing the conversion.
std::string Win32DeviceServices::TextToAnsi(std::string_view text) const {
    return FromWide(ToWide(text, CP_UTF8), CP_ACP);
}

}  // namespace velkaro::win32
