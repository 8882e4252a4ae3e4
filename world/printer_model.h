// One printer of a world, as the program meets it through its device path: which
// opens, writes and reads it refuses, what it answers and when, and when it hangs
// up its read side. It knows no handles, events or pipes, and no clock of its own:
// each engine tells it what arrived and what time it is (milliseconds on a clock
// that only moves forward) and carries out what it says. The simulation drives it
// in virtual time through its kernel objects (platform/sim/sim_file_io.h), the
// virtual printer under Wine in wall-clock time through named pipes
// (tools/virtual-printer/wall_clock_printer.h).
//
// The replies are one script for the whole run. A connection starts with the first
// open after every handle was closed; it restarts the reply timing only: the next
// undelivered reply (or what is left of a partly read one) becomes available its
// delay after the connection's first non-empty write, and each later one its delay
// after the previous one was delivered. Writes are numbered over the whole run (for
// failingWrites and shortWrites), and so are reads and opens.
//
// The printer also obeys the commands of the printer language that reach its write
// side, one per line (ended by a line feed or a carriage return): a set-variable
// command changes a setting it holds, and a get-variable command puts an answer in
// line behind what it has to send. An answer is due its answer delay after the
// question arrived; the printer sends what is due first (a scripted reply on a
// tie) and never mixes the bytes of two. Answers belong to the connection that
// asked: a new connection starts with none, and with an empty command line.
//
// A printer that hangs up its read side does so hangUpReadMs after the first
// non-empty write on a connection, as a pipe server disconnects: the reads waiting
// then end with ERROR_PIPE_NOT_CONNECTED, and every later read on the connection
// fails at once with that error.
//
// A printer may end a cancelled read late, or never, as a driver does that does
// not honour cancellation at once: the read keeps waiting, a reply may still
// complete it, and only when the cancel takes effect does it end with nothing.
// Output waiting from before the run is read first, like an answer already due.
// A reply marked endless is sent again and again, so such a printer answers every
// read in full for as long as it is read.
//
// A printer that restarts (PrinterSetup::restart) obeys the restart command: it
// leaves the bus a short while after the command arrived, and comes back after its
// time away, if ever. While it is away it is not on the bus and cannot be opened.
// When it leaves, the reads waiting end with ERROR_DEVICE_NOT_CONNECTED, as those
// of a removed device do, and every later read and write on the connection fails
// at once with that error; so does the whole connection's command line and any
// answer not yet sent. It comes back with the settings it left with, or with those
// it had before the run; its replies go on where they stopped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "world/world.h"

namespace velkaro::worlds {

class PrinterModel {
  public:
    // The engine's name for one read, unique among the reads that wait.
    using ReadId = std::uint64_t;

    // `setup` outlives the model.
    explicit PrinterModel(const PrinterSetup& setup);

    // --- opens ------------------------------------------------------------------

    // An open of the printer's path: the error it fails with, or nothing when the
    // printer takes it. Counts the open unless the printer is gone.
    std::optional<std::uint32_t> Open();
    // What Open() answers to the open with this number, for an engine that must
    // arrange its refusal ahead.
    std::optional<std::uint32_t> OpenRefusal(std::uint32_t number) const;
    // A connection starts: the first open after every handle was closed.
    void Connect();

    // --- the write side ---------------------------------------------------------

    struct WriteResult {
        std::optional<std::uint32_t> error;  // the write fails with it, taking nothing
        std::uint32_t taken = 0;             // the first `taken` bytes reached the printer
        bool hangs = false;                  // the write never completes by itself, taking nothing
    };
    // One write of `bytes` arrives at `now`.
    WriteResult Write(std::span<const std::uint8_t> bytes, std::uint64_t now);
    // The error the write with this number fails with, for an engine that must
    // arrange its failure ahead.
    std::optional<std::uint32_t> WriteRefusal(std::uint32_t number) const;
    // Whether the write with this number never completes.
    bool WriteHangs(std::uint32_t number) const;

    // --- the read side ----------------------------------------------------------

    struct ReadStart {
        enum class Kind {
            Refused,    // fails with `error` before any read starts
            Fails,      // starts and fails at once with `error` (the printer hung up)
            Completes,  // completes at once with `bytes`
            Waits,      // waits until a reply, a hang-up or the engine ends it
        };
        Kind kind;
        std::optional<std::uint32_t> error;
        std::vector<std::uint8_t> bytes;
    };
    // A read of at most `size` bytes, named `id`, is posted at `now`.
    ReadStart Read(ReadId id, std::uint32_t size, std::uint64_t now);
    // The waiting read `id` was cancelled, or its handle closed: it ends with nothing.
    void Cancel(ReadId id);
    // A cancel, or the close of its handle, reaches the waiting read `id` at `now`:
    // returns whether the read ends at once, as with Cancel(). A printer that
    // cancels late keeps the read waiting instead; a reply may still complete it,
    // and Fire() ends it once the cancel takes effect, if it ever does.
    bool CancelReaches(ReadId id, std::uint64_t now);
    // A wait of the program on the read that waits first timed out at `now`: a reply
    // due at that moment becomes due now.
    void WaitTimedOut(std::uint64_t now);

    // --- time -------------------------------------------------------------------

