/*
 * Runs one model per interface that has a printer, and turns what each model decides into effects
 * on kernel objects and on the program's own overlapped records and buffers. Open, Read, Write and
 * the cancels ask the model at the clock's current time, then log the outcome. A read that waits
 * sits in its printer's pending list under its log index, which is also the model's id for that
 * read. Each step that can change what a model does next ends in Rearm, which keeps the one
 * ordered due_ set matching every model's Next(), so NextDue and FireNext see the earliest
 * happening across all printers.
 */
#include "platform/sim/sim_file_io.h"

#include <algorithm>
#include <cstring>
#include <span>

namespace velkaro::sim {

using platform::Handle;
using platform::Overlapped;

// Of the errors, only the three named ones get their own status; any other becomes a
// customer-error status, e.g. error 5 becomes kStatusCustomerError | 5. Bits of the error that the
// mask covers are dropped, so only errors below the mask survive the round trip through
// ErrorForStatus.
std::uintptr_t StatusForError(std::uint32_t error) {
    switch (error) {
        case platform::kErrorOperationAborted:
            return kStatusCancelled;
        case platform::kErrorDeviceNotConnected:
            return kStatusDeviceNotConnected;
        case worlds::kErrorPipeNotConnected:
            return kStatusPipeDisconnected;
        default:
            // Any other error travels in a customer-defined error status.
            return kStatusCustomerError | (error & ~kStatusCustomerError);
    }
}

// Undoes StatusForError: e.g. kStatusCustomerError | 5 gives back 5. Any status that is neither
// named nor carries all mask bits, including kStatusSuccess, gives kErrorGenFailure.
std::uint32_t ErrorForStatus(std::uintptr_t status) {
    if (status == kStatusCancelled) {
        return platform::kErrorOperationAborted;
    }
    if (status == kStatusPipeDisconnected) {
        return worlds::kErrorPipeNotConnected;
    }
    if (status == kStatusDeviceNotConnected) {
        return platform::kErrorDeviceNotConnected;
    }
    if ((status & kStatusCustomerError) == kStatusCustomerError) {
        return static_cast<std::uint32_t>(status & ~kStatusCustomerError);
    }
    return platform::kErrorGenFailure;
}

FileIo::FileIo(const std::vector<worlds::InterfaceSetup>& interfaces, const Clock& clock,
               KernelObjects& kernel)
    : clock_(clock), kernel_(kernel) {
    // Counted first, so the three vectors are reserved alike and grow in step: one index names the
    // same printer in printers_, logs_ and interfaces_.
    const auto count = static_cast<std::size_t>(std::count_if(
        interfaces.begin(), interfaces.end(),
        [](const worlds::InterfaceSetup& iface) { return iface.printer.has_value(); }));
    printers_.reserve(count);
    logs_.reserve(count);
    interfaces_.reserve(count);
    for (std::size_t i = 0; i < interfaces.size(); ++i) {
        const worlds::InterfaceSetup& iface = interfaces[i];
        if (!iface.printer) {
            continue;
        }
        // The loop walks interfaces in order, so interfaces_ stays ascending, which the binary
        // search in OfInterface relies on.
        interfaces_.push_back(i);
        printers_.emplace_back(*iface.printer);
        PrinterLog log;
        log.path = iface.path;
        log.settings = iface.printer->settings;
        logs_.push_back(std::move(log));
    }
}

std::optional<std::size_t> FileIo::OfInterface(std::size_t interface) const {
    // Binary search over interface indices: with interfaces_ {1, 4}, interface 4 gives printer 1,
    // while interface 2 lands on 4, does not match, and gives nothing.
    const auto it = std::lower_bound(interfaces_.begin(), interfaces_.end(), interface);
    if (it == interfaces_.end() || *it != interface) {
        return std::nullopt;
    }
    return static_cast<std::size_t>(it - interfaces_.begin());
}

bool FileIo::InterfacePresent(std::size_t interface) const {
    const auto printer = OfInterface(interface);
    // An interface with no printer always counts as present.
    return !printer || printers_[*printer].model.Present();
}

std::optional<std::uint32_t> FileIo::Open(std::size_t index) {
    Printer& printer = printers_[index];
    // A refused open returns before the handle count or the log change.
    if (const auto refused = printer.model.Open()) {
        return refused;
    }
    // Only the first handle after all were closed connects the model. Rearm follows because
    // connecting can change what the model schedules.
    if (printer.openHandles == 0) {
        printer.model.Connect();
        Rearm(index);
    }
    ++printer.openHandles;
    ++logs_[index].opens;
    return std::nullopt;
}

// The reads are cancelled before the count drops, and the drop lets the next Open after the last
// close connect again.
void FileIo::Closed(std::size_t printer, Handle file) {
    CancelReadsOn(printer, file, ReadEnd::Closed);
    --printers_[printer].openHandles;
}

void FileIo::Cancel(std::size_t printer, Handle file) {
    CancelReadsOn(printer, file, ReadEnd::Cancelled);
}

bool FileIo::IsPending(const Overlapped* overlapped) const {
    // pendingOverlapped_ gains an entry in Read and loses it in FireNext and CancelReadsOn,
    // whenever the read leaves the pending list.
    return pendingOverlapped_.count(overlapped) > 0;
}

FileIo::ReadOutcome FileIo::Read(std::size_t index, Handle file, void* buffer, std::uint32_t size,
                                 Overlapped* overlapped, Handle event) {
    using Kind = worlds::PrinterModel::ReadStart::Kind;
    Printer& printer = printers_[index];
    auto& reads = logs_[index].reads;
    // The new read's slot in the log, and its id for the model.
    const std::size_t record = reads.size();
    const auto start = printer.model.Read(record, size, clock_.Now());
    // A refused read touches neither the event nor the file object; a failing one clears both
    // first.
    if (start.kind == Kind::Refused) {
        return {start.error, std::nullopt};
    }
    // Starting the I/O clears both the caller's event and the file object.
    if (EventObject* object = kernel_.Event(event)) {
        object->signalled = false;
    }
    kernel_.File(file)->signalled = false;
    if (start.kind == Kind::Fails) {
        return {start.error, std::nullopt};
    }
    if (start.kind == Kind::Completes) {
        const auto count = static_cast<std::uint32_t>(start.bytes.size());
        if (count > 0) {
            std::memcpy(buffer, start.bytes.data(), count);
        }
        overlapped->Internal = kStatusSuccess;
        overlapped->InternalHigh = count;
        kernel_.Signal(event, file);
        // Start and end carry the same time, because the read ended inside this call.
        reads.push_back(ReadRecord{clock_.Now(), clock_.Now(), ReadEnd::Immediate, count});
        Rearm(index);
        return {std::nullopt, count};
    }
    // endedAtMs stays 0 until EndRecord overwrites this entry. The log only grows, so the record
    // index stays valid.
    reads.push_back(ReadRecord{clock_.Now(), 0, ReadEnd::StillPending, 0});
    printer.pending.push_back(PendingRead{file, buffer, overlapped, event, record});
    pendingOverlapped_.insert(overlapped);
    Rearm(index);
    return {};
}

FileIo::WriteOutcome FileIo::Write(std::size_t index, Handle file, const void* buffer,
                                   std::uint32_t size) {
    const auto* bytes = static_cast<const std::uint8_t*>(buffer);
    const auto result =
        printers_[index].model.Write(std::span<const std::uint8_t>(bytes, size), clock_.Now());
    auto& writes = logs_[index].writes;
    // Done before the branch, so the log shows the model's settings and restarts even after a
    // failed or hanging write.
    KeepUp(index);
    if (result.error || result.hangs) {
        // A failing or hanging write is logged with no bytes and reports 0 taken.
        writes.push_back(WriteRecord{file, size, {}, false});
        return {result.error, 0, result.hangs};
    }
    // Only the prefix the printer took is kept: a write of 10 bytes with 4 taken logs requested 10
    // and 4 bytes.
    writes.push_back(WriteRecord{file, size,
                                 result.taken > 0
                                     ? std::vector<std::uint8_t>(bytes, bytes + result.taken)
                                     : std::vector<std::uint8_t>{},
                                 true});
    Rearm(index);
    return {std::nullopt, result.taken};
}

void FileIo::WaitTimedOut(Handle event) {
    for (std::size_t index = 0; index < printers_.size(); ++index) {
        Printer& printer = printers_[index];
        // Only a printer whose oldest pending read signals this event is told; later reads on the
        // same event are not looked at.
        if (printer.pending.empty() || printer.pending.front().event != event) {
            continue;
        }
        printer.model.WaitTimedOut(clock_.Now());
        Rearm(index);
    }
}

std::optional<std::uint64_t> FileIo::NextDue() const {
    if (due_.empty()) {
        return std::nullopt;
    }
    // due_ orders by time, then kind, then printer, so its first entry is the earliest happening.
    return std::get<0>(*due_.begin());
}

// The system's side of what the printer does: each read it ends gets its result
// in its record, and its event and file are signalled.
void FileIo::FireNext() {
    using How = worlds::PrinterModel::EndedRead::How;
    // Called only when NextDue has a value: the first entry of due_ is read without a check.
    const std::size_t index = std::get<2>(*due_.begin());
    Printer& printer = printers_[index];
    // A reply that goes out with no read waiting stays with the printer: the next
    // read takes it at once.
    const auto happened = printer.model.Fire(clock_.Now());
    KeepUp(index);
    for (const auto& ended : happened.ended) {
        // Each read the model ended is found by its id, then leaves the pending list and the
        // overlapped set before its completion is written.
        const auto it =
            std::find_if(printer.pending.begin(), printer.pending.end(),
                         [&ended](const PendingRead& read) { return read.record == ended.id; });
        const PendingRead read = *it;
        printer.pending.erase(it);
        pendingOverlapped_.erase(read.overlapped);
        switch (ended.how) {
            case How::Data: {
                const auto count = static_cast<std::uint32_t>(ended.bytes.size());
                if (count > 0) {
                    std::memcpy(read.buffer, ended.bytes.data(), count);
                }
                Complete(read, kStatusSuccess, count);
                EndRecord(index, read, ReadEnd::Completed, count);
                break;
            }
            case How::Error:
                // The reply's error travels as a status that ErrorForStatus maps back.
                Complete(read, StatusForError(*ended.error), 0);
                EndRecord(index, read, ReadEnd::Failed, 0);
                break;
            case How::HungUp:
                Complete(read, kStatusPipeDisconnected, 0);
                EndRecord(index, read, ReadEnd::HungUp, 0);
                break;
            case How::Cancelled:
                Complete(read, kStatusCancelled, 0);
                // The end that the first cancel or close asked for, when a late cancel takes
                // effect; Cancelled when none asked.
                EndRecord(index, read, read.endAsked.value_or(ReadEnd::Cancelled), 0);
                break;
            case How::Removed:
                Complete(read, kStatusDeviceNotConnected, 0);
                EndRecord(index, read, ReadEnd::Removed, 0);
                break;
        }
    }
    // Firing uses up the model's due entry, so it must be replaced.
    Rearm(index);
}

void FileIo::KeepUp(std::size_t index) {
    logs_[index].settings = printers_[index].model.Settings();
    logs_[index].restarts = printers_[index].model.Restarts();
}

void FileIo::Complete(const PendingRead& read, std::uintptr_t status, std::uint32_t count) {
    read.overlapped->Internal = status;
    read.overlapped->InternalHigh = count;
    // Written through the program's own pointer, then both the event and the file are signalled,
    // so a wait on either ends.
    kernel_.Signal(read.event, read.file);
}

// Cancelled reads transfer nothing and leave the buffer alone. A printer that
// cancels late keeps them pending. So does a close: the system cannot end a read
// itself, it only asks the driver to, and a driver that sits on a cancelled read
// sits on the cleanup of its handle as well.
void FileIo::CancelReadsOn(std::size_t index, Handle file, ReadEnd end) {
    Printer& printer = printers_[index];
    auto& pending = printer.pending;
    for (auto it = pending.begin(); it != pending.end();) {
        if (it->file != file) {
            ++it;
            continue;
        }
        // When the cancel has not reached the model yet, the read stays pending and only the first
        // requested end is kept: a close after a cancel still ends it as Cancelled.
        if (!printer.model.CancelReaches(it->record, clock_.Now())) {
            if (!it->endAsked) {
                it->endAsked = end;
            }
            ++it;
            continue;
        }
        const PendingRead read = *it;
        // erase returns the next element, so the loop goes on without skipping one.
        it = pending.erase(it);
        pendingOverlapped_.erase(read.overlapped);
        Complete(read, kStatusCancelled, 0);
        EndRecord(index, read, end, 0);
    }
    // Runs even when nothing ended, because CancelReaches may have scheduled a late cancel.
    Rearm(index);
}

void FileIo::EndRecord(std::size_t printer, const PendingRead& read, ReadEnd end,
                       std::uint32_t bytes) {
    // Overwrites the StillPending entry that Read made for this read.
    ReadRecord& record = logs_[printer].reads[read.record];
    record.endedAtMs = clock_.Now();
    record.end = end;
    record.bytes = bytes;
}

void FileIo::Rearm(std::size_t index) {
    Printer& printer = printers_[index];
    if (printer.due) {
        // The old key is erased by its exact tuple before the new one goes in; otherwise a stale
        // entry would stay in due_ and fire again.
        due_.erase({printer.due->at, printer.due->what, index});
    }
    printer.due = printer.model.Next();
    if (printer.due) {
        due_.emplace(printer.due->at, printer.due->what, index);
    }
}

}  // namespace velkaro::sim
