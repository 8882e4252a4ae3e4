// The simulated Windows device services. They follow the Windows contract the
// program depends on: handles and their failure codes, manual-reset events,
// overlapped reads that complete later in virtual time and write into the
// caller's buffer and OVERLAPPED record at that moment, synchronous writes,
// last-error values left the way Windows leaves them, and real system message
// texts.
//
// SimDevices is the system call surface only: each call is recorded, then handed
// to the part of the simulation that models what it touches (sim_clock.h,
// sim_kernel_objects.h, sim_usb_bus.h, sim_file_io.h, sim_messages.h).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/device_services.h"
#include "platform/sim/sim_call_record.h"
#include "platform/sim/sim_clock.h"
#include "platform/sim/sim_file_io.h"
#include "platform/sim/sim_kernel_objects.h"
#include "platform/sim/sim_messages.h"
#include "platform/sim/sim_thread.h"
#include "platform/sim/sim_usb_bus.h"
#include "world/world.h"

namespace velkaro::sim {

// What the world description leaves to the system the program runs on.
struct SimOptions {
    MessageTable texts = EnglishWindowsMessages();
    RecordSizes sizes = kRecordSizes32;
    // Keep the log of calls that Calls() returns. A run over a large bus makes
    // several calls per interface, so a caller that never reads the log spares
    // the memory of it.
    bool recordCalls = true;
};

class SimDevices final : public platform::DeviceServices {
  public:
    // The simulation of `world`, which it keeps.
    explicit SimDevices(worlds::WorldSetup world, SimOptions options = {});
    SimDevices(const SimDevices&) = delete;
    SimDevices& operator=(const SimDevices&) = delete;

    // DeviceServices
    platform::Handle SetupDiGetClassDevsA(const platform::Guid& classGuid,
                                          std::uint32_t flags) override;
    bool SetupDiEnumDeviceInterfaces(platform::Handle deviceInfoSet,
                                     const platform::Guid& interfaceClassGuid,
                                     std::uint32_t memberIndex,
                                     platform::DeviceInterfaceData& data) override;
    bool SetupDiGetDeviceInterfaceDetailA(platform::Handle deviceInfoSet,
                                          const platform::DeviceInterfaceData& data,
                                          std::uint8_t* detail, std::uint32_t detailSize,
                                          std::uint32_t* requiredSize) override;
    bool SetupDiDestroyDeviceInfoList(platform::Handle deviceInfoSet) override;
    platform::Handle CreateFileA(const char* fileName, std::uint32_t desiredAccess,
                                 std::uint32_t shareMode, std::uint32_t creationDisposition,
                                 std::uint32_t flagsAndAttributes) override;
    bool CloseHandle(platform::Handle handle) override;
    bool CancelIo(platform::Handle handle) override;
    platform::Handle CreateEventA(bool manualReset, bool initialState, const char* name) override;
    bool ResetEvent(platform::Handle event) override;
    bool ReadFile(platform::Handle file, void* buffer, std::uint32_t bytesToRead,
                  std::uint32_t* bytesRead, platform::Overlapped* overlapped) override;
    bool WriteFile(platform::Handle file, const void* buffer, std::uint32_t bytesToWrite,
                   std::uint32_t* bytesWritten) override;
    std::uint32_t WaitForSingleObject(platform::Handle handle, std::uint32_t milliseconds) override;
    bool GetOverlappedResult(platform::Handle file, platform::Overlapped* overlapped,
                             std::uint32_t* bytesTransferred, bool wait) override;
    std::uint32_t FormatMessageA(std::uint32_t flags, std::uint32_t messageId,
                                 std::uint32_t languageId, char* buffer,
                                 std::uint32_t size) override;
    void Sleep(std::uint32_t milliseconds) override;
    void SetLastError(std::uint32_t code) override;
    std::uint32_t SavedErrorCode() const override { return savedError_; }
    // Only a printer's hanging write blocks; the watchdog cancels it once its
    // time is up, on the virtual clock.
    void StartIoWatchdog(std::uint32_t milliseconds) override;
    bool StopIoWatchdog() override;
    std::uint32_t InterfaceDataSize() const override { return bus_.Sizes().interfaceData; }
    std::uint32_t DetailDataHeaderSize() const override { return bus_.Sizes().detailHeader; }
    std::string AnsiToText(std::string_view ansi) const override;
    std::string TextToAnsi(std::string_view text) const override;

