#include "platform/sim/sim_devices.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <limits>
#include <optional>
#include <utility>

#include "platform/sim/sim_messages.h"

// How the simulation models Windows, where Windows leaves room or the world
// description is silent:
//
// - Time is virtual. Nothing waits; Sleep, WaitForSingleObject and a waiting
//   GetOverlappedResult move the clock forward and fire the timed events they
//   pass (reply arrivals) in time order. Every operation also fires what is due
//   at the current time before and after it runs, so a reply with no delay
//   completes a pending read within the write that triggers it.
// - A printer's replies are one script for the whole run. A connection starts
//   with the first open after all of the printer's handles were closed; it
//   restarts the reply timing only: the next undelivered reply (or what is left
//   of a partly read one) becomes available its delay after the connection's
//   first non-empty write. WriteFile indices for failingWrites count every
//   WriteFile that reached the printer, over the whole run.
// - ReadFile stores STATUS_PENDING in OVERLAPPED::Internal before anything else,
//   exactly like kernel32, so a read that fails at once (bad handle) leaves the
//   record marked pending. GetOverlappedResult then waits on the record's event
//   (or on the file when hEvent is 0) and, as Windows does, reports success with
//   the stale InternalHigh once that object is signalled.
// - Completions write through the pointers the program handed to ReadFile, at
//   the moment they happen. A buffer or record released too early is therefore
//   a use-after-free for AddressSanitizer to find, as it would be memory
//   corruption on Windows.
// - The event a read signals is the one named in hEvent when the read started,
//   as the kernel holds its own reference to it. With hEvent 0 only the file
//   object is signalled. File handles are waitable (signalled when a read on
//   them completes, cleared when one starts); the current-process pseudo handle
//   (-1) is waitable and never signalled while the program runs.
namespace velkaro::sim {

using platform::Guid;
using platform::Handle;
using platform::Overlapped;

namespace {

// NTSTATUS values the system stores in OVERLAPPED::Internal.
constexpr std::uintptr_t kStatusSuccess = 0;
constexpr std::uintptr_t kStatusPending = 0x103;
constexpr std::uintptr_t kStatusCancelled = 0xC0000120;

constexpr std::uint32_t kErrorPathNotFound = 3;
constexpr std::uint32_t kErrorAlreadyExists = 183;
constexpr std::uint32_t kErrorMrMidNotFound = 317;
constexpr std::uint32_t kErrorIoIncomplete = 996;
constexpr std::uint32_t kErrorNoAccess = 998;
constexpr std::uint32_t kErrorInvalidUserBuffer = 1784;
constexpr std::uint32_t kErrorResourceLangNotFound = 1815;

constexpr std::uint32_t kDigcfAllClasses = 0x04;

constexpr std::uint32_t kFormatMessageAllocateBuffer = 0x100;
constexpr std::uint32_t kFormatMessageFromString = 0x400;
constexpr std::uint32_t kFormatMessageFromHmodule = 0x800;
constexpr std::uint32_t kFormatMessageMaxWidthMask = 0xFF;

constexpr std::uint32_t kGenericAll = 0x10000000u;
constexpr std::uint32_t kFileReadData = 0x1;
constexpr std::uint32_t kFileWriteData = 0x2;

constexpr Guid kUsbDeviceInterface = {
    0xA5DCBF10, 0x6530, 0x11D2, {0x90, 0x1F, 0x00, 0xC0, 0x4F, 0xB9, 0x51, 0xED}};

// SP_DEVICE_INTERFACE_DETAIL_DATA_A: cbSize, then DevicePath, on either
// architecture; only the cbSize it expects differs.
constexpr std::uint32_t kDetailPathOffset = 4;
// Room for cbSize and at least the path's NUL.
constexpr std::uint32_t kDetailMinimumSize = kDetailPathOffset + 1;

constexpr Handle kFirstHandle = 0x40;
constexpr Handle kHandleStep = 4;
constexpr std::uintptr_t kFirstInterfaceToken = 0x10000;
constexpr std::uintptr_t kInterfaceTokenStep = 0x20;

constexpr std::uint64_t kNever = std::numeric_limits<std::uint64_t>::max();

bool SameGuid(const Guid& a, const Guid& b) {
    return a.Data1 == b.Data1 && a.Data2 == b.Data2 && a.Data3 == b.Data3 &&
           std::memcmp(a.Data4, b.Data4, sizeof a.Data4) == 0;
}

// %1 to %99: FormatMessageA would fetch an argument for each.
bool HasInsertSequence(std::string_view text) {
    for (std::size_t i = 0; i + 1 < text.size(); ++i) {
        if (text[i] != '%') {
            continue;
        }
        if (text[i + 1] >= '1' && text[i + 1] <= '9') {
            return true;
        }
        ++i;  // "%%" and the other escapes take their second character with them
    }
    return false;
}

bool NtSuccess(std::uintptr_t status) { return (status & 0x80000000u) == 0; }

std::uint32_t ErrorForStatus(std::uintptr_t status) {
    return status == kStatusCancelled ? platform::kErrorOperationAborted
                                      : platform::kErrorGenFailure;
}

}  // namespace

struct SimDevices::State {
    struct EventObject {
        bool manualReset;
        bool signalled;
        std::string name;
        std::uint32_t openHandles;
    };
    struct EventHandle {
        std::size_t object;
        bool open;
    };
    struct File {
        std::size_t printer;
        bool overlapped;
        bool canRead;
        bool canWrite;
        bool open;
        bool signalled;
    };
    struct DeviceSet {
        std::vector<std::size_t> members;  // interface indices
        std::vector<std::uintptr_t> tokens;
        bool open;
    };
    struct Printer {
        std::size_t interfaceIndex;
        std::uint32_t openHandles = 0;
        bool wroteOnConnection = false;
        std::size_t nextReply = 0;
        std::size_t replyOffset = 0;
        std::optional<std::uint64_t> headDueAt;
        std::uint32_t writeCalls = 0;
    };
    struct PendingRead {
        Handle file;
        std::size_t printer;
        void* buffer;
        std::uint32_t size;
        Overlapped* overlapped;
        Handle event;
        std::size_t record;
    };

