#pragma once
#include <string>
#include <string_view>

#include "common/result.h"

namespace dorvex {

// POST {email, password} to api_origin + "/auth/login" / "/auth/register". Answers the access
// token or one failure text for the user. Blocking: runs on a worker thread.
Result<std::string> api_login(std::string_view api_origin, const std::string& email,
                              const std::string& password);
Result<std::string> api_register(std::string_view api_origin, const std::string& email,
                                 const std::string& password);

}  // namespace dorvex
