// api_login / api_register against a real HTTP server on 127.0.0.1 (auth_test_server.py), which
// answers as each case's origin prefix tells it and records the request it received.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <string>
#include <thread>

#include "service/auth.h"
#include "test_support/text.h"

using dorvex::test::hex;
using dorvex::test::read_file;

namespace fs = std::filesystem;

namespace {

// Reads two digits at a time, so "6a" becomes the byte 106. A last digit without a partner is
// dropped. Values from 80 to ff become the raw byte, which keeps bodies that are not ASCII exact.
std::string unhex(const std::string& digits) {
  std::string out;
  for (size_t i = 0; i + 1 < digits.size(); i += 2)
    out += static_cast<char>(std::stoi(digits.substr(i, 2), nullptr, 16));
  return out;
}

// What the suite knows about the running server process. A port of 0 means it was not reported:
// SetUp skips on `port`, the certificate test on `tls_port`.
struct Server {
  fs::path dir;
  // Nothing is written to it; it stays open for as long as the server has to run.
  FILE* stdin_pipe = nullptr;
  int port = 0;
  int refused_port = 0;
  int tls_port = 0;
  int silent_port = 0;       // connects, never answers
  int unconnected_port = 0;  // connecting never completes
};

// What the server saw of one request.
struct Received {
  std::string method, path, version, body;
  std::map<std::string, std::string> headers;  // lower-case names
  // Keeps repeated names, which `headers` folds into one entry.
  std::vector<std::string> header_names_in_order;
};

// One server process serves the whole suite, and the tests share its directory. The server's
// record of a request is a single file there, so a test has to take it with last_request() before
// its next request, or a later check could read the wrong one.
class AuthHttp : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::random_device random;
    // The random number keeps test runs that overlap out of each other's directory.
    server_.dir = fs::temp_directory_path() / ("dorvex-auth-" + std::to_string(random()));
    fs::create_directories(server_.dir);
    const std::string command = std::string("'") + DORVEX_PYTHON3 + "' '" +
                                DORVEX_AUTH_TEST_SERVER + "' '" + server_.dir.string() + "'";
    server_.stdin_pipe = popen(command.c_str(), "w");
    ASSERT_NE(server_.stdin_pipe, nullptr);
    // Waits for the server to write its ports, at most 200 times 50 ms, which is about 10 seconds.
    for (int i = 0; i < 200 && !fs::exists(server_.dir / "ports"); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::istringstream ports(read_file(server_.dir / "ports"));
    // The order has to match the one the server writes. Where the text ends early, the remaining
    // ports keep their 0.
    ports >> server_.port >> server_.refused_port >> server_.tls_port >> server_.silent_port >>
        server_.unconnected_port;
    // A fatal assertion only leaves this function. The port that stayed 0 is what makes SetUp skip
    // the tests afterwards.
    ASSERT_GT(server_.port, 0) << "the test server did not start";
  }

  static void TearDownTestSuite() {
    // pclose also waits for the process to end, so the directory is removed only after the server
    // is done with it.
    if (server_.stdin_pipe != nullptr) pclose(server_.stdin_pipe);  // EOF on stdin stops it
    std::error_code ignored;
    // With an error_code the call reports a failed removal there instead of throwing, so leftovers
    // do not fail the suite.
    fs::remove_all(server_.dir, ignored);
  }

  void SetUp() override {
    if (server_.port == 0) GTEST_SKIP() << "no test server";
  }

  // The prefix becomes part of the origin, and the client appends its own path to it. With
  // "/hangup" a login therefore asks for "/hangup/auth/login", which tells the server how to
  // behave without a separate control channel.
  static std::string origin(const std::string& prefix, const char* scheme = "http") {
    const int port = std::string_view(scheme) == "https" ? server_.tls_port : server_.port;
    return std::string(scheme) + "://127.0.0.1:" + std::to_string(port) + prefix;
  }

  // Puts the wanted answer into the path itself. Status and body form two segments after "/reply",
  // and a content type adds another. Hex keeps slashes, quotes and non-ASCII bytes of the body
  // from being read as part of the URL.
  static std::string reply(int status, std::string_view body, std::string_view content_type = {}) {
    std::string prefix = "/reply/" + std::to_string(status) + "/" + hex(body);
    if (!content_type.empty()) prefix += "/" + hex(content_type);
    return prefix;
  }

