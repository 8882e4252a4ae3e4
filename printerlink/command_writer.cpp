/*
 * Builds the two printer command texts and sends any command framed between line feeds on the
 * channel's write handle. SendFramedCommand splits the frame into 256-byte pieces plus one shorter
 * last piece, passing each through Write, which adds a watchdog only after LimitWriteTime. It sums
 * the byte counts the system reports and logs success or failure against the frame's size.
 */
#include "printerlink/command_writer.h"

#include <cstdint>
#include <string>
#include <vector>

namespace velkaro {

namespace {

constexpr std::uint32_t kPieceSize = 256;
constexpr char kLineFeed = '\n';

}  // namespace

std::string BuildPnpOptionCommand() {
    constexpr char kQuote = '"';
    std::string command = "! U1 setvar ";
    command += kQuote;
    command += "device.pnp_option";
    command += kQuote;
    command += "  ";
    command += kQuote;
    command += "zpl";
    command += kQuote;
    return command;
}

std::string BuildRestartCommand() { return R"(! U1 do "device.reset" "")"; }

bool CommandWriter::Write(platform::Handle handle, const std::uint8_t* bytes, std::uint32_t size,
                          std::uint32_t& written) {
    if (!limitWriteTime_) {
        return devices_.WriteFile(handle, bytes, size, &written);
    }
    devices_.StartIoWatchdog(kWriteTimeLimitMs);
    const bool ok = devices_.WriteFile(handle, bytes, size, &written);
    // The cancellation line is logged only when StopIoWatchdog returns true and the write also
    // failed; a failed write without it is reported only by the caller.
    if (devices_.StopIoWatchdog() && !ok) {
        log_.AppendStatus("WriteFile not done after " + std::to_string(kWriteTimeLimitMs / 1000) +
                          " seconds: cancelled");
    }
    return ok;
}

bool CommandWriter::SendFramedCommand(std::string_view command) {
    const std::string text = devices_.TextToAnsi(command);
    // Two extra bytes for the line feeds around the text. For a 300-byte text, total is 302: one
    // full piece of 256 and a last piece of 46. A 40-byte text gives 0 full pieces and a last
    // piece of 42.
    const auto total = static_cast<std::uint32_t>(text.size() + 2);
    std::uint32_t fullPieces = total / kPieceSize;
    const std::uint32_t lastPiece = total % kPieceSize;

    std::vector<std::uint8_t> frame(total, 0);
    log_.AppendStatus("Sending " + std::to_string(total) + " bytes to printer.  Please wait....");
    frame.front() = kLineFeed;
    for (std::size_t i = 0; i < text.size(); ++i) {
        frame[i + 1] = static_cast<std::uint8_t>(text[i]);
    }
    frame.back() = kLineFeed;

    // What the system reports as written, so the closing line cannot claim bytes
    // that never reached the printer.
    std::uint64_t bytesReported = 0;
    bool everyWriteSucceeded = true;
    std::uint32_t position = 0;
    const platform::Handle handle = channel_.WriteHandle();
    while (fullPieces != 0) {
        std::uint32_t written = 0;
        // A failed piece does not stop the loop: position still advances, so the remaining pieces
        // are still sent.
        if (!Write(handle, frame.data() + position, kPieceSize, written)) {
            everyWriteSucceeded = false;
            window_.ShowMessageBox(
                "Bad connection for write.  Please close and reopen application.");
        }
        bytesReported += written;
        position += kPieceSize;
        --fullPieces;
    }
    // Made even when the last piece is empty: a zero-byte write at the frame's end.
    std::uint32_t written = 0;
    if (!Write(handle, frame.data() + position, lastPiece, written)) {
        everyWriteSucceeded = false;
        window_.ShowMessageBox("Error writing");
    }
    bytesReported += written;
    position += lastPiece;

    log_.LogApiResult("WriteFile");
    const std::string counts = std::to_string(bytesReported) + " out of " + std::to_string(total);
    // After the last piece, position equals total, so this compares the reported count with the
    // whole frame.
    if (bytesReported == position) {
        log_.AppendStatus("Success: Total Bytes Written: " + counts);
    } else {
        log_.AppendStatus("Failed: Total Bytes Written: " + counts);
    }
    return everyWriteSucceeded && bytesReported == total;
}

}  // namespace velkaro
