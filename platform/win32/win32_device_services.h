// The device services on the real system: SetupAPI and kernel32 through their ANSI
// entry points, with the last-error value saved right after each call, and a
// watchdog thread that cancels a synchronous call that does not end.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/device_services.h"

namespace velkaro::win32 {

// Wraps the real system. Each override keeps the name and argument order of the Win32 call it
// wraps, without the parameters that are always passed as null.
class Win32DeviceServices final : public platform::DeviceServices {
  public:
    platform::Handle SetupDiGetClassDevsA(const platform::Guid& classGuid,
                                          std::uint32_t flags) override;
    bool SetupDiEnumDeviceInterfaces(platform::Handle deviceInfoSet,
                                     const platform::Guid& interfaceClassGuid,
                                     std::uint32_t memberIndex,
                                     platform::DeviceInterfaceData& data) override;
    // detail may be null with detailSize 0 to ask only for the size; requiredSize may be null when
    // the caller has no use for it.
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

    // Sets the thread's live value and the saved one together.
    void SetLastError(std::uint32_t code) override;
    std::uint32_t SavedErrorCode() const override;

    // Call on the thread that will block, right before the call, and call StopIoWatchdog on the
    // same object right after it.
    void StartIoWatchdog(std::uint32_t milliseconds) override;
    // True when the watchdog cancelled I/O at least once, so the caller can tell a timed-out call
    // from one that failed on its own.
    bool StopIoWatchdog() override;

    // Depend on the process's bitness: 32 and 8 in a 64-bit build, 28 and 5 in a 32-bit one.
    std::uint32_t InterfaceDataSize() const override;
    std::uint32_t DetailDataHeaderSize() const override;

    // Convert between the ANSI code page, which the A entry points use, and the core's UTF-8.
    std::string AnsiToText(std::string_view ansi) const override;
    std::string TextToAnsi(std::string_view text) const override;

    // Starts with no watchdog and a saved error of 0.
    Win32DeviceServices();
    ~Win32DeviceServices() override;
    Win32DeviceServices(const Win32DeviceServices&) = delete;
    Win32DeviceServices& operator=(const Win32DeviceServices&) = delete;

  private:
    // Reads ::GetLastError into savedError_; callers see the value only through SavedErrorCode.
    void SaveLastError();

    std::uint32_t savedError_ = 0;
    // The running watchdog's thread and what it shares with this one.
    struct Watchdog;
    // Empty while no watchdog runs; owned here so that the destructor can join it.
    std::unique_ptr<Watchdog> watchdog_;
};

}  // namespace velkaro::win32
