#include "platform/file_source_win.h"

#include <windows.h>

namespace tamblewick {

std::optional<Win32FileSource> Win32FileSource::Open(const std::string& path) {
  // Shared for everything, as the platform's own readers open it.
  const HANDLE handle =
      CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                  nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return std::nullopt;
  LARGE_INTEGER size;
  if (GetFileType(handle) != FILE_TYPE_DISK || !GetFileSizeEx(handle, &size) ||
      size.QuadPart < 0) {
    CloseHandle(handle);
    return std::nullopt;
  }
  return Win32FileSource(handle, static_cast<std::uint64_t>(size.QuadPart));
}

Win32FileSource::Win32FileSource(void* handle, std::uint64_t size) : handle_(handle) {
  source_.size = size;
  Bind();
}

Win32FileSource::Win32FileSource(Win32FileSource&& other) noexcept : handle_(other.handle_) {
  other.handle_ = INVALID_HANDLE_VALUE;
  source_.size = other.source_.size;
  Bind();
}

Win32FileSource::~Win32FileSource() {
  if (handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
}

void Win32FileSource::Bind() {
  source_.read = [this](std::uint64_t offset, std::span<std::uint8_t> out) {
    return Read(offset, out);
  };
}

std::size_t Win32FileSource::Read(std::uint64_t offset, std::span<std::uint8_t> out) const {
  std::size_t done = 0;
  while (done < out.size()) {
    // Each read names its own position, so nothing depends on the file pointer.
    OVERLAPPED at = {};
    const std::uint64_t position = offset + done;
    at.Offset = static_cast<DWORD>(position);
    at.OffsetHigh = static_cast<DWORD>(position >> 32);
    const std::size_t left = out.size() - done;
    const DWORD wanted = left > 0x10000000 ? 0x10000000 : static_cast<DWORD>(left);
    DWORD got = 0;
    if (!ReadFile(handle_, out.data() + done, wanted, &got, &at) || got == 0) break;
    done += got;
  }
  return done;
}

}  // namespace tamblewick
