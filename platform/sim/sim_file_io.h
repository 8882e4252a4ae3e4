// The virtual printers as the program's system calls meet them: each printer's
// model (world/printer_model.h) says what it does, in virtual time; this
// carries it out through the kernel objects: handles, overlapped reads that
// complete through the records the program handed over, and their events. It
// also keeps what each printer received and how each read ended.
//
// A connection starts with the first open after all of the printer's handles were
// closed. Every WriteFile that reached the printer counts as one write; a hang-up
// ends a pending read with STATUS_PIPE_DISCONNECTED (ERROR_PIPE_NOT_CONNECTED).
// A printer that cancels late ends a cancelled read only later, or never: until
// then the read is pending like any other, and a reply may still complete it.
//
// Completions write through the pointers the program handed to ReadFile, at the
// moment they happen. A buffer or record released too early is therefore a
// use-after-free for AddressSanitizer to find, as it would be memory corruption
// on Windows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_set>
#include <utility>
#include <vector>

#include "platform/sim/sim_clock.h"
#include "platform/sim/sim_kernel_objects.h"
#include "platform/types.h"
#include "world/printer_model.h"
#include "world/world.h"

namespace velkaro::sim {

// One WriteFile that reached a printer.
struct WriteRecord {
    platform::Handle handle;
    std::uint32_t requested;
    std::vector<std::uint8_t> bytes;  // what the printer received
    bool succeeded;
};

// How one overlapped read on a printer ended.
enum class ReadEnd {
    Immediate,  // completed inside ReadFile
    Completed,  // was pending, completed later with data (or 0 bytes)
    Failed,     // was pending, completed later with an error (the reply's)
    Cancelled,  // CancelIo
    Closed,     // its handle was closed
    HungUp,     // the printer hung up its read side
    Removed,    // the printer left the bus in a restart
    StillPending,
};

struct ReadRecord {
    std::uint64_t startedAtMs;
    std::uint64_t endedAtMs;
    ReadEnd end;
    std::uint32_t bytes;
};

struct PrinterLog {
    std::string_view path;  // as the world that outlives the log gives it
    std::vector<WriteRecord> writes;
    std::vector<ReadRecord> reads;
    std::uint32_t opens = 0;
    std::map<std::string, std::string> settings;          // what the printer holds now
    std::vector<worlds::PrinterModel::Restart> restarts;  // each restart it made
};

// NTSTATUS values a read ends with in OVERLAPPED::Internal, and the Win32 errors
// GetOverlappedResult reports for them.
inline constexpr std::uintptr_t kStatusSuccess = 0;
inline constexpr std::uintptr_t kStatusPending = platform::kStatusPending;
inline constexpr std::uintptr_t kStatusPipeDisconnected = 0xC00000B0;
inline constexpr std::uintptr_t kStatusCancelled = 0xC0000120;
inline constexpr std::uintptr_t kStatusDeviceNotConnected = 0xC000009D;
inline constexpr std::uintptr_t kStatusCustomerError = 0xE0000000;
std::uintptr_t StatusForError(std::uint32_t error);
std::uint32_t ErrorForStatus(std::uintptr_t status);

class FileIo final : public Timeline {
  public:
    // One printer for each interface that has one, in bus order. The models read
    // each printer's replies and failures where the interfaces hold them, so they
    // outlive the file I/O.
    FileIo(const std::vector<worlds::InterfaceSetup>& interfaces, const Clock& clock,
           KernelObjects& kernel);
    FileIo(const FileIo&) = delete;
    FileIo& operator=(const FileIo&) = delete;

    // The printer of the interface with index `interface` on the bus, if it has one.
    std::optional<std::size_t> OfInterface(std::size_t interface) const;
    // Whether the interface is on the bus: not while its printer is away in a restart.
    bool InterfacePresent(std::size_t interface) const;

    // An open of the printer's path: the error it fails with, or nothing when a
    // handle was opened on it.
    std::optional<std::uint32_t> Open(std::size_t printer);
    // A handle was closed from, or cancelled on, printer `printer`. Closing the
    // last handle to a file object cancels its outstanding reads.
    void Closed(std::size_t printer, platform::Handle file);
    void Cancel(std::size_t printer, platform::Handle file);

    // Whether `overlapped` belongs to a read that has not ended yet.
    bool IsPending(const platform::Overlapped* overlapped) const;

    // The printer's side of an overlapped ReadFile the kernel accepted: the error it
    // fails with at once, or the count when it completed at once, or neither when
    // it is pending. A read that starts clears the caller's event and the file.
    struct ReadOutcome {
        std::optional<std::uint32_t> error;
        std::optional<std::uint32_t> count;
    };
    ReadOutcome Read(std::size_t printer, platform::Handle file, void* buffer, std::uint32_t size,
                     platform::Overlapped* overlapped, platform::Handle event);

    // The printer's side of a WriteFile the kernel accepted: the error it fails
    // with, or the number of bytes the printer took.
    struct WriteOutcome {
        std::optional<std::uint32_t> error;
        std::uint32_t taken = 0;
        // The printer took nothing and the write does not complete by itself: only
        // a cancel ends it.
        bool hangs = false;
    };
    WriteOutcome Write(std::size_t printer, platform::Handle file, const void* buffer,
                       std::uint32_t size);

    // A wait on `event` has just timed out: replies due at that moment for reads
    // that signal it become due now.
    void WaitTimedOut(platform::Handle event);

    // Timeline: the next reply that falls due, whether a read waits for it or not,
    // or the next hang-up or late cancel.
    std::optional<std::uint64_t> NextDue() const override;
    void FireNext() override;

    // Observation
    const std::vector<PrinterLog>& Logs() const { return logs_; }
    std::size_t PendingReadCount() const { return pendingOverlapped_.size(); }

  private:
    // What the system keeps of a read that waits: where its completion goes.
    struct PendingRead {
        platform::Handle file;
        void* buffer;
        platform::Overlapped* overlapped;
        platform::Handle event;
        std::size_t record;  // in the printer's log, and the model's name for the read
        // How the read ends when a late cancel takes effect: cancelled or closed,
        // whichever reached it first.
        std::optional<ReadEnd> endAsked{};
    };
    struct Printer {
        explicit Printer(const worlds::PrinterSetup& setup) : model(setup) {}
        worlds::PrinterModel model;
        std::uint32_t openHandles = 0;
        std::vector<PendingRead> pending;  // in the order the reads started
        // This printer's entry in due_, when it has one.
        std::optional<worlds::PrinterModel::Due> due;
    };
    using DueKey = std::tuple<std::uint64_t, worlds::PrinterModel::Due::What, std::size_t>;

    void CancelReadsOn(std::size_t printer, platform::Handle file, ReadEnd end);
    void Complete(const PendingRead& read, std::uintptr_t status, std::uint32_t count);
    // Brings the printer's log in step with what its model holds and did.
    void KeepUp(std::size_t index);
    void EndRecord(std::size_t printer, const PendingRead& read, ReadEnd end, std::uint32_t bytes);
    // Keeps due_ in step after anything that changes what the printer does next.
    void Rearm(std::size_t printer);

    const Clock& clock_;
    KernelObjects& kernel_;
    std::vector<Printer> printers_;
    std::vector<PrinterLog> logs_;
    std::vector<std::size_t> interfaces_;  // each printer's interface, ascending
    std::unordered_set<const platform::Overlapped*> pendingOverlapped_;
    // What each printer does next, by time; at one moment replies go before
    // hang-ups, and printers in bus order.
    std::set<DueKey> due_;
};

}  // namespace velkaro::sim
