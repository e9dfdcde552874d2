// The platform seam on Windows: the kernel services themselves.
#include <windows.h>

#include <string>
#include <vector>

#include "platform/platform.h"

namespace tamblewick {

const PathStyle kPathStyle = PathStyle::kWindows;

namespace {

class Handle {
 public:
  explicit Handle(HANDLE handle) : handle_(handle) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { Close(); }
  bool Valid() const { return handle_ != INVALID_HANDLE_VALUE; }
  HANDLE Get() const { return handle_; }
  bool Close() {
    const HANDLE handle = handle_;
    handle_ = INVALID_HANDLE_VALUE;
    return handle == INVALID_HANDLE_VALUE || CloseHandle(handle) != FALSE;
  }

 private:
  HANDLE handle_;
};

void (*g_on_fault)() = nullptr;

LONG WINAPI OnUnhandledException(EXCEPTION_POINTERS*) {
  if (g_on_fault != nullptr) g_on_fault();
  // TerminateProcess, not ExitProcess: the faulting code may hold locks that
  // the DLL detach of an orderly exit would wait on.
  TerminateProcess(GetCurrentProcess(), 0);
  return EXCEPTION_EXECUTE_HANDLER;
}

}  // namespace

std::optional<std::string> CurrentDirectory() {
  std::vector<char> buffer(MAX_PATH);
  for (;;) {
    const DWORD n = GetCurrentDirectoryA(static_cast<DWORD>(buffer.size()), buffer.data());
    if (n == 0) return std::nullopt;
    if (n < buffer.size()) return std::string(buffer.data(), n);
    buffer.resize(n);  // n is the size needed, terminator included
  }
}

bool AnyEntryMatches(const std::string& pattern) {
  WIN32_FIND_DATAA entry;
  const HANDLE search = FindFirstFileA(pattern.c_str(), &entry);
  if (search == INVALID_HANDLE_VALUE) return false;
  FindClose(search);
  return true;
}

std::optional<std::string> ExecutablePath() {
  std::vector<char> buffer(MAX_PATH);
  for (;;) {
    const DWORD size = static_cast<DWORD>(buffer.size());
    const DWORD n = GetModuleFileNameA(nullptr, buffer.data(), size);
    if (n == 0) return std::nullopt;
    if (n < size) return std::string(buffer.data(), n);
    if (size >= 32768 * 4) return std::nullopt;  // beyond any Windows path
    buffer.resize(buffer.size() * 2);            // cut short: try a larger buffer
  }
}

void ReplaceFileContents(const std::string& path, std::string_view bytes) {
  // A file we may not write stays as it is: MoveFileExA replaces even a
  // read-only file, and under Wine as root so does opening it for writing
  // (both measured), so the read-only attribute is honoured explicitly.
  const DWORD attributes = GetFileAttributesA(path.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY) != 0) {
    return;
  }
  {
    Handle existing(CreateFileA(path.c_str(), GENERIC_WRITE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!existing.Valid()) {
      const DWORD error = GetLastError();
      if (error != ERROR_FILE_NOT_FOUND) return;
    }
  }
  const std::string base = path + "." + std::to_string(GetCurrentProcessId());
  std::string temporary;
  HANDLE created = INVALID_HANDLE_VALUE;
  for (int attempt = 0; attempt < 16 && created == INVALID_HANDLE_VALUE; ++attempt) {
    temporary = base + "." + std::to_string(attempt) + ".tmp";
    created = CreateFileA(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                          FILE_ATTRIBUTE_NORMAL, nullptr);
    if (created == INVALID_HANDLE_VALUE && GetLastError() != ERROR_FILE_EXISTS) return;
  }
  if (created == INVALID_HANDLE_VALUE) return;
  Handle file(created);
  DWORD written = 0;
  const bool complete =
      WriteFile(file.Get(), bytes.data(), static_cast<DWORD>(bytes.size()), &written,
                nullptr) != FALSE &&
      written == bytes.size();
  if (!file.Close() || !complete ||
      MoveFileExA(temporary.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING) == FALSE) {
    DeleteFileA(temporary.c_str());
  }
}

std::optional<VersionPair> CallProbeGuarded(VersionProbe probe,
                                            const std::string& resolved_path,
                                            void (*on_fault)()) {
  // The platform's own readers fault on some hostile files (measured under
  // Wine: version data beyond the image, a truncated type library). Without
  // this the process would die with no result file, and the caller would read
  // an earlier run's answer as this one's.
  g_on_fault = on_fault;
  const LPTOP_LEVEL_EXCEPTION_FILTER previous =
      SetUnhandledExceptionFilter(OnUnhandledException);
  std::optional<VersionPair> version = probe(resolved_path);
  SetUnhandledExceptionFilter(previous);
  g_on_fault = nullptr;
  return version;
}

}  // namespace tamblewick
