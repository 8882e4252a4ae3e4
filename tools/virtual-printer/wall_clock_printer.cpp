#include "wall_clock_printer.h"

#include <algorithm>

#include "world_devices.h"

namespace virtual_printer {

namespace {

// How much earlier than the scheduling a pending read may be reported and still
// count. Far less than the time from a read that no paced reply answered to the
// next scheduling (a reply that misses the wait comes 2 s or more after the write),
// so an earlier read cannot set off a reply meant for a later one.
constexpr std::uint64_t kReadSlackMs = 500;

}  // namespace

WallClockPrinter::WallClockPrinter(const velkaro::worlds::PrinterSetup& setup, bool paced)
    : model_(setup), paced_(paced) {}

void WallClockPrinter::Connect() {
    ++connections_;
    wroteOnConnection_ = false;
    replyDue_.reset();
    replyAwaitsReadSince_.reset();
    hangUpDue_.reset();
    hangUpAwaitsReadSince_.reset();
    model_.Connect();
}

// A pipe does not keep the program's writes apart, but what the program sends does
// not depend on where one ends.
void WallClockPrinter::Write(std::span<const std::uint8_t> bytes, std::uint64_t now) {
    model_.Write(bytes, now);
    WriteTaken(now);
}

// The first bytes of a connection start the timing of its next reply and of its
// hang-up.
void WallClockPrinter::WriteTaken(std::uint64_t now) {
    const bool first = !wroteOnConnection_;
    wroteOnConnection_ = true;
    // Any write may have been a question, which gives the printer an answer to send.
    if (!replyDue_ && !replyAwaitsReadSince_ && !replyInFlight_) {
        ScheduleNextReply(now);
    }
    if (!first) {
        return;
    }
    if (const auto hangUp = model_.HangUpAt()) {
        if (Paced(*hangUp - now)) {
            hangUpAwaitsReadSince_ = now;
        } else {
            hangUpDue_ = *hangUp;
        }
    }
}

bool WallClockPrinter::SendsAtOnce() const {
    const velkaro::worlds::ReplySetup* next = model_.NextReply();
    return next != nullptr && next->delayMs == 0 && !replyInFlight_;
}

bool WallClockPrinter::ReplyFallsDue(std::uint64_t now) {
    if (!replyDue_ || *replyDue_ > now) {
        return false;
    }
    replyDue_.reset();
    return true;
}

void WallClockPrinter::Delivered(std::uint32_t count, std::uint64_t now, bool connected) {
    replyInFlight_ = false;
    model_.Delivered(count, now);
    if (connected) {
        ScheduleNextReply(now);
    }
}

bool WallClockPrinter::HangUpFallsDue(std::uint64_t now) {
    if (!hangUpDue_ || *hangUpDue_ > now) {
        return false;
    }
    hangUpDue_.reset();
    return true;
}

void WallClockPrinter::ReadStarted(std::uint64_t tick, std::uint64_t now) {
    if (tick <= lastReadTick_) {
        return;
    }
    // On a busy machine the program's read can be pending, and the harness can have
    // said so, before the server has taken in the write that came first, so a read a
    // little before the scheduling still counts.
    const auto counts = [tick](const std::optional<std::uint64_t>& since) {
        return since && tick + kReadSlackMs >= *since;
    };
    if (counts(replyAwaitsReadSince_)) {
        replyAwaitsReadSince_.reset();
        replyDue_ = now;
        lastReadTick_ = tick;
    }
    if (counts(hangUpAwaitsReadSince_)) {
        hangUpAwaitsReadSince_.reset();
        hangUpDue_ = now;
        lastReadTick_ = tick;
    }
}

std::optional<WallClockPrinter::BusMove> WallClockPrinter::BusMoveFallsDue(std::uint64_t now) {
    const auto due = BusMoveDue();
    if (!due || *due > now) {
        return std::nullopt;
    }
    const bool leaves = model_.Next()->what == velkaro::worlds::PrinterModel::Due::What::Leaves;
    model_.Fire(now);
    if (!leaves) {
        return BusMove::ComesBack;
    }
    replyDue_.reset();
    replyAwaitsReadSince_.reset();
    hangUpDue_.reset();
    hangUpAwaitsReadSince_.reset();
    return BusMove::Leaves;
}

std::optional<std::uint64_t> WallClockPrinter::NextDue() const {
    std::optional<std::uint64_t> first;
    for (const auto& due : {replyDue_, hangUpDue_, BusMoveDue()}) {
        if (due && (!first || *due < *first)) {
            first = due;
        }
    }
    return first;
}

bool WallClockPrinter::Paced(std::uint64_t delayMs) const {
    return paced_ && InTheProgramsWait(delayMs);
}

// Only the restart is the model's to time here: the replies and hang-ups follow
// the program's reads, and the world refuses a printer whose hang-up could come
// first.
std::optional<std::uint64_t> WallClockPrinter::BusMoveDue() const {
    using What = velkaro::worlds::PrinterModel::Due::What;
    const auto next = model_.Next();
    if (!next || (next->what != What::Leaves && next->what != What::ComesBack)) {
        return std::nullopt;
    }
    return next->at;
}

// The model's next reply is due from now on: when it is sent depends on its delay.
void WallClockPrinter::ScheduleNextReply(std::uint64_t now) {
    const auto due = model_.ReplyDueAt();
    if (!due) {
        return;
    }
    const std::uint64_t at = std::max(*due, now);
    if (Paced(at - now)) {
        replyAwaitsReadSince_ = now;
        return;
    }
    replyDue_ = at;
}

}  // namespace virtual_printer
