#pragma once
// A single-use token a desktop hands out (its consent to remote input, say), kept in the profile
// for the next start and replaced by the new one each time it is spent. Only the user can read it.
#include <string>

#include "common/result.h"
#include "store/file_access.h"

namespace dorvex::store {

class KeptToken {
 public:
  KeptToken(FileAccess& files, std::string folder, std::string name);

  // The token kept last; empty when none was kept. Fails when the file exists but cannot be read.
  Result<std::string> read() const;
  // Replaces the kept token, making the folder if need be. Fails with a text naming the file.
  Status keep(const std::string& token);

 private:
  FileAccess& files_;
  std::string folder_;
  std::string path_;
};

}  // namespace dorvex::store
