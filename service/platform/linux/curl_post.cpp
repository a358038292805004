// post_json over libcurl. Honours the proxy variables, as the client does everywhere.
#include <curl/curl.h>

#include <string>

#include "service/http_post.h"

namespace dorvex {
namespace {

struct Exchange {
  std::size_t max_body = 0;
  bool too_large = false;
  std::string body;
  long status = 0;
  bool head_complete = false;  // a final (non-1xx) status line and its blank line arrived
};

extern "C" size_t on_header(char* data, size_t size, size_t count, void* user) noexcept {
  auto* exchange = static_cast<Exchange*>(user);
  const std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    exchange->status = 0;
    const auto space = line.find(' ');
    if (space != std::string_view::npos) {
      for (size_t i = space + 1; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i)
        exchange->status = exchange->status * 10 + (line[i] - '0');
    }
  } else if ((line == "\r\n" || line == "\n") && exchange->status >= 200) {
    exchange->head_complete = true;
  }
  return size * count;
}

extern "C" size_t on_body(char* data, size_t size, size_t count, void* user) noexcept {
  auto* exchange = static_cast<Exchange*>(user);
  if (size * count > exchange->max_body - exchange->body.size()) {
    exchange->too_large = true;
    return 0;  // curl ends the transfer with a write error
  }
  try {
    exchange->body.append(data, size * count);
    return size * count;
  } catch (...) {
    return 0;  // curl ends the transfer with a write error: the body could not be read
  }
}

// Refused connections and unknown hosts keep the plain wording; other failures say what curl saw.
bool is_unreachable(CURLcode code) {
  return code == CURLE_COULDNT_CONNECT || code == CURLE_COULDNT_RESOLVE_HOST ||
         code == CURLE_COULDNT_RESOLVE_PROXY;
}

Result<HttpAnswer, HttpFailure> failure(HttpFailure::Kind kind, std::string detail = {}) {
  return Unexpected<HttpFailure>{{kind, std::move(detail)}};
}

}  // namespace

Result<HttpAnswer, HttpFailure> post_json(const std::string& url, const std::string& body,
                                          const RequestLimits& limits) {
  // Initialises libcurl on first use, under its own lock (thread-safe since 7.84).
  CURL* curl = curl_easy_init();
  if (curl == nullptr) return failure(HttpFailure::sending, "could not create the HTTP client");
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  // curl would add "Expect: 100-continue" to bodies over 1 MiB and hold the body back for up to a
  // second waiting for an interim answer; the body is one small document, so it always goes at
  // once.
  headers = curl_slist_append(headers, "Expect:");

  Exchange exchange;
  exchange.max_body = limits.max_body;
  char detail[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_POST, 1L);
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  // Worker threads: no signal-based timers, and no process-wide SIGPIPE juggling per transfer.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &exchange);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &exchange);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, detail);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.connect.count()));
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(limits.overall.count()));

  const CURLcode code = curl_easy_perform(curl);
  curl_easy_cleanup(curl);
  curl_slist_free_all(headers);

  if (code != CURLE_OK) {
    if (exchange.too_large) return failure(HttpFailure::too_large);
    if (exchange.head_complete)
      return failure(HttpFailure::body, code == CURLE_OPERATION_TIMEDOUT ? detail : "");
    if (is_unreachable(code)) return failure(HttpFailure::unreachable);
    return failure(HttpFailure::sending, detail[0] != '\0' ? detail : curl_easy_strerror(code));
  }
  return HttpAnswer{exchange.status, std::move(exchange.body)};
}

}  // namespace dorvex
