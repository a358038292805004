#pragma once
// Switching from the sign-in window to the bubble, and the two commands that act on `login`.
#include <cstdint>

#include "common/app_handle.h"

namespace dorvex {

struct Point {
  std::int32_t x = 0;
  std::int32_t y = 0;
  bool operator==(const Point&) const = default;
};

// Where the bubble's top-left corner goes on a monitor of this full size (physical pixels), with
// its text scaling.
Point bubble_position(MonitorSize monitor);

// The host's login-success listener: hide `login`, show `bubble`, place it. Failures dropped.
void on_login_success(const AppHandle& app);

// Hide / start moving `login`, whichever page asks. Null when there is no `login`; a failure
// text only when the request cannot be handed to the main thread.
Status hide_login(const AppHandle& app);
Status start_drag(const AppHandle& app);

}  // namespace dorvex
