// The built dorvex.exe, read through the Windows API (Wine's): its version block, icon and
// manifest, and how its start-up ends without a webview host. Runs in the build folder.
#include <windows.h>

#include <gtest/gtest.h>
#include <knownfolders.h>
#include <shlobj.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <string>
#include <vector>

namespace {

const wchar_t kExe[] = L"dorvex.exe";
// Resource types by number: the RT_ macros follow the ANSI/Unicode switch.
const LPCWSTR kIcon = MAKEINTRESOURCEW(3);
const LPCWSTR kGroupIcon = MAKEINTRESOURCEW(14);
const LPCWSTR kManifest = MAKEINTRESOURCEW(24);

std::vector<unsigned char> version_info() {
  DWORD ignored = 0;
  const DWORD size = GetFileVersionInfoSizeW(kExe, &ignored);
  std::vector<unsigned char> data(size);
  if (size == 0 || !GetFileVersionInfoW(kExe, 0, size, data.data())) data.clear();
  return data;
}

std::wstring version_string(std::vector<unsigned char>& info, const std::wstring& name) {
  struct Translation {
    WORD language;
    WORD code_page;
  }* translation = nullptr;
  UINT length = 0;
  if (!VerQueryValueW(info.data(), L"\\VarFileInfo\\Translation",
                      reinterpret_cast<void**>(&translation), &length) ||
      length < sizeof(Translation))
    return L"<no translation>";
  wchar_t path[128];
  swprintf(path, 128, L"\\StringFileInfo\\%04x%04x\\%ls", translation->language,
           translation->code_page, name.c_str());
  wchar_t* value = nullptr;
  if (!VerQueryValueW(info.data(), path, reinterpret_cast<void**>(&value), &length))
    return L"<missing>";
  return value;
}

TEST(DorvexExe, VersionBlock) {
  std::vector<unsigned char> info = version_info();
  ASSERT_FALSE(info.empty()) << "no version block";

  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT length = 0;
  ASSERT_TRUE(VerQueryValueW(info.data(), L"\\", reinterpret_cast<void**>(&fixed), &length));
  EXPECT_EQ(fixed->dwSignature, 0xFEEF04BDu);
  // The project's version: major and minor in the high word, patch and 0 in the low one.
  const DWORD high = MAKELONG(DORVEX_VERSION_MINOR, DORVEX_VERSION_MAJOR);
  const DWORD low = MAKELONG(0, DORVEX_VERSION_PATCH);
  EXPECT_EQ(fixed->dwFileVersionMS, high);
  EXPECT_EQ(fixed->dwFileVersionLS, low);
  EXPECT_EQ(fixed->dwProductVersionMS, high);
  EXPECT_EQ(fixed->dwProductVersionLS, low);

  const std::pair<std::wstring, std::wstring> texts[] = {
      {L"CompanyName", L"dorvex"}, {L"FileDescription", L"Dorvex"}, {L"ProductName", L"Dorvex"},
      {L"FileVersion", L"0.1.0"},  {L"ProductVersion", L"0.1.0"},
  };
  for (const auto& [name, value] : texts)
    EXPECT_EQ(version_string(info, name), value) << std::string(name.begin(), name.end());
}

#pragma pack(push, 2)
struct GroupIconEntry {
  BYTE width, height, colours, reserved;
  WORD planes, bit_count;
  DWORD bytes;
  WORD id;
};
#pragma pack(pop)

TEST(DorvexExe, IconAndManifest) {
  HMODULE exe =
      LoadLibraryExW(kExe, nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
  ASSERT_NE(exe, nullptr);

  HRSRC group = FindResourceW(exe, MAKEINTRESOURCEW(1), kGroupIcon);
  ASSERT_NE(group, nullptr) << "no icon";
  const auto* header = static_cast<const WORD*>(LockResource(LoadResource(exe, group)));
  ASSERT_EQ(header[2], 4) << "four pictures";
  const auto* entries = reinterpret_cast<const GroupIconEntry*>(header + 3);
  const int sizes[] = {16, 32, 48, 0};  // 0 stands for 256
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(entries[i].width, sizes[i]);
    EXPECT_EQ(entries[i].height, sizes[i]);
    EXPECT_EQ(entries[i].bit_count, 32);
    HRSRC picture = FindResourceW(exe, MAKEINTRESOURCEW(entries[i].id), kIcon);
    ASSERT_NE(picture, nullptr);
    const auto* bytes = static_cast<const unsigned char*>(LockResource(LoadResource(exe, picture)));
    const bool png = std::string(reinterpret_cast<const char*>(bytes), 4) == "\x89PNG";
    EXPECT_EQ(png, sizes[i] == 0) << "bitmaps, then the 256-pixel PNG";
  }

  HRSRC manifest = FindResourceW(exe, MAKEINTRESOURCEW(1), kManifest);
  ASSERT_NE(manifest, nullptr) << "no manifest";
  const std::string text(static_cast<const char*>(LockResource(LoadResource(exe, manifest))),
                         SizeofResource(exe, manifest));
  auto count = [&](const std::string& part) {
    std::size_t n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
      ++n;
    return n;
  };
  EXPECT_EQ(count("<dependency>"), 1u);
  EXPECT_EQ(count("name=\"Microsoft.Windows.Common-Controls\""), 1u);
  EXPECT_EQ(count("version=\"6.0.0.0\""), 1u);
  EXPECT_EQ(count("processorArchitecture=\"*\""), 1u);
  FreeLibrary(exe);
}

struct Outcome {
  DWORD code = 0;
  std::string output;  // standard output and error together
};

// Starts `exe` with `variable` set (when not empty) and waits for it to end.
Outcome run(const std::wstring& exe, const wchar_t* variable = nullptr) {
  Outcome result;
  SECURITY_ATTRIBUTES inherit{sizeof(inherit), nullptr, TRUE};
  HANDLE read_end = nullptr;
  HANDLE write_end = nullptr;
  if (!CreatePipe(&read_end, &write_end, &inherit, 0)) return {999, "no pipe"};
  SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
  if (variable != nullptr) SetEnvironmentVariableW(variable, L"1");

  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdOutput = write_end;
  startup.hStdError = write_end;
  PROCESS_INFORMATION process{};
  std::wstring command = L"\"" + exe + L"\"";
  const BOOL started = CreateProcessW(exe.c_str(), command.data(), nullptr, nullptr, TRUE, 0,
                                      nullptr, nullptr, &startup, &process);
  if (variable != nullptr) SetEnvironmentVariableW(variable, nullptr);
  CloseHandle(write_end);
  if (!started) {
    CloseHandle(read_end);
    return {998, "not started"};
  }
  // The end first, then what it wrote: a process it started (Wine's own services among them) may
  // hold the pipe open for good, so reading to its end could wait for ever. The few lines it
  // writes fit in the pipe.
  const bool ended = WaitForSingleObject(process.hProcess, 30000) == WAIT_OBJECT_0;
  if (!ended) TerminateProcess(process.hProcess, 997);
  char buffer[512];
  DWORD available = 0;
  DWORD got = 0;
  while (PeekNamedPipe(read_end, nullptr, 0, nullptr, &available, nullptr) && available > 0 &&
         ReadFile(read_end, buffer, sizeof(buffer), &got, nullptr) && got > 0)
    result.output.append(buffer, got);
  CloseHandle(read_end);
  if (!ended) result.output += "<still running after 30 s>";
  GetExitCodeProcess(process.hProcess, &result.code);
  CloseHandle(process.hProcess);
  CloseHandle(process.hThread);
  return result;
}

std::wstring full_path(const wchar_t* relative) {
  wchar_t path[MAX_PATH];
  GetFullPathNameW(relative, MAX_PATH, path, nullptr);
  return path;
}

// A folder of its own under the temporary folder with a copy of dorvex.exe, and the stand-in
// loader beside it when asked; removed afterwards.
class ExeFolder {
 public:
  explicit ExeFolder(bool with_loader) {
    wchar_t temp[MAX_PATH];
    GetTempPathW(MAX_PATH, temp);
    folder_ = std::wstring(temp) + L"dorvex-exe-" + std::to_wstring(GetCurrentProcessId());
    CreateDirectoryW(folder_.c_str(), nullptr);
    CopyFileW(full_path(kExe).c_str(), exe().c_str(), FALSE);
    if (with_loader)
      CopyFileW(full_path(L"fake_webview2\\WebView2Loader.dll").c_str(),
                (folder_ + L"\\WebView2Loader.dll").c_str(), FALSE);
  }
  ~ExeFolder() {
    DeleteFileW(exe().c_str());
    DeleteFileW((folder_ + L"\\WebView2Loader.dll").c_str());
    RemoveDirectoryW(folder_.c_str());
  }
  std::wstring exe() const { return folder_ + L"\\dorvex.exe"; }

