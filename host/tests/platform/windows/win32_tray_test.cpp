// The Windows tray and opener under Wine. The icon goes to Wine's notification area; clicks are
// sent to the icon's window as the version-4 notifications the shell sends. The default handler
// is real ShellExecute, pointed at this program for a scheme of its own, so nothing starts a
// browser and every address handed over is recorded.
#include <windows.h>
#include <shellapi.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "host/opener.h"
#include "host/platform/windows/win32_autostart.h"
#include "host/platform/windows/win32_tray.h"
#include "host/tray.h"
#include "test_support/win32_pump.h"

namespace {

using namespace std::chrono_literals;
using dorvex::test_support::pump_for;

std::wstring record_file() {
  wchar_t dir[MAX_PATH];
  GetTempPathW(MAX_PATH, dir);
  return std::wstring(dir) + L"dorvex-tray-test-opened.txt";
}

std::vector<std::string> recorded() {
  std::ifstream in{std::filesystem::path(record_file())};
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The addresses the handler has been started with, once there are `count` of them; what there is
// after ten seconds otherwise.
std::vector<std::string> wait_for_records(std::size_t count) {
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (recorded().size() < count && std::chrono::steady_clock::now() < until) pump_for(20ms);
  return recorded();
}

struct MenuItem {
  UINT id = 0;
  std::wstring label;  // empty for a separator
  bool separator = false;
  bool enabled = false;
  bool checked = false;
  HMENU submenu = nullptr;
};

std::vector<MenuItem> items_of(HMENU menu) {
  std::vector<MenuItem> items;
  const int count = GetMenuItemCount(menu);
  for (int i = 0; i < count; ++i) {
    MenuItem item;
    const UINT state = GetMenuState(menu, static_cast<UINT>(i), MF_BYPOSITION);
    item.separator = (state & MF_SEPARATOR) != 0;
    item.enabled = (state & (MF_GRAYED | MF_DISABLED)) == 0;
    item.checked = (state & MF_CHECKED) != 0;
    item.submenu = GetSubMenu(menu, i);
    item.id = GetMenuItemID(menu, i);
    wchar_t label[128] = {};
    GetMenuStringW(menu, static_cast<UINT>(i), label, 128, MF_BYPOSITION);
    item.label = label;
    items.push_back(item);
  }
  return items;
}

// Sends the icon `event` as the shell would and reads the popup menu it shows (empty when none
// shows), then closes it.
std::vector<MenuItem> click_icon(HWND owner, UINT event) {
  std::vector<MenuItem> items;
  std::atomic<bool> done{false};
  std::thread watcher([&] {
    const auto until = std::chrono::steady_clock::now() + 5s;
    bool read = false;
    while (!done && std::chrono::steady_clock::now() < until) {
      HWND popup = FindWindowW(L"#32768", nullptr);
      if (popup != nullptr && IsWindowVisible(popup)) {
        if (!read) {
          items = items_of(reinterpret_cast<HMENU>(SendMessageW(popup, MN_GETHMENU, 0, 0)));
          read = true;
        }
        SendMessageW(owner, WM_CANCELMODE, 0, 0);
      }
      Sleep(20);
    }
  });
  SendMessageW(owner, dorvex::kTrayCallbackMessage, MAKEWPARAM(40, 40),
               MAKELPARAM(event, dorvex::kTrayIconUid));
  done = true;
  watcher.join();
  return items;
}

const std::wstring kLabels[] = {L"Открыть дашборд", L"Настройки", L"Проверить обновления", L"",
                                L"Выход"};

void expect_menu(const std::vector<MenuItem>& items) {
  ASSERT_EQ(items.size(), std::size(kLabels));
  for (std::size_t i = 0; i < items.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(items[i].separator, kLabels[i].empty());
    EXPECT_EQ(items[i].label, kLabels[i]);
    if (!items[i].separator) {
      EXPECT_TRUE(items[i].enabled);
    }
  }
}

class Tray : public ::testing::Test {
 protected:
  void SetUp() override { DeleteFileW(record_file().c_str()); }

  // A tray with its icon; the test stops at a failure.
  std::unique_ptr<dorvex::Tray> make_tray() {
    auto made = dorvex::create_win32_tray();
    EXPECT_TRUE(made) << made.error();
    if (!made) return nullptr;
    EXPECT_NE(dorvex::tray_owner_window(*made.value()), nullptr);
    return std::move(made.value());
  }

  static dorvex::TrayOptions opening() {
    dorvex::TrayOptions options;
    options.open = dorvex::open_with_default_handler;
    return options;
  }
};

// Whether the notification area holds the icon `uid` of `owner`: only an icon it holds can be
// changed.
bool icon_present(HWND owner, UINT uid = dorvex::kTrayIconUid) {
  NOTIFYICONDATAW data{};
  data.cbSize = sizeof(data);
  data.hWnd = owner;
  data.uID = uid;
  data.uFlags = NIF_TIP | NIF_SHOWTIP;
  std::wcscpy(data.szTip, L"Дорвекс — голосовой ввод");
  return Shell_NotifyIconW(NIM_MODIFY, &data);
}

TEST_F(Tray, OpenerHandsTheAddressOverWhole) {
  // Characters a command interpreter would act on, which must reach the handler untouched.
  const std::string address = "dorvextest://host/p?q=a&r=b|c^d(e)%20f!g;h,i='j'<k>";
  const dorvex::Status opened = dorvex::open_with_default_handler(address);
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(wait_for_records(1), std::vector<std::string>{address});
}

TEST_F(Tray, OpenerFailsWithoutAHandler) {
  const dorvex::Status opened =
      dorvex::open_with_default_handler("dorvexnohandler://host/dashboard");
  ASSERT_FALSE(opened);
  EXPECT_FALSE(opened.error().empty());
}

TEST_F(Tray, IconIsInTheNotificationArea) {
  auto tray = make_tray();
  ASSERT_NE(tray, nullptr);
  HWND owner = dorvex::tray_owner_window(*tray);
  EXPECT_TRUE(icon_present(owner));
  EXPECT_FALSE(icon_present(owner, dorvex::kTrayIconUid + 1));
}

TEST_F(Tray, IconComesBackAfterAnExplorerRestartAndGoesWhenRemoved) {
  auto tray = make_tray();
  ASSERT_NE(tray, nullptr);
  HWND owner = dorvex::tray_owner_window(*tray);
  ASSERT_TRUE(icon_present(owner));

  // A restarted Explorer has lost every icon and broadcasts TaskbarCreated.
  NOTIFYICONDATAW lost{};
  lost.cbSize = sizeof(lost);
  lost.hWnd = owner;
  lost.uID = dorvex::kTrayIconUid;
  ASSERT_TRUE(Shell_NotifyIconW(NIM_DELETE, &lost));
  ASSERT_FALSE(icon_present(owner));
  const UINT taskbar_created = RegisterWindowMessageW(L"TaskbarCreated");
  SendMessageW(owner, taskbar_created, 0, 0);
  EXPECT_TRUE(icon_present(owner));

  tray->remove();
  EXPECT_FALSE(icon_present(owner));
  tray->remove();  // a second exit path finds nothing to do
  SendMessageW(owner, taskbar_created, 0, 0);
  EXPECT_FALSE(icon_present(owner)) << "a removed icon stays removed";
}

// Each tray keeps its icon, menu and actions to itself.
TEST_F(Tray, TwoTraysInOneProcessKeepTheirOwnIconsAndMenus) {
  auto first = make_tray();
  auto second = make_tray();
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  HWND first_owner = dorvex::tray_owner_window(*first);
  HWND second_owner = dorvex::tray_owner_window(*second);
  ASSERT_NE(first_owner, second_owner);
  ASSERT_TRUE(first->set_up_menu("dorvextest://first", opening()));
  ASSERT_TRUE(second->set_up_menu("dorvextest://second", opening()));

  const std::vector<MenuItem> items = click_icon(first_owner, WM_CONTEXTMENU);
  ASSERT_EQ(items.size(), 5u);
  SendMessageW(second_owner, WM_COMMAND, items[0].id, 0);
  EXPECT_EQ(wait_for_records(1), std::vector<std::string>{"dorvextest://second/dashboard"});
  SendMessageW(first_owner, WM_COMMAND, items[0].id, 0);
  EXPECT_EQ(wait_for_records(2), (std::vector<std::string>{"dorvextest://second/dashboard",
                                                           "dorvextest://first/dashboard"}));

  // Wine forgets the icon of a destroyed window by itself, so this cannot tell whether the tray
  // removed it (Windows would keep a dead entry); it does show that the other icon stays.
  first.reset();
  EXPECT_FALSE(icon_present(first_owner));
  EXPECT_TRUE(icon_present(second_owner));
  second->remove();
  EXPECT_FALSE(icon_present(second_owner));
}

TEST_F(Tray, MenuOnLeftAndRightClickAndTheLeftClickOpensTheDashboard) {
  auto tray = make_tray();
  ASSERT_NE(tray, nullptr);
  HWND owner = dorvex::tray_owner_window(*tray);
  EXPECT_TRUE(click_icon(owner, WM_CONTEXTMENU).empty()) << "no menu before the setup step";
  ASSERT_TRUE(tray->set_up_menu("dorvextest://site", opening()));

  SCOPED_TRACE("right click");
  expect_menu(click_icon(owner, WM_CONTEXTMENU));
  SCOPED_TRACE("left click");
  expect_menu(click_icon(owner, WM_LBUTTONUP));
  SCOPED_TRACE("double click");
  EXPECT_TRUE(click_icon(owner, WM_LBUTTONDBLCLK).empty());

  EXPECT_EQ(wait_for_records(1), std::vector<std::string>{"dorvextest://site/dashboard"});
  // The clicks are handled in order, so an open the double click wrongly caused starts right
  // after the left click's, which has landed: half a second lets its handler land as well.
  pump_for(500ms);
  EXPECT_EQ(recorded().size(), 1u) << "only the left click opens anything, and only once";
}

// The client's settings in the real menu: the history entry, the microphone list as a submenu
// that follows the devices found, and marks that follow the settings each time the menu opens.
TEST_F(Tray, SettingsEntriesShowTheirStateEachTimeTheMenuOpens) {
  auto tray = make_tray();
  ASSERT_NE(tray, nullptr);
  HWND owner = dorvex::tray_owner_window(*tray);
  bool sounds = false;
  std::string chosen;
  std::vector<dorvex::TrayChoice> devices{{"", "Системный по умолчанию", false}};
  int history_shown = 0;
  dorvex::TrayOptions options = opening();
  options.sounds = dorvex::TraySwitch{[&sounds] { return sounds; },
                                      [&sounds](bool on) -> dorvex::Status {
                                        sounds = on;
                                        return {};
                                      }};
  options.microphone = dorvex::TrayChoices{[&] {
                                             auto items = devices;
                                             for (auto& item : items)
                                               item.chosen = item.id == chosen;
                                             return items;
                                           },
                                           [&chosen](const std::string& id) { chosen = id; }};
  options.show_history = [&history_shown] { ++history_shown; };
  ASSERT_TRUE(tray->set_up_menu("dorvextest://site", options));

  auto find = [](const std::vector<MenuItem>& items, const wchar_t* label) {
    for (const MenuItem& item : items)
      if (item.label == label) return item;
    return MenuItem{};
  };
  std::vector<MenuItem> items = click_icon(owner, WM_CONTEXTMENU);
  const MenuItem history = find(items, L"История диктовок");
  ASSERT_NE(history.id, 0u);
  SendMessageW(owner, WM_COMMAND, history.id, 0);
  EXPECT_EQ(history_shown, 1);
  const MenuItem sound = find(items, L"Звуки");
  EXPECT_FALSE(sound.checked);
  SendMessageW(owner, WM_COMMAND, sound.id, 0);
  EXPECT_TRUE(sounds);

  devices.push_back({"usb-1", "USB Микрофон", false});
  items = click_icon(owner, WM_CONTEXTMENU);
  EXPECT_TRUE(find(items, L"Звуки").checked) << "the mark follows the setting";
  const MenuItem microphone = find(items, L"Микрофон");
  ASSERT_NE(microphone.submenu, nullptr);
  std::vector<MenuItem> list = items_of(microphone.submenu);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].label, L"Системный по умолчанию");
  EXPECT_TRUE(list[0].checked);
  EXPECT_EQ(list[1].label, L"USB Микрофон");
  SendMessageW(owner, WM_COMMAND, list[1].id, 0);
  EXPECT_EQ(chosen, "usb-1");
  items = click_icon(owner, WM_CONTEXTMENU);
  list = items_of(find(items, L"Микрофон").submenu);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_FALSE(list[0].checked);
  EXPECT_TRUE(list[1].checked);
}

