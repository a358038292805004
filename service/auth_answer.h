#pragma once
// What the sign-in requests send and how an answer of the account service becomes a token or a
// failure text. Pure: no network, so every rule is testable from (status, body) alone.
#include <string>
#include <string_view>

#include "common/result.h"

namespace dorvex {

// {"email":…,"password":…} in that order, compact, non-ASCII as raw UTF-8. Never fails: bytes
// that are not valid UTF-8 (the bridge's decoder does not produce them) become U+FFFD.
std::string auth_request_body(const std::string& email, const std::string& password);

// The answer for a response whose head arrived and whose body was read whole: the token on a 2xx
// with a string `access_token`, otherwise the failure text for the user.
Result<std::string> auth_answer(long status, std::string_view body);

// Failure texts that the HTTP layer produces itself.
inline constexpr std::string_view kConnectFailurePrefix = "Ошибка подключения: ";
inline constexpr std::string_view kBodyFailure = "error decoding response body";

}  // namespace dorvex
