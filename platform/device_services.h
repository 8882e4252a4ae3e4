// The Windows device services the core relies on: SetupAPI for finding USB device
// interfaces and kernel32 for handles, events, overlapped reads, plain writes,
// waits, delays and system message texts.
//
// Operations keep their Windows (ANSI) names and argument order; parameters that
// the program always passes as null are left out. Every operation saves the
// thread's last-error value right after it runs; SavedErrorCode() returns the
// value saved by the most recent one. Window toolkit calls never change it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/types.h"

namespace velkaro::platform {

class DeviceServices {
  public:
    virtual ~DeviceServices() = default;

    // --- SetupAPI ---------------------------------------------------------
    // Returns kInvalidHandleValue on failure.
    virtual Handle SetupDiGetClassDevsA(const Guid& classGuid, std::uint32_t flags) = 0;
    // data.cbSize must hold InterfaceDataSize(). Returns false past the last interface.
    virtual bool SetupDiEnumDeviceInterfaces(Handle deviceInfoSet, const Guid& interfaceClassGuid,
                                             std::uint32_t memberIndex,
                                             DeviceInterfaceData& data) = 0;
    // detail may be null with detailSize 0 (the size query). Otherwise its first
    // four bytes must hold DetailDataHeaderSize(); the device path is written from
    // byte 4 on as NUL-terminated ANSI text, never past detailSize bytes.
    virtual bool SetupDiGetDeviceInterfaceDetailA(Handle deviceInfoSet,
                                                  const DeviceInterfaceData& data,
                                                  std::uint8_t* detail, std::uint32_t detailSize,
                                                  std::uint32_t* requiredSize) = 0;
    virtual bool SetupDiDestroyDeviceInfoList(Handle deviceInfoSet) = 0;

    // --- kernel32 ---------------------------------------------------------
    // Returns kInvalidHandleValue on failure.
    virtual Handle CreateFileA(const char* fileName, std::uint32_t desiredAccess,
                               std::uint32_t shareMode, std::uint32_t creationDisposition,
                               std::uint32_t flagsAndAttributes) = 0;
    virtual bool CloseHandle(Handle handle) = 0;
    virtual bool CancelIo(Handle handle) = 0;
    // Returns kNullHandle on failure.
    virtual Handle CreateEventA(bool manualReset, bool initialState, const char* name) = 0;
    virtual bool ResetEvent(Handle event) = 0;
    // With an Overlapped record the system may write into buffer and into the
    // record after the call returns, until the read has completed or been cancelled.
    virtual bool ReadFile(Handle file, void* buffer, std::uint32_t bytesToRead,
                          std::uint32_t* bytesRead, Overlapped* overlapped) = 0;
    // Synchronous write (no Overlapped record).
    virtual bool WriteFile(Handle file, const void* buffer, std::uint32_t bytesToWrite,
                           std::uint32_t* bytesWritten) = 0;
    virtual std::uint32_t WaitForSingleObject(Handle handle, std::uint32_t milliseconds) = 0;
    virtual bool GetOverlappedResult(Handle file, Overlapped* overlapped,
                                     std::uint32_t* bytesTransferred, bool wait) = 0;
    // No source and no arguments: with kFormatMessageFromSystem the source is ignored.
    virtual std::uint32_t FormatMessageA(std::uint32_t flags, std::uint32_t messageId,
                                         std::uint32_t languageId, char* buffer,
                                         std::uint32_t size) = 0;
    virtual void Sleep(std::uint32_t milliseconds) = 0;
    // Sets the thread's last-error value, and so SavedErrorCode(): a call that
    // succeeds without setting it (WriteFile) then reports this code, not one left
    // behind by an earlier call.
    virtual void SetLastError(std::uint32_t code) = 0;

    // The last-error value saved right after the most recent operation above.
    virtual std::uint32_t SavedErrorCode() const = 0;

    // --- Watchdog of synchronous calls --------------------------------------
    // From now on until StopIoWatchdog, a synchronous call of this thread that is
    // still running `milliseconds` later is cancelled from another thread
    // (CancelSynchronousIo): it returns failing with ERROR_OPERATION_ABORTED.
    // Neither call changes SavedErrorCode().
    virtual void StartIoWatchdog(std::uint32_t milliseconds) = 0;
    // Ends the watchdog; returns whether it cancelled a call.
    virtual bool StopIoWatchdog() = 0;

    // --- Layout and text --------------------------------------------------
    // sizeof(SP_DEVICE_INTERFACE_DATA) and sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A)
    // in this process's layout: 28 and 5 in a 32-bit process.
    virtual std::uint32_t InterfaceDataSize() const = 0;
    virtual std::uint32_t DetailDataHeaderSize() const = 0;

    // The core keeps its text in UTF-8. Paths and message texts cross the system
    // boundary as bytes in the system's ANSI code page; these convert between the two.
    // Embedded NUL bytes are converted like any other character.
    virtual std::string AnsiToText(std::string_view ansi) const = 0;
    virtual std::string TextToAnsi(std::string_view text) const = 0;
};

}  // namespace velkaro::platform
