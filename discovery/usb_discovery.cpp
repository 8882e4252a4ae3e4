#include "discovery/usb_discovery.h"

#include <cstring>
#include <limits>
#include <optional>
#include <vector>

namespace velkaro {

namespace {

constexpr std::string_view kVendorId = "0a5f";

// The size field at the start of the detail record.
constexpr std::uint32_t kDetailSizeFieldBytes = 4;

// A device path is a kernel object name, whose length is a 16-bit count of UTF-16
// bytes: at most 32,767 characters. In an ANSI code page each takes at most two
// bytes, so no detail record can need more than the size field, 65,534 path bytes
// and the NUL. A larger reported size is a faulty report, not a path, and gets no
// buffer: trusting it would allocate and zero up to 4 GiB.
constexpr std::uint64_t kMaxDevicePathChars = 32767;
constexpr std::uint64_t kMaxDetailSize = kDetailSizeFieldBytes + 2 * kMaxDevicePathChars + 1;

// The buffer for a reported detail size, one byte more than the system is told
// about so that the text always ends in a NUL; none for a size too small to hold
// the size field or larger than any path needs. Computed in 64 bits so that the
// extra byte cannot wrap in a 32-bit process.
constexpr std::optional<std::size_t> DetailBufferBytes(std::uint32_t detailSize) {
    const std::uint64_t size = detailSize;
    if (size < kDetailSizeFieldBytes - 1 || size > kMaxDetailSize) {
        return std::nullopt;
    }
    return static_cast<std::size_t>(size + 1);
}

// These hold in the 32-bit build too (the win32 preset compiles them): the largest
// buffer fits a size_t, and the largest reported sizes get none instead of wrapping.
static_assert(kMaxDetailSize + 1 <= std::numeric_limits<std::size_t>::max());
static_assert(kMaxDetailSize < std::numeric_limits<std::uint32_t>::max());
static_assert(!DetailBufferBytes(std::numeric_limits<std::uint32_t>::max()));
static_assert(!DetailBufferBytes(0x80000000U));
static_assert(!DetailBufferBytes(static_cast<std::uint32_t>(kMaxDetailSize + 1)));
static_assert(DetailBufferBytes(static_cast<std::uint32_t>(kMaxDetailSize)) == kMaxDetailSize + 1);
static_assert(DetailBufferBytes(3) == 4U && !DetailBufferBytes(2));

std::string UpperHex(std::uint32_t value) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string out;
    do {
        out.insert(out.begin(), kDigits[value & 0xF]);
        value >>= 4;
    } while (value != 0);
    return out;
}

}  // namespace

void UsbDiscovery::FindUsbPrinters() {
    PathCount_ = 0;
    Enumerate(true, [this](const std::string& path) {
        // Matches beyond the table's end are not stored; the enumeration goes on.
        if (PathCount_ < DevicePaths_.size()) {
            DevicePaths_[PathCount_] = path;
            ++PathCount_;
        }
    });
}

std::vector<std::string> UsbDiscovery::PresentPrinterPaths() { return LookForPrinters().paths; }

UsbDiscovery::PrinterLook UsbDiscovery::LookForPrinters() {
    PrinterLook look;
    look.error = Enumerate(false, [&look](const std::string& path) {
        if (look.paths.size() < kMaxPrinters) {
            look.paths.push_back(path);
        }
    });
    return look;
}

std::optional<std::uint32_t> UsbDiscovery::Enumerate(bool report, const PathFound& found) {
    EnumerationDone_ = false;
    DeviceInfoSet_ = devices_.SetupDiGetClassDevsA(
        kUsbDeviceInterfaceGuid, platform::kDigcfPresent | platform::kDigcfDeviceInterface);
    std::optional<std::uint32_t> error;
    if (DeviceInfoSet_ == platform::kInvalidHandleValue) {
        error = devices_.SavedErrorCode();
    }

    std::int32_t memberIndex = 0;
    while (!EnumerationDone_) {
        MyDeviceInterfaceData_.cbSize = devices_.InterfaceDataSize();
        if (!devices_.SetupDiEnumDeviceInterfaces(DeviceInfoSet_, kUsbDeviceInterfaceGuid,
                                                  static_cast<std::uint32_t>(memberIndex),
                                                  MyDeviceInterfaceData_)) {
            EnumerationDone_ = true;
            if (!error && devices_.SavedErrorCode() != platform::kErrorNoMoreItems) {
                error = devices_.SavedErrorCode();
            }
        } else {
            ReportInterface(memberIndex, report, found);
        }
        ++memberIndex;
    }
    devices_.SetupDiDestroyDeviceInfoList(DeviceInfoSet_);
    return error;
}

void UsbDiscovery::ReportInterface(std::int32_t memberIndex, bool report, const PathFound& found) {
    const auto note = [this, report](const std::string& line) {
        if (report) {
            log_.AppendStatus(line);
        }
    };
    note("  DeviceInfoSet for device #" + std::to_string(memberIndex) + ": ");
    note("  cbSize = " + std::to_string(MyDeviceInterfaceData_.cbSize));
    note("  Flags = " + UpperHex(MyDeviceInterfaceData_.Flags));

    devices_.SetupDiGetDeviceInterfaceDetailA(DeviceInfoSet_, MyDeviceInterfaceData_, nullptr, 0,
                                              &RequiredSize_);
    const std::uint32_t detailSize = RequiredSize_;
    note("  (OK to say too small)");
    note("  Required buffer size for the data: " + std::to_string(RequiredSize_));

    const std::uint32_t sizeValue = devices_.DetailDataHeaderSize();
    std::string pathText;
    // A record too small to hold its own size field, or larger than any device path
    // needs, gets no buffer and no fetch: the first would be written past its end, the
    // second can only be a faulty report.
    if (const auto bufferBytes = DetailBufferBytes(detailSize)) {
        std::vector<std::uint8_t> detail(*bufferBytes, 0);
        std::memcpy(detail.data(), &sizeValue, kDetailSizeFieldBytes);
        devices_.SetupDiGetDeviceInterfaceDetailA(DeviceInfoSet_, MyDeviceInterfaceData_,
                                                  detail.data(), detailSize, &RequiredSize_);
        // The path is taken from the buffer as it was allocated; the size the fetch
        // may report afterwards says nothing about this buffer.
        const std::string_view path(
            reinterpret_cast<const char*>(detail.data()) + kDetailSizeFieldBytes,
            detail.size() - kDetailSizeFieldBytes);
        pathText = devices_.AnsiToText(path.substr(0, path.find('\0')));
    }
    note("  MyDeviceInterfaceDetailData.cbSize: " + std::to_string(sizeValue));
    note("  Device pathname: ");
    note("    " + pathText);

    if (pathText.find(kVendorId) != std::string::npos) {
        found(pathText);
    }
}

}  // namespace velkaro
