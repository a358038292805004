// The built dorvex.exe, read through the Windows API (Wine's): its version block, icon and
// manifest, and how its start-up ends without a webview host. Runs in the build folder.
#include <windows.h>

#include <gtest/gtest.h>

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

TEST(DorvexExe, StartUpEndsWith101WithoutAWebviewHost) {
  SECURITY_ATTRIBUTES inherit{sizeof(inherit), nullptr, TRUE};
  HANDLE read_end = nullptr;
  HANDLE write_end = nullptr;
  ASSERT_TRUE(CreatePipe(&read_end, &write_end, &inherit, 0));
  SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);

  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = nullptr;
  startup.hStdOutput = write_end;
  startup.hStdError = write_end;
  PROCESS_INFORMATION process{};
  std::wstring command = kExe;
  ASSERT_TRUE(CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                             &startup, &process));
  CloseHandle(write_end);

  std::string output;
  char buffer[512];
  DWORD got = 0;
  while (ReadFile(read_end, buffer, sizeof(buffer), &got, nullptr) && got > 0)
    output.append(buffer, got);
  CloseHandle(read_end);
  ASSERT_EQ(WaitForSingleObject(process.hProcess, 30000), WAIT_OBJECT_0);
  DWORD code = 0;
  GetExitCodeProcess(process.hProcess, &code);
  CloseHandle(process.hProcess);
  CloseHandle(process.hThread);

  EXPECT_EQ(code, 101u);
  // The tray icon came first and worked: the only line is the window step's.
  EXPECT_EQ(
      output,
      "Failed to setup app: cannot create the window login: this build has no WebView2 host\r\n");
}

}  // namespace
