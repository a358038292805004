#pragma once
// sway tells over its IPC socket ($SWAYSOCK) what has the focus, where no Wayland protocol lets a
// client see it: a paste while no window is focused would land nowhere.
#include <memory>
#include <optional>
#include <string>

#include "inject/sequence_paste.h"

namespace dorvex::inject {

// Whether sway's focus is on a window: false when it is on a workspace (an empty one, or its last
// window gone) or an output; nullopt when sway cannot be asked or gives no clear answer.
std::optional<bool> sway_window_focused(const std::string& socket_path);

// Says that a paste would land nowhere while sway has no window focused.
LandingBlocker sway_focus_blocker(std::string socket_path);

}  // namespace dorvex::inject
