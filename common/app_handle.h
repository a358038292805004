#pragma once
// The application handle: a cheap copyable reference to the running application, usable from
// any thread, through which events reach the pages and windows are found and moved.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace dorvex {

struct MonitorSize {
  std::int32_t width = 0;   // physical pixels
  std::int32_t height = 0;  // physical pixels
  // The desktop's text scaling (GTK's text scaling factor, Windows' text size), which the pages
  // follow: 2 at 200 %.
  double text_scale = 1;
};

// What the running host offers to the subsystems. Calls from a thread other than the main one
// are posted to the main loop; their result then only says whether the posting succeeded.
class AppHost {
 public:
  virtual ~AppHost() = default;
  // Emits `event` with a JSON payload to every page and every host listener; the delivery, and
  // with it the listeners, runs on the main thread. Fails when the event loop has ended, the
  // name is not a valid event name or the payload is not JSON.
  virtual Status emit(std::string_view event, std::string_view payload_json) = 0;
  // True when a window with this label exists (hidden or not). Waits for the main thread when
  // called elsewhere.
  virtual bool has_window(std::string_view label) = 0;
  virtual Status hide_window(std::string_view label) = 0;
  virtual Status show_window(std::string_view label) = 0;
  // The full size of the monitor the window is on; nullopt when it is on none. Waits for the
  // main thread when called elsewhere.
  virtual Result<std::optional<MonitorSize>> current_monitor(std::string_view label) = 0;
  virtual Status set_outer_position(std::string_view label, std::int32_t x, std::int32_t y) = 0;
  // Starts a native move of the window under the pointer.
  virtual Status start_dragging(std::string_view label) = 0;
};

class AppHandle {
 public:
  AppHandle() = default;
  explicit AppHandle(std::shared_ptr<AppHost> host) : host_(std::move(host)) {}
  AppHost* operator->() const { return host_.get(); }
  explicit operator bool() const { return host_ != nullptr; }

 private:
  std::shared_ptr<AppHost> host_;
};

}  // namespace dorvex
