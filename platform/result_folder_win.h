// The result file's folder on Windows, opened once: the checks of the
// existing result, the temporary's creation, the rename over the result and
// the sweep of stale temporaries all act relative to its handle, so that a
// folder re-pointed while a run goes on does not receive the run's answer.
#pragma once

#include <windows.h>

#include <optional>
#include <string>

namespace tamblewick {

class ResultFolder {
 public:
  // Opens the folder of the file at `path` (a full path, or a bare name in
  // the current folder). Where that folder is the executable's own, only a
  // handle through which the executable's file name leads to the running
  // executable's file is kept: a folder re-pointed between the two looks is
  // opened again.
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

  // Deletes the plain file `name`, if there is one.
  void Remove(const std::string& name) const;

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
            const std::optional<BY_HANDLE_FILE_INFORMATION>& executable);
  HANDLE OpenEntry(const std::string& name, ACCESS_MASK access, ULONG share, ULONG disposition,
                   ULONG options, DWORD* error) const;
  void RemoveIfStaleTemporary(const std::string& name, unsigned long long now,
                              bool process_gone) const;

  HANDLE handle_ = INVALID_HANDLE_VALUE;
  std::string file_name_;
  std::optional<BY_HANDLE_FILE_INFORMATION> identity_;
  std::optional<std::string> final_path_;
};

}  // namespace tamblewick