  static std::optional<Received> last_request() {
    const fs::path path = server_.dir / "last.json";
    if (!fs::exists(path)) return std::nullopt;
    const auto record = nlohmann::json::parse(read_file(path));
    // Reading consumes the record, so nullopt later means that no further request was recorded
    // since.
    fs::remove(path);
    Received r;
    r.method = record["method"];
    r.path = record["path"];
    r.version = record["version"];
    r.body = unhex(record["body_hex"]);
    for (const auto& pair : record["headers"]) {
      std::string name = pair[0];
      // std::tolower is undefined for negative values, which a plain char can hold, hence the step
      // through unsigned char.
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      r.header_names_in_order.push_back(name);
      r.headers[name] = pair[1];
    }
    return r;
  }

  // The request of both commands is the same but for the path; checks it whole.
  static void expect_request(const std::string& prefix, const char* path, const std::string& body) {
    const auto r = last_request();
    // Has to be fatal, because the lines below dereference `r`.
    ASSERT_TRUE(r.has_value()) << "no request reached the server";
    EXPECT_EQ(r->method, "POST");
    EXPECT_EQ(r->path, prefix + path);
    EXPECT_EQ(r->version, "HTTP/1.1");
    EXPECT_EQ(r->body, body);
    // Compared as a whole map, so an extra header such as "Expect" or "User-Agent" fails just like
    // one that is absent. The host carries the plain HTTP port, so this check does not fit
    // requests to the other ports.
    const std::map<std::string, std::string> expected_headers = {
        {"host", "127.0.0.1:" + std::to_string(server_.port)},
        {"accept", "*/*"},
        {"content-type", "application/json"},
        {"content-length", std::to_string(body.size())},
    };
    EXPECT_EQ(r->headers, expected_headers);
    // The map comparison cannot see a repeated header. If "accept" came twice, the map would still
    // hold 4 entries but this list 5.
    EXPECT_EQ(r->header_names_in_order.size(), expected_headers.size()) << "a header came twice";
  }

  // Static because SetUpTestSuite runs before a fixture object exists and each test gets a new
  // one.
  static inline Server server_;
};

using Answer = dorvex::Result<std::string>;

Answer token(std::string t) { return Answer(std::move(t)); }
Answer failure(std::string text) { return dorvex::fail(std::move(text)); }

void expect_answer(const Answer& actual, const Answer& expected, const std::string& where) {
  // Fatal, so that value() or error() is read below only when both sides hold the same kind of
  // result.
  ASSERT_EQ(actual.has_value(), expected.has_value())
      << where << ": got " << (actual ? "token " + actual.value() : "failure " + actual.error());
  if (expected) {
    EXPECT_EQ(actual.value(), expected.value()) << where;
  } else {
    EXPECT_EQ(actual.error(), expected.error()) << where;
  }
}

TEST_F(AuthHttp, AnswersOfTheServiceMapToTokenOrFailureText) {
  const std::string html = "<html><body><h1>500 Internal Server Error</h1></body></html>";
  struct Case {
    std::string name, prefix;
    Answer expected;
  };
  // Two cases reach the same text by different routes. The 204 arrives whole, but its empty body
  // is not JSON. With "/truncate" the transfer itself breaks after the head, and no reason is
  // appended because no limit was reached.
  const Case cases[] = {
      {"200 with a token", reply(200, R"({"access_token":"tok-1","token_type":"bearer"})"),
       token("tok-1")},
      {"201 is a success too", reply(201, R"({"access_token":"tok-2"})"), token("tok-2")},
      {"200 with an empty token", reply(200, R"({"access_token":""})"), token("")},
      {"200 with both members", reply(200, R"({"detail":"ignored","access_token":"tok-3"})"),
       token("tok-3")},
      {"200 with a top-level list", reply(200, R"([{"access_token":"tok-4"}])"),
       failure("Нет токена в ответе")},
      {"200 with the token elsewhere", reply(200, R"({"token":"tok-5"})"),
       failure("Нет токена в ответе")},
      {"200 with a numeric token", reply(200, R"({"access_token":5})"),
       failure("Нет токена в ответе")},
      {"401 with a string detail", reply(401, R"({"detail":"Неверный пароль"})"),
       failure("Неверный пароль")},
      {"400 with an empty detail", reply(400, R"({"detail":""})"), failure("")},
      {"422 with a list detail",
       reply(
           422,
           R"({"detail":[{"loc":["body","email"],"msg":"field required","type":"value_error.missing"}]})"),
       failure("Ошибка")},
      {"409 with a null detail", reply(409, R"({"detail":null})"), failure("Ошибка")},
      {"403 with a token but no detail", reply(403, R"({"access_token":"tok-6"})"),
       failure("Ошибка")},
      {"500 with HTML", reply(500, html, "text/html"), failure("error decoding response body")},
      {"204 with no body", reply(204, ""), failure("error decoding response body")},
      {"200 with a body that breaks off", "/truncate", failure("error decoding response body")},
  };
  const std::string body = R"({"email":"user@example.com","password":"secret1"})";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_answer(dorvex::api_login(origin(c.prefix), "user@example.com", "secret1"), c.expected,
                  "login");
    // Taken before the second call, whose record must not be mixed up with this one.
    expect_request(c.prefix, "/auth/login", body);
    expect_answer(dorvex::api_register(origin(c.prefix), "user@example.com", "secret1"), c.expected,
                  "register");
    expect_request(c.prefix, "/auth/register", body);
  }
}

