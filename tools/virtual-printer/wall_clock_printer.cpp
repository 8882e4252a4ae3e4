#include "wall_clock_printer.h"

#include "world_devices.h"

namespace virtual_printer {

namespace {

using velkaro::worlds::PrinterModel;

// How much earlier than the scheduling a pending read may be reported and still
// count. Far less than the time from a read that no paced reply answered to the
// next scheduling (a reply that misses the wait comes 2 s or more after the write),
// so an earlier read cannot set off a reply meant for a later one.
constexpr std::uint64_t kReadSlackMs = 500;

}  // namespace

WallClockPrinter::WallClockPrinter(const velkaro::worlds::PrinterSetup& setup, bool paced)
    : model_(setup), paced_(paced) {}

std::vector<std::uint8_t> WallClockPrinter::Connect(std::uint64_t now) {
    ++connections_;
    model_.Connect();
    Look(now);
    return model_.DueWithTheFirstWrite();
}

// A pipe does not keep the program's writes apart, but what the program sends does
// not depend on where one ends.
PrinterModel::WriteResult WallClockPrinter::Write(std::span<const std::uint8_t> bytes,
                                                  std::uint64_t now) {
    const auto result = model_.Write(bytes, ModelTime(now));
    Look(now);
    return result;
}

// The bytes went out before, so the read completes at once with them. Only a read
// that overtook the write the reply answers waits, and the reply completes it when
// it falls due.
void WallClockPrinter::Read(std::uint32_t count, std::uint64_t now) {
    model_.Read(reads_++, count, ModelTime(now));
    Look(now);
}

std::optional<WallClockPrinter::Happening> WallClockPrinter::FallsDue(std::uint64_t now) {
    if (!next_ || heldSince_ || next_->at > ModelTime(now)) {
        return std::nullopt;
    }
    const auto what = next_->what;
    auto happened = model_.Fire(ModelTime(now));
    next_.reset();
    Look(now);
    switch (what) {
        case PrinterModel::Due::What::HangUp:
            return Happening{Happening::What::HangUp, {}};
        case PrinterModel::Due::What::Leaves:
            return Happening{Happening::What::Leaves, {}};
        case PrinterModel::Due::What::ComesBack:
            return Happening{Happening::What::ComesBack, {}};
        case PrinterModel::Due::What::Reply:
        case PrinterModel::Due::What::CancelEnds:
            break;
    }
    // A read that overtook the write has the bytes already.
    if (what == PrinterModel::Due::What::Reply && happened.ended.empty()) {
        return Happening{Happening::What::Send, std::move(happened.sent)};
    }
    return std::nullopt;
}

void WallClockPrinter::ReadStarted(std::uint64_t tick, std::uint64_t now) {
    // On a busy machine the program's read can be pending, and the harness can have
    // said so, before the server has taken in the write that came first, so a read a
    // little before the scheduling still counts.
    if (!heldSince_ || tick <= lastReadTick_ || tick + kReadSlackMs < *heldSince_) {
        return;
    }
    heldSince_.reset();
    lastReadTick_ = tick;
    if (next_->at > ModelTime(now)) {
        ahead_ = next_->at - now;
    }
}

std::optional<std::uint64_t> WallClockPrinter::NextDue() const {
    if (!next_ || heldSince_) {
        return std::nullopt;
    }
    return next_->at > ahead_ ? next_->at - ahead_ : 0;
}

void WallClockPrinter::Look(std::uint64_t now) {
    const auto next = model_.Next();
    if (next == next_) {
        return;
    }
    next_ = next;
    heldSince_.reset();
    // Only a reply or a hang-up is for a read of the program to see; a restart
    // keeps the model's time whatever the program does.
    using What = PrinterModel::Due::What;
    const bool seenByARead = next && (next->what == What::Reply || next->what == What::HangUp);
    // One already due when it comes to the head (the second of two answers that fell
    // due together) is there for the program's next read, as in the simulation.
    if (seenByARead && paced_ && next->at > next->since && next->at > ModelTime(now) &&
        InTheProgramsWait(next->at - next->since)) {
        heldSince_ = now;
    }
}

}  // namespace virtual_printer
