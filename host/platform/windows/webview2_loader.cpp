#include "host/platform/windows/webview2_loader.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "host/platform/windows/wide_text.h"

namespace dorvex {
namespace {

using webview2::ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler;
using webview2::ICoreWebView2EnvironmentOptions;

std::string install_advice() {
  return std::string("install the Evergreen WebView2 Runtime from ") + kWebView2Download;
}

std::string not_installed_text() {
  return "the Microsoft Edge WebView2 Runtime is not installed: " + install_advice();
}

std::string damaged_text(const std::string& why) {
  return "the Microsoft Edge WebView2 Runtime is damaged (" + why + "): " + install_advice();
}

// A copy the caller frees with CoTaskMemFree, as the runtime does with what its options answer.
HRESULT answer_text(const std::wstring& text, LPWSTR* out) {
  if (out == nullptr) return E_POINTER;
  const std::size_t bytes = (text.size() + 1) * sizeof(wchar_t);
  *out = static_cast<LPWSTR>(CoTaskMemAlloc(bytes));
  if (*out == nullptr) return E_OUTOFMEMORY;
  std::memcpy(*out, text.c_str(), bytes);
  return S_OK;
}

// The environment's options: the runtime reads them while it starts. Only the version matters:
// it names the oldest runtime the host's calls need, so that an older one refuses at once rather
// than failing a call later; the rest keep the runtime's defaults.
class EnvironmentOptions final : public ICoreWebView2EnvironmentOptions {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    if (out == nullptr) return E_POINTER;
    if (IsEqualGUID(iid, IID_IUnknown) || IsEqualGUID(iid, webview2::kIidEnvironmentOptions)) {
      AddRef();
      *out = static_cast<ICoreWebView2EnvironmentOptions*>(this);
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++references_; }
  ULONG STDMETHODCALLTYPE Release() override {
    const ULONG left = --references_;
    if (left == 0) delete this;
    return left;
  }
  HRESULT STDMETHODCALLTYPE get_AdditionalBrowserArguments(LPWSTR* value) override {
    return answer_text(arguments_, value);
  }
  HRESULT STDMETHODCALLTYPE put_AdditionalBrowserArguments(LPCWSTR value) override {
    arguments_ = value != nullptr ? value : L"";
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Language(LPWSTR* value) override {
    return answer_text(language_, value);
  }
  HRESULT STDMETHODCALLTYPE put_Language(LPCWSTR value) override {
    language_ = value != nullptr ? value : L"";
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_TargetCompatibleBrowserVersion(LPWSTR* value) override {
    return answer_text(version_, value);
  }
  HRESULT STDMETHODCALLTYPE put_TargetCompatibleBrowserVersion(LPCWSTR value) override {
    version_ = value != nullptr ? value : L"";
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_AllowSingleSignOnUsingOSPrimaryAccount(BOOL* allow) override {
    if (allow == nullptr) return E_POINTER;
    *allow = single_sign_on_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_AllowSingleSignOnUsingOSPrimaryAccount(BOOL allow) override {
    single_sign_on_ = allow;
    return S_OK;
  }

 private:
  ~EnvironmentOptions() = default;

  std::atomic<ULONG> references_{1};
  std::wstring arguments_;
  std::wstring language_;
  std::wstring version_{kMinimumWebView2Version};
  BOOL single_sign_on_ = FALSE;
};

// Calls `create` with fresh options, released once the call has read them.
template <typename Create>
HRESULT with_options(Create create) {
  auto* options = new EnvironmentOptions();
  const HRESULT result = create(options);
  options->Release();
  return result;
}

std::wstring executable_folder() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (length == 0) return {};
    if (length < path.size()) {
      path.resize(length);
      break;
    }
    path.resize(path.size() * 2);
  }
  return path.substr(0, path.find_last_of(L'\\'));
}

bool file_exists(const std::wstring& path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

// A DLL by its full path; what it imports is looked for beside it and in the system folders.
HMODULE load_dll(const std::wstring& path) {
  return LoadLibraryExW(path.c_str(), nullptr,
                        LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_DEFAULT_DIRS);
}

template <typename Function>
Function find_export(HMODULE module, const char* name) {
  return reinterpret_cast<Function>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}

// The supported way: the loader beside the executable finds the runtime itself.
Result<WebView2Runtime> from_loader(const std::wstring& path) {
  HMODULE loader = load_dll(path);  // kept for the life of the process
  if (loader == nullptr) {
    return fail("WebView2Loader.dll next to dorvex.exe cannot be loaded (error " +
                std::to_string(GetLastError()) +
                "): replace it with the one of the Microsoft.Web.WebView2 SDK");
  }
  auto create = find_export<webview2::CreateEnvironmentWithOptions>(
      loader, webview2::kCreateEnvironmentExport);
  if (create == nullptr)
    return fail("WebView2Loader.dll next to dorvex.exe has no " +
                std::string(webview2::kCreateEnvironmentExport) +
                ": replace it with the one of the Microsoft.Web.WebView2 SDK");
  return WebView2Runtime{
      [create](PCWSTR profile, ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* done) {
        return with_options([&](ICoreWebView2EnvironmentOptions* options) {
          return create(nullptr, profile, options, done);
        });
      }};
}

// A runtime version's four numbers; none for text that is not four dot-separated numbers.
std::optional<std::vector<unsigned long>> parse_webview2_version(std::wstring_view text) {
  std::vector<unsigned long> numbers;
  std::size_t at = 0;
  for (;;) {
    const std::size_t dot = text.find(L'.', at);
    const std::wstring_view part =
        text.substr(at, dot == std::wstring_view::npos ? std::wstring_view::npos : dot - at);
    if (part.empty() || part.size() > 9) return std::nullopt;
    unsigned long number = 0;
    for (wchar_t c : part) {
      if (c < L'0' || c > L'9') return std::nullopt;
      number = number * 10 + static_cast<unsigned long>(c - L'0');
    }
    numbers.push_back(number);
    if (dot == std::wstring_view::npos) break;
    at = dot + 1;
  }
  if (numbers.size() != 4) return std::nullopt;
  return numbers;
}

// One registration of the runtime, as the registry holds it.
struct Registration {
  std::wstring folder;   // the version's folder
  std::wstring version;  // the folder's name
  std::optional<std::vector<unsigned long>> numbers;
  std::wstring dll;
};

std::optional<std::wstring> read_folder(HKEY root, REGSAM view) {
  HKEY key = nullptr;
  const std::wstring name(kWebView2ClientStateKey);
  if (RegOpenKeyExW(root, name.c_str(), 0, KEY_QUERY_VALUE | view, &key) != ERROR_SUCCESS)
    return std::nullopt;
  const std::wstring value_name(kWebView2FolderValue);
  std::wstring value(MAX_PATH, L'\0');
  std::optional<std::wstring> folder;
  for (int attempt = 0; attempt < 3; ++attempt) {
    DWORD type = 0;
    DWORD bytes = static_cast<DWORD>(value.size() * sizeof(wchar_t));
    const LONG read = RegQueryValueExW(key, value_name.c_str(), nullptr, &type,
                                       reinterpret_cast<BYTE*>(value.data()), &bytes);
    if (read == ERROR_MORE_DATA) {
      value.resize(bytes / sizeof(wchar_t) + 1);
      continue;
    }
    if (read == ERROR_SUCCESS && (type == REG_SZ || type == REG_EXPAND_SZ)) {
      value.resize(bytes / sizeof(wchar_t));
      while (!value.empty() && value.back() == L'\0') value.pop_back();
      if (!value.empty()) folder = value;
    }
    break;
  }
  RegCloseKey(key);
  return folder;
}

// Per machine in the registry's 64-bit and 32-bit views (EdgeUpdate itself is a 32-bit program),
// then per user; the same folder is counted once.
std::vector<Registration> registrations() {
  const std::pair<HKEY, REGSAM> places[] = {
      {HKEY_LOCAL_MACHINE, KEY_WOW64_64KEY},
      {HKEY_LOCAL_MACHINE, KEY_WOW64_32KEY},
      {HKEY_CURRENT_USER, 0},
  };
  std::vector<Registration> found;
  for (const auto& [root, view] : places) {
    std::optional<std::wstring> folder = read_folder(root, view);
    if (!folder) continue;
    while (folder->size() > 1 && (folder->back() == L'\\' || folder->back() == L'/'))
      folder->pop_back();
    if (std::any_of(found.begin(), found.end(), [&](const Registration& r) {
          return _wcsicmp(r.folder.c_str(), folder->c_str()) == 0;
        }))
      continue;
    Registration registration;
    registration.folder = *folder;
    const std::size_t slash = folder->find_last_of(L"\\/");
    registration.version = slash == std::wstring::npos ? *folder : folder->substr(slash + 1);
    registration.numbers = parse_webview2_version(registration.version);
    registration.dll = *folder + L"\\" + std::wstring(kWebView2RuntimeDll);
    found.push_back(std::move(registration));
  }
  return found;
}

// The runtime's own DLL, as the loader would call it.
Result<WebView2Runtime> from_runtime(const Registration& runtime) {
  HMODULE module = load_dll(runtime.dll);  // kept for the life of the process
  if (module == nullptr)
    return fail(damaged_text(utf8_text(runtime.dll) + " cannot be loaded: error " +
                             std::to_string(GetLastError())));
  auto create = find_export<webview2::CreateEnvironmentInternal>(
      module, webview2::kCreateEnvironmentInternalExport);
  if (create == nullptr)
    return fail(damaged_text(utf8_text(runtime.dll) + " has no " +
                             webview2::kCreateEnvironmentInternalExport));
  return WebView2Runtime{
      [create](PCWSTR profile, ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* done) {
        return with_options([&](ICoreWebView2EnvironmentOptions* options) {
          return create(TRUE, webview2::kInstalledRuntime, profile, options, done);
        });
      }};
}

}  // namespace

Result<WebView2Runtime> find_webview2_runtime() {
  // The executable's folder by its full path: never the current folder, from which a planted DLL
  // would be loaded.
  const std::wstring beside = executable_folder() + L"\\WebView2Loader.dll";
  if (file_exists(beside)) return from_loader(beside);

  const std::vector<unsigned long> minimum = *parse_webview2_version(kMinimumWebView2Version);
  std::vector<Registration> found = registrations();
  std::vector<const Registration*> usable;
  const Registration* damaged = nullptr;
  const Registration* newest_too_old = nullptr;
  for (const Registration& r : found) {
    if (!r.numbers) {
      if (damaged == nullptr) damaged = &r;
    } else if (*r.numbers < minimum) {
      if (newest_too_old == nullptr || *newest_too_old->numbers < *r.numbers) newest_too_old = &r;
    } else if (!file_exists(r.dll)) {
      if (damaged == nullptr) damaged = &r;
    } else {
      usable.push_back(&r);
    }
  }
  std::stable_sort(usable.begin(), usable.end(), [](const Registration* a, const Registration* b) {
    return *b->numbers < *a->numbers;
  });
  std::optional<std::string> load_failure;
  for (const Registration* r : usable) {
    Result<WebView2Runtime> runtime = from_runtime(*r);
    if (runtime) return runtime;
    if (!load_failure) load_failure = runtime.error();
  }
  if (load_failure) return fail(*load_failure);
  if (damaged != nullptr) {
    if (!damaged->numbers)
      return fail(damaged_text("its folder " + utf8_text(damaged->folder) +
                               " is not named after a version"));
    return fail(damaged_text(utf8_text(damaged->dll) + " is missing"));
  }
  if (newest_too_old != nullptr)
    return fail("the Microsoft Edge WebView2 Runtime " + utf8_text(newest_too_old->version) +
                " is too old (Dorvex needs " + utf8_text(kMinimumWebView2Version) +
                " or newer): " + install_advice());
  return fail(not_installed_text());
}

std::string webview2_failure_text(HRESULT result) {
  // The loader answers "file not found" when no WebView2 runtime (nor a fitting Edge) is
  // installed.
  if (result == HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)) return not_installed_text();
  char code[16];
  std::snprintf(code, sizeof(code), "0x%08lX", static_cast<unsigned long>(result));
  std::string text = std::string("WebView2 could not start (") + code;
  wchar_t* message = nullptr;
  const DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, static_cast<DWORD>(result), 0, reinterpret_cast<wchar_t*>(&message), 0, nullptr);
  if (length > 0 && message != nullptr) {
    std::wstring wide(message, length);
    while (!wide.empty() && (wide.back() == L'\n' || wide.back() == L'\r' || wide.back() == L' '))
      wide.pop_back();
    if (!wide.empty()) text += ": " + utf8_text(wide);
  }
  if (message != nullptr) LocalFree(message);
  return text + ")";
}

}  // namespace dorvex
