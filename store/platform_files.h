#pragma once
// The file backend of the platform this program is built for.
#include <memory>

#include "store/file_access.h"

namespace dorvex::store {

std::unique_ptr<FileAccess> platform_files();

}  // namespace dorvex::store
