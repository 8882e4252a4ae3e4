// The virtual printers: what each one receives, and the script of replies it
// sends back through overlapped reads that complete in virtual time.
//
// A printer's replies are one script for the whole run. A connection starts with
// the first open after all of the printer's handles were closed; it restarts the
// reply timing only: the next undelivered reply (or what is left of a partly read
// one) becomes available its delay after the connection's first non-empty write.
// WriteFile indices for failingWrites count every WriteFile that reached the
// printer, over the whole run, and open numbers for failingOpens every open of
// its path.
//
// A printer that hangs up its read side does so hangUpReadMs after the first
// non-empty write on a connection, as a pipe server disconnects: a read pending
// then ends with STATUS_PIPE_DISCONNECTED (ERROR_PIPE_NOT_CONNECTED), and every
// later read on the connection fails at once with that error.
//
// Completions write through the pointers the program handed to ReadFile, at the
// moment they happen. A buffer or record released too early is therefore a
// use-after-free for AddressSanitizer to find, as it would be memory corruption
// on Windows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "platform/sim/sim_clock.h"
#include "platform/sim/sim_kernel_objects.h"
#include "platform/sim/sim_world.h"
#include "platform/types.h"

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
};

// NTSTATUS values a read ends with in OVERLAPPED::Internal, and the Win32 errors
// GetOverlappedResult reports for them.
inline constexpr std::uintptr_t kStatusSuccess = 0;
inline constexpr std::uintptr_t kStatusPending = 0x103;
inline constexpr std::uintptr_t kStatusPipeDisconnected = 0xC00000B0;
inline constexpr std::uintptr_t kStatusCancelled = 0xC0000120;
inline constexpr std::uintptr_t kStatusDeviceNotConnected = 0xC000009D;
inline constexpr std::uintptr_t kStatusCustomerError = 0xE0000000;
std::uintptr_t StatusForError(std::uint32_t error);
std::uint32_t ErrorForStatus(std::uintptr_t status);

class PrinterScript final : public Timeline {
  public:
    // One printer for each interface that has one, in bus order. The script reads
    // each printer's replies and failures where the interfaces hold them, so they
    // outlive it.
    PrinterScript(const std::vector<InterfaceSpec>& interfaces, const Clock& clock,
                  KernelObjects& kernel);
    PrinterScript(const PrinterScript&) = delete;
    PrinterScript& operator=(const PrinterScript&) = delete;

    // The printer of the interface with index `interface` on the bus, if it has one.
    std::optional<std::size_t> OfInterface(std::size_t interface) const;

    // An open of the printer's path is about to be made: the error it fails
    // with, or nothing when the printer takes it.
    std::optional<std::uint32_t> RefusesOpen(std::size_t printer);

    // The error every read fails with at once, once the printer has hung up.
    std::optional<std::uint32_t> ReadRefusal(std::size_t printer) const;

    // A handle was opened on, or closed from, printer `printer`. Closing the last
    // handle to a file object cancels its outstanding reads.
    void Opened(std::size_t printer);
    void Closed(std::size_t printer, platform::Handle file);
    void Cancel(std::size_t printer, platform::Handle file);

    // Whether `overlapped` belongs to a read that has not ended yet.
    bool IsPending(const platform::Overlapped* overlapped) const;

    // The printer's side of an overlapped ReadFile the kernel accepted. Returns the
    // count when the read completed at once, nothing when it is pending.
    std::optional<std::uint32_t> Read(std::size_t printer, platform::Handle file, void* buffer,
                                      std::uint32_t size, platform::Overlapped* overlapped,
                                      platform::Handle event);

    // The error with which a ReadFile the kernel accepted fails at once, before
    // any read starts; nothing when the read goes ahead. Counts the printer's reads.
    std::optional<std::uint32_t> ScriptedReadFailure(std::size_t printer);

    // Whether CreateFileA finds the printer gone (unplugged before the open).
    bool GoneBeforeOpen(std::size_t printer) const;

    // The printer's side of a WriteFile the kernel accepted: the error it fails
    // with, or the number of bytes the printer took.
    struct WriteOutcome {
        std::optional<std::uint32_t> error;
        std::uint32_t taken = 0;
    };
    WriteOutcome Write(std::size_t printer, platform::Handle file, const void* buffer,
                       std::uint32_t size);

    // A wait on `event` has just timed out: replies due at that moment for reads
    // that signal it become due now.
    void WaitTimedOut(platform::Handle event);

    // Timeline: the next reply that will complete a pending read, or the next
    // hang-up.
    std::optional<std::uint64_t> NextDue() const override;
    void FireNext() override;

    // Observation
    const std::vector<PrinterLog>& Logs() const { return logs_; }
    std::size_t PendingReadCount() const { return pendingOverlapped_.size(); }

  private:
    struct PendingRead {
        platform::Handle file;
        void* buffer;
        std::uint32_t size;
        platform::Overlapped* overlapped;
        platform::Handle event;
        std::size_t record;
    };
    struct Printer {
        std::uint32_t openHandles = 0;
        bool wroteOnConnection = false;
        std::size_t nextReply = 0;
        std::size_t replyOffset = 0;
        std::optional<std::uint64_t> headDueAt;
        std::uint32_t writeCalls = 0;
        std::uint32_t readCalls = 0;
        bool unplugged = false;
        std::uint32_t openCalls = 0;
        std::optional<std::uint64_t> hangUpAt;
        bool hungUp = false;
        std::vector<PendingRead> pending;  // in the order the reads started
        // This printer's entry in armed_, when it has one.
        std::optional<std::uint64_t> armedAt;
    };

    const PrinterSpec& Script(std::size_t printer) const { return *scripts_[printer]; }
    const ReplySpec* HeadReply(std::size_t printer) const;
    std::optional<std::uint64_t> DueAfter(const ReplySpec& reply) const;
    bool ReplyReady(std::size_t printer) const;
    std::uint32_t TakeReply(std::size_t printer, void* dest, std::uint32_t max);
    void CompleteOldestWithData(std::size_t printer);
    void CancelReadsOn(std::size_t printer, platform::Handle file, ReadEnd end);
    void HangUp(std::size_t printer);
    void EndRecord(std::size_t printer, const PendingRead& read, ReadEnd end, std::uint32_t bytes);
    // Keeps armed_ in step after anything that changes when the printer's head
    // reply is due or whether a read waits for it.
    void Rearm(std::size_t printer);

    const Clock& clock_;
    KernelObjects& kernel_;
    std::vector<const PrinterSpec*> scripts_;  // by printer, like printers_ and logs_
    std::vector<Printer> printers_;
    std::vector<PrinterLog> logs_;
    std::vector<std::size_t> interfaces_;  // each printer's interface, ascending
    std::unordered_set<const platform::Overlapped*> pendingOverlapped_;
    // Printers whose head reply will complete a pending read, by due time.
    std::set<std::pair<std::uint64_t, std::size_t>> armed_;
    // Printers that will hang up their read side, by time.
    std::set<std::pair<std::uint64_t, std::size_t>> hangUps_;
};

}  // namespace velkaro::sim
