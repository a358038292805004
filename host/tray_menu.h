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
};

// The menu in its order: dashboard, settings, update, with `with_autostart` the checkable
// `autostart` entry, a separator, quit.
std::vector<TrayMenuEntry> tray_menu(std::string_view website_origin, bool with_autostart = false);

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

// Starting the client at login, as the `autostart` entry switches it.
struct AutostartSwitch {
  std::function<bool()> enabled;       // whether the client starts at login now
  std::function<Status(bool on)> set;  // turns it on or off; fails with a text
};

// What a platform tray needs besides the website origin.
struct TrayOptions {
  ProcessExit quit = exit_process_now;         // `quit`: called with 0, must not return
  std::optional<AutostartSwitch> autostart{};  // with it, the menu has the `autostart` entry
  AddressOpener open{};  // opens the entries' addresses; empty: the system's default handler
};

class TrayActions {
 public:
  TrayActions(std::string_view website_origin, AddressOpener open,
              ProcessExit exit = exit_process_now,
              std::optional<AutostartSwitch> autostart = std::nullopt);

  // `quit` ends the process with 0 at once; the three address entries open their address;
  // `autostart` turns starting at login over (its failure is dropped); any other identifier
  // does nothing.
  void on_menu_item(std::string_view id) const;
  // A click with the left button, pressed or released, opens the dashboard; nothing else acts.
  void on_icon_event(const TrayIconEvent& event) const;

 private:
  std::vector<TrayMenuEntry> menu_;
  std::string dashboard_;
  AddressOpener open_;
  ProcessExit exit_;
  std::optional<AutostartSwitch> autostart_;
};

}  // namespace dorvex
