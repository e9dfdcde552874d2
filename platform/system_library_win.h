// Loading a DLL of the system folder on Windows, on every version the tool
// supports.
#pragma once

#include <windows.h>

namespace tamblewick {

using LoadLibraryExFunction = HMODULE(WINAPI*)(LPCSTR, HANDLE, DWORD);

// Loads `name` (a bare file name such as "oleaut32.dll") from the system
// folder only, so that no DLL beside the tool or in the current folder can
// stand in for it; nothing if it cannot be loaded from there. `load` is
// LoadLibraryExA; the tests pass one that refuses the search flag.
HMODULE LoadSystemLibrary(const char* name, LoadLibraryExFunction load = LoadLibraryExA);

}  // namespace tamblewick
