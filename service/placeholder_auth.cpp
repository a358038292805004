/*
 * Answers both sign-in calls at once with a fixed failure text, ignoring the arguments and sending
 * nothing.
 */
#include "service/auth.h"

namespace dorvex {
Result<std::string> api_login(std::string_view, const std::string&, const std::string&) {
  return fail("api_login is not available yet");
}
Result<std::string> api_register(std::string_view, const std::string&, const std::string&) {
  return fail("api_register is not available yet");
}
}  // namespace dorvex