TEST_F(AuthHttp, CredentialsTravelUnchangedAsCompactUtf8) {
  struct Case {
    std::string name, email, password, body;
  };
  const Case cases[] = {
      {"spaces kept", "  User@Example.com ", " pass word ",
       R"({"email":"  User@Example.com ","password":" pass word "})"},
      {"non-ASCII written directly", "пользователь@пример.рф", "пароль🔑ñ",
       R"({"email":"пользователь@пример.рф","password":"пароль🔑ñ"})"},
      {"JSON escapes", "a\"b\\c@x", "tab\there\nline\x01",
       R"({"email":"a\"b\\c@x","password":"tab\there\nline\u0001"})"},
      {"empty values", "", "", R"({"email":"","password":""})"},
      // Over 1 MiB, where curl would otherwise announce the body with "Expect: 100-continue".
      {"a long password", "user@example.com", std::string(1100000, 'p'),
       R"({"email":"user@example.com","password":")" + std::string(1100000, 'p') + "\"}"},
  };
  // The answer is the same for each case, as only the request differs.
  const std::string prefix = reply(200, R"({"access_token":"t"})");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_answer(dorvex::api_login(origin(prefix), c.email, c.password), token("t"), "login");
    expect_request(prefix, "/auth/login", c.body);
    expect_answer(dorvex::api_register(origin(prefix), c.email, c.password), token("t"),
                  "register");
    expect_request(prefix, "/auth/register", c.body);
  }
}

TEST_F(AuthHttp, RequestsThatGetNoAnswerFailWithTheAddress) {
  const std::string refused = "http://127.0.0.1:" + std::to_string(server_.refused_port);
  // Compared in full: a refused connection is reported as `unreachable`, which carries no detail,
  // so the text ends at the closing parenthesis.
  expect_answer(
      dorvex::api_login(refused, "a@b.c", "secret1"),
      failure("Ошибка подключения: error sending request for url (" + refused + "/auth/login)"),
      "refused");
  expect_answer(
      dorvex::api_register(refused, "a@b.c", "secret1"),
      failure("Ошибка подключения: error sending request for url (" + refused + "/auth/register)"),
      "refused");

  // The top-level domain "invalid" is reserved and never resolves in the public DNS.
  expect_answer(dorvex::api_login("http://unresolvable.invalid", "a@b.c", "secret1"),
                failure("Ошибка подключения: error sending request for url "
                        "(http://unresolvable.invalid/auth/login)"),
                "unknown host");

  // The connection is made and the request read, but no response head comes back.
  const auto hangup = dorvex::api_login(origin("/hangup"), "a@b.c", "secret1");
  ASSERT_FALSE(hangup.has_value());
  // Only the start is fixed, since the reason after the colon is worded by the HTTP library.
  EXPECT_TRUE(hangup.error().starts_with("Ошибка подключения: error sending request for url (" +
                                         origin("/hangup") + "/auth/login): "))
      << hangup.error();
  // Shows that the server did read the request, and also clears the record for the tests that
  // follow.
  EXPECT_TRUE(last_request().has_value());
}

