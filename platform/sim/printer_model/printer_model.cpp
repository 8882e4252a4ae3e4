/*
 * Simulates one printer's side of a device connection. Opens, writes and reads are each numbered
 * per printer from zero, and the setup's failing, hanging and short sets pick which numbered call
 * misbehaves. The first write that takes a byte on a connection arms the head reply's due time and
 * any hang-up. A read then either completes at once or waits in a queue; Next names the earliest
 * pending event (reply, hang-up or late cancel end), and Fire carries it out at that time. Take
 * consumes the reply list byte by byte, so one reply can span several reads, and Connect clears
 * the per-connection state so replies start again only after a write.
 */
#include "platform/sim/printer_model/printer_model.h"

#include <algorithm>

namespace velkaro::sim {

PrinterModel::PrinterModel(const PrinterSetup& setup) : setup_(setup) {}

std::optional<std::uint32_t> PrinterModel::Open() {
    // Unplugged after discovery listed it: the path leads nowhere.
    if (setup_.unplugged == Unplug::BeforeOpen) {
        // Returned before the open is counted, so this refusal uses no open number.
        return platform::kErrorFileNotFound;
    }
    // The number is taken even when refused: with failingOpens holding 0, the first open fails and
    // the second, numbered 1, succeeds.
    return OpenRefusal(opens_++);
}

std::optional<std::uint32_t> PrinterModel::OpenRefusal(std::uint32_t number) const {
    if (setup_.failingOpens.count(number) > 0) {
        return setup_.openError;
    }
    return std::nullopt;
}

void PrinterModel::Connect() {
    wroteOnConnection_ = false;
    replyDueAt_.reset();
    hangUpAt_.reset();
    hungUp_ = false;
}

PrinterModel::WriteResult PrinterModel::Write(std::span<const std::uint8_t> bytes,
                                              std::uint64_t now) {
    // Counted before any check, so refused and hanging attempts use up numbers too: failingWrites
    // holding 1 refuses the second attempt.
    const std::uint32_t number = writes_++;
    if (unplugged_) {
        return {platform::kErrorDeviceNotConnected, 0};
    }
    if (const auto error = WriteRefusal(number)) {
        return {error, 0};
    }
    if (WriteHangs(number)) {
        // A hanging write reports no error and nothing taken.
        return {std::nullopt, 0, true};
    }
    auto taken = static_cast<std::uint32_t>(bytes.size());
    if (const auto it = setup_.shortWrites.find(number); it != setup_.shortWrites.end()) {
        // A 40-byte frame with shortWrites mapping 0 to 10 has only 10 bytes taken on the first
        // write.
        taken = std::min(taken, it->second);
    }
    if (setup_.unplugged == Unplug::AfterWrite) {
        // This write still goes through; every later write and read fails as not connected.
        unplugged_ = true;
    }
    // Only the first write taking at least one byte arms the timers; later writes on the same
    // connection never move them.
    if (taken > 0 && !wroteOnConnection_) {
        wroteOnConnection_ = true;
        if (const ReplySetup* head = NextReply()) {
            replyDueAt_ = DueAfter(*head, now);
        }
        if (setup_.hangUpReadMs) {
            // The hang-up is timed from that first write, not from any read.
            hangUpAt_ = now + *setup_.hangUpReadMs;
        }
    }
    return {std::nullopt, taken};
}

std::optional<std::uint32_t> PrinterModel::WriteRefusal(std::uint32_t number) const {
    if (setup_.failingWrites.count(number) > 0) {
        return setup_.writeError;
    }
    return std::nullopt;
}

bool PrinterModel::WriteHangs(std::uint32_t number) const {
    return setup_.hangingWrites.count(number) > 0;
}

PrinterModel::ReadStart PrinterModel::Read(ReadId id, std::uint32_t size, std::uint64_t now) {
    using Kind = ReadStart::Kind;
    const std::uint32_t number = reads_++;
    if (unplugged_) {
        return {Kind::Refused, platform::kErrorDeviceNotConnected, {}};
    }
    if (const auto it = setup_.failingReads.find(number); it != setup_.failingReads.end()) {
        return {Kind::Refused, it->second, {}};
    }
    // A hung-up connection fails reads instead of refusing them.
    if (hungUp_) {
        return {Kind::Fails, kErrorPipeNotConnected, {}};
    }
    // A reply that ends the read with an error never completes it at once: the read
    // starts, then fails when the reply is due.
    if (size == 0 || (ReplyReady(now) && !NextReply()->error)) {
        return {Kind::Completes, std::nullopt,
                size == 0 ? std::vector<std::uint8_t>{} : Take(size, now)};
    }
    // Waiting reads are served in arrival order; Fire always takes the front one.
    waiting_.push_back(WaitingRead{id, size});
    return {Kind::Waits, std::nullopt, {}};
}

void PrinterModel::Cancel(ReadId id) {
    std::erase_if(waiting_, [id](const WaitingRead& read) { return read.id == id; });
}

bool PrinterModel::CancelReaches(ReadId id, std::uint64_t now) {
    if (!setup_.lateCancelMs && !setup_.cancelNeverEnds) {
        // Returns true when the cancel takes effect now; otherwise the read stays queued, so a
        // reply due before its cancel end can still complete it with data.
        Cancel(id);
        return true;
    }
    const auto read = std::find_if(waiting_.begin(), waiting_.end(),
                                   [id](const WaitingRead& waiting) { return waiting.id == id; });
    // A second cancel does not hasten the first.
    if (read != waiting_.end() && !read->cancelled) {
        read->cancelled = true;
        if (!setup_.cancelNeverEnds) {
            // With cancelNeverEnds no end time is set, so the read stays queued for good.
            read->cancelEndsAt = now + *setup_.lateCancelMs;
        }
    }
    return false;
}

void PrinterModel::WaitTimedOut(std::uint64_t now) {
    const ReplySetup* head = NextReply();
    if (head != nullptr && head->atWaitTimeout && wroteOnConnection_ && !waiting_.empty()) {
        // A reply due at a wait's time-out becomes due now only after a write on this connection
        // and while a read waits.
        replyDueAt_ = now;
    }
}

std::optional<PrinterModel::Due> PrinterModel::Next() const {
    std::optional<Due> next;
    // With no read waiting, the due time is kept; a later Read picks the reply up through
    // ReplyReady.
    if (NextReply() != nullptr && replyDueAt_ && !waiting_.empty()) {
        next = Due{*replyDueAt_, Due::What::Reply};
    }
    // The comparisons are strict, so on a tie a reply beats a hang-up and a hang-up beats a cancel
    // end.
    if (hangUpAt_ && (!next || *hangUpAt_ < next->at)) {
        next = Due{*hangUpAt_, Due::What::HangUp};
    }
    if (const auto cancelEnd = NextCancelEnd(); cancelEnd && (!next || *cancelEnd < next->at)) {
        next = Due{*cancelEnd, Due::What::CancelEnds};
    }
    return next;
}

std::vector<PrinterModel::EndedRead> PrinterModel::Fire(std::uint64_t now) {
    using How = EndedRead::How;
    const auto next = Next();
    if (!next) {
        return {};
    }
    std::vector<EndedRead> ended;
    if (next->what == Due::What::Reply) {
        const WaitingRead read = waiting_.front();
        waiting_.erase(waiting_.begin());
        const std::optional<std::uint32_t> error = NextReply()->error;
        // An error reply ends the read without bytes.
        std::vector<std::uint8_t> bytes = Take(error ? 0 : read.size, now);
        ended.push_back(
            EndedRead{read.id, error ? How::Error : How::Data, error, std::move(bytes)});
        return ended;
    }
    if (next->what == Due::What::CancelEnds) {
        // Next chose this time from a queued read's cancel end, so the search finds one.
        const auto read = std::find_if(waiting_.begin(), waiting_.end(), [&](const auto& waiting) {
            return waiting.cancelEndsAt == next->at;
        });
        ended.push_back(EndedRead{read->id, How::Cancelled, std::nullopt, {}});
        waiting_.erase(read);
        return ended;
    }
    // Like a pipe server disconnecting: what waits ends with an error, and the
    // connection reads nothing more.
    hangUpAt_.reset();
    hungUp_ = true;
    for (const WaitingRead& read : waiting_) {
        ended.push_back(EndedRead{read.id, How::HungUp, kErrorPipeNotConnected, {}});
    }
    waiting_.clear();
    return ended;
}

const ReplySetup* PrinterModel::NextReply() const {
    return nextReply_ < setup_.replies.size() ? &setup_.replies[nextReply_] : nullptr;
}

std::span<const std::uint8_t> PrinterModel::NextReplyRest() const {
    const ReplySetup* head = NextReply();
    if (head == nullptr) {
        return {};
    }
    return std::span<const std::uint8_t>(head->bytes).subspan(replyOffset_);
}

std::optional<std::uint64_t> PrinterModel::ReplyDueAt() const {
    // Once every reply is consumed there is no due time, even if one was left set.
    return NextReply() != nullptr ? replyDueAt_ : std::nullopt;
}

// Lets bytes handed over outside Fire and Read advance the reply the same way.
void PrinterModel::Delivered(std::uint32_t count, std::uint64_t now) { Take(count, now); }

std::optional<std::uint64_t> PrinterModel::NextCancelEnd() const {
    std::optional<std::uint64_t> first;
    for (const WaitingRead& read : waiting_) {
        if (read.cancelEndsAt && (!first || *read.cancelEndsAt < *first)) {
            first = read.cancelEndsAt;
        }
    }
    return first;
}

bool PrinterModel::ReplyReady(std::uint64_t now) const {
    return NextReply() != nullptr && replyDueAt_ && *replyDueAt_ <= now;
}

// A reply due at a wait's time-out has no time of its own until that moment.
std::optional<std::uint64_t> PrinterModel::DueAfter(const ReplySetup& reply,
                                                    std::uint64_t now) const {
    if (reply.atWaitTimeout) {
        return std::nullopt;
    }
    return now + reply.delayMs;
}

// Up to `max` bytes of the next reply. A reply counts as delivered once a read has
// taken its last byte; the one after it is due its delay after that moment.
std::vector<std::uint8_t> PrinterModel::Take(std::uint32_t max, std::uint64_t now) {
    const ReplySetup* head = NextReply();
    if (head == nullptr) {
        return {};
    }
    const auto rest = NextReplyRest();
    // A 10-byte reply read with Take(4) then Take(8) yields bytes 0 to 3, then 4 to 9; the second
    // call reaches the end and advances.
    const std::size_t count = std::min<std::size_t>(max, rest.size());
    std::vector<std::uint8_t> bytes(rest.begin(),
                                    rest.begin() + static_cast<std::ptrdiff_t>(count));
    replyOffset_ += count;
    if (replyOffset_ == head->bytes.size()) {
        // An endless reply stays at the head and comes again.
        if (!head->endless) {
            ++nextReply_;
        }
        replyOffset_ = 0;
        const ReplySetup* next = NextReply();
        // With no reply left the due time is cleared; otherwise the next is due its delay after
        // this delivery.
        replyDueAt_ = next ? DueAfter(*next, now) : std::nullopt;
    }
    return bytes;
}

}  // namespace velkaro::sim
