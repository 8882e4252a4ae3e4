/*
 * Serves device information sets over the configured interfaces and reports every failure through
 * CallerThread::Fail, which sets the last error. GetClassDevs takes a snapshot of the interfaces
 * present at that moment and reserves a block of tokens for them. EnumDeviceInterfaces hands a
 * member's token back in DeviceInterfaceData::Reserved. GetDeviceInterfaceDetail turns that token
 * back into an interface through MemberOf before it writes the interface's path.
 * DestroyDeviceInfoList only marks a set closed, so any later call with that handle fails as an
 * invalid handle.
 */
#include "platform/sim/sim_usb_bus.h"

#include <cstring>
#include <utility>

namespace velkaro::sim {

using platform::Guid;
using platform::Handle;

namespace {

using platform::kErrorInvalidUserBuffer;

constexpr std::uint32_t kDigcfAllClasses = 0x04;

constexpr Guid kUsbDeviceInterface = {
    0xA5DCBF10, 0x6530, 0x11D2, {0x90, 0x1F, 0x00, 0xC0, 0x4F, 0xB9, 0x51, 0xED}};

// SP_DEVICE_INTERFACE_DETAIL_DATA_A: cbSize, then DevicePath, on either
// architecture; only the cbSize it expects differs.
constexpr std::uint32_t kDetailPathOffset = 4;
// Room for cbSize and at least the path's NUL.
constexpr std::uint32_t kDetailMinimumSize = kDetailPathOffset + 1;

constexpr std::uintptr_t kFirstInterfaceToken = 0x10000;
constexpr std::uintptr_t kInterfaceTokenStep = 0x20;

bool SameGuid(const Guid& a, const Guid& b) {
    return a.Data1 == b.Data1 && a.Data2 == b.Data2 && a.Data3 == b.Data3 &&
           std::memcmp(a.Data4, b.Data4, sizeof a.Data4) == 0;
}

}  // namespace

UsbBus::UsbBus(const std::vector<worlds::InterfaceSetup>& interfaces,
               std::optional<std::uint32_t> classDevsError, RecordSizes sizes,
               KernelObjects& kernel, CallerThread& thread)
    : interfaces_(interfaces),
      classDevsError_(classDevsError),
      sizes_(sizes),
      kernel_(kernel),
      thread_(thread),
      nextToken_(kFirstInterfaceToken) {
    // emplace leaves an existing key alone, so when two interfaces share a path the lower index
    // wins. The keys view the strings inside interfaces_, so those strings must stay unchanged
    // while the bus lives.
    byPath_.reserve(interfaces_.size());
    for (std::size_t i = 0; i < interfaces_.size(); ++i) {
        byPath_.emplace(interfaces_[i].path, i);
    }
}

Handle UsbBus::GetClassDevs(const Guid& classGuid, std::uint32_t flags) {
    if (classDevsError_) {
        return thread_.Fail(*classDevsError_, platform::kInvalidHandleValue);
    }
    if ((flags & kDigcfAllClasses) != 0) {
        thread_.Violation("SetupDiGetClassDevsA with DIGCF_ALLCLASSES: only one class is modelled");
        return thread_.Fail(platform::kErrorInvalidParameter, platform::kInvalidHandleValue);
    }
    // Any other class, or a request without the device-interface flag, still gets a valid handle
    // to an empty set rather than an error.
    const bool usbInterfaces =
        (flags & platform::kDigcfDeviceInterface) != 0 && SameGuid(classGuid, kUsbDeviceInterface);
    DeviceSet set{nextToken_, {}, true};
    for (std::size_t i = 0; usbInterfaces && i < interfaces_.size(); ++i) {
        // Presence is read only here, so a set keeps the members it was made with even if the
        // presence callback later answers differently.
        if (!present_ || present_(i)) {
            set.members.push_back(i);
        }
    }
    // Each set claims one token step per member, so the blocks never overlap. A first set of three
    // members uses 0x10000, 0x10020 and 0x10040, and the next set starts at 0x10060; an empty set
    // claims nothing.
    nextToken_ += set.members.size() * kInterfaceTokenStep;
    const Handle handle = kernel_.NewHandle();
    sets_.emplace(handle, set);
    thread_.SetLastError(platform::kErrorSuccess);
    return handle;
}

bool UsbBus::EnumDeviceInterfaces(Handle deviceInfoSet, const Guid& interfaceClassGuid,
                                  std::uint32_t memberIndex, platform::DeviceInterfaceData& data) {
    const DeviceSet* set = OpenSet(deviceInfoSet);
    if (set == nullptr) {
        return thread_.Fail(platform::kErrorInvalidHandle, false);
    }
    // Checked before the index, so a wrongly sized record fails even past the last member. Running
    // off the end fails with no-more-items, which ends the enumeration.
    if (data.cbSize != sizes_.interfaceData) {
        return thread_.Fail(kErrorInvalidUserBuffer, false);
    }
    if (!SameGuid(interfaceClassGuid, kUsbDeviceInterface) || memberIndex >= set->members.size()) {
        return thread_.Fail(platform::kErrorNoMoreItems, false);
    }
    data.InterfaceClassGuid = kUsbDeviceInterface;
    data.Flags = interfaces_[set->members[memberIndex]].flags;
    data.Reserved = set->firstToken + memberIndex * kInterfaceTokenStep;
    return true;
}

bool UsbBus::GetDeviceInterfaceDetail(Handle deviceInfoSet,
                                      const platform::DeviceInterfaceData& data,
                                      std::uint8_t* detail, std::uint32_t detailSize,
                                      std::uint32_t* requiredSize) {
    const DeviceSet* set = OpenSet(deviceInfoSet);
    if (set == nullptr) {
        return thread_.Fail(platform::kErrorInvalidHandle, false);
    }
    // A token from another set, or a Reserved field the caller changed, resolves to nothing and
    // fails with invalid-parameter, as a wrong cbSize does.
    const auto member = MemberOf(*set, data.Reserved);
    if (data.cbSize != sizes_.interfaceData || !member) {
        return thread_.Fail(platform::kErrorInvalidParameter, false);
    }
    const worlds::InterfaceSetup& iface = interfaces_[*member];
    // cbSize, the path and its NUL: a 20-character path needs 4 + 20 + 1 = 25 bytes.
    const auto needed = static_cast<std::uint32_t>(kDetailPathOffset + iface.path.size() + 1);
    const auto report = [&](std::uint32_t size) {
        if (requiredSize != nullptr) {
            *requiredSize = size;
        }
    };

    // A null buffer is a size query. It always fails with insufficient-buffer, and the interface's
    // detail behaviour decides what size, if any, goes to requiredSize.
    if (detail == nullptr) {
        if (detailSize != 0) {
            return thread_.Fail(kErrorInvalidUserBuffer, false);
        }
        switch (iface.detail) {
            case worlds::DetailBehaviour::SizeQueryReportsNothing:
                break;
            case worlds::DetailBehaviour::ReportsSize:
                report(iface.reportedSize);
                break;
            case worlds::DetailBehaviour::Normal:
            case worlds::DetailBehaviour::FetchReportsOtherSize:
            case worlds::DetailBehaviour::FetchWritesNoPath:
                report(needed);
                break;
        }
        return thread_.Fail(platform::kErrorInsufficientBuffer, false);
    }

    // The size is checked before cbSize is read, so a buffer shorter than the
    // header is never read past its end either; both failures give the same code.
    if (detailSize < kDetailMinimumSize) {
        return thread_.Fail(kErrorInvalidUserBuffer, false);
    }
    // cbSize is built from the first four bytes, least significant first, so bytes 08 00 00 00
    // read as 8.
    std::uint8_t header[4];
    std::memcpy(header, detail, sizeof header);
    std::uint32_t cbSize = 0;
    for (int i = 3; i >= 0; --i) {
        cbSize = (cbSize << 8u) | header[i];
    }
    if (cbSize != sizes_.detailHeader) {
        return thread_.Fail(kErrorInvalidUserBuffer, false);
    }
    if (detailSize < needed) {
        report(needed);
        return thread_.Fail(platform::kErrorInsufficientBuffer, false);
    }
    // This behaviour reports success and the needed size but leaves the buffer's path bytes as
    // they were.
    if (iface.detail == worlds::DetailBehaviour::FetchWritesNoPath) {
        report(needed);
        return true;
    }
    std::memcpy(detail + kDetailPathOffset, iface.path.c_str(), iface.path.size() + 1);
    report(iface.detail == worlds::DetailBehaviour::FetchReportsOtherSize ? iface.reportedSize
                                                                          : needed);
    return true;
}

bool UsbBus::DestroyDeviceInfoList(Handle deviceInfoSet) {
    DeviceSet* set = OpenSet(deviceInfoSet);
    if (set == nullptr) {
        return thread_.Fail(platform::kErrorInvalidHandle, false);
    }
    // The entry stays in sets_ marked closed, so OpenSet rejects the handle afterwards and a
    // second destroy fails with invalid-handle.
    set->open = false;
    return true;
}

std::optional<std::size_t> UsbBus::InterfaceAt(std::string_view path) const {
    const auto it = byPath_.find(path);
    return it != byPath_.end() ? std::optional<std::size_t>(it->second) : std::nullopt;
}

UsbBus::DeviceSet* UsbBus::OpenSet(Handle handle) {
    auto it = sets_.find(handle);
    return it != sets_.end() && it->second.open ? &it->second : nullptr;
}

std::optional<std::size_t> UsbBus::MemberOf(const DeviceSet& set, std::uintptr_t token) const {
    // In a set starting at 0x10000, token 0x10040 is offset 0x40, two steps, so it names the third
    // member and returns that member's bus index. A token below the block, off the step grid or
    // past the last member yields nothing.
    if (token < set.firstToken || (token - set.firstToken) % kInterfaceTokenStep != 0) {
        return std::nullopt;
    }
    const std::size_t member = (token - set.firstToken) / kInterfaceTokenStep;
    return member < set.members.size() ? std::optional<std::size_t>(set.members[member])
                                       : std::nullopt;
}

}  // namespace velkaro::sim
