// The registry side of the virtual printers: what makes SetupAPI list them as present
// USB device interfaces.
#pragma once

#include <string>
#include <vector>

#include "device.h"

namespace virtual_printer {

// A REGEDIT4 file that declares every printer's device instance and its linked interface.
std::string RegFileText(const std::vector<Device>& devices);

// Deletes the device instances (and their interfaces) that an earlier registration wrote,
// recognised by their marker value, so that only the printers of the current
// description are listed. Returns the number of instances removed, or -1 on failure.
int RemoveVirtualPrinters(std::string& report);

// Lists the printer's interface as present (Linked = 1) or not (0), as Windows does
// when a device arrives or is removed. Returns the registry's error code, 0 on success.
long SetInterfaceLinked(const Device& device, bool linked);

// Runs "regedit /S file" and waits for it. Values imported this way are kept on disk by
// the wine server, unlike a "Linked" value written at run time, which does not last.
bool ImportRegFile(const std::wstring& regFile, std::string& report);

// Asks SetupAPI, the way the utility does, for the present USB device interfaces and
// checks that every printer of the description is among them. Prints each path found.
bool CheckPresent(const std::vector<Device>& devices, std::string& report);

}  // namespace virtual_printer
