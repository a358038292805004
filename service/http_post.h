#pragma once
// One POST of a JSON body, as each platform's HTTP client makes it (libcurl on Linux, WinHTTP on
// Windows): it only moves bytes. What the outcome means for the user is auth.cpp's.
#include <string>

#include "common/result.h"
#include "service/auth.h"

namespace dorvex {

struct HttpAnswer {
  long status = 0;
  std::string body;
};

struct HttpFailure {
  enum Kind {
    unreachable,  // refused, or the host unknown: said without detail
    sending,      // no answer's head: `detail` says why
    body,         // the head came, the body could not be read; `detail` may say why
    too_large,    // the body is over RequestLimits::max_body
  };
  Kind kind;
  std::string detail;
};

// POSTs `body` as application/json to `url` within `limits`; answers the status and the whole
// body, or what went wrong. Blocking.
Result<HttpAnswer, HttpFailure> post_json(const std::string& url, const std::string& body,
                                          const RequestLimits& limits);

}  // namespace dorvex
