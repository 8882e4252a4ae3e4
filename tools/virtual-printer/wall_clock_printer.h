// One virtual printer on the wall clock: the world's printer model, asked what
// falls due next and what happens then, told what the pipes carried, with the
// milliseconds of GetTickCount64 turned into the model's time. Standard library
// only, so that it builds and can be tested on any host.
//
// A reply goes out into the pipe when the model says it falls due, and counts as
// read when the program's read took it: the pipe's write completes only then, and
// the model is told of a read that takes exactly what the pipe held.
//
// The harness's pacing belongs to this clock. A happening the program's wait must
// see (one due within the wait after its timing started) is held until the harness
// says the program's read is pending (--pace), however slowly the program runs
// under Wine, and then takes place at once: the model's clock moves on to the time
// it was due, and stays that far ahead of the wall clock. The program goes on at
// once where the simulation would have had it wait, so whatever falls due later
// keeps its distance from what the program does.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "world/printer_model.h"
#include "world/world.h"

namespace virtual_printer {

class WallClockPrinter {
  public:
    // `setup` outlives the printer. `paced`: the harness reports the program's reads.
    WallClockPrinter(const velkaro::worlds::PrinterSetup& setup, bool paced);

    const velkaro::worlds::PrinterModel& Model() const { return model_; }

    // A connection starts (the program opened the read side) at `now`: what to put
    // into the read side at once. The program's write comes before its read, but
    // its read can be pending before the printer has seen the write, so a reply due
    // with the write is on its way ahead of it.
    std::vector<std::uint8_t> Connect(std::uint64_t now);
    // Counted from 1.
    int Connections() const { return connections_; }

    // A write of the program reached the printer at `now`.
    velkaro::worlds::PrinterModel::WriteResult Write(std::span<const std::uint8_t> bytes,
                                                     std::uint64_t now);
    // The program's read took `count` bytes of what went into the read side, at `now`.
    void Read(std::uint32_t count, std::uint64_t now);

    // What the printer does at `now`, if something falls due: send bytes into the
    // read side (unless they are already on their way), hang it up, or, in a
    // restart, leave the bus (which ends what the connection had under way) and
    // come back.
    struct Happening {
        enum class What { Send, HangUp, Leaves, ComesBack };
        What what;
        std::vector<std::uint8_t> bytes;  // with Send
    };
    std::optional<Happening> FallsDue(std::uint64_t now);

    // Waiting for the harness's word that the program started a read.
    bool AwaitsRead() const { return heldSince_.has_value(); }
    // The harness says the program started a read at `tick`, which is now `now`.
    void ReadStarted(std::uint64_t tick, std::uint64_t now);
    // When, on the wall clock, something falls due that waits for no read start.
    std::optional<std::uint64_t> NextDue() const;

  private:
    std::uint64_t ModelTime(std::uint64_t now) const { return now + ahead_; }
    // Takes in what the model says falls due next, after anything that may change it.
    void Look(std::uint64_t now);

    velkaro::worlds::PrinterModel model_;
    bool paced_;
    int connections_ = 0;
    std::uint64_t ahead_ = 0;  // of the model's clock
    velkaro::worlds::PrinterModel::ReadId reads_ = 0;
    // What falls due next, as last seen; and, while it waits for the program's
    // read, when it was seen.
    std::optional<velkaro::worlds::PrinterModel::Due> next_;
    std::optional<std::uint64_t> heldSince_;
    // The last read start that set off a happening: it never counts twice.
    std::uint64_t lastReadTick_ = 0;
};

}  // namespace virtual_printer
