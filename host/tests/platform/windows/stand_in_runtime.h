#pragma once
// The stand-in WebView2 runtime of the Windows tests (fake_webview2/EmbeddedBrowserWebView.dll) in
// a runtime folder of its own, registered where the Evergreen runtime registers itself, and the
// small file helpers the tests that start the client share. Run from the build folder.
#include <windows.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "common/platform/windows/wide_text.h"

namespace dorvex::test_support {

inline std::wstring full_path(const wchar_t* relative) {
  wchar_t path[MAX_PATH];
  GetFullPathNameW(relative, MAX_PATH, path, nullptr);
  return path;
}

inline std::wstring temp_folder(const std::wstring& name) {
  wchar_t temp[MAX_PATH];
  GetTempPathW(MAX_PATH, temp);
  return std::wstring(temp) + name + L"-" + std::to_wstring(GetCurrentProcessId());
}

inline std::string utf8(const std::wstring& text) { return utf8_text(text); }

inline std::string read_text(const std::wstring& path) {
  std::ifstream in(std::filesystem::path(path), std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Where a channel registers itself: per machine in the 32-bit registry view (where EdgeUpdate
// writes), per machine in the 64-bit view (where it does not), or per user.
enum class Place { machine, machine_64bit_view, user };
// What the registered folder holds: the stand-in runtime, a DLL of that name without the
// runtime's entry point, or nothing at all (the folder is missing).
enum class Holds { runtime, dll_without_entry_point, nothing };

// EdgeUpdate's product ids: the WebView2 Runtime, Edge Beta, Dev and Canary.
inline constexpr wchar_t kStable[] = L"{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";
inline constexpr wchar_t kBeta[] = L"{2CD8A007-E189-409D-A2C8-9AF4EF3C72AA}";
inline constexpr wchar_t kDev[] = L"{0D50BFEC-CD6A-4F9A-964C-C7416E3ACB10}";
inline constexpr wchar_t kCanary[] = L"{65C35B14-6C1D-4122-AC46-7148CC9D6497}";

inline const wchar_t kRuntimeDll[] = L"EBWebView\\x64\\EmbeddedBrowserWebView.dll";

// A folder of the stand-in runtime (or of what `holds` says) below the temporary folder; removed
// afterwards.
class RuntimeFolder {
 public:
  // A fixed-version runtime's folder.
  RuntimeFolder(const std::wstring& name, Holds holds) : RuntimeFolder(name, L"", holds) {}
  // An installed version's folder, named after it.
  RuntimeFolder(const std::wstring& name, const std::wstring& version, Holds holds)
      : base_(temp_folder(L"dorvex-runtime-" + name)),
        folder_(version.empty() ? base_ : base_ + L"\\" + version) {
    if (holds == Holds::nothing) return;
    std::filesystem::create_directories(std::filesystem::path(folder_ + L"\\EBWebView\\x64"));
    const wchar_t* source = holds == Holds::runtime ? L"fake_webview2\\EmbeddedBrowserWebView.dll"
                                                    : L"fake_webview2\\WebView2Loader.dll";
    CopyFileW(full_path(source).c_str(), dll().c_str(), FALSE);
  }
  ~RuntimeFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(std::filesystem::path(base_), ignored);
  }
  RuntimeFolder(const RuntimeFolder&) = delete;
  RuntimeFolder& operator=(const RuntimeFolder&) = delete;
  const std::wstring& folder() const { return folder_; }
  std::wstring dll() const { return folder_ + L"\\" + kRuntimeDll; }

 private:
  std::wstring base_;
  std::wstring folder_;
};

// A stand-in runtime of `version` in a folder of its own, registered for `product` in `place` as
// the runtime's installer registers it (the version's folder as the EBWebView value); both
// undone afterwards.
class RegisteredRuntime {
 public:
  RegisteredRuntime(Place place, const std::wstring& version, Holds holds,
                    const wchar_t* product = kStable)
      : place_(place),
        key_(std::wstring(L"Software\\Microsoft\\EdgeUpdate\\ClientState\\") + product),
        folder_(
            std::to_wstring(static_cast<int>(place)) + L"-" + std::wstring(product).substr(1, 8),
            version, holds) {
    HKEY key = nullptr;
    EXPECT_EQ(RegCreateKeyExW(root(), key_.c_str(), 0, nullptr, 0, KEY_SET_VALUE | view(), nullptr,
                              &key, nullptr),
              ERROR_SUCCESS);
    const std::wstring& value = folder_.folder();
    RegSetValueExW(key, L"EBWebView", 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                   static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
    RegCloseKey(key);
  }
  ~RegisteredRuntime() { RegDeleteKeyExW(root(), key_.c_str(), view(), 0); }
  RegisteredRuntime(const RegisteredRuntime&) = delete;
  RegisteredRuntime& operator=(const RegisteredRuntime&) = delete;
  std::wstring dll() const { return folder_.dll(); }

 private:
  HKEY root() const { return place_ == Place::user ? HKEY_CURRENT_USER : HKEY_LOCAL_MACHINE; }
  REGSAM view() const {
    switch (place_) {
      case Place::machine: return KEY_WOW64_32KEY;
      case Place::machine_64bit_view: return KEY_WOW64_64KEY;
      default: return 0;
    }
  }
  Place place_;
  std::wstring key_;
  RuntimeFolder folder_;
};

// An environment variable for the programs this test starts; unset afterwards.
class ScopedVariable {
 public:
  ScopedVariable(const wchar_t* name, const std::wstring& value) : name_(name) {
    SetEnvironmentVariableW(name, value.c_str());
  }
  ~ScopedVariable() { SetEnvironmentVariableW(name_, nullptr); }
  ScopedVariable(const ScopedVariable&) = delete;
  ScopedVariable& operator=(const ScopedVariable&) = delete;

 private:
  const wchar_t* name_;
};

// An administrator's WebView2 policy: the value `name` under
// Software\Policies\Microsoft\Edge\WebView2\<setting>; removed afterwards.
class ScopedPolicy {
 public:
  ScopedPolicy(HKEY root, const std::wstring& setting, const std::wstring& name,
               const std::wstring& value)
      : root_(root), key_(L"Software\\Policies\\Microsoft\\Edge\\WebView2\\" + setting) {
    HKEY key = nullptr;
    EXPECT_EQ(
        RegCreateKeyExW(root, key_.c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr),
        ERROR_SUCCESS);
    RegSetValueExW(key, name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                   static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
    RegCloseKey(key);
  }
  ~ScopedPolicy() { RegDeleteKeyW(root_, key_.c_str()); }
  ScopedPolicy(const ScopedPolicy&) = delete;
  ScopedPolicy& operator=(const ScopedPolicy&) = delete;

 private:
  HKEY root_;
  std::wstring key_;
};

}  // namespace dorvex::test_support
