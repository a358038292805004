#pragma once
// One hold-to-talk for every source: the X11 hook, the desktop's shortcut portal and the command
// line all emit through this gate, which lets hotkey-pressed and hotkey-released through only in
// turn, so the pages see one press and then one release whoever reported them.
#include <atomic>
#include <memory>
#include <optional>
#include <string_view>

#include "common/app_handle.h"
#include "hotkey/chord.h"

namespace dorvex {

// What a source that sees no keys reports: `toggle` is for bindings that fire on the press only.
enum class TriggerAction : std::uint8_t { press, release, toggle };
std::optional<TriggerAction> parse_trigger_action(std::string_view word);

// Not a host itself: the key sources emit through source(), an emit-only handle, and the gate
// passes what changes the state on to its target.
class HotkeyGate {
 public:
  explicit HotkeyGate(AppHandle target = {});
  // Where the events go; set once at start-up before any source is installed (main thread).
  void set_target(AppHandle target);
  // What a source of keys (the X11 hook) emits through: hotkey events pass only when they change
  // the state; every other event passes. Without a target nothing passes and nothing changes.
  AppHandle source() const;
  // Emits what `action` means now: a press while engaged and a release while not are nothing.
  HotkeyEvent trigger(TriggerAction action);
  bool engaged() const;

 private:
  struct Gate;
  std::shared_ptr<Gate> gate_;
};

}  // namespace dorvex