    State(WorldSpec w, SimOptions o) : world(std::move(w)), options(std::move(o)) {
        for (std::size_t i = 0; i < world.interfaces.size(); ++i) {
            const InterfaceSpec& iface = world.interfaces[i];
            if (!iface.printer) {
                continue;
            }
            Printer printer;
            printer.interfaceIndex = i;
            printers.push_back(printer);
            PrinterLog log;
            log.path = iface.path;
            logs.push_back(std::move(log));
        }
    }

    // --- bookkeeping around every operation --------------------------------

    void Begin(std::string name, std::vector<std::uint64_t> args, std::string text = {}) {
        calls.push_back(CallRecord{std::move(name), std::move(args), std::move(text)});
        Settle();
    }

    template <typename T>
    T Finish(T result) {
        Settle();
        savedError = lastError;
        return result;
    }

    template <typename T>
    T Fail(std::uint32_t error, T result) {
        lastError = error;
        return Finish(result);
    }

    void Violation(const std::string& what) {
        violations.push_back("at " + std::to_string(now) + " ms: " + what);
    }

    Handle NewHandle() {
        const Handle handle = nextHandle;
        nextHandle += kHandleStep;
        return handle;
    }

    // --- objects ------------------------------------------------------------

    File* OpenFile(Handle handle) {
        auto it = files.find(handle);
        return it != files.end() && it->second.open ? &it->second : nullptr;
    }

    EventObject* OpenEvent(Handle handle) {
        auto it = events.find(handle);
        return it != events.end() && it->second.open ? &eventObjects[it->second.object] : nullptr;
    }

    DeviceSet* OpenSet(Handle handle) {
        auto it = sets.find(handle);
        return it != sets.end() && it->second.open ? &it->second : nullptr;
    }

    const PrinterSpec& SetupOf(const Printer& printer) const {
        return *world.interfaces[printer.interfaceIndex].printer;
    }

    PrinterLog& LogOf(std::size_t printer) { return logs[printer]; }

    // --- replies --------------------------------------------------------------

    const ReplySpec* HeadReply(const Printer& printer) const {
        const auto& replies = SetupOf(printer).replies;
        return printer.nextReply < replies.size() ? &replies[printer.nextReply] : nullptr;
    }

    bool ReplyReady(const Printer& printer) const {
        return HeadReply(printer) != nullptr && printer.headDueAt && *printer.headDueAt <= now;
    }

    // Moves up to `max` bytes of the head reply into `dest`. A reply counts as
    // delivered once a read has taken its last byte; the next one is due its
    // delay after that moment.
    std::uint32_t TakeReply(Printer& printer, void* dest, std::uint32_t max) {
        const ReplySpec& head = *HeadReply(printer);
        const std::size_t remaining = head.bytes.size() - printer.replyOffset;
        const auto count = static_cast<std::uint32_t>(std::min<std::size_t>(max, remaining));
        if (count > 0) {
            std::memcpy(dest, head.bytes.data() + printer.replyOffset, count);
        }
        printer.replyOffset += count;
        if (printer.replyOffset == head.bytes.size()) {
            ++printer.nextReply;
            printer.replyOffset = 0;
            const ReplySpec* next = HeadReply(printer);
            printer.headDueAt =
                next ? std::optional<std::uint64_t>(now + next->delayMs) : std::nullopt;
        }
        return count;
    }