    // What happens next without being asked, and when. A reply falls due whether or
    // not a read waits for it: it completes the read that waits first, or else goes
    // out to wait for the next read, which takes it at once.
    struct Due {
        // At the same moment, the reply goes first, then the hang-up, then a late
        // cancel taking effect, then the printer leaving or coming back.
        enum class What { Reply, HangUp, CancelEnds, Leaves, ComesBack };
        std::uint64_t at;
        What what;
        // When its timing started: an engine that cannot keep to the millisecond
        // tells by the time between whether the program's wait sees it.
        std::uint64_t since;
        bool operator==(const Due&) const = default;
    };
    std::optional<Due> Next() const;

    struct EndedRead {
        enum class How { Data, Error, HungUp, Cancelled, Removed };
        ReadId id;
        How how;
        std::optional<std::uint32_t> error;  // with Error, HungUp and Removed
        std::vector<std::uint8_t> bytes;     // with Data
    };
    struct Happened {
        std::vector<EndedRead> ended;
        // The bytes of a reply that went out with no read waiting; what a read takes
        // of them later is counted then. An engine whose transport carries them puts
        // them on its way to the program now.
        std::vector<std::uint8_t> sent;
    };
    // Lets the happening Next() announced take place at `now`.
    Happened Fire(std::uint64_t now);

    // The reply the connection's first non-empty write makes due that very moment,
    // if any. An engine that learns of the write only once the program may already
    // be reading puts it on its way ahead: the program reads nothing before its
    // first write on a connection.
    std::vector<std::uint8_t> DueWithTheFirstWrite() const;
    // Scripted replies read to their end so far.
    std::size_t RepliesDelivered() const { return nextReply_; }

    // --- settings ---------------------------------------------------------------

    // What the printer holds now, by name.
    const std::map<std::string, std::string>& Settings() const { return settings_; }

    // --- restarts ---------------------------------------------------------------

    // Whether the printer is on the bus now.
    bool Present() const { return !away_; }
    // Each restart command the printer obeyed, with when it left and came back.
    struct Restart {
        std::uint64_t commandAt;
        std::optional<std::uint64_t> leftAt;
        std::optional<std::uint64_t> backAt;
    };
    const std::vector<Restart>& Restarts() const { return restarts_; }

  private:
    struct WaitingRead {
        ReadId id;
        std::uint32_t size;
        bool cancelled = false;
        std::optional<std::uint64_t> cancelEndsAt{};  // none: the cancel never takes effect
        std::uint64_t cancelledAt = 0;
    };

    // One piece of an answer; the first piece is due when it is queued, each
    // later one its delay after the one before it was read.
    struct Answer {
        ReplySetup piece;
        std::optional<std::uint64_t> dueAt;
        std::uint64_t since = 0;
    };
    enum class Source { Script, Answer };

    const ReplySetup* ScriptHead() const;
    std::optional<Source> Head() const;
    // The reply or answer a read would take next, if any, what is left of it, and
    // when it is due, and since when; nothing before its timing started, or while it
    // waits for a wait's time-out.
    const ReplySetup* NextReply() const;
    std::span<const std::uint8_t> NextReplyRest() const;
    std::optional<std::uint64_t> ReplyDueAt() const;
    std::uint64_t ReplySince() const;
    void TimeScript(std::optional<std::uint64_t> dueAt, std::uint64_t now);
    bool ReplyReady(std::uint64_t now) const;
    const WaitingRead* NextCancelEnd() const;
    std::optional<std::uint64_t> DueAfter(const ReplySetup& reply, std::uint64_t now) const;
    std::vector<std::uint8_t> Take(std::uint32_t max, std::uint64_t now);
    void Hear(std::span<const std::uint8_t> bytes, std::uint64_t now);
    void Obey(std::string_view line, std::uint64_t now);
    std::vector<EndedRead> Leave(std::uint64_t now);

    const PrinterSetup& setup_;
    std::uint32_t opens_ = 0;
    std::uint32_t writes_ = 0;
    std::uint32_t reads_ = 0;
    bool unplugged_ = false;
    bool wroteOnConnection_ = false;
    bool connectedBefore_ = false;
    std::size_t nextReply_ = 0;
    std::size_t replyOffset_ = 0;
    std::optional<std::uint64_t> replyDueAt_;
    std::uint64_t replySince_ = 0;
    // What went out with no read waiting; it stays first until it is read.
    std::optional<Source> out_;
    std::optional<std::uint64_t> hangUpAt_;
    std::uint64_t hangUpSince_ = 0;
    bool hungUp_ = false;
    std::vector<WaitingRead> waiting_;  // in the order they were posted
    std::map<std::string, std::string> settings_;
    std::string commandLine_;   // what arrived of the command being written
    bool lineTooLong_ = false;  // the command being written is longer than any
    std::deque<Answer> answers_;
    std::size_t answerOffset_ = 0;  // of the first answer's piece
    std::vector<Restart> restarts_;
    std::optional<std::uint64_t> leavesAt_;
    std::optional<std::uint64_t> comesBackAt_;
    bool away_ = false;
    // The connection that was open when the printer left: it fails until the next.
    bool removed_ = false;
};

}  // namespace velkaro::worlds
