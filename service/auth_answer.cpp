/*
 * Turns the sign-in data into JSON and a received status and body back into a result. Both
 * functions work on their arguments alone and share no state.
 */
#include "service/auth_answer.h"

#include <nlohmann/json.hpp>

namespace dorvex {

std::string auth_request_body(const std::string& email, const std::string& password) {
  nlohmann::ordered_json body;
  body["email"] = email;
  body["password"] = password;
  return body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

Result<std::string> auth_answer(long status, std::string_view body) {
  const auto value = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  // Checked before the status, so a 502 with "Bad Gateway" gives kBodyFailure and not "Ошибка".
  if (value.is_discarded()) return fail(std::string(kBodyFailure));

  // A success status never looks at `detail`, a failure status never at `access_token`.
  const bool success = status >= 200 && status <= 299;
  const char* member = success ? "access_token" : "detail";
  // Valid JSON such as null or a list falls through to the fixed texts.
  if (value.is_object()) {
    const auto it = value.find(member);
    if (it != value.end() && it->is_string()) {
      const auto& text = it->get_ref<const std::string&>();
      if (success) return text;
      return fail(text);
    }
  }
  return fail(success ? "Нет токена в ответе" : "Ошибка");
}

}  // namespace dorvex