// The limits are shortened here; the client's own are 10 s to connect and 30 s overall.
TEST_F(AuthHttp, LimitsEndRequestsThatNeverFinish) {
  using std::chrono::milliseconds;
  // In order: 300 ms to connect, 600 ms overall and a body of at most 1000 bytes.
  const dorvex::RequestLimits short_limits{milliseconds(300), milliseconds(600), 1000};
  const auto at = [](int port) { return "http://127.0.0.1:" + std::to_string(port); };
  struct Case {
    std::string name, origin, expected_prefix;
  };
  // An empty prefix stands for the connection failure text, which is built below from the case's
  // origin. The stalled body has its head already, so it counts as a body failure, here with the
  // reason after the colon.
  const Case cases[] = {
      {"connected, never answered", at(server_.silent_port), ""},
      {"connection never completes", at(server_.unconnected_port), ""},
      {"body stalls after the head", origin("/stall"), "error decoding response body: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string prefix =
        c.expected_prefix.empty()
            ? "Ошибка подключения: error sending request for url (" + c.origin + "/auth/login): "
            : c.expected_prefix;
    const auto started = std::chrono::steady_clock::now();
    const auto answer = dorvex::api_login(c.origin, "a@b.c", "secret1", short_limits);
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(answer.has_value());
    EXPECT_TRUE(answer.error().starts_with(prefix)) << answer.error();
    EXPECT_GT(answer.error().size(), prefix.size()) << "curl's reason is missing";
    // Lower-cased so that "Timeout" and "timed out" both match the search for "time", whichever
    // wording the library uses.
    std::string lower = answer.error();
    for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    EXPECT_NE(lower.find("time"), std::string::npos) << "the reason is not the limit";
    // Without the limits these would wait far past the suite's own time-out.
    EXPECT_LT(took, std::chrono::seconds(5));
    // The result is not needed. The call drops a record that the request may have left, which a
    // later test would otherwise take for its own.
    last_request();
  }
}

TEST_F(AuthHttp, AnswerBodyIsCapped) {
  using std::chrono::seconds;
  struct Case {
    std::string name;
    std::size_t body_size, cap;
    bool fits;
  };
  // A cap of 0 here means that the default in RequestLimits stays, which is 1024 * 1024 bytes.
  // Both pairs test the edge: a body of exactly the cap is accepted, one byte more is refused.
  const Case cases[] = {
      {"at the cap", 1000, 1000, true},
      {"one byte over", 1001, 1000, false},
      {"the client's own cap: 1 MiB fits", 1024 * 1024, 0, true},
      {"the client's own cap: one byte more does not", 1024 * 1024 + 1, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    dorvex::RequestLimits limits;
    if (c.cap != 0) limits.max_body = c.cap;
    const auto answer = dorvex::api_login(origin("/big/" + std::to_string(c.body_size)), "a@b.c",
                                          "secret1", limits);
    last_request();
    if (c.fits) {
      ASSERT_TRUE(answer.has_value()) << answer.error();
      // The wrapper {"access_token":""} takes 19 bytes, so a body of 1000 bytes holds a token of
      // 981.
      EXPECT_EQ(answer.value().size(), c.body_size - 19);
    } else {
      ASSERT_FALSE(answer.has_value());
      // The text names the limit in force, so the last case expects 1048576.
      EXPECT_EQ(answer.error(), "error decoding response body: the answer is larger than " +
                                    std::to_string(limits.max_body) + " bytes");
    }
  }
}

TEST_F(AuthHttp, UntrustedCertificateIsRefused) {
  if (server_.tls_port == 0) GTEST_SKIP() << "openssl is not available to make a certificate";
  // The path asks for a valid token, so a client that skipped the certificate check would get a
  // success here.
  const std::string address = origin(reply(200, R"({"access_token":"t"})"), "https");
  const auto answer = dorvex::api_login(address, "a@b.c", "secret1");
  ASSERT_FALSE(answer.has_value()) << "a self-signed certificate was accepted";
  EXPECT_TRUE(answer.error().starts_with("Ошибка подключения: error sending request for url (" +
                                         address + "/auth/login): "))
      << answer.error();
  // Relies on earlier tests having taken their records, because a leftover file would look like a
  // request sent by this one.
  EXPECT_FALSE(last_request().has_value()) << "the request went out over an unverified connection";
}

}  // namespace
