// The sign-in answer mapping over any status and body, carried to the page in the bridge's
// envelope; and the request body over any pair of credentials.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "host/bridge.h"
#include "service/auth_answer.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  using dorvex::Json;
  const long status = ((data[0] << 8) | data[1]) % 1000;
  const std::string_view body(reinterpret_cast<const char*>(data) + 2, size - 2);

  const dorvex::Result<std::string> answer = dorvex::auth_answer(status, body);
  const bool success_status = status >= 200 && status <= 299;
  FUZZ_CHECK(!answer.has_value() || success_status);
  if (!answer && success_status) {
    FUZZ_CHECK(answer.error() == dorvex::kBodyFailure || answer.error() == "Нет токена в ответе");
  }
  // Whatever the service sent, the page gets one well-formed envelope holding that text.
  const dorvex::CommandAnswer wire = answer ? dorvex::CommandAnswer(Json(answer.value()))
                                            : dorvex::CommandAnswer(dorvex::fail(answer.error()));
  const Json envelope = Json::parse(dorvex::encode_answer(wire), nullptr, false);
  FUZZ_CHECK(envelope.is_object() && envelope["ok"].is_boolean());
  FUZZ_CHECK(envelope["ok"].get<bool>() == answer.has_value());
  FUZZ_CHECK(envelope[answer ? "value" : "error"] == (answer ? answer.value() : answer.error()));

  // The same bytes as credentials: the body is always one JSON object of exactly these two.
  const std::size_t split = body.find('\0');
  const std::string email(body.substr(0, split));
  const std::string password(split == std::string_view::npos ? "" : body.substr(split + 1));
  const Json request = Json::parse(dorvex::auth_request_body(email, password), nullptr, false);
  FUZZ_CHECK(request.is_object() && request.size() == 2);
  FUZZ_CHECK(request["email"].is_string() && request["password"].is_string());
  const auto valid_utf8 = [](const std::string& text) {
    try {
      (void)Json(text).dump();
      return true;
    } catch (const Json::type_error&) {
      return false;
    }
  };
  if (valid_utf8(email)) FUZZ_CHECK(request["email"] == email);
  if (valid_utf8(password)) FUZZ_CHECK(request["password"] == password);
  return 0;
}
