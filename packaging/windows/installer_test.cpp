// The Windows installer under Wine, as a user would meet it: a silent install into the user's own
// folders, the shortcut that starts the client, an install over a running client, the silent
// uninstall, and what the installer says when no WebView2 runtime is there. Runs in the build
// folder, where the installer and the stand-in runtime are.
#include <windows.h>

#include <gtest/gtest.h>
#include <knownfolders.h>
#include <objbase.h>
#include <shlobj.h>
#include <shobjidl.h>

#include <filesystem>
#include <optional>
#include <fstream>
#include <string>
#include <vector>

#include "host/platform/windows/win32_autostart.h"
#include "host/tests/platform/windows/stand_in_runtime.h"

namespace {

using namespace dorvex::test_support;
namespace fs = std::filesystem;

const wchar_t kUninstallKey[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Dorvex";

std::wstring known_folder(REFKNOWNFOLDERID id) {
  wchar_t* path = nullptr;
  std::wstring out;
  if (SUCCEEDED(SHGetKnownFolderPath(id, KF_FLAG_CREATE, nullptr, &path))) out = path;
  CoTaskMemFree(path);
  return out;
}

std::wstring install_folder() {
  return known_folder(FOLDERID_LocalAppData) + L"\\Programs\\Dorvex";
}
std::wstring installed_exe() { return install_folder() + L"\\dorvex.exe"; }
std::wstring shortcut() { return known_folder(FOLDERID_Programs) + L"\\Дорвекс.lnk"; }
std::wstring profile() { return known_folder(FOLDERID_LocalAppData) + L"\\ru.dorvex.app"; }

// A value of the current user's registry; empty when there is none.
std::wstring user_value(const wchar_t* key, const wchar_t* name) {
  wchar_t value[1024] = {};
  DWORD bytes = sizeof(value);
  if (RegGetValueW(HKEY_CURRENT_USER, key, name, RRF_RT_REG_SZ, nullptr, value, &bytes) !=
      ERROR_SUCCESS)
    return {};
  return value;
}

bool user_key_exists(const wchar_t* key) {
  HKEY opened = nullptr;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, key, 0, KEY_READ, &opened) != ERROR_SUCCESS) return false;
  RegCloseKey(opened);
  return true;
}

// Runs `program` with `arguments` and waits for it; its exit code, or 999 when it could not start
// or did not end within two minutes.
DWORD run(const std::wstring& program, const std::wstring& arguments) {
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION process{};
  std::wstring command = L"\"" + program + L"\" " + arguments;
  if (!CreateProcessW(program.c_str(), command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                      &startup, &process))
    return 999;
  DWORD code = 999;
  if (WaitForSingleObject(process.hProcess, 120000) == WAIT_OBJECT_0)
    GetExitCodeProcess(process.hProcess, &code);
  else
    TerminateProcess(process.hProcess, 999);
  CloseHandle(process.hProcess);
  CloseHandle(process.hThread);
  return code;
}

DWORD install_silently() { return run(full_path(L"" DORVEX_INSTALLER_NAME), L"/S"); }

// The silent uninstaller hands over to a copy of itself and returns at once: wait until the
// installation is gone (or 60 s).
void uninstall_silently() {
  if (!fs::exists(fs::path(install_folder()) / "uninstall.exe")) return;
  run(install_folder() + L"\\uninstall.exe", L"/S");
  for (int i = 0;
       i < 300 && (fs::exists(fs::path(install_folder())) || user_key_exists(kUninstallKey)); ++i)
    Sleep(200);
}

// The target of a shell link.
std::wstring link_target(const std::wstring& link) {
  IShellLinkW* shell_link = nullptr;
  std::wstring target;
  if (FAILED(CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW,
                              reinterpret_cast<void**>(&shell_link))))
    return target;
  IPersistFile* file = nullptr;
  if (SUCCEEDED(shell_link->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&file)))) {
    wchar_t path[MAX_PATH] = {};
    if (SUCCEEDED(file->Load(link.c_str(), STGM_READ)) &&
        SUCCEEDED(shell_link->GetPath(path, MAX_PATH, nullptr, 0)))
      target = path;
    file->Release();
  }
  shell_link->Release();
  return target;
}

