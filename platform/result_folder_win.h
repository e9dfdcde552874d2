// The result file's folder on Windows, opened once: the checks of the
// existing result, the temporary's creation, the rename over the result and
// the sweep of stale temporaries all act relative to its handle, so that a
// folder re-pointed while a run goes on does not receive the run's answer.
#pragma once

#include <windows.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

namespace tamblewick {

class ResultFolder {
 public:
  // Opens the folder of the file at `path` (a full path, or a bare name in
  // the current folder). The handle is kept only where the folder's path,
  // looked up again, leads to it, and where that folder is the executable's
  // own, where the executable's name in it is the file that the
  // executable's path gives: a folder re-pointed meanwhile is opened again.
  explicit ResultFolder(const std::string& path);
  ResultFolder(const ResultFolder&) = delete;
  ResultFolder& operator=(const ResultFolder&) = delete;
  ~ResultFolder();

  bool Valid() const { return handle_ != INVALID_HANDLE_VALUE; }
  // The file's name in the folder, no path.
  const std::string& FileName() const { return file_name_; }
  // Volume and file index of the folder, for the lock of the replace.
  const std::optional<BY_HANDLE_FILE_INFORMATION>& Identity() const { return identity_; }

  // The attributes of the entry `name`, as it is (a link not followed);
  // nothing when there is none.
  std::optional<DWORD> AttributesOf(const std::string& name) const;

  // Creates the file `name`, which must not exist, for writing and deleting,
  // shared for reading only; INVALID_HANDLE_VALUE and `error` if it cannot
  // (ERROR_FILE_EXISTS when the name is taken).
  HANDLE CreateNew(const std::string& name, DWORD* error) const;

  // Renames the file open on `file` to the result's name here, replacing
  // it. kMisplaced: the platform renamed it by a path that led elsewhere
  // (under Wine a rename goes by the folder's path as it was opened), so
  // the file now replaces another folder's; it must not be deleted then.
  enum class Rename { kDone, kFailed, kMisplaced };
  Rename RenameOverResult(HANDLE file, DWORD* error) const;

  // Removes temporaries of earlier runs that were killed before they could
  // remove their own, judging each entry by the listing before opening it.
  void RemoveStaleTemporaries() const;

 private:
  bool Open(const std::string& folder_path, const std::string& executable_name,
            const std::optional<std::int64_t>& executable);
  bool PathLeadsHere() const;
  HANDLE OpenEntry(const std::string& name, ACCESS_MASK access, ULONG share, ULONG disposition,
                   ULONG options, DWORD* error) const;
  void RemoveIfStaleTemporary(const std::string& name, unsigned long long now,
                              bool process_gone) const;

  friend class FolderTemporary;

  HANDLE handle_ = INVALID_HANDLE_VALUE;
  std::string file_name_;
  std::optional<BY_HANDLE_FILE_INFORMATION> identity_;
  std::optional<std::string> final_path_;
};

// A temporary created in a ResultFolder, open. Closing it also makes sure
// it is gone from the folder, unless it was renamed: under Wine a file
// marked for deletion is removed by the path it was opened by when its
// handle closes, and a folder re-pointed then keeps it (measured).
class FolderTemporary {
 public:
  FolderTemporary(const ResultFolder& folder, HANDLE handle, std::string name)
      : folder_(folder), handle_(handle), name_(std::move(name)) {}
  FolderTemporary(const FolderTemporary&) = delete;
  FolderTemporary& operator=(const FolderTemporary&) = delete;
  ~FolderTemporary() { Close(); }
  HANDLE Get() const { return handle_; }
  void Close();

 private:
  const ResultFolder& folder_;
  HANDLE handle_;
  std::string name_;
};

}  // namespace tamblewick
