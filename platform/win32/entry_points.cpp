#include "platform/win32/entry_points.h"

namespace velkaro::win32 {

bool LoadDllsOnlyFromSystemFolder() {
    using SetDefaultDllDirectoriesFn = BOOL(WINAPI*)(DWORD);
    const auto setDefaultDllDirectories = LookUp<SetDefaultDllDirectoriesFn>(
        ::GetModuleHandleW(L"kernel32.dll"), "SetDefaultDllDirectories");
    if (setDefaultDllDirectories != nullptr &&
        setDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32) != FALSE) {
        return true;
    }
    // Without the update, at least the current folder leaves the search order;
    // the program's own folder stays in it.
    ::SetDllDirectoryW(L"");
    return false;
}

}  // namespace velkaro::win32
