// The program's entry point. It reads no command line: everything happens in the
// main window's Load event, which ends the process itself.
#include <windows.h>

#include "app/frm_main.h"
#include "platform/win32/win32_device_services.h"
#include "platform/win32/win32_window.h"

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE /*previous*/, PWSTR /*commandLine*/,
                    int /*showCommand*/) {
    velkaro::win32::Win32DeviceServices devices;
    velkaro::win32::Win32Window window(instance);
    velkaro::FrmMain form(window, devices);
    form.Run();
    return 0;
}