// Opens the shortcut as the Start menu does. Wine's shell hands back no process for it: the
// client is found afterwards by its instance window.
bool open_shortcut(const std::wstring& record) {
  SetEnvironmentVariableW(L"FAKE_WEBVIEW2_RECORD", record.c_str());
  const std::wstring link = shortcut();
  SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof(info);
  info.fMask = SEE_MASK_FLAG_NO_UI;
  info.lpVerb = L"open";
  info.lpFile = link.c_str();
  info.nShow = SW_SHOWNORMAL;
  const BOOL opened = ShellExecuteExW(&info);
  SetEnvironmentVariableW(L"FAKE_WEBVIEW2_RECORD", nullptr);
  return opened != FALSE;
}

// The running client's process, found by its instance window; null when none runs.
HANDLE running_client() {
  HWND window = nullptr;
  for (int i = 0; i < 50 && window == nullptr; ++i) {
    window = FindWindowW(L"DorvexInstance", nullptr);
    if (window == nullptr) Sleep(100);
  }
  DWORD id = 0;
  if (window == nullptr || GetWindowThreadProcessId(window, &id) == 0) return nullptr;
  return OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_TERMINATE, FALSE,
                     id);
}

// Starts the installed client as the shortcut names it, with the shortcut's working folder.
HANDLE start_as_the_shortcut_says() {
  IShellLinkW* shell_link = nullptr;
  if (FAILED(CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW,
                              reinterpret_cast<void**>(&shell_link))))
    return nullptr;
  wchar_t path[MAX_PATH] = {}, arguments[1024] = {}, folder[MAX_PATH] = {};
  IPersistFile* file = nullptr;
  if (SUCCEEDED(shell_link->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&file)))) {
    if (SUCCEEDED(file->Load(shortcut().c_str(), STGM_READ))) {
      shell_link->GetPath(path, MAX_PATH, nullptr, 0);
      shell_link->GetArguments(arguments, 1024);
      shell_link->GetWorkingDirectory(folder, MAX_PATH);
    }
    file->Release();
  }
  shell_link->Release();
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION process{};
  std::wstring command = L"\"" + std::wstring(path) + L"\" " + arguments;
  if (!CreateProcessW(path, command.data(), nullptr, nullptr, FALSE, 0, nullptr,
                      folder[0] != L'\0' ? folder : nullptr, &startup, &process))
    return nullptr;
  CloseHandle(process.hThread);
  return process.hProcess;
}

// Waits until the stand-in has recorded both views of a client started with `record`.
bool wait_for_views(const std::wstring& record) {
  for (int i = 0; i < 300; ++i) {
    if (read_text(record).find("view 1") != std::string::npos) return true;
    Sleep(50);
  }
  return false;
}

class Installer : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)));
    ASSERT_TRUE(fs::exists(fs::path(full_path(L"" DORVEX_INSTALLER_NAME)))) << "not built";
    uninstall_silently();  // what an earlier, failed case may have left
  }
  void TearDown() override {
    uninstall_silently();
    std::error_code ignored;
    fs::remove_all(fs::path(profile()), ignored);
    CoUninitialize();
  }
};

