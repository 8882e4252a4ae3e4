// Reads a printer's reply on the channel's read handle with an overlapped read, a
// short pause and a bounded wait, and reports each step in the status log. A read
// that the wait saw return a full 256 bytes is followed by another.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/device_services.h"
#include "printerlink/printer_channel.h"
#include "statuslog/status_log.h"

namespace velkaro {

inline constexpr std::uint32_t kReplyReadSize = 256;
inline constexpr std::uint32_t kReplyPauseMs = 100;
inline constexpr std::uint32_t kReplyWaitMs = 600;

// One byte more than a read asks for; only index 0 is ever looked at.
using ReplyBuffer = std::array<std::uint8_t, kReplyReadSize + 1>;

class ReplyReader {
  public:
    ReplyReader(platform::DeviceServices& devices, StatusLog& log, PrinterChannel& channel)
        : devices_(devices), log_(log), channel_(channel) {}

    void ReadPrinterReply();
    void ShowReportId(const ReplyBuffer& buffer);
    // Ends a read that is still pending, so the system no longer owns the buffer;
    // keeps the buffer when the system refuses to cancel the read.
    void AbandonPendingRead(std::unique_ptr<ReplyBuffer> buffer);

  private:
    // Returns true when another attempt must follow.
    bool ReadAttempt();

    platform::DeviceServices& devices_;
    StatusLog& log_;
    PrinterChannel& channel_;
    // Buffers of reads the system would not cancel: it may still write into them.
    std::vector<std::unique_ptr<ReplyBuffer>> keptBuffers_;
};

}  // namespace velkaro