    void Signal(Handle event, Handle file) {
        if (event != platform::kNullHandle) {
            auto it = events.find(event);
            if (it != events.end()) {
                eventObjects[it->second.object].signalled = true;
            }
        }
        auto it = files.find(file);
        if (it != files.end()) {
            it->second.signalled = true;
        }
    }

    void EndRecord(const PendingRead& read, ReadEnd end, std::uint32_t bytes) {
        ReadRecord& record = LogOf(read.printer).reads[read.record];
        record.endedAtMs = now;
        record.end = end;
        record.bytes = bytes;
    }

    // The system's side of a read completing with data: fill the caller's buffer
    // and record, then signal.
    void CompleteWithData(std::size_t index) {
        const PendingRead read = pending[index];
        pending.erase(pending.begin() + static_cast<std::ptrdiff_t>(index));
        const std::uint32_t count = TakeReply(printers[read.printer], read.buffer, read.size);
        read.overlapped->Internal = kStatusSuccess;
        read.overlapped->InternalHigh = count;
        Signal(read.event, read.file);
        EndRecord(read, ReadEnd::Completed, count);
    }

    // Cancelled reads transfer nothing and leave the buffer alone.
    void CompleteCancelled(std::size_t index, ReadEnd end) {
        const PendingRead read = pending[index];
        pending.erase(pending.begin() + static_cast<std::ptrdiff_t>(index));
        read.overlapped->Internal = kStatusCancelled;
        read.overlapped->InternalHigh = 0;
        Signal(read.event, read.file);
        EndRecord(read, end, 0);
    }

    void CancelReadsOn(Handle file, ReadEnd end) {
        for (std::size_t i = 0; i < pending.size();) {
            if (pending[i].file == file) {
                CompleteCancelled(i, end);
            } else {
                ++i;
            }
        }
    }

    std::optional<std::size_t> OldestReadOn(std::size_t printer) const {
        for (std::size_t i = 0; i < pending.size(); ++i) {
            if (pending[i].printer == printer) {
                return i;
            }
        }
        return std::nullopt;
    }

    // The next reply that will complete a pending read: its time and printer.
    std::optional<std::pair<std::uint64_t, std::size_t>> NextArrival() const {
        std::optional<std::pair<std::uint64_t, std::size_t>> next;
        for (std::size_t p = 0; p < printers.size(); ++p) {
            const Printer& printer = printers[p];
            if (HeadReply(printer) == nullptr || !printer.headDueAt || !OldestReadOn(p)) {
                continue;
            }
            const std::uint64_t at = std::max(*printer.headDueAt, now);
            if (!next || at < next->first) {
                next.emplace(at, p);
            }
        }
        return next;
    }

    // Runs the clock up to `deadline`, firing arrivals in time order, and stops
    // early at the moment `done` becomes true. With kNever and nothing left to
    // fire, the clock stays where it is: the caller would wait forever.
    bool AdvanceUntil(std::uint64_t deadline, const std::function<bool()>& done) {
        for (;;) {
            if (done()) {
                return true;
            }
            const auto next = NextArrival();
            if (!next || next->first > deadline) {
                if (deadline != kNever) {
                    now = std::max(now, deadline);
                }
                return false;
            }
            now = next->first;
            CompleteWithData(*OldestReadOn(next->second));
        }
    }

    void Settle() {
        AdvanceUntil(now, [] { return false; });
    }

    // --- waiting ------------------------------------------------------------

    enum class Waitable { None, Event, File, Process };

    Waitable KindOf(Handle handle) {
        if (handle == platform::kInvalidHandleValue) {
            return Waitable::Process;
        }
        if (OpenEvent(handle) != nullptr) {
            return Waitable::Event;
        }
        if (OpenFile(handle) != nullptr) {
            return Waitable::File;
        }
        return Waitable::None;
    }

    bool IsSet(Handle handle) {
        switch (KindOf(handle)) {
            case Waitable::Event:
                return OpenEvent(handle)->signalled;
            case Waitable::File:
                return OpenFile(handle)->signalled;
            case Waitable::Process:
            case Waitable::None:
                break;
        }
        return false;
    }

    // WaitForSingleObject's core, also used by GetOverlappedResult.
    std::uint32_t Wait(Handle handle, std::uint32_t ms, const std::string& who) {
        if (KindOf(handle) == Waitable::None) {
            lastError = platform::kErrorInvalidHandle;
            return platform::kWaitFailed;
        }
        const std::uint64_t deadline = ms == platform::kInfinite ? kNever : now + ms;
        if (AdvanceUntil(deadline, [&] { return IsSet(handle); })) {
            EventObject* event = OpenEvent(handle);
            if (event != nullptr && !event->manualReset) {
                event->signalled = false;
            }
            return platform::kWaitObject0;
        }
        if (ms == platform::kInfinite) {
            Violation(who + " waits forever on handle " + std::to_string(handle) +
                      ": nothing will ever signal it");
            lastError = kErrorIoIncomplete;
            return platform::kWaitFailed;
        }
        return platform::kWaitTimeout;
    }

