#pragma once
// Finding the WebView2 runtime: WebView2Loader.dll is loaded at run time, beside the executable
// or on the DLL search path; nothing links against it.
#include <windows.h>

#include <string>

#include "host/platform/windows/webview2_abi.h"
#include "common/result.h"

namespace dorvex {

struct WebView2Loader {
  webview2::CreateEnvironmentWithOptions create_environment = nullptr;
};

// The loader's environment factory, or the text that says what is missing and what to install.
Result<WebView2Loader> load_webview2_loader();

// What a failed environment or controller creation means for the user: a missing runtime says
// what to install; anything else names the error.
std::string webview2_failure_text(HRESULT result);

// The text of the loader missing beside the executable.
std::string webview2_loader_missing_text();

}  // namespace dorvex
