/*
 * Plays each printer's scripted side of device I/O. Write records what arrives and, on a
 * connection's first non-empty write, starts the reply and hang-up timers; Read either completes
 * at once from a reply that is already due or queues the read. Two ordered sets hold each
 * printer's next event: armed_ for a head reply that will complete a queued read, and hangUps_.
 * The Timeline pair NextDue and FireNext drains them in time order. Rearm must run after anything
 * that changes a printer's due time, head reply or queue, or armed_ goes stale. A completion
 * writes Internal and InternalHigh through the caller's OVERLAPPED, signals through KernelObjects,
 * and closes the read's log record.
 */
#include "platform/sim/sim_printer_script.h"

#include <algorithm>
#include <cstring>

namespace velkaro::sim {

using platform::Handle;
using platform::Overlapped;

// Maps a Win32 error to the NTSTATUS a read ends with. Three errors have their own status;
// ErrorForStatus maps them back.
std::uintptr_t StatusForError(std::uint32_t error) {
    switch (error) {
        case platform::kErrorOperationAborted:
            return kStatusCancelled;
        case platform::kErrorDeviceNotConnected:
            return kStatusDeviceNotConnected;
        case kErrorPipeNotConnected:
            return kStatusPipeDisconnected;
        // For example, error 121 (0x79) becomes 0xE0000079, and ErrorForStatus strips the customer
        // bits to give 121 again.
        default:
            // Any other error travels in a customer-defined error status.
            return kStatusCustomerError | (error & ~kStatusCustomerError);
    }
}

std::uint32_t ErrorForStatus(std::uintptr_t status) {
    if (status == kStatusCancelled) {
        return platform::kErrorOperationAborted;
    }
    if (status == kStatusPipeDisconnected) {
        return kErrorPipeNotConnected;
    }
    if (status == kStatusDeviceNotConnected) {
        return platform::kErrorDeviceNotConnected;
    }
    if ((status & kStatusCustomerError) == kStatusCustomerError) {
        return static_cast<std::uint32_t>(status & ~kStatusCustomerError);
    }
    // Any other status, including one that has only some of the customer bits, is reported as
    // ERROR_GEN_FAILURE.
    return platform::kErrorGenFailure;
}

// Only interfaces that have a printer get one. Walking them in order keeps interfaces_ ascending,
// which OfInterface's binary search relies on. scripts_ points into the interfaces' optionals, so
// they must outlive the script.
PrinterScript::PrinterScript(const std::vector<InterfaceSpec>& interfaces, const Clock& clock,
                             KernelObjects& kernel)
    : clock_(clock), kernel_(kernel) {
    const auto count = static_cast<std::size_t>(
        std::count_if(interfaces.begin(), interfaces.end(),
                      [](const InterfaceSpec& iface) { return iface.printer.has_value(); }));
    scripts_.reserve(count);
    printers_.reserve(count);
    logs_.reserve(count);
    interfaces_.reserve(count);
    for (std::size_t i = 0; i < interfaces.size(); ++i) {
        const InterfaceSpec& iface = interfaces[i];
        if (!iface.printer) {
            continue;
        }
        interfaces_.push_back(i);
        scripts_.push_back(&*iface.printer);
        printers_.emplace_back();
        PrinterLog log;
        log.path = iface.path;
        logs_.push_back(std::move(log));
    }
}

std::optional<std::size_t> PrinterScript::OfInterface(std::size_t interface) const {
    const auto it = std::lower_bound(interfaces_.begin(), interfaces_.end(), interface);
    if (it == interfaces_.end() || *it != interface) {
        return std::nullopt;
    }
    return static_cast<std::size_t>(it - interfaces_.begin());
}

std::optional<std::uint32_t> PrinterScript::RefusesOpen(std::size_t index) {
    // openCalls counts every open attempt, including refused ones. The first open is number 0 in
    // failingOpens.
    const std::uint32_t call = printers_[index].openCalls++;
    const PrinterSpec& script = Script(index);
    if (script.failingOpens.count(call) > 0) {
        return script.openError;
    }
    return std::nullopt;
}

std::optional<std::uint32_t> PrinterScript::ReadRefusal(std::size_t index) const {
    return printers_[index].hungUp ? std::optional<std::uint32_t>(kErrorPipeNotConnected)
                                   : std::nullopt;
}

void PrinterScript::Opened(std::size_t index) {
    Printer& printer = printers_[index];
    // The first handle opened after all were closed starts a new connection. Reply timing and any
    // hang-up wait for that connection's first non-empty write, and hungUp is cleared. nextReply
    // and replyOffset are kept, so a partly read reply resumes where it stopped.
    if (printer.openHandles == 0) {
        printer.wroteOnConnection = false;
        printer.headDueAt.reset();
        if (printer.hangUpAt) {
            hangUps_.erase({*printer.hangUpAt, index});
            printer.hangUpAt.reset();
        }
        printer.hungUp = false;
        // headDueAt was just reset, so Rearm drops any armed entry for this printer.
        Rearm(index);
    }
    ++printer.openHandles;
    ++logs_[index].opens;
}

void PrinterScript::Closed(std::size_t printer, Handle file) {
    // Every read still pending on this file object ends as Closed, whatever other handles the
    // printer has open.
    CancelReadsOn(printer, file, ReadEnd::Closed);
    --printers_[printer].openHandles;
}

void PrinterScript::Cancel(std::size_t printer, Handle file) {
    CancelReadsOn(printer, file, ReadEnd::Cancelled);
}

bool PrinterScript::IsPending(const Overlapped* overlapped) const {
    return pendingOverlapped_.count(overlapped) > 0;
}

std::optional<std::uint32_t> PrinterScript::Read(std::size_t index, Handle file, void* buffer,
                                                 std::uint32_t size, Overlapped* overlapped,
                                                 Handle event) {
    Printer& printer = printers_[index];
    auto& reads = logs_[index].reads;
    // The record is added before deciding, so its index is fixed. A queued read keeps that index
    // and fills in the record when it ends.
    reads.push_back(ReadRecord{clock_.Now(), 0, ReadEnd::StillPending, 0});
    const std::size_t record = reads.size() - 1;
    // A reply that ends the read with an error never completes it inside ReadFile:
    // the read starts, then fails at once.
    if (size == 0 || (ReplyReady(index) && !HeadReply(index)->error)) {
        // For example, with a 10-byte reply due and a 4-byte read, 4 bytes are taken. The reply
        // stays at the head with 6 bytes left.
        const std::uint32_t count = size == 0 ? 0 : TakeReply(index, buffer, size);
        overlapped->Internal = kStatusSuccess;
        overlapped->InternalHigh = count;
        kernel_.Signal(event, file);
        reads[record] = ReadRecord{clock_.Now(), clock_.Now(), ReadEnd::Immediate, count};
        // Taking a reply can move headDueAt to the next reply, so armed_ must follow.
        Rearm(index);
        return count;
    }
    printer.pending.push_back(PendingRead{file, buffer, size, overlapped, event, record});
    pendingOverlapped_.insert(overlapped);
    // The queued read is armed only if the head reply already has a due time. Otherwise it waits
    // for a write or a wait time-out to set one.
    Rearm(index);
    return std::nullopt;
}

std::optional<std::uint32_t> PrinterScript::ScriptedReadFailure(std::size_t index) {
    Printer& printer = printers_[index];
    // readCalls counts every call, including those that fail because the printer is unplugged;
    // failingReads maps a call number to its error.
    const std::uint32_t call = printer.readCalls++;
    if (printer.unplugged) {
        return platform::kErrorDeviceNotConnected;
    }
    const auto& failing = Script(index).failingReads;
    if (const auto it = failing.find(call); it != failing.end()) {
        return it->second;
    }
    return std::nullopt;
}

bool PrinterScript::GoneBeforeOpen(std::size_t index) const {
    return Script(index).unplugged == Unplug::BeforeOpen;
}

PrinterScript::WriteOutcome PrinterScript::Write(std::size_t index, Handle file, const void* buffer,
                                                 std::uint32_t size) {
    Printer& printer = printers_[index];
    const PrinterSpec& script = Script(index);
    auto& writes = logs_[index].writes;
    // Every WriteFile gets a call number, including those that fail, so failingWrites and
    // shortWrites index all writes over the run.
    const std::uint32_t call = printer.writeCalls++;
    if (printer.unplugged) {
        writes.push_back(WriteRecord{file, size, {}, false});
        return {platform::kErrorDeviceNotConnected, 0};
    }
    if (script.failingWrites.count(call) > 0) {
        writes.push_back(WriteRecord{file, size, {}, false});
        return {script.writeError, 0};
    }
    std::uint32_t taken = size;
    if (const auto it = script.shortWrites.find(call); it != script.shortWrites.end()) {
        // shortWrites caps what the printer takes. With {3: 40}, a 100-byte fourth write takes 40
        // bytes and reports success.
        taken = std::min(taken, it->second);
    }
    const auto* bytes = static_cast<const std::uint8_t*>(buffer);
    writes.push_back(WriteRecord{
        file, size,
        taken > 0 ? std::vector<std::uint8_t>(bytes, bytes + taken) : std::vector<std::uint8_t>{},
        true});
    // Unplug::AfterWrite marks the printer unplugged only after this write has succeeded, so the
    // following writes and reads fail with ERROR_DEVICE_NOT_CONNECTED.
    if (script.unplugged == Unplug::AfterWrite) {
        printer.unplugged = true;
    }
    // Only the first non-empty write on a connection starts the timers. With a 50 ms delay at t =
    // 1000, the head reply becomes due at 1050.
    if (taken > 0 && !printer.wroteOnConnection) {
        printer.wroteOnConnection = true;
        if (const ReplySpec* head = HeadReply(index)) {
            printer.headDueAt = DueAfter(*head);
            Rearm(index);
        }
        if (script.hangUpReadMs) {
            // The hang-up time is stored in the printer so the matching hangUps_ entry can be
            // erased by its exact key.
            printer.hangUpAt = clock_.Now() + *script.hangUpReadMs;
            hangUps_.emplace(*printer.hangUpAt, index);
        }
    }
    return {std::nullopt, taken};
}

void PrinterScript::WaitTimedOut(Handle event) {
    for (std::size_t index = 0; index < printers_.size(); ++index) {
        Printer& printer = printers_[index];
        const ReplySpec* head = HeadReply(index);
        // Only the oldest pending read's event counts: a reply due at a time-out is taken by that
        // read first.
        if (head == nullptr || !head->atWaitTimeout || !printer.wroteOnConnection ||
            printer.pending.empty() || printer.pending.front().event != event) {
            continue;
        }
        // Making the reply due now arms it at the current time, so it is the next event the
        // timeline fires.
        printer.headDueAt = clock_.Now();
        Rearm(index);
    }
}

// A reply due at a wait's time-out has no time of its own until that moment.
std::optional<std::uint64_t> PrinterScript::DueAfter(const ReplySpec& reply) const {
    if (reply.atWaitTimeout) {
        return std::nullopt;
    }
    return clock_.Now() + reply.delayMs;
}

std::optional<std::uint64_t> PrinterScript::NextDue() const {
    std::optional<std::uint64_t> due;
    if (!armed_.empty()) {
        due = armed_.begin()->first;
    }
    // The earlier of the next reply and the next hang-up; nothing when both sets are empty.
    if (!hangUps_.empty() && (!due || hangUps_.begin()->first < *due)) {
        due = hangUps_.begin()->first;
    }
    return due;
}

// A reply and a hang-up due at the same moment: the reply goes first.
void PrinterScript::FireNext() {
    // The "<=" makes the reply win a tie, so a read can receive its data before the pipe closes.
    if (!armed_.empty() && (hangUps_.empty() || armed_.begin()->first <= hangUps_.begin()->first)) {
        CompleteOldestWithData(armed_.begin()->second);
        return;
    }
    HangUp(hangUps_.begin()->second);
}

// Like a pipe server disconnecting: what is pending ends with an error, and the
// connection reads nothing more.
void PrinterScript::HangUp(std::size_t index) {
    Printer& printer = printers_[index];
    // The hang-up is removed from hangUps_ before the reads end, so NextDue does not offer it
    // again.
    hangUps_.erase({*printer.hangUpAt, index});
    printer.hangUpAt.reset();
    printer.hungUp = true;
    for (const PendingRead& read : printer.pending) {
        pendingOverlapped_.erase(read.overlapped);
        // Each pending read ends with 0 bytes; later reads get the error through ReadRefusal until
        // the next connection clears hungUp.
        read.overlapped->Internal = kStatusPipeDisconnected;
        read.overlapped->InternalHigh = 0;
        kernel_.Signal(read.event, read.file);
        EndRecord(index, read, ReadEnd::HungUp, 0);
    }
    printer.pending.clear();
    // The queue is empty now, so Rearm drops the printer's armed entry.
    Rearm(index);
}

const ReplySpec* PrinterScript::HeadReply(std::size_t index) const {
    const auto& replies = Script(index).replies;
    const std::size_t next = printers_[index].nextReply;
    // Null once every scripted reply has been delivered; the printer then never completes another
    // read with data.
    return next < replies.size() ? &replies[next] : nullptr;
}

bool PrinterScript::ReplyReady(std::size_t index) const {
    const auto& due = printers_[index].headDueAt;
    // A due time exists only after a connection's first write or a wait time-out, so a reply is
    // never ready before that.
    return HeadReply(index) != nullptr && due && *due <= clock_.Now();
}

// Moves up to `max` bytes of the head reply into `dest`. A reply counts as
// delivered once a read has taken its last byte; the next one is due its delay
// after that moment.
std::uint32_t PrinterScript::TakeReply(std::size_t index, void* dest, std::uint32_t max) {
    Printer& printer = printers_[index];
    const ReplySpec& head = *HeadReply(index);
    // For example, with a 10-byte reply at offset 4 and max 100, 6 bytes are moved and the reply
    // counts as delivered.
    const std::size_t remaining = head.bytes.size() - printer.replyOffset;
    const auto count = static_cast<std::uint32_t>(std::min<std::size_t>(max, remaining));
    if (count > 0) {
        std::memcpy(dest, head.bytes.data() + printer.replyOffset, count);
    }
    printer.replyOffset += count;
    if (printer.replyOffset == head.bytes.size()) {
        ++printer.nextReply;
        printer.replyOffset = 0;
        const ReplySpec* next = HeadReply(index);
        // The next reply is due its delay after this delivery, or has no due time while it waits
        // for a wait time-out.
        printer.headDueAt = next ? DueAfter(*next) : std::nullopt;
    }
    return count;
}

// The system's side of a read completing with data: fill the caller's buffer and
// record, then signal.
void PrinterScript::CompleteOldestWithData(std::size_t index) {
    Printer& printer = printers_[index];
    // The read is copied before it is erased, because the queue entry is gone afterwards.
    const PendingRead read = printer.pending.front();
    printer.pending.erase(printer.pending.begin());
    pendingOverlapped_.erase(read.overlapped);
    const std::optional<std::uint32_t> error = HeadReply(index)->error;
    // An error reply moves no bytes into the caller's buffer: TakeReply is given a max of 0.
    const std::uint32_t count = TakeReply(index, read.buffer, error ? 0 : read.size);
    read.overlapped->Internal = error ? StatusForError(*error) : kStatusSuccess;
    read.overlapped->InternalHigh = count;
    kernel_.Signal(read.event, read.file);
    EndRecord(index, read, error ? ReadEnd::Failed : ReadEnd::Completed, count);
    // A further queued read may now wait on the new head reply.
    Rearm(index);
}

// Cancelled reads transfer nothing and leave the buffer alone.
void PrinterScript::CancelReadsOn(std::size_t index, Handle file, ReadEnd end) {
    auto& pending = printers_[index].pending;
    // erase returns the next iterator, so matching reads are removed in one pass and the others
    // keep their order.
    for (auto it = pending.begin(); it != pending.end();) {
        if (it->file != file) {
            ++it;
            continue;
        }
        const PendingRead read = *it;
        it = pending.erase(it);
        pendingOverlapped_.erase(read.overlapped);
        // Closed and cancelled reads both end with STATUS_CANCELLED; only the log tells them
        // apart.
        read.overlapped->Internal = kStatusCancelled;
        read.overlapped->InternalHigh = 0;
        kernel_.Signal(read.event, read.file);
        EndRecord(index, read, end, 0);
    }
    Rearm(index);
}

void PrinterScript::EndRecord(std::size_t printer, const PendingRead& read, ReadEnd end,
                              std::uint32_t bytes) {
    // The record index stays valid because a printer's reads log is only ever appended to.
    ReadRecord& record = logs_[printer].reads[read.record];
    record.endedAtMs = clock_.Now();
    record.end = end;
    record.bytes = bytes;
}

void PrinterScript::Rearm(std::size_t index) {
    Printer& printer = printers_[index];
    // armed_ is keyed by (time, printer), so the old entry can only be found through the stored
    // armedAt.
    if (printer.armedAt) {
        armed_.erase({*printer.armedAt, index});
        printer.armedAt.reset();
    }
    // A printer is armed only when it has a head reply, that reply has a due time, and a read is
    // waiting for it.
    if (HeadReply(index) != nullptr && printer.headDueAt && !printer.pending.empty()) {
        printer.armedAt = printer.headDueAt;
        armed_.emplace(*printer.headDueAt, index);
    }
}

}  // namespace velkaro::sim
