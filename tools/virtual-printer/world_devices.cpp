/*
 * Checks a world against what Wine can realise and turns each listed interface into a Device,
 * throwing a JsonError at the first thing that cannot be shown. DevicesOfWorld first refuses
 * world-wide settings that real handles and Wine's own system cannot produce. It then walks the
 * interfaces in order: ReadDevicePath takes vendor, product and serial from the path, CheckPrinter
 * (with CheckTiming and CheckAnswers) vets a printer's script, and each device is compared with
 * the one before for the order Wine lists them in. Since every refusal throws, no partial list is
 * ever returned, and the devices returned point into the world's printers, so the world must
 * outlive them.
 */
#include "world_devices.h"

#include <algorithm>
#include <cctype>
#include <string>
#include <tuple>

namespace virtual_printer {

namespace {

using velkaro::worlds::CloseWindowAction;
using velkaro::worlds::JsonError;
using velkaro::worlds::World;

// The longest serial ReadDevicePath accepts; a longer one is refused with the same message as any
// other malformed path.
constexpr std::size_t kMaxSerial = 64;
// The program reads at most this much at a time. The printer learns only that a
// whole reply was read (its write completes), so a reply the program might read
// in part could not be accounted for.
constexpr std::size_t kMaxReply = 256;

// Every check reports through this, and it throws, so the code after a check runs only when the
// check passed; the message starts with the JSON path so the reader can find the value.
[[noreturn]] void Refuse(const std::string& path, const std::string& why) {
    throw JsonError(path + ": Wine cannot show this: " + why);
}

// Lower case only: 'A' gives -1 and makes ReadHexWord fail, which agrees with ReadDevicePath
// having already required the whole path to be lower case.
int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// Exactly four digits, most significant first: "04b8" gives 0*4096 + 4*256 + 11*16 + 8 = 1208.
// `value` is overwritten as digits are read, and every caller refuses the path when this returns
// false.
bool ReadHexWord(std::string_view text, std::uint16_t& value) {
    if (text.size() != 4) return false;
    value = 0;
    for (const char c : text) {
        const int digit = HexValue(c);
        if (digit < 0) return false;
        value = static_cast<std::uint16_t>(value * 16 + digit);
    }
    return true;
}

// Letters and digits, and the punctuation that sorts the same way in every key
// Wine lists the interfaces by ('_' would sort between upper and lower case).
bool SerialCharacter(char c) {
    // No upper-case letters: ReadDevicePath refuses any path that lower-casing would change before
    // it looks at the serial, so they never reach this test.
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '&';
}

// \\?\usb#vid_XXXX&pid_XXXX#SERIAL#{a5dcbf10-...}, the only form of path the
// registered devices get.
void ReadDevicePath(const std::string& devicePath, const std::string& jsonPath, Device& device) {
    // A lower-cased copy; since tolower changes only upper-case letters, the copy differs from the
    // original exactly when the path has one.
    const std::string lower = [&] {
        std::string text = devicePath;
        std::transform(text.begin(), text.end(), text.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        return text;
    }();
    if (lower != devicePath) {
        Refuse(jsonPath, "Wine lower-cases device paths; write this one in lower case");
    }
    const std::string head = "\\\\?\\usb#vid_";
    const std::string tail = "#" + std::string(kUsbDeviceInterfaceGuid);
    const std::string form =
        "a path of the form \\\\?\\usb#vid_XXXX&pid_XXXX#SERIAL#" +
        std::string(kUsbDeviceInterfaceGuid) +
        " (XXXX four hexadecimal digits, SERIAL 1 to 64 of a-z, 0-9, '-', '.', '&')";
    // The 15 is the shortest middle, "XXXX&pid_XXXX#S": four digits, "&pid_", four digits, '#',
    // and a one-character serial. Head and tail are then compared exactly, so anything else before
    // or after is refused.
    if (devicePath.size() < head.size() + tail.size() + 15 ||
        devicePath.compare(0, head.size(), head) != 0 ||
        devicePath.compare(devicePath.size() - tail.size(), tail.size(), tail) != 0) {
        Refuse(jsonPath, "only " + form + " can be registered");
    }
    // Offsets in the middle: 0-3 vendor digits, 4-8 "&pid_", 9-12 product digits, 13 the '#', and
    // the serial from 14 on. For "04b8&pid_0202#ab" the vendor is 1208, the product 514 and the
    // serial "ab".
    const std::string middle =
        devicePath.substr(head.size(), devicePath.size() - head.size() - tail.size());
    // XXXX&pid_XXXX#SERIAL
    if (middle.size() < 15 || middle.compare(4, 5, "&pid_") != 0 || middle[13] != '#' ||
        !ReadHexWord(std::string_view(middle).substr(0, 4), device.vendorId) ||
        !ReadHexWord(std::string_view(middle).substr(9, 4), device.productId)) {
        Refuse(jsonPath, "only " + form + " can be registered");
    }
    // Everything from offset 14 to the tail; a serial with a further '#' or '{' is refused below,
    // since SerialCharacter accepts neither.
    device.serial = middle.substr(14);
    if (device.serial.empty() || device.serial.size() > kMaxSerial ||
        !std::all_of(device.serial.begin(), device.serial.end(), SerialCharacter)) {
        Refuse(jsonPath, "only " + form + " can be registered");
    }
}

// The path of interface `index`, e.g. 2 gives "$.interfaces[2]"; also used to name the previous
// interface when the order is wrong.
std::string InterfacePath(std::size_t index) {
    return "$.interfaces[" + std::to_string(index) + "]";
}

// The time of a reply (or hang-up) must fall clearly before the program's read,
// inside its pause and wait, or after them.
void CheckTiming(std::uint32_t delayMs, std::size_t index, const std::string& delayPath) {
    // Zero (there at once) and any delay of at least kClearlyAfterWaitMs pass without more checks;
    // only 1 to 1999 ms is examined.
    if (delayMs == 0 || delayMs >= kClearlyAfterWaitMs) return;
    // So 700 passes and 2000 passes, while 701, 900 or 1999 is refused as too near the end of the
    // wait.
    if (delayMs > kReadWindowMs) {
        Refuse(delayPath,
               "a time between " + std::to_string(kReadWindowMs + 1) + " and " +
                   std::to_string(kClearlyAfterWaitMs - 1) +
                   " ms is too close to the end of the program's wait to tell apart; use at "
                   "most " +
                   std::to_string(kReadWindowMs) + " (read in the wait) or at least " +
                   std::to_string(kClearlyAfterWaitMs) + " (missed)");
    }
    // A later reply is due after the previous one was read, and the program's next
    // read may start up to the pause later: a short delay may fall on either side.
    if (index > 0 && delayMs <= kReadPauseMs) {
        // For a reply after the first, 1 to 100 ms is refused and 101 to 700 passes; the first
        // reply (index 0) may use any of 1 to 700.
        Refuse(delayPath, "a later reply due within " + std::to_string(kReadPauseMs) +
                              " ms of the previous one may come before or after the program's next "
                              "read starts; use 0 (there at once) or more than " +
                              std::to_string(kReadPauseMs));
    }
}

// An answer can go only after its question arrived, so it is sent on the word that
// the program's read for it is pending, like a reply in the program's wait.
void CheckAnswers(const velkaro::worlds::PrinterSetup& scripted, const std::string& jsonPath) {
    // A printer that does not answer getvar has no answer settings to vet.
    if (!scripted.answersGetvar) return;
    // Unlike a reply's delay, 0 is refused here too: InTheProgramsWait excludes it, so only 1 to
    // 700 ms is accepted.
    if (!InTheProgramsWait(scripted.answerDelayMs)) {
        Refuse(jsonPath + ".answer_delay_ms",
               "an answer is sent once the program reads for it, so its delay is 1 to " +
                   std::to_string(kReadWindowMs));
    }
    // Like a later reply of a chain, the rest must not fall on either side of the
    // program's next read.
    if (const auto& split = scripted.answerSplit) {
        // The gap must lie in 101 to 700 ms: more than the pause, so it cannot land before the
        // next read starts, and within the wait.
        if (split->gapMs <= kReadPauseMs || !InTheProgramsWait(split->gapMs)) {
            Refuse(jsonPath + ".answer_split.gap_ms",
                   "the rest of an answer is sent once the program reads for it, so its gap is " +
                       std::to_string(kReadPauseMs + 1) + " to " + std::to_string(kReadWindowMs));
        }
    }
    // Each value goes out between quotes, so a 254-byte value makes a 256-byte answer and passes,
    // while 255 bytes is refused.
    for (const auto& [name, value] : scripted.settings) {
        // The quotes around the value make the answer.
        if (value.size() + 2 > kMaxReply) {
            Refuse(jsonPath + ".settings[\"" + name + "\"]",
                   "an answer of more than " + std::to_string(kMaxReply) +
                       " bytes, the program's read, might be read only in part, which the "
                       "printer cannot tell");
        }
    }
}

// `watchdog`: the program runs with arguments, so a write that hangs is cancelled.
void CheckPrinter(const velkaro::worlds::PrinterSetup& scripted, const std::string& jsonPath,
                  bool watchdog) {
    // Replies are checked in order and each passes its index on, so only those after the first
    // meet CheckTiming's pause rule; the first refused reply ends the check.
    for (std::size_t r = 0; r < scripted.replies.size(); ++r) {
        const auto& reply = scripted.replies[r];
        const std::string replyPath = jsonPath + ".replies[" + std::to_string(r) + "]";
        if (reply.error) {
            Refuse(replyPath + ".error", "a pipe cannot end a read with a chosen error");
        }
        if (reply.atWaitTimeout) {
            Refuse(replyPath + ".arrives", "real time cannot hit the moment of a time-out");
        }
        if (reply.bytes.empty()) {
            Refuse(replyPath, "a reply of no bytes never reaches a read through a pipe");
        }
        if (reply.endless) {
            Refuse(replyPath + ".endless",
                   "a reply sent for ever keeps the program reading until its 10 s limit, and "
                   "how many reads fit in that time depends on how fast the program runs under "
                   "Wine, so the two engines could not agree");
        }
        // Exactly kMaxReply bytes passes: the program's read takes that much at once, so such a
        // reply is read whole and its write completes.
        if (reply.bytes.size() > kMaxReply) {
            Refuse(replyPath, "a reply of more than " + std::to_string(kMaxReply) +
                                  " bytes, the program's read, might be read only in part, "
                                  "which the printer cannot tell");
        }
        CheckTiming(reply.delayMs, r, replyPath + ".delay_ms");
    }
    // Answers are checked only after every reply passed, so a world wrong in both places is
    // refused for its reply.
    CheckAnswers(scripted, jsonPath);
    // Each of these settings has no pipe counterpart, so any value other than the empty or default
    // one is refused outright.
    if (!scripted.waitingOutput.empty()) {
        Refuse(jsonPath + ".waiting_output",
               "the virtual printer sends nothing before the program's first write on a "
               "connection");
    }
    if (!scripted.shortWrites.empty()) {
        Refuse(jsonPath + ".short_writes", "a pipe write is taken whole or not at all");
    }
    if (!scripted.failingReads.empty()) {
        Refuse(jsonPath + ".failing_reads", "a pipe read fails only once the printer hung up");
    }
    if (scripted.unplugged != velkaro::worlds::Unplug::Never) {
        Refuse(jsonPath + ".unplugged", "a virtual printer cannot be unplugged during a run");
    }
    // Index 0 gives a hang-up time the rules of a first reply: 0, 1 to 700, or at least 2000 ms.
    if (scripted.hangUpReadMs) {
        CheckTiming(*scripted.hangUpReadMs, 0, jsonPath + ".hang_up_read_ms");
    }
    // The program looks for a restarted printer every 100 ms, a few milliseconds
    // later each time on Wine than in the simulation: an absence of less than a
    // second may be seen by one engine and missed by the other.
    if (scripted.restart && scripted.restart->awayMs && *scripted.restart->awayMs < 1000) {
        // A restart without an away time is not checked here; an away time of 1000 ms or more
        // passes.
        Refuse(jsonPath + ".restart.away_ms",
               "an absence of less than a second falls between the program's looks as Wine's "
               "timing decides");
    }
    if (scripted.restart && scripted.hangUpReadMs) {
        Refuse(jsonPath + ".restart",
               "the virtual printer times a hang-up by the program's reads and a restart by "
               "the printer's own clock, so it cannot keep the two in order; a printer can "
               "hang up its read side or restart, not both");
    }
    // Either setting is refused, and both under the one path ".late_cancel_ms".
    if (scripted.lateCancelMs || scripted.cancelNeverEnds) {
        Refuse(jsonPath + ".late_cancel_ms",
               "Wine's server ends a cancelled pipe read at once, and a virtual printer has no "
               "say in it");
    }
    // Hanging writes are allowed only as exactly {0}, on a printer with no failing writes or
    // opens, and only when the program has its write watchdog.
    if (!scripted.hangingWrites.empty()) {
        if (scripted.hangingWrites != std::set<std::uint32_t>{0} ||
            !scripted.failingWrites.empty() || !scripted.failingOpens.empty()) {
            Refuse(jsonPath + ".hanging_writes",
                   "only the first write can hang, of a printer that takes its connection and "
                   "fails no write");
        }
        // `watchdog` is true exactly when the world gives the program arguments, as DevicesOfWorld
        // passes it.
        if (!watchdog) {
            Refuse(jsonPath + ".hanging_writes",
                   "without arguments the program has no write watchdog, so the run would never "
                   "end");
        }
    }
    // Failing opens are allowed only as exactly {1}, with the error kRefusedOpenError (231) and no
    // failing writes; a world with both is refused here, before the failing-write checks below.
    if (!scripted.failingOpens.empty()) {
        if (scripted.failingOpens != std::set<std::uint32_t>{1}) {
            Refuse(jsonPath + ".failing_opens",
                   "only the second open can fail (the printer takes one connection)");
        }
        if (scripted.openError != kRefusedOpenError) {
            Refuse(jsonPath + ".open_error", "an open the printer refuses fails with " +
                                                 std::to_string(kRefusedOpenError) +
                                                 " (ERROR_PIPE_BUSY)");
        }
        if (!scripted.failingWrites.empty()) {
            Refuse(jsonPath + ".failing_writes",
                   "a printer that refuses its second open "
                   "never sees a write to fail");
        }
    }
    // Failing writes are allowed only as exactly {0}, with the error kBrokenWriteError (233).
    if (!scripted.failingWrites.empty()) {
        if (scripted.failingWrites != std::set<std::uint32_t>{0}) {
            Refuse(jsonPath + ".failing_writes",
                   "only the first write can fail (the printer drops the connection under it)");
        }
        if (scripted.writeError != kBrokenWriteError) {
            Refuse(jsonPath + ".write_error",
                   "a write that fails because the printer dropped the connection fails with " +
                       std::to_string(kBrokenWriteError) + " (ERROR_PIPE_NOT_CONNECTED)");
        }
    }
}

}  // namespace

std::vector<Device> DevicesOfWorld(const World& world) {
    // World-wide settings are checked first, each under its own JSON path, so a world with several
    // is refused for the first in this order, before any interface is read.
    const auto& simulated = world.simulated;
    if (simulated.classDevsError) {
        Refuse("$.class_devs_error", "the set of USB device interfaces is always created");
    }
    if (!simulated.failingClassDevs.empty()) {
        Refuse("$.failing_class_devs", "the set of USB device interfaces is always created");
    }
    if (simulated.createEventFailures != 0) {
        Refuse("$.create_event_failures", "creating an event never fails");
    }
    if (world.logFileError) {
        Refuse("$.log_file_error",
               "creating a file fails only as the real system decides; name a folder that does "
               "not exist in the log file's path instead");
    }
    if (!simulated.failingWaits.empty()) {
        Refuse("$.failing_waits", "waits on real handles do not fail on request");
    }
    if (!simulated.failingCancels.empty()) {
        Refuse("$.failing_cancels", "cancels on real handles do not fail on request");
    }
    if (!simulated.failingCloses.empty()) {
        Refuse("$.failing_closes", "closes of real handles do not fail on request");
    }
    // Worlds must run in an interactive session; a world that says otherwise is refused.
    if (!world.interactiveSession) {
        Refuse("$.interactive_session",
               "the harness runs worlds on Wine's visible window station (tests/wine/"
               "test_hidden_station.py runs the program on one without the visible flag)");
    }
    if (world.runLock.heldUntilMs || world.runLock.fails) {
        Refuse("$.run_lock",
               "Wine 8 has no private namespaces (CreateBoundaryDescriptorW is a stub that "
               "fails without an error code), so every run goes on without the run lock");
    }
    if (!world.stationFlagsReadable) {
        Refuse("$.station_flags",
               "Wine checks no access on a window station's handle, and keeps a program's "
               "own station handle from being closed, so its flags can always be read");
    }
    // Only an Active or Unknown session passes; any other session state is refused.
    if (world.session != World::Session::Active && world.session != World::Session::Unknown) {
        Refuse("$.session", "Wine runs every program in session 1, and cannot disconnect it");
    }
    if (world.logOpenMs != 0) {
        Refuse("$.log_open_ms", "Wine holds no oplocks and has no share to stall an open");
    }
    if (world.logFlushMs != 0) {
        Refuse("$.log_flush_ms", "a flush in Wine's prefix cannot be made to take long");
    }
    if (world.logVolumeWithoutOwners) {
        Refuse("$.log_volume_without_owners",
               "Wine's prefix reports every drive as a volume that keeps owners");
    }
    if (world.closeWindow.during == CloseWindowAction::During::ProcessMessages) {
        Refuse("$.close_window.during",
               "the window can be closed only while a message box is open");
    }
    // Built in the world's order; on a refusal the exception discards whatever was built so far.
    std::vector<Device> devices;
    for (std::size_t i = 0; i < simulated.interfaces.size(); ++i) {
        const auto& item = simulated.interfaces[i];
        const std::string jsonPath = InterfacePath(i);
        Device device;
        // The path is read before flags and detail are checked, so a malformed path is reported
        // ahead of them on the same interface.
        ReadDevicePath(item.path, jsonPath + ".path", device);
        if (item.flags != 1) {
            Refuse(jsonPath + ".flags", "every listed interface has Flags 1 (active)");
        }
        if (item.detail != velkaro::worlds::DetailBehaviour::Normal) {
            Refuse(jsonPath + ".detail", "the detail calls behave only as \"normal\"");
        }
        if (item.printer) {
            // The device keeps a pointer to the printer inside `world`, not a copy, so it is valid
            // only while the world is.
            CheckPrinter(*item.printer, jsonPath + ".printer", !world.args.empty());
            device.printer = &*item.printer;
        } else {
            // An interface with no printer is only a path that fails to open, and only with
            // kErrorFileNotFound.
            if (item.openError != velkaro::worlds::kErrorFileNotFound) {
                Refuse(jsonPath + ".open_error",
                       "a path with no printer behind it fails to open only with 2 "
                       "(ERROR_FILE_NOT_FOUND)");
            }
        }
        // Each device is compared with the one before on (vendorId, productId, serial) in that
        // order, the serial as a string; only a strictly smaller triple is refused. Vendor 1208
        // product 514 serial "b" after serial "a" passes; product 513 after 514 is refused.
        // Checking neighbours is enough, since the order is transitive.
        if (!devices.empty()) {
            const auto& before = devices.back();
            if (std::tie(device.vendorId, device.productId, device.serial) <
                std::tie(before.vendorId, before.productId, before.serial)) {
                Refuse(jsonPath,
                       "Wine lists interfaces in the order of their registry keys (by vid, pid, "
                       "then serial), so this one would come before " +
                           InterfacePath(i - 1));
            }
        }
        devices.push_back(std::move(device));
    }
    return devices;
}

}  // namespace virtual_printer
