// The kernel objects the program holds handles to: files opened on a device,
// events, and the current-process pseudo handle; and waiting on them in virtual
// time.
//
// Every handle, SetupAPI's device information sets included, comes from one
// counter, so handles look like pointers and never repeat. File handles are
// waitable: signalled when a read on them completes, cleared when one starts.
// The current-process pseudo handle (-1) is waitable and never signalled while
// the program runs. Only unnamed events are modelled; the program never names one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>

#include "platform/sim/sim_clock.h"
#include "platform/sim/sim_thread.h"
#include "platform/types.h"

namespace velkaro::sim {

// The last error of a CreateEventA that the world makes fail: an unnamed event
// can only fail for want of system resources (ERROR_NO_SYSTEM_RESOURCES).
inline constexpr std::uint32_t kSimCreateEventError = 1450;

// A file object: an open of one device.
struct FileObject {
    std::size_t device;  // which printer it was opened on
    bool overlapped;
    bool canRead;
    bool canWrite;
    bool open = true;
    bool signalled = false;
};

struct EventObject {
    bool manualReset;
    bool signalled;
    bool open = true;
};

class KernelObjects {
  public:
    // `createEventFailures`: how many CreateEventA calls fail before one succeeds.
    // Waits run `clock` over `timeline`.
    KernelObjects(Clock& clock, Timeline& timeline, CallerThread& thread,
                  std::uint32_t createEventFailures);

    platform::Handle NewHandle();

    platform::Handle OpenFile(const FileObject& file);
    platform::Handle CreateEvent(bool manualReset, bool initialState);

    // Open objects only; null for anything else.
    FileObject* File(platform::Handle handle);
    EventObject* Event(platform::Handle handle);

    void CloseFile(platform::Handle handle);
    bool CloseEvent(platform::Handle handle);

    // A read completing: signals the event the read started with (the kernel
    // holds its own reference, so even one whose handle was closed since) and the
    // file object.
    void Signal(platform::Handle event, platform::Handle file);

    // WaitForSingleObject's core, also used by GetOverlappedResult; `who` names
    // the caller in a violation.
    std::uint32_t Wait(platform::Handle handle, std::uint32_t milliseconds, const std::string& who);

    // Observation
    std::size_t EventCount() const;  // events not yet closed
    bool IsSignalled(platform::Handle event) const;
    std::size_t OpenHandleCount() const;  // files and events not yet closed

  private:
    enum class Waitable { None, Event, File, Process };
    Waitable KindOf(platform::Handle handle);
    bool IsSet(platform::Handle handle);

    Clock& clock_;
    Timeline& timeline_;
    CallerThread& thread_;
    std::uint32_t createEventFailures_;
    std::uint32_t createEventCalls_ = 0;
    platform::Handle nextHandle_;
    std::unordered_map<platform::Handle, FileObject> files_;
    std::unordered_map<platform::Handle, EventObject> events_;
};

}  // namespace velkaro::sim
