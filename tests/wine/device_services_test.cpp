// Checks Win32DeviceServices against the real system calls (run under Wine by the
// end-to-end tests): the saved error code, the records handed to the system, text
// conversion, events and waits, an overlapped read that completes, one that is
// cancelled, a plain write, and the SetupAPI enumeration the discovery relies on.
// Prints one line per check; exit code 0 only when every check passed.
#include <windows.h>
// setupapi.h needs the types of windows.h first.
#include <setupapi.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "check_report.h"
#include "platform/types.h"
#include "platform/win32/win32_device_services.h"

namespace {

namespace p = velkaro::platform;

// The interface class GUID that both SetupDiGetClassDevsA and SetupDiEnumDeviceInterfaces are
// given in the enumeration check.
constexpr p::Guid kUsbDevice = {
    0xA5DCBF10, 0x6530, 0x11D2, {0x90, 0x1F, 0x00, 0xC0, 0x4F, 0xB9, 0x51, 0xED}};
// An upper bound on the enumeration loop, so the check ends even if the set never runs out of
// interfaces.
constexpr std::uint32_t kMaxInterfaces = 300;

// One report collects every check; its Finish result becomes the process exit code, so a single
// failed check makes the run fail.
velkaro::winecheck::CheckReport report;

void Check(bool ok, const std::string& what, const std::string& detail = {}) {
    report.Check(ok, what, detail);
}

// Reads the services' saved code rather than GetLastError and puts both numbers in the detail, so
// a mismatch shows as, for example, "saved error 5, expected 6".
void CheckError(const velkaro::win32::Win32DeviceServices& services, std::uint32_t expected,
                const std::string& what) {
    Check(services.SavedErrorCode() == expected, what,
          "saved error " + std::to_string(services.SavedErrorCode()) + ", expected " +
              std::to_string(expected));
}

// These are the cbSize values that SetupAPI accepts for the target bitness; a wrong value makes
// the enumeration and detail calls reject the record.
void CheckSizes(velkaro::win32::Win32DeviceServices& services) {
#if defined(_WIN64)
    // 64-bit: the interface record is a 4-byte size, a 16-byte GUID, 4-byte flags and an 8-byte
    // pointer-sized field; the detail header is padded to 8.
    constexpr std::uint32_t kInterfaceData = 32;
    constexpr std::uint32_t kDetailHeader = 8;
#else
    // 32-bit: the pointer-sized field shrinks to 4, giving 28, and the packed detail header is the
    // 4-byte size plus one path char.
    constexpr std::uint32_t kInterfaceData = 28;
    constexpr std::uint32_t kDetailHeader = 5;
#endif
    Check(services.InterfaceDataSize() == kInterfaceData,
          "InterfaceDataSize is " + std::to_string(kInterfaceData));
    Check(services.DetailDataHeaderSize() == kDetailHeader,
          "DetailDataHeaderSize is " + std::to_string(kDetailHeader));
}

// Each check reads the code left by the call just before it, so the order of calls here matters.
void CheckSavedError(velkaro::win32::Win32DeviceServices& services) {
    Check(!services.CloseHandle(p::kNullHandle), "CloseHandle(0) fails");
    CheckError(services, ERROR_INVALID_HANDLE, "CloseHandle(0) leaves ERROR_INVALID_HANDLE");
    // Anything else the thread does (the window toolkit, say) leaves the saved code alone.
    ::SetLastError(ERROR_ACCESS_DENIED);
    CheckError(services, ERROR_INVALID_HANDLE, "a later SetLastError does not change it");

    // No device by this name exists, so the open must fail with file-not-found rather than some
    // other error.
    const p::Handle missing =
        services.CreateFileA("\\\\.\\VelkaroNoSuchDevice", p::kGenericRead | p::kGenericWrite,
                             p::kFileShareRead | p::kFileShareWrite, p::kOpenExisting, 0);
    Check(missing == p::kInvalidHandleValue, "CreateFileA on a missing device fails");
    CheckError(services, ERROR_FILE_NOT_FOUND, "... with ERROR_FILE_NOT_FOUND");

    // The buffer has one byte more than the 128 passed, so the last byte stays zero and the string
    // built below is always terminated.
    std::array<char, 129> buffer{};
    const std::uint32_t stored =
        services.FormatMessageA(p::kFormatMessageFromSystem | p::kFormatMessageIgnoreInserts,
                                ERROR_INVALID_HANDLE, 0, buffer.data(), 128);
    const std::string text(buffer.data());
    // The returned count must equal the string length, which excludes the terminator, and the
    // system text ends in CR LF; the detail shows the text up to the CR.
    Check(stored > 2 && stored == text.size() && text.substr(text.size() - 2) == "\r\n",
          "FormatMessageA stores a text ending in CR LF and returns its length",
          std::to_string(stored) + " bytes: " + text.substr(0, text.find('\r')));
    // After a successful call, the saved code must track the thread's current last error and not
    // keep a stale one.
    Check(services.SavedErrorCode() == ::GetLastError(),
          "the saved code is the thread's last error after the call");

    // The system has no message text for this code, so the call should store nothing, return 0 and
    // leave ERROR_MR_MID_NOT_FOUND.
    constexpr std::uint32_t kNoSuchMessage = 0x2000F00Du;
    const std::uint32_t none =
        services.FormatMessageA(p::kFormatMessageFromSystem | p::kFormatMessageIgnoreInserts,
                                kNoSuchMessage, 0, buffer.data(), 128);
    Check(none == 0, "FormatMessageA for a code without text stores nothing");
    CheckError(services, ERROR_MR_MID_NOT_FOUND, "... and leaves ERROR_MR_MID_NOT_FOUND");
}

void CheckText(velkaro::win32::Win32DeviceServices& services) {
    // The string is built with an explicit length so it keeps the middle NUL; both conversions
    // must therefore go by size, not by terminator.
    const std::string withNul("a\0b", 3);
    Check(services.AnsiToText(withNul) == withNul, "AnsiToText keeps an embedded NUL");
    Check(services.TextToAnsi(withNul) == withNul, "TextToAnsi keeps an embedded NUL");
    Check(services.AnsiToText("").empty() && services.TextToAnsi("").empty(),
          "empty text stays empty");
    // Byte E9 is e-acute only in code page 1252, where its UTF-8 form is C3 A9, so these
    // byte-exact checks run only under that page.
    if (::GetACP() == 1252) {
        Check(services.AnsiToText("caf\xE9") == "caf\xC3\xA9", "AnsiToText: 1252 e-acute to UTF-8");
        Check(services.TextToAnsi("caf\xC3\xA9") == "caf\xE9", "TextToAnsi: UTF-8 e-acute to 1252");
    } else {
        std::printf("info ANSI code page %u: the 1252 checks are left out\n", ::GetACP());
    }
}

void CheckEvents(velkaro::win32::Win32DeviceServices& services) {
    const p::Handle event = services.CreateEventA(true, true, "");
    Check(event != p::kNullHandle, "CreateEventA creates a signalled manual-reset event");
    // A manual-reset event stays signalled across waits, so only the ResetEvent below makes the 20
    // ms wait time out.
    Check(services.WaitForSingleObject(event, 0) == p::kWaitObject0, "a wait on it returns 0");
    Check(services.ResetEvent(event), "ResetEvent succeeds");
    Check(services.WaitForSingleObject(event, 20) == p::kWaitTimeout,
          "then a wait times out (258)");
    Check(services.WaitForSingleObject(p::kNullHandle, 0) == p::kWaitFailed,
          "a wait on handle 0 fails");
    CheckError(services, ERROR_INVALID_HANDLE, "... with ERROR_INVALID_HANDLE");
    services.CloseHandle(event);
}

// Each call adds another instance under the same name; the test writes to the first instance to
// reach the first client opened.
HANDLE PipeInstance(const wchar_t* name) {
    return ::CreateNamedPipeW(name, PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE | PIPE_WAIT,
                              PIPE_UNLIMITED_INSTANCES, 512, 512, 0, nullptr);
}

void CheckPipeIo(velkaro::win32::Win32DeviceServices& services) {
    // A named pipe stands in for a printer: one connection for overlapped reads and
    // one for plain writes, as the printer channel opens them.
    const wchar_t* wideName = L"\\\\.\\pipe\\velkaro-device-services-test";
    const char* name = "\\\\.\\pipe\\velkaro-device-services-test";
    const HANDLE readServer = PipeInstance(wideName);
    const HANDLE writeServer = PipeInstance(wideName);
    const std::uint32_t access = p::kGenericRead | p::kGenericWrite;
    const std::uint32_t share = p::kFileShareRead | p::kFileShareWrite;
    // The overlapped flag lets ReadFile return pending; the writer is opened without it, so its
    // WriteFile finishes synchronously.
    const p::Handle reader =
        services.CreateFileA(name, access, share, p::kOpenExisting, p::kFileFlagOverlapped);
    CheckError(services, ERROR_SUCCESS, "CreateFileA opens the read connection");
    const p::Handle writer = services.CreateFileA(name, access, share, p::kOpenExisting, 0);
    CheckError(services, ERROR_SUCCESS, "CreateFileA opens the write connection");
    // Without both connections the I/O checks cannot run, so one failure is recorded and the rest
    // of this group is skipped.
    if (reader == p::kInvalidHandleValue || writer == p::kInvalidHandleValue) {
        Check(false, "both pipe connections open");
        return;
    }

    // The event starts signalled; the timed-out wait below shows that starting the read reset it.
    p::Overlapped overlapped{};
    overlapped.hEvent = services.CreateEventA(true, true, "");
    std::array<std::uint8_t, 257> reply{};
    std::uint32_t count = 77;
    Check(!services.ReadFile(reader, reply.data(), 256, &count, &overlapped),
          "ReadFile with nothing to read does not finish at once");
    CheckError(services, ERROR_IO_PENDING, "... and is pending (997)");
    Check(services.WaitForSingleObject(overlapped.hEvent, 50) == p::kWaitTimeout,
          "starting the read cleared the event");

    DWORD sent = 0;
    const char answer[] = "\x02OK";
    ::WriteFile(readServer, answer, 3, &sent, nullptr);
    Check(services.WaitForSingleObject(overlapped.hEvent, 5000) == p::kWaitObject0,
          "the event is signalled when the reply arrives");
    // The wait argument true blocks until the read is done, then stores the byte count, here 3, in
    // count.
    const bool finished = services.GetOverlappedResult(reader, &overlapped, &count, true);
    Check(finished && count == 3, "GetOverlappedResult reports 3 bytes", std::to_string(count));
    Check(std::memcmp(reply.data(), answer, 3) == 0, "the bytes reached the caller's buffer");

    // The same OVERLAPPED and event are reused; CancelIo then aborts this read, so
    // GetOverlappedResult returns false with error 995.
    Check(!services.ReadFile(reader, reply.data(), 256, &count, &overlapped),
          "a second read is pending");
    Check(services.CancelIo(reader), "CancelIo succeeds");
    Check(!services.GetOverlappedResult(reader, &overlapped, &count, true),
          "the cancelled read ends in failure");
    CheckError(services, ERROR_OPERATION_ABORTED, "... with ERROR_OPERATION_ABORTED (995)");

    // Six bytes with no terminator are written; the server reads up to 16 and must receive exactly
    // those six.
    const char frame[] = "\n! U1\n";
    std::uint32_t written = 0;
    const bool wrote = services.WriteFile(writer, frame, 6, &written);
    Check(wrote && written == 6, "WriteFile writes the whole frame", std::to_string(written));
    char received[16] = {};
    DWORD got = 0;
    ::ReadFile(writeServer, received, sizeof received, &got, nullptr);
    Check(got == 6 && std::memcmp(received, frame, 6) == 0, "the other end received the frame");

    // The invalid handle value must fail at once with ERROR_INVALID_HANDLE instead of going
    // pending.
    Check(!services.ReadFile(p::kInvalidHandleValue, reply.data(), 256, &count, &overlapped),
          "ReadFile on the invalid handle value fails");
    CheckError(services, ERROR_INVALID_HANDLE, "... with ERROR_INVALID_HANDLE");

    services.CloseHandle(reader);
    services.CloseHandle(writer);
    services.CloseHandle(overlapped.hEvent);
    ::CloseHandle(readServer);
    ::CloseHandle(writeServer);
}

void CheckSetupApi(velkaro::win32::Win32DeviceServices& services) {
    const p::Handle set =
        services.SetupDiGetClassDevsA(kUsbDevice, p::kDigcfPresent | p::kDigcfDeviceInterface);
    Check(set != p::kInvalidHandleValue, "SetupDiGetClassDevsA returns a device information set");

    std::uint32_t index = 0;
    // The loop stops on the first failed enumeration call; the check after the loop expects that
    // failure to be ERROR_NO_MORE_ITEMS, even when there are zero interfaces.
    for (; index < kMaxInterfaces; ++index) {
        p::DeviceInterfaceData data{};
        data.cbSize = services.InterfaceDataSize();
        if (!services.SetupDiEnumDeviceInterfaces(set, kUsbDevice, index, data)) {
            break;
        }
        std::uint32_t required = 0;
        // A null buffer of size 0 only asks for the size: the call fails with insufficient buffer
        // and fills required.
        services.SetupDiGetDeviceInterfaceDetailA(set, data, nullptr, 0, &required);
        CheckError(services, ERROR_INSUFFICIENT_BUFFER,
                   "interface " + std::to_string(index) + ": the size query asks for a buffer");
        // The buffer gets one byte more than required so the path stays NUL-terminated; the first
        // 4 bytes carry the header size as cbSize, and the path starts at offset 4.
        std::string detail(required + 1, '\0');
        const std::uint32_t header = services.DetailDataHeaderSize();
        std::memcpy(detail.data(), &header, 4);
        Check(services.SetupDiGetDeviceInterfaceDetailA(
                  set, data, reinterpret_cast<std::uint8_t*>(detail.data()), required, &required),
              "interface " + std::to_string(index) + ": the detail fetch fills the path",
              detail.c_str() + 4);
    }
    CheckError(services, ERROR_NO_MORE_ITEMS,
               "the enumeration ends with ERROR_NO_MORE_ITEMS after " + std::to_string(index) +
                   " interface(s)");

    p::DeviceInterfaceData data{};
    data.cbSize = services.InterfaceDataSize();
    // The marker value 1234 must survive the failed query against the invalid handle, which shows
    // the call writes no size on that failure.
    std::uint32_t required = 1234;
    services.SetupDiGetDeviceInterfaceDetailA(p::kInvalidHandleValue, data, nullptr, 0, &required);
    Check(required == 1234, "a size query that reports nothing leaves the size alone",
          std::to_string(required));
    Check(services.SetupDiDestroyDeviceInfoList(set), "SetupDiDestroyDeviceInfoList succeeds");
}

}  // namespace

// The groups run in a fixed order and each makes its own calls before its error checks; the return
// value is 0 only if every check passed.
int wmain() {
    velkaro::win32::Win32DeviceServices services;
    CheckSizes(services);
    CheckSavedError(services);
    CheckText(services);
    CheckEvents(services);
    CheckPipeIo(services);
    CheckSetupApi(services);
    return report.Finish();
}
