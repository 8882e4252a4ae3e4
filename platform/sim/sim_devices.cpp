/*
 * Implements every simulated device call in one frame. Begin logs the call and fires what is
 * already due. The body checks the arguments and hands the work to the bus, the kernel objects or
 * the printers. Finish, or Fail after setting the last error, fires what is due again and saves
 * the last error. Every virtual wait goes through RunTimeline, which merges the run's time limit
 * into the printers' happenings.
 */
#include "platform/sim/sim_devices.h"

#include <utility>

#include "platform/sim/sim_code_page.h"

namespace velkaro::sim {

using platform::Guid;
using platform::Handle;
using platform::Overlapped;

namespace {

using platform::kErrorIoIncomplete;
using platform::kErrorNoAccess;
using platform::kErrorPathNotFound;

// Access mask bits: GENERIC_ALL grants both reading and writing, and so does the matching
// FILE_*_DATA bit.
constexpr std::uint32_t kGenericAll = 0x10000000u;
constexpr std::uint32_t kFileReadData = 0x1;
constexpr std::uint32_t kFileWriteData = 0x2;

// Only sizes the reservation of the call log; a run that makes more calls still grows the log.
constexpr std::size_t kCallsPerInterface = 8;

// Only NTSTATUS values with the top bit set (warning or error) count as failure. STATUS_PENDING
// (0x103) therefore counts as success.
bool NtSuccess(std::uintptr_t status) { return (status & 0x80000000u) == 0; }

}  // namespace

// timeline_ is built before printers_ and only keeps a reference to it, so nothing reads the
// printers while they are unbuilt.
SimDevices::SimDevices(worlds::WorldSetup world, SimOptions options)
    : world_(std::move(world)),
      timeline_(printers_),
      thread_(clock_),
      kernel_(clock_, timeline_, thread_, world_.createEventFailures),
      printers_(world_.interfaces, clock_, kernel_),
      bus_(world_.interfaces, world_.classDevsError, options.sizes, kernel_, thread_),
      messages_(std::move(options.texts), thread_),
      recordCalls_(options.recordCalls) {
    // The bus asks the printers whether an interface is present. The lambda captures this, which
    // is one reason copying is deleted.
    bus_.SetPresence(
        [this](std::size_t interface) { return printers_.InterfacePresent(interface); });
    // Discovery makes three calls for every interface, and serving a printer a few
    // more. Room for them from the start spares copying a long log as it grows;
    // room that a run does not use is never touched.
    if (recordCalls_) {
        calls_.reserve(kCallsPerInterface * world_.interfaces.size());
    }
}

// The counter advances on every call, failing or not, and the map is keyed by the zero-based
// index. With {{1, 5}}, the first call passes and the second fails with error 5.
std::optional<std::uint32_t> SimDevices::ScriptedFailure(
    const std::map<std::uint32_t, std::uint32_t>& failures, std::uint32_t& calls) {
    const auto it = failures.find(calls++);
    return it != failures.end() ? std::optional<std::uint32_t>(it->second) : std::nullopt;
}

// Recording comes before the settle, so the log holds calls in the order the program made them.
void SimDevices::Begin(std::string_view name, std::initializer_list<std::uint64_t> args,
                       std::string_view text) {
    if (recordCalls_) {
        calls_.push_back(CallRecord{name, CallArgs(args), std::string(text)});
    }
    clock_.Settle(timeline_);
}

// The last error is saved after the settle, so it is the value the thread holds as the call
// returns.
template <typename T>
T SimDevices::Finish(T result) {
    clock_.Settle(timeline_);
    savedError_ = thread_.LastError();
    return result;
}

// The error is set before Finish so that Finish saves it.
template <typename T>
T SimDevices::Fail(std::uint32_t error, T result) {
    thread_.SetLastError(error);
    return Finish(result);
}

// --- SetupAPI ---------------------------------------------------------------

Handle SimDevices::SetupDiGetClassDevsA(const Guid& classGuid, std::uint32_t flags) {
    Begin("SetupDiGetClassDevsA", {flags});
    // A scripted failure is taken before the bus is asked, so the bus never sees the failing call.
    if (const auto error = ScriptedFailure(world_.failingClassDevs, classDevsCalls_)) {
        return Fail(*error, platform::kInvalidHandleValue);
    }
    return Finish(bus_.GetClassDevs(classGuid, flags));
}

bool SimDevices::SetupDiEnumDeviceInterfaces(Handle deviceInfoSet, const Guid& interfaceClassGuid,
                                             std::uint32_t memberIndex,
                                             platform::DeviceInterfaceData& data) {
    Begin("SetupDiEnumDeviceInterfaces", {deviceInfoSet, memberIndex});
    return Finish(bus_.EnumDeviceInterfaces(deviceInfoSet, interfaceClassGuid, memberIndex, data));
}

bool SimDevices::SetupDiGetDeviceInterfaceDetailA(Handle deviceInfoSet,
                                                  const platform::DeviceInterfaceData& data,
                                                  std::uint8_t* detail, std::uint32_t detailSize,
                                                  std::uint32_t* requiredSize) {
    Begin("SetupDiGetDeviceInterfaceDetailA", {deviceInfoSet, detailSize});
    return Finish(
        bus_.GetDeviceInterfaceDetail(deviceInfoSet, data, detail, detailSize, requiredSize));
}

bool SimDevices::SetupDiDestroyDeviceInfoList(Handle deviceInfoSet) {
    Begin("SetupDiDestroyDeviceInfoList", {deviceInfoSet});
    return Finish(bus_.DestroyDeviceInfoList(deviceInfoSet));
}

// --- kernel32 -----------------------------------------------------------------

Handle SimDevices::CreateFileA(const char* fileName, std::uint32_t desiredAccess,
                               std::uint32_t shareMode, std::uint32_t creationDisposition,
                               std::uint32_t flagsAndAttributes) {
    // A null name is recorded as empty text and fails with path-not-found.
    const std::string path = fileName != nullptr ? fileName : "";
    Begin("CreateFileA", {desiredAccess, shareMode, creationDisposition, flagsAndAttributes}, path);
    if (path.empty()) {
        return Fail(kErrorPathNotFound, platform::kInvalidHandleValue);
    }
    // A device path names one interface of the bus, and a printer answers there
    // or the interface's own open error comes back.
    const auto iface = bus_.InterfaceAt(path);
    // A path on no interface fails with file-not-found. An interface without a printer fails with
    // the error the world gives that interface for opening.
    const auto printer = iface ? printers_.OfInterface(*iface) : std::nullopt;
    if (!printer) {
        return Fail(iface ? world_.interfaces[*iface].openError : platform::kErrorFileNotFound,
                    platform::kInvalidHandleValue);
    }
    // The printer itself may refuse the open, for example while it is busy; its error is returned
    // as is.
    if (const auto refused = printers_.Open(*printer)) {
        return Fail(*refused, platform::kInvalidHandleValue);
    }
    const Handle handle = kernel_.OpenFile(FileObject{
        *printer, (flagsAndAttributes & platform::kFileFlagOverlapped) != 0,
        (desiredAccess & (platform::kGenericRead | kGenericAll | kFileReadData)) != 0,
        (desiredAccess & (platform::kGenericWrite | kGenericAll | kFileWriteData)) != 0});
    // Success sets the last error to 0 explicitly, so a stale error never survives a successful
    // open.
    thread_.SetLastError(platform::kErrorSuccess);
    return Finish(handle);
}

bool SimDevices::CloseHandle(Handle handle) {
    Begin("CloseHandle", {handle});
    // Scripted close failures come first, even for handles that are not open, and each close
    // advances the counter.
    if (const auto error = ScriptedFailure(world_.failingCloses, closeCalls_)) {
        return Fail(*error, false);
    }
    // The current-process pseudo handle: closing it is allowed and does nothing.
    if (handle == platform::kInvalidHandleValue) {
        return Finish(true);
    }
    // The printers hear of the close while the handle is still open, and the kernel object goes
    // only after that.
    if (const FileObject* file = kernel_.File(handle)) {
        printers_.Closed(file->device, handle);
        kernel_.CloseFile(handle);
        return Finish(true);
    }
    // A handle that is neither a file nor an event fails with invalid-handle.
    if (kernel_.CloseEvent(handle)) {
        return Finish(true);
    }
    return Fail(platform::kErrorInvalidHandle, false);
}

bool SimDevices::CancelIo(Handle handle) {
    Begin("CancelIo", {handle});
    const FileObject* file = kernel_.File(handle);
    if (file == nullptr) {
        return Fail(platform::kErrorInvalidHandle, false);
    }
    // The handle is checked first, so only cancels on open files advance the scripted-failure
    // counter.
    if (const auto error = ScriptedFailure(world_.failingCancels, cancelCalls_)) {
        return Fail(*error, false);
    }
    printers_.Cancel(file->device, handle);
    return Finish(true);
}

Handle SimDevices::CreateEventA(bool manualReset, bool initialState, const char* name) {
    // A named event fails with a null handle rather than INVALID_HANDLE_VALUE, and it is logged as
    // a violation.
    const std::string eventName = name != nullptr ? name : "";
    Begin("CreateEventA", {manualReset, initialState}, eventName);
    if (!eventName.empty()) {
        thread_.Violation("CreateEventA named \"" + eventName +
                          "\": only unnamed events are modelled");
        return Fail(platform::kErrorInvalidParameter, platform::kNullHandle);
    }
    return Finish(kernel_.CreateEvent(manualReset, initialState));
}

bool SimDevices::ResetEvent(Handle event) {
    Begin("ResetEvent", {event});
    EventObject* object = kernel_.Event(event);
    if (object == nullptr) {
        return Fail(platform::kErrorInvalidHandle, false);
    }
    // Only the signalled state changes; whether the event is manual-reset plays no part here.
    object->signalled = false;
    return Finish(true);
}

// ReadFile stores STATUS_PENDING in OVERLAPPED::Internal before anything else,
// exactly like kernel32, so a read that fails at once (bad handle) leaves the
// record marked pending. GetOverlappedResult then waits on the record's event (or
// on the file when hEvent is 0) and, as Windows does, reports success with the
// stale InternalHigh once that object is signalled.
bool SimDevices::ReadFile(Handle file, void* buffer, std::uint32_t bytesToRead,
                          std::uint32_t* bytesRead, Overlapped* overlapped) {
    Begin("ReadFile", {file, bytesToRead});
    // The count is zeroed first, so every failure below leaves 0 in it.
    if (bytesRead != nullptr) {
        *bytesRead = 0;
    }
    if (overlapped != nullptr) {
        // A record whose read is still pending is refused before it is marked pending again.
        if (printers_.IsPending(overlapped)) {
            thread_.Violation("ReadFile reuses an OVERLAPPED record whose read is still pending");
            return Fail(platform::kErrorInvalidParameter, false);
        }
        overlapped->Internal = kStatusPending;
    }
    FileObject* f = kernel_.File(file);
    if (f == nullptr) {
        return Fail(platform::kErrorInvalidHandle, false);
    }
    // Only overlapped reads on handles opened for overlapped I/O are modelled; either mismatch is
    // a violation.
    if (overlapped == nullptr || !f->overlapped) {
        thread_.Violation(overlapped == nullptr
                              ? "ReadFile without an OVERLAPPED record on an overlapped handle"
                              : "overlapped ReadFile on a handle opened for synchronous I/O");
        return Fail(platform::kErrorInvalidParameter, false);
    }
    const Handle event = overlapped->hEvent;
    // A null hEvent is allowed, and completion then signals the file; any other value must name a
    // live event.
    if (event != platform::kNullHandle && kernel_.Event(event) == nullptr) {
        return Fail(platform::kErrorInvalidHandle, false);
    }
    if (!f->canRead) {
        return Fail(platform::kErrorAccessDenied, false);
    }
    // A null buffer is allowed only for a read of zero bytes.
    if (buffer == nullptr && bytesToRead > 0) {
        thread_.Violation("ReadFile into a null buffer");
        return Fail(kErrorNoAccess, false);
    }
    // The outcome carries an error, or a count when the read completed at once, or neither when
    // the read stays pending and completes later in virtual time.
    const auto outcome = printers_.Read(f->device, file, buffer, bytesToRead, overlapped, event);
    if (outcome.error) {
        return Fail(*outcome.error, false);
    }
    if (!outcome.count) {
        // A pending read returns false with ERROR_IO_PENDING; the caller collects the result
        // through GetOverlappedResult.
        return Fail(platform::kErrorIoPending, false);
    }
    if (bytesRead != nullptr) {
        *bytesRead = *outcome.count;
    }
    return Finish(true);
}

bool SimDevices::WriteFile(Handle file, const void* buffer, std::uint32_t bytesToWrite,
                           std::uint32_t* bytesWritten) {
    Begin("WriteFile", {file, bytesToWrite});
    if (bytesWritten != nullptr) {
        *bytesWritten = 0;
    }
    const FileObject* f = kernel_.File(file);
    if (f == nullptr) {
        return Fail(platform::kErrorInvalidHandle, false);
    }
    // Writes are modelled only as synchronous calls on handles opened without the overlapped flag.
    if (f->overlapped) {
        thread_.Violation("WriteFile without an OVERLAPPED record on an overlapped handle");
        return Fail(platform::kErrorInvalidParameter, false);
    }
    if (!f->canWrite) {
        return Fail(platform::kErrorAccessDenied, false);
    }
    if (buffer == nullptr && bytesToWrite > 0) {
        thread_.Violation("WriteFile from a null buffer");
        return Fail(kErrorNoAccess, false);
    }
    const auto outcome = printers_.Write(f->device, file, buffer, bytesToWrite);
    // A printer that takes nothing makes the write block. Whether a cancel can end it depends on
    // the printer that serves this file.
    if (outcome.hangs) {
        return HangingWrite(!CancelNeverEnds(f->device));
    }
    if (outcome.error) {
        return Fail(*outcome.error, false);
    }
    if (bytesWritten != nullptr) {
        *bytesWritten = outcome.taken;
    }
    return Finish(true);
}

// The write blocks the thread until something cancels it. The watchdog does, once
// its time is up, unless the printer ignores cancels; without one nothing ever
// will. Only the run's time limit, when it has one, ends the wait for ever.
bool SimDevices::HangingWrite(bool cancelTakes) {
    // The clock runs the watchdog's full time, firing what falls due, the time limit included. The
    // write then ends as aborted, and StopIoWatchdog reports that.
    if (watchdogMs_ && cancelTakes) {
        clock_.RunUntil(timeline_, clock_.Now() + *watchdogMs_, [] { return false; });
        watchdogCancelled_ = true;
        return Fail(platform::kErrorOperationAborted, false);
    }
    // With a time limit, the clock runs until nothing is left to fire, so the limit's callback
    // runs. Without one the clock stays where it is.
    if (timeline_.HasLimit()) {
        clock_.RunUntil(timeline_, kNever, [] { return false; });
    }
    thread_.Violation(watchdogMs_
                          ? "WriteFile never ends: the printer ignores the watchdog's cancel"
                          : "WriteFile never ends: the printer takes nothing and nothing "
                            "cancels it");
    return Fail(kErrorIoIncomplete, false);
}

// Finds the first interface served by this printer. A printer on no interface gives false.
bool SimDevices::CancelNeverEnds(std::size_t printer) const {
    for (std::size_t i = 0; i < world_.interfaces.size(); ++i) {
        if (printers_.OfInterface(i) == printer) {
            return world_.interfaces[i].printer->cancelNeverEnds;
        }
    }
    return false;
}

// Replaces any earlier limit and its callback.
void SimDevices::SetTimeLimit(std::uint64_t at, std::function<void()> expired) {
    timeline_.SetLimit(at, std::move(expired));
}

void SimDevices::RunTimeline::SetLimit(std::optional<std::uint64_t> at,
                                       std::function<void()> expired) {
    limitAt_ = at;
    expired_ = std::move(expired);
}

// The strict comparison lets a printer happening due at the same moment fire first. For a limit at
// 100 and a printer due at 100, the printer fires, and the next NextDue returns the limit.
bool SimDevices::RunTimeline::LimitGoesNext() const {
    if (!limitAt_) {
        return false;
    }
    const auto printers = printers_.NextDue();
    return !printers || *limitAt_ < *printers;
}

std::optional<std::uint64_t> SimDevices::RunTimeline::NextDue() const {
    return LimitGoesNext() ? limitAt_ : printers_.NextDue();
}

void SimDevices::RunTimeline::FireNext() {
    if (!LimitGoesNext()) {
        printers_.FireNext();
        return;
    }
    // The limit is cleared and its callback moved out before the call, so a callback that sets a
    // new limit is not wiped afterwards.
    limitAt_.reset();
    const std::function<void()> expired = std::move(expired_);
    expired();
}

std::uint32_t SimDevices::WaitForSingleObject(Handle handle, std::uint32_t milliseconds) {
    Begin("WaitForSingleObject", {handle, milliseconds});
    // A scripted failure returns WAIT_FAILED without asking the kernel, so no time passes.
    if (const auto error = ScriptedFailure(world_.failingWaits, waitCalls_)) {
        return Fail(*error, platform::kWaitFailed);
    }
    const std::uint32_t result = kernel_.Wait(handle, milliseconds, "WaitForSingleObject");
    if (result == platform::kWaitTimeout) {
        // What completes at this very moment does so after the wait has decided.
        printers_.WaitTimedOut(handle);
    }
    return Finish(result);
}

bool SimDevices::GetOverlappedResult(Handle file, Overlapped* overlapped,
                                     std::uint32_t* bytesTransferred, bool wait) {
    Begin("GetOverlappedResult", {file, wait});
    if (overlapped == nullptr) {
        thread_.Violation("GetOverlappedResult without an OVERLAPPED record");
        return Fail(platform::kErrorInvalidParameter, false);
    }
    // Only a record still marked pending needs a wait. Without wait the call fails with
    // ERROR_IO_INCOMPLETE and stores no count.
    if (overlapped->Internal == kStatusPending) {
        if (!wait) {
            return Fail(kErrorIoIncomplete, false);
        }
        const Handle target =
            overlapped->hEvent != platform::kNullHandle ? overlapped->hEvent : file;
        // A failed wait returns false with whatever last error the wait left, and the record is
        // not read.
        if (kernel_.Wait(target, platform::kInfinite, "GetOverlappedResult") ==
            platform::kWaitFailed) {
            return Finish(false);
        }
    }
    // After a satisfied wait a record still marked pending counts as success;
    // the count is whatever the record holds.
    const std::uintptr_t status = overlapped->Internal;
    if (bytesTransferred != nullptr) {
        *bytesTransferred = static_cast<std::uint32_t>(overlapped->InternalHigh);
    }
    // A failing status stores the count first, then maps the status to its Win32 error.
    if (!NtSuccess(status)) {
        return Fail(ErrorForStatus(status), false);
    }
    return Finish(true);
}

std::uint32_t SimDevices::FormatMessageA(std::uint32_t flags, std::uint32_t messageId,
                                         std::uint32_t languageId, char* buffer,
                                         std::uint32_t size) {
    Begin("FormatMessageA", {flags, messageId, languageId, size});
    return Finish(messages_.Format(flags, messageId, languageId, buffer, size));
}

// Sleep(INFINITE) is logged as a violation and returns at once, without moving the clock.
void SimDevices::Sleep(std::uint32_t milliseconds) {
    Begin("Sleep", {milliseconds});
    if (milliseconds == platform::kInfinite) {
        thread_.Violation("Sleep(INFINITE) never returns");
    } else {
        clock_.RunUntil(timeline_, clock_.Now() + milliseconds, [] { return false; });
    }
    // The result is discarded; Finish only settles what is due and saves the last error.
    Finish(0);
}

// Not logged, and the saved error is untouched. A moment at or before now changes nothing.
void SimDevices::PassTimeUntil(std::uint64_t at) {
    if (at > clock_.Now()) {
        clock_.RunUntil(timeline_, at, [] { return false; });
    }
}

void SimDevices::PassTime(std::uint32_t milliseconds) {
    PassTimeUntil(clock_.Now() + milliseconds);
}

// Logged like any call, so the saved error follows the new code through Finish.
void SimDevices::SetLastError(std::uint32_t code) {
    Begin("SetLastError", {code});
    thread_.SetLastError(code);
    Finish(0);
}

// There is no Finish here, so nothing settles after the call and the saved error keeps its value.
// A second start is logged as a violation, yet it still replaces the time and clears the cancelled
// flag.
void SimDevices::StartIoWatchdog(std::uint32_t milliseconds) {
    Begin("StartIoWatchdog", {milliseconds});
    if (watchdogMs_) {
        thread_.Violation("StartIoWatchdog while a watchdog runs");
    }
    watchdogMs_ = milliseconds;
    watchdogCancelled_ = false;
}

// Reports whether the watchdog cancelled a write since it started; only the next start clears the
// flag.
bool SimDevices::StopIoWatchdog() {
    Begin("StopIoWatchdog", {});
    watchdogMs_.reset();
    return watchdogCancelled_;
}

std::string SimDevices::AnsiToText(std::string_view ansi) const { return LatinOneToUtf8(ansi); }

std::string SimDevices::TextToAnsi(std::string_view text) const { return Utf8ToLatinOne(text); }

// Uses the same path lookup as CreateFileA. It returns null for an unknown path or an interface
// without a printer, and otherwise a pointer into the printers' logs.
const PrinterLog* SimDevices::PrinterAt(const std::string& path) const {
    const auto iface = bus_.InterfaceAt(path);
    const auto printer = iface ? printers_.OfInterface(*iface) : std::nullopt;
    return printer ? &printers_.Logs()[*printer] : nullptr;
}

}  // namespace velkaro::sim
