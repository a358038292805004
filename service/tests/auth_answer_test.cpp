// The answer mapping on its own: (status, body) to token or failure text, no network.
#include <gtest/gtest.h>

#include "service/auth_answer.h"

namespace {

struct Case {
  long status;
  std::string body;
  bool success;
  std::string text;  // the token, or the failure text
};

TEST(AuthAnswer, StatusAndBodyDecideTheAnswer) {
  const Case cases[] = {
      // Status range edges: only 200 to 299 read `access_token`.
      {200, R"({"access_token":"t"})", true, "t"},
      {299, R"({"access_token":"t"})", true, "t"},
      {199, R"({"access_token":"t","detail":"d"})", false, "d"},
      {300, R"({"access_token":"t"})", false, "Ошибка"},
      {302, R"({"detail":"moved"})", false, "moved"},
      // Any JSON value parses; only an object with the right member type counts.
      {200, " \n{\"access_token\" : \"t\"}\n ", true, "t"},
      {200, R"("access_token")", false, "Нет токена в ответе"},
      {200, "null", false, "Нет токена в ответе"},
      {200, R"({"access_token":null})", false, "Нет токена в ответе"},
      {200, R"({"data":{"access_token":"t"}})", false, "Нет токена в ответе"},
      {401, R"("Неверный пароль")", false, "Ошибка"},
      {401, R"({"detail":{"msg":"x"}})", false, "Ошибка"},
      {401, R"({"detail":17})", false, "Ошибка"},
      {401, R"({"detail":"line\nbreak \u00e9"})", false, "line\nbreak é"},
      // Not JSON comes before any status rule, also on failure statuses.
      {401, "", false, "error decoding response body"},
      {200, R"({"access_token":"t"} trailing)", false, "error decoding response body"},
      {200, R"({"access_token":"t",})", false, "error decoding response body"},
      {200, "{\"access_token\":\"\xff\"}", false, "error decoding response body"},
      {502, "Bad Gateway", false, "error decoding response body"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
    const auto answer = dorvex::auth_answer(c.status, c.body);
    ASSERT_EQ(answer.has_value(), c.success);
    EXPECT_EQ(c.success ? answer.value() : answer.error(), c.text);
  }
}

TEST(AuthAnswer, BodyReplacesBytesThatAreNotUtf8) {
  EXPECT_EQ(dorvex::auth_request_body("a\xff@b", "p"),
            "{\"email\":\"a\xEF\xBF\xBD@b\",\"password\":\"p\"}");
}

}  // namespace
