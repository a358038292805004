#pragma once
// The tray icon "main" and its menu, as the host owns it. Made by the host with its platform's
// factory after the toolkit is initialised; every call belongs to the main thread.
#include <string_view>

#include "common/result.h"
#include "host/tray_menu.h"

namespace dorvex {

class Tray {
 public:
  // Destroying the tray takes its icon off the desktop.
  virtual ~Tray() = default;
  // The setup step's tray action: builds the menu from the menu table, attaches it to the icon
  // and installs the menu and icon-event handlers. Where the desktop shows no tray it still
  // succeeds; otherwise fails with the text for the "Tray setup error: " line.
  virtual Status set_up_menu(std::string_view website_origin, TrayOptions options) = 0;
  // Shows the settings' states and the `microphone` list as they are now (after a change made
  // elsewhere: a page, another instance).
  virtual void refresh() {}
  // Takes the icon off the desktop now, for a way out that skips destructors; idempotent.
  virtual void remove() {}
  // Tells the user, on the icon's title and as a first, disabled menu line, something that does
  // not work on this desktop and what to do about it (the hotkey, say). Replaces an earlier one;
  // an empty line takes it away.
  virtual void show_notice(std::string_view line) { (void)line; }
  // Shows what the dictation is doing on the icon's title (tray_title), beside any notice.
  virtual void show_state(TrayState state) { (void)state; }
};

}  // namespace dorvex
