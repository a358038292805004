/*
 * Does the store's file operations with Win32 calls, taking UTF-8 paths and widening them for each
 * call. A write fills a neighbour of the target ending in .new, flushes and closes it, then moves
 * it over the target, so the old contents stay in place until the new ones are complete. Failures
 * become texts that carry the GetLastError number. No state is held between calls, and the
 * target's folder has to exist before a write.
 */
#include "store/platform/windows/win32_files.h"

#include <memory>

#include "store/platform_files.h"

#include <windows.h>

#include <algorithm>
#include <chrono>
#include <string_view>

#include "common/platform/windows/wide_text.h"

namespace dorvex::store {
namespace {

std::wstring wide(const std::string& utf8) { return wide_text(utf8); }

// Takes the thread's last error when called, so it belongs directly after the failed call, ahead
// of any CloseHandle or DeleteFileW.
std::string why(std::string_view what, const std::string& path) {
  return std::string(what) + " " + path + ": error " + std::to_string(GetLastError());
}

bool write_all(HANDLE file, std::string_view bytes) {
  while (!bytes.empty()) {
    DWORD written = 0;
    // WriteFile takes a 32-bit length while the text has a size_t one. Capping a chunk at 1 MiB
    // keeps the cast from cutting the size, and the loop sends the rest: 2.5 MiB goes out in three
    // calls.
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 20));
    if (!WriteFile(file, bytes.data(), chunk, &written, nullptr) || written == 0) return false;
    bytes.remove_prefix(written);
  }
  return true;
}

}  // namespace

Status Win32Files::make_private_folder(const std::string& folder) {
  std::string so_far;
  for (std::size_t i = 0; i <= folder.size(); ++i) {
    // Both separators end a level, and so does the end of the string. For "C:\a\b" the pieces are
    // "C:", "C:\a" and "C:\a\b"; the bare drive is skipped below because it cannot be created.
    if (i < folder.size() && folder[i] != '\\' && folder[i] != '/') continue;
    so_far = folder.substr(0, i);
    if (so_far.empty() || so_far.back() == ':') continue;
    if (!CreateDirectoryW(wide(so_far).c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS)
      return fail(why("cannot create", so_far));
  }
  // ERROR_ALREADY_EXISTS is also given for a plain file, so the result is checked to be a folder
  // before success is reported.
  const DWORD attributes = GetFileAttributesW(wide(folder).c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_DIRECTORY))
    return fail(why("cannot use the folder", folder));
  return {};
}

Result<std::optional<std::string>> Win32Files::read(const std::string& path) {
  HANDLE file = CreateFileW(wide(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    // A missing file, or a missing folder on the way to it, is a success without a value rather
    // than a failure.
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND)
      return std::optional<std::string>{};
    return fail(why("cannot read", path));
  }
  std::string bytes;
  char buffer[16384];
  DWORD got = 0;
  bool ok = true;
  // ReadFile reports the end of the file as success with zero bytes, so ok tells a finished read
  // from a broken one after the loop.
  while ((ok = ReadFile(file, buffer, sizeof buffer, &got, nullptr) != FALSE) && got > 0)
    bytes.append(buffer, got);
  const std::string failure = ok ? std::string() : why("cannot read", path);
  CloseHandle(file);
  if (!ok) return fail(failure);
  return std::optional<std::string>(std::move(bytes));
}

Status Win32Files::write_atomically(const std::string& path, const std::string& bytes,
                                    const std::function<void(WriteStep)>& at_step) {
  auto step = [&at_step](WriteStep s) {
    if (at_step) at_step(s);
  };
  const std::string temporary = path + ".new";
  // Share mode 0 keeps others from opening the temporary file while it is being written, and
  // CREATE_ALWAYS empties one left by an earlier run.
  HANDLE file = CreateFileW(wide(temporary).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return fail(why("cannot write", temporary));
  step(WriteStep::temporary_opened);
  const std::string_view all(bytes);
  bool ok = write_all(file, all.substr(0, all.size() / 2));
  step(WriteStep::half_written);
  // Flushed before the move, so the target's name is not given to contents that are still only in
  // the cache.
  ok = ok && write_all(file, all.substr(all.size() / 2)) && FlushFileBuffers(file);
  const std::string failure = ok ? std::string() : why("cannot write", temporary);
  // The handle has to be closed before the delete or the move below, since it was opened without
  // sharing and would block both.
  CloseHandle(file);
  if (!ok) {
    DeleteFileW(wide(temporary).c_str());
    return fail(failure);
  }
  step(WriteStep::written_and_synced);
  // Without MOVEFILE_REPLACE_EXISTING the move would fail as soon as the target exists, which is
  // the usual case. MOVEFILE_WRITE_THROUGH makes the call return only once the move is on the
  // disk.
  if (!MoveFileExW(wide(temporary).c_str(), wide(path).c_str(),
                   MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    const std::string text = why("cannot replace", path);
    DeleteFileW(wide(temporary).c_str());
    return fail(text);
  }
  step(WriteStep::renamed);
  return {};
}

Result<std::string> Win32Files::move_aside(const std::string& path) {
  const auto stamp = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  const std::string aside = path + ".unreadable-" + std::to_string(stamp);
  // The replace flag is left out here: if the name is already taken the move fails, and the copy
  // set aside earlier keeps its bytes.
  if (!MoveFileExW(wide(path).c_str(), wide(aside).c_str(), MOVEFILE_WRITE_THROUGH))
    return fail(why("cannot move aside", path));
  return aside;
}

Status Win32Files::remove(const std::string& path) {
  if (!DeleteFileW(wide(path).c_str())) {
    const DWORD error = GetLastError();
    // Deleting what is not there counts as done, so a repeated remove succeeds.
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return {};
    return fail(why("cannot delete", path));
  }
  return {};
}

std::unique_ptr<FileAccess> platform_files() { return std::make_unique<Win32Files>(); }

}  // namespace dorvex::store
