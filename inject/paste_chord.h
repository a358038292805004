#pragma once
// Which chord pastes in a window, told by the window's class (on X11 the two names of its
// WM_CLASS property: the instance and the class).
#include <string_view>

#include "inject/paste_sequence.h"

namespace dorvex::inject {

// Terminal emulators that paste the clipboard with Ctrl+Shift+V give that; those of the xterm
// family, whose Shift+Insert pastes the primary selection, give Shift+Insert; any other window
// Ctrl+V. Either name may match; case does not count.
PasteChord paste_chord_for(std::string_view instance, std::string_view window_class);

}  // namespace dorvex::inject
