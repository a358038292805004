// The built dorvex.exe, read through the Windows API (Wine's): its version block, icon and
// manifest, and how its start-up ends without a webview host. Runs in the build folder.
#include <windows.h>

#include <gtest/gtest.h>
#include <knownfolders.h>
#include <shlobj.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "host/tests/platform/windows/stand_in_runtime.h"

namespace {

using namespace dorvex::test_support;

// Examines the built program from outside, first as a file whose resources are read, then as a
// child process whose exit code, output or recorded lines are compared. ExeFolder gives a test its
// own copy to start, and guard objects set up the runtimes, policies and variables that the child
// will find, so they have to exist before the start. run() serves starts that should end by
// themselves, while start_recorded() serves starts that should stay up and then asks them to quit.
// The instance window and the mutex have fixed names, so two clients running at once would disturb
// each other.
const wchar_t kExe[] = L"dorvex.exe";
// Resource types by number: the RT_ macros follow the ANSI/Unicode switch.
const LPCWSTR kIcon = MAKEINTRESOURCEW(3);
// The group is a directory of pictures. Each picture is a resource of its own, of type kIcon,
// found by the id in its directory entry.
const LPCWSTR kGroupIcon = MAKEINTRESOURCEW(14);
const LPCWSTR kManifest = MAKEINTRESOURCEW(24);

// Gives an empty vector both when there is no block and when it cannot be read, so the caller has
// one condition to test. VerQueryValueW hands out pointers into this buffer, which must therefore
// outlive them.
std::vector<unsigned char> version_info() {
  DWORD ignored = 0;
  const DWORD size = GetFileVersionInfoSizeW(kExe, &ignored);
  std::vector<unsigned char> data(size);
  if (size == 0 || !GetFileVersionInfoW(kExe, 0, size, data.data())) data.clear();
  return data;
}

// Finds the text in two steps, because the key of a string table is made from the language and
// code page that the block lists. A failed step returns a marker in angle brackets, so the failed
// comparison shows which step it was.
std::wstring version_string(std::vector<unsigned char>& info, const std::wstring& name) {
  struct Translation {
    WORD language;
    WORD code_page;
  }* translation = nullptr;
  UINT length = 0;
  // For this binary value the length is in bytes. Less than one whole pair is refused before
  // translation is read.
  if (!VerQueryValueW(info.data(), L"\\VarFileInfo\\Translation",
                      reinterpret_cast<void**>(&translation), &length) ||
      length < sizeof(Translation))
    return L"<no translation>";
  wchar_t path[128];
  // Both numbers are written as four hex digits: language 0x0409 with code page 0x04b0 gives the
  // table key 040904b0.
  swprintf(path, 128, L"\\StringFileInfo\\%04x%04x\\%ls", translation->language,
           translation->code_page, name.c_str());
  wchar_t* value = nullptr;
  if (!VerQueryValueW(info.data(), path, reinterpret_cast<void**>(&value), &length))
    return L"<missing>";
  // The pointer leads into info, and the return type copies the text out of it.
  return value;
}

TEST(DorvexExe, VersionBlock) {
  std::vector<unsigned char> info = version_info();
  ASSERT_FALSE(info.empty()) << "no version block";

  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT length = 0;
  // A single backslash asks for the fixed, numeric part of the block. The result points into info
  // and is not freed separately.
  ASSERT_TRUE(VerQueryValueW(info.data(), L"\\", reinterpret_cast<void**>(&fixed), &length));
  EXPECT_EQ(fixed->dwSignature, 0xFEEF04BDu);
  // The project's version: major and minor in the high word, patch and 0 in the low one.
  const DWORD high = MAKELONG(DORVEX_VERSION_MINOR, DORVEX_VERSION_MAJOR);
  // MAKELONG takes the low word first, so version 1.2.3 gives 0x00010002 for high and 0x00030000
  // for low.
  const DWORD low = MAKELONG(0, DORVEX_VERSION_PATCH);
  EXPECT_EQ(fixed->dwFileVersionMS, high);
  EXPECT_EQ(fixed->dwFileVersionLS, low);
  EXPECT_EQ(fixed->dwProductVersionMS, high);
  EXPECT_EQ(fixed->dwProductVersionLS, low);

  // The empty wide literal in front of DORVEX_VERSION turns the joined literal into a wide one, as
  // the pair's type needs.
  const std::pair<std::wstring, std::wstring> texts[] = {
      {L"CompanyName", L"dorvex"},
      {L"FileDescription", L"Dorvex"},
      {L"ProductName", L"Dorvex"},
      {L"FileVersion", L"" DORVEX_VERSION},
      {L"ProductVersion", L"" DORVEX_VERSION},
  };
  for (const auto& [name, value] : texts)
    EXPECT_EQ(version_string(info, name), value) << std::string(name.begin(), name.end());
}

#pragma pack(push, 2)
// One directory entry as it lies in the resource: four bytes, two words, a double word and a word,
// 14 bytes in all. Without the two-byte packing the compiler would round it up to 16, and each
// entry after the first would be read from the wrong place.
struct GroupIconEntry {
  // A byte holds at most 255, which is why a width or height of 256 is stored as 0.
  BYTE width, height, colours, reserved;
  WORD planes, bit_count;
  DWORD bytes;
  WORD id;
};
#pragma pack(pop)

TEST(DorvexExe, IconAndManifest) {
  // Opened as data, the module gives access to its resources without any of its code being run.
  HMODULE exe =
      LoadLibraryExW(kExe, nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
  ASSERT_NE(exe, nullptr);

  HRSRC group = FindResourceW(exe, MAKEINTRESOURCEW(1), kGroupIcon);
  ASSERT_NE(group, nullptr) << "no icon";
  // The directory starts with three words: reserved, type and count. The count is therefore
  // header[2], and the entries begin at header + 3.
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
    // The hex escape stops at P, which is not a hex digit, so four bytes are compared: 0x89 and
    // the letters PNG.
    const bool png = std::string(reinterpret_cast<const char*>(bytes), 4) == "\x89PNG";
    EXPECT_EQ(png, sizes[i] == 0) << "bitmaps, then the 256-pixel PNG";
  }

  HRSRC manifest = FindResourceW(exe, MAKEINTRESOURCEW(1), kManifest);
  ASSERT_NE(manifest, nullptr) << "no manifest";
  // A resource has no terminating zero, so the length has to come from SizeofResource.
  const std::string text(static_cast<const char*>(LockResource(LoadResource(exe, manifest))),
                         SizeofResource(exe, manifest));
  // Counts each occurrence, going on one character after the last hit. Expecting exactly one
  // catches an element that is absent as well as one that appears twice.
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
  // Per-monitor DPI awareness, version 2 where Windows has it.
  EXPECT_EQ(count(">PerMonitorV2, PerMonitor</dpiAwareness>"), 1u);
  EXPECT_EQ(count(">true/pm</dpiAware>"), 1u);
  FreeLibrary(exe);
}

struct Outcome {
  // Three values come from run() itself: 999 when there is no pipe, 998 when the program did not
  // start, 997 when it was ended after the time limit.
  DWORD code = 0;
  std::string output;  // standard output and error together
};

// Starts `exe` with `variable` set (when not empty) and waits for it to end.
Outcome run(const std::wstring& exe, const wchar_t* variable = nullptr) {
  Outcome result;
  // TRUE makes both pipe ends inheritable, which the child needs for its output handles.
  SECURITY_ATTRIBUTES inherit{sizeof(inherit), nullptr, TRUE};
  HANDLE read_end = nullptr;
  HANDLE write_end = nullptr;
  if (!CreatePipe(&read_end, &write_end, &inherit, 0)) return {999, "no pipe"};
  // Only the write end is meant for the child, so the read end is taken out of the inheritance
  // again.
  SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
  if (variable != nullptr) SetEnvironmentVariableW(variable, L"1");

  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdOutput = write_end;
  startup.hStdError = write_end;
  PROCESS_INFORMATION process{};
  // CreateProcessW may write into the command line, so it needs a buffer of its own rather than a
  // constant. The quotes keep a path with spaces together as one argument.
  std::wstring command = L"\"" + exe + L"\"";
  const BOOL started = CreateProcessW(exe.c_str(), command.data(), nullptr, nullptr, TRUE, 0,
                                      nullptr, nullptr, &startup, &process);
  // The child received its copy of the environment when it was created, so the variable can go at
  // once, whether or not the start worked. A null value deletes it.
  if (variable != nullptr) SetEnvironmentVariableW(variable, nullptr);
  // The child has its own handle by now. While this one stayed open, the pipe could not report
  // that its writers are gone.
  CloseHandle(write_end);
  if (!started) {
    CloseHandle(read_end);
    return {998, "not started"};
  }
  // The end first, then what it wrote: a process it started (Wine's own services among them) may
  // hold the pipe open for good, so reading to its end could wait for ever. The few lines it
  // writes fit in the pipe.
  const bool ended = WaitForSingleObject(process.hProcess, 30000) == WAIT_OBJECT_0;
  // A child that outlives the 30 seconds is ended here, and the note added to the output below
  // makes a comparison of the text fail too.
  if (!ended) TerminateProcess(process.hProcess, 997);
  char buffer[512];
  DWORD available = 0;
  DWORD got = 0;
  // Peeking returns at once, so ReadFile is called only when bytes are waiting. Longer output
  // takes several rounds: 700 bytes arrive as 512 and then 188.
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

// A folder of its own under the temporary folder with a copy of dorvex.exe, and the stand-in
// loader beside it when asked; removed afterwards.
class ExeFolder {
 public:
  // The program's folder decides whether a loader lies beside it. With false the folder holds the
  // program alone, and the client has to find a runtime by its own search.
  explicit ExeFolder(bool with_loader) : folder_(temp_folder(L"dorvex-exe")) {
    CreateDirectoryW(folder_.c_str(), nullptr);
    CopyFileW(full_path(kExe).c_str(), exe().c_str(), FALSE);
    if (with_loader)
      CopyFileW(full_path(L"fake_webview2\\WebView2Loader.dll").c_str(),
                (folder_ + L"\\WebView2Loader.dll").c_str(), FALSE);
  }
  // The error-code form of remove_all is used because a file still in use must not throw out of a
  // destructor; the folder is then left behind.
  ~ExeFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(std::filesystem::path(folder_), ignored);
  }
  std::wstring exe() const { return folder_ + L"\\dorvex.exe"; }

 private:
  // Set in the initialiser list, because the constructor's body already calls exe(), which builds
  // on it.
  std::wstring folder_;
};

// The folder under which the client is expected to keep its profile, in UTF-8 because the recorded
// lines it is compared with are UTF-8. Empty when the system does not give the folder.
std::string local_profile() {
  wchar_t* local = nullptr;
  if (FAILED(SHGetKnownFolderPath(FOLDERID_LocalAppData, 0, nullptr, &local))) return {};
  const std::wstring profile = std::wstring(local) + L"\\ru.dorvex.app";
  // The system allocated this text for the caller, so it is freed here once the copy in profile
  // exists.
  CoTaskMemFree(local);
  return utf8(profile);
}

// A start that fails returns these defaults: not running, nothing recorded, code 999.
struct Started {
  bool running = false;  // still running once both views existed
  std::string recorded;  // what the stand-in recorded
  DWORD code = 999;      // its exit code, once asked to quit through its instance window
};

// Starts `exe`, waits until the stand-in has made both views (or 10 s), then ends it.
Started start_recorded(const std::wstring& exe) {
  const std::wstring record = temp_folder(L"dorvex-exe-record") + L".txt";
  // The record is only ever appended to, so lines left by an earlier run would end the wait below
  // at once and spoil the comparison.
  DeleteFileW(record.c_str());
  SetEnvironmentVariableW(L"FAKE_WEBVIEW2_RECORD", record.c_str());
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION process{};
  std::wstring command = L"\"" + exe + L"\"";
  const BOOL started = CreateProcessW(exe.c_str(), command.data(), nullptr, nullptr, FALSE, 0,
                                      nullptr, nullptr, &startup, &process);
  // The child keeps its copy. Removing the variable here keeps programs started later from writing
  // to this record.
  SetEnvironmentVariableW(L"FAKE_WEBVIEW2_RECORD", nullptr);
  if (!started) return {};
  // Views are numbered from 0, so "view 1" is the second one asked for. 200 rounds of 50 ms make
  // the ten seconds.
  for (int i = 0; i < 200 && read_text(record).find("view 1") == std::string::npos; ++i) Sleep(50);
  Started result;
  // A wait of zero only asks: a timeout means that the process is still alive. This has to come
  // before the request to quit, or a client that left by itself would look the same.
  result.running = WaitForSingleObject(process.hProcess, 0) == WAIT_TIMEOUT;
  // An installer asks a running client to quit this way; it leaves as from the tray's "quit".
  HWND instance = FindWindowW(L"DorvexInstance", nullptr);
  // The time limit keeps a client that no longer answers from holding up the test.
  if (instance != nullptr) SendMessageTimeoutW(instance, WM_CLOSE, 0, 0, SMTO_BLOCK, 5000, nullptr);
  // With no window there is nobody to ask, and a client that ignores the request for 15 seconds is
  // ended too. A process still alive then gets code 998, which the tests that expect 0 notice.
  if (instance == nullptr || WaitForSingleObject(process.hProcess, 15000) != WAIT_OBJECT_0)
    TerminateProcess(process.hProcess, 998);
  // Termination finishes in the background. Asked too early, the system would report the code of a
  // process still active instead of the final one.
  WaitForSingleObject(process.hProcess, 10000);
  GetExitCodeProcess(process.hProcess, &result.code);
  CloseHandle(process.hProcess);
  CloseHandle(process.hThread);
  // Read again after the end, so that lines written after the wait, such as those of views 2 and
  // 3, are included.
  result.recorded = read_text(record);
  DeleteFileW(record.c_str());
  return result;
}

// The shared ending of the messages for an absent and for a too old runtime. A damaged one gets
// the text of repair() instead.
const char kGetRuntime[] =
    "install the Evergreen WebView2 Runtime from "
    "https://developer.microsoft.com/microsoft-edge/webview2/";

// The reason goes between the parentheses and may contain {dll}, which the test replaces once the
// registered path is known.
std::string repair(const std::string& why) {
  return "the Microsoft Edge WebView2 Runtime is damaged (" + why +
         "): repair it in Apps & features (Microsoft Edge WebView2 Runtime → Modify → Repair)";
}

TEST(DorvexExe, WithoutAUsableRuntimeStartUpEndsWith101AndSaysWhatIsMissing) {
  struct Case {
    const char* name;
    // Empty means that nothing is registered; version and holds are then not used.
    std::optional<Place> place;
    const wchar_t* version;
    Holds holds;
    std::string line;  // after "Failed to setup app: "; {dll} stands for the registered DLL
  };
  const Case cases[] = {
      {"nothing registered", std::nullopt, L"", Holds::nothing,
       std::string("the Microsoft Edge WebView2 Runtime is not installed: ") + kGetRuntime},
      {"registered only in the 64-bit view, where EdgeUpdate never writes",
       Place::machine_64bit_view, L"120.0.2210.91", Holds::runtime,
       std::string("the Microsoft Edge WebView2 Runtime is not installed: ") + kGetRuntime},
      {"the registered folder is missing", Place::machine, L"120.0.2210.91", Holds::nothing,
       repair("{dll} is missing")},
      {"the runtime's DLL has no entry point", Place::user, L"120.0.2210.91",
       Holds::dll_without_entry_point,
       repair("{dll} has no CreateWebViewEnvironmentWithOptionsInternal")},
      {"too old for the calls the host makes", Place::machine, L"88.0.705.81", Holds::runtime,
       std::string("the Microsoft Edge WebView2 Runtime 88.0.705.81 is too old (Dorvex needs "
                   "89.0.774.44 or newer): ") +
           kGetRuntime},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExeFolder folder(false);
    // Filled only for a case that names a place, and destroyed at the end of each round before the
    // next case begins.
    std::optional<RegisteredRuntime> runtime;
    if (c.place) runtime.emplace(*c.place, c.version, c.holds);
    std::string line = c.line;
    // The 5 is the length of "{dll}". Only cases that name a place use the mark, so runtime holds
    // a value whenever dll() is called.
    if (const std::size_t at = line.find("{dll}"); at != std::string::npos)
      line.replace(at, 5, utf8(runtime->dll()));
    const Outcome result = run(folder.exe());
    EXPECT_EQ(result.code, 101u);
    // The tray icon came first and worked: the only line is the window step's.
    EXPECT_EQ(result.output, "Failed to setup app: " + line + "\r\n");
  }
  {
    SCOPED_TRACE("a loader beside the program, but no runtime installed");
    ExeFolder folder(true);
    // The variable makes the loader answer that no file was found. The user must read the same
    // message as when the client's own search finds nothing.
    const Outcome result = run(folder.exe(), L"FAKE_WEBVIEW2_NO_RUNTIME");
    EXPECT_EQ(result.code, 101u);
    EXPECT_EQ(result.output,
              std::string("Failed to setup app: the Microsoft Edge WebView2 Runtime is not "
                          "installed: ") +
                  kGetRuntime + "\r\n");
  }
  {
    SCOPED_TRACE("a pinned fixed-version folder without the runtime: no fallback");
    ExeFolder folder(false);
    // A usable runtime is registered on purpose: were the client to pass over the empty pinned
    // folder, it would start with this one and not end with 101.
    RegisteredRuntime installed(Place::user, L"120.0.2210.91", Holds::runtime);
    RuntimeFolder fixed(L"fixed-empty", Holds::nothing);
    ScopedVariable pin(L"WEBVIEW2_BROWSER_EXECUTABLE_FOLDER", fixed.folder());
    const Outcome result = run(folder.exe());
    EXPECT_EQ(result.code, 101u);
    EXPECT_EQ(result.output, "Failed to setup app: the WebView2 runtime folder " +
                                 utf8(fixed.folder()) +
                                 " named by the environment variable "
                                 "WEBVIEW2_BROWSER_EXECUTABLE_FOLDER has no "
                                 "EBWebView\\x64\\EmbeddedBrowserWebView.dll: name a "
                                 "fixed-version WebView2 runtime's folder or remove the "
                                 "setting\r\n");
  }
}

// A creation that always fails is tried the bounded number of times, each after a fresh search,
// and then ends start-up with its own text.
TEST(DorvexExe, ACreationThatAlwaysFailsEndsWith101AfterItsRetries) {
  ExeFolder folder(false);
  RegisteredRuntime runtime(Place::user, L"120.0.2210.91", Holds::runtime);
  const std::wstring record = temp_folder(L"dorvex-exe-fails") + L".txt";
  DeleteFileW(record.c_str());
  ScopedVariable recorded(L"FAKE_WEBVIEW2_RECORD", record);
  // 1000 lies far above the number of attempts, so each creation of the run fails in the call
  // itself.
  ScopedVariable fails(L"FAKE_WEBVIEW2_FAIL_AT_ONCE", L"1000");
  const Outcome result = run(folder.exe());
  EXPECT_EQ(result.code, 101u);
  // Searching backwards from position 0 can match only at the beginning, so this compares a prefix
  // and leaves the rest of the line open. The number is E_FAIL, which the failing call returns.
  EXPECT_EQ(result.output.rfind("Failed to setup app: WebView2 could not start (0x80004005", 0), 0u)
      << result.output;
  const std::string lines = read_text(record);
  // Each failed call writes one line, so the lines count the attempts: the first and four more.
  std::size_t attempts = 0;
  for (std::size_t at = lines.find("failed at once"); at != std::string::npos;
       at = lines.find("failed at once", at + 1))
    ++attempts;
  EXPECT_EQ(attempts, 5u) << lines;
  DeleteFileW(record.c_str());
}

TEST(DorvexExe, ASecondStartEndsAtOnceAndQuietly) {
  // What a running client holds.
  HANDLE running = CreateMutexW(nullptr, TRUE, L"Local\\ru.dorvex.app");
  ASSERT_NE(running, nullptr);
  // CreateMutexW also returns a handle when the mutex exists already, and only the last error
  // tells the two apart. A client already running therefore stops the test here.
  ASSERT_NE(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
  // The mutex's name marks a running client, not the folder it was started from, so the built file
  // itself is used without a copy.
  const Outcome second = run(full_path(kExe));
  CloseHandle(running);
  EXPECT_EQ(second.code, 0u);
  EXPECT_EQ(second.output, "") << "no line, and no start-up step ran";
}

// The runtime line the stand-in recorded first: which DLL was called and how.
std::string called(const Started& started) {
  // Without a line break find gives npos and the whole text is returned, so an empty record gives
  // an empty line.
  return started.recorded.substr(0, started.recorded.find('\n'));
}
// Must match the format that the runtime's entry point writes. Type 0 is expected for a registered
// runtime and 1 for a fixed-version folder; the check flag is expected to be 1 in both.
std::string runtime_line(const std::wstring& dll, int type = 0) {
  return "runtime " + utf8(dll) + " type " + std::to_string(type) + " check 1";
}

// Without any WebView2Loader.dll the client finds the runtime where it is registered, calls the
// runtime's own entry point with the options that name the oldest runtime it can use, and brings
// every window up on the profile under %LOCALAPPDATA%.
TEST(DorvexExe, TheRegisteredRuntimeIsFoundWithoutALoaderInEachPlace) {
  // The options are recorded first, then the profile, then the views in the order they were asked
  // for, so the whole record can be compared as one text.
  const std::string rest =
      "target 89.0.774.44\nprofile " + local_profile() + "\nview 0\nview 1\nview 2\nview 3\n";
  // The 64-bit view is left out, because a runtime registered only there is expected not to be
  // found.
  for (Place place : {Place::machine, Place::user}) {
    SCOPED_TRACE(static_cast<int>(place));
    ExeFolder folder(false);
    RegisteredRuntime runtime(place, L"120.0.2210.91", Holds::runtime);
    const Started started = start_recorded(folder.exe());
    EXPECT_TRUE(started.running) << "the client ended instead of running its loop";
    EXPECT_EQ(started.recorded, runtime_line(runtime.dll()) + "\n" + rest);
    EXPECT_EQ(started.code, 0u) << "asked to quit, the client leaves with 0";
  }
}

TEST(DorvexExe, ChannelsInMicrosoftsOrderAndThePreferenceBothWays) {
  // Each channel is first registered alone, which shows that all four are recognised before their
  // order is tested.
  for (const wchar_t* product : {kStable, kBeta, kDev, kCanary}) {
    SCOPED_TRACE(utf8(product));
    ExeFolder folder(false);
    RegisteredRuntime alone(Place::user, L"121.0.2277.4", Holds::runtime, product);
    EXPECT_EQ(called(start_recorded(folder.exe())), runtime_line(alone.dll()));
  }
  ExeFolder folder(false);
  // The versions fall as stability rises: 123, 121, 120. A choice by the highest version would
  // take the canary and fail the first expectation.
  RegisteredRuntime canary(Place::user, L"123.0.2334.0", Holds::runtime, kCanary);
  RegisteredRuntime beta(Place::machine, L"121.0.2277.4", Holds::runtime, kBeta);
  RegisteredRuntime stable(Place::machine, L"120.0.2210.91", Holds::runtime, kStable);
  EXPECT_EQ(called(start_recorded(folder.exe())), runtime_line(stable.dll()))
      << "the most stable channel first";
  {
    // The value 1 turns the order round: the canary wins although it is registered per user and
    // the other two per machine.
    ScopedVariable least_stable_first(L"WEBVIEW2_RELEASE_CHANNEL_PREFERENCE", L"1");
    EXPECT_EQ(called(start_recorded(folder.exe())), runtime_line(canary.dll()));
  }
  {
    ScopedPolicy least_stable_first(HKEY_CURRENT_USER, L"ReleaseChannelPreference", L"*", L"1");
    EXPECT_EQ(called(start_recorded(folder.exe())), runtime_line(canary.dll()));
  }
}

TEST(DorvexExe, PerMachineBeforePerUserAndABrokenRegistrationPassedOver) {
  ExeFolder folder(false);
  {
    RegisteredRuntime user(Place::user, L"125.0.2535.51", Holds::runtime);
    RegisteredRuntime machine(Place::machine, L"120.0.2210.91", Holds::runtime);
    EXPECT_EQ(called(start_recorded(folder.exe())), runtime_line(machine.dll()))
        << "per machine first, though the user's is newer";
  }
  {
    // This place is searched first and has the newer version, but no files. The search has to go
    // on to the user's registration instead of reporting a damaged runtime.
    RegisteredRuntime broken(Place::machine, L"125.0.2535.51", Holds::nothing);
    RegisteredRuntime good(Place::user, L"120.0.2210.91", Holds::runtime);
    const Started started = start_recorded(folder.exe());
    EXPECT_TRUE(started.running);
    EXPECT_EQ(called(started), runtime_line(good.dll()));
  }
}

TEST(DorvexExe, TheAdministratorsPins) {
  ExeFolder folder(false);
  // Present through all the blocks: it shows that a pinned folder wins over a registered runtime,
  // and it is the one used in the last block, where no folder is pinned.
  RegisteredRuntime installed(Place::user, L"120.0.2210.91", Holds::runtime);
  RuntimeFolder fixed(L"fixed", Holds::runtime);
  const std::wstring exe_name = L"dorvex.exe";
  {
    SCOPED_TRACE("a fixed-version folder by environment");
    ScopedVariable pin(L"WEBVIEW2_BROWSER_EXECUTABLE_FOLDER", fixed.folder());
    const Started started = start_recorded(folder.exe());
    EXPECT_TRUE(started.running);
    EXPECT_EQ(called(started), runtime_line(fixed.dll(), 1));
  }
  {
    SCOPED_TRACE("a fixed-version folder relative to the executable, by policy for its name");
    // Everything before the last backslash, that is the folder the copy was put in.
    const std::wstring beside = folder.exe().substr(0, folder.exe().find_last_of(L'\\'));
    std::filesystem::create_directories(
        std::filesystem::path(beside + L"\\runtime\\EBWebView\\x64"));
    CopyFileW(fixed.dll().c_str(), (beside + L"\\runtime\\" + kRuntimeDll).c_str(), FALSE);
    // The value is relative. The expected path shows that it is resolved against the program's
    // folder, not the current one.
    ScopedPolicy pin(HKEY_LOCAL_MACHINE, L"BrowserExecutableFolder", exe_name, L"runtime");
    EXPECT_EQ(called(start_recorded(folder.exe())),
              runtime_line(beside + L"\\runtime\\" + kRuntimeDll, 1));
  }
  {
    SCOPED_TRACE("a fixed-version folder for every program, by the user's policy");
    ScopedPolicy pin(HKEY_CURRENT_USER, L"BrowserExecutableFolder", L"*", fixed.folder());
    EXPECT_EQ(called(start_recorded(folder.exe())), runtime_line(fixed.dll(), 1));
  }
  {
    SCOPED_TRACE("the profile folder and the browser's arguments");
    const std::wstring data = temp_folder(L"dorvex-pinned-profile");
    ScopedVariable profile(L"WEBVIEW2_USER_DATA_FOLDER", data);
    ScopedPolicy arguments(HKEY_CURRENT_USER, L"AdditionalBrowserArguments", exe_name,
                           L"--disable-gpu");
    const Started started = start_recorded(folder.exe());
    // The arguments line stands between target and profile and is written only for a text that is
    // not empty, so the other tests' records have none.
    EXPECT_EQ(started.recorded, runtime_line(installed.dll()) +
                                    "\ntarget 89.0.774.44\narguments --disable-gpu\nprofile " +
                                    utf8(data) + "\nview 0\nview 1\nview 2\nview 3\n");
  }
}

// A runtime in the middle of an update fails a creation; the next attempt starts the client.
TEST(DorvexExe, ACreationThatFailsOnceIsTriedAgain) {
  ExeFolder folder(false);
  RegisteredRuntime runtime(Place::user, L"120.0.2210.91", Holds::runtime);
  // The number counts creations within the child process, so the first one fails and the second
  // goes through.
  ScopedVariable fails_once(L"FAKE_WEBVIEW2_FAIL", L"1");
  const Started started = start_recorded(folder.exe());
  EXPECT_TRUE(started.running);
  // Two runtime lines show that the entry point was called again. The first attempt has no target
  // line, because a failing creation ends before the options are read.
  EXPECT_EQ(started.recorded, runtime_line(runtime.dll()) + "\nfailed\n" +
                                  runtime_line(runtime.dll()) + "\ntarget 89.0.774.44\nprofile " +
                                  local_profile() + "\nview 0\nview 1\nview 2\nview 3\n");
  EXPECT_EQ(started.code, 0u);
}

TEST(DorvexExe, ALoaderBesideTheProgramComesFirst) {
  // Registered so that a choice of this runtime would show: the record would then begin with its
  // runtime line instead of "loader".
  RegisteredRuntime registered(Place::machine, L"120.0.2210.91", Holds::runtime);
  ExeFolder with_loader(true);
  const Started loaded = start_recorded(with_loader.exe());
  EXPECT_TRUE(loaded.running);
  EXPECT_EQ(loaded.recorded, "loader\ntarget 89.0.774.44\nprofile " + local_profile() +
                                 "\nview 0\nview 1\nview 2\nview 3\n");
}

}  // namespace
