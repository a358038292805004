#pragma once
// Finding the WebView2 runtime and creating its environment as Microsoft's loader does. A
// WebView2Loader.dll beside the executable is the supported way and is used when it is there;
// otherwise the search of host/webview2_lookup.h runs over what this machine's registry,
// environment and files say, and the chosen runtime's EmbeddedBrowserWebView.dll is called
// directly, so that the client needs no file besides its executable. Nothing links against
// either DLL.
#include <windows.h>

#include <functional>
#include <string>

#include "common/result.h"
#include "host/platform/windows/webview2_abi.h"

namespace dorvex {

// Asks the runtime for an environment on the profile folder; the completion comes through the
// handler, on the calling thread's message loop, with an environment already asked for its
// interface. A failed creation other than "not found" is tried again after a fresh search, at
// most kEnvironmentAttempts times in all, kEnvironmentRetryDelayMs apart (the runtime may be
// in the middle of an update, as at a start at login); then the last failure stands. Answers a
// failure at once only when it is not tried again.
using EnvironmentFactory =
    std::function<HRESULT(PCWSTR user_data_folder,
                          webview2::ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler*)>;
inline constexpr int kEnvironmentAttempts = 5;
inline constexpr UINT kEnvironmentRetryDelayMs = 500;

struct WebView2Runtime {
  EnvironmentFactory create_environment;
};

// The runtime to start, or the text that says what is missing and what to do. Never looks in
// the current folder.
Result<WebView2Runtime> find_webview2_runtime();

// What a failed environment or controller creation means for the user: a missing runtime says
// what to install; anything else names the error.
std::string webview2_failure_text(HRESULT result);

}  // namespace dorvex
