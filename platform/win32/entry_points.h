// Entry points that not every Windows the program runs on has, looked up at run
// time instead of imported, so that the program still starts where one is missing.
#pragma once

#include <windows.h>

namespace velkaro::win32 {

template <typename Fn>
Fn LookUp(HMODULE module, const char* name) {
    if (module == nullptr) {
        return nullptr;
    }
    // Through the generic function pointer type, the one cast between function
    // pointer types that compilers accept without a warning.
    return reinterpret_cast<Fn>(reinterpret_cast<void (*)()>(::GetProcAddress(module, name)));
}

// From now on, DLLs that the program or a system component loads by name come
// only from the system folder, never from the program's own folder or the current
// one, where someone could have put a DLL of that name. Windows 7 has the call
// only with update KB2533623; without it only the current folder is taken out of
// the search (SetDllDirectoryW with an empty name). Returns whether the whole
// restriction is in force.
bool LoadDllsOnlyFromSystemFolder();

}  // namespace velkaro::win32
