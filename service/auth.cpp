/*
 * Sends an email and password as a JSON POST to the login or register path, and turns either the
 * server's answer or a failed request into one Result whose error is text for the user.
 */
#include "service/auth.h"

#include <string>

#include "service/auth_answer.h"
#include "service/http_post.h"

namespace dorvex {
namespace {

// The request and what its outcome says to the user, the same whichever client sent it.
Result<std::string> post_credentials(std::string_view api_origin, std::string_view path,
                                     const std::string& email, const std::string& password,
                                     const RequestLimits& limits) {
  std::string url(api_origin);
  url += path;
  Result<HttpAnswer, HttpFailure> answer =
      post_json(url, auth_request_body(email, password), limits);
  // An answer that arrived is judged by its status and body in auth_answer; everything below
  // handles requests that yielded none.
  if (answer) return auth_answer(answer.value().status, answer.value().body);

  const HttpFailure& failure = answer.error();
  const std::string sending_failure =
      std::string(kConnectFailurePrefix) + "error sending request for url (" + url + ")";
  switch (failure.kind) {
    case HttpFailure::unreachable: return fail(sending_failure);
    // Unlike the unreachable case, this one appends the detail after the shared text.
    case HttpFailure::sending: return fail(sending_failure + ": " + failure.detail);
    case HttpFailure::too_large:
      return fail(std::string(kBodyFailure) + ": the answer is larger than " +
                  std::to_string(limits.max_body) + " bytes");
    case HttpFailure::body:
    // Shares the body wording, so a kind not listed above still returns an error.
    default:
      if (failure.detail.empty()) return fail(std::string(kBodyFailure));
      return fail(std::string(kBodyFailure) + ": " + failure.detail);
  }
}

}  // namespace

Result<std::string> api_login(std::string_view api_origin, const std::string& email,
                              const std::string& password, const RequestLimits& limits) {
  return post_credentials(api_origin, "/auth/login", email, password, limits);
}

Result<std::string> api_register(std::string_view api_origin, const std::string& email,
                                 const std::string& password, const RequestLimits& limits) {
  return post_credentials(api_origin, "/auth/register", email, password, limits);
}

}  // namespace dorvex
