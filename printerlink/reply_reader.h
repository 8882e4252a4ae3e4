// Reads a printer's reply on the channel's read handle with an overlapped read, a
// short pause and a bounded wait, and reports each step in the status log. A read
// that the wait saw return a full 256 bytes is followed by another.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/device_services.h"
#include "platform/host_services.h"
#include "printerlink/printer_channel.h"
#include "statuslog/status_log.h"

namespace velkaro {

inline constexpr std::uint32_t kReplyReadSize = 256;
inline constexpr std::uint32_t kReplyPauseMs = 100;
inline constexpr std::uint32_t kReplyWaitMs = 600;
// How long a read may take to end once it was cancelled. Drivers end a cancelled
// read at once; one that has not after this long may never do so.
inline constexpr std::uint32_t kCancelWaitMs = 5000;
// How much one printer's reply may come to. A printer answers this command with a
// few bytes, if at all; one that keeps sending full reads would keep the run going
// for ever.
inline constexpr std::uint32_t kReplyLimitBytes = 1U << 20U;

// How long one printer's replies may be read in a run that reports its outcome,
// counted from the first read. A printer that answers in pieces is done in well
// under a second; one that keeps sending would otherwise hold the run for as long
// as it takes to send kReplyLimitBytes, many minutes at a slow pace.
inline constexpr std::uint32_t kReplyTimeLimitMs = 10000;

// One byte more than a read asks for; only index 0 is ever looked at.
using ReplyBuffer = std::array<std::uint8_t, kReplyReadSize + 1>;

class ReplyReader {
  public:
    ReplyReader(platform::DeviceServices& devices, StatusLog& log, PrinterChannel& channel)
        : devices_(devices), log_(log), channel_(channel) {}

    void ReadPrinterReply();
    // From now on, reading a printer's reply stops after kReplyTimeLimitMs on the
    // host's clock, with a status line that says so. Without this only the
    // amount read limits it.
    void LimitReadingTime(platform::HostServices& host) { host_ = &host; }
    void ShowReportId(const ReplyBuffer& buffer);
    // Gives up a read that waited for a reply in vain: ends it as EndPendingRead
    // does, and marks the channel, since that reply may still be on its way.
    // Returns what the read delivered when it completed before the cancel took.
    std::string AbandonPendingRead(std::unique_ptr<ReplyBuffer> buffer,
                                   std::uint32_t size = kReplyReadSize);
    // Ends a read that is still pending, so the system no longer owns the buffer;
    // keeps the buffer when the system refuses to cancel the read, or the
    // cancelled read does not end within kCancelWaitMs. Returns what the read
    // delivered when it completed before the cancel took: nothing when it was
    // cancelled or could not be ended. A read that only looked for what was
    // already there leaves no reply on its way, so this does not mark the channel.
    std::string EndPendingRead(std::unique_ptr<ReplyBuffer> buffer, std::uint32_t size);

  private:
    // Returns true when another attempt must follow.
    bool ReadAttempt();
    // Whether the read on ReadOverlapped has not ended yet; does not wait. When it
    // has ended with data, `count` is what it delivered.
    bool ReadStillPending(std::uint32_t& count);

    platform::DeviceServices& devices_;
    StatusLog& log_;
    PrinterChannel& channel_;
    platform::HostServices* host_ = nullptr;
    // Buffers of reads that were not seen to end: the system may still write into
    // them.
    std::vector<std::unique_ptr<ReplyBuffer>> keptBuffers_;
};

}  // namespace velkaro
