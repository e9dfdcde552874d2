#include "platform/system_library_win.h"

#include <string>
#include <vector>

namespace tamblewick {

HMODULE LoadSystemLibrary(const char* name, LoadLibraryExFunction load) {
  const HMODULE module = load(name, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  // Windows Vista, and Windows 7 without the update that added the flag,
  // refuse it with ERROR_INVALID_PARAMETER; any other failure is the DLL's.
  if (module != nullptr || GetLastError() != ERROR_INVALID_PARAMETER) return module;
  std::vector<char> folder(MAX_PATH);
  for (;;) {
    const UINT n = GetSystemDirectoryA(folder.data(), static_cast<UINT>(folder.size()));
    if (n == 0) return nullptr;
    if (n < folder.size()) {
      folder.resize(n);
      break;
    }
    folder.resize(n);  // n is the size needed, terminator included
  }
  const std::string path = std::string(folder.begin(), folder.end()) + "\\" + name;
  // A full path: the DLL itself is not searched for. The altered search
  // path makes the loader look for its own imports beside it, in the system
  // folder, before the tool's folder.
  return load(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
}

}  // namespace tamblewick
