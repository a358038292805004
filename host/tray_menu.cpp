#include "host/tray_menu.h"

#include <cstdio>
#include <cstdlib>
#include <utility>

namespace dorvex {

std::vector<TrayMenuEntry> tray_menu(std::string_view website_origin, bool with_autostart) {
  const std::string origin(website_origin);
  std::vector<TrayMenuEntry> menu = {
      {false, "dashboard", "Открыть дашборд", origin + "/dashboard"},
      {false, "settings", "Настройки", origin + "/dashboard/settings"},
      {false, "update", "Проверить обновления", origin + "/download/dorvex-setup.exe"},
  };
  if (with_autostart)
    menu.push_back({false, "autostart", "Запускать при входе в систему", "", true});
  menu.push_back({true, "", "", ""});
  menu.push_back({false, "quit", "Выход", ""});
  return menu;
}

void exit_process_now(int code) {
  // The dev console's lines may still sit in a stdio buffer; everything else is left as it is.
  std::fflush(nullptr);
  std::_Exit(code);
}

TrayActions::TrayActions(std::string_view website_origin, AddressOpener open, ProcessExit exit,
                         std::optional<AutostartSwitch> autostart)
    : menu_(tray_menu(website_origin)),
      dashboard_(std::string(website_origin) + "/dashboard"),
      open_(std::move(open)),
      exit_(std::move(exit)),
      autostart_(std::move(autostart)) {}

void TrayActions::on_menu_item(std::string_view id) const {
  if (id == "quit") {
    exit_(0);
    return;
  }
  if (id == "autostart") {
    if (autostart_) (void)autostart_->set(!autostart_->enabled());
    return;
  }
  for (const TrayMenuEntry& entry : menu_) {
    if (!entry.separator && entry.id == id && !entry.address.empty()) {
      // A menu item has no place to show a failure: it is dropped.
      (void)open_(entry.address);
      return;
    }
  }
}

void TrayActions::on_icon_event(const TrayIconEvent& event) const {
  if (event.kind == TrayIconEvent::Kind::click && event.button == TrayButton::left)
    (void)open_(dashboard_);  // as for the menu items, a failure has nowhere to go
}

}  // namespace dorvex
