#include "platform/win32/win32_host_services.h"

#include <windows.h>

#include <array>

#include "platform/win32/text_convert.h"

namespace velkaro::win32 {

namespace {

class Win32OutputFile final : public platform::OutputFile {
  public:
    explicit Win32OutputFile(HANDLE file) : file_(file) {}
    ~Win32OutputFile() override { ::CloseHandle(file_); }
    Win32OutputFile(const Win32OutputFile&) = delete;
    Win32OutputFile& operator=(const Win32OutputFile&) = delete;

    // WriteFile on a handle without FILE_FLAG_NO_BUFFERING puts the bytes in the
    // system's cache, where they outlive the process however it ends.
    bool Write(std::string_view bytes) override {
        while (!bytes.empty()) {
            DWORD written = 0;
            const auto chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1U << 20U));
            if (::WriteFile(file_, bytes.data(), chunk, &written, nullptr) == FALSE ||
                written == 0) {
                return false;
            }
            bytes.remove_prefix(written);
        }
        return true;
    }

    bool Flush() override { return ::FlushFileBuffers(file_) != FALSE; }

  private:
    HANDLE file_;
};

std::int64_t Ticks(const SYSTEMTIME& time) {
    FILETIME file{};
    ::SystemTimeToFileTime(&time, &file);
    return static_cast<std::int64_t>((static_cast<std::uint64_t>(file.dwHighDateTime) << 32U) |
                                     file.dwLowDateTime);
}

}  // namespace

std::string Win32HostServices::ProgramVersion() const { return VELKARO_VERSION; }

platform::LocalDateTime Win32HostServices::LocalNow() const {
    SYSTEMTIME utc{};
    ::GetSystemTime(&utc);
    SYSTEMTIME local = utc;
    // The zone's rule for this very moment, daylight saving time included; the
    // offset is what the conversion moved the clock by.
    if (::SystemTimeToTzSpecificLocalTime(nullptr, &utc, &local) == FALSE) {
        local = utc;
    }
    constexpr std::int64_t kTicksPerMinute = 60LL * 10'000'000LL;
    return platform::LocalDateTime{local.wYear,
                                   local.wMonth,
                                   local.wDay,
                                   local.wHour,
                                   local.wMinute,
                                   local.wSecond,
                                   static_cast<int>((Ticks(local) - Ticks(utc)) / kTicksPerMinute)};
}

std::string Win32HostServices::ComputerName() const {
    std::array<wchar_t, MAX_COMPUTERNAME_LENGTH + 1> name{};
    auto size = static_cast<DWORD>(name.size());
    if (::GetComputerNameW(name.data(), &size) == FALSE) {
        return {};
    }
    return WideToUtf8(std::wstring_view(name.data(), size));
}

std::unique_ptr<platform::OutputFile> Win32HostServices::CreateOutputFile(
    std::string_view fileName, std::uint32_t& errorCode) {
    // Others may read the record while the run writes it.
    const HANDLE file = ::CreateFileW(Utf8ToWide(fileName).c_str(), GENERIC_WRITE, FILE_SHARE_READ,
                                      nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        errorCode = ::GetLastError();
        return nullptr;
    }
    errorCode = 0;
    return std::make_unique<Win32OutputFile>(file);
}

}  // namespace velkaro::win32
