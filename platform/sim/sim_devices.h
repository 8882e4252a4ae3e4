// The simulated Windows device services. They follow the Windows contract the
// program depends on: handles and their failure codes, manual-reset events,
// overlapped reads that complete later in virtual time and write into the
// caller's buffer and OVERLAPPED record at that moment, synchronous writes,
// last-error values left the way Windows leaves them, and real system message
// texts.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/device_services.h"
#include "platform/sim/sim_messages.h"
#include "platform/sim/sim_world.h"

namespace velkaro::sim {

// One WriteFile that reached a printer.
struct WriteRecord {
    platform::Handle handle;
    std::uint32_t requested;
    std::vector<std::uint8_t> bytes;  // what the printer received
    bool succeeded;
};

// How one overlapped read on a printer ended.
enum class ReadEnd {
    Immediate,  // completed inside ReadFile
    Completed,  // was pending, completed later with data (or 0 bytes)
    Cancelled,  // CancelIo
    Closed,     // its handle was closed
    StillPending,
};

struct ReadRecord {
    std::uint64_t startedAtMs;
    std::uint64_t endedAtMs;
    ReadEnd end;
    std::uint32_t bytes;
};

struct PrinterLog {
    std::string path;
    std::vector<WriteRecord> writes;
    std::vector<ReadRecord> reads;
    std::uint32_t opens = 0;
};

// One call that crossed the seam, for checking order and arguments.
struct CallRecord {
    std::string name;
    // Numeric arguments in call order (handles, sizes, flags, booleans as 0/1).
    // Pointer and record arguments are left out, and so are the null arguments
    // the seam already omits.
    std::vector<std::uint64_t> args;
    std::string text;  // the path for CreateFileA, the name for CreateEventA
};

// The sizes of the two SetupAPI records the program fills in, which differ
// between 32-bit and 64-bit Windows.
struct RecordSizes {
    std::uint32_t interfaceData;  // SP_DEVICE_INTERFACE_DATA
    std::uint32_t detailHeader;   // SP_DEVICE_INTERFACE_DETAIL_DATA_A, the cbSize it wants
};
inline constexpr RecordSizes kRecordSizes32{28, 5};
inline constexpr RecordSizes kRecordSizes64{32, 8};

// What the world description leaves to the system the program runs on.
struct SimOptions {
    MessageTable texts = EnglishWindowsMessages();
    RecordSizes sizes = kRecordSizes32;
};

class SimDevices final : public platform::DeviceServices {
  public:
    explicit SimDevices(WorldSpec world, SimOptions options = {});
    ~SimDevices() override;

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
    std::uint32_t SavedErrorCode() const override;
    std::uint32_t InterfaceDataSize() const override;
    std::uint32_t DetailDataHeaderSize() const override;
    std::string AnsiToText(std::string_view ansi) const override;
    std::string TextToAnsi(std::string_view text) const override;

    // Observation
    std::uint64_t NowMs() const;
    const std::vector<CallRecord>& Calls() const;
    // One log per interface that has a printer, in bus order.
    const std::vector<PrinterLog>& Printers() const;
    const PrinterLog* PrinterAt(const std::string& path) const;
    // Events that exist, with their signalled state.
    std::size_t EventCount() const;
    bool IsSignalled(platform::Handle event) const;
    std::size_t OpenHandleCount() const;  // files and events not yet closed
    std::size_t PendingReadCount() const;
    // Misuse the simulation caught (for example a wait that could never end, or
    // FormatMessageA asked to fill insert sequences without arguments). Tests
    // expect it to stay empty.
    const std::vector<std::string>& Violations() const;

  private:
    struct State;
    std::unique_ptr<State> state_;
};

// The English system message texts the simulation knows, each ending in CR LF
// (except the deliberately short ones). Codes with bit 29 set are the
// simulation's own, for edge cases: see sim_messages.cpp.
inline constexpr std::uint32_t kSimCodeNoText = 0x20000001;
inline constexpr std::uint32_t kSimCodeOneByte = 0x20000002;     // "\n"
inline constexpr std::uint32_t kSimCodeTwoBytes = 0x20000003;    // "\r\n"
inline constexpr std::uint32_t kSimCodeTooLong = 0x20000004;     // 140 bytes with CR LF
inline constexpr std::uint32_t kSimCodeThreeBytes = 0x20000005;  // "X\r\n"

// The last error of a CreateEventA that the world makes fail: an unnamed event
// can only fail for want of system resources (ERROR_NO_SYSTEM_RESOURCES).
inline constexpr std::uint32_t kSimCreateEventError = 1450;

}  // namespace velkaro::sim
