#include "host/platform/windows/webview2_loader.h"

#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/platform/windows/wide_text.h"
#include "host/platform/windows/com_handler.h"
#include "host/platform/windows/executable_path.h"
#include "host/webview2_lookup.h"

namespace dorvex {
namespace {

namespace lookup = webview2_lookup;
using webview2::ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler;
using webview2::ICoreWebView2Environment;
using webview2::ICoreWebView2EnvironmentOptions;
using Completion = ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler;

// A copy the caller frees with CoTaskMemFree, as the runtime does with what its options answer.
HRESULT answer_text(const std::wstring& text, LPWSTR* out) {
  if (out == nullptr) return E_POINTER;
  const std::size_t bytes = (text.size() + 1) * sizeof(wchar_t);
  *out = static_cast<LPWSTR>(CoTaskMemAlloc(bytes));
  if (*out == nullptr) return E_OUTOFMEMORY;
  std::memcpy(*out, text.c_str(), bytes);
  return S_OK;
}

// The environment's options: the runtime reads them while it starts. The version names the
// oldest runtime the host's calls need, so that an older one refuses at once rather than failing
// a call later; the arguments are an administrator's pin; the rest keep the runtime's defaults.
class EnvironmentOptions final : public ComObject<ICoreWebView2EnvironmentOptions> {
 public:
  explicit EnvironmentOptions(std::wstring arguments)
      : ComObject(webview2::kIidEnvironmentOptions), arguments_(std::move(arguments)) {}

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
  ~EnvironmentOptions() override = default;

