/*
 * Picks the paste chord for a window by looking up its two class names in a fixed table. Names are
 * lowered first and compared whole, so table entries must be lower case and each variant of a name
 * needs its own row. A window that matches no row gets Ctrl+V.
 */
#include "inject/paste_chord.h"

#include <algorithm>
#include <cctype>
#include <string>

namespace dorvex::inject {
namespace {

struct Row {
  std::string_view name;  // lower case
  PasteChord chord;
};

// Ctrl+V reaches the program inside a terminal as a control character (^V), so terminals get
// their own paste key. Names as the terminals set them in WM_CLASS.
constexpr Row kTable[] = {
    {"xterm", PasteChord::shift_insert},
    {"uxterm", PasteChord::shift_insert},
    {"rxvt", PasteChord::shift_insert},
    {"urxvt", PasteChord::shift_insert},
    {"gnome-terminal", PasteChord::ctrl_shift_v},
    {"gnome-terminal-server", PasteChord::ctrl_shift_v},
    {"kgx", PasteChord::ctrl_shift_v},
    {"lxterminal", PasteChord::ctrl_shift_v},
    {"xfce4-terminal", PasteChord::ctrl_shift_v},
    {"mate-terminal", PasteChord::ctrl_shift_v},
    {"tilix", PasteChord::ctrl_shift_v},
    {"terminator", PasteChord::ctrl_shift_v},
    {"sakura", PasteChord::ctrl_shift_v},
    {"guake", PasteChord::ctrl_shift_v},
    {"tilda", PasteChord::ctrl_shift_v},
    {"terminology", PasteChord::ctrl_shift_v},
    {"qterminal", PasteChord::ctrl_shift_v},
    {"konsole", PasteChord::ctrl_shift_v},
    {"kitty", PasteChord::ctrl_shift_v},
    {"alacritty", PasteChord::ctrl_shift_v},
    {"org.wezfurlong.wezterm", PasteChord::ctrl_shift_v},
    {"st", PasteChord::ctrl_shift_v},
    {"st-256color", PasteChord::ctrl_shift_v},
};

std::string lower(std::string_view s) {
  std::string out(s);
  // std::tolower needs a value that fits unsigned char; the lambda's parameter type turns a
  // negative char into one.
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

}  // namespace

PasteChord paste_chord_for(std::string_view instance, std::string_view window_class) {
  const std::string names[] = {lower(instance), lower(window_class)};
  // Rows form the outer loop, so table order decides when the two names match different rows:
  // "konsole" with class "xterm" gives Shift+Insert, as xterm's row comes first.
  for (const Row& row : kTable) {
    for (const std::string& name : names) {
      if (!name.empty() && name == row.name) return row.chord;
    }
  }
  return PasteChord::ctrl_v;
}

}  // namespace dorvex::inject
