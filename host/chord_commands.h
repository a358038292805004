#pragma once
// The chord as the settings window sees it: whose it is on this desktop, the fields the settings
// payload gets, the chord and mode the settings ask for, and the commands that capture a new
// chord through the host (the page cannot see Win keys) or open the desktop's own dialog.
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/app_handle.h"
#include "host/bridge.h"
#include "hotkey/chord_capture.h"
#include "hotkey/hotkey_gate.h"
#include "hotkey/keyboard_hook.h"

namespace dorvex {

// Whose chord it is in this session.
struct ChordSession {
  bool desktop = false;        // the desktop's shortcut (Wayland), not one the client watches
  bool can_configure = false;  // the desktop has its own dialog for it (GlobalShortcuts v2+)
  std::string hint;            // where to change it, in Russian; empty where the client owns it
};

struct ChordChoice {
  ChordSpec spec = ChordSpec::ctrl_win();
  HotkeyMode mode = HotkeyMode::hold;
};

// The chord and mode settings.json asks for; a value that cannot be used costs one line on
// `log` and leaves the default (the file is not touched).
ChordChoice chord_choice(std::string_view hotkey, std::string_view mode,
                         const std::function<void(const std::string&)>& log);

// {"hotkey_text", "hotkey_owner": "client"|"desktop", "hotkey_hint", "can_configure_shortcuts"}
// for the settings payload; the text is the chord in use ("Ctrl + Win"), empty where the desktop
// owns it.
Json chord_payload(std::string_view hotkey, const ChordSession& session);

// The chord-captured event's payload: {"hotkey", "text"}, {"refused", "text"} or
// {"cancelled": true, "text": ""} (Esc alone).
Json captured_payload(const CapturedChord& chord);

struct ChordContext {
  std::shared_ptr<const AppHandle> app;
  // The installed hook, null before the setup step or where none could be installed.
  std::function<KeyboardHook*()> hook;
  std::shared_ptr<HotkeyGate> gate;  // may be null
  // The session's facts; outlives the table.
  const ChordSession* session = nullptr;
};

// capture_chord (answers at once; the chord comes as chord-captured; no dictation starts
// meanwhile), cancel_chord_capture and configure_shortcuts, all on the main thread.
std::vector<Command> chord_commands(ChordContext context);

}  // namespace dorvex
