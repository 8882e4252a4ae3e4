/*
 * Writes, removes and checks the registry entries that make SetupAPI list each described printer
 * as a present USB device interface. RegFileText produces REGEDIT4 text, which ImportRegFile loads
 * through regedit. For each device that text declares a marked Enum instance and an interface key
 * whose Control subkey has Linked = 1. RemoveVirtualPrinters deletes marked instances under
 * Enum\USB and then the interface keys that name them, SetInterfaceLinked flips Linked for one
 * printer at run time, and CheckPresent compares the present interfaces with each device's
 * DevicePath.
 */
#include "device_registry.h"

// clang-format off
#include <windows.h>
#include <setupapi.h>
// clang-format on

#include <algorithm>
#include <cctype>
#include <set>

namespace virtual_printer {

namespace {

constexpr char kEnumUsbKey[] = "System\\CurrentControlSet\\Enum\\USB";
constexpr char kInterfaceClassKey[] =
    "System\\CurrentControlSet\\Control\\DeviceClasses\\{a5dcbf10-6530-11d2-901f-00c04fb951ed}";
// Any device setup class will do for SetupAPI; this is the USB one.
constexpr char kDeviceClassGuid[] = "{36fc9e60-c465-11cf-8056-444553540000}";
// Marks the instances this tool wrote, so a later registration removes only those.
constexpr char kMarkerValue[] = "VelkaroVirtualPrinter";

// This is the interface class CheckPresent asks SetupAPI for. Its digits match the class key name
// above, so the interface keys written there are the ones it enumerates.
const GUID kUsbInterfaceGuid = {
    0xA5DCBF10, 0x6530, 0x11D2, {0x90, 0x1F, 0x00, 0xC0, 0x4F, 0xB9, 0x51, 0xED}};

// Instance ids are compared lowercased because registry key names ignore case, so a DeviceInstance
// value may differ in case from the key it names. Each byte passes through unsigned char because
// std::tolower on a negative char is undefined.
std::string Lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// REGEDIT4 strings are quoted, with backslashes and quotes escaped.
std::string RegString(const std::string& text) {
    std::string out = "\"";
    for (const char c : text) {
        if (c == '\\' || c == '"') out += '\\';
        out += c;
    }
    out += '"';
    return out;
}

// All names are collected before any caller deletes keys, since deleting while enumerating by
// index would shift later subkeys down and skip some. Enumeration stops at the first error, so a
// key that cannot be enumerated yields an empty list.
std::vector<std::string> SubkeyNames(HKEY key) {
    std::vector<std::string> names;
    for (DWORD i = 0;; ++i) {
        char name[512];
        DWORD size = sizeof(name);
        if (RegEnumKeyExA(key, i, name, &size, nullptr, nullptr, nullptr, nullptr) !=
            ERROR_SUCCESS) {
            break;
        }
        names.emplace_back(name, size);
    }
    return names;
}

// This fails on a missing value, on one too long for the buffer, and on any type but REG_SZ or
// REG_EXPAND_SZ. The expand form is returned unexpanded.
bool ReadString(HKEY key, const char* value, std::string& out) {
    char buffer[1024];
    // One byte is held back so the terminator written below always fits, even when the stored
    // string lacks one.
    DWORD size = sizeof(buffer) - 1;
    DWORD type = 0;
    if (RegQueryValueExA(key, value, nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size) !=
            ERROR_SUCCESS ||
        (type != REG_SZ && type != REG_EXPAND_SZ)) {
        return false;
    }
    buffer[size] = '\0';
    out = buffer;
    return true;
}

}  // namespace

// The output starts with the REGEDIT4 header even when there are no devices. Each device then adds
// four keys in order: its Enum instance, the interface key naming that instance, the interface's
// "#" subkey, and that subkey's Control key.
std::string RegFileText(const std::vector<Device>& devices) {
    std::string text = "REGEDIT4\r\n";
    for (const auto& p : devices) {
        const std::string instance = InstanceId(p);
        const std::string iface =
            std::string("HKEY_LOCAL_MACHINE\\") + kInterfaceClassKey + "\\" + InterfaceKeyName(p);
        text += "\r\n[HKEY_LOCAL_MACHINE\\System\\CurrentControlSet\\Enum\\" + instance + "]\r\n";
        text += "\"ClassGUID\"=" + RegString(kDeviceClassGuid) + "\r\n";
        text += "\"DeviceDesc\"=" + RegString("Velkaro virtual printer " + p.serial) + "\r\n";
        text += "\"" + std::string(kMarkerValue) + "\"=dword:00000001\r\n";
        text += "\r\n[" + iface + "]\r\n";
        // DeviceInstance ties the interface back to its instance. RemoveVirtualPrinters deletes an
        // interface key only when this value names an instance it removed.
        text += "\"DeviceInstance\"=" + RegString(instance) + "\r\n";
        text += "\r\n[" + iface + "\\#]\r\n";
        // Without Linked = 1 the interface exists but is not present, and a present-only
        // enumeration skips it.
        text += "\r\n[" + iface + "\\#\\Control]\r\n";
        text += "\"Linked\"=dword:00000001\r\n";
    }
    return text;
}

// Works in two passes, and interfaces are looked at only once some instance is gone. A failed
// delete ends the work at once with -1 and a report line, and what was already deleted stays
// deleted. An Enum\USB key that cannot be opened yields 0. On success, report gets one "removed"
// line per lowercased instance.
int RemoveVirtualPrinters(std::string& report) {
    std::set<std::string> removedInstances;
    HKEY usb = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kEnumUsbKey, 0, KEY_READ | KEY_WRITE, &usb) ==
        ERROR_SUCCESS) {
        for (const auto& hardware : SubkeyNames(usb)) {
            HKEY hardwareKey = nullptr;
            if (RegOpenKeyExA(usb, hardware.c_str(), 0, KEY_READ | KEY_WRITE, &hardwareKey) !=
                ERROR_SUCCESS) {
                continue;
            }
            bool removedHere = false;
            for (const auto& serial : SubkeyNames(hardwareKey)) {
                HKEY instanceKey = nullptr;
                if (RegOpenKeyExA(hardwareKey, serial.c_str(), 0, KEY_READ, &instanceKey) !=
                    ERROR_SUCCESS) {
                    continue;
                }
                // Only the existence of the marker value is tested; its data is not read.
                const bool ours = RegQueryValueExA(instanceKey, kMarkerValue, nullptr, nullptr,
                                                   nullptr, nullptr) == ERROR_SUCCESS;
                RegCloseKey(instanceKey);
                if (!ours) continue;
                const LSTATUS status = RegDeleteTreeA(hardwareKey, serial.c_str());
                if (status == ERROR_SUCCESS) {
                    RegDeleteKeyA(hardwareKey, serial.c_str());
                    // Stored lowercased, in the same form in which the second pass compares
                    // DeviceInstance values.
                    removedInstances.insert(Lower("USB\\" + hardware + "\\" + serial));
                    removedHere = true;
                } else {
                    report += "cannot remove USB\\" + hardware + "\\" + serial + " (error " +
                              std::to_string(status) + ")\n";
                    RegCloseKey(hardwareKey);
                    RegCloseKey(usb);
                    return -1;
                }
            }
            const bool empty = SubkeyNames(hardwareKey).empty();
            RegCloseKey(hardwareKey);
            // A hardware key is dropped only when this run emptied it, so unrelated empty keys are
            // kept.
            if (empty && removedHere) RegDeleteKeyA(usb, hardware.c_str());
        }
        RegCloseKey(usb);
    }

    HKEY classes = nullptr;
    if (!removedInstances.empty() &&
        RegOpenKeyExA(HKEY_LOCAL_MACHINE, kInterfaceClassKey, 0, KEY_READ | KEY_WRITE, &classes) ==
            ERROR_SUCCESS) {
        for (const auto& name : SubkeyNames(classes)) {
            HKEY ifaceKey = nullptr;
            if (RegOpenKeyExA(classes, name.c_str(), 0, KEY_READ, &ifaceKey) != ERROR_SUCCESS) {
                continue;
            }
            std::string instance;
            const bool known = ReadString(ifaceKey, "DeviceInstance", instance) &&
                               removedInstances.count(Lower(instance)) != 0;
            RegCloseKey(ifaceKey);
            if (!known) continue;
            const LSTATUS status = RegDeleteTreeA(classes, name.c_str());
            if (status != ERROR_SUCCESS) {
                report +=
                    "cannot remove interface " + name + " (error " + std::to_string(status) + ")\n";
                RegCloseKey(classes);
                return -1;
            }
            RegDeleteKeyA(classes, name.c_str());
        }
        RegCloseKey(classes);
    }
    for (const auto& instance : removedInstances) report += "removed " + instance + "\n";
    return static_cast<int>(removedInstances.size());
}