TEST_F(Tray, MenuHandlerActsOnEachIdentifier) {
  auto tray = make_tray();
  ASSERT_NE(tray, nullptr);
  HWND owner = dorvex::tray_owner_window(*tray);
  ASSERT_TRUE(tray->set_up_menu("dorvextest://site", opening()));
  const std::vector<MenuItem> items = click_icon(owner, WM_CONTEXTMENU);
  ASSERT_EQ(items.size(), 5u);

  SendMessageW(owner, WM_COMMAND, 999, 0);  // no such entry: nothing
  const std::string expected[] = {"dorvextest://site/dashboard",
                                  "dorvextest://site/dashboard/settings",
                                  "dorvextest://site/download/dorvex-setup.exe"};
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    SendMessageW(owner, WM_COMMAND, items[i].id, 0);
    const std::vector<std::string> lines = wait_for_records(i + 1);
    ASSERT_EQ(lines.size(), i + 1);
    EXPECT_EQ(lines[i], expected[i]);
  }

  const UINT quit = items[4].id;
  EXPECT_EXIT(
      {
        std::atexit([] { std::_Exit(7); });
        SendMessageW(owner, WM_COMMAND, quit, 0);
        std::_Exit(9);
      },
      testing::ExitedWithCode(0), "");
}

// The Run value as the registry holds it; empty when there is none.
std::wstring run_value() {
  wchar_t value[MAX_PATH + 8] = {};
  DWORD bytes = sizeof(value);
  if (RegGetValueW(HKEY_CURRENT_USER, dorvex::kRunKey, dorvex::kRunValue, RRF_RT_REG_SZ, nullptr,
                   value, &bytes) != ERROR_SUCCESS)
    return {};
  return value;
}