    WorldSpec world;
    SimOptions options;
    std::vector<Printer> printers;
    std::vector<PrinterLog> logs;
    std::vector<EventObject> eventObjects;
    std::map<Handle, EventHandle> events;
    std::map<Handle, File> files;
    std::map<Handle, DeviceSet> sets;
    std::vector<PendingRead> pending;  // in the order the reads started
    Handle nextHandle = kFirstHandle;
    std::uintptr_t nextToken = kFirstInterfaceToken;
    std::uint64_t now = 0;
    std::uint32_t lastError = 0;
    std::uint32_t savedError = 0;
    std::uint32_t createEventCalls = 0;
    std::vector<CallRecord> calls;
    std::vector<std::string> violations;
};

SimDevices::SimDevices(WorldSpec world, SimOptions options)
    : state_(std::make_unique<State>(std::move(world), std::move(options))) {}

// Reads still pending point into memory the program may already have released;
// completing them now would only corrupt it, so they simply vanish.
SimDevices::~SimDevices() { state_->pending.clear(); }

// --- SetupAPI ---------------------------------------------------------------

Handle SimDevices::SetupDiGetClassDevsA(const Guid& classGuid, std::uint32_t flags) {
    State& s = *state_;
    s.Begin("SetupDiGetClassDevsA", {flags});
    if (s.world.classDevsError) {
        return s.Fail(*s.world.classDevsError, platform::kInvalidHandleValue);
    }
    State::DeviceSet set{{}, {}, true};
    // All simulated interfaces are present USB device interfaces, so
    // DIGCF_PRESENT filters nothing; any other class has no members.
    const bool interfaces = (flags & platform::kDigcfDeviceInterface) != 0;
    if (interfaces &&
        ((flags & kDigcfAllClasses) != 0 || SameGuid(classGuid, kUsbDeviceInterface))) {
        for (std::size_t i = 0; i < s.world.interfaces.size(); ++i) {
            set.members.push_back(i);
            set.tokens.push_back(s.nextToken);
            s.nextToken += kInterfaceTokenStep;
        }
    }
    const Handle handle = s.NewHandle();
    s.sets.emplace(handle, std::move(set));
    s.lastError = platform::kErrorSuccess;
    return s.Finish(handle);
}

bool SimDevices::SetupDiEnumDeviceInterfaces(Handle deviceInfoSet, const Guid& interfaceClassGuid,
                                             std::uint32_t memberIndex,
                                             platform::DeviceInterfaceData& data) {
    State& s = *state_;
    s.Begin("SetupDiEnumDeviceInterfaces", {deviceInfoSet, memberIndex});
    const State::DeviceSet* set = s.OpenSet(deviceInfoSet);
    if (set == nullptr) {
        return s.Fail(platform::kErrorInvalidHandle, false);
    }
    if (data.cbSize != s.options.sizes.interfaceData) {
        return s.Fail(kErrorInvalidUserBuffer, false);
    }
    if (!SameGuid(interfaceClassGuid, kUsbDeviceInterface) || memberIndex >= set->members.size()) {
        return s.Fail(platform::kErrorNoMoreItems, false);
    }
    const InterfaceSpec& iface = s.world.interfaces[set->members[memberIndex]];
    data.InterfaceClassGuid = kUsbDeviceInterface;
    data.Flags = iface.flags;
    data.Reserved = set->tokens[memberIndex];
    return s.Finish(true);
}

bool SimDevices::SetupDiGetDeviceInterfaceDetailA(Handle deviceInfoSet,
                                                  const platform::DeviceInterfaceData& data,
                                                  std::uint8_t* detail, std::uint32_t detailSize,
                                                  std::uint32_t* requiredSize) {
    State& s = *state_;
    s.Begin("SetupDiGetDeviceInterfaceDetailA", {deviceInfoSet, detailSize});
    const State::DeviceSet* set = s.OpenSet(deviceInfoSet);
    if (set == nullptr) {
        return s.Fail(platform::kErrorInvalidHandle, false);
    }
    // Reserved is how the set finds its own member again, as on Windows.
    const auto token = std::find(set->tokens.begin(), set->tokens.end(), data.Reserved);
    if (data.cbSize != s.options.sizes.interfaceData || token == set->tokens.end()) {
        return s.Fail(platform::kErrorInvalidParameter, false);
    }
    const InterfaceSpec& iface =
        s.world.interfaces[set->members[static_cast<std::size_t>(token - set->tokens.begin())]];
    const auto needed = static_cast<std::uint32_t>(kDetailPathOffset + iface.path.size() + 1);
    const auto report = [&](std::uint32_t size) {
        if (requiredSize != nullptr) {
            *requiredSize = size;
        }
    };

    if (detail == nullptr) {
        if (detailSize != 0) {
            return s.Fail(kErrorInvalidUserBuffer, false);
        }
        switch (iface.detail) {
            case DetailBehaviour::SizeQueryReportsNothing:
                break;
            case DetailBehaviour::ReportsSize:
                report(iface.reportedSize);
                break;
            case DetailBehaviour::Normal:
            case DetailBehaviour::FetchReportsOtherSize:
            case DetailBehaviour::FetchWritesNoPath:
                report(needed);
                break;
        }
        return s.Fail(platform::kErrorInsufficientBuffer, false);
    }

    // The size is checked before cbSize is read, so a buffer shorter than the
    // header is never read past its end either; both failures give the same code.
    if (detailSize < kDetailMinimumSize) {
        return s.Fail(kErrorInvalidUserBuffer, false);
    }
    std::uint8_t header[4];
    std::memcpy(header, detail, sizeof header);
    std::uint32_t cbSize = 0;
    for (int i = 3; i >= 0; --i) {
        cbSize = (cbSize << 8u) | header[i];
    }
    if (cbSize != s.options.sizes.detailHeader) {
        return s.Fail(kErrorInvalidUserBuffer, false);
    }
    if (detailSize < needed) {
        report(needed);
        return s.Fail(platform::kErrorInsufficientBuffer, false);
    }
    if (iface.detail == DetailBehaviour::FetchWritesNoPath) {
        report(needed);
        return s.Finish(true);
    }
    std::memcpy(detail + kDetailPathOffset, iface.path.c_str(), iface.path.size() + 1);
    report(iface.detail == DetailBehaviour::FetchReportsOtherSize ? iface.reportedSize : needed);
    return s.Finish(true);
}

bool SimDevices::SetupDiDestroyDeviceInfoList(Handle deviceInfoSet) {
    State& s = *state_;
    s.Begin("SetupDiDestroyDeviceInfoList", {deviceInfoSet});
    State::DeviceSet* set = s.OpenSet(deviceInfoSet);
    if (set == nullptr) {
        return s.Fail(platform::kErrorInvalidHandle, false);
    }
    set->open = false;
    return s.Finish(true);
}

// --- kernel32 -----------------------------------------------------------------

Handle SimDevices::CreateFileA(const char* fileName, std::uint32_t desiredAccess,
                               std::uint32_t shareMode, std::uint32_t creationDisposition,
                               std::uint32_t flagsAndAttributes) {
    State& s = *state_;
    const std::string path = fileName != nullptr ? fileName : "";
    s.Begin("CreateFileA", {desiredAccess, shareMode, creationDisposition, flagsAndAttributes},
            path);
    if (path.empty()) {
        return s.Fail(kErrorPathNotFound, platform::kInvalidHandleValue);
    }
    const auto& interfaces = s.world.interfaces;
    const auto printerIt =
        std::find_if(s.printers.begin(), s.printers.end(), [&](const State::Printer& printer) {
            return interfaces[printer.interfaceIndex].path == path;
        });
    if (printerIt == s.printers.end()) {
        const auto known =
            std::find_if(interfaces.begin(), interfaces.end(),
                         [&](const InterfaceSpec& iface) { return iface.path == path; });
        return s.Fail(known != interfaces.end() ? known->openError : platform::kErrorFileNotFound,
                      platform::kInvalidHandleValue);
    }
    const auto printerIndex = static_cast<std::size_t>(printerIt - s.printers.begin());
    State::Printer& printer = s.printers[printerIndex];
    if (printer.openHandles == 0) {
        printer.wroteOnConnection = false;
        printer.headDueAt.reset();
    }
    ++printer.openHandles;
    ++s.logs[printerIndex].opens;

    const Handle handle = s.NewHandle();
    s.files.emplace(
        handle,
        State::File{printerIndex, (flagsAndAttributes & platform::kFileFlagOverlapped) != 0,
                    (desiredAccess & (platform::kGenericRead | kGenericAll | kFileReadData)) != 0,
                    (desiredAccess & (platform::kGenericWrite | kGenericAll | kFileWriteData)) != 0,
                    true, false});
    s.lastError = platform::kErrorSuccess;
    return s.Finish(handle);
}

bool SimDevices::CloseHandle(Handle handle) {
    State& s = *state_;
    s.Begin("CloseHandle", {handle});
    // The current-process pseudo handle: closing it is allowed and does nothing.
    if (handle == platform::kInvalidHandleValue) {
        return s.Finish(true);
    }
    if (State::File* file = s.OpenFile(handle)) {
        // Closing the last handle to a file object cancels its outstanding I/O.
        s.CancelReadsOn(handle, ReadEnd::Closed);
        file->open = false;
        --s.printers[file->printer].openHandles;
        return s.Finish(true);
    }
    auto event = s.events.find(handle);
    if (event != s.events.end() && event->second.open) {
        event->second.open = false;
        --s.eventObjects[event->second.object].openHandles;
        return s.Finish(true);
    }
    return s.Fail(platform::kErrorInvalidHandle, false);
}

bool SimDevices::CancelIo(Handle handle) {
    State& s = *state_;
    s.Begin("CancelIo", {handle});
    if (s.OpenFile(handle) == nullptr) {
        return s.Fail(platform::kErrorInvalidHandle, false);
    }
    s.CancelReadsOn(handle, ReadEnd::Cancelled);
    return s.Finish(true);
}

Handle SimDevices::CreateEventA(bool manualReset, bool initialState, const char* name) {
    State& s = *state_;
    const std::string eventName = name != nullptr ? name : "";
    s.Begin("CreateEventA", {manualReset, initialState}, eventName);
    ++s.createEventCalls;
    if (s.createEventCalls <= s.world.createEventFailures) {
        return s.Fail(kSimCreateEventError, platform::kNullHandle);
    }
    const Handle handle = s.NewHandle();
    if (!eventName.empty()) {
        for (std::size_t i = 0; i < s.eventObjects.size(); ++i) {
            State::EventObject& object = s.eventObjects[i];
            if (object.name == eventName && object.openHandles > 0) {
                ++object.openHandles;
                s.events.emplace(handle, State::EventHandle{i, true});
                return s.Fail(kErrorAlreadyExists, handle);
            }
        }
    }
    s.eventObjects.push_back(State::EventObject{manualReset, initialState, eventName, 1});
    s.events.emplace(handle, State::EventHandle{s.eventObjects.size() - 1, true});
    s.lastError = platform::kErrorSuccess;
    return s.Finish(handle);
}

bool SimDevices::ResetEvent(Handle event) {
    State& s = *state_;
    s.Begin("ResetEvent", {event});
    State::EventObject* object = s.OpenEvent(event);
    if (object == nullptr) {
        return s.Fail(platform::kErrorInvalidHandle, false);
    }
    object->signalled = false;
    return s.Finish(true);
}

bool SimDevices::ReadFile(Handle file, void* buffer, std::uint32_t bytesToRead,
                          std::uint32_t* bytesRead, Overlapped* overlapped) {
    State& s = *state_;
    s.Begin("ReadFile", {file, bytesToRead});
    if (bytesRead != nullptr) {
        *bytesRead = 0;
    }
    if (overlapped != nullptr) {
        for (const auto& read : s.pending) {
            if (read.overlapped == overlapped) {
                s.Violation("ReadFile reuses an OVERLAPPED record whose read is still pending");
                return s.Fail(platform::kErrorInvalidParameter, false);
            }
        }
        overlapped->Internal = kStatusPending;
    }
    State::File* f = s.OpenFile(file);
    if (f == nullptr) {
        return s.Fail(platform::kErrorInvalidHandle, false);
    }
    if (overlapped == nullptr || !f->overlapped) {
        s.Violation(overlapped == nullptr
                        ? "ReadFile without an OVERLAPPED record on an overlapped handle"
                        : "overlapped ReadFile on a handle opened for synchronous I/O");
        return s.Fail(platform::kErrorInvalidParameter, false);
    }
    const Handle event = overlapped->hEvent;
    if (event != platform::kNullHandle && s.OpenEvent(event) == nullptr) {
        return s.Fail(platform::kErrorInvalidHandle, false);
    }
    if (!f->canRead) {
        return s.Fail(platform::kErrorAccessDenied, false);
    }
    if (buffer == nullptr && bytesToRead > 0) {
        s.Violation("ReadFile into a null buffer");
        return s.Fail(kErrorNoAccess, false);
    }

    const std::size_t printerIndex = f->printer;
    State::Printer& printer = s.printers[printerIndex];
    auto& reads = s.LogOf(printerIndex).reads;
    reads.push_back(ReadRecord{s.now, 0, ReadEnd::StillPending, 0});
    const std::size_t record = reads.size() - 1;
    // Starting the I/O clears both the caller's event and the file object.
    if (State::EventObject* object = s.OpenEvent(event)) {
        object->signalled = false;
    }
    f->signalled = false;

    if (bytesToRead == 0 || s.ReplyReady(printer)) {
        const std::uint32_t count =
            bytesToRead == 0 ? 0 : s.TakeReply(printer, buffer, bytesToRead);
        overlapped->Internal = kStatusSuccess;
        overlapped->InternalHigh = count;
        s.Signal(event, file);
        if (bytesRead != nullptr) {
            *bytesRead = count;
        }
        reads[record] = ReadRecord{s.now, s.now, ReadEnd::Immediate, count};
        return s.Finish(true);
    }
    s.pending.push_back(
        State::PendingRead{file, printerIndex, buffer, bytesToRead, overlapped, event, record});
    return s.Fail(platform::kErrorIoPending, false);
}

bool SimDevices::WriteFile(Handle file, const void* buffer, std::uint32_t bytesToWrite,
                           std::uint32_t* bytesWritten) {
    State& s = *state_;
    s.Begin("WriteFile", {file, bytesToWrite});
    if (bytesWritten != nullptr) {
        *bytesWritten = 0;
    }
    State::File* f = s.OpenFile(file);
    if (f == nullptr) {
        return s.Fail(platform::kErrorInvalidHandle, false);
    }
    if (f->overlapped) {
        s.Violation("WriteFile without an OVERLAPPED record on an overlapped handle");
        return s.Fail(platform::kErrorInvalidParameter, false);
    }
    if (!f->canWrite) {
        return s.Fail(platform::kErrorAccessDenied, false);
    }
    if (buffer == nullptr && bytesToWrite > 0) {
        s.Violation("WriteFile from a null buffer");
        return s.Fail(kErrorNoAccess, false);
    }
    const std::size_t printerIndex = f->printer;
    State::Printer& printer = s.printers[printerIndex];
    const PrinterSpec& setup = s.SetupOf(printer);
    auto& writes = s.LogOf(printerIndex).writes;
    const std::uint32_t index = printer.writeCalls++;
    if (setup.failingWrites.count(index) > 0) {
        writes.push_back(WriteRecord{file, bytesToWrite, {}, false});
        return s.Fail(setup.writeError, false);
    }
    const auto* bytes = static_cast<const std::uint8_t*>(buffer);
    writes.push_back(WriteRecord{file, bytesToWrite,
                                 bytesToWrite > 0
                                     ? std::vector<std::uint8_t>(bytes, bytes + bytesToWrite)
                                     : std::vector<std::uint8_t>{},
                                 true});
    if (bytesToWrite > 0 && !printer.wroteOnConnection) {
        printer.wroteOnConnection = true;
        if (const ReplySpec* head = s.HeadReply(printer)) {
            printer.headDueAt = s.now + head->delayMs;
        }
    }
    if (bytesWritten != nullptr) {
        *bytesWritten = bytesToWrite;
    }
    return s.Finish(true);
}

std::uint32_t SimDevices::WaitForSingleObject(Handle handle, std::uint32_t milliseconds) {
    State& s = *state_;
    s.Begin("WaitForSingleObject", {handle, milliseconds});
    return s.Finish(s.Wait(handle, milliseconds, "WaitForSingleObject"));
}

bool SimDevices::GetOverlappedResult(Handle file, Overlapped* overlapped,
                                     std::uint32_t* bytesTransferred, bool wait) {
    State& s = *state_;
    s.Begin("GetOverlappedResult", {file, wait});
    if (overlapped == nullptr) {
        s.Violation("GetOverlappedResult without an OVERLAPPED record");
        return s.Fail(platform::kErrorInvalidParameter, false);
    }
    if (overlapped->Internal == kStatusPending) {
        if (!wait) {
            return s.Fail(kErrorIoIncomplete, false);
        }
        const Handle target =
            overlapped->hEvent != platform::kNullHandle ? overlapped->hEvent : file;
        if (s.Wait(target, platform::kInfinite, "GetOverlappedResult") == platform::kWaitFailed) {
            return s.Finish(false);
        }
    }
    // After a satisfied wait a record still marked pending counts as success;
    // the count is whatever the record holds.
    const std::uintptr_t status = overlapped->Internal;
    if (bytesTransferred != nullptr) {
        *bytesTransferred = static_cast<std::uint32_t>(overlapped->InternalHigh);
    }
    if (!NtSuccess(status)) {
        return s.Fail(ErrorForStatus(status), false);
    }
    return s.Finish(true);
}

std::uint32_t SimDevices::FormatMessageA(std::uint32_t flags, std::uint32_t messageId,
                                         std::uint32_t languageId, char* buffer,
                                         std::uint32_t size) {
    State& s = *state_;
    s.Begin("FormatMessageA", {flags, messageId, languageId, size});
    const std::uint32_t unmodelled = kFormatMessageAllocateBuffer | kFormatMessageFromString |
                                     kFormatMessageFromHmodule | kFormatMessageMaxWidthMask;
    if ((flags & platform::kFormatMessageFromSystem) == 0 || (flags & unmodelled) != 0) {
        s.Violation("FormatMessageA with flags " + std::to_string(flags) +
                    ": only a system message into the caller's buffer is available");
        return s.Fail(platform::kErrorInvalidParameter, 0u);
    }
    // The system table is English: neutral, default or English language ids.
    const std::uint32_t primaryLanguage = languageId & 0x3FFu;
    if (primaryLanguage != 0 && primaryLanguage != 0x09) {
        return s.Fail(kErrorResourceLangNotFound, 0u);
    }
    const auto found = s.options.texts.find(messageId);
    if (found == s.options.texts.end()) {
        return s.Fail(kErrorMrMidNotFound, 0u);
    }
    const std::string* text = &found->second;
    if ((flags & platform::kFormatMessageIgnoreInserts) == 0 && HasInsertSequence(*text)) {
        s.Violation("FormatMessageA for message " + std::to_string(messageId) +
                    " would read insert arguments that were never passed");
        return s.Fail(platform::kErrorInvalidParameter, 0u);
    }
    if (text->size() + 1 > size) {
        return s.Fail(platform::kErrorInsufficientBuffer, 0u);
    }
    if (buffer == nullptr) {
        s.Violation("FormatMessageA into a null buffer");
        return s.Fail(kErrorNoAccess, 0u);
    }
    std::memcpy(buffer, text->data(), text->size());
    buffer[text->size()] = '\0';
    return s.Finish(static_cast<std::uint32_t>(text->size()));
}

void SimDevices::Sleep(std::uint32_t milliseconds) {
    State& s = *state_;
    s.Begin("Sleep", {milliseconds});
    if (milliseconds == platform::kInfinite) {
        s.Violation("Sleep(INFINITE) never returns");
    } else {
        s.AdvanceUntil(s.now + milliseconds, [] { return false; });
    }
    s.Finish(0);
}

std::uint32_t SimDevices::SavedErrorCode() const { return state_->savedError; }

std::uint32_t SimDevices::InterfaceDataSize() const { return state_->options.sizes.interfaceData; }

std::uint32_t SimDevices::DetailDataHeaderSize() const {
    return state_->options.sizes.detailHeader;
}

// --- text ---------------------------------------------------------------------

// The system code page is taken as Latin-1: every byte is the code point of the
// same number.
std::string SimDevices::AnsiToText(std::string_view ansi) const {
    std::string text;
    text.reserve(ansi.size());
    for (const char c : ansi) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x80) {
            text.push_back(c);
        } else {
            text.push_back(static_cast<char>(0xC0 | (byte >> 6)));
            text.push_back(static_cast<char>(0x80 | (byte & 0x3F)));
        }
    }
    return text;
}

