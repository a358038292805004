#pragma once
// The tray menu's table and what its entries and the icon's events do, apart from any toolkit:
// the platform tray builds its menu from `tray_menu` and forwards every activation and every icon
// event to a `TrayActions`.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace dorvex {

struct TrayMenuEntry {
  bool separator = false;
  std::string id;          // empty for the separator
  std::string label;       // empty for the separator
  std::string address;     // what the entry opens; empty for the separator, `autostart` and `quit`
  bool checkable = false;  // shows a check mark: the state of the setting it switches
  bool choices = false;    // opens a list of which one is chosen (TrayOptions::microphone)
};

struct TrayOptions;

// The menu in its order: dashboard, with TrayOptions::show_settings `settings_window`, with
// TrayOptions::show_history `history`, settings (the website's; "Настройки на сайте" beside the
// window's own), update;
// then, for those the options carry, the `microphone` list and the checkable `sounds`,
// `keep_history` and `autostart` entries; a separator, quit.
std::vector<TrayMenuEntry> tray_menu(std::string_view website_origin, const TrayOptions& options);
// The same for options that carry only the autostart entry, or nothing besides the addresses.
std::vector<TrayMenuEntry> tray_menu(std::string_view website_origin, bool with_autostart = false);

// What the dictation is doing, as the icon's title tells it.
enum class TrayState { idle, recording, finishing };
// Parses the bubble's word for it ("idle", "recording", "finishing").
std::optional<TrayState> tray_state_named(std::string_view name);
// The icon's title, which desktops show as its tooltip: the client's name with what it does at
// rest, or with the dictation's state ("Дорвекс — запись"); a notice follows after " — ".
std::string tray_title(TrayState state, std::string_view notice);

// The id of the `microphone` list's item for a device (empty: the system's default).
std::string microphone_item_id(std::string_view device_id);

enum class TrayButton { left, right, middle };
enum class TrayButtonState { down, up };

struct TrayIconEvent {
  enum class Kind { click, double_click, enter, move, leave };
  Kind kind = Kind::click;
  TrayButton button = TrayButton::left;           // click and double_click only
  TrayButtonState state = TrayButtonState::down;  // click only
};

// Opens an address; its failures are ignored here.
using AddressOpener = std::function<Status(const std::string& address)>;
// Ends the process with the given code; must not return.
using ProcessExit = std::function<void(int code)>;

// Ends the process at once with `code`: nothing is torn down, no exit handler runs.
[[noreturn]] void exit_process_now(int code);

// A setting a checkable entry shows and switches (starting at login, the sounds, keeping history).
struct TraySwitch {
  std::function<bool()> enabled;       // whether it is on now
  std::function<Status(bool on)> set;  // turns it on or off; fails with a text
};
using AutostartSwitch = TraySwitch;

// One item of a list entry, and the list: what can be chosen and which one is.
struct TrayChoice {
  std::string id;  // empty: the system's default
  std::string label;
  bool chosen = false;
};
struct TrayChoices {
  std::function<std::vector<TrayChoice>()> items;  // in order, the default first
  std::function<void(const std::string& id)> choose;
};

// What a platform tray needs besides the website origin.
struct TrayOptions {
  AddressOpener open;                        // opens the address entries' addresses
  ProcessExit quit = exit_process_now;       // `quit`: called with 0, must not return
  std::optional<TraySwitch> autostart{};     // with it, the menu has the `autostart` entry
  std::optional<TraySwitch> sounds{};        // `sounds`: "Звуки"
  std::optional<TraySwitch> keep_history{};  // `keep_history`: "Сохранять историю"
  std::optional<TrayChoices> microphone{};   // `microphone`: "Микрофон"
  std::function<void()> show_history{};      // `history`: "История диктовок"
  std::function<void()> show_settings{};     // `settings_window`: "Настройки…"
};

class TrayActions {
 public:
  TrayActions(std::string_view website_origin, TrayOptions options);
  TrayActions(std::string_view website_origin, AddressOpener open,
              ProcessExit exit = exit_process_now,
              std::optional<AutostartSwitch> autostart = std::nullopt);

  // `quit` ends the process with 0 at once; the three address entries open their address;
  // `history` shows the history, `settings_window` the settings window; a checkable entry turns its
  // setting over (a failure is dropped); a `microphone` item (microphone_item_id) chooses that
  // device; any other identifier does nothing.
  void on_menu_item(std::string_view id) const;
  // The state a checkable entry shows now; false for any other identifier.
  bool checked(std::string_view id) const;
  // The `microphone` list's items now; empty without one.
  std::vector<TrayChoice> choices() const;
  // A click with the left button, pressed or released, opens the dashboard; nothing else acts.
  void on_icon_event(const TrayIconEvent& event) const;

 private:
  const TraySwitch* switch_for(std::string_view id) const;

  std::vector<TrayMenuEntry> menu_;
  std::string dashboard_;
  TrayOptions options_;
};

}  // namespace dorvex