// The whole life of an installation in the order a user goes through it.
TEST_F(Installer, InstallsSilentlyStartsFromTheShortcutAndUninstallsAllButTheProfile) {
  // No runtime anywhere: the installer says so only when asked (interactive) and installs.
  ASSERT_EQ(install_silently(), 0u);
  const std::wstring exe = installed_exe();
  EXPECT_EQ(read_text(exe), read_text(full_path(L"dorvex.exe"))) << "the built client, whole";
  EXPECT_TRUE(fs::exists(fs::path(install_folder()) / "uninstall.exe"));

  EXPECT_EQ(link_target(shortcut()), exe);
  struct Value {
    const wchar_t* name;
    std::wstring value;
  };
  const Value entry[] = {
      {L"DisplayName", L"Дорвекс"},
      {L"DisplayVersion", L"" DORVEX_VERSION},
      {L"Publisher", L"Dorvex"},
      {L"DisplayIcon", exe + L",0"},
      {L"InstallLocation", install_folder()},
      {L"UninstallString", L"\"" + install_folder() + L"\\uninstall.exe\""},
      {L"QuietUninstallString", L"\"" + install_folder() + L"\\uninstall.exe\" /S"},
  };
  for (const Value& v : entry)
    EXPECT_EQ(user_value(kUninstallKey, v.name), v.value) << utf8(v.name);
  // Starting at login is on by default, with the very entry the tray's switch writes.
  EXPECT_EQ(user_value(dorvex::kRunKey, dorvex::kRunValue), dorvex::run_entry(exe));

  {
    SCOPED_TRACE("the shortcut's command without a runtime: the client's own 101");
    HANDLE client = start_as_the_shortcut_says();
    ASSERT_NE(client, nullptr);
    EXPECT_EQ(WaitForSingleObject(client, 30000), WAIT_OBJECT_0);
    DWORD code = 0;
    GetExitCodeProcess(client, &code);
    EXPECT_EQ(code, 101u);
    CloseHandle(client);
  }
  {
    SCOPED_TRACE("the shortcut opened with a registered runtime and no loader anywhere");
    RegisteredRuntime runtime(Place::user, L"120.0.2210.91", Holds::runtime);
    const std::wstring record = temp_folder(L"dorvex-installed-record") + L".txt";
    DeleteFileW(record.c_str());
    ASSERT_TRUE(open_shortcut(record));
    EXPECT_TRUE(wait_for_views(record)) << read_text(record);
    EXPECT_EQ(read_text(record).rfind("runtime " + utf8(runtime.dll()), 0), 0u)
        << read_text(record);
    HANDLE client = running_client();
    ASSERT_NE(client, nullptr) << "no client runs";
    // Asked to quit through its instance window, it leaves the usual way.
    SendMessageTimeoutW(FindWindowW(L"DorvexInstance", nullptr), WM_CLOSE, 0, 0, SMTO_BLOCK, 5000,
                        nullptr);
    EXPECT_EQ(WaitForSingleObject(client, 15000), WAIT_OBJECT_0);
    DWORD code = 999;
    GetExitCodeProcess(client, &code);
    EXPECT_EQ(code, 0u);
    CloseHandle(client);
    DeleteFileW(record.c_str());
  }

  // The user's profile, as the client leaves it.
  fs::create_directories(fs::path(profile()) / "EBWebView");
  { std::ofstream(fs::path(profile()) / "EBWebView" / "Local State") << "{}"; }
  uninstall_silently();
  EXPECT_FALSE(fs::exists(fs::path(install_folder()))) << "the folder goes with its files";
  EXPECT_FALSE(fs::exists(fs::path(shortcut())));
  EXPECT_FALSE(user_key_exists(kUninstallKey));
  EXPECT_EQ(user_value(dorvex::kRunKey, dorvex::kRunValue), L"");
  EXPECT_EQ(read_text(profile() + L"\\EBWebView\\Local State"), "{}") << "the profile stays";
}

// An upgrade over a running client asks it to quit, which it does the usual way (exit 0), and
// then replaces its file; the profile is not touched.
TEST_F(Installer, InstallingOverARunningClientAsksItToQuitFirst) {
  ASSERT_EQ(install_silently(), 0u);
  RegisteredRuntime runtime(Place::user, L"120.0.2210.91", Holds::runtime);
  const std::wstring record = temp_folder(L"dorvex-upgrade-record") + L".txt";
  DeleteFileW(record.c_str());
  ASSERT_TRUE(open_shortcut(record));
  ASSERT_TRUE(wait_for_views(record));
  HANDLE client = running_client();
  ASSERT_NE(client, nullptr);
  fs::create_directories(fs::path(profile()));
  { std::ofstream(fs::path(profile()) / "kept") << "token"; }

  EXPECT_EQ(install_silently(), 0u);
  EXPECT_EQ(WaitForSingleObject(client, 0), WAIT_OBJECT_0) << "the client still runs";
  DWORD code = 999;
  GetExitCodeProcess(client, &code);
  EXPECT_EQ(code, 0u) << "asked to quit, not killed";
  CloseHandle(client);
  EXPECT_EQ(read_text(installed_exe()), read_text(full_path(L"dorvex.exe")));
  EXPECT_EQ(read_text(profile() + L"\\kept"), "token");
  DeleteFileW(record.c_str());
}

struct Dialog {
  HWND window = nullptr;
  std::wstring text;
};

