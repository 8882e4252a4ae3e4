// The virtual USB bus as SetupAPI shows it: the present USB device interfaces in
// bus order, device information sets over them, and each interface's detail
// record with its device path.
//
// Every simulated interface is a present USB device interface, so DIGCF_PRESENT
// filters nothing and any other interface class has no members. Listing all
// classes at once is not modelled; the program never asks for it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/sim/sim_kernel_objects.h"
#include "platform/sim/sim_thread.h"
#include "platform/types.h"
#include "world/world.h"

namespace velkaro::sim {

// The sizes of the two SetupAPI records the program fills in, which differ
// between 32-bit and 64-bit Windows.
struct RecordSizes {
    std::uint32_t interfaceData;  // SP_DEVICE_INTERFACE_DATA
    std::uint32_t detailHeader;   // SP_DEVICE_INTERFACE_DETAIL_DATA_A, the cbSize it wants
};
inline constexpr RecordSizes kRecordSizes32{28, 5};
inline constexpr RecordSizes kRecordSizes64{32, 8};

class UsbBus {
  public:
    // `classDevsError`, when set, makes SetupDiGetClassDevsA fail with it. The bus
    // shows the interfaces where they are, so they outlive it.
    UsbBus(const std::vector<worlds::InterfaceSetup>& interfaces,
           std::optional<std::uint32_t> classDevsError, RecordSizes sizes, KernelObjects& kernel,
           CallerThread& thread);
    UsbBus(const UsbBus&) = delete;
    UsbBus& operator=(const UsbBus&) = delete;

    RecordSizes Sizes() const { return sizes_; }
    // Says whether the interface with this index is on the bus now (a printer away
    // in a restart is not); without it, every interface always is.
    void SetPresence(std::function<bool(std::size_t)> present) { present_ = std::move(present); }

    platform::Handle GetClassDevs(const platform::Guid& classGuid, std::uint32_t flags);
    bool EnumDeviceInterfaces(platform::Handle deviceInfoSet,
                              const platform::Guid& interfaceClassGuid, std::uint32_t memberIndex,
                              platform::DeviceInterfaceData& data);
    bool GetDeviceInterfaceDetail(platform::Handle deviceInfoSet,
                                  const platform::DeviceInterfaceData& data, std::uint8_t* detail,
                                  std::uint32_t detailSize, std::uint32_t* requiredSize);
    bool DestroyDeviceInfoList(platform::Handle deviceInfoSet);

    // The first interface on the bus with device path `path`, by its index.
    std::optional<std::size_t> InterfaceAt(std::string_view path) const;

  private:
    // A device information set: the interfaces present when it was made, by
    // their index on the bus. Member i carries the token firstToken + i *
    // kInterfaceTokenStep in SP_DEVICE_INTERFACE_DATA::Reserved, which is how the
    // set finds it again.
    struct DeviceSet {
        std::uintptr_t firstToken;
        std::vector<std::size_t> members;
        bool open;
    };

    DeviceSet* OpenSet(platform::Handle handle);
    // The bus index of the interface the token names.
    std::optional<std::size_t> MemberOf(const DeviceSet& set, std::uintptr_t token) const;

    const std::vector<worlds::InterfaceSetup>& interfaces_;
    std::optional<std::uint32_t> classDevsError_;
    RecordSizes sizes_;
    KernelObjects& kernel_;
    CallerThread& thread_;
    // The first interface at a path.
    std::unordered_map<std::string_view, std::size_t> byPath_;
    std::unordered_map<platform::Handle, DeviceSet> sets_;
    std::uintptr_t nextToken_;
    std::function<bool(std::size_t)> present_;
};

}  // namespace velkaro::sim
