#include "printerlink/printer_channel.h"

namespace velkaro {

namespace {
constexpr std::uint32_t kAccess = platform::kGenericRead | platform::kGenericWrite;
constexpr std::uint32_t kShare = platform::kFileShareRead | platform::kFileShareWrite;
}  // namespace

bool PrinterChannel::OpenPrinterHandles(const std::string& path) {
    // On the first printer both values are 0 and the closes simply fail.
    devices_.CloseHandle(ReadHandle_);
    devices_.CloseHandle(WriteHandle_);
    // Closing the read handle asks the driver to end every read still pending on
    // it. One that did not end a cancelled read may not end it now either; such a
    // read can still complete into its record and signal its event at any time, so
    // both stay with it and the next read gets new ones.
    if (readUnfinished_ && ReadOverlapped_->Internal == platform::kStatusPending) {
        outlivedRecords_.push_back(std::move(ReadOverlapped_));
        ReadOverlapped_ = std::make_unique<platform::Overlapped>();
        ReadEvent_ = platform::kNullHandle;
    }
    readUnfinished_ = false;
    readAbandoned_ = false;

    const std::string ansiPath = devices_.TextToAnsi(path);
    // A failed open leaves kInvalidHandleValue in place; the writer and the reader
    // then report their own failures on it.
    ReadHandle_ = devices_.CreateFileA(ansiPath.c_str(), kAccess, kShare, platform::kOpenExisting,
                                       platform::kFileFlagOverlapped);
    log_.LogApiResult("CreateFile, ReadHandle");
    WriteHandle_ =
        devices_.CreateFileA(ansiPath.c_str(), kAccess, kShare, platform::kOpenExisting, 0);
    log_.LogApiResult("CreateFile, WriteHandle");
    return ReadHandle_ != platform::kInvalidHandleValue &&
           WriteHandle_ != platform::kInvalidHandleValue;
}

void PrinterChannel::PrimeOverlappedRead() {
    // The system still owns the record of a read that could not be ended.
    if (readUnfinished_) {
        return;
    }
    if (ReadEvent_ == platform::kNullHandle) {
        // Manual reset and created signalled; a failed creation is retried next time.
        ReadEvent_ = devices_.CreateEventA(true, true, "");
    }
    ReadOverlapped_->Offset = 0;
    ReadOverlapped_->OffsetHigh = 0;
    ReadOverlapped_->hEvent = ReadEvent_;
}

void PrinterChannel::CancelPendingIo() {
    devices_.CancelIo(WriteHandle_);
    log_.LogApiResult("CancelWriteIO");
    devices_.CancelIo(ReadHandle_);
    log_.LogApiResult("CancelReadIO");
}

void PrinterChannel::ClosePrinterHandles() {
    CancelPendingIo();
    devices_.CloseHandle(WriteHandle_);
    devices_.CloseHandle(ReadHandle_);
    // The values may soon name other objects; the next open must not close them
    // again.
    WriteHandle_ = platform::kNullHandle;
    ReadHandle_ = platform::kNullHandle;
}

}  // namespace velkaro
