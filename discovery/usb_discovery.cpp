#include "discovery/usb_discovery.h"

#include <cstring>
#include <vector>

namespace velkaro {

namespace {

constexpr std::string_view kVendorId = "0a5f";

// The size field at the start of the detail record.
constexpr std::uint32_t kDetailSizeFieldBytes = 4;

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
    EnumerationDone_ = false;
    DeviceInfoSet_ = devices_.SetupDiGetClassDevsA(
        kUsbDeviceInterfaceGuid, platform::kDigcfPresent | platform::kDigcfDeviceInterface);

    std::int32_t memberIndex = 0;
    PathCount_ = 0;
    while (!EnumerationDone_) {
        MyDeviceInterfaceData_.cbSize = devices_.InterfaceDataSize();
        if (!devices_.SetupDiEnumDeviceInterfaces(DeviceInfoSet_, kUsbDeviceInterfaceGuid,
                                                  static_cast<std::uint32_t>(memberIndex),
                                                  MyDeviceInterfaceData_)) {
            EnumerationDone_ = true;
        } else {
            ReportInterface(memberIndex);
        }
        ++memberIndex;
    }
    devices_.SetupDiDestroyDeviceInfoList(DeviceInfoSet_);
}

void UsbDiscovery::ReportInterface(std::int32_t memberIndex) {
    log_.AppendStatus("  DeviceInfoSet for device #" + std::to_string(memberIndex) + ": ");
    log_.AppendStatus("  cbSize = " + std::to_string(MyDeviceInterfaceData_.cbSize));
    log_.AppendStatus("  Flags = " + UpperHex(MyDeviceInterfaceData_.Flags));

    devices_.SetupDiGetDeviceInterfaceDetailA(DeviceInfoSet_, MyDeviceInterfaceData_, nullptr, 0,
                                              &RequiredSize_);
    const std::uint32_t detailSize = RequiredSize_;
    log_.AppendStatus("  (OK to say too small)");
    log_.AppendStatus("  Required buffer size for the data: " + std::to_string(RequiredSize_));

    const std::uint32_t sizeValue = devices_.DetailDataHeaderSize();
    std::string pathText;
    // A record too small to hold its own size field gets no buffer and no fetch:
    // writing the size field would run past its end.
    if (detailSize >= kDetailSizeFieldBytes - 1) {
        // One byte more than the system is told about, so the text always ends in a NUL.
        std::vector<std::uint8_t> detail(static_cast<std::size_t>(detailSize) + 1, 0);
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
    log_.AppendStatus("  MyDeviceInterfaceDetailData.cbSize: " + std::to_string(sizeValue));
    log_.AppendStatus("  Device pathname: ");
    log_.AppendStatus("    " + pathText);

    if (pathText.find(kVendorId) != std::string::npos) {
        // Matches beyond the table's end are not stored; the enumeration goes on.
        if (PathCount_ < DevicePaths_.size()) {
            DevicePaths_[PathCount_] = pathText;
            ++PathCount_;
        }
    }
}

}  // namespace velkaro