  std::wstring arguments_;
  std::wstring language_;
  std::wstring version_{wide_text(lookup::kMinimumVersion)};
  BOOL single_sign_on_ = FALSE;
};

// One way to call a runtime, as one search found it.
struct Start {
  std::function<HRESULT(PCWSTR user_data_folder, ICoreWebView2EnvironmentOptions*, Completion*)>
      call;
  std::optional<std::wstring> user_data_folder;  // a pin that replaces the profile's folder
  std::wstring arguments;
};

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

// The supported way: the loader beside the executable searches by itself, pins included.
Result<Start> from_loader(const std::wstring& path) {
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
  return Start{[create](PCWSTR profile, ICoreWebView2EnvironmentOptions* options,
                        Completion* done) { return create(nullptr, profile, options, done); },
               std::nullopt,
               {}};
}

// A text value (a number as its digits), or none.
std::optional<std::wstring> read_value(HKEY root, const std::wstring& key, REGSAM view,
                                       const std::wstring& name) {
  HKEY opened = nullptr;
  if (RegOpenKeyExW(root, key.c_str(), 0, KEY_QUERY_VALUE | view, &opened) != ERROR_SUCCESS)
    return std::nullopt;
  std::optional<std::wstring> found;
  std::vector<BYTE> data(512);
  for (int attempt = 0; attempt < 3; ++attempt) {
    DWORD type = 0;
    DWORD bytes = static_cast<DWORD>(data.size());
    const LONG read = RegQueryValueExW(opened, name.c_str(), nullptr, &type, data.data(), &bytes);
    if (read == ERROR_MORE_DATA) {
      data.resize(bytes + sizeof(wchar_t));
      continue;
    }
    if (read == ERROR_SUCCESS && (type == REG_SZ || type == REG_EXPAND_SZ)) {
      std::wstring text(reinterpret_cast<const wchar_t*>(data.data()), bytes / sizeof(wchar_t));
      while (!text.empty() && text.back() == L'\0') text.pop_back();
      found = text;
    } else if (read == ERROR_SUCCESS && type == REG_DWORD && bytes == sizeof(DWORD)) {
      DWORD number = 0;
      std::memcpy(&number, data.data(), sizeof(number));
      found = std::to_wstring(number);
    }
    break;
  }
  RegCloseKey(opened);
  return found;
}

// The process's explicit user model id; desktop programs that never set one have none.
std::string app_user_model_id() {
  using Get = HRESULT(WINAPI*)(PWSTR*);
  HMODULE shell = LoadLibraryExW(L"shell32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (shell == nullptr) return {};
  std::string id;
  if (auto get = find_export<Get>(shell, "GetCurrentProcessExplicitAppUserModelID")) {
    PWSTR value = nullptr;
    if (SUCCEEDED(get(&value))) id = utf8_text(value);
    CoTaskMemFree(value);
  }
  FreeLibrary(shell);
  return id;
}

// What the search needs to know, as this machine says it. EdgeUpdate, a 32-bit program, writes
// the machine's registrations in the registry's 32-bit view, where the loader reads them too.
lookup::Facts read_facts(const std::wstring& exe) {
  lookup::Facts facts;
  const std::size_t slash = exe.find_last_of(L'\\');
  facts.exe_folder = utf8_text(exe.substr(0, slash));
  facts.exe_name = utf8_text(exe.substr(slash + 1));
  facts.app_id = app_user_model_id();
  const std::pair<lookup::Scope, HKEY> roots[] = {{lookup::Scope::machine, HKEY_LOCAL_MACHINE},
                                                  {lookup::Scope::user, HKEY_CURRENT_USER}};
  for (const lookup::Setting& setting : lookup::kSettings) {
    const std::wstring variable = wide_text(setting.variable);
    const DWORD size = GetEnvironmentVariableW(variable.c_str(), nullptr, 0);
    if (size > 1) {
      std::wstring value(size, L'\0');
      value.resize(GetEnvironmentVariableW(variable.c_str(), value.data(), size));
      facts.environment[std::string(setting.variable)] = utf8_text(value);
    }
    const std::wstring key =
        L"Software\\Policies\\Microsoft\\Edge\\WebView2\\" + wide_text(setting.policy);
    for (const auto& [scope, root] : roots) {
      for (const std::string& name : {facts.app_id, facts.exe_name, std::string("*")}) {
        if (name.empty()) continue;
        if (std::optional<std::wstring> value = read_value(root, key, 0, wide_text(name)))
          facts.policies.push_back({scope, std::string(setting.policy), name, utf8_text(*value)});
      }
    }
  }
  for (const lookup::ChannelInfo& channel : lookup::kChannels) {
    const std::wstring key =
        L"Software\\Microsoft\\EdgeUpdate\\ClientState\\" + wide_text(channel.product_id);
    for (const auto& [scope, root] : roots) {
      if (std::optional<std::wstring> folder = read_value(root, key, KEY_WOW64_32KEY, L"EBWebView"))
        facts.registrations.push_back({channel.channel, scope, utf8_text(*folder)});
    }
  }
  facts.file_exists = [](const std::string& path) { return file_exists(wide_text(path)); };
  return facts;
}

// The runtime's own DLL, called as the loader calls it.
Result<Start> from_runtime(const lookup::Candidate& candidate) {
  const std::wstring dll = wide_text(candidate.dll);
  HMODULE module = load_dll(dll);  // kept for the life of the process
  if (module == nullptr)
    return fail(lookup::damaged_text(
        candidate, candidate.dll + " cannot be loaded: error " + std::to_string(GetLastError())));
  auto create = find_export<webview2::CreateEnvironmentInternal>(
      module, webview2::kCreateEnvironmentInternalExport);
  if (create == nullptr)
    return fail(lookup::damaged_text(
        candidate, candidate.dll + " has no " + webview2::kCreateEnvironmentInternalExport));
  const int type = static_cast<int>(candidate.type);
  return Start{
      [create, type](PCWSTR profile, ICoreWebView2EnvironmentOptions* options, Completion* done) {
        return create(TRUE, type, profile, options, done);
      },
      std::nullopt,
      {}};
}

Result<Start> find_start() {
  // The executable's folder by its full path: never the current folder, from which a planted DLL
  // would be loaded.
  const std::wstring exe = executable_path();
  const std::wstring beside = exe.substr(0, exe.find_last_of(L'\\')) + L"\\WebView2Loader.dll";
  if (file_exists(beside)) return from_loader(beside);

  Result<lookup::Plan> plan = lookup::plan(read_facts(exe));
  if (!plan) return fail(plan.error());
  std::optional<std::string> load_failure;
  for (const lookup::Candidate& candidate : plan.value().candidates) {
    Result<Start> start = from_runtime(candidate);
    if (start) {
      if (plan.value().user_data_folder)
        start.value().user_data_folder = wide_text(*plan.value().user_data_folder);
      start.value().arguments = wide_text(plan.value().additional_arguments);
      return start;
    }
    if (!load_failure) load_failure = start.error();
  }
  return fail(*load_failure);
}

// "Not found" means no runtime: searching again would find none either.
bool worth_retrying(HRESULT result) { return result != HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND); }

constexpr wchar_t kRetryWindowClass[] = L"DorvexWebView2Retry";

// One environment creation with its retries, standing between the runtime and the host's
// handler as Microsoft's loader does: the runtime completes to it, and it completes the host's
// handler once, with the environment or with the last failure. Lives on the main thread; the
// waits between attempts are timers of a message-only window of its own.
class EnvironmentCreation final : public ComObject<Completion> {
 public:
  EnvironmentCreation(Start start, std::wstring profile, Completion* done)
      : ComObject(webview2::kIidEnvironmentCompletedHandler),
        start_(std::move(start)),
        profile_(std::move(profile)),
        done_(done) {
    done_->AddRef();
  }