// Characters the code page cannot hold become '?', as WideCharToMultiByte's
// default character; so do bytes that are not valid UTF-8.
std::string SimDevices::TextToAnsi(std::string_view text) const {
    std::string ansi;
    ansi.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
        std::size_t length = 0;
        std::uint32_t codePoint = 0;
        if (lead < 0x80) {
            length = 1;
            codePoint = lead;
        } else if ((lead & 0xE0) == 0xC0) {
            length = 2;
            codePoint = lead & 0x1Fu;
        } else if ((lead & 0xF0) == 0xE0) {
            length = 3;
            codePoint = lead & 0x0Fu;
        } else if ((lead & 0xF8) == 0xF0) {
            length = 4;
            codePoint = lead & 0x07u;
        }
        bool valid = length > 0 && i + length <= text.size();
        for (std::size_t k = 1; valid && k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            valid = (next & 0xC0) == 0x80;
            codePoint = (codePoint << 6) | (next & 0x3Fu);
        }
        if (!valid) {
            ansi.push_back('?');
            ++i;
            continue;
        }
        ansi.push_back(codePoint <= 0xFF ? static_cast<char>(codePoint) : '?');
        i += length;
    }
    return ansi;
}

// --- observation --------------------------------------------------------------

std::uint64_t SimDevices::NowMs() const { return state_->now; }

