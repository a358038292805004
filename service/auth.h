#pragma once
#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "common/result.h"

namespace dorvex {

// Bounds of one request, so that a service that accepts and never answers cannot keep the
// sign-in page busy for good. A limit that is reached fails like a connection failure, followed by
// curl's reason; a body over max_body fails as a body that cannot be read.
struct RequestLimits {
  std::chrono::milliseconds connect{10'000};
  std::chrono::milliseconds overall{30'000};
  std::size_t max_body = 1024 * 1024;
};

// POST {email, password} to api_origin + "/auth/login" / "/auth/register". Answers the access
// token or one failure text for the user. Blocking: runs on a worker thread.
Result<std::string> api_login(std::string_view api_origin, const std::string& email,
                              const std::string& password, const RequestLimits& limits = {});
Result<std::string> api_register(std::string_view api_origin, const std::string& email,
                                 const std::string& password, const RequestLimits& limits = {});

}  // namespace dorvex