// The first message box of process `id` and the text it shows.
Dialog message_box_of(DWORD id) {
  struct Search {
    DWORD id;
    Dialog found;
  } search{id, {}};
  EnumWindows(
      [](HWND window, LPARAM data) noexcept -> BOOL {
        auto* s = reinterpret_cast<Search*>(data);
        DWORD owner = 0;
        GetWindowThreadProcessId(window, &owner);
        wchar_t name[16] = {};
        GetClassNameW(window, name, 16);
        if (owner != s->id || std::wstring(name) != L"#32770" || !IsWindowVisible(window))
          return TRUE;
        // The message itself is the box's static text 0xFFFF.
        wchar_t text[1024] = {};
        GetDlgItemTextW(window, 0xFFFF, text, 1024);
        if (text[0] == L'\0') return TRUE;
        s->found = {window, text};
        return FALSE;
      },
      reinterpret_cast<LPARAM>(&search));
  return search.found;
}

// A visible top-level window of process `id`, or none.
HWND shown_window_of(DWORD id) {
  struct Search {
    DWORD id;
    HWND found;
  } search{id, nullptr};
  EnumWindows(
      [](HWND window, LPARAM data) noexcept -> BOOL {
        auto* s = reinterpret_cast<Search*>(data);
        DWORD owner = 0;
        GetWindowThreadProcessId(window, &owner);
        if (owner != s->id || !IsWindowVisible(window)) return TRUE;
        s->found = window;
        return FALSE;
      },
      reinterpret_cast<LPARAM>(&search));
  return search.found;
}

TEST_F(Installer, WithoutAUsableRuntimeTheInstallerSaysWhyAndWhereToGetIt) {
  struct Case {
    const char* name;
    std::optional<Place> place;
    const wchar_t* version;
    std::vector<std::wstring> says;  // nothing: no message at all
  };
  const Case cases[] = {
      {"none registered", std::nullopt, L"", {L"не найдена", L"Дорвекс будет установлен"}},
      {"too old, per machine",
       Place::machine,
       L"88.0.705.81",
       {L"версии 89.0.774.44 или новее", L"установлена версия 88.0.705.81",
        L"Дорвекс будет установлен"}},
      {"too old per machine, a usable beta per user", Place::machine, L"88.0.705.81", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<RegisteredRuntime> runtime;
    if (c.place) runtime.emplace(*c.place, c.version, Holds::runtime);
    std::optional<RegisteredRuntime> beta;
    if (c.says.empty()) beta.emplace(Place::user, L"121.0.2277.4", Holds::runtime, kBeta);
    const std::wstring installer = full_path(L"" DORVEX_INSTALLER_NAME);
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION process{};
    std::wstring command = L"\"" + installer + L"\"";
    ASSERT_TRUE(CreateProcessW(installer.c_str(), command.data(), nullptr, nullptr, FALSE, 0,
                               nullptr, nullptr, &startup, &process));
    if (c.says.empty()) {
      // The message would come before the wizard's first window: once that shows, none came.
      HWND shown = nullptr;
      for (int i = 0; i < 300 && shown == nullptr; ++i) {
        Sleep(100);
        shown = shown_window_of(process.dwProcessId);
      }
      EXPECT_NE(shown, nullptr);
      EXPECT_EQ(message_box_of(process.dwProcessId).text.find(L"WebView2"), std::wstring::npos);
      TerminateProcess(process.hProcess, 0);
      WaitForSingleObject(process.hProcess, 10000);
      CloseHandle(process.hProcess);
      CloseHandle(process.hThread);
      continue;
    }
    Dialog box;
    for (int i = 0; i < 300 && box.window == nullptr; ++i) {
      Sleep(100);
      box = message_box_of(process.dwProcessId);
    }
    EXPECT_NE(box.window, nullptr) << "no message";
    std::vector<std::wstring> says = c.says;
    says.push_back(L"WebView2 Runtime");
    says.push_back(L"https://developer.microsoft.com/microsoft-edge/webview2/");
    for (const std::wstring& part : says)
      EXPECT_NE(box.text.find(part), std::wstring::npos) << utf8(part) << " in " << utf8(box.text);
    // Past the message the wizard goes on to its first page.
    if (box.window != nullptr) PostMessageW(box.window, WM_COMMAND, IDOK, 0);
    bool wizard = false;
    for (int i = 0; i < 100 && !wizard; ++i) {
      Sleep(100);
      wizard = message_box_of(process.dwProcessId).window == nullptr &&
               WaitForSingleObject(process.hProcess, 0) == WAIT_TIMEOUT;
    }
    EXPECT_TRUE(wizard);
    TerminateProcess(process.hProcess, 0);
    WaitForSingleObject(process.hProcess, 10000);
    CloseHandle(process.hProcess);
    CloseHandle(process.hThread);
  }
}

}  // namespace