// The path is relative to HKEY_LOCAL_MACHINE and is only opened, never created, so for a printer
// that was never registered the open error is returned.
long SetInterfaceLinked(const Device& device, bool linked) {
    const std::string control =
        std::string(kInterfaceClassKey) + "\\" + InterfaceKeyName(device) + "\\#\\Control";
    HKEY key = nullptr;
    const LONG opened = RegOpenKeyExA(HKEY_LOCAL_MACHINE, control.c_str(), 0, KEY_SET_VALUE, &key);
    if (opened != ERROR_SUCCESS) {
        return opened;
    }
    const DWORD value = linked ? 1 : 0;
    const LONG set = RegSetValueExA(key, "Linked", 0, REG_DWORD,
                                    reinterpret_cast<const BYTE*>(&value), sizeof value);
    RegCloseKey(key);
    return set;
}

// The file name is quoted so that a path with spaces stays one argument. Success needs regedit to
// start, to end within 60 seconds and to exit with 0. Every other outcome adds one line to report.
bool ImportRegFile(const std::wstring& regFile, std::string& report) {
    std::wstring command = L"regedit.exe /S \"" + regFile + L"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                        &startup, &process)) {
        report += "cannot start regedit (error " + std::to_string(GetLastError()) + ")\n";
        return false;
    }
    CloseHandle(process.hThread);
    const DWORD wait = WaitForSingleObject(process.hProcess, 60000);
    // Starts non-zero so that a failed GetExitCodeProcess cannot pass as success.
    DWORD exitCode = 1;
    GetExitCodeProcess(process.hProcess, &exitCode);
    CloseHandle(process.hProcess);
    if (wait != WAIT_OBJECT_0) {
        report += "regedit did not finish\n";
        return false;
    }
    if (exitCode != 0) {
        report += "regedit exited with " + std::to_string(exitCode) + "\n";
        return false;
    }
    return true;
}

