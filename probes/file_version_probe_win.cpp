// Mode D on Windows: the platform's own version functions.
#include <windows.h>

#include <memory>

#include "probes/version_probe.h"

namespace tamblewick {
namespace {

struct GlobalFreer {
  void operator()(void* block) const { GlobalFree(block); }
};

}  // namespace

std::optional<VersionPair> ReadFileVersion(const std::string& resolved_path) {
  DWORD unused_handle = 0;  // GetFileVersionInfoSizeA's handle is not used
  const DWORD size = GetFileVersionInfoSizeA(resolved_path.c_str(), &unused_handle);
  if (size == 0) return std::nullopt;
  const std::unique_ptr<void, GlobalFreer> block(GlobalAlloc(GMEM_ZEROINIT, size));
  if (!block) return std::nullopt;
  if (!GetFileVersionInfoA(resolved_path.c_str(), 0, size, block.get())) {
    return std::nullopt;
  }
  void* value = nullptr;
  UINT length = 0;  // not examined: the fixed record is read as it stands
  char root[] = "\\";
  if (!VerQueryValueA(block.get(), root, &value, &length) || value == nullptr) {
    return std::nullopt;
  }
  const auto* fixed = static_cast<const VS_FIXEDFILEINFO*>(value);
  return VersionPair{fixed->dwFileVersionMS, fixed->dwFileVersionLS};
}

}  // namespace tamblewick
