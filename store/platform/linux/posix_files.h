#pragma once
#include "store/file_access.h"

namespace dorvex::store {

// Files on a POSIX file system: 0700 folders, 0600 files, fsync of the file and its folder.
class PosixFiles final : public FileAccess {
 public:
  Status make_private_folder(const std::string& folder) override;
  Result<std::optional<std::string>> read(const std::string& path) override;
  Status write_atomically(const std::string& path, const std::string& bytes,
                          const std::function<void(WriteStep)>& at_step = {}) override;
  Result<std::string> move_aside(const std::string& path) override;
  Status remove(const std::string& path) override;
};

}  // namespace dorvex::store