// Reports each present path, then a "missing" line for every device whose DevicePath is not among
// them, compared as exact, case-sensitive strings. With no devices it returns true once the
// enumeration succeeds.
bool CheckPresent(const std::vector<Device>& devices, std::string& report) {
    std::set<std::string> found;
    HDEVINFO set = SetupDiGetClassDevsA(&kUsbInterfaceGuid, nullptr, nullptr,
                                        DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    if (set == INVALID_HANDLE_VALUE) {
        report += "SetupDiGetClassDevsA failed (error " + std::to_string(GetLastError()) + ")\n";
        return false;
    }
    for (DWORD index = 0;; ++index) {
        SP_DEVICE_INTERFACE_DATA data{};
        data.cbSize = sizeof(data);
        if (!SetupDiEnumDeviceInterfaces(set, nullptr, &kUsbInterfaceGuid, index, &data)) break;
        DWORD required = 0;
        // A call with no buffer only yields the required size. It fails by design, so its result
        // is ignored and only required is checked.
        SetupDiGetDeviceInterfaceDetailA(set, &data, nullptr, 0, &required, nullptr);
        if (required < sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A)) continue;
        std::vector<char> buffer(required + 1, 0);
        auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_A*>(buffer.data());
        // cbSize is the fixed size of the structure, not of the buffer, as SetupAPI requires; the
        // path follows it in the buffer.
        detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
        if (!SetupDiGetDeviceInterfaceDetailA(set, &data, detail, required, nullptr, nullptr)) {
            continue;
        }
        found.insert(detail->DevicePath);
        report += "present " + std::string(detail->DevicePath) + "\n";
    }
    SetupDiDestroyDeviceInfoList(set);

    bool all = true;
    for (const auto& p : devices) {
        if (found.count(DevicePath(p)) == 0) {
            report += "missing " + DevicePath(p) + "\n";
            all = false;
        }
    }
    return all;
}

}  // namespace virtual_printer
