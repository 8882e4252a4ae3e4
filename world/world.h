// A world the program runs in: a USB bus with its interfaces, printers behind some
// of their device paths, the calls of the run that fail, and what the user does.
// Plain data, played alike by the simulation (platform/sim) and, under Wine, by the
// virtual printer (tools/virtual-printer); tests build worlds in code the way the
// world reader builds them from a file.
#pragma once

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace velkaro::worlds {

// Codes with bit 29 set are the simulation's own ("customer" codes never clash
// with system ones); they exist only to drive the status log's edge cases. A world
// names them to have a call fail with one.
inline constexpr std::uint32_t kSimCodeNoText = 0x20000001;
inline constexpr std::uint32_t kSimCodeOneByte = 0x20000002;     // "\n"
inline constexpr std::uint32_t kSimCodeTwoBytes = 0x20000003;    // "\r\n"
inline constexpr std::uint32_t kSimCodeTooLong = 0x20000004;     // 140 bytes with CR LF
inline constexpr std::uint32_t kSimCodeThreeBytes = 0x20000005;  // "X\r\n"

// The Windows errors a world's printers fail with unless the world names others,
// and those of a device that is served through a named pipe.
inline constexpr std::uint32_t kErrorFileNotFound = 2;
inline constexpr std::uint32_t kErrorGenFailure = 31;
inline constexpr std::uint32_t kErrorDeviceNotConnected = 1167;
inline constexpr std::uint32_t kErrorBrokenPipe = 109;
inline constexpr std::uint32_t kErrorPipeBusy = 231;
inline constexpr std::uint32_t kErrorPipeNotConnected = 233;

// One reply a printer sends. The first reply becomes available delayMs after the
// printer received its first non-empty write on the current connection; each
// later reply delayMs after the previous one was delivered to a read. A reply of
// delayMs 0 is already waiting when the program's first read starts, so that read
// completes at once. A read takes at most what it asks for from the head reply;
// the rest of that reply waits for the next read.
struct ReplySetup {
    std::vector<std::uint8_t> bytes;
    std::uint32_t delayMs = 0;
    // The read this reply completes fails with this error instead of delivering
    // bytes (a printer unplugged while the read was pending: 1167; an aborted read:
    // 995), so GetOverlappedResult reports the failure.
    std::optional<std::uint32_t> error{};
    // Due not after a delay but at the moment a wait on the event of the read it
    // completes times out: the read completes between the time-out and whatever
    // the program does next (a cancel, say).
    bool atWaitTimeout = false;
    // Sent again and again without end: once a read took its last byte, the same
    // reply is due again delayMs later, so the printer never runs out of answer.
    bool endless = false;
};

// When a printer is unplugged during the run.
enum class Unplug {
    Never,
    BeforeOpen,  // after discovery listed it: CreateFileA fails (ERROR_FILE_NOT_FOUND)
    AfterWrite,  // after its first write that succeeded: reads and writes fail
                 // at once with ERROR_DEVICE_NOT_CONNECTED
};

struct PrinterSetup {
    // How long a printer that restarts takes to leave the bus unless its world
    // says otherwise.
    static constexpr std::uint32_t kRestartLeaveMs = 200;

    std::vector<ReplySetup> replies;
    // Zero-based indices of this printer's WriteFile calls that fail (writing
    // nothing, last error writeError).
    std::set<std::uint32_t> failingWrites;
    std::uint32_t writeError = kErrorGenFailure;
    // WriteFile calls (by index, counted like failingWrites) that succeed but take
    // and report only the given number of bytes, fewer than asked.
    std::map<std::uint32_t, std::uint32_t> shortWrites{};
    // This printer's ReadFile calls (by zero-based index) that fail at once with
    // the given error, on a valid handle; no read starts.
    std::map<std::uint32_t, std::uint32_t> failingReads{};
    Unplug unplugged = Unplug::Never;
    // Zero-based numbers of the opens of this printer's path that fail (over the
    // whole run, counting those that fail), with openError: a printer that takes
    // fewer connections than the program opens.
    std::set<std::uint32_t> failingOpens;
    std::uint32_t openError = kErrorPipeBusy;
    // The printer hangs up its read side this long after the first non-empty
    // write on a connection: a read pending then ends, and later reads on the
    // connection fail (see printer_model.h).
    std::optional<std::uint32_t> hangUpReadMs;
    // WriteFile calls (by index, counted like failingWrites) that never complete:
    // the printer takes nothing, and the call returns only when it is cancelled.
    std::set<std::uint32_t> hangingWrites{};
    // A pending read that is cancelled, or whose handle is closed, ends only this
    // long after, not at once; until then it may still complete with a reply. With
    // cancelNeverEnds it ends only with a reply, or not at all.
    std::optional<std::uint32_t> lateCancelMs{};
    bool cancelNeverEnds = false;

    // What the printer holds, by name, before the run. A set-variable command on the
    // write side changes a setting it holds (names it does not hold are ignored, as
    // are all of them when it ignores setvar); a get-variable command is answered on
    // the read side, answerDelayMs after it arrived, with the value in double quotes,
    // or "?" for a name it does not hold.
    std::map<std::string, std::string> settings{};
    bool ignoresSetvar = false;
    bool answersGetvar = true;
    std::uint32_t answerDelayMs = kDefaultAnswerDelayMs;
    // Each answer in two pieces: its first `bytes`, then the rest gapMs after those
    // were read.
    struct AnswerSplit {
        std::uint32_t bytes = 1;
        std::uint32_t gapMs = 0;
    };
    std::optional<AnswerSplit> answerSplit{};
    // What the printer has to send from before the run (a late reply to an earlier
    // program, say): there to be read from the first connection's start, before
    // anything it sends later.
    std::vector<std::uint8_t> waitingOutput{};

    // What the printer does on the restart command, `! U1 do "device.reset" ""`:
    // it leaves the bus leaveMs after the command arrived (its handles then
    // fail as those of a removed device do), and comes back awayMs later, or never
    // without awayMs. It then holds what it held when it left or, when it does not
    // keep its settings, what it held before the run. Without it, the printer
    // ignores the command.
    struct Restart {
        std::optional<std::uint32_t> awayMs;
        bool keepsSettings = true;
        std::uint32_t leaveMs = kRestartLeaveMs;
    };
    std::optional<Restart> restart{};

    // Whether the world says anything of settings and questions, so that a printer
    // that says nothing shows nothing of them.
    bool SaysAnythingOfSettings() const {
        return !settings.empty() || ignoresSetvar || !answersGetvar ||
               answerDelayMs != kDefaultAnswerDelayMs || answerSplit.has_value();
    }
    static constexpr std::uint32_t kDefaultAnswerDelayMs = 50;
};

// How an interface's two SetupDiGetDeviceInterfaceDetailA calls behave.
enum class DetailBehaviour {
    Normal,                   // size query reports 4 + path + NUL; fetch writes the path
    SizeQueryReportsNothing,  // size query fails and leaves RequiredSize untouched
    ReportsSize,              // size query reports `reportedSize` (may be below 3)
    FetchReportsOtherSize,    // fetch writes the path and reports `reportedSize`
    FetchWritesNoPath,        // fetch succeeds but writes nothing
};

struct InterfaceSetup {
    std::string path;  // device path, ANSI bytes
    std::uint32_t flags = 1;
    DetailBehaviour detail = DetailBehaviour::Normal;
    std::uint32_t reportedSize = 0;
    // The device behind the path; without one, CreateFileA fails with openError.
    std::optional<PrinterSetup> printer;
    std::uint32_t openError = kErrorFileNotFound;
};

struct WorldSetup {
    std::vector<InterfaceSetup> interfaces;
    // SetupDiGetClassDevsA fails (returns an invalid handle) with this error.
    std::optional<std::uint32_t> classDevsError;
    // The first `createEventFailures` CreateEventA calls fail.
    std::uint32_t createEventFailures = 0;
    // Calls of the run (by zero-based index among the calls of that name) that fail
    // with the given error although their handle is valid: WaitForSingleObject
    // returns WAIT_FAILED, CancelIo cancels nothing, CloseHandle closes nothing.
    std::map<std::uint32_t, std::uint32_t> failingWaits{};
    std::map<std::uint32_t, std::uint32_t> failingCancels{};
    std::map<std::uint32_t, std::uint32_t> failingCloses{};
    // SetupDiGetClassDevsA calls of the run, counted from 0, that fail with the
    // given error: one look for the printers that fails among others that do not.
    std::map<std::uint32_t, std::uint32_t> failingClassDevs{};
};

// The machine-wide run lock that a run with arguments takes before it looks for a
// printer.
struct RunLockSetup {
    // Another run holds it until this moment of the run's clock (milliseconds from
    // the start); kForEver: it never lets go during the run.
    std::optional<std::uint64_t> heldUntilMs;
    static constexpr std::uint64_t kForEver = std::numeric_limits<std::uint64_t>::max();
    // The lock cannot be made or opened: `call` fails with `error` (0: without an
    // error code, as Wine's stubs of the private-namespace calls do).
    struct Failure {
        std::string call;
        std::uint32_t error = 0;
    };
    std::optional<Failure> fails;
};

// The user closes the window during the index-th (zero-based) ProcessMessages call
// or while the index-th message box is open.
struct CloseWindowAction {
    enum class During { Never, ProcessMessages, MessageBox };
    During during = During::Never;
    int index = 0;
};

// A world file: the simulated system, the program's command line and the user.
struct World {
    std::string description;
    WorldSetup simulated;
    CloseWindowAction closeWindow;
    // The program's command line, without its name.
    std::vector<std::string> args;
    // Creating the log file (any file) fails with this error.
    std::optional<std::uint32_t> logFileError;
    // Whether the session has a visible desktop where a message box can be answered.
    bool interactiveSession = true;
    RunLockSetup runLock;
    // Whether the program may read its window station's flags (a restricted token
    // or job may not).
    bool stationFlagsReadable = true;
    // The session the program runs in, as the system tells it.
    enum class Session {
        Active,        // a user is connected to it
        Disconnected,  // a remote session nobody is connected to
        Services,      // session 0
        Unknown,       // the system does not tell whether a user is connected (Wine)
    };
    Session session = Session::Active;
    // The log's open takes this long (an oplock break, a share that stalls).
    std::uint32_t logOpenMs = 0;
    // Each time the log is put on the disk, that takes this long.
    std::uint32_t logFlushMs = 0;
    // The log's volume keeps no owners (FAT, exFAT).
    bool logVolumeWithoutOwners = false;
};

}  // namespace velkaro::worlds
