#include "printerlink/reply_reader.h"

#include <algorithm>
#include <memory>
#include <string>
#include <utility>

namespace velkaro {

void ReplyReader::ReadPrinterReply() {
    if (channel_.ReadUnfinished()) {
        // The system still owns the read record, so no reply could be read.
        log_.AppendStatus("An earlier read on this printer has not ended; no reply is read");
        return;
    }
    // Another attempt follows only a full read.
    std::uint64_t bytesRead = 0;
    const std::uint64_t start = host_ != nullptr ? host_->NowMs() : 0;
    while (ReadAttempt()) {
        bytesRead += kReplyReadSize;
        if (bytesRead >= kReplyLimitBytes) {
            log_.AppendStatus("Reading stopped: the printer sent " + std::to_string(bytesRead) +
                              " bytes, more than any reply");
            return;
        }
        if (host_ != nullptr && host_->NowMs() - start >= kReplyTimeLimitMs) {
            log_.AppendStatus("Reading stopped: the printer has sent replies for " +
                              std::to_string(kReplyTimeLimitMs / 1000) +
                              " seconds, longer than any reply takes");
            return;
        }
    }
}

void ReplyReader::ShowReportId(const ReplyBuffer& buffer) {
    log_.AppendStatus(" Report ID: " + std::to_string(buffer[0]));
}

bool ReplyReader::ReadAttempt() {
    // A fresh, zeroed buffer for every attempt; the system may write into it for as
    // long as the read is pending.
    auto buffer = std::make_unique<ReplyBuffer>();
    std::uint32_t byteCount = 0;
    bool repeat = false;
    bool stillPending = false;

    log_.ScrollStatusToEnd();
    const bool completed = devices_.ReadFile(channel_.ReadHandle(), buffer->data(), kReplyReadSize,
                                             &byteCount, &channel_.ReadOverlapped());
    // A read that failed outright (a handle that never opened, say) has nothing to
    // wait for, and the event may still be signalled from before. The code must be
    // taken now: the report below makes device calls of its own.
    const bool failed = !completed && devices_.SavedErrorCode() != platform::kErrorIoPending;
    const bool pending = !completed && !failed;
    if (completed) {
        log_.AppendStatus("Read completed immediately");
    }
    log_.LogApiResult("ReadFile");
    if (failed) {
        log_.AppendStatus("Error in ReadFile");
    }

    if (pending) {
        log_.AppendStatus("waiting for ReadFile");
        devices_.Sleep(kReplyPauseMs);
        log_.ScrollStatusToEnd();
        const std::uint32_t wait = devices_.WaitForSingleObject(channel_.ReadEvent(), kReplyWaitMs);
        log_.LogApiResult("WaitForSingleObject");
        if (wait == platform::kWaitObject0) {
            log_.AppendStatus("ReadFile completed successfully.");
            const bool ok = devices_.GetOverlappedResult(
                channel_.ReadHandle(), &channel_.ReadOverlapped(), &byteCount, true);
            log_.LogApiResult("GetOverlappedResult");
            if (!ok) {
                log_.AppendStatus("Error in GetOverlappedResult");
            } else {
                log_.AppendStatus(" Bytes Read in GetOverlappedResult: " +
                                  std::to_string(byteCount));
                repeat = byteCount == kReplyReadSize;
            }
        } else {
            stillPending = true;
            if (wait == platform::kWaitTimeout) {
                log_.AppendStatus("************ReadFile timeout*************");
            } else {
                log_.AppendStatus("Readfile undefined error");
            }
        }
    }

    ShowReportId(*buffer);
    devices_.ResetEvent(channel_.ReadEvent());
    log_.LogApiResult("ResetEvent");

    if (stillPending) {
        AbandonPendingRead(std::move(buffer));
    }
    return repeat;
}

std::string ReplyReader::AbandonPendingRead(std::unique_ptr<ReplyBuffer> buffer,
                                            std::uint32_t size) {
    channel_.MarkReadAbandoned();
    return EndPendingRead(std::move(buffer), size);
}

std::string ReplyReader::EndPendingRead(std::unique_ptr<ReplyBuffer> buffer, std::uint32_t size) {
    // Cancel, then wait a while for the cancellation (or a completion that beat it)
    // to be delivered; only then may the buffer and the read record be released or
    // reused.
    if (!devices_.CancelIo(channel_.ReadHandle())) {
        // Nothing was cancelled, so the read may never end and waiting for it could
        // last for ever. The system may still write into the buffer: it is kept for
        // the rest of the run. Closing the read handle, at the next printer or at
        // unload, normally ends the read (see PrinterChannel::OpenPrinterHandles).
        keptBuffers_.push_back(std::move(buffer));
        channel_.MarkReadUnfinished();
        return {};
    }
    std::uint32_t count = 0;
    if (ReadStillPending(count)) {
        // The event was reset after the wait; the read's end signals it again, or the
        // handle itself when there is no event.
        const platform::Handle event = channel_.ReadOverlapped().hEvent;
        devices_.WaitForSingleObject(event != platform::kNullHandle ? event : channel_.ReadHandle(),
                                     kCancelWaitMs);
        if (ReadStillPending(count)) {
            // The driver did not end the read in time and may never: as after a
            // refused cancel, the buffer stays for the rest of the run, and no
            // later read may use the record the system still owns.
            keptBuffers_.push_back(std::move(buffer));
            channel_.MarkReadUnfinished();
            return {};
        }
    }
    // A count beyond what was asked for is the device's error, not more data.
    return std::string(reinterpret_cast<const char*>(buffer->data()), std::min(count, size));
}

bool ReplyReader::ReadStillPending(std::uint32_t& count) {
    count = 0;
    const bool ended = devices_.GetOverlappedResult(channel_.ReadHandle(),
                                                    &channel_.ReadOverlapped(), &count, false);
    if (!ended) {
        const bool pending = devices_.SavedErrorCode() == platform::kErrorIoIncomplete;
        count = 0;
        return pending;
    }
    return false;
}

}  // namespace velkaro