 private:
  std::wstring folder_;
};

TEST(DorvexExe, MissingLoaderOrRuntimeEndsStartUpWith101AndWhatToInstall) {
  {
    SCOPED_TRACE("no WebView2Loader.dll beside the program");
    ExeFolder folder(false);
    const Outcome result = run(folder.exe());
    EXPECT_EQ(result.code, 101u);
    // The tray icon came first and worked: the only line is the window step's.
    EXPECT_EQ(result.output,
              "Failed to setup app: WebView2Loader.dll is missing next to dorvex.exe: reinstall "
              "Dorvex, or place the x64 WebView2Loader.dll of the Microsoft.Web.WebView2 SDK "
              "beside dorvex.exe\r\n");
  }
  {
    SCOPED_TRACE("a loader, but no runtime installed");
    ExeFolder folder(true);
    const Outcome result = run(folder.exe(), L"FAKE_WEBVIEW2_NO_RUNTIME");
    EXPECT_EQ(result.code, 101u);
    EXPECT_EQ(result.output,
              "Failed to setup app: the Microsoft Edge WebView2 Runtime is not installed: install "
              "the Evergreen WebView2 Runtime from "
              "https://developer.microsoft.com/microsoft-edge/webview2/\r\n");
  }
}

TEST(DorvexExe, ASecondStartEndsAtOnceAndQuietly) {
  // What a running client holds.
  HANDLE running = CreateMutexW(nullptr, TRUE, L"Local\\ru.dorvex.app");
  ASSERT_NE(running, nullptr);
  ASSERT_NE(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
  const Outcome second = run(full_path(kExe));
  CloseHandle(running);
  EXPECT_EQ(second.code, 0u);
  EXPECT_EQ(second.output, "") << "no line, and no start-up step ran";
}

TEST(DorvexExe, WithARuntimeBothWindowsComeUpOnTheProfileUnderLocalAppData) {
  ExeFolder folder(true);
  wchar_t temp[MAX_PATH];
  GetTempPathW(MAX_PATH, temp);
  const std::wstring record =
      std::wstring(temp) + L"dorvex-exe-record-" + std::to_wstring(GetCurrentProcessId()) + L".txt";
  DeleteFileW(record.c_str());
  SetEnvironmentVariableW(L"FAKE_WEBVIEW2_RECORD", record.c_str());
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION process{};
  std::wstring command = L"\"" + folder.exe() + L"\"";
  ASSERT_TRUE(CreateProcessW(folder.exe().c_str(), command.data(), nullptr, nullptr, FALSE, 0,
                             nullptr, nullptr, &startup, &process));
  SetEnvironmentVariableW(L"FAKE_WEBVIEW2_RECORD", nullptr);

  auto lines = [&] {
    std::ifstream in(std::filesystem::path(record), std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  };
  for (int i = 0; i < 200 && lines().find("view 1") == std::string::npos; ++i) Sleep(50);
  const bool still_running = WaitForSingleObject(process.hProcess, 0) == WAIT_TIMEOUT;
  TerminateProcess(process.hProcess, 0);
  WaitForSingleObject(process.hProcess, 10000);
  CloseHandle(process.hProcess);
  CloseHandle(process.hThread);
  const std::string recorded = lines();
  DeleteFileW(record.c_str());

  wchar_t* local = nullptr;
  ASSERT_TRUE(SUCCEEDED(SHGetKnownFolderPath(FOLDERID_LocalAppData, 0, nullptr, &local)));
  const std::wstring profile = std::wstring(local) + L"\\ru.dorvex.app";
  CoTaskMemFree(local);
  std::string profile_utf8(profile.begin(), profile.end());  // ASCII in the test prefix
  EXPECT_EQ(recorded, "profile " + profile_utf8 + "\nview 0\nview 1\n");
  EXPECT_TRUE(still_running) << "the client ended instead of running its loop";
}

}  // namespace
