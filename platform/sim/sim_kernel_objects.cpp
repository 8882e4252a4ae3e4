/*
 * Hands out handles for file and event objects, kept by handle in two maps. Closing only clears
 * the open flag, so an object stays in its map and no handle is given out twice. File and Event
 * treat closed objects as absent, while Signal and IsSignalled still reach them. Wait advances the
 * clock through the timeline until the object is set or its deadline passes.
 */
#include "platform/sim/sim_kernel_objects.h"

#include <algorithm>

namespace velkaro::sim {

using platform::Handle;

namespace {

// Files and events share one sequence, 0x40, 0x44, 0x48 and on, so a handle names at most one
// object.
constexpr Handle kFirstHandle = 0x40;
constexpr Handle kHandleStep = 4;

using platform::kErrorIoIncomplete;

}  // namespace

KernelObjects::KernelObjects(Clock& clock, Timeline& timeline, CallerThread& thread,
                             std::uint32_t createEventFailures)
    : clock_(clock),
      timeline_(timeline),
      thread_(thread),
      createEventFailures_(createEventFailures),
      nextHandle_(kFirstHandle) {}

Handle KernelObjects::NewHandle() {
    const Handle handle = nextHandle_;
    nextHandle_ += kHandleStep;
    return handle;
}

Handle KernelObjects::OpenFile(const FileObject& file) {
    const Handle handle = NewHandle();
    files_.emplace(handle, file);
    return handle;
}

Handle KernelObjects::CreateEvent(bool manualReset, bool initialState) {
    ++createEventCalls_;
    // The first createEventFailures_ calls fail: with 2, calls 1 and 2 return kNullHandle with
    // kSimCreateEventError, and call 3 succeeds.
    if (createEventCalls_ <= createEventFailures_) {
        return thread_.Fail(kSimCreateEventError, platform::kNullHandle);
    }
    const Handle handle = NewHandle();
    events_.emplace(handle, EventObject{manualReset, initialState});
    thread_.SetLastError(platform::kErrorSuccess);
    return handle;
}

FileObject* KernelObjects::File(Handle handle) {
    auto it = files_.find(handle);
    // A closed file counts as absent, so lookups, CloseFile and KindOf all skip it.
    return it != files_.end() && it->second.open ? &it->second : nullptr;
}

EventObject* KernelObjects::Event(Handle handle) {
    auto it = events_.find(handle);
    return it != events_.end() && it->second.open ? &it->second : nullptr;
}

void KernelObjects::CloseFile(Handle handle) {
    if (FileObject* file = File(handle)) {
        file->open = false;
    }
}

bool KernelObjects::CloseEvent(Handle handle) {
    EventObject* event = Event(handle);
    if (event == nullptr) {
        return false;
    }
    event->open = false;
    return true;
}

void KernelObjects::Signal(Handle event, Handle file) {
    if (event != platform::kNullHandle) {
        // Looked up directly rather than through Event and File, so a closed object is still
        // marked signalled; a null event is skipped.
        auto it = events_.find(event);
        if (it != events_.end()) {
            it->second.signalled = true;
        }
    }
    auto it = files_.find(file);
    if (it != files_.end()) {
        it->second.signalled = true;
    }
}

KernelObjects::Waitable KernelObjects::KindOf(Handle handle) {
    // kInvalidHandleValue is classed as the process, which IsSet never reports as set.
    if (handle == platform::kInvalidHandleValue) {
        return Waitable::Process;
    }
    if (Event(handle) != nullptr) {
        return Waitable::Event;
    }
    if (File(handle) != nullptr) {
        return Waitable::File;
    }
    return Waitable::None;
}

bool KernelObjects::IsSet(Handle handle) {
    switch (KindOf(handle)) {
        case Waitable::Event:
            return Event(handle)->signalled;
        case Waitable::File:
            return File(handle)->signalled;
        case Waitable::Process:
        case Waitable::None:
            break;
    }
    return false;
}

std::uint32_t KernelObjects::Wait(Handle handle, std::uint32_t milliseconds,
                                  const std::string& who) {
    if (KindOf(handle) == Waitable::None) {
        return thread_.Fail(platform::kErrorInvalidHandle, platform::kWaitFailed);
    }
    const std::uint64_t deadline =
        milliseconds == platform::kInfinite ? kNever : clock_.Now() + milliseconds;
    // RunUntil fires timeline happenings until IsSet holds or the deadline passes. A successful
    // wait clears an auto-reset event; files and manual-reset events stay signalled.
    if (clock_.RunUntil(timeline_, deadline, [&] { return IsSet(handle); })) {
        EventObject* event = Event(handle);
        if (event != nullptr && !event->manualReset) {
            event->signalled = false;
        }
        return platform::kWaitObject0;
    }
    // An infinite wait that ends unset means nothing is left to signal the handle: it is reported
    // as a violation and fails with kErrorIoIncomplete.
    if (milliseconds == platform::kInfinite) {
        thread_.Violation(who + " waits forever on handle " + std::to_string(handle) +
                          ": nothing will ever signal it");
        return thread_.Fail(kErrorIoIncomplete, platform::kWaitFailed);
    }
    return platform::kWaitTimeout;
}

std::size_t KernelObjects::EventCount() const {
    return static_cast<std::size_t>(std::count_if(
        events_.begin(), events_.end(), [](const auto& entry) { return entry.second.open; }));
}

// Also answers for closed events, unlike IsSet.
bool KernelObjects::IsSignalled(Handle event) const {
    const auto it = events_.find(event);
    return it != events_.end() && it->second.signalled;
}

std::size_t KernelObjects::OpenHandleCount() const {
    const auto open = [](const auto& entry) { return entry.second.open; };
    // Counts only open objects: closed ones stay in the maps but are left out.
    return static_cast<std::size_t>(std::count_if(files_.begin(), files_.end(), open) +
                                    std::count_if(events_.begin(), events_.end(), open));
}

}  // namespace velkaro::sim
