#include "platform/result_folder_win.h"

#include <windows.h>
#include <winternl.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#include "platform/platform.h"
#include "platform/temporary_name.h"

// Declared by the driver kit's headers only.
extern "C" NTSTATUS NTAPI NtQueryDirectoryFile(HANDLE file, HANDLE event, PIO_APC_ROUTINE apc,
                                               PVOID apc_context, PIO_STATUS_BLOCK io, PVOID buffer,
                                               ULONG length,
                                               FILE_INFORMATION_CLASS information_class,
                                               BOOLEAN return_single_entry,
                                               PUNICODE_STRING file_name, BOOLEAN restart_scan);

namespace tamblewick {

namespace {

constexpr NTSTATUS kObjectNameCollision = static_cast<NTSTATUS>(0xC0000035);

// How often a run opens its folder again when, between the looks, the
// folder's path led elsewhere; a folder re-pointed every few milliseconds
// is still caught between two changes.
constexpr unsigned kFolderOpenAttempts = 64;

// Under Wine the first query of a listing reads and sorts the whole folder
// (measured: 40,000 names in 26 to 40 ms), so judging every name it returns
// costs little beside it; the bound keeps a run's own work fixed.
constexpr unsigned kSweepListedPerRun = 65536;
constexpr ULONG kListingBytes = 64 * 1024;

// How often a rename, or a removal, that finds the file gone from the
// folder's path is tried again.
constexpr unsigned kFolderMovedAttempts = 16;

// The pause before a try again after the folder's path led elsewhere: 0 to
// 2 ms in turn, so that tries at a fixed pace do not keep meeting a path
// re-pointed at the same pace in the same state (measured: 1 ms apart, 51
// of 55 tries met a path swapped every ~0.5 ms while it led elsewhere).
void PauseBeforeTry(unsigned attempt) { Sleep(attempt % 3); }

bool IsNotFound(NTSTATUS status) {
  return status == static_cast<NTSTATUS>(0xC000000F) ||  // STATUS_NO_SUCH_FILE
         status == static_cast<NTSTATUS>(0xC0000034) ||  // STATUS_OBJECT_NAME_NOT_FOUND
         status == static_cast<NTSTATUS>(0xC000003A);    // STATUS_OBJECT_PATH_NOT_FOUND
}

std::wstring Wide(const std::string& text) {
  const int length =
      MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  if (length <= 0) return std::wstring();
  std::wstring wide(static_cast<std::size_t>(length), L'\0');
  MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), wide.data(), length);
  return wide;
}

UNICODE_STRING Counted(const std::wstring& text) {
  UNICODE_STRING counted;
  counted.Length = static_cast<USHORT>(text.size() * sizeof(WCHAR));
  counted.MaximumLength = counted.Length;
  counted.Buffer = const_cast<PWSTR>(text.c_str());
  return counted;
}

DWORD ErrorOf(NTSTATUS status) {
  return status == kObjectNameCollision ? ERROR_FILE_EXISTS : RtlNtStatusToDosError(status);
}

