#pragma once
#include "store/file_access.h"

namespace dorvex::store {

// Files on Windows. The profile folder sits in the user's local application data, whose
// inherited access list already admits the user alone; the files inherit it.
class Win32Files final : public FileAccess {
 public:
  Status make_private_folder(const std::string& folder) override;
  Result<std::optional<std::string>> read(const std::string& path) override;
  Status write_atomically(const std::string& path, const std::string& bytes,
                          const std::function<void(WriteStep)>& at_step = {}) override;
  Result<std::string> move_aside(const std::string& path) override;
  Status remove(const std::string& path) override;
};

}  // namespace dorvex::store
