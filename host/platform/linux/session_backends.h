#pragma once
// The one place that decides, while the client starts (after the toolkit), which backend serves
// each system-wide capability in this session, each on one connection: on X11 the X11 hook and
// paste on one X connection; on Wayland (one portal connection, one compositor connection), from
// what the compositor and the session bus offer, the desktop's shortcut portal or key bindings that
// run `dorvex --push-to-talk`, for the paste the wlroots protocols, the RemoteDesktop portal (with
// the Clipboard portal or data-control), or nothing, sway's focus check, and whether the bubble
// places itself. Each choice is one line on standard error.
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <string>
#include <vector>

#include "common/app_handle.h"
#include "host/chord_commands.h"
#include "hotkey/hotkey_gate.h"
#include "hotkey/keyboard_hook.h"
#include "inject/paste.h"

namespace dorvex {

struct SessionBackends {
  std::unique_ptr<Paste> paste;
  // Installs the chord's source once the windows exist (the setup step's install_hook).
  std::function<std::unique_ptr<KeyboardHook>(AppHandle)> install_hook;
  // Every source emits through it; the command line triggers it. Aimed by install_hook.
  std::shared_ptr<HotkeyGate> gate;
  // Why the chord cannot work here and what the user can do, for the tray; may come later (a
  // declined portal dialog), through the news given to choose_session_backends.
  std::optional<std::string> chord_notice;
  // The bubble places itself: the window manager would not (wlroots compositors centre it).
  bool unmanaged_overlays = false;
  // Whose chord it is: the client's on X11, the desktop's on Wayland, with where to change it.
  ChordSession chord_session;
};

struct SessionFacts {
  bool wayland = false;         // WAYLAND_DISPLAY or XDG_SESSION_TYPE=wayland
  std::string x_display;        // the display the client's windows are on
  std::string wayland_display;  // empty: $WAYLAND_DISPLAY
  // The command that keeps the clipboard's text once the client has ended.
  std::vector<std::string> clipboard_keeper;
  // The profile folder, where the desktop's token for remote input is kept (empty: not kept).
  std::string profile_dir;
  // sway's IPC socket ($SWAYSOCK), which tells whether a window has the focus; empty: not sway.
  std::string sway_socket;
};

bool wayland_session();

// Later news for the user, on the main thread; either may be empty.
struct SessionNews {
  // A line for the tray, each replacing the last (the chord declined in the desktop's dialog, what
  // to switch on in a dialog that is open); an empty line takes it away.
  std::function<void(const std::string&)> tray;
  // What the desktop's open dialog wants from the user, for the bubble; empty once answered.
  std::function<void(const std::string&)> dialog;
};

SessionBackends choose_session_backends(const SessionFacts& facts, SessionNews news);

// Where a Wayland user changes the chord, in the words of the desktop (`XDG_CURRENT_DESKTOP`);
// `dialog`: the client can open the desktop's own dialog for it.
std::string desktop_chord_hint(std::string_view desktop, bool portal, bool dialog);

// The tray's line where no source of the chord exists.
inline constexpr char kNoChordNotice[] =
    "Горячая клавиша недоступна: назначьте в настройках рабочего стола клавишу на "
    "«dorvex --push-to-talk toggle» (или press/release) — или нажмите на шар";

}  // namespace dorvex