    // Observation
    std::uint64_t NowMs() const { return clock_.Now(); }
    // Every call in order; empty unless the options ask for the log.
    const std::vector<CallRecord>& Calls() const { return calls_; }
    // One log per interface that has a printer, in bus order.
    const std::vector<PrinterLog>& Printers() const { return printers_.Logs(); }
    const PrinterLog* PrinterAt(const std::string& path) const;
    // Events that exist, with their signalled state.
    std::size_t EventCount() const { return kernel_.EventCount(); }
    bool IsSignalled(platform::Handle event) const { return kernel_.IsSignalled(event); }
    // Files and events not yet closed.
    std::size_t OpenHandleCount() const { return kernel_.OpenHandleCount(); }
    std::size_t PendingReadCount() const { return printers_.PendingReadCount(); }
    // The time limit of the watchdog while one is running.
    std::optional<std::uint32_t> IoWatchdogLimitMs() const { return watchdogMs_; }
    // From now on, once the virtual clock reaches `at`, `expired` runs: before any
    // further call returns, and while a call waits or blocks, at that moment of the
    // wait. Happenings of the printers due at the same moment go first.
    void SetTimeLimit(std::uint64_t at, std::function<void()> expired);
    void ClearTimeLimit() { timeline_.SetLimit({}, {}); }
    // Lets the virtual clock run to `at`, with everything due on the way, as a
    // wait of the program's thread outside the device services does (the run
    // lock's). Not a call of the device services: nothing is recorded.
    void PassTimeUntil(std::uint64_t at);
    // Lets `milliseconds` of virtual time pass outside any device call, as a host
    // call that takes long does (a slow open or flush of the log): what falls due
    // meanwhile happens, the time limit included.
    void PassTime(std::uint32_t milliseconds);

    // Misuse the simulation caught (for example a wait that could never end, or
    // FormatMessageA asked to fill insert sequences without arguments). Tests
    // expect it to stay empty.
    const std::vector<std::string>& Violations() const { return thread_.Violations(); }

  private:
    // The printers' timeline with the run's time limit among its happenings.
    class RunTimeline final : public Timeline {
      public:
        explicit RunTimeline(Timeline& printers) : printers_(printers) {}
        void SetLimit(std::optional<std::uint64_t> at, std::function<void()> expired);
        bool HasLimit() const { return limitAt_.has_value(); }
        std::optional<std::uint64_t> NextDue() const override;
        void FireNext() override;

      private:
        bool LimitGoesNext() const;
        Timeline& printers_;
        std::optional<std::uint64_t> limitAt_;
        std::function<void()> expired_;
    };

    // Every call is recorded and lets what is due at the current time happen,
    // before and after it runs; the last error is saved right after it.
    void Begin(std::string_view name, std::initializer_list<std::uint64_t> args,
               std::string_view text = {});
    template <typename T>
    T Finish(T result);
    template <typename T>
    T Fail(std::uint32_t error, T result);
    // A WriteFile the printer never completes; `cancelTakes`: whether a cancel ends it.
    bool HangingWrite(bool cancelTakes);
    // Whether the printer never ends a cancelled request.
    bool CancelNeverEnds(std::size_t printer) const;

    // Declared in the order they are built: each part refers only to those above
    // it, except that waits drive the printers' timeline. The bus and the printers
    // read the world kept here.
    const worlds::WorldSetup world_;
    Clock clock_;
    RunTimeline timeline_;
    CallerThread thread_;
    KernelObjects kernel_;
    FileIo printers_;
    UsbBus bus_;
    MessageTexts messages_;
    bool recordCalls_;
    std::vector<CallRecord> calls_;
    std::uint32_t savedError_ = 0;
    std::optional<std::uint32_t> watchdogMs_;
    bool watchdogCancelled_ = false;

    // Calls the world makes fail, by their index among the calls of their name.
    static std::optional<std::uint32_t> ScriptedFailure(
        const std::map<std::uint32_t, std::uint32_t>& failures, std::uint32_t& calls);
    std::uint32_t waitCalls_ = 0;
    std::uint32_t classDevsCalls_ = 0;
    std::uint32_t cancelCalls_ = 0;
    std::uint32_t closeCalls_ = 0;
};

}  // namespace velkaro::sim
