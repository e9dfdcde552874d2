// Windows build only: LoadSystemLibrary with a loader that refuses the
// system-folder search flag, as Windows Vista and Windows 7 without the
// update do. Wine accepts the flag, so the refusal is forced here.
#include "platform/system_library_win.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tamblewick {
namespace {

struct Call {
  std::string name;
  DWORD flags;
};

std::vector<Call> g_calls;
DWORD g_refusal = ERROR_SUCCESS;

// Refuses LOAD_LIBRARY_SEARCH_SYSTEM32 with g_refusal, loads anything else.
HMODULE WINAPI RefusingLoader(LPCSTR name, HANDLE file, DWORD flags) {
  g_calls.push_back({name, flags});
  if ((flags & LOAD_LIBRARY_SEARCH_SYSTEM32) != 0) {
    SetLastError(g_refusal);
    return nullptr;
  }
  return LoadLibraryExA(name, file, flags);
}

// Windows paths compare without regard to case; these are ASCII.
std::string Lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

std::string ModulePath(HMODULE module) {
  char path[MAX_PATH] = {};
  const DWORD n = GetModuleFileNameA(module, path, MAX_PATH);
  return std::string(path, n);
}

std::string SystemFolder() {
  char folder[MAX_PATH] = {};
  const UINT n = GetSystemDirectoryA(folder, MAX_PATH);
  return std::string(folder, n);
}

TEST(LoadSystemLibrary, RefusedFlagFallsBackToTheFullSystemPath) {
  g_calls.clear();
  g_refusal = ERROR_INVALID_PARAMETER;
  const HMODULE module = LoadSystemLibrary("oleaut32.dll", RefusingLoader);
  ASSERT_NE(module, nullptr);
  const std::string expected = SystemFolder() + "\\oleaut32.dll";
  ASSERT_EQ(g_calls.size(), 2u);
  EXPECT_EQ(g_calls[0].name, "oleaut32.dll");
  EXPECT_EQ(g_calls[0].flags, static_cast<DWORD>(LOAD_LIBRARY_SEARCH_SYSTEM32));
  EXPECT_EQ(g_calls[1].name, expected);
  EXPECT_EQ(g_calls[1].flags, static_cast<DWORD>(LOAD_WITH_ALTERED_SEARCH_PATH));
  EXPECT_EQ(Lower(ModulePath(module)), Lower(expected));
  EXPECT_NE(GetProcAddress(module, "LoadTypeLib"), nullptr);
}

// Any other failure is the DLL's own (missing, damaged): no second try,
// which could only find the same file.
TEST(LoadSystemLibrary, OtherFailuresAreFinal) {
  for (const DWORD refusal : {DWORD{ERROR_MOD_NOT_FOUND}, DWORD{ERROR_BAD_EXE_FORMAT},
                              DWORD{ERROR_ACCESS_DENIED}}) {
    g_calls.clear();
    g_refusal = refusal;
    EXPECT_EQ(LoadSystemLibrary("oleaut32.dll", RefusingLoader), nullptr) << refusal;
    EXPECT_EQ(g_calls.size(), 1u) << refusal;
  }
}

TEST(LoadSystemLibrary, PlatformLoaderTakesTheSearchFlag) {
  const HMODULE module = LoadSystemLibrary("oleaut32.dll");
  ASSERT_NE(module, nullptr);
  EXPECT_EQ(Lower(ModulePath(module)), Lower(SystemFolder() + "\\oleaut32.dll"));
  EXPECT_EQ(LoadSystemLibrary("no_such_library_here.dll"), nullptr);
}

}  // namespace
}  // namespace tamblewick