// The login entry switches the current user's Run value for this very program, and its check mark
// shows whether the value is there each time the menu opens, whoever wrote it.
TEST_F(Tray, TheLoginEntryTogglesTheRunValueAndShowsItsState) {
  RegDeleteKeyValueW(HKEY_CURRENT_USER, dorvex::kRunKey, dorvex::kRunValue);
  auto tray = make_tray();
  ASSERT_NE(tray, nullptr);
  HWND owner = dorvex::tray_owner_window(*tray);
  dorvex::TrayOptions options = opening();
  options.autostart = dorvex::win32_autostart();
  ASSERT_TRUE(tray->set_up_menu("dorvextest://site", std::move(options)));

  std::vector<MenuItem> items = click_icon(owner, WM_CONTEXTMENU);
  ASSERT_EQ(items.size(), 6u);
  EXPECT_EQ(items[3].label, L"Запускать при входе в систему");
  EXPECT_FALSE(items[3].checked);
  for (std::size_t i : {0u, 1u, 2u, 5u}) EXPECT_FALSE(items[i].checked) << i;
  const UINT login = items[3].id;

  wchar_t self[MAX_PATH];
  GetModuleFileNameW(nullptr, self, MAX_PATH);
  SendMessageW(owner, WM_COMMAND, login, 0);
  EXPECT_EQ(run_value(), L"\"" + std::wstring(self) + L"\"");
  EXPECT_TRUE(click_icon(owner, WM_CONTEXTMENU).at(3).checked);

  SendMessageW(owner, WM_COMMAND, login, 0);
  EXPECT_EQ(run_value(), L"");
  EXPECT_FALSE(click_icon(owner, WM_CONTEXTMENU).at(3).checked);

  // Written by someone else (the installer): the menu shows it; turning it off removes it.
  const std::wstring installed = L"\"C:\\Programs\\Dorvex\\dorvex.exe\"";
  RegSetKeyValueW(HKEY_CURRENT_USER, dorvex::kRunKey, dorvex::kRunValue, REG_SZ, installed.c_str(),
                  static_cast<DWORD>((installed.size() + 1) * sizeof(wchar_t)));
  EXPECT_TRUE(click_icon(owner, WM_CONTEXTMENU).at(3).checked);
  SendMessageW(owner, WM_COMMAND, login, 0);
  EXPECT_EQ(run_value(), L"");
  EXPECT_FALSE(dorvex::win32_autostart().enabled());
  EXPECT_TRUE(dorvex::win32_autostart().set(false)) << "turning off what is off is no failure";
}

