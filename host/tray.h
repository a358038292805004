#pragma once
// The tray icon "main" and its menu. Both calls belong to the main thread, after the toolkit is
// initialised.
#include <string_view>

#include "common/result.h"
#include "host/tray_menu.h"

namespace dorvex {

// Creates the tray icon "main" with the compiled-in picture and the tooltip, without a menu.
// Where the desktop shows no tray the icon stays invisible and this still succeeds. Fails only
// when the icon cannot be made at all.
Status create_tray_icon();

// The setup step's tray action: builds the menu from the menu table, attaches it to the icon
// "main" and installs the menu and icon-event handlers. Succeeds without doing anything when
// there is no icon; otherwise fails with the text for the "Tray setup error: " line.
Status setup_tray_menu(std::string_view website_origin, TrayOptions options = {});

}  // namespace dorvex
