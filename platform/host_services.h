// What the program needs from the host besides the devices and the window, for
// an unattended run: its own version, the local time, the computer's name, a file
// to write the record to, a clock, a time limit and the machine-wide run lock.
// Texts and file names are UTF-8.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace velkaro::platform {

// A local wall-clock time and how far the local zone is ahead of UTC.
struct LocalDateTime {
    int year;
    int month;   // 1-12
    int day;     // 1-31
    int hour;    // 0-23
    int minute;  // 0-59
    int second;  // 0-59
    int utcOffsetMinutes;
};

// Why a log file was refused although the system might have opened it: writing
// there could change a file other than the one named.
enum class FileRefusal {
    None,
    // A device (NUL, CON, COM1, a \\.\ name) or a pipe, not a file on a disk.
    NotADiskFile,
    // The file, or a folder of its path, is a link or a mount point.
    ThroughLink,
    // The file has more names than the one given (hard links).
    SeveralNames,
    // The file exists and belongs to another account: neither the one the program
    // runs as, nor Administrators, nor SYSTEM.
    OtherOwner,
    // The open did not end within kFileOpenLimitMs (another program's lock on the
    // file, an oplock, a share that does not answer) and was cancelled.
    OpenStalled,
};

// How long an open of the log may take before it is cancelled: far beyond any
// healthy disk or share, and well within the run's own time limit.
inline constexpr std::uint32_t kFileOpenLimitMs = 30000;

// Why a file could not be opened: a system error code, or a refusal of the program's.
struct FileOpenFailure {
    std::uint32_t systemError = 0;
    FileRefusal refusal = FileRefusal::None;
};

// A file opened for writing.
class OutputFile {
  public:
    virtual ~OutputFile() = default;
    // Hands the bytes to the system at once, with nothing held back in the
    // program, so they are in the file even if the program is ended the next
    // moment. Returns false when the system refused them.
    virtual bool Write(std::string_view bytes) = 0;
    // Asks the system to put what was written on the disk.
    virtual bool Flush() = 0;
    // Whether the file's volume keeps owners: FAT and exFAT keep none, so an
    // existing file there could not be checked for one.
    virtual bool VolumeKeepsOwners() const { return true; }
};

// The one claim on how the run ends, as the platform sees it.
struct EndClaim {
    // Whether the claim is the caller's own.
    bool own = false;
    // The code the process ends with: the caller's when own, otherwise that of
    // the claim that came first.
    std::uint32_t exitCode = 0;
};

// How something that ends the run early (its time limit, an unexpected stop) ends
// it, from a thread of its own.
struct Ending {
    // Claims the run's outcome; returns at once, whatever the run is doing.
    std::function<EndClaim()> claim;
    // After the claim: with an own claim, writes the run's last line; otherwise
    // waits a moment for the last line of the claim that came first. May block;
    // it is given a few seconds, and the process ends even if it has not returned.
    std::function<void(bool own)> lastWords;
};

// The outcome of an attempt to take the machine-wide run lock, which lets one run
// with arguments at a time serve the printers of this computer, whoever started
// it and in whichever session.
struct RunLockAttempt {
    enum class State {
        // This run holds the lock, until the process ends however it ends.
        Held,
        // Another run held it for the whole wait.
        Busy,
        // There is no lock to be had: `call` failed with `systemError` (0 when
        // the call failed without saying why).
        Unavailable,
    };
    State state = State::Held;
    std::string call;
    std::uint32_t systemError = 0;

    static RunLockAttempt Busy() { return {State::Busy, {}, 0}; }
};

class HostServices {
  public:
    virtual ~HostServices() = default;

    virtual std::string ProgramVersion() const = 0;
    virtual LocalDateTime LocalNow() const = 0;
    virtual std::string ComputerName() const = 0;
    // Creates the file, or empties it if it exists. The file must be a plain file
    // on a disk or a share, reached by the name given and by no link or mount
    // point. Returns null when it cannot be opened or is refused, with the reason
    // in failure; a refused file is left as it was, and one the call created is
    // removed again. An open that has not ended after kFileOpenLimitMs is
    // cancelled and fails as OpenStalled. An existing file on a volume without
    // owners is taken without an owner's check.
    virtual std::unique_ptr<OutputFile> CreateOutputFile(std::string_view fileName,
                                                         FileOpenFailure& failure) = 0;

    // Milliseconds on a clock that only moves forward, from an arbitrary start.
    virtual std::uint64_t NowMs() = 0;
    // Once `milliseconds` have passed from now, ends the run by `ending`, whatever
    // the program is doing at that moment: on Windows from a thread of its own,
    // while the program's thread may be blocked in a call that never returns. The
    // process then ends with the claim's code: the limit's own, or the one the
    // run's end or an unexpected stop claimed first, which is then given a few
    // seconds to end the process itself. At most one limit is set in a run.
    virtual void StartTimeLimit(std::uint32_t milliseconds, Ending ending) = 0;
    // Takes the run lock, waiting up to `milliseconds` while another run holds
    // it. Only a lock that a user who is not an administrator can neither hold
    // nor make in advance counts: one such user could otherwise stop every later
    // run. Once held, a later call returns Held at once.
    virtual RunLockAttempt TakeRunLock(std::uint32_t milliseconds) = 0;
};

}  // namespace velkaro::platform
