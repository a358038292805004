#pragma once
// Starting the client at login through an XDG autostart entry in the user's config folder.
#include <string>

#include "host/tray_menu.h"

namespace dorvex {

// $XDG_CONFIG_HOME/autostart/<app id>.desktop, or ~/.config/autostart/… without the variable.
std::string autostart_entry_path();

// The desktop entry that starts `program` at login; the path is quoted as an Exec key needs.
std::string autostart_entry(const std::string& program);

// The tray's switch: on when the entry exists; turning it on writes the entry for the running
// executable, turning it off removes it. Fails with a text naming the file.
AutostartSwitch xdg_autostart();

}  // namespace dorvex
