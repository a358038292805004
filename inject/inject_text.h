#pragma once
#include <cstdint>
#include <functional>
#include <string>

#include "common/result.h"

namespace dorvex {

// Pastes `text` into the focused application through the clipboard and Ctrl+V, then restores
// the clipboard's earlier text. Runs on the main thread and holds it for the 50 ms pause before
// Ctrl+V plus the time the clipboard's owner takes to hand over its earlier text: with a slow
// owner up to about a second more (the X11 backend's read limit). Fails with exactly one failure
// text of the clipboard or input facility.
Status inject_text(const std::string& text);

// For the moment before the process ends (main thread): a restore that is still pending is done
// now, and where the platform's clipboard lives in the process, a text it owns there is handed
// to the desktop's clipboard manager if one runs. Returns within about two seconds.
void keep_clipboard_at_exit();

// What the paste learns from the hotkey hook; the host connects the two once at start-up. Any
// member may be empty.
struct PasteHotkeyLink {
  // Whether the user still holds a key of the hotkey chord.
  std::function<bool()> chord_keys_held;
  // Told of each key event the paste is about to synthesise (the platform's key code), so the
  // hook never takes it for the user's, and of one that then could not be sent.
  std::function<void(std::uint32_t code, bool down)> expect_own_key;
  std::function<void()> withdraw_own_key;
};
void link_paste_to_hotkey(PasteHotkeyLink link);

}  // namespace dorvex
