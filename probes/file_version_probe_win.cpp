// Mode D on Windows: the platform's own version functions.
#include <windows.h>

#include <cstdint>
#include <memory>
#include <span>

#include "formats/version_info.h"
#include "platform/file_source_win.h"
#include "probes/version_probe.h"

namespace tamblewick {
namespace {

struct GlobalFreer {
  void operator()(void* block) const { GlobalFree(block); }
};

// The probe reads the first four words of the fixed file information.
constexpr std::uintptr_t kFixedWordsRead = 16;

// True when the 16 bytes from `value` lie inside the `size`-byte `block`.
bool InsideBlock(const void* value, const void* block, std::uintptr_t size) {
  const auto at = reinterpret_cast<std::uintptr_t>(value);
  const auto begin = reinterpret_cast<std::uintptr_t>(block);
  return at >= begin && size >= kFixedWordsRead && at - begin <= size - kFixedWordsRead;
}

}  // namespace

std::optional<VersionPair> ReadFileVersion(const std::string& resolved_path) {
  // Held until the version functions return: they open the name once for
  // the size and again for the bytes, and nothing can be put under it in
  // between (with files swapped under the name, 3 runs in 120 gave numbers
  // from neither file, measured under Wine). A FIFO whose writer stays silent would block them for good
  // (measured under Wine), so a target that is not a disk file gives none.
  // A file another program has open for writing the functions still read
  // (measured under Wine), so the hold shares writing then.
  const std::optional<Win32FileSource> held =
      Win32FileSource::Open(resolved_path, OthersWriting::kShare);
  if (!held) return std::nullopt;
  DWORD unused_handle = 0;  // GetFileVersionInfoSizeA's handle is not used
  const DWORD size = GetFileVersionInfoSizeA(resolved_path.c_str(), &unused_handle);
  if (size == 0) return std::nullopt;
  const std::unique_ptr<void, GlobalFreer> block(GlobalAlloc(GMEM_ZEROINIT, size));
  if (!block) return std::nullopt;
  if (!GetFileVersionInfoA(resolved_path.c_str(), 0, size, block.get())) {
    return std::nullopt;
  }
  // A text value's conversion would run past the buffer (measured under
  // Wine: wtype_1_wlength_100.dll, ne_32bit_wtype1.exe): the query would
  // corrupt the heap and hand back numbers that depend on its layout.
  const std::span<const std::uint8_t> filled(static_cast<const std::uint8_t*>(block.get()), size);
  if (RootQueryLeavesBuffer(FilledVersionBuffer(filled))) return std::nullopt;
  void* value = nullptr;
  UINT length = 0;  // not examined: the fixed record is read as it stands
  char root[] = "\\";
  if (!VerQueryValueA(block.get(), root, &value, &length) || value == nullptr) {
    return std::nullopt;
  }
  // VerQueryValueA walks the block by the lengths written in it, not by the
  // buffer's size: where the declared size makes the buffer tiny (measured
  // under Wine: Size 0x7FFFFFFF, whose doubled size wraps; Size 4 with
  // wLength 0xFFFF) the pointer it returns lies past the buffer, and the
  // numbers read there are whatever the heap holds.
  if (!InsideBlock(value, block.get(), size)) return std::nullopt;
  const auto* fixed = static_cast<const VS_FIXEDFILEINFO*>(value);
  return VersionPair{fixed->dwFileVersionMS, fixed->dwFileVersionLS};
}

}  // namespace tamblewick
