// The tray on Windows: a notification-area icon owned by a hidden window of the main thread,
// its popup menu on a left or a right click, and the dashboard on a left click.
#include "host/platform/windows/win32_tray.h"

#include <shellapi.h>
#include <windowsx.h>

#include <algorithm>
#include <iterator>
#include <cwchar>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "host/app_definition.h"
#include "common/platform/windows/wide_text.h"
#include "host/tray.h"
#include "host/tray_menu.h"

namespace dorvex {
namespace {

constexpr wchar_t kTrayWindowClass[] = L"DorvexTrayOwner";

class Win32Tray final : public Tray {
 public:
  Win32Tray(HWND owner, HICON icon) : owner_(owner), icon_(icon) {
    SetWindowLongPtrW(owner_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
  }
  ~Win32Tray() override {
    remove();
    SetWindowLongPtrW(owner_, GWLP_USERDATA, 0);
    DestroyWindow(owner_);
    if (popup_ != nullptr) DestroyMenu(popup_);
    DestroyIcon(icon_);
  }
  Win32Tray(const Win32Tray&) = delete;
  Win32Tray& operator=(const Win32Tray&) = delete;

  Status add_icon();
  Status set_up_menu(std::string_view website_origin, TrayOptions options) override;
  void refresh() override;
  // Takes the icon out of the notification area, where it would otherwise stay as a dead entry
  // until the pointer passes over it.
  void remove() override {
    if (!shown_) return;
    Shell_NotifyIconW(NIM_DELETE, &icon_data_);
    shown_ = false;
  }
  void show_state(TrayState state) override {
    set_tip(tray_title(state, ""));
    if (shown_) Shell_NotifyIconW(NIM_MODIFY, &icon_data_);
  }

  HWND owner() const { return owner_; }
  static LRESULT CALLBACK window_proc(HWND window, UINT message, WPARAM wparam,
                                      LPARAM lparam) noexcept;

 private:
  bool notify_add();
  // The tooltip, cut to what the notification area holds.
  void set_tip(std::string_view text) {
    const std::wstring tip = wide_text(text);
    std::fill(std::begin(icon_data_.szTip), std::end(icon_data_.szTip), L'\0');
    wcsncpy(icon_data_.szTip, tip.c_str(), std::size(icon_data_.szTip) - 1);
  }
  // The popup from the menu table, with the marks and the list as they are now.
  Result<HMENU> build_popup();
  void show_menu(int x, int y);
  void on_icon_notification(UINT event, int x, int y);
  void on_menu_command(WORD command);

  HWND owner_;
  HICON icon_;                   // the icon keeps its picture as long as it exists
  NOTIFYICONDATAW icon_data_{};  // what NIM_ADD was given, for re-adding and removing the icon
  bool shown_ = false;
  UINT taskbar_created_ = 0;  // broadcast when Explorer (re)starts and has lost every icon
  HMENU popup_ = nullptr;
  std::vector<TrayMenuEntry> entries_;
  std::vector<std::string> command_ids_;  // the menu entry of command id i + 1
  std::unique_ptr<const TrayActions> actions_;
};

void Win32Tray::show_menu(int x, int y) {
  refresh();
  if (popup_ == nullptr) return;
  // The owner must be in front, or the menu stays open when the user clicks elsewhere.
  SetForegroundWindow(owner_);
  TrackPopupMenuEx(popup_, TPM_RIGHTBUTTON, x, y, owner_, nullptr);
  PostMessageW(owner_, WM_NULL, 0, 0);
}

void Win32Tray::on_icon_notification(UINT event, int x, int y) {
  if (!actions_) return;
  switch (event) {
    // One press and release is one click: the dashboard opens once, not for each half.
    case WM_LBUTTONUP:
      actions_->on_icon_event({TrayIconEvent::Kind::click, TrayButton::left, TrayButtonState::up});
      show_menu(x, y);
      break;
    case WM_CONTEXTMENU:  // the right click (or the keyboard) in version 4
      show_menu(x, y);
      break;
    case WM_RBUTTONUP:
      actions_->on_icon_event({TrayIconEvent::Kind::click, TrayButton::right, TrayButtonState::up});
      break;
    case WM_MBUTTONUP:
      actions_->on_icon_event(
          {TrayIconEvent::Kind::click, TrayButton::middle, TrayButtonState::up});
      break;
    case WM_LBUTTONDBLCLK:
      actions_->on_icon_event(
          {TrayIconEvent::Kind::double_click, TrayButton::left, TrayButtonState::up});
      break;
    case WM_RBUTTONDBLCLK:
      actions_->on_icon_event(
          {TrayIconEvent::Kind::double_click, TrayButton::right, TrayButtonState::up});
      break;
    case WM_MOUSEMOVE:
      actions_->on_icon_event({TrayIconEvent::Kind::move, TrayButton::left, TrayButtonState::up});
      break;
    default: break;
  }
}

void Win32Tray::on_menu_command(WORD command) {
  if (!actions_ || command == 0 || command > command_ids_.size()) return;
  actions_->on_menu_item(command_ids_[command - 1u]);
}

bool Win32Tray::notify_add() {
  if (!Shell_NotifyIconW(NIM_ADD, &icon_data_)) return false;
  NOTIFYICONDATAW version = icon_data_;
  version.uVersion = NOTIFYICON_VERSION_4;
  if (!Shell_NotifyIconW(NIM_SETVERSION, &version)) {
    Shell_NotifyIconW(NIM_DELETE, &icon_data_);
    return false;
  }
  return true;
}

Status Win32Tray::add_icon() {
  icon_data_.cbSize = sizeof(icon_data_);
  icon_data_.hWnd = owner_;
  icon_data_.uID = kTrayIconUid;
  icon_data_.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP | NIF_SHOWTIP;
  icon_data_.uCallbackMessage = kTrayCallbackMessage;
  icon_data_.hIcon = icon_;
  set_tip(kTrayTooltip);
  if (!notify_add()) return fail("cannot add the tray icon to the notification area");
  shown_ = true;
  taskbar_created_ = RegisterWindowMessageW(L"TaskbarCreated");
  return {};
}

LRESULT CALLBACK Win32Tray::window_proc(HWND window, UINT message, WPARAM wparam,
                                        LPARAM lparam) noexcept {
  auto* tray = reinterpret_cast<Win32Tray*>(GetWindowLongPtrW(window, GWLP_USERDATA));
  if (tray == nullptr) return DefWindowProcW(window, message, wparam, lparam);
  try {
    if (message == tray->taskbar_created_ && tray->taskbar_created_ != 0) {
      // A removed icon stays removed.
      if (tray->shown_) tray->notify_add();
      return 0;
    }
    if (message == kTrayCallbackMessage) {
      tray->on_icon_notification(LOWORD(lparam), GET_X_LPARAM(wparam), GET_Y_LPARAM(wparam));
      return 0;
    }
    if (message == WM_COMMAND && HIWORD(wparam) == 0) {
      tray->on_menu_command(LOWORD(wparam));
      return 0;
    }
  } catch (...) {
    // The tray drops its failures.
    return 0;
  }
  return DefWindowProcW(window, message, wparam, lparam);
}

Result<HMENU> Win32Tray::build_popup() {
  HMENU menu = CreatePopupMenu();
  if (menu == nullptr) return fail("cannot create the tray menu");
  std::vector<std::string> ids;
  auto add = [&ids](HMENU to, const std::string& id, const std::string& label, UINT flags) {
    ids.push_back(id);
    return AppendMenuW(to, MF_STRING | flags, ids.size(), wide_text(label).c_str());
  };
  for (const TrayMenuEntry& entry : entries_) {
    BOOL added;
    if (entry.separator) {
      added = AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
    } else if (entry.choices) {
      HMENU list = CreatePopupMenu();
      added = list != nullptr;
      for (const TrayChoice& choice : actions_->choices())
        added = added && add(list, microphone_item_id(choice.id), choice.label,
                             choice.chosen ? MF_CHECKED : MF_UNCHECKED);
      // The menu owns the list once it is appended.
      added = added && AppendMenuW(menu, MF_POPUP, reinterpret_cast<UINT_PTR>(list),
                                   wide_text(entry.label).c_str());
      if (!added && list != nullptr) DestroyMenu(list);
    } else {
      added = add(menu, entry.id, entry.label,
                  entry.checkable && actions_->checked(entry.id) ? MF_CHECKED : MF_UNCHECKED);
    }
    if (!added) {
      DestroyMenu(menu);
      return fail("cannot create the tray menu entry " +
                  (entry.separator ? std::string("separator") : entry.id));
    }
  }
  command_ids_ = std::move(ids);
  return menu;
}

void Win32Tray::refresh() {
  if (!actions_) return;
  // Built anew: the settings may have changed meanwhile (a page, the installer's login entry),
  // and the list follows the devices the bubble found.
  Result<HMENU> menu = build_popup();
  if (!menu) return;
  if (popup_ != nullptr) DestroyMenu(popup_);
  popup_ = menu.value();
}

Status Win32Tray::set_up_menu(std::string_view website_origin, TrayOptions options) {
  entries_ = tray_menu(website_origin, options);
  actions_ = std::make_unique<const TrayActions>(website_origin, std::move(options));
  Result<HMENU> menu = build_popup();
  if (!menu) {
    actions_.reset();
    return fail(menu.error());
  }
  if (popup_ != nullptr) DestroyMenu(popup_);
  popup_ = menu.value();
  return {};
}

HWND create_owner_window() {
  HINSTANCE instance = GetModuleHandleW(nullptr);
  WNDCLASSEXW window_class{};
  window_class.cbSize = sizeof(window_class);
  window_class.lpfnWndProc = Win32Tray::window_proc;
  window_class.hInstance = instance;
  window_class.lpszClassName = kTrayWindowClass;
  if (RegisterClassExW(&window_class) == 0 && GetLastError() != ERROR_CLASS_ALREADY_EXISTS)
    return nullptr;
  // A hidden top-level window rather than a message-only one: a popup menu needs an owner that
  // can come to the foreground.
  return CreateWindowExW(WS_EX_TOOLWINDOW, kTrayWindowClass, L"Dorvex tray", WS_POPUP, 0, 0, 0, 0,
                         nullptr, nullptr, instance, nullptr);
}

}  // namespace

Result<std::unique_ptr<Tray>> create_win32_tray() {
  HWND window = create_owner_window();
  if (window == nullptr) return fail("cannot create the tray icon's window");
  // The executable's icon at the notification area's size: Windows picks the entry that fits.
  const int size = GetSystemMetrics(SM_CXSMICON);
  HICON icon =
      static_cast<HICON>(LoadImageW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(kAppIconResource),
                                    IMAGE_ICON, size, size, LR_DEFAULTCOLOR));
  if (icon == nullptr) {
    DestroyWindow(window);
    return fail("cannot make the tray icon's picture");
  }
  auto tray = std::make_unique<Win32Tray>(window, icon);
  if (Status added = tray->add_icon(); !added) return fail(added.error());
  return std::unique_ptr<Tray>(std::move(tray));
}

HWND tray_owner_window(const Tray& tray) {
  const auto* win32 = dynamic_cast<const Win32Tray*>(&tray);
  return win32 != nullptr ? win32->owner() : nullptr;
}

}  // namespace dorvex
