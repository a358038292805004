// api_login / api_register over WinHTTP against the account-service stand-in on 127.0.0.1
// (service/tests/auth_test_server.py, started by with_auth_server.sh). The answer mapping itself
// is tested apart from any transport; here only what the transport can break: the request that
// leaves, the status and body that come back, and requests that get no answer.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "service/auth.h"
#include "test_support/text.h"

using dorvex::test::hex;

namespace {

int port(int which) {
  const char* ports = std::getenv("AUTH_TEST_PORTS");
  std::istringstream in(ports != nullptr ? ports : "");
  int value = 0;
  for (int i = 0; i <= which; ++i) in >> value;
  return value;
}

std::string origin(const std::string& prefix) {
  return "http://127.0.0.1:" + std::to_string(port(0)) + prefix;
}

std::string reply(int status, std::string_view body, std::string_view content_type = {}) {
  std::string prefix = "/reply/" + std::to_string(status) + "/" + hex(body);
  if (!content_type.empty()) prefix += "/" + hex(content_type);
  return prefix;
}

// The server's record of the last request, as its JSON text; taken away once read.
std::string last_request() {
  const char* dir = std::getenv("AUTH_TEST_DIR");
  const std::string path = std::string(dir != nullptr ? dir : ".") + "\\last.json";
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  in.close();
  std::remove(path.c_str());
  return text.str();
}

using Answer = dorvex::Result<std::string>;
Answer token(std::string t) { return Answer(std::move(t)); }
Answer failure(std::string text) { return dorvex::fail(std::move(text)); }

std::string shown(const Answer& answer) {
  return answer ? "token " + answer.value() : "failure " + answer.error();
}

class WinHttpAuth : public testing::Test {
 protected:
  void SetUp() override {
    if (port(0) == 0) GTEST_SKIP() << "no account-service stand-in (run through ctest)";
  }
};

TEST_F(WinHttpAuth, StatusAndBodyReachTheAnswerMapping) {
  struct Case {
    std::string name, prefix;
    Answer expected;
  };
  const Case cases[] = {
      {"200 with a token", reply(200, R"({"access_token":"tok-1"})"), token("tok-1")},
      {"401 with a string detail", reply(401, R"({"detail":"Неверный пароль"})"),
       failure("Неверный пароль")},
      {"422 with a list detail", reply(422, R"({"detail":[{"msg":"field required"}]})"),
       failure("Ошибка")},
      {"500 with HTML", reply(500, "<html><body>500</body></html>", "text/html"),
       failure("error decoding response body")},
      {"204 with no body", reply(204, ""), failure("error decoding response body")},
      {"200 with a body that breaks off", "/truncate", failure("error decoding response body")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Answer login = dorvex::api_login(origin(c.prefix), "user@example.com", "пароль🔑");
    EXPECT_EQ(shown(login), shown(c.expected));
    const std::string request = last_request();
    EXPECT_NE(request.find("\"path\": \"" + c.prefix + "/auth/login\""), std::string::npos)
        << request;
    const Answer registered = dorvex::api_register(origin(c.prefix), "user@example.com", "пароль🔑");
    EXPECT_EQ(shown(registered), shown(c.expected));
    EXPECT_NE(last_request().find("/auth/register\""), std::string::npos);
  }
}

TEST_F(WinHttpAuth, TheRequestIsOneJsonPost) {
  const std::string prefix = reply(200, R"({"access_token":"t"})");
  ASSERT_TRUE(dorvex::api_login(origin(prefix), " a\"b@x ", "пароль🔑"));
  const std::string request = last_request();
  EXPECT_NE(request.find("\"method\": \"POST\""), std::string::npos) << request;
  EXPECT_NE(request.find("[\"Content-Type\", \"application/json\"]"), std::string::npos) << request;
  // {"email":" a\"b@x ","password":"пароль🔑"} as UTF-8, unchanged.
  const std::string body = R"({"email":" a\"b@x ","password":"пароль🔑"})";
  EXPECT_NE(request.find("\"body_hex\": \"" + hex(body) + "\""), std::string::npos) << request;
}

TEST_F(WinHttpAuth, RequestsThatGetNoAnswerFailWithTheAddress) {
  const std::string refused = "http://127.0.0.1:" + std::to_string(port(1));
  EXPECT_EQ(shown(dorvex::api_login(refused, "a@b.c", "secret1")),
            shown(failure("Ошибка подключения: error sending request for url (" + refused +
                          "/auth/login)")));
  EXPECT_EQ(shown(dorvex::api_register(refused, "a@b.c", "secret1")),
            shown(failure("Ошибка подключения: error sending request for url (" + refused +
                          "/auth/register)")));

  // Connected and read, but no response head comes back: the text says what WinHTTP saw.
  const Answer hangup = dorvex::api_login(origin("/hangup"), "a@b.c", "secret1");
  ASSERT_FALSE(hangup.has_value());
  EXPECT_TRUE(hangup.error().starts_with("Ошибка подключения: error sending request for url (" +
                                         origin("/hangup") + "/auth/login): "))
      << hangup.error();
  EXPECT_NE(last_request(), "") << "the request did reach the server";
}

// WinHTTP limits each step; shortened here (the client's own are 10 s and 30 s), a silent server
// and a body that stops must still end the request, and the answer's size is capped.
TEST_F(WinHttpAuth, LimitsEndRequestsThatNeverFinish) {
  using std::chrono::milliseconds;
  const dorvex::RequestLimits short_limits{milliseconds(300), milliseconds(600), 1000};
  const std::string silent = "http://127.0.0.1:" + std::to_string(port(3));
  struct Case {
    std::string name, origin, expected;  // a text ending in ": " must go on with the reason
  };
  const Case cases[] = {
      {"connected, never answered", silent,
       "Ошибка подключения: error sending request for url (" + silent + "/auth/login): "},
      {"body stalls after the head", origin("/stall"), "error decoding response body"},
      {"one byte over the cap", origin("/big/1001"),
       "error decoding response body: the answer is larger than 1000 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto started = std::chrono::steady_clock::now();
    const Answer answer = dorvex::api_login(c.origin, "a@b.c", "secret1", short_limits);
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(answer.has_value());
    if (c.expected.ends_with(": ")) {
      EXPECT_TRUE(answer.error().starts_with(c.expected)) << answer.error();
      EXPECT_NE(answer.error().find("timed out"), std::string::npos) << answer.error();
    } else {
      EXPECT_EQ(answer.error(), c.expected);
    }
    // Without the limits these would wait far past the suite's own time-out.
    EXPECT_LT(took, std::chrono::seconds(10));
    last_request();
  }
  const Answer fits = dorvex::api_login(origin("/big/1000"), "a@b.c", "secret1", short_limits);
  last_request();
  ASSERT_TRUE(fits.has_value()) << fits.error();
}

TEST_F(WinHttpAuth, UntrustedCertificateIsRefused) {
  if (port(2) == 0) GTEST_SKIP() << "openssl is not available to make a certificate";
  last_request();  // nothing left over from another case
  const std::string address =
      "https://127.0.0.1:" + std::to_string(port(2)) + reply(200, R"({"access_token":"t"})");
  const Answer answer = dorvex::api_login(address, "a@b.c", "secret1");
  ASSERT_FALSE(answer.has_value()) << "a self-signed certificate was accepted";
  EXPECT_TRUE(answer.error().starts_with("Ошибка подключения: error sending request for url (" +
                                         address + "/auth/login): "))
      << answer.error();
  EXPECT_EQ(last_request(), "") << "the request went out over an unverified connection";
}

}  // namespace
