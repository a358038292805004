#include "host/bridge.h"

#include <gtest/gtest.h>

namespace dorvex {
namespace {

TEST(Bridge, CommandTableNamesThreadsAndArguments) {
  struct Row {
    const char* name;
    CommandThread thread;
    std::vector<std::string_view> args;
  };
  for (const Row& row :
       std::vector<Row>{{"inject_text", CommandThread::main, {"text"}},
                        {"api_login", CommandThread::pool, {"email", "password"}},
                        {"api_register", CommandThread::pool, {"email", "password"}},
                        {"hide_login", CommandThread::pool, {}},
                        {"start_drag", CommandThread::pool, {}}}) {
    const CommandSpec* c = find_command(row.name);
    ASSERT_NE(c, nullptr) << row.name;
    EXPECT_EQ(c->thread, row.thread) << row.name;
    EXPECT_EQ(c->args, row.args) << row.name;
  }
  for (const char* other : {"API_LOGIN", "api_login ", "open_external", "set_window_size", ""})
    EXPECT_EQ(find_command(other), nullptr) << other;
  EXPECT_EQ(command_not_found("frobnicate"), "Command frobnicate not found");
}

TEST(Bridge, ArgumentDecodingTexts) {
  struct Row {
    const char* command;
    const char* args;
    const char* error;  // nullptr: decodes
  };
  const Row rows[] = {
      {"api_login", R"({})",
       "invalid args `email` for command `api_login`: command api_login missing required key "
       "email"},
      {"api_login", R"({"email":"a@b.c"})",
       "invalid args `password` for command `api_login`: command api_login missing required key "
       "password"},
      {"api_register", R"({"password":"x"})",
       "invalid args `email` for command `api_register`: command api_register missing required key "
       "email"},
      {"api_login", R"({"email":5,"password":"x"})",
       "invalid args `email` for command `api_login`: invalid type: integer `5`, expected a "
       "string"},
      {"api_login", R"({"email":"a","password":null})",
       "invalid args `password` for command `api_login`: invalid type: null, expected a string"},
      {"inject_text", R"({"text":["a"]})",
       "invalid args `text` for command `inject_text`: invalid type: sequence, expected a string"},
      {"inject_text", R"(null)",
       "invalid args `text` for command `inject_text`: command inject_text missing required key "
       "text"},
      {"inject_text", R"({"text":""})", nullptr},
      {"api_login", R"({"password":"p","email":"e","extra":1})", nullptr},
      {"hide_login", R"({"anything":1})", nullptr},
  };
  for (const Row& row : rows) {
    auto decoded = decode_string_args(*find_command(row.command), Json::parse(row.args));
    if (row.error) {
      ASSERT_FALSE(decoded) << row.args;
      EXPECT_EQ(decoded.error(), row.error);
    } else {
      EXPECT_TRUE(decoded) << row.args;
    }
  }
  auto ordered = decode_string_args(*find_command("api_login"),
                                    Json::parse(R"({"password":"p","email":"e"})"));
  EXPECT_EQ(ordered.value(), (std::vector<std::string>{"e", "p"}));
}

TEST(Bridge, EventNames) {
  for (const char* ok : {"hotkey-pressed", "login-success", "a/b:c_d", "X9"})
    EXPECT_TRUE(is_valid_event_name(ok)) << ok;
  for (const char* bad : {"", "login success", "a.b", "ev\"); alert(1); (\"", "событие", "a\n"})
    EXPECT_FALSE(is_valid_event_name(bad)) << bad;
}

TEST(Bridge, OpenExternalAddresses) {
  for (const char* ok : {"https://dorvex.ru/forgot-password", "http://a1", "https://_x",
                         "mailto:help@dorvex.ru", "tel:88005553535", "https://x/ with spaces"})
    EXPECT_TRUE(is_openable_address(ok)) << ok;
  for (const char* bad :
       {"file:///etc/passwd", "https://", "https://a", "https:///x", "javascript:alert(1)",
        "HTTPS://dorvex.ru", "ftp://dorvex.ru", " https://dorvex.ru", "mailto:", "tel:+7800",
        "https://a\nb", "/usr/bin/xterm", "dorvex://localhost/login.html"})
    EXPECT_FALSE(is_openable_address(bad)) << bad;
}

TEST(Bridge, AnswerEnvelope) {
  EXPECT_EQ(encode_answer(Json("tok")), R"({"ok":true,"value":"tok"})");
  EXPECT_EQ(encode_answer(Json(nullptr)), R"({"ok":true,"value":null})");
  EXPECT_EQ(encode_answer(fail("Ошибка")), R"({"error":"Ошибка","ok":false})");
  // Invalid UTF-8 from a service never breaks the envelope.
  EXPECT_TRUE(Json::accept(encode_answer(fail(std::string("bad \xff byte")))));
}

}  // namespace
}  // namespace dorvex
