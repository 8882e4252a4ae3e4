// The connection to the printer being served: a handle for overlapped reads and
// one for plain writes on the same device path, plus the event and the OVERLAPPED
// record the reads use. Opens and cancels are reported in the status log.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/device_services.h"
#include "statuslog/status_log.h"

namespace velkaro {

class PrinterChannel {
  public:
    PrinterChannel(platform::DeviceServices& devices, StatusLog& log)
        : devices_(devices), log_(log) {}
    PrinterChannel(const PrinterChannel&) = delete;
    PrinterChannel& operator=(const PrinterChannel&) = delete;

    // Closes the previous pair (without cancelling) and opens a new one on path.
    // Returns whether both handles opened.
    bool OpenPrinterHandles(const std::string& path);
    // Creates the read event on first use and readies the read record; leaves the
    // record alone while a read on it could not be ended.
    void PrimeOverlappedRead();
    // Cancels pending I/O on both handles, then closes them; the channel then holds
    // no handles.
    void ClosePrinterHandles();
    void CancelPendingIo();

    platform::Handle ReadHandle() const { return ReadHandle_; }
    platform::Handle WriteHandle() const { return WriteHandle_; }
    platform::Handle ReadEvent() const { return ReadEvent_; }
    // The system writes into this record while a read is pending, so it lives as
    // long as the channel.
    platform::Overlapped& ReadOverlapped() { return *ReadOverlapped_; }
    // A read on this pair of handles could not be ended: until the next open
    // closes its handle, the system still owns the read record.
    void MarkReadUnfinished() { readUnfinished_ = true; }
    bool ReadUnfinished() const { return readUnfinished_; }
    // A read on this pair of handles was given up before its reply came, which
    // may therefore still be on its way.
    void MarkReadAbandoned() { readAbandoned_ = true; }
    bool ReadAbandoned() const { return readAbandoned_; }

  private:
    platform::DeviceServices& devices_;
    StatusLog& log_;

    platform::Handle ReadHandle_ = platform::kNullHandle;
    platform::Handle WriteHandle_ = platform::kNullHandle;
    platform::Handle ReadEvent_ = platform::kNullHandle;
    std::unique_ptr<platform::Overlapped> ReadOverlapped_ =
        std::make_unique<platform::Overlapped>();
    // Records of reads that outlived their handle, with their events never closed:
    // the system may still complete those reads into them.
    std::vector<std::unique_ptr<platform::Overlapped>> outlivedRecords_;
    bool readUnfinished_ = false;
    bool readAbandoned_ = false;
};

}  // namespace velkaro
