// Mode T on Windows: the platform's own type library loader.
#include <windows.h>
#include <oleauto.h>

#include <vector>

#include "formats/type_library.h"
#include "platform/file_source_win.h"
#include "platform/system_library_win.h"
#include "probes/version_probe.h"

namespace tamblewick {
namespace {

using LoadTypeLibFunction = HRESULT(WINAPI*)(LPCOLESTR, ITypeLib**);

// oleaut32 is loaded only when a T request needs it (a load-time import
// costs every run, D runs too), and only from the system folder. It stays
// loaded until the process ends.
LoadTypeLibFunction FindLoadTypeLib() {
  const HMODULE oleaut32 = LoadSystemLibrary("oleaut32.dll");
  if (oleaut32 == nullptr) return nullptr;
  return reinterpret_cast<LoadTypeLibFunction>(
      reinterpret_cast<void*>(GetProcAddress(oleaut32, "LoadTypeLib")));
}

// The path in UTF-16, sized to the path itself so a long one is never cut.
std::optional<std::vector<wchar_t>> WidePath(const std::string& path) {
  const int source_length = static_cast<int>(path.size()) + 1;  // with the NUL
  const int length =
      MultiByteToWideChar(CP_ACP, 0, path.c_str(), source_length, nullptr, 0);
  if (length <= 0) return std::nullopt;
  std::vector<wchar_t> wide(static_cast<std::size_t>(length));
  if (MultiByteToWideChar(CP_ACP, 0, path.c_str(), source_length, wide.data(),
                          length) != length) {
    return std::nullopt;
  }
  return wide;
}

}  // namespace

std::optional<VersionPair> ReadTypeLibVersion(const std::string& resolved_path) {
  const std::optional<std::vector<wchar_t>> wide = WidePath(resolved_path);
  if (!wide) return std::nullopt;
  const LoadTypeLibFunction load_type_lib = FindLoadTypeLib();
  if (load_type_lib == nullptr) return std::nullopt;
  // The loader never returns on an SLTG library whose block chain loops, and
  // takes memory until the process dies on an MSFT library whose custom data
  // chain loops or whose tables are absurdly long (measured under Wine: no
  // result file is written, so the caller would read an earlier answer).
  // Such a file is known from its bytes. The file stays held until the
  // loader is done, so the bytes checked are the bytes it loads: no one can
  // rewrite, replace or rename it in between. The loader itself opens a
  // file another program has open for writing no more than the hold does
  // (measured under Wine, .tlb files and DLLs alike): that gives none.
  const TypeLibTarget target = SplitTypeLibIndex(resolved_path, '\\');
  const std::optional<Win32FileSource> file =
      Win32FileSource::Open(target.path, OthersWriting::kRefuse);
  if (!file || TypeLibLoaderRunsAway(file->Source(), target.index)) return std::nullopt;
  // No CoInitialize: the loader needs none.
  ITypeLib* library = nullptr;
  if (FAILED(load_type_lib(wide->data(), &library)) || library == nullptr) {
    return std::nullopt;
  }
  std::optional<VersionPair> version;
  TLIBATTR* attributes = nullptr;
  if (SUCCEEDED(library->GetLibAttr(&attributes)) && attributes != nullptr) {
    version = VersionPair{attributes->wMajorVerNum, attributes->wMinorVerNum};
    library->ReleaseTLibAttr(attributes);
  }
  library->Release();
  return version;
}

}  // namespace tamblewick
