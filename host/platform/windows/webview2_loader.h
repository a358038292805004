#pragma once
// Finding the WebView2 runtime. A WebView2Loader.dll beside the executable is the supported way and
// is used when it is there; otherwise the Evergreen runtime's own registration is read from the
// registry and its EmbeddedBrowserWebView.dll is loaded from the runtime's folder, so that the
// client needs no file besides its executable. Nothing links against either DLL.
#include <windows.h>

#include <functional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "host/platform/windows/webview2_abi.h"

namespace dorvex {

// The key below HKLM (in both registry views) and HKCU that holds the runtime's folder:
// EdgeUpdate's client state of the Evergreen runtime's product id.
inline constexpr std::wstring_view kWebView2ClientStateKey =
    L"Software\\Microsoft\\EdgeUpdate\\ClientState\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";
// Its value: the folder of the installed version, named after the version.
inline constexpr std::wstring_view kWebView2FolderValue = L"EBWebView";
// The runtime's DLL below that folder, for the architecture this program is built for.
#if defined(__x86_64__)
inline constexpr std::wstring_view kWebView2RuntimeDll =
    L"EBWebView\\x64\\EmbeddedBrowserWebView.dll";
#elif defined(__aarch64__)
inline constexpr std::wstring_view kWebView2RuntimeDll =
    L"EBWebView\\arm64\\EmbeddedBrowserWebView.dll";
#else
inline constexpr std::wstring_view kWebView2RuntimeDll =
    L"EBWebView\\x86\\EmbeddedBrowserWebView.dll";
#endif
// The oldest runtime that has every interface the host calls: ICoreWebView2Controller2 (the
// bubble's transparent background) came with it.
inline constexpr std::wstring_view kMinimumWebView2Version = L"89.0.774.44";
inline constexpr char kWebView2Download[] =
    "https://developer.microsoft.com/microsoft-edge/webview2/";

// Asks the runtime for an environment on the profile folder; the completion comes through the
// handler, on the calling thread's message loop.
using EnvironmentFactory =
    std::function<HRESULT(PCWSTR user_data_folder,
                          webview2::ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler*)>;

struct WebView2Runtime {
  EnvironmentFactory create_environment;
};

// A WebView2Loader.dll beside the executable, else the newest registered runtime recent enough;
// or the text that says what is missing and where to get it. Never looks in the current folder.
Result<WebView2Runtime> find_webview2_runtime();

// What a failed environment or controller creation means for the user: a missing runtime says
// what to install; anything else names the error.
std::string webview2_failure_text(HRESULT result);

}  // namespace dorvex