std::uint64_t Ticks(const FILETIME& time) {  // 100 ns units
  return (static_cast<std::uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
}

// True when `written` lies more than `seconds` before `now`.
bool OlderThan(std::uint64_t written, std::uint64_t now, std::int64_t seconds) {
  return written < now && now - written > static_cast<std::uint64_t>(seconds) * 10000000;
}

// The file index of what `handle` is open on (under Wine the inode number),
// which identifies it among the folder's entries. Asked of the file itself:
// GetFileInformationByHandle fails under Wine on a handle that has no name
// (see CreateNew), this does not.
std::optional<std::int64_t> IndexOf(HANDLE handle) {
  FILE_INTERNAL_INFORMATION internal;
  IO_STATUS_BLOCK io;
  if (NtQueryInformationFile(handle, &io, &internal, sizeof internal, FileInternalInformation) <
      0) {
    return std::nullopt;
  }
  return internal.IndexNumber.QuadPart;
}

std::optional<BY_HANDLE_FILE_INFORMATION> InformationOf(HANDLE handle) {
  BY_HANDLE_FILE_INFORMATION information;
  if (GetFileInformationByHandle(handle, &information) == FALSE) return std::nullopt;
  return information;
}

std::optional<std::int64_t> IndexAt(const std::string& path) {
  const HANDLE file = CreateFileA(path.c_str(), FILE_READ_ATTRIBUTES,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return std::nullopt;
  const std::optional<std::int64_t> index = IndexOf(file);
  CloseHandle(file);
  return index;
}

std::optional<std::int64_t> FolderIndexAt(const std::string& path) {
  const HANDLE folder = CreateFileA(path.c_str(), FILE_READ_ATTRIBUTES,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (folder == INVALID_HANDLE_VALUE) return std::nullopt;
  const std::optional<std::int64_t> index = IndexOf(folder);
  CloseHandle(folder);
  return index;
}

// Paths compared as Windows names are: ASCII letters in either case.
bool SamePathIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    char y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// The final path of what `handle` is open on; nothing if the platform will
// not say.
std::optional<std::string> FinalPathOf(HANDLE handle) {
  std::vector<char> buffer(MAX_PATH);
  for (;;) {
    const DWORD n =
        GetFinalPathNameByHandleA(handle, buffer.data(), static_cast<DWORD>(buffer.size()), 0);
    if (n == 0) return std::nullopt;
    if (n < buffer.size()) return std::string(buffer.data(), n);
    buffer.resize(n);  // n is the size needed, terminator included
  }
}

// True when no process has the id in the temporary's name `entry` (one may
// have taken it since, which only leaves the temporary for the longer age).
bool ProcessIsGone(std::string_view entry, std::size_t file_name_size) {
  const std::optional<std::uint32_t> id = ProcessOfTemporary(entry, file_name_size);
  if (!id) return true;
  const HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, *id);
  if (process == nullptr) return GetLastError() == ERROR_INVALID_PARAMETER;
  const bool ended = WaitForSingleObject(process, 0) == WAIT_OBJECT_0;
  CloseHandle(process);
  return ended;
}

// The listed name as bytes; nothing where a character is not ASCII, which
// no temporary of ours has.
std::optional<std::string> AsciiName(const WCHAR* name, std::size_t length) {
  std::string text(length, '\0');
  for (std::size_t i = 0; i < length; ++i) {
    if (name[i] == 0 || name[i] >= 0x80) return std::nullopt;
    text[i] = static_cast<char>(name[i]);
  }
  return text;
}

constexpr DWORD kNotPlainFile =
    FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_READONLY;

}  // namespace

ResultFolder::ResultFolder(const std::string& path) {
  const std::size_t cut = path.find_last_of("\\/");
  const std::string folder_path = cut == std::string::npos ? "." : path.substr(0, cut + 1);
  file_name_ = cut == std::string::npos ? path : path.substr(cut + 1);
  const std::optional<std::string> executable = ExecutablePath();
  const std::size_t executable_cut =
      executable ? executable->find_last_of("\\/") : std::string::npos;
  const bool own = executable_cut != std::string::npos &&
                   SamePathIgnoringCase(std::string_view(*executable).substr(0, executable_cut + 1),
                                        folder_path);
  // The folder's path is looked up again by the steps below, so the handle
  // is kept only where every look met the same folder (and, in the
  // executable's own folder, the same executable).
  const std::string executable_name = own ? executable->substr(executable_cut + 1) : "";
  std::optional<std::int64_t> image;
  for (unsigned attempt = 0; attempt < kFolderOpenAttempts; ++attempt) {
    if (attempt != 0) PauseBeforeTry(attempt);
    if (own && !image) image = IndexAt(*executable);
    if ((image || !own) && Open(folder_path, executable_name, image)) return;
  }
}

ResultFolder::~ResultFolder() {
  if (Valid()) CloseHandle(handle_);
}

bool ResultFolder::Open(const std::string& folder_path, const std::string& executable_name,
                        const std::optional<std::int64_t>& executable) {
  handle_ = CreateFileA(folder_path.c_str(),
                        FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                        OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (!Valid()) return false;
  if (executable) {
    DWORD error = 0;
    const HANDLE found =
        OpenEntry(executable_name, FILE_READ_ATTRIBUTES,
                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, FILE_OPEN, 0, &error);
    const std::optional<std::int64_t> index =
        found != INVALID_HANDLE_VALUE ? IndexOf(found) : std::nullopt;
    if (found != INVALID_HANDLE_VALUE) CloseHandle(found);
    if (index != executable) {
      CloseHandle(handle_);
      handle_ = INVALID_HANDLE_VALUE;
      return false;
    }
  }
  // Under Wine the handle's name, by which a rename through it goes, is the
  // folder's path looked up again after the open: re-pointed between the
  // two, it names the other folder (measured), so it must lead back here.
  final_path_ = FinalPathOf(handle_);
  if (!final_path_ || !PathLeadsHere()) {
    CloseHandle(handle_);
    handle_ = INVALID_HANDLE_VALUE;
    return false;
  }
  identity_ = InformationOf(handle_);
  return true;
}

bool ResultFolder::PathLeadsHere() const {
  const std::optional<std::int64_t> here = IndexOf(handle_);
  return here && final_path_ && FolderIndexAt(*final_path_) == here;
}

HANDLE ResultFolder::OpenEntry(const std::string& name, ACCESS_MASK access, ULONG share,
                               ULONG disposition, ULONG options, DWORD* error) const {
  const std::wstring wide = Wide(name);
  UNICODE_STRING counted = Counted(wide);
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, &counted, OBJ_CASE_INSENSITIVE, handle_, nullptr);
  IO_STATUS_BLOCK io;
  HANDLE file = INVALID_HANDLE_VALUE;
  // A name of no characters would open the folder itself.
  const NTSTATUS status = wide.empty() || !Valid()
                              ? static_cast<NTSTATUS>(0xC0000033)  // STATUS_OBJECT_NAME_INVALID
                              : NtCreateFile(&file, access | SYNCHRONIZE, &attributes, &io, nullptr,
                                             FILE_ATTRIBUTE_NORMAL, share, disposition,
                                             options | FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0);
  if (status < 0) {
    *error = ErrorOf(status);
    return INVALID_HANDLE_VALUE;
  }
  return file;
}

std::optional<DWORD> ResultFolder::AttributesOf(const std::string& name) const {
  DWORD error = 0;
  // Attributes only: no other process's open is refused for it.
  const HANDLE file =
      OpenEntry(name, FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                FILE_OPEN, FILE_OPEN_REPARSE_POINT, &error);
  if (file == INVALID_HANDLE_VALUE) return std::nullopt;
  // Asked of the file itself, as for IndexOf.
  FILE_BASIC_INFORMATION basic;
  IO_STATUS_BLOCK io;
  const NTSTATUS status =
      NtQueryInformationFile(file, &io, &basic, sizeof basic, FileBasicInformation);
  CloseHandle(file);
  if (status < 0) return std::nullopt;
  return basic.FileAttributes;
}

HANDLE ResultFolder::CreateNew(const std::string& name, DWORD* error) const {
  constexpr ACCESS_MASK kAccess = GENERIC_WRITE | DELETE;
  HANDLE file =
      OpenEntry(name, kAccess, FILE_SHARE_READ, FILE_CREATE, FILE_NON_DIRECTORY_FILE, error);
  // Under Wine a file opened relative to a folder is known by the path of
  // the folder as opened and the name; where that path led elsewhere at
  // the open, the handle has no name, and renaming or deleting through it
  // fails (measured). The file is ours, so it is opened again until the
  // handle has one.
  if (file == INVALID_HANDLE_VALUE || FinalPathOf(file)) return file;
  const std::optional<std::int64_t> created = IndexOf(file);
  CloseHandle(file);
  for (unsigned attempt = 0; created && attempt < kFolderMovedAttempts; ++attempt) {
    PauseBeforeTry(attempt + 1);
    file = OpenEntry(name, kAccess, FILE_SHARE_READ, FILE_OPEN, FILE_NON_DIRECTORY_FILE, error);
    if (file == INVALID_HANDLE_VALUE) break;
    const std::optional<std::int64_t> again = IndexOf(file);
    if (again == created && FinalPathOf(file)) return file;
    CloseHandle(file);
    if (again != created) break;
  }
  *error = ERROR_PATH_NOT_FOUND;
  return INVALID_HANDLE_VALUE;
}

ResultFolder::Rename ResultFolder::RenameOverResult(HANDLE file, DWORD* error) const {
  const std::wstring name = Wide(file_name_);
  const std::optional<std::int64_t> ours = IndexOf(file);
  if (name.empty() || !ours) {
    *error = ERROR_INVALID_NAME;
    return Rename::kFailed;
  }
  // A FILE_RENAME_INFO relative to the folder's handle, suitably aligned.
  // Through NtSetInformationFile: under Wine the kernel32 call turns a
  // relative name into a path from the current folder (measured).
  const std::size_t size = offsetof(FILE_RENAME_INFO, FileName) + (name.size() + 1) * sizeof(WCHAR);
  std::vector<std::uint64_t> storage((size + sizeof(std::uint64_t) - 1) / sizeof(std::uint64_t));
  auto* info = reinterpret_cast<FILE_RENAME_INFO*>(storage.data());
  info->ReplaceIfExists = TRUE;
  info->RootDirectory = handle_;
  info->FileNameLength = static_cast<DWORD>(name.size() * sizeof(WCHAR));
  std::memcpy(info->FileName, name.c_str(), name.size() * sizeof(WCHAR));
  // Under Wine the rename goes by the folder's path as it was opened, so it
  // is made only while that path leads here, which narrows the moment a
  // path re-pointed meanwhile takes the file elsewhere to the rename's own
  // two lookups; a path re-pointed and back is waited for a while.
  NTSTATUS status = static_cast<NTSTATUS>(0xC000003A);  // STATUS_OBJECT_PATH_NOT_FOUND
  for (unsigned attempt = 0;; ++attempt) {
    if (PathLeadsHere()) {
      IO_STATUS_BLOCK io;
      status =
          NtSetInformationFile(file, &io, info, static_cast<ULONG>(size), FileRenameInformation);
    }
    if (!IsNotFound(status) || attempt + 1 >= kFolderMovedAttempts) break;
    PauseBeforeTry(attempt + 1);
  }
  if (status < 0) {
    *error = ErrorOf(status);
    return Rename::kFailed;
  }
  // Wine renames by the folder's path as it was opened: a path re-pointed
  // at that instant takes the file elsewhere, which only this look shows.
  DWORD look_error = 0;
  const HANDLE result = OpenEntry(file_name_, FILE_READ_ATTRIBUTES,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, FILE_OPEN,
                                  FILE_OPEN_REPARSE_POINT, &look_error);
  const std::optional<std::int64_t> there =
      result != INVALID_HANDLE_VALUE ? IndexOf(result) : std::nullopt;
  if (result != INVALID_HANDLE_VALUE) CloseHandle(result);
  if (there == ours) return Rename::kDone;
  *error = ERROR_PATH_NOT_FOUND;
  return Rename::kMisplaced;
}

// Removes the temporary `name` if it is, by the handle it was checked
// through, one of ours gone stale: a plain file with one name, in this
// folder by its final path, old (or younger, with its process gone:
// `process_gone`), and holding nothing or one whole answer. Under Wine a
// Unix symbolic link looks like a plain file even to FILE_OPEN_REPARSE_POINT,
// and deleting it removes its target; only its final path, which is the
// target's, gives it away (measured). No sharing: a run still writing its
// own temporary keeps it open, and it is left alone.
void ResultFolder::RemoveIfStaleTemporary(const std::string& name, unsigned long long now,
                                          bool process_gone) const {
  DWORD error = 0;
  const HANDLE opened = OpenEntry(name, GENERIC_READ | DELETE, 0, FILE_OPEN,
                                  FILE_NON_DIRECTORY_FILE | FILE_OPEN_REPARSE_POINT, &error);
  if (opened == INVALID_HANDLE_VALUE) return;
  struct Closer {
    HANDLE handle;
    ~Closer() { CloseHandle(handle); }
  } file{opened};
  const std::optional<BY_HANDLE_FILE_INFORMATION> information = InformationOf(file.handle);
  if (!information || (information->dwFileAttributes & kNotPlainFile) != 0 ||
      information->nNumberOfLinks != 1 || information->nFileSizeHigh != 0 ||
      !CouldBeOurTemporarySize(information->nFileSizeLow) ||
      !OlderThan(Ticks(information->ftLastWriteTime), now, kOrphanedTemporarySeconds) ||
      (!process_gone &&
       !OlderThan(Ticks(information->ftLastWriteTime), now, kStaleTemporarySeconds))) {
    return;
  }
  const std::optional<std::string> final_path = FinalPathOf(file.handle);
  std::string wanted = *final_path_;
  if (!wanted.empty() && wanted.back() != '\\') wanted += '\\';
  wanted += name;
  if (!final_path || !SamePathIgnoringCase(*final_path, wanted)) return;
  char bytes[kLongestResultText + 1];
  DWORD read = 0;
  if (ReadFile(file.handle, bytes, sizeof bytes, &read, nullptr) == FALSE ||
      read != information->nFileSizeLow || !CouldBeOurTemporary(std::string_view(bytes, read))) {
    return;
  }
  FILE_DISPOSITION_INFO disposition = {TRUE};
  SetFileInformationByHandle(file.handle, FileDispositionInfo, &disposition, sizeof disposition);
}

// Every name the listing gives is judged by what the listing says of it
// (form, kind, size, age), which costs no open; only a name that passes
// costs one, so that fresh, foreign, read-only and misshapen names never
// use up a run's opens, however many there are and wherever they sort.
void ResultFolder::RemoveStaleTemporaries() const {
  if (!Valid() || !final_path_) return;
  const std::wstring mask = Wide(file_name_ + ".*.tmp");
  UNICODE_STRING counted_mask = Counted(mask);
  std::vector<std::uint64_t> buffer(kListingBytes / sizeof(std::uint64_t));
  const auto* bytes = reinterpret_cast<const unsigned char*>(buffer.data());
  FILETIME now_time;
  GetSystemTimeAsFileTime(&now_time);
  const std::uint64_t now = Ticks(now_time);
  unsigned listed = 0;
  unsigned opens = 0;
  for (bool first = true;; first = false) {
    IO_STATUS_BLOCK io;
    const NTSTATUS status = NtQueryDirectoryFile(
        handle_, nullptr, nullptr, nullptr, &io, buffer.data(), kListingBytes,
        FileFullDirectoryInformation, FALSE, first ? &counted_mask : nullptr, first);
    if (status != 0) return;  // no more names, or none at all
    for (std::size_t offset = 0;;) {
      const auto* entry = reinterpret_cast<const FILE_FULL_DIR_INFORMATION*>(bytes + offset);
      if (++listed > kSweepListedPerRun) return;
      const std::optional<std::string> name =
          AsciiName(entry->FileName, entry->FileNameLength / sizeof(WCHAR));
      if (name && (entry->FileAttributes & kNotPlainFile) == 0 && entry->EndOfFile.QuadPart >= 0 &&
          CouldBeOurTemporarySize(static_cast<std::uint64_t>(entry->EndOfFile.QuadPart)) &&
          OlderThan(static_cast<std::uint64_t>(entry->LastWriteTime.QuadPart), now,
                    kOrphanedTemporarySeconds) &&
          IsTemporaryNameOf(*name, file_name_, true)) {
        // Each open counts, of the file or of the process its name gives.
        const bool young = !OlderThan(static_cast<std::uint64_t>(entry->LastWriteTime.QuadPart),
                                      now, kStaleTemporarySeconds);
        if (opens + (young ? 2 : 1) > kSweepOpensPerRun) return;
        opens += young ? 2 : 1;
        if (!young || ProcessIsGone(*name, file_name_.size())) {
          RemoveIfStaleTemporary(*name, now, young);
        }
      }
      if (entry->NextEntryOffset == 0) break;
      offset += entry->NextEntryOffset;
    }
  }
}

void FolderTemporary::Close() {
  if (handle_ == INVALID_HANDLE_VALUE) return;
  const std::optional<std::int64_t> ours = IndexOf(handle_);
  CloseHandle(handle_);
  handle_ = INVALID_HANDLE_VALUE;
  if (!ours) return;
  // Still under its name through the folder's handle: removed again by a
  // handle that has a name (see CreateNew), until it is gone.
  for (unsigned attempt = 0; attempt < kFolderMovedAttempts; ++attempt) {
    DWORD error = 0;
    const HANDLE left =
        folder_.OpenEntry(name_, DELETE | FILE_READ_ATTRIBUTES,
                          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, FILE_OPEN,
                          FILE_NON_DIRECTORY_FILE | FILE_OPEN_REPARSE_POINT, &error);
    if (left == INVALID_HANDLE_VALUE) return;
    const bool same = IndexOf(left) == ours;
    FILE_DISPOSITION_INFO disposition = {TRUE};
    if (same && FinalPathOf(left)) {
      SetFileInformationByHandle(left, FileDispositionInfo, &disposition, sizeof disposition);
    }
    CloseHandle(left);
    if (!same) return;
    PauseBeforeTry(attempt + 1);
  }
}

}  // namespace tamblewick
