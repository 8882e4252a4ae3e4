// One virtual printer on the wall clock: the world's printer model, told what the
// pipes carry and what time it is (milliseconds of GetTickCount64), and asked
// what falls due. What the program's wait can see is sent on the harness's word
// that the program's read is pending (--pace), so that it lands in the wait however
// slowly the program runs under Wine; without that word, and for what comes at once
// or long after the wait, the model's delay is kept. Standard library only, so
// that it builds and can be tested on any host.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "world/printer_model.h"
#include "world/world.h"

namespace virtual_printer {

class WallClockPrinter {
  public:
    // `setup` outlives the printer. `paced`: the harness reports the program's reads.
    WallClockPrinter(const velkaro::worlds::PrinterSetup& setup, bool paced);

    velkaro::worlds::PrinterModel& Model() { return model_; }
    const velkaro::worlds::PrinterModel& Model() const { return model_; }

    // A connection starts (the program opened the read side); counted from 1.
    void Connect();
    int Connections() const { return connections_; }
    // The connection's read side is gone: nothing more is sent into it.
    void ReadSideLost() { replyDue_.reset(); }

    // Bytes of the program's write reached the printer at `now`.
    void Write(std::span<const std::uint8_t> bytes, std::uint64_t now);
    // Bytes the model already took (a write the printer held and looked at) reached
    // the printer's side of the pipe.
    void WriteTaken(std::uint64_t now);

    // A reply that is due as soon as there is a connection (no delay) is sent at
    // once: it is there before the program's first read, which comes right after
    // its write.
    bool SendsAtOnce() const;
    void SendNow(std::uint64_t now) { replyDue_ = now; }

    // Whether the next reply falls due at `now`; once it does, it is the caller's to
    // send (NextReplyRest of the model), and Sending, Delivered or Undelivered follow.
    bool ReplyFallsDue(std::uint64_t now);
    void TryAgainAt(std::uint64_t at) { replyDue_ = at; }
    void Sending() { replyInFlight_ = true; }
    // `count` bytes of the reply were read at `now`; `connected`: the read side
    // is still there for the next one.
    void Delivered(std::uint32_t count, std::uint64_t now, bool connected);
    void Undelivered() { replyInFlight_ = false; }
    // Whether the printer hangs up its read side at `now`.
    bool HangUpFallsDue(std::uint64_t now);
    // A printer that took the restart command leaves the bus, and later comes back,
    // when the model says. What falls due at `now`, if anything; the model has
    // played it on return. Leaving ends what the connection had under way.
    enum class BusMove { Leaves, ComesBack };
    std::optional<BusMove> BusMoveFallsDue(std::uint64_t now);

    // Waiting for the harness's word that the program started a read.
    bool AwaitsRead() const { return replyAwaitsReadSince_ || hangUpAwaitsReadSince_; }
    // The harness says the program started a read at `tick`, which is now `now`.
    void ReadStarted(std::uint64_t tick, std::uint64_t now);
    // The earliest time something falls due on the clock, if any.
    std::optional<std::uint64_t> NextDue() const;

  private:
    bool Paced(std::uint64_t delayMs) const;
    std::optional<std::uint64_t> BusMoveDue() const;
    void ScheduleNextReply(std::uint64_t now);

    velkaro::worlds::PrinterModel model_;
    bool paced_;
    int connections_ = 0;
    bool wroteOnConnection_ = false;
    std::optional<std::uint64_t> replyDue_;
    // A reply for the program's wait became due then; it goes once the program has
    // started a read after it.
    std::optional<std::uint64_t> replyAwaitsReadSince_;
    std::optional<std::uint64_t> hangUpDue_;
    std::optional<std::uint64_t> hangUpAwaitsReadSince_;
    // The last read start that set off a reply or a hang-up: it never counts twice.
    std::uint64_t lastReadTick_ = 0;
    bool replyInFlight_ = false;
};

}  // namespace virtual_printer
