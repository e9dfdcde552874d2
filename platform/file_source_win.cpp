#include "platform/file_source_win.h"

#include <windows.h>

namespace tamblewick {
namespace {

HANDLE OpenForReading(const std::string& path, DWORD share) {
  return CreateFileA(path.c_str(), GENERIC_READ, share, nullptr, OPEN_EXISTING,
                     FILE_ATTRIBUTE_NORMAL, nullptr);
}

}  // namespace

std::optional<Win32FileSource> Win32FileSource::Open(const std::string& path,
                                                     OthersWriting others) {
  // The platform's own readers open the file for reading only, so they
  // still open it beside this handle (measured under Wine: the version
  // functions and LoadTypeLib, on DLLs and on .tlb files).
  HANDLE handle = OpenForReading(path, FILE_SHARE_READ);
  // Refused while another handle has the file open for writing. Never
  // shared for deleting, so the name keeps its file either way.
  if (handle == INVALID_HANDLE_VALUE && GetLastError() == ERROR_SHARING_VIOLATION &&
      others == OthersWriting::kShare) {
    handle = OpenForReading(path, FILE_SHARE_READ | FILE_SHARE_WRITE);
  }
  if (handle == INVALID_HANDLE_VALUE) return std::nullopt;
  // The type of the open handle, not of the name, so nothing can be put in
  // its place in between. Opening a FIFO does not wait for a writer (measured
  // under Wine, with a writer that stays silent and with none); reading it
  // would.
  LARGE_INTEGER size;
  if (GetFileType(handle) != FILE_TYPE_DISK || !GetFileSizeEx(handle, &size) || size.QuadPart < 0) {
    CloseHandle(handle);
    return std::nullopt;
  }
  return Win32FileSource(handle, static_cast<std::uint64_t>(size.QuadPart));
}

Win32FileSource::Win32FileSource(void* handle, std::uint64_t size) : handle_(handle) {
  source_.size = size;
  Bind();
}

Win32FileSource::Win32FileSource(Win32FileSource&& other) noexcept
    : handle_(other.handle_), cache_(std::move(other.cache_)) {
  other.handle_ = INVALID_HANDLE_VALUE;
  source_.size = other.source_.size;
  Bind();
}

Win32FileSource::~Win32FileSource() {
  if (handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
}

void Win32FileSource::Bind() {
  cache_.Bind(
      [this](std::uint64_t offset, std::span<std::uint8_t> out) { return ReadAt(offset, out); });
  source_.read = [this](std::uint64_t offset, std::span<std::uint8_t> out) {
    return cache_.Read(offset, out);
  };
}

std::size_t Win32FileSource::ReadAt(std::uint64_t offset, std::span<std::uint8_t> out) const {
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
