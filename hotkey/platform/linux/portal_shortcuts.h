#pragma once
// The hold-to-talk chord through the desktop's GlobalShortcuts portal (KDE Plasma 5.27+, GNOME 48+,
// Hyprland): one shortcut bound at every start, Activated as the press and Deactivated as the
// release, both emitted through the hotkey gate.
#include <functional>
#include <memory>
#include <string>

#include "desktop/linux/portal_session.h"
#include "hotkey/hotkey_gate.h"
#include "hotkey/keyboard_hook.h"

namespace dorvex {

inline constexpr char kShortcutId[] = "dictation";
inline constexpr char kShortcutDescription[] = "Диктовка (удерживать)";
inline constexpr char kPreferredTrigger[] = "CTRL+LOGO+space";

// What became of the binding: `works` with the line to log, or not with the line for the user.
using ShortcutOutcome = std::function<void(bool works, const std::string& line)>;

// A shortcut session on `connection` (the process's portal connection), closed with the hook. The
// hook's get_ready() creates it and binds the shortcut, asynchronously on the main loop, so the
// desktop's dialog comes once the user is about to dictate; `outcome` hears how that went, and
// hears again that it works when the shortcut fires after all (a desktop may call a binding failed
// that it made). The hook's held keys are the portal's: between Activated and Deactivated.
std::unique_ptr<KeyboardHook> install_portal_shortcut_hook(
    std::shared_ptr<portal::Connection> connection, std::shared_ptr<HotkeyGate> gate,
    ShortcutOutcome outcome);

// The hook where no source of keys exists: the chord comes only through the gate (the command
// line, the orb); its held keys are the gate's state.
std::unique_ptr<KeyboardHook> gate_only_hook(std::shared_ptr<HotkeyGate> gate);

}  // namespace dorvex
