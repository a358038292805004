#pragma once
// The next chord the user presses, for the settings window: a key with the modifiers held at its
// press, or modifiers alone at their fullest once the first of them is let go. Esc alone cancels.
#include <array>
#include <optional>
#include <string>

#include "hotkey/chord.h"

namespace dorvex {

struct CapturedChord {
  bool cancelled = false;
  std::string hotkey;   // the settings' text form; empty when refused or cancelled
  std::string text;     // what the window shows ("Ctrl + Alt + T")
  std::string refused;  // why it cannot be used, in Russian; empty when it can
};

class ChordCapture {
 public:
  // The user's key events (the client's own are ignored); the captured chord once complete.
  std::optional<CapturedChord> on_key(ChordInput input);

 private:
  std::array<bool, kChordKeyCount> held_{};
  ChordSpec fullest_;  // modifiers only: every one held since the first went down
};

}  // namespace dorvex
