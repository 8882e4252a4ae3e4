// The device services as a gMock double that passes every call on to the
// simulation, so a test can state the calls it cares about (their order and
// arguments) with EXPECT_CALL while the world still answers them.
#pragma once

#include <gmock/gmock.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/device_services.h"
#include "platform/sim/sim_devices.h"

namespace velkaro::testing {

// Each MOCK_METHOD below overrides a DeviceServices member with the same signature and qualifiers;
// the override specifier turns any mismatch into a compile error rather than a new, unrelated
// overload.
class MockDevices : public platform::DeviceServices {
  public:
    // ON_CALL only sets default actions, so an EXPECT_CALL that names no action of its own still
    // runs the simulated call and returns its result; the Invoke actions keep a pointer to sim,
    // which must therefore outlive this object.
    explicit MockDevices(sim::SimDevices& sim) {
        using ::testing::Invoke;
        using S = sim::SimDevices;
        // Each Invoke forwards the mock's arguments unchanged to the SimDevices member of the same
        // name, so their parameter lists must be compatible for this to compile.
        ON_CALL(*this, SetupDiGetClassDevsA).WillByDefault(Invoke(&sim, &S::SetupDiGetClassDevsA));
        ON_CALL(*this, SetupDiEnumDeviceInterfaces)
            .WillByDefault(Invoke(&sim, &S::SetupDiEnumDeviceInterfaces));
        ON_CALL(*this, SetupDiGetDeviceInterfaceDetailA)
            .WillByDefault(Invoke(&sim, &S::SetupDiGetDeviceInterfaceDetailA));
        ON_CALL(*this, SetupDiDestroyDeviceInfoList)
            .WillByDefault(Invoke(&sim, &S::SetupDiDestroyDeviceInfoList));
        ON_CALL(*this, CreateFileA).WillByDefault(Invoke(&sim, &S::CreateFileA));
        ON_CALL(*this, CloseHandle).WillByDefault(Invoke(&sim, &S::CloseHandle));
        ON_CALL(*this, CancelIo).WillByDefault(Invoke(&sim, &S::CancelIo));
        ON_CALL(*this, CreateEventA).WillByDefault(Invoke(&sim, &S::CreateEventA));
        ON_CALL(*this, ResetEvent).WillByDefault(Invoke(&sim, &S::ResetEvent));
        ON_CALL(*this, ReadFile).WillByDefault(Invoke(&sim, &S::ReadFile));
        ON_CALL(*this, WriteFile).WillByDefault(Invoke(&sim, &S::WriteFile));
        ON_CALL(*this, WaitForSingleObject).WillByDefault(Invoke(&sim, &S::WaitForSingleObject));
        ON_CALL(*this, GetOverlappedResult).WillByDefault(Invoke(&sim, &S::GetOverlappedResult));
        ON_CALL(*this, FormatMessageA).WillByDefault(Invoke(&sim, &S::FormatMessageA));
        ON_CALL(*this, Sleep).WillByDefault(Invoke(&sim, &S::Sleep));
        ON_CALL(*this, SetLastError).WillByDefault(Invoke(&sim, &S::SetLastError));
        ON_CALL(*this, SavedErrorCode).WillByDefault(Invoke(&sim, &S::SavedErrorCode));
        ON_CALL(*this, StartIoWatchdog).WillByDefault(Invoke(&sim, &S::StartIoWatchdog));
        ON_CALL(*this, StopIoWatchdog).WillByDefault(Invoke(&sim, &S::StopIoWatchdog));
        ON_CALL(*this, InterfaceDataSize).WillByDefault(Invoke(&sim, &S::InterfaceDataSize));
        ON_CALL(*this, DetailDataHeaderSize).WillByDefault(Invoke(&sim, &S::DetailDataHeaderSize));
        ON_CALL(*this, AnsiToText).WillByDefault(Invoke(&sim, &S::AnsiToText));
        ON_CALL(*this, TextToAnsi).WillByDefault(Invoke(&sim, &S::TextToAnsi));
    }