const std::vector<CallRecord>& SimDevices::Calls() const { return state_->calls; }

const std::vector<PrinterLog>& SimDevices::Printers() const { return state_->logs; }

const PrinterLog* SimDevices::PrinterAt(const std::string& path) const {
    for (const auto& log : state_->logs) {
        if (log.path == path) {
            return &log;
        }
    }
    return nullptr;
}

std::size_t SimDevices::EventCount() const {
    return static_cast<std::size_t>(
        std::count_if(state_->eventObjects.begin(), state_->eventObjects.end(),
                      [](const State::EventObject& event) { return event.openHandles > 0; }));
}

bool SimDevices::IsSignalled(Handle event) const {
    const auto it = state_->events.find(event);
    return it != state_->events.end() && state_->eventObjects[it->second.object].signalled;
}

std::size_t SimDevices::OpenHandleCount() const {
    std::size_t count = 0;
    for (const auto& [handle, file] : state_->files) {
        count += file.open ? 1 : 0;
    }
    for (const auto& [handle, event] : state_->events) {
        count += event.open ? 1 : 0;
    }
    return count;
}

std::size_t SimDevices::PendingReadCount() const { return state_->pending.size(); }

const std::vector<std::string>& SimDevices::Violations() const { return state_->violations; }

}  // namespace velkaro::sim
