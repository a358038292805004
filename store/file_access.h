#pragma once
// The few file operations the store needs, each a value or one failure text. A write either
// leaves the earlier file whole or the new one whole, whatever moment the process or the machine
// stops at.
#include <functional>
#include <optional>
#include <string>

#include "common/result.h"

namespace dorvex::store {

// The moments of an atomic write, for tests that stop the process at each.
enum class WriteStep { temporary_opened, half_written, written_and_synced, renamed };

class FileAccess {
 public:
  virtual ~FileAccess() = default;
  // Creates the folder (and its parents) readable by the user alone; an existing folder is made
  // so. Fails with a text naming the folder.
  virtual Status make_private_folder(const std::string& folder) = 0;
  // The whole file; nullopt when there is none. Fails when it exists but cannot be read.
  virtual Result<std::optional<std::string>> read(const std::string& path) = 0;
  // Replaces the file with `bytes` readable by the user alone: a new file beside it, flushed to
  // the disk, renamed over the old one, and the folder flushed. `at_step` hears each moment.
  virtual Status write_atomically(const std::string& path, const std::string& bytes,
                                  const std::function<void(WriteStep)>& at_step = {}) = 0;
  // Moves the file out of the way under a new name beside it; answers that name.
  virtual Result<std::string> move_aside(const std::string& path) = 0;
  // Deletes the file and flushes its folder; a file that is not there is no failure.
  virtual Status remove(const std::string& path) = 0;
};

}  // namespace dorvex::store
