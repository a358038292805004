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

inline std::string utf8(const std::wstring& text) {
  const int size = WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(size > 0 ? size - 1 : 0), '\0');
  if (size > 1)
    WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, out.data(), size, nullptr, nullptr);
  return out;
}

inline std::string read_text(const std::wstring& path) {
  std::ifstream in(std::filesystem::path(path), std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Where the runtime registers itself: per machine in either registry view, or per user.
enum class Place { machine, machine_32bit_view, user };
// What the registered folder holds: the stand-in runtime, a DLL of that name without the
// runtime's entry point, or nothing at all (the folder is missing).
enum class Holds { runtime, dll_without_entry_point, nothing };

inline constexpr wchar_t kClientState[] =
    L"Software\\Microsoft\\EdgeUpdate\\ClientState\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";

// A stand-in runtime of `version` in a folder of its own, registered in `place` as the runtime's
// installer registers it (the version's folder as the EBWebView value); both undone afterwards.
class RegisteredRuntime {
 public:
  RegisteredRuntime(Place place, const std::wstring& version, Holds holds)
      : place_(place),
        base_(temp_folder(L"dorvex-runtime-" + std::to_wstring(static_cast<int>(place)))),
        folder_(base_ + L"\\" + version) {
    if (holds != Holds::nothing) {
      std::filesystem::create_directories(std::filesystem::path(folder_ + L"\\EBWebView\\x64"));
      const wchar_t* source = holds == Holds::runtime ? L"fake_webview2\\EmbeddedBrowserWebView.dll"
                                                      : L"fake_webview2\\WebView2Loader.dll";
      CopyFileW(full_path(source).c_str(), dll().c_str(), FALSE);
    }
    HKEY key = nullptr;
    EXPECT_EQ(RegCreateKeyExW(root(), kClientState, 0, nullptr, 0, KEY_SET_VALUE | view(), nullptr,
                              &key, nullptr),
              ERROR_SUCCESS);
    RegSetValueExW(key, L"EBWebView", 0, REG_SZ, reinterpret_cast<const BYTE*>(folder_.c_str()),
                   static_cast<DWORD>((folder_.size() + 1) * sizeof(wchar_t)));
    RegCloseKey(key);
  }
  ~RegisteredRuntime() {
    RegDeleteKeyExW(root(), kClientState, view(), 0);
    std::error_code ignored;
    std::filesystem::remove_all(std::filesystem::path(base_), ignored);
  }
  RegisteredRuntime(const RegisteredRuntime&) = delete;
  RegisteredRuntime& operator=(const RegisteredRuntime&) = delete;
  std::wstring dll() const { return folder_ + L"\\EBWebView\\x64\\EmbeddedBrowserWebView.dll"; }

 private:
  HKEY root() const { return place_ == Place::user ? HKEY_CURRENT_USER : HKEY_LOCAL_MACHINE; }
  REGSAM view() const {
    switch (place_) {
      case Place::machine: return KEY_WOW64_64KEY;
      case Place::machine_32bit_view: return KEY_WOW64_32KEY;
      default: return 0;
    }
  }
  Place place_;
  std::wstring base_;
  std::wstring folder_;
};

}  // namespace dorvex::test_support
