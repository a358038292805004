/*
 * Reads and replaces one small file through the FileAccess its caller provides.
 */
#include "store/kept_token.h"

#include <utility>

namespace dorvex::store {

// path_ is built from folder_, not the moved-from parameter, so folder_ must stay declared before
// path_.
KeptToken::KeptToken(FileAccess& files, std::string folder, std::string name)
    : files_(files), folder_(std::move(folder)), path_(folder_ + "/" + name) {}

Result<std::string> KeptToken::read() const {
  auto kept = files_.read(path_);
  if (!kept) return fail(kept.error());
  return kept.value().value_or(std::string());
}

Status KeptToken::keep(const std::string& token) {
  if (Status made = files_.make_private_folder(folder_); !made) return made;
  return files_.write_atomically(path_, token);
}

}  // namespace dorvex::store