// Makes this program the handler of the scheme "dorvextest" in the test's Wine prefix (Wine reads
// the classes root only, not the per-user classes). Gives the registry's error code.
LSTATUS register_handler() {
  wchar_t self[MAX_PATH];
  GetModuleFileNameW(nullptr, self, MAX_PATH);
  const std::wstring command =
      L"\"" + std::wstring(self) + L"\" --record \"" + record_file() + L"\" \"%1\"";
  HKEY scheme = nullptr;
  HKEY open = nullptr;
  LSTATUS status = RegCreateKeyExW(HKEY_CLASSES_ROOT, L"dorvextest", 0, nullptr, 0, KEY_ALL_ACCESS,
                                   nullptr, &scheme, nullptr);
  if (status == ERROR_SUCCESS)
    status = RegSetValueExW(scheme, L"URL Protocol", 0, REG_SZ, reinterpret_cast<const BYTE*>(L""),
                            sizeof(wchar_t));
  if (status == ERROR_SUCCESS)
    status = RegCreateKeyExW(scheme, L"shell\\open\\command", 0, nullptr, 0, KEY_ALL_ACCESS,
                             nullptr, &open, nullptr);
  if (status == ERROR_SUCCESS)
    status =
        RegSetValueExW(open, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(command.c_str()),
                       static_cast<DWORD>((command.size() + 1) * sizeof(wchar_t)));
  if (open != nullptr) RegCloseKey(open);
  if (scheme != nullptr) RegCloseKey(scheme);
  return status;
}

// Registers the scheme when the cases run, not when they are only listed: the test list must not
// depend on the registry. A refusal is retried for up to 2 s and then fails every case with the
// registry's error code.
class HandlerRegistration : public testing::Environment {
 public:
  void SetUp() override {
    LSTATUS status = register_handler();
    for (int tries = 1; status != ERROR_SUCCESS && tries < 10; ++tries) {
      std::this_thread::sleep_for(200ms);
      status = register_handler();
    }
    ASSERT_EQ(status, ERROR_SUCCESS)
        << "cannot register the test handler (registry error " << status << ")";
  }
};

// The handler's side: appends what it was started with, its arguments joined by " | " so that a
// split address shows.
int record(int argc, char** argv) {
  std::string line;
  for (int i = 3; i < argc; ++i) line += (i > 3 ? " | " : "") + std::string(argv[i]);
  FILE* out = std::fopen(argv[2], "ab");
  if (out == nullptr) return 1;
  std::fprintf(out, "%s\n", line.c_str());
  std::fclose(out);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::strcmp(argv[1], "--record") == 0) return record(argc, argv);
  testing::InitGoogleTest(&argc, argv);
  testing::AddGlobalTestEnvironment(new HandlerRegistration);
  return RUN_ALL_TESTS();
}
