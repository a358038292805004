/*
 * Builds the tray menu as a plain table and carries out what is picked from it. TrayActions makes
 * the table once, from the same options it keeps, so an entry and the callback behind it come from
 * one source. A picked id is matched first against the fixed actions, then the switches, then the
 * microphone prefix, and last against the table's addresses. Check marks and the microphone list
 * are not stored: each question goes to the option's callbacks again.
 */
#include "host/tray_menu.h"

#include "host/app_definition.h"

#include <cstdio>
#include <cstdlib>
#include <utility>

namespace dorvex {

namespace {
// Shared by microphone_item_id, which puts it in front, and on_menu_item, which cuts it off: both
// must use the same text.
constexpr std::string_view kMicrophonePrefix = "microphone:";
}  // namespace

// The match is exact, case included; any other word gives nullopt.
std::optional<TrayState> tray_state_named(std::string_view name) {
  if (name == "idle") return TrayState::idle;
  if (name == "recording") return TrayState::recording;
  if (name == "finishing") return TrayState::finishing;
  return std::nullopt;
}

std::string tray_title(TrayState state, std::string_view notice) {
  std::string title;
  switch (state) {
    case TrayState::idle: title = kTrayTooltip; break;
    case TrayState::recording: title = "Дорвекс — запись"; break;
    case TrayState::finishing: title = "Дорвекс — распознавание"; break;
  }
  if (!notice.empty()) title += " — " + std::string(notice);
  return title;
}

std::string microphone_item_id(std::string_view device_id) {
  return std::string(kMicrophonePrefix) + std::string(device_id);
}

std::vector<TrayMenuEntry> tray_menu(std::string_view website_origin, const TrayOptions& options) {
  const std::string origin(website_origin);
  std::vector<TrayMenuEntry> menu = {
      {false, "dashboard", "Открыть дашборд", origin + "/dashboard"}};
  if (options.show_settings) menu.push_back({false, "settings_window", "Настройки…", ""});
  if (options.show_history) menu.push_back({false, "history", "История диктовок", ""});
  // Beside the window's own settings the website's are named apart.
  menu.push_back({false, "settings", options.show_settings ? "Настройки на сайте" : "Настройки",
                  origin + "/dashboard/settings"});
  menu.push_back({false, "update", "Проверить обновления", origin + "/download/dorvex-setup.exe"});
  // Autostart is not counted here: when it is the only setting, it stands directly below the
  // update entry with no separator between them.
  const bool settings_part = options.microphone || options.sounds || options.keep_history;
  if (settings_part) menu.push_back({true, "", "", ""});
  // The two trailing values are checkable and choices: this entry opens a list and carries no
  // check mark of its own.
  if (options.microphone) menu.push_back({false, "microphone", "Микрофон", "", false, true});
  if (options.sounds) menu.push_back({false, "sounds", "Звуки", "", true});
  if (options.keep_history) menu.push_back({false, "keep_history", "Сохранять историю", "", true});
  if (options.autostart)
    menu.push_back({false, "autostart", "Запускать при входе в систему", "", true});
  menu.push_back({true, "", "", ""});
  menu.push_back({false, "quit", "Выход", ""});
  return menu;
}

std::vector<TrayMenuEntry> tray_menu(std::string_view website_origin, bool with_autostart) {
  TrayOptions options;
  // An empty switch is enough, since the table only asks whether the option is present and never
  // calls it.
  if (with_autostart) options.autostart = TraySwitch{};
  return tray_menu(website_origin, options);
}

void exit_process_now(int code) {
  // The dev console's lines may still sit in a stdio buffer; everything else is left as it is.
  std::fflush(nullptr);
  std::_Exit(code);
}

// menu_ is declared before options_ and so is initialised first: tray_menu reads the options
// before they are moved away. Swapping the two members would build the menu from moved-from
// options.
TrayActions::TrayActions(std::string_view website_origin, TrayOptions options)
    : menu_(tray_menu(website_origin, options)),
      dashboard_(std::string(website_origin) + "/dashboard"),
      options_(std::move(options)) {
  // Calling an empty std::function throws, so an unset quit gets the default here and on_menu_item
  // can call it unchecked.
  if (!options_.quit) options_.quit = exit_process_now;
}

// Packs the separate arguments into a TrayOptions and delegates, so an empty exit gets its default
// there too. The sounds, history, microphone and settings options stay unset, and their entries
// are absent.
TrayActions::TrayActions(std::string_view website_origin, AddressOpener open, ProcessExit exit,
                         std::optional<AutostartSwitch> autostart)
    : TrayActions(website_origin, [&] {
        TrayOptions options;
        options.open = std::move(open);
        options.quit = std::move(exit);
        options.autostart = std::move(autostart);
        return options;
      }()) {}

// Gives nullptr both for an id that is no switch and for a switch the options do not carry. The
// pointer leads into options_, so it is valid only as long as this object.
const TraySwitch* TrayActions::switch_for(std::string_view id) const {
  const std::optional<TraySwitch>* found = id == "autostart"      ? &options_.autostart
                                           : id == "sounds"       ? &options_.sounds
                                           : id == "keep_history" ? &options_.keep_history
                                                                  : nullptr;
  return found && found->has_value() ? &found->value() : nullptr;
}

void TrayActions::on_menu_item(std::string_view id) const {
  if (id == "quit") {
    options_.quit(0);
    return;
  }
  if (id == "history") {
    if (options_.show_history) options_.show_history();
    return;
  }
  if (id == "settings_window") {
    if (options_.show_settings) options_.show_settings();
    return;
  }
  // The state is read at the moment of the click and its opposite is set: enabled() answering true
  // leads to set(false).
  if (const TraySwitch* setting = switch_for(id)) {
    // A menu item has no place to show a failure: it is dropped, and the mark shows the state.
    if (setting->enabled && setting->set) (void)setting->set(!setting->enabled());
    return;
  }
  // "microphone:abc" chooses "abc", and the bare prefix chooses the empty id, the system's
  // default. The list entry's own id, "microphone", has no colon and does not match.
  if (id.starts_with(kMicrophonePrefix)) {
    if (options_.microphone && options_.microphone->choose)
      options_.microphone->choose(std::string(id.substr(kMicrophonePrefix.size())));
    return;
  }
  // What is left is looked up in the table; an id that is unknown or has no address falls through
  // without effect.
  for (const TrayMenuEntry& entry : menu_) {
    if (!entry.separator && entry.id == id && !entry.address.empty()) {
      if (options_.open) (void)options_.open(entry.address);  // as above, a failure is dropped
      return;
    }
  }
}

bool TrayActions::checked(std::string_view id) const {
  const TraySwitch* setting = switch_for(id);
  return setting && setting->enabled && setting->enabled();
}

std::vector<TrayChoice> TrayActions::choices() const {
  if (!options_.microphone || !options_.microphone->items) return {};
  return options_.microphone->items();
}

// The button's state is not looked at, and a double_click event does nothing of its own.
void TrayActions::on_icon_event(const TrayIconEvent& event) const {
  if (event.kind == TrayIconEvent::Kind::click && event.button == TrayButton::left && options_.open)
    (void)options_.open(dashboard_);  // as for the menu items, a failure has nowhere to go
}

}  // namespace dorvex