    MOCK_METHOD(platform::Handle, SetupDiGetClassDevsA,
                (const platform::Guid& classGuid, std::uint32_t flags), (override));
    // The enumeration call writes its result into the caller's DeviceInterfaceData and reports
    // success as a bool; an expectation that sets its own action must fill that argument itself,
    // or the caller sees it untouched.
    MOCK_METHOD(bool, SetupDiEnumDeviceInterfaces,
                (platform::Handle deviceInfoSet, const platform::Guid& interfaceClassGuid,
                 std::uint32_t memberIndex, platform::DeviceInterfaceData& data),
                (override));
    MOCK_METHOD(bool, SetupDiGetDeviceInterfaceDetailA,
                (platform::Handle deviceInfoSet, const platform::DeviceInterfaceData& data,
                 std::uint8_t* detail, std::uint32_t detailSize, std::uint32_t* requiredSize),
                (override));
    MOCK_METHOD(bool, SetupDiDestroyDeviceInfoList, (platform::Handle deviceInfoSet), (override));
    MOCK_METHOD(platform::Handle, CreateFileA,
                (const char* fileName, std::uint32_t desiredAccess, std::uint32_t shareMode,
                 std::uint32_t creationDisposition, std::uint32_t flagsAndAttributes),
                (override));
    MOCK_METHOD(bool, CloseHandle, (platform::Handle handle), (override));
    MOCK_METHOD(bool, CancelIo, (platform::Handle handle), (override));
    MOCK_METHOD(platform::Handle, CreateEventA,
                (bool manualReset, bool initialState, const char* name), (override));
    MOCK_METHOD(bool, ResetEvent, (platform::Handle event), (override));
    // Only ReadFile takes an Overlapped record; WriteFile's signature has none, so a write cannot
    // be left pending through this interface.
    MOCK_METHOD(bool, ReadFile,
                (platform::Handle file, void* buffer, std::uint32_t bytesToRead,
                 std::uint32_t* bytesRead, platform::Overlapped* overlapped),
                (override));
    MOCK_METHOD(bool, WriteFile,
                (platform::Handle file, const void* buffer, std::uint32_t bytesToWrite,
                 std::uint32_t* bytesWritten),
                (override));
    MOCK_METHOD(std::uint32_t, WaitForSingleObject,
                (platform::Handle handle, std::uint32_t milliseconds), (override));
    MOCK_METHOD(bool, GetOverlappedResult,
                (platform::Handle file, platform::Overlapped* overlapped,
                 std::uint32_t* bytesTransferred, bool wait),
                (override));
    MOCK_METHOD(std::uint32_t, FormatMessageA,
                (std::uint32_t flags, std::uint32_t messageId, std::uint32_t languageId,
                 char* buffer, std::uint32_t size),
                (override));
    // Sleep and the two watchdog calls go to the simulation like every other call, so a test can
    // count or order them without changing what the simulation does.
    MOCK_METHOD(void, Sleep, (std::uint32_t milliseconds), (override));
    MOCK_METHOD(void, SetLastError, (std::uint32_t code), (override));
    // These mocks carry const in their qualifier list because the base declares the members const;
    // without it the override would not match.
    MOCK_METHOD(std::uint32_t, SavedErrorCode, (), (const, override));
    MOCK_METHOD(void, StartIoWatchdog, (std::uint32_t milliseconds), (override));
    MOCK_METHOD(bool, StopIoWatchdog, (), (override));
    MOCK_METHOD(std::uint32_t, InterfaceDataSize, (), (const, override));
    MOCK_METHOD(std::uint32_t, DetailDataHeaderSize, (), (const, override));
    // The text conversions are mocked too, so a test can check exactly which strings pass between
    // the system's byte form and the program's text.
    MOCK_METHOD(std::string, AnsiToText, (std::string_view ansi), (const, override));
    MOCK_METHOD(std::string, TextToAnsi, (std::string_view text), (const, override));
};

}  // namespace velkaro::testing
