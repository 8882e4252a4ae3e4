/*
 * Serves the simulated FormatMessageA from a fixed table of English system texts keyed by code.
 * EnglishWindowsMessages builds the shared MessageTable once from kMessages. MessageTexts::Format
 * then checks the flags, the language and any insert sequences, looks the code up, and copies the
 * text with its NUL only when all of it fits. Each refusal goes through the caller thread as a
 * violation, a failure or both.
 */
#include "platform/sim/sim_messages.h"

#include <array>
#include <cstring>
#include <string>

#include "platform/types.h"

namespace velkaro::sim {
namespace {

// One table entry. The text views string literals, so it lives as long as the program.
struct Message {
    std::uint32_t code;
    std::string_view text;
};

// The texts of an English Windows system message table, byte for byte: every
// one ends in CR LF, and 34 and 317 keep their insert sequences, because that is
// what FormatMessageA stores when told to ignore inserts. Besides the codes the
// program and the simulated world are known to produce, the table holds the
// errors a USB device open, write or read typically fails with (the pipe errors
// among them, for devices served through a named pipe), so worlds can use them
// and still show real text.
constexpr std::string_view kTooLong =
    "A simulated message text that is deliberately longer than the 128-byte buffer the status "
    "log hands to FormatMessageA, so it can never fit.\r\n";
// 140 characters need 141 bytes with the NUL, so a 128-byte buffer always gets
// ERROR_INSUFFICIENT_BUFFER for this code.
static_assert(kTooLong.size() == 140);

// The codes must be distinct: emplace into the map keeps the first text given for a code and drops
// any later one.
constexpr std::array kMessages = {
    Message{0, "The operation completed successfully.\r\n"},
    Message{1, "Incorrect function.\r\n"},
    Message{2, "The system cannot find the file specified.\r\n"},
    Message{3, "The system cannot find the path specified.\r\n"},
    Message{5, "Access is denied.\r\n"},
    Message{6, "The handle is invalid.\r\n"},
    Message{8, "Not enough memory resources are available to process this command.\r\n"},
    Message{21, "The device is not ready.\r\n"},
    Message{22, "The device does not recognize the command.\r\n"},
    Message{23, "Data error (cyclic redundancy check).\r\n"},
    Message{31, "A device attached to the system is not functioning.\r\n"},
    Message{32,
            "The process cannot access the file because it is being used by another "
            "process.\r\n"},
    Message{34,
            "The wrong diskette is in the drive.\r\nInsert %2 (Volume Serial Number: %3) into "
            "drive %1.\r\n"},
    Message{87, "The parameter is incorrect.\r\n"},
    Message{109, "The pipe has been ended.\r\n"},
    Message{121, "The semaphore timeout period has expired.\r\n"},
    Message{122, "The data area passed to a system call is too small.\r\n"},
    Message{183, "Cannot create a file when that file already exists.\r\n"},
    Message{231, "All pipe instances are busy.\r\n"},
    Message{232, "The pipe is being closed.\r\n"},
    Message{233, "No process is on the other end of the pipe.\r\n"},
    Message{259, "No more data is available.\r\n"},
    Message{317,
            "The system cannot find message text for message number 0x%1 in the message file "
            "for %2.\r\n"},
    Message{995,
            "The I/O operation has been aborted because of either a thread exit or an "
            "application request.\r\n"},
    Message{996, "Overlapped I/O event is not in a signaled state.\r\n"},
    Message{997, "Overlapped I/O operation is in progress.\r\n"},
    Message{998, "Invalid access to memory location.\r\n"},
    Message{1117, "The request could not be performed because of an I/O device error.\r\n"},
    Message{1167, "The device is not connected.\r\n"},
    Message{1450, "Insufficient system resources exist to complete the requested service.\r\n"},
    Message{1460, "This operation returned because the timeout period expired.\r\n"},
    Message{1784, "The supplied user buffer is not valid for the requested operation.\r\n"},
    Message{1815, "The specified resource language ID cannot be found in the image file.\r\n"},
    Message{worlds::kSimCodeOneByte, "\n"},
    Message{worlds::kSimCodeTwoBytes, "\r\n"},
    Message{worlds::kSimCodeTooLong, kTooLong},
    Message{worlds::kSimCodeThreeBytes, "X\r\n"},
};

using platform::kErrorMrMidNotFound;
using platform::kErrorNoAccess;

// The FORMAT_MESSAGE_* bits that Format refuses; the width mask covers the whole low byte, so any
// line-width request is refused too.
constexpr std::uint32_t kFormatMessageAllocateBuffer = 0x100;
constexpr std::uint32_t kFormatMessageFromString = 0x400;
constexpr std::uint32_t kFormatMessageFromHmodule = 0x800;
constexpr std::uint32_t kFormatMessageMaxWidthMask = 0xFF;

// %1 to %99: FormatMessageA would fetch an argument for each.
bool HasInsertSequence(std::string_view text) {
    // The loop stops one character early, because a '%' at the very end has no digit after it and
    // so is no insert.
    for (std::size_t i = 0; i + 1 < text.size(); ++i) {
        if (text[i] != '%') {
            continue;
        }
        if (text[i + 1] >= '1' && text[i + 1] <= '9') {
            return true;
        }
        // Skipping the second character means "%%1" reads as an escaped percent followed by '1',
        // not as insert %1.
        ++i;  // "%%" and the other escapes take their second character with them
    }
    return false;
}

}  // namespace

const MessageTable& EnglishWindowsMessages() {
    // A function-local static, so the map is built on the first call only and every later caller
    // gets the same one.
    static const MessageTable table = [] {
        MessageTable texts;
        for (const auto& message : kMessages) {
            texts.emplace(message.code, std::string(message.text));
        }
        return texts;
    }();
    return table;
}

std::uint32_t MessageTexts::Format(std::uint32_t flags, std::uint32_t messageId,
                                   std::uint32_t languageId, char* buffer, std::uint32_t size) {
    const std::uint32_t unmodelled = kFormatMessageAllocateBuffer | kFormatMessageFromString |
                                     kFormatMessageFromHmodule | kFormatMessageMaxWidthMask;
    // The call must ask for a system message and must not set any of the unmodelled bits;
    // FORMAT_MESSAGE_IGNORE_INSERTS is the only other flag allowed.
    if ((flags & platform::kFormatMessageFromSystem) == 0 || (flags & unmodelled) != 0) {
        thread_.Violation("FormatMessageA with flags " + std::to_string(flags) +
                          ": only a system message into the caller's buffer is available");
        return thread_.Fail(platform::kErrorInvalidParameter, 0u);
    }
    if (languageId != 0) {
        thread_.Violation("FormatMessageA with language " + std::to_string(languageId) +
                          ": only the system's default language is available");
        return thread_.Fail(platform::kErrorInvalidParameter, 0u);
    }
    // A code absent from the table fails with ERROR_MR_MID_NOT_FOUND, and nothing is written to
    // the buffer.
    const auto found = texts_.find(messageId);
    if (found == texts_.end()) {
        return thread_.Fail(kErrorMrMidNotFound, 0u);
    }
    const std::string* text = &found->second;
    // Without IGNORE_INSERTS, texts such as 34 and 317 would make FormatMessageA read arguments
    // the caller never passed, so this is treated as a violation rather than formatted.
    if ((flags & platform::kFormatMessageIgnoreInserts) == 0 && HasInsertSequence(*text)) {
        thread_.Violation("FormatMessageA for message " + std::to_string(messageId) +
                          " would read insert arguments that were never passed");
        return thread_.Fail(platform::kErrorInvalidParameter, 0u);
    }
    // The size must include the NUL: message 0 has 39 characters, so a size of 39 fails and a size
    // of 40 succeeds.
    if (text->size() + 1 > size) {
        return thread_.Fail(platform::kErrorInsufficientBuffer, 0u);
    }
    // The size is checked before the pointer, so a null buffer with too small a size gets
    // ERROR_INSUFFICIENT_BUFFER and no violation.
    if (buffer == nullptr) {
        thread_.Violation("FormatMessageA into a null buffer");
        return thread_.Fail(kErrorNoAccess, 0u);
    }
    std::memcpy(buffer, text->data(), text->size());
    buffer[text->size()] = '\0';
    // The count excludes the NUL, as FormatMessageA's return does.
    return static_cast<std::uint32_t>(text->size());
}

}  // namespace velkaro::sim