  // The first attempt: a failure is answered here only when it is not tried again.
  HRESULT begin() {
    const HRESULT started = attempt();
    if (SUCCEEDED(started) || finished_) return S_OK;
    if (worth_retrying(started) && retry_later(started)) return S_OK;
    finish_quietly();
    return started;
  }

  HRESULT STDMETHODCALLTYPE Invoke(HRESULT result, ICoreWebView2Environment* environment) override {
    if (finished_) return S_OK;
    if (SUCCEEDED(result) && environment != nullptr) {
      ICoreWebView2Environment* queried = nullptr;
      if (SUCCEEDED(environment->QueryInterface(webview2::kIidEnvironment,
                                                reinterpret_cast<void**>(&queried))) &&
          queried != nullptr) {
        finish(S_OK, queried);
        queried->Release();
        return S_OK;
      }
      result = E_NOINTERFACE;
    } else if (SUCCEEDED(result)) {
      result = E_POINTER;
    }
    failed(result);
    return S_OK;
  }

 private:
  ~EnvironmentCreation() override {
    if (window_ != nullptr) DestroyWindow(window_);
    if (done_ != nullptr) done_->Release();
  }

  HRESULT attempt() {
    ++attempts_;
    auto* options = new EnvironmentOptions(start_.arguments);
    const std::wstring& folder = start_.user_data_folder ? *start_.user_data_folder : profile_;
    const HRESULT started = start_.call(folder.c_str(), options, this);
    options->Release();
    return started;
  }

  void failed(HRESULT result) {
    if (worth_retrying(result) && retry_later(result)) return;
    finish(result, nullptr);
  }

  // The next attempt after the pause, holding this object until it runs; false when none is
  // left or the timer cannot be set.
  bool retry_later(HRESULT result) {
    last_failure_ = result;
    if (attempts_ >= kEnvironmentAttempts || !make_window()) return false;
    if (SetTimer(window_, 1, kEnvironmentRetryDelayMs, nullptr) == 0) return false;
    AddRef();
    return true;
  }

  // A fresh search each time: the runtime being replaced may have moved to a new folder.
  void retry() {
    if (finished_) return;
    Result<Start> found = find_start();
    if (!found) {
      finish(last_failure_, nullptr);
      return;
    }
    start_ = std::move(found.value());
    const HRESULT started = attempt();
    if (FAILED(started) && !finished_) failed(started);
  }

  void finish(HRESULT result, ICoreWebView2Environment* environment) {
    if (finished_) return;
    finished_ = true;
    Completion* done = std::exchange(done_, nullptr);
    done->Invoke(result, environment);
    done->Release();
  }

  void finish_quietly() {
    finished_ = true;
    if (done_ != nullptr) std::exchange(done_, nullptr)->Release();
  }

  bool make_window() {
    if (window_ != nullptr) return true;
    WNDCLASSEXW window_class{};
    window_class.cbSize = sizeof(window_class);
    window_class.lpfnWndProc = window_proc;
    window_class.hInstance = GetModuleHandleW(nullptr);
    window_class.lpszClassName = kRetryWindowClass;
    if (RegisterClassExW(&window_class) == 0 && GetLastError() != ERROR_CLASS_ALREADY_EXISTS)
      return false;
    window_ = CreateWindowExW(0, kRetryWindowClass, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                              window_class.hInstance, nullptr);
    if (window_ == nullptr) return false;
    SetWindowLongPtrW(window_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
    return true;
  }

  static LRESULT CALLBACK window_proc(HWND window, UINT message, WPARAM wparam,
                                      LPARAM lparam) noexcept {
    auto* self = reinterpret_cast<EnvironmentCreation*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    if (message != WM_TIMER || self == nullptr)
      return DefWindowProcW(window, message, wparam, lparam);
    KillTimer(window, wparam);
    try {
      self->retry();
    } catch (...) {
      self->finish(E_FAIL, nullptr);
    }
    self->Release();  // the reference the timer held
    return 0;
  }

  Start start_;
  std::wstring profile_;
  Completion* done_;
  HWND window_ = nullptr;
  int attempts_ = 0;
  HRESULT last_failure_ = E_FAIL;
  bool finished_ = false;
};

}  // namespace

Result<WebView2Runtime> find_webview2_runtime() {
  Result<Start> found = find_start();
  if (!found) return fail(found.error());
  return WebView2Runtime{
      [start = std::move(found.value())](PCWSTR profile, Completion* done) -> HRESULT {
        if (done == nullptr) return E_POINTER;
        auto* creation = new EnvironmentCreation(start, profile != nullptr ? profile : L"", done);
        const HRESULT started = creation->begin();
        creation->Release();
        return started;
      }};
}

std::string webview2_failure_text(HRESULT result) {
  // The loader answers "file not found" when no WebView2 runtime (nor a fitting Edge) is
  // installed.
  if (result == HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)) return lookup::not_installed_text();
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
