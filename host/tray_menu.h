#pragma once
// The tray menu's table and what its entries and the icon's events do, apart from any toolkit:
// the platform tray builds its menu from `tray_menu` and forwards every activation and every icon
// event to a `TrayActions`.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace dorvex {

struct TrayMenuEntry {
  bool separator = false;
  std::string id;       // empty for the separator
  std::string label;    // empty for the separator
  std::string address;  // what the entry opens; empty for the separator and `quit`
};

// The menu in its order: dashboard, settings, update, a separator, quit.
std::vector<TrayMenuEntry> tray_menu(std::string_view website_origin);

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

class TrayActions {
 public:
  TrayActions(std::string_view website_origin, AddressOpener open,
              ProcessExit exit = exit_process_now);

  // `quit` ends the process with 0 at once; the three address entries open their address; any
  // other identifier does nothing.
  void on_menu_item(std::string_view id) const;
  // A click with the left button, pressed or released, opens the dashboard; nothing else acts.
  void on_icon_event(const TrayIconEvent& event) const;

 private:
  std::vector<TrayMenuEntry> menu_;
  std::string dashboard_;
  AddressOpener open_;
  ProcessExit exit_;
};

}  // namespace dorvex
