// post_json over WinHTTP, the system's HTTP client: TLS is checked by the system with its
// certificate store, proxies are the system's.
#include <windows.h>
#include <winhttp.h>

#include <memory>
#include <chrono>
#include <string>

#include "common/platform/windows/wide_text.h"
#include "service/http_post.h"

namespace dorvex {
namespace {

struct InternetHandle {
  void operator()(HINTERNET handle) const { WinHttpCloseHandle(handle); }
};
using Handle = std::unique_ptr<void, InternetHandle>;

// WinHTTP's own description of one of its errors (its messages live in winhttp.dll).
std::string describe(DWORD error) {
  wchar_t* message = nullptr;
  DWORD length = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_HMODULE |
                                    FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                GetModuleHandleW(L"winhttp.dll"), error, 0,
                                reinterpret_cast<wchar_t*>(&message), 0, nullptr);
  std::string text;
  if (length > 0 && message != nullptr) {
    while (length > 0 && (message[length - 1] == L'\n' || message[length - 1] == L'\r' ||
                          message[length - 1] == L' ' || message[length - 1] == L'.'))
      --length;
    text = utf8_text(std::wstring_view(message, length));
  }
  if (message != nullptr) LocalFree(message);
  // A reached limit must say so even where no message text is installed for it (Wine passes on
  // the socket's WSAETIMEDOUT, 10060, and has no text for it).
  constexpr DWORD kSocketTimedOut = 10060;
  if (text.empty() && (error == ERROR_WINHTTP_TIMEOUT || error == kSocketTimedOut))
    text = "The operation timed out";
  if (text.empty()) text = "WinHTTP error " + std::to_string(error);
  return text;
}

// Refused connections and unknown hosts keep the plain wording, as with the other backend.
bool is_unreachable(DWORD error) {
  return error == ERROR_WINHTTP_CANNOT_CONNECT || error == ERROR_WINHTTP_NAME_NOT_RESOLVED;
}

Result<HttpAnswer, HttpFailure> failure(HttpFailure::Kind kind, std::string detail = {}) {
  return Unexpected<HttpFailure>{{kind, std::move(detail)}};
}

Result<HttpAnswer, HttpFailure> failed(DWORD error) {
  if (is_unreachable(error)) return failure(HttpFailure::unreachable);
  return failure(HttpFailure::sending, describe(error));
}

}  // namespace

Result<HttpAnswer, HttpFailure> post_json(const std::string& url, const std::string& body,
                                          const RequestLimits& limits) {
  const std::wstring address = wide_text(url);
  URL_COMPONENTS parts{};
  parts.dwStructSize = sizeof(parts);
  parts.dwHostNameLength = static_cast<DWORD>(-1);
  parts.dwUrlPathLength = static_cast<DWORD>(-1);
  parts.dwExtraInfoLength = static_cast<DWORD>(-1);
  if (!WinHttpCrackUrl(address.c_str(), 0, 0, &parts)) return failed(GetLastError());
  const std::wstring host(parts.lpszHostName, parts.dwHostNameLength);
  const std::wstring target = std::wstring(parts.lpszUrlPath, parts.dwUrlPathLength) +
                              std::wstring(parts.lpszExtraInfo, parts.dwExtraInfoLength);

  // A client of its own per request. The system's proxy settings, as a browser would use them;
  // Windows before 8.1 knows only the static ones.
  Handle session(WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY, WINHTTP_NO_PROXY_NAME,
                             WINHTTP_NO_PROXY_BYPASS, 0));
  if (!session)
    session.reset(WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME,
                              WINHTTP_NO_PROXY_BYPASS, 0));
  if (!session)
    return failure(HttpFailure::sending,
                   "could not create the HTTP client (" + describe(GetLastError()) + ")");
  // WinHTTP limits each step, not the whole request: resolving and connecting get the connect
  // limit, sending and each wait for the answer the overall one.
  const auto ms = [](std::chrono::milliseconds d) { return static_cast<int>(d.count()); };
  WinHttpSetTimeouts(session.get(), ms(limits.connect), ms(limits.connect), ms(limits.overall),
                     ms(limits.overall));

  Handle connection(WinHttpConnect(session.get(), host.c_str(), parts.nPort, 0));
  if (!connection) return failed(GetLastError());
  const DWORD secure = parts.nScheme == INTERNET_SCHEME_HTTPS ? WINHTTP_FLAG_SECURE : 0;
  Handle request(WinHttpOpenRequest(connection.get(), L"POST", target.c_str(), nullptr,
                                    WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES, secure));
  if (!request) return failed(GetLastError());
  // The wait for the answer's head has a limit of its own, which the one above does not set
  // (90 s by default on Windows; without it Wine waits for a silent server for good).
  DWORD head_limit = static_cast<DWORD>(limits.overall.count());
  if (!WinHttpSetOption(request.get(), WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &head_limit,
                        sizeof(head_limit)))
    return failed(GetLastError());

  const DWORD size = static_cast<DWORD>(body.size());
  if (!WinHttpSendRequest(request.get(), L"Content-Type: application/json\r\n",
                          static_cast<DWORD>(-1), const_cast<char*>(body.data()), size, size, 0) ||
      !WinHttpReceiveResponse(request.get(), nullptr))
    return failed(GetLastError());

  DWORD status = 0;
  DWORD status_size = sizeof(status);
  if (!WinHttpQueryHeaders(request.get(), WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                           WINHTTP_HEADER_NAME_BY_INDEX, &status, &status_size,
                           WINHTTP_NO_HEADER_INDEX))
    return failed(GetLastError());

  // The head is in: from here on every failure is one of reading the body.
  std::string answer;
  for (;;) {
    char buffer[16384];
    DWORD got = 0;
    if (!WinHttpReadData(request.get(), buffer, sizeof(buffer), &got))
      return failure(HttpFailure::body);
    if (got == 0) break;
    if (got > limits.max_body - answer.size()) return failure(HttpFailure::too_large);
    answer.append(buffer, got);
  }
  return HttpAnswer{static_cast<long>(status), std::move(answer)};
}

}  // namespace dorvex
