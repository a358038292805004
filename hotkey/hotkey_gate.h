#pragma once
// One hold-to-talk for every source: the X11 hook, the desktop's shortcut portal and the command
// line all emit through this gate, which lets hotkey-pressed and hotkey-released through only in
// turn, so the pages see one press and then one release whoever reported them.
#include <atomic>
#include <optional>
#include <string_view>

#include "common/app_handle.h"
#include "hotkey/chord.h"

namespace dorvex {

// What a source that sees no keys reports: `toggle` is for bindings that fire on the press only.
enum class TriggerAction : std::uint8_t { press, release, toggle };
std::optional<TriggerAction> parse_trigger_action(std::string_view word);

class HotkeyGate final : public AppHost {
 public:
  explicit HotkeyGate(AppHandle inner = {}) : inner_(std::move(inner)) {}
  // Where the events go; set once at start-up before any source is installed (main thread).
  void set_target(AppHandle inner) { inner_ = std::move(inner); }

  // Hotkey events pass only when they change the state; every other event passes. Without a
  // target nothing passes and nothing changes.
  Status emit(std::string_view event, std::string_view payload_json) override;
  // Emits what `action` means now: a press while engaged and a release while not are nothing.
  HotkeyEvent trigger(TriggerAction action);
  bool engaged() const { return engaged_; }

  bool has_window(std::string_view label) override { return inner_->has_window(label); }
  Status hide_window(std::string_view label) override { return inner_->hide_window(label); }
  Status show_window(std::string_view label) override { return inner_->show_window(label); }
  Result<std::optional<MonitorSize>> current_monitor(std::string_view label) override {
    return inner_->current_monitor(label);
  }
  Status set_outer_position(std::string_view label, std::int32_t x, std::int32_t y) override {
    return inner_->set_outer_position(label, x, y);
  }
  Status start_dragging(std::string_view label) override { return inner_->start_dragging(label); }

 private:
  AppHandle inner_;
  std::atomic<bool> engaged_{false};
};

}  // namespace dorvex
